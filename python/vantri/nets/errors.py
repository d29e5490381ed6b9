"""The error every network layer raises and the check of a network file's
input encoding, which live with the package's other errors
(``vantri.errors``); these names still work."""

from vantri.errors import NetworkError, one_line
from vantri.nets.backend import check_encoding

__all__ = ["NetworkError", "check_encoding", "one_line"]
