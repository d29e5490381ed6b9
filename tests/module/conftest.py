"""Fixtures of the module tests; the fakes themselves are in fakes.py."""

import sys

import pytest

@pytest.fixture
def refcounts():
    """Checks that a call leaves the reference counts of its arguments as it
    found them: take(objs...) before, then check() after."""
    class Tracker:
        def take(self, *objs):
            self.objs = list(objs)
            del objs  # measured as check() measures: list entry, loop name, call
            self.before = [sys.getrefcount(o) for o in self.objs]

        def check(self):
            assert [sys.getrefcount(o) for o in self.objs] == self.before

    return Tracker()
