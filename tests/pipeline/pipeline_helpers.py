"""Helpers of the pipeline tests: running the command, finding its processes."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NETLIB = os.path.join(HERE, "pipeline_nets.py")


#: Command-line options that run a small self-play job on each engine: the
#: per-game exchange with two workers, the batched engine with two engine
#: processes of two games at once.
ENGINES = {
    "exchange": ("--engine", "exchange", "--workers", 2),
    "batch": ("--engine", "batch", "--procs", 2, "--slots", 2),
}


def run_cli(*args, timeout=120, **kwargs):
    """Runs ``python -m vantri`` with this interpreter."""
    return subprocess.run(
        [sys.executable, "-m", "vantri", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


def start_cli(*args, **kwargs):
    return subprocess.Popen(
        [sys.executable, "-m", "vantri", *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kwargs,
    )


def read_until(stream, text):
    """The lines of ``stream`` (a text pipe) up to and including the first
    that holds ``text``: a wait for an event the process reports. An
    AssertionError when the stream ends first; the test's time limit bounds
    the wait."""
    lines = []
    for line in iter(stream.readline, ""):
        lines.append(line)
        if text in line:
            return lines
    raise AssertionError(f"{text!r} never came: {''.join(lines)}")


def _ppid_and_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None, None
    fields = text[text.rindex(")") + 2 :].split()
    return int(fields[1]), fields[0]


def descendants(pid):
    """Every live process below ``pid`` (from /proc)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            ppid, _ = _ppid_and_state(int(entry))
            if ppid is not None:
                children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def alive(pid):
    _, state = _ppid_and_state(pid)
    return state is not None and state != "Z"


def wait_for(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"condition not met within {timeout} s")


