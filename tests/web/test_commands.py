"""The commands: vantri view writes one page and serves the same bytes,
vantri play serves its game; both on 127.0.0.1, both stop cleanly on
SIGTERM; bad input is one error line."""

import re
import signal
import subprocess
import sys
import urllib.request

import pytest

SERVING = re.compile(r"serving on (http://127\.0\.0\.1:(\d+)/\S*)")


def vantri(*args):
    return [sys.executable, "-m", "vantri", *map(str, args)]


def serve(args):
    """Starts the command, waits for the line with its URL and returns (process, url)."""
    proc = subprocess.Popen(vantri(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in proc.stdout:  # blocks until the command says where it serves
        m = SERVING.search(line)
        if m:
            return proc, m.group(1)
    proc.wait(timeout=60)
    pytest.fail(f"no URL printed; exit {proc.returncode}: {proc.stderr.read()}")


def at(url, path):
    """``path`` on the server of ``url``, with the token of its query."""
    base, _, query = url.partition("?")
    return base + path + (f"?{query}" if query else "")


def fetch(url):
    with urllib.request.urlopen(url, timeout=60) as r:
        return r.status, r.read()


@pytest.mark.parametrize("command", ["view", "play"])
def test_the_commands_serve_on_loopback_and_stop_on_sigterm(command, run_folder, tmp_path):
    page = tmp_path / "page.html"
    if command == "view":
        args = ("view", run_folder, "--game", -1, "--serve", "--out", page)
    else:
        args = ("play", "--network", "uniform", "--dim", 6, "--seat", 2)
    proc, url = serve(args)
    try:
        status, body = fetch(url)
        assert status == 200 and body.startswith(b"<!doctype html>")
        if command == "view":
            assert body == page.read_bytes()
        else:
            status, state = fetch(at(url, "state"))
            assert status == 200 and b'"your_turn": true' in state
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0


def test_view_writes_the_page_of_the_game_asked_for(run_folder, tmp_path):
    done = subprocess.run(vantri("view", run_folder, "--game", -2), capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "game-2.html\n"
    text = (tmp_path / "game-2.html").read_text(encoding="utf-8")
    # one file: nothing fetched from elsewhere
    assert '"dim":9' in text and '"game":2' in text and " src=" not in text and "://" not in text


@pytest.mark.parametrize(
    "args, message",
    [
        (("view", "{run}", "--game", 9), "out of range"),
        (("view", "{tmp}"), "no record chunks"),
        (("view", "{run}", "--port", 8000), "--port needs --serve"),
        (("view", "{run}", "--list", "--serve"), "--list writes no page"),
        (("play", "--network", "uniform", "--seat", 4), "--seat must be from 0 to 3"),
        (("play", "--network", "uniform", "--dim", 3), "board side"),
        (("play", "--network", "{tmp}/missing.pt"), "does not exist"),
        (("play", "--network", "uniform", "--sims", -1), "--sims must be from 0"),
        (("play", "--network", "uniform", "--move", 3), "need --from"),
        (("play", "--network", "uniform", "--from", "{tmp}"), "no record chunks"),
        (("play", "--network", "uniform", "--from", "{run}", "--game", 7), "out of range"),
        (("play", "--network", "uniform", "--from", "{run}", "--game", 2, "--move", 9999), "--move must be from 0"),
        (("play", "--network", "uniform", "--from", "{run}", "--game", 2, "--dim", 7), "differs from the side"),
    ],
)
def test_bad_input_is_one_error_line(args, message, run_folder, tmp_path):
    args = [str(a).format(run=run_folder, tmp=tmp_path) for a in args]
    done = subprocess.run(vantri(*args), capture_output=True, text=True, timeout=120)
    assert done.returncode == 2
    assert done.stderr.startswith("vantri: error:") and message in done.stderr and done.stderr.count("\n") == 1


@pytest.mark.torch
def test_play_defaults_to_the_side_the_network_was_trained_on(tmp_path):
    pytest.importorskip("torch")
    import json

    from vantri.nets.torch.checkpoint import save_checkpoint
    from vantri.nets.torch.model import PolicyValueNet

    save_checkpoint(PolicyValueNet(8, 1), tmp_path / "net.pt", dim=7)
    proc, url = serve(("play", "--network", tmp_path / "net.pt"))
    try:
        assert json.loads(fetch(at(url, "state"))[1])["dim"] == 7
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0


def test_play_starts_from_a_recorded_position_at_the_arena_strength(run_folder, tmp_path):
    import json

    from vantri.records import load_records
    from vantri.train.settings import default_config
    from vantri.web.view import find_chunks

    record = load_records(find_chunks(str(run_folder))).game(2)
    proc, url = serve(("play", "--network", "uniform", "--from", run_folder, "--game", 2, "--move", 6, "--save", tmp_path / "games"))
    try:
        state = json.loads(fetch(at(url, "state"))[1])
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 0
    assert state["dim"] == record.dim and state["history"][:6] == record.moves[:6].tolist()
    assert state["sims"] == default_config()["eval"]["sims_per_move"] and state["saves"]
