"""Worker processes and the pool that runs them with their inference servers.

Every process is started with an explicit start method ("spawn" by default;
"forkserver" on request), never the platform default, and gets its queues and
pipes as arguments at creation. The parent closes its own copies of every pipe
end right after the children start, so that a process that dies shows up as
end-of-file on the other side instead of leaving a peer blocked for ever:

* a worker blocked in ``recv`` for a reply sees EOF when its servers are
  gone; a server blocked on the request queue notices when the parent is gone;
* a worker waiting for its next game sees EOF when the parent is gone.

Each worker has one duplex control pipe to the parent. The parent hands out
game numbers one at a time (``None`` means stop); the worker answers each with
one message when the game is over. Nothing is shared through locks, so a
worker killed at any moment cannot block the others.

Workers and servers ignore SIGINT: the parent alone decides how a run stops.
"""

from __future__ import annotations

import os
import signal
import sys
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from multiprocessing.connection import Connection, wait
from typing import Any, Callable, Iterator

from vantri.config import BASELINE_DIM, GameConfig
from vantri.server import STAT_SLOTS, ReplyPipe, RequestQueue, ServerSettings, StopFlag, server_main

START_METHODS = ("spawn", "forkserver")

#: Kinds of game a worker plays.
TRAIN, RANDOM, BASELINE = "train", "random", "baseline"


class PipelineError(RuntimeError):
    """The pipeline could not start or lost a process it cannot do without."""


class _ResultBox:
    """The object the module gets as ``result_queue``: keeps the message of
    the game being played (converting a training record into arrays here, in
    the worker, rather than in the busy parent)."""

    def __init__(self, kind: str) -> None:
        self.kind = kind
        self.value: Any = None

    def put(self, message: Any) -> None:
        if self.kind == TRAIN:
            from vantri.records import pack_game

            self.value = pack_game(message)
        else:
            self.value = float(message[1])

    def take(self) -> Any:
        value, self.value = self.value, None
        return value


@contextmanager
def _stdout_to_devnull(enabled: bool) -> Iterator[None]:
    """The module prints straight to file descriptor 1 (a board after every
    game against a baseline); silence it at that level when asked."""
    if not enabled:
        yield
        return
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def worker_main(
    kind: str,
    worker_id: int,
    config: GameConfig,
    control: Connection,
    requests: RequestQueue,
    reply: Connection,
    baseline_requests: RequestQueue | None = None,
    quiet_boards: bool = True,
) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    import vantri_self_play as sp

    box = _ResultBox(kind)
    pipe = ReplyPipe(reply)
    while True:
        try:
            game = control.recv()
        except (EOFError, OSError):
            return
        if game is None:
            return
        start = time.perf_counter()
        try:
            if kind == TRAIN:
                rc = sp.play_training_game(worker_id, config, box, requests, pipe)
                result: Any = box.take()
            elif kind == RANDOM:
                rc = sp.play_test_against_random(worker_id, config, box, requests, pipe)
                result = box.take()
            else:
                with _stdout_to_devnull(quiet_boards):
                    result = sp.play_test_game(worker_id, config, box, requests, baseline_requests, pipe)
                rc = 0
        except Exception as exc:  # play_test_game reports a failed exchange so
            rc, result = 1, f"{type(exc).__name__}: {exc}"
        except BaseException as exc:  # the module's UnrecoverableError
            _send(control, ("fatal", game, f"{type(exc).__name__}: {exc}", time.perf_counter() - start))
            raise SystemExit(3) from None
        if rc != 0 or result is None:
            detail = result if isinstance(result, str) else "the game stopped on an error (see the line above)"
            message: tuple[Any, ...] = ("failed", game, detail, time.perf_counter() - start)
        else:
            message = ("done", game, result, time.perf_counter() - start)
        if not _send(control, message):
            return


def _send(control: Connection, message: Any) -> bool:
    try:
        control.send(message)
        return True
    except (OSError, EOFError):
        return False


@dataclass
class Event:
    """What the pool reports to its caller."""

    kind: str  # "done", "failed", "fatal", "died"
    worker: int
    game: int | None
    result: Any = None
    seconds: float = 0.0


@dataclass
class _Worker:
    index: int
    process: Any
    control: Connection
    game: int | None = None
    alive: bool = True
    retired: bool = False


@dataclass
class _Server:
    name: str
    process: Any
    stats: Any
    requests: RequestQueue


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
        #: Games that were running when ``run`` stopped at once.
        self.cut_short: list[int] = []
        self.dim = BASELINE_DIM if options.kind == BASELINE else options.config.dim

    # --- start -------------------------------------------------------------

    def start(self) -> None:
        """Starts the servers, waits until their networks are loaded, then
        starts the workers. Raises PipelineError (and leaves nothing running)
        when a server cannot load its network."""
        o = self.options
        ctx = self.ctx
        n = o.workers
        reply_pipes = [ctx.Pipe(duplex=False) for _ in range(n)]
        reply_readers = [r for r, _ in reply_pipes]
        reply_writers = [w for _, w in reply_pipes]
        specs = [("model", o.network)]
        if o.kind == BASELINE:
            specs.append(("baseline", o.baseline))
        settings = ServerSettings(dim=self.dim, reps=o.config.reps, max_batch=o.max_batch, max_wait=o.max_wait, expected=n)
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
                    args=(spec, requests, reply_writers, settings, self.stop_flag, stats, ready_w, o.server_threads),
                    daemon=True,
                )
                process.start()
                ready_w.close()
                requests.close_reader()
                self.servers.append(_Server(name, process, stats, requests))
                readies.append(ready_r)
            self.started = True
            for (name, _), ready in zip(specs, readies):
                self._await_ready(name, ready, o.load_timeout)
            for w in reply_writers:
                w.close()
            baseline_requests = self.servers[1].requests if o.kind == BASELINE else None
            for i in range(n):
                parent_end, child_end = ctx.Pipe(duplex=True)
                process = ctx.Process(
                    target=worker_main,
                    name=f"vantri-worker-{i}",
                    args=(o.kind, i, o.config, child_end, self.servers[0].requests, reply_readers[i], baseline_requests, o.quiet_boards),
                    daemon=True,
                )
                process.start()
                child_end.close()
                reply_readers[i].close()
                self.workers.append(_Worker(i, process, parent_end))
            for server in self.servers:
                server.requests.close_writer()
        except BaseException:
            self.shutdown(graceful=False)
            raise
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
                ready.close()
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
        "complete", "drained", "stopped" or "no workers"."""
        next_game = 0
        draining = False
        last_tick = 0.0

        def hand_out(w: _Worker) -> None:
            nonlocal next_game
            if not draining and next_game < games and w.alive:
                w.game = next_game
                next_game += 1
                if not _send(w.control, w.game):
                    w.game = None
            else:
                w.game = None
                if w.alive and not w.retired:
                    w.retired = True
                    _send(w.control, None)

        for w in self.workers:
            hand_out(w)
        outcome = "complete"
        self.cut_short = []
        while True:
            busy = [w for w in self.workers if w.alive and w.game is not None]
            if not busy:
                if not any(w.alive for w in self.workers) and next_game < games and not draining:
                    outcome = "no workers"
                break
            order = should_stop()
            if order == "now":
                outcome = "stopped"
                self.cut_short = [w.game for w in busy]
                break
            if order == "drain" and not draining:
                draining = True
                outcome = "drained"
                for w in self.workers:
                    if w.alive and w.game is None:
                        hand_out(w)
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
                    if not self._read_control(who, on_event, hand_out):
                        self._reap(who, on_event)
                elif what == "exit" and who.alive:
                    self._reap(who, on_event)
                elif what == "server":
                    raise PipelineError(
                        f"the {who.name} inference server stopped unexpectedly (exit code {who.process.exitcode})"
                    )
            now = time.monotonic()
            if now - last_tick >= tick_interval:
                last_tick = now
                tick()
        return outcome

    def _read_control(self, w: _Worker, on_event: Callable[[Event], None], hand_out: Callable[[_Worker], None]) -> bool:
        """Handles one message of a worker; False at end-of-file."""
        try:
            message = w.control.recv()
        except (EOFError, OSError):
            return False
        kind, game, result, seconds = message
        w.game = None
        on_event(Event(kind, w.index, game, result, seconds))
        if kind == "fatal":  # the worker exits right after saying so
            w.process.join(5.0)
            self._reap(w, on_event)
        else:
            hand_out(w)
        return True

    def _reap(self, w: _Worker, on_event: Callable[[Event], None]) -> None:
        if not w.alive:
            return
        # A last message may still be in the pipe ahead of the exit.
        try:
            while w.control.poll(0) and self._read_control(w, on_event, lambda _w: None):
                pass
        except (EOFError, OSError):
            pass
        if not w.alive:  # reaped while draining (its last word was fatal)
            return
        w.process.join(1.0)
        w.alive = False
        if not w.retired or w.game is not None:
            on_event(Event("died", w.index, w.game, w.process.exitcode))
        w.game = None

    def alive_workers(self) -> int:
        return sum(1 for w in self.workers if w.alive)

    def server_stats(self) -> list[dict[str, float]]:
        from vantri.server import STAT_BATCHES, STAT_BUSY, STAT_FAILED, STAT_MAX_BATCH, STAT_REQUESTS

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
                _send(w.control, None)
        deadline = time.monotonic() + (timeout if graceful else 0.0)
        for w in self.workers:
            if graceful:
                w.process.join(max(0.0, deadline - time.monotonic()))
        for w in self.workers:
            _terminate(w.process)
            w.alive = False
            w.control.close()
        self.stop_flag.set()
        deadline = time.monotonic() + (timeout if graceful else 0.5)
        for s in self.servers:
            s.process.join(max(0.0, deadline - time.monotonic()))
        for s in self.servers:
            _terminate(s.process)
        self.workers = []
        self.servers = []

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.shutdown(graceful=exc[0] is None)


def _terminate(process: Any) -> None:
    if process.pid is None:
        return
    if process.is_alive():
        process.terminate()
        process.join(2.0)
    if process.is_alive():
        process.kill()
        process.join(2.0)
    else:
        process.join(0)


def _server_entry(
    spec: Any,
    requests: RequestQueue,
    reply_writers: list[Connection],
    settings: ServerSettings,
    stop: StopFlag,
    stats: Any,
    ready: Connection,
    threads: int | None,
) -> None:
    if "torch" in sys.modules or _wants_torch(spec):
        # torch's default of one thread per core fights the workers for the
        # CPUs (and spins), which makes small batches many times slower.
        import torch

        torch.set_num_threads(threads or DEFAULT_TORCH_THREADS)
    server_main(spec, requests, reply_writers, settings, stop, stats, ready)


#: torch threads of an inference server unless told otherwise.
DEFAULT_TORCH_THREADS = 2


def _wants_torch(spec: Any) -> bool:
    return isinstance(spec, str) and os.path.isfile(spec)


@dataclass
class RunCounters:
    """What a run has done so far, for progress lines and the summary."""

    started: float = field(default_factory=time.monotonic)
    games: int = 0
    failed: int = 0
    lost: int = 0
    moves: int = 0
    sims: int = 0
    seat_wins: list[float] = field(default_factory=lambda: [0.0, 0.0, 0.0, 0.0])

    def elapsed(self) -> float:
        return max(1e-9, time.monotonic() - self.started)
