"""Greedy games, many at once, played a move at a time in this process.

Seat s of game n is played by ``networks[seats[n][s]]``: the argmax of its
policy over the legal cells, or a uniformly random legal cell for a network
given as ``None``. The first ``opening_moves`` cells of every game are random
for every seat alike, so that games between deterministic networks differ.
Game n draws its random cells from its own generator, seeded by ``(seed, n)``,
so it is the same game whichever games are played beside it. The rows of
all running games are batched per network.
"""

from __future__ import annotations

from typing import Any, Callable, Sequence

import numpy as np

from vantri import Game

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
