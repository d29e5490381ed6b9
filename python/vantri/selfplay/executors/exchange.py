"""An executor over the exchange pool: worker processes that run the extension
module's three functions, one game at a time each, all asking one shared
inference server (two, against a baseline) for their evaluations
(``vantri.selfplay.exchange``).

A block goes to one worker, which plays its games one after the other; a run
hands out blocks of one game, so the workers stay busy to the end. What it
reports, and what it leaves to the run:

- a game whose evaluation the server could not give (an error reply), or
  that the module ended with ``UnrecoverableError``, is ``GameFailed``; the
  worker goes on;
- a worker process that dies is ``WorkerDied`` for its block, the game under
  way in ``lost()``; the worker is replaced (on one of the supervision's
  ``restarts`` spare reply pipes) only when the run starts a block again and
  no worker is free;
- a network call that fails is made again on the same batch by the server,
  each failure ``NetworkFailed(None)``; the server gives up after the
  supervision's ``network_failures`` in a row, and a dead server is
  ``NetworkFailed(None, final=True)`` once for every block: every worker has
  lost what it asks;
- while a worker's requests and the server's replies move, its block sends
  ``Progress``; a worker or server that stops moving leaves its block
  silent, which the run declares stalled.

The module draws its own random numbers, so the games are not deterministic.
"""

from __future__ import annotations

import collections
import itertools
import time
from dataclasses import dataclass, field
from multiprocessing.connection import wait
from typing import Any, Sequence

import numpy as np

from vantri.config import BASELINE_DIM, PLAYERS, GameConfig
from vantri.selfplay.summary import GroupSignalsIgnored
from vantri.selfplay.exchange.worker import BASELINE, DONE, RANDOM, SERVER_GONE, TRAIN, send
from vantri.selfplay.exchange.pool import Pool, PoolOptions, Worker
from vantri.selfplay.executor import (
    PROGRESS_SECONDS, Block, BlockEnded, GameDone, GameFailed, Message, ModuleEvaluation, NetworkFailed, Progress,
    SelfPlay, WorkerDied,
)  # fmt: skip
from vantri.selfplay.executor import Supervision

@dataclass
class ExchangeOptions:
    workers: int = 2
    start_method: str = "spawn"
    #: Largest batch the server evaluates, and how long it waits for more
    #: requests after the first of a batch.
    max_batch: int = 64
    batch_wait: float = 0.0
    #: Representation of the positions (``GameConfig.reps``) of the games.
    reps: int = 1
    quiet_boards: bool = True
    #: torch threads of each server (None: ``workers.DEFAULT_TORCH_THREADS``).
    server_threads: int | None = None
    load_timeout: float = 120.0


@dataclass
class _Block:
    block: Block
    #: The block's games not handed to its worker yet.
    pending: collections.deque = field(default_factory=collections.deque)
    worker: Worker | None = None
    game: int | None = None  # the game under way
    #: (requests, replies) when the block last reported Progress, and when.
    seen: tuple[int, int] = (-1, -1)
    said: float = 0.0
    ended: bool = False
    #: Whether a game of the block failed (see ``_next_game``).
    failed: bool = False


def _kind(block: Block, baseline: bool) -> tuple[str, GameConfig]:
    play = block.play
    if isinstance(play, SelfPlay):
        return TRAIN, play.config
    assert isinstance(play, ModuleEvaluation)
    return (BASELINE, GameConfig(dim=BASELINE_DIM)) if baseline else (RANDOM, GameConfig(dim=play.dim))


def _evaluation_row(worker: int, share: float) -> dict[str, np.ndarray]:
    """An evaluation game as a record row: the module tells seat 0's share
    only (and no moves); the other seats split the rest evenly."""
    payoff = np.full(PLAYERS, (1.0 - share) / (PLAYERS - 1), dtype=np.float32)
    payoff[0] = share
    return {"worker_id": np.int32(worker), "moves": np.zeros((0, 2), np.int16), "payoff": payoff}


class ExchangeExecutor:
    """``workers`` worker processes and their inference server(s)."""

    plays = (SelfPlay, ModuleEvaluation)
    deterministic = False

    def __init__(self, options: ExchangeOptions | None = None) -> None:
        self.options = options or ExchangeOptions()
        if self.options.workers < 1:
            raise ValueError("at least one worker is needed")
        self.capacity = self.options.workers
        self.pool: Pool | None = None
        self.supervision = Supervision()
        self._blocks: dict[int, _Block] = {}
        self._queue: collections.deque[int] = collections.deque()  # blocks waiting for a free worker
        self._handles = itertools.count()
        self._busy: dict[int, int] = {}  # worker index -> handle of the block it plays
        self._messages: list[Message] = []
        self._lost: list[int] = []
        self._draining = False
        self._failure: str | None = None
        self._stats = (0.0, 0.0)  # the model server's requests and batches reported so far
        self._baseline = False

    # -- the seam

    def open(self, networks: Sequence[Any], dim: int, supervision: Supervision) -> None:
        """``networks``: the evaluated network, and for evaluation games
        against a baseline the baseline (``None`` or absent: random players)."""
        self.supervision = supervision
        o = self.options
        self._baseline = len(networks) > 1 and networks[1] is not None
        self.pool = Pool(PoolOptions(
            dim=BASELINE_DIM if self._baseline else dim, workers=o.workers, network=networks[0],
            baseline=networks[1] if self._baseline else None, reps=o.reps, start_method=o.start_method,
            max_batch=o.max_batch, max_wait=o.batch_wait, quiet_boards=o.quiet_boards, server_threads=o.server_threads,
            load_timeout=o.load_timeout, spares=supervision.restarts, network_failures=supervision.network_failures,
        ))  # fmt: skip
        with GroupSignalsIgnored():
            self.pool.start()

    def start(self, block: Block) -> int:
        if not isinstance(block.play, self.plays):
            raise ValueError(f"the exchange executor does not play {type(block.play).__name__} games")
        if isinstance(block.play, SelfPlay) and block.play.config.reps != self.options.reps:
            raise ValueError(f"the exchange was opened for representation {self.options.reps}, not {block.play.config.reps}")
        if isinstance(block.play, SelfPlay) and block.play.config.forced_moves:
            # The module searches every move: its records would say nothing
            # is forced while the configuration asked for forced moves.
            raise ValueError("forced moves are played by the batched engine only, not by the exchange")
        if isinstance(block.play, SelfPlay) and block.play.config.full_search_share < 1:
            # Likewise every move of the module is a full search.
            raise ValueError("playout caps are played by the batched engine only, not by the exchange")
        if isinstance(block.play, SelfPlay) and _root_options(block.play.config):
            # The module's root is PUCT as it always was.
            raise ValueError("Gumbel search and the PUCT root options are played by the batched engine only, not by the exchange")
        handle = next(self._handles)
        b = self._blocks[handle] = _Block(block, collections.deque(() if self._draining else block.numbers))
        if self._failure is not None:
            b.ended = True
            self._messages.append(NetworkFailed(handle, self._failure, final=True))
            return handle
        self._queue.append(handle)
        self._hand_out()
        return handle

    def poll(self, timeout: float) -> list[Message]:
        pool = self.pool
        if pool is not None and self._failure is None and not self._messages:
            waitables: dict[Any, tuple[str, Any]] = {}
            for w in pool.workers:
                if w.alive:
                    waitables[w.control] = ("control", w)
                    waitables[w.process.sentinel] = ("exit", w)
            for s in pool.servers:
                waitables[s.process.sentinel] = ("server", s)
            for obj in wait(list(waitables), timeout=max(0.0, timeout)):
                what, who = waitables[obj]
                if what == "control" and who.alive:
                    if not self._read(who):
                        self._reap(who)
                elif what == "exit" and who.alive:
                    self._reap(who)
                elif what == "server":
                    self._server_gone(pool.server_failure(settle=0.0))
            if self._failure is None:
                self._messages += [NetworkFailed(None, text) for text in pool.server_notes()]
            self._hand_out()
            self._progress()
        out, self._messages = self._messages, []
        return out

    def drain(self) -> None:
        self._draining = True
        for handle, b in self._blocks.items():
            b.pending.clear()
            if b.game is None and not b.ended:
                self._end(handle, BlockEnded(handle))
        self._queue.clear()

    def lost(self) -> list[int]:
        out, self._lost = sorted(self._lost), []
        return out

    def close(self) -> None:
        for handle, b in self._blocks.items():
            if not b.ended and b.game is not None:
                self._lost.append(b.game)
            b.ended = True
        self._queue.clear()
        self._busy.clear()
        if self.pool is not None:
            # Games under way are given up, and the workers ignore SIGTERM:
            # end them at once.
            for w in self.pool.workers:
                if w.process.is_alive():
                    w.process.kill()
            self.pool.shutdown(graceful=False)
            self.pool = None

    # -- figures beyond the messages

    def server_stats(self) -> list[dict[str, float]]:
        return self.pool.server_stats() if self.pool is not None else []

    # -- handing out games

    def _hand_out(self) -> None:
        pool = self.pool
        if pool is None or self._failure is not None:
            return
        while self._queue:
            free = [w for w in pool.workers if w.alive and not w.retired and w.index not in self._busy]
            if not free:
                live = sum(1 for w in pool.workers if w.alive)
                if live >= self.capacity or not pool.can_replace():
                    return
                with GroupSignalsIgnored():
                    free = [pool.replace_worker()]
            handle = self._queue.popleft()
            self._busy[free[0].index] = handle
            self._blocks[handle].worker = free[0]
            self._next_game(handle)

    def _next_game(self, handle: int) -> None:
        b = self._blocks[handle]
        w = b.worker
        assert w is not None
        if not b.pending:
            b.game = None
            del self._busy[w.index]
            self._flush_progress(handle)
            if b.failed and self._failure is None:
                # A server that gave up breaks its workers' pipes as it
                # exits, and the module reports that as its games failing:
                # the last block can end on those failures before the
                # server's exit shows. Wait a moment for it, so that the run
                # ends with the server's reason, not as if only games failed.
                pool = self.pool
                assert pool is not None
                self._server_gone(pool.server_failure(settle=0.5))
            self._end(handle, BlockEnded(handle))
            return
        b.game = b.pending.popleft()
        kind, config = _kind(b.block, self._baseline)
        send(w.control, (kind, config, b.game))  # a worker gone shows on its sentinel, and the game with it

    def _end(self, handle: int, message: Message) -> None:
        self._blocks[handle].ended = True
        self._messages.append(message)

    # -- what the processes say

    def _read(self, w: Worker) -> bool:
        """Handles one message of a worker; False at end-of-file."""
        try:
            kind, game, result, _ = w.control.recv()
        except (EOFError, OSError):
            return False
        handle = self._busy.get(w.index)
        if kind == SERVER_GONE:
            # The worker exits now; its game, not at fault, was cut short.
            w.retired = True
            pool = self.pool
            assert pool is not None
            self._server_gone(pool.server_failure(settle=5.0) or f"worker {w.index} lost its inference server ({result})")
            return True
        if handle is None:
            return True
        b = self._blocks[handle]
        b.game = None
        if kind == DONE:
            row = result if isinstance(result, dict) else _evaluation_row(w.index, float(result))
            self._messages.append(GameDone(handle, game, row, b.block.seat_of(game)))
        else:
            b.failed = True
            self._messages.append(GameFailed(handle, w.index, game, str(result)))
        self._next_game(handle)
        return True

    def _reap(self, w: Worker) -> None:
        if not w.alive:
            return
        try:  # a last message may still be in the pipe ahead of the exit
            while w.alive and w.control.poll(0) and self._read(w):
                pass
        except (EOFError, OSError):
            pass
        w.process.join(1.0)
        w.alive = False
        w.control.close()
        handle = self._busy.pop(w.index, None)
        if handle is None:
            return
        b = self._blocks[handle]
        if b.game is not None:
            self._lost.append(b.game)
            b.game = None
        b.pending.clear()
        self._end(handle, WorkerDied(handle, w.index, f"exit code {w.process.exitcode}"))

    def _server_gone(self, text: str | None) -> None:
        if text is None or self._failure is not None:
            return
        self._failure = text
        for handle, b in self._blocks.items():
            if b.ended:
                continue
            if b.game is not None:
                self._lost.append(b.game)
                b.game = None
            b.pending.clear()
            b.ended = True
        self._queue.clear()
        self._busy.clear()
        self._messages.append(NetworkFailed(None, text, final=True))

    def _progress(self) -> None:
        """Progress of every block whose worker's exchange moved since its
        last report; the server's figures go with the first of them."""
        pool = self.pool
        assert pool is not None
        now = time.monotonic()
        counts = self._server_counts()
        delta = (int(counts[0] - self._stats[0]), int(counts[1] - self._stats[1]))
        for handle, b in self._blocks.items():
            if b.ended or b.worker is None or b.game is None or now - b.said < PROGRESS_SECONDS / 2:
                continue
            seen = pool.exchanges(b.worker)
            if seen == b.seen:
                continue
            b.seen, b.said = seen, now
            self._messages.append(Progress(handle, delta[0], delta[1], 0))
            self._stats, delta = counts, (0, 0)

    def _flush_progress(self, handle: int) -> None:
        """The server's figures not reported yet, with a block that ends."""
        counts = self._server_counts()
        if counts != self._stats:
            self._messages.append(Progress(handle, int(counts[0] - self._stats[0]), int(counts[1] - self._stats[1]), 0))
            self._stats = counts

    def _server_counts(self) -> tuple[float, float]:
        stats = self.pool.server_stats() if self.pool is not None else []
        return (stats[0]["requests"], stats[0]["batches"]) if stats else self._stats


def _root_options(config: Any) -> bool:
    """Whether ``config`` asks for a root search the module does not play."""
    return bool(config.gumbel or config.root_first_visit or config.random_ties or config.dirichlet_total > 0)
