"""The play server against other local users and other sites' pages: the
launch's token, cross-site POSTs, the security headers, stalled sockets and
input nested past the parser's depth."""

import base64
import hashlib
import http.client
import json
import re
import socket
import threading

import pytest

from vantri.nets.networks import HeuristicNetwork
from vantri.web.play import PlaySession, play_server
from vantri.web.view import serve_page

DIM = 7


@pytest.fixture
def served():
    session = PlaySession(HeuristicNetwork(DIM), DIM, seat=1, network_name="heuristic")
    server = play_server(session, 0)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield session, server
    finally:
        server.shutdown()
        server.server_close()


def ask(server, method, path, body=b"", headers=None):
    conn = http.client.HTTPConnection(*server.server_address, timeout=60)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def test_the_url_carries_a_token_made_at_each_launch(served):
    _, server = served
    other = play_server(PlaySession(HeuristicNetwork(DIM), DIM), 0)
    try:
        assert len(server.token) >= 24 and other.token != server.token
    finally:
        other.server_close()
    assert server.url.endswith(f"/?token={server.token}")


@pytest.mark.parametrize("method, path", [("GET", "/"), ("GET", "/state"), ("POST", "/move"), ("POST", "/new")])
def test_a_request_without_the_token_is_refused(served, method, path):
    session, server = served
    moves = len(session.tracker.game.history)
    json_body = {"Content-Type": "application/json"} if method == "POST" else {}
    for credentials in ({}, {"X-Vantri-Token": "wrong"}, {"Cookie": f"{server.cookie}=wrong"}):
        status, _, body = ask(server, method, path, b"{}" if method == "POST" else b"", credentials | json_body)
        assert status == 403 and b"token" in body
    status, _, _ = ask(server, method, f"{path}?token={server.token}", b"{}" if method == "POST" else b"", json_body)
    assert status == 200
    assert len(session.tracker.game.history) >= moves


def test_the_first_visit_sets_the_cookie_the_page_goes_on_with(served):
    _, server = served
    status, headers, _ = ask(server, "GET", f"/?token={server.token}")
    cookie = headers["Set-Cookie"]
    assert status == 200 and "HttpOnly" in cookie and "SameSite=Strict" in cookie
    status, _, body = ask(server, "GET", "/state", headers={"Cookie": cookie.split(";", 1)[0]})
    assert status == 200 and json.loads(body)["dim"] == DIM


@pytest.mark.parametrize("origin, content_type, status", [
    ("https://attacker.example", "application/json", 403),
    ("null", "application/json", 403),
    ("http://127.0.0.1:1", "application/json", 403),  # another server of this machine
    (None, "text/plain", 415),  # what a cross-site form or a simple fetch sends
    (None, "application/x-www-form-urlencoded", 415),
    ("{own}", "application/json", 200),
])  # fmt: skip
def test_a_post_must_come_from_the_servers_own_page_and_be_json(served, origin, content_type, status):
    session, server = served
    history = list(session.tracker.game.history)
    headers = {"X-Vantri-Token": server.token, "Content-Type": content_type}
    if origin is not None:
        headers["Origin"] = origin.replace("{own}", f"http://127.0.0.1:{server.server_address[1]}")
    got, _, _ = ask(server, "POST", "/move", json.dumps({"tile": session.tracker.game.legal_tiles()[0]}).encode(), headers)
    assert got == status
    assert (session.tracker.game.history == history) == (status != 200)


def _script_hashes(page):
    scripts = re.findall(r"<script>(.*?)</script>", page, re.S)
    assert len(scripts) == 2
    return {f"'sha256-{base64.b64encode(hashlib.sha256(s.encode()).digest()).decode()}'" for s in scripts}


@pytest.fixture
def viewed():
    from vantri.web.page import render

    server = serve_page(render("view.html", {"kind": "view"}, "a game"), 0)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield None, server
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("which", ["served", "viewed"])
def test_the_security_headers_and_a_policy_that_runs_only_the_pages_own_scripts(which, request):
    _, server = request.getfixturevalue(which)
    status, headers, body = ask(server, "GET", f"/?token={server.token}" if server.token else "/")
    assert status == 200
    policy = headers["Content-Security-Policy"]
    script_src = set(policy.split("script-src", 1)[1].split(";", 1)[0].split())
    assert script_src == _script_hashes(body.decode())  # the page's own two scripts, nothing else, no 'unsafe-inline'
    assert "frame-ancestors 'none'" in policy
    assert headers["X-Content-Type-Options"] == "nosniff" and headers["X-Frame-Options"] == "DENY"
    meta = re.search(r'http-equiv="Content-Security-Policy" content="([^"]*)"', body.decode()).group(1)
    assert set(meta.split("script-src", 1)[1].split(";", 1)[0].split()) == script_src  # the page written to disk too


def test_an_idle_connection_is_closed_and_holds_no_thread(served):
    _, server = served
    server.RequestHandlerClass.timeout = 0.5
    stalled = [socket.create_connection(server.server_address, timeout=60) for _ in range(8)]
    try:
        stalled[0].sendall(b"GET /state HTTP/1.1\r\n")  # half a request, then nothing
        for s in stalled:
            assert s.recv(1024) == b""  # the server closes it: recv sees the end
    finally:
        for s in stalled:
            s.close()
    status, _, _ = ask(server, "GET", f"/state?token={server.token}")
    assert status == 200


def test_a_move_nested_past_the_parsers_depth_is_answered(served):
    session, server = served
    history = list(session.tracker.game.history)
    deep = b'{"tile": ' + b"[" * 2000 + b"]" * 2000 + b"}"
    status, _, answer = ask(server, "POST", "/move", deep, {"X-Vantri-Token": server.token, "Content-Type": "application/json"})
    # Python 3.11's parser gives up at this depth (the message says the body
    # is no JSON object); newer ones parse it, and the move is refused as
    # no cell number. Either way one answer, and the game as it was.
    error = json.loads(answer)["error"]
    assert status == 200 and ("JSON object" in error or "one cell number" in error)
    assert session.tracker.game.history == history
