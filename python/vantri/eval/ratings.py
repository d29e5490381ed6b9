"""Ratings of players from four-player games: the winner model's fit.

Luce's choice model of the winner, the first stage of Plackett-Luce:
a player of rating r wins a table in proportion to exp(r); a game's win
shares (1 to the winner, a tie for the best score splitting the win) are
the outcome, so a tie counts as the split the game's payoff makes. A
player's predicted share against three copies of B is
exp(rA) / (exp(rA) + 3 exp(rB)). It is fitted by maximum likelihood over
every game. Why this model rather than Plackett-Luce on the whole order or
Bradley-Terry on the pairs of each game: the win share is what the game
pays, what the training loop's matches and promotion measure, and what the
players are trained to get; the places below the winner are not played for
(a second place pays as little as a last), so fitting them would rate a
habit the players are not asked to have. Ratings are shown on the Elo scale
(400 / ln 10 per unit of r, as the promotion test's figures: an equal
player's share 1/4 is 0 Elo), an anchor player at 0 (the ladder's random
player). One virtual game per table of four in which each seat gets an equal player's share keeps a player
that won every game (or none) at a finite rating.

Intervals: from the curvature of the log-likelihood at its maximum (the
inverse of the observed information), 1.96 standard errors either side,
each relative to the anchor's fixed rating.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Iterable, Sequence

import numpy as np

from vantri.config import PLAYERS

#: Elo points per unit of the model's log-strength.
ELO = 400.0 / math.log(10.0)
#: Virtual games per table of four, each seat given an equal player's share.
PRIOR_GAMES = 1.0


@dataclass
class Fit:
    """Ratings (Elo, the anchor at 0) with their standard errors, by key;
    None for a player with no games linked to the anchor."""

    keys: list[str]
    elo: dict[str, float | None]
    se: dict[str, float | None]
    iterations: int = 0

    def strength(self, key: str) -> float:
        value = self.elo[key]
        return math.nan if value is None else value / ELO

    def predicted_share(self, one: str, three: str) -> float:
        """The share of ``one`` against three copies of ``three``."""
        d = self.strength(one) - self.strength(three)
        return 1.0 / (1.0 + (PLAYERS - 1) * math.exp(-d))


def fit_ratings(games: Iterable[tuple[Sequence[str], Sequence[float]]], keys: Sequence[str], anchor: str,
                prior_games: float = PRIOR_GAMES) -> Fit:  # fmt: skip
    """The maximum-likelihood ratings of Luce's winner model over ``games``
    (the players' keys by seat, the win share by seat; games with a player
    outside ``keys`` are left out), ``prior_games`` virtual games per table
    of four in which every seat gets 1/4; ``anchor`` at 0."""
    index = {k: i for i, k in enumerate(keys)}
    # Games of the same four players (in any seats) are one table: its
    # games' count and each player's total share are all the fit needs.
    tables: dict[tuple[int, ...], list[Any]] = {}
    for seats, shares in games:
        if any(s not in index for s in seats):
            continue
        idx = tuple(index[s] for s in seats)
        table = tuple(sorted(idx))
        entry = tables.setdefault(table, [0.0, np.zeros(len(keys))])
        entry[0] += 1.0
        for i, w in zip(idx, shares):
            entry[1][i] += w
    # Only the players linked to the anchor by games have a rating.
    linked = {index[anchor]} if anchor in index else set()
    grew = True
    while grew:
        grew = False
        for table in tables:
            if linked.intersection(table) and not linked.issuperset(table):
                linked.update(table)
                grew = True
    free = [i for i in sorted(linked) if keys[i] != anchor]
    rows: list[tuple[np.ndarray, float, np.ndarray]] = []
    for table, (n, totals) in tables.items():
        if not linked.issuperset(table):
            continue
        counts = np.bincount(np.asarray(table), minlength=len(keys)).astype(np.float64)
        rows.append((counts, n + prior_games, totals + prior_games * counts / PLAYERS))
    theta = np.zeros(len(keys))

    def loglik(t: np.ndarray) -> float:
        return float(sum(w @ t - n * math.log(float(c @ np.exp(t))) for c, n, w in rows))

    def derivatives(t: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        g = np.zeros(len(keys))
        h = np.zeros((len(keys), len(keys)))
        for c, n, w in rows:
            q = c * np.exp(t)
            q /= q.sum()
            g += w - n * q
            h -= n * (np.diag(q) - np.outer(q, q))
        return g[free], h[np.ix_(free, free)]

    iterations = 0
    if free:
        current = loglik(theta)
        for iterations in range(1, 200):
            g, h = derivatives(theta)
            step = np.linalg.solve(h, -g)
            scale = 1.0
            while True:  # Newton's step, halved while it does not climb
                trial = theta.copy()
                trial[free] += scale * step
                value = loglik(trial)
                if value >= current - 1e-12 or scale < 1e-6:
                    break
                scale /= 2
            theta, gain, current = trial, value - current, value
            if np.max(np.abs(scale * step)) < 1e-9 or abs(gain) < 1e-13:
                break
        _, h = derivatives(theta)
        cov = np.linalg.inv(-h)
        se_free = np.sqrt(np.maximum(np.diag(cov), 0.0))
    elo: dict[str, float | None] = {k: None for k in keys}
    se: dict[str, float | None] = {k: None for k in keys}
    if anchor in index:
        elo[anchor], se[anchor] = 0.0, 0.0
    for j, i in enumerate(free):
        elo[keys[i]] = float(theta[i] * ELO)
        se[keys[i]] = float(se_free[j] * ELO)
    return Fit(list(keys), elo, se, iterations)
