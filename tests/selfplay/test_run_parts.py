"""The pieces every run shares: the record sink's flush window and disk
errors, the stop request and its signal handling, the supervision's
numbers."""

import errno
import os
import signal

import pytest

from vantri.config import GameConfig
from vantri import records
from vantri.records import writer as record_writer
from vantri.records import pack_game
from vantri.selfplay.executor import SelfPlay
from vantri.selfplay.executors.lanes import ThreadsExecutor
from vantri.selfplay.games import games_of, run_games
from vantri.selfplay.run import run_selfplay
from vantri.selfplay.sink import RecordSink
from vantri.selfplay.summary import StopRequest, stop_signals
from vantri.selfplay.summary import EXIT_DISK
from vantri.selfplay.supervision import Supervision

CONFIG = GameConfig(dim=6, sims_per_move=2)


@pytest.fixture
def packed():
    """One finished game as a record row."""
    return pack_game((0, ([(0, 1), (1, 7)], [[(1, 1.0)], [(7, 0.5), (8, 0.5)]], [1.0, 0.0, 0.0, 0.0])))


@pytest.fixture
def clock(monkeypatch):
    """The writers' clock, moved on by hand."""
    now = [1000.0]
    monkeypatch.setattr(record_writer.time, "monotonic", lambda: now[0])
    return now


@pytest.mark.parametrize("window, written", [(None, 0), (30.0, 1)])
def test_the_flush_window_writes_an_old_game_or_never_by_time(tmp_path, packed, clock, window, written):
    sink = RecordSink(tmp_path, CONFIG.to_dict(), games_per_chunk=10, flush_seconds=window)
    sink.add(0, packed)
    clock[0] += 3600
    sink.poll()
    assert sink.written == written and len(sink.chunks) == written
    sink.close()
    assert sink.written == 1 and sink.error is None


def test_a_run_without_a_flush_window_writes_full_chunks_and_the_rest_at_the_end(tmp_path, clock):
    """``flush_seconds=None`` must not fall back to a window of its own: a
    clock an hour on between games changes nothing."""

    def tick(summary, message):
        clock[0] += 3600

    summary = run_selfplay(CONFIG, "heuristic", 5, tmp_path, engine="threads", lanes=1, slots=1, games_per_chunk=2, flush_seconds=None,
                           on_progress=tick)  # fmt: skip
    assert summary.status == 0
    assert sorted(len(records.load_chunk(p)["game_ids"]) for p in summary.chunks) == [1, 2, 2]


def test_a_disk_error_stops_the_run_with_status_4(tmp_path, monkeypatch):
    def full(self):
        if self._games:
            raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(records.ChunkWriter, "flush", full)
    sink = RecordSink(tmp_path, CONFIG.to_dict(), games_per_chunk=1)
    summary = run_games(ThreadsExecutor(1, 1), "heuristic", games_of(SelfPlay(CONFIG), 50), sink)
    assert summary.status == EXIT_DISK and str(tmp_path) in summary.disk_error and "No space left" in summary.disk_error
    assert summary.written == 0 and 1 <= summary.finished < 50 and summary.unwritten == summary.finished
    assert not list(tmp_path.glob("chunk-*.npz*"))


def test_signals_drain_then_stop_and_the_old_handlers_come_back():
    seen = []
    before = signal.getsignal(signal.SIGTERM)
    stop = StopRequest(grace=60)
    with stop_signals(stop, lambda s, name: seen.append((s.count, name))):
        os.kill(os.getpid(), signal.SIGTERM)
        assert stop.order() == "drain" and stop.signum == signal.SIGTERM
        os.kill(os.getpid(), signal.SIGHUP)
        assert stop.order() == "now" and stop.signum == signal.SIGTERM  # the first signal's, for the exit status
    assert seen == [(1, "SIGTERM"), (2, "SIGHUP")]
    assert signal.getsignal(signal.SIGTERM) is before


def test_a_drain_turns_into_a_stop_when_the_grace_is_over():
    stop = StopRequest(grace=10.0)
    stop.request()
    assert stop.order() == "drain" and not stop.grace_over()
    stop.first_at -= 11.0
    assert stop.order() == "now" and stop.grace_over()


@pytest.mark.parametrize("settings", [dict(restarts=-1), dict(network_failures=0), dict(stall_seconds=0), dict(grace=-1)])
def test_supervision_refuses_numbers_no_run_can_keep(settings):
    with pytest.raises(ValueError):
        Supervision(**settings)


@pytest.mark.parametrize("engine, layout, games, expect", [
    # a short run spreads its games rather than starting idle engines or lanes
    ("batch", {"procs": 4, "slots": 64}, 6, {"capacity": 4, "slots": 2}),
    ("batch", {"procs": 4, "slots": 64}, None, {"capacity": 4, "slots": 64}),
    ("threads", {"lanes": 3, "slots": 5, "search_threads": 2}, 2, {"capacity": 2, "slots": 5, "search_threads": 2}),
    ("threads", {"lanes": 3}, None, {"capacity": 3, "slots": 64, "search_threads": 1}),
    ("exchange", {"workers": 3, "max_batch": 7, "reps": 2}, 10, {"capacity": 3}),
])  # fmt: skip
def test_the_registry_lays_out_each_executor_as_told(engine, layout, games, expect):
    """``make_executor`` builds the executor of the engine named, fitted to
    the run when the run's games are given; nothing starts before ``open``."""
    from vantri.selfplay.games import EXECUTORS, make_executor

    executor = make_executor(engine, games, **layout)
    try:
        assert {key: getattr(executor, key) for key in expect} == expect
        if engine == "exchange":
            assert (executor.options.max_batch, executor.options.reps) == (7, 2)
    finally:
        executor.close()
    assert engine in EXECUTORS
    with pytest.raises(ValueError, match="unknown engine 'nope'; available: batch, threads, exchange, ray"):
        make_executor("nope")
