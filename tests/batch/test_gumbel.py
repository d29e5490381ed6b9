"""Gumbel root search on the batched engine: its pure root functions held to
an implementation written here from the paper and its reference library
(sequential halving's schedule, completed Q by the mixed value, Gumbel
top-k, the improved policy), the improvement the target promises, and the
engine's games with the switch on and off."""

import math

import numpy as np
import pytest

from vantri import ArenaBatch, SelfPlayBatch, _engine
from vantri._core import Game
from vantri.config import GameConfig

from test_caps import assert_same_games, flags
from test_forced import play

# --- the reference, from the paper and its reference library ----------------


def ref_sequence(m, sims):
    """The fresh visit count considered at each simulation."""
    if m <= 1:
        return list(range(sims))
    log2max = math.ceil(math.log2(m))
    sequence, visits, k = [], [0] * m, m
    while len(sequence) < sims:
        for _ in range(max(1, int(sims / (log2max * k)))):
            sequence.extend(visits[:k])
            visits[:k] = [v + 1 for v in visits[:k]]
        k = max(2, k // 2)
    return sequence[:sims]


def ref_sigma(logits, visits, q, value, c_visit, c_scale):
    logits, visits, q = np.asarray(logits, float), np.asarray(visits), np.asarray(q, float)
    probs = np.exp(logits - logits.max())
    probs = np.maximum(probs / probs.sum(), np.finfo(float).tiny)
    seen = visits > 0
    weighted = (probs[seen] * q[seen]).sum() / probs[seen].sum() if seen.any() else 0.0
    mixed = (value + visits.sum() * weighted) / (visits.sum() + 1)
    completed = np.where(seen, q, mixed)
    completed = (completed - completed.min()) / max(completed.max() - completed.min(), 1e-8)
    return (c_visit + visits.max()) * c_scale * completed, np.where(seen, q, mixed)


def ref_select(gumbels, logits, sigma, visits, considered_visit):
    """The child of greatest gumbel + logit + sigma among every child whose
    visit count is the considered one (no explicit considered set: the
    first m simulations pick it out of the unvisited)."""
    score = np.asarray(gumbels) + np.asarray(logits) - max(logits) + sigma
    score = np.where(np.asarray(visits) == considered_visit, score, -np.inf)
    return int(np.argmax(score))


def ref_halving(logits, gumbels, rewards, value, m, sims, c_visit, c_scale):
    """A bandit searched as the reference does: reward rewards[a][k] on the
    k-th visit of arm a. The arms simulated in order, the arm played, the
    improved policy and the completed Q."""
    n = len(logits)
    m = min(m, n)
    sequence = ref_sequence(m, sims)
    visits, sums, arms = np.zeros(n, int), np.zeros(n), []
    for i in range(sims):
        q = np.divide(sums, visits, out=np.zeros(n), where=visits > 0)
        sigma, _ = ref_sigma(logits, visits, q, value, c_visit, c_scale)
        a = ref_select(gumbels, logits, sigma, visits, sequence[int(visits.sum())])
        arms.append(a)
        sums[a] += rewards[a][visits[a]]
        visits[a] += 1
    q = np.divide(sums, visits, out=np.zeros(n), where=visits > 0)
    sigma, completed = ref_sigma(logits, visits, q, value, c_visit, c_scale)
    played = ref_select(gumbels, logits, sigma, visits, visits.max())
    policy = np.exp(np.asarray(logits) + sigma - (np.asarray(logits) + sigma).max())
    return arms, played, policy / policy.sum(), completed


def engine_halving(logits, gumbels, rewards, value, m, sims, c_visit, c_scale):
    """The same bandit through the engine's root functions, as GameSearch
    calls them (m at most the simulations too)."""
    n = len(logits)
    considered = _engine.gumbel_considered(logits, gumbels, min(m, n, sims))
    schedule = _engine.gumbel_schedule(len(considered), sims)
    visits, sums, arms = [0] * n, [0.0] * n, []
    for i in range(sims):
        q = [s / v if v else 0.0 for s, v in zip(sums, visits)]
        sigma = _engine.gumbel_sigma(logits, visits, q, value, c_visit, c_scale)
        a = _engine.gumbel_next(considered, logits, gumbels, sigma, visits, schedule[i])
        arms.append(a)
        sums[a] += rewards[a][visits[a]]
        visits[a] += 1
    q = [s / v if v else 0.0 for s, v in zip(sums, visits)]
    sigma = _engine.gumbel_sigma(logits, visits, q, value, c_visit, c_scale)
    played = _engine.gumbel_choice(considered, logits, gumbels, sigma, visits)
    return arms, played, np.array(_engine.gumbel_policy(logits, sigma))


def toy(seed, n, sims):
    rng = np.random.default_rng(seed)
    logits = np.log(rng.dirichlet(np.full(n, 0.5)) + 1e-12).tolist()
    gumbels = rng.gumbel(size=n).tolist()
    means = rng.uniform(0, 1, n)
    rewards = np.clip(means[:, None] + rng.normal(0, 0.2, (n, sims)), 0, 1).tolist()
    return logits, gumbels, rewards, float(rng.uniform(0, 1))


@pytest.mark.parametrize("m", [1, 2, 3, 4, 5, 8, 16, 17, 32])
def test_the_schedule_is_the_reference_sequence(m):
    for sims in (1, 2, 3, 7, 15, 16, 17, 50, 64, 100, 200, 801):
        assert _engine.gumbel_schedule(m, sims) == ref_sequence(m, sims), sims


@pytest.mark.parametrize(
    "n, m, sims, c_scale",
    [
        (5, 16, 8, 0.1),  # fewer tiles than m
        (20, 16, 64, 0.1),
        (20, 16, 100, 0.1),
        (40, 16, 200, 0.1),
        (3, 4, 11, 1.0),
        (30, 8, 7, 0.1),  # fewer simulations than m
        (1, 16, 5, 0.1),  # a single tile takes every simulation
        (10, 2, 9, 0.1),
        (12, 3, 40, 0.02),
    ],
)
def test_halving_on_a_bandit_is_the_references(n, m, sims, c_scale):
    """Every simulation goes to the same arm, so each considered arm gets the
    same visits in every phase; the same arm is played and the improved
    policies agree to 1e-6."""
    for seed in range(5):
        logits, gumbels, rewards, value = toy(seed, n, sims)
        ref_arms, ref_played, ref_policy, _ = ref_halving(logits, gumbels, rewards, value, m, sims, 50.0, c_scale)
        arms, played, policy = engine_halving(logits, gumbels, rewards, value, m, sims, 50.0, c_scale)
        assert arms == ref_arms, seed
        assert played == ref_played, seed
        np.testing.assert_allclose(policy, ref_policy, rtol=0, atol=1e-6)


def test_sigma_is_the_completed_q_by_the_mixed_value():
    rng = np.random.default_rng(3)
    for _ in range(50):
        n = int(rng.integers(1, 30))
        logits = rng.normal(0, 2, n).tolist()
        visits = np.where(rng.uniform(size=n) < 0.5, rng.integers(1, 40, n), 0).tolist()
        q = rng.uniform(0, 1, n).tolist()
        value = float(rng.uniform(0, 1))
        want, _ = ref_sigma(logits, visits, q, value, 50.0, 0.1)
        np.testing.assert_allclose(_engine.gumbel_sigma(logits, visits, q, value, 50.0, 0.1), want, rtol=0, atol=1e-9)


def test_the_considered_tiles_are_the_gumbel_top_k():
    rng = np.random.default_rng(5)
    for _ in range(50):
        n = int(rng.integers(1, 40))
        logits, gumbels = rng.normal(0, 2, n), rng.gumbel(size=n)
        m = int(rng.integers(1, n + 1))
        want = np.argsort(-(logits + gumbels), kind="stable")[:m].tolist()
        assert _engine.gumbel_considered(logits.tolist(), gumbels.tolist(), m) == want


def test_the_improved_policy_is_worth_at_least_the_prior():
    """softmax(logits + sigma(q)) with sigma increasing in q: under the values
    the search knows (every arm visited: its true value; after a halving:
    the completed Q), its expected value is never below the prior's, and
    above it wherever the values differ."""
    rng = np.random.default_rng(11)
    for seed in range(100):
        n = int(rng.integers(2, 25))
        logits = np.log(rng.dirichlet(np.full(n, 0.7))).tolist()
        q = rng.uniform(0, 1, n)
        prior = np.exp(logits) / np.exp(logits).sum()
        improved = np.array(_engine.gumbel_policy(logits, _engine.gumbel_sigma(logits, [1] * n, q.tolist(), 0.5, 50.0, 0.1)))
        assert improved @ q > prior @ q
        # After a search of a bandit with those means (noisy rewards), by
        # the completed values.
        sims = 32
        _, gumbels, rewards, value = toy(seed, n, sims)
        rewards = np.clip(q[:, None] + rng.normal(0, 0.1, (n, sims)), 0, 1).tolist()
        _, _, policy, completed = ref_halving(logits, gumbels, rewards, value, 8, sims, 50.0, 0.1)
        _, _, engine_policy = engine_halving(logits, gumbels, rewards, value, 8, sims, 50.0, 0.1)
        assert engine_policy @ completed >= prior @ completed - 1e-12
        np.testing.assert_allclose(engine_policy, policy, rtol=0, atol=1e-6)


# --- the engine's games --------------------------------------------------------

GUMBEL = dict(dim=7, sims_per_move=12, sample_moves=4, forced_moves=True, gumbel=True)


@pytest.mark.parametrize(
    "fields",
    [dict(), dict(full_search_share=0.3, capped_sims_share=0.25), dict(gumbel_m=3, gumbel_capped_m=2, full_search_share=0.5)],
    ids=["full", "caps", "small-m"],
)
def test_gumbel_games_are_the_seeds_whatever_the_threads_or_the_games_beside_them(fields):
    config = GameConfig(**GUMBEL, **fields)
    whole = play(SelfPlayBatch(config, games=3, total=5, threads=1, seed=4))
    again = play(SelfPlayBatch(config, games=2, total=5, threads=3, seed=4))
    picked = play(SelfPlayBatch(config, games=1, total=2, threads=2, seed=4, numbers=[3, 1]))
    assert_same_games(again, whole)
    assert_same_games(picked, {n: whole[n] for n in picked})
    other = play(SelfPlayBatch(config, games=3, total=5, threads=1, seed=5))
    assert any(not np.array_equal(other[n]["moves"], g["moves"]) for n, g in whole.items())


def test_a_gumbel_move_costs_its_simulations_and_its_policy_is_a_distribution_over_the_legal_tiles():
    config = GameConfig(**{**GUMBEL, "dim": 9}, full_search_share=0.4, capped_sims_share=0.25)
    batch = SelfPlayBatch(config, games=3, total=3, threads=2, seed=2)
    games = play(batch)
    forced, full = flags(games, "forced"), flags(games, "full_search")
    assert batch.simulations == 12 * int((full & ~forced).sum()) + 3 * int((~full).sum())
    for g in games.values():
        game = Game(9)
        offsets = g["policy_offsets"]
        for m, (_, tile) in enumerate(g["moves"].tolist()):
            tiles = g["policy_tiles"][offsets[m] : offsets[m + 1]].tolist()
            probs = g["policy_probs"][offsets[m] : offsets[m + 1]]
            assert tiles == sorted(game.legal_tiles()) and tile in tiles
            assert abs(float(probs.sum()) - 1) < 1e-5 and (probs > 0).all()
            game.apply(tile)


def test_off_the_gumbel_constants_change_nothing():
    config = GameConfig(dim=7, sims_per_move=6, sample_moves=10, forced_moves=True, full_search_share=0.5)
    reference = play(SelfPlayBatch(config, games=2, total=3, seed=6))
    changed = config.replace(gumbel_m=2, gumbel_capped_m=1, gumbel_c_visit=3.0, gumbel_c_scale=2.0)
    assert_same_games(play(SelfPlayBatch(changed, games=2, total=3, seed=6)), reference)
    gumbel = play(SelfPlayBatch(config.replace(gumbel=True), games=2, total=3, seed=6))
    assert any(not np.array_equal(gumbel[n]["policy_probs"], g["policy_probs"]) for n, g in reference.items())


def test_arena_games_take_the_gumbel_draw_only_in_their_opening():
    """Past sample_moves an arena search takes no draw: with none sampled
    the games are the same whatever the seed; with some they differ."""
    config = GameConfig(**{**GUMBEL, "sample_moves": 0})

    def arena(config, seed):
        return play(ArenaBatch(config, games=2, total=2, seed=seed, seats=lambda k: (0, 1, 0, 1)))

    assert_same_games(arena(config, 1), arena(config, 2))
    opened = config.replace(sample_moves=6)
    a, b = arena(opened, 1), arena(opened, 2)
    assert any(not np.array_equal(a[n]["moves"], b[n]["moves"]) for n in a)
