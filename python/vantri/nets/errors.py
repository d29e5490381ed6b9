"""The error every network layer raises, the one-line form of an exception
re-exported for the networks' modules, and the check of the input encoding a
network file says it was trained on. The bottom of the networks
layer: the generic loader and the torch code both import it, and it imports
neither."""

from __future__ import annotations

from typing import Any

from vantri.config import CHANNELS, ENCODING_VERSION
from vantri.errors import one_line

__all__ = ["NetworkError", "check_encoding", "one_line"]


class NetworkError(ValueError):
    """A network that cannot be loaded or does not fit the board."""


def check_encoding(name: str, version: Any) -> None:
    """NetworkError unless ``version`` (the input encoding a network file
    says it was trained on) is the one this build makes."""
    if version != ENCODING_VERSION:
        raise NetworkError(
            f"{name} was trained on input encoding {version!r}; this build encodes positions as version "
            f"{ENCODING_VERSION} ({CHANNELS} planes)"
        )
