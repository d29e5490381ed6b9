"""``vantri ladder`` on a tiny run folder where one later checkpoint has
been replaced by a network with random weights."""

import hashlib
import json
import os

import pytest

torch = pytest.importorskip("torch")

from vantri.train.ladder import HEURISTIC, RANDOM, run_ladder  # noqa: E402

pytestmark = pytest.mark.torch

TINY = [
    "game.dim=6", "game.sims_per_move=8", "game.sample_moves=4",
    "network.channels=8", "network.blocks=1",
    "selfplay.games=32", "selfplay.parallel=8", "selfplay.threads=1", "selfplay.games_per_chunk=8", "selfplay.procs=2",
    "inference.threads=1", "train.threads=1", "train.steps=120", "train.batch_size=32", "train.window_games=48",
    "train.validation_share=0.25",
    "eval.random_games=0", "eval.heuristic_games=0", "eval.best_games=4", "eval.sims_per_move=4", "eval.parallel=8",
    "promotion.rule=always", "run.generations=4",
]  # fmt: skip
# The predictions are checked against each pairing's 95 % interval: with 15
# pairings some seeds of the games leave one of them just outside.
LADDER = dict(every=1, games=48, sims=16, span=1, procs=3, slots=16, seed=3)
REPLACED = 3


def _outside_ladder(run_dir):
    """Every file of the run folder but the ladder's, with its content's hash."""
    out = {}
    for folder, subfolders, files in os.walk(run_dir):
        if os.path.relpath(folder, run_dir).split(os.sep)[0] == "ladder":
            continue
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, run_dir)] = hashlib.sha256(f.read()).hexdigest()
    return out


@pytest.fixture(scope="module")
def ladders(tmp_path_factory):
    """A tiny run's ladder; then its generation 3 replaced by a network of
    random weights and the ladder called again, and once more."""
    from vantri import train as training
    from vantri.files import write_hashed
    from vantri.nets.torch.checkpoint import checkpoint_bytes
    from vantri.nets.torch.model import model_from_config
    from vantri.train.settings import stored_config

    run_dir = tmp_path_factory.mktemp("ladder") / "run"
    training.run(str(run_dir), overrides=TINY, seed=5, quiet=True)
    first = run_ladder(str(run_dir), plot=False, **LADDER)
    config = stored_config(str(run_dir / "config.toml"))
    torch.manual_seed(99)
    model = model_from_config(config["network"]).eval()
    write_hashed(str(run_dir / "checkpoints" / f"gen-{REPLACED:04d}.pt"), checkpoint_bytes(model, generation=REPLACED, dim=6))
    before = _outside_ladder(run_dir)
    second = run_ladder(str(run_dir), **LADDER)
    third = run_ladder(str(run_dir), **LADDER)
    return run_dir, first, second, third, before


def _elo(result, name):
    return next(result.fit.elo[p.key] for p in result.players if p.name == name)


def test_a_checkpoint_of_random_weights_ranks_below_its_neighbours_and_the_heuristic_above_random(ladders):
    _, _, second, _, _ = ladders
    replaced = _elo(second, f"gen-{REPLACED:04d}")
    assert replaced < _elo(second, f"gen-{REPLACED - 1:04d}") and replaced < _elo(second, f"gen-{REPLACED + 1:04d}")
    assert _elo(second, "heuristic") > _elo(second, "random") == 0.0


def test_every_pairings_predicted_share_lies_within_its_observed_interval(ladders):
    _, first, second, _, _ = ladders
    for result in (first, second):
        assert len(result.pairings) == 1 + 5 * 2 + 4  # heuristic-random; each generation vs both and its predecessor
        for m in result.pairings:
            assert m["games"] == 48
            assert m["ci95"][0] <= m["predicted"] <= m["ci95"][1], m


def test_a_later_call_plays_only_the_new_games_and_writes_only_its_folder(ladders):
    run_dir, first, second, third, before = ladders
    assert first.played == 15 * 48
    # the replaced checkpoint is a new player: its three pairings and its
    # successor's match against it, nothing else
    assert second.played == 4 * 48
    assert third.played == 0 and third.fit.elo == second.fit.elo and third.pairings == second.pairings
    assert _outside_ladder(run_dir) == before
    saved = json.loads((run_dir / "ladder" / "ratings.json").read_text())
    assert [p["elo"] for p in saved["players"]] == [round(third.fit.elo[p.key], 1) for p in third.players]
    assert (run_dir / "ladder" / "ladder.png").stat().st_size > 0
    assert not [n for _, _, files in os.walk(run_dir / "ladder") for n in files if ".tmp" in n]


def test_the_command_prints_the_stored_ratings_without_playing(ladders, capsys):
    from vantri.cli.main import main

    run_dir, _, _, third, _ = ladders
    assert main(["ladder", str(run_dir), "--every", "1", "--games", "48", "--sims", "16", "--span", "1", "--seed", "3", "--quiet"]) == 0
    out = capsys.readouterr().out
    assert "0 games played now" in out
    top = max(third.players, key=lambda p: third.fit.elo[p.key])
    assert out.splitlines()[1].split()[:2] == ["1", top.name]
    assert HEURISTIC in out and RANDOM in out
