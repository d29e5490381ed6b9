"""Forced moves on the batched engine: a position with a single legal tile is
played without search and recorded as forced (that the module never reads
the switch is in test_caps.py, beside the caps' fields)."""

import numpy as np
import pytest

from vantri import ArenaBatch, SelfPlayBatch, _engine
from vantri._core import Game
from vantri.config import GameConfig
from vantri.nets.networks import HeuristicNetwork

from fakes import loose_config, make_config


def play(batch):
    """Every game of ``batch`` with the heuristic network on every row:
    {game index: packed game}."""
    net = HeuristicNetwork(batch.dim)
    games = {}
    while not batch.done:
        policy, values = net(batch.positions())
        batch.evaluate(np.asarray(policy, np.float32), np.asarray(values, np.float32))
        games.update(batch.finished_games())
    assert batch.failures() == []
    return games


def make_batch(kind, config, total, **kwargs):
    if kind == "arena":
        return ArenaBatch(config, games=2, total=total, seats=lambda k: (0, 1, 0, 1), **kwargs)
    return SelfPlayBatch(config, games=2, total=total, **kwargs)


@pytest.mark.parametrize(
    "kind, dim, sims, forced_moves",
    [
        ("selfplay", 9, 6, True),
        ("selfplay", 20, 2, True),
        ("arena", 9, 4, True),
        ("selfplay", 9, 6, False),
    ],
)
def test_forced_moves_are_the_positions_with_a_single_legal_tile(kind, dim, sims, forced_moves):
    """Replayed by the rules: a move is marked forced exactly when its
    position had one legal tile (and the switch is on); its policy is that
    tile with share 1, and it cost no simulation while every other move
    cost all of its own."""
    config = GameConfig(dim=dim, sims_per_move=sims, sample_moves=6, forced_moves=forced_moves)
    batch = make_batch(kind, config, total=3, threads=2, seed=5)
    games = play(batch)
    assert sorted(games) == [0, 1, 2]
    singles = searched = 0
    for g in games.values():
        game = Game(dim)
        offsets = g["policy_offsets"]
        for m, ((_, tile), forced) in enumerate(zip(g["moves"].tolist(), g["forced"].tolist())):
            single = len(game.legal_tiles()) == 1
            singles += single
            assert forced == (single and forced_moves), (m, game.legal_tiles())
            if forced:
                a, b = offsets[m], offsets[m + 1]
                assert g["policy_tiles"][a:b].tolist() == [tile]
                assert g["policy_probs"][a:b].tolist() == [1.0]
            else:
                searched += 1
            game.apply(tile)
        assert game.is_terminal()
    assert singles > 0  # the games did meet positions with a single tile
    assert batch.simulations == sims * searched


def test_forced_games_are_the_seeds_whatever_the_threads_or_the_games_beside_them():
    """Game n depends on (seed, n) alone with forced moves on: moves sampled
    from the visit counts after forced ones draw the same numbers whatever
    thread or slot plays them."""
    config = GameConfig(dim=7, sims_per_move=6, sample_moves=20, forced_moves=True)
    whole = play(SelfPlayBatch(config, games=3, total=5, threads=1, seed=4))
    again = play(SelfPlayBatch(config, games=2, total=5, threads=3, seed=4))
    picked = play(SelfPlayBatch(config, games=1, total=2, threads=2, seed=4, numbers=[3, 1]))
    assert any(g["forced"].any() for g in whole.values())
    for n, other in [*again.items(), *picked.items()]:
        assert other.keys() == whole[n].keys()
        for key, value in other.items():
            np.testing.assert_array_equal(value, whole[n][key], err_msg=f"game {n}: {key}")


@pytest.mark.parametrize("value", ["x", 1, None])
def test_the_engine_takes_forced_moves_as_a_bool_only(value):
    with pytest.raises(TypeError, match=r"^failed to extract field Config\.forced_moves$") as raised:
        _engine.Engine(loose_config(forced_moves=value), 1, 1, 1, 0)
    assert "expected a bool" in str(raised.value.__cause__)


def test_a_configuration_made_for_the_module_plays_without_forced_moves():
    """An object with the module's attributes only, as a module caller
    builds it, plays the games of forced moves and playout caps off."""
    module_fields = loose_config(dim=6, sims_per_move=3)
    for name in GameConfig.engine_field_names():
        delattr(module_fields, name)
    games = play(SelfPlayBatch(module_fields, games=2, total=2, seed=1))
    reference = play(SelfPlayBatch(make_config(dim=6, sims_per_move=3), games=2, total=2, seed=1))
    for n, game in games.items():
        assert not game["forced"].any() and game["full_search"].all()
        for key, value in game.items():
            np.testing.assert_array_equal(value, reference[n][key], err_msg=key)
