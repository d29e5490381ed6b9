"""The seam between a run of games and the thing that plays them.

An *executor* plays *blocks* of games with the networks it was opened with
and reports, as messages, what happened; it decides nothing. What to do about
a failure (play a game again, give up, stop the run) is decided once, for
every executor alike, by ``vantri.selfplay.games.run_games`` applying a
``Supervision`` (below).

Contract (every executor passes ``tests/selfplay/test_executors.py``):

``plays``
    The kinds of play it can play (a tuple of ``SelfPlay``, ``SearchArena``,
    ``GreedyArena``, ``ModuleEvaluation``); ``start`` refuses any other with
    ValueError. ``deterministic``: whether the randomness contract below
    holds (not for the extension module's own games, which draw their
    randomness themselves).

``capacity``
    How many blocks it plays at once at best (engine processes, actors,
    threads, workers); a run hands out that many blocks to begin with.

``open(networks, dim, supervision)``
    Loads the networks, for boards of side ``dim``, where the games are
    played (worker processes, actors, this process): a network is what
    ``vantri.nets.networks.load_network`` takes (a spec, or a callable for
    executors playing in this process). ``networks[0]`` plays self-play
    games and is the evaluated network of arena games; seat tables name
    networks by index; ``None`` (greedy games only) is a random player.
    Raises ``PipelineError`` (one line) when a network cannot be loaded and
    then leaves nothing running. ``supervision`` holds the numbers applied
    where the games are played: network calls failing in a row before a
    worker gives up (``network_failures``).

``start(block) -> int``
    Starts playing a block and returns its handle (never reused within the
    executor's life). May be called while other blocks play, in particular
    to play again the games of a block whose worker died. Does not wait for
    games.

``poll(timeout) -> list[Message]``
    Waits up to ``timeout`` seconds for something to happen and returns what
    did, in order (empty when nothing did). Every started block reports any
    number of ``GameDone``, ``GameFailed``, ``Progress`` and non-final
    ``NetworkFailed``, then exactly one of ``BlockEnded`` (each of its games
    reported; after ``drain``, each game it started), ``WorkerDied`` or
    ``NetworkFailed(final=True)`` (its worker gave up). A playing block
    reports something (``Progress`` at least) every ``PROGRESS_SECONDS``;
    one silent for the supervision's stall time is declared stalled by the
    run, not by the executor.

``drain()``
    No further game starts in any block, now or later; the games under way
    play to their end and are reported, then each block ends.

``lost() -> list[int]``
    The games that were under way (started, not reported) in blocks that
    ended without finishing them (their worker died or gave up, or ``close``
    stopped them) since the previous call, increasing; each number is given
    once. A block's games that never started are not in it: the run knows
    the block's numbers and what was reported, and plays every unreported
    game of a dead block again when it replaces the worker.

``close()``
    Stops everything at once (games under way are given up: see ``lost``)
    and leaves no process, actor or thread of the executor running. Safe to
    call twice, and after a failed ``open``.

Randomness (``deterministic`` executors): game ``n`` of a block with seed
``s`` is determined by ``(s, n)`` and the networks alone: not by the block's
other games, how many play at once, the search threads or which executor
plays it. So a game played again after its worker died is the same game, and
a run resumed with the numbers it is missing plays the games the first run
would have played.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, ClassVar, Protocol, Sequence, Union

import numpy as np

from vantri.config import PLAYERS, GameConfig

#: Longest a playing block stays silent (executors send ``Progress`` at
#: least this often), so that silence beyond a stall limit means trouble.
PROGRESS_SECONDS = 0.5


# --- what a block plays -------------------------------------------------------

SeatTable = tuple[tuple[int, ...], ...]


def seat_table(seats: Any, games: int) -> SeatTable:
    """``seats(n)`` or ``seats[n]`` for the games 0 .. games-1 as a checked
    table: four network numbers per game, network 0 in exactly one seat."""
    table = tuple(tuple(int(x) for x in (seats(n) if callable(seats) else seats[n])) for n in range(games))
    for n, row in enumerate(table):
        if len(row) != PLAYERS:
            raise ValueError(f"game {n}: seats must name {PLAYERS} networks, got {row}")
        if row.count(0) != 1:
            raise ValueError(f"game {n}: network 0 must hold exactly one seat, got {row}")
    return table


@dataclass(frozen=True)
class SelfPlay:
    """Self-play with search, every seat ``networks[0]``: training records."""

    config: GameConfig


@dataclass(frozen=True)
class SearchArena:
    """Every seat searches with its own tree and network: game ``n`` has
    ``networks[seats[n][s]]`` in seat ``s`` (``seats`` indexed by game
    number, covering every game of the run)."""

    config: GameConfig
    seats: SeatTable
    #: the tiles game ``n`` starts from (played without search), indexed
    #: by game number as ``seats``; empty: every game from the empty board
    starts: tuple[tuple[int, ...], ...] = ()


@dataclass(frozen=True)
class GreedyArena:
    """Each seat plays its network's argmax over the legal cells (a random
    legal cell for a ``None`` network); the first ``opening_moves`` cells of
    every game are random for every seat alike, so that games between
    deterministic networks differ."""

    dim: int
    seats: SeatTable
    opening_moves: int = 4
    #: the networks' input encoding (vantri.config.ENCODINGS)
    encoding: int = 1


@dataclass(frozen=True)
class ModuleEvaluation:
    """The extension module's evaluation games: ``networks[0]``, greedy, in
    seat 0 against three random players (``networks[1]`` None) or against
    ``networks[1]`` in the other seats (side ``vantri.config.BASELINE_DIM``)."""

    dim: int


Play = Union[SelfPlay, SearchArena, GreedyArena, ModuleEvaluation]


@dataclass(frozen=True)
class Block:
    """Games ``numbers`` (increasing, distinct: a tuple, or a range for a
    long run) of the run with seed ``seed``, playing ``play``."""

    numbers: Sequence[int]
    seed: int
    play: Play

    @classmethod
    def of(cls, first: int, count: int, seed: int, play: Play) -> "Block":
        return cls(range(first, first + count), seed, play)

    @property
    def first(self) -> int:
        return self.numbers[0] if self.numbers else 0

    @property
    def count(self) -> int:
        return len(self.numbers)

    def seat_of(self, n: int) -> int | None:
        """The seat of network 0 in game n (None for self-play)."""
        if isinstance(self.play, (SearchArena, GreedyArena)):
            return self.play.seats[n].index(0)
        return 0 if isinstance(self.play, ModuleEvaluation) else None


# --- what an executor reports -------------------------------------------------
#
# ``block`` is the handle ``start`` returned; ``worker`` the number users see
# in notes ("engine 2", "worker 3"); ``note`` the line the command line
# prints for a message (None for the routine ones); ``kind`` a short name,
# the same as the exchange pool's event kinds where they mean the same.


@dataclass(frozen=True)
class GameDone:
    """Game ``game`` finished. ``row`` is the game as a record row (the dict
    ``vantri.records.pack_game`` makes, ``worker_id`` included);
    ``seat`` is network 0's seat (None in self-play); ``node`` names the
    machine, for executors spread over several."""

    kind: ClassVar[str] = "done"

    block: int
    game: int
    row: dict[str, np.ndarray] = field(compare=False, repr=False)
    seat: int | None = None
    node: str = ""

    @property
    def payoff(self) -> np.ndarray:
        return self.row["payoff"]

    @property
    def moves(self) -> int:
        return len(self.row["moves"])

    @property
    def share(self) -> float:
        """Network 0's win share (arena and evaluation games)."""
        return float(self.row["payoff"][self.seat if self.seat is not None else 0])

    note = None


@dataclass(frozen=True)
class GameFailed:
    """Game ``game`` stopped on an error; the block plays on."""

    kind: ClassVar[str] = "failed"

    block: int
    worker: int
    game: int
    reason: str

    @property
    def note(self) -> str:
        return f"game {self.game} failed in worker {self.worker}: {self.reason}"


@dataclass(frozen=True)
class Progress:
    """Work done since the block's previous ``Progress``: positions the
    network evaluated, network calls (batches), simulations."""

    kind: ClassVar[str] = "progress"

    block: int
    evaluations: int = 0
    batches: int = 0
    simulations: int = 0

    note = None


@dataclass(frozen=True)
class NetworkFailed:
    """A network call failed. Not ``final``: the worker tries the same call
    again (its games wait unchanged). ``final``: it failed
    ``network_failures`` times in a row, or the inference server it uses is
    gone; the worker gave up (its unreported games are in ``lost()``).
    ``block`` is None for a failure of every block at once (a dead inference
    server shared by all)."""

    kind: ClassVar[str] = "network"

    block: int | None
    text: str
    final: bool = False

    @property
    def note(self) -> str:
        return self.text


@dataclass(frozen=True)
class WorkerDied:
    """The process, actor or thread playing the block is gone without ending
    it (its unreported games are in ``lost()``); ``text`` says how
    ("exit code -9")."""

    kind: ClassVar[str] = "died"

    block: int
    worker: int
    text: str

    @property
    def note(self) -> str:
        return f"worker {self.worker} died ({self.text})"


@dataclass(frozen=True)
class BlockEnded:
    """Every game of the block was reported (after ``drain``: every game it
    started)."""

    kind: ClassVar[str] = "ended"

    block: int

    note = None


Message = Union[GameDone, GameFailed, Progress, NetworkFailed, WorkerDied, BlockEnded]


class Executor(Protocol):
    """See the module's docstring for the contract."""

    plays: tuple[type, ...]
    deterministic: bool
    capacity: int

    def open(self, networks: Sequence[Any], dim: int, supervision: Any) -> None: ...

    def start(self, block: Block) -> int: ...

    def poll(self, timeout: float) -> list[Message]: ...

    def drain(self) -> None: ...

    def lost(self) -> list[int]: ...

    def close(self) -> None: ...


# --- what a run does about trouble --------------------------------------------
#
# The same for every executor: an executor only reports; these numbers say
# what the run makes of it (``vantri.selfplay.games.run_games``):
#
# - a worker (engine process, actor, thread, exchange worker) that dies is
#   replaced, and the games it had not reported are played again from their
#   start (the same games: see the randomness contract above), at most
#   ``restarts`` times over the whole run; after that its games are lost;
# - a network call that fails is tried again with the same positions; the
#   ``network_failures``-th failure in a row of one worker ends the run (exit
#   status 3);
# - a worker that reports nothing for ``stall_seconds`` ends the run (exit
#   status 3); None watches for no stall at all;
# - a first stop request drains (no new games; those under way finish) for up
#   to ``grace`` seconds, then the games still running are cut short.
#
# The command line sets these from its options; everyone else gets the
# defaults below.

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


__all__ = [
    "DEFAULT_GRACE", "DEFAULT_NETWORK_FAILURES", "DEFAULT_RESTARTS", "Block", "BlockEnded", "Executor", "GameDone", "GameFailed",
    "GreedyArena", "Message", "ModuleEvaluation", "NetworkFailed", "PROGRESS_SECONDS", "Play", "Progress", "SearchArena",
    "SeatTable", "SelfPlay", "Supervision", "WorkerDied", "seat_table",
]
