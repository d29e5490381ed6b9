"""What the training loop shows while it runs: a progress line per stage
where the output is not a terminal, each generation's stage times, the
records of its evaluation matches, and a first Ctrl-C that does not wait for
the training steps to run out."""

import io
import json
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from vantri.train import report as progress

torch = pytest.importorskip("torch")

from vantri import train as training  # noqa: E402
from vantri.records import load_records  # noqa: E402

pytestmark = pytest.mark.torch

from test_training_run import TINY  # noqa: E402


class _Clock:
    def __init__(self):
        self.t = 0.0

    def __call__(self):
        return self.t


@pytest.mark.parametrize("steps,expected", [
    ([1, 1, 1], []),  # all within the first interval: no line
    ([40, 1, 1], ["1/10"]),  # a line once the interval has passed
    ([40, 40, 40], ["1/10", "2/10", "3/10"]),
    ([40, 10, 40], ["1/10", "3/10"]),  # never two within one interval
])  # fmt: skip
def test_off_a_terminal_a_stage_writes_a_line_per_interval(steps, expected):
    clock, lines = _Clock(), []
    stage = progress.StageProgress("self-play", 10, "game", lines.append, tty=False, clock=clock)
    for dt in steps:
        clock.t += dt
        stage.update()
    assert [line.split(": ")[1].split()[0] for line in lines] == expected
    if lines:
        assert "left" in lines[-1] and lines[-1].startswith("self-play: ")


def test_on_a_terminal_a_stage_is_a_bar_and_other_lines_go_above_it(monkeypatch):
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    lines = []
    with progress.StageProgress("training", 4, "step", lines.append, tty=True) as stage:
        stage.update(2)
        progress.echo("a message")
    assert not lines and "training" in err.getvalue() and "a message\n" in err.getvalue()
    assert progress._bar is None  # closed with the stage


@pytest.fixture(scope="module")
def watched(tmp_path_factory):
    """One generation with a progress line at every update."""
    run_dir = tmp_path_factory.mktemp("watched") / "run"
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(progress, "LINE_SECONDS", 0.0)
        result = training.run(str(run_dir), overrides=TINY + ["run.generations=1"], seed=5, quiet=True)
    assert result.status == "complete"
    return run_dir


def test_every_stage_shows_progress_and_the_generation_its_times(watched):
    log = (watched / "train.log").read_text()
    for line in ("generation 1: self-play: 8/8 games", "generation 1: training: 6/6 steps",
                 "generation 1: vs random: 8/8 games", "generation 1: vs heuristic (the best): 4/4 games"):  # fmt: skip
        assert line in log
    times = [line for line in log.splitlines() if "generation 1 took:" in line]
    assert len(times) == 1
    for stage in ("self-play", "training", "gating", "references", "writing"):
        assert re.search(rf"{stage} [0-9.]+ (s|min) \(machine \d+ %\)", times[0]), stage
    assert "; in all" in times[0]


def test_the_evaluation_games_are_kept_and_agree_with_the_metrics(watched):
    entry = json.loads((watched / "metrics.jsonl").read_text().splitlines()[0])
    for match in ("random", "heuristic"):
        records = load_records(str(watched / "eval" / "gen-0001" / match))
        assert len(records) == entry["eval"][match]["games"]
        seat = records.game_ids % 4  # the candidate's seat, rotated
        shares = records.payoffs[np.arange(len(records)), seat]
        assert shares.mean() == pytest.approx(entry["eval"][match]["share"], abs=1e-5)
        assert all(records.dim_of(g) == 6 for g in range(len(records)))
    # The search arena's games keep every column the engine recorded: its
    # forced moves (a single legal tile, a one-entry policy) and the root
    # values of the searched ones.
    records = load_records(str(watched / "eval" / "gen-0001" / "heuristic"))
    forced = records.forced.astype(bool)
    single = np.diff(records.policy_offsets) == 1
    assert forced.any() and not (forced & ~single).any()
    assert np.isnan(records.root_values[forced]).all() and np.isfinite(records.root_values[~forced]).all()


def _start(run_dir, *extra):
    args = [sys.executable, "-m", "vantri", "train", str(run_dir), "--seed", "11", "--generations", "1"]
    for o in TINY + list(extra):
        args += ["--set", o]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.timeout(240)
def test_a_first_ctrl_c_stops_the_training_steps_and_the_generation_resumes(tmp_path):
    run_dir = tmp_path / "run"
    # far more steps than could run within the test's limits
    proc = _start(run_dir, "train.steps=100000000")
    log = run_dir / "train.log"
    try:
        end = time.monotonic() + 120
        while not (log.exists() and "generation 1: training 100000000 steps" in log.read_text()):
            assert proc.poll() is None and time.monotonic() < end, proc.communicate()[1]
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=90)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 128 + signal.SIGINT, err
    assert "stopping after the training step under way" in err
    assert not (run_dir / "checkpoints" / "gen-0001.pt").exists()
    resumed = _start(run_dir)
    out, err = resumed.communicate(timeout=120)
    assert resumed.returncode == 0, err
    assert "self-play games already recorded" not in err  # the self-play was complete
    entry = json.loads((run_dir / "metrics.jsonl").read_text())
    assert entry["train"]["steps"] == 6


def test_the_tensorboard_scalars_mirror_the_metrics_line(watched):
    pytest.importorskip("tensorboard")
    from tensorboard.backend.event_processing.event_accumulator import EventAccumulator

    entry = json.loads((watched / "metrics.jsonl").read_text().splitlines()[0])
    events = EventAccumulator(str(watched / "tensorboard"))
    events.Reload()
    written = {tag: [(e.step, e.value) for e in events.Scalars(tag)] for tag in events.Tags()["scalars"]}
    expected = training.tensorboard_scalars(entry)
    assert {"eval/random/share", "eval/heuristic/ci95_low", "eval/best/by_seat/3", "train/val_policy", "selfplay/games_per_hour",
            "promoted", "best"} <= set(expected)  # fmt: skip
    assert set(written) == set(expected)
    for tag, value in expected.items():
        assert written[tag] == [(1, pytest.approx(value, rel=1e-6))]


@pytest.mark.timeout(240)
def test_a_first_ctrl_c_stops_a_match_and_the_evaluation_is_played_again(tmp_path):
    run_dir = tmp_path / "run"
    # a match far longer than the test's limits
    proc = _start(run_dir, "eval.search=yes", "eval.heuristic_games=200000")
    try:
        end = time.monotonic() + 120
        while not (run_dir / "eval" / "gen-0001" / "heuristic").exists():  # the match has begun
            assert proc.poll() is None and time.monotonic() < end, proc.communicate()[1]
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=90)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 128 + signal.SIGINT, err
    assert "stopping the match under way" in err
    assert not (run_dir / "metrics.jsonl").read_text().strip()
    resumed = _start(run_dir, "eval.search=yes")
    out, err = resumed.communicate(timeout=120)
    assert resumed.returncode == 0, err
    assert "candidate already trained" in err
    entry = json.loads((run_dir / "metrics.jsonl").read_text())
    assert entry["eval"]["heuristic"]["games"] == 4
    assert len(load_records(str(run_dir / "eval" / "gen-0001" / "heuristic"))) == 4  # the cut match's games are gone


def test_search_matches_open_with_the_random_cells_asked(tmp_path):
    """eval.search_openings lays its cells before the arena's search begins:
    recorded unsearched, a different opening for each game of a match."""
    opened = 3
    result = training.run(str(tmp_path / "run"), overrides=TINY + ["run.generations=1", "eval.heuristic_games=8", f"eval.search_openings={opened}"],
                          seed=5, quiet=True)  # fmt: skip
    assert result.status == "complete"
    records = load_records(str(tmp_path / "run" / "eval" / "gen-0001" / "heuristic"))
    openings = set()
    for g in range(len(records)):
        lo = int(records.game_offsets[g])
        assert not records.full_search[lo : lo + opened].any() and records.full_search[lo + opened :].any()
        openings.add(tuple(records.game(g).moves[:opened, 1].tolist()))
    assert len(records) == 8 and len(openings) > 1


@pytest.mark.parametrize("root, gating, dirs", [("puct", "run", {"random", "heuristic", "best"}), ("run", "run", {"random", "heuristic"}),
                                                 ("puct", "puct", {"random", "heuristic"})])  # fmt: skip
def test_a_gumbel_runs_references_play_the_puct_root_unless_told(tmp_path, root, gating, dirs):
    """With the Gumbel root, the heuristic reference is played without it
    (eval.reference_root = puct), apart from the gating match, which keeps
    the run's own root (eval.gating_root = run); where both play one root,
    one match answers both while the heuristic network is the best, as it
    does without root options."""
    from vantri.records import chunk_paths, load_chunk

    run_dir = tmp_path / "run"
    result = training.run(str(run_dir), overrides=TINY + ["run.generations=1", "game.gumbel=true", "eval.search_openings=2", "eval.heuristic_games=8",
                                                          "eval.best_games=8", f"eval.reference_root={root}", f"eval.gating_root={gating}"],
                          seed=5, quiet=True)  # fmt: skip
    assert result.status == "complete"
    gen = run_dir / "eval" / "gen-0001"
    assert {p.name for p in gen.iterdir()} == dirs
    roots = {d: {load_chunk(p)["config"]["gumbel"] for p in chunk_paths([str(gen / d)])} for d in dirs - {"random"}}
    apart = root != gating
    assert roots == ({"heuristic": {False}, "best": {True}} if apart else {"heuristic": {root == "run"}})
    entry = json.loads((run_dir / "metrics.jsonl").read_text())["eval"]
    assert entry["heuristic"]["games"] == 8 and entry["best"]["opponent"] == "heuristic" and entry["best"]["games"] > 0
    assert entry["best"].get("apart", False) == apart
    # a gating match of its own: games it played beyond its test's count
    # are no reference's
    from vantri.train.report import generation_line

    split = dict(entry, best=dict(entry["best"], sprt={"decision": "reject", "games": 4, "played": 8, "cap": 8}))
    line = generation_line(1, {"games": 8}, {"val_policy": 1.0, "val_value": 1.0}, split, False, "the heuristic network")
    assert ("4 more played and not counted" in line) == apart and ("count for vs heuristic only" in line) == (not apart)
