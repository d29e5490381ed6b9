"""Runs of many games: self-play into record chunks, and evaluation.

This is the API that the ``vantri`` command, the examples, the benchmarks and
a training loop share::

    from vantri.config import GameConfig
    from vantri.selfplay.run import run_selfplay, run_evaluation

    summary = run_selfplay(GameConfig(dim=9, sims_per_move=32), "heuristic", 24, out="records", procs=4)
    print(summary.text()); assert summary.status == 0

A run never raises for what happens to its games: it returns a summary that
counts every game asked for (finished + failed + lost + never played =
asked), says what stopped it (a stop request, a network or inference server
that failed, a disk error) and gives the exit status of the command line.
Only bad input, found before any process starts, raises (``ConfigError``,
``NetworkError``, ``PipelineError`` when the processes cannot start).

How the games are played is the *engine*, chosen by name: "batch" (the
default for self-play): engine processes, each with its own copy of the
network, play many games at once on the batched search
(``vantri.selfplay.executors.processes``); "threads": the same in threads of
this process (``vantri.selfplay.executors.lanes``; the evaluation engine
"arena" plays there too); "exchange": worker processes run the extension
module and talk to an inference server process (``vantri.selfplay.exchange``;
evaluation games use it); "ray": actors on a Ray cluster
(``vantri.selfplay.executors.ray_actors``; Ray is imported only then). Every
engine is an executor driven by the one loop
``vantri.selfplay.games.run_games``; the rest of a run (counting, records,
stopping, progress, the summary) does not depend on the engine.

Stopping: pass a ``StopRequest`` and call ``request()`` on it (from a signal
handler, another thread, or the progress callback). The first request stops
handing out games and lets the running ones finish within its grace; a
second one, or the grace running out, stops them at once.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import sys
from dataclasses import dataclass
from typing import Any

from vantri.config import BASELINE_DIM, PLAYERS, GameConfig
from vantri.nets.networks import NetworkSpec, check_network, network_encoding
from vantri.selfplay.executor import GreedyArena, ModuleEvaluation, SearchArena, SelfPlay, seat_table
from vantri.selfplay.executors.lanes import DEFAULT_TORCH_THREADS
from vantri.selfplay.executors.processes import default_layout
from vantri.selfplay.executors.ray_cluster import RayOptions
from vantri.selfplay.games import EXECUTORS, ProgressCallback, games_of, make_executor, run_games
from vantri.records import RecordSink
from vantri.selfplay.summary import StopRequest
from vantri.selfplay.summary import (
    EXIT_DISK, EXIT_GAMES_MISSING, EXIT_OK, EXIT_SERVER, EXIT_SIGNAL_BASE, EXIT_USAGE, EvaluationResult, RunSummary,
)  # fmt: skip
from vantri.selfplay.executor import DEFAULT_RESTARTS, Supervision

#: Every executor of the registry plays self-play (its names in order, for the messages).
SELFPLAY_ENGINES = tuple(sorted(EXECUTORS))
EVALUATION_ENGINES = ("exchange", "arena")


@dataclass
class RunOptions:
    """How the games are played (the engine's settings). `workers`,
    `max_batch` and `batch_wait` are the exchange engine's; `procs`, `slots`,
    `search_threads` and `seed` the batch engine's (`lanes`, `slots`,
    `search_threads` and `seed` those of "threads"); `threads` (torch threads
    of each process running the network) and the rest both's."""

    workers: int = 2
    #: Batch engine: engine processes (each with a copy of the network), games
    #: each plays at once, its search threads; None: as many processes as
    #: the usable cores hold at ``threads`` torch threads each
    #: (``default_layout``), ``DEFAULT_SLOTS`` games, one thread.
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
    #: A worker or server making no progress for this long fails the run;
    #: None watches for no stall.
    stall_seconds: float | None = None
    #: Dead workers replaced over the run (``Supervision.restarts``).
    restarts: int = DEFAULT_RESTARTS
    #: Ray engine: the cluster and the actors (``vantri.selfplay.executors.ray_cluster.RayOptions``;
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


@contextlib.contextmanager
def torch_threads(count: int | None) -> Any:
    """torch's thread count in this process set to ``count`` while the block
    runs, then as it was; nothing when ``count`` is None or torch is not
    imported (a network that needs it has been loaded by then, by the
    check)."""
    torch = sys.modules.get("torch")
    if count is None or torch is None:
        yield
        return
    before = torch.get_num_threads()
    torch.set_num_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(before)


def note_of(message: Any) -> str | None:
    """The line the command line prints for what a run reported (None for
    finished games and routine progress)."""
    return getattr(message, "note", None)


def supervision_of(opts: RunOptions, stop: StopRequest) -> Supervision:
    return Supervision(restarts=opts.restarts, stall_seconds=opts.stall_seconds, grace=stop.grace)


def _executor(engine: str, opts: RunOptions, games: int, wait: float = 0.0, reps: int = 1) -> Any:
    """The executor of an engine for a run of ``games`` games, laid out by
    the run's options (``make_executor``), no larger than the run."""
    return make_executor(engine, games, procs=opts.procs, slots=opts.slots, search_threads=opts.search_threads, torch_threads=opts.threads,
                         start_method=opts.start_method, lanes=opts.lanes, workers=opts.workers, max_batch=opts.max_batch,
                         batch_wait=wait, reps=reps, quiet_boards=opts.quiet_boards,
                         ray=_ray_options(opts) if engine == "ray" else None)  # fmt: skip


def _ray_options(opts: RunOptions) -> Any:
    """The Ray options of a run, with the run's own settings where given."""
    ray = dataclasses.replace(opts.ray) if opts.ray is not None else RayOptions()
    if opts.slots:
        ray.slots = opts.slots
    ray.search_threads = opts.search_threads or ray.search_threads
    ray.torch_threads = opts.threads or ray.torch_threads
    ray.seed = opts.seed if opts.seed is not None else ray.seed
    if opts.stall_seconds is not None:
        ray.stall_seconds = opts.stall_seconds
    return ray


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
    numbers: Any = None,
    **options: Any,
) -> RunSummary:
    """Plays ``games`` self-play games with ``network`` (a spec or a callable,
    see ``vantri.nets.networks``) and writes their records into the folder ``out``
    in chunks of ``games_per_chunk`` games; a chunk is also written once its
    oldest game has waited ``flush_seconds`` (None: only full chunks), and at
    every stop. ``out=None`` keeps no records (for measurements). ``engine``
    is "batch" (engine processes playing many games each, one network call
    per step), "threads" (the same in this process), "exchange" (one game per
    worker process, one request per simulation to a shared inference
    server) or "ray" (actors on a Ray cluster, configured by
    ``ray=vantri.selfplay.executors.ray_cluster.RayOptions(...)``).
    ``numbers`` plays those game numbers of the seed instead of 0 ..
    games-1 (a resumed run: the numbers still missing; batch and threads).
    Further keyword arguments are ``RunOptions`` fields."""
    config.validate()
    opts = RunOptions(workers=workers, **options)
    spec = NetworkSpec.parse(network)
    if engine not in SELFPLAY_ENGINES:
        raise ValueError(f"unknown engine {engine!r}; available: {', '.join(SELFPLAY_ENGINES)}")
    if engine != "exchange":
        # The batched engine's games are in the input the network takes
        # (the module's send the board alone, which check_network refuses
        # for a network that needs more).
        config = config.replace(encoding=max(config.encoding, network_encoding(spec, config.dim))).validate()
    name = check_network(spec, config.dim, batch_sizes=_batch_sizes(opts, engine), encoding=config.encoding if engine != "exchange" else 1)
    wait = opts.batch_wait if opts.batch_wait is not None else batch_wait_for(spec)
    block = games_of(SelfPlay(config), games, numbers=numbers, seed=opts.seed)
    if engine in ("exchange", "ray") and numbers is not None:
        raise ValueError(f"the {engine} engine plays games 0 .. games-1 only")
    summary = RunSummary("selfplay", block.count, network=name, engine=engine, flush_seconds=flush_seconds, stall_seconds=opts.stall_seconds)
    stop = stop if stop is not None else StopRequest()
    sink = None
    if out is not None:
        sink = RecordSink(out, config.to_dict() | {"network": spec.text}, games_per_chunk, flush_seconds)
        summary.folder = sink.folder
    supervision = supervision_of(opts, stop)
    if engine == "ray":
        ray = _ray_options(opts)
        # Ray's own options say how often a lost actor's games are played
        # again and how long an actor may be silent.
        supervision = ray.supervision(grace=stop.grace)
        block = games_of(SelfPlay(config), games, numbers=numbers, seed=ray.seed)
    return run_games(_executor(engine, opts, block.count, wait, config.reps), spec.for_engines(config.dim), block, sink, stop, supervision, on_progress,
                     summary=summary, tick_seconds=tick_seconds)  # fmt: skip


def _batch_sizes(opts: RunOptions, engine: str = "exchange") -> tuple[int, ...]:
    """The batch sizes the network will see: for the exchange, from 1 up to
    the smaller of the server's largest batch and the number of workers (each
    has one request out); for the engines, from 1 (the last game of a run)
    up to the games each engine plays at once."""
    if engine == "exchange":
        return tuple(sorted({1, max(1, min(opts.max_batch, opts.workers))}))
    return tuple(sorted({1, opts.slots or default_layout()[1]}))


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
    ``dim``, in threads of this process; ``search=GameConfig(...)`` then
    searches on every seat against a baseline. With "exchange" (the
    extension module's evaluation games) the network holds seat 0, and
    games against a baseline are always on side 20. The win shares are in
    ``summary.evaluation`` (an ``EvaluationResult``)."""
    if engine not in EVALUATION_ENGINES:
        raise ValueError(f"unknown engine {engine!r}; available: {', '.join(EVALUATION_ENGINES)}")
    if engine == "arena" and games % PLAYERS:
        raise ValueError(f"games must be a multiple of {PLAYERS} when the seats are rotated, got {games}")
    side = BASELINE_DIM if baseline is not None and engine != "arena" else dim
    GameConfig(dim=side).validate()  # a side no game is played on fails here, before any process starts
    opts = RunOptions(workers=workers, **options)
    spec = NetworkSpec.parse(network)
    base = NetworkSpec.parse(baseline) if baseline is not None else None
    sizes = _batch_sizes(opts)
    # The games are played in the latest input encoding either network takes.
    encoding = max(network_encoding(spec, side), network_encoding(base, side) if base is not None else 1)
    if engine == "exchange":
        encoding = 1  # the module's games: check_network refuses a network that needs more
    else:
        GameConfig(dim=side, encoding=encoding).validate()
    name = check_network(spec, side, batch_sizes=sizes, encoding=encoding)
    if base is not None:
        check_network(base, side, batch_sizes=sizes, what="baseline", encoding=encoding)
    wait = opts.batch_wait if opts.batch_wait is not None else batch_wait_for(spec, base)
    result = EvaluationResult(name, base.text if base is not None else "random", side)
    summary = RunSummary("evaluate", games, network=name, engine=engine, stall_seconds=opts.stall_seconds, evaluation=result)
    stop = stop if stop is not None else StopRequest()
    if engine == "exchange":
        play: Any = ModuleEvaluation(side)
        executor = _executor(engine, opts, games, wait)
    else:
        # The evaluated network in seat n % 4 of game n, the other in the rest.
        seats = seat_table(lambda n: tuple(0 if s == n % PLAYERS else 1 for s in range(PLAYERS)), games)
        if opts.search is not None and base is not None:
            play = SearchArena(opts.search.replace(dim=side, encoding=encoding), seats)
        else:
            play = GreedyArena(side, seats, opts.opening_moves, encoding)
        executor = make_executor("threads", lanes=opts.lanes, slots=opts.slots or 256, search_threads=opts.search_threads or 1)

    ended: list[tuple[int, float, int]] = []

    def progress(summary: RunSummary, message: Any) -> None:
        if message is not None and getattr(message, "seat", None) is not None:
            ended.append((message.game, message.share, message.seat))
            result.shares.append(message.share)
            result.seats.append(message.seat)
        result.failed, result.lost = summary.failed, summary.lost
        if on_progress is not None:
            on_progress(summary, message)

    networks = [spec.for_engines(side), base.for_engines(side) if base is not None else None]
    # The arena's lanes call the networks in this process: one torch thread
    # per lane unless told, as in every engine, not torch's one per core
    # in each of them.
    with torch_threads(opts.threads or DEFAULT_TORCH_THREADS if engine == "arena" else None):
        run_games(executor, networks, games_of(play, games, seed=opts.seed), None, stop, supervision_of(opts, stop), progress,
                  summary=summary, tick_seconds=tick_seconds)  # fmt: skip
    # In game order, not the order the lanes happened to finish them in, so
    # that the same seed gives the same list.
    ended.sort()
    result.shares, result.seats = [share for _, share, _ in ended], [seat for _, _, seat in ended]
    result.failed, result.lost = summary.failed, summary.lost
    return summary


__all__ = [
    "EXIT_DISK", "EXIT_GAMES_MISSING", "EXIT_OK", "EXIT_SERVER", "EXIT_SIGNAL_BASE", "EXIT_USAGE",
    "ProgressCallback", "RunOptions", "RunSummary", "StopRequest", "batch_wait_for", "note_of", "run_evaluation", "run_selfplay",
]
