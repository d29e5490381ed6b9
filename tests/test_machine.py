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


@pytest.mark.skipif(platform.libc_ver()[0] != "glibc" or "VANTRI_UNDER_SANITIZER" in os.environ,
                    reason="the allocator settings are glibc's (a sanitizer brings its own allocator)")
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
