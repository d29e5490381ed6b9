"""What the commands put on the screen and in their pictures besides their
results: a closed pipe ends quietly, a board's legend explains every mark."""

import os
import subprocess
import sys

import matplotlib
import pytest

from vantri.records import load_records


@pytest.fixture(scope="module")
def records(tmp_path_factory):
    out = tmp_path_factory.mktemp("records") / "r"
    proc = subprocess.run([sys.executable, "-m", "vantri", "selfplay", "--games", "3", "--sims", "2", "--dim", "6", "--procs", "1",
                           "--out", str(out), "--quiet"], capture_output=True, text=True, timeout=120)  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    return out


@pytest.mark.timeout(60)
@pytest.mark.parametrize("args", [["show", "{out}", "--list"], ["train", "--print-config"]])
def test_a_closed_pipe_ends_quietly(records, args):
    """As ``vantri show --list | head``, with the reader gone before the first
    line: no traceback, no message, a quiet status."""
    read, write = os.pipe()
    os.close(read)
    try:
        proc = subprocess.run([sys.executable, "-m", "vantri", *(a.format(out=records) for a in args)], stdout=write,
                              stderr=subprocess.PIPE, text=True, timeout=50)  # fmt: skip
    finally:
        os.close(write)
    assert proc.returncode in (0, 141) and proc.stderr == ""


@pytest.mark.timeout(60)
@pytest.mark.parametrize("move,dot", [(None, True), (0, False)])
def test_a_board_legend_explains_every_mark(records, tmp_path, move, dot):
    from vantri.cli.boards import draw_board

    r = load_records(str(records))
    moves = r.game_moves(0) if move is None else r.game_moves(0)[:move]
    picture = tmp_path / "board.svg"
    with matplotlib.rc_context({"svg.fonttype": "none"}):  # the texts as text
        draw_board(moves, r.dim_of(0), picture)
    svg = picture.read_text()
    assert ("the last cell laid" in svg) == dot
    assert "still in hand count against it" in svg and "-89" in svg
