"""The package's errors: how an exception is told in one line of a message
or a log, the error every executor of games raises, and the one every
network layer raises, with the check of the input encoding a network file
says it was trained on. The bottom of the package: the executors, the
networks' loaders and the torch code all import it, and it imports only the
configuration."""

from __future__ import annotations

from typing import Any

from vantri.config import ENCODINGS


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


def check_encoding(name: str, version: Any) -> int:
    """The input encoding a network file says it was trained on
    (``version``), if this build encodes positions that way; NetworkError
    otherwise."""
    if isinstance(version, bool) or version not in ENCODINGS:
        known = ", ".join(f"{v} ({c} planes)" for v, c in ENCODINGS.items())
        raise NetworkError(f"{name} was trained on input encoding {version!r}; this build encodes positions as version {known}")
    return int(version)


def input_encoding(network: Any) -> int:
    """The input encoding a loaded network takes: what it says
    (``network.encoding``), else 1 (the built-in players read only the legal
    plane, which every encoding has)."""
    return int(getattr(network, "encoding", 1))


def fit_planes(planes: Any, encoding: int, name: str) -> Any:
    """``planes`` (a batch, channel-first) as a network of input encoding
    ``encoding`` takes them: a later encoding's rows hold an earlier one's
    planes first, so the network reads those; rows of an earlier encoding
    lack planes it needs, which is a NetworkError saying how to play it."""
    channels = ENCODINGS[encoding]
    have = planes.shape[1]
    if have == channels:
        return planes
    if have > channels:
        return planes[:, :channels]
    raise NetworkError(
        f"{name} takes input encoding {encoding} ({channels} planes), and these games send {have} planes: "
        f"play it on the batched engine with game.encoding = {encoding}"
    )
