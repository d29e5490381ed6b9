"""A loop that keeps what it trains: the moving average of the weights (what
plays) beside the trained weights (what training goes on from), the policy
loss over the legal cells, and the promotion rule that gates only against
the heuristic network."""

import json
import math

import pytest

torch = pytest.importorskip("torch")

from vantri import train as training  # noqa: E402
from vantri.train.matches import promotion_rule, should_promote  # noqa: E402
from vantri.train.optimise import AVERAGE_WARM, average_rate, update_average  # noqa: E402

pytestmark = pytest.mark.torch

from test_training_run import TINY  # noqa: E402

KEEP = ["selfplay.first_network=best", "train.ema=0.5", "train.parent=newest", "promotion.rule=gate_heuristic", "train.legal_policy=true"]


def _run(run_dir, generations, *extra):
    return training.run(str(run_dir), overrides=TINY + [f"run.generations={generations}", *extra], seed=5, quiet=True)


def _payload(run_dir, gen):
    return torch.load(run_dir / "checkpoints" / f"gen-{gen:04d}.pt", weights_only=True)


class _Tiny(torch.nn.Module):
    def __init__(self, w):
        super().__init__()
        self.w = torch.nn.Parameter(torch.tensor(w))
        self.bn = torch.nn.BatchNorm1d(2)


def test_the_average_moves_floating_state_and_copies_counters():
    average, model = _Tiny([1.0, 3.0]), _Tiny([5.0, -1.0])
    model.bn.running_mean.fill_(2.0)
    model.bn.num_batches_tracked.fill_(7)
    update_average(average, model, 0.75)
    assert average.w.tolist() == [2.0, 2.0]  # 0.75 * 1 + 0.25 * 5, 0.75 * 3 + 0.25 * -1
    assert average.bn.running_mean.tolist() == [0.5, 0.5]
    assert int(average.bn.num_batches_tracked) == 7
    assert model.w.tolist() == [5.0, -1.0]  # the trained weights untouched


@pytest.mark.parametrize("rate, start, steps, near", [
    (0.9995, 0, 60, 1.0),  # a fresh average forgets its random start
    (0.9995, AVERAGE_WARM, 60, 1 - 0.9995**60),  # a checkpoint without the count: the full rate, as before
    (0.5, 0, 60, 1.0),
])
def test_the_first_average_forgets_the_weights_it_starts_from(rate, start, steps, near):
    average, model = _Tiny([0.0, 0.0]), _Tiny([1.0, 1.0])
    for n in range(start, start + steps):
        update_average(average, model, average_rate(rate, n))
    assert average.w.tolist() == pytest.approx([near, near], abs=1e-3)
    assert average_rate(rate, 10**7) == rate


def test_the_policy_loss_over_legal_cells_is_the_softmax_the_search_takes():
    """Cells 0 and 2 legal (the input's last plane): the loss is the cross
    entropy against softmax over those two alone, whatever cell 1's logit,
    and no gradient reaches it."""
    logits = torch.tensor([[0.0, 50.0, math.log(3)]], requires_grad=True)

    class Fixed(torch.nn.Module):
        def forward(self, x):
            return logits, torch.zeros(1, 4)

    x = torch.zeros(1, 5, 1, 3)
    x[0, 4, 0] = torch.tensor([1.0, 0.0, 1.0])
    target = torch.tensor([[0.5, 0.0, 0.5]])
    lp, _ = training.losses(Fixed(), x, target, torch.full((1, 4), 0.25), legal_only=True)
    assert lp.item() == pytest.approx(-(0.5 * math.log(1 / 4) + 0.5 * math.log(3 / 4)), rel=1e-6)
    lp.backward()
    assert logits.grad[0, 1].item() == 0.0
    everywhere, _ = training.losses(Fixed(), x, target, torch.full((1, 4), 0.25))
    assert everywhere.item() > 40  # over every cell the illegal logit dominates


@pytest.mark.parametrize(
    "rule, heuristic_best, decision, promoted",
    [
        ("gate_heuristic", True, "accept", True),
        ("gate_heuristic", True, "reject", False),
        ("gate_heuristic", True, "cap", False),  # the interval's rule on an empty result
        ("gate_heuristic", False, None, True),
        ("sprt", False, "reject", False),
    ],
)
def test_gate_heuristic_tests_only_against_the_heuristic(rule, heuristic_best, decision, promoted):
    config = {"promotion": {"rule": rule}}
    assert should_promote(None, promotion_rule(config, heuristic_best), 0.25, decision) is promoted


def test_the_average_plays_and_the_trained_weights_go_on_training(tmp_path):
    """Each checkpoint's network is the moving average, with the trained
    weights and their optimiser beside it; the next candidate trains on from
    those (its steps counted on), its average from the parent's average.
    Past the heuristic every candidate is promoted, no gating match played.
    Resumed between generations, the same networks."""
    run_dir = tmp_path / "run"
    assert _run(run_dir, 3, *KEEP).status == "complete"
    metrics = [json.loads(line) for line in (run_dir / "metrics.jsonl").read_text().splitlines()]
    assert [m["best"] for m in metrics] == [1, 2, 3]
    assert all(m["promoted"] and "best" not in m["eval"] for m in metrics)
    for gen in (1, 2, 3):
        payload = _payload(run_dir, gen)
        played, trained = payload["state_dict"], payload["info"]["trained_state"]
        assert played.keys() == trained.keys()
        assert any(not torch.equal(played[k], trained[k]) for k in played if played[k].is_floating_point())
        steps = {int(s["step"]) for s in payload["info"]["optimizer"]["state"].values()}
        assert steps == {6 * gen}
        assert payload["info"]["averaged_steps"] == 6 * gen
    assert torch.equal(torch.load(run_dir / "best.pt", weights_only=True)["state_dict"]["stem.0.weight"],
                       _payload(run_dir, 3)["state_dict"]["stem.0.weight"])  # fmt: skip

    other = tmp_path / "other"
    assert _run(other, 1, *KEEP).status == "complete"
    assert _run(other, 3, *KEEP).status == "complete"
    for gen in (1, 2, 3):
        a, b = _payload(run_dir, gen), _payload(other, gen)
        assert all(torch.equal(a["state_dict"][k], b["state_dict"][k]) for k in a["state_dict"])
        assert all(torch.equal(a["info"]["trained_state"][k], b["info"]["trained_state"][k]) for k in a["state_dict"])
