"""How a training run ends early: the errors it raises and the stop signals
it takes."""

from __future__ import annotations

import math
from typing import Any, Callable

from vantri.selfplay.stop import StopRequest, stop_signals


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


class Stop(StopRequest):
    """SIGINT, SIGTERM and SIGHUP, as the other commands take them (the same
    ``StopRequest``): the first lets the self-play games under way (or the
    training and evaluation under way) finish and stops the run after them,
    with no time limit; the second stops at once. Finished games and
    completed steps are kept either way; the first signal's number is kept
    for the exit status."""

    def __init__(self, log: Callable[[str], None]) -> None:
        super().__init__(grace=math.inf)
        self.log = log
        #: What the first stop waits for, in words (the stage under way).
        self.waiting: Callable[[], str] | None = None
        self._signals: Any = None

    def __enter__(self) -> "Stop":
        self._signals = stop_signals(self, self._said)
        self._signals.__enter__()
        return self

    def __exit__(self, *exc: Any) -> None:
        self._signals.__exit__(*exc)

    def _said(self, stop: StopRequest, name: str) -> None:
        if self.count == 1:
            what = self.waiting() if self.waiting is not None else "finishing the step under way"
            self.log(f"interrupted by {name}: {what}, then stopping (Ctrl-C again to stop now)")
        elif self.count == 2:
            self.log(f"interrupted again ({name}): stopping now (completed steps are kept)")
