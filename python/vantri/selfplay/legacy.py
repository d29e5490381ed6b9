"""The exchange pool and the Ray actors as they played before the executor
seam (``vantri.selfplay.executor``): each with its own adapter and events,
driven by their pools' own loops. ``run_selfplay`` and ``run_evaluation``
still reach them by the engine names "exchange" and "ray"; they go once
those two play through ``run_games`` like the others.
"""

from __future__ import annotations

import dataclasses
import enum
import time
from typing import Any, Callable, Protocol

from vantri.config import PLAYERS, GameConfig
from vantri.selfplay.executors.processes import start_with_group_signals_ignored
from vantri.selfplay.sink import RecordSink
from vantri.selfplay.stop import StopRequest
from vantri.selfplay.summary import EvaluationResult, RunSummary

ProgressCallback = Callable[[RunSummary, Any], None]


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

    def __init__(self, kind: GameKind, config: GameConfig, network: Any, baseline: Any, options: Any, wait: float) -> None:
        from vantri.selfplay.exchange.workers import Pool, PoolOptions

        extra: dict[str, Any] = {}
        # Stall detection lives in the pool; pass the setting where the pool
        # knows it, so this runs with pools that do and that do not.
        if watches_stalls():  # None: no stall detection, as for every engine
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
        # drains the workers): the children start deaf to SIGTERM and SIGHUP,
        # as the pool starts them with SIGINT ignored.
        start_with_group_signals_ignored(self.pool.start)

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



class _RayEngine:
    """Actors on a Ray cluster, each playing many games at once on the
    batched search with its own copy of the network (``vantri.selfplay.executors.ray_actors``)."""

    def __init__(self, kind: GameKind, config: GameConfig, network: Any, baseline: Any, options: Any, wait: float) -> None:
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
        # None: no stall detection, as for every engine.
        ray.stall_seconds = options.stall_seconds if options.stall_seconds is not None else float("inf")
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
    from vantri.selfplay.exchange.workers import PipelineError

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


LEGACY_ENGINES: dict[str, Callable[..., _Engine]] = {"exchange": _ExchangeEngine, "ray": _RayEngine}


def legacy_selfplay(engine: str, config: GameConfig, network: Any, options: Any, wait: float, summary: RunSummary,
                    sink: RecordSink | None, stop: StopRequest, on_progress: ProgressCallback | None, tick_seconds: float) -> None:
    """Self-play on the exchange pool or the Ray actors, into ``sink``."""

    def keep_disk_error() -> None:
        if sink is not None:
            summary.written, summary.chunks = sink.written, sink.chunks
            if sink.error is not None and summary.disk_error is None:
                summary.disk_error = sink.error
                stop.now()  # nothing more can be kept: do not play on

    def on_event(event: Any) -> None:
        kind = EventKind(event.kind)
        if kind is EventKind.DONE:
            game = event.result
            summary.finished += 1
            n = len(game["moves"])
            summary.moves += n
            summary.sims += n * config.sims_per_move
            for p in range(PLAYERS):
                summary.seat_wins[p] += float(game["payoff"][p])
            if sink is not None:
                sink.add(event.game, game)
                keep_disk_error()
        elif kind in (EventKind.FAILED, EventKind.FATAL):
            summary.failed += 1
        elif kind is EventKind.LOST or (kind is EventKind.DIED and event.game is not None):
            summary.lost += 1

    def on_tick() -> None:
        if sink is not None:
            sink.poll()
            keep_disk_error()

    eng = LEGACY_ENGINES[engine](GameKind.TRAIN, config, network, None, options, wait)
    try:
        _play(eng, summary, summary.asked, on_event, stop, on_progress, on_tick, tick_seconds)
    finally:
        if sink is not None:
            sink.close()
            keep_disk_error()


def legacy_evaluation(config: GameConfig, network: Any, baseline: Any, options: Any, wait: float, summary: RunSummary,
                      stop: StopRequest, on_progress: ProgressCallback | None, tick_seconds: float) -> None:
    """The extension module's evaluation games on the exchange pool."""
    result = summary.evaluation

    def on_event(event: Any) -> None:
        record_event(result, event)
        summary.finished, summary.failed = result.games, result.failed
        if EventKind(event.kind) is EventKind.DIED and event.game is not None:
            summary.lost += 1

    kind = GameKind.BASELINE if baseline is not None else GameKind.RANDOM
    eng = _ExchangeEngine(kind, config, network, baseline, options, wait)
    _play(eng, summary, summary.asked, on_event, stop, on_progress, lambda: None, tick_seconds)


def record_event(result: EvaluationResult, event: Any) -> None:
    kind = EventKind(event.kind)
    if kind is EventKind.DONE:
        result.shares.append(float(event.result))
        result.seats.append(int(getattr(event, "seat", 0)))  # the module's games: seat 0
    elif kind in (EventKind.FAILED, EventKind.FATAL):
        result.failed += 1
    elif kind is EventKind.DIED and event.game is not None:
        result.lost += 1


def legacy_note(event: Any) -> str | None:
    """The line the command line prints for an event of these pools."""
    kind = EventKind(event.kind)
    if kind is EventKind.FAILED:
        return f"game {event.game} failed in worker {event.worker}: {event.result}"
    if kind is EventKind.FATAL:
        return f"worker {event.worker} stopped on an unrecoverable error in game {event.game}: {event.result}"
    if kind is EventKind.DIED:
        during = f" during game {event.game}" if event.game is not None else ""
        return f"worker {event.worker} died (exit code {event.result}){during}; the run goes on with the other workers"
    if kind is EventKind.REPLAYED:
        return f"game {event.game} is played again by worker {event.worker} in place of worker {event.result}"
    if kind in (EventKind.WARNING, EventKind.STALLED, EventKind.SERVER_DIED):
        return f"{event.result}"
    return None
