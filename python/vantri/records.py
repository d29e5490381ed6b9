"""Training records: self-play games stored as numpy ``.npz`` chunk files.

One chunk holds a few games as flat arrays with offsets (no object arrays, so
``np.load(..., allow_pickle=False)`` reads it anywhere):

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
policy_probs      float32, (P,)   their visit shares (sum to 1 per move)
payoffs           float32, (G, 4) final win share of players 0 to 3
worker_ids        int32, (G,)     the worker that played the game
game_ids          int64, (G,)     the game's number in its run
================  ==============  ==============================================

Each chunk is written to a temporary name in the same folder and renamed, so
a reader never sees half a chunk and an interrupted run leaves only whole
ones.
"""

from __future__ import annotations

import glob
import json
import os
import time
import zipfile
from dataclasses import dataclass, field
from itertools import chain
from typing import Any, Iterable, Sequence

import numpy as np

FORMAT_VERSION = 1
CHUNK_GLOB = "chunk-*.npz"

_KEYS = (
    "format_version",
    "config",
    "game_offsets",
    "moves",
    "policy_offsets",
    "policy_tiles",
    "policy_probs",
    "payoffs",
    "worker_ids",
    "game_ids",
)


class RecordError(ValueError):
    """A file that is not a readable chunk of this format."""


def pack_game(message: Any) -> dict[str, np.ndarray]:
    """The module's training result message, ``(id, (moves, policies,
    payoff))``, as compact arrays (done in the worker, so that the main
    process only concatenates)."""
    worker_id, (moves, policies, payoff) = message
    n = len(moves)
    move_arr = np.array(moves, dtype=np.int16).reshape(n, 2)
    lengths = np.fromiter(map(len, policies), dtype=np.int64, count=len(policies))
    if len(policies) != n:
        raise RecordError(f"game with {n} moves has {len(policies)} policies")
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


class ChunkWriter:
    """Collects packed games and writes them, ``games_per_chunk`` at a time,
    as chunk files in ``folder``."""

    def __init__(self, folder: str | os.PathLike[str], meta: dict[str, Any], games_per_chunk: int = 32) -> None:
        self.folder = os.fspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.meta_json = json.dumps(meta, sort_keys=True)
        self.games_per_chunk = max(1, games_per_chunk)
        # Unique per writer, so runs sharing a folder never overwrite each
        # other, and sorting the names sorts the chunks by start time.
        self._stem = f"chunk-{time.strftime('%Y%m%d-%H%M%S')}-{os.getpid()}-{os.urandom(3).hex()}"
        self._index = 0
        self._games: list[tuple[int, dict[str, np.ndarray]]] = []
        self.paths: list[str] = []
        self.games_written = 0

    def add(self, game_id: int, game: dict[str, np.ndarray]) -> str | None:
        self._games.append((game_id, game))
        if len(self._games) >= self.games_per_chunk:
            return self.flush()
        return None

    def flush(self) -> str | None:
        """Writes the games collected so far, if any; returns the path."""
        if not self._games:
            return None
        arrays = _concat(self._games, self.meta_json)
        path = os.path.join(self.folder, f"{self._stem}-{self._index:04d}.npz")
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            np.savez_compressed(f, **arrays)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        self._index += 1
        self.games_written += len(self._games)
        self._games = []
        self.paths.append(path)
        return path


def _concat(games: Sequence[tuple[int, dict[str, np.ndarray]]], meta_json: str) -> dict[str, np.ndarray]:
    moves = [g["moves"] for _, g in games]
    lengths = np.array([len(m) for m in moves], dtype=np.int64)
    game_offsets = np.zeros(len(games) + 1, dtype=np.int64)
    np.cumsum(lengths, out=game_offsets[1:])
    policy_offsets = [np.zeros(1, dtype=np.int64)]
    base = 0
    for _, g in games:
        policy_offsets.append(g["policy_offsets"][1:] + base)
        base += int(g["policy_offsets"][-1])
    return {
        "format_version": np.array(FORMAT_VERSION, dtype=np.int64),
        "config": np.array(meta_json),
        "game_offsets": game_offsets,
        "moves": np.concatenate(moves).astype(np.int16).reshape(-1, 2),
        "policy_offsets": np.concatenate(policy_offsets),
        "policy_tiles": np.concatenate([g["policy_tiles"] for _, g in games]).astype(np.int16),
        "policy_probs": np.concatenate([g["policy_probs"] for _, g in games]).astype(np.float32),
        "payoffs": np.stack([g["payoff"] for _, g in games]).astype(np.float32),
        "worker_ids": np.array([g["worker_id"] for _, g in games], dtype=np.int32),
        "game_ids": np.array([gid for gid, _ in games], dtype=np.int64),
    }


# --- reading ------------------------------------------------------------------


@dataclass
class GameRecord:
    dim: int
    moves: np.ndarray  # (n, 2) int16: player, tile
    policies: list[tuple[np.ndarray, np.ndarray]]  # per move: tiles, shares
    payoff: np.ndarray  # (4,) float32
    config: dict[str, Any]


@dataclass
class Records:
    """Games of one or more chunks, concatenated."""

    game_offsets: np.ndarray
    moves: np.ndarray
    policy_offsets: np.ndarray
    policy_tiles: np.ndarray
    policy_probs: np.ndarray
    payoffs: np.ndarray
    worker_ids: np.ndarray
    game_ids: np.ndarray
    game_chunk: np.ndarray  # index into configs / paths per game
    configs: list[dict[str, Any]] = field(default_factory=list)
    paths: list[str] = field(default_factory=list)

    def __len__(self) -> int:
        return len(self.payoffs)

    @property
    def num_moves(self) -> int:
        return int(self.game_offsets[-1])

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
    """Chunk files of a folder (sorted), a single file, or a list of either."""
    if isinstance(source, (str, os.PathLike)):
        source = [source]
    paths: list[str] = []
    for item in source:
        item = os.fspath(item)
        if os.path.isdir(item):
            paths.extend(sorted(glob.glob(os.path.join(item, CHUNK_GLOB))))
        elif os.path.exists(item):
            paths.append(item)
        else:
            raise RecordError(f"{item} does not exist")
    return paths


def load_chunk(path: str) -> dict[str, Any]:
    try:
        with np.load(path, allow_pickle=False) as data:
            missing = [k for k in _KEYS if k not in data.files]
            if missing:
                raise RecordError(f"{path} is not a record chunk (missing {', '.join(missing)})")
            arrays = {k: data[k] for k in _KEYS}
    except (OSError, zipfile.BadZipFile, ValueError, EOFError) as exc:
        if isinstance(exc, RecordError):
            raise
        raise RecordError(f"cannot read {path}: {exc}") from None
    version = int(arrays["format_version"])
    if version != FORMAT_VERSION:
        raise RecordError(f"{path} has record format {version}; this version reads format {FORMAT_VERSION}")
    arrays["config"] = json.loads(str(arrays["config"]))
    return arrays


def load_records(source: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> Records:
    """All games of the chunks named by ``source`` (see ``chunk_paths``)."""
    paths = chunk_paths(source)
    if not paths:
        raise RecordError(f"no record chunks ({CHUNK_GLOB}) in {os.fspath(source) if isinstance(source, (str, os.PathLike)) else source}")
    chunks = [load_chunk(p) for p in paths]
    move_base = 0
    policy_base = 0
    game_offsets = [np.zeros(1, np.int64)]
    policy_offsets = [np.zeros(1, np.int64)]
    for c in chunks:
        game_offsets.append(c["game_offsets"][1:] + move_base)
        policy_offsets.append(c["policy_offsets"][1:] + policy_base)
        move_base += int(c["game_offsets"][-1])
        policy_base += int(c["policy_offsets"][-1])
    return Records(
        game_offsets=np.concatenate(game_offsets),
        moves=np.concatenate([c["moves"] for c in chunks]).reshape(-1, 2),
        policy_offsets=np.concatenate(policy_offsets),
        policy_tiles=np.concatenate([c["policy_tiles"] for c in chunks]),
        policy_probs=np.concatenate([c["policy_probs"] for c in chunks]),
        payoffs=np.concatenate([c["payoffs"] for c in chunks]).reshape(-1, 4),
        worker_ids=np.concatenate([c["worker_ids"] for c in chunks]),
        game_ids=np.concatenate([c["game_ids"] for c in chunks]),
        game_chunk=np.concatenate([np.full(len(c["payoffs"]), i, np.int64) for i, c in enumerate(chunks)]),
        configs=[c["config"] for c in chunks],
        paths=paths,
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
