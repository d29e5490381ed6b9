"""The game of ``vantri play``: a person in one seat, a network on the three
others, the network's moves and the person's hints from a searcher.

A searcher answers one analysis request about a position, given by its moves
from the empty board::

    searcher({"id": 3, "moves": [tiles...], "dim": 9, "sims": 32})
    -> {"id": 3, "player": p, "legal": [...], "prior": {tile: p}, "visits": {tile: n},
        "values": [4 win shares by seat], "best": tile, "pv": [...]}

With ``sims`` simulations a search plays at that strength; without a search
(``greedy_searcher``) the answer is the network's policy alone: ``best`` the
legal cell of the greatest logit, no visits."""

from __future__ import annotations

import math
import os
import threading
from typing import Any, Callable, Iterable, Mapping, Sequence

import numpy as np

from vantri import Game
from vantri.config import PLAYERS
from vantri.nets.backend import input_encoding
from vantri.pieces import SIZES
from vantri.records import ChunkWriter, pack_game
from vantri.web.page import Tracker

Network = Callable[[np.ndarray], tuple[Any, Any]]
Searcher = Callable[[dict[str, Any]], Mapping[str, Any]]
#: The most simulations the page may ask for (a move would take minutes).
MAX_SIMS = 100_000


class PlayError(ValueError):
    """A move the server refuses; the message is shown on the page."""


def _softmax(x: np.ndarray) -> np.ndarray:
    e = np.exp(x - np.max(x))
    return e / e.sum()


def greedy_searcher(network: Network) -> Searcher:
    """The searcher of a network without search: whatever ``sims`` asks, the
    policy's greedy choice, its prior over the legal cells and its values."""

    def search(request: dict[str, Any]) -> dict[str, Any]:
        game = Game(dim=int(request["dim"]))
        for tile in request["moves"]:
            game.apply(int(tile))
        legal = game.legal_tiles()
        reply: dict[str, Any] = {"id": request["id"], "player": game.player, "legal": legal, "prior": {}, "visits": {}, "values": None, "best": None, "pv": []}
        if not legal:
            return reply
        policy, value = network(game.planes(encoding=input_encoding(network))[None])
        logits = np.asarray(policy, np.float64).reshape(-1)[np.asarray(legal, np.intp)]
        prior = _softmax(logits)
        best = int(legal[int(np.argmax(logits))])
        value = np.asarray(value, np.float64).reshape(-1)
        if value.shape == (PLAYERS,) and np.isfinite(value).all():
            shares = _softmax(value)  # relative to the player to move
            reply["values"] = [float(shares[(s - game.player) % PLAYERS]) for s in range(PLAYERS)]
        reply.update(prior={t: float(p) for t, p in zip(legal, prior)}, best=best, pv=[best])
        return reply

    return search


def one_request_at_a_time(analyse: Callable[..., list[Mapping[str, Any]]], network: Any, **options: Any) -> Searcher:
    """A searcher from a batch analysis function ``analyse(network, requests,
    **options) -> replies``: one request in, its reply out."""
    return lambda request: analyse(network, [request], **options)[0]


def engine_searcher(network: Network, **options: Any) -> Searcher:
    """The batched engine's search of a position (``vantri.engine.analysis``,
    what ``vantri analyse`` answers; ``options`` go to ``analyse``) at the
    request's strength; 0 simulations is the policy alone."""
    from vantri.engine.analysis import analyse

    greedy = greedy_searcher(network)
    search = one_request_at_a_time(analyse, network, **options)
    return lambda request: greedy(request) if int(request["sims"]) == 0 else search(request)


def _by_tile(shares: Mapping[Any, Any] | None) -> dict[int, float]:
    """A reply's {tile: number}, its keys as ints (JSON makes them strings)."""
    return {int(t): float(v) for t, v in (shares or {}).items()}


def _shares(values: Sequence[Any] | None) -> list[float] | None:
    """Four win shares as the page shows them, None where there are none."""
    if values is None or len(values) != PLAYERS or not all(math.isfinite(float(v)) for v in values):
        return None
    return [round(float(v), 4) for v in values]


def turn_placements(game: Game) -> tuple[list[tuple[int, int, tuple[int, ...]]], list[tuple[int, int, tuple[int, ...]]]]:
    """The open placements of the player to move, split in two: those a turn
    may end with, and those inside a larger open placement. A piece ends
    only when no open placement goes beyond its cells, so laying the cells
    of one of the second kind leaves the turn going on."""
    found = game.placements()
    sets = [frozenset(cells) for _, _, cells in found]
    covering: dict[int, list[int]] = {}
    for i, (_, _, cells) in enumerate(found):
        for t in cells:
            covering.setdefault(t, []).append(i)
    ends, inside = [], []
    for i, p in enumerate(found):
        s = sets[i]
        larger = any(len(sets[j]) > len(s) and s < sets[j] for j in covering[p[2][0]])
        (inside if larger else ends).append(p)
    return ends, inside


class PlaySession:
    """One game at a time of a person in seat ``seat`` against ``network``
    on the three other seats. Thread-safe for the server: its threads hold
    ``lock`` around every call.

    ``searcher`` chooses the network's moves (its ``best``) and answers the
    hints, with the strength ``sims`` the page chose (default: the network's
    greedy policy). The value column is the network's own (no search).
    ``moves`` is the position the game starts from (a new game too); the
    game is written as a record chunk into ``save_dir`` when it ends and when
    the page asks."""

    def __init__(
        self,
        network: Network,
        dim: int,
        seat: int = 0,
        network_name: str = "network",
        *,
        searcher: Searcher | None = None,
        sims: int = 0,
        strengths: Sequence[int] | None = None,
        moves: Iterable[tuple[int, int]] = (),
        policies: Sequence[Sequence[tuple[int, float]]] | None = None,
        save_dir: str | os.PathLike[str] | None = None,
    ) -> None:
        if not 0 <= seat < PLAYERS:
            raise ValueError(f"seat must be from 0 to {PLAYERS - 1}, got {seat}")
        self.network = network
        self.network_name = network_name
        self.dim = dim
        self.seat = seat
        self.searches = searcher is not None
        self._greedy = greedy_searcher(network)
        self.searcher = searcher if searcher is not None else self._greedy
        self.sims = self._check_sims(sims)
        self.strengths = sorted(set(strengths if strengths is not None else default_strengths(sims)) | {self.sims})
        self.start = [(int(p), int(t)) for p, t in moves]
        self.start_policies = [list(p) for p in policies] if policies is not None else [[(t, math.nan)] for _, t in self.start]
        if len(self.start_policies) != len(self.start):
            raise ValueError(f"{len(self.start)} moves but {len(self.start_policies)} policies")
        self.save_dir = None if save_dir is None else os.fspath(save_dir)
        self.lock = threading.Lock()
        self.requests = 0
        self.saved: list[str] = []
        self.new_game()

    @staticmethod
    def _check_sims(sims: Any) -> int:
        if isinstance(sims, bool) or not isinstance(sims, int) or not 0 <= sims <= MAX_SIMS:
            raise PlayError(f"a strength is a number of simulations from 0 to {MAX_SIMS}")
        return sims

    # --- the game ---

    def _replay(self, moves: Sequence[tuple[int, int]]) -> Tracker:
        tracker = Tracker(self.dim)
        for i, (player, tile) in enumerate(moves):
            if tracker.game.player != player:
                raise ValueError(f"move {i} is by player {player}, but player {tracker.game.player} is to move")
            tracker.apply(tile)
        return tracker

    def new_game(self) -> None:
        """The starting position again, the networks playing up to the person's turn."""
        self._reset(self.start, self.start_policies)

    def _reset(self, moves: Sequence[tuple[int, int]], policies: Sequence[list[tuple[int, float]]]) -> None:
        self.tracker = self._replay(moves)
        self.policies = [list(p) for p in policies]
        self.hint: dict[str, Any] | None = None
        self.saved_now: str | None = None
        self._play_networks()

    def _ask(self, searcher: Searcher, sims: int) -> Mapping[str, Any]:
        self.requests += 1
        request = {"id": self.requests, "moves": [t for _, t in self.tracker.game.history], "dim": self.dim, "sims": sims}
        return searcher(request)

    def _play_networks(self) -> None:
        game = self.tracker.game
        self.values: list[float] | None = None
        while not game.is_terminal():
            if game.player == self.seat:
                self.values = _shares(self._ask(self._greedy, 0)["values"])
                return
            reply = self._ask(self.searcher, self.sims)
            tile = reply.get("best")
            if isinstance(tile, bool) or not isinstance(tile, int) or tile not in game.legal_tiles():
                raise RuntimeError(f"the searcher answered {tile!r}, not a legal cell of player {game.player}")
            visits = _by_tile(reply.get("visits"))
            shares = visits if sum(visits.values()) > 0 else _by_tile(reply.get("prior"))
            total = sum(shares.values())
            self.policies.append([(t, v / total) for t, v in sorted(shares.items())] if total > 0 else [(tile, math.nan)])
            self.tracker.apply(tile)

    def _your_turn(self) -> None:
        game = self.tracker.game
        if game.is_terminal():
            raise PlayError("the game is over; start a new one or take back")
        if game.player != self.seat:
            raise PlayError(f"it is player {game.player}'s turn, not yours")

    def _lay(self, tiles: Sequence[int]) -> None:
        for tile in tiles:
            self.tracker.apply(tile)
            self.policies.append([(tile, math.nan)])  # a person's move: no search behind it
        self.hint = None
        self._play_networks()
        self._save_finished()

    def move(self, tile: Any) -> None:
        """Applies the person's cell and the networks' replies; PlayError
        (the game unchanged) for a move that is not allowed now."""
        if isinstance(tile, bool) or not isinstance(tile, int):
            raise PlayError("a move is one cell number")
        self._your_turn()
        if not 0 <= tile < self.dim * self.dim:
            raise PlayError(f"cell {tile} is off the board")
        if tile not in self.tracker.game.legal_tiles():
            r, c = divmod(tile, self.dim)
            raise PlayError(f"illegal move: row {r}, column {c} is not a cell you may claim now")
        self._lay([tile])

    def place(self, cells: Any) -> None:
        """Lays a whole piece, the cells not laid yet in ascending order (the
        rules accept any order of a placement's cells); PlayError, the game
        unchanged, unless they are a placement that ends the turn."""
        if not isinstance(cells, list) or not cells or any(isinstance(t, bool) or not isinstance(t, int) for t in cells):
            raise PlayError("a piece is a list of cell numbers")
        self._your_turn()
        wanted = frozenset(cells)
        ends, inside = turn_placements(self.tracker.game)
        if any(frozenset(p[2]) == wanted for p in ends):
            laid = set(self.tracker.current)
            self._lay(sorted(wanted - laid))
            return
        if any(frozenset(p[2]) == wanted for p in inside):
            raise PlayError("that placement lies inside a larger one that is still open: by the rules a piece ends only when no placement goes beyond its cells, so it cannot end your turn")
        raise PlayError("those cells are no placement of a piece you have left")

    def take_back(self) -> None:
        """Back to the start of the person's previous turn (or of this turn,
        when a piece is half laid, or the last one when the game is over),
        exactly as the game stood then."""
        starts = self.turn_starts()
        now = len(self.tracker.game.history)
        earlier = [s for s in starts if s < now]
        if not earlier:
            raise PlayError("there is no earlier turn of yours to go back to")
        target = earlier[-1]
        self._reset(self.tracker.game.history[:target], self.policies[:target])

    def turn_starts(self) -> list[int]:
        """The numbers of moves played when the person was to start a piece."""
        starts = []
        tracker = Tracker(self.dim)
        history = self.tracker.game.history
        for i in range(len(history) + 1):
            if not tracker.game.is_terminal() and tracker.game.player == self.seat and not tracker.current:
                starts.append(i)
            if i < len(history):
                tracker.apply(history[i][1])
        return starts

    def set_strength(self, sims: Any) -> None:
        """Simulations per cell of the networks' moves and the hints from now on."""
        self.sims = self._check_sims(sims)
        self.strengths = sorted(set(self.strengths) | {self.sims})
        self.hint = None

    @property
    def network_moves(self) -> list[tuple[int, int]]:
        """The networks' moves since the person's last cell."""
        history = self.tracker.game.history
        k = len(history)
        while k > 0 and history[k - 1][0] != self.seat:
            k -= 1
        return history[k:]

    def ask_hint(self) -> dict[str, Any]:
        """The network's prior and the search's visit shares for the
        person's next cell, at the chosen strength."""
        self._your_turn()
        reply = self._ask(self.searcher, self.sims)
        prior, visits = _by_tile(reply.get("prior")), _by_tile(reply.get("visits"))
        total = sum(visits.values())
        self.hint = {
            "sims": self.sims,
            "prior": {str(t): round(p, 5) for t, p in prior.items()},
            "visits": {str(t): round(v / total, 5) for t, v in visits.items()} if total > 0 else {},
            "best": reply.get("best"),
            "values": _shares(reply.get("values")),
        }
        return self.hint

    # --- records ---

    def _save_finished(self) -> None:
        if self.save_dir is not None and self.tracker.game.is_terminal():
            self.save()

    def save(self) -> str:
        """Writes the game so far as a record chunk (one game) and returns its path."""
        if self.save_dir is None:
            raise PlayError("this server saves no games (start vantri play with --save DIR)")
        game = self.tracker.game
        meta = {"dim": self.dim, "network": self.network_name, "sims_per_move": self.sims, "person_seat": self.seat, "source": "vantri play"}
        try:
            with ChunkWriter(self.save_dir, meta, games_per_chunk=1, flush_seconds=None) as writer:
                writer.add(len(self.saved), pack_game((0, (game.history, self.policies, game.payoff()))))
        except OSError as exc:
            raise PlayError(f"the game could not be saved: {exc}") from None
        path = writer.paths[-1]
        self.saved.append(path)
        self.saved_now = path
        return path

    # --- what the page shows ---

    def state(self) -> dict[str, Any]:
        game = self.tracker.game
        facts = self.tracker.facts()
        yours = not facts["over"] and game.player == self.seat
        ends, inside = turn_placements(game) if yours else ([], [])
        starts = self.turn_starts()
        return {
            "dim": self.dim,
            "seat": self.seat,
            "owners": self.tracker.owners(),
            "legal": game.legal_tiles() if yours else [],
            "your_turn": yours,
            "moves": len(game.history),
            "history": [list(m) for m in game.history],
            "laid": [[p, k, cells] for p, k, cells in self.tracker.laid],
            "last": game.history[-1][1] if game.history else None,
            "network_moves": [t for _, t in self.network_moves],
            "values": self.values,
            "placements": [[k, o, list(cells)] for k, o, cells in ends],
            "inside": sorted({k for k, _, _ in inside} - {k for k, _, _ in ends}),
            "inside_count": len(inside),
            "sims": self.sims,
            "strengths": self.strengths,
            "searches": self.searches,
            "can_take_back": any(s < len(game.history) for s in starts),
            "hint": self.hint,
            "saved": os.path.basename(self.saved_now) if self.saved_now else None,
            "saves": self.save_dir is not None,
            "sizes": list(SIZES),
            **facts,
        }


def default_strengths(sims: int) -> list[int]:
    """The strengths the page offers around ``sims``: the policy alone, a
    quarter, the given, and four times the simulations."""
    base = sims if sims > 0 else 32
    return sorted({0, max(1, base // 4), base, 4 * base})
