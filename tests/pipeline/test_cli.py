"""The ``vantri`` command end to end: real worker and server processes, the
extension module, the default network."""

import json
import os
import re
import signal
import time

import pytest
from pipeline_helpers import ENGINES, NETLIB, alive, descendants, read_until, run_cli, start_cli, wait_for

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
    assert _summary_counts(proc.stdout) == {"asked": 4, "finished": 4, "failed": 0, "lost": 0, "cut short": 0, "never played": 0}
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
@pytest.mark.parametrize("seats,verdict", [("rotated", "in the same seats; by seat"), ("first", "seat 0 only")])
def test_evaluate_against_a_baseline(seats, verdict):
    proc = run_cli("evaluate", "--network", "heuristic", "--baseline", "uniform", "--games", 4, "--workers", 2, "--seats", seats)
    assert proc.returncode == 0, proc.stderr
    assert "heuristic against uniform" in proc.stdout and "over 4 games" in proc.stdout
    assert verdict in proc.stdout
    assert "Finished Game" not in proc.stdout  # the module's board printouts are silenced


@pytest.mark.timeout(120)
def test_evaluate_rotates_the_seat_and_keeps_games_distinct(tmp_path):
    """A deterministic network against itself: the seat rotation makes the
    share an equal player's 1/4 whatever the first seat's advantage, and the
    random opening cells make the games differ (without them every game
    would be the same game); the same seed gives the same games."""
    results = []
    for name in ("a", "b"):
        out = tmp_path / f"{name}.json"
        proc = run_cli("evaluate", "--baseline", "heuristic", "--dim", 9, "--games", 62, "--seed", 7, "--json", out, "--quiet")
        assert proc.returncode == 0, proc.stderr
        assert "rounded up to 64" in proc.stderr
        results.append(json.loads(out.read_text()))
    data = results[0]
    assert data["games"] == 64 and data["rotated"] is True
    assert all(v is not None for v in data["by_seat"])
    assert len(set(data["shares"])) > 1, "every game was the same game"
    assert data["shares"] == results[1]["shares"]
    # A strong seat effect (seat 1 wins most of these games), which seat 0
    # alone would have hidden; over all seats, an equal player.
    assert max(data["by_seat"]) - min(data["by_seat"]) > 0.5
    lo, hi = data["ci95"]
    assert lo < 0.25 < hi
    assert "not distinguishable from an equal player (0.25) in the same seats" in proc.stdout


@pytest.mark.timeout(120)
def test_evaluate_searches_with_the_gumbel_root_when_asked(tmp_path):
    """--gumbel plays every seat's search with the Gumbel root: other games
    than PUCT's on the same seed, and the same games again on it."""
    shares = {}
    for name, extra in (("puct", []), ("gumbel", ["--gumbel"]), ("again", ["--gumbel"])):
        out = tmp_path / f"{name}.json"
        proc = run_cli("evaluate", "--baseline", "heuristic", "--dim", 7, "--games", 16, "--sims", 8, "--seed", 3, "--json", out, *extra)
        assert proc.returncode == 0, proc.stderr
        assert ("(the Gumbel root)" in proc.stderr) == bool(extra)
        shares[name] = json.loads(out.read_text())["shares"]
    assert shares["gumbel"] == shares["again"] and shares["gumbel"] != shares["puct"]


def _summary_counts(stdout):
    """The counts of the summary's games line; they always add up."""
    line = next(line for line in stdout.splitlines() if line.startswith("games "))
    numbers = re.findall(r"(\d+) (asked|finished|failed|lost|cut short|never played)", line)
    counts = {what: int(n) for n, what in numbers}
    assert counts["finished"] + counts["failed"] + counts["lost"] + counts["never played"] == counts["asked"], line
    return counts


def _evaluations(stdout):
    return int(re.search(r"^sims +(\d+) network evaluations", stdout, re.M).group(1))


# The limits are far above a game's second: on two cores shared with a
# CPU-heavy job and a neighbouring test that starts a cluster or a training
# run, the first two games took more than 90 s to reach the disk.
@pytest.mark.timeout(360)
@pytest.mark.parametrize(
    "signum,interrupts,grace,cut_short,group",
    [
        (signal.SIGINT, 1, 60, False, False),
        (signal.SIGINT, 2, 60, True, False),
        (signal.SIGINT, 1, 0.2, True, False),
        (signal.SIGTERM, 1, 60, False, False),
        (signal.SIGHUP, 1, 60, False, False),
        (signal.SIGTERM, 2, 60, True, False),
        (signal.SIGTERM, 1, 60, False, True),
        (signal.SIGINT, 1, 60, False, True),
    ],
    ids=["drain", "twice-stops-now", "grace-runs-out", "sigterm-drains", "sighup-drains", "sigterm-twice", "sigterm-to-the-group", "ctrl-c-to-the-group"],
)
@pytest.mark.parametrize("engine", ENGINES)
def test_stop_signals_keep_records_and_leave_no_process(tmp_path, reap, engine, signum, interrupts, grace, cut_short, group):
    """Games of about a second: after one Ctrl-C (or SIGTERM, SIGHUP, as
    schedulers and container stops send) the running games finish and are
    kept; a second signal, or the grace period running out, cuts them short.
    Either way the finished games' records stay, the summary counts the work
    done, the status is the signal's and no process is left. Sent to the
    whole process group (as a terminal and `timeout` do) the signal stops
    the run the same way: the workers leave stopping to the parent."""
    out = tmp_path / "records"
    proc = start_cli("selfplay", "--games", 200, *ENGINES[engine], "--sims", 16, "--dim", 14, "--out", out, "--games-per-chunk", 1, "--grace", grace,
                     start_new_session=group)
    reap(proc)
    wait_for(lambda: len(list(out.glob("chunk-*.npz"))) >= 2, timeout=240)
    children = descendants(proc.pid)
    assert len(children) >= 2  # a server and two workers, or two engines
    early = []
    for sent in range(interrupts):
        if group:
            os.killpg(proc.pid, signum)
        else:
            proc.send_signal(signum)
        if sent + 1 < interrupts:
            # Two signals that arrive before the interpreter runs its handler
            # count as one: the second waits for the command to report the first.
            early += read_until(proc.stderr, "interrupted by")
    stdout, stderr = proc.communicate(timeout=90)
    stderr = "".join(early) + stderr
    assert proc.returncode == 128 + signum, stderr
    assert f"interrupted by {signal.Signals(signum).name}" in stderr
    wait_for(lambda: not any(alive(pid) for pid in children), timeout=10)
    counts = _summary_counts(stdout)
    assert (counts["cut short"] > 0) == cut_short
    assert counts["failed"] == 0 and counts["lost"] == counts["cut short"]
    assert counts["never played"] > 0
    assert _evaluations(stdout) > 0
    assert not list(out.glob("*.tmp"))
    records = load_records(out)
    assert 2 <= len(records) == counts["finished"] < 200
    check_games_replay(records, sims=16)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("engine", ENGINES)
def test_finished_games_reach_the_disk_within_the_flush_time(tmp_path, reap, engine):
    """Chunks far from full are written once their oldest game has waited
    --flush-seconds, so a run killed outright loses at most that much."""
    out = tmp_path / "records"
    proc = start_cli("selfplay", "--games", 200, *ENGINES[engine], "--sims", 8, "--dim", 9, "--out", out, "--games-per-chunk", 1000, "--flush-seconds", 0.5)
    reap(proc)
    wait_for(lambda: len(list(out.glob("chunk-*.npz"))) >= 2, timeout=60)
    children = descendants(proc.pid)
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=10)
    for pid in children:  # what is on disk was written, not left half-done
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    records = load_records(out)
    assert len(records) >= 2
    check_games_replay(records, sims=8)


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
    assert "died (exit code -9)" in stderr
    counts = _summary_counts(stdout)
    assert counts["finished"] + counts["lost"] == 8 and counts["lost"] <= 1
    assert proc.returncode == (1 if counts["lost"] else 0), stderr  # 0 only when every game is recorded
    assert len(load_records(out)) == counts["finished"]


@pytest.mark.timeout(300)
def test_a_dying_engine_is_started_again_and_its_games_replayed(tmp_path, reap):
    # Both engines hold at a gate in the middle of their games, so the kill
    # lands on an engine with games under way however slow the machine is.
    out, gate = tmp_path / "records", tmp_path / "gate"
    gate.touch()
    env = dict(os.environ, VANTRI_TEST_GATE=str(gate))
    proc = start_cli("selfplay", "--network", f"{NETLIB}:gated", "--games", 8, *ENGINES["batch"], "--sims", 8, "--out", out,
                     "--games-per-chunk", 1, env=env)
    reap(proc)

    def both_held():
        marks = list(tmp_path.glob("gate.*"))
        return marks if len(marks) == 2 else None

    engines = [int(mark.suffix[1:]) for mark in wait_for(both_held, timeout=240)]
    assert all(_holds(pid, "_engine") and pid in descendants(proc.pid) for pid in engines)
    os.kill(engines[0], signal.SIGKILL)
    gate.unlink()
    stdout, stderr = proc.communicate(timeout=240)
    assert proc.returncode == 0, stderr
    assert "died (exit code -9)" in stderr
    counts = _summary_counts(stdout)
    assert counts["finished"] == counts["asked"] == 8 and counts["lost"] == counts["failed"] == 0
    records = load_records(out)
    assert sorted(records.game_ids.tolist()) == list(range(8))
    check_games_replay(records, sims=8)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("engine", ENGINES)
def test_a_dying_server_ends_the_run_with_a_failure_status(tmp_path, engine):
    """A network that raises at its 1501st batch and on: the games stop, and
    the run says so in its status instead of reporting success with no
    data; the games finished before are kept."""
    out = tmp_path / "records"
    games = 20 if engine == "exchange" else 200  # an engine asks once per step for all its games
    proc = run_cli("selfplay", "--network", f"{NETLIB}:raises_later", "--games", games, *ENGINES[engine], "--sims", 4, "--dim", 7, "--out", out, "--games-per-chunk", 1)
    assert proc.returncode in (1, 3), proc.stderr
    counts = _summary_counts(proc.stdout)
    assert 0 < counts["finished"] < games
    assert len(load_records(out)) == counts["finished"]
    assert "vantri: error:" in proc.stderr


@pytest.mark.timeout(120)
def test_a_disk_error_names_the_folder_and_the_games_not_written(tmp_path, monkeypatch, capsys):
    """A write that fails (a full disk): status 4, one error line naming the
    folder and how many finished games were not written, the summary, and
    no further games started."""
    import errno

    from vantri.cli import main as cli

    from vantri import records

    def full(self):
        if self._games:
            raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(records.ChunkWriter, "flush", full)
    out = tmp_path / "records"
    status = cli.main(list(map(str, ["selfplay", "--games", 30, *ENGINES["exchange"], "--sims", 2, "--dim", 6, "--out", out, "--games-per-chunk", 1, "--quiet"])))
    captured = capsys.readouterr()
    assert status == 4, captured.err
    errors = [line for line in captured.err.splitlines() if line.startswith("vantri: error:")]
    assert len(errors) == 1 and str(out) in errors[0] and "No space left on device" in errors[0], captured.err
    counts = _summary_counts(captured.out)
    assert counts["finished"] >= 1 and counts["never played"] > 0
    assert f"{counts['finished']} finished games were not written" in errors[0]
    assert "records    0 games" in captured.out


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
        (["selfplay", "--network", f"{NETLIB}:short_policy", "--dim", 10], r"policy logits of shape \(\d+, 99\)"),
        (["selfplay", "--network", "{tmp}/broken.py:make"], "broken.py:make failed: ZeroDivisionError"),
        (["selfplay", "--dim", 3], "--dim: board side must be a whole number from 4 to 20, got 3"),
        (["selfplay", "--dim", 21], "board side must be a whole number from 4 to 20, got 21"),
        (["selfplay", "--exploration-fraction", 1.5], "weight of the root noise must be a number from 0 to 1"),
        (["selfplay", "--dirichlet-alpha", "nan"], "must be a number above 0"),
        # The search's constants are 32-bit floats: values that overflow,
        # vanish or make its logarithm term overflow are refused here.
        (["selfplay", "--c-base", "1e39"], r"--c-base: PUCT c_base .*32-bit float.*got 1e\+39"),
        (["selfplay", "--c-base", "1e-50"], r"--c-base: PUCT c_base .*32-bit float.*got 1e-50"),
        (["selfplay", "--c-base", "1e-40"], r"--c-base: PUCT c_base .*32-bit float.*got 1e-40"),
        (["selfplay", "--c-init", "1e39"], r"--c-init: PUCT c_init .*32-bit float.*got 1e\+39"),
        (["selfplay", "--c-init", "1e-50"], r"--c-init: PUCT c_init .*32-bit float.*got 1e-50"),
        (["selfplay", "--sims", 0], "must be a whole number from 1 to 10,000, got 0"),
        (["selfplay", "--sims", 99999999999], "must be a whole number from 1 to 10,000, got 99999999999"),
        (["selfplay", "--sims", 2147483648], "must be a whole number from 1 to 10,000, got 2147483648"),
        (["selfplay", "--workers", "two"], "expected a whole number from 1 to 256"),
        (["selfplay", "--procs", 0], "--procs: must be a whole number from 1 to 256"),
        (["selfplay", "--engine", "fast"], "invalid choice: 'fast'"),
        (["selfplay", "--max-batch", 0], "--max-batch: must be a whole number from 1 to 4,096"),
        (["selfplay", "--flush-seconds", -1], "--flush-seconds: must be a number of seconds from 0"),
        (["evaluate", "--threads", 0], "--threads: must be a whole number from 1 to 256"),
        (["selfplay", "--out", "{tmp}/garbage.pt"], "exists and is not a folder"),
        (["evaluate", "--seats", "first", "--baseline", "uniform", "--dim", 10], "always played on side 20"),
        (["evaluate", "--baseline", "{tmp}/missing.pt"], "does not exist"),
        (["evaluate", "--plot", "{tmp}/no/such/folder/x.png"], "does not exist"),
        (["evaluate", "--gumbel"], "--gumbel is a root of the search: give --sims too"),
        (["show", "{tmp}/nothing"], "does not exist"),
        (["show", "{tmp}", "--out", "x.gif"], "no record chunks"),
    ],
)
def test_bad_input_is_one_clear_error_before_anything_starts(tmp_path, args, message):
    (tmp_path / "garbage.pt").write_bytes(b"\x00" * 64)
    (tmp_path / "broken.py").write_text("def make(dim):\n    return 1 / 0\n")
    args = [str(a).format(tmp=tmp_path) for a in args]
    if args[0] == "selfplay" and "--out" not in args:
        args += ["--out", str(tmp_path / "out")]
    started = time.monotonic()
    proc = run_cli(*args)
    assert proc.returncode == 2
    errors = [line for line in proc.stderr.splitlines() if "error" in line]
    assert len(errors) == 1 and errors[0].startswith("vantri: error: "), proc.stderr
    assert len(proc.stderr.splitlines()) == 1, proc.stderr
    assert re.search(message, errors[0]), errors[0]
    assert "self-play:" not in proc.stderr and proc.stdout == ""
    assert not (tmp_path / "out").exists()  # no folder left behind by a command that failed
    assert time.monotonic() - started < 30


@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing"])
def test_a_failing_selfplay_removes_only_the_folders_it_created(tmp_path, existing):
    (tmp_path / "broken.py").write_text("def make(dim):\n    raise RuntimeError('no weights')\n")
    if existing:
        (tmp_path / "mine").mkdir()
    out = tmp_path / "mine" / "a" / "b" if not existing else tmp_path / "mine"
    proc = run_cli("selfplay", "--network", f"{tmp_path}/broken.py:make", "--out", out)
    assert proc.returncode == 2 and "no weights" in proc.stderr
    assert (tmp_path / "mine").exists() == existing and not (tmp_path / "mine" / "a").exists()


@pytest.mark.timeout(120)
def test_bench_prints_its_figures():
    proc = run_cli("bench", "--workers", 1, "--seconds", 0.3, "--repeat", 1, "--sims", 4, "--dim", 10)
    assert proc.returncode == 0, proc.stderr
    header, row = proc.stdout.splitlines()[1:3]
    assert header.split() == ["workers", "echo", "req/s", "module", "req/s", "ratio", "ratio", "range", "mean", "batch"]
    w, echo, module, ratio, low, _, high, batch = row.split()
    assert w == "1" and float(echo.replace(",", "")) > 0 and float(module.replace(",", "")) > 0 and ratio.endswith("%")


@pytest.mark.timeout(180)
def test_bench_shows_both_engines_side_by_side():
    proc = run_cli("bench", "--engines", "--workers", 1, "--procs", 1, "--slots", 2, "--seconds", 1, "--warmup", 1, "--sims", 4, "--dim", 7)
    assert proc.returncode == 0, proc.stderr
    rates = dict(re.findall(r"^(exchange|batch|network alone).*?([\d,]+) (?:evals|positions)/s", proc.stdout, re.M))
    assert set(rates) == {"exchange", "batch", "network alone"}, proc.stdout
    assert all(float(r.replace(",", "")) > 0 for r in rates.values()), proc.stdout
    assert "batch / best exchange:" in proc.stdout and "batch / network alone:" in proc.stdout


def _options(parser):
    import argparse

    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, sub in action.choices.items():
                yield from ((name, a) for a in sub._actions if a.option_strings and a.dest != "help")


def test_every_option_has_help_with_its_default_and_the_help_reads_clean():
    from vantri.cli.main import build_parser

    parser = build_parser()
    for command, action in _options(parser):
        assert action.help, f"{command} {action.option_strings[0]} has no help"
        if action.default not in (None, False):
            assert "default" in action.help, f"{command} {action.option_strings[0]}: {action.help}"
    for command in ("selfplay", "evaluate", "show", "bench"):
        text = run_cli(command, "--help").stdout
        assert "%%" not in text and "(default: None)" not in text
    assert "95% confidence" in run_cli("evaluate", "--help").stdout
    assert "(default: 2 per inference server, 1 per batch engine)" in " ".join(run_cli("selfplay", "--help").stdout.split())  # --threads


def test_the_config_options_are_the_declaration(tmp_path):
    """Every field of GameConfig is an option of selfplay with its default
    (but for the batched engine's own fields, forced moves and playout
    caps), and each is refused just past its range (a switch: given a
    number), naming the option."""
    import dataclasses

    from vantri.cli.main import build_parser
    from vantri.cli.options import config_from_args
    from vantri.config import ConfigError, GameConfig

    args = build_parser().parse_args(["selfplay"])
    assert config_from_args(args) == GameConfig()
    for f in dataclasses.fields(GameConfig):
        option = f.metadata["option"]
        bad = (option.high + 1) if option.high is not None else (0 if option.positive else 3)
        with pytest.raises(ConfigError, match=re.escape(option.flag)):
            GameConfig(**{f.name: 1 if option.kind is bool else option.kind(bad)}).validate()


@pytest.mark.parametrize("moves,label", [(5, "so far"), (None, "win ")], ids=["mid-game", "game-over"])
def test_show_labels_a_win_share_only_once_the_game_is_over(moves, label):
    from vantri.cli.boards import player_labels

    game = Game(7)
    while not game.is_terminal() and (moves is None or len(game.history) < moves):
        game.apply(game.legal_tiles()[0])
    labels = player_labels(game)
    assert len(labels) == 4 and all(label in text for text in labels)
    if moves is not None:
        assert not any("win" in text for text in labels)


ENGINE_CHILD = """
import multiprocessing
import sys

from vantri.cli.main import main  # what the vantri script imports


def report(queue):
    import vantri.selfplay.executors.processes  # the engine process's own code

    queue.put(sorted(sys.modules))


if __name__ == "__main__":
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    child = context.Process(target=report, args=(queue,))
    child.start()
    print("\\n".join(queue.get()))
    child.join()
"""


def test_an_engine_process_imports_what_it_runs_not_every_command(tmp_path):
    """A spawned process imports its parent's main module again (the vantri
    script), so a command module imported with it would load the training
    loop, the pages and their imports into every engine process."""
    import subprocess
    import sys

    script = tmp_path / "vantri_script.py"
    script.write_text(ENGINE_CHILD)
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    modules = set(proc.stdout.split())
    assert "vantri.selfplay.executors.processes" in modules and "vantri.cli.main" in modules
    unneeded = sorted(m for m in modules if m.split(".")[:2] in (["vantri", "train"], ["vantri", "web"], ["vantri", "eval"])
                      or (m.startswith("vantri.cli.") and m != "vantri.cli.main") or m.split(".")[0] in ("torch", "matplotlib", "ray"))  # fmt: skip
    assert unneeded == []
