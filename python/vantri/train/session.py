"""What one session of a run shares between its stages: the stop request
(signals), the progress of the stage under way and the clock of the
generation's stages. The stages report to it; none of them holds another."""

from __future__ import annotations

import time
from typing import Callable, Iterator
import contextlib

from vantri.machine import usable_cores
from vantri.train.control import Stop
from vantri.train.report import StageClock, Stages


class Session:
    def __init__(self, log: Callable[[str], None], quiet: bool, parallel: int) -> None:
        self.log = log
        self.stages = Stages(log, quiet, parallel)
        self.clock = StageClock(usable_cores())
        self.stop = Stop(log)
        self.stop.waiting = self.stages.waiting

    def stop_requested(self) -> bool:
        """Whether a stop was asked for (what a match polls between games)."""
        return self.stop.requested

    @contextlib.contextmanager
    def writing(self) -> Iterator[None]:
        """A write of the run (a checkpoint, an export): its time is the
        generation's ``writing`` stage's, and the stage under way's."""
        t0 = time.monotonic()
        with self.clock.stage("writing"):
            yield
        self.stages.times.add("writing", time.monotonic() - t0)

    def close(self) -> None:
        self.stages.end("stopped")  # a bar left by a stage that raised
