"""Runs of many games: self-play into record chunks, and evaluation.

This is the API that the ``vantri`` command, the examples, the benchmarks and
a training loop share::

    from vantri.config import GameConfig
    from vantri.selfplay.run import run_selfplay, run_evaluation

    summary = run_selfplay(GameConfig(dim=9, sims_per_move=32), "heuristic", 24, out="records", workers=4)
    print(summary.text()); assert summary.status == 0

A run never raises for what happens to its games: it returns a summary that
counts every game asked for (finished + failed + lost + never played =
asked), says what stopped it (a stop request, a dead inference server, a disk
error) and gives the exit status of the command line. Only bad input, found
before any process starts, raises (``ConfigError``, ``NetworkError``,
``PipelineError`` when the processes cannot start).

How the games are played is the *engine*, chosen by name in ``_ENGINES``:
"batch" (the default for self-play): engine processes, each with its own
copy of the network, play many games at once on the batched search
(``vantri.selfplay.executors.processes``); "exchange": worker processes run the extension
module and talk to an inference server process through the request queue and
reply pipes (``vantri.selfplay.exchange.workers``); evaluation games use it. "ray": actors
on a Ray cluster, each with its own network copy, playing many games at once
on the batched search (``vantri.selfplay.executors.ray_actors``; Ray is imported only then). An
engine is
anything with the small interface of ``_Engine`` below; the rest of a run
(counting, records, stopping, progress, the summary) does not depend on it.

Stopping: pass a ``StopRequest`` and call ``request()`` on it (from a signal
handler, another thread, or the progress callback). The first request stops
handing out games and lets the running ones finish within its grace; a
second one, or the grace running out, stops them at once.
"""

from __future__ import annotations

import dataclasses
import enum
import inspect
import os
import signal
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Protocol

from vantri.config import BASELINE_DIM, PLAYERS, GameConfig
from vantri.nets.networks import NetworkSpec, check_network


class GameKind(str, enum.Enum):
    """What a worker plays."""

    TRAIN = "train"  # self-play with search, producing a training record
    RANDOM = "random"  # the network (greedy) against three random players
    BASELINE = "baseline"  # the network against a baseline network, side 20


class EventKind(str, enum.Enum):
    """What an engine reports about one game."""

    DONE = "done"  # finished; the event carries the record or the win share
    FAILED = "failed"  # the game stopped on an error; the worker goes on
    FATAL = "fatal"  # the worker stopped on an unrecoverable error
    DIED = "died"  # the worker process exited (during a game when game is set)
    REPLAYED = "replayed"  # a dead worker's game is played again by its replacement
    LOST = "lost"  # a game that was under way in an engine given up
    WARNING = "warning"  # something went wrong and was recovered (the run goes on)
    SERVER_DIED = "server died"  # the run stops (a PipelineError follows)
    STALLED = "stalled"  # the run stops (a PipelineError follows)


#: Exit statuses of ``vantri selfplay`` and ``vantri evaluate`` (and
#: ``RunSummary.status``). A signal that stopped the run gives 128 + its number.
EXIT_OK = 0  # every game asked for was recorded
EXIT_GAMES_MISSING = 1  # some games failed, were lost, or were never played
EXIT_USAGE = 2  # bad input, reported before any process started
EXIT_SERVER = 3  # the inference server died or stopped answering
EXIT_DISK = 4  # records could not be written
EXIT_SIGNAL_BASE = 128


class StopRequest:
    """Asks a running run to stop. Safe to call from a signal handler: it only
    sets attributes that the run reads between games."""

    def __init__(self, grace: float = 60.0) -> None:
        self.grace = grace
        self.count = 0
        self.first_at: float | None = None
        #: The signal of the first request, if it came from one.
        self.signum: int | None = None
        self.reason = ""

    def request(self, signum: int | None = None, reason: str = "") -> None:
        self.count += 1
        if self.count == 1:
            self.first_at = time.monotonic()
            self.signum = signum
            self.reason = reason

    def now(self, reason: str = "") -> None:
        """Stops the running games at once."""
        if self.count == 0:
            self.reason = reason
            self.first_at = time.monotonic()
        self.count = max(self.count, 2)

    @property
    def requested(self) -> bool:
        return self.count > 0

    def grace_over(self) -> bool:
        return self.count == 1 and self.first_at is not None and time.monotonic() - self.first_at > self.grace

    def order(self) -> str | None:
        """None: go on; "drain": no new games; "now": stop the running ones."""
        if self.count >= 2 or self.grace_over():
            return "now"
        return "drain" if self.count == 1 else None


@dataclass
class RunSummary:
    """Everything a run did, and what its command line exit status is."""

    command: str  # "selfplay" or "evaluate"
    asked: int
    network: str = ""
    engine: str = "exchange"
    finished: int = 0
    failed: int = 0
    #: Games started that never reported back: their worker died, or the run
    #: stopped them at once (those are also counted in ``cut_short``).
    lost: int = 0
    cut_short: int = 0
    moves: int = 0
    #: Simulations of the finished games (moves x simulations per move).
    sims: int = 0
    requests: float = 0.0  # network evaluations the server(s) answered
    batches: float = 0.0
    seconds: float = 0.0
    seat_wins: list[float] = field(default_factory=lambda: [0.0] * PLAYERS)
    #: Records (self-play): where, how many games reached the disk, in which files.
    folder: str | None = None
    written: int = 0
    chunks: list[str] = field(default_factory=list)
    #: What stopped the run early, if anything.
    signum: int | None = None
    interrupted: bool = False
    server_error: str | None = None
    disk_error: str | None = None
    workers_gone: bool = False
    #: Settings handed through to the engine and the writer.
    flush_seconds: float | None = None
    stall_seconds: float | None = None
    #: Evaluation only: the win shares (``vantri.eval.results.EvaluationResult``).
    evaluation: Any = None
    #: Finished games by node, for engines that play on several machines.
    per_node: dict[str, int] = field(default_factory=dict)

    @property
    def never_played(self) -> int:
        return self.asked - self.finished - self.failed - self.lost

    @property
    def recorded(self) -> int:
        """Games whose result is kept: written to disk (self-play with a
        folder) or counted (evaluation, or self-play without records)."""
        return self.written if self.folder is not None else self.finished

    @property
    def unwritten(self) -> int:
        return self.finished - self.recorded

    @property
    def status(self) -> int:
        """The exit status: the worst thing that happened, in this order: a
        disk error, a dead server, a signal, games missing; else 0."""
        if self.disk_error is not None:
            return EXIT_DISK
        if self.server_error is not None:
            return EXIT_SERVER
        if self.interrupted:
            return EXIT_SIGNAL_BASE + (self.signum or signal.SIGINT)
        if self.recorded != self.asked:
            return EXIT_GAMES_MISSING
        return EXIT_OK

    def problems(self) -> list[str]:
        """One line for each thing that went wrong (for ``vantri: error:``)."""
        out = []
        if self.disk_error is not None:
            out.append(self.disk_error)
        if self.server_error is not None:
            out.append(self.server_error)
        if self.workers_gone:
            out.append("every worker died; the run could not go on")
        if not self.interrupted and self.recorded != self.asked and not out:
            out.append(
                f"{self.asked - self.recorded} of {self.asked} games were not recorded "
                f"({self.failed} failed, {self.lost} lost, {self.never_played} never played)"
            )
        return out

    def text(self) -> str:
        t = max(self.seconds, 1e-9)
        g = self.finished
        lines = [
            f"games      {self.asked} asked: {g} finished, {self.failed} failed, {self.lost} lost "
            f"({self.cut_short} cut short), {self.never_played} never played, in {self.seconds:.1f} s ({g / t * 3600:.0f}/h)",
        ]
        if self.command == "selfplay":
            lines += [
                f"moves      {self.moves} in finished games ({_rate(self.moves, t)})",
                f"sims       {self.requests:.0f} network evaluations ({_rate(self.requests, t)}); "
                f"{self.sims} simulations in finished games",
            ]
        lines.append(
            f"inference  {self.requests:.0f} requests in {self.batches:.0f} batches, "
            f"mean batch {self.requests / self.batches if self.batches else 0:.2f}"
        )
        if self.per_node:
            lines.append(f"nodes      {len(self.per_node)}: " + ", ".join(f"{node} {n} games" for node, n in sorted(self.per_node.items())))
        if self.command == "selfplay" and g:
            lines.append("win share  by seat: " + "  ".join(f"{p}: {w / g:.3f}" for p, w in enumerate(self.seat_wins)))
        if self.folder is not None:
            lines.append(f"records    {self.written} games in {len(self.chunks)} chunk(s) in {self.folder}")
            if self.unwritten:
                lines.append(f"not saved  {self.unwritten} finished games could not be written")
        return "\n".join(lines)


def _rate(count: float, seconds: float) -> str:
    r = count / max(seconds, 1e-9)
    return f"{r:,.0f}/s" if r >= 100 else f"{r:.1f}/s"


@dataclass
class RunOptions:
    """How the games are played (the engine's settings). `workers`,
    `max_batch` and `batch_wait` are the exchange engine's; `procs`, `slots`,
    `search_threads` and `seed` the batch engine's; `threads` (torch threads
    of each process running the network) and the rest both's."""

    workers: int = 2
    #: Batch engine: engine processes (each with a copy of the network), games
    #: each plays at once, its search threads; None: one process per core, 64
    #: games, one thread.
    procs: int | None = None
    slots: int | None = None
    search_threads: int | None = None
    #: Batch engine: the seed of the run's random numbers (None: from the
    #: system); the same seed, layout and network give the same games.
    seed: int | None = None
    start_method: str = "spawn"
    max_batch: int = 64
    #: Seconds the server waits for more requests after the first of a batch;
    #: None: 0 for numpy networks, 2 ms for torch ones.
    batch_wait: float | None = None
    threads: int | None = None
    quiet_boards: bool = True
    #: Arena engine: random cells at the start of each game, for every seat
    #: alike, so that games between deterministic networks differ.
    opening_moves: int = 4
    #: A worker or server making no progress for this long fails the run
    #: (handed to the engine when it supports it).
    stall_seconds: float | None = None
    #: Ray engine: the cluster and the actors (``vantri.selfplay.executors.ray_actors.RayOptions``;
    #: None: a local cluster, one actor per core).
    ray: Any = None
    #: Arena engine: a GameConfig to search with on every seat, as the
    #: training loop's matches do (``vantri.eval.arena.search_arena``;
    #: the board side is the run's); None plays greedily. Games against
    #: random players are greedy either way. ``slots`` games are searched at
    #: once, with ``search_threads`` threads in each of ``lanes`` engines.
    search: Any = None
    lanes: int = 2


def batch_wait_for(spec: NetworkSpec, *others: NetworkSpec | None) -> float:
    """The default batch wait: a torch network gains from waiting a little for
    fuller batches; a numpy network costs so little per call that waiting
    only adds latency."""
    return 0.002 if any(s is not None and s.needs_torch for s in (spec, *others)) else 0.0


# --- the engine seam -------------------------------------------------------


class _Engine(Protocol):
    """What a run needs from the thing that plays the games."""

    def start(self) -> None: ...

    def run(
        self,
        games: int,
        on_event: Callable[[Any], None],
        should_stop: Callable[[], str | None],
        tick: Callable[[], None],
        tick_interval: float,
    ) -> str:
        """Plays up to ``games`` games; returns "complete", "drained",
        "stopped" or "no workers"."""

    def games_in_flight(self) -> int:
        """Games handed out and not reported back (after ``run`` stopped)."""

    def stats(self) -> tuple[float, float]:
        """(requests, batches) answered so far by the model's server."""

    def server_failure(self, wait: float = 0.0) -> str | None:
        """Why an inference server is gone, or None while all serve; waits up
        to ``wait`` seconds for one that may be on its way out."""

    def shutdown(self, graceful: bool) -> None: ...


class _ExchangeEngine:
    """Worker processes and inference server processes (``vantri.selfplay.exchange.workers``)."""

    def __init__(self, kind: GameKind, config: GameConfig, network: Any, baseline: Any, options: RunOptions, wait: float) -> None:
        from vantri.selfplay.exchange.workers import Pool, PoolOptions

        extra: dict[str, Any] = {}
        # Stall detection lives in the pool; pass the setting where the pool
        # knows it, so this runs with pools that do and that do not.
        if options.stall_seconds is not None and watches_stalls():
            extra["stall_seconds"] = options.stall_seconds
        self.pool = Pool(
            PoolOptions(
                kind=kind.value,
                config=config,
                workers=options.workers,
                network=network,
                baseline=baseline,
                start_method=options.start_method,
                max_batch=options.max_batch,
                max_wait=wait,
                quiet_boards=options.quiet_boards,
                server_threads=options.threads,
                **extra,
            )
        )
        self._stats: tuple[float, float] = (0.0, 0.0)

    def start(self) -> None:
        # `timeout`, batch schedulers and a terminal's hang-up signal the
        # whole process group, but how a run stops is this process's call (it
        # drains the workers). So the children start with SIGTERM and SIGHUP
        # ignored, as the pool starts them with SIGINT ignored: an ignored
        # signal is the one disposition a new process inherits. Here the two
        # are blocked meanwhile, so that one arriving during the start is kept
        # pending and handled right after, not lost. The resource tracker is
        # started first because starting it unblocks those signals again.
        from multiprocessing import resource_tracker

        resource_tracker.ensure_running()
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, _GROUP_SIGNALS)
        handlers = {s: signal.signal(s, signal.SIG_IGN) for s in _GROUP_SIGNALS}
        try:
            self.pool.start()
        finally:
            for signum, handler in handlers.items():
                signal.signal(signum, handler)
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)

    def run(self, games: int, on_event: Callable[[Any], None], should_stop: Callable[[], str | None], tick: Callable[[], None], tick_interval: float) -> str:
        return self.pool.run(games, on_event, should_stop, tick=tick, tick_interval=tick_interval)

    def games_in_flight(self) -> int:
        return sum(1 for w in self.pool.workers if w.alive and w.game is not None)

    def stats(self) -> tuple[float, float]:
        stats = self.pool.server_stats()
        if stats:  # kept, so that the figures survive the shutdown
            self._stats = (stats[0]["requests"], stats[0]["batches"])
        return self._stats

    def server_failure(self, wait: float = 0.0) -> str | None:
        for s in self.pool.servers:
            if wait > 0:
                s.process.join(wait)
            code = s.process.exitcode
            # 0: it ran out of workers to serve, which is how a run ends.
            if code not in (None, 0):
                return f"the {s.name} inference server stopped unexpectedly (exit code {code})"
        return None

    def shutdown(self, graceful: bool) -> None:
        self.stats()
        if not graceful:
            # Games cut short are given up anyway, and the workers ignore
            # SIGTERM (see start): end them at once.
            for w in self.pool.workers:
                if w.process.is_alive():
                    w.process.kill()
        self.pool.shutdown(graceful=graceful)


_GROUP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def _with_group_signals_ignored(start: Callable[[], None]) -> None:
    """Starts child processes with SIGTERM and SIGHUP ignored (see
    _ExchangeEngine.start)."""
    from multiprocessing import resource_tracker

    resource_tracker.ensure_running()
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, _GROUP_SIGNALS)
    handlers = {s: signal.signal(s, signal.SIG_IGN) for s in _GROUP_SIGNALS}
    try:
        start()
    finally:
        for signum, handler in handlers.items():
            signal.signal(signum, handler)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


class _BatchEngine:
    """Engine processes, each playing many games at once on the batched
    search with its own copy of the network (``vantri.selfplay.executors.processes``)."""

    def __init__(self, kind: GameKind, config: GameConfig, network: Any, baseline: Any, options: RunOptions, wait: float) -> None:
        from vantri.selfplay.executors.processes import BatchOptions, BatchPool, default_layout

        if kind is not GameKind.TRAIN:
            raise ValueError(f"the batch engine plays self-play games only, not {kind.value} games")
        procs, slots, threads = default_layout()
        extra: dict[str, Any] = {}
        if options.stall_seconds is not None:
            extra["stall_seconds"] = options.stall_seconds
        self.options = BatchOptions(
            config=config,
            network=network,
            procs=options.procs or procs,
            slots=options.slots or slots,
            threads=options.search_threads or threads,
            torch_threads=options.threads,
            seed=options.seed,
            start_method=options.start_method,
            **extra,
        )
        self.pool: Any = None
        self._stats: tuple[float, float] = (0.0, 0.0)

    def start(self) -> None:
        pass  # the pool is made in run, when the number of games is known

    def run(self, games: int, on_event: Callable[[Any], None], should_stop: Callable[[], str | None], tick: Callable[[], None], tick_interval: float) -> str:
        from vantri.selfplay.executors.processes import BatchPool

        self.pool = BatchPool(self.options, games)
        _with_group_signals_ignored(self.pool.start)
        return self.pool.run(games, on_event, should_stop, tick=tick, tick_interval=tick_interval)

    def games_in_flight(self) -> int:
        if self.pool is None:
            return 0
        return sum(max(0, e.started - e.reported) for e in self.pool.engines if e.alive and not e.ended)

    def stats(self) -> tuple[float, float]:
        if self.pool is not None:
            st = self.pool.server_stats()[0]
            self._stats = (st["requests"], st["batches"])
        return self._stats

    def server_failure(self, wait: float = 0.0) -> str | None:
        return self.pool.failure if self.pool is not None else None

    def shutdown(self, graceful: bool) -> None:
        self.stats()
        if self.pool is not None:
            self.pool.shutdown(graceful=graceful)


@dataclass
class ArenaEvent:
    """A finished greedy evaluation game: the evaluated network's share and
    the seat it held."""

    kind: str
    worker: int
    game: int | None
    result: float
    seat: int
    seconds: float = 0.0


class _ArenaEngine:
    """Evaluation games played here, greedily, with the evaluated network's
    seat rotated over the games (``vantri.eval.arena.GreedyGames``): on
    any board side, against random players or a baseline network, the first
    ``opening_moves`` cells of each game random so that games between
    deterministic networks differ. The networks run in this process."""

    PARALLEL = 256

    def __init__(self, kind: GameKind, config: GameConfig, network: Any, baseline: Any, options: RunOptions, wait: float) -> None:
        if kind is GameKind.TRAIN:
            raise ValueError("the arena engine plays evaluation games only")
        self.kind = kind
        self.config = config
        self.specs = (network, baseline)
        self.options = options
        self.play: Any = None

    def start(self) -> None:
        from vantri.nets.networks import load_network

        if self.options.threads is not None:
            try:
                import torch

                torch.set_num_threads(self.options.threads)
            except ImportError:
                pass
        dim = self.config.dim
        self.networks = [load_network(self.specs[0], dim), None if self.specs[1] is None else load_network(self.specs[1], dim)]

    def run(self, games: int, on_event: Callable[[Any], None], should_stop: Callable[[], str | None], tick: Callable[[], None], tick_interval: float) -> str:
        import numpy as np

        from vantri.eval.arena import GreedyGames, rotated_seats

        if self.options.search is not None and self.networks[1] is not None:
            return self._run_search(games, on_event, should_stop)
        rng = np.random.default_rng(self.options.seed)
        self.play = GreedyGames(self.networks, rotated_seats, games, self.config.dim, rng, self.options.opening_moves, self.PARALLEL)
        outcome = "complete"
        last_tick = time.monotonic()
        while not self.play.done:
            order = should_stop()
            if order == "now":
                return "stopped"
            if order == "drain" and outcome != "drained":
                self.play.stop_starting()
                outcome = "drained"
            for k, share in self.play.step():
                on_event(ArenaEvent(EventKind.DONE.value, 0, k, share, self.play.seat_of(k)))
            if time.monotonic() - last_tick >= tick_interval:
                tick()
                last_tick = time.monotonic()
        return outcome

    def _run_search(self, games: int, on_event: Callable[[Any], None], should_stop: Callable[[], str | None]) -> str:
        """The games with search on every seat, played by the training
        loop's match code; the seats rotated as there (game k: seat k % 4)."""
        import os

        from vantri.eval.arena import rotated_seats, search_arena

        outcome = "complete"
        self.searched = 0

        def order() -> str | None:
            nonlocal outcome
            o = should_stop()
            if o == "now":
                outcome = "stopped"
            elif o == "drain" and outcome == "complete":
                outcome = "drained"
            return o

        def on_game(k: int, record: Any) -> None:
            self.searched += 1
            seat = rotated_seats(k).index(0)
            on_event(ArenaEvent(EventKind.DONE.value, 0, k, float(record[2][seat]), seat))

        seed = self.options.seed if self.options.seed is not None else int.from_bytes(os.urandom(8), "little") >> 1
        parallel = self.options.slots or self.PARALLEL
        search_arena(self.options.search.replace(dim=self.config.dim), self.networks, rotated_seats, games, parallel,
                     self.options.search_threads or 1, seed, lanes=self.options.lanes, on_game=on_game, order=order)  # fmt: skip
        # Cut short, the games under way are lost (at most a batch of them);
        # after a drain only games never started are missing.
        self.search_cut = min(parallel, games - self.searched) if outcome == "stopped" else 0
        return outcome

    def games_in_flight(self) -> int:
        if getattr(self, "search_cut", None) is not None:
            return self.search_cut
        return len(self.play.live) if self.play is not None else 0

    def stats(self) -> tuple[float, float]:
        return (0.0, 0.0)

    def server_failure(self, wait: float = 0.0) -> str | None:
        return None

    def shutdown(self, graceful: bool) -> None:
        pass


class _RayEngine:
    """Actors on a Ray cluster, each playing many games at once on the
    batched search with its own copy of the network (``vantri.selfplay.executors.ray_actors``)."""

    def __init__(self, kind: GameKind, config: GameConfig, network: Any, baseline: Any, options: RunOptions, wait: float) -> None:
        from vantri.selfplay.executors.ray_actors import RayOptions, RayPool, import_ray

        if kind is not GameKind.TRAIN:
            raise ValueError(f"the ray engine plays self-play games only, not {kind.value} games")
        import_ray()  # RayError (one line) before anything starts when Ray is missing
        ray = dataclasses.replace(options.ray) if options.ray is not None else RayOptions()
        if options.slots:
            ray.slots = options.slots
        ray.search_threads = options.search_threads or ray.search_threads
        ray.torch_threads = options.threads or ray.torch_threads
        ray.seed = options.seed if options.seed is not None else ray.seed
        if options.stall_seconds is not None:
            ray.stall_seconds = options.stall_seconds
        self.config = config
        self.network = network
        self.pool = RayPool(ray)
        self._stats: tuple[float, float] = (0.0, 0.0)

    def start(self) -> None:
        self.pool.open()
        self.pool.load_network(self.network, self.config.dim)

    def run(self, games: int, on_event: Callable[[Any], None], should_stop: Callable[[], str | None], tick: Callable[[], None], tick_interval: float) -> str:
        return self.pool.run(self.config, games, self.pool.options.seed, on_event, should_stop, tick=tick, tick_interval=tick_interval)

    def games_in_flight(self) -> int:
        return self.pool.games_in_flight()

    def stats(self) -> tuple[float, float]:
        if self.pool.actors:
            self._stats = self.pool.stats()[:2]
        return self._stats

    def games_per_node(self) -> dict[str, int]:
        return dict(self.pool.per_node)

    def server_failure(self, wait: float = 0.0) -> str | None:
        return self.pool.failure

    def shutdown(self, graceful: bool) -> None:
        self.stats()
        self.pool.close()


def watches_stalls() -> bool:
    """Whether the worker pool takes a stall limit (``stall_seconds``)."""
    from vantri.selfplay.exchange.workers import PoolOptions

    return "stall_seconds" in {f.name for f in dataclasses.fields(PoolOptions)}


_ENGINES: dict[str, Callable[..., _Engine]] = {"batch": _BatchEngine, "exchange": _ExchangeEngine, "arena": _ArenaEngine, "ray": _RayEngine}


def _make_engine(name: str, *args: Any) -> _Engine:
    try:
        factory = _ENGINES[name]
    except KeyError:
        raise ValueError(f"unknown engine {name!r}; available: {', '.join(_ENGINES)}") from None
    return factory(*args)


# --- one run ---------------------------------------------------------------

#: Called with the summary so far and the event just handled (None for a
#: periodic call while games are running).
ProgressCallback = Callable[[RunSummary, Any], None]


def _play(
    engine: _Engine,
    summary: RunSummary,
    games: int,
    on_event: Callable[[Any], None],
    stop: StopRequest,
    on_progress: ProgressCallback | None,
    on_tick: Callable[[], None],
    tick_seconds: float,
) -> None:
    """Starts the engine, plays, and always stops every process and fills in
    how the run ended, whatever happened on the way."""
    from vantri.selfplay.exchange.children import PipelineError

    started = time.monotonic()

    def nodes() -> None:
        per_node = getattr(engine, "games_per_node", None)
        if per_node is not None:
            summary.per_node = per_node()

    def tick() -> None:
        nodes()
        summary.requests, summary.batches = engine.stats()
        summary.seconds = time.monotonic() - started
        on_tick()
        if on_progress is not None:
            on_progress(summary, None)

    def handle(event: Any) -> None:
        on_event(event)
        nodes()
        summary.requests, summary.batches = engine.stats()
        summary.seconds = time.monotonic() - started
        if on_progress is not None:
            on_progress(summary, event)

    outcome = "stopped"
    try:
        try:
            engine.start()
        except PipelineError as exc:  # a server that could not load its network
            summary.server_error = str(exc)
            return
        started = time.monotonic()
        try:
            if stop.order() is not None:  # asked to stop while the processes started
                outcome = "drained"
            else:
                outcome = engine.run(games, handle, stop.order, tick, tick_seconds)
        except PipelineError as exc:
            # The pool noticed a server gone; the games in flight with it are lost.
            summary.server_error = engine.server_failure() or str(exc)
        in_flight = engine.games_in_flight()
        if outcome == "stopped":
            summary.cut_short = in_flight
        summary.lost += in_flight
        if summary.server_error is None:
            # Workers see a dead server as failed games, sometimes before the
            # server's exit can be seen: look again, a moment longer, then.
            summary.server_error = engine.server_failure(wait=1.0 if summary.failed or summary.lost else 0.0)
        summary.workers_gone = outcome == "no workers"
    finally:
        engine.shutdown(graceful=outcome in ("complete", "drained") and summary.server_error is None)
        nodes()
        summary.requests, summary.batches = engine.stats()
        summary.seconds = time.monotonic() - started
        summary.interrupted = stop.requested and stop.signum is not None
        summary.signum = stop.signum


def _event_kind(event: Any) -> EventKind:
    return EventKind(event.kind)


def run_selfplay(
    config: GameConfig,
    network: Any,
    games: int,
    out: str | os.PathLike[str] | None = "records",
    *,
    workers: int = 2,
    games_per_chunk: int = 32,
    flush_seconds: float | None = 30.0,
    engine: str = "batch",
    stop: StopRequest | None = None,
    on_progress: ProgressCallback | None = None,
    tick_seconds: float = 0.5,
    **options: Any,
) -> RunSummary:
    """Plays ``games`` self-play games with ``network`` (a spec or a callable,
    see ``vantri.nets.networks``) and writes their records into the folder ``out``
    in chunks of ``games_per_chunk`` games; a chunk is also written once its
    oldest game has waited ``flush_seconds``, and at every stop. ``out=None``
    keeps no records (for measurements). ``engine`` is "batch" (engine
    processes playing many games each, one network call per step) or
    "exchange" (one game per worker process, one request per simulation to a
    shared inference server) or "ray" (actors on a Ray cluster, configured by
    ``ray=vantri.selfplay.executors.ray_actors.RayOptions(...)``). Further keyword arguments are ``RunOptions``
    fields (``procs``, ``slots``, ``search_threads``, ``seed`` of the batch
    engine; ``start_method``, ``max_batch``, ``batch_wait`` of the exchange;
    ``threads``, ``stall_seconds``)."""
    from vantri.records.chunks import ChunkWriter

    config.validate()
    opts = RunOptions(workers=workers, **options)
    spec = NetworkSpec.parse(network)
    if engine not in _ENGINES:
        raise ValueError(f"unknown engine {engine!r}; available: {', '.join(_ENGINES)}")
    name = check_network(spec, config.dim, batch_sizes=_batch_sizes(opts, engine))
    wait = opts.batch_wait if opts.batch_wait is not None else batch_wait_for(spec)
    summary = RunSummary("selfplay", games, network=name, engine=engine, flush_seconds=flush_seconds, stall_seconds=opts.stall_seconds)
    stop = stop if stop is not None else StopRequest()

    writer: Any = None
    pending_since: list[float | None] = [None]  # when the oldest unwritten game came in
    if out is not None:
        summary.folder = os.fspath(out)
        meta = config.to_dict() | {"network": spec.text}
        # Time-based flushing moves into the writer where it supports it;
        # until then the run flushes on its ticks.
        if flush_seconds is not None and "flush_seconds" in inspect.signature(ChunkWriter).parameters:
            writer = ChunkWriter(summary.folder, meta, games_per_chunk, flush_seconds=flush_seconds)
            pending_since = []
        else:
            writer = ChunkWriter(summary.folder, meta, games_per_chunk)

    def write(step: Callable[[], Any]) -> None:
        if summary.disk_error is not None:
            return
        try:
            path = step()
        except OSError as exc:
            summary.disk_error = _disk_error(summary.folder, exc)
            stop.now()  # nothing more can be kept: do not play on
            return
        if path is not None:
            summary.chunks.append(path)
            if pending_since:
                pending_since[0] = None
        summary.written = writer.games_written

    def on_event(event: Any) -> None:
        kind = _event_kind(event)
        if kind is EventKind.DONE:
            game = event.result
            summary.finished += 1
            n = len(game["moves"])
            summary.moves += n
            summary.sims += n * config.sims_per_move
            for p in range(PLAYERS):
                summary.seat_wins[p] += float(game["payoff"][p])
            if writer is not None:
                if pending_since and pending_since[0] is None:
                    pending_since[0] = time.monotonic()
                write(lambda: writer.add(event.game, game))
        elif kind in (EventKind.FAILED, EventKind.FATAL):
            summary.failed += 1
        elif kind is EventKind.LOST or (kind is EventKind.DIED and event.game is not None):
            summary.lost += 1

    def on_tick() -> None:
        if writer is not None and hasattr(writer, "poll"):
            write(writer.poll)  # a chunk whose oldest game has waited flush_seconds
        since = pending_since[0] if pending_since else None
        if writer is not None and since is not None and flush_seconds is not None and time.monotonic() - since >= flush_seconds:
            write(writer.flush)

    eng = _make_engine(engine, GameKind.TRAIN, config, spec.value, None, opts, wait)
    try:
        _play(eng, summary, games, on_event, stop, on_progress, on_tick, tick_seconds)
    finally:
        if writer is not None:
            write(writer.flush)
    return summary


def _disk_error(folder: str | None, exc: OSError) -> str:
    return f"cannot write records to {folder}: {exc.strerror or exc}"


def _batch_sizes(opts: RunOptions, engine: str = "exchange") -> tuple[int, ...]:
    """The batch sizes the network will see: for the exchange, from 1 up to
    the smaller of the server's largest batch and the number of workers (each
    has one request out); for the batch engine, from 1 (the last game of a
    run) up to the games each engine plays at once."""
    if engine in ("batch", "ray"):
        from vantri.selfplay.executors.processes import default_layout

        return tuple(sorted({1, opts.slots or default_layout()[1]}))
    return tuple(sorted({1, max(1, min(opts.max_batch, opts.workers))}))


def run_evaluation(
    network: Any,
    games: int,
    *,
    dim: int = 20,
    baseline: Any = None,
    workers: int = 2,
    engine: str = "exchange",
    stop: StopRequest | None = None,
    on_progress: ProgressCallback | None = None,
    tick_seconds: float = 0.5,
    **options: Any,
) -> RunSummary:
    """Plays ``games`` evaluation games, the network greedy, against three
    random players or with ``baseline`` in the other seats. With the "arena"
    engine the network's seat is rotated over the games (``games`` must then
    be a multiple of four, so that an equal player gets exactly 1/4) on side
    ``dim``; with "exchange" (the extension module's evaluation games) the
    network holds seat 0, and games against a baseline are always on side
    20. The win shares are in ``summary.evaluation`` (an
    ``EvaluationResult``)."""
    from vantri.eval.results import EvaluationResult, record_event

    if engine == "arena" and games % PLAYERS:
        raise ValueError(f"games must be a multiple of {PLAYERS} when the seats are rotated, got {games}")
    side = BASELINE_DIM if baseline is not None and engine != "arena" else dim
    config = GameConfig(dim=side).validate()
    opts = RunOptions(workers=workers, **options)
    spec = NetworkSpec.parse(network)
    base = NetworkSpec.parse(baseline) if baseline is not None else None
    sizes = _batch_sizes(opts)
    name = check_network(spec, side, batch_sizes=sizes)
    if base is not None:
        check_network(base, side, batch_sizes=sizes, what="baseline")
    wait = opts.batch_wait if opts.batch_wait is not None else batch_wait_for(spec, base)
    result = EvaluationResult(name, base.text if base is not None else "random", side)
    summary = RunSummary("evaluate", games, network=name, engine=engine, stall_seconds=opts.stall_seconds, evaluation=result)
    stop = stop if stop is not None else StopRequest()

    def on_event(event: Any) -> None:
        record_event(result, event)
        summary.finished, summary.failed = result.games, result.failed
        if _event_kind(event) is EventKind.DIED and event.game is not None:
            summary.lost += 1

    kind = GameKind.BASELINE if base is not None else GameKind.RANDOM
    eng = _make_engine(engine, kind, config, spec.value, base.value if base is not None else None, opts, wait)
    _play(eng, summary, games, on_event, stop, on_progress, lambda: None, tick_seconds)
    return summary
