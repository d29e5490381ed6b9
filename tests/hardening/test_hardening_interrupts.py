"""Interrupts: SIGINT to a worker process stops the module call with
KeyboardInterrupt, whether the worker waits in the pipe's recv or is busy
searching, and nothing is reported as a game failure on the way out."""

import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pipeline"))
from pipeline_helpers import read_until  # noqa: E402

# The worker: one module call with a real multiprocessing pipe. Its inference
# queue announces each request on standard output, so that the test knows
# when the worker is about to wait for the reply.
WORKER = textwrap.dedent("""
    import multiprocessing, os, signal, sys
    import vantri_self_play as vsp

    # Python's own Ctrl-C handler, as a worker has it, even where the test
    # runs as a background job, whose children inherit SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    func = getattr(vsp, sys.argv[1])
    answer = sys.argv[2] == "busy"
    from vantri.config import GameConfig

    config = GameConfig(dim=20, sims_per_move=100000)  # a call that outlasts any test
    replies, requests = multiprocessing.Pipe(duplex=False)  # both ends here: nobody else answers

    class Announcing:
        def __init__(self):
            self.count = 0

        def put(self, request):
            self.count += 1
            if self.count == 1:
                os.write(1, b"put\\n")
            if answer:  # an instant network: the reply is already there
                requests.send(([0.0] * 400, [0.0] * 4))

    class Results:
        def put(self, message):
            os.write(1, b"result\\n")

    queue = Announcing()
    args = [7, config, Results(), queue] + ([queue] if func is vsp.play_test_game else []) + [replies]
    try:
        value = func(*args)
    except KeyboardInterrupt:
        os.write(1, b"KeyboardInterrupt after %d requests\\n" % queue.count)
    else:
        os.write(1, b"returned %r\\n" % value)
""")


def state(pid):
    """The process state letter from /proc (S: sleeping in a system call)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def read_line(proc, timeout):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    assert ready, "the worker said nothing"
    return proc.stdout.readline().decode()


# The limits inside are generous: on two loaded cores a worker's start and
# its way out take many seconds; only a worker that never gets there fails.
@pytest.mark.timeout(400)
@pytest.mark.parametrize(("func", "situation"), [
    ("play_training_game", "blocked in recv"),
    ("play_test_against_random", "blocked in recv"),
    ("play_test_game", "blocked in recv"),
    # Searching with an instant network: the signal lands anywhere in the
    # module's loop and is raised by the next Python call it makes.
    ("play_training_game", "busy"),
])
def test_sigint_raises_keyboard_interrupt_in_the_worker(func, situation):
    proc = subprocess.Popen([sys.executable, "-c", WORKER, func, situation.split()[0]],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert read_line(proc, 120) == "put\n"
        if situation == "blocked in recv":
            # Wait until the worker sleeps in the pipe's read.
            deadline = time.monotonic() + 120
            while state(proc.pid) != "S":
                assert time.monotonic() < deadline, "the worker never blocked"
                time.sleep(0.01)
        else:
            time.sleep(0.3)  # searching, a few hundred exchanges per move
        os.kill(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines = out.decode().splitlines()
    assert proc.returncode == 0, err.decode()
    assert len(lines) == 1 and lines[0].startswith("KeyboardInterrupt after "), lines
    if situation == "blocked in recv":
        assert lines[0] == "KeyboardInterrupt after 1 requests"
    assert err.decode() == ""  # no diagnostic of an unrecoverable error


# --- the whole pipeline -------------------------------------------------------------


def process_tree(pid):
    """pid and every live process below it, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
            except OSError:
                pass
    tree, todo = [pid], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            tree.append(child)
            todo.append(child)
    return tree


def running(pid):
    try:
        return state(pid) != "Z"
    except OSError:
        return False


# On an idle machine every process is gone about 0.3 s after the stop; on
# two cores shared with a CPU-heavy job and a neighbouring test the exits
# took 7 to 9 s. The bound only has to tell a stopped run from processes
# left running, so it is generous, and below the 60 s grace of the second
# press. The sanitizers slow every process down several times, so there a
# smaller board keeps a game at a few seconds instead of a minute (the
# stopping paths are the same).
UNDER_SANITIZER = os.environ.get("VANTRI_UNDER_SANITIZER") == "1"
STOP_WITHIN = 45.0 if UNDER_SANITIZER else 30.0
SIDE = "14" if UNDER_SANITIZER else "20"


ENGINES = {
    "exchange": ["--engine", "exchange", "--workers", "2"],
    "batch": ["--engine", "batch", "--procs", "2", "--slots", "2"],
}


@pytest.mark.timeout(180)
@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("presses, grace", [(2, 60), (1, 1)], ids=["ctrl-c twice", "ctrl-c once, short grace"])
def test_ctrl_c_stops_every_process_of_a_run_and_keeps_finished_records(tmp_path, engine, presses, grace):
    """Ctrl-C as a terminal sends it: SIGINT to the run's whole process group
    (the command, its inference server and its workers), while games that
    take several seconds are being played."""
    import vantri
    from vantri.records import load_records

    out = tmp_path / "records"
    proc = subprocess.Popen(
        [sys.executable, "-m", "vantri", "selfplay", "--games", "50", *ENGINES[engine], "--sims", "48", "--dim", SIDE,
         "--out", str(out), "--games-per-chunk", "1", "--grace", str(grace), "--quiet"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while not list(out.glob("chunk-*.npz")):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "no game finished"
            time.sleep(0.1)
        tree = process_tree(proc.pid)
        assert len(tree) >= 3  # the command with a server and two workers, or two engines
        early = []
        for press in range(presses):
            os.killpg(proc.pid, signal.SIGINT)
            if press + 1 < presses:
                # Two signals that arrive before the interpreter runs its
                # handler count as one: the next press waits until the
                # command has said it saw this one.
                early += read_until(proc.stderr, "interrupted by SIGINT")
        pressed = time.monotonic()
        while any(running(pid) for pid in tree) and time.monotonic() - pressed < 60:
            time.sleep(0.05)
        stopped_after = time.monotonic() - pressed
        stdout, stderr = proc.communicate(timeout=30)
        stderr = "".join(early) + stderr
    finally:
        for pid in process_tree(proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        proc.wait()
    assert stopped_after < STOP_WITHIN, (stopped_after, stderr)
    assert proc.returncode == 130, stderr
    assert not list(out.glob("*.tmp"))
    records = load_records(out)
    assert len(records) >= 1
    for g in range(len(records)):
        record = records.game(g)
        final = vantri.Game.from_moves(record.moves, record.dim)  # every move legal
        assert final.is_terminal() and record.payoff.tolist() == pytest.approx(final.payoff())
