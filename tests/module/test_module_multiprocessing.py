"""The module over the pipeline's real transport: multiprocessing queues and
a pipe, with an echo inference server in a child process."""

import math
import multiprocessing

import pytest

from fakes import Net, Queue, echo_server, make_config, vsp
from test_module_random_share import centre_first


@pytest.fixture
def server():
    """(inference queue, worker's pipe end, context) of a running echo server."""
    ctx = multiprocessing.get_context("spawn")
    requests = ctx.Queue()
    worker_end, server_end = ctx.Pipe()
    proc = ctx.Process(target=echo_server, args=(requests, server_end), daemon=True)
    proc.start()
    yield requests, worker_end, ctx
    requests.put(None)
    proc.join(30)
    assert proc.exitcode == 0


@pytest.mark.timeout(120)
def test_all_three_games_over_queues_and_pipes(server):
    requests, pipe, ctx = server
    results = ctx.Queue()
    config = make_config(dim=6, sims_per_move=3, sample_moves=4)

    assert vsp.play_training_game(3, config, results, requests, pipe) == 0
    wid, (moves, policies, payoff) = results.get(timeout=30)
    assert wid == 3 and len(moves) == len(policies) > 0
    assert all(isinstance(p, int) and isinstance(t, int) for p, t in moves)
    assert math.isclose(sum(payoff), 1.0, rel_tol=1e-6)

    assert vsp.play_test_against_random(4, config, results, requests, pipe) == 0
    wid, share = results.get(timeout=30)
    assert wid == 4 and 0.0 <= share <= 1.0

    share = vsp.play_test_game(5, config, results, requests, requests, pipe)
    assert 0.0 <= share <= 1.0
    assert results.empty() and not pipe.poll()  # one reply per request, none left over


@pytest.mark.timeout(60)
def test_closed_transport_ends_the_game(capfd):
    ctx = multiprocessing.get_context("spawn")
    worker_end, server_end = ctx.Pipe()
    server_end.close()
    assert vsp.play_training_game(1, make_config(), Queue(), Queue(), worker_end) == 1
    assert capfd.readouterr().out == "Error during training game: Error evaluating root node: EOFError: \n"

    results = ctx.Queue()
    results.close()
    inference = ctx.Queue()
    assert vsp.play_test_against_random(1, make_config(), results, inference, Echo(inference)) == 1
    out = capfd.readouterr().out
    assert out.startswith('Error running MCTS: "ValueError: Queue ') and out.endswith(' is closed"\n')


class Echo:
    """A pipe stand-in that answers from the request the real queue carried."""

    def __init__(self, queue):
        self.queue = queue

    def recv(self):
        _, state = self.queue.get(timeout=10)
        return ([0.0] * len(state[0]) ** 2, [0.0] * 4)


def random_player_games(games=3):
    """The requests of a few games against random players, with a network
    whose choices are fixed: they differ from run to run only through the
    random players' draws (and the tie-breaks), so they show the sequence of
    the calling thread's generator."""
    out = []
    for n in range(games):
        net = Net(policy=centre_first)
        assert vsp.play_test_against_random(n, make_config(dim=7), Queue(), net, net) == 0
        out.append(net.requests)
    return out


def _child_games(results):
    results.put(random_player_games())


@pytest.mark.timeout(120)
def test_forked_workers_draw_their_own_random_numbers():
    # The parent has used its generator before forking, as a worker pool
    # forked from a process that already played does; each child must still
    # get a sequence of its own, not a copy of the parent's state.
    random_player_games()
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    children = [ctx.Process(target=_child_games, args=(results,)) for _ in range(2)]
    for child in children:
        child.start()
    first, second = results.get(timeout=60), results.get(timeout=60)
    for child in children:
        child.join(30)
        assert child.exitcode == 0
    after = random_player_games()  # the parent's own sequence goes on
    assert first != second and after not in (first, second)
