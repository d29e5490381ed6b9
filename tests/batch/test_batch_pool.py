"""Engine processes under faults: a network that fails once or for good, a
stalled engine, a killed parent."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from pipeline_helpers import NETLIB, alive, descendants, wait_for

from vantri.selfplay.executors.processes import BatchOptions, BatchPool
from vantri.config import GameConfig
from vantri.selfplay.exchange.children import PipelineError
from vantri.selfplay.exchange.events import DONE, FAILED

CONFIG = GameConfig(dim=6, sims_per_move=4)


def play(network, games=6, **options):
    pool = BatchPool(BatchOptions(config=CONFIG, network=network, procs=2, slots=2, **options), games)
    events = []
    try:
        pool.start()
        outcome = pool.run(games, events.append)
    finally:
        pool.shutdown(graceful=False)
    return outcome, events


@pytest.mark.timeout(120)
@pytest.mark.parametrize("network", ["raises_once", "wrong_shape_once"])
def test_a_network_failing_once_is_reported_and_the_step_played_again(network):
    outcome, events = play(f"{NETLIB}:{network}")
    kinds = [e.kind for e in events]
    assert outcome == "complete" and kinds.count(DONE) == 6 and FAILED not in kinds
    warnings = [e.result for e in events if e.kind == "warning"]
    assert len(warnings) == 2 and all("the network failed" in w for w in warnings)  # once per engine


@pytest.mark.timeout(120)
@pytest.mark.parametrize("network", ["nan_once", "inf_once"])
def test_non_finite_logits_fail_only_the_games_of_that_step(network):
    outcome, events = play(f"{NETLIB}:{network}")
    failed = [e for e in events if e.kind == FAILED]
    assert outcome == "complete"
    assert 1 <= len(failed) <= 4 and all("NaN or infinite" in e.result for e in failed)
    assert sorted(e.game for e in events if e.kind in (DONE, FAILED)) == list(range(6))


@pytest.mark.timeout(120)
def test_a_network_that_keeps_failing_ends_the_run():
    with pytest.raises(PipelineError, match="weights on fire.*3 times in a row"):
        play(f"{NETLIB}:raises_always")


@pytest.mark.timeout(120)
def test_a_stalled_engine_stops_the_run():
    config = GameConfig(dim=10, sims_per_move=40)
    pool = BatchPool(BatchOptions(config=config, procs=2, slots=2, stall_seconds=2.0), 40)
    events = []
    try:
        pool.start()
        os.kill(pool.engines[0].process.pid, signal.SIGSTOP)
        with pytest.raises(PipelineError, match="engine 0 made no progress for 2 s"):
            pool.run(40, events.append)
    finally:
        os.kill(pool.engines[0].process.pid, signal.SIGCONT)
        pool.shutdown(graceful=False)
    assert not any(e.process.is_alive() for e in pool.engines)


PARENT = textwrap.dedent(
    """
    from vantri.selfplay.executors.processes import BatchOptions, BatchPool
    from vantri.config import GameConfig
    if __name__ == "__main__":
        pool = BatchPool(BatchOptions(config=GameConfig(dim=12, sims_per_move=200), procs=2, slots=2), 100)
        pool.start()
        print("started", flush=True)
        pool.run(100, lambda event: None)
    """
)


@pytest.mark.timeout(120)
def test_engines_die_with_a_killed_parent(tmp_path):
    script = tmp_path / "parent.py"
    script.write_text(PARENT)
    parent = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
    try:
        assert parent.stdout.readline().strip() == "started"
        engines = descendants(parent.pid)
        assert len(engines) >= 2
        parent.kill()
        parent.wait()
        wait_for(lambda: not any(alive(pid) for pid in engines), timeout=5)
    finally:
        for pid in descendants(parent.pid):
            os.kill(pid, signal.SIGKILL)
