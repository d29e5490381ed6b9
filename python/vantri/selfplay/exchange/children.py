"""Child processes of a run: how they are started, how they die with the
main process, how they are ended.

Every process is started with an explicit start method ("spawn" by default;
"forkserver" on request), never the platform default. On Linux a child asks
the kernel to kill it when its parent dies, so a parent killed with SIGKILL
leaves nothing running.
"""

from __future__ import annotations

import os
import select
import signal
import sys
import time
from multiprocessing import resource_tracker
from typing import Any

from vantri.errors import PipelineError  # noqa: F401  (its old home; the executors raise it)

START_METHODS = ("spawn", "forkserver")
#: How a run stops is the main process's call: `timeout`, batch schedulers
#: and a terminal's hang-up signal the whole process group with these, so
#: children start with them ignored (SIGINT the pools ignore themselves).
GROUP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class GroupSignalsIgnored:
    """Start child processes inside ``with GroupSignalsIgnored():`` and they
    are born deaf to ``GROUP_SIGNALS``: an ignored signal is the one
    disposition a new process inherits, so they are ignored meanwhile, and
    the parent's handlers come back on the way out. The signals are blocked
    meanwhile too, so that one arriving during the start is kept pending and
    handled right after, not lost. The resource tracker is started first
    because starting it unblocks those signals again. A context rather than
    a function taking the starter, so that the starting code stays with its
    caller."""

    def __enter__(self) -> "GroupSignalsIgnored":
        resource_tracker.ensure_running()
        self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, GROUP_SIGNALS)
        self.handlers = {s: signal.signal(s, signal.SIG_IGN) for s in GROUP_SIGNALS}
        return self

    def __exit__(self, *exc: Any) -> None:
        for signum, handler in self.handlers.items():
            signal.signal(signum, handler)
        signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)


_PR_SET_PDEATHSIG = 1


def die_with_parent(parent_pid: int) -> None:
    """Makes this process exit the moment the main process ``parent_pid``
    dies, so that a SIGKILLed or crashed parent leaves no worker or server
    playing on for nobody.

    Started directly ("spawn"), the kernel does it (PR_SET_PDEATHSIG on
    Linux). Started by a fork server, the direct parent is that server, which
    itself waits for every child to go; so a daemon thread waits on the main
    process (a pidfd where there is one, else a poll every 0.2 s) and ends
    this one. The thread gets the interpreter lock within an exchange: the
    module releases it while a reply is awaited."""
    if os.getppid() == parent_pid and sys.platform.startswith("linux"):
        try:
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        except (OSError, AttributeError):
            pass
        if os.getppid() != parent_pid:  # it died before the request above
            os._exit(1)
        return
    import threading

    def watch() -> None:
        try:
            fd = os.pidfd_open(parent_pid)
        except (AttributeError, OSError):
            fd = -1
        if fd >= 0:
            select.select([fd], [], [])
        else:
            while True:
                try:
                    os.kill(parent_pid, 0)
                except ProcessLookupError:
                    break
                except PermissionError:
                    pass
                time.sleep(0.2)
        os._exit(1)

    threading.Thread(target=watch, name="vantri-parent-watch", daemon=True).start()


def terminate(process: Any) -> None:
    if process.pid is None:
        return
    if process.is_alive():
        process.terminate()
        process.join(2.0)
    if process.is_alive():
        process.kill()
        process.join(2.0)
    else:
        process.join(0)
