"""What the commands write on stderr: one-line errors, notes, and the
progress display of a run (a tqdm bar on a terminal, else a plain line now
and then). A note goes above the bar while one is showing."""

from __future__ import annotations

import sys
import time
from typing import Any

from tqdm import tqdm


def print_error(text: str) -> None:
    print(f"vantri: error: {text}", file=sys.stderr, flush=True)


def print_note(text: str) -> None:
    ConsoleProgress.write(f"vantri: {text}")


class ConsoleProgress:
    """A tqdm bar on a terminal; otherwise a plain line now and then."""

    _bar: Any = None

    def __init__(self, total: int, unit: str, enabled: bool, interval: float = 5.0) -> None:
        self.total = total
        self.enabled = enabled
        self.interval = interval
        self.tty = enabled and sys.stderr.isatty()
        self.last_line = 0.0
        self.done = 0
        if self.tty:
            ConsoleProgress._bar = tqdm(total=total, unit=unit, file=sys.stderr, dynamic_ncols=True, smoothing=0.1)

    @classmethod
    def write(cls, text: str) -> None:
        if cls._bar is not None:
            cls._bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr, flush=True)

    def update(self, done: int, fields: dict[str, str], force: bool = False) -> None:
        if not self.enabled:
            return
        if self.tty:
            bar = ConsoleProgress._bar
            bar.update(done - self.done)
            bar.set_postfix(fields, refresh=False)
            bar.refresh()
        else:
            now = time.monotonic()
            if force or (done > self.done and now - self.last_line >= self.interval):
                self.last_line = now
                rest = "  ".join(f"{k} {v}" for k, v in fields.items())
                print(f"{done}/{self.total} games  {rest}", file=sys.stderr, flush=True)
        self.done = done

    def close(self) -> None:
        if ConsoleProgress._bar is not None:
            ConsoleProgress._bar.close()
            ConsoleProgress._bar = None
