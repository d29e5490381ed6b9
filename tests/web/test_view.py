"""vantri view: the records it finds, the facts it shows beside the board,
and the page itself in a real browser."""

import math
import os
import re

import numpy as np
import pytest
from web_helpers import console_errors, owners_after, play_games, wait_until

from vantri.cli.play import recorded_position
from vantri.records import RecordError, load_records
from vantri.web.view import ViewSource, find_chunks, game_data, serve_page, view_page
from vantri.web.page import PIECES, Tracker


def test_a_run_folder_is_searched_below_for_chunks(run_folder, tmp_path):
    found = find_chunks(str(run_folder))
    rel = [p[len(str(run_folder)) + 1 :].rsplit("/", 1)[0] for p in found]
    assert rel == ["records/gen-0001", "records/gen-0002", "records/gen-0002/eval"]
    assert len(load_records(found)) == 4
    # a folder of chunks and a single chunk are taken as they are
    assert find_chunks(str(run_folder / "records" / "gen-0001")) == found[:1]
    assert find_chunks(found[2]) == found[2:]
    (tmp_path / "empty" / "deeper").mkdir(parents=True)
    with pytest.raises(RecordError, match="no record chunks"):
        find_chunks(str(tmp_path / "empty"))
    with pytest.raises(RecordError, match="out of range"):
        view_page(str(run_folder), game=4)


def _pieces_on_board(owners, dim, player):
    """Pieces of ``player`` on the board: its cells' edge-connected groups
    (pieces of one player never share an edge)."""
    cells = {t for t, o in enumerate(owners) if o == player}
    groups = 0
    while cells:
        groups += 1
        todo = [cells.pop()]
        while todo:
            r, c = divmod(todo.pop(), dim)
            for rr, cc in ((r - 1, c), (r + 1, c), (r, c - 1), (r, c + 1)):
                t = rr * dim + cc
                if 0 <= rr < dim and 0 <= cc < dim and t in cells:
                    cells.remove(t)
                    todo.append(t)
    return groups


def test_pieces_left_agree_with_the_pieces_on_the_board(run_folder):
    # Whenever the turn passes (and at the end) every piece on the board is
    # complete, and then each is one edge-connected group of its owner's cells
    # (the cells of a piece being laid need not be connected yet).
    records = load_records(find_chunks(str(run_folder)))
    checked = 0
    for g in range(len(records)):
        record = records.game(g)
        tracker = Tracker(record.dim)
        for i, (player, tile) in enumerate(record.moves):
            tracker.apply(int(tile))
            if tracker.game.player == player and not tracker.game.is_terminal():
                continue
            checked += 1
            assert tracker.current == []
            owners = tracker.owners()
            on_board = [_pieces_on_board(owners, record.dim, p) for p in range(4)]
            assert tracker.pieces_left == [PIECES - n for n in on_board], (g, i)
    assert checked > 20


def test_a_piece_counts_once_complete():
    tracker = Tracker(20)
    tracker.apply(0)  # larger pieces could still cover cell 0: not complete
    assert tracker.pieces_left == [21, 21, 21, 21] and tracker.current == [0]
    for t in (1, 2, 3, 4):  # the straight five: complete, the turn passes
        tracker.apply(t)
    assert tracker.pieces_left == [20, 21, 21, 21] and tracker.current == []
    assert tracker.facts()["player"] == 1


@pytest.mark.browser
def test_stepping_through_a_game_shows_the_recorded_board(browser, run_folder, tmp_path):
    g = 2  # the game on side 9
    records = load_records(find_chunks(str(run_folder)))
    record = records.game(g)
    moves = record.moves.tolist()
    page = tmp_path / "game.html"
    page.write_text(view_page(str(run_folder), g), encoding="utf-8")
    browser.get(page.as_uri())
    assert console_errors(browser) == []
    body = browser.find_element("tag name", "body")
    assert browser.execute_script("return vantriView.count") == len(moves)
    for i in range(len(moves) + 1):
        if i:
            body.send_keys("\ue014")  # right arrow
        shown = browser.execute_script(
            "return [vantriView.index(), vantriView.owners(),"
            " (document.querySelector('tr.to-move') || {dataset: {}}).dataset.player,"
            " Array.from(document.querySelectorAll('#board .cell[data-share]')).map(c => Number(c.dataset.tile))]"
        )
        index, owners, to_move, heat = shown
        want, game = owners_after(moves[:i], record.dim)
        assert index == i and owners == want, f"position {i}"
        if i < len(moves):
            assert int(to_move) == game.player == moves[i][0]
            tiles, shares = record.policies[i]
            assert sorted(heat) == sorted(int(t) for t, s in zip(tiles, shares) if not math.isnan(s))
        else:
            assert to_move is None and game.is_terminal()
    body.send_keys("\ue011")  # Home
    assert browser.execute_script("return vantriView.index()") == 0
    body.send_keys("\ue010")  # End
    assert browser.execute_script("return vantriView.index()") == len(moves)
    browser.execute_script("const s = document.getElementById('slider'); s.value = '5'; s.dispatchEvent(new Event('input'));")
    assert browser.execute_script("return vantriView.owners()") == owners_after(moves[:5], record.dim)[0]
    # The command the page gives starts vantri play from the position shown.
    command = browser.find_element("id", "play-from").text.split()
    assert command[:4] == ["vantri", "play", "--network", "NETWORK"] and command[5] == os.path.basename(str(run_folder))
    game, move = int(command[command.index("--game") + 1]), int(command[command.index("--move") + 1])
    dim, kept, _ = recorded_position(str(run_folder), game, move)
    assert (game, move, dim, kept) == (g, 5, record.dim, [tuple(m) for m in moves[:5]])
    assert console_errors(browser) == []


@pytest.mark.browser
def test_record_content_cannot_break_out_of_the_page(browser, tmp_path):
    name = "</script><script>window.injected = 1</script><!-- & \u2028"
    play_games(tmp_path / "records", dim=6, games=1, seed=5, network_name=name)
    page = tmp_path / "game.html"
    page.write_text(view_page(str(tmp_path / "records")), encoding="utf-8")
    browser.get(page.as_uri())
    assert console_errors(browser) == []
    assert browser.execute_script("return [window.injected === undefined, vantriView.count > 0]") == [True, True]
    assert name in browser.execute_script("return document.getElementById('source').textContent")


# --- a training run's games, and what the page shows beside the board ---------


def _groups_of(folder):
    """The folder of each game, in the order the records are numbered."""
    records = load_records(find_chunks(str(folder)))
    return [os.path.relpath(os.path.dirname(records.paths[int(c)]), folder) for c in records.game_chunk], records


def test_a_training_run_is_numbered_self_play_first_then_its_matches(training_run):
    # path order would put eval/ before records/, and best/ before random/
    folders, records = _groups_of(training_run)
    order = ["records/gen-0001"] * 2 + ["records/gen-0002", "eval/gen-0001/heuristic", "eval/gen-0002/random", "eval/gen-0002/heuristic"]
    assert folders == order + ["eval/gen-0002/best"] * 3
    view = ViewSource(str(training_run))
    assert [(x.folder, x.first, x.count) for x in view.groups] == [(f, folders.index(f), folders.count(f)) for f in dict.fromkeys(folders)]
    # who sat where: the candidate in seat game id % 4, the best of the
    # generation before (from the metrics) in the others
    for g in range(6, 9):
        data = game_data(records, g, str(training_run), view.groups)
        seat = int(records.game_ids[g]) % 4
        assert data["seats"] == ["gen-0002 (candidate)" if s == seat else "gen-0001" for s in range(4)]
    assert game_data(records, 4, str(training_run), view.groups)["seats"].count("random players") == 3
    assert game_data(records, 0, str(training_run), view.groups)["seats"] is None  # self-play: one network
    listed = view.listing().splitlines()
    assert [line.split()[1].rstrip(":") for line in listed] == list(dict.fromkeys(folders))


def _laid_pieces(owners, dim, player):
    """The pieces of ``player`` on a board where every piece is complete:
    its cells' edge-connected groups."""
    cells = {t for t, o in enumerate(owners) if o == player}
    groups = []
    while cells:
        group, todo = set(), [cells.pop()]
        while todo:
            t = todo.pop()
            group.add(t)
            r, c = divmod(t, dim)
            for rr, cc in ((r - 1, c), (r + 1, c), (r, c - 1), (r, c + 1)):
                u = rr * dim + cc
                if 0 <= rr < dim and 0 <= cc < dim and u in cells:
                    cells.remove(u)
                    todo.append(u)
        groups.append(sorted(group))
    return groups


SHOWN = """return [
  Array.from(document.querySelectorAll('#movelist li')).map(li => ({player: Number(li.dataset.player), kind: Number(li.dataset.kind),
    first: Number(li.dataset.first), last: Number(li.dataset.last), cells: li.dataset.cells.split(',').map(Number)})),
  Array.from(document.querySelectorAll('#left .shapes')).map(row =>
    Array.from(row.querySelectorAll('svg[data-kind]')).filter(s => s.style.display !== 'none').map(s => Number(s.dataset.kind))),
]"""


@pytest.mark.browser
def test_the_pieces_laid_and_the_hands_follow_the_rules(browser, training_run, tmp_path):
    from vantri.pieces import KINDS, cells_at, identify

    records = load_records(find_chunks(str(training_run)))
    for g in (0, 7):
        record = records.game(g)
        moves, dim = record.moves.tolist(), record.dim
        page = tmp_path / f"game-{g}.html"
        page.write_text(view_page(str(training_run), g), encoding="utf-8")
        browser.get(page.as_uri())
        assert console_errors(browser) == []
        listed, _ = browser.execute_script(SHOWN)
        # every piece once, in the order completed, its moves its cells, its
        # placement covering exactly those cells
        assert [p["first"] for p in listed] == [0] + [p["last"] + 1 for p in listed[:-1]] and listed[-1]["last"] == len(moves) - 1
        for p in listed:
            assert sorted(t for _, t in moves[p["first"] : p["last"] + 1]) == p["cells"]
            assert {pl for pl, _ in moves[p["first"] : p["last"] + 1]} == {p["player"]}
            assert p["kind"] == identify(p["cells"], dim)
        placed = browser.execute_script("return Array.from(document.querySelectorAll('#movelist li')).map(li => li.textContent)")
        for p, text in zip(listed, placed):
            row, col, orientation = (int(x) for x in re.search(r"row (\d+) col (\d+), orientation (\d+)", text).groups())
            assert sorted(cells_at(p["kind"], orientation, row, col, dim)) == p["cells"]
        # the final board's pieces as the rules see them, against the list
        owners, _ = owners_after(moves, dim)
        on_board = sorted((pl, cells) for pl in range(4) for cells in _laid_pieces(owners, dim, pl))
        assert sorted((p["player"], p["cells"]) for p in listed) == on_board
        # the hands, wherever the turn passes: every kind not on the board
        passes = [i + 1 for i in range(len(moves)) if i + 1 == len(moves) or moves[i + 1][0] != moves[i][0]]
        for i in passes[:: max(1, len(passes) // 6)] + [len(moves)]:
            browser.execute_script(f"vantriView.show({i})")
            _, hands = browser.execute_script(SHOWN)
            owners, _ = owners_after(moves[:i], dim)
            for pl in range(4):
                gone = {identify(cells, dim) for cells in _laid_pieces(owners, dim, pl)}
                assert hands[pl] == [k for k in range(KINDS) if k not in gone], (g, i, pl)
        assert console_errors(browser) == []


@pytest.mark.browser
@pytest.mark.parametrize("known", ["all", "some", "none"])
def test_the_value_curve_is_drawn_only_from_the_values_the_record_has(known, browser, tmp_path):
    def alter(game):
        values = np.array(game["root_values"])
        if known == "none":
            values[:] = np.nan
        elif known == "some":
            values[::3] = np.nan  # as forced moves leave them
        game["root_values"] = values

    play_games(tmp_path / "records", dim=6, games=1, seed=21, alter=alter)
    records = load_records(find_chunks(str(tmp_path / "records")))
    have = int(np.isfinite(records.root_values).all(axis=1).sum())
    page = tmp_path / "game.html"
    page.write_text(view_page(str(tmp_path / "records")), encoding="utf-8")
    browser.get(page.as_uri())
    assert console_errors(browser) == []
    hidden, points, header = browser.execute_script(
        "return [document.getElementById('values').hidden,"
        " Array.from(document.querySelectorAll('#values-curve path')).map(p => [Number(p.dataset.player), Number(p.dataset.points)]),"
        " Array.from(document.querySelectorAll('#head th')).map(th => th.textContent)]"
    )
    assert hidden == (have == 0) and ("search value" in header) == (have > 0)
    assert points == ([[p, have] for p in range(4)] if have else [])
    if have:
        first = int(np.flatnonzero(np.isfinite(records.root_values[:, 0]))[0])
        browser.execute_script(f"vantriView.show({first})")
        row = browser.execute_script("return Array.from(document.querySelectorAll('#players tr')).map(tr => tr.lastElementChild.textContent)")
        assert row == [f"{100 * v:.1f}%" for v in records.root_values[first]]


@pytest.mark.browser
def test_the_served_page_lists_the_run_and_opens_its_games(browser, training_run):
    import threading

    view = ViewSource(str(training_run))
    server = serve_page(view.page(0), 0, view.page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        browser.get(server.url)
        rows = browser.execute_script(
            "return Array.from(document.querySelectorAll('#groups tr')).map(tr => [Number(tr.dataset.first), Number(tr.dataset.count),"
            " tr.className, tr.querySelector('a').getAttribute('href')])"
        )
        assert [r[:2] for r in rows] == [[x.first, x.count] for x in view.groups]
        assert [r[2] for r in rows] == ["shown"] + [""] * (len(rows) - 1)
        last = view.groups[-1]
        browser.find_element("css selector", f"#groups a[href='/game/{last.first}']").click()
        wait_until(browser, f"window.vantriView && document.title.includes('game {last.first} ')")
        assert browser.execute_script("return document.querySelector('#groups tr.shown').dataset.first") == str(last.first)
        assert "gen-0002 (candidate)" in browser.execute_script("return document.getElementById('players').textContent")
        assert console_errors(browser) == []
    finally:
        server.shutdown()
        server.server_close()
