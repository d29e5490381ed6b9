"""The ``vantri`` command end to end: real worker and server processes, the
extension module, the default network."""

import json
import os
import re
import signal
import time

import pytest
from pipeline_helpers import ENGINES, NETLIB, alive, descendants, run_cli, start_cli, wait_for

from vantri import Game
from vantri.records import load_records

PNG = b"\x89PNG\r\n\x1a\n"


def check_games_replay(records, sims):
    """Every recorded move is the mover's and legal, the policies cover only
    legal tiles, and the payoff is the final position's."""
    for g in range(len(records)):
        rec = records.game(g)
        game = Game(rec.dim)
        for (player, tile), (tiles, shares) in zip(rec.moves.tolist(), rec.policies):
            assert player == game.player
            legal = set(game.legal_tiles())
            assert set(tiles.tolist()) <= legal and tile in tiles
            assert shares.sum() == pytest.approx(1, abs=1e-4)
            game.apply(tile)  # raises on an illegal tile
        assert game.is_terminal()
        assert rec.payoff.tolist() == pytest.approx(game.payoff())
        assert rec.config["sims_per_move"] == sims


@pytest.fixture(
    scope="module",
    params=[("exchange", 1, 20), ("exchange", 2, 9), ("batch", 1, 20), ("batch", 1, 9)],
    ids=["exchange-reps1-side20", "exchange-reps2-side9", "batch-side20", "batch-side9"],
)
def selfplay(request, tmp_path_factory):
    engine, reps, dim = request.param
    out = tmp_path_factory.mktemp("selfplay") / "records"
    proc = run_cli("selfplay", "--games", 4, *ENGINES[engine], "--sims", 4, "--dim", dim, "--reps", reps, "--out", out, "--games-per-chunk", 3)
    return proc, out, dim


@pytest.mark.timeout(180)
def test_selfplay_writes_records_that_replay(selfplay):
    proc, out, dim = selfplay
    assert proc.returncode == 0, proc.stderr
    assert _summary_counts(proc.stdout) == {"finished": 4, "failed": 0, "lost": 0, "cut short": 0}
    assert "win share  by seat" in proc.stdout and "mean batch" in proc.stdout
    records = load_records(out)
    assert len(records) == 4 and len(records.paths) == 2
    assert sorted(records.game_ids.tolist()) == [0, 1, 2, 3]
    assert {records.dim_of(g) for g in range(4)} == {dim}
    check_games_replay(records, sims=4)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("suffix,magic", [(".png", PNG), (".svg", b"<?xml")], ids=["png", "svg"])
def test_show_draws_a_recorded_game(selfplay, tmp_path, suffix, magic):
    _, out, _ = selfplay
    picture = tmp_path / f"board{suffix}"
    proc = run_cli("show", out, "--game", -1, "--move", 30, "--out", picture)
    assert proc.returncode == 0, proc.stderr
    assert picture.read_bytes().startswith(magic)
    listing = run_cli("show", out, "--list")
    assert listing.returncode == 0 and len(listing.stdout.splitlines()) == 5


@pytest.mark.timeout(120)
def test_evaluate_against_random_players(tmp_path):
    plot, result = tmp_path / "share.png", tmp_path / "share.json"
    proc = run_cli("evaluate", "--games", 40, "--workers", 2, "--plot", plot, "--json", result)
    assert proc.returncode == 0, proc.stderr
    data = json.loads(result.read_text())
    assert data["games"] == 40 and len(data["shares"]) == 40
    assert {round(x, 6) for x in data["shares"]} <= {0.0, 0.25, 0.333333, 0.5, 1.0}
    lo, hi = data["ci95"]
    assert lo <= data["win_share"] <= hi
    assert lo > 0.25, "the default network should beat random players clearly"
    assert plot.read_bytes().startswith(PNG)
    assert "better than an equal player" in proc.stdout


@pytest.mark.timeout(120)
def test_evaluate_against_a_baseline():
    proc = run_cli("evaluate", "--network", "heuristic", "--baseline", "uniform", "--games", 4, "--workers", 2)
    assert proc.returncode == 0, proc.stderr
    assert "heuristic against uniform" in proc.stdout and "over 4 games" in proc.stdout
    assert "Finished Game" not in proc.stdout  # the module's board printouts are silenced


def _summary_counts(stdout):
    line = next(line for line in stdout.splitlines() if line.startswith("games "))
    numbers = re.findall(r"(\d+) (finished|failed|lost|cut short)", line)
    return {what: int(n) for n, what in numbers}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize(
    "interrupts,grace,cut_short",
    [(1, 60, False), (2, 60, True), (1, 0.2, True)],
    ids=["drain", "twice-stops-now", "grace-runs-out"],
)
def test_ctrl_c_keeps_records_and_leaves_no_process(tmp_path, reap, engine, interrupts, grace, cut_short):
    """Games of about a second: after one Ctrl-C the running games finish
    and are kept; a second Ctrl-C, or the grace period running out, cuts them
    short. Either way the finished games' records stay and no process is left."""
    out = tmp_path / "records"
    proc = start_cli("selfplay", "--games", 200, *ENGINES[engine], "--sims", 16, "--out", out, "--games-per-chunk", 1, "--grace", grace)
    reap(proc)
    wait_for(lambda: len(list(out.glob("chunk-*.npz"))) >= 2, timeout=90)
    children = descendants(proc.pid)
    assert len(children) >= 2  # a server and two workers, or two engines
    for _ in range(interrupts):
        proc.send_signal(signal.SIGINT)
        time.sleep(0.05)
    stdout, stderr = proc.communicate(timeout=90)
    assert proc.returncode == 130, stderr
    assert "interrupted" in stderr
    wait_for(lambda: not any(alive(pid) for pid in children), timeout=10)
    counts = _summary_counts(stdout)
    assert (counts["cut short"] > 0) == cut_short
    assert counts["failed"] == counts["lost"] == 0
    assert not list(out.glob("*.tmp"))
    records = load_records(out)
    assert 2 <= len(records) == counts["finished"] < 200
    check_games_replay(records, sims=16)


@pytest.mark.timeout(120)
def test_a_dying_worker_is_reported_and_the_run_goes_on(tmp_path, reap):
    out = tmp_path / "records"
    proc = start_cli("selfplay", "--games", 8, *ENGINES["exchange"], "--sims", 8, "--out", out, "--games-per-chunk", 1)
    reap(proc)
    wait_for(lambda: len(list(out.glob("chunk-*.npz"))) >= 1, timeout=60)
    workers = [pid for pid in descendants(proc.pid) if _holds(pid, "vantri_self_play")]
    assert workers
    os.kill(workers[0], signal.SIGKILL)
    stdout, stderr = proc.communicate(timeout=90)
    assert proc.returncode == 0, stderr
    assert "died (exit code -9)" in stderr
    counts = _summary_counts(stdout)
    assert counts["finished"] + counts["lost"] == 8 and counts["lost"] <= 1
    assert len(load_records(out)) == counts["finished"]


@pytest.mark.timeout(120)
def test_a_dying_engine_is_started_again_and_its_games_replayed(tmp_path, reap):
    out = tmp_path / "records"
    proc = start_cli("selfplay", "--games", 8, *ENGINES["batch"], "--sims", 8, "--out", out, "--games-per-chunk", 1)
    reap(proc)
    wait_for(lambda: len(list(out.glob("chunk-*.npz"))) >= 1, timeout=60)
    engines = [pid for pid in descendants(proc.pid) if _holds(pid, "_engine")]
    assert len(engines) == 2
    os.kill(engines[0], signal.SIGKILL)
    stdout, stderr = proc.communicate(timeout=90)
    assert proc.returncode == 0, stderr
    assert "died (exit code -9)" in stderr
    assert _summary_counts(stdout) == {"finished": 8, "failed": 0, "lost": 0, "cut short": 0}
    records = load_records(out)
    assert sorted(records.game_ids.tolist()) == list(range(8))
    check_games_replay(records, sims=8)


def _holds(pid, library):
    """Spawned processes all look alike on the command line; a worker or an
    engine is told by the extension it has loaded."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return library in f.read()
    except OSError:
        return False


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "args,message",
    [
        (["selfplay", "--network", "{tmp}/missing.pt"], "network checkpoint .*missing.pt does not exist"),
        (["selfplay", "--network", "{tmp}/garbage.pt"], "is not a network checkpoint"),
        (["selfplay", "--network", f"{NETLIB}:short_policy", "--dim", 10], r"policy logits of shape \(2, 99\)"),
        (["selfplay", "--dim", 3], "board side must be an integer from 4 to 20"),
        (["selfplay", "--dim", 21], "board side must be an integer from 4 to 20"),
        (["selfplay", "--exploration-fraction", 1.5], "exploration_fraction must be a number from 0 to 1"),
        (["selfplay", "--sims", 0], "must be at least 1"),
        (["selfplay", "--workers", "two"], "expected a whole number"),
        (["selfplay", "--procs", 0], "must be at least 1"),
        (["selfplay", "--out", "{tmp}/garbage.pt"], "exists and is not a folder"),
        (["evaluate", "--baseline", "uniform", "--dim", 10], "always played on side 20"),
        (["evaluate", "--baseline", "{tmp}/missing.pt"], "does not exist"),
        (["evaluate", "--plot", "{tmp}/no/such/folder/x.png"], "does not exist"),
        (["show", "{tmp}/nothing"], "does not exist"),
        (["show", "{tmp}", "--out", "x.gif"], "no record chunks"),
    ],
)
def test_bad_input_is_one_clear_error_before_anything_starts(tmp_path, args, message):
    (tmp_path / "garbage.pt").write_bytes(b"\x00" * 64)
    args = [str(a).format(tmp=tmp_path) for a in args]
    if args[0] == "selfplay" and "--out" not in args:
        args += ["--out", str(tmp_path / "out")]
    started = time.monotonic()
    proc = run_cli(*args)
    assert proc.returncode == 2
    errors = [line for line in proc.stderr.splitlines() if "error" in line]
    assert len(errors) == 1, proc.stderr
    assert re.search(message, errors[0]), errors[0]
    assert "self-play:" not in proc.stderr and proc.stdout == ""
    assert not list(tmp_path.glob("out/chunk-*"))
    assert time.monotonic() - started < 30


@pytest.mark.timeout(120)
def test_bench_prints_its_figures():
    proc = run_cli("bench", "--workers", 1, "--seconds", 0.3, "--repeat", 1, "--sims", 4, "--dim", 10)
    assert proc.returncode == 0, proc.stderr
    header, row = proc.stdout.splitlines()[1:3]
    assert header.split() == ["workers", "echo", "req/s", "module", "req/s", "ratio", "ratio", "range", "mean", "batch"]
    w, echo, module, ratio, low, _, high, batch = row.split()
    assert w == "1" and float(echo.replace(",", "")) > 0 and float(module.replace(",", "")) > 0 and ratio.endswith("%")
