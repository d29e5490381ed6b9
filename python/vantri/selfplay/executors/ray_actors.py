"""An executor on a Ray cluster: actors, each with its own `SelfPlayBatch`
and its own copy of the network, play the run's blocks of self-play games;
the driver writes the records (and, for ``vantri train``, trains).

The layout is that of the engine processes (``vantri.selfplay.executors.processes``)
spread over machines: an actor reserves a number of cores (``cpus``), plays many games at
once on them, and evaluates their leaves with its own network, so nothing
crosses the network per simulation. What does cross it:

- the network, once per run or generation: a built-in's name ("heuristic") or the bytes
  of a checkpoint, put into Ray's object store once (``ray.put``) and handed
  to every actor by reference, so that each node fetches it once;
- finished games, packed as record arrays, in batches: the driver keeps two
  calls of ``step`` in flight per actor (so that an actor never waits for the
  driver), and each call plays for about ``step_seconds`` and returns what
  finished meanwhile.

An actor that is lost (killed, its node gone, unreachable) is reported as
``WorkerDied`` for each of its blocks, and killed for good so that it cannot
play on beside its replacement; blocks started again go to the actors that
are left. Whether that happens, and how often, is the run's supervision
(``Supervision.restarts``), as are network failures and stalls: an actor
silent for the stall time leaves its blocks without ``Progress``. Ray is
imported only when a Ray run starts (``ray_cluster``): the rest of the
package works without it.
"""

from __future__ import annotations

import collections
import itertools
import time
from dataclasses import dataclass, field
from typing import Any, Sequence


from vantri.selfplay.executor import Block, BlockEnded, GameDone, GameFailed, Message, NetworkFailed, Progress, SelfPlay, WorkerDied
from vantri.selfplay.executors.ray_cluster import RayOptions, connect, kill, load_network, start_actors
from vantri.selfplay.executor import Supervision

#: Calls of ``step`` kept in flight per actor: one runs while the driver
#: handles the other's result, so the actor's cores never wait for the driver.
STEP_DEPTH = 2


# --- the driver's side --------------------------------------------------------


@dataclass
class _Actor:
    index: int
    handle: Any
    node: str = ""
    pid: int = 0  # on its node
    alive: bool = True
    #: Its blocks not ended, in the order they were handed to it.
    blocks: list[int] = field(default_factory=list)
    #: Calls of step under way, oldest first.
    inflight: collections.deque = field(default_factory=collections.deque)
    #: The counters of its last step (evaluations, steps, simulations).
    counters: tuple[int, int, int] = (0, 0, 0)
    busy: float = 0.0  # seconds the actor spent playing, of span since its first step
    span: float = 0.0
    fresh: bool = True  # its next assignment starts a new run


@dataclass
class _Block:
    block: Block
    actor: int
    reported: set[int] = field(default_factory=set)
    started: int = 0  # games of the block started, in the order of its numbers


class RayExecutor:
    """The actors of one Ray run (a self-play run, or every generation of a
    training run)."""

    plays = (SelfPlay,)
    deterministic = True

    def __init__(self, options: RayOptions | None = None) -> None:
        self.options = options or RayOptions()
        self.ray: Any = None
        self.owned = False  # whether this executor started the Ray connection
        self.actors: list[_Actor] = []
        self.supervision = Supervision()
        #: Finished games by node.
        self.per_node: dict[str, int] = {}
        self.network_name = ""
        self._payload: Any = None
        self._blocks: dict[int, _Block] = {}
        self._handles = itertools.count()
        self._draining = False
        self._messages: list[Message] = []
        self._lost: list[int] = []

    @property
    def capacity(self) -> int:
        live = sum(1 for a in self.actors if a.alive)
        return live or self.options.actors or 1

    # -- the cluster
    def connect(self) -> None:
        """Connects (or starts a local cluster) and starts the actors;
        RayError otherwise. Once per executor: a training run keeps its
        actors from one generation's network to the next."""
        if any(a.alive for a in self.actors):
            return
        self.ray, self.owned = connect(self.options)
        try:
            self.actors = [_Actor(k, handle, node, pid) for k, (handle, node, pid) in enumerate(start_actors(self.ray, self.options))]
        except BaseException:
            self.close()
            raise

    # -- the seam

    def open(self, networks: Sequence[Any], dim: int, supervision: Supervision) -> None:
        """Connects and starts the actors (the first time), and has every
        actor build its copy of ``networks[0]``."""
        self.supervision = supervision
        self.connect()
        live = [a.handle for a in self.actors if a.alive]
        self._payload, self.network_name = load_network(self.ray, live, networks[0], dim, self.options.load_timeout)
        self._draining = False
        self.per_node = {}
        for a in self.actors:
            a.fresh = True  # the figures are this run's

    def start(self, block: Block) -> int:
        if not isinstance(block.play, SelfPlay):
            raise ValueError(f"the Ray executor plays self-play games only, not {type(block.play).__name__} games")
        handle = next(self._handles)
        live = [a for a in self.actors if a.alive]
        if not live:
            self._messages.append(WorkerDied(handle, -1, "no self-play actor is left"))
            return handle
        a = min(live, key=lambda x: len(x.blocks))  # ties: the first
        self._blocks[handle] = _Block(block, a.index)
        a.blocks.append(handle)
        o = self.options
        slots = max(1, min(o.slots, block.count))
        a.handle.assign.remote(block.play.config.to_dict(), [(handle, block.numbers, block.seed)], slots, a.index,
                               self.supervision.network_failures, a.fresh)  # fmt: skip
        a.fresh = False
        return handle

    def poll(self, timeout: float) -> list[Message]:
        """Keeps two calls of step in flight on every actor with blocks, and
        handles the results that arrive within ``timeout`` seconds."""
        ray, o = self.ray, self.options
        if ray is not None and not self._messages:
            live = [a for a in self.actors if a.alive]
            for a in live:
                while a.blocks and len(a.inflight) < STEP_DEPTH:
                    a.inflight.append(a.handle.step.remote(self._draining, o.step_seconds))
            heads = {a.inflight[0]: a for a in live if a.inflight}
            if heads:
                ready, _ = ray.wait(list(heads), num_returns=1, timeout=max(0.0, timeout))
                if ready:  # and whatever else is ready by now
                    ready, _ = ray.wait(list(heads), num_returns=len(heads), timeout=0)
                for ref in ready:
                    a = heads[ref]
                    a.inflight.popleft()
                    try:
                        result = ray.get(ref)
                    except Exception as exc:  # the actor died, its node is gone, or it cannot be reached
                        self._lose(a, exc)
                        continue
                    self._handle(a, result)
            elif timeout > 0:
                time.sleep(min(timeout, 0.05))  # nothing playing: nothing to wait for
        out, self._messages = self._messages, []
        return out

    def drain(self) -> None:
        self._draining = True

    def lost(self) -> list[int]:
        out, self._lost = sorted(self._lost), []
        return out

    def release(self) -> None:
        """Gives up the blocks under way (see ``lost``) and keeps the actors,
        for the next run: their calls in flight finish on their own, and the
        next ``open`` starts them afresh."""
        for a in self.actors:
            for handle in a.blocks:
                self._give_up(handle)
            a.blocks = []
            a.inflight.clear()

    def close(self) -> None:
        self.release()
        ray = self.ray
        if ray is None:
            return
        live = [a.handle for a in self.actors if a.alive]
        kill(ray, live, self.options.cpus)
        for a in self.actors:  # kept for their figures
            a.alive = False
        self._payload = None
        if self.owned and ray.is_initialized():
            ray.shutdown()
        self.owned = False
        self.ray = None

    # -- what the actors say

    def _handle(self, a: _Actor, r: dict[str, Any]) -> None:
        a.busy, a.span = r["busy"], r["span"]
        before, a.counters = a.counters, (r["evaluations"], r["steps"], r["simulations"])
        if a.counters < before:  # a fresh run began on the actor
            before = (0, 0, 0)
        for handle, n, row in r["done"]:
            if self._report(handle, n):
                self.per_node[a.node] = self.per_node.get(a.node, 0) + 1
                self._messages.append(GameDone(handle, n, row, None, a.node))
        for handle, n, reason in r["failed"]:
            if self._report(handle, n):
                self._messages.append(GameFailed(handle, a.index, n, reason))
        if r["current"] is not None and r["current"][0] in self._blocks:
            self._blocks[r["current"][0]].started = r["current"][1]
        # The work goes with the block under way; the others waiting on the
        # actor are heard from too, so that none passes for stalled.
        delta = [now - then for now, then in zip(a.counters, before)]
        for handle in a.blocks:
            self._messages.append(Progress(handle, *delta))
            delta = [0, 0, 0]
        text = r["network_error"]
        if text is not None and not r["gave_up"]:
            current = r["current"][0] if r["current"] is not None else None
            self._messages.append(NetworkFailed(current, f"actor {a.index} on {a.node}: {text}"))
        for handle in r["gave_up"]:
            self._give_up(handle)
            self._remove(a, handle)
            self._messages.append(NetworkFailed(handle, f"actor {a.index} on {a.node}: {text}", final=True))
        for handle in r["ended"]:
            if handle in a.blocks:
                self._remove(a, handle)
                self._messages.append(BlockEnded(handle))

    def _report(self, handle: int, n: int) -> bool:
        b = self._blocks.get(handle)
        if b is None or n in b.reported:
            return False
        b.reported.add(n)
        return True

    def _lose(self, a: _Actor, exc: BaseException) -> None:
        """An actor gone: each of its blocks ends with WorkerDied."""
        a.alive = False
        a.inflight.clear()
        kill(self.ray, [a.handle])  # one that is only unreachable must not play on beside its replacement
        for handle in list(a.blocks):
            self._give_up(handle)
            self._messages.append(WorkerDied(handle, a.index, f"actor {a.index} on {a.node} was lost ({type(exc).__name__})"))
        a.blocks = []

    def _give_up(self, handle: int) -> None:
        """The block's games under way (started, not reported) go to lost()."""
        b = self._blocks.pop(handle, None)
        if b is not None:
            self._lost += [n for n in b.block.numbers[: b.started] if n not in b.reported]

    def _remove(self, a: _Actor, handle: int) -> None:
        if handle in a.blocks:
            a.blocks.remove(handle)
        self._blocks.pop(handle, None)

    # -- figures
    def busy_share(self) -> float:
        """The share of the actors' time since their first step spent
        playing (1.0: the calls through Ray cost them nothing)."""
        live = [a for a in self.actors if a.span > 0]
        return sum(a.busy for a in live) / sum(a.span for a in live) if live else 0.0
