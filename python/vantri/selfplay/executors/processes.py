"""An executor of engine processes: the default way of playing self-play.

Each engine process loads its own copy of the networks once and then plays
blocks, one at a time, many games at once on the batched search (the lane
loop of ``vantri.selfplay.executors.lanes``): one network call per step
evaluates a leaf of every game under way, and the search threads advance
them all in between. Nothing crosses a process boundary per simulation;
finished games come back already packed as record rows.

Engines ignore SIGINT, SIGTERM and SIGHUP (the parent decides how a run
stops, and a signal to the whole process group must not kill them). An
engine whose parent is gone notices at once (the kernel's parent-death
signal, or its control pipe closing) and exits. What to do about an engine
that dies or goes silent is the run's decision (``run_games``).
"""

from __future__ import annotations

import itertools
import multiprocessing
import os
import pickle
from dataclasses import dataclass, field
from multiprocessing.connection import Connection, wait
from typing import Any, Sequence

from vantri.nets.backend import usable_cores
from vantri.errors import PipelineError
from vantri.selfplay.summary import START_METHODS, GroupSignalsIgnored
from vantri.selfplay.executor import Block, BlockEnded, GreedyArena, Message, NetworkFailed, SearchArena, SelfPlay, WorkerDied
from vantri.selfplay.executors.lanes import DEFAULT_TORCH_THREADS, engine_main
from vantri.selfplay.executor import DEFAULT_NETWORK_FAILURES, Supervision

#: The Ray actors' limit of network failures in a row (the supervision's).
MAX_NETWORK_FAILURES = DEFAULT_NETWORK_FAILURES


#: Games each engine plays at once unless told: its network batch. With the
#: allocator tuned (a batch's buffers reused, not faulted in again) the
#: largest of 8, 12, 16, 32 and 64 was the fastest on side 9 and side 20
#: with the loop's torch networks (docs/benchmarks.md, "Games at once per
#: engine"); a run with fewer games per engine plays them all at once.
DEFAULT_SLOTS = 64


def default_layout(cores: int | None = None, torch_threads: int | None = None, search_threads: int = 1) -> tuple[int, int, int]:
    """(procs, slots, threads) for this process's cores (``usable_cores``,
    the affinity mask, unless ``cores`` is given): as many engine processes
    as the cores hold, each with ``torch_threads`` torch threads (None: 1),
    ``search_threads`` search threads and ``DEFAULT_SLOTS`` games at a time.
    An engine alternates between its search and its network call, so it
    keeps the larger of the two counts busy, and processes x that count
    never exceeds the cores. Network inference dominates a step, and on the
    CPU torch evaluates the most positions per second as many
    single-threaded processes; the search of a step (a few microseconds per
    game) runs between two network calls on the same core."""
    cores = cores or usable_cores()
    per_engine = max(1, torch_threads or DEFAULT_TORCH_THREADS, search_threads)
    return max(1, cores // per_engine), DEFAULT_SLOTS, search_threads


@dataclass
class _Engine:
    index: int
    process: Any
    control: Connection
    job: int | None = None  # the handle of the block it plays


@dataclass
class _Job:
    block: Block
    engine: _Engine
    started: int = 0
    reported: set[int] = field(default_factory=set)


class ProcessesExecutor:
    """``procs`` engine processes (None: as many as ``default_layout`` puts
    on the usable cores for these thread counts), each playing ``slots``
    games at once (None: ``DEFAULT_SLOTS``) with ``search_threads`` search
    threads and ``torch_threads`` torch threads (None: 1). The networks are
    named as ``load_network`` takes them (each engine loads its own copy) or network objects that pickle
    (each engine gets a copy), such as the built-in ``HeuristicNetwork``."""

    plays = (SelfPlay, SearchArena, GreedyArena)
    deterministic = True

    def __init__(self, procs: int | None = None, slots: int | None = None, search_threads: int | None = None,
                 torch_threads: int | None = None, start_method: str = "spawn", load_timeout: float = 120.0) -> None:
        if start_method not in START_METHODS:
            raise PipelineError(f"start method must be one of {', '.join(START_METHODS)}")
        cores, default_slots, _ = default_layout(torch_threads=torch_threads, search_threads=search_threads or 1)
        self.capacity = procs or cores
        self.slots = slots or default_slots
        self.search_threads = search_threads or 1
        if self.capacity < 1 or self.slots < 1 or self.search_threads < 1:
            raise PipelineError("engine processes, games at once and search threads must be at least 1")
        self.torch_threads = torch_threads
        self.load_timeout = load_timeout
        self.ctx = multiprocessing.get_context(start_method)
        self.networks: list[Any] = []
        self.dim = 0
        self.supervision = Supervision()
        self.engines: list[_Engine] = []
        self.jobs: dict[int, _Job] = {}
        self._handles = itertools.count()
        self._lost: list[int] = []
        self._draining = False
        self._failed_starts: list[tuple[int, str]] = []

    # -- engines

    def open(self, networks: Sequence[Any], dim: int, supervision: Supervision) -> None:
        for n in networks:
            if n is not None and callable(n):
                # Handed to every engine as a copy: it must pickle (a class
                # defined at module level with plain attributes does).
                try:
                    pickle.dumps(n)
                except Exception as exc:
                    raise PipelineError(f"engine processes need a network spec or a network object that pickles; "
                                        f"{getattr(n, 'name', type(n).__name__)} does not ({type(exc).__name__}: {exc})") from None
        self.networks, self.dim, self.supervision = list(networks), dim, supervision
        try:
            kept = []
            for e in list(self.engines):  # engines kept from an earlier run: the new networks, all at once
                try:
                    e.control.send(("load", self.networks, dim, supervision.network_failures))
                    kept.append(e)
                except OSError:  # gone since: started again below
                    self._end(e, wait=0.0)
            for e in kept:
                self._await_loaded(e)
            fresh: list[tuple[_Engine, Connection]] = []
            used = {e.index for e in self.engines}
            indices = [k for k in range(self.capacity + len(used)) if k not in used][: max(0, self.capacity - len(kept))]
            with GroupSignalsIgnored():
                fresh.extend(self._spawn(k) for k in indices)
            for engine, ready in fresh:
                self.engines.append(engine)
                self._await_ready(engine, ready)
        except BaseException:
            self.close()
            raise

    def _await_loaded(self, e: _Engine) -> None:
        try:
            if not e.control.poll(self.load_timeout):
                raise PipelineError(f"engine {e.index} did not load its network within {self.load_timeout:.0f} s")
            status, text = e.control.recv()
        except (EOFError, OSError):
            raise PipelineError(f"engine {e.index} exited while loading its network (exit code {e.process.exitcode})") from None
        if status != "loaded":
            raise PipelineError(f"engine {e.index} cannot load the network: {text}")

    def _spawn(self, index: int) -> tuple[_Engine, Connection]:
        parent_end, child_end = self.ctx.Pipe(duplex=True)
        ready_r, ready_w = self.ctx.Pipe(duplex=False)
        process = self.ctx.Process(
            target=engine_main,
            args=(self.networks, self.dim, self.torch_threads, self.supervision.network_failures, index, child_end, ready_w,
                  os.getpid()),
            name=f"vantri-engine-{index}",
            daemon=True,
        )  # fmt: skip
        process.start()
        child_end.close()
        ready_w.close()
        return _Engine(index, process, parent_end), ready_r

    def _await_ready(self, e: _Engine, ready: Connection) -> None:
        try:
            if not ready.poll(self.load_timeout):
                raise PipelineError(f"engine {e.index} did not load its network within {self.load_timeout:.0f} s")
            try:
                status, text = ready.recv()
            except EOFError:
                raise PipelineError(f"engine {e.index} exited while loading its network (exit code {e.process.exitcode})") from None
        finally:
            ready.close()
        if status != "ready":
            raise PipelineError(f"engine {e.index} cannot load the network: {text}")

    def _end(self, e: _Engine, wait: float = 1.0) -> None:
        """Ends an engine: waits up to ``wait`` seconds, then kills it (it
        ignores SIGTERM and holds nothing the parent does not have)."""
        if e in self.engines:
            self.engines.remove(e)
        try:
            e.control.close()
        except OSError:
            pass
        e.process.join(wait)
        if e.process.is_alive():
            e.process.kill()
            e.process.join(5.0)

    # -- the contract

    def start(self, block: Block) -> int:
        if not isinstance(block.play, self.plays):
            raise ValueError(f"engine processes do not play {type(block.play).__name__} games")
        handle = next(self._handles)
        engine = next((e for e in self.engines if e.job is None), None)
        if engine is None:  # every engine busy or gone: a new one, under the number of the first free
            used = {e.index for e in self.engines}
            index = next(k for k in itertools.count() if k not in used)
            fresh: list[tuple[_Engine, Connection]] = []
            with GroupSignalsIgnored():
                fresh.append(self._spawn(index))
            engine, ready = fresh[0]
            self.engines.append(engine)
            try:
                self._await_ready(engine, ready)
            except PipelineError as exc:  # reported as the block's worker dying
                self.jobs[handle] = _Job(block, engine)
                engine.job = handle
                self._failed_starts.append((handle, str(exc)))
                return handle
        self.jobs[handle] = _Job(block, engine)
        engine.job = handle
        try:
            if self._draining:
                engine.control.send("drain")
            engine.control.send(("play", handle, block, max(1, min(self.slots, block.count)), self.search_threads))
        except OSError:
            pass  # it died: its exit is seen by poll
        return handle

    def poll(self, timeout: float) -> list[Message]:
        out: list[Message] = []
        while self._failed_starts:
            handle, text = self._failed_starts.pop(0)
            job = self.jobs[handle]
            self._end(job.engine, wait=0.0)
            self._give_up(handle)
            out.append(WorkerDied(handle, job.engine.index, text))
        if out:
            return out
        waitables: dict[Any, tuple[str, _Engine]] = {}
        for e in self.engines:
            waitables[e.control] = ("control", e)
            waitables[e.process.sentinel] = ("exit", e)
        if not waitables:
            return out
        for obj in wait(list(waitables), timeout=timeout):
            what, e = waitables[obj]
            if e not in self.engines:
                continue
            if what == "control":
                self._read(e, out)
            else:
                self._reap(e, out)
        return out

    def _read(self, e: _Engine, out: list[Message]) -> None:
        try:
            while e in self.engines and e.control.poll():
                self._handle(e, e.control.recv(), out)
        except (EOFError, OSError):
            self._reap(e, out)

    def _handle(self, e: _Engine, message: Any, out: list[Message]) -> None:
        if isinstance(message, tuple):  # ("started" | "lost", handle, value): bookkeeping of this side
            kind, handle, value = message
            if kind == "started" and handle in self.jobs:
                self.jobs[handle].started = value
            elif kind == "lost":
                self._lost.extend(value)
            return
        job = self.jobs.get(message.block)
        game = getattr(message, "game", None)
        if job is not None and game is not None:
            job.reported.add(game)
        if isinstance(message, (BlockEnded, WorkerDied)) or (isinstance(message, NetworkFailed) and message.final):
            # The block is over (its lost games came just before); the engine is free.
            self.jobs.pop(message.block, None)
            if e.job == message.block:
                e.job = None
        out.append(message)

    def _reap(self, e: _Engine, out: list[Message]) -> None:
        """An engine gone: what it said before it went, then its block (if it
        had one) ends as a dead worker's."""
        try:
            while e.control.poll(0):
                self._handle(e, e.control.recv(), out)
        except (EOFError, OSError):
            pass
        self._end(e)
        handle = e.job
        if handle is not None and handle in self.jobs:
            self._give_up(handle)
            out.append(WorkerDied(handle, e.index, f"exit code {e.process.exitcode}"))

    def _give_up(self, handle: int) -> None:
        job = self.jobs.pop(handle)
        self._lost.extend(n for n in job.block.numbers[: job.started] if n not in job.reported)

    def drain(self) -> None:
        self._draining = True
        for e in self.engines:
            try:
                e.control.send("drain")
            except OSError:
                pass

    def lost(self) -> list[int]:
        out, self._lost = sorted(set(self._lost)), []
        return out

    def close(self) -> None:
        for handle in list(self.jobs):
            self._give_up(handle)
        for e in list(self.engines):
            self._end(e, wait=0.0)

    def release(self) -> None:
        """The end of one run for an executor kept for the next
        (``vantri.selfplay.games.Kept``):
        as ``close`` for the blocks still playing and their engines (they
        are ended, and started again by the next ``open``), while the idle
        engines stay, to load the next run's networks."""
        busy = [job.engine for job in self.jobs.values()]
        for handle in list(self.jobs):
            self._give_up(handle)
        for e in busy:
            self._end(e, wait=0.0)
        self._draining = False
        self._failed_starts.clear()
