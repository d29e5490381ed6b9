"""Small things of the trainer's day: a mistyped option names the one
meant, the curve tells its lines apart without covering them, and the
TensorBoard scalars mirror metrics.jsonl."""

import json
import math

import numpy as np
import pytest

from vantri import training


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
