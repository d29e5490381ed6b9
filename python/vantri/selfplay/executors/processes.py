"""Self-play on the batched engine: a few processes, each with its own
`SelfPlayBatch` and its own copy of the network.

Each engine process plays its share of the run's games, many at once: one
network call per step evaluates a leaf of every game it has under way, and the
search threads advance all of them in between. Nothing crosses a process
boundary per simulation; finished games go to the parent (already packed as
record arrays), which writes them. The parent's pool has the interface of the
per-game exchange pipeline's `workers.Pool` (start, run, shutdown,
server_stats, cut_short), so that a run does not care which engine plays.

Engines ignore SIGINT (the parent decides how a run stops): "drain" starts no
further game and lets the running ones finish; "now" ends the engines. An
engine whose parent is gone notices at its next step (its control pipe is
closed) and exits.
"""

from __future__ import annotations

import os
import signal
import time
from dataclasses import dataclass, field
from multiprocessing.connection import Connection, wait
from typing import Any, Callable

import numpy as np

from vantri.config import GameConfig
from vantri.selfplay.exchange.children import START_METHODS, PipelineError, die_with_parent
from vantri.selfplay.exchange.events import DIED, DONE, FAILED, STALLED, Event

#: torch threads of each engine process unless told otherwise.
DEFAULT_TORCH_THREADS = 1
#: Seconds between two progress messages of an engine.
STATS_INTERVAL = 0.5


@dataclass
class BatchOptions:
    config: GameConfig
    network: Any = "heuristic"
    #: Engine processes, each with a network copy.
    procs: int = 1
    #: Games each engine plays at once (its network batch).
    slots: int = 64
    #: Search threads per engine.
    threads: int = 1
    torch_threads: int | None = None
    #: Seed of the run's random numbers; None draws one from the system.
    seed: int | None = None
    start_method: str = "spawn"
    load_timeout: float = 120.0
    #: An engine that says nothing for this long (it reports every half
    #: second while it plays) has stalled, and the run stops.
    stall_seconds: float = 300.0


def default_layout(cores: int | None = None) -> tuple[int, int, int]:
    """(procs, slots, threads) for this machine: one engine process per core,
    each with one torch thread, one search thread and 64 games at a time.
    Network inference dominates a step, and on the CPU torch evaluates the
    most positions per second as many single-threaded processes with batches
    of 32-64; the search of a step (a few microseconds per game) runs between
    two network calls on the same core."""
    cores = cores or os.cpu_count() or 1
    return cores, 64, 1


#: Times an engine that died is started again with its unfinished games.
MAX_RESTARTS = 3
#: Network calls failing in a row that end a run.
MAX_NETWORK_FAILURES = 3


@dataclass
class _Engine:
    index: int
    process: Any
    control: Connection
    games: list[int]  # global indices of the games it plays
    done: set[int] = field(default_factory=set)  # of those, reported finished or failed
    restarts: int = 0
    reported: int = 0
    started: int = 0
    evaluations: int = 0
    steps: int = 0
    simulations: int = 0
    alive: bool = True
    ended: bool = False
    last_heard: float = field(default_factory=time.monotonic)


def _share(total: int, parts: int, k: int) -> tuple[int, int]:
    lo = total * k // parts
    return lo, total * (k + 1) // parts - lo


def _engine_seed(seed: int, k: int) -> int:
    # Distinct, reproducible seeds per engine process.
    return (seed * 0x9E3779B97F4A7C15 + k * 0xBF58476D1CE4E5B9 + 1) % 2**64


def engine_main(options: BatchOptions, index: int, games: list[int], slots: int, seed: int,
                control: Connection, ready: Connection, parent_pid: int) -> None:
    """Entry point of an engine process: plays the run's games `games`
    (global indices; its own game k is games[k])."""
    # The parent alone decides how a run stops: a signal to the whole process
    # group (Ctrl-C, timeout, a scheduler's SIGTERM) reaches it and drains the
    # run instead of killing the engines.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_IGN)
    die_with_parent(parent_pid)
    from vantri.engine.batch import SelfPlayBatch
    from vantri.nets.networks import load_network
    from vantri.records.chunks import pack_game

    try:
        if _uses_torch(options.network):
            import torch

            torch.set_num_threads(options.torch_threads or DEFAULT_TORCH_THREADS)
        network = load_network(options.network, options.config.dim)
    except Exception as exc:
        ready.send(("error", f"{type(exc).__name__}: {exc}"))
        return
    ready.send(("ready", getattr(network, "name", str(options.network))))
    ready.close()

    batch = SelfPlayBatch(options.config, games=slots, total=len(games), threads=options.threads, seed=seed)
    last = 0.0
    steps = 0
    failures = 0

    def send(message: Any) -> bool:
        try:
            control.send(message)
            return True
        except (BrokenPipeError, EOFError, OSError):
            return False

    def stats() -> tuple[str, int, int, int, int]:
        return ("stats", batch.started, batch.evaluations, steps, batch.simulations)

    while not batch.done:
        try:
            if control.poll():
                order = control.recv()
                if order == "drain":
                    batch.stop_starting()
        except (EOFError, OSError):
            return  # the parent is gone
        x = batch.positions()
        try:
            policy, values = network(x)
            policy = np.asarray(policy, dtype=np.float32)
            values = np.asarray(values, dtype=np.float32)
            batch.evaluate(policy, values)
            failures = 0
        except Exception as exc:
            # The positions wait unchanged: the step is tried again. A network
            # that keeps failing ends the run.
            failures += 1
            text = f"the network failed on {len(x)} positions: {type(exc).__name__}: {exc}"
            if failures >= MAX_NETWORK_FAILURES:
                send(("fatal", f"{text} ({failures} times in a row)"))
                return
            if not send(("warning", text)):
                return
            continue
        steps += 1
        for game, record in batch.finished(with_index=True):
            if not send(("done", games[game], pack_game((index, record)), batch.started)):
                return
        for game, reason in batch.failures():
            if not send(("failed", games[game], reason, batch.started)):
                return
        now = time.monotonic()
        if now - last >= STATS_INTERVAL:
            last = now
            if not send(stats()):
                return
    send(stats())
    send(("end",))


def _uses_torch(spec: Any) -> bool:
    return isinstance(spec, str) and os.path.isfile(spec) and not spec.endswith(".py")


class BatchPool:
    """Engine processes for one self-play run."""

    def __init__(self, options: BatchOptions, games: int) -> None:
        if options.start_method not in START_METHODS:
            raise PipelineError(f"start method must be one of {', '.join(START_METHODS)}")
        if options.procs < 1 or options.slots < 1 or options.threads < 1:
            raise PipelineError("engine processes, games at once and search threads must be at least 1")
        self.options = options
        import multiprocessing

        self.ctx = multiprocessing.get_context(options.start_method)
        self.engines: list[_Engine] = []
        self.cut_short: list[int | None] = []
        self.seed = options.seed if options.seed is not None else int.from_bytes(os.urandom(8), "little")
        self.games = games
        self.slots = options.slots
        self.failure: str | None = None
        self._draining = False
        self._retired: list[_Engine] = []  # engines that died and were started again

    def start(self) -> None:
        """Starts the engine processes for the run's games and waits until
        each has loaded its network."""
        games = self.games
        procs = max(1, min(self.options.procs, games))
        # A short run spreads its games over the processes rather than
        # leaving some of them idle.
        self.slots = max(1, min(self.options.slots, -(-games // procs)))
        for k in range(procs):
            first, count = _share(games, procs, k)
            self.engines.append(self._spawn(k, list(range(first, first + count)), restarts=0))
        for e in self.engines:
            self._await_ready(e)

    def _spawn(self, k: int, games: list[int], restarts: int) -> _Engine:
        parent_end, child_end = self.ctx.Pipe(duplex=True)
        ready_r, ready_w = self.ctx.Pipe(duplex=False)
        process = self.ctx.Process(
            target=engine_main,
            args=(self.options, k, games, self.slots, _engine_seed(self.seed, k + 1000 * restarts), child_end, ready_w,
                  os.getpid()),
            name=f"vantri-engine-{k}",
            daemon=True,
        )
        process.start()
        child_end.close()
        ready_w.close()
        e = _Engine(k, process, parent_end, games, restarts=restarts)
        e.ready = ready_r  # type: ignore[attr-defined]
        return e

    def _await_ready(self, e: _Engine) -> None:
        ready = e.ready  # type: ignore[attr-defined]
        if not ready.poll(self.options.load_timeout):
            raise PipelineError(f"engine {e.index} did not load its network within {self.options.load_timeout:.0f} s")
        try:
            status, text = ready.recv()
        except EOFError:
            raise PipelineError(f"engine {e.index} exited while loading its network (exit code {e.process.exitcode})") from None
        finally:
            ready.close()
        if status != "ready":
            raise PipelineError(f"engine {e.index} cannot load the network: {text}")
        e.last_heard = time.monotonic()

    def run(
        self,
        games: int,
        on_event: Callable[[Event], None],
        should_stop: Callable[[], str | None] = lambda: None,
        tick: Callable[[], None] = lambda: None,
        tick_interval: float = 0.5,
    ) -> str:
        """Plays the games the engines were started for. Returns "complete",
        "drained", "stopped" or "no workers" (as workers.Pool.run)."""
        if not self.engines:
            self.start()
        draining = False
        outcome = "complete"
        last_tick = 0.0
        while True:
            live = [e for e in self.engines if e.alive and not e.ended]
            if not live:
                break
            order = should_stop()
            if order == "now":
                outcome = "stopped"
                self.cut_short = [None] * sum(max(0, e.started - e.reported) for e in live)
                break
            if order == "drain" and not draining:
                draining = self._draining = True
                outcome = "drained"
                for e in live:
                    try:
                        e.control.send("drain")
                    except OSError:
                        pass
            waitables: dict[Any, tuple[str, _Engine]] = {}
            for e in live:
                waitables[e.control] = ("control", e)
                waitables[e.process.sentinel] = ("exit", e)
            for obj in wait(list(waitables), timeout=0.2):
                what, e = waitables[obj]
                if what == "control":
                    self._read(e, on_event)
                elif e.alive and not e.ended:
                    self._reap(e, on_event)
            now = time.monotonic()
            for e in live:
                if e.alive and not e.ended and now - e.last_heard > self.options.stall_seconds:
                    self.failure = f"engine {e.index} made no progress for {self.options.stall_seconds:.0f} s"
                    on_event(Event(STALLED, e.index, None, self.failure))
                    self.cut_short = [None] * sum(max(0, x.started - x.reported) for x in live)
                    raise PipelineError(self.failure)
            if now - last_tick >= tick_interval:
                last_tick = now
                tick()
        if outcome == "complete" and any(not e.ended for e in self.engines):
            outcome = "no workers"  # an engine was given up with games unplayed
        return outcome

    def _read(self, e: _Engine, on_event: Callable[[Event], None]) -> None:
        try:
            while e.alive and not e.ended and e.control.poll():
                self._handle(e, e.control.recv(), on_event)
        except (EOFError, OSError):
            self._reap(e, on_event)

    def _handle(self, e: _Engine, message: Any, on_event: Callable[[Event], None]) -> None:
        kind = message[0]
        e.last_heard = time.monotonic()
        if kind in (DONE, FAILED):
            e.reported += 1
            e.started = max(e.started, message[3])
            e.done.add(message[1])
            on_event(Event(kind, e.index, message[1], message[2]))
        elif kind == "stats":
            _, e.started, e.evaluations, e.steps, e.simulations = message
        elif kind == "end":
            e.ended = True
        elif kind == "warning":
            e.last_heard = time.monotonic()
            on_event(Event("warning", e.index, None, message[1]))
        elif kind == "fatal":
            self._lose_rest(e, on_event)
            self.failure = f"engine {e.index}: {message[1]}"
            raise PipelineError(self.failure)

    def _reap(self, e: _Engine, on_event: Callable[[Event], None]) -> None:
        """An engine gone without its end message: it is started again with
        the games it did not report (played again from their start), at most
        MAX_RESTARTS times; after that those games are lost."""
        if not e.alive:
            return
        try:  # what it said before it went
            while not e.ended and e.control.poll(0):
                self._handle(e, e.control.recv(), on_event)
        except (EOFError, OSError):
            pass
        if e.ended:
            return
        e.process.join(1.0)
        on_event(Event(DIED, e.index, None, e.process.exitcode))
        rest = [g for g in e.games if g not in e.done]
        if rest and e.restarts < MAX_RESTARTS and not self._draining:
            self._close(e)
            fresh = self._spawn(e.index, rest, e.restarts + 1)
            try:
                self._await_ready(fresh)
            except PipelineError:
                fresh.process.kill()
                self._lose_rest(e, on_event)
                return
            self.engines[self.engines.index(e)] = fresh
            self._retired.append(e)
            return
        self._lose_rest(e, on_event)

    def _lose_rest(self, e: _Engine, on_event: Callable[[Event], None]) -> None:
        # Games it started and never reported are lost; those it never
        # started stay unplayed.
        for _ in range(max(0, e.started - e.reported)):
            on_event(Event("lost", e.index, None))
        self._close(e)

    def _close(self, e: _Engine, wait: float = 1.0) -> None:
        """Ends an engine: waits up to `wait` seconds for it to exit, then
        kills it (engines ignore SIGTERM, and hold nothing that is not
        already with the parent)."""
        e.alive = False
        e.process.join(wait)
        if e.process.is_alive():
            e.process.kill()
            e.process.join(2.0)
        try:
            e.control.close()
        except OSError:
            pass

    def alive_workers(self) -> int:
        return sum(1 for e in self.engines if e.alive and not e.ended)

    def server_stats(self) -> list[dict[str, float]]:
        """One entry summing the engines: positions evaluated ("requests")
        and network calls ("batches")."""
        every = self.engines + self._retired
        return [
            {
                "name": "engines",
                "requests": float(sum(e.evaluations for e in every)),
                "batches": float(sum(e.steps for e in every)),
                "simulations": float(sum(e.simulations for e in every)),
            }
        ]

    def shutdown(self, graceful: bool = True, timeout: float = 5.0) -> None:
        deadline = time.monotonic() + (timeout if graceful else 0.5)
        for e in self.engines:
            e.process.join(max(0.0, deadline - time.monotonic()))
        for e in self.engines:
            self._close(e, wait=0.0)

    def __enter__(self) -> "BatchPool":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.shutdown(graceful=False)
