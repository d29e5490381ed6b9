"""A lane: one block of games played in one thread, the networks called
from it. The threads executor runs lanes in threads of this process, the
processes executor one lane at a time in each engine process; the loop that
plays a block, retries a failing network and reports is this one for both,
and the engine process's own loop (``engine_main``: load the networks, play
the blocks it is sent) is here too, beside the lane it drives, so that the
callbacks a lane calls are its own side's and the executors only send
orders and read messages.
"""

from __future__ import annotations

import itertools
import queue
import signal
import threading
import time
from multiprocessing.connection import Connection
from typing import Any, Callable, Sequence

import numpy as np

from vantri.config import PLAYERS
from vantri.engine.batch import ArenaBatch, GreedyGames, SelfPlayBatch
from vantri.nets.backend import tune_allocator
from vantri.nets.backend import set_threads
from vantri.nets.networks import load_network, uses_torch
from vantri.records import pack_game
from vantri.selfplay.executor import (
    PROGRESS_SECONDS,
    Block,
    BlockEnded,
    GameDone,
    GameFailed,
    GreedyArena,
    Message,
    NetworkFailed,
    Progress,
    SearchArena,
    SelfPlay,
    Supervision,
    WorkerDied,
)  # fmt: skip
from vantri.selfplay.summary import die_with_parent

#: torch threads of each engine process unless told otherwise.
DEFAULT_TORCH_THREADS = 1


class NetworkFailure(Exception):
    """A network call (or handing its reply in) failed; the lane's games are
    as they were before the step."""


class BatchLane:
    """Self-play or search-arena games on one engine."""

    def __init__(self, block: Block, networks: Sequence[Any], slots: int, threads: int, arena_batch: Any = None) -> None:
        play = block.play
        games = max(1, min(slots, block.count))
        if isinstance(play, SelfPlay):
            self.batch: Any = SelfPlayBatch(play.config, games=games, total=block.count, threads=threads, seed=block.seed,
                                            numbers=block.numbers)  # fmt: skip
        else:
            starts = {"starts": [play.starts[n] for n in block.numbers]} if play.starts else {}
            self.batch = (arena_batch or ArenaBatch)(play.config, games=games, total=block.count, seats=[play.seats[n] for n in block.numbers],
                                    threads=threads, seed=block.seed, numbers=block.numbers, **starts)  # fmt: skip
        self.arena = not isinstance(play, SelfPlay)
        self.networks = networks
        self.cells = self.batch.dim * self.batch.dim
        self.batches = 0

    @property
    def done(self) -> bool:
        return self.batch.done

    def stop_starting(self) -> None:
        self.batch.stop_starting()

    def counters(self) -> tuple[int, int, int]:
        return self.batch.evaluations, self.batches, self.batch.simulations

    def step(self) -> tuple[list[tuple[int, Any]], list[tuple[int, str]]]:
        x = self.batch.positions()
        try:
            if self.arena:
                owners = self.batch.networks()
                policy = np.zeros((len(x), self.cells), np.float32)
                values = np.zeros((len(x), PLAYERS), np.float32)
                for net in np.unique(owners):
                    rows = np.flatnonzero(owners == net)
                    p, v = self.networks[int(net)](x[rows])
                    policy[rows] = np.asarray(p, dtype=np.float32)
                    values[rows] = np.asarray(v, dtype=np.float32)
            elif len(x):
                p, v = self.networks[0](x)
                policy, values = np.asarray(p, dtype=np.float32), np.asarray(v, dtype=np.float32)
            else:
                policy, values = np.zeros((0, self.cells), np.float32), np.zeros((0, PLAYERS), np.float32)
            self.batch.evaluate(policy, values)
        except Exception as exc:
            raise NetworkFailure(f"the network failed on {len(x)} positions: {type(exc).__name__}: {exc}") from exc
        if len(x):
            self.batches += 1
        return self.batch.finished_games(), self.batch.failures()


class GreedyLane:
    def __init__(self, block: Block, networks: Sequence[Any], slots: int, threads: int, arena_batch: Any = None) -> None:
        play = block.play
        assert isinstance(play, GreedyArena)
        self.games = GreedyGames(networks, play.seats, block.numbers, play.dim, block.seed, play.opening_moves, slots, play.encoding)

    @property
    def done(self) -> bool:
        return self.games.done

    def stop_starting(self) -> None:
        self.games.stop_starting()

    def counters(self) -> tuple[int, int, int]:
        return self.games.evaluations, self.games.batches, 0

    def step(self) -> tuple[list[tuple[int, Any]], list[tuple[int, str]]]:
        try:
            # Games played here in Python are packed at their producer, as
            # the engine packs its own.
            return [(n, pack_game((0, record))) for n, record in self.games.step()], []
        except Exception as exc:
            raise NetworkFailure(f"the network failed: {type(exc).__name__}: {exc}") from exc


def make_lane(block: Block, networks: Sequence[Any], slots: int, threads: int, arena_batch: Any = None) -> Any:
    """The lane for the block's kind of play; ``arena_batch`` stands in for
    ``ArenaBatch`` (a test's scripted engine)."""
    maker = GreedyLane if isinstance(block.play, GreedyArena) else BatchLane
    return maker(block, networks, slots, threads, arena_batch)


def started(lane: Any, block: Block) -> int:
    """How many of the block's games the lane has started (they start in
    the block's order)."""
    if lane is None:
        return 0
    return lane.batch.started if isinstance(lane, BatchLane) else block.count - len(lane.games.queue)


def play_block(
    handle: int,
    worker: int,
    block: Block,
    networks: Sequence[Any],
    slots: int,
    threads: int,
    network_failures: int,
    emit: Callable[[Message], None],
    closing: Callable[[], bool],
    draining: Callable[[], bool],
    give_up: Callable[[list[int]], None],
    on_started: Callable[[int], None] = lambda count: None,
    arena_batch: Any = None,
) -> None:
    """Plays ``block`` to its end (or, once ``draining()``, the games it has
    started), reporting through ``emit`` as the executor contract says. When
    it stops early (``closing()`` became true, the network failed
    ``network_failures`` times in a row, the engine itself raised: reported
    as ``WorkerDied``) it hands the games under way and not reported to
    ``give_up`` first, before its last message."""
    reported: set[int] = set()
    lane: Any = None
    sent = (0, 0, 0)
    last = time.monotonic()

    def progress() -> None:
        nonlocal sent, last
        now = lane.counters()
        emit(Progress(handle, now[0] - sent[0], now[1] - sent[1], now[2] - sent[2]))
        sent, last = now, time.monotonic()

    def under_way() -> list[int]:
        return [n for n in block.numbers[: started(lane, block)] if n not in reported]

    try:
        lane = make_lane(block, networks, slots, threads, arena_batch)
        failures = 0
        drained = False
        told = 0
        while not lane.done:
            count = started(lane, block)
            if count != told:  # before the step's messages, so that a death after them finds it
                on_started(count)
                told = count
            if closing():
                give_up(under_way())
                return
            if draining() and not drained:
                lane.stop_starting()
                drained = True
            try:
                finished, failed = lane.step()
                failures = 0
            except NetworkFailure as exc:
                failures += 1
                if failures >= network_failures:
                    give_up(under_way())
                    emit(NetworkFailed(handle, f"worker {worker}: {exc} ({failures} times in a row)", final=True))
                    return
                emit(NetworkFailed(handle, f"worker {worker}: {exc}"))
                continue
            if finished:
                # The work goes out before the games it played, so that a
                # run stopped at once still counts every evaluation of the
                # games it kept (the figures that follow them may never be
                # read).
                progress()
            for n, row in finished:
                reported.add(int(n))
                row["worker_id"] = np.int32(worker)
                emit(GameDone(handle, int(n), row, block.seat_of(int(n))))
            for n, reason in failed:
                reported.add(int(n))
                emit(GameFailed(handle, worker, int(n), reason))
            if time.monotonic() - last >= PROGRESS_SECONDS:
                progress()
        progress()
        emit(BlockEnded(handle))
    except BaseException as exc:  # the engine itself broke: as a worker that died
        give_up(under_way())
        emit(WorkerDied(handle, worker, f"{type(exc).__name__}: {exc}"))


# --- the engine process ----------------------------------------------------------


def _load(networks: Sequence[Any], dim: int, torch_threads: int | None) -> list[Any]:
    set_threads(torch_threads or DEFAULT_TORCH_THREADS)  # for ONNX Runtime's sessions
    if any(uses_torch(n) for n in networks):
        import torch

        torch.set_num_threads(torch_threads or DEFAULT_TORCH_THREADS)
    return [None if n is None else load_network(n, dim) for n in networks]


def engine_main(networks: Sequence[Any], dim: int, torch_threads: int | None, network_failures: int, index: int,
                control: Connection, ready: Connection, parent_pid: int) -> None:
    """Entry point of an engine process: loads the networks, then plays the
    blocks it is sent, sending back the executor's messages and, before
    each ``Progress``, ("started", count). Between blocks it may be told to
    load other networks (("load", networks, dim, network_failures), answered
    ("loaded", name) or ("error", text)), for the next run of a kept
    executor."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)
    die_with_parent(parent_pid)
    tune_allocator()  # before the network's first buffers are taken
    try:
        nets = _load(networks, dim, torch_threads)
    except Exception as exc:
        ready.send(("error", f"{type(exc).__name__}: {exc}"))
        return
    ready.send(("ready", getattr(nets[0], "name", str(networks[0]))))
    ready.close()
    state = {"drain": False, "gone": False}

    def send(message: Any) -> None:
        if state["gone"]:
            return
        try:
            control.send(message)
        except (BrokenPipeError, EOFError, OSError):
            state["gone"] = True

    def orders() -> None:
        try:
            while control.poll():
                order = control.recv()
                if order == "drain":
                    state["drain"] = True
        except (EOFError, OSError):
            state["gone"] = True

    def closing() -> bool:
        orders()
        return state["gone"]

    while not state["gone"]:
        try:
            order = control.recv()
        except (EOFError, OSError):
            return
        if order == "drain":
            state["drain"] = True
        elif order[0] == "load":
            _, networks, dim, network_failures = order
            state["drain"] = False
            nets = []  # the old copies go before the new ones come
            try:
                nets = _load(networks, dim, torch_threads)
            except Exception as exc:
                send(("error", f"{type(exc).__name__}: {exc}"))
                continue
            send(("loaded", getattr(nets[0], "name", str(networks[0]))))
        elif order[0] == "play":
            _, handle, block, slots, threads = order
            play_block(handle, index, block, nets, slots, threads, network_failures, send, closing, lambda: state["drain"],
                       lambda games: send(("lost", handle, games)), lambda count: send(("started", handle, count)))  # fmt: skip


# An executor that plays its blocks in threads of this process.
#
# Each block is a *lane*: a thread driving one engine (``SelfPlayBatch``,
# ``ArenaBatch``) or one set of greedy games (``GreedyGames``), calling the
# networks itself. Two lanes side by side keep the cores busy: the engine
# releases the interpreter lock while it searches and torch while it computes,
# so one lane's search runs while the other's positions are with the network.
# Each lane's games depend on its block alone (see the executor contract), not
# on the threads' timing.
#
# The networks are the caller's objects (or loaded here from a spec), shared
# by the lanes; good for the training loop, tests and tiny runs. The lanes are
# the only threads it starts, and ``close`` joins them: a lane stops between
# two steps, so a network call that never returns holds ``close`` up.
class ThreadsExecutor:
    """``lanes`` blocks at once, each on an engine with ``slots`` games at a
    time and ``search_threads`` search threads (greedy games: ``slots`` at a
    time); ``arena_batch`` stands in for the engine's ``ArenaBatch``."""

    plays = (SelfPlay, SearchArena, GreedyArena)
    deterministic = True

    def __init__(self, lanes: int = 2, slots: int = 64, search_threads: int = 1, arena_batch: Any = None) -> None:
        if lanes < 1 or slots < 1 or search_threads < 1:
            raise ValueError("lanes, games at once and search threads must be at least 1")
        self.capacity = lanes
        self.slots = slots
        self.search_threads = search_threads
        self.arena_batch = arena_batch
        self.networks: list[Any] = []
        self.supervision = Supervision()
        self._messages: queue.Queue[Message] = queue.Queue()
        self._threads: dict[int, threading.Thread] = {}
        self._handles = itertools.count()
        self._draining = threading.Event()
        self._closing = threading.Event()
        #: the lanes hand in the games they give up here (a queue, not a
        #: method of this side: a lane calls nothing of the executor's)
        self._lost: queue.SimpleQueue[list[int]] = queue.SimpleQueue()

    def open(self, networks: Sequence[Any], dim: int, supervision: Supervision) -> None:
        self.supervision = supervision
        self.networks = [n if n is None or callable(n) else load_network(n, dim) for n in networks]

    def start(self, block: Block) -> int:
        if not isinstance(block.play, self.plays):
            raise ValueError(f"the threads executor does not play {type(block.play).__name__} games")
        handle = next(self._handles)
        thread = threading.Thread(target=self._lane, args=(handle, block), name=f"vantri-lane-{handle}", daemon=True)
        self._threads[handle] = thread
        thread.start()
        return handle

    def poll(self, timeout: float) -> list[Message]:
        out: list[Message] = []
        try:
            out.append(self._messages.get(timeout=max(0.0, timeout)))
            while True:
                out.append(self._messages.get_nowait())
        except queue.Empty:
            pass
        for handle in [h for h, t in self._threads.items() if not t.is_alive()]:
            del self._threads[handle]
        return out

    def drain(self) -> None:
        self._draining.set()

    def lost(self) -> list[int]:
        out: list[int] = []
        while True:
            try:
                out.extend(self._lost.get_nowait())
            except queue.Empty:
                return sorted(out)

    def close(self) -> None:
        self._closing.set()
        for thread in list(self._threads.values()):
            thread.join()
        self._threads.clear()

    def _lane(self, handle: int, block: Block) -> None:
        play_block(handle, handle, block, self.networks, self.slots, self.search_threads, self.supervision.network_failures,
                   self._messages.put, self._closing.is_set, self._draining.is_set, self._lost.put,
                   arena_batch=self.arena_batch)  # fmt: skip
