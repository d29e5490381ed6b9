"""A person takes a seat against networks in a browser (the server of
``vantri play``).

A small HTTP server on 127.0.0.1 holds the game (``vantri.web.session``).
The page posts the cell the person clicks, or a whole piece chosen from its
palette; the server checks it with the rules engine, refuses an illegal one
with a message, applies a legal one and lets the networks play their seats
until it is the person's turn again or the game is over. The server has
fixed routes only and reads no file after start-up; it writes the games it
is told to save."""

from __future__ import annotations

import json
import secrets
from typing import Any

from vantri.config import PLAYERS
from vantri.pieces import FLIP, ORIENTATIONS, ROTATE
from vantri.web.page import PLAYER_COLOURS, LoopbackServer, PageHandler, page_policy, render
from vantri.web.session import Network, PlayError, PlaySession, Searcher, greedy_searcher, one_request_at_a_time

__all__ = ["MAX_BODY", "Network", "PlayError", "PlaySession", "Searcher", "greedy_searcher", "one_request_at_a_time", "play_page", "play_server"]

#: Largest request body the server reads (a move or a piece is a few bytes).
MAX_BODY = 4096


def play_page(session: PlaySession) -> str:
    data = {
        "kind": "play", "dim": session.dim, "seat": session.seat, "players": PLAYERS, "colours": list(PLAYER_COLOURS),
        "network": session.network_name, "orientations": [[list(map(list, o)) for o in kind] for kind in ORIENTATIONS],
        "rotate": [list(r) for r in ROTATE], "flip": [list(f) for f in FLIP],
    }  # fmt: skip
    return render("play.html", data, f"vantri play: seat {session.seat} against {session.network_name}")


def play_server(session: PlaySession, port: int = 0) -> LoopbackServer:
    """The server of ``session`` on 127.0.0.1 (``port`` 0: any free one);
    call ``serve_forever``. Routes: GET / (the page), GET /state; POST /move
    ``{"tile": N}`` (one cell), /place ``{"cells": [...]}`` (a whole piece),
    /takeback, /hint, /strength ``{"sims": N}``, /save, /new. The POSTs
    answer ``{"state": ...}`` (and ``"path"`` for /save), with ``"error"``
    beside it when the request was refused. Every request must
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
            if path not in ACTIONS:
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
                answer: dict[str, Any] = {}
                try:
                    try:
                        request = json.loads(body or b"{}")
                    except (ValueError, RecursionError):  # not JSON, or nested past the parser's depth
                        raise PlayError(f"a request is a JSON object{ACTIONS[path]}") from None
                    if not isinstance(request, dict):
                        raise PlayError(f"a request is a JSON object{ACTIONS[path]}")
                    answer = act(session, path, request)
                # A refused move is an answer of the game, not a failed
                # request: 200 with the message and the unchanged game.
                except PlayError as exc:
                    self.send_json(200, {"error": str(exc), "state": session.state()})
                    return
                self.send_json(200, {**answer, "state": session.state()})

    return LoopbackServer(port, Handler, token=secrets.token_urlsafe(24))


#: The POST routes, with what their JSON object holds.
ACTIONS = {"/move": " with a tile", "/place": " with the cells of a piece", "/takeback": "", "/hint": "", "/strength": " with sims", "/save": "", "/new": ""}


def act(session: PlaySession, path: str, request: dict[str, Any]) -> dict[str, Any]:
    """Carries out one POST on the session (its lock held); PlayError for a
    request refused, the game unchanged."""
    if path == "/move":
        session.move(request.get("tile"))
    elif path == "/place":
        session.place(request.get("cells"))
    elif path == "/takeback":
        session.take_back()
    elif path == "/hint":
        session.ask_hint()
    elif path == "/strength":
        session.set_strength(request.get("sims"))
    elif path == "/save":
        return {"path": session.save()}
    else:
        session.new_game()
    return {}
