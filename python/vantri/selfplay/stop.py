"""How a run is asked to stop: one ``StopRequest`` shared by the command
line, the training loop and any caller, and one way of turning SIGINT,
SIGTERM and SIGHUP into requests (``stop_signals``).

The first request drains: no new games start and the running ones finish
(within ``grace`` seconds); the second request, or the grace running out,
stops at once. Only what a signal handler may safely do happens here: set a
few attributes that the run reads between games.
"""

from __future__ import annotations

import signal
import threading
import time
from contextlib import contextmanager
from typing import Callable, Iterator

from vantri.selfplay.executor import DEFAULT_GRACE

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
