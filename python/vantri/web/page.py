"""What the browser pages of ``vantri view`` and ``vantri play`` share: the
page templates (package data under ``vantri/web``), the embedding of data in
a page, the position facts the pages show, and a server that answers only on
the loopback interface."""

from __future__ import annotations

import base64
import hashlib
import hmac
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
from vantri.pieces import KINDS, identify

#: Pieces each player starts with.
PIECES = KINDS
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


def _scripts(stem: str) -> tuple[str, str]:
    """The page's two scripts, as they are inlined."""
    return asset("board.js"), asset(f"{stem}.js")


def page_policy(template: str, served: bool = False) -> str:
    """The Content-Security-Policy of a page: its own two inline scripts by
    their SHA-256 and no other script (the data is JSON in a script element
    of its own type, which no browser runs; a record's text that slipped
    through into markup would find no script to run); nothing loaded from
    anywhere, the play page's requests to its own server only. Served, it
    also forbids other sites' pages to frame it (which only a header can
    say: a meta tag's frame-ancestors is ignored). Styles stay inline: the
    legends set colours in style attributes."""
    stem = template.rsplit(".", 1)[0]
    hashes = " ".join(f"'sha256-{base64.b64encode(hashlib.sha256(s.encode()).digest()).decode()}'" for s in _scripts(stem))
    policy = f"default-src 'none'; script-src {hashes}; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'"
    if stem == "play":
        policy += "; connect-src 'self'"
    if served:
        policy += "; frame-ancestors 'none'"
    return policy


def render(template: str, data: Any, title: str) -> str:
    """The page ``template`` with the shared style and board code, its own
    script and ``data`` inlined: one file that needs nothing else. The
    placeholders are replaced in one pass, so inserted text is never
    scanned for placeholders again."""
    stem = template.rsplit(".", 1)[0]
    board, script = _scripts(stem)
    parts = {
        "CSP": page_policy(template),
        "CSS": asset("board.css"),
        "BOARD": board,
        "SCRIPT": script,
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
    player has left (how many, and which kinds), the pieces laid so far and
    the cells of the piece being laid.

    The rules object does not count pieces, so the tracker infers when a
    piece is complete: the turn passes, the game ends, or the same player
    moves again (the others are finished) with no legal cell next to the
    cells just laid. While a piece is being laid every placement that
    completes it has a free cell next to those laid; a new piece of the same
    player can never touch the player's own cells along an edge. The kind of
    a complete piece is recognised from its cells."""

    def __init__(self, dim: int) -> None:
        self.game = Game(dim=dim)
        self.dim = dim
        self.kinds_left: list[list[int]] = [list(range(KINDS)) for _ in range(PLAYERS)]
        self.current: list[int] = []  # cells of the piece being laid
        #: Complete pieces in the order laid: (player, kind, cells).
        self.laid: list[tuple[int, int, list[int]]] = []

    @property
    def pieces_left(self) -> list[int]:
        return [len(k) for k in self.kinds_left]

    def apply(self, tile: int) -> None:
        game = self.game
        player = game.player
        game.apply(tile)  # ValueError for an illegal cell, the game unchanged
        self.current.append(tile)
        if game.is_terminal() or game.player != player or not self._extends(game.legal_tiles()):
            kind = identify(self.current, self.dim)
            if kind not in self.kinds_left[player]:
                raise ValueError(f"player {player} laid piece {kind} a second time")  # the rules forbid it
            self.kinds_left[player].remove(kind)
            self.laid.append((player, kind, self.current))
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
            "pieces_left": self.pieces_left,
            "kinds_left": [list(k) for k in self.kinds_left],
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
    #: The listen queue: a page's requests and a few tabs' come at once, and
    #: the default of 5 made clients wait for the kernel's retry (seconds).
    request_queue_size = 128
    #: With a token (``vantri play``), only requests that carry it are served.
    token: str | None = None

    def __init__(self, port: int, handler: type[BaseHTTPRequestHandler], token: str | None = None) -> None:
        self.token = token
        super().__init__((LOOPBACK, port), handler)

    def verify_request(self, request: Any, client_address: Any) -> bool:
        try:
            return ipaddress.ip_address(client_address[0]).is_loopback
        except ValueError:
            return False

    @property
    def url(self) -> str:
        query = f"?token={self.token}" if self.token else ""
        return f"http://{LOOPBACK}:{self.server_address[1]}/{query}"

    @property
    def cookie(self) -> str:
        """The cookie that carries the token after the first visit (named by
        the port: cookies are kept per host, not per port)."""
        return f"vantri-{self.server_address[1]}"


class PageHandler(BaseHTTPRequestHandler):
    """Fixed routes only: the request's path is looked up, never opened."""

    server_version = "vantri"
    #: path -> (content type, body) for GET
    routes: dict[str, tuple[str, bytes]] = {}
    #: The Content-Security-Policy header of every answer (``page_policy``).
    csp = "default-src 'none'; frame-ancestors 'none'"
    #: Seconds a connection may sit idle (a request not sent, an answer not
    #: read) before it is closed: stalled clients would each hold a thread.
    timeout = 10.0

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
        self.send_header("Content-Security-Policy", self.csp)
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("Referrer-Policy", "no-referrer")  # the token stays out of any Referer
        for name, value in getattr(self, "_extra_headers", ()):
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status: int, data: Any) -> None:
        self.send_body(status, "application/json", json.dumps(data, allow_nan=False).encode())

    def _token_ok(self) -> bool:
        """Whether the request carries the server's token: in the URL's
        query (the printed URL), in the header X-Vantri-Token, or in the
        cookie the first visit set. Origin checks stop other sites' pages in
        a browser; the token also stops other users of this machine, who
        can reach 127.0.0.1 as well but never saw the URL."""
        self._extra_headers: list[tuple[str, str]] = []
        token = getattr(self.server, "token", None)
        if not token:
            return True
        offered = []
        query = self.path.split("?", 1)[1] if "?" in self.path else ""
        offered += [v for k, _, v in (p.partition("=") for p in query.split("&")) if k == "token"]
        offered.append(self.headers.get("X-Vantri-Token") or "")
        for part in (self.headers.get("Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == self.server.cookie:  # type: ignore[attr-defined]
                offered.append(value)
        if any(hmac.compare_digest(o.encode(), token.encode()) for o in offered if o):
            self._extra_headers = [("Set-Cookie", f"{self.server.cookie}={token}; Path=/; HttpOnly; SameSite=Strict")]  # type: ignore[attr-defined]
            return True
        return False

    def refuse(self) -> bool:
        """Answers and returns True for a request from a foreign Host, or
        without the server's token."""
        if not self._host_ok():
            self.send_body(403, "text/plain; charset=utf-8", b"this server answers only requests for 127.0.0.1 or localhost\n")
            return True
        if not self._token_ok():
            self.send_body(403, "text/plain; charset=utf-8", b"open the URL vantri printed: it carries the token this server answers\n")
            return True
        return False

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

