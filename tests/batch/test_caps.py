"""Playout caps on the batched engine: a searched move gets the full
simulations with probability full_search_share, otherwise a capped search
(capped_sims_share of them, without root noise unless capped_noise),
recorded in the full_search column; the module never reads the fields."""

import math

import numpy as np
import pytest

import vantri_self_play as vsp
from vantri import ArenaBatch, SelfPlayBatch, _engine
from vantri.config import ConfigError, GameConfig

from fakes import Net, Queue, loose_config, make_config
from test_forced import play


def flags(games, key):
    return np.concatenate([g[key] for g in games.values()]).astype(bool)


def assert_same_games(games, reference, skip=()):
    assert games.keys() == reference.keys()
    for n, game in games.items():
        assert game.keys() == reference[n].keys()
        for key, value in game.items():
            if key not in skip:
                np.testing.assert_array_equal(value, reference[n][key], err_msg=f"game {n}: {key}")


@pytest.mark.parametrize(
    "kind, sims, share, cap_share, cap",
    [
        ("selfplay", 8, 0.25, 0.25, 2),
        ("selfplay", 12, 0.7, 1 / 6, 2),
        ("arena", 8, 0.5, 0.4, 3),  # 3.2 to the nearest
        ("selfplay", 6, 0.25, 0.75, 5),  # 4.5 rounds up
        ("selfplay", 10, 0.25, 0.01, 1),  # at least one simulation
        ("selfplay", 6, 0.0, 0.5, 3),  # every searched move capped
        ("selfplay", 6, 1.0, 0.5, None),  # no caps
    ],
)
def test_a_share_of_the_searched_moves_gets_the_full_search(kind, sims, share, cap_share, cap):
    """Over hundreds of searched moves the full searches are
    full_search_share of them (within six standard deviations, which no
    seed misses by chance), a capped move costs its cap of simulations and
    a full one all of them, and a forced move is never capped and costs
    none."""
    config = GameConfig(dim=9, sims_per_move=sims, sample_moves=6, forced_moves=True,
                        full_search_share=share, capped_sims_share=cap_share)  # fmt: skip
    if kind == "arena":
        batch = ArenaBatch(config, games=10, total=10, threads=2, seed=9, seats=lambda k: (0, 1, 0, 1))
    else:
        batch = SelfPlayBatch(config, games=10, total=10, threads=2, seed=9)
    games = play(batch)
    forced, full = flags(games, "forced"), flags(games, "full_search")
    assert forced.any() and full[forced].all()
    searched = int((~forced).sum())
    full_searches = int(full[~forced].sum())
    assert searched > 400
    assert abs(full_searches - share * searched) <= 6 * math.sqrt(searched * share * (1 - share))
    capped = searched - full_searches
    assert batch.simulations == sims * full_searches + (cap or 0) * capped


def test_a_capped_search_is_a_search_of_its_cap_without_root_noise():
    """With every move capped and none sampled, a game is the one a full
    search of the cap's simulations plays without noise, whatever the seed
    (the coin is the only draw), but for the flags; capped_noise puts the
    noise back."""
    base = dict(dim=7, sample_moves=0, exploration_fraction=0.25)
    capped = GameConfig(sims_per_move=12, full_search_share=0.0, capped_sims_share=0.25, **base)
    plain = GameConfig(sims_per_move=3, **{**base, "exploration_fraction": 0.0})
    reference = play(SelfPlayBatch(plain, games=2, total=3, seed=1))
    for seed in (1, 2):
        games = play(SelfPlayBatch(capped, games=2, total=3, seed=seed))
        assert not flags(games, "full_search").any() and flags(reference, "full_search").all()
        assert_same_games(games, reference, skip={"full_search"})
    noisy = play(SelfPlayBatch(capped.replace(capped_noise=True), games=2, total=3, seed=1))
    assert any(not np.array_equal(noisy[n]["policy_probs"], g["policy_probs"]) for n, g in reference.items())


def test_capped_games_are_the_seeds_whatever_the_threads_or_the_games_beside_them():
    """Game n depends on (seed, n) alone with caps on (the coin comes from
    the game's own stream), with forced moves, noise and sampling."""
    config = GameConfig(dim=7, sims_per_move=8, sample_moves=20, forced_moves=True,
                        full_search_share=0.4, capped_sims_share=0.25, capped_noise=True)  # fmt: skip
    whole = play(SelfPlayBatch(config, games=3, total=5, threads=1, seed=4))
    again = play(SelfPlayBatch(config, games=2, total=5, threads=3, seed=4))
    picked = play(SelfPlayBatch(config, games=1, total=2, threads=2, seed=4, numbers=[3, 1]))
    full = flags(whole, "full_search")
    assert full.any() and not full.all()
    assert_same_games(again, whole)
    assert_same_games(picked, {n: whole[n] for n in picked})


def test_a_full_search_share_of_1_plays_the_games_without_caps():
    """Share 1 draws no coin: the other two fields change nothing, even with
    noise and sampled moves."""
    config = GameConfig(dim=7, sims_per_move=6, sample_moves=10, forced_moves=True)
    reference = play(SelfPlayBatch(config, games=2, total=3, seed=6))
    games = play(SelfPlayBatch(config.replace(capped_sims_share=0.01, capped_noise=True), games=2, total=3, seed=6))
    assert flags(reference, "full_search").all()
    assert_same_games(games, reference)


@pytest.mark.parametrize(
    "taken, refused",
    [
        (dict(forced_moves=True), dict(forced_moves="x")),
        (dict(full_search_share=0.0, capped_sims_share=0.1, capped_noise=True), dict(full_search_share="x", capped_sims_share=None, capped_noise=3)),
        (dict(gumbel=True, gumbel_m=2, gumbel_capped_m=1, gumbel_c_visit=1.0, gumbel_c_scale=5.0),
         dict(gumbel="x", gumbel_m=-1, gumbel_capped_m=None, gumbel_c_visit="x", gumbel_c_scale=None)),
        (dict(root_first_visit=True, random_ties=True, dirichlet_total=10.83), dict(root_first_visit=2, random_ties="x", dirichlet_total=None)),
        (dict(eval_cache=0), dict(eval_cache="x")),
    ],
    ids=["forced-moves", "caps", "gumbel", "puct-root", "eval-cache"],
)  # fmt: skip
def test_the_module_never_reads_the_engine_only_fields(taken, refused):
    """The module plays its own game, asking the network as often, whatever
    the batched engine's own attributes hold, even values the engine
    refuses (no noise and no sampled move: its games are deterministic)."""
    fields = dict(sample_moves=0, exploration_fraction=0.0)

    def module_game(config):
        net = Net()
        result = Queue()
        assert vsp.play_training_game(0, config, result, net, net) == 0
        return result.items, len(net.requests)

    reference = module_game(make_config(**fields))
    assert module_game(make_config(**taken, **fields)) == reference
    assert module_game(loose_config(**refused, **fields)) == reference


@pytest.mark.parametrize(
    "field, value, cause",
    [
        ("full_search_share", "x", "must be real number"),
        ("capped_sims_share", None, "must be real number"),
        ("capped_noise", 1, "expected a bool"),
        ("gumbel", 1, "expected a bool"),
        ("gumbel_m", "x", "integer"),
        ("gumbel_c_scale", None, "must be real number"),
        ("random_ties", 0, "expected a bool"),
        ("dirichlet_total", "x", "must be real number"),
        ("eval_cache", -1, "negative value"),
    ],
)
def test_the_engine_names_a_cap_field_that_does_not_convert(field, value, cause):
    with pytest.raises(TypeError, match=rf"^failed to extract field Config\.{field}$") as raised:
        _engine.Engine(loose_config(**{field: value}), 1, 1, 1, 0)
    assert cause in str(raised.value.__cause__)


@pytest.mark.parametrize(
    "field, value",
    [
        ("full_search_share", -0.01),
        ("full_search_share", 1.01),
        ("full_search_share", math.nan),
        ("full_search_share", True),
        ("capped_sims_share", 0.0),
        ("capped_sims_share", 1e-46),  # 0 as a 32-bit float
        ("capped_sims_share", 1.01),
        ("capped_sims_share", math.inf),
        ("capped_noise", 1),
    ],
)
def test_cap_values_out_of_range_are_refused_naming_the_option(field, value):
    option = GameConfig.option(field)
    with pytest.raises(ConfigError, match=rf"^{field} \({option.flag}, ") as raised:
        SelfPlayBatch(GameConfig(**{field: value}), games=1, total=1)
    assert option.describe() in str(raised.value)


@pytest.mark.parametrize("fields", [dict(full_search_share=0.0, capped_sims_share=1e-45), dict(full_search_share=1.0, capped_sims_share=1.0)])
def test_cap_values_at_the_ends_of_their_range_are_taken(fields):
    assert GameConfig(**fields).validate()
