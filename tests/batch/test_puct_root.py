"""PUCT at the root of the batched engine: a fresh root's evaluation as its
first visit (root_first_visit) and random tie-breaks (random_ties) against
the two biases they remove, the first simulation going to the greatest
legal tile and ties going to the greatest tile; off, the games are today's
(the engine-vs-module tests and the table in test_caps.py)."""

import math
from collections import Counter

import numpy as np
import pytest

from vantri import ArenaBatch, SelfPlayBatch
from vantri._core import Game
from vantri.config import GameConfig

from test_caps import assert_same_games
from test_forced import play


def run(batch, logits):
    """Every game of ``batch`` with fixed policy logits by tile and equal
    values: {game index: packed game}."""
    games = {}
    while not batch.done:
        n = batch.positions().shape[0]
        batch.evaluate(np.tile(logits, (n, 1)).astype(np.float32), np.zeros((n, 4), np.float32))
        games.update(batch.finished_games())
    assert batch.failures() == []
    return games


def moves_with_policies(game):
    offsets = game["policy_offsets"]
    for m, (_, tile) in enumerate(game["moves"].tolist()):
        tiles = game["policy_tiles"][offsets[m] : offsets[m + 1]].tolist()
        yield tile, dict(zip(tiles, game["policy_probs"][offsets[m] : offsets[m + 1]].tolist()))


@pytest.mark.parametrize("first_visit", [True, False])
def test_a_fresh_roots_first_simulation_goes_to_the_greatest_prior(first_visit):
    """One simulation a move in arena games, where most roots are fresh (a
    seat's tree seldom holds the other seats' replies): with the option the
    one visited tile is always the legal tile of greatest prior; without it,
    at a fresh root, the greatest legal tile instead."""
    dim = 9
    logits = np.random.default_rng(0).permutation(dim * dim).astype(float) / 10
    config = GameConfig(dim=dim, sims_per_move=1, sample_moves=0, exploration_fraction=0.0, root_first_visit=first_visit)
    games = run(ArenaBatch(config, games=2, total=2, seed=1, seats=lambda k: (0, 1, 0, 1)), logits)
    best_prior = greatest_tile = searched = 0
    for g in games.values():
        game = Game(dim)
        for tile, policy in moves_with_policies(g):
            legal = game.legal_tiles()
            if len(legal) > 1:
                searched += 1
                (visited,) = [t for t, p in policy.items() if p == 1.0]
                best_prior += visited == max(legal, key=lambda t: logits[t])
                greatest_tile += visited == max(legal) != max(legal, key=lambda t: logits[t])
            game.apply(tile)
    assert searched > 50
    if first_visit:
        assert best_prior == searched
    else:
        # A fifth to a quarter of these roots are fresh and show the bias.
        assert greatest_tile > searched / 10 and best_prior < searched


def test_ties_are_broken_evenly_at_random():
    """Equal priors on the opening's 15 tiles. One simulation with no visit at
    the root: every child scores 0, and the tile played is spread evenly
    over the 15 with random_ties (a chi-square bound far above any fair
    draw), always the greatest without. Two simulations with a huge c_init:
    two tiles tie at one visit each, and the one played is the greater of
    the two in about half of the games."""
    dim, seeds = 9, 600
    flat = np.zeros(dim * dim)
    opening = Game(dim).legal_tiles()

    def first_moves(**fields):
        config = GameConfig(dim=dim, sample_moves=0, exploration_fraction=0.0, **fields)
        games = run(SelfPlayBatch(config, games=100, total=seeds, seed=3), flat)
        return [next(moves_with_policies(g)) for g in games.values()]

    counts = Counter(tile for tile, _ in first_moves(sims_per_move=1, random_ties=True))
    expected = seeds / len(opening)
    chi2 = sum((counts.get(t, 0) - expected) ** 2 / expected for t in opening)
    assert set(counts) <= set(opening) and chi2 < 60  # 14 degrees of freedom: mean 14, sd 5.3
    assert {tile for tile, _ in first_moves(sims_per_move=1)} == {max(opening)}

    pairs = first_moves(sims_per_move=2, c_init=1e4, random_ties=True, root_first_visit=True)
    greater = 0
    for tile, policy in pairs:
        tied = [t for t, p in policy.items() if p == 0.5]
        assert len(tied) == 2 and tile in tied
        greater += tile == max(tied)
    assert abs(greater - seeds / 2) < 6 * math.sqrt(seeds / 4)
    assert all(tile == max(t for t, p in policy.items() if p == 0.5)
               for tile, policy in first_moves(sims_per_move=2, c_init=1e4, root_first_visit=True))  # fmt: skip


def test_a_total_concentration_changes_the_noise_and_0_keeps_dirichlet_alpha():
    config = GameConfig(dim=7, sims_per_move=6, sample_moves=4, forced_moves=True)
    reference = play(SelfPlayBatch(config, games=2, total=3, seed=6))
    assert_same_games(play(SelfPlayBatch(config.replace(dirichlet_total=0.0), games=2, total=3, seed=6)), reference)
    spread = play(SelfPlayBatch(config.replace(dirichlet_total=10.83), games=2, total=3, seed=6))
    assert any(not np.array_equal(spread[n]["policy_probs"], g["policy_probs"]) for n, g in reference.items())
