"""Record chunks: the module's result messages to .npz and back, and the
training arrays made from them."""

import errno
import glob
import io
import os
import random
import subprocess
import zipfile

import numpy as np
import pytest

from vantri import Game
from vantri.config import CHANNELS
from vantri.records import (FORMAT_VERSION, ChunkWriter, RecordError, RecordWarning, RecordWriteError, forced_moves, full_searches, load_records,
                            mix_value_targets, pack_game, root_value_targets, training_arrays)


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
    assert states.shape == (n, CHANNELS, 7, 7) and states.dtype == bool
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


@pytest.mark.parametrize("share", [float("nan"), 0.0], ids=["nan", "zero"])
def test_shares_that_are_no_distribution_become_uniform(tmp_path, share):
    """With no simulations the module records NaN shares (0 / 0); shares
    that sum to nothing are no distribution either. The other moves keep
    their own shares."""
    worker_id, (moves, policies, payoff) = synthetic_message(6, seed=9)
    policies[0] = [(t, share) for t, _ in policies[0]]
    writer = ChunkWriter(tmp_path, {"dim": 6})
    writer.add(0, pack_game((worker_id, (moves, policies, payoff))))
    writer.flush()
    _, targets, _ = training_arrays(tmp_path)
    tiles = [t for t, _ in policies[0]]
    assert targets[0, tiles] == pytest.approx([1 / len(tiles)] * len(tiles))
    assert targets[0].sum() == pytest.approx(1)
    second = np.zeros(36)
    for t, p in policies[1]:
        second[t] = p
    assert targets[1] == pytest.approx(second / second.sum(), abs=1e-6)


def _arrays(path):
    with np.load(path, allow_pickle=False) as data:
        return {k: data[k] for k in data.files}


def _rewrite(path, out, **changes):
    arrays = _arrays(path)
    for k, v in changes.items():
        if v is None:
            del arrays[k]
        elif callable(v):
            arrays[k] = v(arrays[k])
        else:
            arrays[k] = v
    np.savez(out, **arrays)


def _flip_byte(target, source):
    data = bytearray(open(source, "rb").read())
    data[len(data) // 3] ^= 0xFF
    target.write_bytes(bytes(data))


# Each case writes a bad chunk from a good one (a chunk of two games) and
# names the words the error must contain.
BAD_CHUNKS = {
    "newer format": (lambda t, s: _rewrite(s, t, format_version=np.array(99)), "record format 99"),
    "missing column": (lambda t, s: _rewrite(s, t, moves=None), "missing moves"),
    "garbage": (lambda t, s: t.write_bytes(b"not a zip file at all"), "not a .npz archive"),
    "text file": (lambda t, s: t.write_text("game 1: a win\n"), "not a .npz archive"),
    "flipped byte": (_flip_byte, "cannot read"),
    "truncated": (lambda t, s: t.write_bytes(open(s, "rb").read()[:300]), "cannot read"),
    "npy under npz name": (lambda t, s: np.save(open(t, "wb"), np.arange(3)), "single .npy array"),
    "object array": (lambda t, s: _rewrite(s, t, worker_ids=np.array([None, 1], dtype=object)), "Python objects"),
    "version not scalar": (lambda t, s: _rewrite(s, t, format_version=np.array([1, 1])), "format_version has shape (2,)"),
    "config not json": (lambda t, s: _rewrite(s, t, config=np.array("{dim: 7")), "config is not JSON"),
    "config without dim": (lambda t, s: _rewrite(s, t, config=np.array('{"reps": 1}')), "no board side dim"),
    "config a list": (lambda t, s: _rewrite(s, t, config=np.array("[7]")), "not a JSON object"),
    "moves as floats": (lambda t, s: _rewrite(s, t, moves=lambda a: a.astype(np.float32)), "moves has dtype float32"),
    "payoff row missing": (lambda t, s: _rewrite(s, t, payoffs=lambda a: a[:-1]), "payoffs gives 1"),
    "game id missing": (lambda t, s: _rewrite(s, t, game_ids=lambda a: a[:-1]), "game_ids gives 1 game"),
    "reversed policy offsets": (lambda t, s: _rewrite(s, t, policy_offsets=lambda a: a[::-1].copy()), "policy_offsets does not start at 0"),
    "policy offsets decrease": (lambda t, s: _rewrite(s, t, policy_offsets=lambda a: a[[0, 2, 1, *range(3, len(a))]]), "policy_offsets decrease at entry 2"),
    "game offsets short of the moves": (lambda t, s: _rewrite(s, t, game_offsets=lambda a: np.append(a[:-1], a[-1] - 1)), "moves"),
    "game offsets decrease": (lambda t, s: _rewrite(s, t, game_offsets=lambda a: np.array([0, a[-1], a[-1] - 1, a[-1]])), "game_offsets"),
    "policy entries missing": (lambda t, s: _rewrite(s, t, policy_tiles=lambda a: a[:-1]), "policy_tiles gives"),
    "tile off the board": (lambda t, s: _rewrite(s, t, moves=lambda a: np.where(np.arange(a.size).reshape(a.shape) == 1, 49, a)), "moves has a tile outside"),
    "player 4": (lambda t, s: _rewrite(s, t, moves=lambda a: np.where(np.arange(a.size).reshape(a.shape) == 0, 4, a)), "a player outside"),
    "policy tile negative": (lambda t, s: _rewrite(s, t, policy_tiles=lambda a: -a - 1), "policy_tiles has a tile outside"),
    "share above 1": (lambda t, s: _rewrite(s, t, policy_probs=lambda a: a * 3), "policy_probs has a share outside"),
    "payoff negative": (lambda t, s: _rewrite(s, t, payoffs=lambda a: a - 2), "payoffs has a win share outside"),
    "forced flag 2": (lambda t, s: _rewrite(s, t, forced=lambda a: a + 2), "forced has a flag other than 0 or 1"),
    "forced flag missing": (lambda t, s: _rewrite(s, t, forced=lambda a: a[:-1]), "forced gives"),
    "full-search flag 2": (lambda t, s: _rewrite(s, t, full_search=lambda a: a + 1), "full_search has a flag other than 0 or 1"),
    "full-search flag missing": (lambda t, s: _rewrite(s, t, full_search=lambda a: a[:-1]), "full_search gives"),
    "root value above 1": (lambda t, s: _rewrite(s, t, root_values=lambda a: np.where(np.arange(a.size).reshape(a.shape) == 5, 1.5, a)), "root_values has a root value outside"),
    "root value infinite": (lambda t, s: _rewrite(s, t, root_values=lambda a: np.where(np.arange(a.size).reshape(a.shape) == 5, np.inf, a)), "root_values has a root value outside"),
    "root value negative": (lambda t, s: _rewrite(s, t, root_values=lambda a: np.full_like(a, -0.25)), "root_values has a root value outside"),
    "root values three a move": (lambda t, s: _rewrite(s, t, root_values=lambda a: a[:, :3]), "root_values has shape"),
    "root values row missing": (lambda t, s: _rewrite(s, t, root_values=lambda a: a[:-1]), "root_values gives"),
}


@pytest.fixture(scope="module")
def two_game_chunk(tmp_path_factory):
    folder = tmp_path_factory.mktemp("two")
    writer = ChunkWriter(folder, {"dim": 7}, games_per_chunk=2)
    for seed in (11, 12):
        writer.add(seed, pack_game(synthetic_message(7, seed)))
    return writer.paths[0]


@pytest.mark.parametrize("case", sorted(BAD_CHUNKS))
def test_a_bad_chunk_is_a_record_error_naming_the_file(two_game_chunk, tmp_path, case):
    make, words = BAD_CHUNKS[case]
    target = tmp_path / "chunk-bad.npz"
    make(target, two_game_chunk)
    with pytest.raises(RecordError) as caught:
        load_records(tmp_path)
    message = str(caught.value)
    assert str(target) in message and words in message, message
    assert "pickled" not in message
    # Skipped with a warning that names it; the good chunk beside it loads.
    good = tmp_path / "chunk-good.npz"
    good.write_bytes(open(two_game_chunk, "rb").read())
    with pytest.warns(RecordWarning, match="chunk-bad.npz"):
        records = load_records(tmp_path, skip_bad=True)
    assert records.paths == [str(good)] and len(records) == 2


@pytest.mark.parametrize(
    "case,match",
    [
        ("absent", "does not exist"),
        ("empty folder", "no record chunks"),
    ],
)
def test_no_records_at_all(tmp_path, case, match):
    target = tmp_path / "nothing-here" if case == "absent" else tmp_path
    with pytest.raises(RecordError, match=match):
        load_records(target)


def test_entries_named_like_chunks_that_are_no_files_are_skipped(two_game_chunk, tmp_path):
    (tmp_path / "chunk-a-folder.npz").mkdir()
    os.symlink(tmp_path / "gone", tmp_path / "chunk-dangling.npz")
    (tmp_path / "chunk-x.npz.tmp").write_bytes(b"half a chunk of a writer that was killed")
    (tmp_path / "chunk-real.npz").write_bytes(open(two_game_chunk, "rb").read())
    with pytest.warns(RecordWarning) as caught:
        records = load_records(tmp_path)
    assert len(records) == 2
    texts = sorted(str(w.message) for w in caught if issubclass(w.category, RecordWarning))
    assert len(texts) == 2 and "chunk-a-folder.npz: not a file" in texts[0] and "chunk-dangling.npz: a dangling link" in texts[1]


def test_inconsistent_chunks_agree_after_joining(written):
    """Offsets of later chunks are rebased: game g of the whole is game g of
    its chunk (the fault a missing payoff row caused, every later game taking
    the next one's result, shows here too)."""
    folder, messages, writer = written
    records = load_records(writer.paths[::-1])
    order = [4, 2, 3, 0, 1]
    for g, m in zip(range(len(records)), order):
        assert records.game(g).payoff.tolist() == pytest.approx(messages[m][1][2])
        assert records.game_moves(g).tolist() == [list(x) for x in messages[m][1][0]]


def test_a_column_added_later_gets_its_default_in_older_chunks(written, monkeypatch):
    from vantri.records import columns as rec

    extra = rec.Column("sims", "int32", rec.MOVE, default=-1)
    monkeypatch.setattr(rec, "COLUMNS", rec.COLUMNS + (extra,))
    monkeypatch.setitem(rec._BY_KEY, "sims", extra)
    folder, messages, _ = written
    records = load_records(folder)
    assert records.sims.dtype == np.int32 and records.sims.tolist() == [-1] * records.num_moves
    # A writer that does not fill it yet writes the default too.
    game = pack_game(messages[0])
    arrays = rec.chunk_arrays([(0, game)], "{}")
    assert arrays["sims"].tolist() == [-1] * len(game["moves"])


def _forced_game(seed):
    """A packed game in which every third move is marked forced, and of the
    others every second one capped; the moves not forced have root values
    (a random distribution over the four players), the forced ones none."""
    game = pack_game(synthetic_message(6, seed))
    m = np.arange(len(game["moves"]))
    game["forced"] = (m % 3 == 0).astype(np.uint8)
    game["full_search"] = ((m % 3 == 0) | (m % 2 == 0)).astype(np.uint8)
    values = np.random.default_rng(seed).dirichlet(np.ones(4), len(m)).astype(np.float32)
    values[game["forced"] == 1] = np.nan
    game["root_values"] = values
    return game


@pytest.mark.parametrize("key, flags_of", [("forced", forced_moves), ("full_search", full_searches)])
def test_move_flags_are_kept_and_line_up_with_the_training_examples(tmp_path, key, flags_of):
    games = [_forced_game(seed) for seed in (1, 2)]
    writer = ChunkWriter(tmp_path, {"dim": 6})
    for i, game in enumerate(games):
        writer.add(i, game)
    writer.flush()
    records = load_records(tmp_path)
    assert getattr(records, key).tolist() == np.concatenate([g[key] for g in games]).tolist()
    flags = flags_of(records, games=[1, 0])
    _, policies, _ = training_arrays(records, games=[1, 0])
    assert flags.dtype == bool and flags.tolist() == np.concatenate([games[1][key], games[0][key]]).astype(bool).tolist()
    assert len(flags) == len(policies)


@pytest.mark.parametrize("version, dropped", [(1, ("forced", "full_search", "root_values")), (2, ("full_search", "root_values")), (3, ("root_values",))])
def test_older_chunks_read_with_the_columns_they_lack_at_their_defaults(tmp_path, version, dropped):
    """Chunks written before forced moves (format 1) hold no forced column:
    every move of theirs was searched; those written before playout caps
    (formats 1 and 2) hold no full_search column: every search was full;
    those written before root values (formats 1 to 3) hold none: NaN rows."""
    writer = ChunkWriter(tmp_path / "new", {"dim": 6})
    writer.add(0, _forced_game(3))
    writer.flush()
    (tmp_path / "old").mkdir()
    _rewrite(writer.paths[0], tmp_path / "old" / "chunk-old.npz", format_version=np.array(version), **dict.fromkeys(dropped))
    new, old = load_records(tmp_path / "new"), load_records(tmp_path / "old")
    if "full_search" in dropped:
        assert not new.full_search.all() and old.full_search.all() and len(old.full_search) == old.num_moves
        assert full_searches(old).all()
    if "forced" in dropped:
        assert new.forced.any() and not old.forced.any() and len(old.forced) == old.num_moves
        assert not forced_moves(old).any()
    assert np.isfinite(new.root_values).any()
    assert old.root_values.dtype == np.float32 and old.root_values.shape == (old.num_moves, 4) and np.isnan(old.root_values).all()
    assert np.isnan(root_value_targets(old)).all()
    for key in ("moves", "policy_offsets", "policy_tiles", "policy_probs", "payoffs", "forced", "full_search"):
        if key not in dropped:
            np.testing.assert_array_equal(getattr(old, key), getattr(new, key), err_msg=key)


def test_the_modules_games_have_no_root_values(tmp_path):
    game = pack_game(synthetic_message(6, seed=4))
    assert game["root_values"].shape == (len(game["moves"]), 4) and np.isnan(game["root_values"]).all()
    writer = ChunkWriter(tmp_path, {"dim": 6})
    writer.add(0, game)
    writer.flush()
    records = load_records(tmp_path)
    _, _, values = training_arrays(records)
    np.testing.assert_array_equal(mix_value_targets(values, root_value_targets(records), 0.5), values)


def test_root_values_turn_to_the_player_to_move_as_the_value_targets_do(tmp_path):
    """Root values equal to the game's payoff on every move not forced give
    the value targets themselves (same rows, same seat order, in any game
    order); forced rows are NaN. The mix blends a row where it has root
    values and keeps the outcome where it has none."""
    games = [_forced_game(seed) for seed in (5, 6)]
    for game in games:
        rows = game["forced"] == 0
        game["root_values"][rows] = game["payoff"]
    writer = ChunkWriter(tmp_path, {"dim": 6})
    for i, game in enumerate(games):
        writer.add(i, game)
    writer.flush()
    records = load_records(tmp_path)
    order = [1, 0]
    _, _, values = training_arrays(records, games=order)
    roots = root_value_targets(records, games=order)
    forced = forced_moves(records, games=order)
    assert roots.shape == values.shape and roots.dtype == np.float32
    assert np.isnan(roots[forced]).all()
    np.testing.assert_array_equal(roots[~forced], values[~forced])

    # A hand-made case of the mix: two rows, the second without root values.
    outcome = np.array([[1, 0, 0, 0], [0, 0.5, 0.5, 0]], np.float32)
    root = np.array([[0.25, 0.25, 0.25, 0.25], [np.nan] * 4], np.float32)
    mixed = mix_value_targets(outcome, root, 0.4)
    np.testing.assert_allclose(mixed, [[0.7, 0.1, 0.1, 0.1], [0, 0.5, 0.5, 0]], rtol=1e-6)
    assert mixed.dtype == np.float32 and outcome[0, 0] == 1  # the outcomes are left as they were
    np.testing.assert_array_equal(mix_value_targets(outcome, root, 1.0)[0], root[0])
    with pytest.raises(ValueError, match="from 0 to 1"):
        mix_value_targets(outcome, root, 1.5)


def test_games_of_different_sides_do_not_mix(tmp_path):
    for dim in (6, 7):
        writer = ChunkWriter(tmp_path, {"dim": dim})
        writer.add(0, pack_game(synthetic_message(dim, seed=dim)))
        writer.flush()
    records = load_records(tmp_path)
    with pytest.raises(RecordError, match="mix board sides"):
        training_arrays(records)
    side = [g for g in range(len(records)) if records.dim_of(g) == 6]
    assert training_arrays(records, games=side)[0].shape[1:] == (CHANNELS, 6, 6)
    assert zipfile.is_zipfile(records.paths[0])


def test_games_reach_the_disk_once_the_oldest_has_waited(tmp_path, monkeypatch):
    from vantri.records import writer as rec

    clock = [1000.0]
    monkeypatch.setattr(rec.time, "monotonic", lambda: clock[0])
    writer = ChunkWriter(tmp_path, {"dim": 6}, games_per_chunk=32, flush_seconds=30.0)
    game = pack_game(synthetic_message(6, seed=1))
    assert writer.add(0, game) is None and writer.poll() is None
    clock[0] += 20
    assert writer.add(1, game) is None and writer.poll() is None  # the oldest has waited 20 s
    clock[0] += 10
    path = writer.poll()
    assert path is not None and writer.pending == 0 and len(load_records(path)) == 2
    writer.add(2, game)
    clock[0] += 31
    assert writer.add(3, game) is not None  # add checks the age too
    assert writer.games_written == 4 and len(writer.paths) == 2


def _tmpfs(folder):
    """Mounts a 256 KiB tmpfs on folder; False where that is not allowed."""
    if os.geteuid() != 0:
        return False
    return subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)], capture_output=True).returncode == 0


@pytest.mark.parametrize("how", ["full tmpfs", "failing write"])
def test_a_write_error_names_the_folder_keeps_the_games_and_leaves_no_tmp(tmp_path, monkeypatch, how):
    from vantri.records import writer as rec

    folder = tmp_path / "disk"
    folder.mkdir()
    mounted = how == "full tmpfs" and _tmpfs(folder)
    if how == "full tmpfs" and not mounted:
        pytest.skip("cannot mount a tmpfs here")
    try:
        if how == "full tmpfs":
            with open(folder / "filler", "wb", buffering=0) as f:  # fill it to the last block
                with pytest.raises(OSError):
                    while True:
                        f.write(b"x" * 4096)
        else:

            class Failing(io.BufferedWriter):
                def write(self, data):
                    raise OSError(errno.ENOSPC, "No space left on device")

            monkeypatch.setattr(rec, "_create", lambda path: Failing(io.FileIO(path, "xb")))
        writer = ChunkWriter(folder, {"dim": 7}, games_per_chunk=3)
        games = [pack_game(synthetic_message(7, seed)) for seed in range(3)]
        writer.add(0, games[0])
        writer.add(1, games[1])
        with pytest.raises(RecordWriteError) as caught:
            writer.add(2, games[2])
        assert str(folder) in str(caught.value) and "3 finished game(s) not written" in str(caught.value)
        assert caught.value.errno == errno.ENOSPC and caught.value.unwritten == 3
        assert writer.pending == 3 and writer.games_written == 0
        assert not glob.glob(os.path.join(folder, "*.tmp"))
        # Once there is room again the same games are written.
        if how == "full tmpfs":
            os.unlink(folder / "filler")
        else:
            monkeypatch.undo()
        path = writer.flush()
        assert list(load_records(path).game_ids) == [0, 1, 2]
    finally:
        if mounted:
            subprocess.run(["umount", str(folder)], check=False)


def test_a_writer_removes_its_own_leftover_tmp(tmp_path):
    stale = tmp_path / "chunk-20000101-000000-1-abcdef-0000.npz.tmp"
    stale.write_bytes(b"another writer's")
    with ChunkWriter(tmp_path, {"dim": 6}) as writer:
        writer.add(0, pack_game(synthetic_message(6, seed=2)))
        own = tmp_path / f"{writer._stem}-0001.npz.tmp"
        own.write_bytes(b"left by an interrupted write")
    assert not own.exists() and stale.exists()  # never another writer's file
    assert [os.path.basename(p) for p in writer.paths] == [f"{writer._stem}-0000.npz"]
    assert len(load_records(tmp_path)) == 1
