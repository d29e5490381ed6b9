"""What this process may use of the machine, and how a process that runs a
network should set up its C allocator."""

from __future__ import annotations

import ctypes
import ctypes.util
import os

#: mallopt's parameter numbers (glibc's malloc.h).
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
#: Freed memory glibc keeps instead of handing back to the system: far
#: above a network's activations, so that a forward pass reuses the last
#: one's pages.
ALLOCATOR_KEEP_BYTES = 1 << 30
#: The size from which a block gets its own mapping (unmapped again when
#: freed): glibc's largest on 64 bits, so that activations come from the heap.
ALLOCATOR_MMAP_BYTES = 32 << 20
_tuned: bool | None = None


def usable_cores() -> int:
    """The cores this process may run on: its affinity mask, which
    ``taskset``, cgroups and schedulers narrow, not the machine's count."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # no affinity on this platform
        return os.cpu_count() or 1


def tune_allocator() -> bool:
    """Keeps glibc from returning a network's freed activation buffers to
    the system after every call and faulting them in again on the next (on
    the CPU that is most of a small network's forward pass: tens of
    thousands of page faults per call). Once per process; True when set,
    False where the C library is not glibc."""
    global _tuned
    if _tuned is None:
        _tuned = False
        try:
            libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
            mallopt = libc.mallopt
        except (OSError, AttributeError):
            return False
        mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
        mallopt.restype = ctypes.c_int
        # The mmap threshold first: setting it also fixes it (glibc stops
        # raising it on its own); both return 1 on success.
        _tuned = bool(mallopt(_M_MMAP_THRESHOLD, ALLOCATOR_MMAP_BYTES) and mallopt(_M_TRIM_THRESHOLD, ALLOCATOR_KEEP_BYTES))
    return _tuned


def live_children_cpu_seconds() -> float:
    """CPU seconds used so far by this process's descendants that have not
    been waited for (processes kept running, as a run's engines are):
    ``os.times`` counts a child only once it has ended and been waited for.
    Linux's /proc; 0 where it is missing. A child that ends and is waited
    for moves from this count to ``os.times``'s with the same total, so the
    sum of the two only grows."""
    try:
        entries = [e for e in os.listdir("/proc") if e.isdigit()]
        tick = os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError):
        return 0.0
    parents: dict[int, int] = {}
    used: dict[int, int] = {}
    for e in entries:
        try:
            with open(f"/proc/{e}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:  # gone meanwhile, or not ours to read
            continue
        parents[int(e)] = int(fields[1])
        used[int(e)] = int(fields[11]) + int(fields[12])  # utime, stime
    children: dict[int, list[int]] = {}
    for pid, ppid in parents.items():
        children.setdefault(ppid, []).append(pid)
    total, todo = 0, list(children.get(os.getpid(), []))
    while todo:
        pid = todo.pop()
        total += used.get(pid, 0)
        todo.extend(children.get(pid, []))
    return total / tick
