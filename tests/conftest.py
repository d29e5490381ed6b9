"""Settings shared by every test folder."""

import os

import pytest

#: Under the sanitizers every process of a test runs two to three times
#: slower, and more so on a loaded machine with few cores: the time limits
#: of the tests are stretched there, so that only a test that never gets
#: done fails, not a slow machine.
TIMEOUT_SCALE = 3.0 if os.environ.get("VANTRI_UNDER_SANITIZER") else 1.0


def pytest_collection_modifyitems(items):
    if TIMEOUT_SCALE == 1.0:
        return
    for item in items:
        marker = item.get_closest_marker("timeout")
        if marker is not None and marker.args:
            item.add_marker(pytest.mark.timeout(marker.args[0] * TIMEOUT_SCALE), append=False)
