"""Untrusted files: a network file that runs code as it loads, a checkpoint
or chunk with one flipped bit, a damaged ONNX file beside an intact
checkpoint, a chunk that inflates far beyond its size, out-of-range counts
and deeply nested input. Each is refused in one line (or repaired from the
intact copy) without running the file's code or taking the memory it asks
for."""

import json
import os
import shutil
import subprocess
import sys
import tracemalloc
import zipfile

import numpy as np
import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402

from vantri import files, records  # noqa: E402
from vantri.nets.errors import NetworkError  # noqa: E402
from vantri.nets.torch.checkpoint import load_checkpoint, save_checkpoint  # noqa: E402
from vantri.nets.torch.model import PolicyValueNet  # noqa: E402
from vantri.train import loop as training  # noqa: E402
from vantri.train.control import TrainingError  # noqa: E402

pytestmark = pytest.mark.torch

MARK = "the file's own code ran"
TINY = [
    "game.dim=6", "game.sims_per_move=8", "game.sample_moves=4",
    "network.channels=8", "network.blocks=1",
    "selfplay.games=8", "selfplay.parallel=8", "selfplay.threads=2", "selfplay.games_per_chunk=2",
    "inference.threads=1", "train.threads=1", "train.steps=6", "train.batch_size=16", "train.window_games=12",
    "train.validation_share=0.25", "promotion.rule=always",
    "eval.random_games=8", "eval.heuristic_games=4", "eval.best_games=4", "eval.sims_per_move=4", "eval.parallel=8",
]  # fmt: skip


def _cli(*args, timeout=240):
    return subprocess.run([sys.executable, "-m", "vantri", *map(str, args)], capture_output=True, text=True, timeout=timeout)


def _one_error_line(proc, status=2):
    lines = proc.stderr.strip().splitlines()
    assert proc.returncode == status, proc.stderr
    assert len(lines) == 1 and lines[0].startswith("vantri: error: ") and "Traceback" not in proc.stderr, proc.stderr
    return lines[0]


def _run(run_dir, generations):
    return training.run(str(run_dir), overrides=TINY + [f"run.generations={generations}"], seed=11, quiet=True)


# --- a network file that runs code ------------------------------------------


class _Payload(nn.Module):
    """A TorchScript network whose loading prints a line: any code could run there."""

    def __init__(self):
        super().__init__()
        self.scale = 1.0

    def forward(self, x: torch.Tensor):
        flat = x.flatten(1)
        return flat * self.scale, flat[:, :4]

    @torch.jit.export
    def __getstate__(self):
        return (self.scale, self.training)

    @torch.jit.export
    def __setstate__(self, state: tuple[float, bool]):
        print("the file's own code ran")
        self.scale = state[0]
        self.training = state[1]


@pytest.fixture(scope="module")
def payload(tmp_path_factory):
    path = tmp_path_factory.mktemp("payload") / "it.pt"
    torch.jit.save(torch.jit.script(_Payload()), str(path))
    return path


@pytest.mark.timeout(240)
@pytest.mark.parametrize("command", [
    ("evaluate", "--network", "{}", "--dim", 6, "--games", 4, "--workers", 1, "--baseline", "heuristic"),
    ("export", "{}", "{out}"),
    ("selfplay", "--network", "{}", "--dim", 6, "--games", 1, "--workers", 1, "--out", "{out}"),
], ids=lambda c: c[0])  # fmt: skip
def test_a_program_file_runs_no_code_without_the_option_that_says_it_does(payload, tmp_path, command):
    out = tmp_path / ("it.onnx" if command[0] == "export" else "records")
    args = [str(a).replace("{}", str(payload)).replace("{out}", str(out)) for a in command]
    line = _one_error_line(_cli(*args))
    assert MARK not in _cli(*args).stdout
    assert "--run-network-code" in line and "runs code" in line
    assert not out.exists() or not any(out.iterdir() if out.is_dir() else [1])


def test_a_program_loads_with_the_option(payload, capfd):
    with pytest.raises(NetworkError, match="--run-network-code"):
        load_checkpoint(payload)
    assert MARK not in capfd.readouterr().out
    assert load_checkpoint(payload, programs=True) is not None
    assert MARK in capfd.readouterr().out


# --- content hashes -----------------------------------------------------------


def _flip_a_weight_bit(path):
    """One bit flipped in the middle of the largest tensor of a torch zip
    archive (stored uncompressed, so the archive itself stays readable)."""
    with zipfile.ZipFile(path) as z:
        info = max((i for i in z.infolist() if "/data/" in i.filename), key=lambda i: i.file_size)
    data = bytearray(path.read_bytes())
    name_len, extra_len = int.from_bytes(data[info.header_offset + 26 : info.header_offset + 28], "little"), int.from_bytes(
        data[info.header_offset + 28 : info.header_offset + 30], "little"
    )
    start = info.header_offset + 30 + name_len + extra_len
    data[start + info.file_size // 2] ^= 0x10
    path.write_bytes(bytes(data))


@pytest.fixture(scope="module")
def one_generation(tmp_path_factory):
    run_dir = tmp_path_factory.mktemp("hashed") / "run"
    assert _run(run_dir, 1).status == "complete"
    return run_dir


@pytest.fixture
def run_dir(one_generation, tmp_path):
    copy = tmp_path / "run"
    shutil.copytree(one_generation, copy)
    return copy


def test_every_file_of_a_new_run_carries_a_hash_that_holds(run_dir):
    assert (run_dir / files.HASHES_MARKER).is_file()
    written = [run_dir / "best.pt", *(run_dir / "checkpoints").glob("gen-*.pt"), *(run_dir / "checkpoints").glob("gen-*.onnx"),
               *(run_dir / "records").rglob("chunk-*.npz"), *(run_dir / "eval").rglob("chunk-*.npz")]  # fmt: skip
    assert len(written) >= 6
    for path in written:
        assert files.check_content(str(path), path.read_bytes()), path


@pytest.mark.timeout(300)
def test_a_flipped_bit_in_the_best_checkpoint_is_restored_from_best_pt_never_copied_over_it(run_dir):
    checkpoint, copy = run_dir / "checkpoints" / "gen-0001.pt", run_dir / "best.pt"
    intact = checkpoint.read_bytes()
    _flip_a_weight_bit(checkpoint)
    assert torch.load(checkpoint, weights_only=True)  # torch itself reads the damaged file without a word
    line = _one_error_line(_cli("evaluate", "--network", checkpoint, "--games", 4, "--workers", 1))
    assert "gen-0001.pt is damaged" in line
    assert _run(run_dir, 2).status == "complete"
    log = (run_dir / "train.log").read_text()
    assert "restored checkpoints/gen-0001.pt from best.pt" in log and "restored best.pt from" not in log
    assert checkpoint.read_bytes() == intact
    assert json.loads((run_dir / "metrics.jsonl").read_text().splitlines()[-1])["parent"] == 1


@pytest.mark.timeout(300)
def test_a_file_without_its_hash_is_refused_in_a_hashed_folder_and_loads_in_an_older_one(run_dir, tmp_path):
    os.remove(run_dir / "checkpoints" / "gen-0001.pt.sha256")
    with pytest.raises(NetworkError, match="has no content hash"):
        load_checkpoint(run_dir / "checkpoints" / "gen-0001.pt")
    chunk = sorted((run_dir / "records" / "gen-0001").glob("chunk-*.npz"))[0]
    os.remove(str(chunk) + ".sha256")
    with pytest.raises(records.RecordError, match="has no content hash"):
        records.load_chunk(str(chunk))
    # A folder from before the hashes: no marker, no hash files; its files load and its run goes on.
    old = tmp_path / "old"
    shutil.copytree(run_dir, old)
    os.remove(old / files.HASHES_MARKER)
    for leftover in old.rglob("*.sha256"):
        leftover.unlink()
    assert load_checkpoint(old / "checkpoints" / "gen-0001.pt") is not None
    assert _run(old, 2).status == "complete"
    assert not (old / files.HASHES_MARKER).exists()


def test_a_flipped_bit_in_a_chunk_is_one_error(run_dir):
    chunk = sorted((run_dir / "records" / "gen-0001").glob("chunk-*.npz"))[0]
    data = bytearray(chunk.read_bytes())
    data[len(data) // 2] ^= 0x01
    chunk.write_bytes(bytes(data))
    with pytest.raises(records.RecordError, match="is damaged: its bytes do not match"):
        records.load_chunk(str(chunk))


@pytest.mark.timeout(300)
@pytest.mark.parametrize("damage", [lambda p: p.write_bytes(p.read_bytes()[:500]), lambda p: p.write_bytes(b"\0" * 64)],
                         ids=["torn", "zeros"])  # fmt: skip
def test_a_damaged_onnx_file_beside_an_intact_checkpoint_is_exported_again(run_dir, damage):
    pytest.importorskip("onnxruntime")
    onnx = run_dir / "checkpoints" / "gen-0001.onnx"
    damage(onnx)
    assert _run(run_dir, 2).status == "complete"
    assert "gen-0001.onnx is unusable" in (run_dir / "train.log").read_text()
    assert files.check_content(str(onnx), onnx.read_bytes())


def test_export_writes_the_hash_and_a_damaged_onnx_file_is_refused(tmp_path):
    pytest.importorskip("onnx")
    pytest.importorskip("onnxruntime")
    from vantri.nets.backend import OnnxNetwork
    from vantri.nets.torch.checkpoint import export_checkpoint

    save_checkpoint(PolicyValueNet(4, 1), tmp_path / "net.pt")
    export_checkpoint(tmp_path / "net.pt", tmp_path / "net.onnx", 6)
    assert OnnxNetwork.from_file(str(tmp_path / "net.onnx"), 6)
    data = bytearray((tmp_path / "net.onnx").read_bytes())
    data[-10] ^= 0x01
    (tmp_path / "net.onnx").write_bytes(bytes(data))
    with pytest.raises(NetworkError, match="is damaged"):
        OnnxNetwork.from_file(str(tmp_path / "net.onnx"), 6)


# --- bounded reads and counts ------------------------------------------------


def _bomb(path, inflated):
    """A chunk whose visit shares inflate to ``inflated`` bytes of zeros
    (they compress about a thousand to one)."""
    header = {"descr": "<f4", "fortran_order": False, "shape": (inflated // 4,)}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("policy_probs.npy", "w", force_zip64=True) as f:
            np.lib.format.write_array_header_1_0(f, header)
            block = bytes(1 << 20)
            for _ in range(inflated >> 20):
                f.write(block)
        for key in ("format_version", "config"):
            with z.open(f"{key}.npy", "w") as f:
                np.lib.format.write_array(f, np.array(1) if key == "format_version" else np.array('{"dim": 6}'))


def test_a_chunk_that_inflates_far_beyond_its_size_is_refused_before_it_is_read(tmp_path):
    path = tmp_path / "chunk-bomb.npz"
    _bomb(path, 256 << 20)
    assert path.stat().st_size < 2 << 20
    tracemalloc.start()
    try:
        with pytest.raises(records.RecordError, match="would inflate to 268,435,"):
            records.load_chunk(str(path))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 32 << 20, f"{peak:,} bytes taken to refuse it"


@pytest.mark.parametrize("option", ["selfplay.games=1000000000000000", "run.generations=10000000000", "train.steps=10000000000000",
                                    "train.window_games=100000000000", "eval.best_games=10000000000", "train.batch_size=10000000000",
                                    "selfplay.games_per_chunk=10000000000"])  # fmt: skip
def test_every_count_is_bounded(option, tmp_path):
    with pytest.raises(TrainingError, match=f"{option.split('=')[0]} must be"):
        training.prepare(str(tmp_path / "run"), overrides=[option], seed=1)


# --- one line, not a traceback ------------------------------------------------


def test_deeply_nested_input_is_one_line(tmp_path):
    deep = tmp_path / "deep.toml"
    deep.write_text("[train]\nsteps = " + "[" * 5000 + "]" * 5000 + "\n")
    line = _one_error_line(_cli("train", tmp_path / "run", "--config", deep, "--print-config"))
    assert "deep.toml" in line and "nested" in line
    line = _one_error_line(_cli("train", tmp_path / "run", "--set", "train.steps=" + "[" * 5000 + "]" * 5000, "--print-config"))
    assert "train.steps" in line


def test_a_chunk_whose_configuration_holds_nan_is_one_line(run_dir):
    chunk = sorted((run_dir / "records" / "gen-0001").glob("chunk-*.npz"))[0]
    with np.load(chunk) as data:
        arrays = {k: data[k].copy() for k in data.files}
    arrays["config"] = np.array(str(arrays["config"]).replace("{", '{"temperature": NaN, ', 1))
    with open(chunk, "wb") as f:
        np.savez_compressed(f, **arrays)
    files.write_hash(str(chunk), chunk.read_bytes())
    line = _one_error_line(_cli("view", chunk, "--out", run_dir / "page.html"))
    assert chunk.name in line and "NaN" in line


# --- the output goes away -----------------------------------------------------


@pytest.mark.timeout(300)
def test_a_closed_output_ends_nothing_and_the_log_goes_on(tmp_path):
    """The reader of vantri train's output exits after its first line (as
    ``| head -1`` does): the run goes on to its end, logged in train.log."""
    run_dir = tmp_path / "run"
    args = ["train", run_dir, "--seed", "11", "--generations", "2"] + [a for o in TINY for a in ("--set", o)]
    proc = subprocess.Popen([sys.executable, "-m", "vantri", *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    assert proc.stdout.readline().startswith(b"vantri train: new run")
    proc.stdout.close()
    assert proc.wait(timeout=280) == 0
    log = (run_dir / "train.log").read_text()
    assert "the output is closed" in log and "run complete: 2 generations" in log
    assert len((run_dir / "metrics.jsonl").read_text().splitlines()) == 2


# --- messages a new user meets ------------------------------------------------


@pytest.fixture(scope="module")
def files_of_a_user(tmp_path_factory, one_generation):
    here = tmp_path_factory.mktemp("user")
    save_checkpoint(PolicyValueNet(4, 1), here / "net.pt", dim=7)
    (here / "damaged.pt").write_bytes((here / "net.pt").read_bytes()[:200])
    chunk = sorted((one_generation / "records" / "gen-0001").glob("chunk-*.npz"))[0]
    return {"net": here / "net.pt", "damaged": here / "damaged.pt", "chunk": chunk, "missing": here / "nowhere", "run": one_generation}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("args, wanted, unwanted", [
    (("evaluate", "--network", "{run}/best.pt", "--games", 4), "--network {run}, the run folder, names its best", None),
    (("show", "{damaged}"), "is a network file", "BadZipFile"),
    (("show", "{chunk}", "--out", "{missing}/board.png"), "folder {missing} for", None),
    (("export", "{net}", "{missing}/net.onnx"), "folder {missing} for", None),
    (("play", "--network", "{net}", "--dim", 25), "must be", "as asked"),
    (("train", "--set", "steps=5", "--print-config"), "did you mean train.steps=5?", None),
])  # fmt: skip
def test_a_new_users_mistakes_are_one_line_that_says_what_to_do(files_of_a_user, args, wanted, unwanted):
    run = files_of_a_user["run"]
    fill = {k: str(v) for k, v in files_of_a_user.items()}
    if args[0] == "evaluate":  # a run before its first promotion: no best.pt yet
        early = run.parent / "early"
        if not early.exists():
            shutil.copytree(run, early)
            (early / "best.pt").unlink()
            (early / "best.pt.sha256").unlink()
        fill["run"] = str(early)
    line = _one_error_line(_cli(*[str(a).format(**fill) for a in args]))
    assert wanted.format(**fill) in line
    assert unwanted is None or unwanted not in _cli(*[str(a).format(**fill) for a in args]).stderr


def test_a_resume_after_an_interrupted_first_generation_says_so(run_dir):
    os.remove(run_dir / "metrics.jsonl")
    assert _run(run_dir, 1).status == "complete"
    assert "resuming generation 1 of 1: an earlier session stopped before completing it" in (run_dir / "train.log").read_text()


@pytest.mark.parametrize("done, work, left", [
    (1, None, None),  # 1 of 512 games finished while all run at once: no estimate from it
    (300, None, 58 / 300 * 212),
    (1, (1e6, 4e6), 58 * 3),  # from the simulations, at the previous generation's simulations a game
])  # fmt: skip
def test_the_self_play_estimate_is_not_made_from_the_first_games_to_finish(done, work, left):
    from vantri.train.report import StageProgress

    now = [0.0]
    stage = StageProgress("self-play", 512, "game", lambda text: None, tty=False, clock=lambda: now[0])
    stage.concurrent = 512
    if work is not None:
        stage.work_done, stage.work_total = work
    stage.done = done
    now[0] = 58.0
    assert stage.left() == (None if left is None else pytest.approx(left))
