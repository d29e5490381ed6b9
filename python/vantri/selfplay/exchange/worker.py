"""The worker process of the exchange: plays the games the parent hands it,
one at a time, with the extension module, and answers each with one message.

The worker has one duplex control pipe to the parent. The parent hands out
games one at a time as ``(kind, config, game number)`` (``None`` means stop),
so one worker plays self-play and evaluation games alike; the worker answers
each with one message when the game is over. A worker waiting for its next game sees
EOF when the parent is gone; one blocked in ``recv`` for a reply sees EOF when
its servers are gone. Workers ignore SIGINT: the parent alone decides how a
run stops.
"""

from __future__ import annotations

import os
import signal
import sys
import time
from contextlib import contextmanager
from multiprocessing.connection import Connection
from typing import Any, Iterator

from vantri.records import pack_game
from vantri.selfplay.summary import die_with_parent
from vantri.selfplay.exchange.server import ReplyPipe, RequestQueue, ServerGone

#: Kinds of game a worker plays.
TRAIN, RANDOM, BASELINE = "train", "random", "baseline"
#: What a worker says about a game: DONE (its result), FAILED (why it ended
#: on an error; the worker goes on), SERVER_GONE (its server closed the reply
#: pipe: the game was cut short, and the worker exits).
DONE, FAILED, SERVER_GONE = "done", "failed", "server gone"


class _ResultBox:
    """The object the module gets as ``result_queue``: keeps the message of
    the game being played, one of the module's games of ``kind`` (converting
    a training record into arrays here, in the worker, rather than in the
    busy parent)."""

    def __init__(self, kind: str) -> None:
        self.kind = kind
        self.value: Any = None

    def put(self, message: Any) -> None:
        if self.kind == TRAIN:
            self.value = pack_game(message)
        else:
            self.value = float(message[1])

    def take(self) -> Any:
        value, self.value = self.value, None
        return value


@contextmanager
def _stdout_to_devnull(enabled: bool) -> Iterator[None]:
    """The module prints straight to file descriptor 1 (a board after every
    game against a baseline); silence it at that level when asked."""
    if not enabled:
        yield
        return
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def worker_main(
    worker_id: int,
    control: Connection,
    requests: RequestQueue,
    reply: Connection,
    baseline_requests: RequestQueue | None = None,
    quiet_boards: bool = True,
    progress: Any = None,
    parent_pid: int | None = None,
) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if parent_pid is not None:
        die_with_parent(parent_pid)
    import vantri_self_play as sp  # the extension, loaded in the worker only

    pipe = ReplyPipe(reply)
    if progress is not None:
        for queue in (requests, baseline_requests):
            if queue is not None:
                queue.watch(progress, worker_id)
    while True:
        try:
            order = control.recv()
        except (EOFError, OSError):
            return
        if order is None:
            return
        kind, config, game = order
        box = _ResultBox(kind)
        start = time.perf_counter()
        pipe.error = None
        try:
            if kind == TRAIN:
                rc = sp.play_training_game(worker_id, config, box, requests, pipe)
                result: Any = box.take()
            elif kind == RANDOM:
                rc = sp.play_test_against_random(worker_id, config, box, requests, pipe)
                result = box.take()
            else:
                with _stdout_to_devnull(quiet_boards):
                    result = sp.play_test_game(worker_id, config, box, requests, baseline_requests, pipe)
                rc = 0
        except Exception as exc:  # play_test_game reports a failed exchange so
            rc, result = 1, f"{type(exc).__name__}: {exc}"
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as exc:
            # The module's UnrecoverableError (a direct BaseException
            # subclass, not an attribute of the module): it ends the call, for
            # instance "NaN/Inf in UCB score" for a non-finite network output,
            # and unwinds all of that game's state. This game failed; the
            # worker plays on.
            rc, result = 1, f"{type(exc).__name__}: {exc}"
        seconds = time.perf_counter() - start
        box.take()
        if isinstance(pipe.error, ServerGone):
            # Not this game's fault: the parent hands it out again if the
            # run can go on; this worker has no server left to talk to.
            send(control, (SERVER_GONE, game, str(pipe.error), seconds))
            return
        if rc != 0 or result is None:
            if pipe.error is not None:
                detail = f"{type(pipe.error).__name__}: {pipe.error}"
            elif isinstance(result, str):
                detail = result
            else:
                detail = "the game stopped on an error (see the line above)"
            message: tuple[Any, ...] = (FAILED, game, detail, seconds)
        else:
            message = (DONE, game, result, seconds)
        if not send(control, message):
            return


def send(control: Connection, message: Any) -> bool:
    try:
        control.send(message)
        return True
    except (OSError, EOFError):
        return False
