"""The gating match's sequential test: when it stops on given per-game
shares, that it decides on the games in number order whatever order they
end in, and real greedy matches against clearly better, clearly worse and
equal opponents."""

import numpy as np
import pytest

from vantri.eval.arena import ArenaResult, greedy_arena, rotated_seats
from vantri.eval.arena import SequentialMatch, Sprt, decide, decide_played, waves, sequential_match, share_of_elo
from vantri.nets.networks import HeuristicNetwork

TEST = Sprt(0.25, 0.30, 0.05, 0.05)  # the defaults: bounds at +-log(19) = +-2.944


@pytest.mark.parametrize(
    "shares, cap, decision, counted",
    [
        # a win adds log(0.3/0.25) = 0.182: 17 wins cross the bound, and the
        # test looks after whole rotations of the seats only
        ([1.0] * 200, 200, "accept", 20),
        # a loss adds log(0.7/0.75) = -0.069: 43 losses, looked at after 44
        ([0.0] * 200, 200, "reject", 44),
        # half the games won: 0.227 a rotation, 13 rotations
        ([1.0, 0.0] * 100, 200, "accept", 52),
        # an equal player's mean share, exactly: -0.025 a rotation, far from
        # the bound at the cap
        ([1.0, 0.0, 0.0, 0.0] * 50, 200, "cap", 200),
        # a split win counts as its share: two halves as one win
        ([0.5] * 200, 200, "accept", 52),
        # games that failed are passed over without a result: 17 wins in 34 games
        ([None, 1.0] * 100, 200, "accept", 36),
        # too few games to decide: the cap
        ([1.0] * 12, 12, "cap", 12),
        ([1.0] * 10, 10, "cap", 10),
    ],
)
def test_the_test_stops_where_the_shares_cross_a_bound(shares, cap, decision, counted):
    assert decide(shares, TEST, cap) == (decision, counted)


def test_share_of_elo_and_the_tests_bounds():
    assert share_of_elo(0) == pytest.approx(0.25)
    assert share_of_elo(44) == pytest.approx(0.30, abs=0.002)
    assert share_of_elo(-400) == pytest.approx(0.1 / 3.1)
    lower, upper = Sprt(0.25, 0.3, 0.05, 0.1).bounds
    assert lower == pytest.approx(np.log(0.1 / 0.95)) and upper == pytest.approx(np.log(0.9 / 0.05))
    for bad in ((0.3, 0.25, 0.05, 0.05), (0.25, 0.3, 0.5, 0.05), (0.0, 0.3, 0.05, 0.05)):
        with pytest.raises(ValueError):
            Sprt(*bad)


@pytest.mark.parametrize("cap, batch, sizes", [(200, 64, [52, 52, 52, 44]), (200, 0, [200]), (200, 256, [200]), (24, 8, [8, 8, 8]),
                                               (20, 8, [8, 8, 4])])  # fmt: skip
def test_a_match_is_played_in_parts_of_whole_rotations(cap, batch, sizes):
    ranges = waves(cap, batch)
    assert [len(r) for r in ranges] == sizes
    assert [n for r in ranges for n in r] == list(range(cap))


def test_the_decision_and_the_games_it_counts_do_not_depend_on_the_order_games_end():
    """Games ending in any order, and some after the decision: the same
    decision on the same games, and a game settled only once no decision
    can leave it out."""
    rng = np.random.default_rng(3)
    shares = list(rng.choice([0.0, 0.0, 1.0, 0.5], size=200))  # a better player, decided well before the cap
    expected = decide(shares, TEST, 200)
    assert expected[0] == "accept" and expected[1] < 200
    for seed in range(5):
        order = np.random.default_rng(seed).permutation(200)
        match = SequentialMatch(TEST, 200)
        settled = []
        for k in order:
            done = match.add(int(k), shares[k])
            settled += [n for n in range(200) if match.settled(n) and n not in settled]
            if done:
                break
        assert (match.decision, match.counted) == expected
        assert sorted(settled) == list(range(expected[1]))
        assert not match.counts(expected[1]) and match.counts(expected[1] - 1)


def _scripted(shares, seed):
    """A stand-in for an arena: plays the wave's games, telling ``decide``
    their shares in a shuffled order, the games after a decision cut off
    at a random point (the games under way when it stopped)."""

    def play(numbers, decide_game):
        order = list(np.random.default_rng(seed + numbers[0]).permutation(list(numbers)))
        ended = []
        for k in order:
            ended.append(int(k))
            if decide_game(int(k), shares[k]):
                ended += [int(n) for n in order[len(ended) : len(ended) + seed % 3]]  # a few more ended meanwhile
                break
        return ArenaResult("greedy", [shares[k] for k in sorted(ended)], [k % 4 for k in sorted(ended)], 0, sorted(ended))

    return play


@pytest.mark.parametrize("batch", [0, 16, 40])
def test_a_sequential_match_keeps_exactly_the_games_it_counts(batch):
    shares = [1.0, 0.0, 0.5, 0.0] * 50
    decided = decide(shares, TEST, 200)
    for seed in range(3):
        match = SequentialMatch(TEST, 200)
        result = sequential_match(_scripted(shares, seed), "greedy", match, batch)
        assert (match.decision, match.counted) == decided
        assert result.numbers == list(range(decided[1])) and result.shares == shares[: decided[1]]


def _greedy(networks, dim=9, seed=4):
    """A greedy match of the networks (the candidate first) on a small
    board: ``play(numbers, decide)`` for ``sequential_match``, the same
    game k in every wave."""
    return lambda numbers, decide_game: greedy_arena(networks, rotated_seats, 160, dim, np.random.default_rng(seed), 2, numbers=numbers,
                                                     decide=decide_game)  # fmt: skip


@pytest.mark.parametrize(
    "networks, decision",
    [
        ([HeuristicNetwork(9), None], "accept"),  # the heuristic against three random players
        ([None, HeuristicNetwork(9)], "reject"),  # a random player against three heuristic networks
        ([HeuristicNetwork(9), HeuristicNetwork(9)], "cap"),  # equal players
    ],
    ids=["better", "worse", "equal"],
)
def test_a_real_match_stops_early_only_when_one_side_is_clearly_better(networks, decision):
    match = SequentialMatch(TEST, 160)
    result = sequential_match(_greedy(networks), "greedy", match, 32)
    assert match.decision == decision
    assert (match.counted < 160) == (decision != "cap")
    assert result.numbers == list(range(match.counted)) and result.seats == [k % 4 for k in range(match.counted)]
    # The same games as in the whole match played at once: game k depends
    # on the seed and k alone, and the test decides on them as it would have.
    whole = greedy_arena(networks, rotated_seats, 160, 9, np.random.default_rng(4), 2)
    assert whole.shares[: match.counted] == result.shares
    again = decide_played(whole, SequentialMatch(TEST, 160))
    assert (again.decision, again.counted) == (match.decision, match.counted)
