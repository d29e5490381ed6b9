"""The share a game against random players posts, checked against the game
itself.

The random players draw from the module's own generator, so the test cannot
replay their choices; but every request shows a position with player 0 to
move, and between two requests each other player lays at most one piece.
Laying that piece's new cells in any order the rules accept gives the same
position, so the whole game up to player 0's last tile can be rebuilt from the
requests. When that tile ends the game, the payoff is known exactly; when it
does not, player 0's score is final (it moves no more) and the others' can
only grow (no bonus is reachable on a board smaller than a hand), so a seat
already ahead means player 0 lost."""

import collections

import vantri

from fakes import Net, Queue, make_config, vsp


def centre_first(state):
    """Logits that rank tiles by nearness to the centre, ties by number: a
    unique greedy choice, strong enough that player 0 often wins."""
    dim = len(state[0])
    c = (dim - 1) / 2
    return [-(abs(t // dim - c) + abs(t % dim - c)) - 1e-3 * t for t in range(dim * dim)]


def rebuild(dim, requests, policy):
    """The game up to and including player 0's last tile, from the requests."""
    game = vantri.Game(dim)
    for i, (_, state) in enumerate(requests):
        assert game.player == 0 and game.state() == state  # the position the module asked about
        logits = policy(state)
        game.apply(max(game.legal_tiles(), key=logits.__getitem__))
        if i + 1 == len(requests):
            return game
        following = requests[i + 1][1]  # channels by absolute seat: player 0 is to move there
        while not game.is_terminal() and game.player != 0:
            p = game.player
            laid = [t for t in game.legal_tiles() if following[p][t // dim][t % dim]]
            assert laid, f"player {p} moved to the next request without a legal tile"
            game.apply(laid[0])
    raise AssertionError("no request")


def test_against_random_posts_player_0s_share():
    dim = 7
    wins = 0
    for game_number in range(100):
        net, result = Net(policy=centre_first), Queue()
        assert vsp.play_test_against_random(game_number, make_config(dim=dim), result, net, net) == 0
        ((rid, share),) = result.items
        assert rid == game_number
        game = rebuild(dim, net.requests, centre_first)
        scores = game.scores()
        if game.is_terminal():
            assert share == game.payoff()[0], (game.payoff(), game.board_text())
            wins += share == 1.0
        elif max(scores[1:]) > scores[0]:
            assert share == 0.0, (scores, game.board_text())
    # About a third of these games end on player 0's tile with player 0 the
    # sole winner, where every other seat's share is 0.
    assert wins >= 10, wins


def test_random_players_draw_among_all_their_legal_tiles():
    """Player 1's first piece, as the first request after it shows it, over
    many games whose network moves are fixed: a random player that drew
    from only part of its legal tiles (the first one, say) would lay the
    same piece every time. Drawn uniformly, about 40 of 100 games show
    different pieces and none shows up in more than about 15; the bounds
    are far from both."""
    dim = 7
    pieces = collections.Counter()
    for game_number in range(100):
        net = Net(policy=centre_first)
        assert vsp.play_test_against_random(game_number, make_config(dim=dim), Queue(), net, net) == 0
        state = next(s for _, s in net.requests if any(map(any, s[1])))  # channel 1: player 1
        pieces[str(state[1])] += 1
    assert len(pieces) >= 15 and max(pieces.values()) <= 40, pieces.most_common(3)
