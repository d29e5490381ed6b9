"""Input encoding 2, the pieces each player has laid: a run trains and
resumes a network that reads them, its files record the encoding, the
games pick the encoding their networks take, a network of encoding 1 plays
on encoding 2's rows as on its own, and what cannot work is one clear
line."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from test_training_run import TINY, _metrics  # noqa: E402

from vantri import Game  # noqa: E402
from vantri.cli import main as cli  # noqa: E402
from vantri import train as training  # noqa: E402
from vantri.config import HAND_PLANE  # noqa: E402
from vantri.errors import NetworkError  # noqa: E402
from vantri.nets.backend import OnnxNetwork  # noqa: E402
from vantri.nets.torch.checkpoint import load_checkpoint  # noqa: E402
from vantri.nets.torch.model import HandPolicyValueScoreNet, PolicyValueScoreNet  # noqa: E402
from vantri.nets.torch.checkpoint import TorchNetwork  # noqa: E402

pytestmark = pytest.mark.torch

SEVEN = [o for o in TINY if not o.startswith("game.dim")] + ["game.dim=7", "network.score_head=16"]


@pytest.fixture(scope="module")
def hands(tmp_path_factory):
    """Two generations of a tiny run in encoding 2, the second a resume."""
    run_dir = tmp_path_factory.mktemp("hands") / "run"
    first = training.run(str(run_dir), overrides=SEVEN + ["game.encoding=2", "run.generations=1"], seed=11, quiet=True)
    assert first.status == "complete"
    assert training.run(str(run_dir), overrides=["run.generations=2"], seed=11, quiet=True).status == "complete"
    return run_dir


def late_positions(encoding, count=6):
    game, out = Game(7), []
    while not game.is_terminal() and len(out) < count:
        for _ in range(5):
            if not game.is_terminal():
                game.apply(game.legal_tiles()[0])
        out.append(game.planes(encoding=encoding))
    return np.stack(out)


def test_a_run_trains_and_resumes_a_network_that_reads_the_hands(hands):
    assert [e["generation"] for e in _metrics(hands)] == [1, 2]
    import onnx

    for gen in (1, 2):
        path = hands / "checkpoints" / f"gen-{gen:04d}.pt"
        assert torch.load(path, weights_only=True)["encoding"] == 2
        model = load_checkpoint(path)
        assert type(model) is HandPolicyValueScoreNet
        exported = hands / "checkpoints" / f"gen-{gen:04d}.onnx"
        assert {p.key: p.value for p in onnx.load(str(exported)).metadata_props} == {"vantri.encoding": "2"}
    x = late_positions(2)
    assert x[:, HAND_PLANE:].any()
    want_p, want_v = TorchNetwork(model)(x)
    got_p, got_v = OnnxNetwork(str(exported))(x)
    np.testing.assert_allclose(got_p, want_p, atol=1e-4)
    np.testing.assert_allclose(got_v, want_v, atol=1e-4)
    # the heads read the pieces laid: another hand, another value
    other = x.copy()
    other[:, HAND_PLANE:] = ~other[:, HAND_PLANE:]
    assert not np.allclose(TorchNetwork(model)(other)[1], want_v)


def test_evaluate_plays_a_network_in_the_encoding_it_takes(hands, capsys):
    onnx_file = str(hands / "checkpoints" / "gen-0002.onnx")
    for extra in ([], ["--sims", "4", "--baseline", "heuristic"]):
        status = cli.main(["evaluate", "--network", onnx_file, "--games", "4", "--dim", "7", "--quiet", "--seed", "1", *extra])
        assert status == 0, capsys.readouterr().err
    # the module's games send the board alone
    assert cli.main(["evaluate", "--network", onnx_file, "--games", "4", "--dim", "7", "--quiet", "--seats", "first"]) != 0
    assert "takes input encoding 2 (7 planes), and these games send 5 planes" in capsys.readouterr().err


def test_the_analysis_and_the_viewer_ask_a_network_in_the_encoding_it_takes(hands):
    from vantri.engine.analysis import analyse
    from vantri.web.session import engine_searcher

    network = OnnxNetwork(str(hands / "checkpoints" / "gen-0002.onnx"))
    moves = [int(t) for t in Game(7).legal_tiles()[:1]]
    [reply] = analyse(network, [{"id": 1, "moves": moves, "dim": 7, "sims": 8}])
    assert "error" not in reply and sum(reply["visits"].values()) > 0
    [small] = analyse(network, [{"id": 3, "moves": [], "dim": 6, "sims": 8}])
    assert small["error"] == "encoding (--encoding) 2 needs a board side of at least 7, not 6"
    searcher = engine_searcher(network)
    for sims in (0, 8):
        got = searcher({"id": 2, "moves": moves, "dim": 7, "sims": sims, "seed": 0})
        assert "error" not in got and got["best"] in Game.from_moves([(0, t) for t in moves], dim=7).legal_tiles()


def test_an_encoding_1_network_reads_the_first_planes_and_an_encoding_2_one_needs_them():
    torch.manual_seed(4)
    plain = TorchNetwork(PolicyValueScoreNet(8, 1, 16).eval(), name="plain")
    x = late_positions(2)
    for got, want in zip(plain(x), plain(x[:, :HAND_PLANE])):
        assert np.array_equal(got, want)
    hand = TorchNetwork(HandPolicyValueScoreNet(8, 1, 16).eval(), name="hand")
    with pytest.raises(NetworkError, match=r"^hand takes input encoding 2 \(7 planes\), and these games send 5 planes: "
                                           r"play it on the batched engine with game.encoding = 2$"):
        hand(x[:, :HAND_PLANE])


def test_the_loss_over_the_legal_cells_reads_the_legal_plane_in_either_encoding():
    from vantri.nets.torch.training import losses

    torch.manual_seed(5)
    model = HandPolicyValueScoreNet(8, 1, 16).eval()
    x = torch.from_numpy(late_positions(2)).float()
    pi = x[:, 4].flatten(1) / x[:, 4].flatten(1).sum(1, keepdim=True)  # a target on the legal cells
    z = torch.full((len(x), 4), 0.25)
    legal = losses(model, x, pi, z, legal_only=True)[0]
    with torch.no_grad():
        policy, _ = model(x)
        want = -(pi * torch.log_softmax(policy.masked_fill(x[:, 4].flatten(1) == 0, -torch.inf), 1).nan_to_num(neginf=0.0)).sum(1).mean()
    assert torch.isclose(legal, want, atol=1e-5)


@pytest.mark.parametrize(("overrides", "message"), [
    (["game.dim=6", "game.encoding=2"], r"^configuration: encoding \(--encoding\) 2 needs a board side of at least 7, not 6$"),
    (["game.encoding=3"], r"^configuration: encoding \(--encoding, .*\) must be 1 or 2"),
])  # fmt: skip
def test_an_encoding_the_board_cannot_hold_is_one_configuration_line(overrides, message):
    with pytest.raises(training.TrainingError, match=message):
        training.resolve_config("small", overrides=overrides)
