"""The training loop end to end on a tiny board: the run folder, resuming
after a stop between generations and in the middle of one, reproducibility,
damaged checkpoints and metrics lines, and the loss against a hand-computed
case."""

import json
import math
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from vantri import train as training  # noqa: E402
from vantri.records import load_records  # noqa: E402

pytestmark = pytest.mark.torch

TINY = [
    "game.dim=6", "game.sims_per_move=8", "game.sample_moves=4",
    "network.channels=8", "network.blocks=1",
    "selfplay.games=8", "selfplay.parallel=8", "selfplay.threads=2", "selfplay.games_per_chunk=2",
    "inference.threads=1", "train.threads=1", "train.steps=6", "train.batch_size=16", "train.window_games=12",
    "train.validation_share=0.25",
    "eval.random_games=8", "eval.heuristic_games=4", "eval.best_games=4", "eval.sims_per_move=4", "eval.parallel=8",
]  # fmt: skip


def _run(run_dir, generations, *extra, **kw):
    return training.run(str(run_dir), overrides=TINY + [f"run.generations={generations}", *extra], seed=11, quiet=True, **kw)


def _metrics(run_dir):
    with open(run_dir / "metrics.jsonl") as f:
        return [json.loads(line) for line in f]


def _moves(run_dir, gen):
    records = load_records(str(run_dir / "records" / f"gen-{gen:04d}"))
    return sorted(records.game_moves(g).tobytes() for g in range(len(records)))


def _weights(path):
    return torch.load(path, weights_only=True)["state_dict"]


def _same_weights(a, b):
    wa, wb = _weights(a), _weights(b)
    return wa.keys() == wb.keys() and all(torch.equal(wa[k], wb[k]) for k in wa)


@pytest.fixture(scope="module")
def straight(tmp_path_factory):
    """Two generations in one go."""
    run_dir = tmp_path_factory.mktemp("straight") / "run"
    result = _run(run_dir, 2)
    return run_dir, result


def test_run_folder_holds_every_file_and_consistent_metrics(straight):
    run_dir, result = straight
    assert result.status == "complete" and result.generations == 2
    for name in ("config.toml", "metrics.jsonl", "train.log", "curve.png", "window.json", "checkpoints/gen-0000.pt",
                 "checkpoints/gen-0001.pt", "checkpoints/gen-0002.pt", "records/gen-0001/selfplay.json"):  # fmt: skip
        assert (run_dir / name).is_file(), name
    assert not [n for _, _, files in os.walk(run_dir) for n in files if ".tmp" in n]
    metrics = _metrics(run_dir)
    assert [m["generation"] for m in metrics] == [1, 2]
    best = 0
    for m in metrics:
        gen = m["generation"]
        assert m["selfplay"]["games"] == 8 == len(load_records(str(run_dir / "records" / f"gen-{gen:04d}")))
        assert m["train"]["steps"] == 6
        assert m["train"]["window_games"] == min(12, 8 * gen)
        assert m["train"]["train_positions"] + m["train"]["validation_positions"] > 0
        assert all(math.isfinite(m["train"][k]) for k in ("train_policy", "train_value", "val_policy", "val_value"))
        for name, games in (("random", 8), ("heuristic", 4), ("best", 4)):
            r = m["eval"][name]
            assert r["games"] == games and r["ci95"][0] <= r["share"] <= r["ci95"][1]
        assert m["eval"]["best"]["mode"] == "search" and m["eval"]["random"]["mode"] == "greedy"
        vb = m["eval"]["best"]
        # Four games are too few for the sequential test to decide: at its
        # cap, the threshold rule decides.
        assert vb["sprt"]["decision"] == "cap" and vb["sprt"]["games"] == vb["sprt"]["played"] == 4
        assert m["promoted"] == (vb["share"] > 0.25 and vb["ci95"][0] > 0.25)
        # Until a candidate is promoted the heuristic network is the best
        # player (one match against it serves both references) and training
        # goes on from the newest candidate; after that, from the best.
        if best == 0:
            same = {k: v for k, v in vb.items() if k not in ("opponent", "sprt")}
            assert vb["opponent"] == "heuristic" and same == m["eval"]["heuristic"] and m["parent"] == gen - 1
        else:
            assert m["parent"] == best
        info = torch.load(run_dir / "checkpoints" / f"gen-{gen:04d}.pt", weights_only=True)["info"]
        assert info["parent"] == m["parent"]
        best = gen if m["promoted"] else best
        assert m["best"] == best
    window = json.loads((run_dir / "window.json").read_text())
    assert window["generation"] == 2 and window["games"] == 12
    assert sum(len(w["game_ids"]) for w in window["window"]) == 12 and window["window"][-1]["records"] == os.path.join("records", "gen-0002")
    stored = training.load_toml(str(run_dir / "config.toml"))
    assert stored["run"]["seed"] == 11 and stored["game"]["dim"] == 6


@pytest.mark.parametrize("lanes, slots", [(1, 8), (3, 2)])
def test_the_engine_processes_record_the_games_any_executor_plays(straight, lanes, slots):
    """The loop's self-play on engine processes records, under each game
    number, the game that number and the generation's seed give on the
    threads of this process too, whatever the lanes and games at once."""
    from vantri.nets.networks import HeuristicNetwork
    from vantri.selfplay.executor import SelfPlay
    from vantri.selfplay.executors.lanes import ThreadsExecutor
    from vantri.selfplay.games import games_of, run_games
    from vantri.selfplay.sink import RecordSink

    run_dir, _ = straight
    config = training.load_toml(str(run_dir / "config.toml"))
    assert [m["best"] for m in _metrics(run_dir)][0] == 0  # generation 1 is the heuristic's: the same network here
    records = load_records(str(run_dir / "records" / "gen-0001"))
    recorded = {int(records.game_ids[g]): records.game_moves(g).tolist() for g in range(len(records))}
    seed = training.derive_seed(11, "selfplay", 1)
    folder = run_dir.parent / f"threads-{lanes}x{slots}"
    play = SelfPlay(training.game_config(config))
    sink = RecordSink(str(folder), play.config.to_dict(), 2)
    summary = run_games(ThreadsExecutor(lanes, slots, 1), HeuristicNetwork(6), games_of(play, 8, seed=seed), sink)
    assert summary.finished == 8
    here = load_records(str(folder))
    assert {int(here.game_ids[g]): here.game_moves(g).tolist() for g in range(len(here))} == recorded


def test_resumed_between_generations_gives_the_same_run(straight, tmp_path):
    """One generation, stopped, then continued: the same records and the same
    network as the run in one go (same seed and thread counts)."""
    run_dir, _ = straight
    other = tmp_path / "run"
    assert _run(other, 1).generations == 1
    first = sorted(os.listdir(other / "records" / "gen-0001"))
    assert _run(other, 2).status == "complete"
    assert sorted(os.listdir(other / "records" / "gen-0001")) == first  # nothing played again
    for gen in (1, 2):
        assert _moves(other, gen) == _moves(run_dir, gen)
        assert _same_weights(other / "checkpoints" / f"gen-{gen:04d}.pt", run_dir / "checkpoints" / f"gen-{gen:04d}.pt")
    a, b = _metrics(run_dir), _metrics(other)
    for x, y in zip(a, b):
        assert x["eval"] == y["eval"] and x["train"]["val_value"] == y["train"]["val_value"] and x["best"] == y["best"]


def _strict_metrics(run_dir):
    def refuse(name):
        raise ValueError(f"{name} in metrics.jsonl")

    with open(run_dir / "metrics.jsonl") as f:
        return [json.loads(line, parse_constant=refuse) for line in f]


def _undo_generation(run_dir, gen):
    """The folder as a stop in generation ``gen``'s self-play leaves it: no
    metrics line, candidate or self-play marker for it."""
    lines = (run_dir / "metrics.jsonl").read_text().splitlines(keepends=True)
    (run_dir / "metrics.jsonl").write_text("".join(lines[: gen - 1]))
    (run_dir / "checkpoints" / f"gen-{gen:04d}.pt").unlink()
    (run_dir / "records" / f"gen-{gen:04d}" / "selfplay.json").unlink()


@pytest.mark.parametrize("first", ["heuristic", "best"])
def test_resumed_in_the_middle_of_self_play_gives_the_same_run(straight, tmp_path, first):
    """Which games a stopped session leaves depends on the order they ended
    in: with the chunks holding the first and the last game number gone
    (games 0 and 7 among others), the resumed generation still holds the
    games, and makes the network, of the run that never stopped; with the
    heuristic network or a torch network (rows batched otherwise) playing."""
    import shutil

    extra = [f"selfplay.first_network={first}"]
    if first == "heuristic":
        run_dir, _ = straight
    else:
        run_dir = tmp_path / "straight"
        assert _run(run_dir, 2, *extra).status == "complete"
    other = tmp_path / "run"
    shutil.copytree(run_dir, other)
    _undo_generation(other, 2)
    folder = other / "records" / "gen-0002"
    chunks = [folder / n for n in _chunks(other, 2)]
    ids = {c: set(load_records([str(c)]).game_ids.tolist()) for c in chunks}
    gone = [c for c in chunks if ids[c] & {0, 7}]
    assert 0 < len(gone) < len(chunks)
    for c in gone:
        c.unlink()
    assert _run(other, 2, *extra).status == "complete"
    assert "2: {} self-play games already recorded".format(8 - sum(len(ids[c]) for c in gone)) in (other / "train.log").read_text()
    assert sorted(load_records(str(folder)).game_ids.tolist()) == list(range(8))
    assert _moves(other, 2) == _moves(run_dir, 2)
    assert _same_weights(other / "checkpoints" / "gen-0002.pt", run_dir / "checkpoints" / "gen-0002.pt")
    a, b = _metrics(run_dir)[1], _metrics(other)[1]
    assert a["eval"] == b["eval"] and a["train"] == {**b["train"], "seconds": a["train"]["seconds"], "ms_per_step": a["train"]["ms_per_step"]}
    assert a["best"] == b["best"] and a["selfplay"]["positions"] == b["selfplay"]["positions"]


@pytest.mark.parametrize("parent", ["best", "newest"])
def test_candidates_train_from_the_best_or_from_the_newest_candidate(tmp_path, parent):
    """With no candidate good enough to promote, ``train.parent = best``
    trains every candidate from the best (the initial network) again, and
    ``newest`` from the candidate before it, whose weights and optimiser
    state it starts from; the self-play games stay the best network's. A
    run folder from before the option resumes as it trained then."""
    run_dir = tmp_path / "run"
    extra = ["selfplay.first_network=best", "promotion.rule=threshold", "promotion.threshold=0.99", f"train.parent={parent}"]
    assert _run(run_dir, 3, *extra).status == "complete"
    metrics = _metrics(run_dir)
    assert [m["best"] for m in metrics] == [0, 0, 0]
    assert [m["parent"] for m in metrics] == ([0, 0, 0] if parent == "best" else [0, 1, 2])
    for m in metrics:
        info = torch.load(run_dir / "checkpoints" / f"gen-{m['generation']:04d}.pt", weights_only=True)["info"]
        assert info["parent"] == m["parent"]
        # The optimiser's step count carries over from the parent: 6 steps a
        # generation on top of it.
        steps = {int(s["step"]) for s in info["optimizer"]["state"].values()}
        assert steps == {6 * (1 + (m["generation"] - 1 if parent == "newest" else 0))}
    assert "generation 3: self-play, 8 games with gen-0000" in (run_dir / "train.log").read_text()

    config = run_dir / "config.toml"
    config.write_text(re.sub(r"# [^\n]*\nparent = \"\w+\"\n", "", config.read_text()))
    assert "parent" not in config.read_text()
    assert _run(run_dir, 4, *extra[:3]).status == "complete"
    assert _metrics(run_dir)[-1]["parent"] == 0


def test_self_play_rates_come_from_the_games_of_the_session(tmp_path):
    """A first SIGTERM once every game has started lets them finish: the
    generation's self-play is complete, with the rates of those games. A
    session that finds every game recorded plays none and says so instead
    of a rate of zero."""
    run_dir = tmp_path / "run"
    from vantri import records

    add, sent = records.ChunkWriter.add, []

    def add_then_stop(self, *args):
        add(self, *args)
        if not sent:  # every game of the generation has started (parallel = games)
            sent.append(True)
            os.kill(os.getpid(), signal.SIGTERM)

    records.ChunkWriter.add = add_then_stop
    try:
        result = _run(run_dir, 1)
    finally:
        records.ChunkWriter.add = add
    assert result.status == "interrupted" and result.signum == signal.SIGTERM
    marker = json.loads((run_dir / "records" / "gen-0001" / "selfplay.json").read_text())
    assert marker["games"] == marker["played"] == 8 and marker["games_per_hour"] > 0 and marker["sims_per_second"] > 0
    assert _run(run_dir, 1).status == "complete"
    m = _strict_metrics(run_dir)[0]["selfplay"]
    assert m["games_per_hour"] == marker["games_per_hour"] and m["sims_per_second"] == marker["sims_per_second"]

    _undo_generation(run_dir, 1)  # every game recorded, the marker lost (a kill just before it was written)
    assert _run(run_dir, 1).status == "complete"
    m = _strict_metrics(run_dir)[0]["selfplay"]
    assert m["games"] == 8 and m["played"] == 0 and m["games_per_hour"] is None and m["sims_per_second"] is None
    line = [t for t in (run_dir / "train.log").read_text().splitlines() if "generation 1: 8 games" in t][-1]
    assert "no games played in this session" in line and " 0/h" not in line


def test_a_resumed_run_logs_every_change_of_its_configuration(straight, tmp_path):
    import shutil

    run_dir, _ = straight
    other = tmp_path / "run"
    shutil.copytree(run_dir, other)
    assert _run(other, 2, "train.steps=7", "game.sims_per_move=9", "eval.best_games=8").status == "complete"
    log = (other / "train.log").read_text()
    changed = [t.split("configuration changed on resuming: ")[1] for t in log.splitlines() if "configuration changed on resuming" in t]
    assert changed == ["game.sims_per_move: 8 → 9", "train.steps: 6 → 7", "eval.best_games: 4 → 8"]
    assert training.load_toml(str(other / "config.toml"))["train"]["steps"] == 7


@pytest.mark.parametrize("window, loaded, games", [("train.window_games=8", [2], 8), ("train.window_games=9", [2, 1], 9),
                                                  ("train.window_games=0 train.window_positions=1", [2], 1),
                                                  ("train.window_games=0", [2, 1], 16)])  # fmt: skip
def test_the_window_reads_only_the_generations_it_takes(straight, tmp_path, window, loaded, games):
    """Reading every generation's records for a window of the newest games
    made the process grow with the length of the run."""
    import shutil

    run_dir, _ = straight
    other = tmp_path / "run"
    shutil.copytree(run_dir, other)
    config = training.resolve_config("small", overrides=TINY + window.split(), seed=11)
    run = training.Run(str(other), config, quiet=True)
    read, good = [], run.window.good_records
    run.window.good_records = lambda folder: read.append(int(folder[-4:])) or good(folder)
    try:
        records, train_games, val_games, info = run.window.select(2)
    finally:
        run.close()
    assert read == loaded
    assert info["games"] == len(train_games) + len(val_games) == games


def test_damaged_checkpoint_and_metrics_are_reported_and_the_last_good_used(tmp_path):
    run_dir = tmp_path / "run"
    _run(run_dir, 1, "promotion.rule=always")
    assert _metrics(run_dir)[0]["best"] == 1
    ckpt = run_dir / "checkpoints" / "gen-0001.pt"
    for torn in (ckpt, run_dir / "best.pt"):  # a torn write of both copies: nothing to restore it from
        torn.write_bytes(torn.read_bytes()[:200])
    with open(run_dir / "metrics.jsonl", "a") as f:
        f.write('{"generation": 2, "sel')
    assert _run(run_dir, 2, "promotion.rule=always").status == "complete"
    log = (run_dir / "train.log").read_text()
    assert "metrics.jsonl line 2 is damaged" in log
    assert "checkpoints/gen-0001.pt is unusable" in log and "using generation 0 as the best network instead" in log
    metrics = _metrics(run_dir)
    assert [m["generation"] for m in metrics] == [1, 2] and metrics[1]["best"] == 2
    assert training.load_toml(str(run_dir / "config.toml"))["promotion"]["rule"] == "always"


@pytest.mark.parametrize("torn", [False, True], ids=["intact", "torn"])
def test_a_run_killed_before_its_first_metrics_line_keeps_or_writes_again_its_first_network(tmp_path, torn):
    run_dir = tmp_path / "run"
    _run(run_dir, 1)
    first = run_dir / "checkpoints" / "gen-0000.pt"
    kept = tmp_path / "gen-0000.pt"
    kept.write_bytes(first.read_bytes())
    (run_dir / "metrics.jsonl").unlink()  # killed before the first generation's line
    if torn:
        first.write_bytes(kept.read_bytes()[:200])
    assert _run(run_dir, 1).status == "complete"
    log = (run_dir / "train.log").read_text()
    assert ("checkpoints/gen-0000.pt is unusable" in log and "writing the initial network again" in log) == torn
    assert _same_weights(first, kept)  # kept, or drawn again from the run's seed
    assert [m["generation"] for m in _metrics(run_dir)] == [1]


def _start(run_dir, generations, *extra):
    args = [sys.executable, "-m", "vantri", "train", str(run_dir), "--seed", "11", "--generations", str(generations)]
    for o in TINY + list(extra):
        args += ["--set", o]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _wait_for(predicate, proc, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.02)
    return False


def _chunks(run_dir, gen):
    folder = run_dir / "records" / f"gen-{gen:04d}"
    return sorted(n for n in os.listdir(folder) if n.endswith(".npz")) if folder.is_dir() else []


@pytest.mark.timeout(300)
def test_killed_in_the_middle_of_a_generation_resumes_with_its_games_kept(tmp_path):
    run_dir = tmp_path / "run"
    slow = ["selfplay.games=48", "selfplay.parallel=4", "selfplay.games_per_chunk=1", "game.sims_per_move=24"]
    proc = _start(run_dir, 2, *slow)
    try:
        # Generation 1 comes first: on two busy cores it alone takes a minute.
        assert _wait_for(lambda: len(_chunks(run_dir, 2)) >= 2, proc, timeout=200), proc.communicate()[1]
        with pytest.raises(training.TrainingError, match="another vantri train is running"):
            _run(run_dir, 2, *slow)
        proc.send_signal(signal.SIGKILL)
        proc.wait(10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    kept = _chunks(run_dir, 2)
    assert len(_metrics(run_dir)) == 1 and not (run_dir / "records" / "gen-0002" / "selfplay.json").exists()
    resumed = _start(run_dir, 2, *slow)
    out, err = resumed.communicate(timeout=100)
    assert resumed.returncode == 0, err
    assert "self-play games already recorded" in err
    assert set(kept) <= set(_chunks(run_dir, 2))
    metrics = _metrics(run_dir)
    assert [m["generation"] for m in metrics] == [1, 2]
    assert metrics[1]["selfplay"]["games"] == 48 and metrics[1]["selfplay"]["resumed_with"] == len(kept)
    ids = load_records(str(run_dir / "records" / "gen-0002")).game_ids
    assert len(set(ids.tolist())) == 48  # no game twice


class Flaky:
    """The heuristic network raising on its first ``failures`` calls (None:
    on every call). Defined here at module level so that the engine
    processes get a copy of it; each copy counts its own calls."""

    def __init__(self, dim, failures):
        from vantri.nets.networks import HeuristicNetwork

        self.inner, self.failures, self.calls = HeuristicNetwork(dim), failures, 0

    def __call__(self, planes):
        self.calls += 1
        if self.failures is None or self.calls <= self.failures:
            raise RuntimeError("weights on fire")
        return self.inner(planes)


@pytest.mark.parametrize("failures", [1, None], ids=["once", "for-good"])
def test_a_failing_network_in_self_play_is_retried_and_reported(tmp_path, monkeypatch, failures):
    """Self-play's network raises once: the call is made again and the run
    goes on, the failure in the log; it raises every time: the run stops
    with the failure and how often it came, and nothing is reported done."""
    from vantri.train import playing as engines

    monkeypatch.setattr(engines, "HeuristicNetwork", lambda dim: Flaky(dim, failures))
    run_dir = tmp_path / "run"
    if failures is None:
        with pytest.raises(training.RunFailed, match=r"self-play stopped: .*weights on fire.*3 times in a row"):
            _run(run_dir, 1)
        assert not (run_dir / "metrics.jsonl").exists() or _metrics(run_dir) == []
    else:
        assert _run(run_dir, 1).status == "complete"
        assert "weights on fire" in (run_dir / "train.log").read_text()
        assert len(load_records(str(run_dir / "records" / "gen-0001"))) == 8


@pytest.mark.timeout(120)
def test_a_full_disk_mid_generation_keeps_what_was_written_and_the_run_continues(tmp_path, monkeypatch):
    """The disk fills while generation 2's third record chunk is written:
    the run stops with a disk error naming what is kept, the chunks already
    written stay, and the same command afterwards completes the generation
    without playing them again."""
    import errno

    from vantri.records import writer as records

    run_dir = tmp_path / "run"
    create, calls = records._create, []

    def full_disk(path):
        if os.sep + "records" + os.sep not in os.fspath(path):  # the evaluation's records
            return create(path)
        calls.append(path)
        if len(calls) >= 4 + 3:  # four chunks in generation 1, then from the third on
            raise OSError(errno.ENOSPC, "No space left on device", path)
        return create(path)

    monkeypatch.setattr(records, "_create", full_disk)
    with pytest.raises(training.RunFailed, match="No space left on device") as failed:
        _run(run_dir, 2)
    assert failed.value.disk and "1 completed generation(s)" in str(failed.value)
    monkeypatch.setattr(records, "_create", create)
    kept = _chunks(run_dir, 2)
    assert len(kept) == 2 and len(_metrics(run_dir)) == 1
    assert "stopped by a write error" in (run_dir / "train.log").read_text()
    assert _run(run_dir, 2).status == "complete"
    assert set(kept) <= set(_chunks(run_dir, 2))
    metrics = _metrics(run_dir)
    assert metrics[1]["selfplay"]["games"] == 8 and metrics[1]["selfplay"]["resumed_with"] == 4


@pytest.mark.timeout(120)
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_keeps_finished_games_and_exits_with_its_number(tmp_path, signum):
    run_dir = tmp_path / "run"
    slow = ["selfplay.games=400", "selfplay.parallel=4", "selfplay.games_per_chunk=1", "game.sims_per_move=24"]
    proc = _start(run_dir, 1, *slow)
    try:
        assert _wait_for(lambda: len(_chunks(run_dir, 1)) >= 1, proc), proc.communicate()[1]
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 128 + signum, err
    assert "run the same command again to continue" in err
    games = len(load_records(str(run_dir / "records" / "gen-0001")))
    assert 1 <= games < 400
    assert not (run_dir / "records" / "gen-0001" / "selfplay.json").exists()
    assert not (run_dir / "metrics.jsonl").read_text().strip()


def test_changing_the_board_of_a_run_is_refused(straight):
    run_dir, _ = straight
    proc = subprocess.run([sys.executable, "-m", "vantri", "train", str(run_dir), "--set", "game.dim=7"],
                          capture_output=True, text=True, timeout=60)  # fmt: skip
    assert proc.returncode == 2
    assert proc.stderr.startswith("vantri: error:") and "game.dim = 6" in proc.stderr and proc.stderr.count("\n") == 1


class _Fixed(torch.nn.Module):
    def __init__(self, policy, value):
        super().__init__()
        self.policy, self.value = torch.tensor(policy), torch.tensor(value)

    def forward(self, x):
        return self.policy, self.value


def test_loss_matches_a_hand_computed_case():
    # policy logits (0, ln 2, ln 3) -> softmax (1/6, 2/6, 3/6); target (0.5, 0.5, 0)
    policy = [[0.0, math.log(2), math.log(3)]]
    # value logits (ln 4, 0, 0, ln 2) -> softmax over the seats (4/8, 1/8, 1/8, 2/8); win shares (1/2, 0, 0, 1/2)
    value = [[math.log(4), 0.0, 0.0, math.log(2)]]
    lp, lv = training.losses(_Fixed(policy, value), None, torch.tensor([[0.5, 0.5, 0.0]]), torch.tensor([[0.5, 0.0, 0.0, 0.5]]))
    assert lp.item() == pytest.approx(-(0.5 * math.log(1 / 6) + 0.5 * math.log(2 / 6)))
    assert lv.item() == pytest.approx(-(0.5 * math.log(4 / 8) + 0.5 * math.log(2 / 8)))


class _Linear(torch.nn.Module):
    """Logits that depend on the input, row by row (so that batching shows)."""

    def __init__(self):
        super().__init__()
        generator = torch.Generator().manual_seed(3)
        self.policy = torch.nn.Parameter(torch.randn(3, 5, generator=generator))
        self.value = torch.nn.Parameter(torch.randn(3, 4, generator=generator))

    def forward(self, x):
        return x @ self.policy, x @ self.value


def test_the_policy_loss_skips_forced_positions():
    """A forced position's policy target plays no part in the loss or its
    gradient (not even a non-finite one); its value target does. The policy
    loss is the mean over the searched positions alone, in whatever batches
    it is measured."""
    generator = torch.Generator().manual_seed(1)
    x = torch.randn(6, 3, generator=generator)
    pi = torch.softmax(torch.randn(6, 5, generator=generator), 1)
    z = torch.softmax(torch.randn(6, 4, generator=generator), 1)
    forced = torch.tensor([False, True, False, False, True, False])
    model = _Linear()

    def policy_loss_and_grad(targets):
        model.zero_grad()
        lp, lv = training.losses(model, x, targets, z, forced)
        lp.backward()
        return lp.item(), lv.item(), model.policy.grad.clone()

    lp, lv, grad = policy_loss_and_grad(pi)
    changed = pi.clone()
    changed[1] = torch.tensor([1.0, 0.0, 0.0, 0.0, 0.0])
    changed[4] = math.inf
    lp2, lv2, grad2 = policy_loss_and_grad(changed)
    assert (lp2, lv2) == (lp, lv) and torch.equal(grad2, grad)

    other_z = z.clone()
    other_z[1] = z[1].flip(0)
    assert training.losses(model, x, pi, other_z, forced)[1].item() != pytest.approx(lv)

    searched = ~forced
    alone, _ = training.losses(model, x[searched], pi[searched], z[searched])
    assert lp == pytest.approx(alone.item())
    assert training.losses(model, x, pi, z, torch.ones(6, dtype=torch.bool))[0].item() == 0.0
    with torch.no_grad():
        vp, vv = training.evaluate_losses(model, x.numpy(), pi.numpy(), z.numpy(), forced.numpy(), batch=4)
    assert (vp, vv) == (pytest.approx(lp), pytest.approx(lv))


def test_the_loop_takes_no_policy_loss_from_a_capped_or_forced_position(straight, tmp_path):
    """The loop's self-play caps most searches. The window marks a capped
    position as it marks a forced one, in the training and the validation
    rows, so that a capped row's policy target plays no part in the loss
    while its value target does."""
    import shutil

    from vantri.nets.torch.model import PolicyValueNet
    from vantri.records import forced_moves, full_searches

    run_dir, _ = straight
    other = tmp_path / "run"
    shutil.copytree(run_dir, other)

    def window(*overrides):
        run = training.Run(str(other), training.resolve_config("small", overrides=[*TINY, *overrides], seed=11), quiet=True)
        try:
            return run.window.select(2), run.window.training_data(2)
        finally:
            run.close()

    (records, train_games, val_games, _), ((x, pi, z, masked, _, _), (_, _, _, vmasked, _, _), _) = window()
    for games, rows in ((train_games, masked), (val_games, vmasked)):
        forced, full = forced_moves(records, games), full_searches(records, games)
        assert (~full).any() and full.any() and forced.any()
        assert rows.tolist() == (forced | ~full).tolist()
    # train.capped_policy: the capped rows join the training targets, and
    # the held-out loss still measures full searches alone
    _, ((_, _, _, capped_masked, _, _), (_, _, _, capped_vmasked, _, _), _) = window("train.capped_policy=true")
    assert capped_masked.tolist() == forced_moves(records, train_games).tolist()
    assert capped_vmasked.tolist() == vmasked.tolist()

    torch.manual_seed(0)
    model = PolicyValueNet(channels=8, blocks=1).eval()
    with torch.no_grad():  # weights far from the initial ones, whose near-uniform values no value target moves
        for weight in model.parameters():
            weight.normal_(0, 0.5)
    xs, pis, zs, ms = torch.from_numpy(x).float(), torch.from_numpy(pi), torch.from_numpy(z), torch.from_numpy(masked)
    lp, lv = training.losses(model, xs, pis, zs, ms)

    def changed(targets, row):
        """``targets`` with row ``row`` replaced by a one-hot target it does not hold."""
        out = targets.clone()
        hot = torch.zeros_like(out[row])
        hot[int(out[row].argmin())] = 1
        out[row] = hot
        return out

    capped = int(np.flatnonzero(~full_searches(records, train_games))[0])
    searched = int(np.flatnonzero(~masked)[0])
    assert training.losses(model, xs, changed(pis, capped), zs, ms)[0].item() == lp.item()
    assert training.losses(model, xs, changed(pis, searched), zs, ms)[0].item() != pytest.approx(lp.item())
    assert training.losses(model, xs, pis, changed(zs, capped), ms)[1].item() != pytest.approx(lv.item())


def test_the_value_target_mixes_in_a_soft_win_of_the_final_scores_when_asked(straight, tmp_path):
    """train.score_value_mix blends each position's outcome with softmax(final
    scores / temperature), both seen from the player to move, in training
    and validation rows alike: the leaders of a tied game share it as the
    outcome does, and a mix of 0 is the outcome alone. The expected rows are
    built here from each game's replayed scores, move by move."""
    import shutil

    from vantri import Game

    run_dir, _ = straight
    other = tmp_path / "run"
    shutil.copytree(run_dir, other)
    for mix, temperature in ((0.0, 3.0), (0.5, 2.0), (1.0, 0.5)):
        overrides = [*TINY, f"train.score_value_mix={mix}", f"train.score_value_temperature={temperature}"]
        run = training.Run(str(other), training.resolve_config("small", overrides=overrides, seed=11), quiet=True)
        try:
            records, train_games, val_games, _ = run.window.select(2)
            (_, _, z, _, _, _), (_, _, vz, _, _, _), _ = run.window.training_data(2)
        finally:
            run.close()
        for games, targets in ((train_games, z), (val_games, vz)):
            outcomes, expected = [], []
            for g in games:
                scores = np.asarray(Game.from_moves(records.game_moves(g), dim=records.dim_of(g)).scores(), np.float64)
                soft = np.exp((scores - scores.max()) / temperature)
                soft /= soft.sum()
                if (scores == scores.max()).sum() > 1:
                    leaders = scores == scores.max()
                    np.testing.assert_allclose(records.payoffs[g][leaders], records.payoffs[g][leaders][0])
                for m in range(int(records.game_offsets[g]), int(records.game_offsets[g + 1])):
                    seats = [(int(records.moves[m, 0]) + k) % 4 for k in range(4)]
                    outcome = records.payoffs[g][seats].astype(np.float64)
                    outcomes.append(outcome)
                    expected.append((1 - mix) * outcome + mix * soft[seats])
            np.testing.assert_allclose(targets, expected, rtol=1e-5, atol=1e-6)
            np.testing.assert_allclose(targets.sum(axis=1), 1, rtol=1e-5)
            if mix == 0:
                np.testing.assert_array_equal(targets, np.array(outcomes, np.float32))
            else:
                assert (np.abs(targets - np.array(outcomes)).max(axis=1) > 1e-3).any()


def test_the_value_target_mixes_in_the_root_values_when_asked(straight, tmp_path):
    """train.root_value_mix blends each position's outcome, seen from the
    player to move, with its move's root values in the same seat order, in
    the training and the validation rows; a forced position keeps its
    outcome, and a mix of 0 is the outcome alone. The expected rows are
    built here from the records, move by move."""
    import shutil

    from vantri.records import forced_moves

    run_dir, _ = straight
    other = tmp_path / "run"
    shutil.copytree(run_dir, other)
    for mix in (0.0, 0.3):
        run = training.Run(str(other), training.resolve_config("small", overrides=[*TINY, f"train.root_value_mix={mix}"], seed=11), quiet=True)
        try:
            records, train_games, val_games, _ = run.window.select(2)
            (_, _, z, _, _, _), (_, _, vz, _, _, _), _ = run.window.training_data(2)
        finally:
            run.close()
        assert np.isnan(records.root_values[records.forced == 1]).all() and np.isfinite(records.root_values[records.forced == 0]).all()
        for games, targets in ((train_games, z), (val_games, vz)):
            outcomes, expected = [], []
            for g in games:
                for m in range(int(records.game_offsets[g]), int(records.game_offsets[g + 1])):
                    mover = int(records.moves[m, 0])
                    seats = [(mover + k) % 4 for k in range(4)]
                    outcome = records.payoffs[g][seats].astype(np.float64)
                    root = records.root_values[m][seats].astype(np.float64)
                    outcomes.append(outcome)
                    expected.append(outcome if records.forced[m] else (1 - mix) * outcome + mix * root)
            forced = forced_moves(records, games)
            assert forced.any() and (~forced).any()
            np.testing.assert_allclose(targets, expected, rtol=1e-6, atol=1e-7)
            if mix == 0:
                np.testing.assert_array_equal(targets, np.array(outcomes, np.float32))
            else:
                assert (np.abs(targets - np.array(outcomes))[~forced].max(axis=1) > 1e-3).mean() > 0.5
