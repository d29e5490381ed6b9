"""The exchange pool: worker processes that run the extension module, one
game at a time each, and the inference server(s) they share.

Every process gets its queues and pipes as arguments at creation. The parent
closes its own copies of every pipe end right after the children start, so
that a process that dies shows up as end-of-file on the other side instead
of leaving a peer blocked for ever: a worker blocked in ``recv`` for a reply
sees EOF when its servers are gone; a server blocked on the request queue
notices when the parent is gone. Nothing is shared through locks, so a
worker killed at any moment cannot block the others.

Supervision: a game the network could not be evaluated for (the server's
error frame) or that the module ended with ``UnrecoverableError`` fails on
its own; the worker goes on. A worker that dies is replaced, on a spare
reply pipe and with a new id, and its game is played again, up to
``max_restarts`` times per run. Shared counters of requests sent (by each
worker) and replies sent (by the servers) tell the parent who is stuck when
a busy worker's exchange has not moved for ``stall_seconds``: the worker
(as many replies as requests) or the server (a reply owed). A stall, a
dead server, or a death beyond the restart budget stops the run with
PipelineError.
"""

from __future__ import annotations

import os
import signal
import sys
import time
from dataclasses import dataclass
from multiprocessing.connection import Connection, wait
from typing import Any, Callable

from vantri.config import BASELINE_DIM, GameConfig
from vantri.selfplay.exchange.children import START_METHODS, PipelineError, die_with_parent, terminate
from vantri.selfplay.exchange.events import DIED, REPLAYED, SERVER_DIED, SERVER_GONE, STALLED, Event
from vantri.selfplay.exchange.server import (
    STAT_BAD_REPLIES, STAT_BATCHES, STAT_BUSY, STAT_FAILED, STAT_MAX_BATCH, STAT_REQUESTS, STAT_SLOTS,
    RequestQueue, ServerSettings, StopFlag, server_main,
)  # fmt: skip
from vantri.selfplay.exchange.worker import BASELINE, send, worker_main

@dataclass
class _Worker:
    index: int
    process: Any
    control: Connection
    game: int | None = None
    alive: bool = True
    retired: bool = False
    #: (requests sent, replies received) last seen, and when they last moved.
    seen: tuple[int, int] = (-1, -1)
    since: float = 0.0


@dataclass
class _Server:
    name: str
    process: Any
    stats: Any
    requests: RequestQueue
    ready: Connection | None = None


@dataclass
class PoolOptions:
    kind: str
    config: GameConfig
    workers: int
    network: Any = "heuristic"
    baseline: Any = None
    start_method: str = "spawn"
    max_batch: int = 64
    max_wait: float = 0.0
    quiet_boards: bool = True
    server_threads: int | None = None
    #: Seconds to wait for each server to load its network.
    load_timeout: float = 120.0
    #: A busy worker whose exchange with the server has not moved for this
    #: long is stalled, as is a server that owes a reply that long; either
    #: stops the run with an error. None waits for ever.
    stall_seconds: float | None = 300.0
    #: Workers that die are replaced, and their game played again, this many
    #: times in a run; the next death stops the run.
    max_restarts: int = 3
    #: Batches in a row the network may fail before its server gives up.
    max_failed_batches: int = 8


class Pool:
    """Inference server(s) plus worker processes for one kind of game."""

    def __init__(self, options: PoolOptions) -> None:
        if options.start_method not in START_METHODS:
            raise PipelineError(f"start method must be one of {', '.join(START_METHODS)}")
        if options.workers < 1:
            raise PipelineError("at least one worker is needed")
        self.options = options
        import multiprocessing

        self.ctx = multiprocessing.get_context(options.start_method)
        self.workers: list[_Worker] = []
        self.servers: list[_Server] = []
        self.stop_flag = StopFlag(self.ctx)
        self.started = False
        #: Games that were running when ``run`` stopped at once (by order or
        #: on a failure).
        self.cut_short: list[int] = []
        #: Why the last run stopped on a failure (None if it did not).
        self.failure: str | None = None
        self.restarts = 0
        self.dim = BASELINE_DIM if options.kind == BASELINE else options.config.dim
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
        self._slots = slots = n + max(0, o.max_restarts)
        reply_pipes = [ctx.Pipe(duplex=False) for _ in range(slots)]
        reply_readers = [r for r, _ in reply_pipes]
        reply_writers = [w for _, w in reply_pipes]
        self._progress = ctx.RawArray("q", 2 * slots)
        specs = [("model", o.network)]
        if o.kind == BASELINE:
            specs.append(("baseline", o.baseline))
        settings = ServerSettings(
            dim=self.dim, reps=o.config.reps, max_batch=o.max_batch, max_wait=o.max_wait, expected=n, max_failed_batches=o.max_failed_batches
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

    def _start_worker(self, slot: int, reply_reader: Connection) -> _Worker:
        o = self.options
        baseline_requests = self.servers[1].requests if o.kind == BASELINE else None
        parent_end, child_end = self.ctx.Pipe(duplex=True)
        process = self.ctx.Process(
            target=worker_main,
            name=f"vantri-worker-{slot}",
            args=(o.kind, slot, o.config, child_end, self.servers[0].requests, reply_reader, baseline_requests, o.quiet_boards, self._progress, os.getpid()),
            daemon=True,
        )
        process.start()
        child_end.close()
        reply_reader.close()
        worker = _Worker(slot, process, parent_end)
        self.workers.append(worker)
        return worker

    def _restart_worker(self) -> _Worker:
        """A replacement worker on a spare reply pipe."""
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

    # --- running -----------------------------------------------------------

    def run(
        self,
        games: int,
        on_event: Callable[[Event], None],
        should_stop: Callable[[], str | None] = lambda: None,
        tick: Callable[[], None] = lambda: None,
        tick_interval: float = 0.5,
    ) -> str:
        """Plays ``games`` games over the workers. ``should_stop`` is asked
        every turn of the loop: None goes on, "drain" stops handing out games
        and lets the running ones finish, "now" stops at once. Returns
        "complete", "drained", "stopped" or "no workers".

        A worker that dies is replaced and its game played again, up to
        ``max_restarts`` times. A dead server, a stall, or a worker death
        beyond that budget is reported as an event, then raises
        PipelineError (``failure`` says why; ``cut_short`` lists the games
        that were running)."""
        run = _Run(self, games, on_event)
        last_tick = 0.0
        self.cut_short = []
        self.failure = None
        try:
            for w in list(self.workers):
                run.hand_out(w)
            while True:
                busy = [w for w in self.workers if w.alive and w.game is not None]
                if not busy and not run.remaining():
                    # A server that died takes the workers' games with it in
                    # a moment; make sure its death is seen before calling the
                    # run complete.
                    self._check_servers(run, settle=0.2)
                    return run.outcome
                if not busy and not any(w.alive for w in self.workers):
                    return "no workers"
                order = should_stop()
                if order == "now":
                    self.cut_short = [w.game for w in busy if w.game is not None]
                    return "stopped"
                if order == "drain" and not run.draining:
                    run.draining = True
                    run.outcome = "drained"
                    for w in self.workers:
                        if w.alive and w.game is None:
                            run.hand_out(w)
                waitables: dict[Any, tuple[str, Any]] = {}
                for w in self.workers:
                    if w.alive:
                        waitables[w.control] = ("control", w)
                        waitables[w.process.sentinel] = ("exit", w)
                for s in self.servers:
                    waitables[s.process.sentinel] = ("server", s)
                for obj in wait(list(waitables), timeout=0.2):
                    what, who = waitables[obj]
                    if what == "control" and who.alive:
                        if not run.read_control(who):
                            run.reap(who)
                    elif what == "exit" and who.alive:
                        run.reap(who)
                    elif what == "server":
                        self._check_servers(run, settle=0.0)
                self._check_stalls(run)
                now = time.monotonic()
                if now - last_tick >= tick_interval:
                    last_tick = now
                    tick()
        except PipelineError as exc:
            if self.failure is None:
                self.failure = str(exc)
            self.cut_short = [w.game for w in self.workers if w.alive and w.game is not None]
            raise

    def _fail(self, run: "_Run", kind: str | None, worker: int, game: int | None, text: str) -> None:
        """Reports ``text`` as an event of ``kind`` (None: already reported)
        and stops the run."""
        if kind is not None:
            run.on_event(Event(kind, worker, game, text))
        self.failure = text
        raise PipelineError(text)

    def _check_servers(self, run: "_Run", settle: float) -> None:
        """Raises PipelineError (after a SERVER_DIED event) if a server is
        gone. ``settle``: how long to wait for a server that is exiting."""
        sentinels = [s.process.sentinel for s in self.servers]
        ended = wait(sentinels, timeout=settle) if sentinels else []
        for s in self.servers:
            # The sentinel shows the exit a moment before the process can be
            # waited for; join so that the exit code is known.
            if s.process.sentinel in ended:
                s.process.join(2.0)
            elif s.process.is_alive():
                continue
            reason = None
            if s.ready is not None:
                try:
                    if s.ready.poll(0):
                        status, detail = s.ready.recv()
                        if status == "failed":
                            reason = detail
                except (EOFError, OSError):
                    pass
            text = f"the {s.name} inference server stopped (exit code {s.process.exitcode})"
            if reason:
                text += f": {reason}"
            self._fail(run, SERVER_DIED, -1, None, text)

    def _check_stalls(self, run: "_Run") -> None:
        limit = self.options.stall_seconds
        if limit is None:
            return
        now = time.monotonic()
        progress = self._progress
        slots = self._slots
        for w in self.workers:
            if not w.alive or w.game is None:
                continue
            seen = (progress[w.index], progress[slots + w.index])
            if seen != w.seen:
                w.seen, w.since = seen, now
                continue
            if now - w.since < limit:
                continue
            if seen[0] > seen[1]:
                names = " and ".join(s.name for s in self.servers)
                pids = ", ".join(str(s.process.pid) for s in self.servers)
                text = f"the {names} inference server (pid {pids}) owes worker {w.index} a reply for {now - w.since:.0f} s: stalled"
            else:
                text = f"worker {w.index} (pid {w.process.pid}) made no progress in game {w.game} for {now - w.since:.0f} s: stalled"
            self._fail(run, STALLED, w.index, w.game, text)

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


class _Run:
    """The bookkeeping of one ``Pool.run``: which games are still to hand
    out (new ones and ones to play again), and the workers' messages and
    deaths."""

    def __init__(self, pool: Pool, games: int, on_event: Callable[[Event], None]) -> None:
        self.pool = pool
        self.games = games
        self.on_event = on_event
        self.next_game = 0
        self.again: list[int] = []
        self.draining = False
        self.outcome = "complete"

    def remaining(self) -> bool:
        return not self.draining and (bool(self.again) or self.next_game < self.games)

    def hand_out(self, w: _Worker) -> None:
        if w.alive and self.remaining():
            if self.again:
                w.game = self.again.pop(0)
            else:
                w.game = self.next_game
                self.next_game += 1
            w.seen, w.since = (-1, -1), time.monotonic()
            if not send(w.control, w.game):
                return  # its death shows on the sentinel, and the game with it
        else:
            w.game = None
            if w.alive and not w.retired:
                w.retired = True
                send(w.control, None)

    def read_control(self, w: _Worker) -> bool:
        """Handles one message of a worker; False at end-of-file."""
        try:
            message = w.control.recv()
        except (EOFError, OSError):
            return False
        kind, game, result, seconds = message
        if kind == SERVER_GONE:
            # The worker exits now; its game, not at fault, was cut short.
            w.retired = True
            self.pool._check_servers(self, settle=5.0)
            self.pool._fail(self, SERVER_DIED, w.index, None, f"worker {w.index} lost its inference server ({result})")
        w.game = None
        self.on_event(Event(kind, w.index, game, result, seconds))
        self.hand_out(w)
        return True

    def reap(self, w: _Worker) -> None:
        if not w.alive:
            return
        # A last message may still be in the pipe ahead of the exit.
        try:
            while w.alive and w.control.poll(0) and self.read_control(w):
                pass
        except (EOFError, OSError):
            pass
        w.process.join(1.0)
        w.alive = False
        w.control.close()
        game = w.game
        w.game = None
        if w.retired and game is None:
            return
        pool = self.pool
        code = w.process.exitcode
        if (game is not None or self.remaining()) and pool._spare and not self.draining:
            self.on_event(Event(DIED, w.index, None, code))
            pool.restarts += 1
            replacement = pool._restart_worker()
            if game is not None:
                self.again.insert(0, game)
                self.on_event(Event(REPLAYED, replacement.index, game, w.index))
            self.hand_out(replacement)
            return
        self.on_event(Event(DIED, w.index, game, code))
        if game is not None and not self.draining:
            pool._fail(
                self,
                None,
                w.index,
                None,
                f"worker {w.index} died (exit code {w.process.exitcode}) after {pool.restarts} worker(s) were already replaced: stopping the run",
            )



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
    if "torch" in sys.modules or _wants_torch(spec):
        # torch's default of one thread per core fights the workers for the
        # CPUs (and spins), which makes small batches many times slower.
        import torch

        torch.set_num_threads(threads or DEFAULT_TORCH_THREADS)
    server_main(spec, requests, reply_writers, settings, stop, stats, ready, progress)


#: torch threads of an inference server unless told otherwise.
DEFAULT_TORCH_THREADS = 2


def _wants_torch(spec: Any) -> bool:
    return isinstance(spec, str) and os.path.isfile(spec)

