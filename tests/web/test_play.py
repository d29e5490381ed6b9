"""vantri play: the session's turns, its searcher, whole pieces, take-back and
saved games, the server's fixed routes on loopback, and a person's clicks in
a real browser."""

import http.client
import json
import math
import threading

import pytest
from web_helpers import console_errors, owners_after, wait_until

import vantri
from vantri.nets.networks import HeuristicNetwork
from vantri.pieces import FLIP, ROTATE
from vantri.records import load_records
from vantri.web.page import Tracker
from vantri.web.play import PlaySession, play_server
from vantri.web.session import MAX_SIMS, turn_placements
from vantri.web.view import view_page

DIM = 7


class FakeSearcher:
    """Answers like a search, deterministically, and keeps every request:
    best is a legal cell picked by the number of moves, the prior uniform,
    the visits sims - 1 on best and 1 on the first legal cell. Keys are
    strings, as a reply that went through JSON has them."""

    def __init__(self):
        self.requests, self.answers = [], []

    def __call__(self, request):
        self.requests.append(json.loads(json.dumps(request)))
        game = vantri.Game(request["dim"])
        for t in request["moves"]:
            game.apply(t)
        legal = game.legal_tiles()
        best = legal[(7 * len(request["moves"])) % len(legal)]
        sims = request["sims"]
        visits = {str(best): sims - 1} if sims > 1 else {}
        if visits:
            visits[str(legal[0])] = visits.get(str(legal[0]), 0) + 1
        self.answers.append({"id": request["id"], "player": game.player, "legal": legal, "prior": {str(t): 1 / len(legal) for t in legal},
                             "visits": visits, "values": [0.1, 0.2, 0.3, 0.4], "best": best, "pv": [best]})
        return self.answers[-1]


def searched_session(seat=1, **kw):
    fake = FakeSearcher()
    return PlaySession(HeuristicNetwork(DIM), DIM, seat=seat, network_name="heuristic", searcher=fake, **kw), fake


def big_piece(session):
    """The offered placement of the largest piece (ties: the last)."""
    return max(session.state()["placements"], key=lambda p: len(p[2]))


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
        thread.join()


def request(server, method, path, body=None, host=None):
    """A request as the server's own page makes it: with the launch's token
    and, for a POST, a JSON body."""
    conn = http.client.HTTPConnection(*server.server_address, timeout=60)
    try:
        conn.putrequest(method, path, skip_host=host is not None)
        if host is not None:
            conn.putheader("Host", host)
        conn.putheader("X-Vantri-Token", server.token)
        if method == "POST":
            conn.putheader("Content-Type", "application/json")
        data = json.dumps(body).encode() if body is not None and not isinstance(body, bytes) else body
        conn.putheader("Content-Length", str(len(data or b"")))
        conn.endheaders(data)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


@pytest.mark.parametrize("seat", range(4))
def test_the_networks_play_every_other_seat_until_the_persons_turn(seat):
    session = PlaySession(HeuristicNetwork(DIM), DIM, seat=seat)
    game = session.tracker.game
    while not game.is_terminal():
        assert game.player == seat
        assert session.state()["your_turn"] and session.state()["legal"] == game.legal_tiles()
        before = len(game.history)
        session.move(game.legal_tiles()[0])
        assert game.history[before] == (seat, game.history[before][1])
        assert all(p != seat for p, _ in game.history[before + 1 :])
    assert session.state()["payoff"] is not None and not session.state()["your_turn"]


def test_refused_moves_leave_the_game_unchanged(served):
    session, server = served
    game = session.tracker.game
    occupied = game.history[0][1]
    for move, words in ((occupied, "illegal move"), (DIM * DIM, "off the board"), ("3", "one cell"), (None, "one cell")):
        history = game.history
        status, body = request(server, "POST", "/move", {"tile": move})
        answer = json.loads(body)
        assert status == 200 and words in answer["error"] and game.history == history
        assert answer["state"]["moves"] == len(history)
    status, body = request(server, "POST", "/move", b"{not json")
    assert "JSON object" in json.loads(body)["error"]


@pytest.mark.parametrize(
    "method, path, host, status",
    [
        ("GET", "/", None, 200),
        ("GET", "/state", None, 200),
        ("GET", "/../../../etc/passwd", None, 404),
        ("GET", "/%2e%2e/%2e%2e/etc/hostname", None, 404),
        ("GET", "//etc/passwd", None, 404),
        ("GET", "/play.js", None, 404),
        ("POST", "/state", None, 404),
        ("GET", "/", "attacker.example", 403),
        ("GET", "/state", "attacker.example:8000", 403),
        ("POST", "/move", "127.0.0.1.attacker.example", 403),
    ],
)
def test_the_server_answers_its_fixed_routes_on_loopback_only(served, method, path, host, status):
    _, server = served
    assert server.server_address[0] == "127.0.0.1"
    got, _ = request(server, method, path, {} if method == "POST" else None, host=host)
    assert got == status


@pytest.mark.browser
def test_a_legal_click_is_applied_and_an_illegal_one_refused(browser, served):
    session, server = served
    browser.get(server.url)
    wait_until(browser, "window.vantriPlay && vantriPlay.state() !== null")
    assert console_errors(browser) == []
    game = session.tracker.game
    start = len(game.history)
    assert browser.execute_script("return vantriPlay.owners()") == owners_after(game.history, DIM)[0]

    occupied = game.history[0][1]
    browser.find_element("css selector", f'#board .cell[data-tile="{occupied}"]').click()
    wait_until(browser, "document.body.dataset.message === 'error'")
    assert "illegal move" in browser.find_element("id", "message").text
    assert len(game.history) == start

    legal = browser.execute_script("return Array.from(document.querySelectorAll('#board .cell.legal')).map(c => Number(c.dataset.tile))")
    assert legal == game.legal_tiles()
    browser.find_element("css selector", f'#board .cell[data-tile="{legal[-1]}"]').click()
    wait_until(browser, f"Number(document.body.dataset.moves) > {start} && document.body.dataset.message === 'ok'")
    assert game.history[start] == (1, legal[-1])
    assert browser.execute_script("return vantriPlay.owners()") == owners_after(game.history, DIM)[0]
    assert browser.execute_script("return vantriPlay.state().moves") == len(game.history)
    assert console_errors(browser) == []


def serving(session):
    server = play_server(session, 0)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server, thread


@pytest.fixture
def searched(tmp_path):
    session, fake = searched_session(save_dir=tmp_path / "games")
    server, thread = serving(session)
    try:
        yield session, fake, server
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def test_the_searcher_plays_the_networks_seats_and_hints_at_the_chosen_strength(searched):
    session, fake, server = searched
    game = session.tracker.game
    assert fake.requests and all(r["sims"] == 0 for r in fake.requests)  # the session's default strength
    for bad in (-1, MAX_SIMS + 1, "8", True, None, 2.5):
        answer = json.loads(request(server, "POST", "/strength", {"sims": bad})[1])
        assert "strength" in answer["error"] and answer["state"]["sims"] == 0
    answer = json.loads(request(server, "POST", "/strength", {"sims": 40})[1])
    assert "error" not in answer and answer["state"]["sims"] == 40 and 40 in answer["state"]["strengths"]

    asked = len(fake.requests)
    hint = json.loads(request(server, "POST", "/hint", {})[1])["state"]["hint"]
    (last,) = fake.requests[asked:]
    assert last["sims"] == 40 and last["moves"] == [t for _, t in game.history] and last["dim"] == DIM
    legal = game.legal_tiles()
    assert hint["prior"] == {str(t): round(1 / len(legal), 5) for t in legal}
    best = legal[(7 * len(game.history)) % len(legal)]
    assert hint["visits"] == ({str(best): round(39 / 40, 5), str(legal[0]): round(1 / 40, 5)} if best != legal[0] else {str(best): 1.0})

    asked = len(fake.requests)
    request(server, "POST", "/place", {"cells": big_piece(session)[2]})
    assert fake.answers[asked:] and all(r["sims"] == 40 for r in fake.requests[asked:])
    for q, a in zip(fake.requests[asked:], fake.answers[asked:]):
        player, tile = game.history[len(q["moves"])]
        assert player != session.seat and q["moves"] == [t for _, t in game.history[: len(q["moves"])]] and tile == a["best"]
    assert len(game.history) == len(fake.requests[-1]["moves"]) + 1 and (game.player == session.seat or game.is_terminal())


@pytest.mark.parametrize("dim, seat", [(7, 0), (9, 2), (12, 3)])
def test_the_palette_offers_exactly_the_placements_that_end_a_turn(dim, seat):
    # At every turn of the person: each offered placement, its cells laid in
    # ascending order through the rules API, completes that piece; each held
    # back is accepted cell by cell but leaves the piece unfinished. A
    # held-back one is refused whole, with the reason, the game unchanged.
    session = PlaySession(HeuristicNetwork(dim), dim, seat=seat)
    game = session.tracker.game
    turns = 0
    while not game.is_terminal():
        ends, inside = turn_placements(game)
        assert ends, "a player with a placement has one that ends the turn"
        for kind, o, cells in ends + inside:
            tracker = Tracker(dim)
            for _, t in game.history:
                tracker.apply(t)
            for t in cells:
                tracker.apply(t)  # every cell is accepted
            complete = tracker.laid[-1] if tracker.laid else None
            if (kind, o, cells) in ends:
                assert tracker.current == [] and complete == (seat, kind, list(cells))
            else:
                assert tracker.current == list(cells)
        if inside:
            history = game.history
            with pytest.raises(ValueError, match="inside a larger one"):
                session.place(list(inside[0][2]))
            assert game.history == history
        session.place(list(ends[(7 * turns + len(ends) // 2) % len(ends)][2]))
        turns += 1
    assert turns >= 3


def test_take_back_restores_each_earlier_turn_exactly(tmp_path):
    session, _ = searched_session(seat=2)
    snapshots = []
    while len(snapshots) < 4 and not session.tracker.game.is_terminal():
        snapshots.append(json.dumps(session.state()))
        session.place(big_piece(session)[2])
    # Half a piece laid: back to the start of this turn first.
    if not session.tracker.game.is_terminal():
        snapshots.append(json.dumps(session.state()))
        session.move(session.state()["legal"][0])
    while snapshots:
        session.take_back()
        assert json.dumps(session.state()) == snapshots.pop()
    with pytest.raises(ValueError, match="no earlier turn"):
        session.take_back()
    assert not session.state()["can_take_back"]


def test_a_game_is_saved_as_a_record_and_a_record_starts_a_game(tmp_path):
    session, fake = searched_session(seat=0, sims=16, save_dir=tmp_path / "games")
    game = session.tracker.game
    while not game.is_terminal():
        session.place(big_piece(session)[2])
    (path,) = session.saved  # written when the game ended
    records = load_records(path)
    record = records.game(0)
    assert record.moves.tolist() == [list(m) for m in game.history]
    assert record.payoff.tolist() == game.payoff() and record.config["sims_per_move"] == 16
    answers = {len(q["moves"]): a for q, a in zip(fake.requests, fake.answers) if q["sims"] == 16}
    for i, (player, tile) in enumerate(game.history):
        tiles, shares = record.policies[i]
        if player == session.seat:  # the person's cells: no search behind them
            assert tiles.tolist() == [tile] and math.isnan(shares[0])
        else:
            visits = {int(t): n for t, n in answers[i]["visits"].items()}
            assert dict(zip(tiles.tolist(), shares.tolist())) == pytest.approx({t: n / 16 for t, n in visits.items()})

    # Started from the record cut in the middle: the same position, the
    # recorded policies kept for the moves before it.
    cut = next(i for i in range(len(game.history) // 2, len(game.history)) if not tracker_after(game.history[:i], DIM).current)
    seat = game.history[cut][0]  # the player to move there: nobody plays before the person
    policies = [list(zip(*(a.tolist() for a in record.policies[i]))) for i in range(cut)]
    later = PlaySession(HeuristicNetwork(DIM), DIM, seat=seat, moves=game.history[:cut], policies=policies, save_dir=tmp_path / "again")
    assert later.tracker.game.history == game.history[:cut] and later.state()["owners"] == owners_after(game.history[:cut], DIM)[0]
    later.save()
    again = load_records(later.saved[0]).game(0)
    for i in range(cut):
        assert again.policies[i][0].tolist() == record.policies[i][0].tolist()


def tracker_after(moves, dim):
    tracker = Tracker(dim)
    for _, t in moves:
        tracker.apply(t)
    return tracker


def page_state(browser):
    wait_until(browser, "window.vantriPlay && vantriPlay.state() !== null && !vantriPlay.busy()")
    return browser.execute_script("return vantriPlay.state()")


def post_done(browser, moves_before=None):
    """Waits for the page's answer to a click (the server answered and the page drew it)."""
    wait_until(browser, "document.body.dataset.busy === '0'")
    if moves_before is not None:
        wait_until(browser, f"Number(document.body.dataset.moves) !== {moves_before}")
    return page_state(browser)


def marked(browser, cls):
    return browser.execute_script(f"return Array.from(document.querySelectorAll('#board .cell.{cls}')).map(c => Number(c.dataset.tile))")


@pytest.mark.browser
def test_a_piece_from_the_palette_is_laid_as_the_cells_the_rules_accept_and_taken_back(browser, searched):
    from selenium.webdriver.common.action_chains import ActionChains

    session, fake, server = searched
    game = session.tracker.game
    browser.get(server.url)
    before = page_state(browser)
    assert console_errors(browser) == []
    # A piece whose orientation, turned a quarter (key R) and mirrored (the
    # Flip button), still has a place: the page starts a piece in the
    # orientation of its first placement.
    offered = {(k, o) for k, o, _ in before["placements"]}
    first = {}
    for k, o, _ in before["placements"]:
        first.setdefault(k, o)
    kind, o0 = next((k, o) for k, o in sorted(first.items(), reverse=True) if (k, FLIP[k][ROTATE[k][o]]) in offered)
    o = FLIP[kind][ROTATE[kind][o0]]
    browser.find_element("css selector", f'#palette .piece[data-kind="{kind}"]').click()
    assert browser.execute_script("return vantriPlay.chosen()") == {"kind": kind, "o": o0}
    browser.find_element("tag name", "body").send_keys("r")
    browser.find_element("id", "flip").click()
    assert browser.execute_script("return vantriPlay.chosen()") == {"kind": kind, "o": o}
    cells = next(c for k, oo, c in before["placements"] if (k, oo) == (kind, o))
    assert cells[0] in marked(browser, "anchor")

    # The preview under the pointer is the placement; a click lays it.
    target = browser.find_element("css selector", f'#board .cell[data-tile="{cells[0]}"]')
    ActionChains(browser).move_to_element(target).perform()
    assert marked(browser, "ghost") == cells
    start = len(game.history)
    target.click()
    after = post_done(browser, before["moves"])
    assert game.history[start : start + len(cells)] == [(session.seat, t) for t in cells]
    assert [session.seat, kind, cells] in after["laid"]
    rules = vantri.Game.from_moves(game.history[:start], dim=DIM)
    for t in cells:  # the rules accept the cells in this order, and the piece ends the turn
        assert rules.player == session.seat and t in rules.legal_tiles()
        rules.apply(t)
    assert rules.player != session.seat or rules.is_terminal()
    assert browser.execute_script("return vantriPlay.owners()") == owners_after(game.history, DIM)[0]
    assert browser.find_elements("css selector", f'#palette .piece[data-kind="{kind}"]') == []
    moves = browser.find_elements("css selector", "#movelist li.you")
    assert len(moves) == 1 and f"piece {kind}" in moves[0].text

    # Take back: the page and the server as they were before the piece.
    browser.find_element("id", "takeback").click()
    back = post_done(browser, after["moves"])
    assert back == before == session.state()
    assert browser.execute_script("return vantriPlay.owners()") == before["owners"]
    assert console_errors(browser) == []


@pytest.mark.browser
def test_a_placement_inside_a_larger_one_is_not_offered_and_the_page_says_why(browser, searched):
    session, _, server = searched
    browser.get(server.url)
    state = page_state(browser)
    assert state["inside"]  # at the first corner the smallest pieces fit only inside larger ones
    for kind in state["inside"]:
        piece = browser.find_element("css selector", f'#palette .piece[data-kind="{kind}"]')
        assert "unavailable" in piece.get_attribute("class") and "inside a larger placement" in piece.get_attribute("title")
    assert "a piece ends only when no placement goes beyond its cells" in browser.find_element("id", "why").text
    # Chosen anyway and clicked where it fits: the server refuses it with the reason.
    _, inside = turn_placements(session.tracker.game)
    kind, _, (tile,) = next(p for p in inside if p[0] == 0)  # the single square, in the corner
    browser.find_element("css selector", f'#palette .piece[data-kind="{kind}"]').click()
    history = session.tracker.game.history
    browser.find_element("css selector", f'#board .cell[data-tile="{tile}"]').click()
    wait_until(browser, "document.body.dataset.message === 'error'")
    assert "cannot end your turn" in browser.find_element("id", "message").text
    assert session.tracker.game.history == history


@pytest.mark.browser
def test_the_strength_chosen_on_the_page_reaches_the_searcher_and_the_hint_shows_it(browser, searched):
    from selenium.webdriver.support.ui import Select

    session, fake, server = searched
    browser.get(server.url)
    state = page_state(browser)
    choice = max(state["strengths"])
    Select(browser.find_element("id", "strength")).select_by_value(str(choice))
    assert post_done(browser)["sims"] == choice == session.sims
    asked = len(fake.requests)
    browser.find_element("id", "hint").click()
    hint = post_done(browser)["hint"]
    assert [r["sims"] for r in fake.requests[asked:]] == [choice]
    shaded = browser.execute_script("return Object.fromEntries(Array.from(document.querySelectorAll('#board .cell[data-share]')).map(c => [c.dataset.tile, Number(c.dataset.share)]))")
    assert shaded == hint["visits"] and hint["visits"]
    rows = browser.find_elements("css selector", "#hint-rows tr")
    assert rows and int(rows[0].get_attribute("data-tile")) == hint["best"]
    # The networks' moves after the person's piece: at that strength too.
    asked = len(fake.requests)
    with session.lock:
        session.place(big_piece(session)[2])
    assert len(fake.requests) > asked and {r["sims"] for r in fake.requests[asked:]} == {choice}
    assert console_errors(browser) == []


@pytest.mark.browser
def test_a_saved_game_opens_in_the_viewer_and_replays_to_the_same_board(browser, searched, tmp_path):
    session, _, server = searched
    with session.lock:
        for _ in range(3):
            if session.state()["your_turn"]:
                session.place(big_piece(session)[2])
    browser.get(server.url)
    state = page_state(browser)
    shown = browser.execute_script("return vantriPlay.owners()")
    browser.find_element("id", "save").click()
    post_done(browser)
    assert "Saved as" in browser.find_element("id", "message").text
    path = session.saved[-1]  # the button's (a game that ended was saved then too)
    page = tmp_path / "saved.html"
    page.write_text(view_page(path), encoding="utf-8")
    browser.get(page.as_uri())
    browser.find_element("tag name", "body").send_keys("\ue010")  # End
    assert browser.execute_script("return vantriView.index()") == state["moves"]
    assert browser.execute_script("return vantriView.owners()") == shown == state["owners"]
    assert console_errors(browser) == []


@pytest.mark.browser
def test_game_over_names_the_winner_with_the_scores(browser, searched):
    session, _, server = searched
    with session.lock:
        while not session.tracker.game.is_terminal():
            session.place(big_piece(session)[2])  # the networks play on once the person is finished
    browser.get(server.url)
    state = page_state(browser)
    best = max(state["payoff"])
    winners = [p for p in range(4) if state["payoff"][p] == best]
    text = browser.find_element("id", "turn").text
    names = ["you (1)" if p == 1 else f"network ({p})" for p in range(4)]
    assert all(names[p] in text.split(":")[1] for p in winners) and str(state["scores"][winners[0]]) in text
    assert all(f"{names[p]} {state['scores'][p]}" in text for p in range(4))
    header = [th.text for th in browser.find_elements("css selector", "#head th")]
    assert len(header) == len(browser.find_elements("css selector", "#players tr:first-child td")) and header[-1] == "result"


@pytest.mark.browser
def test_the_hint_shows_what_vantri_analyse_answers_for_the_position(browser, tmp_path):
    """With the engine's search (what vantri play serves), the networks'
    moves are the analysis' best and the hint shows its prior and visits."""
    from vantri.engine.analysis import analyse
    from vantri.web.session import engine_searcher

    network = HeuristicNetwork(DIM)
    session = PlaySession(network, DIM, seat=2, network_name="heuristic", searcher=engine_searcher(network), sims=24)
    game = session.tracker.game
    for k, (player, tile) in enumerate(game.history):  # seats 0 and 1 played by the search
        want = analyse(network, [{"id": k, "moves": [t for _, t in game.history[:k]], "dim": DIM, "sims": 24}])[0]
        assert tile == want["best"]
    server, thread = serving(session)
    try:
        browser.get(server.url)
        page_state(browser)
        browser.find_element("id", "hint").click()
        hint = post_done(browser)["hint"]
        want = analyse(network, [{"id": 0, "moves": [t for _, t in game.history], "dim": DIM, "sims": 24}])[0]
        total = sum(want["visits"].values())
        assert total == 24 and hint["best"] == want["best"]
        assert hint["prior"] == {t: round(p, 5) for t, p in want["prior"].items()}
        assert hint["visits"] == {t: round(v / total, 5) for t, v in want["visits"].items()}
        shaded = browser.execute_script("return Object.fromEntries(Array.from(document.querySelectorAll('#board .cell[data-share]')).map(c => [c.dataset.tile, Number(c.dataset.share)]))")
        assert shaded == hint["visits"]
        assert console_errors(browser) == []
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
