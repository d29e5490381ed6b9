"""The one loop that runs games, ``run_games``, and what it runs them on.

It hands the run's games to an executor in blocks, applies the supervision
to what the executor reports (a dead worker's games played again, a network
that keeps failing or a silent worker ending the run, the drain and stop of
a ``StopRequest``), feeds finished games to a record sink and keeps the
``RunSummary``. Every way of playing games goes through it, so that each
failure is handled one way, whoever plays.

The executors are chosen here too, by name (``make_executor``: engine
processes, threads, the exchange, Ray actors), for every caller alike (the
command line's self-play and evaluation, the training loop's stages, the
arenas, the ladder); and one executor is kept over several runs of games
by ``Kept``, whose ``lease`` is what each run closes. A match's games are
watched by ``MatchGames``.
"""

from __future__ import annotations

import math
import os
import time
from dataclasses import dataclass, field
from typing import Any, Callable, ClassVar, Sequence

from vantri.config import PLAYERS
from vantri.selfplay.executor import (
    Block, BlockEnded, Executor, GameDone, GameFailed, GreedyArena, Message, ModuleEvaluation, NetworkFailed, Play, Progress,
    SearchArena, SelfPlay, Supervision, WorkerDied,
)  # fmt: skip
from vantri.errors import PipelineError
from vantri.records import RecordSink, unpack_game
from vantri.selfplay.summary import StopRequest
from vantri.selfplay.summary import RunSummary

#: Called with the summary so far and the message just handled (None for a
#: periodic call while games are running).
ProgressCallback = Callable[[RunSummary, Any], None]


@dataclass(frozen=True)
class Replayed:
    """The run plays the unreported games of a dead block again, as a new
    block (what the supervision does about ``WorkerDied``)."""

    kind: ClassVar[str] = "replayed"

    block: int
    previous: int
    games: tuple[int, ...]

    @property
    def note(self) -> str:
        shown = ", ".join(map(str, self.games[:8])) + (", ..." if len(self.games) > 8 else "")
        return f"{len(self.games)} game(s) ({shown}) are played again in place of the dead worker's"


@dataclass(frozen=True)
class Stalled:
    """A block said nothing for the stall time: the run stops."""

    kind: ClassVar[str] = "stalled"

    block: int
    text: str

    @property
    def note(self) -> str:
        return self.text


@dataclass
class _Running:
    block: Block
    reported: set[int] = field(default_factory=set)
    heard: float = field(default_factory=time.monotonic)


def split(block: Block, parts: int) -> list[Block]:
    """``block`` as at most ``parts`` blocks of consecutive game numbers,
    none empty, the first ones one game longer where it does not divide."""
    parts = max(1, min(parts, block.count))
    base, extra = divmod(block.count, parts)
    out, at = [], 0
    for k in range(parts):
        n = base + (1 if k < extra else 0)
        out.append(Block(block.numbers[at : at + n], block.seed, block.play))
        at += n
    return out


def games_of(play: Play, count: int | None = None, *, numbers: Sequence[int] | None = None, seed: int | None = None) -> Block:
    """The run's games as one block: ``numbers`` (for a resumed run, the
    numbers still missing) or 0 .. count-1, with ``seed`` (None: drawn from
    the system)."""
    if numbers is None:
        if count is None:
            raise TypeError("give the number of games or their numbers")
        numbers = range(count)
    picked = numbers if isinstance(numbers, range) and numbers.step == 1 else tuple(sorted({int(n) for n in numbers}))
    if seed is None:
        seed = int.from_bytes(os.urandom(8), "little") >> 1
    return Block(picked, seed, play)


def run_games(
    executor: Executor,
    networks: Any,
    games: Block,
    sink: RecordSink | None = None,
    stop: StopRequest | None = None,
    supervision: Supervision | None = None,
    on_progress: ProgressCallback | None = None,
    *,
    summary: RunSummary | None = None,
    tick_seconds: float = 0.5,
) -> RunSummary:
    """Plays ``games`` (a ``Block``: the game numbers, the seed, what to play;
    see ``games_of``) on ``executor`` with ``networks`` (one network, or a
    sequence for arena games), writes the finished ones to ``sink`` (None
    keeps no records) and returns the summary (``summary`` if given, filled
    in). Never raises for what happens to the games: a network that cannot
    load, keeps failing or a worker that stalls ends the run with
    ``server_error`` set (status 3), a disk error with ``disk_error`` (status
    4). The executor is closed on every path. ``on_progress(summary,
    message)`` sees each message, and ``(summary, None)`` every
    ``tick_seconds``."""
    stop = stop if stop is not None else StopRequest()
    supervision = supervision if supervision is not None else Supervision()
    if summary is None:
        summary = RunSummary("selfplay" if isinstance(games.play, SelfPlay) else "evaluate", games.count)
    summary.stall_seconds = supervision.stall_seconds
    if sink is not None:
        summary.folder = sink.folder
    nets = list(networks) if isinstance(networks, (list, tuple)) else [networks]
    sims = games.play.config.sims_per_move if isinstance(games.play, SelfPlay) else 0
    running: dict[int, _Running] = {}
    seen: set[int] = set()
    gone: set[int] = set()  # games under way in blocks ended badly, not yet counted
    restarts = 0
    draining = False
    outcome = "complete"
    started = time.monotonic()

    def report(message: Any) -> None:
        summary.seconds = time.monotonic() - started
        if on_progress is not None:
            on_progress(summary, message)

    def keep(message: GameDone) -> None:
        summary.finished += 1
        summary.moves += message.moves
        summary.sims += message.moves * sims
        for p in range(PLAYERS):
            summary.seat_wins[p] += float(message.payoff[p])
        if message.node:
            summary.per_node[message.node] = summary.per_node.get(message.node, 0) + 1
        if sink is not None:
            sink.add(message.game, message.row)
            summary.written, summary.chunks = sink.written, sink.chunks
            if sink.error is not None and summary.disk_error is None:
                summary.disk_error = sink.error
                stop.now()  # nothing more can be kept: do not play on

    def ended_badly(handle: int) -> None:
        """A block whose worker is gone: its unreported games are played
        again while the supervision allows, else those under way are lost."""
        nonlocal restarts
        run = running.pop(handle, None)
        if run is None:
            return
        gone.update(executor.lost())
        mine = set(run.block.numbers)
        under_way = [n for n in gone if n in mine]
        gone.difference_update(under_way)
        rest = tuple(n for n in run.block.numbers if n not in run.reported and n not in seen)
        if rest and restarts < supervision.restarts and not draining and summary.server_error is None:
            restarts += 1
            block = Block(rest, run.block.seed, run.block.play)
            fresh = executor.start(block)
            running[fresh] = _Running(block)
            report(Replayed(fresh, handle, rest))
        else:
            summary.lost += len(under_way)
            # Games left that a drain would not have played anyway are no loss of workers.
            summary.workers_gone = summary.workers_gone or (bool(rest) and not draining)

    def handle(message: Message) -> None:
        run = running.get(message.block) if message.block is not None else None
        if run is not None:
            run.heard = time.monotonic()
        if isinstance(message, GameDone):
            if message.game in seen:
                return  # a replayed block can finish a game its dead worker had reported
            seen.add(message.game)
            if run is not None:
                run.reported.add(message.game)
            keep(message)
        elif isinstance(message, GameFailed):
            if message.game in seen:
                return
            seen.add(message.game)
            if run is not None:
                run.reported.add(message.game)
            summary.failed += 1
        elif isinstance(message, Progress):
            summary.requests += message.evaluations
            summary.batches += message.batches
        elif isinstance(message, NetworkFailed) and message.final:
            summary.server_error = summary.server_error or message.text
            if message.block is not None:
                running.pop(message.block, None)
        elif isinstance(message, WorkerDied):
            ended_badly(message.block)
        elif isinstance(message, BlockEnded):
            running.pop(message.block, None)
        report(message)

    try:
        try:
            executor.open(nets, _dim_of(games.play), supervision)
        except PipelineError as exc:  # a network that cannot be loaded where the games are played
            summary.server_error = str(exc)
            return summary
        started = time.monotonic()
        if stop.order() is None:  # not asked to stop while the executor opened
            for block in split(games, executor.capacity):
                running[executor.start(block)] = _Running(block)
        last_tick = time.monotonic()
        while running and summary.server_error is None:
            order = stop.order()
            if order == "drain" and stop.first_at is not None and time.monotonic() - stop.first_at > supervision.grace:
                order = "now"  # the drain took longer than the supervision allows
            if order == "now":
                outcome = "stopped"
                break
            if order == "drain" and not draining:
                draining = True
                executor.drain()
            for message in executor.poll(min(tick_seconds, 0.2)):
                handle(message)
            now = time.monotonic()
            limit = supervision.stall_seconds
            if limit is not None and summary.server_error is None:
                for key, run in list(running.items()):
                    if now - run.heard > limit:
                        numbers = run.block.numbers
                        summary.server_error = f"the worker playing games {numbers[0]} to {numbers[-1]} made no progress for {limit:g} s"
                        report(Stalled(key, summary.server_error))
                        break
            if sink is not None:
                sink.poll()
                summary.written, summary.chunks = sink.written, sink.chunks
                if sink.error is not None and summary.disk_error is None:
                    summary.disk_error = sink.error
                    stop.now()
            if now - last_tick >= tick_seconds:
                last_tick = now
                report(None)
    finally:
        executor.close()
        # Games under way in blocks still running when the loop ended (a stop
        # at once, a failure that ends the run): given up.
        gone.update(executor.lost())
        cut = [n for n in gone if n not in seen]
        summary.lost += len(cut)
        if outcome == "stopped":
            summary.cut_short += len(cut)
        if sink is not None:
            sink.close()
            summary.written, summary.chunks = sink.written, sink.chunks
            if sink.error is not None and summary.disk_error is None:
                summary.disk_error = sink.error
        summary.seconds = time.monotonic() - started
        summary.interrupted = stop.requested and stop.signum is not None
        summary.signum = stop.signum
    return summary


# --- the games of a match ------------------------------------------------------
#
# A match's games as ``run_games`` reports them: each finished game's share
# and seat kept for the result, handed on (as the module's tuple to
# ``on_game``, as the packed row the engine produced to ``on_row``), and told
# to a sequential test (``decide``), whose decision stops the games under way
# at once; the caller's stop asked between messages. Here, beside the loop
# that calls it, so that a match's callbacks lead away from the loop only.

Order = Callable[[], "str | None"]


def stop_order(stop: Callable[[], bool] | None) -> Order:
    """An ``order`` from a plain ``stop()``: True stops the games at once."""
    if stop is None:
        return lambda: None
    return lambda: "now" if stop() else None


class MatchGames:
    """The progress handler of one ``run_games`` call of a match (see the
    module): ``order()`` asked between messages (None goes on, "drain" lets
    the games under way finish, "now" stops them)."""

    def __init__(self, order: Order, on_game: Callable[[int, Any], None] | None = None,
                 decide: Callable[[int, float | None], bool] | None = None,
                 on_row: Callable[[int, dict[str, Any]], None] | None = None) -> None:  # fmt: skip
        self.order = order
        self.on_game = on_game
        self.decide = decide
        self.on_row = on_row
        self.stop = StopRequest(grace=math.inf)
        #: (game, share, seat) of each finished game, in the order they ended
        self.ended: list[tuple[int, float, int]] = []
        self.failed: list[int] = []

    def __call__(self, summary: Any, message: Any) -> None:
        if isinstance(message, GameDone):
            self.ended.append((message.game, message.share, int(message.seat)))
            if self.on_game is not None:
                self.on_game(message.game, unpack_game(message.row))
            if self.on_row is not None:
                self.on_row(message.game, message.row)
            if self.decide is not None and self.decide(message.game, message.share):
                self.stop.now()
        elif isinstance(message, GameFailed):
            self.failed.append(message.game)
            if self.decide is not None and self.decide(message.game, None):
                self.stop.now()
        o = self.order()
        if o == "now":
            self.stop.now()
        elif o == "drain" and not self.stop.requested:
            self.stop.request()


# --- what plays the games -----------------------------------------------------

#: The executors by the engine names of the command line and the run API.
EXECUTORS = ("batch", "threads", "exchange", "ray")


def make_executor(
    engine: str,
    games: int | None = None,
    *,
    procs: int | None = None,
    slots: int | None = None,
    search_threads: int | None = None,
    torch_threads: int | None = None,
    start_method: str = "spawn",
    lanes: int = 2,
    workers: int = 2,
    max_batch: int = 64,
    batch_wait: float = 0.0,
    reps: int = 1,
    quiet_boards: bool = True,
    ray: Any = None,
    arena_batch: Any = None,
) -> Any:
    """The executor called ``engine`` (one of ``EXECUTORS``), laid out as
    told: "batch", ``procs`` engine processes (None: as many as the usable
    cores hold, ``default_layout``) of ``slots`` games at once each;
    "threads", ``lanes`` lanes of ``slots`` games (None: 64) in this
    process, ``arena_batch`` standing in for the engine's ``ArenaBatch``;
    "exchange", ``workers`` worker processes and their inference server;
    "ray", the actors of ``ray`` (``RayOptions``). ``games`` (the run's
    games, when the executor is for one run) keeps it no larger than the
    run: a short run spreads its games over the processes rather than
    starting idle ones. Each executor's module is imported only when it is
    chosen, so that no run loads the code (or Ray) of another."""
    if engine == "batch":
        from vantri.selfplay.executors.processes import DEFAULT_SLOTS, ProcessesExecutor, default_layout

        procs = procs or default_layout(torch_threads=torch_threads, search_threads=search_threads or 1)[0]
        if games is not None:
            procs = max(1, min(procs, games))
            slots = max(1, min(slots or DEFAULT_SLOTS, -(-games // procs)))
        return ProcessesExecutor(procs, slots, search_threads, torch_threads, start_method)
    if engine == "threads":
        from vantri.selfplay.executors.lanes import ThreadsExecutor

        lanes = max(1, min(lanes, games)) if games is not None else lanes
        return ThreadsExecutor(lanes, 64 if slots is None else slots, 1 if search_threads is None else search_threads, arena_batch)
    if engine == "exchange":
        from vantri.selfplay.executors.exchange import ExchangeExecutor, ExchangeOptions

        return ExchangeExecutor(ExchangeOptions(workers=workers, start_method=start_method, max_batch=max_batch, batch_wait=batch_wait,
                                                reps=reps, quiet_boards=quiet_boards, server_threads=torch_threads))  # fmt: skip
    if engine == "ray":
        from vantri.selfplay.executors.ray_actors import RayExecutor

        return RayExecutor(ray)
    raise ValueError(f"unknown engine {engine!r}; available: {', '.join(EXECUTORS)}")


class Lease:
    """A kept executor as one run of games sees it: everything is the
    executor's, except that closing it releases the executor (its idle
    workers stay, for the next run to hand its networks to) instead of
    ending it."""

    def __init__(self, executor: Any) -> None:
        self.executor = executor

    def __getattr__(self, name: str) -> Any:
        return getattr(self.executor, name)

    def close(self) -> None:
        self.executor.release()


class Kept:
    """An executor kept over several runs of games (a training run's
    stages, a ladder's pairings): each run gets ``lease(slots)``, whose
    ``open`` hands the workers already started the run's networks (an
    engine process or an actor never starts twice for torch's import) and
    whose ``close`` keeps them; ``slots`` (None: as it is) the games each
    worker plays at once in that run. ``close`` here ends the executor."""

    def __init__(self, executor: Any) -> None:
        self.executor = executor

    def lease(self, slots: int | None = None) -> Lease:
        if slots is not None:
            self.executor.slots = max(1, slots)
        return Lease(self.executor)

    def close(self) -> None:
        self.executor.close()


def _dim_of(play: Play) -> int:
    if isinstance(play, (SelfPlay, SearchArena)):
        return play.config.dim
    if isinstance(play, (GreedyArena, ModuleEvaluation)):
        return play.dim
    raise TypeError(f"not a kind of play: {play!r}")
