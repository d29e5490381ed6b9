"""How a training run ends early: the errors it raises and the stop signals
it takes."""

from __future__ import annotations

import signal
import threading
from typing import Any, Callable


class TrainingError(Exception):
    """Bad input or a run folder that cannot be used; one line for the user."""


class RunFailed(TrainingError):
    """The run stopped on a failure after it had started (a disk error,
    self-play games missing); what was completed is kept, and running the
    same command again continues from it. ``disk`` tells a write error."""

    def __init__(self, message: str, disk: bool = False) -> None:
        super().__init__(message)
        self.disk = disk


class Interrupted(Exception):
    """A stop signal was taken: raised where the run stops, caught by the
    loop, which reports what is kept."""


class Stop:
    """SIGINT, SIGTERM and SIGHUP, as the other commands take them: the first
    lets the self-play games under way (or the training and evaluation under
    way) finish and stops the run after them, the second stops at once.
    Finished games and completed steps are kept either way; the first
    signal's number is kept for the exit status."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self, log: Callable[[str], None]) -> None:
        self.log = log
        self.count = 0
        self.signum: int | None = None
        self._previous: dict[int, Any] = {}
        #: What the first stop waits for, in words (the stage under way).
        self.waiting: Callable[[], str] | None = None

    def __enter__(self) -> "Stop":
        if threading.current_thread() is threading.main_thread():
            for sig in self.SIGNALS:
                self._previous[sig] = signal.signal(sig, self._handle)
        return self

    def __exit__(self, *exc: Any) -> None:
        for sig, handler in self._previous.items():
            signal.signal(sig, handler)

    def _handle(self, signum: int, frame: Any) -> None:
        self.count += 1
        name = signal.Signals(signum).name
        if self.count == 1:
            self.signum = signum
            what = self.waiting() if self.waiting is not None else "finishing the step under way"
            self.log(f"interrupted by {name}: {what}, then stopping (Ctrl-C again to stop now)")
        elif self.count == 2:
            self.log(f"interrupted again ({name}): stopping now (completed steps are kept)")

    @property
    def drain(self) -> bool:
        return self.count >= 1

    @property
    def now(self) -> bool:
        return self.count >= 2
