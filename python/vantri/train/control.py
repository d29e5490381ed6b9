"""How a training run ends early: the errors it raises (the stop signals it
takes are its session's, ``vantri.train.report.Stop``)."""

from __future__ import annotations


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
