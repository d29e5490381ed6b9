"""Record chunks: the module's result messages to .npz and back, and the
training arrays made from them."""

import glob
import os
import random
import zipfile

import numpy as np
import pytest

from vantri import Game
from vantri.records import FORMAT_VERSION, ChunkWriter, RecordError, load_records, pack_game, training_arrays


def synthetic_message(dim, seed, worker_id=3):
    """A training result message as the module posts it: a random legal game,
    a visit-share list over the legal tiles of every move (in no particular
    order), and the final payoff."""
    rng = random.Random(seed)
    game = Game(dim)
    policies = []
    while not game.is_terminal():
        legal = game.legal_tiles()
        rng.shuffle(legal)
        counts = [rng.randint(0, 5) for _ in legal]
        counts[0] += 1
        total = sum(counts)
        policies.append([(t, c / total) for t, c in zip(legal, counts)])
        game.apply(rng.choice(legal))
    return (worker_id, (game.history, policies, game.payoff()))


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    folder = tmp_path_factory.mktemp("records")
    messages = [synthetic_message(7, seed) for seed in range(5)]
    writer = ChunkWriter(folder, {"dim": 7, "sims_per_move": 3, "network": "test"}, games_per_chunk=2)
    for i, m in enumerate(messages):
        writer.add(100 + i, pack_game(m))
    writer.flush()
    return folder, messages, writer


def test_chunks_hold_the_messages(written):
    folder, messages, writer = written
    assert len(writer.paths) == 3 and writer.games_written == 5
    assert not glob.glob(os.path.join(folder, "*.tmp"))
    records = load_records(folder)
    assert len(records) == 5 and list(records.game_ids) == [100, 101, 102, 103, 104]
    assert records.num_moves == sum(len(m[1][0]) for m in messages)
    for g, (worker_id, (moves, policies, payoff)) in enumerate(messages):
        rec = records.game(g)
        assert rec.dim == 7 and rec.config["network"] == "test"
        assert records.worker_ids[g] == worker_id
        assert rec.moves.tolist() == [list(m) for m in moves]
        assert rec.payoff.tolist() == pytest.approx(payoff)
        for (tiles, probs), policy in zip(rec.policies, policies):
            assert tiles.tolist() == [t for t, _ in policy]
            assert probs.tolist() == pytest.approx([p for _, p in policy], rel=1e-6)


def test_chunks_need_no_pickle(written):
    folder, _, writer = written
    for path in writer.paths:
        with np.load(path, allow_pickle=False) as data:
            assert int(data["format_version"]) == FORMAT_VERSION
            assert all(data[k].dtype.kind != "O" for k in data.files)


def test_training_arrays(written):
    folder, messages, _ = written
    states, policies, values = training_arrays(load_records(folder))
    n = sum(len(m[1][0]) for m in messages)
    assert states.shape == (n, 5, 7, 7) and states.dtype == bool
    assert policies.shape == (n, 49) and values.shape == (n, 4)
    i = 0
    for _, (moves, policy_lists, payoff) in messages:
        game = Game(7)
        for (player, tile), policy in zip(moves, policy_lists):
            assert np.array_equal(states[i], game.planes())
            dense = np.zeros(49)
            for t, p in policy:
                dense[t] = p
            assert policies[i] == pytest.approx(dense, abs=1e-6)
            assert values[i].tolist() == pytest.approx([payoff[(player + k) % 4] for k in range(4)])
            game.apply(tile)
            i += 1
    channels_last, _, _ = training_arrays(folder, channels_last=True, games=[0])
    assert np.array_equal(channels_last, states[: len(messages[0][1][0])].transpose(0, 2, 3, 1))


def test_shares_that_are_no_distribution_become_uniform(tmp_path):
    """With no simulations the module records NaN shares (0 / 0)."""
    worker_id, (moves, policies, payoff) = synthetic_message(6, seed=9)
    policies[0] = [(t, float("nan")) for t, _ in policies[0]]
    writer = ChunkWriter(tmp_path, {"dim": 6})
    writer.add(0, pack_game((worker_id, (moves, policies, payoff))))
    writer.flush()
    _, targets, _ = training_arrays(tmp_path)
    tiles = [t for t, _ in policies[0]]
    assert targets[0, tiles] == pytest.approx([1 / len(tiles)] * len(tiles))
    assert targets[0].sum() == pytest.approx(1)


def _rewrite(path, out, **changes):
    with np.load(path, allow_pickle=False) as data:
        arrays = {k: data[k] for k in data.files}
    for k, v in changes.items():
        if v is None:
            del arrays[k]
        else:
            arrays[k] = v
    np.savez(out, **arrays)


@pytest.mark.parametrize(
    "case,match",
    [
        ("version", "record format 99"),
        ("missing", "missing moves"),
        ("garbage", "cannot read"),
        ("absent", "does not exist"),
        ("empty folder", "no record chunks"),
    ],
)
def test_unreadable_records(written, tmp_path, case, match):
    source = written[2].paths[0]
    target = tmp_path / "chunk-bad.npz"
    if case == "version":
        _rewrite(source, target, format_version=np.array(99))
    elif case == "missing":
        _rewrite(source, target, moves=None)
    elif case == "garbage":
        target.write_bytes(b"not a zip file at all")
    elif case == "absent":
        target = tmp_path / "nothing-here"
    elif case == "empty folder":
        target = tmp_path
    with pytest.raises(RecordError, match=match):
        load_records(target)


def test_games_of_different_sides_do_not_mix(tmp_path):
    for dim in (6, 7):
        writer = ChunkWriter(tmp_path, {"dim": dim})
        writer.add(0, pack_game(synthetic_message(dim, seed=dim)))
        writer.flush()
    records = load_records(tmp_path)
    with pytest.raises(RecordError, match="mix board sides"):
        training_arrays(records)
    side = [g for g in range(len(records)) if records.dim_of(g) == 6]
    assert training_arrays(records, games=side)[0].shape[1:] == (5, 6, 6)
    assert zipfile.is_zipfile(records.paths[0])
