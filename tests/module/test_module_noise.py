"""The Dirichlet noise at the root at the edge of its concentration range."""

import math
import sys

import pytest

from fakes import Net, make_config, run, vsp


def training_record(alpha):
    # All the root's prior is noise; the rest of the search is deterministic,
    # so the record shows exactly which noise was drawn.
    config = make_config(dirichlet_alpha=alpha, exploration_fraction=1.0)
    _, _, result = run(vsp.play_training_game, config)
    ((_, record),) = result.items
    return record


@pytest.mark.parametrize("alpha", [1e308, sys.float_info.max])
def test_a_concentration_whose_draws_overflow_gives_the_uniform_point(alpha):
    # The gamma draws sum to infinity here; the sample must stay on the
    # simplex, as for an infinite concentration, not become all zeros.
    assert training_record(alpha) == training_record(math.inf)


def one_opening_tile(state):
    """Policy logits: at the opening only the lowest legal tile gets a prior
    (the others' probabilities underflow to 0), elsewhere uniform."""
    dim = len(state[0])
    if any(map(any, state[0])):
        return [0.0] * (dim * dim)
    legal = [t for t in range(dim * dim) if state[4][t // dim][t % dim]]
    return [0.0 if t == legal[0] else -1e30 for t in range(dim * dim)]


def test_a_root_kept_from_the_previous_move_gets_fresh_noise():
    # The first root has one child: no noise, the move is forced. From then
    # on every root is the child kept from the previous search, already
    # expanded; greedy moves and all-noise priors leave its noise as the only
    # thing that differs from game to game. Without noise at kept roots the
    # games would be the same every time.
    config = make_config(dim=6, sims_per_move=8, sample_moves=0, exploration_fraction=1.0)
    records = []
    for _ in range(3):
        _, _, result = run(vsp.play_training_game, config, Net(policy=one_opening_tile))
        ((_, (moves, policies, _)),) = result.items
        assert len(policies[0]) == 1 and policies[0][0][1] == 1.0  # the forced first move
        records.append((moves, policies))
    assert len({repr(r) for r in records}) > 1
