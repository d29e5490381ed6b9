"""What a process may use of the machine."""

import os
import platform
import subprocess
import sys

import pytest

from vantri import machine


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no affinity masks here")
def test_cores_are_counted_from_the_affinity_mask():
    # a child narrowed to one core, as taskset or a scheduler would
    one = sorted(os.sched_getaffinity(0))[:1]
    code = f"import os; os.sched_setaffinity(0, {one}); from vantri import machine; print(machine.usable_cores())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "1"
    assert machine.usable_cores() == len(os.sched_getaffinity(0))


#: The allocator settings are glibc's; a sanitizer brings its own allocator.
GLIBC_ALLOCATOR = pytest.mark.skipif(platform.libc_ver()[0] != "glibc" or "VANTRI_UNDER_SANITIZER" in os.environ,
                                     reason="the allocator settings are glibc's (a sanitizer brings its own allocator)")


@GLIBC_ALLOCATOR
def test_the_allocator_keeps_a_freed_buffer_for_the_next_one():
    code = """
import resource, numpy as np
from vantri import machine
import sys
if sys.argv[1] == "tuned":
    assert machine.tune_allocator() and machine.tune_allocator()
def use():
    # a forward pass's activations: several buffers of a few MB alive at
    # once, then all freed, so that the top of the heap is free
    for _ in range(20):
        live = [np.ones(4 << 20, dtype=np.uint8) for _ in range(10)]
        del live
use()
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
use()
print(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
"""
    def faults(mode):
        return int(subprocess.run([sys.executable, "-c", code, mode], capture_output=True, text=True, check=True).stdout)

    # untuned, the freed 40 MB go back to the system and are faulted in
    # again every time: about 100,000 faults over the 20 rounds
    assert faults("tuned") < 2000 <= faults("plain")


# --- the layouts that fill the machine ----------------------------------------


@pytest.mark.parametrize("cores, torch_threads, search_threads, procs", [
    (2, None, 1, 2),  # one engine per core, one torch thread each
    (2, 4, 1, 1),  # more threads than cores: still one engine
    (2, 1, 6, 1),  # an engine busies the larger of its two counts
    (64, None, 1, 64),
    (64, 4, 1, 16),
    (64, 3, 2, 21),
])  # fmt: skip
def test_the_default_layouts_fill_the_cores_without_oversubscribing_them(monkeypatch, cores, torch_threads, search_threads, procs):
    """The engines of ``vantri selfplay`` and of the training loop, from the
    usable cores: processes x the threads each keeps busy never exceeds
    them, and one more process would."""
    from vantri.selfplay import run
    from vantri.selfplay.executors import processes
    from vantri.train.playing import Engines

    monkeypatch.setattr(processes, "usable_cores", lambda: cores)
    got, slots, threads = processes.default_layout(torch_threads=torch_threads, search_threads=search_threads)
    busy = max(torch_threads or 1, search_threads)
    assert (got, slots, threads) == (procs, processes.DEFAULT_SLOTS, search_threads)
    assert (got * busy <= cores or got == 1) and (got + 1) * busy > cores
    opts = run.RunOptions(threads=torch_threads, search_threads=search_threads)
    assert run._executor("batch", opts, games=1000).capacity == procs

    # what the loop's engines are built from
    config = {"selfplay": {"procs": 0, "threads": search_threads}, "inference": {"threads": torch_threads or 1}}
    kept = Engines(config).kept(slots=16, games=1000)
    assert kept.capacity == procs and kept.slots == 16 and kept.torch_threads == (torch_threads or 1)


def faults_of_a_forward_pass(dim):
    """A network factory that measures, where it is loaded, the page faults
    of a forward pass's worth of buffers used twice (as the allocator test
    above) and refuses to load when they come back every time."""
    import resource

    import numpy as np

    from vantri.nets.networks import HeuristicNetwork

    def use():
        for _ in range(20):
            live = [np.ones(4 << 20, dtype=np.uint8) for _ in range(10)]
            del live

    use()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    use()
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
    if faults >= 2000:
        raise RuntimeError(f"the allocator is not tuned here: {faults} page faults")
    return HeuristicNetwork(dim)


@pytest.mark.timeout(120)
@GLIBC_ALLOCATOR
def test_an_engine_process_tunes_its_allocator_before_it_loads_the_network():
    from vantri.config import GameConfig
    from vantri.selfplay.executor import SelfPlay
    from vantri.selfplay.executors.processes import ProcessesExecutor
    from vantri.selfplay.games import games_of, run_games

    summary = run_games(ProcessesExecutor(1, 1), f"{__file__}:faults_of_a_forward_pass", games_of(SelfPlay(GameConfig(dim=5, sims_per_move=2)), 1, seed=1))
    assert summary.finished == 1 and summary.server_error is None, summary.server_error


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="reads /proc")
def test_a_running_childs_cpu_time_is_counted_before_it_is_waited_for():
    # a child that burns CPU for a while, then waits to be stopped, as an
    # engine kept for the whole run does between stages
    code = "import sys, time\nt = time.process_time()\nwhile time.process_time() - t < 0.5: pass\nprint('idle', flush=True)\nsys.stdin.read()"
    before = machine.live_children_cpu_seconds()
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "idle\n"
        assert machine.live_children_cpu_seconds() - before >= 0.4
    finally:
        child.communicate("")
    assert machine.live_children_cpu_seconds() - before < 0.4  # waited for: os.times counts it now
