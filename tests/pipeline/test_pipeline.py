"""The run API under the command: what a caller such as a training loop sees."""

import os

import pytest
from pipeline_helpers import NETLIB

from vantri.config import GameConfig
from vantri.selfplay.run import EXIT_GAMES_MISSING, EXIT_SERVER, StopRequest, run_selfplay
from vantri.records import load_records

SMALL = GameConfig(dim=6, sims_per_move=2)


def _adds_up(summary):
    assert summary.finished + summary.failed + summary.lost + summary.never_played == summary.asked
    assert summary.never_played >= 0


ENGINES = {"exchange": dict(engine="exchange", workers=2), "batch": dict(engine="batch", procs=2, slots=2)}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("engine", ENGINES)
def test_a_run_stopped_by_its_caller_keeps_and_counts_every_game(tmp_path, engine):
    """A stop asked from the progress callback: the running games finish,
    no new ones start, every finished game is on disk and the summary says
    the run is short of what was asked (status 1, not success). The run asks
    for far more games than could finish before the stop, however fast the
    machine; were the stop ignored, the test would run into its timeout."""
    stop = StopRequest(grace=60)
    seen = []

    def progress(summary, event):
        if event is not None:
            seen.append(event.kind)
        if summary.finished >= 2 and not stop.requested:  # a second request stops at once
            stop.request()

    asked = 100_000
    summary = run_selfplay(SMALL, "heuristic", asked, tmp_path, games_per_chunk=1, stop=stop, on_progress=progress, **ENGINES[engine])
    _adds_up(summary)
    assert 2 <= summary.finished < asked and summary.never_played > 0 and summary.cut_short == 0
    assert seen.count("done") == summary.finished
    assert summary.written == summary.finished == len(load_records(tmp_path))
    assert summary.status == EXIT_GAMES_MISSING and not summary.interrupted
    assert summary.requests > 0 and summary.sims == summary.moves * SMALL.sims_per_move


@pytest.mark.timeout(120)
@pytest.mark.parametrize("engine", ENGINES)
def test_a_server_that_cannot_load_its_network_is_a_summary(tmp_path, monkeypatch, engine):
    """The network passes the check in this process but not in the server:
    no traceback, a summary of nothing played, the server's status."""
    monkeypatch.setenv("VANTRI_TEST_PARENT", str(os.getpid()))
    summary = run_selfplay(SMALL, f"{NETLIB}:parent_only", 4, tmp_path, **ENGINES[engine])
    _adds_up(summary)
    assert summary.never_played == 4 and summary.status == EXIT_SERVER
    assert "no weights in this process" in summary.server_error
    assert summary.problems() == [summary.server_error]


def test_only_known_engines_run():
    with pytest.raises(ValueError, match="unknown engine 'fast'; available: batch, exchange"):
        run_selfplay(SMALL, "uniform", 1, None, engine="fast")
