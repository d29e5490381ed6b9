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

import os
from typing import Any, Callable, Sequence

import numpy as np

from vantri.selfplay.run import run_evaluation
from vantri.selfplay.summary import CHANCE, Z95, EvaluationResult, wilson_interval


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


__all__ = ["CHANCE", "Z95", "EvaluationResult", "evaluate", "plot_win_share", "running_intervals", "wilson_interval"]
