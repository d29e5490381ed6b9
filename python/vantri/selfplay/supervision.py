"""What a run does about trouble, the same for every executor.

An executor only reports (``vantri.selfplay.executor``); these numbers say
what the run makes of it (``vantri.selfplay.games.run_games``):

- a worker (engine process, actor, thread, exchange worker) that dies is
  replaced, and the games it had not reported are played again from their
  start (the same games: see the executor's randomness contract), at most
  ``restarts`` times over the whole run; after that its games are lost;
- a network call that fails is tried again with the same positions; the
  ``network_failures``-th failure in a row of one worker ends the run (exit
  status 3);
- a worker that reports nothing for ``stall_seconds`` ends the run (exit
  status 3); None watches for no stall at all;
- a first stop request drains (no new games; those under way finish) for up
  to ``grace`` seconds, then the games still running are cut short.

The command line sets these from its options; everyone else gets the
defaults below.
"""

from __future__ import annotations

from dataclasses import dataclass

#: Replacements of dead workers over one run.
DEFAULT_RESTARTS = 3
#: Network calls failing in a row that end a run.
DEFAULT_NETWORK_FAILURES = 3
#: Seconds a first stop request lets the running games take.
DEFAULT_GRACE = 60.0


@dataclass(frozen=True)
class Supervision:
    restarts: int = DEFAULT_RESTARTS
    network_failures: int = DEFAULT_NETWORK_FAILURES
    #: None: no stall detection.
    stall_seconds: float | None = None
    grace: float = DEFAULT_GRACE

    def __post_init__(self) -> None:
        if self.restarts < 0:
            raise ValueError(f"restarts must be at least 0, got {self.restarts}")
        if self.network_failures < 1:
            raise ValueError(f"network failures must be at least 1, got {self.network_failures}")
        if self.stall_seconds is not None and not self.stall_seconds > 0:
            raise ValueError(f"the stall time must be positive or None, got {self.stall_seconds}")
        if not self.grace >= 0:
            raise ValueError(f"the grace must be at least 0, got {self.grace}")
