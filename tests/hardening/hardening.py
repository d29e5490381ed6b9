"""Shared pieces of the hardening tests: configurations, stand-ins for the
pipeline's queues and pipe, the module's unrecoverable error type, and
capture of what the module writes straight to file descriptors 1 and 2."""

import contextlib
import os
import sys
import tempfile

import vantri_self_play as vsp

from vantri.config import GameConfig

# Set by scripts/sanitize.sh: the interpreter runs with the sanitizer
# runtimes preloaded, several times slower, and without pymalloc.
UNDER_SANITIZER = os.environ.get("VANTRI_UNDER_SANITIZER") == "1"

FIELDS = GameConfig.field_names()
U32_FIELDS = tuple(name for name, option in GameConfig.options() if option.kind is int)


def make_config(**fields):
    """A configuration object for small, fast games, with `fields` changed
    (to any value: the module's conversion of it is under test)."""
    return GameConfig(dim=4, sims_per_move=1, sample_moves=3).replace(**fields)


def zero_reply(dim):
    """A network's reply that rates every tile and every player alike."""
    return ([0.0] * (dim * dim), [0.0] * 4)


class Queue:
    """put() keeps what it is given."""

    def __init__(self):
        self.items = []

    def put(self, item):
        self.items.append(item)


class Pipe:
    """recv() answers with `reply` for the first `answers` requests (all of
    them when None), then raises a new `then`."""

    def __init__(self, reply, answers=None, then=EOFError):
        self.reply = reply
        self.answers = answers
        self.then = then
        self.calls = 0

    def recv(self):
        self.calls += 1
        if self.answers is not None and self.calls > self.answers:
            raise self.then()
        return self.reply


class Captured:
    out = ""
    err = ""


@contextlib.contextmanager
def capture_fds():
    """What is written to descriptors 1 and 2 inside the block, as text, in
    .out and .err once the block has ended."""
    sys.stdout.flush()
    sys.stderr.flush()
    captured = Captured()
    saved = [os.dup(1), os.dup(2)]
    files = [tempfile.TemporaryFile(), tempfile.TemporaryFile()]
    try:
        for fd, f in zip((1, 2), files):
            os.dup2(f.fileno(), fd)
        yield captured
    finally:
        for fd, s in zip((1, 2), saved):
            os.dup2(s, fd)
            os.close(s)
        texts = []
        for f in files:
            f.seek(0)
            texts.append(f.read().decode("utf-8", "replace"))
            f.close()
        captured.out, captured.err = texts


@contextlib.contextmanager
def silenced_fds():
    """Descriptors 1 and 2 go to /dev/null inside the block (thousands of
    failure lines and diagnostics would otherwise fill the test log)."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        os.dup2(null, 2)
        yield
    finally:
        for fd, s in zip((1, 2), saved):
            os.dup2(s, fd)
            os.close(s)
        os.close(null)


def _find_unrecoverable():
    # Not a module attribute: the type is made on the first error.
    try:
        vsp.play_training_game(0, object(), Queue(), Queue(), Pipe(None))
    except BaseException as exc:  # noqa: BLE001 - this is the one we want
        return type(exc)
    raise AssertionError("a configuration without attributes was accepted")


with silenced_fds():
    UnrecoverableError = _find_unrecoverable()
