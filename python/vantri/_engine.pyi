"""The batched self-play engine (used through vantri.SelfPlayBatch, which
checks every argument and reply before they reach it)."""

from collections.abc import Sequence
from typing import Any, final

from typing_extensions import Buffer

MAX_EVAL_CACHE: int
"""The most network replies a game may keep (``eval_cache``)."""

@final
class Engine:
    """``total`` games, ``games`` at a time, searched on ``threads`` threads.
    ``config`` is any object with the configuration's attributes, read by
    name (a missing or wrong-typed field raises the error naming it);
    ``seats`` holds 4 network numbers a game (arena games), ``numbers`` the
    native uint64 game numbers to play, ``starts`` one (tiles, sims,
    analyse, seed or None) tuple a game: its prefix (replayed and refused
    with ValueError at its first illegal move), its simulations per move (0:
    the configuration's), whether it stops after one search (``analysed``)
    and its own stream's seed. The engine is a read-only buffer of
    the waiting positions (one bool a byte, channel-first)."""

    def __new__(
        cls, config: Any, games: int, total: int, threads: int, seed: int,
        seats: Buffer | None = None, numbers: Buffer | None = None,
        starts: Sequence[tuple[Sequence[int], int, bool, int | None]] | None = None,
    ) -> Engine: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def evaluate(self, policy: Buffer, values: Buffer, /) -> None:
        """One float32 reply per row: policy logits (rows * dim²) and value
        logits (rows * 4); advances every game to its next position."""
    def finished(self) -> list[tuple[int, dict[str, memoryview]]]:
        """The games ended since the last call: (index, {column key: flat
        values}) with the keys of vantri.records.COLUMNS (moves,
        policy_offsets, policy_tiles, policy_probs, forced, full_search,
        payoffs)."""
    def finished_records(self) -> list[tuple[int, tuple[list[tuple[int, int]], list[list[tuple[int, float]]], list[float]]]]:
        """The same games as the module's record tuple (moves, policies, payoff)."""
    def failed(self) -> list[tuple[int, str]]: ...
    def analysed(self) -> list[tuple[int, dict[str, Any]]]:
        """The positions searched once since the last call: (index, {player,
        tiles, priors, visits, q, values, best, pv})."""
    def row_games(self) -> list[int]: ...
    def row_networks(self) -> bytes: ...
    def stop_starting(self) -> None: ...
    def tree_nodes(self) -> int: ...
    def tree_bytes(self) -> int: ...
    @property
    def rows(self) -> int: ...
    @property
    def done(self) -> bool: ...
    @property
    def started(self) -> int: ...
    @property
    def total(self) -> int: ...
    @property
    def simulations(self) -> int: ...
    @property
    def evaluations(self) -> int: ...
    @property
    def cached(self) -> int: ...

# The Gumbel root procedure's pure functions (search/src/gumbel.h), one entry
# per root child in ascending tile order; for tests.
def gumbel_schedule(m: int, sims: int, /) -> list[int]: ...
def gumbel_sigma(
    logits: Sequence[float], visits: Sequence[int], q: Sequence[float], value: float, c_visit: float, c_scale: float, /,
) -> list[float]: ...
def gumbel_considered(logits: Sequence[float], gumbels: Sequence[float], m: int, /) -> list[int]: ...
def gumbel_next(
    considered: Sequence[int], logits: Sequence[float], gumbels: Sequence[float], sigma: Sequence[float],
    fresh: Sequence[int], target: int, /,
) -> int | None: ...
def gumbel_choice(
    considered: Sequence[int], logits: Sequence[float], gumbels: Sequence[float], sigma: Sequence[float],
    fresh: Sequence[int], /,
) -> int | None: ...
def gumbel_policy(logits: Sequence[float], sigma: Sequence[float], /) -> list[float]: ...
