"""Reading records: chunk files checked against ``COLUMNS`` and joined into
``Records``, and the training examples drawn from them.

Every check goes through the column table (looked up at call time, so a
column added to it is read, checked and defaulted with the rest); a chunk
that fails one is a ``RecordError`` naming the file and the fault.
"""

from __future__ import annotations

import glob
import io
import json
import math
import os
import warnings
import zipfile
from dataclasses import dataclass
from typing import Any, Iterable

import numpy as np

from vantri.config import ENCODINGS, MAX_DIM, MIN_DIM
from vantri.files import ContentError, read_checked
from vantri.records import columns as _columns
from vantri.records.columns import CHUNK, CHUNK_GLOB, READ_VERSIONS, RecordError, RecordWarning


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
#: Bounds checked before a chunk's columns are inflated, so that a small
#: hostile file cannot make the reader take gigabytes: the file itself, and
#: what its columns inflate to, together, against its size on disk. A chunk
#: the writer wrote inflates to a few times its size (visit shares and
#: offsets compress little); the floor keeps small chunks of long, mostly
#: forced games well inside.
MAX_CHUNK_BYTES = 1 << 30
MAX_INFLATION = 64
MIN_INFLATED_LIMIT = 64 << 20


def _read_arrays(path: str) -> dict[str, np.ndarray]:
    """The known columns of a chunk file as arrays, every failure a
    RecordError naming the file. The file is read once, checked against
    its content hash (where it has one, or its run folder says it must),
    and its members' sizes and array headers are checked before any is
    inflated."""
    try:
        data = read_checked(path, limit=MAX_CHUNK_BYTES)
    except ContentError as exc:
        raise RecordError(str(exc)) from None
    except OSError as exc:
        raise RecordError(f"cannot read {path}: {exc.strerror or exc}") from None
    magic = data[:6]
    if magic.startswith(_NPY_MAGIC):
        raise RecordError(f"{path} is a single .npy array, not a record chunk (.npz archive)")
    if not magic.startswith(_ZIP_MAGICS):
        raise RecordError(f"{path} is not a record chunk: not a .npz archive")
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
        members = [i for i in archive.infolist() if i.filename.endswith(".npy") and _columns.column(i.filename[:-4]) is not None]
    except Exception as exc:  # a damaged archive: zipfile, zlib and numpy errors alike
        raise RecordError(f"cannot read {path}: {type(exc).__name__}: {exc}") from None
    arrays: dict[str, np.ndarray] = {}
    with archive:
        inflated = sum(i.file_size for i in members)
        limit = max(MIN_INFLATED_LIMIT, MAX_INFLATION * len(data))
        if inflated > limit:
            raise RecordError(f"{path}: its columns would inflate to {inflated:,} bytes, more than the {limit:,} "
                              f"a chunk of {len(data):,} bytes may (a damaged or hostile file)")  # fmt: skip
        for info in members:
            key = info.filename[:-4]  # a column of a newer writer is not among them: this version does not use it
            try:
                with archive.open(info) as member:
                    version = np.lib.format.read_magic(member)
                    read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
                    shape, _, dtype = read_header(member)
                if dtype.hasobject:
                    raise RecordError(f"{path}: {key} is an array of Python objects; chunks hold plain arrays only")
                need = math.prod(shape) * dtype.itemsize
                if need > info.file_size:
                    raise RecordError(f"cannot read {path}: {key} is damaged: its header claims {need:,} bytes "
                                      f"in a member of {info.file_size:,}")  # fmt: skip
                with archive.open(info) as member:
                    arrays[key] = np.lib.format.read_array(member, allow_pickle=False)
            except RecordError:
                raise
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
    missing = [c.key for c in _columns.COLUMNS if c.required and c.key not in arrays]
    if missing:
        raise RecordError(f"{path} is not a record chunk (missing {', '.join(missing)})")

    def bad(what: str) -> RecordError:
        return RecordError(f"{path}: {what}")

    for key, a in arrays.items():
        c = _columns.column(key)
        assert c is not None  # _read_arrays keeps the known columns only
        if not _dtype_fits(a.dtype, c.dtype):
            raise bad(f"{key} has dtype {a.dtype}, expected {c.dtype}")
        want_ndim = 0 if c.rows == CHUNK else (1 if c.width is None else 2)
        if a.ndim != want_ndim or (c.width is not None and a.shape[1] != c.width):
            expected = "a scalar" if want_ndim == 0 else (f"shape (n, {c.width})" if c.width else "shape (n,)")
            raise bad(f"{key} has shape {a.shape}, expected {expected}")
    version = int(arrays["format_version"])
    if version not in READ_VERSIONS:
        raise bad(f"record format {version}; this version reads formats {', '.join(map(str, READ_VERSIONS))}")
    def not_a_number(name: str) -> Any:
        # Python's JSON reads NaN and Infinity, which are not JSON: the
        # pages and other readers refuse them later, so they are refused here.
        raise ValueError(f"{name} is not a JSON number")

    try:
        config = json.loads(str(arrays["config"]), parse_constant=not_a_number)
    except RecursionError:
        raise bad("config is nested too deeply") from None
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

    for c in _columns.array_columns():
        if c.key in arrays and c.indexes is None:
            count(c.rows, len(arrays[c.key]), c.key)
    for c in _columns.array_columns():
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
    for c in _columns.array_columns():
        if c.key not in arrays:
            out[c.key] = _columns.filled(c, counts[c.rows])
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
        arrays=_columns.join(chunks),
        game_chunk=np.concatenate([np.full(len(c["game_offsets"]) - 1, i, np.int64) for i, c in enumerate(chunks)]),
        configs=[c["config"] for c in chunks],
        paths=kept,
    )


def training_arrays(
    records: Records | str | os.PathLike[str],
    channels_last: bool = False,
    games: Iterable[int] | None = None,
    encoding: int = 1,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Training examples, one per recorded move:

    * states: bool (N, planes, dim, dim) (or (N, dim, dim, planes)), the
      position before the move in input ``encoding`` (``ENCODINGS[encoding]``
      planes; CHANNELS for version 1), through ``vantri.replay``;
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
    if not selected:
        planes = ENCODINGS[encoding]
        shape = (0, dim, dim, planes) if channels_last else (0, planes, dim, dim)
        return np.zeros(shape, bool), np.zeros((0, cells), np.float32), np.zeros((0, 4), np.float32)
    states = []
    for g in selected:
        lo, hi = int(records.game_offsets[g]), int(records.game_offsets[g + 1])
        states.append(replay(records.moves[lo:hi], dim=dim, channels_last=channels_last, encoding=encoding))
    games_of = np.asarray(selected, np.intp)
    move_index, game_of_move = _concat_ranges(records.game_offsets[games_of], records.game_offsets[games_of + 1])
    players = records.moves[move_index, 0].astype(np.intp)
    values = records.payoffs[games_of[game_of_move][:, None], (players[:, None] + np.arange(4)[None, :]) % 4]
    return np.concatenate(states), _dense_policies(records, move_index, cells), values.astype(np.float32)


def _concat_ranges(starts: np.ndarray, ends: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The indices of every range [starts[i], ends[i]) back to back, and for
    each the number i of its range."""
    starts = np.asarray(starts, np.int64)
    counts = np.asarray(ends, np.int64) - starts
    which = np.repeat(np.arange(len(counts)), counts)
    firsts = np.cumsum(counts) - counts
    return starts[which] + (np.arange(int(counts.sum())) - firsts[which]), which


def _dense_policies(records: Records, moves: np.ndarray, cells: int) -> np.ndarray:
    """The search policy of each of ``moves`` as a distribution over the
    cells (float32 (len(moves), cells)): its shares over their sum, or the
    uniform distribution over its tiles where the shares are no
    distribution (NaN with no simulations, or a sum that is not above 0);
    a move with no shares is all zeros. All moves at once: a loop over the
    moves took most of a generation's window on the real board."""
    entry, row = _concat_ranges(records.policy_offsets[moves], records.policy_offsets[moves + 1])
    probs = records.policy_probs[entry].astype(np.float64)
    counts = np.bincount(row, minlength=len(moves))
    totals = np.bincount(row, weights=probs, minlength=len(moves))
    uniform = ~(np.isfinite(totals) & (totals > 0))
    with np.errstate(invalid="ignore", divide="ignore"):
        shares = np.where(uniform[row], 1.0 / counts[row], probs / totals[row])
    dense = np.zeros((len(moves), cells), np.float32)
    dense[row, records.policy_tiles[entry].astype(np.intp)] = shares.astype(np.float32)
    return dense


def forced_moves(records: Records | str | os.PathLike[str], games: Iterable[int] | None = None) -> np.ndarray:
    """Which training examples of ``training_arrays`` (same records, same
    games, same order) are forced moves: bool (N,). A forced position had a
    single legal tile and was played without search, so its policy says
    nothing; training takes no policy loss from it (its value target stands)."""
    if not isinstance(records, Records):
        records = load_records(records)
    selected = range(len(records)) if games is None else list(games)
    flags = [records.forced[int(records.game_offsets[g]) : int(records.game_offsets[g + 1])] for g in selected]
    return np.concatenate(flags).astype(bool) if flags else np.zeros(0, bool)


def full_searches(records: Records | str | os.PathLike[str], games: Iterable[int] | None = None) -> np.ndarray:
    """Which training examples of ``training_arrays`` (same records, same
    games, same order) had a full search: bool (N,). The others had a capped
    search, too few simulations for their visit shares to be a policy target
    (their value target stands); a forced move counts as full here."""
    if not isinstance(records, Records):
        records = load_records(records)
    selected = range(len(records)) if games is None else list(games)
    flags = [records.full_search[int(records.game_offsets[g]) : int(records.game_offsets[g + 1])] for g in selected]
    return np.concatenate(flags).astype(bool) if flags else np.zeros(0, bool)


def root_value_targets(records: Records | str | os.PathLike[str], games: Iterable[int] | None = None) -> np.ndarray:
    """The search's root values of the training examples of
    ``training_arrays`` (same records, same games, same order), seen from
    the player to move as the value targets are: float32 (N, 4), entry k
    the root value of the player k seats after it. A row is NaN where the
    move has none (a forced move, a search without simulations, a game of
    the module or of a chunk from before the column)."""
    if not isinstance(records, Records):
        records = load_records(records)
    selected = range(len(records)) if games is None else list(games)
    rows = np.arange(4)
    out = []
    for g in selected:
        lo, hi = int(records.game_offsets[g]), int(records.game_offsets[g + 1])
        players = records.moves[lo:hi, 0].astype(np.intp)
        seats = (players[:, None] + rows[None, :]) % 4
        out.append(np.take_along_axis(records.root_values[lo:hi], seats, axis=1))
    return np.concatenate(out).astype(np.float32) if out else np.zeros((0, 4), np.float32)


def mix_value_targets(outcomes: np.ndarray, root_values: np.ndarray, mix: float) -> np.ndarray:
    """Value targets that blend the game's outcome with the search's root
    values (both (N, 4) in the same seat order, as ``training_arrays`` and
    ``root_value_targets`` give them): ``(1 - mix) * outcome + mix *
    root_values`` on every row whose root values are known, the outcome
    alone on the others (forced moves, the module's games). ``mix`` 0 gives
    the outcomes as they are."""
    if not 0 <= mix <= 1:
        raise ValueError(f"the root value mix must be from 0 to 1, got {mix!r}")
    if mix == 0:
        return outcomes
    known = np.isfinite(root_values).all(axis=1)
    mixed = outcomes.astype(np.float32, copy=True)
    mixed[known] = np.float32(1 - mix) * outcomes[known] + np.float32(mix) * root_values[known]
    return mixed
