"""The run folder under a careless user and a failing machine: chunks that
load but do not replay, a disk that fills at each write point, damaged
copies of the best network, a deleted lock file and temporary files left by
killed runs. Each case starts from a copy of one finished generation."""

import errno
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from test_training_run import TINY, _metrics, _run  # noqa: E402

from vantri.cli import main as cli  # noqa: E402

from vantri import records
from vantri.records import writer as record_writer

from vantri import files
from vantri.train.folder import lock_run_folder

pytestmark = pytest.mark.torch

ALWAYS = "promotion.rule=always"  # every generation writes best.pt


@pytest.fixture(scope="module")
def first_generation(tmp_path_factory):
    run_dir = tmp_path_factory.mktemp("base") / "run"
    assert _run(run_dir, 1, ALWAYS).status == "complete"
    return run_dir


@pytest.fixture
def run_dir(first_generation, tmp_path):
    """A fresh copy of the one-generation run (best: generation 1, best.pt
    written)."""
    copy = tmp_path / "run"
    shutil.copytree(first_generation, copy)
    return copy


def _temporary_files(run_dir):
    return sorted(os.path.relpath(os.path.join(d, n), run_dir) for d, _, files in os.walk(run_dir) for n in files if ".tmp" in n)


def _log(run_dir):
    return (run_dir / "train.log").read_text()


def _main(run_dir, generations, *extra):
    args = ["train", str(run_dir), "--quiet", "--seed", "11", "--generations", str(generations)]
    for o in TINY + [ALWAYS, *extra]:
        args += ["--set", o]
    return cli.main(args)


# --- chunks that load but do not replay ---------------------------------------


def _reverse_moves(arrays):
    lo, hi = arrays["game_offsets"][:2]
    arrays["moves"][lo:hi] = arrays["moves"][lo:hi][::-1].copy()


def _shift_offsets(arrays):
    arrays["game_offsets"][1] += 3  # still in range and increasing: game 0 runs on into game 1


def _other_board(arrays):
    config = json.loads(str(arrays["config"]))
    arrays["config"] = np.array(json.dumps(config | {"dim": config["dim"] + 1}))


@pytest.mark.parametrize("damage", [_reverse_moves, _shift_offsets, _other_board], ids=["moves-reversed", "offsets-shifted", "other-board"])
def test_a_chunk_that_does_not_replay_is_moved_aside_and_the_run_goes_on(run_dir, damage):
    chunk = sorted((run_dir / "records" / "gen-0001").glob("chunk-*.npz"))[0]
    with np.load(chunk) as data:
        arrays = {k: data[k].copy() for k in data.files}
    lost = len(arrays["game_offsets"]) - 1
    damage(arrays)
    with open(chunk, "wb") as f:
        np.savez_compressed(f, **arrays)
    files.write_hash(str(chunk), chunk.read_bytes())  # as a faulty writer would have hashed it
    records.load_chunk(str(chunk))  # the loader's own checks pass

    assert _run(run_dir, 2, ALWAYS, "train.window_games=0").status == "complete"  # the window: every game
    assert not chunk.exists() and chunk.with_name(chunk.name + ".damaged").exists()
    assert chunk.name in _log(run_dir) and "moving it aside" in _log(run_dir)
    assert json.loads((run_dir / "window.json").read_text())["games"] == 16 - lost
    assert [m["generation"] for m in _metrics(run_dir)] == [1, 2]


# --- a full disk at each write point ----------------------------------------


class _HalfWritten:
    """A file on a disk that fills during the write: half the data lands,
    then ENOSPC, as the kernel reports it."""

    def __init__(self, path):
        self._f = open(path, "xb")

    def write(self, data):
        self._f.write(bytes(data[: len(data) // 2]))
        self._f.flush()
        raise OSError(errno.ENOSPC, "No space left on device")

    def __getattr__(self, name):
        return getattr(self._f, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._f.close()


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "seam, written, before",
    [
        ((record_writer, "_create"), os.path.join("records", "gen-0002"), 0),
        ((files, "_create"), os.path.join("checkpoints", "gen-0002.pt"), 0),
        ((files, "_create"), "best.pt", 0),
        ((files, "_create"), "metrics.jsonl", 1),  # the first is the rewrite at the start
    ],
    ids=["chunk", "checkpoint", "best.pt", "metrics"],
)
def test_a_full_disk_at_each_write_point_is_exit_4_naming_the_file(run_dir, monkeypatch, capsys, seam, written, before):
    """``before``: writes of that file that still fit."""
    module, name = seam
    create = getattr(module, name)
    target = os.path.join(str(run_dir), written)
    fitted = []

    def full_disk(path):
        if path.startswith(target):
            if len(fitted) >= before:
                return _HalfWritten(path)
            fitted.append(path)
        return create(path)

    monkeypatch.setattr(module, name, full_disk)
    assert _main(run_dir, 2) == 4
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "vantri: error: generation 2 stopped by a write error" in err
    assert "No space left on device" in err and target in err and "the 1 completed generation(s)" in err
    assert "stopped by a write error" in _log(run_dir) and target in _log(run_dir)
    assert _temporary_files(run_dir) == []
    assert len(_metrics(run_dir)) == 1
    monkeypatch.setattr(module, name, create)
    assert _main(run_dir, 2) == 0
    assert [m["generation"] for m in _metrics(run_dir)] == [1, 2]
    assert (run_dir / "best.pt").read_bytes() == (run_dir / "checkpoints" / "gen-0002.pt").read_bytes()


# --- the two copies of the best network -----------------------------------


def _truncate(path):
    path.write_bytes(path.read_bytes()[:300])


@pytest.mark.parametrize(
    "broken, damage, source",
    [
        ("best.pt", _truncate, "checkpoints/gen-0001.pt"),
        ("best.pt", os.remove, "checkpoints/gen-0001.pt"),
        ("checkpoints/gen-0001.pt", _truncate, "best.pt"),
    ],
    ids=["best-torn", "best-missing", "checkpoint-torn"],
)
def test_a_damaged_copy_of_the_best_network_is_restored_from_the_other(run_dir, broken, damage, source):
    intact = (run_dir / source).read_bytes()
    damage(run_dir / broken)
    result = _run(run_dir, 1, ALWAYS)  # nothing to play: only the checks of a resumed run
    assert result.status == "complete" and result.best == 1
    assert (run_dir / broken).read_bytes() == intact == (run_dir / source).read_bytes()
    assert f"restored {broken} from {source}" in _log(run_dir)


# --- the lock and what killed runs leave ----------------------------------


def test_the_lock_is_the_held_lock_not_the_file(run_dir, capsys):
    held = lock_run_folder(str(run_dir))
    try:
        os.remove(run_dir / "lock")
        assert _main(run_dir, 2) == 2
        assert "another vantri train is running" in capsys.readouterr().err
        assert len(_metrics(run_dir)) == 1
    finally:
        held.close()
    (run_dir / "lock").write_text("")  # as a killed run leaves it
    assert _run(run_dir, 1, ALWAYS).status == "complete"


def test_temporary_files_of_killed_runs_are_removed_at_resume(run_dir):
    dead = subprocess.Popen([sys.executable, "-c", ""])
    dead.wait()
    left = [f"metrics.jsonl.tmp{dead.pid}", f"best.pt.tmp{dead.pid}", f"curve.png.tmp{dead.pid}.png", f"window.json.tmp{os.getpid()}",
            f"checkpoints/gen-0002.pt.tmp{dead.pid}", f"records/gen-0001/selfplay.json.tmp{dead.pid}",
            f"records/gen-0002/chunk-20260101-000000-{dead.pid}-a1b2c3-0000.npz.tmp"]  # fmt: skip
    for name in left:
        (run_dir / name).parent.mkdir(parents=True, exist_ok=True)
        (run_dir / name).write_bytes(b"\x00" * 100)
    (run_dir / "notes.txt").write_text("mine")
    assert _run(run_dir, 1, ALWAYS).status == "complete"
    assert _temporary_files(run_dir) == []
    assert (run_dir / "notes.txt").read_text() == "mine"
    assert f"removed {len(left)} temporary file(s) left by an earlier run" in _log(run_dir)
