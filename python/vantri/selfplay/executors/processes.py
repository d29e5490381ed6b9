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
import signal
from dataclasses import dataclass, field
from multiprocessing import resource_tracker
from multiprocessing.connection import Connection, wait
from typing import Any, Callable, Sequence

from vantri.nets.backend import set_threads
from vantri.nets.networks import load_network, uses_torch
from vantri.selfplay.exchange.children import START_METHODS, PipelineError, die_with_parent
from vantri.selfplay.executor import Block, BlockEnded, GreedyArena, Message, NetworkFailed, SearchArena, SelfPlay, WorkerDied
from vantri.selfplay.executors.lanes import play_block
from vantri.selfplay.supervision import DEFAULT_NETWORK_FAILURES, Supervision

#: torch threads of each engine process unless told otherwise.
DEFAULT_TORCH_THREADS = 1
#: The Ray actors' limit of network failures in a row (the supervision's).
MAX_NETWORK_FAILURES = DEFAULT_NETWORK_FAILURES
#: Signals a process group gets from `timeout`, schedulers and a hang-up.
GROUP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def default_layout(cores: int | None = None) -> tuple[int, int, int]:
    """(procs, slots, threads) for this machine: one engine process per core,
    each with one torch thread, one search thread and 64 games at a time.
    Network inference dominates a step, and on the CPU torch evaluates the
    most positions per second as many single-threaded processes with batches
    of 32-64; the search of a step (a few microseconds per game) runs between
    two network calls on the same core."""
    cores = cores or os.cpu_count() or 1
    return cores, 64, 1


def start_with_group_signals_ignored(start: Callable[[], None]) -> None:
    """Runs ``start`` (which starts child processes) with SIGTERM and SIGHUP
    ignored: an ignored signal is the one disposition a new process
    inherits, so the children are born deaf to them; the parent's handlers
    come back right after. The signals are blocked meanwhile, so that one
    arriving during the start is kept pending and handled right after, not
    lost. The resource tracker is started first because starting it
    unblocks those signals again."""
    resource_tracker.ensure_running()
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, GROUP_SIGNALS)
    handlers = {s: signal.signal(s, signal.SIG_IGN) for s in GROUP_SIGNALS}
    try:
        start()
    finally:
        for signum, handler in handlers.items():
            signal.signal(signum, handler)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def engine_main(networks: Sequence[Any], dim: int, torch_threads: int | None, network_failures: int, index: int,
                control: Connection, ready: Connection, parent_pid: int) -> None:
    """Entry point of an engine process: loads the networks, then plays the
    blocks it is sent, sending back the executor's messages and, before
    each ``Progress``, ("started", count)."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)
    die_with_parent(parent_pid)
    try:
        set_threads(torch_threads or DEFAULT_TORCH_THREADS)  # for ONNX Runtime's sessions
        if any(uses_torch(n) for n in networks):
            import torch

            torch.set_num_threads(torch_threads or DEFAULT_TORCH_THREADS)
        nets = [None if n is None else load_network(n, dim) for n in networks]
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
        elif order[0] == "play":
            _, handle, block, slots, threads = order
            play_block(handle, index, block, nets, slots, threads, network_failures, send, closing, lambda: state["drain"],
                       lambda games: send(("lost", handle, games)), lambda count: send(("started", handle, count)))  # fmt: skip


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
    """``procs`` engine processes (None: one per core), each playing
    ``slots`` games at once (None: 64) with ``search_threads`` search threads
    and ``torch_threads`` torch threads."""

    plays = (SelfPlay, SearchArena, GreedyArena)
    deterministic = True

    def __init__(self, procs: int | None = None, slots: int | None = None, search_threads: int | None = None,
                 torch_threads: int | None = None, start_method: str = "spawn", load_timeout: float = 120.0) -> None:
        if start_method not in START_METHODS:
            raise PipelineError(f"start method must be one of {', '.join(START_METHODS)}")
        cores, default_slots, default_threads = default_layout()
        self.capacity = procs or cores
        self.slots = slots or default_slots
        self.search_threads = search_threads or default_threads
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
                raise PipelineError("engine processes load their networks themselves: give a network spec, not a callable")
        self.networks, self.dim, self.supervision = list(networks), dim, supervision
        try:
            fresh: list[tuple[_Engine, Connection]] = []
            start_with_group_signals_ignored(lambda: fresh.extend(self._spawn(k) for k in range(self.capacity)))
            for engine, ready in fresh:
                self.engines.append(engine)
                self._await_ready(engine, ready)
        except BaseException:
            self.close()
            raise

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
            start_with_group_signals_ignored(lambda: fresh.append(self._spawn(index)))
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
