"""Positions searched once and answered: vantri.engine.analysis.analyse."""

import json
import subprocess
import sys
import math

import numpy as np
import pytest

from vantri import SelfPlayBatch
from vantri._core import Game
from vantri.config import GameConfig
from vantri.engine.analysis import analyse
from vantri.engine.batch import Start
from vantri.nets.networks import HeuristicNetwork

from test_forced import play
from test_starts import random_prefix

NETS = {d: HeuristicNetwork(d) for d in (5, 7, 9)}


def softmax_over(logits, tiles):
    z = np.asarray([logits[t] for t in tiles], np.float64)
    e = np.exp(z - z.max())
    return e / e.sum()


def check_reply(reply, request):
    """What every answer must hold, against the rules and the network."""
    dim = request.get("dim", 7)
    game = Game(dim)
    for tile in request.get("moves", []):
        game.apply(tile)
    legal = game.legal_tiles()
    assert reply["id"] == request.get("id") and reply["player"] == game.player
    assert reply["legal"] == legal
    assert json.loads(json.dumps(reply, allow_nan=False)) == reply  # the dict is its JSON line
    if game.is_terminal():
        assert reply["best"] is None and reply["values"] == game.payoff()
        return
    assert list(reply["prior"]) == list(reply["visits"]) == [str(t) for t in legal]
    logits, _ = NETS[dim](game.planes()[None])
    np.testing.assert_allclose([reply["prior"][str(t)] for t in legal], softmax_over(logits[0], legal), atol=2e-6)
    visits = [reply["visits"][str(t)] for t in legal]
    assert sum(visits) == reply["sims"] == request.get("sims", 200)
    assert set(reply["q"]) == {str(t) for t, n in zip(legal, visits) if n > 0}
    assert reply["best"] == max((n, t) for t, n in zip(legal, visits))[1]  # most visits, ties to the greater tile
    assert sum(reply["values"]) == pytest.approx(1.0, abs=1e-4)
    # The principal variation plays on legally from the position.
    assert reply["pv"][0] == reply["best"]
    line = game.copy()
    for tile in reply["pv"]:
        line.apply(tile)


def test_every_reply_holds_the_position_as_the_rules_reach_it():
    requests = [
        {"id": 0},
        {"id": "a", "moves": random_prefix(7, 6, 1), "sims": 17},
        {"id": [2], "moves": random_prefix(5, 9, 2), "dim": 5, "sims": 1},
        {"id": 3, "moves": random_prefix(9, 30, 3), "dim": 9, "sims": 64},
        {"id": 4, "moves": random_prefix(7, 40, 4), "sims": 300},
        {"id": 5, "moves": random_prefix(5, 400, 5), "dim": 5},  # to the end of the game
    ]
    replies = analyse(NETS, requests, dim=7, threads=2, games=2)
    for reply, request in zip(replies, requests, strict=True):
        check_reply(reply, request)


def test_the_answer_is_the_first_move_of_a_game_searched_the_same_way():
    """A game started at the position, without noise and sampling, searches
    its first move as the analysis does: the same visits, root values and
    move."""
    prefix = random_prefix(9, 11, 6)
    config = GameConfig(dim=9, sims_per_move=40, sample_moves=0, exploration_fraction=0.0)
    game = play(SelfPlayBatch(config, games=1, total=1, seed=0, starts=[Start(prefix)]))[0]
    m, lo, hi = len(prefix), game["policy_offsets"][len(prefix)], game["policy_offsets"][len(prefix) + 1]
    (reply,) = analyse(NETS[9], [{"moves": prefix, "dim": 9, "sims": 40}])
    shares = {t: p for t, p in zip(game["policy_tiles"][lo:hi].tolist(), game["policy_probs"][lo:hi].tolist()) if p}
    assert {int(t): n / 40 for t, n in reply["visits"].items() if n} == pytest.approx(shares)
    assert reply["values"] == pytest.approx(game["root_values"][m].tolist(), abs=1e-6)
    assert reply["best"] == game["moves"][m, 1]


def test_the_same_request_gets_the_same_answer_wherever_it_is_asked():
    request = {"id": 1, "moves": random_prefix(7, 8, 7), "sims": 50, "seed": 3}
    others = [{"id": k, "moves": random_prefix(7, k, k)} for k in range(2, 6)]
    for noise in (False, True):
        alone = analyse(NETS, [request], noise=noise, dim=7)
        crowd = analyse(NETS, others[:2] + [request] + others[2:], noise=noise, threads=3, games=2, dim=7)
        assert crowd[2] == alone[0]
        check_reply(alone[0], dict(request, dim=7))  # the priors are the network's, noise or not
        reseeded = analyse(NETS, [dict(request, seed=4)], noise=noise, dim=7)
        # Without noise nothing is drawn; with it the seed is the request's.
        assert (reseeded[0]["visits"] == alone[0]["visits"]) == (not noise)


def test_the_gumbel_root_answers_too():
    config = GameConfig(gumbel=True, gumbel_m=4)
    request = {"moves": random_prefix(7, 3, 8), "sims": 24, "dim": 7}
    plain = analyse(NETS, [request, dict(request, seed=9)], config=config)
    assert plain[0] == plain[1]  # no draw without noise
    assert sum(plain[0]["visits"].values()) == 24 and plain[0]["best"] in plain[0]["legal"]
    noisy = [analyse(NETS, [dict(request, seed=s)], config=config, noise=True)[0]["visits"] for s in range(6)]
    assert len({json.dumps(v) for v in noisy}) > 1


BAD = [
    ("not an object", "a request must be an object"),
    ({"id": 1, "mvoes": []}, "unknown field 'mvoes'"),
    ({"id": 1, "dim": 3}, "dim must be from 4 to 20"),
    ({"id": 1, "dim": 7.0}, "dim must be an integer"),
    ({"id": 1, "sims": 0}, "sims must be from 1"),
    ({"id": 1, "sims": True}, "sims must be an integer"),
    ({"id": 1, "seed": -1}, "seed must be from 0"),
    ({"id": 1, "moves": "0 1"}, "moves must be a list"),
    ({"id": 1, "moves": [0, [1]]}, "move 1: a move is a tile or a (player, tile) pair"),
    ({"id": 1, "moves": [0, 1, 2, 3, 4, 7]}, "move 5: Invalid move - Player 1, Tile 7"),
    ({"id": 1, "dim": 6}, "no network for boards of side 6"),
]


def test_a_bad_request_is_answered_with_its_error_and_the_others_are_searched():
    good = {"id": "g", "moves": [0], "sims": 8}
    requests = [good] + [bad for bad, _ in BAD] + [good]
    replies = analyse(NETS, requests, dim=7)
    assert replies[0] == replies[-1] and "error" not in replies[0]
    check_reply(replies[0], good)
    for reply, (request, message) in zip(replies[1:-1], BAD, strict=True):
        assert set(reply) == {"id", "error"} and message in reply["error"], reply
        assert reply["id"] == (request.get("id") if isinstance(request, dict) else None)


def test_pairs_ask_for_the_same_position_as_tiles():
    tiles = random_prefix(7, 10, 9)
    game, pairs = Game(7), []
    for t in tiles:
        pairs.append([game.player, t])
        game.apply(t)
    a, b = analyse(NETS, [{"moves": tiles}, {"moves": pairs}], dim=7, sims=30)
    assert a == b and not math.isnan(a["values"][0])


def test_analysis_needs_no_torch():
    """The play page imports it in a process that may have no torch."""
    code = ("import sys; sys.modules['torch'] = None\n"
            "from vantri.engine.analysis import analyse\n"
            "from vantri.nets.networks import HeuristicNetwork\n"
            "print(analyse(HeuristicNetwork(5), [{'dim': 5, 'sims': 4}])[0]['sims'])")  # fmt: skip
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout.strip() == "4", done.stderr
