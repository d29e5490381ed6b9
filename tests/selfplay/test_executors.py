"""The contract every executor keeps (``vantri.selfplay.executor``), played
through ``run_games``: every game asked for is recorded, network failures are
retried and then end the run with status 3, a dead worker is replaced and
its games played again, a silent one is reported as stalled, a stop drains
and then stops, a seed fixes the games, arena games keep their seats, and
nothing is left running.

``EXECUTORS`` names each executor with what the tests need to know about
it: how to make one of a given size, how to kill one of its workers in the
middle of a run and how to make one go silent. Another executor joins the
suite by adding an ``ExecutorKind`` to it.
"""

import os
import signal
import subprocess
import sys
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import pytest
from pipeline_helpers import NETLIB, alive, descendants, wait_for

from vantri.config import GameConfig
from vantri.eval.arena import rotated_seats
from vantri.nets.networks import HeuristicNetwork
from vantri.records import load_records
from vantri.selfplay.executor import Block, GameDone, GreedyArena, NetworkFailed, SearchArena, SelfPlay, WorkerDied, seat_table
from vantri.selfplay.executors.exchange import ExchangeExecutor, ExchangeOptions
from vantri.selfplay.executors.processes import ProcessesExecutor
from vantri.selfplay.executors.lanes import ThreadsExecutor
from vantri.selfplay.games import Replayed, Stalled, games_of, run_games
from vantri.selfplay.sink import RecordSink
from vantri.selfplay.summary import StopRequest
from vantri.selfplay.summary import EXIT_GAMES_MISSING, EXIT_OK, EXIT_SERVER
from vantri.selfplay.supervision import Supervision

CONFIG = GameConfig(dim=6, sims_per_move=4)
GATED = f"{NETLIB}:gated"


@dataclass
class Fault:
    """What a test hands to run_games to bring a fault about: the network to
    play with and a progress hook that acts on the running executor."""

    network: Any
    hook: Callable[[Any, Any, Any], None] = lambda executor, summary, message: None
    undo: Callable[[], None] = lambda: None


@dataclass
class ExecutorKind:
    make: Callable[[int, int], Any]  # (workers, games at once) -> an executor
    crash: Callable[[Any, Any], Fault]  # (tmp_path, monkeypatch): kills one worker mid-run
    freeze: Callable[[Any, Any], Fault]  # (tmp_path, monkeypatch): one worker says nothing
    deterministic: bool = True


# --- engine processes: faults are real signals to real processes -------------


def _gate(tmp_path, monkeypatch):
    if "VANTRI_TEST_GATE" in os.environ:
        # The Ray session's actors took their environment when it began: the
        # gate it named is the one they watch.
        gate = Path(os.environ["VANTRI_TEST_GATE"])
        for mark in gate.parent.glob(gate.name + ".*"):
            mark.unlink()
    else:
        gate = tmp_path / "gate"
        monkeypatch.setenv("VANTRI_TEST_GATE", str(gate))
    gate.write_text("")
    return gate


def _marks(gate):
    return [int(p.name.rsplit(".", 1)[1]) for p in gate.parent.glob(gate.name + ".*")]


def _processes_crash(tmp_path, monkeypatch):
    """Every engine waits at its 10th network call while the gate exists:
    then one is killed and the gate opened."""
    gate = _gate(tmp_path, monkeypatch)

    def hook(executor, summary, message):
        marks = _marks(gate)
        if gate.exists() and len(marks) == executor.capacity:
            os.kill(min(marks), signal.SIGKILL)
            gate.unlink()

    return Fault(GATED, hook)


def _processes_freeze(tmp_path, monkeypatch):
    stopped = []

    def hook(executor, summary, message):
        if not stopped and isinstance(message, GameDone):
            stopped.append(executor.engines[0].process.pid)
            os.kill(stopped[0], signal.SIGSTOP)

    def undo():
        for pid in stopped:
            if alive(pid):
                os.kill(pid, signal.SIGCONT)

    return Fault("heuristic", hook, undo)


# --- threads: the lane's engine breaks, or its network call blocks ------------


def _threads_crash(tmp_path, monkeypatch):
    """The engine of the first lane to finish a game raises once, as a lane
    whose batch broke."""
    from vantri.engine import batch

    real = batch.SelfPlayBatch.finished_games
    broken = []

    def finished_games(self, worker_id=0):
        out = real(self, worker_id)
        if out and not broken:
            broken.append(self)
            raise RuntimeError("the engine broke")
        return out

    monkeypatch.setattr(batch.SelfPlayBatch, "finished_games", finished_games)
    return Fault("heuristic")


def _threads_freeze(tmp_path, monkeypatch):
    """The lanes share one network: its 10th call waits while the gate exists
    (one lane goes silent); the gate opens once the stall is reported."""
    gate = _gate(tmp_path, monkeypatch)

    def hook(executor, summary, message):
        if isinstance(message, Stalled) and gate.exists():
            gate.unlink()

    return Fault(GATED, hook, lambda: gate.unlink(missing_ok=True))


# --- the exchange: signals to its worker processes -----------------------------


def _busy_worker(executor):
    """A worker of the exchange with a game under way, or None."""
    for b in executor._blocks.values():
        if b.worker is not None and b.worker.alive and b.game is not None and b.pending:
            return b.worker
    return None


def _exchange_crash(tmp_path, monkeypatch):
    """Once a game is done, a worker in the middle of another is killed."""
    killed = []

    def hook(executor, summary, message):
        w = _busy_worker(executor) if not killed and summary.finished else None
        if w is not None:
            killed.append(w.process.pid)
            os.kill(w.process.pid, signal.SIGKILL)

    return Fault("heuristic", hook)


def _exchange_freeze(tmp_path, monkeypatch):
    stopped = []

    def hook(executor, summary, message):
        w = _busy_worker(executor) if not stopped and isinstance(message, GameDone) else None
        if w is not None:
            stopped.append(w.process.pid)
            os.kill(w.process.pid, signal.SIGSTOP)

    def undo():
        for pid in stopped:
            if alive(pid):
                os.kill(pid, signal.SIGCONT)

    return Fault("heuristic", hook, undo)


# --- Ray: an actor killed through Ray, or stopped on its node ------------------


def _ray_crash(tmp_path, monkeypatch):
    """Every actor waits at its 10th network call while the gate exists, so
    that each is known to be in the middle of a block whatever the
    machine's load (it cannot finish the block before the hook acts); once
    the driver has heard that the games of one's block are under way, that
    actor is killed through Ray and the gate opened."""
    import ray

    gate = _gate(tmp_path, monkeypatch)

    def hook(executor, summary, message):
        marks = _marks(gate)
        if not gate.exists() or len(marks) < len(executor.actors):
            return
        held = [a for a in executor.actors if a.pid in marks and any(executor._blocks[h].started for h in a.blocks if h in executor._blocks)]
        if held:
            ray.kill(held[0].handle, no_restart=True)
            gate.unlink()

    return Fault(GATED, hook, lambda: gate.unlink(missing_ok=True))


def _ray_freeze(tmp_path, monkeypatch):
    """The actors run on this machine: one is stopped by its process id."""
    stopped = []

    def hook(executor, summary, message):
        if not stopped and isinstance(message, GameDone):
            a = next((a for a in executor.actors if a.alive and a.blocks), None)
            if a is not None:
                stopped.append(a.pid)
                os.kill(a.pid, signal.SIGSTOP)

    def undo():
        for pid in stopped:
            if alive(pid):
                os.kill(pid, signal.SIGCONT)

    return Fault("heuristic", hook, undo)


def _ray_executor(workers, slots):
    from vantri.selfplay.executors.ray_actors import RayExecutor
    from vantri.selfplay.executors.ray_cluster import RayOptions

    return RayExecutor(RayOptions(actors=workers, slots=slots, step_seconds=0.05))


EXECUTORS = {
    "processes": ExecutorKind(lambda workers, slots: ProcessesExecutor(workers, slots), _processes_crash, _processes_freeze),
    "threads": ExecutorKind(lambda workers, slots: ThreadsExecutor(workers, slots), _threads_crash, _threads_freeze),
    "exchange": ExecutorKind(lambda workers, slots: ExchangeExecutor(ExchangeOptions(workers=workers)), _exchange_crash,
                             _exchange_freeze, deterministic=False),  # fmt: skip
    "ray": ExecutorKind(_ray_executor, _ray_crash, _ray_freeze),
}


@pytest.fixture(scope="module")
def ray_session(tmp_path_factory):
    """A Ray of four cores on this machine for the module's Ray cases (the
    executors join it rather than each starting its own), its workers
    started with the gate of the gated network named."""
    pytest.importorskip("ray.cluster_utils", reason="Ray is not installed (pip install '.[ray]')")
    import ray

    with pytest.MonkeyPatch.context() as env:
        env.setenv("VANTRI_TEST_GATE", str(tmp_path_factory.mktemp("ray") / "gate"))
        ray.init(address="local", num_cpus=4, logging_level="WARNING", include_dashboard=False)
        try:
            yield
        finally:
            ray.shutdown()


# The Ray cases share one pytest worker (and so one Ray) in a parallel run.
@pytest.fixture(params=[pytest.param(name, marks=pytest.mark.xdist_group("ray")) if name == "ray" else name for name in EXECUTORS])
def kind(request):
    if request.param == "processes" and os.environ.get("VANTRI_UNDER_SANITIZER") == "1":
        # Its engine processes play on the same compiled lane loop as the
        # threads executor, which runs here in-process under the sanitizers;
        # what is its own is the process plumbing, tested uninstrumented.
        pytest.skip("the threads executor runs the same compiled code under the sanitizers")
    if request.param == "ray":
        request.getfixturevalue("ray_session")
        _free_cpus(4)
    return EXECUTORS[request.param]


def _free_cpus(cpus):
    """Until the actors of an earlier case have given their cores back (a
    killed actor's are freed a moment after it is gone)."""
    import ray

    wait_for(lambda: ray.available_resources().get("CPU", 0) >= cpus, timeout=30)


@pytest.fixture(autouse=True)
def nothing_left():
    """No thread or child process of a run outlives it."""
    threads = set(threading.enumerate())
    yield
    left = [t for t in threading.enumerate() if t not in threads and t.name.startswith("vantri")]
    assert not left, left
    wait_for(lambda: not [p for p in descendants(os.getpid()) if alive(p) and not _helper(p)], timeout=5)


def _helper(pid):
    """multiprocessing's own long-lived helpers (resource tracker, fork
    server), and the Ray of the Ray cases (its actors are Ray's to end)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read()
    except OSError:
        return True
    return b"resource_tracker" in cmd or b"forkserver" in cmd or cmd.startswith(b"ray::") or b"/ray/" in cmd


def _adds_up(summary):
    assert summary.finished + summary.failed + summary.lost + summary.never_played == summary.asked
    assert summary.never_played >= 0


def play(executor, network, games, *, sink=None, stop=None, supervision=None, hook=None, seed=5, play_as=None):
    messages = []

    def progress(summary, message):
        if message is not None:
            messages.append(message)
        if hook is not None:
            hook(executor, summary, message)

    block = games_of(play_as or SelfPlay(CONFIG), games, seed=seed)
    summary = run_games(executor, network, block, sink, stop, supervision, progress, tick_seconds=0.05)
    return summary, messages


def _recorded(path):
    records = load_records(path)
    return {int(records.game_ids[g]): records.game_moves(g).tolist() for g in range(len(records))}


# --- the contract ---------------------------------------------------------------


@pytest.mark.timeout(120)
def test_every_game_asked_for_is_recorded_once(kind, tmp_path):
    sink = RecordSink(tmp_path, CONFIG.to_dict(), games_per_chunk=3)
    summary, messages = play(kind.make(2, 2), "heuristic", 7, sink=sink)
    assert summary.status == EXIT_OK and summary.finished == summary.written == 7
    assert sorted(_recorded(tmp_path)) == list(range(7))
    assert [m.game for m in messages if isinstance(m, GameDone)].count(3) == 1
    assert summary.requests > 0 and summary.sims == summary.moves * CONFIG.sims_per_move


@pytest.mark.timeout(120)
@pytest.mark.parametrize("network", ["raises_once", "wrong_shape_once"])
def test_a_network_failing_once_is_reported_and_the_step_played_again(kind, network):
    summary, messages = play(kind.make(2, 2), f"{NETLIB}:{network}", 6)
    warnings = [m for m in messages if isinstance(m, NetworkFailed)]
    assert summary.status == EXIT_OK and summary.finished == 6 and summary.failed == 0
    assert warnings and all(not w.final and "the network failed" in w.note for w in warnings)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("network", ["nan_once", "inf_once"])
def test_non_finite_logits_fail_only_the_games_of_that_step(kind, network):
    summary, messages = play(kind.make(2, 2), f"{NETLIB}:{network}", 6)
    failed = [m for m in messages if m.kind == "failed"]
    assert summary.server_error is None and 1 <= summary.failed == len(failed) <= 4
    assert all("NaN or infinite" in m.reason for m in failed)
    assert sorted(m.game for m in messages if m.kind in ("done", "failed")) == list(range(6))


@pytest.mark.timeout(120)
def test_a_network_that_keeps_failing_ends_the_run_with_a_true_summary(kind):
    summary, messages = play(kind.make(2, 2), f"{NETLIB}:raises_always", 50)
    _adds_up(summary)
    assert summary.status == EXIT_SERVER
    assert "weights on fire" in summary.server_error and "3 times in a row" in summary.server_error
    assert summary.finished < 50 and summary.problems()[0] == summary.server_error
    assert any(isinstance(m, NetworkFailed) and m.final for m in messages)


@pytest.mark.timeout(120)
def test_the_number_of_network_failures_allowed_is_the_supervisions(kind):
    summary, _ = play(kind.make(1, 2), f"{NETLIB}:raises_always", 20, supervision=Supervision(network_failures=1))
    assert summary.status == EXIT_SERVER and "1 times in a row" in summary.server_error


@pytest.mark.timeout(120)
def test_a_dead_worker_is_replaced_and_its_games_played_again(kind, tmp_path, monkeypatch):
    fault = kind.crash(tmp_path, monkeypatch)
    sink = RecordSink(tmp_path / "records", CONFIG.to_dict())
    try:
        summary, messages = play(kind.make(2, 3), fault.network, 12, sink=sink, hook=fault.hook)
    finally:
        fault.undo()
    died = [m for m in messages if isinstance(m, WorkerDied)]
    replayed = [m for m in messages if isinstance(m, Replayed)]
    assert len(died) == 1 and len(replayed) == 1 and replayed[0].previous == died[0].block
    assert summary.status == EXIT_OK and summary.finished == 12 and summary.lost == 0
    assert sorted(_recorded(tmp_path / "records")) == list(range(12))


@pytest.mark.timeout(120)
def test_without_restarts_a_dead_workers_games_are_lost(kind, tmp_path, monkeypatch):
    fault = kind.crash(tmp_path, monkeypatch)
    try:
        summary, messages = play(kind.make(2, 3), fault.network, 12, supervision=Supervision(restarts=0), hook=fault.hook)
    finally:
        fault.undo()
    _adds_up(summary)
    assert not any(isinstance(m, Replayed) for m in messages)
    assert summary.lost >= 1 and summary.finished < 12 and summary.status == EXIT_GAMES_MISSING
    assert summary.workers_gone


@pytest.mark.timeout(120)
def test_a_silent_worker_is_reported_as_stalled(kind, tmp_path, monkeypatch):
    fault = kind.freeze(tmp_path, monkeypatch)
    config = GameConfig(dim=10, sims_per_move=40)
    try:
        summary, messages = play(kind.make(2, 2), fault.network, 40, supervision=Supervision(stall_seconds=2.0), hook=fault.hook,
                                 play_as=SelfPlay(config))  # fmt: skip
    finally:
        fault.undo()
    _adds_up(summary)
    assert summary.status == EXIT_SERVER and "made no progress for 2 s" in summary.server_error
    assert any(isinstance(m, Stalled) for m in messages)


@pytest.mark.timeout(120)
def test_without_a_stall_limit_a_slow_worker_is_waited_for(kind, tmp_path, monkeypatch):
    """None is no limit: a network call that takes a while is no failure."""
    gate = _gate(tmp_path, monkeypatch)
    timer = threading.Timer(3.0, gate.unlink)
    timer.start()
    try:
        summary, _ = play(kind.make(2, 2), GATED, 6, supervision=Supervision(stall_seconds=None))
    finally:
        timer.join()
    assert summary.status == EXIT_OK and summary.finished == 6


@pytest.mark.timeout(120)
def test_a_first_stop_drains_and_a_second_stops_at_once(kind):
    stop = StopRequest()

    def drain_after_two(executor, summary, message):
        if summary.finished >= 2 and not stop.requested:
            stop.request()

    asked = 100_000
    summary, messages = play(kind.make(2, 2), "heuristic", asked, stop=stop, hook=drain_after_two)
    _adds_up(summary)
    assert 2 <= summary.finished < asked and summary.cut_short == summary.lost == 0 and summary.never_played > 0
    assert summary.status == EXIT_GAMES_MISSING and not summary.interrupted

    stop = StopRequest()

    def stop_after_two(executor, summary, message):
        if summary.finished >= 2:
            stop.now()

    summary, _ = play(kind.make(2, 2), "heuristic", asked, stop=stop, hook=stop_after_two)
    _adds_up(summary)
    assert summary.finished < asked and summary.cut_short == summary.lost >= 1


@pytest.mark.timeout(120)
def test_a_drain_longer_than_the_grace_is_cut_short(kind):
    stop = StopRequest()

    def drain_at_once(executor, summary, message):
        if not stop.requested and message is not None:
            stop.request()

    config = GameConfig(dim=12, sims_per_move=200)  # games far longer than the grace
    summary, _ = play(kind.make(2, 2), "heuristic", 8, stop=stop, supervision=Supervision(grace=0.5), hook=drain_at_once,
                      play_as=SelfPlay(config))  # fmt: skip
    _adds_up(summary)
    assert summary.cut_short >= 1 and summary.finished < 8


@pytest.mark.timeout(120)
def test_the_seed_fixes_the_games_whatever_the_layout(kind, tmp_path):
    runs = []
    for k, (workers, slots) in enumerate([(2, 2), (2, 2), (3, 1)]):
        play(kind.make(workers, slots), "heuristic", 9, sink=RecordSink(tmp_path / str(k), CONFIG.to_dict()), seed=11)
        runs.append(_recorded(tmp_path / str(k)))
    reference = tmp_path / "threads"
    play(ThreadsExecutor(1, 9), "heuristic", 9, sink=RecordSink(reference, CONFIG.to_dict()), seed=11)
    if kind.deterministic:
        assert runs[0] == runs[1] == runs[2] == _recorded(reference)
    play(kind.make(2, 2), "heuristic", 9, sink=RecordSink(tmp_path / "other", CONFIG.to_dict()), seed=12)
    assert _recorded(tmp_path / "other") != runs[0]


@pytest.mark.timeout(120)
def test_a_run_resumed_with_the_missing_numbers_ends_with_the_unbroken_runs_games(kind, tmp_path):
    whole, parts = tmp_path / "whole", tmp_path / "parts"
    play(kind.make(2, 2), "heuristic", 9, sink=RecordSink(whole, CONFIG.to_dict()), seed=11)
    for numbers in ([0, 2, 3, 7], [1, 4, 5, 6, 8]):
        summary = run_games(kind.make(2, 2), "heuristic", games_of(SelfPlay(CONFIG), numbers=numbers, seed=11),
                            RecordSink(parts, CONFIG.to_dict()))  # fmt: skip
        assert summary.asked == summary.written == len(numbers)
    if kind.deterministic:
        assert _recorded(parts) == _recorded(whole)
    assert sorted(_recorded(parts)) == list(range(9))


@pytest.mark.timeout(120)
@pytest.mark.parametrize("mode", ["search", "greedy"])
def test_arena_games_keep_their_seats(kind, mode):
    seats = seat_table(rotated_seats, 8)
    arena = SearchArena(CONFIG, seats) if mode == "search" else GreedyArena(CONFIG.dim, seats, opening_moves=2)
    shares = {}
    executors = (kind.make(3, 2), ThreadsExecutor(1, 8))
    if not isinstance(arena, executors[0].plays):
        pytest.skip(f"{type(executors[0]).__name__} plays no arena games")
    for executor in executors:
        summary, messages = play(executor, ["heuristic", "uniform"], 8, play_as=arena)
        done = sorted((m.game, m) for m in messages if isinstance(m, GameDone))
        assert summary.status == EXIT_OK and [n for n, _ in done] == list(range(8))
        assert all(m.seat == n % 4 and m.share == pytest.approx(float(m.payoff[n % 4])) for n, m in done)
        shares[executor] = [m.share for _, m in done]
    if kind.deterministic:
        a, b = shares.values()
        assert a == b


# --- engine processes only ------------------------------------------------------

PARENT = """
from vantri.config import GameConfig
from vantri.selfplay.executor import SelfPlay
from vantri.selfplay.executors.processes import ProcessesExecutor
from vantri.selfplay.games import games_of, run_games

def started(summary, message):
    if message is not None and not started.said:
        started.said = True
        print("started", flush=True)
started.said = False

if __name__ == "__main__":
    run_games(ProcessesExecutor(2, 2), "heuristic", games_of(SelfPlay(GameConfig(dim=12, sims_per_move=200)), 100), on_progress=started)
"""


@pytest.mark.timeout(120)
def test_engines_die_with_a_killed_parent(tmp_path):
    script = tmp_path / "parent.py"
    script.write_text(PARENT)
    parent = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
    try:
        assert parent.stdout.readline().strip() == "started"
        engines = [p for p in descendants(parent.pid) if not _helper(p)]
        assert len(engines) >= 2
        parent.kill()
        parent.wait()
        wait_for(lambda: not any(alive(pid) for pid in engines), timeout=5)
    finally:
        for pid in descendants(parent.pid):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.timeout(120)
def test_engine_processes_take_a_network_object_that_pickles_and_play_the_named_networks_games(tmp_path):
    """The heuristic handed over as an object (a copy in each engine) plays
    the games the name "heuristic" plays; an object that cannot be copied to
    the engines (a closure) is refused before any game, with one line."""
    games = {}
    for name, network in (("named", "heuristic"), ("object", HeuristicNetwork(CONFIG.dim))):
        sink = RecordSink(tmp_path / name, CONFIG.to_dict(), games_per_chunk=2)
        summary, _ = play(ProcessesExecutor(2, 2), network, 4, sink=sink)
        assert summary.status == EXIT_OK, summary.text()
        games[name] = _recorded(tmp_path / name)
    assert games["object"] == games["named"] and len(games["named"]) == 4
    inner = HeuristicNetwork(CONFIG.dim)
    summary, _ = play(ProcessesExecutor(1, 1), lambda planes: inner(planes), 1)
    assert summary.status == EXIT_SERVER and "network spec" in summary.server_error and summary.never_played == 1


def test_a_network_that_cannot_load_is_a_summary_not_a_traceback():
    summary, _ = play(ProcessesExecutor(2, 1), f"{NETLIB}:broken", 4)
    assert summary.status == EXIT_SERVER and "no weights for this board" in summary.server_error
    assert summary.never_played == 4


@pytest.mark.parametrize(
    "fields, message",
    [
        (dict(forced_moves=True), "forced moves are played by the batched engine only"),
        (dict(full_search_share=0.5), "playout caps are played by the batched engine only"),
        (dict(gumbel=True), "Gumbel search and the PUCT root options are played by the batched engine only"),
        (dict(random_ties=True), "Gumbel search and the PUCT root options"),
        (dict(dirichlet_total=10.0), "Gumbel search and the PUCT root options"),
    ],
)
def test_the_exchange_refuses_forced_moves_and_caps_it_cannot_play(fields, message):
    """The module searches every move in full: a configuration asking for
    forced moves or playout caps is refused before any game is handed out,
    not played without them."""
    executor = ExchangeExecutor(ExchangeOptions(workers=1))
    with pytest.raises(ValueError, match=message):
        executor.start(Block.of(0, 1, 0, SelfPlay(GameConfig(dim=5, **fields))))
@pytest.mark.timeout(180)
def test_kept_engine_processes_load_each_runs_networks_and_outlive_a_stopped_run(tmp_path):
    """Engines kept over runs (the training loop's stages): the second run
    loads its own network into the same processes and plays the games a
    fresh executor plays with it; a run stopped at once ends only its busy
    engines, and the next run starts new ones in their place."""
    from vantri.selfplay.games import Kept

    kept = Kept(ProcessesExecutor(2, 2))
    try:
        summary, _ = play(kept.lease(2), "heuristic", 4)
        assert summary.status == EXIT_OK
        pids = {e.process.pid for e in kept.executor.engines}
        assert len(pids) == 2 and all(alive(p) for p in pids)
        games = {}
        for name, executor in (("kept", kept.lease(2)), ("fresh", ProcessesExecutor(2, 2))):
            sink = RecordSink(tmp_path / name, CONFIG.to_dict(), games_per_chunk=2)
            summary, _ = play(executor, "uniform", 4, sink=sink)
            assert summary.status == EXIT_OK
            games[name] = _recorded(tmp_path / name)
        assert games["kept"] == games["fresh"] and {e.process.pid for e in kept.executor.engines} == pids

        stop = StopRequest()
        summary, _ = play(kept.lease(2), "heuristic", 100_000, stop=stop, hook=lambda e, s, m: s.finished >= 1 and stop.now())
        assert summary.cut_short == summary.lost >= 1 and not kept.executor.jobs
        summary, _ = play(kept.lease(2), "heuristic", 4)
        assert summary.status == EXIT_OK and len(kept.executor.engines) == 2
    finally:
        kept.close()
    assert not kept.executor.engines
