"""One line per exception in every message and log line."""

import pytest

from vantri.errors import one_line


@pytest.mark.parametrize(
    "exc, line",
    [
        (ValueError("bad shape"), "ValueError: bad shape"),
        (RuntimeError("  first\nsecond\nthird"), "RuntimeError: first ..."),
        (KeyError(), "KeyError"),
        (OSError("\n\n"), "OSError"),
        (RuntimeError("x" * 250), "RuntimeError: " + "x" * 200 + " ..."),
        (RuntimeError("x" * 200), "RuntimeError: " + "x" * 200),
    ],
)
def test_one_line_keeps_the_type_and_the_start_of_the_first_line(exc, line):
    assert one_line(exc) == line
    assert "\n" not in one_line(exc)
