"""The Ray actor of a self-play run: plays blocks of games on one
`SelfPlayBatch` at a time with its own copy of the network, and the network
payload it builds that copy from.

This module imports without Ray: ``ray.remote`` is applied to `SelfPlayActor`
by the driver (``vantri.selfplay.executors.ray_actors``) when a run starts.
An actor decides nothing about failures: a network call that raises leaves
the positions waiting unchanged and is reported, and the driver's supervision
says whether the actor tries again.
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
from vantri.nets.networks import NetworkSpec, load_network
from vantri.records.chunks import pack_game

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
        self.search_threads = search_threads
        self.torch_threads = torch_threads
        self.network: Any = None
        self.config: Any = None
        self._reset()

    def _reset(self) -> None:
        self.queue: collections.deque[tuple[Any, int]] = collections.deque()
        self.batch: Any = None
        self.indices: Any = []
        self.worker = 0
        self.raw = False
        self.slots = 1
        self.draining = False
        self.totals = [0, 0, 0, 0]  # started, evaluations, steps, simulations of retired batches
        self.steps = 0
        # Seconds spent playing in step, and since the first step began: the
        # rest is what the calls through Ray cost this actor's cores.
        self.busy = 0.0
        self.first_step: float | None = None

    def where(self) -> tuple[str, str]:
        import ray  # an actor runs under Ray; this module imports without it

        ctx = ray.get_runtime_context()
        return ctx.get_node_id(), ray.util.get_node_ip_address()

    def load(self, payload: tuple[Any, ...], dim: int) -> str:
        """Builds the network (once per run or generation)."""
        if payload[0] == "file" and not payload[3]:
            import torch  # optional: only a checkpoint needs it

            torch.set_num_threads(self.torch_threads)
        # The file is needed only while the network is built from it.
        with tempfile.TemporaryDirectory(prefix="vantri-actor-") as folder:
            self.network = _load_payload(payload, dim, folder)
        return str(getattr(self.network, "name", payload[1]))

    def assign(self, config: dict[str, Any], blocks: list[tuple[Any, int]], slots: int, worker: int,
               raw: bool = False, fresh: bool = False) -> None:
        """Queues blocks of games (global indices, batch seed); the records
        go back packed with ``worker`` as worker id, or as they are with
        ``raw``; ``fresh`` starts a new run (the counters from 0)."""
        if fresh:
            self._reset()
        self.config = GameConfig(**config).validate()
        self.slots = slots
        self.worker = worker
        self.raw = raw
        self.queue.extend(blocks)

    def _counters(self) -> list[int]:
        b = self.batch
        now = [b.started, b.evaluations, 0, b.simulations] if b is not None else [0, 0, 0, 0]
        return [self.totals[i] + now[i] for i in range(4)]

    def step(self, drain: bool, seconds: float) -> dict[str, Any]:
        """Plays for about ``seconds`` and returns what happened meanwhile;
        a network call that fails ends the step at once (``network_error``),
        its positions waiting for the next step."""
        done: list[tuple[int, Any]] = []
        failed: list[tuple[int, str]] = []
        network_error: str | None = None
        if drain and not self.draining:
            self.draining = True
            self.queue.clear()
            if self.batch is not None:
                self.batch.stop_starting()
        began = time.monotonic()
        if self.first_step is None:
            self.first_step = began
        deadline = began + seconds
        dim2 = self.config.dim**2 if self.config is not None else 0
        while True:
            if self.batch is None or self.batch.done:
                if self.batch is not None:
                    c = self._counters()
                    self.totals = [c[0], c[1], 0, c[3]]
                    self.batch = None
                if not self.queue:
                    break
                games, seed = self.queue.popleft()
                self.indices = games
                self.batch = SelfPlayBatch(self.config, games=max(1, min(self.slots, len(games))), total=len(games),
                                           threads=self.search_threads, seed=seed)
                if self.draining:
                    self.batch.stop_starting()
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
            except Exception as exc:
                network_error = f"the network failed on {len(x)} positions: {type(exc).__name__}: {exc}"
                break
            self.steps += 1
            for k, record in batch.finished(with_index=True):
                done.append((self.indices[k], record if self.raw else pack_game((self.worker, record))))
            for k, reason in batch.failures():
                failed.append((self.indices[k], reason))
            if time.monotonic() >= deadline:
                break
        started, evaluations, _, simulations = self._counters()
        idle = (self.batch is None or self.batch.done) and not self.queue
        now = time.monotonic()
        self.busy += now - began
        return {
            "busy": self.busy, "span": now - self.first_step,
            "done": done, "failed": failed, "network_error": network_error, "idle": idle,
            "started": started, "evaluations": evaluations, "steps": self.steps, "simulations": simulations,
        }  # fmt: skip
