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


@pytest.mark.parametrize(
    "spec,imported,installed,expected",
    [
        ("{tmp}/net.pt", False, True, True),  # a checkpoint loads torch
        ("{tmp}/net.pt", False, False, True),  # ... and fails to load without it, saying so
        (f"{NETLIB}:tagged", False, True, True),  # a factory may build a torch model
        (f"{NETLIB}:tagged", False, False, False),
        ("some.module:factory", False, True, True),
        ("heuristic", False, True, False),  # numpy only: no torch import in its processes
        ("uniform", False, True, False),
        ("heuristic", True, True, True),  # torch there anyway: its threads are set at no cost
        (lambda planes: planes, False, True, False),
        (lambda planes: planes, True, True, True),
    ],
)
def test_whether_a_process_sets_torch_threads_before_loading(tmp_path, monkeypatch, spec, imported, installed, expected):
    """One answer for the engine processes, the inference servers and the
    benchmark: a process about to run a torch network must set torch's
    thread count first, or torch's thread per core fights the engines."""
    import importlib.util
    import sys

    from vantri.nets.networks import NetworkSpec, uses_torch

    find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: (find_spec("numpy") if installed else None) if name == "torch" else find_spec(name, *a))
    if imported:
        monkeypatch.setitem(sys.modules, "torch", sys.modules.get("torch") or object())
    else:
        monkeypatch.delitem(sys.modules, "torch", raising=False)
    spec = spec.format(tmp=tmp_path) if isinstance(spec, str) else spec
    assert uses_torch(spec) is expected
    assert uses_torch(NetworkSpec.parse(spec)) is expected


def test_the_generic_layer_runs_without_importing_torch():
    """torch is optional: naming, loading and checking the built-in and
    factory networks never import it (a checkpoint alone does)."""
    import subprocess
    import sys

    code = (
        "import sys\n"
        "from vantri.nets.networks import check_network, load_network\n"
        f"check_network('heuristic', 6); check_network({NETLIB + ':tagged'!r}, 6); load_network('uniform', 6)\n"
        "assert 'torch' not in sys.modules, sorted(m for m in sys.modules if m.startswith('vantri'))\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
