"""What a training run reports as it runs: the progress of the stage under
way (and what a first stop request waits for; ``GamesProgress`` tells it
what a stage's games report as they are played), as a tqdm bar on a
terminal or a plain line every ``LINE_SECONDS`` elsewhere, and the line of
each generation in the log. What is drawn from metrics.jsonl after each
generation (the TensorBoard scalars, curve.png) is the run folder's
(``vantri.train.folder``)."""

from __future__ import annotations

import contextlib
import math
import os
import sys
import time
from typing import Any, Callable, Iterator

from tqdm import tqdm

from vantri.nets.backend import live_children_cpu_seconds, usable_cores
from vantri.selfplay.executor import GameDone, GameFailed, Progress
from vantri.selfplay.summary import StopRequest, stop_signals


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
            how = (f"about {duration(per * running)} at the rate so far" if per is not None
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
            pieces.append(f"{self.NAMES.get(name, name)} {duration(f['seconds'])}{share}")
        return ", ".join(pieces) + f"; in all {duration(sum(f['seconds'] for f in figures.values()))}"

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


# Progress of the training loop's stages: a tqdm bar per stage on a
# terminal, and where the output is not a terminal (a log file, a pipe, a job
# scheduler's capture) a plain line every ``LINE_SECONDS`` instead, which a
# file can hold without the bar's carriage returns. ``StageTimes`` keeps the
# wall time of each stage of a generation for its summary line.
#: Seconds between two progress lines when the output is not a terminal.
LINE_SECONDS = 30.0

#: The bar on the terminal, if one is showing: other output goes through
#: ``echo`` so that it is written above the bar instead of through it.
_bar: Any = None


#: Set once the output has gone away (the reader of a pipe has exited, the
#: terminal has closed): a run does not end for want of someone watching.
#: Its log file has every line.
output_lost = False


def echo(text: str) -> bool:
    """A line on stderr, above the progress bar if one is showing; False
    (and nothing written, now or later) once the output has gone away."""
    if output_lost:
        return False
    try:
        if _bar is not None:
            _bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr, flush=True)
    except (OSError, ValueError):  # EPIPE, EIO, a closed file object
        lose_output()
        return False
    return True


def lose_output() -> None:
    """What follows the loss of the output: the bar stops, and descriptor 2
    (and 1) point to /dev/null, so that no later write (tqdm's, a warning's,
    the interpreter's last flush) fails again."""
    global output_lost, _bar
    output_lost = True
    if _bar is not None:
        _bar.disable = True
        _bar = None
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        for fd in (1, 2):
            os.dup2(null, fd)
        os.close(null)
    except OSError:
        pass


def duration(seconds: float) -> str:
    if seconds < 90:
        return f"{seconds:.0f} s" if seconds >= 10 else f"{seconds:.1f} s"
    if seconds < 5400:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"


class StageProgress:
    """One stage (the self-play games, the training steps, a match): a tqdm
    bar when ``tty``, else a line through ``log`` at most every
    ``LINE_SECONDS`` (and one at the end). ``enabled`` False shows nothing
    but still counts, so that a stop request can say how far the stage is."""

    def __init__(self, label: str, total: int, unit: str, log: Callable[[str], None], tty: bool, enabled: bool = True,
                 clock: Callable[[], float] = time.monotonic) -> None:  # fmt: skip
        global _bar
        self.label = label
        self.total = max(0, int(total))
        self.unit = unit
        self.log = log
        self.clock = clock
        self.started = clock()
        self.last_line = self.started
        self.done = 0
        #: Units under way at once (a stage's self-play games all start
        #: together when the engines hold them): the first to finish are
        #: the shortest, so no estimate is made from them until half are.
        self.concurrent = 1
        #: Work done and expected in all (simulations), when it is known
        #: better than units finished: the estimate is then from it.
        self.work_done = 0.0
        self.work_total: float | None = None
        self.enabled = enabled
        self.bar: Any = None
        if enabled and tty and not output_lost:
            try:
                self.bar = _bar = tqdm(total=self.total, desc=label, unit=unit, file=sys.stderr, dynamic_ncols=True, leave=False)
            except (OSError, ValueError):
                lose_output()

    @property
    def elapsed(self) -> float:
        return self.clock() - self.started

    def left(self) -> float | None:
        """Seconds the rest of the stage may take at the rate so far (None
        before the first unit is done)."""
        if self.work_total and self.work_done > 0:
            return self.elapsed / min(self.work_done, self.work_total) * max(0.0, self.work_total - self.work_done)
        if self.done <= 0 or 2 * self.done < min(self.concurrent, self.total):
            return None
        return self.elapsed / self.done * max(0, self.total - self.done)

    def per_unit(self) -> float | None:
        return self.elapsed / self.done if self.done > 0 else None

    def update(self, n: int = 1) -> None:
        self.done += n
        if not self.enabled:
            return
        if self.bar is not None and not output_lost:
            try:
                self.bar.update(n)
            except (OSError, ValueError):
                lose_output()
        elif self.bar is None and self.clock() - self.last_line >= LINE_SECONDS:
            self.last_line = self.clock()
            self.log(self.line())

    def line(self) -> str:
        left = self.left()
        rest = f", about {duration(left)} left" if left is not None and self.done < self.total else ""
        return f"{self.label}: {self.done}/{self.total} {self.unit}s after {duration(self.elapsed)}{rest}"

    def close(self) -> float:
        """Ends the stage; returns its wall time."""
        global _bar
        if self.bar is not None:
            try:
                self.bar.close()
            except (OSError, ValueError):
                lose_output()
            if _bar is self.bar:
                _bar = None
            self.bar = None
        return self.elapsed

    def __enter__(self) -> "StageProgress":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class StageTimes:
    """Wall time of each stage of one generation, in the order they ran."""

    def __init__(self) -> None:
        self.seconds: dict[str, float] = {}

    def add(self, stage: str, seconds: float) -> None:
        self.seconds[stage] = self.seconds.get(stage, 0.0) + seconds

    def text(self) -> str:
        # writing happens all along (checkpoints, metrics, pictures): last
        order = sorted(self.seconds, key=lambda name: name == "writing")
        parts = [f"{name} {duration(self.seconds[name])}" for name in order]
        return ", ".join(parts) + f"; in all {duration(sum(self.seconds.values()))}"


# --- the session ----------------------------------------------------------------
# What one session of a run shares between its stages: the stop request
# (signals), the progress of the stage under way, the clock of the
# generation's stages. The stages report to it; none of them holds another.


class Session:
    def __init__(self, log: Callable[[str], None], quiet: bool, parallel: int) -> None:
        self.log = log
        self.stages = Stages(log, quiet, parallel)
        self.clock = StageClock(usable_cores())
        self.stop = Stop(log)
        self.stop.waiting = self.stages.waiting

    def stop_requested(self) -> bool:
        """Whether a stop was asked for (what a match polls between games)."""
        return self.stop.requested

    @contextlib.contextmanager
    def writing(self) -> Iterator[None]:
        """A write of the run (a checkpoint, an export): its time is the
        generation's ``writing`` stage's, and the stage under way's."""
        t0 = time.monotonic()
        with self.clock.stage("writing"):
            yield
        self.stages.times.add("writing", time.monotonic() - t0)

    def close(self) -> None:
        self.stages.end("stopped")  # a bar left by a stage that raised


class Stop(StopRequest):
    """SIGINT, SIGTERM and SIGHUP, as the other commands take them (the same
    ``StopRequest``): the first lets the self-play games under way (or the
    training and evaluation under way) finish and stops the run after them,
    with no time limit; the second stops at once. Finished games and
    completed steps are kept either way; the first signal's number is kept
    for the exit status."""

    def __init__(self, log: Callable[[str], None]) -> None:
        super().__init__(grace=math.inf)
        self.log = log
        #: What the first stop waits for, in words (the stage under way).
        self.waiting: Callable[[], str] | None = None
        self._signals: Any = None

    def __enter__(self) -> "Stop":
        self._signals = stop_signals(self, self._said)
        self._signals.__enter__()
        return self

    def __exit__(self, *exc: Any) -> None:
        self._signals.__exit__(*exc)

    def _said(self, stop: StopRequest, name: str) -> None:
        if self.count == 1:
            what = self.waiting() if self.waiting is not None else "finishing the step under way"
            self.log(f"interrupted by {name}: {what}, then stopping (Ctrl-C again to stop now)")
        elif self.count == 2:
            self.log(f"interrupted again ({name}): stopping now (completed steps are kept)")
