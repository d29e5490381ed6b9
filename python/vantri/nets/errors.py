"""The error every network layer raises, and how an exception is told in
one line. The bottom of the networks layer: the generic loader and the torch
code both import it, and it imports neither."""

from __future__ import annotations


class NetworkError(ValueError):
    """A network that cannot be loaded or does not fit the board."""


def one_line(exc: BaseException) -> str:
    """An exception as one line: its type and the first line of its text
    (torch's errors run to dozens of lines)."""
    text = str(exc).strip().splitlines()
    first = text[0].strip() if text else ""
    more = " ..." if len(text) > 1 else ""
    return f"{type(exc).__name__}: {first}{more}" if first else type(exc).__name__
