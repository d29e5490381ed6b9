"""Progress of the training loop's stages: a tqdm bar per stage on a
terminal, and where the output is not a terminal (a log file, a pipe, a job
scheduler's capture) a plain line every ``LINE_SECONDS`` instead, which a
file can hold without the bar's carriage returns. ``StageTimes`` keeps the
wall time of each stage of a generation for its summary line."""

from __future__ import annotations

import os
import sys
import time
from typing import Any, Callable

from tqdm import tqdm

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
