"""vantri view: the records it finds, the facts it shows beside the board,
and the page itself in a real browser."""

import math

import pytest
from web_helpers import console_errors, owners_after, play_games

from vantri.records import RecordError, load_records
from vantri.web.view import find_chunks, view_page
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
