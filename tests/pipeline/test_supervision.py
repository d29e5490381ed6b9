"""Faults a long run on the exchange meets: a network that raises or answers
NaN, a worker or server that dies or stops, a parent killed outright. Each
fails only what it must and says so; none hangs the run or passes for
success. (What every executor does about a dead or silent worker is in
tests/selfplay/test_executors.py; these are the exchange's own: its server's
error replies, the module's UnrecoverableError, its server's death.)"""

import os
import signal
import subprocess
import sys
import time

import pytest
from pipeline_helpers import NETLIB, alive, wait_for
from vantri.config import GameConfig
from vantri.selfplay.executor import GameDone, GameFailed, ModuleEvaluation, NetworkFailed, SelfPlay, WorkerDied
from vantri.selfplay.executors.exchange import ExchangeExecutor, ExchangeOptions
from vantri.selfplay.games import Replayed, Stalled, games_of, run_games
from vantri.selfplay.supervision import Supervision

CONFIG = GameConfig(dim=6, sims_per_move=4, sample_moves=2)
TRAIN, RANDOM = SelfPlay(CONFIG), ModuleEvaluation(6)


def run_pool(games, network="uniform", on_tick=None, workers=2, play=TRAIN, options=None, **supervision):
    """Runs the exchange (training games unless told) to its end; returns
    (messages, summary, executor)."""
    executor = ExchangeExecutor(options or ExchangeOptions(workers=workers))
    messages = []

    def progress(summary, message):
        if message is not None:
            messages.append(message)
        elif on_tick is not None:
            on_tick(executor)

    summary = run_games(executor, network, games_of(play, games, seed=1), None, supervision=Supervision(**supervision),
                        on_progress=progress, tick_seconds=0.05)  # fmt: skip
    return messages, summary, executor


def busy_pid(executor, min_requests=1):
    """The pid of a worker in the middle of a game, or None."""
    pool = executor.pool
    for b in executor._blocks.values():
        w = b.worker
        if w is not None and w.alive and b.game is not None and pool.exchanges(w)[0] >= min_requests:
            return w.process.pid
    return None


def once(action):
    """A tick that calls ``action(executor)`` until it returns a pid (the
    process it acted on), then no more; the pid is kept in ``tick.done``."""
    done = []

    def tick(executor):
        if not done:
            pid = action(executor)
            if pid:
                done.append(pid)

    tick.done = done
    return tick


def signal_server(sig):
    """Signals the server once a worker is under way."""

    def action(executor):
        if not busy_pid(executor, 2):
            return None
        pid = executor.pool.servers[0].process.pid
        os.kill(pid, sig)
        return pid

    return action


@pytest.mark.timeout(120)
def test_a_failed_network_call_is_made_again_in_evaluation_games_too():
    """The module's evaluation games ask the same server: a call that raises
    once is made again, and no game fails. (Self-play: the executor suite.)"""
    messages, summary, _ = run_pool(20, f"{NETLIB}:raises_once", play=RANDOM)
    assert summary.server_error is None and summary.finished == 20 and summary.failed == 0
    warnings = [m for m in messages if isinstance(m, NetworkFailed)]
    assert len(warnings) == 1 and not warnings[0].final and "weights on fire" in warnings[0].text


@pytest.mark.timeout(120)
def test_a_network_that_keeps_failing_ends_the_run():
    """The server gives up after the supervision's count of calls failing in
    a row: one failure of every block, the run's server error."""
    messages, summary, _ = run_pool(50, f"{NETLIB}:raises_always", network_failures=3)
    assert "(3 times in a row)" in summary.server_error and "weights on fire" in summary.server_error
    (final,) = [m for m in messages if isinstance(m, NetworkFailed) and m.final]
    assert final.final and final.block is None and final.text == summary.server_error
    assert summary.failed >= 1 and summary.finished + summary.failed + summary.lost + summary.never_played == 50


@pytest.mark.timeout(120)
@pytest.mark.parametrize("start_method", ["spawn", "forkserver"])
def test_an_unrecoverable_error_fails_the_game_not_the_worker(start_method):
    """reps 3 converts, and the module ends each call at the first encoding
    with its UnrecoverableError ("Invalid representation type"): every game
    fails, the worker plays them all."""
    play = SelfPlay(GameConfig(dim=6, reps=3))
    messages, summary, executor = run_pool(3, play=play, options=ExchangeOptions(workers=1, reps=3, start_method=start_method))
    games = [m for m in messages if isinstance(m, (GameDone, GameFailed, WorkerDied))]
    assert [(type(m), m.game) for m in games] == [(GameFailed, 0), (GameFailed, 1), (GameFailed, 2)]
    assert all("Invalid representation type" in m.reason for m in games)
    assert summary.server_error is None and summary.failed == 3 and not summary.workers_gone


# Under the sanitizers, on a loaded machine, a worker that runs can go 5 s
# without a move: the limit there leaves room for that, so that only the
# stopped process is the one reported.
STALL_SECONDS = 20.0 if os.environ.get("VANTRI_UNDER_SANITIZER") else 5.0


@pytest.mark.timeout(180)
def test_a_stopped_server_is_reported_as_stalled():
    """The workers wait for the server's replies, so their blocks say
    nothing: the run declares them stalled and ends."""
    tick = once(signal_server(signal.SIGSTOP))
    started = time.monotonic()
    messages, summary, _ = run_pool(200, on_tick=tick, stall_seconds=STALL_SECONDS)
    assert tick.done and isinstance(messages[-1], Stalled)
    assert "made no progress" in summary.server_error
    assert time.monotonic() - started < 120
    for pid in tick.done:
        assert not alive(pid)  # close kills a stopped process too


@pytest.mark.timeout(120)
def test_a_dead_server_is_reported_not_a_complete_run():
    kill = once(signal_server(signal.SIGKILL))
    # Two games only: both fail at once when their server goes, and a pool
    # that stopped as soon as no worker was busy would call the run complete.
    messages, summary, _ = run_pool(2, on_tick=kill, play=SelfPlay(GameConfig(dim=8, sims_per_move=400)))
    assert kill.done
    assert "inference server" in summary.server_error
    assert any(isinstance(m, NetworkFailed) and m.final for m in messages)
    assert summary.finished < 2 and not any(isinstance(m, Replayed) for m in messages)


SCRIPT = """
import sys
from vantri.config import GameConfig
from vantri.selfplay.executor import Block, SelfPlay
from vantri.selfplay.executors.exchange import ExchangeExecutor, ExchangeOptions
from vantri.selfplay.supervision import Supervision
# Games long enough (many seconds) that a child finishing its game before it
# notices the parent is gone would outlive the test's wait.
executor = ExchangeExecutor(ExchangeOptions(workers=2, start_method=sys.argv[1]))
executor.open(["uniform"], 20, Supervision())
for n in range(2):
    executor.start(Block.of(n * 5000, 5000, 1, SelfPlay(GameConfig(dim=20, sims_per_move=3000))))
print(*[p.process.pid for p in executor.pool.workers + executor.pool.servers], flush=True)
while True:
    executor.poll(1.0)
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
