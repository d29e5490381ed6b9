"""The one loop that runs games: ``run_games``.

It hands the run's games to an executor in blocks, applies the supervision
to what the executor reports (a dead worker's games played again, a network
that keeps failing or a silent worker ending the run, the drain and stop of
a ``StopRequest``), feeds finished games to a record sink and keeps the
``RunSummary``. Every way of playing games goes through it, so that each
failure is handled one way, whoever plays.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field
from typing import Any, Callable, ClassVar, Sequence

from vantri.config import PLAYERS
from vantri.selfplay.executor import (
    Block, BlockEnded, Executor, GameDone, GameFailed, GreedyArena, Message, ModuleEvaluation, NetworkFailed, Play, Progress,
    SearchArena, SelfPlay, WorkerDied,
)  # fmt: skip
from vantri.errors import PipelineError
from vantri.selfplay.sink import RecordSink
from vantri.selfplay.stop import StopRequest
from vantri.selfplay.summary import RunSummary
from vantri.selfplay.supervision import Supervision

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


def _dim_of(play: Play) -> int:
    if isinstance(play, (SelfPlay, SearchArena)):
        return play.config.dim
    if isinstance(play, (GreedyArena, ModuleEvaluation)):
        return play.dim
    raise TypeError(f"not a kind of play: {play!r}")
