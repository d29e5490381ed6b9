"""The package's errors: how an exception is told in one line of a message
or a log, the error every executor of games raises, and the one every
network layer raises (the checks of a network's input encoding that raise
it are ``vantri.nets.backend``'s). The bottom of the package: the
executors, the networks' loaders and the torch code all import it, and it
imports nothing of ours."""

from __future__ import annotations



def one_line(exc: BaseException, limit: int = 200) -> str:
    """An exception as one line: its type and the first line of its text, at
    most ``limit`` characters of it, " ..." when something was left off.
    torch's and Ray's errors run to dozens of lines, and a summary line or a
    log line must stay one line."""
    lines = str(exc).strip().splitlines()
    first = lines[0].strip() if lines else ""
    more = " ..." if len(lines) > 1 or len(first) > limit else ""
    return f"{type(exc).__name__}: {first[:limit]}{more}" if first else type(exc).__name__


class PipelineError(RuntimeError):
    """The games could not start, or lost a process (a worker, a server, an
    engine, an actor) they cannot do without: what every executor raises."""


class NetworkError(ValueError):
    """A network that cannot be loaded or does not fit the board."""
