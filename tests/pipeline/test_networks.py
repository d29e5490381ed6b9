"""Naming and checking networks: what runs, and what is refused before any
process starts."""

import numpy as np
import pytest
from pipeline_helpers import NETLIB

from vantri import Game
from vantri.nets.networks import HeuristicNetwork, NetworkError, check_network, load_network


@pytest.mark.parametrize("spec", ["heuristic", "uniform", f"{NETLIB}:tagged"])
@pytest.mark.parametrize("dim", [4, 13, 20])
def test_networks_that_fit(spec, dim):
    assert check_network(spec, dim)


def test_heuristic_scores_only_from_the_planes():
    """Same position, same answer, whichever batch it is in; and the policy
    changes with the position (it is not a constant)."""
    net = HeuristicNetwork(12)
    game = Game(12)
    first = game.planes()
    for tile in (0, 1, 2, 3, 4):
        game.apply(tile)
    later = game.planes()
    alone, _ = net(first[None])
    both, values = net(np.stack([later, first]))
    assert np.array_equal(alone[0], both[1])
    assert not np.array_equal(both[0], both[1])
    assert values.shape == (2, 4) and values[0].argmax() == 3  # player 0 (3 seats after player 1) leads


@pytest.mark.parametrize(
    "spec,match",
    [
        ("{tmp}/missing.pt", "does not exist"),
        ("{tmp}", "is a directory"),
        ("{tmp}/garbage.pt", "is not a network checkpoint"),
        (f"{NETLIB}:short_policy", r"policy logits of shape \(2, 99\) .* needs \(2, 100\)"),
        (f"{NETLIB}:three_values", r"value logits of shape \(2, 3\)"),
        (f"{NETLIB}:nan_logits", "NaN"),
        (f"{NETLIB}:not_callable", "not callable"),
        (f"{NETLIB}:broken", "no weights for this board"),
        (f"{NETLIB}:absent", "cannot load network"),
        ("no_such_package_here:factory", "cannot load network"),
        ("{tmp}/missing.py:factory", "does not exist"),
    ],
)
def test_networks_that_are_refused(tmp_path, spec, match):
    (tmp_path / "garbage.pt").write_bytes(b"\x00" * 64)
    with pytest.raises(NetworkError, match=match):
        check_network(spec.format(tmp=tmp_path), 10)


def test_a_network_masking_illegal_tiles_is_accepted():
    # Only the legal tiles' logits count, as in the search; the value logits
    # must all be finite.
    check_network(f"{NETLIB}:masked_illegal", 10)


def test_a_callable_is_used_as_it_is():
    def network(planes):
        return np.zeros((len(planes), 25)), np.zeros((len(planes), 4))

    assert load_network(network, 5) is network
