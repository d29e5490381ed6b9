"""What the two commands that run games (selfplay, evaluate) share around
``run_selfplay``/``run_evaluation``: signals that drain and then stop the
run, a note for each event worth a line, the progress display, and the end
of the run (problems as error lines, the exit status)."""

from __future__ import annotations

import argparse
from typing import Any

from vantri.cli.console import print_error, print_note, ConsoleProgress
from vantri.selfplay.run import note_of
from vantri.selfplay.summary import StopRequest, stop_signals
from vantri.selfplay.summary import RunSummary


def _on_signal(stop: StopRequest, name: str) -> None:
    """What SIGINT, SIGTERM and SIGHUP do while a run is going: the first
    asks the run to drain (no new games, the running ones finish within the
    grace), the second to stop at once. The run's StopRequest remembers the
    first signal, whose status (128 + its number) the command exits with."""
    if stop.count == 1:
        print_note(f"interrupted by {name}: no new games; waiting up to {stop.grace:g} s for the running ones (Ctrl-C again to stop now)")
    elif stop.count == 2:
        print_note(f"interrupted again ({name}): stopping now")


def _report(event: Any) -> None:
    note = note_of(event)
    if note is not None:
        print_note(note)


def rate_text(count: float, seconds: float) -> str:
    r = count / max(seconds, 1e-9)
    return f"{r:,.0f}/s" if r >= 100 else f"{r:.1f}/s"


def run_settings(args: argparse.Namespace) -> dict[str, Any]:
    return dict(
        workers=args.workers,
        start_method=args.start_method,
        max_batch=args.max_batch,
        batch_wait=args.batch_wait_ms / 1000.0 if args.batch_wait_ms is not None else None,
        threads=args.threads,
        stall_seconds=args.stall_seconds,
    )


def finish_run(summary: RunSummary, progress: ConsoleProgress) -> int:
    """The end of every run: progress closed, each problem one error line
    (a disk error with the count of finished games it kept from the
    records), and the status that says what happened. The caller prints
    the summary after these lines, in the form its command shows."""
    progress.update(summary.finished + summary.failed + summary.lost, {}, force=True)
    progress.close()
    for line in summary.problems():
        if summary.disk_error is not None and line == summary.disk_error:
            line = f"{line}; {summary.unwritten} finished games were not written"
        print_error(line)
    return summary.status


def run_with_progress(run: Any, args: argparse.Namespace, fields: Any) -> tuple[RunSummary, ConsoleProgress]:
    stop = StopRequest(args.grace)
    progress = ConsoleProgress(args.games, "game", not args.quiet)
    grace_noted = [False]

    def on_progress(summary: RunSummary, event: Any) -> None:
        if event is not None:
            _report(event)
        if stop.grace_over() and not grace_noted[0]:
            grace_noted[0] = True
            print_note(f"running games did not finish within {stop.grace:g} s: stopping them")
        progress.update(summary.finished + summary.failed + summary.lost, fields(summary))

    try:
        with stop_signals(stop, _on_signal):
            summary = run(stop, on_progress)
    except BaseException:
        progress.close()
        raise
    return summary, progress
