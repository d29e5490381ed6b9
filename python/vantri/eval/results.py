"""Evaluation of a network: games against random players or a baseline, the
win share with its 95 % confidence interval, and a plot of both as games
accumulate.

The network under test plays greedily from its policy (no search). The win
share of one game is 1, 1/2, 1/3, 1/4 or 0 (a tie for the best score splits
the win). The first seat moves first and has an advantage (the uniform
network against three random players gets about 0.5 in seat 0 on side 9), so
an equal player gets 1/4 only when the network holds every seat equally
often: the default ("arena" engine) rotates its seat over the games and
compares with 1/4; the extension module's games ("exchange") keep it in
seat 0, and then no verdict against 1/4 is given.

The interval is the Wilson score interval of the mean share over n games.
A share lies in [0, 1], so its variance is at most mean × (1 − mean): the
binomial interval is therefore a conservative one for shares, and unlike the
normal interval it does not shrink to a point after a run of wins.
"""

from __future__ import annotations

import json
import math
import os
from dataclasses import asdict, dataclass, field
from typing import Any, Callable, Sequence

import numpy as np

from vantri.config import PLAYERS
from vantri.selfplay.run import EventKind, run_evaluation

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
class EvaluationResult:
    network: str
    opponent: str  # "random" or the baseline's spec
    dim: int
    shares: list[float] = field(default_factory=list)  # in the order the games ended
    failed: int = 0
    lost: int = 0
    seats: list[int] = field(default_factory=list)  # the network's seat in each game of shares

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
    def win_share(self) -> float:
        return float(np.mean(self.shares)) if self.shares else float("nan")

    @property
    def interval(self) -> tuple[float, float]:
        return wilson_interval(self.win_share, self.games) if self.shares else (0.0, 1.0)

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
        out = asdict(self)
        lo, hi = self.interval
        out.update(games=self.games, win_share=self.win_share, ci95=[lo, hi], by_seat=self.seat_shares(), rotated=self.rotated)
        return out

    def save_json(self, path: str | os.PathLike[str]) -> None:
        with open(path, "w") as f:
            json.dump(self.to_dict(), f, indent=2)
            f.write("\n")


def running_intervals(shares: Sequence[float]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Mean share and its interval after each game."""
    x = np.asarray(shares, dtype=np.float64)
    n = np.arange(1, len(x) + 1)
    mean = np.cumsum(x) / n
    bounds = np.array([wilson_interval(m, k) for m, k in zip(mean, n)]).reshape(-1, 2)
    return mean, bounds[:, 0], bounds[:, 1]


def plot_win_share(result: EvaluationResult, path: str | os.PathLike[str]) -> None:
    """A PNG (or any format matplotlib knows by the extension) of the mean
    win share and its 95 % interval after each game."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(7, 4.2), dpi=110)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    if result.shares:
        mean, lo, hi = running_intervals(result.shares)
        games = np.arange(1, len(mean) + 1)
        ax.fill_between(games, lo, hi, color="tab:blue", alpha=0.25, linewidth=0, label="95% interval")
        ax.plot(games, mean, color="tab:blue", label="win share")
        ax.set_xlim(1, max(2, len(mean)))
    ax.axhline(CHANCE, color="grey", linestyle="--", linewidth=1, label=f"equal player ({CHANCE:.2f})")
    ax.set_ylim(0, 1)
    ax.set_xlabel("games")
    ax.set_ylabel("win share" if result.rotated else "win share of seat 0")
    lo_f, hi_f = result.interval
    ax.set_title(
        f"{result.network} vs {result.opponent} ({result.dim}×{result.dim}): "
        f"{result.win_share:.3f} [{lo_f:.3f}, {hi_f:.3f}], {result.games} games",
        fontsize=10,
    )
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(os.fspath(path))


def evaluate(
    network: Any = "heuristic",
    games: int = 100,
    workers: int = 2,
    dim: int = 20,
    baseline: Any = None,
    start_method: str = "spawn",
    on_event: Callable[[Any], None] | None = None,
    **options: Any,
) -> EvaluationResult:
    """Plays ``games`` evaluation games and collects the win shares: against
    three random players, or with ``baseline`` in the other three seats (then
    always on side 20). A shorthand of ``vantri.selfplay.run.run_evaluation``
    that returns the result alone; ``on_event`` sees every game's event.
    Raises PipelineError when not every game was played."""
    from vantri.selfplay.exchange.children import PipelineError

    def progress(summary: Any, event: Any) -> None:
        if event is not None and on_event is not None:
            on_event(event)

    summary = run_evaluation(network, games, dim=dim, baseline=baseline, workers=workers, start_method=start_method, on_progress=progress, **options)
    problems = summary.problems()
    if problems or summary.recorded != games:
        detail = "; ".join(problems) or f"{summary.failed} failed, {summary.lost} lost"
        raise PipelineError(f"evaluation incomplete: {summary.finished} of {games} games finished ({detail})")
    return summary.evaluation


def record_event(result: EvaluationResult, event: Any) -> None:
    kind = EventKind(event.kind)
    if kind is EventKind.DONE:
        result.shares.append(float(event.result))
        result.seats.append(int(getattr(event, "seat", 0)))  # the module's games: seat 0
    elif kind in (EventKind.FAILED, EventKind.FATAL):
        result.failed += 1
    elif kind is EventKind.DIED and event.game is not None:
        result.lost += 1
