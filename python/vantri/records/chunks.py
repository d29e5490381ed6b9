"""Training records: self-play games stored as numpy ``.npz`` chunk files.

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
payoffs           float32, (G, 4) final win share of players 0 to 3
worker_ids        int32, (G,)     the worker that played the game
game_ids          int64, (G,)     the game's number in its run
================  ==============  ==============================================

Each chunk is written to a temporary name in the same folder, synced, renamed
and the folder synced, so a reader never sees half a chunk and an interrupted
run leaves only whole ones. A chunk is written when it is full, when its
oldest game has waited ``flush_seconds``, and whenever the caller flushes.

A loaded chunk must agree with itself (offsets that start at 0, never
decrease and end at the length of what they index; one payoff and id row per
game; tiles on the board; shares in [0, 1]); anything else is a
``RecordError`` that names the file and what is wrong.
"""

from __future__ import annotations

import errno
import glob
import json
import os
import time
import warnings
from dataclasses import dataclass
from itertools import chain
from typing import Any, Callable, Iterable, Sequence

import numpy as np

from vantri.config import MAX_DIM, MIN_DIM

FORMAT_VERSION = 1
CHUNK_GLOB = "chunk-*.npz"

# What the rows of a column count.
CHUNK, GAME, MOVE, POLICY = "chunk", "game", "move", "policy"

_REQUIRED = object()


class RecordError(ValueError):
    """A file that is not a readable chunk of this format."""


class RecordWarning(UserWarning):
    """A chunk (or an entry named like one) that a load skipped."""


class RecordWriteError(OSError):
    """Finished games that could not be written: names the folder and how
    many games are still only in memory (the writer keeps them, so a later
    ``flush`` can try again)."""

    def __init__(self, folder: str, unwritten: int, cause: OSError) -> None:
        super().__init__(cause.errno, cause.strerror or str(cause))
        self.folder = folder
        self.unwritten = unwritten
        self.cause = cause

    def __str__(self) -> str:
        reason = self.cause.strerror or str(self.cause)
        return f"cannot write records to {self.folder}: {reason}; {self.unwritten} finished game(s) not written"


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
    ``pack_game``). ``default`` is the value of every row in chunks written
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
    Column("payoffs", "float32", GAME, width=4, packed="payoff", check=_check_payoffs),
    Column("worker_ids", "int32", GAME, packed="worker_id"),
    Column("game_ids", "int64", GAME, packed="game_id"),
)

_BY_KEY = {c.key: c for c in COLUMNS}


def _array_columns() -> list[Column]:
    return [c for c in COLUMNS if c.rows != CHUNK]


def pack_game(message: Any) -> dict[str, np.ndarray]:
    """The module's training result message, ``(id, (moves, policies,
    payoff))``, as compact arrays (done in the worker, so that the main
    process only concatenates). Keys: the game columns' ``packed`` names
    (``worker_id``, ``payoff``; the writer adds ``game_id``) and the move and
    policy columns' keys, with ``policy_offsets`` starting at 0."""
    worker_id, (moves, policies, payoff) = message
    n = len(moves)
    move_arr = np.array(moves, dtype=np.int16).reshape(n, 2)
    if len(policies) != n:
        raise RecordError(f"game with {n} moves has {len(policies)} policies")
    lengths = np.fromiter(map(len, policies), dtype=np.int64, count=n)
    pairs = np.array(list(chain.from_iterable(policies)), dtype=np.float64).reshape(-1, 2)
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    return {
        "worker_id": np.int32(worker_id),
        "moves": move_arr,
        "policy_offsets": offsets,
        "policy_tiles": pairs[:, 0].astype(np.int16),
        "policy_probs": pairs[:, 1].astype(np.float32),
        "payoff": np.asarray(payoff, dtype=np.float32).reshape(4),
    }


def unpack_game(row: dict[str, np.ndarray]) -> tuple[list[tuple[int, int]], list[list[tuple[int, float]]], list[float]]:
    """A packed game back as the module's training result ``(moves,
    policies, payoff)`` (``pack_game`` of it gives the same row)."""
    moves = [(int(p), int(t)) for p, t in row["moves"]]
    offsets, tiles, probs = row["policy_offsets"], row["policy_tiles"], row["policy_probs"]
    policies = [[(int(tiles[i]), float(probs[i])) for i in range(offsets[m], offsets[m + 1])] for m in range(len(moves))]
    return moves, policies, [float(v) for v in row["payoff"]]


def _game_part(game_id: int, game: dict[str, Any]) -> dict[str, np.ndarray]:
    """A packed game in chunk layout (a chunk of one game)."""
    values = {**game, "game_id": game_id}
    part: dict[str, np.ndarray] = {}
    for c in _array_columns():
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
            part[c.key] = _filled(c, len(values[_data_column(c.rows).key]))
        else:
            raise RecordError(f"a packed game lacks {c.key}")
    for c in _array_columns():
        if c.rows == GAME and c.indexes is not None:
            part[c.key] = np.array([0, len(part[_data_column(c.indexes).key])], dtype=c.dtype)
    return part


def _data_column(rows: str) -> Column:
    """The first required, non-offsets column of a kind of row: its length is
    the number of such rows."""
    return next(c for c in COLUMNS if c.rows == rows and c.indexes is None and c.required)


def _filled(c: Column, count: int) -> np.ndarray:
    shape = (count,) if c.width is None else (count, c.width)
    return np.full(shape, c.default, dtype=c.dtype)


def _join(parts: Sequence[dict[str, np.ndarray]]) -> dict[str, np.ndarray]:
    """Chunk-layout parts laid end to end: offsets rebased, the rest
    concatenated."""
    out: dict[str, np.ndarray] = {}
    for c in _array_columns():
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


def _concat(games: Sequence[tuple[int, dict[str, np.ndarray]]], meta_json: str) -> dict[str, np.ndarray]:
    arrays = _join([_game_part(gid, g) for gid, g in games])
    return {"format_version": np.array(FORMAT_VERSION, dtype=np.int64), "config": np.array(meta_json), **arrays}


# --- writing ------------------------------------------------------------------


def _create(path: str) -> Any:
    """Opens a chunk's temporary file (a seam for tests of failing disks)."""
    return open(path, "xb")


def _fsync_folder(folder: str) -> None:
    """Makes a rename in ``folder`` durable. File systems that cannot sync a
    folder say so with EINVAL (or EBADF); there is nothing more to do there."""
    fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    except OSError as exc:
        if exc.errno not in (errno.EINVAL, errno.EBADF, errno.ENOTSUP):
            raise
    finally:
        os.close(fd)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


class ChunkWriter:
    """Collects packed games and writes them as chunk files in ``folder``:
    ``games_per_chunk`` at a time, or sooner once the oldest game waiting has
    waited ``flush_seconds`` (checked on ``add`` and on ``poll``, which a run
    loop calls now and then; None waits for a full chunk). Call ``flush`` (or
    ``close``) at every stop."""

    def __init__(
        self,
        folder: str | os.PathLike[str],
        meta: dict[str, Any],
        games_per_chunk: int = 32,
        flush_seconds: float | None = 30.0,
    ) -> None:
        self.folder = os.fspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.meta_json = json.dumps(meta, sort_keys=True)
        self.games_per_chunk = max(1, games_per_chunk)
        self.flush_seconds = flush_seconds
        # Unique per writer, so runs sharing a folder never overwrite each
        # other, and sorting the names sorts the chunks by start time.
        self._stem = f"chunk-{time.strftime('%Y%m%d-%H%M%S')}-{os.getpid()}-{os.urandom(3).hex()}"
        self._index = 0
        self._games: list[tuple[int, dict[str, np.ndarray]]] = []
        self._oldest: float | None = None
        self.paths: list[str] = []
        self.games_written = 0

    @property
    def pending(self) -> int:
        """Games collected but not yet on disk."""
        return len(self._games)

    def add(self, game_id: int, game: dict[str, np.ndarray]) -> str | None:
        if not self._games:
            self._oldest = time.monotonic()
        self._games.append((game_id, game))
        if len(self._games) >= self.games_per_chunk or self._due():
            return self.flush()
        return None

    def poll(self) -> str | None:
        """Writes the games waiting if the oldest has waited long enough."""
        return self.flush() if self._due() else None

    def _due(self) -> bool:
        return (
            self.flush_seconds is not None
            and self._oldest is not None
            and bool(self._games)
            and time.monotonic() - self._oldest >= self.flush_seconds
        )

    def flush(self) -> str | None:
        """Writes the games collected so far, if any; returns the path. On a
        write error raises RecordWriteError, removes the temporary file and
        keeps the games."""
        if not self._games:
            return None
        arrays = _concat(self._games, self.meta_json)
        path = os.path.join(self.folder, f"{self._stem}-{self._index:04d}.npz")
        tmp = path + ".tmp"
        created = False
        try:
            with _create(tmp) as f:
                created = True
                np.savez_compressed(f, **arrays)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
        except BaseException as exc:
            if created:
                _remove(tmp)
            if isinstance(exc, OSError):
                raise RecordWriteError(self.folder, len(self._games), exc) from exc
            raise
        self._index += 1
        self.games_written += len(self._games)
        self._games = []
        self._oldest = None
        self.paths.append(path)
        try:
            _fsync_folder(self.folder)
        except OSError as exc:
            raise RecordWriteError(self.folder, 0, exc) from exc
        return path

    def close(self) -> None:
        """Writes what is left and removes any temporary file of this writer
        (one can be left only by a write that was itself interrupted)."""
        try:
            self.flush()
        finally:
            for tmp in glob.glob(os.path.join(glob.escape(self.folder), f"{self._stem}-*.npz.tmp")):
                _remove(tmp)

    def __enter__(self) -> "ChunkWriter":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


# --- reading ------------------------------------------------------------------


@dataclass
class GameRecord:
    dim: int
    moves: np.ndarray  # (n, 2) int16: player, tile
    policies: list[tuple[np.ndarray, np.ndarray]]  # per move: tiles, shares
    payoff: np.ndarray  # (4,) float32
    config: dict[str, Any]


class Records:
    """Games of one or more chunks, concatenated. Every array column of
    ``COLUMNS`` is an attribute (``records.moves``, ``records.payoffs``, ...),
    with offsets over the whole; ``game_chunk`` gives each game's index into
    ``configs`` and ``paths``."""

    def __init__(self, arrays: dict[str, np.ndarray], game_chunk: np.ndarray, configs: list[dict[str, Any]], paths: list[str]) -> None:
        self.arrays = arrays
        self.game_chunk = game_chunk
        self.configs = configs
        self.paths = paths

    def __getattr__(self, name: str) -> np.ndarray:
        arrays = self.__dict__.get("arrays")
        if arrays is not None and name in arrays:
            return arrays[name]
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def __len__(self) -> int:
        return len(self.arrays["game_offsets"]) - 1

    @property
    def num_moves(self) -> int:
        return int(self.arrays["game_offsets"][-1])

    def dim_of(self, g: int) -> int:
        return int(self.configs[int(self.game_chunk[g])]["dim"])

    def game_moves(self, g: int) -> np.ndarray:
        return self.moves[self.game_offsets[g] : self.game_offsets[g + 1]]

    def game(self, g: int) -> GameRecord:
        if not -len(self) <= g < len(self):
            raise IndexError(f"game {g} out of range: the records hold {len(self)} games")
        g %= len(self)
        lo, hi = int(self.game_offsets[g]), int(self.game_offsets[g + 1])
        policies = []
        for m in range(lo, hi):
            a, b = int(self.policy_offsets[m]), int(self.policy_offsets[m + 1])
            policies.append((self.policy_tiles[a:b], self.policy_probs[a:b]))
        return GameRecord(
            dim=self.dim_of(g),
            moves=self.moves[lo:hi],
            policies=policies,
            payoff=self.payoffs[g],
            config=self.configs[int(self.game_chunk[g])],
        )


def chunk_paths(source: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[str]:
    """Chunk files of a folder (sorted), a single file, or a list of either.
    A folder entry named like a chunk that is no file (a folder, a dangling
    link) is skipped with a RecordWarning: it holds no games to lose."""
    if isinstance(source, (str, os.PathLike)):
        source = [source]
    paths: list[str] = []
    for item in source:
        item = os.fspath(item)
        if os.path.isdir(item):
            for path in sorted(glob.glob(os.path.join(glob.escape(item), CHUNK_GLOB))):
                if os.path.isfile(path):
                    paths.append(path)
                else:
                    what = "a dangling link" if os.path.islink(path) and not os.path.exists(path) else "not a file"
                    warnings.warn(f"skipped {path}: {what}", RecordWarning, stacklevel=3)
        elif os.path.exists(item):
            paths.append(item)
        else:
            raise RecordError(f"{item} does not exist")
    return paths


_NPY_MAGIC = b"\x93NUMPY"
_ZIP_MAGICS = (b"PK\x03\x04", b"PK\x05\x06")


def _read_arrays(path: str) -> dict[str, np.ndarray]:
    """The known columns of a chunk file as arrays, every failure a
    RecordError naming the file."""
    try:
        f = open(path, "rb")
    except OSError as exc:
        raise RecordError(f"cannot read {path}: {exc.strerror or exc}") from None
    # The file stays ours: an archive too damaged to open must not leave it
    # open behind the error (np.load would, for a path it opened itself).
    with f:
        try:
            magic = f.read(6)
        except OSError as exc:
            raise RecordError(f"cannot read {path}: {exc.strerror or exc}") from None
        if magic.startswith(_NPY_MAGIC):
            raise RecordError(f"{path} is a single .npy array, not a record chunk (.npz archive)")
        if not magic.startswith(_ZIP_MAGICS):
            raise RecordError(f"{path} is not a record chunk: not a .npz archive")
        try:
            f.seek(0)
            data = np.load(f, allow_pickle=False)
        except Exception as exc:  # a damaged archive: zipfile, zlib and numpy errors alike
            raise RecordError(f"cannot read {path}: {type(exc).__name__}: {exc}") from None
        arrays: dict[str, np.ndarray] = {}
        with data:
            for key in data.files:
                if key not in _BY_KEY:
                    continue  # a column of a newer writer; this version does not use it
                try:
                    arrays[key] = data[key]
                except ValueError as exc:
                    if "allow_pickle" in str(exc):
                        raise RecordError(f"{path}: {key} is an array of Python objects; chunks hold plain arrays only") from None
                    raise RecordError(f"cannot read {path}: {key} is damaged: {exc}") from None
                except Exception as exc:
                    raise RecordError(f"cannot read {path}: {key} is damaged: {type(exc).__name__}: {exc}") from None
    return arrays


def _dtype_fits(have: np.dtype, want: str) -> bool:
    if want == "str":
        return have.kind == "U"
    target = np.dtype(want)
    if target.kind in "iu":
        return have.kind in "iub"
    if target.kind == "f":
        return have.kind in "iuf"
    return np.can_cast(have, target, "same_kind")


def load_chunk(path: str) -> dict[str, Any]:
    """One chunk's columns, checked: the arrays in their declared dtypes,
    ``config`` as a dict. Raises RecordError naming the file and the fault."""
    arrays = _read_arrays(path)
    missing = [c.key for c in COLUMNS if c.required and c.key not in arrays]
    if missing:
        raise RecordError(f"{path} is not a record chunk (missing {', '.join(missing)})")

    def bad(what: str) -> RecordError:
        return RecordError(f"{path}: {what}")

    for key, a in arrays.items():
        c = _BY_KEY[key]
        if not _dtype_fits(a.dtype, c.dtype):
            raise bad(f"{key} has dtype {a.dtype}, expected {c.dtype}")
        want_ndim = 0 if c.rows == CHUNK else (1 if c.width is None else 2)
        if a.ndim != want_ndim or (c.width is not None and a.shape[1] != c.width):
            expected = "a scalar" if want_ndim == 0 else (f"shape (n, {c.width})" if c.width else "shape (n,)")
            raise bad(f"{key} has shape {a.shape}, expected {expected}")
    version = int(arrays["format_version"])
    if version != FORMAT_VERSION:
        raise bad(f"record format {version}; this version reads format {FORMAT_VERSION}")
    try:
        config = json.loads(str(arrays["config"]))
    except ValueError as exc:
        raise bad(f"config is not JSON ({exc})") from None
    if not isinstance(config, dict):
        raise bad("config is not a JSON object")
    dim = config.get("dim")
    if not isinstance(dim, int) or isinstance(dim, bool) or not MIN_DIM <= dim <= MAX_DIM:
        raise bad(f"config has no board side dim from {MIN_DIM} to {MAX_DIM} (dim: {dim!r})")

    # How many rows of each kind, and whether every column agrees.
    counts: dict[str, int] = {}
    counted_by: dict[str, str] = {}

    def count(kind: str, n: int, key: str) -> None:
        if kind in counts and counts[kind] != n:
            raise bad(f"{key} gives {n} {kind}s but {counted_by[kind]} gives {counts[kind]}")
        counts.setdefault(kind, n)
        counted_by.setdefault(kind, key)

    for c in _array_columns():
        if c.key in arrays and c.indexes is None:
            count(c.rows, len(arrays[c.key]), c.key)
    for c in _array_columns():
        if c.indexes is None:
            continue
        off = arrays[c.key].astype(np.int64)
        if len(off) == 0 or off[0] != 0:
            raise bad(f"{c.key} does not start at 0")
        drops = np.flatnonzero(np.diff(off) < 0)
        if len(drops):
            raise bad(f"{c.key} decrease at entry {int(drops[0]) + 1}")
        count(c.rows, len(off) - 1, c.key)
        count(c.indexes, int(off[-1]), f"the end of {c.key}")
    cells = dim * dim
    out: dict[str, Any] = {}
    for c in _array_columns():
        if c.key not in arrays:
            out[c.key] = _filled(c, counts[c.rows])
            continue
        a = arrays[c.key]
        if c.check is not None:
            fault = c.check(a, cells)
            if fault is not None:
                raise bad(f"{c.key} has {fault}")
        if a.dtype.kind in "iu" and a.size:
            info = np.iinfo(c.dtype)
            if a.min() < info.min or a.max() > info.max:
                raise bad(f"{c.key} has values outside {c.dtype}")
        out[c.key] = a.astype(c.dtype, copy=False)
    out["format_version"] = version
    out["config"] = config
    return out


def load_records(
    source: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    skip_bad: bool = False,
) -> Records:
    """All games of the chunks named by ``source`` (see ``chunk_paths``).
    A bad chunk raises RecordError, or with ``skip_bad`` is left out with a
    RecordWarning naming it."""
    paths = chunk_paths(source)
    if not paths:
        raise RecordError(f"no record chunks ({CHUNK_GLOB}) in {os.fspath(source) if isinstance(source, (str, os.PathLike)) else source}")
    chunks, kept = [], []
    for p in paths:
        try:
            chunks.append(load_chunk(p))
            kept.append(p)
        except RecordError as exc:
            if not skip_bad:
                raise
            warnings.warn(f"skipped a bad record chunk: {exc}", RecordWarning, stacklevel=2)
    if not chunks:
        raise RecordError(f"no readable record chunks among the {len(paths)} found")
    return Records(
        arrays=_join(chunks),
        game_chunk=np.concatenate([np.full(len(c["game_offsets"]) - 1, i, np.int64) for i, c in enumerate(chunks)]),
        configs=[c["config"] for c in chunks],
        paths=kept,
    )


def training_arrays(
    records: Records | str | os.PathLike[str],
    channels_last: bool = False,
    games: Iterable[int] | None = None,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Training examples, one per recorded move:

    * states: bool (N, 5, dim, dim) (or (N, dim, dim, 5)), the position before
      the move, through ``vantri.replay``;
    * policies: float32 (N, dim²), the search policy as a dense distribution
      over the cells (a move whose shares are not a distribution, as with no
      simulations, gets the uniform distribution over the tiles searched);
    * values: float32 (N, 4), the final payoff seen from the player to move:
      entry k is the win share of the player k seats after it, as the value
      logits are ordered.

    All games must share one board side.
    """
    from vantri import replay

    if not isinstance(records, Records):
        records = load_records(records)
    selected = range(len(records)) if games is None else list(games)
    dims = {records.dim_of(g) for g in selected}
    if len(dims) > 1:
        raise RecordError(f"records mix board sides {sorted(dims)}; select games of one side")
    dim = dims.pop() if dims else 20
    cells = dim * dim
    states, policies, values = [], [], []
    rows = np.arange(4)
    for g in selected:
        lo, hi = int(records.game_offsets[g]), int(records.game_offsets[g + 1])
        moves = records.moves[lo:hi]
        states.append(replay(moves, dim=dim, channels_last=channels_last))
        dense = np.zeros((hi - lo, cells), np.float32)
        for i, m in enumerate(range(lo, hi)):
            a, b = int(records.policy_offsets[m]), int(records.policy_offsets[m + 1])
            tiles = records.policy_tiles[a:b].astype(np.intp)
            probs = records.policy_probs[a:b]
            total = float(probs.sum()) if b > a else 0.0
            if b > a and (not np.isfinite(total) or total <= 0):
                probs = np.full(b - a, 1.0 / (b - a), np.float32)
            elif b > a:
                probs = probs / total
            dense[i, tiles] = probs
        policies.append(dense)
        players = moves[:, 0].astype(np.intp)
        values.append(records.payoffs[g][(players[:, None] + rows[None, :]) % 4])
    if not states:
        shape = (0, dim, dim, 5) if channels_last else (0, 5, dim, dim)
        return np.zeros(shape, bool), np.zeros((0, cells), np.float32), np.zeros((0, 4), np.float32)
    return np.concatenate(states), np.concatenate(policies), np.concatenate(values).astype(np.float32)
