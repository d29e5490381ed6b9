"""Many self-play games in one process, their leaves evaluated together.

`SelfPlayBatch` steps a fixed number of games at once, each searched exactly
as `vantri_self_play.play_training_game` searches (the same search code), and
hands out the positions of every game that waits for the network in one
array; one call with the network's replies advances every game to its next
leaf on a pool of search threads that run without the interpreter lock.

    batch = SelfPlayBatch(config, games=256, total=1000, threads=8, seed=7)
    while not batch.done:
        x = batch.positions()            # (n, planes, dim, dim) bool, read-only
        policy, values = network(x)      # (n, dim*dim) and (n, 4) float32 logits
        batch.evaluate(policy, values)
        for index, game in batch.finished_games():
            writer.add(index, game)      # a packed game (vantri.records)
"""

from __future__ import annotations

import dataclasses
import os
from typing import Any, Callable, Sequence

import numpy as np

import vantri._engine as _engine
from vantri._core import Game
from vantri.config import ENCODINGS, PLAYERS, ConfigError, GameConfig
from vantri.records.columns import packed_game

_U64 = 2**64


def game_config_of(config: Any) -> GameConfig:
    """The configuration fields of any object with the module's attributes,
    checked; TypeError for a missing field, ValueError (ConfigError) for a
    value no game can be played with. A field of the engine alone
    (``forced_moves``, the playout caps) keeps its default when the object lacks it, so that
    a configuration made for the module plays the module's games."""
    if isinstance(config, GameConfig):
        return config.validate()
    values = {}
    engine_only = set(GameConfig.engine_field_names())
    for field in dataclasses.fields(GameConfig):
        if not hasattr(config, field.name):
            if field.name in engine_only:
                continue
            raise TypeError(f"the configuration has no field {field.name!r}")
        values[field.name] = getattr(config, field.name)
    return GameConfig(**values).validate()


@dataclasses.dataclass(frozen=True)
class Start:
    """Where a game of the engine begins: after ``moves`` (tiles, or
    (player, tile) pairs as records hold them) played from the empty board
    without search, then searched with a fresh tree. ``sims`` replaces the
    configuration's simulations per move for this game; ``seed`` seeds its
    random stream alone (from (seed, 0), instead of from the batch's seed
    and the game's number), so that the same start gives the same game
    whatever runs beside it; ``analyse`` stops it after its first search,
    whose root is reported (``SelfPlayBatch.analysed``) instead of a game."""

    moves: Any = ()
    sims: int | None = None
    seed: int | None = None
    analyse: bool = False


def prefix_tiles(moves: Any, dim: int) -> tuple[list[int], Game]:
    """The tiles of a move list (tiles, or (player, tile) pairs) and the game
    they reach, replayed by the rules; ValueError naming the index of the
    first move that is not legal in turn (``move 3: ...``), TypeError for a
    move that is neither a tile nor a pair."""
    game = Game(dim)
    tiles: list[int] = []
    for i, move in enumerate(moves):
        player = None
        if isinstance(move, (list, tuple)) or (isinstance(move, np.ndarray) and move.ndim == 1):
            if len(move) != 2:
                raise TypeError(f"move {i}: a move is a tile or a (player, tile) pair, got {move!r}")
            player, move = move
            if isinstance(player, bool) or not isinstance(player, (int, np.integer)):
                raise TypeError(f"move {i}: the player must be an integer, got {player!r}")
        if isinstance(move, bool) or not isinstance(move, (int, np.integer)):
            raise TypeError(f"move {i}: a tile must be an integer, got {move!r}")
        tile = int(move)
        if game.is_terminal():
            raise ValueError(f"move {i}: the game is over")
        if player is not None and int(player) != game.player:
            raise ValueError(f"move {i}: player {int(player)} is not to move (player {game.player} is)")
        if not 0 <= tile < dim * dim or tile not in game.legal_tiles():
            raise ValueError(f"move {i}: Invalid move - Player {game.player}, Tile {tile}")
        game.apply(tile)
        tiles.append(tile)
    return tiles, game


def _start_entry(start: Any, dim: int, k: int) -> tuple[list[int], int, bool, int | None]:
    """One start as the engine takes it: (tiles, sims, analyse, seed)."""
    if not isinstance(start, Start):
        start = Start(() if start is None else start)
    try:
        tiles, _ = prefix_tiles(start.moves, dim)
    except (TypeError, ValueError) as e:
        raise type(e)(f"start of game {k}: {e}") from None
    sims = 0 if start.sims is None else _count(start.sims, "a start's sims", 1)
    if sims >= 2**32:
        raise ValueError(f"start of game {k}: sims must be below 2**32, got {sims}")
    seed = None if start.seed is None else _count(start.seed, "a start's seed", 0)
    return tiles, sims, bool(start.analyse), seed


def _count(value: Any, name: str, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if not minimum <= int(value) < _U64:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


class SelfPlayBatch:
    """Self-play of `total` games, `games` at a time, searched on `threads`
    threads. The same `seed`, configuration and network give the same games
    whatever `threads` is; without a seed one is drawn from the operating
    system (see `seed`). `numbers` (one per game, `total` of them) plays
    those game numbers of the seed instead of 0 .. total-1: game n is the
    same game whichever others are played beside it, and finished() and
    failures() report it as n. ``starts`` (one per game, ``total`` of
    them, indexed as the games start) begins game k from ``starts[k]``: a
    ``Start``, a move list, or None for the empty board; without it every
    game is today's game from the empty board."""

    def __init__(self, config: Any, games: int, total: int, threads: int = 1, seed: int | None = None,
                 _seats: bytes | None = None, numbers: Any = None, starts: Any = None) -> None:
        self.config = game_config_of(config)
        self.games = _count(games, "games", 1)
        self.total = _count(total, "total", 0)
        self.threads = _count(threads, "threads", 1)
        if seed is None:
            seed = int.from_bytes(os.urandom(8), "little")
        self.seed = _count(seed, "seed", 0)
        table = None
        if numbers is not None:
            picked = [_count(n, "a game number", 0) for n in numbers]
            if len(picked) != self.total:
                raise ValueError(f"numbers must hold one game number per game ({self.total}), got {len(picked)}")
            table = np.asarray(picked, dtype=np.uint64).tobytes()
        entries = None
        if starts is not None:
            starts = list(starts)
            if len(starts) != self.total:
                raise ValueError(f"starts must hold one start per game ({self.total}), got {len(starts)}")
            entries = [_start_entry(s, self.config.dim, k) for k, s in enumerate(starts)]
        self._engine = _engine.Engine(self.config, self.games, self.total, self.threads, self.seed, _seats, table,
                                      entries)
        self.dim = self.config.dim
        self._row_shape = (ENCODINGS[self.config.encoding], self.dim, self.dim)
        self._failures: list[tuple[int, str]] = []

    @property
    def done(self) -> bool:
        """True when every game has ended (finished or failed)."""
        return bool(self._engine.done)

    @property
    def waiting(self) -> int:
        """Rows of the next positions(): games waiting for an evaluation."""
        return int(self._engine.rows)

    @property
    def started(self) -> int:
        return int(self._engine.started)

    @property
    def simulations(self) -> int:
        """Simulations backed up so far over every game."""
        return int(self._engine.simulations)

    @property
    def evaluations(self) -> int:
        """Positions evaluated by the network so far."""
        return int(self._engine.evaluations)

    @property
    def cached(self) -> int:
        """Positions answered from a game's cache of the network's replies
        (``eval_cache``) instead of the network, so far."""
        return int(self._engine.cached)

    def stop_starting(self) -> None:
        """Starts no further game; the games under way play on to their end
        (a graceful stop)."""
        self._engine.stop_starting()
        self.total = int(self._engine.total)

    def positions(self) -> np.ndarray:
        """The positions waiting, one row per game: (n, planes, dim, dim)
        bool (the configuration's engine encoding, ENCODINGS[config.encoding]
        planes), channel-first, relative to the player to
        move. A read-only view of the
        engine's own buffer, valid until the next evaluate()."""
        n = self.waiting
        if n == 0:
            empty = np.zeros((0, *self._row_shape), dtype=np.bool_)
            empty.flags.writeable = False
            return empty
        return np.frombuffer(self._engine, dtype=np.bool_).reshape(n, *self._row_shape)

    def game_indices(self) -> list[int]:
        """The index (0 .. total-1, in order of start) of each row's game."""
        return list(self._engine.row_games())

    def evaluate(self, policy: Any, values: Any) -> None:
        """Hands in the network's reply for every row of positions(): policy
        logits (n, dim*dim) and value logits (n, 4), float32, the values
        relative to the player to move. Advances every game to its next
        position with the interpreter lock released. A row with a NaN or
        infinite value logit, or such a policy logit at a legal tile, fails
        that game only (see failures()); the logits of the other tiles play
        no part and may be anything, minus infinity included."""
        n = self.waiting
        p = self._reply(policy, "policy", (n, self.dim * self.dim))
        v = self._reply(values, "values", (n, PLAYERS))
        self._engine.evaluate(p, v)

    @staticmethod
    def _reply(data: Any, name: str, shape: tuple[int, int]) -> np.ndarray:
        a = np.asarray(data)
        if a.dtype != np.float32:
            raise TypeError(f"{name} must be float32 logits, got dtype {a.dtype}")
        if a.shape != shape:
            raise ValueError(f"{name} must have shape {shape} (one row per waiting game), got {a.shape}")
        return np.ascontiguousarray(a)

    def finished_games(self, worker_id: int = 0) -> list[tuple[int, dict[str, np.ndarray]]]:
        """The games ended since the last call as (index, packed game) pairs:
        the engine's record arrays in the dtypes of ``vantri.records.COLUMNS``
        (``moves``, ``policy_offsets``, ``policy_tiles``, ``policy_probs``,
        ``payoff``, ``forced``, ``full_search``, and ``worker_id`` as given), ready for
        ``ChunkWriter.add``."""
        ended = self._engine.finished()
        self._failures.extend(self._engine.failed())
        return [(index, packed_game(columns, worker_id)) for index, columns in ended]

    def finished(self, with_index: bool = False) -> list[Any]:
        """The games ended since the last call, each (moves, policies,
        payoff) exactly as the module's training result; with_index=True
        gives (index, record) pairs. finished_games() gives the same games
        as record arrays, without building these lists."""
        ended = self._engine.finished_records()
        self._failures.extend(self._engine.failed())
        if with_index:
            return ended
        return [record for _, record in ended]

    def analysed(self) -> list[tuple[int, dict[str, Any]]]:
        """The positions of ``Start(analyse=True)`` games answered since the
        last call, as (index, report): ``player`` to move; ``tiles`` (the
        root's children, ascending), their ``priors`` (the network's softmax
        over the legal tiles, before any root noise), ``visits`` and ``q``
        (mean value for the player to move, NaN unvisited), one entry per
        child; ``values`` (the root's four values by seat from this search);
        ``best`` (the move the search plays; -1 at a finished position) and
        ``pv`` (best, then most visits down the tree). A legal tile whose
        prior rounds to 0 has no child."""
        return self._engine.analysed()

    def failures(self) -> list[tuple[int, str]]:
        """The games that failed since the last call: (index, reason)."""
        self._failures.extend(self._engine.failed())
        out, self._failures = self._failures, []
        return out

    def tree_nodes(self) -> int:
        """Nodes of every live search tree (walks the trees: for memory
        figures, not for every step)."""
        return int(self._engine.tree_nodes())

    def tree_bytes(self) -> int:
        """Bytes of every live search tree: the nodes, the headers of their
        children arrays and the copies of the game the search keeps in
        them (placements a copy shares with the game not counted; walks the
        trees, as tree_nodes does)."""
        return int(self._engine.tree_bytes())

    def __repr__(self) -> str:
        return (
            f"SelfPlayBatch(games={self.games}, total={self.total}, threads={self.threads}, "
            f"started={self.started}, waiting={self.waiting})"
        )


class ArenaBatch(SelfPlayBatch):
    """Games in which every seat searches with its own tree and its own
    network: `seats(k)` (or `seats[k]`) gives, by seat, the number of the
    network playing game k (0 to 255). `networks()` says which network must
    evaluate each row of positions(); the replies are handed in in row order,
    as for SelfPlayBatch. Records are the same (moves, policies, payoff), the
    policy of each move being the searching seat's. With `numbers` the k-th
    game started plays as game numbers[k] of the seed (see SelfPlayBatch),
    and `seats` is still indexed by k."""

    def __init__(self, config: Any, games: int, total: int, seats: Any, threads: int = 1,
                 seed: int | None = None, numbers: Any = None, starts: Any = None) -> None:
        total = _count(total, "total", 0)
        table = bytearray()
        for k in range(total):
            entry = seats(k) if callable(seats) else seats[k]
            entry = tuple(entry)
            if len(entry) != PLAYERS or any(
                isinstance(n, bool) or not isinstance(n, (int, np.integer)) or not 0 <= n < 256 for n in entry
            ):
                raise ValueError(f"seats of game {k} must be {PLAYERS} network numbers from 0 to 255, got {entry!r}")
            table.extend(int(n) for n in entry)
        self.seats = [tuple(table[4 * k: 4 * k + 4]) for k in range(total)]
        super().__init__(config, games, total, threads, seed, _seats=bytes(table), numbers=numbers, starts=starts)

    def networks(self) -> np.ndarray:
        """The network number of every row of positions(), int64 (n,)."""
        return np.frombuffer(self._engine.row_networks(), dtype=np.uint8).astype(np.int64)


def rotated_seats(k: int, *, candidate: int = 0, others: int = 1) -> tuple[int, ...]:
    """Network numbers by seat for game k of 1-vs-3 games whose candidate's
    seat rotates over the games: network ``candidate`` in seat k % 4, network
    ``others`` in the three other seats. Passed itself as the ``seats`` of a
    batch or an arena (``functools.partial`` for other network numbers)."""
    return tuple(candidate if seat == k % PLAYERS else others for seat in range(PLAYERS))


# Greedy games, many at once, played a move at a time in this process.
#
# Seat s of game n is played by ``networks[seats[n][s]]``: the argmax of its
# policy over the legal cells, or a uniformly random legal cell for a network
# given as ``None``. The first ``opening_moves`` cells of every game are random
# for every seat alike, so that games between deterministic networks differ.
# Game n draws its random cells from its own generator, seeded by ``(seed, n)``,
# so it is the same game whichever games are played beside it. The rows of
# all running games are batched per network.
Network = Callable[[np.ndarray], tuple[Any, Any]]
#: A finished game as a self-play record: (moves, policies, payoff), the
#: policy of each move being the move itself.
Record = tuple[list[tuple[int, int]], list[list[tuple[int, float]]], list[float]]


class GreedyGames:
    """Games ``numbers`` (game numbers, in the order they start), ``parallel``
    at a time (all at once when None), the networks given their positions in
    input ``encoding``."""

    def __init__(self, networks: Sequence[Network | None], seats: Sequence[Sequence[int]], numbers: Sequence[int], dim: int,
                 seed: int, opening_moves: int = 4, parallel: int | None = None, encoding: int = 1) -> None:
        self.networks = list(networks)
        self.seats = seats
        self.queue = list(numbers)
        self.dim = dim
        self.seed = seed
        self.opening_moves = opening_moves
        self.encoding = encoding
        self.parallel = len(self.queue) if parallel is None else max(1, parallel)
        self.live: dict[int, tuple[Any, np.random.Generator, list[tuple[int, int]]]] = {}
        self.starting = True
        #: Network calls so far and the positions they evaluated.
        self.batches = 0
        self.evaluations = 0
        self._fill()

    def _fill(self) -> None:
        while self.starting and self.queue and len(self.live) < self.parallel:
            n = self.queue.pop(0)
            self.live[n] = (Game(dim=self.dim), np.random.default_rng([self.seed, n]), [])

    def stop_starting(self) -> None:
        self.starting = False

    @property
    def done(self) -> bool:
        return not self.live and (not self.starting or not self.queue)

    def step(self) -> list[tuple[int, Record]]:
        """One move in every running game; returns the games that ended, by
        number. The networks are called before any move is made, so that a
        network that raises leaves every game as it was (the step can be
        tried again)."""
        chosen: dict[int, int] = {}
        wanted: dict[int, list[int]] = {}
        for n, (game, rng, moves) in sorted(self.live.items()):
            net = self.seats[n][game.player]
            if len(moves) >= self.opening_moves and self.networks[net] is not None:
                wanted.setdefault(net, []).append(n)
        for net, ns in wanted.items():
            planes = np.stack([self.live[n][0].planes(encoding=self.encoding) for n in ns])
            policy, _ = self.networks[net](planes)  # type: ignore[misc]
            policy = np.asarray(policy, dtype=np.float64)
            for row, n in enumerate(ns):
                legal = np.asarray(self.live[n][0].legal_tiles(), dtype=np.intp)
                chosen[n] = int(legal[int(np.argmax(policy[row, legal]))])
        for net, ns in wanted.items():
            self.batches += 1
            self.evaluations += len(ns)
        for n, (game, rng, moves) in sorted(self.live.items()):
            tile = chosen.get(n)
            if tile is None:
                legal = game.legal_tiles()
                tile = int(legal[rng.integers(len(legal))])
            moves.append((int(game.player), tile))
            game.apply(tile)
        ended = []
        for n in sorted(n for n, (g, _, _) in self.live.items() if g.is_terminal()):
            game, _, moves = self.live.pop(n)
            ended.append((n, (moves, [[(tile, 1.0)] for _, tile in moves], [float(v) for v in game.payoff()])))
        self._fill()
        return ended


__all__ = ["ArenaBatch", "GreedyGames", "SelfPlayBatch", "Start", "game_config_of", "prefix_tiles", "rotated_seats", "ConfigError"]
