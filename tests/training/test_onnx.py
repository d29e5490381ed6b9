"""The networks of the games on ONNX Runtime: the exported network gives
torch's logits for every architecture the loop builds, an .onnx file names a
network in any process (without torch there), the backend falls back to
torch with one line when ONNX Runtime is missing, ``vantri export`` and its
failures, and the candidates of a run written beside their checkpoints."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("onnxruntime")
pytest.importorskip("onnx")

from vantri import Game  # noqa: E402
from vantri import train as training  # noqa: E402
from vantri.cli import main as cli  # noqa: E402
from vantri.nets import backend  # noqa: E402
from vantri.nets.networks import NetworkError, check_network, load_network  # noqa: E402
from vantri.nets.backend import OnnxNetwork  # noqa: E402
from vantri.nets.torch.checkpoint import save_checkpoint  # noqa: E402
from vantri.nets.torch.checkpoint import onnx_bytes  # noqa: E402
from vantri.nets.torch.model import ARCHITECTURES, model_from_config  # noqa: E402
from vantri.nets.torch.checkpoint import TorchNetwork  # noqa: E402

pytestmark = pytest.mark.torch

TOLERANCE = 1e-5


@pytest.fixture(autouse=True)
def no_backend_chosen(monkeypatch):
    """Every test starts as a process that nothing chose a backend for, and
    leaves none behind (setting first, so that the removal is undone)."""
    monkeypatch.setenv(backend.BACKEND_ENV, "")
    monkeypatch.delenv(backend.BACKEND_ENV)


def positions(dim, count=24, seed=0, encoding=1):
    """Planes of real positions, from the opening to late in random games."""
    rng = np.random.default_rng(seed)
    out = []
    while len(out) < count:
        game = Game(dim)
        while not game.is_terminal() and len(out) < count:
            out.append(game.planes(encoding=encoding))
            for _ in range(int(rng.integers(1, 12))):
                if not game.is_terminal():
                    legal = game.legal_tiles()
                    game.apply(legal[int(rng.integers(len(legal)))])
    return np.stack(out).astype(bool)


def trained_looking(model, seed=0):
    """``model`` with batch-norm statistics and scales away from their
    initial values, so that folding them into the convolutions (which the
    exporter and ONNX Runtime do) is really tested."""
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.copy_(torch.randn(m.num_features, generator=gen) * 0.3)
                m.running_var.copy_(torch.rand(m.num_features, generator=gen) + 0.5)
                m.weight.copy_(torch.rand(m.num_features, generator=gen) + 0.5)
                m.bias.copy_(torch.randn(m.num_features, generator=gen) * 0.2)
    return model.eval()


def loop_networks():
    """(architecture, its sizes in each preset of the loop) for every
    registered architecture."""
    cases = []
    for arch in ARCHITECTURES:
        for preset in training.PRESETS:
            table = dict(training.default_config(preset)["network"], architecture=arch)
            # a head the preset leaves off (size 0) gets a small one here
            table.update({k: 8 for k in ARCHITECTURES[arch].SIZES if not table.get(k)})
            cases.append(pytest.param(table, id=f"{arch}-{preset}"))
    return cases


@pytest.mark.parametrize("dim", [9, 20])
@pytest.mark.parametrize("table", loop_networks())
def test_onnx_runtime_gives_torchs_logits_for_every_loop_architecture(table, dim):
    torch.manual_seed(1)
    encoding = getattr(ARCHITECTURES[table["architecture"]], "ENCODING", 1)
    model = trained_looking(model_from_config(table, encoding))
    planes = positions(dim, encoding=encoding)
    # Traced on another side than it plays: the side is a dynamic axis.
    onnx = OnnxNetwork(onnx_bytes(model, 9 if dim == 20 else 20))
    want_p, want_v = TorchNetwork(model)(planes)
    for batch in (planes[:1], planes):  # the batch axis is dynamic too
        got_p, got_v = onnx(batch)
        assert got_p.dtype == np.float32 and got_v.dtype == np.float32
        assert got_p.shape == (len(batch), dim * dim) and got_v.shape == (len(batch), 4)
        np.testing.assert_allclose(got_p, want_p[: len(batch)], rtol=0, atol=TOLERANCE)
        np.testing.assert_allclose(got_v, want_v[: len(batch)], rtol=0, atol=TOLERANCE)


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    """A small trained-looking checkpoint of side 6, its torch network and
    positions to try it on."""
    torch.manual_seed(2)
    model = trained_looking(model_from_config({"channels": 8, "blocks": 1}))
    path = tmp_path_factory.mktemp("onnx") / "net.pt"
    save_checkpoint(model, path, dim=6)
    return str(path), TorchNetwork(model), positions(6, 12)


def test_an_onnx_file_is_a_network_in_a_fresh_process_without_torch(checkpoint, tmp_path):
    path, torch_net, planes = checkpoint
    out = tmp_path / "net.onnx"
    assert cli.main(["export", path, str(out)]) == 0
    np.save(tmp_path / "planes.npy", planes)
    script = textwrap.dedent(f"""
        import sys, numpy as np
        sys.modules["torch"] = None  # an .onnx file must not need it
        from vantri.nets.backend import set_threads
        from vantri.nets.networks import check_network, load_network
        set_threads(3)
        net = load_network({str(out)!r}, 6)
        check_network(net, 6, (1, 64))
        p, v = net(np.load({str(tmp_path / "planes.npy")!r}))
        np.savez({str(tmp_path / "out.npz")!r}, p=p, v=v, threads=net.session.get_session_options().intra_op_num_threads)
    """)
    subprocess.run([sys.executable, "-c", script], check=True, timeout=120)
    got = np.load(tmp_path / "out.npz")
    want_p, want_v = torch_net(planes)
    np.testing.assert_allclose(got["p"], want_p, rtol=0, atol=TOLERANCE)
    np.testing.assert_allclose(got["v"], want_v, rtol=0, atol=TOLERANCE)
    assert int(got["threads"]) == 3


@pytest.mark.parametrize("asked,inherited,installed,runs,noted", [
    (None, None, True, "onnx", False),
    ("torch", None, True, "torch", False),
    (None, "torch", True, "torch", False),  # the starting process chose torch
    ("onnx", "torch", True, "onnx", False),
    (None, None, False, "torch", True),
    ("onnx", None, False, "torch", True),
    ("torch", None, False, "torch", False),
])  # fmt: skip
def test_the_backend_of_a_checkpoint(checkpoint, monkeypatch, asked, inherited, installed, runs, noted):
    path, _, planes = checkpoint
    if inherited is not None:
        monkeypatch.setenv(backend.BACKEND_ENV, inherited)
    monkeypatch.setattr(backend, "_noted", False)
    monkeypatch.setattr(backend, "_importable", {} if installed else {"onnxruntime": False})
    notes = []
    assert backend.use_backend(asked, note=notes.append) == runs
    assert backend.use_backend(asked, note=notes.append) == runs  # said once per process
    assert notes == ([backend.ONNX_MISSING] if noted else [])
    assert os.environ[backend.BACKEND_ENV] == runs  # what the processes it starts inherit
    net = load_network(path, 6)
    assert isinstance(net, OnnxNetwork if runs == "onnx" else TorchNetwork)
    check_network(net, 6, (1, 16))


def test_an_onnx_file_without_onnx_runtime_is_one_line(checkpoint, tmp_path, monkeypatch):
    out = tmp_path / "net.onnx"
    assert cli.main(["export", checkpoint[0], str(out)]) == 0
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    with pytest.raises(NetworkError, match=r"needs onnxruntime, which is not installed \(pip install '.\[onnx\]'\)"):
        check_network(str(out), 6)


def test_no_onnx_runtime_is_said_once_by_a_command_that_starts_engine_processes(checkpoint, tmp_path):
    """A package that fails to import stands for a missing ONNX Runtime; its
    folder is on the path of every process the command starts."""
    stub = tmp_path / "stub" / "onnxruntime"
    stub.mkdir(parents=True)
    (stub / "__init__.py").write_text("raise ImportError('not here')\n")
    env = dict(os.environ, PYTHONPATH=str(stub.parent))
    env.pop(backend.BACKEND_ENV, None)
    done = subprocess.run(
        [sys.executable, "-m", "vantri", "selfplay", "--network", checkpoint[0], "--games", "4", "--sims", "4", "--procs", "2",
         "--slots", "2", "--out", str(tmp_path / "records"), "--quiet", "--seed", "1"],
        env=env, capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert done.stderr.count(backend.ONNX_MISSING) == 1, done.stderr


def _damaged(tmp_path):
    path = tmp_path / "damaged.pt"
    path.write_bytes(b"PK\x03\x04" + b"\0" * 64)
    return str(path)


@pytest.mark.parametrize("make_args,status,message", [
    (lambda ck, tmp: ["missing.pt", str(tmp / "a.onnx")], 2, "checkpoint missing.pt does not exist"),
    (lambda ck, tmp: [ck, str(tmp / "a.pt")], 2, "must end in .onnx"),
    (lambda ck, tmp: [_damaged(tmp), str(tmp / "a.onnx")], 2, "cannot read network checkpoint"),
    (lambda ck, tmp: [ck, str(tmp / "no" / "a.onnx")], 2, "no/a.onnx does not exist"),  # refused before the export
    (lambda ck, tmp: [ck, str(tmp / "a.onnx"), "--dim", "99"], 2, "--dim must be from"),
])  # fmt: skip
def test_export_refuses_with_one_line_and_leaves_no_file(checkpoint, tmp_path, capsys, make_args, status, message):
    assert cli.main(["export", *make_args(checkpoint[0], tmp_path)]) == status
    err = capsys.readouterr().err
    assert err.startswith("vantri: error: ") and err.count("\n") == 1 and message in err, err
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".onnx") or ".tmp" in n]


# --- the training loop ---------------------------------------------------------

TINY = [
    "game.dim=6", "game.sims_per_move=4", "game.sample_moves=2",
    "network.channels=8", "network.blocks=1",
    "selfplay.games=4", "selfplay.parallel=4", "selfplay.threads=1", "selfplay.games_per_chunk=2",
    "inference.threads=1", "train.threads=1", "train.steps=2", "train.batch_size=16", "train.window_games=4",
    "train.validation_share=0.25",
    "eval.random_games=4", "eval.heuristic_games=4", "eval.best_games=4", "eval.sims_per_move=2", "eval.parallel=4",
]  # fmt: skip


def test_each_candidate_is_written_as_onnx_beside_its_checkpoint(tmp_path, monkeypatch):
    run_dir = tmp_path / "run"
    result = training.run(str(run_dir), overrides=TINY + ["run.generations=2"], seed=3, quiet=True)
    assert result.status == "complete"
    assert os.environ[backend.BACKEND_ENV] == "onnx"  # inference.backend's default, settled by the run
    planes = positions(6, 8)
    for gen in (0, 1, 2):  # the initial network too: the engines play it from its file
        ckpt = run_dir / "checkpoints" / f"gen-{gen:04d}.pt"
        onnx = load_network(str(ckpt.with_suffix(".onnx")), 6)
        want_p, want_v = TorchNetwork.from_file(str(ckpt), 6)(planes)
        got_p, got_v = onnx(planes)
        np.testing.assert_allclose(got_p, want_p, rtol=0, atol=TOLERANCE)
        np.testing.assert_allclose(got_v, want_v, rtol=0, atol=TOLERANCE)


def test_a_failed_export_is_logged_and_the_run_goes_on_on_torch(tmp_path, monkeypatch):
    from vantri.nets.torch import checkpoint as export

    def fail(module, dim=9):
        raise NetworkError("cannot export the network to ONNX: no such operator")

    monkeypatch.setattr(export, "onnx_bytes", fail)
    run_dir = tmp_path / "run"
    result = training.run(str(run_dir), overrides=TINY + ["run.generations=1"], seed=3, quiet=True)
    assert result.status == "complete"
    log = (run_dir / "train.log").read_text()
    assert "generation 1: the candidate is not exported: cannot export the network to ONNX: no such operator" in log
    assert "network runs on torch: cannot export" in log  # the matches were played all the same
    assert not list((run_dir / "checkpoints").glob("*.onnx"))
    metrics = [json.loads(line) for line in (run_dir / "metrics.jsonl").read_text().splitlines()]
    assert metrics[0]["eval"]["best"]["games"] == 4


def test_backend_option_settles_the_commands_backend_and_the_runs_setting(checkpoint, tmp_path, capsys):
    status = cli.main(["evaluate", "--network", checkpoint[0], "--games", "4", "--quiet", "--seed", "1", "--backend", "torch"])
    assert status == 0, capsys.readouterr().err
    assert os.environ[backend.BACKEND_ENV] == "torch"  # what its processes inherit
    capsys.readouterr()
    assert cli.main(["train", "--print-config", "--backend", "torch"]) == 0
    assert 'backend = "torch"' in capsys.readouterr().out


@pytest.mark.parametrize("recorded,refused", [(None, False), ("1", False), ("3", True)])
def test_an_onnx_file_is_read_only_with_the_input_encoding_it_was_trained_on(recorded, refused):
    import onnx

    model = onnx.load_from_string(onnx_bytes(model_from_config({"channels": 4, "blocks": 1}), 9))
    assert {p.key: p.value for p in model.metadata_props} == {"vantri.encoding": "1"}  # what an export records
    del model.metadata_props[:]
    if recorded is not None:  # else: a file exported before the encoding was recorded
        entry = model.metadata_props.add()
        entry.key, entry.value = "vantri.encoding", recorded
    data = model.SerializeToString()
    if refused:
        with pytest.raises(NetworkError, match=r"^net.onnx was trained on input encoding 3; this build encodes positions as version 1 \(5 planes\), 2 \(7 planes\)$"):
            OnnxNetwork(data, name="net.onnx")
    else:
        assert OnnxNetwork(data, name="net.onnx")(positions(9))[0].shape == (len(positions(9)), 81)
