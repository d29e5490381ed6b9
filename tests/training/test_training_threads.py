"""train.threads = 0 on a shared machine: the count is timed once when the
run begins, kept in threads.json, and every resume trains with it, so that
a run's networks do not depend on how loaded the machine was at each
resume."""

import json

import pytest

torch = pytest.importorskip("torch")

from test_training_run import TINY, _run  # noqa: E402

from vantri.train import optimise as threads  # noqa: E402
from vantri.train.folder import RunFolder  # noqa: E402
from vantri.train.optimise import make_optimiser, training_step  # noqa: E402
from vantri.train.settings import resolve_config  # noqa: E402

pytestmark = pytest.mark.torch

AUTO = "train.threads=0"


@pytest.mark.parametrize("timings, chosen", [
    ({1: 0.040, 2: 0.060, 4: 1.100}, 1),  # shared cores: more threads wait on busy ones
    ({1: 0.100, 2: 0.052, 4: 0.050}, 2),  # the fewest within a tenth of the fastest
    ({1: 0.100, 2: 0.060, 4: 0.030}, 4),  # an idle machine: all of them
])  # fmt: skip
def test_the_fastest_count_is_chosen_and_kept(tmp_path, monkeypatch, timings, chosen):
    folder = RunFolder(str(tmp_path), resolve_config("small", overrides=TINY + [AUTO], seed=1), quiet=True)
    try:
        monkeypatch.setattr(threads, "time_training_steps", lambda *args: timings)
        assert threads.training_threads(folder, make_optimiser, training_step) == chosen
        assert json.loads((tmp_path / "threads.json").read_text())["train"] == chosen
        monkeypatch.setattr(threads, "time_training_steps", lambda *args: pytest.fail("timed again"))
        assert threads.training_threads(folder, make_optimiser, training_step) == chosen
    finally:
        folder.close()


def test_the_timing_touches_no_random_stream_and_gives_torchs_threads_back(tmp_path):
    folder = RunFolder(str(tmp_path), resolve_config("small", overrides=TINY + [AUTO], seed=1), quiet=True)
    try:
        torch.manual_seed(5)
        expected = torch.rand(3)
        torch.manual_seed(5)
        count = torch.get_num_threads()
        timings = threads.time_training_steps(folder, make_optimiser, training_step, rounds=1, steps=1)
        assert torch.equal(torch.rand(3), expected) and torch.get_num_threads() == count
        assert 1 in timings and all(t > 0 for t in timings.values())
    finally:
        folder.close()


def _weights(run_dir, gen):
    return torch.load(run_dir / "checkpoints" / f"gen-{gen:04d}.pt", weights_only=True)["state_dict"]


@pytest.mark.timeout(300)
def test_a_resume_trains_with_the_count_chosen_when_the_run_began(tmp_path):
    auto = tmp_path / "auto"
    assert _run(auto, 1, AUTO).status == "complete"
    chosen = json.loads((auto / "threads.json").read_text())["train"]
    assert "train.threads = 0: a training step took" in (auto / "train.log").read_text()
    assert _run(auto, 2, AUTO).status == "complete"
    log = (auto / "train.log").read_text()
    assert log.count("a training step took") == 1 and f"training on {chosen} thread(s), as timed when the run began" in log
    # The same seed, configuration and thread count: the same networks.
    fixed = tmp_path / "fixed"
    assert _run(fixed, 2, f"train.threads={chosen}").status == "complete"
    for gen in (1, 2):
        a, b = _weights(auto, gen), _weights(fixed, gen)
        assert a.keys() == b.keys() and all(torch.equal(a[k], b[k]) for k in a)
