"""The commands with the training loop's networks: a checkpoint plays on
the side it was trained on, a run folder stands for its best network,
``evaluate --sims`` searches on every seat as the loop's matches do, and
``show`` on a checkpoint says what to do with it."""

import json

import pytest

torch = pytest.importorskip("torch")

from vantri.cli import main as cli  # noqa: E402
from vantri.nets.networks import HeuristicNetwork  # noqa: E402
from vantri.records import load_records  # noqa: E402
from vantri.nets.torch.checkpoint import save_checkpoint  # noqa: E402
from vantri.nets.torch.model import PolicyValueNet  # noqa: E402

pytestmark = pytest.mark.torch

#: Rows each counting network was asked about, by name.
ROWS: dict[str, int] = {}


def counting(dim):
    """The heuristic network, counting the positions it evaluates."""
    inner = HeuristicNetwork(dim)

    def network(planes):
        ROWS["counting"] = ROWS.get("counting", 0) + len(planes)
        return inner(planes)

    return network


def _checkpoint(path, dim):
    torch.manual_seed(0)
    save_checkpoint(PolicyValueNet(8, 1), path, **({} if dim is None else {"dim": dim}))
    return str(path)


def _evaluate(capsys, tmp_path, *args):
    out = tmp_path / "r.json"
    status = cli.main(["evaluate", *map(str, args), "--games", "4", "--quiet", "--json", str(out), "--seed", "1"])
    captured = capsys.readouterr()
    assert status == 0, captured.err
    return json.loads(out.read_text()), captured


@pytest.mark.parametrize("trained,asked,played,note", [
    (7, None, 7, False),  # the side it was trained on
    (7, 9, 9, True),  # another side when asked, with a line saying so
    (7, 7, 7, False),
    (None, None, 20, False),  # a checkpoint that does not say: the default side
])  # fmt: skip
def test_evaluate_and_selfplay_default_to_the_checkpoints_side(tmp_path, capsys, trained, asked, played, note):
    net = _checkpoint(tmp_path / "net.pt", trained)
    dim = [] if asked is None else ["--dim", asked]
    result, captured = _evaluate(capsys, tmp_path, "--network", net, *dim)
    assert result["dim"] == played
    assert ("playing on side" in captured.err) == note
    out = tmp_path / "records"
    assert cli.main(["selfplay", "--network", net, "--games", "1", "--sims", "2", "--procs", "1", "--out", str(out), "--quiet", *map(str, dim)]) == 0
    records = load_records(str(out))
    assert records.dim_of(0) == played
    assert ("playing on side" in capsys.readouterr().err) == note


def _run_folder(tmp_path, first_network, bests):
    run = tmp_path / "run"
    (run / "checkpoints").mkdir(parents=True)
    (run / "config.toml").write_text(f'[game]\ndim = 6\n[selfplay]\nfirst_network = "{first_network}"\n')
    for gen in sorted({0, *bests}):
        _checkpoint(run / "checkpoints" / f"gen-{gen:04d}.pt", 6)
    lines = [json.dumps({"generation": g + 1, "best": b}) for g, b in enumerate(bests)]
    (run / "metrics.jsonl").write_text("".join(line + "\n" for line in lines))
    return run


@pytest.mark.parametrize("first_network,bests,expected", [
    ("heuristic", [], "heuristic"),
    ("heuristic", [0, 0], "heuristic"),  # no candidate promoted yet
    ("heuristic", [0, 2, 2], "gen-0002.pt"),
    ("best", [], "gen-0000.pt"),
    ("best", [1, 1, 3], "gen-0003.pt"),
])  # fmt: skip
def test_a_run_folders_best_is_the_best_after_its_last_generation(tmp_path, first_network, bests, expected):
    from vantri.train.checkpoints import run_best

    best = run_best(str(_run_folder(tmp_path, first_network, bests)))
    assert best.network.endswith(expected) and best.dim == 6


def test_evaluate_run_dir_plays_the_runs_best_on_the_runs_side(tmp_path, capsys):
    run = _run_folder(tmp_path, "best", [1, 2])
    result, captured = _evaluate(capsys, tmp_path, run)
    assert result["dim"] == 6 and result["network"].endswith("gen-0002.pt")
    assert "generation 2" in captured.err
    # a run's best as the opponent
    result, _ = _evaluate(capsys, tmp_path, "--baseline", run)
    assert result["opponent"].endswith("gen-0002.pt") and result["dim"] == 6


def test_evaluate_with_sims_searches_on_every_seat_with_the_seats_rotated(tmp_path, capsys):
    spec = "test_training_networks:counting"
    rows = {}
    for mode in ("greedy", "search"):
        ROWS.clear()
        sims = ["--sims", "8"] if mode == "search" else []
        result, _ = _evaluate(capsys, tmp_path, "--network", "heuristic", "--baseline", spec, "--dim", 6, *sims)
        assert sorted(result["seats"]) == [0, 1, 2, 3] and result["games"] == 4
        rows[mode] = ROWS["counting"]
    # the opponents' seats search too: every move is many evaluations
    assert rows["search"] > 4 * rows["greedy"]


def test_evaluate_with_sims_against_random_players_says_they_play_greedily(tmp_path, capsys):
    result, captured = _evaluate(capsys, tmp_path, "--sims", 4, "--dim", 6)
    assert result["games"] == 4 and "random players do not search" in captured.err


@pytest.mark.parametrize("dim,shown", [(9, "(trained on side 9)"), (None, "checkpoint, not")])
def test_show_on_a_checkpoint_says_to_use_it_as_the_network(tmp_path, capsys, dim, shown):
    net = _checkpoint(tmp_path / "net.pt", dim)
    assert cli.main(["show", net]) == cli.EXIT_USAGE
    err = capsys.readouterr().err
    assert shown in err and f"--network {net}" in err and "missing" not in err
