"""Small things of the trainer's day: a mistyped option names the one
meant, and the curve tells its lines apart without covering them."""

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
