"""The Ray actor of a self-play run: plays blocks of games on one
`SelfPlayBatch` at a time with its own copy of the network, and the network
payload it builds that copy from.

This module imports without Ray: ``ray.remote`` is applied to `SelfPlayActor`
by the driver (``vantri.selfplay.executors.ray_actors``) when a run starts.
An actor decides nothing about failures on its own: a network call that
raises leaves the positions waiting unchanged and is reported; the actor
tries again until the run's supervision says it has failed too often in a
row (``Supervision.network_failures``, handed over with the blocks).
"""

from __future__ import annotations

import collections
import os
import signal
import tempfile
import time
from typing import Any

import numpy as np

from vantri.config import GameConfig
from vantri.engine.batch import SelfPlayBatch
from vantri.nets.backend import set_threads
from vantri.nets.backend import tune_allocator
from vantri.nets.networks import NetworkSpec, load_network
from vantri.records import pack_game

# --- the network payload ------------------------------------------------------


def network_payload(network: Any) -> tuple[Any, ...]:
    """What the actors are sent to build their network from: a built-in's
    name, a file's bytes (a checkpoint, or a factory's .py file: workers on
    other machines do not share this one's files), a module:factory the
    workers import, or a callable (pickled by Ray)."""
    s = NetworkSpec.parse(network)
    if s.kind == "builtin":
        return ("builtin", s.text)
    if s.kind == "callable":
        return ("callable", s.value)
    if s.kind == "factory" and not os.path.isfile(s.target):
        return ("factory", s.text)
    path = s.target
    with open(path, "rb") as f:
        data = f.read()
    return ("file", os.path.basename(path), data, s.attr if s.kind == "factory" else "")


def _load_payload(payload: tuple[Any, ...], dim: int, folder: str) -> Any:
    kind = payload[0]
    if kind == "callable":
        return payload[1]
    if kind in ("builtin", "factory"):
        return load_network(payload[1], dim)
    _, name, data, attr = payload
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return load_network(f"{path}:{attr}" if attr else path, dim)


# --- the actor ----------------------------------------------------------------


class SelfPlayActor:
    """Plays blocks of games on one `SelfPlayBatch` at a time with its own
    network. Ray runs it as an actor."""

    def __init__(self, search_threads: int, torch_threads: int) -> None:
        # The driver alone decides how a run stops (Ctrl-C reaches it and
        # drains the run); an actor on the driver's terminal ignores it.
        for signum in (signal.SIGINT, signal.SIGHUP):
            try:
                signal.signal(signum, signal.SIG_IGN)
            except ValueError:  # not the main thread: nothing to ignore
                pass
        # Before any network is built in this process (see tune_allocator).
        tune_allocator()
        self.search_threads = search_threads
        self.torch_threads = torch_threads
        self.network: Any = None
        self.config: Any = None
        self._reset()

    def _reset(self) -> None:
        #: Blocks to play: (handle, game numbers, seed), oldest first.
        self.queue: collections.deque[tuple[int, Any, int]] = collections.deque()
        self.batch: Any = None
        self.handle = -1  # the block on ``batch``
        self.worker = 0
        self.slots = 1
        self.network_failures = 3
        self.failures = 0  # network calls failed in a row
        self.draining = False
        self.totals = [0, 0, 0]  # evaluations, steps, simulations of retired batches
        self.steps = 0
        # Seconds spent playing in step, and since the first step began: the
        # rest is what the calls through Ray cost this actor's cores.
        self.busy = 0.0
        self.first_step: float | None = None

    def where(self) -> tuple[str, str, int]:
        """Its node's id and address, and its process id there."""
        import ray  # an actor runs under Ray; this module imports without it

        ctx = ray.get_runtime_context()
        return ctx.get_node_id(), ray.util.get_node_ip_address(), os.getpid()

    def load(self, payload: tuple[Any, ...], dim: int) -> str:
        """Builds the network (once per run or generation)."""
        set_threads(self.torch_threads)  # for ONNX Runtime's sessions
        if payload[0] == "file" and not payload[3] and NetworkSpec.parse(payload[1]).needs_torch:
            import torch  # optional: only a checkpoint needs it

            torch.set_num_threads(self.torch_threads)
        # The file is needed only while the network is built from it.
        with tempfile.TemporaryDirectory(prefix="vantri-actor-") as folder:
            self.network = _load_payload(payload, dim, folder)
        return str(getattr(self.network, "name", payload[1]))

    def assign(self, config: dict[str, Any], blocks: list[tuple[int, Any, int]], slots: int, worker: int,
               network_failures: int, fresh: bool = False) -> None:
        """Queues blocks of games (handle, game numbers, seed); the records
        go back with ``worker`` as worker id; the ``network_failures``-th
        network call failing in a row gives the actor's blocks up; ``fresh``
        starts a new run (the counters from 0)."""
        if fresh:
            self._reset()
        self.config = GameConfig(**config).validate()
        self.slots = slots
        self.worker = worker
        self.network_failures = network_failures
        self.queue.extend(blocks)

    def _counters(self) -> list[int]:
        b = self.batch
        now = [b.evaluations, 0, b.simulations] if b is not None else [0, 0, 0]
        return [self.totals[0] + now[0], self.steps, self.totals[2] + now[2]]

    def step(self, drain: bool, seconds: float) -> dict[str, Any]:
        """Plays for about ``seconds`` and returns what happened meanwhile. A
        network call that fails ends the step at once (``network_error``),
        its positions waiting for the next step; the ``network_failures``-th
        in a row gives up the blocks (``gave_up``)."""
        done: list[tuple[int, int, Any]] = []
        failed: list[tuple[int, int, str]] = []
        ended: list[int] = []
        gave_up: list[int] = []
        network_error: str | None = None
        if drain and not self.draining:
            self.draining = True
            ended += [h for h, _, _ in self.queue]  # never started: they end with nothing to report
            self.queue.clear()
            if self.batch is not None:
                self.batch.stop_starting()
        began = time.monotonic()
        if self.first_step is None:
            self.first_step = began
        deadline = began + seconds
        dim2 = self.config.dim**2 if self.config is not None else 0
        # A step that starts a block returns after the block's first network
        # call: the driver then knows which games are under way (the games
        # it counts as lost if the actor dies), not only once a whole step's
        # time has passed.
        began_block = False
        while True:
            if self.batch is None or self.batch.done:
                if self.batch is not None:
                    ended.append(self.handle)
                    c = self._counters()
                    self.totals = [c[0], 0, c[2]]
                    self.batch = None
                if not self.queue:
                    break
                self.handle, numbers, seed = self.queue.popleft()
                if self.draining:
                    ended.append(self.handle)
                    continue
                self.batch = SelfPlayBatch(self.config, games=max(1, min(self.slots, len(numbers))), total=len(numbers),
                                           threads=self.search_threads, seed=seed, numbers=numbers)  # fmt: skip
                began_block = True
                continue
            batch = self.batch
            x = batch.positions()
            try:
                if len(x):
                    policy, values = self.network(x)
                    policy = np.ascontiguousarray(policy, dtype=np.float32)
                    values = np.ascontiguousarray(values, dtype=np.float32)
                else:
                    policy, values = np.zeros((0, dim2), np.float32), np.zeros((0, 4), np.float32)
                batch.evaluate(policy, values)
                self.failures = 0
            except Exception as exc:
                self.failures += 1
                network_error = f"the network failed on {len(x)} positions: {type(exc).__name__}: {exc}"
                if self.failures >= self.network_failures:
                    network_error += f" ({self.failures} times in a row)"
                    gave_up = [self.handle] + [h for h, _, _ in self.queue]
                    self.queue.clear()
                break
            self.steps += 1
            for n, record in batch.finished(with_index=True):
                done.append((self.handle, int(n), pack_game((self.worker, record))))
            for n, reason in batch.failures():
                failed.append((self.handle, int(n), reason))
            if began_block or time.monotonic() >= deadline:
                break
        current = (self.handle, self.batch.started) if self.batch is not None else None
        if gave_up:
            self.batch = None
        evaluations, steps, simulations = self._counters()
        now = time.monotonic()
        self.busy += now - began
        return {
            "busy": self.busy, "span": now - self.first_step,
            "done": done, "failed": failed, "ended": ended, "gave_up": gave_up, "current": current,
            "network_error": network_error, "idle": self.batch is None and not self.queue,
            "evaluations": evaluations, "steps": steps, "simulations": simulations,
        }  # fmt: skip
