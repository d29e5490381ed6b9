"""What one session of a run shares between its stages: the stop request
(signals), the progress of the stage under way and the clock of the
generation's stages. The stages report to it; none of them holds another."""

from __future__ import annotations

import contextlib
import time
from typing import Any, Callable, Iterator

from vantri.machine import usable_cores
from vantri.selfplay.executor import GameDone, GameFailed, Progress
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


class GamesProgress:
    """What a stage's games report as they are played (``run_games``'s
    progress messages), told to the session: the simulations done (what
    the estimate of the time left is made from), each game that ends, and
    the failures of its ``kind`` of games and the notes in the log, with
    ``prefix`` before them."""

    def __init__(self, session: Session, prefix: str, kind: str) -> None:
        self.session = session
        self.prefix = prefix
        self.kind = kind
        self.simulations = 0

    def __call__(self, summary: Any, message: Any) -> None:
        stages = self.session.stages
        if isinstance(message, Progress):
            self.simulations += message.simulations
            if stages.stage is not None:
                stages.stage.work_done = self.simulations
        elif isinstance(message, (GameDone, GameFailed)):
            stages.update()
            if isinstance(message, GameFailed):
                self.session.log(f"{self.prefix}: {self.kind} game {message.game} failed: {message.reason}")
        elif message is not None and getattr(message, "note", None):
            self.session.log(f"{self.prefix}: {message.note}")
