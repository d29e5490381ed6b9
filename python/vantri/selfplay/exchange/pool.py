"""The exchange pool: worker processes that run the extension module, one
game at a time each, and the inference server(s) they share. The pool starts,
replaces and ends the processes; what they play, and what is done when one
fails, is the exchange executor's (``vantri.selfplay.executors.exchange``).

Every process gets its queues and pipes as arguments at creation. The parent
closes its own copies of every pipe end right after the children start, so
that a process that dies shows up as end-of-file on the other side instead
of leaving a peer blocked for ever: a worker blocked in ``recv`` for a reply
sees EOF when its servers are gone; a server blocked on the request queue
notices when the parent is gone. Nothing is shared through locks, so a
worker killed at any moment cannot block the others.

A replacement worker gets a spare reply pipe and with it a new id, so that a
reply still on its way to the dead worker can never reach it. Shared
counters of requests sent (by each worker) and replies sent (by the
servers) show whether a busy worker's exchange moves.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import sys
import time
from dataclasses import dataclass
from multiprocessing.connection import Connection, wait
from typing import Any

from vantri.nets.backend import set_threads
from vantri.errors import PipelineError
from vantri.selfplay.summary import START_METHODS, die_with_parent, terminate
from vantri.selfplay.exchange.server import (
    STAT_BAD_REPLIES, STAT_BATCHES, STAT_BUSY, STAT_FAILED, STAT_MAX_BATCH, STAT_REQUESTS, STAT_SLOTS,
    RequestQueue, ServerSettings, StopFlag, server_main,
)  # fmt: skip
from vantri.selfplay.exchange.worker import send, worker_main


@dataclass
class Worker:
    index: int
    process: Any
    control: Connection
    alive: bool = True
    retired: bool = False


@dataclass
class _Server:
    name: str
    process: Any
    stats: Any
    requests: RequestQueue
    #: Its word to the parent: readiness, then warnings and why it gave up.
    ready: Connection | None = None
    reason: str | None = None


@dataclass
class PoolOptions:
    #: Board side and representation of the requests the servers decode.
    dim: int
    workers: int
    network: Any = "heuristic"
    #: A second server, for games against a baseline network.
    baseline: Any = None
    reps: int = 1
    start_method: str = "spawn"
    max_batch: int = 64
    max_wait: float = 0.0
    quiet_boards: bool = True
    server_threads: int | None = None
    #: Seconds to wait for each server to load its network.
    load_timeout: float = 120.0
    #: Replacement workers the pool can start (spare reply pipes).
    spares: int = 3
    #: Batches in a row the network may fail before its server gives up.
    network_failures: int = 3


class Pool:
    """Inference server(s) plus worker processes."""

    def __init__(self, options: PoolOptions) -> None:
        if options.start_method not in START_METHODS:
            raise PipelineError(f"start method must be one of {', '.join(START_METHODS)}")
        if options.workers < 1:
            raise PipelineError("at least one worker is needed")
        self.options = options
        self.ctx = multiprocessing.get_context(options.start_method)
        self.workers: list[Worker] = []
        self.servers: list[_Server] = []
        self.stop_flag = StopFlag(self.ctx)
        self.started = False
        self.dim = options.dim
        self._spare: list[tuple[int, Connection]] = []
        self._progress: Any = None
        self._slots = 0

    # --- start -------------------------------------------------------------

    def start(self) -> None:
        """Starts the servers, waits until their networks are loaded, then
        starts the workers. Raises PipelineError (and leaves nothing running)
        when a server cannot load its network."""
        o = self.options
        ctx = self.ctx
        n = o.workers
        # One reply pipe per worker and one for each replacement a run may
        # start: a replacement gets a fresh one (and a fresh id), so a reply
        # still on its way to the dead worker can never reach it.
        self._slots = slots = n + max(0, o.spares)
        reply_pipes = [ctx.Pipe(duplex=False) for _ in range(slots)]
        reply_readers = [r for r, _ in reply_pipes]
        reply_writers = [w for _, w in reply_pipes]
        self._progress = ctx.RawArray("q", 2 * slots)
        specs = [("model", o.network)]
        if o.baseline is not None:
            specs.append(("baseline", o.baseline))
        settings = ServerSettings(
            dim=self.dim, reps=o.reps, max_batch=o.max_batch, max_wait=o.max_wait, expected=n, network_failures=o.network_failures
        )
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)  # children start with SIGINT ignored
        try:
            readies = []
            for name, spec in specs:
                requests = RequestQueue(ctx)
                stats = ctx.RawArray("d", STAT_SLOTS)
                ready_r, ready_w = ctx.Pipe(duplex=False)
                process = ctx.Process(
                    target=_server_entry,
                    name=f"vantri-{name}-server",
                    args=(spec, requests, reply_writers, settings, self.stop_flag, stats, ready_w, o.server_threads, self._progress, os.getpid()),
                    daemon=True,
                )
                process.start()
                ready_w.close()
                requests.close_reader()
                self.servers.append(_Server(name, process, stats, requests, ready_r))
                readies.append(ready_r)
            self.started = True
            for (name, _), ready in zip(specs, readies):
                self._await_ready(name, ready, o.load_timeout)
            for w in reply_writers:
                w.close()
            for i in range(n):
                self._start_worker(i, reply_readers[i])
            self._spare = [(i, reply_readers[i]) for i in range(n, slots)]
            if not self._spare:
                for server in self.servers:
                    server.requests.close_writer()
            # Otherwise the parent keeps the request pipes' write ends (and
            # never writes) to hand them to replacement workers; servers stop
            # on the stop flag or when the parent is gone.
        except BaseException:
            self.shutdown(graceful=False)
            raise
        finally:
            signal.signal(signal.SIGINT, previous)

    def _start_worker(self, slot: int, reply_reader: Connection) -> Worker:
        o = self.options
        baseline_requests = self.servers[1].requests if o.baseline is not None else None
        parent_end, child_end = self.ctx.Pipe(duplex=True)
        process = self.ctx.Process(
            target=worker_main,
            name=f"vantri-worker-{slot}",
            args=(slot, child_end, self.servers[0].requests, reply_reader, baseline_requests, o.quiet_boards, self._progress, os.getpid()),
            daemon=True,
        )
        process.start()
        child_end.close()
        reply_reader.close()
        worker = Worker(slot, process, parent_end)
        self.workers.append(worker)
        return worker

    def can_replace(self) -> bool:
        return bool(self._spare)

    def replace_worker(self) -> Worker:
        """A replacement worker on a spare reply pipe (see ``can_replace``)."""
        slot, reader = self._spare.pop(0)
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            return self._start_worker(slot, reader)
        finally:
            signal.signal(signal.SIGINT, previous)

    def _await_ready(self, name: str, ready: Connection, timeout: float) -> None:
        server = next(s for s in self.servers if s.name == name)
        deadline = time.monotonic() + timeout
        while True:
            if ready.poll(0.1):
                try:
                    status, detail = ready.recv()
                except EOFError:
                    status, detail = "error", f"exited with code {server.process.exitcode}"
                if status != "ready":
                    raise PipelineError(f"the {name} inference server could not load its network: {detail}")
                return
            if not server.process.is_alive():
                raise PipelineError(f"the {name} inference server exited with code {server.process.exitcode} while loading")
            if time.monotonic() > deadline:
                raise PipelineError(f"the {name} inference server did not load its network within {timeout:.0f} s")

    # --- watching ----------------------------------------------------------

    def server_failure(self, settle: float = 0.0) -> str | None:
        """Why a server is gone, or None while all serve; ``settle``: how
        long to wait for one that is exiting."""
        sentinels = [s.process.sentinel for s in self.servers]
        ended = wait(sentinels, timeout=settle) if sentinels else []
        for s in self.servers:
            # The sentinel shows the exit a moment before the process can be
            # waited for; join so that the exit code is known.
            if s.process.sentinel in ended:
                s.process.join(2.0)
            elif s.process.is_alive():
                continue
            self.server_notes()
            text = f"the {s.name} inference server stopped (exit code {s.process.exitcode})"
            return f"{text}: {s.reason}" if s.reason else text
        return None

    def server_notes(self) -> list[str]:
        """What the servers said since the last call: each network call that
        failed and is being made again. (The reason a server gave up is kept
        for ``server_failure``.)"""
        out = []
        for s in self.servers:
            try:
                while s.ready is not None and not s.ready.closed and s.ready.poll(0):
                    status, detail = s.ready.recv()
                    if status == "warning":
                        out.append(f"the {s.name} inference server: {detail}")
                    elif status == "failed":
                        s.reason = detail
            except (EOFError, OSError):
                s.ready.close()
        return out

    def exchanges(self, w: Worker) -> tuple[int, int]:
        """(requests sent, replies received) of worker ``w`` so far."""
        return self._progress[w.index], self._progress[self._slots + w.index]

    def alive_workers(self) -> int:
        return sum(1 for w in self.workers if w.alive)

    def server_stats(self) -> list[dict[str, float]]:
        out = []
        for s in self.servers:
            st = s.stats
            out.append(
                {
                    "name": s.name,
                    "requests": st[STAT_REQUESTS],
                    "batches": st[STAT_BATCHES],
                    "busy": st[STAT_BUSY],
                    "max_batch": st[STAT_MAX_BATCH],
                    "lost_replies": st[STAT_FAILED],
                    "bad_replies": st[STAT_BAD_REPLIES],
                }
            )
        return out

    # --- stop --------------------------------------------------------------

    def shutdown(self, graceful: bool = True, timeout: float = 5.0) -> None:
        """Stops every process this pool started and waits for each: workers
        first (told to stop, or terminated), then the servers."""
        for w in self.workers:
            if w.alive and not w.retired and graceful:
                w.retired = True
                send(w.control, None)
        deadline = time.monotonic() + (timeout if graceful else 0.0)
        for w in self.workers:
            if graceful:
                w.process.join(max(0.0, deadline - time.monotonic()))
        for w in self.workers:
            terminate(w.process)
            w.alive = False
            w.control.close()
        self.stop_flag.set()
        deadline = time.monotonic() + (timeout if graceful else 0.5)
        for s in self.servers:
            s.process.join(max(0.0, deadline - time.monotonic()))
        for s in self.servers:
            terminate(s.process)
            s.requests.close_writer()
            if s.ready is not None:
                s.ready.close()
        for _, reader in self._spare:
            reader.close()
        self._spare = []
        self.workers = []
        self.servers = []

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.shutdown(graceful=exc[0] is None)


def _server_entry(
    spec: Any,
    requests: RequestQueue,
    reply_writers: list[Connection],
    settings: ServerSettings,
    stop: StopFlag,
    stats: Any,
    ready: Connection,
    threads: int | None,
    progress: Any = None,
    parent_pid: int | None = None,
) -> None:
    if parent_pid is not None:
        die_with_parent(parent_pid)
    set_threads(threads or DEFAULT_TORCH_THREADS)  # for ONNX Runtime's sessions
    if "torch" in sys.modules or _wants_torch(spec):
        # torch's default of one thread per core fights the workers for the
        # CPUs (and spins), which makes small batches many times slower.
        import torch

        torch.set_num_threads(threads or DEFAULT_TORCH_THREADS)
    server_main(spec, requests, reply_writers, settings, stop, stats, ready, progress)


#: torch threads of an inference server unless told otherwise.
DEFAULT_TORCH_THREADS = 2


def _wants_torch(spec: Any) -> bool:
    return isinstance(spec, str) and os.path.isfile(spec) and not spec.lower().endswith(".onnx")

