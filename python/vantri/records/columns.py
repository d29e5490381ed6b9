"""The record's columns: what one chunk file holds, declared once.

One chunk holds a few games as flat arrays with offsets (no object arrays, so
``np.load(..., allow_pickle=False)`` reads it anywhere). Its layout is the
table ``COLUMNS`` below, and that table alone: packing, joining games into a
chunk, joining chunks into ``Records``, and every check made on loading go
through it. A column added later gets a ``default``, which chunks written
before it existed load with; a column without one is required.

================  ==============  ==============================================
key               dtype, shape    content
================  ==============  ==============================================
format_version    int64, ()       ``FORMAT_VERSION``
config            str, ()         JSON: the game configuration (``dim``,
                                  ``reps``, ``sims_per_move``, ...) and the
                                  ``network`` that played
game_offsets      int64, (G+1,)   game g's moves are rows game_offsets[g] to
                                  game_offsets[g+1] of ``moves``
moves             int16, (M, 2)   (player, tile) per move, in order; tile is
                                  row * dim + column
policy_offsets    int64, (M+1,)   move m's search policy is entries
                                  policy_offsets[m] to policy_offsets[m+1]
policy_tiles      int16, (P,)     the tiles the search considered at that move
policy_probs      float32, (P,)   their visit shares (sum to 1 per move; NaN
                                  when the search ran no simulation)
forced            uint8, (M,)     1 where the move was forced: the position had
                                  a single legal tile and was played without
                                  search (its policy is that tile, share 1);
                                  no policy target. 0 in chunks of format 1
full_search       uint8, (M,)     0 where the move's search was capped (fewer
                                  simulations, ``full_search_share`` below 1)
                                  or the move was of a game's given start,
                                  not searched (policy: the tile, share 1):
                                  no policy target; 1 for a full search and a
                                  forced move. 1 in chunks of formats 1 and 2
root_values       float32, (M, 4) the search's value of the move's root for
                                  players 0 to 3 (absolute order, as
                                  ``payoffs``): the mean of the value vectors
                                  the move's simulations backed up through
                                  the root (reused visits of earlier moves
                                  not counted); NaN rows for a forced move,
                                  a move of a given start, a search without
                                  simulations, the module's
                                  games and chunks of formats 1 to 3
payoffs           float32, (G, 4) final win share of players 0 to 3
worker_ids        int32, (G,)     the worker that played the game
game_ids          int64, (G,)     the game's number in its run
================  ==============  ==============================================

A game leaves its producer as a packed game (``packed_game``): the batched
engine hands out its arrays keyed by these columns, and the module's result
message is converted once, by ``pack_game``. The writer (``writer.py``) joins
packed games into chunks, the reader (``reader.py``) checks and joins chunks.

A loaded chunk must agree with itself (offsets that start at 0, never
decrease and end at the length of what they index; one payoff and id row per
game; tiles on the board; shares in [0, 1]); anything else is a
``RecordError`` that names the file and what is wrong.
"""

from __future__ import annotations

from dataclasses import dataclass
from itertools import chain
from typing import Any, Callable, Mapping, Sequence

import numpy as np

#: The format written. 2 added ``forced``; a chunk of format 1 reads with
#: every move not forced. 3 added ``full_search``; a chunk of format 1 or 2
#: reads with every move a full search. 4 added ``root_values``; a chunk of
#: formats 1 to 3 reads with none (NaN rows).
FORMAT_VERSION = 4
#: The formats read.
READ_VERSIONS = (1, 2, 3, 4)
CHUNK_GLOB = "chunk-*.npz"

# What the rows of a column count.
CHUNK, GAME, MOVE, POLICY = "chunk", "game", "move", "policy"

_REQUIRED = object()


class RecordError(ValueError):
    """A file that is not a readable chunk of this format."""


class RecordWarning(UserWarning):
    """A chunk (or an entry named like one) that a load skipped."""


# --- checks of one column's values (None when fine, else what is wrong) -----


def _check_moves(a: np.ndarray, cells: int) -> str | None:
    if len(a) and not (a[:, 0].min() >= 0 and a[:, 0].max() <= 3):
        return "a player outside 0..3"
    if len(a) and not (a[:, 1].min() >= 0 and a[:, 1].max() < cells):
        return f"a tile outside the board (0..{cells - 1})"
    return None


def _check_tiles(a: np.ndarray, cells: int) -> str | None:
    if len(a) and not (a.min() >= 0 and a.max() < cells):
        return f"a tile outside the board (0..{cells - 1})"
    return None


def _check_shares(a: np.ndarray, cells: int) -> str | None:
    # NaN is what the module records for a search that ran no simulation
    # (0 visits of 0); training_arrays turns such a move into a uniform target.
    known = a[~np.isnan(a)]
    if len(known) and not (known.min() >= 0 and known.max() <= 1):
        return "a share outside [0, 1]"
    return None


def _check_flags(a: np.ndarray, cells: int) -> str | None:
    if len(a) and not (a.min() >= 0 and a.max() <= 1):
        return "a flag other than 0 or 1"
    return None


def _check_root_values(a: np.ndarray, cells: int) -> str | None:
    # NaN says the move has none (no search ran); any other value is a win
    # share, as the payoffs are.
    known = a[~np.isnan(a)]
    if known.size and not (np.isfinite(known).all() and known.min() >= 0 and known.max() <= 1):
        return "a root value outside [0, 1] (and not NaN)"
    return None


def _check_payoffs(a: np.ndarray, cells: int) -> str | None:
    if a.size and not (np.isfinite(a).all() and a.min() >= 0 and a.max() <= 1):
        return "a win share outside [0, 1]"
    return None


@dataclass(frozen=True)
class Column:
    """One array of a chunk.

    ``rows`` is what its rows count (CHUNK for a scalar). An offsets column
    (``indexes`` set) has one row more than ``rows`` and indexes the rows of
    ``indexes``. ``packed`` is the key of a game column in a packed game (see
    ``packed_game``). ``default`` is the value of every row in chunks written
    before the column existed."""

    key: str
    dtype: str
    rows: str
    width: int | None = None
    indexes: str | None = None
    packed: str | None = None
    default: Any = _REQUIRED
    check: Callable[[np.ndarray, int], str | None] | None = None

    @property
    def required(self) -> bool:
        return self.default is _REQUIRED


COLUMNS: tuple[Column, ...] = (
    Column("format_version", "int64", CHUNK),
    Column("config", "str", CHUNK),
    Column("game_offsets", "int64", GAME, indexes=MOVE),
    Column("moves", "int16", MOVE, width=2, check=_check_moves),
    Column("policy_offsets", "int64", MOVE, indexes=POLICY),
    Column("policy_tiles", "int16", POLICY, check=_check_tiles),
    Column("policy_probs", "float32", POLICY, check=_check_shares),
    Column("forced", "uint8", MOVE, default=0, check=_check_flags),
    Column("full_search", "uint8", MOVE, default=1, check=_check_flags),
    Column("root_values", "float32", MOVE, width=4, default=np.nan, check=_check_root_values),
    Column("payoffs", "float32", GAME, width=4, packed="payoff", check=_check_payoffs),
    Column("worker_ids", "int32", GAME, packed="worker_id"),
    Column("game_ids", "int64", GAME, packed="game_id"),
)

_BY_KEY = {c.key: c for c in COLUMNS}


def column(key: str) -> Column | None:
    """The column of that key; None for a key this version does not know."""
    return _BY_KEY.get(key)


def array_columns() -> list[Column]:
    """Every column but the chunk's scalars, in declaration order."""
    return [c for c in COLUMNS if c.rows != CHUNK]


def packed_game(arrays: Mapping[str, Any], worker_id: int = 0) -> dict[str, np.ndarray]:
    """One game's arrays keyed by column (``moves``, ``policy_offsets``,
    ``policy_tiles``, ``policy_probs``, ``payoffs``, optionally ``forced``,
    ``full_search`` and ``root_values``, which default to no move forced,
    every search full and no root values (NaN); any array-like, flat or
    shaped) as a packed game, what ``ChunkWriter.add`` takes: every value in
    its column's dtype and width (``policy_offsets`` starting at 0), and a
    game column as the game's one row under its ``packed`` name (``payoff``,
    ``worker_id``; the writer adds ``game_id``)."""
    values = {**arrays, "worker_ids": worker_id}
    out: dict[str, np.ndarray] = {}
    for key, value in values.items():
        c = _BY_KEY.get(key)
        if c is None or c.rows == CHUNK:
            raise RecordError(f"a game has no column {key!r}")
        a = np.asarray(value, dtype=c.dtype)
        if c.rows == GAME:
            out[c.packed or c.key] = a.reshape(())[()] if c.width is None else a.reshape(c.width)
        else:
            out[key] = a if c.width is None else a.reshape(-1, c.width)
    return out


def pack_game(message: Any) -> dict[str, np.ndarray]:
    """The module's training result message, ``(id, (moves, policies,
    payoff))``, as a packed game (see ``packed_game``; done in the worker, so
    that the main process only concatenates). The one conversion of the
    module's tuple: every other producer hands out column arrays. The
    module searches every move in full, so no move is forced or capped; its
    message carries no root values, so they are NaN."""
    worker_id, (moves, policies, payoff) = message
    n = len(moves)
    if len(policies) != n:
        raise RecordError(f"game with {n} moves has {len(policies)} policies")
    lengths = np.fromiter(map(len, policies), dtype=np.int64, count=n)
    pairs = np.array(list(chain.from_iterable(policies)), dtype=np.float64).reshape(-1, 2)
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    return packed_game(
        {
            "moves": np.array(moves, dtype=np.int16).reshape(n, 2),
            "policy_offsets": offsets,
            "policy_tiles": pairs[:, 0],
            "policy_probs": pairs[:, 1],
            "forced": np.zeros(n, np.uint8),
            "full_search": np.ones(n, np.uint8),
            "root_values": np.full((n, 4), np.nan, np.float32),
            "payoffs": payoff,
        },
        worker_id,
    )


def unpack_game(row: dict[str, np.ndarray]) -> tuple[list[tuple[int, int]], list[list[tuple[int, float]]], list[float]]:
    """A packed game back as the module's training result ``(moves,
    policies, payoff)`` (``pack_game`` of it gives the same row)."""
    moves = [(int(p), int(t)) for p, t in row["moves"]]
    offsets, tiles, probs = row["policy_offsets"], row["policy_tiles"], row["policy_probs"]
    policies = [[(int(tiles[i]), float(probs[i])) for i in range(offsets[m], offsets[m + 1])] for m in range(len(moves))]
    return moves, policies, [float(v) for v in row["payoff"]]


def game_part(game_id: int, game: dict[str, Any]) -> dict[str, np.ndarray]:
    """A packed game in chunk layout (a chunk of one game)."""
    values = {**game, "game_id": game_id}
    part: dict[str, np.ndarray] = {}
    for c in array_columns():
        if c.rows == GAME and c.indexes is not None:
            continue
        if c.rows == GAME:
            value = values.get(c.packed or c.key)
            if value is None and not c.required:
                value = c.default
            part[c.key] = np.asarray(value, dtype=c.dtype)[None]
        elif c.key in values:
            part[c.key] = np.asarray(values[c.key], dtype=c.dtype)
        elif c.indexes is None and not c.required:
            part[c.key] = filled(c, len(values[data_column(c.rows).key]))
        else:
            raise RecordError(f"a packed game lacks {c.key}")
    for c in array_columns():
        if c.rows == GAME and c.indexes is not None:
            part[c.key] = np.array([0, len(part[data_column(c.indexes).key])], dtype=c.dtype)
    return part


def data_column(rows: str) -> Column:
    """The first required, non-offsets column of a kind of row: its length is
    the number of such rows."""
    return next(c for c in COLUMNS if c.rows == rows and c.indexes is None and c.required)


def filled(c: Column, count: int) -> np.ndarray:
    shape = (count,) if c.width is None else (count, c.width)
    return np.full(shape, c.default, dtype=c.dtype)


def join(parts: Sequence[dict[str, np.ndarray]]) -> dict[str, np.ndarray]:
    """Chunk-layout parts laid end to end: offsets rebased, the rest
    concatenated."""
    out: dict[str, np.ndarray] = {}
    for c in array_columns():
        if c.indexes is not None:
            pieces = [np.zeros(1, np.int64)]
            base = 0
            for p in parts:
                pieces.append(p[c.key][1:].astype(np.int64) + base)
                base += int(p[c.key][-1])
            out[c.key] = np.concatenate(pieces).astype(c.dtype)
        else:
            shape = (0,) if c.width is None else (0, c.width)
            out[c.key] = np.concatenate([p[c.key] for p in parts]).astype(c.dtype) if parts else np.zeros(shape, c.dtype)
    return out


def chunk_arrays(games: Sequence[tuple[int, dict[str, np.ndarray]]], meta_json: str) -> dict[str, np.ndarray]:
    """The arrays of one chunk file: (game id, packed game) pairs in order."""
    arrays = join([game_part(gid, g) for gid, g in games])
    return {"format_version": np.array(FORMAT_VERSION, dtype=np.int64), "config": np.array(meta_json), **arrays}
