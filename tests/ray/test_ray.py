"""Self-play and training on a two-node Ray cluster: records that replay,
the games of the in-process batch, games by node, an actor killed in the
middle of a run, and a cluster too small for what is asked."""

import os

import numpy as np
import pytest

if os.environ.get("CI") == "true" and not os.environ.get("VANTRI_UNDER_SANITIZER"):
    import ray  # CI's test environments have the [ray] extra: the tests must run there (the sanitizer's has not)
else:
    # Asked for by one of its modules: with the tests' folder on the path, this
    # folder passes for a package named ray where Ray is not installed.
    pytest.importorskip("ray.cluster_utils", reason="Ray is not installed (pip install '.[ray]')")
    import ray

from conftest import CPUS_PER_NODE, NODES, actor_names, wait_for_free_cpus  # noqa: E402
from pipeline_helpers import run_cli  # noqa: E402
from test_cli import check_games_replay  # noqa: E402

from vantri import SelfPlayBatch  # noqa: E402
from vantri.config import GameConfig  # noqa: E402
from vantri.nets.networks import HeuristicNetwork  # noqa: E402
from vantri.selfplay.executor import GameDone  # noqa: E402
from vantri.selfplay.executors.ray_cluster import RayOptions  # noqa: E402
from vantri.selfplay.games import Replayed  # noqa: E402
from vantri.selfplay.run import EXIT_GAMES_MISSING, EXIT_OK, EXIT_SERVER, note_of, run_selfplay  # noqa: E402
from vantri.records import load_records  # noqa: E402

# Every Ray case of the suite runs on one pytest worker (xdist_group), so
# that a parallel run starts one cluster per module, not one per worker.
pytestmark = [pytest.mark.ray, pytest.mark.timeout(240), pytest.mark.xdist_group("ray")]

CONFIG = GameConfig(dim=6, sims_per_move=8, sample_moves=4)
ACTORS = NODES * CPUS_PER_NODE  # one per core


def local_games(config, seed, indices, slots):
    """The moves of games played in this process by one SelfPlayBatch of
    ``seed``, by their global index."""
    net = HeuristicNetwork(config.dim)
    batch = SelfPlayBatch(config, games=slots, total=len(indices), seed=seed)
    out = {}
    while not batch.done:
        x = batch.positions()
        if len(x):
            p, v = net(x)
            batch.evaluate(np.asarray(p, np.float32), np.asarray(v, np.float32))
        else:
            batch.evaluate(np.zeros((0, config.dim**2), np.float32), np.zeros((0, 4), np.float32))
        for k, (moves, _, _) in batch.finished(with_index=True):
            out[indices[k]] = [tuple(m) for m in moves]
    return out


def recorded_moves(records):
    return {int(records.game_ids[g]): [tuple(m) for m in records.game(g).moves.tolist()] for g in range(len(records))}


def check_counts(summary):
    assert summary.finished + summary.failed + summary.lost + summary.never_played == summary.asked
    assert summary.written == summary.finished == sum(summary.per_node.values())


def test_selfplay_plays_the_in_process_games(cluster, tmp_path):
    games, seed, slots = 12, 5, 2
    wait_for_free_cpus(ray)
    summary = run_selfplay(CONFIG, "heuristic", games, tmp_path, engine="ray", slots=slots, seed=seed, games_per_chunk=5)
    assert summary.status == EXIT_OK, summary.problems()
    check_counts(summary)
    assert summary.finished == games and len(summary.per_node) == NODES
    assert "nodes      2:" in summary.text()
    records = load_records(tmp_path)
    check_games_replay(records, sims=CONFIG.sims_per_move)
    # Each game is set by the run's seed and its number: however the games
    # are spread over the actors, they are those of one in-process batch.
    assert recorded_moves(records) == local_games(CONFIG, seed, list(range(games)), slots)


def test_cli_joins_the_cluster_by_address(cluster, tmp_path):
    out = tmp_path / "records"
    proc = run_cli("selfplay", "--ray", cluster.address, "--ray-cpus", 2, "--games", 4, "--dim", 5, "--sims", 4, "--out", out, timeout=180)
    assert proc.returncode == 0, proc.stderr
    assert "on Ray" in proc.stderr and "nodes      2:" in proc.stdout
    assert len(load_records(out)) == 4


@pytest.mark.parametrize("replays, status", [(3, EXIT_OK), (0, EXIT_GAMES_MISSING)], ids=["played-again", "no-replays-left"])
def test_killed_actor_loses_no_game_while_replays_are_left(cluster, tmp_path, replays, status):
    games = 6 * ACTORS
    wait_for_free_cpus(ray)
    before = set(actor_names(ray))
    notes, killed, replayed = [], [], []

    def on_progress(summary, message):
        if message is None:
            return
        if note_of(message):
            notes.append(note_of(message))
        if isinstance(message, Replayed):
            replayed.append(message)
        if isinstance(message, GameDone) and summary.finished == 2 and not killed:
            # Each actor plays its six games one at a time and reports every
            # 20 ms: another actor has reported its first game under way, and
            # has four or more left, when the second game of the run ends.
            worker = int(message.row["worker_id"])
            victim = next(n for n in actor_names(ray) if n not in before and n.endswith(f"-{(worker + 1) % ACTORS}"))
            ray.kill(ray.get_actor(victim))
            killed.append(victim)

    summary = run_selfplay(CONFIG, "heuristic", games, tmp_path, engine="ray", slots=1, seed=9, on_progress=on_progress,
                           ray=RayOptions(max_replays=replays, step_seconds=0.02))  # fmt: skip
    assert killed and any("was lost" in n for n in notes), notes
    assert summary.status == status, summary.problems()
    check_counts(summary)
    records = load_records(tmp_path)
    check_games_replay(records, sims=CONFIG.sims_per_move)
    if replays:
        assert sorted(records.game_ids.tolist()) == list(range(games))
        assert len(replayed) == 1 and len(replayed[0].games) >= 4
    else:
        assert summary.workers_gone and not replayed
        assert len(set(records.game_ids.tolist())) == len(records) < games


@pytest.mark.parametrize(
    "actors, cpus, message",
    [
        (3, 2, f"the Ray cluster has {NODES * CPUS_PER_NODE} CPUs; 3 actors of 2 cores need 6"),
        (1, 3, f"an actor of 3 cores fits on no node of the Ray cluster (the largest has {CPUS_PER_NODE} CPUs)"),
    ],
    ids=["too-few-cpus", "actor-larger-than-a-node"],
)
def test_too_small_a_cluster_is_one_error_before_any_actor(cluster, tmp_path, actors, cpus, message):
    before = actor_names(ray)
    summary = run_selfplay(CONFIG, "heuristic", 4, tmp_path, engine="ray", ray=RayOptions(actors=actors, cpus=cpus))
    assert summary.status == EXIT_SERVER
    assert summary.problems() == [summary.server_error] and summary.server_error.startswith(message)
    assert summary.finished == 0 and summary.never_played == 4
    assert actor_names(ray) == before


@pytest.mark.torch
def test_train_one_generation_on_ray_plays_the_in_process_games(cluster, tmp_path):
    pytest.importorskip("torch")
    from test_training_run import TINY

    from vantri.train import derive_seed, game_config, resolve_config

    run_dir = tmp_path / "run"
    proc = run_cli("train", run_dir, "--ray", cluster.address, "--ray-actors", 1, "--seed", 11, "--generations", 1,
                   *[a for o in TINY for a in ("--set", o)], timeout=200)  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    log = (run_dir / "train.log").read_text()
    assert "self-play on Ray: 1 actors" in log and "self-play games by node" in log
    records = load_records(str(run_dir / "records" / "gen-0001"))
    assert len(records) == 8 and (run_dir / "metrics.jsonl").read_text().count("\n") == 1
    check_games_replay(records, sims=8)
    # One actor: the seed, and so the games, of one in-process engine (the
    # games of vantri train without Ray, forced moves and playout caps on as
    # there).
    config = game_config(resolve_config("small", overrides=TINY))
    assert config.forced_moves and config.full_search_share < 1
    assert recorded_moves(records) == local_games(config, derive_seed(11, "selfplay", 1), list(range(8)), 8)


@pytest.mark.torch
def test_selfplay_with_a_checkpoint_plays_on_every_actor(cluster, tmp_path):
    torch = pytest.importorskip("torch")
    from vantri.nets.torch.checkpoint import save_checkpoint
    from vantri.nets.torch.model import PolicyValueNet

    torch.manual_seed(3)
    net = tmp_path / "net.pt"
    save_checkpoint(PolicyValueNet(8, 1), net, dim=5)
    wait_for_free_cpus(ray)
    summary = run_selfplay(GameConfig(dim=5, sims_per_move=4), str(net), 8, tmp_path / "rec", engine="ray", slots=2)
    assert summary.status == EXIT_OK, summary.problems()
    assert summary.network == "net.pt" and len(summary.per_node) == NODES
    check_counts(summary)
    check_games_replay(load_records(tmp_path / "rec"), sims=4)
