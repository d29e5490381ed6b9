"""The error every network layer raises, and the one-line form of an
exception re-exported for the networks' modules. The bottom of the networks
layer: the generic loader and the torch code both import it, and it imports
neither."""

from __future__ import annotations

from vantri.errors import one_line

__all__ = ["NetworkError", "one_line"]


class NetworkError(ValueError):
    """A network that cannot be loaded or does not fit the board."""
