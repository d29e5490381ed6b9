"""Games between different networks, for the training loop's evaluation.

Two ways to play them:

* ``greedy_arena``: every seat plays the argmax of its network's policy over
  the legal cells (no search), or a uniformly random legal cell for a seat
  given ``None``. Played here with the rules engine, the networks' rows of
  all games batched per network. The first ``opening_moves`` cells of every
  game are drawn at random for every seat alike, so that greedy games are not
  all the same game.
* ``search_arena``: every seat searches with its own network and its own
  tree, on the engine's ``ArenaBatch`` (each position it hands out says
  which network must evaluate it). Games are kept distinct by the search's
  root noise and its sampled opening moves (the configuration's
  ``dirichlet_alpha``/``exploration_fraction`` and ``sample_moves``), and
  with ``openings`` by random cells before the search begins: a search
  whose move is no sample (Gumbel's argmax without its draw) otherwise
  plays a few distinct games over and over.

Each match's games are watched as ``run_games`` reports them
(``vantri.selfplay.games.MatchGames``): each finished game's share and seat kept for the result,
handed on (as the module's tuple to ``on_game``, as the packed row the
engine produced to ``on_row``) and told to a sequential test (``decide``),
whose decision stops the games under way at once.

The evaluated network is network 0 and its seat is rotated over the games
(``rotated_seats``): with a multiple of four games every seat holds it
equally often, so the share an equal player gets in the same seats is exactly
0.25 whatever advantage the first seat has. The per-seat shares are reported
as well, so that a seat effect stays visible.

The sequential test that decides a gating match as soon as its games say
enough is here too (``Sprt``, ``sequential_match``).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Iterator, Sequence

import numpy as np

import vantri
from vantri.config import PLAYERS
from vantri.engine.batch import (
    game_config_of,
    prefix_tiles,
    rotated_seats,  # the seats of the arena's games; callers take it from here
)
from vantri.nets.backend import input_encoding
from vantri.selfplay.executor import GreedyArena, SearchArena, seat_table
from vantri.selfplay.games import MatchGames, games_of, make_executor, run_games, stop_order
from vantri.selfplay.summary import ArenaResult  # the arena's results; callers take it from here

Network = Callable[[np.ndarray], tuple[Any, Any]]


class ArenaError(RuntimeError):
    """The arena's games could not go on (a network that kept failing)."""


def round_games(games: int) -> int:
    """The number of games rounded up to a multiple of four (each seat the
    same number of times)."""
    return max(PLAYERS, -(-games // PLAYERS) * PLAYERS)


def _play_arena(
    mode: str,
    executor: Any,
    networks: Sequence[Network | None],
    play: Any,
    games: int,
    seed: int,
    order: Callable[[], str | None],
    on_game: Callable[[int, tuple[Any, Any, Any]], None] | None,
    numbers: Sequence[int] | None = None,
    decide: Callable[[int, float | None], bool] | None = None,
    on_row: Callable[[int, dict[str, Any]], None] | None = None,
) -> ArenaResult:
    """The arena's games through ``run_games`` (``numbers``, by default 0 ..
    games-1): network 0's share per game, in game order; ``on_game(k,
    (moves, policies, payoff))`` as each ends, in the calling thread, and
    ``on_row(k, row)`` the game as the engine packed it (every record
    column, the forced and root-value ones included: what a record writer
    takes); ``order()`` asked between messages (None goes on, "drain" lets the games
    under way finish, "now" stops them); ``decide(k, share)`` told each
    game's share as it ends (None for a failed game), stops the games at
    once when it returns True."""
    watch = MatchGames(order, on_game, decide, on_row)
    block = games_of(play, games, seed=seed) if numbers is None else games_of(play, numbers=numbers, seed=seed)
    summary = run_games(executor, list(networks), block, None, watch.stop, None, watch, tick_seconds=0.1)
    if summary.server_error is not None:
        raise ArenaError(summary.server_error)
    result = ArenaResult(mode, failed=summary.failed, failed_numbers=sorted(watch.failed))
    for n, share, seat in sorted(watch.ended):
        result.shares.append(share)
        result.seats.append(seat)
        result.numbers.append(n)
    return result


def greedy_arena(
    networks: Sequence[Network | None],
    seats: Callable[[int], Sequence[int]] | Sequence[Sequence[int]],
    games: int,
    dim: int,
    rng: np.random.Generator,
    opening_moves: int = 4,
    stop: Callable[[], bool] | None = None,
    on_game: Callable[[int, tuple[Any, Any, Any]], None] | None = None,
    numbers: Sequence[int] | None = None,
    decide: Callable[[int, float | None], bool] | None = None,
    on_row: Callable[[int, dict[str, Any]], None] | None = None,
) -> ArenaResult:
    """Plays ``games`` greedy games at once (``vantri.engine.batch``), seat
    s of game k played by ``networks[seats(k)[s]]``, game k's random cells
    drawn from a seed that ``rng`` gives the match. Returns network 0's
    share per game. ``stop()`` returning True ends the games early (the
    finished ones are kept). ``on_game(k, record)`` sees each game as it
    ends (``on_row(k, row)`` as the engine packed it). ``numbers`` plays only those of the ``games`` (the same games as in
    the whole match, if ``rng`` gives the same seed); ``decide`` as in
    ``search_arena``. The positions are in the latest input encoding any
    of the networks takes (each reads the planes of its own)."""
    encoding = max([input_encoding(n) for n in networks if n is not None], default=1)
    play = GreedyArena(dim, seat_table(seats, games), opening_moves, encoding)
    seed = int(rng.integers(2**63))
    order = stop_order(stop)
    slots = max(1, games if numbers is None else len(numbers))
    return _play_arena("greedy", make_executor("threads", lanes=1, slots=slots), networks, play, games, seed, order, on_game, numbers, decide,
                       on_row)  # fmt: skip


def arena_available() -> bool:
    """True when the engine can search with a network per seat."""
    from vantri.engine import batch

    return hasattr(batch, "ArenaBatch")


def _arena_starts(starts: Sequence[Any] | None, games: int, config: Any) -> tuple[tuple[int, ...], ...]:
    if starts is None:
        return ()
    starts = list(starts)
    if len(starts) != games:
        raise ValueError(f"starts must hold one move list per game ({games}), got {len(starts)}")
    dim = game_config_of(config).dim
    out = []
    for k, moves in enumerate(starts):
        try:
            out.append(tuple(prefix_tiles(() if moves is None else moves, dim)[0]))
        except (TypeError, ValueError) as e:
            raise type(e)(f"start of game {k}: {e}") from None
    return tuple(out)


def random_openings(dim: int, games: int, cells: int, seed: int) -> list[tuple[int, ...]]:
    """For each game k of a match, ``cells`` cells laid at random by whoever
    is to move (fewer when the game ends first), each drawn from the legal
    ones by a generator seeded by (``seed``, k): game k opens the same way
    whichever players sit at the table and whichever other games are
    played beside it."""
    out = []
    for k in range(games):
        rng = np.random.default_rng([seed, k])
        game = vantri.Game(dim)
        for _ in range(cells):
            if game.is_terminal():
                break
            legal = game.legal_tiles()
            game.apply(int(legal[int(rng.integers(len(legal)))]))
        out.append(tuple(t for _, t in game.history))
    return out


def search_arena(
    config: Any,
    networks: Sequence[Network],
    seats: Callable[[int], Sequence[int]] | Sequence[Sequence[int]],
    games: int,
    parallel: int,
    threads: int,
    seed: int,
    stop: Callable[[], bool] | None = None,
    batch_class: Any = None,
    lanes: int = 1,
    on_game: Callable[[int, tuple[Any, Any, Any]], None] | None = None,
    order: Callable[[], str | None] | None = None,
    executor: Any = None,
    numbers: Sequence[int] | None = None,
    decide: Callable[[int, float | None], bool] | None = None,
    on_row: Callable[[int, dict[str, Any]], None] | None = None,
    starts: Sequence[Any] | None = None,
    openings: int = 0,
) -> ArenaResult:
    """Plays ``games`` games with tree search on every seat, each seat with
    its own network and tree. Returns network 0's share per game. The games
    are split over ``lanes`` engines driven side by side (the threads
    executor), each with ``threads`` search threads and its share of
    ``parallel``; game k depends on the seed and k alone, not on the lanes
    or the threads. ``on_game(k, (moves, policies, payoff))`` sees each game
    as it ends, in the calling thread (``on_row(k, row)`` as the engine
    packed it, every record column kept). ``order`` stands in for ``stop``
    where the caller also wants "drain": the games under way finish, no
    more start. ``batch_class`` stands in for the engine's ``ArenaBatch``.
    ``executor`` plays the games instead of the lanes (the engine
    processes of ``vantri.selfplay.executors.processes``, given networks
    by name or as objects that pickle). ``numbers`` plays only those of the
    ``games`` (each as it is in the whole match: a match can be played in
    waves). ``decide(k, share)`` is told each game's share as it ends (None
    for a failed game) and stops the games under way when it returns True
    (a sequential test's callback). ``starts`` (one move list per game,
    tiles or (player, tile) pairs, indexed by game number) begins game k
    after ``starts[k]``, played without search (ValueError naming the game
    and the first illegal move); its record keeps those moves, not
    searched (``full_search`` 0: no policy target). ``openings`` (without
    ``starts``) starts every game from ``random_openings`` of that many
    cells, drawn from the seed."""
    if openings and starts is None:
        starts = random_openings(game_config_of(config).dim, games, openings, seed)
    play = SearchArena(config, seat_table(seats, games), _arena_starts(starts, games, config))
    if order is None:
        order = stop_order(stop)
    if executor is None:
        lanes = max(1, min(lanes, games if numbers is None else len(numbers)))
        executor = make_executor("threads", lanes=lanes, slots=max(1, parallel // lanes), search_threads=threads, arena_batch=batch_class)
    return _play_arena("search", executor, networks, play, games, seed, order, on_game, numbers, decide, on_row)


# The sequential test that decides a gating match (the candidate against
# the best network) as soon as its games say enough.
#
# The candidate's result in one game is its payoff share, 1, 1/2, 1/3, 1/4
# or 0, and an equal player's mean share is 1/4 when its seat is rotated over
# the games. The test is Wald's SPRT between two values of the mean share,
# H0: ``h0`` (by default that of an equal player) and H1: ``h1`` (a better
# one), with each game's share ``x`` entering the log-likelihood ratio as a
# fractional Bernoulli outcome::
#
#     x log(h1 / h0) + (1 - x) log((1 - h1) / (1 - h0))
#
# A share's variance is at most mean x (1 - mean), the Bernoulli variance, so
# this is a conservative stand-in for the unknown distribution of the shares
# (the same argument the Wilson interval of ``vantri.eval.results`` rests on),
# and unlike a ratio built on the sample's variance it is sound from the
# first game. The test stops when the ratio leaves
# (log(beta / (1 - alpha)), log((1 - beta) / alpha)): above, H1 is accepted
# ("accept", the candidate is promoted); below, H0 is ("reject"). It is
# looked at only after whole rotations of the seats (every ``step`` = four
# games), so that the share it decides on gives every seat the same weight,
# and on the games in their number order, whatever order they finish in: the
# decision and the games it counts depend on the seed alone, not on the
# threads' timing. At ``cap`` games undecided it says "cap", and the caller
# falls back to its fixed-sample rule.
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
