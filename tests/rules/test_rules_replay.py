"""Replaying training records: replay() and Game.from_moves(), in each of
the engine's input encodings."""

import numpy as np
import pytest
import vantri
from vantri import pieces
from vantri.config import CHANNELS, ENCODINGS, HAND_PLANE


def stepped_planes(moves, dim, channels_last):
    """The positions before each move, by stepping a Game."""
    game = vantri.Game(dim)
    positions = []
    for _, tile in moves:
        positions.append(game.planes(channels_last))
        game.apply(tile)
    return np.array(positions, dtype=bool).reshape((len(moves), *game.planes(channels_last).shape))


@pytest.mark.parametrize(("dim", "seed"), [(5, 0), (9, 1), (20, 2)])
@pytest.mark.parametrize("channels_last", [False, True])
def test_replay_matches_stepping(random_game, dim, seed, channels_last):
    record = random_game(dim, seed).history
    positions = vantri.replay(record, dim=dim, channels_last=channels_last)
    assert positions.dtype == np.bool_
    assert positions.shape == ((len(record), dim, dim, CHANNELS) if channels_last else (len(record), CHANNELS, dim, dim))
    assert np.array_equal(positions, stepped_planes(record, dim, channels_last))


@pytest.mark.parametrize(
    "form",
    [
        list,
        tuple,
        lambda r: [list(m) for m in r],
        lambda r: (m for m in r),
        lambda r: np.array(r, dtype=np.int64),
        lambda r: np.array(r, dtype=np.uint16),
    ],
    ids=["list", "tuple", "lists", "generator", "int64-array", "uint16-array"],
)
def test_record_forms(random_game, form):
    game = random_game(6, seed=4)
    record = game.history
    expected = vantri.replay(record, 6)
    assert np.array_equal(vantri.replay(form(record), 6), expected)
    rebuilt = vantri.Game.from_moves(form(record), dim=6)
    assert rebuilt.history == record
    assert (rebuilt.player, rebuilt.finished, rebuilt.scores()) == (game.player, game.finished, game.scores())
    assert rebuilt.is_terminal()


def test_partial_record_and_empty_record(random_game):
    game = random_game(20, seed=7, moves=41)  # ends inside a piece
    rebuilt = vantri.Game.from_moves(game.history)
    assert rebuilt.state() == game.state() and rebuilt.legal_tiles() == game.legal_tiles()
    assert vantri.replay([]).shape == (0, CHANNELS, 20, 20)
    assert vantri.replay(np.zeros((0, 2), dtype=np.int64), 8, True).shape == (0, 8, 8, CHANNELS)
    assert vantri.Game.from_moves([], 8).history == []


def _corrupt(record, k, move):
    return record[:k] + [move] + record[k + 1 :]


# Each case: what to do to a finished record of side 6, the error, its text.
BAD_RECORDS = [
    (lambda r: _corrupt(r, 9, ((r[9][0] + 1) % 4, r[9][1])), ValueError, r"^move 9: player \d is not to move"),
    (lambda r: _corrupt(r, 9, (7, r[9][1])), ValueError, r"^move 9: player 7 is not to move \(player \d is\)$"),
    (lambda r: _corrupt(r, 9, (r[9][0], r[0][1])), ValueError, r"^move 9: Invalid move - Player \d, Tile \d+$"),
    (lambda r: _corrupt(r, 9, (r[9][0], 36)), ValueError, r"^move 9: tile 36 is outside the board"),
    (lambda r: _corrupt(r, 9, (r[9][0], -1)), ValueError, r"^move 9: tile -1 is outside the board"),
    (lambda r: r + [r[-1]], ValueError, r"the game is already over$"),
    (lambda r: _corrupt(r, 9, 5), TypeError, r"^move 9 must be a \(player, tile\) pair, not int$"),
    (lambda r: _corrupt(r, 9, (0, 1, 2)), ValueError, r"^move 9 must be a \(player, tile\) pair, got 3 items$"),
    (lambda r: _corrupt(r, 9, (r[9][0], 1.5)), TypeError, r"^move 9: tile must be an integer, not float$"),
    (lambda r: _corrupt(r, 9, (None, r[9][1])), TypeError, r"^move 9: player must be an integer, not NoneType$"),
    (lambda r: np.array(r, dtype=float), TypeError, r"^move 0: player must be an integer, not float$"),
    (lambda r: 5, TypeError, r"^moves must be an iterable of \(player, tile\) pairs, not int$"),
]


@pytest.mark.parametrize("call", [vantri.replay, vantri.Game.from_moves], ids=["replay", "from_moves"])
@pytest.mark.parametrize(("corrupt", "error", "message"), BAD_RECORDS)
def test_bad_record(random_game, call, corrupt, error, message):
    record = random_game(6, seed=2).history
    assert len(record) > 10
    with pytest.raises(error, match=message):
        call(corrupt(record), 6)


@pytest.mark.parametrize("call", [vantri.replay, vantri.Game.from_moves], ids=["replay", "from_moves"])
@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"),
    [
        ((), {}, TypeError, r"missing required argument 'moves' \(pos 1\)"),
        (([],), {"dim": 3}, ValueError, "dim must be between 4 and 20, got 3"),
        (([],), {"dim": "6"}, TypeError, "dim must be an integer, not str"),
        (([],), {"moves": []}, TypeError, r"given by name \('moves'\) and position \(1\)"),
        (([],), {"record": []}, TypeError, "unexpected keyword argument 'record'"),
    ],
)
def test_bad_arguments(call, args, kwargs, error, message):
    with pytest.raises(error, match=message):
        call(*args, **kwargs)


def laid_by_seat(moves, dim):
    """The pieces each player had laid before each move, bool (moves, 4,
    21) by absolute seat, worked out from the cells alone: a piece is done
    when the turn passes, or when its player moves again (the others out)
    and no open placement holds the cells laid so far."""
    game = vantri.Game(dim)
    used = np.zeros((4, 21), bool)
    out = np.zeros((len(moves), 4, 21), bool)
    laid = []
    for i, (player, tile) in enumerate(moves):
        out[i] = used
        game.apply(tile)
        laid.append(tile)
        done = game.player != player or game.is_terminal()
        if not done:
            done = not all(set(laid) <= set(cells) for _, _, cells in game.placements())
        if done:
            used[player, pieces.identify(laid, dim)] = True
            laid = []
    return out


@pytest.mark.parametrize(("dim", "seed"), [(7, 3), (9, 1), (20, 2)])
def test_encoding_2_adds_the_pieces_each_player_has_laid_seen_from_the_mover(random_game, dim, seed):
    record = random_game(dim, seed).history
    positions = vantri.replay(record, dim=dim, encoding=2)
    assert positions.shape == (len(record), ENCODINGS[2], dim, dim)
    assert np.array_equal(positions[:, :CHANNELS], vantri.replay(record, dim=dim))  # encoding 1's planes first
    hand = positions[:, HAND_PLANE:].reshape(len(record), 2, dim * dim)
    assert not hand[:, :, 42:].any()
    movers = np.array([p for p, _ in record])
    seats = (movers[:, None] + np.arange(4)[None, :]) % 4
    want = np.take_along_axis(laid_by_seat(record, dim), seats[:, :, None], axis=1).reshape(len(record), 84)
    assert np.array_equal(hand[:, :, :42].reshape(len(record), 84), want)
    assert want[-1].sum() > 0
    game = vantri.Game.from_moves(record[: len(record) // 2], dim=dim)
    assert np.array_equal(game.planes(encoding=2), positions[len(record) // 2])
    assert np.array_equal(game.planes(True, encoding=2), np.moveaxis(positions[len(record) // 2], 0, -1))


@pytest.mark.parametrize(("call", "message"), [
    (lambda: vantri.Game(6).planes(encoding=2), "input encoding 2 needs a side of at least 7, got 6"),
    (lambda: vantri.replay([], 6, encoding=2), "input encoding 2 needs a side of at least 7, got 6"),
    (lambda: vantri.Game(9).planes(encoding=3), "unknown input encoding 3"),
    (lambda: vantri.replay([], 9, encoding=0), "unknown input encoding 0"),
])  # fmt: skip
def test_an_encoding_the_board_cannot_hold_is_refused(call, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        call()
