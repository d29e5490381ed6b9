"""Faults a long run meets: a network that raises or answers NaN, a worker
or server that dies or stops, a parent killed outright. Each fails only what
it must and says so; none hangs the run or passes for success."""

import os
import signal
import subprocess
import sys
import time

import pytest
from pipeline_helpers import NETLIB, alive, wait_for
from vantri.config import GameConfig
from vantri.selfplay.exchange.children import PipelineError
from vantri.selfplay.exchange.events import DIED, DONE, FAILED, REPLAYED, SERVER_DIED, STALLED, RunCounters
from vantri.selfplay.exchange.worker import RANDOM, TRAIN
from vantri.selfplay.exchange.workers import Pool, PoolOptions

CONFIG = GameConfig(dim=6, sims_per_move=4, sample_moves=2)


def run_pool(games, network="uniform", on_tick=None, workers=2, config=CONFIG, kind=TRAIN, **options):
    """Runs a pool (training games unless told) to its end; returns (events,
    outcome or the PipelineError, pool)."""
    pool = Pool(PoolOptions(kind=kind, config=config, workers=workers, network=network, **options))
    events = []
    pool.start()
    try:
        tick = (lambda: on_tick(pool)) if on_tick else (lambda: None)
        try:
            outcome = pool.run(games, events.append, tick=tick, tick_interval=0.05)
        except PipelineError as exc:
            outcome = exc
    finally:
        pool.shutdown(graceful=False)
    return events, outcome, pool


def busy_pid(pool, min_requests=1):
    """The pid of a worker in the middle of a game, or None."""
    for w in pool.workers:
        if w.alive and w.game is not None and pool._progress[w.index] >= min_requests:
            return w.process.pid
    return None


def once(action):
    """A tick that calls ``action(pool)`` until it returns a pid (the process
    it acted on), then no more; the pid is kept in ``tick.done``."""
    done = []

    def tick(pool):
        if not done:
            pid = action(pool)
            if pid:
                done.append(pid)

    tick.done = done
    return tick


def signal_busy_worker(sig, min_requests):
    def action(pool):
        pid = busy_pid(pool, min_requests)
        if pid:
            os.kill(pid, sig)
        return pid

    return action


def signal_server(sig):
    """Signals the server once a worker is under way."""

    def action(pool):
        if not busy_pid(pool, 2):
            return None
        pid = pool.servers[0].process.pid
        os.kill(pid, sig)
        return pid

    return action


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "kind,net,reason",
    [
        (TRAIN, "raises_once", "RuntimeError: weights on fire"),
        (TRAIN, "nan_once", "non-finite"),
        (TRAIN, "inf_once", "non-finite"),
        (TRAIN, "wrong_shape_once", "outputs of shapes"),
        (RANDOM, "raises_once", "RuntimeError: weights on fire"),
    ],
)
def test_one_bad_batch_fails_only_its_games(kind, net, reason):
    games = 6 if kind == TRAIN else 20  # enough for the bad batch to come
    events, outcome, pool = run_pool(games, f"{NETLIB}:{net}", kind=kind)
    assert outcome == "complete"
    failed = [e for e in events if e.kind == FAILED]
    done = [e for e in events if e.kind == DONE]
    assert 1 <= len(failed) <= 2 and len(done) + len(failed) == games
    assert all(reason in e.result for e in failed), failed
    assert not [e for e in events if e.kind == DIED]
    assert sorted(e.game for e in events) == list(range(games))


@pytest.mark.timeout(120)
def test_a_network_that_keeps_failing_ends_the_run():
    events, outcome, _ = run_pool(50, f"{NETLIB}:raises_always", max_failed_batches=3)
    assert isinstance(outcome, PipelineError)
    assert "failed 3 batches in a row" in str(outcome) and "weights on fire" in str(outcome)
    assert events[-1].kind == SERVER_DIED and events[-1].result == str(outcome)
    counters = RunCounters()
    for e in events:
        if e.kind != DONE:
            counters.count(e)
    assert counters.failure == str(outcome) and counters.failed >= 1


@pytest.mark.timeout(120)
@pytest.mark.parametrize("start_method", ["spawn", "forkserver"])
def test_an_unrecoverable_error_fails_the_game_not_the_worker(start_method):
    """reps 3 converts, and the module ends each call at the first encoding
    with its UnrecoverableError ("Invalid representation type"): every game
    fails, the worker plays them all."""
    pool = Pool(PoolOptions(kind=TRAIN, config=GameConfig(dim=6, reps=3), workers=1, network="uniform", start_method=start_method))
    events = []
    pool.start()
    try:
        outcome = pool.run(3, events.append)
        assert pool.workers[0].process.exitcode in (None, 0)  # it retired, it did not die
    finally:
        pool.shutdown()
    assert [(e.kind, e.game) for e in events] == [(FAILED, 0), (FAILED, 1), (FAILED, 2)]
    assert all("Invalid representation type" in e.result for e in events)
    assert outcome == "complete"


@pytest.mark.timeout(180)
@pytest.mark.parametrize("max_restarts", [2, 0])
def test_a_dying_worker_is_replaced_and_its_game_played_again(max_restarts):
    kill = once(signal_busy_worker(signal.SIGKILL, 3))
    events, outcome, _ = run_pool(6, on_tick=kill, max_restarts=max_restarts)
    assert kill.done
    died = [e for e in events if e.kind == DIED]
    assert len(died) == 1 and died[0].result == -signal.SIGKILL
    if max_restarts:
        assert outcome == "complete" and died[0].game is None
        (replayed,) = [e for e in events if e.kind == REPLAYED]
        assert replayed.worker >= 2 and replayed.result == died[0].worker
        done = sorted(e.game for e in events if e.kind == DONE)
        assert done == list(range(6))
    else:
        assert isinstance(outcome, PipelineError) and "stopping the run" in str(outcome)
        assert died[0].game is not None


# Under the sanitizers, on a loaded machine, a worker that runs can go 5 s
# without a move: the limit there leaves room for that, so that only the
# stopped process is the one reported.
STALL_SECONDS = 20.0 if os.environ.get("VANTRI_UNDER_SANITIZER") else 5.0


@pytest.mark.timeout(180)
@pytest.mark.parametrize("who", ["worker", "server"])
def test_a_stopped_process_is_reported_as_stalled(who):
    tick = once(signal_busy_worker(signal.SIGSTOP, 2) if who == "worker" else signal_server(signal.SIGSTOP))
    started = time.monotonic()
    events, outcome, _ = run_pool(200, on_tick=tick, stall_seconds=STALL_SECONDS)
    assert tick.done and isinstance(outcome, PipelineError)
    assert events[-1].kind == STALLED
    if who == "worker":
        assert f"(pid {tick.done[0]}) made no progress" in str(outcome)
    else:
        assert "inference server" in str(outcome) and "owes worker" in str(outcome)
    assert time.monotonic() - started < 120
    for pid in tick.done:
        assert not alive(pid)  # shutdown kills a stopped process too


@pytest.mark.timeout(120)
def test_a_dead_server_is_reported_not_a_complete_run():
    kill = once(signal_server(signal.SIGKILL))
    # Two games only: both fail at once when their server goes, and a pool
    # that stopped as soon as no worker was busy would call the run complete.
    events, outcome, pool = run_pool(2, on_tick=kill, config=GameConfig(dim=8, sims_per_move=400))
    assert kill.done
    assert isinstance(outcome, PipelineError) and "inference server" in str(outcome)
    assert any(e.kind == SERVER_DIED for e in events)
    assert pool.cut_short or pool.failure


SCRIPT = """
import sys
from vantri.config import GameConfig
from vantri.selfplay.exchange.worker import TRAIN
from vantri.selfplay.exchange.workers import Pool, PoolOptions
# Games long enough (many seconds) that a child finishing its game before it
# notices the parent is gone would outlive the test's wait.
pool = Pool(PoolOptions(kind=TRAIN, config=GameConfig(dim=20, sims_per_move=3000), workers=2, network="uniform", start_method=sys.argv[1]))
pool.start()
print(*[p.process.pid for p in pool.workers + pool.servers], flush=True)
pool.run(10000, lambda e: None)
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("start_method", ["spawn", "forkserver"])
def test_children_die_with_a_killed_parent(start_method, reap):
    parent = subprocess.Popen([sys.executable, "-c", SCRIPT, start_method], stdout=subprocess.PIPE, text=True)
    reap(parent)
    children = [int(p) for p in parent.stdout.readline().split()]
    assert len(children) == 3 and all(alive(p) for p in children)
    time.sleep(0.5)  # games under way
    parent.kill()
    parent.wait()
    wait_for(lambda: not any(alive(p) for p in children), timeout=10)
