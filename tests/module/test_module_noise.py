"""The Dirichlet noise at the root at the edge of its concentration range."""

import math
import sys

import pytest

from fakes import make_config, run, vsp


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
