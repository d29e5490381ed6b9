"""An executor that plays its blocks in threads of this process.

Each block is a *lane*: a thread driving one engine (``SelfPlayBatch``,
``ArenaBatch``) or one set of greedy games (``GreedyGames``), calling the
networks itself. Two lanes side by side keep the cores busy: the engine
releases the interpreter lock while it searches and torch while it computes,
so one lane's search runs while the other's positions are with the network.
Each lane's games depend on its block alone (see the executor contract), not
on the threads' timing.

The networks are the caller's objects (or loaded here from a spec), shared
by the lanes; good for the training loop, tests and tiny runs. The lanes are
the only threads it starts, and ``close`` joins them: a lane stops between
two steps, so a network call that never returns holds ``close`` up.
"""

from __future__ import annotations

import itertools
import queue
import threading
from typing import Any, Sequence

from vantri.nets.networks import load_network
from vantri.selfplay.executor import Block, GreedyArena, Message, SearchArena, SelfPlay
from vantri.selfplay.executors.lanes import play_block
from vantri.selfplay.executor import Supervision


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
