"""The batched engine's cache of network replies (eval_cache): a game that
asks again for a row it asked lately gets the earlier reply without a row
of the step, and plays exactly the game it plays without the cache."""

import numpy as np
import pytest

from vantri import ArenaBatch, SelfPlayBatch, _engine
from vantri.config import ConfigError, GameConfig
from vantri.engine.batch import Start
from vantri.nets.networks import HeuristicNetwork

from fakes import loose_config
from test_caps import assert_same_games


class Contrary:
    """The heuristic network with its values turned round: a second network
    whose replies differ from the first's for the same row."""

    def __init__(self, dim):
        self.net = HeuristicNetwork(dim)

    def __call__(self, x):
        policy, values = self.net(x)
        return np.asarray(policy, np.float32), -np.asarray(values, np.float32)


def play(batch, networks):
    """Every game (or analysed root) of ``batch``, each row answered by the
    network its seat names, and how many rows reached the networks."""
    games, rows = {}, 0
    while not batch.done:
        x = batch.positions()
        rows += len(x)
        who = batch.networks() if isinstance(batch, ArenaBatch) else np.zeros(len(x), int)
        policy = np.empty((len(x), x.shape[2] * x.shape[3]), np.float32)
        values = np.empty((len(x), 4), np.float32)
        for k, network in enumerate(networks):
            picked = np.flatnonzero(who == k)
            if len(picked):
                p, v = network(x[picked])
                policy[picked], values[picked] = p, v
        batch.evaluate(policy, values)
        games.update(batch.finished_games())
        games.update({("analysed", i): report for i, report in batch.analysed()})
    assert batch.failures() == []
    assert batch.evaluations == rows
    return games


CAPS = dict(forced_moves=True, full_search_share=0.5, capped_sims_share=0.25)


def build(kind, cache):
    config = GameConfig(dim=7, sims_per_move=16, sample_moves=4, eval_cache=cache, **CAPS)
    if kind == "arena":
        return ArenaBatch(config, games=3, total=5, seats=lambda k: (0, 1, 0, 1), threads=2, seed=8)
    if kind == "gumbel":
        config = config.replace(gumbel=True, gumbel_m=4)
    if kind == "pieces":
        config = config.replace(encoding=2, random_ties=True, root_first_visit=True)
    if kind == "analysis":
        starts = [Start(moves=(), analyse=True), Start(moves=(0, 1), sims=24, analyse=True), Start(seed=3)]
        return SelfPlayBatch(config, games=2, total=3, threads=2, seed=8, starts=starts)
    return SelfPlayBatch(config, games=3, total=5, threads=2, seed=8)


@pytest.mark.parametrize("cache", [1, 64])
@pytest.mark.parametrize("kind", ["selfplay", "arena", "gumbel", "pieces", "analysis"])
def test_the_cache_plays_the_same_games_with_fewer_rows(kind, cache):
    networks = [HeuristicNetwork(7), Contrary(7)]
    reference_batch = build(kind, 0)
    reference = play(reference_batch, networks)
    batch = build(kind, cache)
    games = play(batch, networks)
    assert reference_batch.cached == 0
    assert batch.cached > 0
    # Every row the games asked for went either to the network or to the
    # cache, and the same rows were asked for.
    assert batch.evaluations + batch.cached == reference_batch.evaluations
    analysed = [k for k in reference if isinstance(k, tuple)]
    for key in analysed:
        np.testing.assert_equal(games.pop(key), reference.pop(key))
    assert_same_games(games, reference)


def test_a_row_asked_by_two_networks_is_answered_by_each():
    """Every seat of an arena game searches the same positions with its own
    network: a cache keyed on the row alone would hand one seat's reply to
    the other, and the games would differ from those without it."""
    config = GameConfig(dim=7, sims_per_move=24, sample_moves=0, exploration_fraction=0.0)
    networks = [HeuristicNetwork(7), Contrary(7)]

    def arena(cache):
        batch = ArenaBatch(config.replace(eval_cache=cache), games=2, total=4, seats=lambda k: (0, 1, 1, 0), seed=2)
        return play(batch, networks), batch

    reference, _ = arena(0)
    games, batch = arena(256)
    assert batch.cached > 0
    assert_same_games(games, reference)


def test_a_cache_beyond_the_limit_is_refused():
    limit = _engine.MAX_EVAL_CACHE
    assert GameConfig(eval_cache=limit).validate()
    with pytest.raises(ConfigError, match=r"^eval_cache \(--eval-cache, "):
        GameConfig(eval_cache=limit + 1).validate()
    # The engine itself, handed an object the package never checked.
    with pytest.raises(ValueError, match=f"eval_cache must be at most {limit}, not {limit + 1}"):
        _engine.Engine(loose_config(eval_cache=limit + 1), 1, 1, 1, 0)
