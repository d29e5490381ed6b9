"""The records' former single module. Its names live in the package now
(``from vantri.records import load_records``); this path stays importable for
code written against it."""

from vantri.records import *  # noqa: F401,F403
from vantri.records import __all__  # noqa: F401
