"""The winner model's fit on games drawn from it: the ratings it
recovers, its intervals, and players who win or lose every game."""

import math

import numpy as np
import pytest

from vantri.eval.ratings import ELO, fit_ratings

RANDOM = "random"


def _games(rng, strengths, pairings, n):
    """n one-vs-three games of each pairing, the winner drawn as the model
    draws it."""
    out = []
    for one, three in pairings:
        for k in range(n):
            seats = [three] * 4
            seats[k % 4] = one
            p = np.exp([strengths[s] for s in seats])
            shares = np.zeros(4)
            shares[rng.choice(4, p=p / p.sum())] = 1.0
            out.append((seats, list(shares)))
    return out


def test_fit_recovers_known_ratings_within_its_intervals():
    truth = {RANDOM: 0.0, "a": 0.7, "b": 1.5, "c": -0.6}
    pairings = [("a", RANDOM), ("b", RANDOM), ("c", RANDOM), ("b", "a"), ("a", "c"), ("b", "c")]
    fit = fit_ratings(_games(np.random.default_rng(3), truth, pairings, 800), list(truth), RANDOM, prior_games=0.0)
    for key, value in truth.items():
        assert abs(fit.elo[key] - value * ELO) <= 3 * fit.se[key] + 1e-9, key
    assert fit.elo[RANDOM] == 0.0 and fit.se[RANDOM] == 0.0
    # the standard errors shrink as 1/sqrt(games)
    small = fit_ratings(_games(np.random.default_rng(4), truth, pairings, 200), list(truth), RANDOM, prior_games=0.0)
    assert small.se["b"] / fit.se["b"] == pytest.approx(2.0, rel=0.15)
    # the share it predicts is the model's own
    d = truth["b"] - truth["a"]
    assert fit.predicted_share("b", "a") == pytest.approx(1 / (1 + 3 * math.exp(-d)), abs=0.03)


@pytest.mark.parametrize("case", ["wins every game", "loses every game"])
def test_a_player_who_wins_or_loses_every_game_has_a_finite_rating(case):
    share = 1.0 if case == "wins every game" else 0.0
    games = [([("x" if s == k % 4 else RANDOM) for s in range(4)], [share if s == k % 4 else (1 - share) / 3 for s in range(4)])
             for k in range(40)]  # fmt: skip
    fit = fit_ratings(games, [RANDOM, "x", "unplayed"], RANDOM)
    assert math.isfinite(fit.elo["x"]) and (fit.elo["x"] > 300 if share else fit.elo["x"] < -300)
    assert fit.elo["unplayed"] is None and math.isnan(fit.predicted_share("unplayed", RANDOM))
