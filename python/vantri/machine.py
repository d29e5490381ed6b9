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
