"""The score head: its targets are the games' final scores seen from the
player to move, its loss enters the total with its weight (none at weight
0), the networks that play give (policy, value) as without it, a run from
before it resumes without it, and its losses are in the metrics line and
the log."""

import math
import re

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from test_training_run import _metrics, _run  # noqa: E402

from vantri import Game  # noqa: E402
from vantri import train as training  # noqa: E402
from vantri.nets.torch.model import PolicyValueNet, PolicyValueScoreNet, model_from_config  # noqa: E402
from vantri.nets.torch.checkpoint import TorchNetwork  # noqa: E402
from vantri.records import load_records, training_arrays  # noqa: E402
from vantri.train.optimise import make_optimiser, score_weight, set_memory_format, training_step  # noqa: E402
from vantri.train.window import score_targets  # noqa: E402

pytestmark = pytest.mark.torch


@pytest.fixture(scope="module")
def scored(tmp_path_factory):
    """One generation of a tiny run with the default score head."""
    run_dir = tmp_path_factory.mktemp("scored") / "run"
    assert _run(run_dir, 1).status == "complete"
    return run_dir


def test_the_targets_are_each_games_final_scores_from_the_player_to_move(scored):
    records = load_records(str(scored / "records" / "gen-0001"))
    games = list(range(len(records)))
    dim = 6
    targets = score_targets(records, games, dim)
    x, _, z = training_arrays(records, games=games)
    assert targets.dtype == np.float32 and targets.shape == (len(x), 4)
    # A score is the squares laid, with the bonus, minus the 89 squares of
    # all of a player's pieces; the target is what was laid over the most
    # a player can lay on side 6, a quarter of its 36 cells.
    laid = targets * 9
    row = 0
    for g in games:
        moves = records.game_moves(g)
        final = Game.from_moves(moves, dim=dim).scores()
        for player, _ in moves:
            assert laid[row] == pytest.approx([final[(player + k) % 4] + 89 for k in range(4)], abs=1e-4)
            row += 1
    assert row == len(targets)
    # The same seat order as the value targets: a sole winner has the top score.
    sole = z.max(1) == 1
    assert sole.any() and (targets[sole].argmax(1) == z[sole].argmax(1)).all()


class _Scored(torch.nn.Module):
    """Heads that are fixed linear maps of the input, the score head too."""

    def __init__(self):
        super().__init__()
        generator = torch.Generator().manual_seed(5)
        self.policy = torch.nn.Parameter(torch.randn(3, 5, generator=generator))
        self.value = torch.nn.Parameter(torch.randn(3, 4, generator=generator))
        self.score = torch.nn.Parameter(torch.randn(3, 4, generator=generator))

    def forward(self, x):
        return x @ self.policy, x @ self.value

    def with_score(self, x):
        return x @ self.policy, x @ self.value, x @ self.score


@pytest.mark.parametrize("weight", [0.0, 0.5, 2.0])
def test_the_score_loss_enters_the_step_with_its_weight(weight):
    generator = torch.Generator().manual_seed(2)
    x = torch.randn(6, 3, generator=generator)
    pi = torch.softmax(torch.randn(6, 5, generator=generator), 1)
    z = torch.softmax(torch.randn(6, 4, generator=generator), 1)
    score = torch.rand(6, 4, generator=generator)
    forced = torch.tensor([False, True, False, False, False, False])
    model = _Scored()
    lp, lv, ls = training.losses(model, x, pi, z, forced, score)
    assert ls.item() == pytest.approx(((x @ model.score - score) ** 2).mean().item())
    alone = training.losses(model, x, pi, z, forced)
    assert len(alone) == 2 and torch.equal(lp, alone[0]) and torch.equal(lv, alone[1])
    (lp + lv + weight * ls).backward()
    want = {name: p.grad.clone() for name, p in model.named_parameters()}
    # plain SGD of rate 1: the step moves each weight by minus its gradient
    before = {name: p.detach().clone() for name, p in model.named_parameters()}
    optimiser = torch.optim.SGD(model.parameters(), lr=1.0)
    got = training_step(model, optimiser, x, pi, z, forced, score, weight)
    assert got == pytest.approx((lp.item(), lv.item(), ls.item()))
    for name, p in model.named_parameters():
        torch.testing.assert_close(before[name] - p.detach(), want[name])
    assert model.score.grad.abs().sum() > 0 if weight else not model.score.grad.any()


def _planes(dim, count, seed=0):
    rng = np.random.default_rng(seed)
    out, game = [], Game(dim)
    while len(out) < count:
        if game.is_terminal():
            game = Game(dim)
        out.append(game.planes())
        legal = game.legal_tiles()
        game.apply(legal[int(rng.integers(len(legal)))])
    return torch.from_numpy(np.stack(out))


def _pair():
    """A network with the score head and one without, the same weights for
    everything they share."""
    torch.manual_seed(4)
    scored = PolicyValueScoreNet(8, 1, 16)
    plain = PolicyValueNet(8, 1)
    plain.load_state_dict({k: v for k, v in scored.state_dict().items() if not k.startswith("score_layers.")})
    return scored, plain


def test_at_weight_0_the_policy_and_value_train_as_without_the_head():
    scored, plain = _pair()
    cfg = dict(training.default_config()["train"], score_weight=0.0)
    assert score_weight(scored, cfg) == 0.0 and score_weight(plain, dict(cfg, score_weight=0.5)) == 0.0
    x = _planes(6, 64)
    generator = torch.Generator().manual_seed(1)
    pi = torch.softmax(torch.randn(64, 36, generator=generator), 1)
    z = torch.softmax(torch.randn(64, 4, generator=generator), 1)
    forced = torch.zeros(64, dtype=torch.bool)
    for model in (scored, plain):
        set_memory_format(model, None, torch.channels_last)
        model.train()
        optimiser = make_optimiser(model, cfg)
        for step in range(4):
            rows = torch.arange(16 * step, 16 * step + 16)
            training_step(model, optimiser, x[rows], pi[rows], z[rows], forced[rows], None, score_weight(model, cfg), torch.channels_last)
    shared = plain.state_dict()
    assert all(torch.equal(scored.state_dict()[k], v) for k, v in shared.items())


def test_what_plays_gives_policy_and_value_as_the_network_without_the_head():
    scored, plain = _pair()
    scored.eval(), plain.eval()
    x = _planes(9, 12)
    want_p, want_v = TorchNetwork(plain)(x.numpy())
    got_p, got_v = TorchNetwork(scored)(x.numpy())
    assert np.array_equal(got_p, want_p) and np.array_equal(got_v, want_v)
    with torch.no_grad():
        p, v, s = scored.with_score(x.float())
    assert torch.equal(p, torch.from_numpy(want_p)) and torch.equal(v, torch.from_numpy(want_v)) and s.shape == (12, 4)
    pytest.importorskip("onnx")
    import onnx

    from vantri.nets.torch.checkpoint import OUTPUTS, onnx_bytes

    graph = onnx.load_from_string(onnx_bytes(scored, 9)).graph
    assert [o.name for o in graph.output] == list(OUTPUTS) == ["policy", "value"]


@pytest.mark.parametrize("table, architecture", [
    ({"channels": 8, "blocks": 1, "score_head": 16}, "PolicyValueScoreNet"),
    ({"channels": 8, "blocks": 1, "score_head": 0}, "PolicyValueNet"),
    ({"channels": 8, "blocks": 1}, "PolicyValueNet"),
])  # fmt: skip
def test_the_network_table_asks_for_the_head_by_its_size(table, architecture):
    assert type(model_from_config(table)).__name__ == architecture


def test_the_metrics_line_and_the_log_have_the_score_losses(scored):
    (entry,) = _metrics(scored)
    train = entry["train"]
    assert train["score_weight"] == training.default_config()["train"]["score_weight"] > 0
    assert all(math.isfinite(train[k]) and train[k] >= 0 for k in ("train_score", "val_score"))
    line = next(t for t in (scored / "train.log").read_text().splitlines() if "generation 1: 8 games" in t)
    assert re.search(rf"loss policy [\d.]+ value [\d.]+ score {train['val_score']:.4f} \(validation\)", line)
    # trained channels last, saved in the default layout: any reader takes it as it is
    state = torch.load(scored / "checkpoints" / "gen-0001.pt", weights_only=True)["state_dict"]
    assert all(t.is_contiguous() for t in state.values())


def test_a_run_from_before_the_head_resumes_without_it(tmp_path):
    """A run folder whose config.toml has no score_head (written before
    there was one) trains on as a network without the head: its
    checkpoints load, nothing is said to have changed, and no score loss
    is reported."""
    run_dir = tmp_path / "run"
    assert _run(run_dir, 1, "network.score_head=0").status == "complete"
    config = run_dir / "config.toml"
    text = config.read_text()
    config.write_text(re.sub(r"# [^\n]*\nscore_head = 0\n", "", text))
    assert "score_head" not in config.read_text()
    assert _run(run_dir, 2).status == "complete"
    _, second = _metrics(run_dir)
    assert second["train"]["val_score"] is None and second["train"]["train_score"] is None and second["train"]["score_weight"] == 0.0
    log = (run_dir / "train.log").read_text()
    line = next(t for t in log.splitlines() if "generation 2: 8 games" in t)
    assert "score_head" not in log and "(validation)" in line and " score " not in line
    assert training.load_toml(str(config))["network"]["score_head"] == 0
    checkpoint = torch.load(run_dir / "checkpoints" / "gen-0002.pt", weights_only=True)
    assert checkpoint["architecture"] == {"class": "PolicyValueNet", "channels": 8, "blocks": 1}
    with pytest.raises(training.TrainingError, match="cannot continue"):
        training.prepare(str(run_dir), overrides=["network.score_head=64"])
