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
  ``dirichlet_alpha``/``exploration_fraction`` and ``sample_moves``).

The evaluated network is network 0 and its seat is rotated over the games
(``rotated_seats``): with a multiple of four games every seat holds it
equally often, so the share an equal player gets in the same seats is exactly
0.25 whatever advantage the first seat has. The per-seat shares are reported
as well, so that a seat effect stays visible.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import numpy as np

from vantri.config import PLAYERS
from vantri.engine.batch import rotated_seats  # the seats of the arena's games; callers take it from here
from vantri.eval.results import wilson_interval

Network = Callable[[np.ndarray], tuple[Any, Any]]


def round_games(games: int) -> int:
    """The number of games rounded up to a multiple of four (each seat the
    same number of times)."""
    return max(PLAYERS, -(-games // PLAYERS) * PLAYERS)


@dataclass
class ArenaResult:
    """The evaluated network's share per game and by seat."""

    mode: str  # "greedy" or "search"
    shares: list[float] = field(default_factory=list)
    seats: list[int] = field(default_factory=list)
    failed: int = 0

    @property
    def games(self) -> int:
        return len(self.shares)

    @property
    def share(self) -> float:
        return float(np.mean(self.shares)) if self.shares else float("nan")

    @property
    def interval(self) -> tuple[float, float]:
        return wilson_interval(self.share, self.games) if self.shares else (0.0, 1.0)

    def seat_shares(self) -> list[float | None]:
        s = np.asarray(self.shares, dtype=np.float64)
        seats = np.asarray(self.seats, dtype=np.int64)
        return [float(s[seats == p].mean()) if np.any(seats == p) else None for p in range(PLAYERS)]

    def to_dict(self) -> dict[str, Any]:
        lo, hi = self.interval
        return {
            "mode": self.mode,
            "games": self.games,
            "share": round(self.share, 6) if self.shares else None,
            "ci95": [round(lo, 6), round(hi, 6)],
            "by_seat": [None if v is None else round(v, 6) for v in self.seat_shares()],
            "failed": self.failed,
        }


def _seat_table(seats: Callable[[int], Sequence[int]] | Sequence[Sequence[int]], games: int) -> list[tuple[int, ...]]:
    table = [tuple(int(n) for n in (seats(k) if callable(seats) else seats[k])) for k in range(games)]
    for k, row in enumerate(table):
        if len(row) != PLAYERS:
            raise ValueError(f"game {k}: seats must name {PLAYERS} networks, got {row}")
    return table


def _evaluated_seat(row: tuple[int, ...]) -> int:
    if row.count(0) != 1:
        raise ValueError(f"network 0 must hold exactly one seat, got {row}")
    return row.index(0)


class GreedyGames:
    """Greedy games played a move at a time, for callers that need to stop,
    report progress or hand results on between moves (``greedy_arena``, the
    evaluation engine of ``vantri evaluate``).

    Seat s of game k is played by ``networks[seats(k)[s]]``: the argmax of
    its policy over the legal cells, or a uniformly random legal cell for a
    network given as ``None``. The first ``opening_moves`` cells of every game
    are random for every seat alike, so that games between deterministic
    networks differ. Games ``0 .. games-1`` are started ``parallel`` at a
    time, in order; the rows of all running games are batched per network.
    """

    def __init__(
        self,
        networks: Sequence[Network | None],
        seats: Callable[[int], Sequence[int]] | Sequence[Sequence[int]],
        games: int,
        dim: int,
        rng: np.random.Generator,
        opening_moves: int = 4,
        parallel: int | None = None,
    ) -> None:
        self.networks = list(networks)
        self.table = _seat_table(seats, games)
        for row in self.table:
            _evaluated_seat(row)
        self.dim = dim
        self.rng = rng
        self.opening_moves = opening_moves
        self.parallel = games if parallel is None else max(1, parallel)
        self.total = games
        self.next_game = 0
        self.live: dict[int, Any] = {}
        self.plies: dict[int, int] = {}
        self.starting = True
        #: Called with (game, (moves, policies, payoff)) as each game ends,
        #: in the layout of a self-play record (the policy of a move is the
        #: move itself), so that the games can be written and watched.
        self.on_end: Callable[[int, tuple[Any, Any, Any]], None] | None = None
        self.history: dict[int, list[tuple[int, int]]] = {}
        self._fill()

    def _fill(self) -> None:
        from vantri import Game

        while self.starting and self.next_game < self.total and len(self.live) < self.parallel:
            self.live[self.next_game] = Game(dim=self.dim)
            self.plies[self.next_game] = 0
            self.history[self.next_game] = []
            self.next_game += 1

    def stop_starting(self) -> None:
        self.starting = False

    @property
    def done(self) -> bool:
        return not self.live and (not self.starting or self.next_game >= self.total)

    def seat_of(self, k: int) -> int:
        """The evaluated network's seat in game k."""
        return _evaluated_seat(self.table[k])

    def step(self) -> list[tuple[int, float]]:
        """One move in every running game; returns (game, share of network 0)
        for the games that ended, in game order."""
        wanted: dict[int, list[int]] = {}
        for k in sorted(self.live):
            game = self.live[k]
            net = self.table[k][game.player]
            if self.plies[k] < self.opening_moves or self.networks[net] is None:
                legal = game.legal_tiles()
                tile = int(legal[self.rng.integers(len(legal))])
                self.history[k].append((int(game.player), tile))
                game.apply(tile)
                self.plies[k] += 1
            else:
                wanted.setdefault(net, []).append(k)
        for net, ks in wanted.items():
            planes = np.stack([self.live[k].planes() for k in ks])
            policy, _ = self.networks[net](planes)  # type: ignore[misc]
            policy = np.asarray(policy, dtype=np.float64)
            for row, k in enumerate(ks):
                game = self.live[k]
                legal = np.asarray(game.legal_tiles(), dtype=np.intp)
                tile = int(legal[int(np.argmax(policy[row, legal]))])
                self.history[k].append((int(game.player), tile))
                game.apply(tile)
                self.plies[k] += 1
        ended = []
        for k in sorted(k for k, g in self.live.items() if g.is_terminal()):
            game = self.live.pop(k)
            del self.plies[k]
            moves = self.history.pop(k)
            if self.on_end is not None:
                self.on_end(k, (moves, [[(tile, 1.0)] for _, tile in moves], [float(v) for v in game.payoff()]))
            ended.append((k, float(game.payoff()[self.seat_of(k)])))
        self._fill()
        return ended


def greedy_arena(
    networks: Sequence[Network | None],
    seats: Callable[[int], Sequence[int]] | Sequence[Sequence[int]],
    games: int,
    dim: int,
    rng: np.random.Generator,
    opening_moves: int = 4,
    stop: Callable[[], bool] | None = None,
    on_game: Callable[[int, tuple[Any, Any, Any]], None] | None = None,
) -> ArenaResult:
    """Plays ``games`` greedy games at once (see ``GreedyGames``). Returns
    network 0's share per game. ``stop()`` returning True ends the games
    early (the finished ones are kept). ``on_game(k, record)`` sees each
    game as it ends (``GreedyGames.on_end``)."""
    play = GreedyGames(networks, seats, games, dim, rng, opening_moves)
    play.on_end = on_game
    result = ArenaResult("greedy")
    ended: list[tuple[int, float]] = []
    while not play.done:
        if stop is not None and stop():
            break
        ended.extend(play.step())
    for k, share in sorted(ended):
        result.shares.append(share)
        result.seats.append(play.seat_of(k))
    return result


def _lane_seed(seed: int, lane: int) -> int:
    """Lane j's seed: a different stream of the run's seed for each lane."""
    import hashlib

    return int.from_bytes(hashlib.sha256(f"{seed}:lane:{lane}".encode()).digest()[:8], "little") >> 1


def lane_split(games: int, lanes: int) -> list[tuple[int, int]]:
    """(first game, number of games) of each lane: ``games`` split into at
    most ``lanes`` runs of consecutive game numbers, none empty."""
    lanes = max(1, min(lanes, games))
    base, extra = divmod(games, lanes)
    out, first = [], 0
    for j in range(lanes):
        n = base + (1 if j < extra else 0)
        out.append((first, n))
        first += n
    return out


def run_lanes(
    batches: Sequence[Any],
    step: Callable[[Any], list[Any]],
    consume: Callable[[int, list[Any]], None],
    order: Callable[[], str | None] = lambda: None,
) -> None:
    """Drives each batch in a thread of its own, so that one lane's search
    runs while another's positions are with the network: the engine
    releases the GIL while it searches and torch while it computes, and a
    single lane leaves the cores of the one idle while the other works.

    ``step(batch)`` does one round (network call, search) and returns what
    finished; ``consume(lane, items)`` is called with it in the calling
    thread, which also asks ``order()`` between rounds: None goes on,
    "drain" lets the games under way finish and starts no more, "now" stops
    every lane after its round. An exception in a lane stops the others and
    is raised here once every lane has stopped. Each lane's games depend on
    its own batch alone, so the results do not depend on the threads'
    timing."""
    import queue
    import threading

    state = {"drain": False, "now": False}
    results: queue.Queue[tuple[int, Any, BaseException | None]] = queue.Queue()
    done = object()

    def lane(j: int, batch: Any) -> None:
        try:
            drained = False
            while not batch.done and not state["now"]:
                if state["drain"] and not drained:
                    batch.stop_starting()
                    drained = True
                items = step(batch)
                if items:
                    results.put((j, items, None))
            results.put((j, done, None))
        except BaseException as exc:  # handed to the calling thread
            results.put((j, done, exc))

    threads = [threading.Thread(target=lane, args=(j, b), name=f"lane-{j}", daemon=True) for j, b in enumerate(batches)]
    for t in threads:
        t.start()
    running = len(threads)
    error: BaseException | None = None
    try:
        while running:
            o = order()
            if o == "now":
                state["now"] = True
            elif o == "drain":
                state["drain"] = True
            try:
                j, items, exc = results.get(timeout=0.1)
            except queue.Empty:
                continue
            if items is done:
                running -= 1
                if exc is not None and error is None:
                    error = exc
                    state["now"] = True
            elif error is None:
                consume(j, items)
    finally:
        state["now"] = True
        for t in threads:
            t.join()
    if error is not None:
        raise error


def arena_available() -> bool:
    """True when the engine can search with a network per seat."""
    import vantri

    return hasattr(vantri, "ArenaBatch")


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
) -> ArenaResult:
    """Plays ``games`` games with tree search on every seat, each seat with
    its own network and tree. Returns network 0's share per game. With
    ``lanes`` above 1 the games are split over that many engines driven side
    by side (``run_lanes``), each with ``threads`` search threads and its
    share of ``parallel``; the games then depend on the number of lanes, not
    on the threads' timing. ``on_game(k, (moves, policies, payoff))`` sees
    each game as it ends, in the calling thread. ``order`` stands in for
    ``stop`` where the caller also wants "drain" (``run_lanes``): the games
    under way finish, no more start."""
    if batch_class is None:
        import vantri

        batch_class = vantri.ArenaBatch
    table = _seat_table(seats, games)
    cells = config.dim * config.dim
    splits = lane_split(games, lanes)
    batches = [batch_class(config, games=max(1, min(parallel // len(splits), n)), total=n, seats=table[first : first + n],
                           threads=threads, seed=seed if len(splits) == 1 else _lane_seed(seed, j))
               for j, (first, n) in enumerate(splits)]  # fmt: skip
    owners_of = {id(b): table[first : first + n] for b, (first, n) in zip(batches, splits)}
    result = ArenaResult("search")
    ended: list[tuple[int, float]] = []

    def step(batch: Any) -> list[tuple[int, Any]]:
        x = batch.positions()
        owners = np.asarray(batch.networks(), dtype=np.int64)
        policy = np.zeros((len(x), cells), np.float32)
        values = np.zeros((len(x), PLAYERS), np.float32)
        for net in np.unique(owners):
            rows = np.flatnonzero(owners == net)
            p, v = networks[int(net)](x[rows])
            policy[rows] = np.asarray(p, dtype=np.float32)
            values[rows] = np.asarray(v, dtype=np.float32)
        batch.evaluate(policy, values)
        return [(int(k), record) for k, record in batch.finished(with_index=True)]

    def consume(j: int, items: list[tuple[int, Any]]) -> None:
        first = splits[j][0]
        for k, record in items:
            payoff = record[2]
            ended.append((first + k, float(payoff[_evaluated_seat(table[first + k])])))
            if on_game is not None:
                on_game(first + k, record)

    run_lanes(batches, step, consume, order if order is not None else lambda: "now" if stop is not None and stop() else None)
    for j, batch in enumerate(batches):
        consume(j, [(int(k), record) for k, record in batch.finished(with_index=True)])
        if hasattr(batch, "failures"):
            result.failed += len(batch.failures())
    for k, share in sorted(ended):
        result.shares.append(share)
        result.seats.append(_evaluated_seat(table[k]))
    return result
