"""The root values the batched engine records for each move: the mean of the
value vectors its search backed up through the root (the C++ reference test
checks the mean itself bit for bit), NaN for a move played without search."""

import numpy as np
import pytest

from vantri import replay
from vantri.config import GameConfig
from vantri.nets.networks import HeuristicNetwork

from test_forced import make_batch, play


def softmax(logits):
    e = np.exp(logits - logits.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


@pytest.mark.parametrize(
    "kind, dim, sims, caps, gumbel",
    [
        ("selfplay", 9, 8, False, False),
        ("selfplay", 9, 12, True, False),
        ("arena", 8, 6, False, False),
        ("selfplay", 9, 12, True, True),
        ("arena", 8, 12, False, True),
    ],
)
def test_a_searched_move_records_win_shares_and_a_forced_move_none(kind, dim, sims, caps, gumbel):
    """Every searched move, capped or full, has four values in [0, 1] that
    sum to 1 (the network's values and the payoffs do, and so does their
    mean); every forced move has NaN for all four."""
    extra = dict(full_search_share=0.3, capped_sims_share=0.25) if caps else {}
    config = GameConfig(dim=dim, sims_per_move=sims, sample_moves=6, forced_moves=True, gumbel=gumbel, **extra)
    games = play(make_batch(kind, config, total=4, threads=2, seed=3))
    values = np.concatenate([g["root_values"] for g in games.values()])
    forced = np.concatenate([g["forced"] for g in games.values()]).astype(bool)
    full = np.concatenate([g["full_search"] for g in games.values()]).astype(bool)
    assert values.dtype == np.float32 and values.shape == (len(forced), 4)
    assert forced.any() and np.isnan(values[forced]).all()
    searched = values[~forced]
    assert np.isfinite(searched).all() and searched.min() >= 0 and searched.max() <= 1
    np.testing.assert_allclose(searched.sum(axis=1), 1, atol=1e-5)
    if caps:
        assert (~full[~forced]).any() and full[~forced].any()
    # Values that differ from move to move: the search's, not a constant.
    assert len(np.unique(searched[:, 0])) > len(searched) // 2


@pytest.mark.parametrize("kind", ["selfplay", "arena"])
def test_with_one_simulation_a_root_value_is_the_networks_value_after_the_move(kind):
    """One simulation a move, no noise and no sampling: the simulation's leaf
    is the child the move then plays, so the root's values are the
    network's values of the position after the move (rotated from the
    player to move there to absolute seats), or the payoff where the game
    ends with it. Computed here from the recorded moves alone."""
    dim = 7
    config = GameConfig(dim=dim, sims_per_move=1, sample_moves=0, exploration_fraction=0.0, forced_moves=True)
    games = play(make_batch(kind, config, total=3, threads=1, seed=8))
    net = HeuristicNetwork(dim)
    checked = 0
    for g in games.values():
        moves, values, forced = g["moves"], g["root_values"], g["forced"].astype(bool)
        planes = replay(moves, dim=dim)  # planes[i]: the position before move i
        _, logits = net(planes)
        for k in range(len(moves)):
            if forced[k]:
                assert np.isnan(values[k]).all()
                continue
            if k + 1 == len(moves):
                expected = g["payoff"]
            else:
                mover = int(moves[k + 1][0])
                relative = softmax(logits[k + 1].astype(np.float64))
                expected = np.empty(4)
                expected[(np.arange(4) + mover) % 4] = relative
            np.testing.assert_allclose(values[k], expected, rtol=1e-5, atol=1e-7, err_msg=f"move {k}")
            checked += 1
    assert checked > 30
