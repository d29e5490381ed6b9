"""``vantri analyse`` end to end: JSON lines in, one reply each out."""

import json
import subprocess
import sys

from pipeline_helpers import run_cli

from vantri._core import Game


def test_every_line_is_answered_in_order_and_bad_lines_do_not_stop_it():
    lines = [
        '{"id": 1, "moves": [0, 1]}',
        "",  # skipped
        "not json",
        '{"id": 2, "moves": [0, 5]}',
        "[1, 2]",
        '{"id": 3, "moves": [[0, 0], [0, 1], [0, 10]], "sims": 12, "dim": 9}',
        '{"id": 4, "sims": 0}',
        '\xff{"id": 5}',
        '{"id": 6, "moves": [0], "sims": 30}',  # no line feed at the end
    ]
    done = run_cli("analyse", "--network", "heuristic", "--dim", 7, "--sims", 20,
                   input="\n".join(lines), timeout=60)  # fmt: skip
    assert done.returncode == 0, done.stderr
    replies = [json.loads(line) for line in done.stdout.splitlines()]
    assert [r.get("id") for r in replies] == [1, None, 2, None, 3, 4, None, 6]
    errors = [("error" in r) for r in replies]
    assert errors == [False, True, True, True, False, True, True, False]
    assert "move 1: Invalid move - Player 0, Tile 5" in replies[2]["error"]
    for reply, moves, dim, sims in ((replies[0], [0, 1], 7, 20), (replies[4], [0, 1, 10], 9, 12), (replies[7], [0], 7, 30)):
        game = Game(dim)
        for tile in moves:
            game.apply(tile)
        assert reply["legal"] == game.legal_tiles() and reply["player"] == game.player
        assert reply["sims"] == sims and reply["best"] in reply["legal"]


def test_a_reply_comes_before_the_next_line_is_written():
    """A person at the keyboard: each line is answered while the input stays
    open, and the end of the input ends the process."""
    proc = subprocess.Popen([sys.executable, "-m", "vantri", "analyse", "--network", "heuristic", "--dim", "7"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)  # fmt: skip
    try:
        for k, moves in enumerate(([], [0], [0, 1, 2])):
            proc.stdin.write(json.dumps({"id": k, "moves": moves, "sims": 10}) + "\n")
            proc.stdin.flush()
            reply = json.loads(proc.stdout.readline())  # waits for the answer, the input still open
            assert reply["id"] == k and "error" not in reply
        proc.stdin.close()
        assert proc.wait(timeout=60) == 0 and proc.stdout.read() == ""
    finally:
        proc.kill()
        proc.wait()
        for stream in (proc.stdout, proc.stderr):
            stream.close()


def test_a_network_that_cannot_load_is_a_usage_error():
    done = run_cli("analyse", "--network", "no_such_module:factory", input="{}\n", timeout=60)
    assert done.returncode == 2 and done.stdout == "" and "no_such_module" in done.stderr
