"""The run folder (its layout is in ``vantri.train.loop``): its paths and
log, the lock that keeps it to one run, the temporary files a killed run
left, metrics.jsonl and what is drawn from it after each generation (the
TensorBoard scalars, curve.png), and the stored configuration. No torch
here: the networks in the folder are ``vantri.train.checkpoints``'s."""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import fcntl
import gc
import json
import math
import os
import re
import time
from typing import Any, Callable, Sequence

import numpy as np

from vantri.files import write_atomic
from vantri.train.control import TrainingError
from vantri.train.report import echo
from vantri.train.settings import stored_config, toml_value

#: Temporary names of the files a run writes: ``write_atomic``'s and the
#: curve's (NAME.tmpPID, NAME.tmpPID.png) and the record writer's
#: (chunk-....npz.tmp).
_TEMPORARY = re.compile(r"\.tmp\d+(\.png)?$|^chunk-.*\.npz\.tmp$")


def remove_temporaries(run_dir: str) -> list[str]:
    """Removes the temporary files of earlier runs in ``run_dir`` and returns
    their paths. Called under the run's lock: no other process holds the
    run, so every such file is what a killed run left half-written."""
    removed = []
    for folder, subfolders, files in os.walk(run_dir):
        if folder == run_dir and "tensorboard" in subfolders:
            subfolders.remove("tensorboard")  # its writer names its own files
        for name in files:
            if _TEMPORARY.search(name):
                path = os.path.join(folder, name)
                try:
                    os.unlink(path)
                    removed.append(path)
                except FileNotFoundError:
                    pass
    return removed


def finite(value: Any) -> Any:
    """``value`` with every float that is not finite (a loss of no step, a
    share of no game) replaced by None, in nested dicts, lists and tuples."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(v) for v in value]
    return value


def strict_json(value: Any) -> str:
    """One line of JSON that any parser reads: no NaN or Infinity (null
    where a figure does not exist)."""
    return json.dumps(finite(value), sort_keys=True, allow_nan=False)


def read_metrics(path: str, warn: Callable[[str], None]) -> list[dict[str, Any]]:
    """The completed generations' lines, in order. A line that does not
    parse, or breaks the sequence 1, 2, 3, ..., is reported and it and what
    follows are ignored (those generations run again)."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        raw = f.read().split(b"\n")
    lines: list[dict[str, Any]] = []
    for number, text in enumerate(raw, 1):
        if not text.strip():
            continue
        try:
            entry = json.loads(text)
            if not isinstance(entry, dict) or entry.get("generation") != len(lines) + 1:
                raise ValueError("not the next generation's line")
        except ValueError as exc:
            warn(f"metrics.jsonl line {number} is damaged ({exc}); using the {len(lines)} line(s) before it")
            break
        lines.append(entry)
    return lines


def config_changes(run_dir: str, config: dict[str, dict[str, Any]]) -> list[str]:
    """What ``config`` changes in the run's stored configuration, one
    ``section.key: old → new`` per option, in the file's order."""
    stored = stored_config(os.path.join(run_dir, "config.toml"))
    return [f"{section}.{key}: {toml_value(stored[section][key])} → {toml_value(config[section][key])}"
            for section, values in config.items() for key, value in values.items()
            if stored.get(section, {}).get(key) != value]  # fmt: skip


def lock_run_folder(run_dir: str) -> Any:
    """An exclusive lock on the run folder for the life of the process (the
    kernel drops it when the process dies, however it dies, so a lock file
    left by a killed run blocks nothing): two runs on one folder would
    interleave their generations. Returns what to close to release it.

    The lock is held on the folder itself, which cannot be deleted from
    under a run as a file can: a lock on a deleted ``lock`` file guards
    nothing, since the next run creates a new one and locks that. The
    ``lock`` file is locked too, for file systems that refuse locks on
    folders (some network ones) and for earlier versions, which lock only
    that file."""
    held = contextlib.ExitStack()
    try:
        f = held.enter_context(open(os.path.join(run_dir, "lock"), "a+"))
        fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        fd = os.open(run_dir, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        held.callback(os.close, fd)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise
        except OSError:
            pass  # no locks on folders here: the lock file alone
    except BlockingIOError:
        held.close()
        raise TrainingError(f"another vantri train is running in {run_dir}") from None
    except BaseException:
        held.close()
        raise
    return held


class RunFolder:
    """A run folder held by this process's run: its paths, its log and its
    metrics.jsonl."""

    def __init__(self, run_dir: str, config: dict[str, dict[str, Any]], quiet: bool = False) -> None:
        self.dir = run_dir
        self.config = config
        self.quiet = quiet
        self.dim = config["game"]["dim"]
        self.seed = config["run"]["seed"]
        self._log_file = open(os.path.join(run_dir, "train.log"), "a", encoding="utf-8")

    def path(self, *parts: str) -> str:
        return os.path.join(self.dir, *parts)

    def checkpoint_path(self, gen: int) -> str:
        return self.path("checkpoints", f"gen-{gen:04d}.pt")

    def onnx_path(self, gen: int) -> str:
        return self.path("checkpoints", f"gen-{gen:04d}.onnx")

    def records_path(self, gen: int) -> str:
        return self.path("records", f"gen-{gen:04d}")

    def relative(self, path: str) -> str:
        return os.path.relpath(path, self.dir)

    def log(self, text: str) -> None:
        line = f"{time.strftime('%Y-%m-%d %H:%M:%S')} {text}"
        self._log_file.write(line + "\n")
        self._log_file.flush()
        if not self.quiet and not echo(f"vantri train: {text}"):
            # The reader of the output has gone: the run goes on, logged here.
            self.quiet = True
            self._log_file.write(f"{time.strftime('%Y-%m-%d %H:%M:%S')} the output is closed (its reader or terminal "
                                 "went away): the run goes on, logged in train.log only\n")  # fmt: skip
            self._log_file.flush()

    def close(self) -> None:
        try:
            self._log_file.close()
        except OSError:
            pass  # the last lines could not be flushed to a full disk; the error that stopped the run says so

    def metrics(self) -> list[dict[str, Any]]:
        """The completed generations' lines (see ``read_metrics``)."""
        return read_metrics(self.path("metrics.jsonl"), self.log)

    def write_metrics(self, metrics: list[dict[str, Any]]) -> None:
        """metrics.jsonl as ``metrics``, whole or not at all (a line that
        did not parse is dropped with what followed it)."""
        write_atomic(self.path("metrics.jsonl"), "".join(strict_json(m) + "\n" for m in metrics))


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
