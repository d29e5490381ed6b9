"""The sequential test that decides a gating match (the candidate against
the best network) as soon as its games say enough.

The candidate's result in one game is its payoff share, 1, 1/2, 1/3, 1/4
or 0, and an equal player's mean share is 1/4 when its seat is rotated over
the games. The test is Wald's SPRT between two values of the mean share,
H0: ``h0`` (by default that of an equal player) and H1: ``h1`` (a better
one), with each game's share ``x`` entering the log-likelihood ratio as a
fractional Bernoulli outcome::

    x log(h1 / h0) + (1 - x) log((1 - h1) / (1 - h0))

A share's variance is at most mean x (1 - mean), the Bernoulli variance, so
this is a conservative stand-in for the unknown distribution of the shares
(the same argument the Wilson interval of ``vantri.eval.results`` rests on),
and unlike a ratio built on the sample's variance it is sound from the
first game. The test stops when the ratio leaves
(log(beta / (1 - alpha)), log((1 - beta) / alpha)): above, H1 is accepted
("accept", the candidate is promoted); below, H0 is ("reject"). It is
looked at only after whole rotations of the seats (every ``step`` = four
games), so that the share it decides on gives every seat the same weight,
and on the games in their number order, whatever order they finish in: the
decision and the games it counts depend on the seed alone, not on the
threads' timing. At ``cap`` games undecided it says "cap", and the caller
falls back to its fixed-sample rule.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Callable, Iterable, Iterator, Sequence

from vantri.config import PLAYERS
from vantri.eval.arena import ArenaResult

ACCEPT = "accept"
REJECT = "reject"
CAP = "cap"


def share_of_elo(elo: float, players: int = PLAYERS) -> float:
    """The mean share of a player ``elo`` points above each of ``players - 1``
    equal opponents, if a game's winner is drawn in proportion to the
    players' strengths 10^(elo/400) (the Elo model extended to more than two
    players): 1/4 for an equal player among four."""
    strength = 10.0 ** (elo / 400.0)
    return strength / (strength + players - 1)


@dataclass(frozen=True)
class Sprt:
    """The test's hypotheses (mean shares) and error rates: ``alpha`` the
    chance of accepting H1 when H0 holds, ``beta`` that of accepting H0 when
    H1 holds."""

    h0: float = 0.25
    h1: float = 0.30
    alpha: float = 0.05
    beta: float = 0.05

    def __post_init__(self) -> None:
        if not 0.0 < self.h0 < self.h1 < 1.0:
            raise ValueError(f"the test needs 0 < h0 < h1 < 1, got h0 {self.h0} and h1 {self.h1}")
        if not (0.0 < self.alpha < 0.5 and 0.0 < self.beta < 0.5):
            raise ValueError(f"the error rates must lie in (0, 0.5), got alpha {self.alpha} and beta {self.beta}")

    @property
    def bounds(self) -> tuple[float, float]:
        """The log-likelihood ratio's lower (accept H0) and upper (accept H1) bounds."""
        return math.log(self.beta / (1.0 - self.alpha)), math.log((1.0 - self.beta) / self.alpha)

    def llr(self, share: float) -> float:
        """One game's term of the log-likelihood ratio."""
        return share * math.log(self.h1 / self.h0) + (1.0 - share) * math.log((1.0 - self.h1) / (1.0 - self.h0))

    def verdict(self, llr: float) -> str | None:
        lower, upper = self.bounds
        if llr >= upper:
            return ACCEPT
        if llr <= lower:
            return REJECT
        return None


@dataclass
class SequentialMatch:
    """The test over a match's games as they end, in any order: ``add(k,
    share)`` for game k returns True once the games 0, 1, 2, ... ended so far
    without a gap decide the match (or reach ``cap``). ``counted`` is then
    the number of games the decision rests on: games from that number on do
    not count, however many of them ended."""

    test: Sprt
    cap: int
    step: int = PLAYERS
    decision: str | None = None
    counted: int = 0
    llr: float = 0.0
    _pending: dict[int, float | None] = field(default_factory=dict)
    _prefix: list[float | None] = field(default_factory=list)

    def add(self, game: int, share: float | None) -> bool:
        """Game ``game``'s share (None: the game failed, and the test goes on
        past it without a result)."""
        if self.decision is not None or game < len(self._prefix) or game >= self.cap:
            return self.decision is not None
        self._pending[game] = share
        while self.decision is None and len(self._prefix) in self._pending:
            self._prefix.append(self._pending.pop(len(self._prefix)))
            n = len(self._prefix)
            if n % self.step == 0 or n == self.cap:
                self.llr = sum(self.test.llr(x) for x in self._prefix if x is not None)
                self.counted = n
                self.decision = self.test.verdict(self.llr) or (CAP if n >= self.cap else None)
        return self.decision is not None

    def rounds(self, batch: int, stopped: Callable[[], bool] = lambda: False) -> Iterator[range]:
        """The waves of the match's games (``waves``) for the caller to play
        in turn, telling ``add`` each game's share: the next only while the
        test is undecided and ``stopped()`` is False."""
        for i, numbers in enumerate(waves(self.cap, batch, self.step)):
            if i and (self.decision is not None or stopped()):
                return
            yield numbers

    def result(self, mode: str, played: Sequence[ArenaResult], stopped: Callable[[], bool] = lambda: False) -> ArenaResult:
        """The result of the games the decision counts, in game order, from
        the waves ``played``. Games the test never reached (lost) leave it
        undecided at the end; it then says "cap" over what was played
        (unless the match was stopped)."""
        if self.decision is None and not stopped():
            self.decision, self.counted = CAP, self.cap
        return ArenaResult.joined(mode, played).games_before(self.counted)

    def counts(self, game: int) -> bool:
        """Whether game ``game`` is among those the decision rests on (before a
        decision: whether it still may be)."""
        return game < (self.counted if self.decision is not None else self.cap)

    def settled(self, game: int) -> bool:
        """Whether game ``game`` is known to count: it is in the prefix the
        test has looked at, so no later decision can leave it out."""
        return game < self.counted

    def to_dict(self) -> dict[str, object]:
        lower, upper = self.test.bounds
        return {
            "decision": self.decision,
            "games": self.counted,
            "cap": self.cap,
            "llr": round(self.llr, 4),
            "bounds": [round(lower, 4), round(upper, 4)],
            "h0": self.test.h0,
            "h1": self.test.h1,
            "alpha": self.test.alpha,
            "beta": self.test.beta,
        }


def decide(shares: Iterable[float], test: Sprt, cap: int, step: int = PLAYERS) -> tuple[str | None, int]:
    """The test over games 0, 1, 2, ... with these shares in order: its
    decision (None if the games run out before one) and how many games it
    counts."""
    match = SequentialMatch(test, cap, step)
    for k, share in enumerate(shares):
        if match.add(k, share):
            break
    return match.decision, match.counted


def waves(cap: int, batch: int, step: int = PLAYERS) -> list[range]:
    """Games 0 .. cap-1 as consecutive waves of at most about ``batch`` games,
    as even as whole rotations of the seats allow (0: one wave). A wave's
    games are started together, and the next wave only while the test is
    undecided: all of a match's games at once would end together, leaving
    nothing for an early decision to save."""
    if batch <= 0 or batch >= cap:
        return [range(cap)]
    count = -(-cap // batch)
    size = -(-cap // (count * step)) * step
    return [range(a, min(cap, a + size)) for a in range(0, cap, size)]


def sequential_match(
    play: Callable[[Sequence[int], Callable[[int, float | None], bool]], ArenaResult],
    mode: str,
    match: SequentialMatch,
    batch: int,
    stopped: Callable[[], bool] = lambda: False,
) -> ArenaResult:
    """A match of at most ``match.cap`` games decided by the test ``match``:
    ``play(numbers, decide)`` plays those games (``decide(k, share)`` told
    each game as it ends, the games under way stopped once it returns
    True), wave after wave (``waves``) until the test decides or
    ``stopped()``. Returns the result of the games the decision counts, in
    game order. Games the test never reached (lost) leave it undecided at
    the end; it then says "cap" over what was played."""
    played = [play(numbers, match.add) for numbers in match.rounds(batch, stopped)]
    return match.result(mode, played, stopped)


def decide_played(result: ArenaResult, match: SequentialMatch) -> SequentialMatch:
    """The test ``match`` over a match played in full: it decides on the games
    in number order as it would have, had it stopped the match."""
    shares = dict(zip(result.numbers, result.shares))
    for k in range(match.cap):
        if match.add(k, shares.get(k)):  # a game without a result counts as failed
            break
    return match
