"""The ownership head: its targets are each cell's holder when the game
ended, seen from the player to move; a run trains it, reports its loss and
resumes with it; what plays gives (policy, value) as the network without
the head; and the head is refused without a score head."""

import math

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from test_training_run import _metrics, _run  # noqa: E402

from vantri import Game  # noqa: E402
from vantri import train as training  # noqa: E402
from vantri.nets.torch.checkpoint import load_checkpoint  # noqa: E402
from vantri.nets.torch.model import OwnedPolicyValueScoreNet, PolicyValueScoreNet  # noqa: E402
from vantri.nets.torch.checkpoint import TorchNetwork  # noqa: E402
from vantri.records import load_records, training_arrays  # noqa: E402
from vantri.train.window import ownership_targets  # noqa: E402

pytestmark = pytest.mark.torch


@pytest.fixture(scope="module")
def owned(tmp_path_factory):
    """Two generations of a tiny run with the ownership head, the second
    a resume."""
    run_dir = tmp_path_factory.mktemp("owned") / "run"
    assert _run(run_dir, 1, "network.ownership_head=8").status == "complete"
    assert _run(run_dir, 2).status == "complete"
    return run_dir


def test_the_targets_are_the_final_board_from_the_player_to_move(owned):
    records = load_records(str(owned / "records" / "gen-0001"))
    games = list(range(len(records)))
    dim = 6
    targets = ownership_targets(records, games, dim)
    x, _, _ = training_arrays(records, games=games)
    assert targets.dtype == np.int8 and targets.shape == (len(x), dim * dim)
    row = 0
    for g in games:
        moves = records.game_moves(g)
        final = Game.from_moves(moves, dim=dim)
        # the rules' own board at the end: plane k is the player k seats after the one to move
        planes = final.planes()[:4].reshape(4, -1)
        holder = np.full(dim * dim, -1)
        for k in range(4):
            holder[planes[k]] = (final.player + k) % 4
        for player, _ in moves:
            want = np.where(holder < 0, 4, (holder - player) % 4)
            assert np.array_equal(targets[row], want)
            row += 1
    assert row == len(targets)
    # a position's own cells are its mover's (0) in its target, as in its planes
    assert (targets[x[:, 0].reshape(len(x), -1)] == 0).all()


def test_a_run_trains_the_head_reports_its_loss_and_resumes_with_it(owned):
    first, second = _metrics(owned)
    for entry in (first, second):
        train = entry["train"]
        assert train["ownership_weight"] == 1.0
        # five classes: a uniform guess is ln 5
        assert all(math.isfinite(train[k]) and 0 < train[k] < 2 * math.log(5) for k in ("train_ownership", "val_ownership"))
    assert "ownership" in next(t for t in (owned / "train.log").read_text().splitlines() if "generation 2: 8 games" in t)
    model = load_checkpoint(str(owned / "checkpoints" / "gen-0002.pt"))
    assert type(model) is OwnedPolicyValueScoreNet and model.ownership_head == 8


def test_what_plays_gives_policy_and_value_as_the_network_without_the_head():
    torch.manual_seed(3)
    owned = OwnedPolicyValueScoreNet(8, 1, 16, 4).eval()
    plain = PolicyValueScoreNet(8, 1, 16).eval()
    plain.load_state_dict({k: v for k, v in owned.state_dict().items() if not k.startswith("ownership_")})
    game = Game(9)
    game.apply(game.legal_tiles()[0])
    x = np.stack([Game(9).planes(), game.planes()])
    want_p, want_v = TorchNetwork(plain)(x)
    got_p, got_v = TorchNetwork(owned)(x)
    assert np.array_equal(got_p, want_p) and np.array_equal(got_v, want_v)
    with torch.no_grad():
        *_, owner = owned.with_ownership(torch.from_numpy(x).float())
    assert owner.shape == (2, 5, 81)


def test_the_head_needs_a_score_head():
    with pytest.raises(training.TrainingError, match="network.ownership_head needs a score head"):
        training.resolve_config("small", overrides=["network.ownership_head=8", "network.score_head=0"])
