"""A person takes a seat against networks in a browser (the server of
``vantri play``).

A small HTTP server on 127.0.0.1 holds the game. The page posts the cell the
person clicks; the server checks it with the rules engine, refuses an illegal
one with a message, applies a legal one and lets the networks play their
seats (each move the greedy choice: the legal cell with the highest policy
logit) until it is the person's turn again or the game is over. The server
has fixed routes only and reads no file after start-up."""

from __future__ import annotations

import json
import secrets
import threading
from typing import Any, Callable

import numpy as np

from vantri.config import PLAYERS
from vantri.web.page import PLAYER_COLOURS, LoopbackServer, PageHandler, Tracker, page_policy, render

Network = Callable[[np.ndarray], tuple[Any, Any]]
#: Largest request body the server reads (a move is a few bytes).
MAX_BODY = 4096


class PlayError(ValueError):
    """A move the server refuses; the message is shown on the page."""


def _softmax(x: np.ndarray) -> np.ndarray:
    e = np.exp(x - np.max(x))
    return e / e.sum()


class PlaySession:
    """One game at a time of a person in seat ``seat`` against ``network``
    on the three other seats. Thread-safe: the server's threads share it."""

    def __init__(self, network: Network, dim: int, seat: int = 0, network_name: str = "network") -> None:
        if not 0 <= seat < PLAYERS:
            raise ValueError(f"seat must be from 0 to {PLAYERS - 1}, got {seat}")
        self.network = network
        self.network_name = network_name
        self.dim = dim
        self.seat = seat
        self.lock = threading.Lock()
        self.new_game()

    def _ask(self) -> tuple[np.ndarray, np.ndarray]:
        policy, value = self.network(self.tracker.game.planes()[None])
        return np.asarray(policy, np.float64).reshape(-1), np.asarray(value, np.float64).reshape(-1)

    def _values(self, value: np.ndarray) -> list[float] | None:
        """The network's win shares by seat (its value output is relative to
        the player to move), None where it gives none that can be shown."""
        if value.shape != (PLAYERS,) or not np.isfinite(value).all():
            return None
        shares = _softmax(value)
        player = self.tracker.game.player
        return [round(float(shares[(s - player) % PLAYERS]), 4) for s in range(PLAYERS)]

    def _play_networks(self) -> None:
        game = self.tracker.game
        self.values = None
        while not game.is_terminal():
            policy, value = self._ask()
            if game.player == self.seat:
                self.values = self._values(value)
                return
            legal = np.asarray(game.legal_tiles(), dtype=np.intp)
            tile = int(legal[int(np.argmax(policy[legal]))])
            self.tracker.apply(tile)
            self.network_moves.append((int(game.history[-1][0]), tile))

    def new_game(self) -> None:
        self.tracker = Tracker(self.dim)
        self.network_moves: list[tuple[int, int]] = []
        self.values: list[float] | None = None
        self._play_networks()

    def move(self, tile: Any) -> None:
        """Applies the person's cell and the networks' replies; PlayError
        (the game unchanged) for a move that is not allowed now."""
        game = self.tracker.game
        if isinstance(tile, bool) or not isinstance(tile, int):
            raise PlayError("a move is one cell number")
        if game.is_terminal():
            raise PlayError("the game is over; start a new one")
        if game.player != self.seat:
            raise PlayError(f"it is player {game.player}'s turn, not yours")
        if not 0 <= tile < self.dim * self.dim:
            raise PlayError(f"cell {tile} is off the board")
        if tile not in game.legal_tiles():
            r, c = divmod(tile, self.dim)
            raise PlayError(f"illegal move: row {r}, column {c} is not a cell you may claim now")
        self.tracker.apply(tile)
        self.network_moves = []
        self._play_networks()

    def state(self) -> dict[str, Any]:
        game = self.tracker.game
        facts = self.tracker.facts()
        yours = not facts["over"] and game.player == self.seat
        return {
            "dim": self.dim,
            "seat": self.seat,
            "owners": self.tracker.owners(),
            "legal": game.legal_tiles() if yours else [],
            "your_turn": yours,
            "moves": len(game.history),
            "last": game.history[-1][1] if game.history else None,
            "network_moves": [t for _, t in self.network_moves],
            "values": self.values,
            **facts,
        }


def play_page(session: PlaySession) -> str:
    data = {"kind": "play", "dim": session.dim, "seat": session.seat, "players": PLAYERS, "colours": list(PLAYER_COLOURS), "network": session.network_name}
    return render("play.html", data, f"vantri play: seat {session.seat} against {session.network_name}")


def play_server(session: PlaySession, port: int = 0) -> LoopbackServer:
    """The server of ``session`` on 127.0.0.1 (``port`` 0: any free one);
    call ``serve_forever``. Routes: GET / (the page), GET /state, POST /move
    with ``{"tile": N}``, POST /new; the POSTs answer ``{"state": ...}``, with
    ``"error"`` beside it when the move was refused. Every request must
    carry the token made for this launch (``server.url`` has it); a POST
    must come from the server's own page (its Origin, when the browser
    sends one) and say it is JSON, which a cross-site form cannot."""
    page = play_page(session).encode("utf-8")

    class Handler(PageHandler):
        routes = {"/": ("text/html; charset=utf-8", page)}
        csp = page_policy("play.html", served=True)

        def _origin_ok(self) -> bool:
            origin = self.headers.get("Origin")
            if origin is None:
                return True  # not a browser's cross-site request: those always name their origin
            port = self.server.server_address[1]
            return origin in (f"http://127.0.0.1:{port}", f"http://localhost:{port}")

        def get_route(self, path: str) -> tuple[str, bytes] | None:
            if path == "/state":
                with session.lock:
                    return "application/json", json.dumps(session.state()).encode()
            return self.routes.get(path)

        def do_POST(self) -> None:
            if self.refuse():
                return
            path = self.path.split("?", 1)[0]
            if not self._origin_ok():
                self.send_json(403, {"error": "a move comes from this server's own page only"})
                return
            if path not in ("/move", "/new"):
                self.send_json(404, {"error": "not found"})
                return
            if (self.headers.get("Content-Type") or "").split(";", 1)[0].strip().lower() != "application/json":
                self.send_json(415, {"error": "a request body is JSON (Content-Type: application/json)"})
                return
            try:
                length = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                length = -1
            if not 0 <= length <= MAX_BODY:
                self.send_json(400, {"error": "bad request body"})
                return
            body = self.rfile.read(length)
            with session.lock:
                if path == "/new":
                    session.new_game()
                    self.send_json(200, {"state": session.state()})
                    return
                try:
                    request = json.loads(body or b"{}")
                    if not isinstance(request, dict):
                        raise PlayError("a move is a JSON object with a tile")
                    session.move(request.get("tile"))
                # A refused move is an answer of the game, not a failed
                # request: 200 with the message and the unchanged game.
                except PlayError as exc:
                    self.send_json(200, {"error": str(exc), "state": session.state()})
                    return
                except (ValueError, RecursionError):  # not JSON, or nested past the parser's depth
                    self.send_json(200, {"error": "a move is a JSON object with a tile", "state": session.state()})
                    return
                self.send_json(200, {"state": session.state()})

    return LoopbackServer(port, Handler, token=secrets.token_urlsafe(24))
