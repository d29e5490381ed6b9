"""How a run of games ends, and what it did: how it is asked to stop
(``StopRequest``, and SIGINT, SIGTERM and SIGHUP turned into requests by
``stop_signals``), how its child processes are started, die with the main
process and are ended, and ``RunSummary`` (counts, what stopped it, the
exit status of the command line) and, for evaluation runs, the win shares
with their confidence interval (``MatchResult``, the one result type of a
match, which the training loop's arena gives too)."""

from __future__ import annotations

import json
import math
import os
import select
import signal
import sys
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass, field, replace
from multiprocessing import resource_tracker
from typing import Any, Callable, Iterator, Sequence

import numpy as np

from vantri.config import PLAYERS
from vantri.selfplay.executor import DEFAULT_GRACE

#: Exit statuses of ``vantri selfplay`` and ``vantri evaluate`` (and
#: ``RunSummary.status``). A signal that stopped the run gives 128 + its number.
EXIT_OK = 0  # every game asked for was recorded
EXIT_GAMES_MISSING = 1  # some games failed, were lost, or were never played
EXIT_USAGE = 2  # bad input, reported before any process started
EXIT_SERVER = 3  # the inference server died or stopped answering
EXIT_DISK = 4  # records could not be written
EXIT_SIGNAL_BASE = 128


#: The win share of a player no better than the others.
CHANCE = 1 / PLAYERS
Z95 = 1.959963984540054


def wilson_interval(mean: float, n: int, z: float = Z95) -> tuple[float, float]:
    """The score interval of a proportion ``mean`` over ``n`` trials."""
    if n <= 0:
        return 0.0, 1.0
    denom = 1 + z * z / n
    centre = (mean + z * z / (2 * n)) / denom
    half = z * math.sqrt(max(0.0, mean * (1 - mean)) / n + z * z / (4 * n * n)) / denom
    return max(0.0, centre - half), min(1.0, centre + half)


@dataclass
class MatchResult:
    """One match's result, whoever played it (``vantri evaluate``'s run of
    games, the training loop's arena): the evaluated network's share of
    each finished game (in the order the games ended, or for the arena in
    game order), its seat in each, each game's number when known, and the
    games that failed or were lost. ``to_dict`` is what ``vantri evaluate
    --json`` writes, ``figures`` what a metrics line holds."""

    network: str = ""
    opponent: str = ""  # "random" or the baseline's spec
    dim: int = 0
    shares: list[float] = field(default_factory=list)
    failed: int = 0
    lost: int = 0
    seats: list[int] = field(default_factory=list)  # the network's seat in each game of shares
    mode: str = ""  # the arena's: "greedy" or "search"
    #: the number of each game of ``shares`` (and of each failed game), in order
    numbers: list[int] = field(default_factory=list)
    failed_numbers: list[int] = field(default_factory=list)

    @property
    def rotated(self) -> bool:
        """Whether every seat held the network equally often, so that an
        equal player's share is exactly 1/4."""
        counts = np.bincount(np.asarray(self.seats, dtype=np.int64), minlength=PLAYERS) if self.seats else np.zeros(PLAYERS)
        return len(self.seats) == len(self.shares) > 0 and len(set(counts.tolist())) == 1

    def seat_shares(self) -> list[float | None]:
        s = np.asarray(self.shares, dtype=np.float64)
        seats = np.asarray(self.seats, dtype=np.int64)
        if len(seats) != len(s):
            return [None] * PLAYERS
        return [float(s[seats == p].mean()) if np.any(seats == p) else None for p in range(PLAYERS)]

    @property
    def games(self) -> int:
        return len(self.shares)

    @property
    def share(self) -> float:
        return float(np.mean(self.shares)) if self.shares else float("nan")

    @property
    def win_share(self) -> float:
        return self.share

    @property
    def interval(self) -> tuple[float, float]:
        return wilson_interval(self.share, self.games) if self.shares else (0.0, 1.0)

    def games_before(self, end: int) -> "MatchResult":
        """The result of the games numbered below ``end`` alone."""
        keep = [i for i, n in enumerate(self.numbers) if n < end]
        failed = [n for n in self.failed_numbers if n < end]
        return replace(self, shares=[self.shares[i] for i in keep], seats=[self.seats[i] for i in keep], failed=len(failed),
                       numbers=[self.numbers[i] for i in keep], failed_numbers=failed)  # fmt: skip

    @classmethod
    def joined(cls, mode: str, results: Sequence["MatchResult"]) -> "MatchResult":
        """The results of matches over different games as one, in game order."""
        rows = sorted((n, x, s) for p in results for n, x, s in zip(p.numbers, p.shares, p.seats))
        failed = sorted(n for p in results for n in p.failed_numbers)
        return cls(mode=mode, shares=[x for _, x, _ in rows], seats=[s for _, _, s in rows], failed=len(failed),
                   numbers=[n for n, _, _ in rows], failed_numbers=failed)  # fmt: skip

    def summary(self) -> str:
        if not self.shares:
            return f"{self.network} against {self.opponent}: no game finished"
        lo, hi = self.interval
        wins = sum(1 for s in self.shares if s == 1.0)
        head = (
            f"{self.network} against {self.opponent}: win share {self.win_share:.3f} "
            f"(95% CI {lo:.3f} to {hi:.3f}) over {self.games} games, {wins} outright wins; "
        )
        if not self.rotated:
            return head + "seat 0 only, where an equal player does not get 1/4: rotate the seats to compare"
        verdict = "better than" if lo > CHANCE else "worse than" if hi < CHANCE else "not distinguishable from"
        by_seat = ", ".join(f"{v:.3f}" for v in self.seat_shares() if v is not None)
        return head + f"{verdict} an equal player ({CHANCE:.2f}) in the same seats; by seat {by_seat}"

    def to_dict(self) -> dict[str, Any]:
        """The result as ``vantri evaluate --json`` writes it."""
        lo, hi = self.interval
        out: dict[str, Any] = {"network": self.network, "opponent": self.opponent, "dim": self.dim, "shares": list(self.shares),
                               "failed": self.failed, "lost": self.lost, "seats": list(self.seats)}  # fmt: skip
        out.update(games=self.games, win_share=self.win_share, ci95=[lo, hi], by_seat=self.seat_shares(), rotated=self.rotated)
        return out

    def figures(self) -> dict[str, Any]:
        """The result as a training run's metrics line holds it."""
        lo, hi = self.interval
        return {
            "mode": self.mode,
            "games": self.games,
            "share": round(self.share, 6) if self.shares else None,
            "ci95": [round(lo, 6), round(hi, 6)],
            "by_seat": [None if v is None else round(v, 6) for v in self.seat_shares()],
            "failed": self.failed,
        }

    def save_json(self, path: str | os.PathLike[str]) -> None:
        with open(path, "w") as f:
            json.dump(self.to_dict(), f, indent=2)
            f.write("\n")


#: The name ``vantri evaluate``'s result had, kept for its callers.
EvaluationResult = MatchResult


class ArenaResult(MatchResult):
    """A match result as ``vantri.eval.arena`` makes it: made from (mode,
    shares, seats, failed, numbers, failed_numbers), and written by
    ``to_dict`` in a metrics line's form (``figures``). The same type,
    so that a result is made once wherever its games were played."""

    def __init__(self, mode: str = "", shares: Sequence[float] = (), seats: Sequence[int] = (), failed: int = 0,
                 numbers: Sequence[int] = (), failed_numbers: Sequence[int] = (), **rest: Any) -> None:  # fmt: skip
        super().__init__(mode=mode, shares=list(shares), seats=list(seats), failed=failed, numbers=list(numbers),
                         failed_numbers=list(failed_numbers), **rest)  # fmt: skip

    def to_dict(self) -> dict[str, Any]:
        return self.figures()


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
    #: Evaluation only: the win shares (``EvaluationResult``).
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


# How a run is asked to stop: one ``StopRequest`` shared by the command
# line, the training loop and any caller, and one way of turning SIGINT,
# SIGTERM and SIGHUP into requests (``stop_signals``).
#
# The first request drains: no new games start and the running ones finish
# (within ``grace`` seconds); the second request, or the grace running out,
# stops at once. Only what a signal handler may safely do happens here: set a
# few attributes that the run reads between games.

#: The signals that stop a run as a first Ctrl-C does.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class StopRequest:
    """Asks a running run to stop. Safe to call from a signal handler: it only
    sets attributes that the run reads between games."""

    def __init__(self, grace: float = DEFAULT_GRACE) -> None:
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

    @property
    def draining(self) -> bool:
        """A first request only: the running work finishes."""
        return self.count >= 1

    @property
    def immediate(self) -> bool:
        """A second request: stop at once."""
        return self.count >= 2

    def grace_over(self) -> bool:
        return self.count == 1 and self.first_at is not None and time.monotonic() - self.first_at > self.grace

    def order(self) -> str | None:
        """None: go on; "drain": no new games; "now": stop the running ones."""
        if self.count >= 2 or self.grace_over():
            return "now"
        return "drain" if self.count == 1 else None


@contextmanager
def stop_signals(stop: StopRequest, on_signal: Callable[[StopRequest, str], None] | None = None) -> Iterator[StopRequest]:
    """While the block runs, SIGINT, SIGTERM and SIGHUP are requests on
    ``stop``; ``on_signal(stop, name)`` is called after each (``stop.count``
    says whether it was the first), to say what happens next. The previous
    handlers come back afterwards. Outside the main thread, where Python
    cannot install handlers, it does nothing."""
    previous = {}

    def handle(signum: int, frame: object) -> None:
        stop.request(signum)
        if on_signal is not None:
            on_signal(stop, signal.Signals(signum).name)

    if threading.current_thread() is threading.main_thread():
        for signum in STOP_SIGNALS:
            previous[signum] = signal.signal(signum, handle)
    try:
        yield stop
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


# Child processes of a run: how they are started, how they die with the
# main process, how they are ended.
#
# Every process is started with an explicit start method ("spawn" by default;
# "forkserver" on request), never the platform default. On Linux a child asks
# the kernel to kill it when its parent dies, so a parent killed with SIGKILL
# leaves nothing running.
START_METHODS = ("spawn", "forkserver")
#: How a run stops is the main process's call: `timeout`, batch schedulers
#: and a terminal's hang-up signal the whole process group with these, so
#: children start with them ignored (SIGINT the pools ignore themselves).
GROUP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class GroupSignalsIgnored:
    """Start child processes inside ``with GroupSignalsIgnored():`` and they
    are born deaf to ``GROUP_SIGNALS``: an ignored signal is the one
    disposition a new process inherits, so they are ignored meanwhile, and
    the parent's handlers come back on the way out. The signals are blocked
    meanwhile too, so that one arriving during the start is kept pending and
    handled right after, not lost. The resource tracker is started first
    because starting it unblocks those signals again. A context rather than
    a function taking the starter, so that the starting code stays with its
    caller."""

    def __enter__(self) -> "GroupSignalsIgnored":
        resource_tracker.ensure_running()
        self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, GROUP_SIGNALS)
        self.handlers = {s: signal.signal(s, signal.SIG_IGN) for s in GROUP_SIGNALS}
        return self

    def __exit__(self, *exc: Any) -> None:
        for signum, handler in self.handlers.items():
            signal.signal(signum, handler)
        signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)


_PR_SET_PDEATHSIG = 1


def die_with_parent(parent_pid: int) -> None:
    """Makes this process exit the moment the main process ``parent_pid``
    dies, so that a SIGKILLed or crashed parent leaves no worker or server
    playing on for nobody.

    Started directly ("spawn"), the kernel does it (PR_SET_PDEATHSIG on
    Linux). Started by a fork server, the direct parent is that server, which
    itself waits for every child to go; so a daemon thread waits on the main
    process (a pidfd where there is one, else a poll every 0.2 s) and ends
    this one. The thread gets the interpreter lock within an exchange: the
    module releases it while a reply is awaited."""
    if os.getppid() == parent_pid and sys.platform.startswith("linux"):
        try:
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        except (OSError, AttributeError):
            pass
        if os.getppid() != parent_pid:  # it died before the request above
            os._exit(1)
        return
    import threading

    def watch() -> None:
        try:
            fd = os.pidfd_open(parent_pid)
        except (AttributeError, OSError):
            fd = -1
        if fd >= 0:
            select.select([fd], [], [])
        else:
            while True:
                try:
                    os.kill(parent_pid, 0)
                except ProcessLookupError:
                    break
                except PermissionError:
                    pass
                time.sleep(0.2)
        os._exit(1)

    threading.Thread(target=watch, name="vantri-parent-watch", daemon=True).start()


def terminate(process: Any) -> None:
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
