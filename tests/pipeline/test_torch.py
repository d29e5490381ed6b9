"""The PyTorch path for real: the example's closed loop (self-play, training,
self-play with the trained checkpoint in the inference server, evaluation),
games against a baseline with a checkpoint, and the checkpoints refused."""

import os
import subprocess
import sys

import pytest
from pipeline_helpers import HERE, run_cli

torch = pytest.importorskip("torch")

from vantri.config import CHANNELS  # noqa: E402
from vantri.nets.backend import PROGRAMS_ENV  # noqa: E402
from vantri.nets.networks import NetworkError, check_network  # noqa: E402
from vantri.records import load_records  # noqa: E402
from vantri.nets.torch.checkpoint import load_checkpoint, save_checkpoint  # noqa: E402
from vantri.nets.torch.model import PolicyValueNet  # noqa: E402
from vantri.nets.torch.training import RecordsDataset  # noqa: E402

pytestmark = pytest.mark.torch
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "closed_loop.py")


@pytest.fixture(scope="module")
def loop(tmp_path_factory):
    out = tmp_path_factory.mktemp("loop")
    args = ["--dim", 6, "--rounds", 2, "--games", 4, "--sims", 4, "--workers", 2, "--steps", 3, "--batch-size", 16, "--eval-games", 4, "--out", out]
    proc = subprocess.run([sys.executable, EXAMPLE, *map(str, args)], capture_output=True, text=True, timeout=280)
    return proc, out


@pytest.mark.timeout(300)
def test_the_example_closes_the_loop(loop):
    proc, out = loop
    assert proc.returncode == 0, proc.stderr
    first = str(out / "round-0" / "net.pt")
    assert f"self-play with {first}" in proc.stdout
    assert proc.stdout.count("net.pt against random: win share") == 2
    records = load_records(out / "round-1" / "records")
    assert len(records) == 4 and records.configs[0]["network"] == first
    for g in range(len(records)):  # played with the checkpoint's priors: still legal
        from vantri import Game

        Game.from_moves(records.game_moves(g), dim=6)
    dataset = RecordsDataset.from_records(records)
    x, pi, z = dataset[0]
    assert x.shape == (CHANNELS, 6, 6) and pi.shape == (36,) and z.shape == (4,)
    assert float(pi.sum()) == pytest.approx(1, abs=1e-5) and float(z.sum()) == pytest.approx(1, abs=1e-5)
    assert (out / "round-1" / "eval.png").stat().st_size > 0


@pytest.mark.timeout(300)
def test_a_checkpoint_against_a_baseline(loop, tmp_path):
    """A network trained on side 6 plays side 20: both heads are independent
    of the side, and the extension module's games against a baseline are
    always on side 20 (the checkpoint loaded in the inference server)."""
    _, out = loop
    checkpoint = out / "round-1" / "net.pt"
    proc = run_cli("evaluate", "--network", checkpoint, "--baseline", "heuristic", "--games", 2, "--workers", 2, "--seats", "first",
                   "--json", tmp_path / "r.json", timeout=280)  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    assert "net.pt against heuristic" in proc.stdout and "over 2 games" in proc.stdout


@pytest.mark.timeout(120)
def test_checkpoints_that_load_and_that_are_refused(tmp_path, monkeypatch):
    monkeypatch.setenv(PROGRAMS_ENV, "1")  # the exported program below: the user's own, trusted
    model = PolicyValueNet(channels=8, blocks=1)
    good = tmp_path / "good.pt"
    save_checkpoint(model, good, note="test")
    assert isinstance(load_checkpoint(good), PolicyValueNet)
    exported = tmp_path / "exported.pt2"  # how to bring your own network
    batch = torch.export.Dim("batch", min=1, max=1024)
    torch.export.save(torch.export.export(model.eval(), (torch.zeros(2, CHANNELS, 7, 7),), dynamic_shapes={"x": {0: batch}}), str(exported))
    assert check_network(str(exported), 7)
    with pytest.raises(NetworkError, match="failed on a 9 x 9 position"):  # exported for side 7 only
        check_network(str(exported), 9)

    big = PolicyValueNet(channels=12, blocks=2)  # another size: the file says which
    save_checkpoint(big, tmp_path / "big.pt")
    loaded = load_checkpoint(tmp_path / "big.pt")
    assert (loaded.channels, loaded.blocks) == (12, 2)
    old = {"kind": "vantri.PolicyValueNet", "version": 1, "channels": 8, "blocks": 1, "state_dict": model.state_dict(), "info": {}}
    torch.save(old, tmp_path / "version1.pt")  # written before the architecture was recorded
    assert load_checkpoint(tmp_path / "version1.pt").channels == 8


def _bad_checkpoints(tmp, model):
    torch.save({"weights": torch.zeros(3)}, tmp / "other.pt")
    partial = model.state_dict()
    partial.pop("stem.0.weight")
    torch.save({"kind": "vantri.PolicyValueNet", "version": 1, "channels": 8, "blocks": 1, "state_dict": partial, "info": {}}, tmp / "partial.pt")
    wide = PolicyValueNet(channels=16, blocks=1).state_dict()  # 16 channels under a header that says 8
    torch.save({"kind": "vantri.PolicyValueNet", "version": 2, "architecture": {"class": "PolicyValueNet", "channels": 8, "blocks": 1}, "state_dict": wide, "info": {}}, tmp / "shapes.pt")
    torch.save({"kind": "vantri.PolicyValueNet", "version": 2, "architecture": {"class": "Transformer", "channels": 8, "blocks": 1}, "state_dict": wide, "info": {}}, tmp / "arch.pt")
    save_checkpoint(model, tmp / "whole.pt")
    data = (tmp / "whole.pt").read_bytes()
    (tmp / "truncated.pt").write_bytes(data[: len(data) // 2])
    fixed = torch.export.export(model.eval(), (torch.zeros(2, CHANNELS, 7, 7),))  # no dynamic batch: 2 only
    torch.export.save(fixed, str(tmp / "fixed.pt2"))


@pytest.mark.timeout(180)
@pytest.mark.parametrize(
    "name,message",
    [
        ("other.pt", "is not a vantri.PolicyValueNet checkpoint"),
        ("partial.pt", "weights do not fit .*1 missing .first stem.0.weight"),
        ("shapes.pt", r"weights do not fit the PolicyValueNet \(channels 8, blocks 1\) it names: \d+ of wrong shape"),
        ("arch.pt", "unknown network architecture 'Transformer'"),
        ("truncated.pt", "cannot read network checkpoint .*truncated.pt"),
        ("fixed.pt2", r"failed on a 7 x 7 position in a batch of (1|64)"),
    ],
)
def test_a_bad_checkpoint_is_one_error_line_before_any_worker_starts(tmp_path, name, message):
    """Each is refused by the command in one line (no torch warnings, no
    dump of tensor sizes), with status 2 and nothing started; a program
    exported for a fixed batch of 2 is refused at the batch of 1 the server
    also forms."""
    import re

    _bad_checkpoints(tmp_path, PolicyValueNet(channels=8, blocks=1))
    trusted = ["--run-network-code"] if name.endswith(".pt2") else []  # a program: loads only when asked
    proc = run_cli("selfplay", "--network", tmp_path / name, "--dim", 7, "--workers", 2, "--out", tmp_path / "records", *trusted)
    assert proc.returncode == 2, proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vantri: error: "), proc.stderr
    assert re.search(message, lines[0]), lines[0]
    assert not (tmp_path / "records").exists() or not list((tmp_path / "records").iterdir())


def test_torchscript_loads_without_a_warning(tmp_path, monkeypatch):
    import warnings

    path = tmp_path / "scripted.pt"
    torch.jit.save(torch.jit.script(PolicyValueNet(channels=8, blocks=1).eval()), str(path))
    monkeypatch.setenv(PROGRAMS_ENV, "1")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert check_network(str(path), 7)
    monkeypatch.delenv(PROGRAMS_ENV)
    proc = run_cli("evaluate", "--network", path, "--dim", 7, "--games", 2, "--workers", 1, "--run-network-code")
    assert proc.returncode == 0, proc.stderr
    assert "Warning" not in proc.stderr and "Traceback" not in proc.stderr


@pytest.mark.parametrize("threads,inside", [(1, 1), (3, 3), (None, "unchanged")])
def test_training_steps_run_with_the_thread_count_asked(threads, inside):
    """torch's default of a thread per core made a step some 40 times slower
    beside other processes; train() runs its steps with the count asked and
    gives torch's setting back afterwards."""
    import numpy as np

    from vantri.nets.torch.training import train

    rng = np.random.default_rng(0)
    n, dim = 8, 5
    states = rng.random((n, CHANNELS, dim, dim)) < 0.3
    policies = rng.dirichlet(np.ones(dim * dim), n).astype(np.float32)
    values = rng.dirichlet(np.ones(4), n).astype(np.float32)
    model = PolicyValueNet(4, 1)
    seen = []
    model.register_forward_pre_hook(lambda module, args: seen.append(torch.get_num_threads()))
    before = torch.get_num_threads()
    torch.set_num_threads(2)
    try:
        losses = train(model, RecordsDataset(states, policies, values), steps=3, batch_size=4, seed=1, threads=threads)
        after = torch.get_num_threads()
    finally:
        torch.set_num_threads(before)
    assert len(losses) == 3 and all(np.isfinite(losses))
    assert seen == [2 if inside == "unchanged" else inside] * 3
    assert after == 2
