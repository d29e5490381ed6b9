"""What a training run reports: the progress of the stage under way (and
what a first stop request waits for; ``GamesProgress`` tells it what a
stage's games report as they are played), the line of each generation in the
log, the TensorBoard scalars and the curve (curve.png)."""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import gc
import math
import os
import sys
import time
from typing import Any, Callable, Iterator, Sequence

import numpy as np

from vantri.machine import live_children_cpu_seconds
from vantri.selfplay.executor import GameDone, GameFailed, Progress
from vantri.progress import StageProgress, StageTimes, duration as _duration


class Stages:
    """The stage under way (self-play, training, a match) as a progress
    line or bar, and the time each stage of the generation took."""

    def __init__(self, log: Callable[[str], None], quiet: bool, parallel: int) -> None:
        self.log = log
        self.quiet = quiet
        self.parallel = parallel  # self-play games under way at once, for what a stop waits for
        self.times = StageTimes()
        self.stage: StageProgress | None = None
        self._kind = ""

    def games_at_once(self, parallel: int) -> None:
        """The self-play games under way at once from now on, as the engines
        that play them hold them (what a first stop waits for)."""
        self.parallel = parallel

    def begin(self, label: str, total: int, unit: str, kind: str) -> StageProgress:
        self.stage = StageProgress(label, total, unit, self.log, tty=not self.quiet and sys.stderr.isatty(), enabled=True)
        self._kind = kind
        return self.stage

    def end(self, name: str) -> None:
        if self.stage is not None:
            self.times.add(name, self.stage.close())
            self.stage = None

    def update(self) -> None:
        if self.stage is not None:
            self.stage.update()

    def next_generation(self) -> str:
        """The times of the generation just completed, in words; the next
        one's are counted afresh."""
        text = self.times.text()
        self.times = StageTimes()
        return text

    def waiting(self) -> str:
        """What the first stop request waits for, and for about how long."""
        s = self.stage
        if s is None:
            return "finishing the step under way"
        per = s.per_unit()
        if self._kind == "selfplay":
            running = max(1, min(self.parallel, s.total - s.done))
            how = (f"about {_duration(per * running)} at the rate so far" if per is not None
                   else "no game has finished yet, so up to the length of a whole game")  # fmt: skip
            return f"no new self-play games; waiting for the {running} under way to finish ({how}; finished games are kept)"
        if self._kind == "train":
            step = f"about {1000 * per:.0f} ms" if per is not None else "one step"
            return f"stopping after the training step under way ({step}); the candidate is trained again on the next run"
        return f"stopping the match under way ({s.label}, {s.done}/{s.total} games); the evaluation is played again on the next run"


class StageClock:
    """The wall time and the CPU time (of this process and of its child
    processes, the running ones and those it has waited for) of each stage of a
    generation: self-play, training, gating, references, writing. One stage
    at a time: a stage begun inside another (a checkpoint written during
    the training) pauses the outer one, so no time is counted twice."""

    ORDER = ("selfplay", "training", "gating", "references", "writing")
    NAMES = {"selfplay": "self-play"}

    def __init__(self, cores: int, clock: Callable[[], float] = time.monotonic, cpu: Callable[[], float] | None = None) -> None:
        self.cores = max(1, cores)
        self.clock = clock
        self.cpu = cpu or _cpu_seconds
        self.current: str | None = None
        self.mark = (0.0, 0.0)
        self.totals: dict[str, list[float]] = {}

    def switch(self, name: str | None) -> None:
        now = (self.clock(), self.cpu())
        if self.current is not None:
            total = self.totals.setdefault(self.current, [0.0, 0.0])
            total[0] += now[0] - self.mark[0]
            total[1] += now[1] - self.mark[1]
        self.current, self.mark = name, now

    @contextlib.contextmanager
    def stage(self, name: str) -> Iterator[None]:
        outer = self.current
        self.switch(name)
        try:
            yield
        finally:
            self.switch(outer)

    def figures(self) -> dict[str, dict[str, float]]:
        """Each stage so far: its wall ``seconds`` and ``machine``, the share
        of the usable cores' time it used (CPU seconds over wall seconds x
        cores)."""
        self.switch(self.current)
        out = {}
        for name in sorted(self.totals, key=lambda n: self.ORDER.index(n) if n in self.ORDER else len(self.ORDER)):
            wall, cpu = self.totals[name]
            out[name] = {"seconds": round(wall, 3), "machine": round(cpu / (wall * self.cores), 3) if wall > 0 else None}
        return out

    def text(self) -> str:
        """The figures in words, for the log line."""
        figures = self.figures()
        pieces = []
        for name, f in figures.items():
            share = f" (machine {100 * f['machine']:.0f} %)" if f["machine"] is not None else ""
            pieces.append(f"{self.NAMES.get(name, name)} {_duration(f['seconds'])}{share}")
        return ", ".join(pieces) + f"; in all {_duration(sum(f['seconds'] for f in figures.values()))}"

    def reset(self) -> None:
        self.switch(None)
        self.totals = {}


class GamesProgress:
    """What a stage's games report as they are played (``run_games``'s
    progress messages), told to the session: the simulations done (what
    the estimate of the time left is made from), each game that ends, and
    the failures of its ``kind`` of games and the notes in the log, with
    ``prefix`` before them."""

    def __init__(self, session: Session, prefix: str, kind: str) -> None:
        self.session = session
        self.prefix = prefix
        self.kind = kind
        self.simulations = 0

    def __call__(self, summary: Any, message: Any) -> None:
        stages = self.session.stages
        if isinstance(message, Progress):
            self.simulations += message.simulations
            if stages.stage is not None:
                stages.stage.work_done = self.simulations
        elif isinstance(message, (GameDone, GameFailed)):
            stages.update()
            if isinstance(message, GameFailed):
                self.session.log(f"{self.prefix}: {self.kind} game {message.game} failed: {message.reason}")
        elif message is not None and getattr(message, "note", None):
            self.session.log(f"{self.prefix}: {message.note}")


def _cpu_seconds() -> float:
    # The engine processes live for the whole run: their CPU is read while
    # they run, since os.times counts a child only once it has been waited for.
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system + live_children_cpu_seconds()


# --- the generation's line ---------------------------------------------------


def generation_line(gen: int, selfplay: dict[str, Any], training: dict[str, Any], evaluation: dict[str, Any], promoted: bool,
                    best_name: str) -> str:  # fmt: skip
    """The log line of a completed generation; ``best_name`` names the best
    network before it."""
    vb = evaluation.get("best") or {}
    vh = evaluation.get("heuristic") or {}
    vr = evaluation.get("random") or {}
    references = (f"vs random {_share(vr)}, vs heuristic {_share(vh)}, " if evaluation.get("references", True)
                  else "references not due, ")  # fmt: skip
    return (
        f"generation {gen}: {selfplay['games']} games ({_rates(selfplay)}), "
        f"loss policy {_num(training['val_policy'])} value {_num(training['val_value'])}{_score(training)} (validation); "
        f"{references}vs best {_share(vb)}{_test(vb, vb.get('opponent') == 'heuristic' and bool(vh) and not vb.get('apart'))}; "
        + (f"promoted (best: generation {gen})" if promoted else f"not promoted (best: {best_name})")
    )


def _score(training: dict[str, Any]) -> str:
    """The score head's validation loss, and the ownership head's, for a
    network trained with them."""
    value, owner = training.get("val_score"), training.get("val_ownership")
    return ("" if value is None else f" score {value:.4f}") + ("" if owner is None else f" ownership {owner:.4f}")


def _test(result: dict[str, Any], reference: bool = False) -> str:
    """How the sequential test decided the match against the best;
    ``reference`` when the match was played in full as the heuristic
    reference too."""
    test = result.get("sprt") if result else None
    if not test:
        return ""
    extra = test["played"] - test["games"]
    dropped = ""
    if extra > 0:
        dropped = f"; the other {extra} games count for vs heuristic only" if reference else f", {extra} more played and not counted"
    decided = {"accept": "accepted", "reject": "rejected", "cap": "undecided at the cap"}.get(test["decision"], test["decision"])
    return f" in {test['games']} of at most {test['cap']} games (test {decided}{dropped})"


def _share(result: dict[str, Any]) -> str:
    if not result or result.get("share") is None:
        return "-"
    lo, hi = result["ci95"]
    return f"{result['share']:.3f} [{lo:.3f}, {hi:.3f}]"


def _rates(selfplay: dict[str, Any]) -> str:
    """The self-play rates of a generation's log line."""
    if selfplay.get("games_per_hour") is None:
        return "no games played in this session"
    rates = f"{selfplay['games_per_hour']:.0f}/h, {selfplay['sims_per_second']:.0f} sims/s"
    if selfplay.get("resumed_with"):
        rates += f", {selfplay.get('played', selfplay['games'] - selfplay['resumed_with'])} games in this session"
    return rates


def _num(value: float | None) -> str:
    return "-" if value is None else f"{value:.3f}"


# --- after each generation ---------------------------------------------------


def after_generation(metrics: Sequence[dict[str, Any]], curve_path: str, tensorboard: "TensorBoard", log: Callable[[str], None]) -> None:
    """The curve and the TensorBoard scalars of the completed generations."""
    try:
        plot_curve(metrics, curve_path)
    except Exception as exc:  # a picture must never stop the run
        log(f"could not draw curve.png: {exc}")
    tensorboard.write(metrics[-1])
    # A matplotlib figure (and a model with its optimiser) is a web of
    # reference cycles that lives long enough to reach the oldest
    # collector generation, which torch's many objects make run rarely:
    # without a full collection here each generation's figure, with its
    # pixel buffer, stayed in memory, and the process grew by megabytes
    # per generation.
    gc.collect()
    _release_free_memory()


def _release_free_memory() -> None:
    """Hands the pages glibc's allocator holds free back to the system. Each
    generation's lanes and search threads allocate in arenas of their own;
    what they free stays with those arenas, scattered, and new threads of
    the next generation do not reuse it all, so the resident size crept up
    by about a megabyte per generation. Nothing to do elsewhere."""
    global _libc
    if _libc is None:
        try:
            _libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
            _libc.malloc_trim.argtypes = [ctypes.c_size_t]
        except (OSError, AttributeError):
            _libc = False
    if _libc:
        _libc.malloc_trim(0)


_libc: Any = None


class TensorBoard:
    """The metrics lines as TensorBoard scalars in ``folder``, when
    tensorboard is installed (the writer is made on the first line)."""

    def __init__(self, folder: str, log: Callable[[str], None]) -> None:
        self.folder = folder
        self.log = log
        self._writer: Any = None

    def write(self, entry: dict[str, Any]) -> None:
        """The generation's metrics line, every number under its path in the line."""
        if self._writer is None:
            try:
                from torch.utils.tensorboard import SummaryWriter
            except Exception:
                self._writer = False
                return
            self._writer = SummaryWriter(self.folder)
        if self._writer is False:
            return
        try:
            for tag, value in tensorboard_scalars(entry).items():
                self._writer.add_scalar(tag, value, entry["generation"])
            self._writer.flush()
        except Exception as exc:  # the scalars must never stop the run
            self.log(f"could not write the TensorBoard scalars: {exc}")

    def close(self) -> None:
        if self._writer:
            self._writer.close()


def tensorboard_scalars(entry: dict[str, Any]) -> dict[str, float]:
    """Every number of a metrics.jsonl line by its path: ``train/val_policy``,
    ``eval/best/share``, ``eval/best/ci95_low``, ``eval/best/by_seat/2``,
    ``selfplay/games_per_hour``, ``promoted`` (0 or 1), ``best``, ...; the
    generation is the step, texts and missing values are left out."""
    out: dict[str, float] = {}

    def walk(path: str, value: Any) -> None:
        if isinstance(value, bool):
            out[path] = float(value)
        elif isinstance(value, (int, float)):
            if math.isfinite(value):
                out[path] = float(value)
        elif isinstance(value, dict):
            for key, item in value.items():
                walk(f"{path}/{key}" if path else str(key), item)
        elif isinstance(value, list):
            names = ("low", "high") if path.endswith("ci95") and len(value) == 2 else None
            for i, item in enumerate(value):
                walk(f"{path}_{names[i]}" if names else f"{path}/{i}", item)

    walk("", {k: v for k, v in entry.items() if k != "generation"})
    return out


# --- the curve ---------------------------------------------------------------


def plot_curve(metrics: Sequence[dict[str, Any]], path: str) -> None:
    """Shares against the references and the best by generation with their
    95 % intervals, and the losses; written to a temporary name, renamed."""
    fig = curve_figure(metrics)
    tmp = f"{path}.tmp{os.getpid()}.png"
    fig.savefig(tmp, bbox_inches="tight")  # the legends below the plots in full
    os.replace(tmp, path)


def _against_heuristic(evaluation: dict[str, Any]) -> bool:
    """Whether the generation's match against the best was one against the
    heuristic network (lines of earlier versions: the same figures)."""
    best = evaluation.get("best")
    if not best:
        return False
    if "opponent" in best:
        return best["opponent"] == "heuristic"
    return best == evaluation.get("heuristic")


def promotions(metrics: Sequence[dict[str, Any]]) -> list[int]:
    """The generations whose candidate was promoted to the best seat, as
    their metrics lines say (a line without ``promoted`` says it by naming
    its own generation the best)."""
    return [m["generation"] for m in metrics if bool(m.get("promoted", m.get("best") == m["generation"]))]


def curve_figure(metrics: Sequence[dict[str, Any]]) -> Any:
    """The figure of ``plot_curve``. While the heuristic network is the
    best, "vs heuristic" and "vs best" are one match, so their points
    coincide: the two are drawn in different styles and the legend says so.
    The generations whose candidate was promoted are marked on both plots
    (a line and, on the shares, a triangle at the top). The legends sit
    below the plots, where they cover no line."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(10, 5.0), dpi=100)
    FigureCanvasAgg(fig)
    ax, bx = fig.subplots(1, 2)
    gens = [m["generation"] for m in metrics]
    shared = [m["generation"] for m in metrics if _against_heuristic(m["eval"])]
    best_label = "vs 3 best"
    if shared:
        span = f"generation {shared[0]}" if len(shared) == 1 else f"generations {shared[0]}-{shared[-1]}"
        best_label += f" ({span}: the same match as vs heuristic)"
    styles = (("random", "tab:green", "vs 3 random (greedy)"), ("heuristic", "tab:blue", "vs 3 heuristic"), ("best", "tab:orange", best_label))
    marks = {"random": ("o", "-", None), "heuristic": ("o", "-", None), "best": ("s", "--", "none")}
    for key, colour, label in styles:
        xs, ys, err = [], [], []
        for m in metrics:
            r = m["eval"].get(key)
            if r and r.get("share") is not None:
                xs.append(m["generation"])
                ys.append(r["share"])
                err.append((r["share"] - r["ci95"][0], r["ci95"][1] - r["share"]))
        if xs:
            mode = next((m["eval"][key]["mode"] for m in metrics if m["eval"].get(key)), "")
            marker, line, face = marks[key]
            ax.errorbar(xs, ys, yerr=np.array(err).T, color=colour, marker=marker, linestyle=line, mfc=face, ms=3 if face is None else 6,
                        capsize=2, label=label + (" (search)" if mode == "search" and key != "random" else ""))  # fmt: skip
    ax.axhline(0.25, color="grey", linestyle="--", linewidth=1, label="equal player (0.25)")
    promoted = promotions(metrics)
    for a in (ax, bx):
        for gen in promoted:
            a.axvline(gen, color="black", alpha=0.25, linewidth=1, zorder=0)
    if promoted:
        ax.plot(promoted, [0.97] * len(promoted), linestyle="none", marker="v", color="black", ms=6, gid="promotions",
                label="promoted (the candidate became the best)")  # fmt: skip
    ax.set_ylim(0, 1)
    ax.set_xlabel("generation")
    ax.set_ylabel("candidate's win share")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=2)
    for key, colour, style, label in (("train_policy", "tab:purple", "-", "policy (train)"), ("val_policy", "tab:purple", "--", "policy (validation)"),
                                      ("train_value", "tab:red", "-", "value (train)"), ("val_value", "tab:red", "--", "value (validation)")):  # fmt: skip
        bx.plot(gens, [np.nan if m["train"][key] is None else m["train"][key] for m in metrics], color=colour, linestyle=style, marker=".", label=label)
    bx.axhline(math.log(4), color="grey", linestyle=":", linewidth=1, label="value of a uniform guess")
    bx.set_xlabel("generation")
    bx.set_ylabel("cross-entropy")
    bx.grid(True, alpha=0.3)
    handles, labels = bx.get_legend_handles_labels()
    # The score loss is a mean squared error some hundred times smaller than
    # the cross-entropies: on an axis of its own, at the right, or its line
    # would lie flat on zero. Drawn only for the generations trained with it.
    if any(m["train"].get(key) is not None for m in metrics for key in ("train_score", "val_score")):
        sx = bx.twinx()
        for key, style, label in (("train_score", "-", "score (train, right axis)"), ("val_score", "--", "score (validation, right axis)")):
            sx.plot(gens, [np.nan if m["train"].get(key) is None else m["train"][key] for m in metrics], color="tab:brown", linestyle=style,
                    marker=".", label=label)  # fmt: skip
        sx.set_ylabel("score: mean squared error")
        sx.set_ylim(bottom=0)
        more_handles, more_labels = sx.get_legend_handles_labels()
        handles, labels = handles + more_handles, labels + more_labels
    bx.legend(handles, labels, fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=2)
    from matplotlib.ticker import MaxNLocator

    for a in fig.axes:
        a.xaxis.set_major_locator(MaxNLocator(integer=True))
    fig.tight_layout()
    return fig
