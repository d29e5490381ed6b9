"""What the browser pages of ``vantri view`` and ``vantri play`` share: the
page templates (package data under ``vantri/web``), the embedding of data in
a page, the position facts the pages show, and a server that answers only on
the loopback interface."""

from __future__ import annotations

import ipaddress
import json
import re
from html import escape
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from typing import Any, Sequence

import numpy as np

from vantri import Game
from vantri.config import PLAYERS

#: Pieces each player starts with.
PIECES = 21
#: Players 0 to 3 as the engine's board printout and ``vantri show`` colour them.
PLAYER_COLOURS = ("#d62728", "#1f5fbf", "#f2c300", "#2ca02c")
LOOPBACK = "127.0.0.1"

_TOKEN = re.compile(r"/\*@([A-Z]+)@\*/")


def asset(name: str) -> str:
    """A file of the page templates, as text."""
    return resources.files("vantri").joinpath("web", name).read_text(encoding="utf-8")


def embed_json(data: Any) -> str:
    """``data`` as JSON that is safe inside a <script> element: every ``<``,
    ``>`` and ``&`` is written as a \\u escape (they only occur inside JSON
    strings), so no record content can close the element or open a comment."""
    text = json.dumps(data, allow_nan=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def render(template: str, data: Any, title: str) -> str:
    """The page ``template`` with the shared style and board code, its own
    script and ``data`` inlined: one file that needs nothing else. The
    placeholders are replaced in one pass, so inserted text is never
    scanned for placeholders again."""
    stem = template.rsplit(".", 1)[0]
    parts = {
        "CSS": asset("board.css"),
        "BOARD": asset("board.js"),
        "SCRIPT": asset(f"{stem}.js"),
        "DATA": embed_json(data),
        "TITLE": escape(title),
    }
    return _TOKEN.sub(lambda m: parts[m.group(1)], asset(template))


def _neighbours(tile: int, dim: int) -> list[int]:
    r, c = divmod(tile, dim)
    out = []
    if r > 0:
        out.append(tile - dim)
    if r < dim - 1:
        out.append(tile + dim)
    if c > 0:
        out.append(tile - 1)
    if c < dim - 1:
        out.append(tile + 1)
    return out


class Tracker:
    """A game with what the pages show beside the board: the pieces each
    player has left and the cells of the piece being laid.

    The rules object does not count pieces, so the tracker infers when a
    piece is complete: the turn passes, the game ends, or the same player
    moves again (the others are finished) with no legal cell next to the
    cells just laid. While a piece is being laid every placement that
    completes it has a free cell next to those laid; a new piece of the same
    player can never touch the player's own cells along an edge."""

    def __init__(self, dim: int) -> None:
        self.game = Game(dim=dim)
        self.dim = dim
        self.pieces_left = [PIECES] * PLAYERS
        self.current: list[int] = []  # cells of the piece being laid

    def apply(self, tile: int) -> None:
        game = self.game
        player = game.player
        game.apply(tile)  # ValueError for an illegal cell, the game unchanged
        self.current.append(tile)
        if game.is_terminal() or game.player != player or not self._extends(game.legal_tiles()):
            self.pieces_left[player] -= 1
            self.current = []

    def _extends(self, legal: Sequence[int]) -> bool:
        near = {n for t in self.current for n in _neighbours(t, self.dim)}
        return any(t in near for t in legal)

    def owners(self) -> list[int]:
        """The owner of every cell, row by row: -1 empty, else the player."""
        game = self.game
        planes = game.planes()
        owners = np.full(self.dim * self.dim, -1, np.int64)
        for k in range(PLAYERS):
            owners[planes[k].reshape(-1)] = (game.player + k) % PLAYERS
        return owners.tolist()

    def facts(self) -> dict[str, Any]:
        """The position as the pages show it beside the board."""
        game = self.game
        over = game.is_terminal()
        return {
            "player": None if over else game.player,
            "scores": list(game.scores()),
            "pieces_left": list(self.pieces_left),
            "finished": list(game.finished),
            "over": over,
            "payoff": list(game.payoff()) if over else None,
            "current": list(self.current),
        }


# --- serving ----------------------------------------------------------------


class LoopbackServer(ThreadingHTTPServer):
    """An HTTP server bound to 127.0.0.1 that also refuses any client that
    is not on the loopback interface, and (in its handler) any request whose
    Host header names another machine, so that a web page elsewhere cannot
    reach it by a name that resolves to this machine."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port: int, handler: type[BaseHTTPRequestHandler]) -> None:
        super().__init__((LOOPBACK, port), handler)

    def verify_request(self, request: Any, client_address: Any) -> bool:
        try:
            return ipaddress.ip_address(client_address[0]).is_loopback
        except ValueError:
            return False

    @property
    def url(self) -> str:
        return f"http://{LOOPBACK}:{self.server_address[1]}/"


class PageHandler(BaseHTTPRequestHandler):
    """Fixed routes only: the request's path is looked up, never opened."""

    server_version = "vantri"
    #: path -> (content type, body) for GET
    routes: dict[str, tuple[str, bytes]] = {}

    def log_message(self, format: str, *args: Any) -> None:  # quiet: the command prints its URL only
        pass

    def _host_ok(self) -> bool:
        host = (self.headers.get("Host") or "").strip().lower()
        name = host.rsplit(":", 1)[0] if not host.startswith("[") else host.split("]")[0] + "]"
        return name in (LOOPBACK, "localhost", "[::1]")

    def send_body(self, status: int, content_type: str, body: bytes) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status: int, data: Any) -> None:
        self.send_body(status, "application/json", json.dumps(data, allow_nan=False).encode())

    def refuse(self) -> bool:
        """Answers and returns True for a request from a foreign Host."""
        if self._host_ok():
            return False
        self.send_body(403, "text/plain; charset=utf-8", b"this server answers only requests for 127.0.0.1 or localhost\n")
        return True

    def do_GET(self) -> None:
        if self.refuse():
            return
        path = self.path.split("?", 1)[0]
        route = self.get_route(path)
        if route is None:
            self.send_body(404, "text/plain; charset=utf-8", b"not found\n")
        else:
            self.send_body(200, *route)

    do_HEAD = do_GET

    def get_route(self, path: str) -> tuple[str, bytes] | None:
        return self.routes.get(path)

