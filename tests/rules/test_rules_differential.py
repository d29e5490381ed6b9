"""Seeded random games, checked move by move against the plain model."""

import random

import numpy as np
import pytest
import vantri
from rules_model import Model

# (board side, games): many short games on small boards, where players block
# each other early and drop out at odd moments, and a few full-size ones.
CASES = [(4, 40), (5, 30), (6, 20), (7, 12), (8, 8), (10, 5), (14, 3), (20, 3)]


def assert_same(game: vantri.Game, model: Model, where: str) -> None:
    assert game.player == model.player, where
    assert game.finished == tuple(model.finished), where
    assert game.is_terminal() == model.is_terminal(), where
    assert game.legal_tiles() == model.legal_tiles(), where
    assert game.scores() == model.scores(), where
    assert game.payoff() == model.payoff(), where
    assert np.array_equal(game.planes(), model.planes()), where


@pytest.mark.parametrize(("dim", "games"), CASES, ids=[f"dim{d}" for d, _ in CASES])
def test_random_games_agree_with_model(dim, games):
    for seed in range(games):
        rng = random.Random(dim * 1000 + seed)
        game, model = vantri.Game(dim), Model(dim)
        while True:
            where = f"dim {dim}, seed {seed}, move {len(model.history)}"
            assert_same(game, model, where)
            if model.is_terminal():
                break
            legal = model.legal_tiles()
            if rng.random() < 0.1:
                # A refused tile must leave no trace; the next comparison
                # would see a changed cell, player or legal set.
                illegal = [t for t in range(dim * dim) if t not in legal]
                tile = rng.choice(illegal)
                with pytest.raises(ValueError) as refused:
                    game.apply(tile)
                assert str(refused.value) == f"Invalid move - Player {model.player}, Tile {tile}", where
                assert_same(game, model, where)
            tile = rng.choice(legal)
            game.apply(tile)
            model.apply(tile)
        assert game.history == model.history
        assert game.board_text() == model.board_text()
        assert game.legal_tiles() == []
