"""The inference exchange: requests in the module's format, replies routed to
the worker that asked, batching bounds, a dead worker, shutdown."""

import multiprocessing
import random
import threading

import numpy as np
import pytest
from pipeline_helpers import NETLIB
from pipeline_nets import masked_illegal, tagged, tagged_expected
from vantri.selfplay.exchange.server import (
    STAT_BAD_REPLIES,
    STAT_BATCHES,
    STAT_FAILED,
    STAT_MAX_BATCH,
    STAT_REQUESTS,
    STAT_SLOTS,
    NetworkFailed,
    NetworkReplyError,
    ReplyPipe,
    RequestQueue,
    ServerSettings,
    StopFlag,
    serve,
    server_main,
)
from vantri.errors import PipelineError
from vantri.selfplay.exchange.pool import Pool, PoolOptions

from vantri import Game

CTX = multiprocessing.get_context("spawn")


def positions(dim, count, seed):
    """Games objects along a random playout (restarting when one ends)."""
    rng = random.Random(seed)
    game, out = Game(dim), []
    while len(out) < count:
        if game.is_terminal():
            game = Game(dim)
        out.append(game.copy())
        game.apply(rng.choice(game.legal_tiles()))
    return out


def client(worker_id, requests, reply, games, reps, errors):
    pipe = ReplyPipe(reply)
    for game in games:
        requests.put((worker_id, game.state(channels_last=reps == 2)))
        policy, value = pipe.recv()
        want_policy, want_value = tagged_expected(game.planes())
        if not (np.array_equal(np.float32(policy), want_policy) and np.array_equal(np.float32(value), want_value)):
            errors.append(f"worker {worker_id}: wrong reply after {len(game.history)} moves")
            return


def start_thread_server(network, workers, settings):
    requests = RequestQueue(CTX)
    pipes = [CTX.Pipe(duplex=False) for _ in range(workers)]
    stop = StopFlag(CTX)
    stats = [0.0] * STAT_SLOTS
    thread = threading.Thread(target=serve, args=(network, requests, [w for _, w in pipes], settings, stop, stats), daemon=True)
    return requests, pipes, stop, stats, thread


@pytest.mark.timeout(60)
@pytest.mark.parametrize("reps,dim", [(1, 20), (2, 20), (1, 6), (2, 9)])
def test_every_worker_gets_the_reply_to_its_own_request(reps, dim):
    """A server process with a network whose answer depends on the position:
    three concurrent clients check every reply against their own request, so
    a wrong route, a wrong plane layout or a mixed-up batch shows."""
    workers = 3
    requests = RequestQueue(CTX)
    pipes = [CTX.Pipe(duplex=False) for _ in range(workers)]
    stop = StopFlag(CTX)
    stats = CTX.RawArray("d", STAT_SLOTS)
    ready_r, ready_w = CTX.Pipe(duplex=False)
    settings = ServerSettings(dim=dim, reps=reps, max_batch=8, max_wait=0.001, expected=workers)
    server = CTX.Process(
        target=server_main, args=(f"{NETLIB}:tagged", requests, [w for _, w in pipes], settings, stop, stats, ready_w), daemon=True
    )
    server.start()
    try:
        assert ready_r.recv()[0] == "ready"
        errors = []
        threads = [
            threading.Thread(target=client, args=(i, requests, pipes[i][0], positions(dim, 40, seed=i), reps, errors))
            for i in range(workers)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert not errors
        assert stats[STAT_REQUESTS] == 40 * workers
        assert 1 <= stats[STAT_MAX_BATCH] <= workers
    finally:
        stop.set()
        server.join(5)
        if server.is_alive():
            server.kill()
    assert server.exitcode == 0


@pytest.mark.timeout(30)
@pytest.mark.parametrize("max_batch,batches", [(3, 3), (64, 1)])
def test_waiting_requests_are_batched_up_to_the_bound(max_batch, batches):
    dim, workers = 8, 7
    settings = ServerSettings(dim=dim, max_batch=max_batch, expected=workers)
    requests, pipes, stop, stats, thread = start_thread_server(tagged(dim), workers, settings)
    games = positions(dim, workers, seed=5)
    for i, game in enumerate(games):  # all queued before the server reads any
        requests.put((i, game.state()))
    thread.start()
    try:
        for i, game in enumerate(games):
            policy, value = ReplyPipe(pipes[i][0]).recv()
            assert np.array_equal(np.float32(policy), tagged_expected(game.planes())[0])
    finally:
        stop.set()
        thread.join(5)
    assert (stats[STAT_REQUESTS], stats[STAT_BATCHES], stats[STAT_MAX_BATCH]) == (workers, batches, min(max_batch, workers))


@pytest.mark.timeout(30)
def test_a_dead_worker_does_not_stop_the_server():
    dim = 6
    requests, pipes, stop, stats, thread = start_thread_server(tagged(dim), 2, ServerSettings(dim=dim))
    game = Game(dim)
    requests.put((0, game.state()))
    pipes[0][0].close()  # worker 0 is gone before its reply
    thread.start()
    try:
        for _ in range(3):
            requests.put((1, game.state()))
            assert len(ReplyPipe(pipes[1][0]).recv()[0]) == dim * dim
    finally:
        stop.set()
        thread.join(5)
    assert stats[STAT_FAILED] == 1 and stats[STAT_REQUESTS] == 4


@pytest.mark.timeout(30)
@pytest.mark.parametrize("how", ["stop flag", "no writer left"])
def test_server_loop_ends(how):
    requests, pipes, stop, stats, thread = start_thread_server(tagged(6), 1, ServerSettings(dim=6))
    thread.start()
    if how == "stop flag":
        stop.set()
    else:
        requests.close_writer()
    thread.join(5)
    assert not thread.is_alive()


@pytest.mark.timeout(60)
def test_a_network_the_server_cannot_load_fails_the_start():
    pool = Pool(PoolOptions(dim=6, workers=1, network=f"{NETLIB}:broken"))
    with pytest.raises(PipelineError, match="could not load its network: .*no weights for this board"):
        pool.start()
    assert pool.servers == [] and pool.workers == []


def nan_in_row(row):
    def network(planes):
        policy, value = tagged(6)(planes)
        value[row, 2] = np.nan
        return policy, value

    return network


def raises(planes):
    raise RuntimeError("out of memory on the accelerator")


@pytest.mark.timeout(30)
def test_a_non_finite_answer_fails_those_requests_and_the_server_goes_on():
    """Three requests in one batch: the position the network answered NaN
    for gets an error that recv raises, the others their true reply, and
    the server answers the next batch."""
    dim, workers, bad = 6, 3, 1
    settings = ServerSettings(dim=dim, max_batch=8, expected=workers, network_failures=2)
    calls = []

    def once_bad(planes):
        calls.append(len(planes))
        return nan_in_row(bad)(planes) if len(calls) == 1 else tagged(dim)(planes)

    requests, pipes, stop, stats, thread = start_thread_server(once_bad, workers, settings)
    games = positions(dim, workers, seed=3)
    for i, game in enumerate(games):
        requests.put((i, game.state()))
    thread.start()
    try:
        for i, game in enumerate(games):
            pipe = ReplyPipe(pipes[i][0])
            if i == bad:
                with pytest.raises(NetworkReplyError, match="non-finite value"):
                    pipe.recv()
            else:
                assert np.array_equal(np.float32(pipe.recv()[0]), tagged_expected(game.planes())[0])
            requests.put((i, game.state()))
            assert np.array_equal(np.float32(pipe.recv()[0]), tagged_expected(game.planes())[0])
    finally:
        stop.set()
        thread.join(5)
    assert calls[0] == 3 and stats[STAT_BAD_REPLIES] == 1


@pytest.mark.timeout(30)
def test_a_network_call_that_raises_is_made_again_on_the_same_batch():
    """The workers only wait longer: each gets its true reply, and the
    failure is told (to the parent, by a server process)."""
    dim, workers = 6, 3
    settings = ServerSettings(dim=dim, max_batch=8, expected=workers, network_failures=2)
    calls, told = [], []

    def once_raises(planes):
        calls.append(len(planes))
        return raises(planes) if len(calls) == 1 else tagged(dim)(planes)

    requests, pipes, stop, stats, _ = start_thread_server(once_raises, workers, settings)
    thread = threading.Thread(target=serve, args=(once_raises, requests, [w for _, w in pipes], settings, stop, stats, None, told.append),
                              daemon=True)  # fmt: skip
    games = positions(dim, workers, seed=3)
    for i, game in enumerate(games):
        requests.put((i, game.state()))
    thread.start()
    try:
        for i, game in enumerate(games):
            assert np.array_equal(np.float32(ReplyPipe(pipes[i][0]).recv()[0]), tagged_expected(game.planes())[0])
    finally:
        stop.set()
        thread.join(5)
    assert calls == [3, 3] and stats[STAT_BAD_REPLIES] == 0
    assert told == ["the network failed: RuntimeError: out of memory on the accelerator"]


@pytest.mark.timeout(30)
def test_logits_masked_at_illegal_tiles_are_served():
    """Minus infinity at the tiles that are not legal is a reply the search
    can use (those tiles get no prior), not a failed position."""
    dim, workers = 6, 3
    settings = ServerSettings(dim=dim, max_batch=8, expected=workers)
    requests, pipes, stop, stats, thread = start_thread_server(masked_illegal(dim), workers, settings)
    games = positions(dim, workers, seed=5)
    for i, game in enumerate(games):
        requests.put((i, game.state()))
    thread.start()
    try:
        for i, game in enumerate(games):
            policy = np.float32(ReplyPipe(pipes[i][0]).recv()[0])
            legal = game.legal_tiles()
            assert np.array_equal(policy[legal], tagged_expected(game.planes())[0][legal])
            assert np.isneginf(np.delete(policy, legal)).all()
    finally:
        stop.set()
        thread.join(5)
    assert stats[STAT_BAD_REPLIES] == 0


@pytest.mark.timeout(30)
def test_a_network_failing_again_and_again_ends_the_server():
    """The third failed call on the batch is the last: its requests get the
    error, and the server gives up with the reason."""
    settings = ServerSettings(dim=6, network_failures=3)
    requests, pipes, stop, stats, _ = start_thread_server(raises, 1, settings)
    errors, told = [], []

    def run():
        try:
            serve(raises, requests, [pipes[0][1]], settings, stop, stats, None, told.append)
        except NetworkFailed as exc:
            errors.append(str(exc))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    pipe = ReplyPipe(pipes[0][0])
    try:
        requests.put((0, Game(6).state()))
        with pytest.raises(NetworkReplyError, match="out of memory"):
            pipe.recv()
        thread.join(5)
    finally:
        stop.set()
    assert not thread.is_alive()
    assert errors == ["the network failed: RuntimeError: out of memory on the accelerator (3 times in a row)"]
    assert len(told) == 2
