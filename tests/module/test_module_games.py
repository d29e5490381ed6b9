"""Node evaluation, the search and the three game drivers, against fake
networks; the rules API (vantri.Game) is the independent reference for
positions and encodings."""

import ctypes
import ctypes.util
import math

import pytest
import vantri

from fakes import Forward, Net, Queue, f32, is_unrecoverable, make_config, run, vsp


def lowest_tile_first(state):
    """Policy logits that rank tiles by number: the lowest legal tile has the
    highest prior, with no ties."""
    dim = len(state[0])
    return [-float(t) for t in range(dim * dim)]


def replay_greedy(dim, choose):
    """The game where every move is choose(game); the list of positions."""
    game = vantri.Game(dim)
    positions = []
    while not game.is_terminal():
        positions.append(game.copy())
        game.apply(choose(game))
    return game, positions


# --- evaluation exchange ----------------------------------------------------


@pytest.mark.parametrize("reps", [1, 2])
def test_test_game_requests_routing_and_final_board(reps, capfd):
    """Both networks pick the lowest legal tile: the game is fixed, so every
    request can be checked against the rules API's encoding of the position,
    and every request of player 0 must go to the model queue."""
    net = Net(policy=lowest_tile_first)
    log = []
    model, baseline = Forward(net, "model", log), Forward(net, "baseline", log)
    config = make_config(dim=15, reps=reps)  # the test game ignores dim: side 20
    share = vsp.play_test_game(9, config, Queue(), model, baseline, net)

    final, positions = replay_greedy(20, lambda g: min(g.legal_tiles()))
    assert len(net.requests) == len(positions)
    for (rid, state), pos, queue in zip(net.requests, positions, log):
        assert rid == 9
        assert state == pos.state(channels_last=reps == 2)
        assert all(type(b) is bool for plane in state for row in plane for b in row)
        assert queue == ("model" if pos.player == 0 else "baseline")
    assert share == f32(final.payoff()[0])
    out = capfd.readouterr().out
    assert out == "Finished Game\n" + final.board_text() + "\n"


@pytest.mark.parametrize("dim", [5, 9])
def test_against_random_posts_the_share(dim):
    net, result = Net(policy=lowest_tile_first), Queue()
    assert vsp.play_test_against_random(4, make_config(dim=dim), result, net, net) == 0
    ((rid, share),) = result.items
    assert rid == 4 and share in {1.0, 0.5, f32(1 / 3), 0.25, 0.0}
    # Requests are made only with player 0 to move: its own squares are in
    # channel 0, and each request has exactly one more of them.
    assert all(len(state[0]) == dim for _, state in net.requests)
    own = [sum(map(sum, state[0])) for _, state in net.requests]
    assert own == list(range(len(own)))


def test_equal_priors_are_broken_at_random():
    firsts = set()
    for _ in range(12):
        net = Net()  # every logit equal
        vsp.play_test_against_random(0, make_config(dim=6), Queue(), net, net)
        second = net.requests[1][1][0]  # player 0's squares after its first tile
        firsts.add(next(r * 6 + c for r in range(6) for c in range(6) if second[r][c]))
    assert len(firsts) > 1


class NotASequence:
    pass


@pytest.mark.parametrize(
    "net, text",
    [
        pytest.param(Net(fail_recv_at=0, error=EOFError("pipe closed")), "EOFError: pipe closed",
                     id="recv-raises"),
        pytest.param(Net(fail_put_at=0, error=BrokenPipeError("gone")), "BrokenPipeError: gone",
                     id="put-raises"),
        pytest.param(Net(reply=([0.0] * 49,)), "IndexError: tuple index out of range",
                     id="short-reply"),
        pytest.param(Net(reply=([0.0] * 49, "abcd")), "TypeError:", id="str-values"),
        pytest.param(Net(reply=("x" * 49, [0.0] * 4)), "TypeError:", id="str-policy"),
        pytest.param(Net(reply=(NotASequence(), [0.0] * 4)),
                     "TypeError: 'NotASequence' object cannot be converted to a sequence",
                     id="not-a-sequence"),
        pytest.param(Net(reply=([0.0] * 48 + [None], [0.0] * 4)),
                     "TypeError: must be real number, not NoneType", id="bad-element"),
        pytest.param(Net(reply={0: [0.0] * 49}), "KeyError: 1", id="dict-without-1"),
    ],
)
def test_failed_exchange_ends_each_game_through_its_failure_path(net, text, capfd):
    config = make_config(dim=7)
    result = Queue()
    assert vsp.play_training_game(1, config, result, net, net) == 1
    assert result.items == []
    out = capfd.readouterr().out
    assert out.startswith("Error during training game: Error evaluating root node: " + text)
    assert out.endswith("\n") and out.count("\n") == 1

    for reset in ("requests", "replies"):
        setattr(net, reset, [] if reset == "requests" else 0)
    assert vsp.play_test_against_random(1, config, result, net, net) == 1
    out = capfd.readouterr().out
    assert out.startswith('Error running MCTS: "Error evaluating root node: type ')
    assert out.endswith('"\n') and out.count("\n") == 1 and result.items == []

    net.requests, net.replies = [], 0
    with pytest.raises(Exception) as info:
        vsp.play_test_game(1, config, result, net, net, net)
    assert type(info.value) is Exception and str(info.value) == '"Error running MCTS"'
    out = capfd.readouterr().out
    assert out.startswith('Error running MCTS: "') and "Finished Game" not in out


def test_a_reply_as_a_list_or_any_sequence_serves():
    class Seq:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    reply = [Seq([0] * 49), (1, 2.5, 3, 4)]  # ints and floats alike
    value, net, result = run(vsp.play_training_game, make_config(), Net(reply=reply))
    assert value == 0 and len(result.items) == 1


@pytest.mark.parametrize(
    "reply, message",
    [
        # Tile 7 (row 1 of side 7) is legal at the start, past a policy of 5.
        (([0.0] * 5, [0.0] * 4), "index out of bounds: the len is 5 but the index is 7"),
        (([0.0] * 49, [0.0]), ""),  # too few values for player 1 and later
    ],
)
def test_malformed_reply_sizes_are_unrecoverable(reply, message):
    with pytest.raises(BaseException) as info:
        run(vsp.play_training_game, make_config(sims_per_move=30), Net(reply=reply))
    assert is_unrecoverable(info.value) and message in str(info.value)


@pytest.mark.parametrize("count", [1, 2, 3])
def test_values_rotate_while_the_player_to_move_is_at_most_their_count(count, capfd):
    """Each value list is rotated by the player to move p: p == count still
    rotates (the whole list round), p > count cannot and stops the call. The
    evaluation game never reads a value, so the game goes on until a player
    above the count is to move, and with three values it ends."""
    net = Net(policy=lowest_tile_first, values=lambda state: [0.0] * count)
    final, positions = replay_greedy(20, lambda g: min(g.legal_tiles()))
    stop = next((i for i, pos in enumerate(positions) if pos.player > count), None)
    if stop is None:
        assert vsp.play_test_game(1, make_config(), Queue(), net, net, net) == f32(final.payoff()[0])
        assert len(net.requests) == len(positions)
    else:
        with pytest.raises(BaseException) as info:
            vsp.play_test_game(1, make_config(), Queue(), net, net, net)
        assert is_unrecoverable(info.value) and "rotate" in str(info.value)
        assert len(net.requests) == stop + 1  # every request up to the first one of player count + 1
    capfd.readouterr()


# --- search and training record --------------------------------------------


def training_record(config, net=None):
    value, net, result = run(vsp.play_training_game, config, net)
    assert value == 0
    ((_, (moves, policies, payoff)),) = result.items
    return moves, policies, payoff, net


def test_training_record_without_simulations():
    # No visits: every share is NaN (0/0) and every move is the root's last
    # child, the greatest legal tile: the rules API replays the same game.
    moves, policies, payoff, _ = training_record(make_config(dim=6, sims_per_move=0))
    final, positions = replay_greedy(6, lambda g: max(g.legal_tiles()))
    assert moves == final.history
    assert [[t for t, _ in p] for p in policies] == [p.legal_tiles() for p in positions]
    assert all(math.isnan(s) for p in policies for _, s in p)
    assert payoff == [f32(x) for x in final.payoff()]


def test_first_simulations_follow_the_puct_rule():
    # One simulation: all root children score 0, the greatest tile wins.
    _, policies, _, _ = training_record(make_config(dim=6, sims_per_move=1))
    first = dict(policies[0])
    assert first[max(first)] == 1.0 and sum(first.values()) == 1.0

    # Two: the unvisited child of greatest prior (tile 1 here) now beats the
    # visited one, whose mean value is only 0.25.
    def favour_tile_1(state):
        logits = [0.0] * 36
        logits[1] = 8.0
        return logits

    config = make_config(dim=6, sims_per_move=2, exploration_fraction=0.0)
    _, policies, _, _ = training_record(config, Net(policy=favour_tile_1))
    first = dict(policies[0])
    assert first[1] == 0.5 and first[max(first)] == 0.5


@pytest.mark.parametrize("sample_moves", [0, 1, 6])
def test_moves_are_sampled_in_the_opening_then_most_visited(sample_moves):
    config = make_config(dim=6, sims_per_move=12, sample_moves=sample_moves)
    moves, policies, _, _ = training_record(config)
    assert len(moves) == len(policies)
    for k, ((_, tile), policy) in enumerate(zip(moves, policies), start=1):
        shares = dict(policy)
        assert math.isclose(sum(shares.values()), 1.0, rel_tol=1e-5)
        if k < sample_moves:
            assert shares[tile] > 0.0
        else:
            best = max(shares.values())
            assert tile == [t for t, s in policy if s == best][-1]


def test_each_player_steers_by_its_own_value():
    """A network that says "the player to move wins". A move that completes a
    piece hands the turn on, so crediting it to the player who chose it makes
    that player avoid completing whenever it can go on laying; crediting it to
    the next player (or rotating the values the wrong way) would not."""
    config = make_config(dim=9, sims_per_move=40, exploration_fraction=0.0)
    moves, policies, _, _ = training_record(config, Net(values=lambda s: [6.0, 0.0, 0.0, 0.0]))
    game = vantri.Game(9)
    choices = 0
    for (player, tile), policy in zip(moves, policies):
        same, ends = set(), False
        for t, _ in policy:
            g = game.copy()
            g.apply(t)
            ends |= g.is_terminal()
            if g.player == player and not g.is_terminal():
                same.add(t)
        # (A move that ends the game is scored by its payoff instead.)
        if same and not ends:
            choices += 1
            assert tile in same, (len(game.history), tile)
        game.apply(tile)
    assert choices > 0.5 * len(moves)


def test_search_failure_after_the_root_is_printed_without_prefix(capfd):
    net = Net(fail_recv_at=3, error=ConnectionResetError("lost"))
    value, _, result = run(vsp.play_training_game, make_config(), net)
    assert value == 1 and result.items == []
    assert capfd.readouterr().out == "Error during training game: ConnectionResetError: lost\n"


# --- the mends ----------------------------------------------------------------


@pytest.mark.parametrize(
    "func, where",
    [(f, w) for f in (vsp.play_training_game, vsp.play_test_against_random, vsp.play_test_game)
     for w in ("put", "recv", "result") if (f, w) != (vsp.play_test_game, "result")],
)
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_propagate_unchanged(func, where, error, capfd, refcounts):
    raised = error("stop")
    net = Net(**{f"fail_{where}_at": 2, "error": raised}) if where != "result" else Net()
    result = Queue(fail=raised if where == "result" else None)
    config = make_config()
    refcounts.take(net, result, config)
    with pytest.raises(error) as info:
        run(func, config, net, result)
    assert info.value is raised
    assert capfd.readouterr().out == ""
    del info, raised, net.error, result.fail  # tracebacks hold the frames that held the arguments
    refcounts.check()


@pytest.mark.parametrize(
    "func, line",
    [
        (vsp.play_training_game, "Error during training game: OSError: result queue closed\n"),
        (vsp.play_test_against_random, 'Error running MCTS: "OSError: result queue closed"\n'),
    ],
)
def test_a_lost_result_is_a_failed_game(func, line, capfd):
    value, _, _ = run(func, make_config(), Net(), Queue(fail=OSError("result queue closed")))
    assert value == 1
    assert capfd.readouterr().out == line


@pytest.mark.parametrize("logit", [-math.inf, math.nan])
def test_no_positive_prior_ends_an_evaluation_game(logit, capfd):
    net = Net(policy=lambda s: [logit] * (len(s[0]) ** 2))
    value, _, result = run(vsp.play_test_against_random, make_config(), net)
    assert value == 1 and result.items == [] and len(net.requests) == 1
    assert capfd.readouterr().out == 'Error running MCTS: "No legal tile received a prior above zero"\n'

    net.requests = []
    with pytest.raises(Exception, match='^"Error running MCTS"$'):
        run(vsp.play_test_game, make_config(), net)
    assert len(net.requests) == 1


def malloc_in_use():
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    if not hasattr(libc, "mallinfo2"):
        pytest.skip("needs glibc's mallinfo2")

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")]

    libc.mallinfo2.restype = Mallinfo2
    def in_use():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


def test_abandoned_branches_are_freed():
    """The tree's memory follows the live subtree: the peak in use during the
    game stays far below what all the searches of the game allocated, which a
    tree kept whole until the end would hold at the end. Every expansion
    allocates one 24-byte entry per child, a child per legal tile."""
    in_use = malloc_in_use()
    seen = {"peak": 0, "children": 0}

    class LightNet(Net):
        def put(self, request):  # keeps no history, so as not to grow itself
            self.last = request

        def recv(self):
            seen["peak"] = max(seen["peak"], in_use())
            seen["children"] += sum(map(sum, self.last[1][4]))
            return self.reply

    base = in_use()
    net = LightNet(reply=([0.0] * 100, [0.0] * 4))
    training_record(make_config(dim=10, sims_per_move=150), net)
    allocated = 24 * seen["children"]
    assert allocated > 500_000
    assert seen["peak"] - base < allocated / 3, (seen["peak"] - base, allocated)
