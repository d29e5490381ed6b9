import os
import signal

import pytest
from pipeline_helpers import descendants


@pytest.fixture
def reap():
    """Kills whatever a test left running (so one failure does not leave
    processes behind for the rest of the session)."""
    procs = []
    yield procs.append
    for p in procs:
        for child in descendants(p.pid):
            try:
                os.kill(child, signal.SIGKILL)
            except OSError:
                pass
        if p.poll() is None:
            p.kill()
            p.wait()
