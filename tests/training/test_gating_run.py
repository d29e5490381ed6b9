"""The gating match and the reference matches inside the training loop:
the match against the best stops where its sequential test decides, keeps
the records of exactly the games it counts, whatever the size of its
waves; the references run on their cadence and say when they did not."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from vantri import train as training  # noqa: E402
from vantri.records import load_records  # noqa: E402
from vantri.train.matches import play_matches  # noqa: E402

pytestmark = pytest.mark.torch

from test_training_run import TINY, _metrics, _run  # noqa: E402


@pytest.fixture(scope="module")
def gated(tmp_path_factory):
    """An untrained candidate's gating match against the heuristic network
    (the best player), greedy on side 9, with its games in waves of two
    sizes and all at once."""
    out = {}
    for batch in (0, 16, 40):
        run_dir = tmp_path_factory.mktemp(f"gated{batch}")
        config = training.resolve_config("small", None, TINY + ["game.dim=9", "eval.search=no", "eval.opening_moves=2", "eval.best_games=160",
                                                                 f"eval.best_batch={batch}"], 3)  # fmt: skip
        run = training.Run(str(run_dir), config, quiet=True)
        try:
            torch.manual_seed(0)
            candidate = run.checkpoints.new_model().eval()
            evaluation, result, decision = play_matches(run.matches, 1, candidate, None, references=False)
        finally:
            run.close()
        out[batch] = run_dir, evaluation, result, decision
    return out


def test_the_gating_match_stops_once_decided_and_keeps_the_games_it_counts(gated):
    run_dir, evaluation, result, decision = gated[16]
    best = evaluation["best"]
    assert decision == best["sprt"]["decision"] == "reject"  # an untrained network against the heuristic
    assert best["games"] == best["sprt"]["games"] == result.games < 160 and best["sprt"]["played"] >= best["games"]
    assert best["opponent"] == "heuristic" and evaluation["references"] is False
    assert evaluation["random"] is None and evaluation["heuristic"] is None
    records = load_records(str(run_dir / "eval" / "gen-0001" / "heuristic"))
    assert sorted(records.game_ids.tolist()) == list(range(best["games"]))
    shares = records.payoffs[np.arange(len(records)), records.game_ids % 4]
    assert shares.mean() == pytest.approx(best["share"], abs=1e-5)
    assert not training.should_promote(result, "sprt", 0.25, decision)


def test_the_gating_decision_does_not_depend_on_how_the_games_are_started(gated):
    """All at once or in waves of any size: the same decision on the same
    games, and the same records."""
    _, first, result, _ = gated[0]
    for batch in (16, 40):
        run_dir, evaluation, other, _ = gated[batch]
        assert evaluation["best"] | {"sprt": None} == first["best"] | {"sprt": None}
        assert {k: v for k, v in evaluation["best"]["sprt"].items() if k != "played"} == {
            k: v for k, v in first["best"]["sprt"].items() if k != "played"}  # fmt: skip
        assert other.shares == result.shares and other.numbers == result.numbers


@pytest.mark.parametrize("rule, decision, share, promoted", [
    ("sprt", "accept", 0.2, True), ("sprt", "reject", 0.9, False),  # the test decides, whatever the share
    ("sprt", "cap", 0.9, True), ("sprt", "cap", 0.26, False),  # at its cap, the threshold rule over the games played
    ("threshold", None, 0.9, True), ("always", "reject", 0.0, True),
])  # fmt: skip
def test_promotion_follows_the_test_and_at_its_cap_the_threshold(rule, decision, share, promoted):
    from vantri.eval.arena import ArenaResult

    result = ArenaResult("search", [share] * 200, [k % 4 for k in range(200)], 0, list(range(200)))
    assert training.should_promote(result, rule, 0.25, decision) is promoted


@pytest.mark.parametrize("generations, every, due", [(6, 2, [1, 3, 5, 6]), (5, 1, [1, 2, 3, 4, 5]), (3, 5, [1, 3]), (1, 5, [1])])
def test_the_references_are_due_on_their_cadence_and_the_last_generation(generations, every, due):
    assert [g for g in range(1, generations + 1) if training.references_due(g, generations, every)] == due


def test_generations_without_references_say_so_and_a_resumed_run_keeps_the_cadence(tmp_path):
    run_dir = tmp_path / "run"
    cadence = ["eval.reference_every=5", "promotion.rule=always"]
    assert _run(run_dir, 3, *cadence).status == "complete"
    metrics = _metrics(run_dir)
    assert [m["eval"]["references"] for m in metrics] == [True, False, True]  # the first, then the last of the run
    skipped = metrics[1]["eval"]
    assert skipped["random"] is None and skipped["heuristic"] is None and skipped["best"]["games"] == 4
    scalars = training.tensorboard_scalars(metrics[1])
    assert "eval/best/share" in scalars and not any(k.startswith(("eval/random", "eval/heuristic")) for k in scalars)
    assert not (run_dir / "eval" / "gen-0002" / "random").exists()
    assert "generation 2: 8 games" in (run_dir / "train.log").read_text().split("references not due")[0].splitlines()[-1]
    for stage in ("selfplay", "training", "gating", "writing"):
        assert metrics[1]["stages"][stage]["seconds"] > 0 and 0 <= metrics[1]["stages"][stage]["machine"] <= 1
    assert "references" not in metrics[1]["stages"] and metrics[2]["stages"]["references"]["seconds"] > 0
    training.curve_figure(metrics)  # draws with the missing points
    # Continued to a fourth generation, the new last one plays them; the
    # completed lines stay as they were.
    assert _run(run_dir, 4, *cadence).status == "complete"
    again = _metrics(run_dir)
    assert again[:3] == metrics and again[3]["eval"]["references"] is True and again[3]["eval"]["random"]["games"] == 8
