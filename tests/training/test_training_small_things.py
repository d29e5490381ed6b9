"""Small things of the trainer's day: a mistyped option names the one
meant, and the curve tells its lines apart without covering them."""

import numpy as np
import pytest

from vantri import train as training


@pytest.mark.parametrize("override,meant", [
    ("train.step=5", "did you mean train.steps?"),
    ("eval.sim_per_move=3", "did you mean eval.sims_per_move"),
    ("train.sims_per_move=3", "game.sims_per_move or eval.sims_per_move"),  # the key of another section
    ("trian.steps=5", "did you mean train.steps?"),  # a mistyped section, its key known
    ("trian.nosuch=5", "did you mean [train]"),
    ("train.zzzzzz=1", None),  # nothing close: no guess
])  # fmt: skip
def test_an_unknown_option_or_section_names_the_close_ones(override, meant):
    with pytest.raises(training.TrainingError) as err:
        training.resolve_config("small", overrides=[override])
    text = str(err.value)
    assert "--print-config" in text
    assert (meant in text) if meant else "did you mean" not in text


def test_a_config_file_with_a_mistyped_section_names_the_one_meant(tmp_path):
    path = tmp_path / "c.toml"
    path.write_text("[selfply]\ngames = 4\n")
    with pytest.raises(training.TrainingError, match=r"c.toml: unknown section \[selfply\]; did you mean selfplay.games\?"):
        training.resolve_config("small", str(path))


def _entry(gen, heuristic, best, loss):
    def match(share):
        return {"mode": "search", "games": 40, "share": share, "ci95": [share - 0.1, share + 0.1], "by_seat": [share] * 4, "failed": 0}

    shared = match(heuristic)
    return {
        "generation": gen,
        "eval": {"random": match(0.6), "heuristic": shared, "best": shared if best is None else match(best)},
        "train": {"train_policy": loss, "val_policy": loss + 0.1, "train_value": 1.2, "val_value": 1.3},
    }


@pytest.fixture
def curve():
    # the heuristic holds the best seat for two generations, then a candidate is promoted
    metrics = [_entry(1, 0.3, None, 3.0), _entry(2, 0.35, None, 2.8), _entry(3, 0.4, 0.3, 2.7)]
    fig = training.curve_figure(metrics)
    fig.canvas.draw()
    return fig


def test_the_curve_has_whole_generations_and_legends_that_cover_no_line(curve):
    renderer = curve.canvas.get_renderer()
    for ax in curve.axes:
        assert all(float(t).is_integer() for t in ax.get_xticks())
        legend = ax.get_legend()
        assert not legend.get_window_extent(renderer).overlaps(ax.get_window_extent(renderer))


def test_the_curve_tells_heuristic_and_best_apart_while_they_are_one_match(curve):
    ax = curve.axes[0]
    lines = {line.get_label(): line for line in ax.get_lines() if not line.get_label().startswith("_")}
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    best = next(t for t in labels if t.startswith("vs 3 best"))
    assert "generations 1-2: the same match as vs heuristic" in best
    containers = {c.get_label(): c for c in ax.containers}
    h, b = containers[next(t for t in labels if t.startswith("vs 3 heuristic"))][0], containers[best][0]
    assert (h.get_marker(), h.get_linestyle()) != (b.get_marker(), b.get_linestyle())


def test_the_curve_draws_the_score_losses_on_their_own_axis_where_they_exist():
    # generation 1 from before the score head: no score figures
    metrics = [_entry(1, 0.3, None, 3.0), _entry(2, 0.35, None, 2.8), _entry(3, 0.4, 0.3, 2.7)]
    for m, (train, val) in zip(metrics[1:], [(0.05, 0.06), (0.04, 0.05)]):
        m["train"].update(train_score=train, val_score=val)
    fig = training.curve_figure(metrics)
    fig.canvas.draw()
    losses, scores = fig.axes[1], fig.axes[2]
    lines = {line.get_label(): line for line in scores.get_lines()}
    assert set(lines) == {"score (train, right axis)", "score (validation, right axis)"}
    np.testing.assert_array_equal(lines["score (validation, right axis)"].get_ydata(), [np.nan, 0.06, 0.05])
    legend = losses.get_legend()
    assert set(lines) <= {t.get_text() for t in legend.get_texts()}
    renderer = fig.canvas.get_renderer()
    assert not legend.get_window_extent(renderer).overlaps(scores.get_window_extent(renderer))
    assert all(float(t).is_integer() for t in scores.get_xticks())


@pytest.mark.parametrize("flags, marked", [
    ([False, True, False, True], [2, 4]),
    ([False, False, False, False], []),
    # lines from before the flag: promoted when the line names its own generation the best
    ([None, None, None, None], [2, 3]),
])  # fmt: skip
def test_the_curve_marks_the_generations_whose_candidate_was_promoted(flags, marked):
    from matplotlib.lines import Line2D

    from vantri.train.folder import promotions

    metrics = [_entry(g, 0.3, 0.3, 3.0) for g in (1, 2, 3, 4)]
    for m, flag, best in zip(metrics, flags, (0, 2, 3, 3)):
        m["best"] = best
        if flag is not None:
            m["promoted"] = flag
    assert promotions(metrics) == marked
    fig = training.curve_figure(metrics)
    shares, losses = fig.axes[:2]
    marks = [line for line in shares.get_lines() if line.get_gid() == "promotions"]
    assert [list(line.get_xdata()) for line in marks] == ([marked] if marked else [])
    for ax in (shares, losses):  # a vertical line at each, on both plots
        vertical = [line for line in ax.get_lines() if isinstance(line, Line2D) and list(line.get_xdata()) in ([g, g] for g in marked)]
        assert sorted(line.get_xdata()[0] for line in vertical) == marked
    if marked:
        assert any(t.get_text().startswith("promoted") for t in shares.get_legend().get_texts())


def test_stage_clock_pauses_the_outer_stage_and_shares_the_machine_by_cores():
    """A checkpoint written during the training counts as writing, not
    twice; the machine's share is CPU time over wall time x cores."""
    from vantri.train.report import StageClock

    now = {"wall": 0.0, "cpu": 0.0}
    clock = StageClock(4, clock=lambda: now["wall"], cpu=lambda: now["cpu"])

    def spend(wall, cpu):
        now["wall"] += wall
        now["cpu"] += cpu

    with clock.stage("training"):
        spend(10, 20)
        with clock.stage("writing"):
            spend(2, 1)
        spend(10, 20)
    spend(5, 5)  # between stages: counted nowhere
    with clock.stage("gating"):
        spend(4, 16)
    assert clock.figures() == {"training": {"seconds": 20.0, "machine": 0.5}, "gating": {"seconds": 4.0, "machine": 1.0},
                               "writing": {"seconds": 2.0, "machine": 0.125}}  # fmt: skip
    assert clock.text() == "training 20 s (machine 50 %), gating 4.0 s (machine 100 %), writing 2.0 s (machine 12 %); in all 26 s"
    clock.reset()
    assert clock.figures() == {}


@pytest.mark.parametrize("override, message", [
    ("promotion.sprt_h1=0.25", "promotion.sprt_h1 must be above promotion.sprt_h0"),
    ("promotion.sprt_alpha=0.5", "promotion.sprt_alpha must be above 0 to below 0.5"),
    ("eval.reference_every=0", "eval.reference_every must be at least 1"),
    ("promotion.rule=sprtt", "promotion.rule must be one of sprt, threshold, always"),
])  # fmt: skip
def test_the_gating_options_are_checked(override, message):
    with pytest.raises(training.TrainingError, match=message):
        training.resolve_config("small", overrides=[override])
