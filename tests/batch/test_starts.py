"""Games of the batched engine and the arena that begin from a given move
list, and positions searched once and answered (vantri.engine.analysis)."""

import math

import numpy as np
import pytest

from vantri import ArenaBatch, SelfPlayBatch, _engine
from vantri._core import Game
from vantri.config import GameConfig
from vantri.engine.analysis import analyse
from vantri.engine.batch import Start, rotated_seats
from vantri.eval.arena import search_arena
from vantri.nets.networks import HeuristicNetwork

from test_caps import assert_same_games
from test_forced import make_batch, play

NOISY = GameConfig(dim=7, sims_per_move=6, sample_moves=4, exploration_fraction=0.25)


def random_prefix(dim, length, seed):
    """`length` legal tiles from the empty board (fewer if the game ends)."""
    rng = np.random.default_rng(seed)
    game, tiles = Game(dim), []
    while len(tiles) < length and not game.is_terminal():
        tile = int(rng.choice(game.legal_tiles()))
        game.apply(tile)
        tiles.append(tile)
    return tiles


PREFIXES = [random_prefix(7, n, seed) for n, seed in ((1, 1), (5, 2), (13, 3), (30, 4))]


@pytest.mark.parametrize("kind", ["selfplay", "arena"])
def test_a_game_from_the_empty_start_is_todays_game(kind):
    """Bit for bit, every record column, with noise and sampled openings."""
    today = play(make_batch(kind, NOISY, total=4, threads=2, seed=11))
    for starts in ([None] * 4, [Start()] * 4, [[]] * 4):
        assert_same_games(play(make_batch(kind, NOISY, total=4, threads=2, seed=11, starts=starts)), today)


@pytest.mark.parametrize("kind", ["selfplay", "arena"])
def test_a_started_game_plays_on_from_the_prefix_and_keeps_it_unsearched(kind):
    batch = make_batch(kind, NOISY, total=len(PREFIXES), threads=2, seed=3, starts=PREFIXES)
    # The first position of each game is the prefix replayed by the rules.
    first = {k: batch.positions()[r].copy() for r, k in enumerate(batch.game_indices())}
    for k, planes in first.items():
        assert (planes == Game.from_moves(_pairs(PREFIXES[k]), dim=7).planes()).all()
    games = play(batch)
    for k, prefix in enumerate(PREFIXES):
        g, n = games[k], len(prefix)
        assert g["moves"][:n, 1].tolist() == prefix
        end = Game.from_moves(g["moves"], dim=7)
        assert end.is_terminal() and end.payoff() == pytest.approx(g["payoff"].tolist())
        # Not searched: no policy target (the played tile, share 1), no
        # root values; the moves after it are searched as usual.
        offsets = g["policy_offsets"]
        assert (offsets[1 : n + 1] - offsets[:n]).tolist() == [1] * n
        assert g["policy_tiles"][:n].tolist() == prefix and (g["policy_probs"][:n] == 1).all()
        assert g["full_search"][:n].tolist() == [0] * n and not g["forced"][:n].any()
        assert np.isnan(g["root_values"][:n]).all()
        assert g["full_search"][n:].all() and not np.isnan(g["root_values"][n:]).any()


def _pairs(tiles):
    game, pairs = Game(7), []
    for t in tiles:
        pairs.append((game.player, t))
        game.apply(t)
    return pairs


def test_the_same_start_and_seed_give_the_same_game_whatever_plays_beside_it():
    prefix = PREFIXES[1]
    alone = play(SelfPlayBatch(NOISY, games=1, total=1, seed=0, starts=[Start(prefix, seed=5)]))[0]
    crowd = play(SelfPlayBatch(NOISY, games=3, total=4, threads=3, seed=9,
                               starts=[PREFIXES[0], PREFIXES[2], Start(prefix, seed=5), None]))  # fmt: skip
    assert_same_games({0: crowd[2]}, {0: alone})
    # Pairs as records hold them start the same game.
    pairs = play(SelfPlayBatch(NOISY, games=1, total=1, seed=0, starts=[Start(_pairs(prefix), seed=5)]))[0]
    assert_same_games({0: pairs}, {0: alone})
    # The stream is the start's own: another seed, another game.
    other = play(SelfPlayBatch(NOISY, games=1, total=1, seed=0, starts=[Start(prefix, seed=6)]))[0]
    assert other["moves"].tolist() != alone["moves"].tolist()


def test_a_start_sets_its_games_simulations():
    config = GameConfig(dim=7, sims_per_move=3, sample_moves=0, exploration_fraction=0.0)
    batch = SelfPlayBatch(config, games=2, total=2, seed=1, starts=[Start(sims=3), Start(sims=11)])
    played = play(batch)
    n = sum(len(g["moves"]) for g in played.values())
    assert batch.simulations == 3 * len(played[0]["moves"]) + 11 * len(played[1]["moves"]) and n > 0


ILLEGAL = [
    ([0, 5], "move 1: Invalid move - Player 0, Tile 5"),
    ([48], "move 0: Invalid move - Player 0, Tile 48"),
    ([0, 99], "move 1: Invalid move - Player 0, Tile 99"),
    ([[1, 6]], "move 0: player 1 is not to move"),
    ([0, "1"], "move 1: a tile must be an integer"),
    (PREFIXES[3][:3] + [PREFIXES[3][2]], "move 3: Invalid move"),
]


@pytest.mark.parametrize("moves, message", ILLEGAL)
def test_an_illegal_prefix_is_refused_with_its_first_illegal_move(moves, message):
    starts = [None, moves]
    with pytest.raises((ValueError, TypeError), match=f"start of game 1: {message}"):
        SelfPlayBatch(NOISY, games=1, total=2, starts=starts)
    with pytest.raises((ValueError, TypeError), match=f"start of game 1: {message}"):
        ArenaBatch(NOISY, games=1, total=2, seats=lambda k: (0, 1, 1, 1), starts=starts)
    reply = analyse(HeuristicNetwork(7), [{"id": "x", "moves": moves, "dim": 7}])[0]
    assert reply["id"] == "x" and message in reply["error"]


def test_the_engine_checks_prefixes_itself():
    """Whatever reaches the compiled engine is replayed there too."""
    with pytest.raises(ValueError, match="start of game 0: move 1: Invalid move - Player 0, Tile 5"):
        _engine.Engine(NOISY, 1, 1, 1, 0, None, None, [([0, 5], 0, False, None)])
    with pytest.raises(ValueError, match="one entry for every game"):
        _engine.Engine(NOISY, 1, 2, 1, 0, None, None, [([], 0, False, None)])


def test_a_prefix_to_the_end_of_the_game_finishes_at_once():
    whole = random_prefix(7, 400, 8)
    assert Game.from_moves(_pairs(whole), dim=7).is_terminal()
    games = play(SelfPlayBatch(NOISY, games=2, total=3, seed=1, starts=[whole, None, whole]))
    assert sorted(games) == [0, 1, 2]
    assert games[0]["moves"][:, 1].tolist() == whole and not games[0]["full_search"].any()


def test_the_search_arena_plays_its_games_from_their_starts():
    net = HeuristicNetwork(7)
    starts = [PREFIXES[k % len(PREFIXES)] for k in range(4)]
    rows = {}
    result = search_arena(NOISY, [net, net], rotated_seats, games=4, parallel=2, threads=1, seed=5,
                          starts=starts, on_row=lambda k, row: rows.setdefault(k, row))  # fmt: skip
    assert result.games == 4 and sorted(rows) == [0, 1, 2, 3]
    for k, row in rows.items():
        n = len(starts[k])
        assert row["moves"][:n, 1].tolist() == starts[k] and not row["full_search"][:n].any()
        assert Game.from_moves(row["moves"], dim=7).is_terminal()
    with pytest.raises(ValueError, match="start of game 2: move 1: Invalid move"):
        search_arena(NOISY, [net, net], rotated_seats, games=4, parallel=2, threads=1, seed=5,
                     starts=[[], [], [0, 5], []])  # fmt: skip


def test_random_openings_make_a_deterministic_searchs_games_differ():
    """With no noise and no sampled moves a search plays one game over and
    over; each game's random opening, drawn from the seed and its number
    alone, makes them differ, and game k opens alike in any subset."""
    from vantri.eval.arena import random_openings

    quiet = GameConfig(dim=7, sims_per_move=6, sample_moves=0, exploration_fraction=0.0)
    net = HeuristicNetwork(7)

    def games(**kw):
        rows = {}
        search_arena(quiet, [net, net], rotated_seats, games=8, parallel=4, threads=1, seed=5,
                     on_row=lambda k, row: rows.setdefault(k, row), **kw)  # fmt: skip
        return {k: (tuple(r["moves"][:, 1].tolist()), r["full_search"]) for k, r in rows.items()}

    plain, opened = games(), games(openings=4)
    assert len({m for m, _ in plain.values()}) == 1
    assert len({m for m, _ in opened.values()}) == 8
    openings = random_openings(7, 8, 4, 5)
    assert all(len(o) == 4 for o in openings) and openings == random_openings(7, 8, 4, 5)
    for k, (moves, searched) in opened.items():
        assert moves[:4] == openings[k] and not searched[:4].any()
    assert games(openings=4, numbers=[3])[3][0] == opened[3][0]
