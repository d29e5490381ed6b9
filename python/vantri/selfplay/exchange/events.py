"""What a pool of worker processes reports to its caller, and the counts a
run keeps of it."""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Any

#: Kinds of event. DONE: the game's result. FAILED: the game ended on an
#: error (result: the reason); the worker goes on. DIED: a worker process
#: ended unexpectedly (result: its exit code); ``game`` is the game lost with
#: it, None when it was idle or its game is played again. REPLAYED: the game
#: of a worker that died goes to its replacement (worker: the new one; result:
#: the old one). SERVER_DIED: an inference server is gone (result: why; the
#: run stops). STALLED: a worker or server made no progress for
#: ``stall_seconds`` (result: which and how long; the run stops).
DONE, FAILED, DIED, REPLAYED, SERVER_DIED, STALLED = "done", "failed", "died", "replayed", "server died", "stalled"
#: A worker's word that its server closed the reply pipe (not an event).
SERVER_GONE = "server gone"


@dataclass
class Event:
    """What the pool reports to its caller (``kind`` one of the kinds above)."""

    kind: str
    worker: int
    game: int | None
    result: Any = None
    seconds: float = 0.0


@dataclass
class RunCounters:
    """What a run has done so far, for progress lines and the summary."""

    started: float = field(default_factory=time.monotonic)
    games: int = 0
    #: Games that ended on an error (FAILED events).
    failed: int = 0
    #: Games whose worker died and that were not played again (DIED with
    #: a game).
    lost: int = 0
    #: Games played again on a replacement worker (REPLAYED); such a game
    #: then counts once more, as finished, failed or lost.
    replayed: int = 0
    #: Worker processes that died (DIED).
    died: int = 0
    moves: int = 0
    sims: int = 0
    seat_wins: list[float] = field(default_factory=lambda: [0.0, 0.0, 0.0, 0.0])
    #: Why the run stopped on a failure (SERVER_DIED, STALLED, or the pool's
    #: PipelineError), None while it has not.
    failure: str | None = None

    def elapsed(self) -> float:
        return max(1e-9, time.monotonic() - self.started)

    def count(self, event: Event) -> None:
        """Counts an event other than DONE (whose result only the caller
        knows how to add up)."""
        if event.kind == FAILED:
            self.failed += 1
        elif event.kind == REPLAYED:
            self.replayed += 1
        elif event.kind == DIED:
            self.died += 1
            if event.game is not None:
                self.lost += 1
        elif event.kind in (SERVER_DIED, STALLED):
            self.failure = str(event.result)
