"""The Python face of the rules: values, refusals, encodings and copies."""

import copy
import pickle

import numpy as np
import pytest
import vantri


def snapshot(game: vantri.Game):
    """Everything observable about a position."""
    return (
        game.dim,
        game.player,
        game.history,
        game.finished,
        game.legal_tiles(),
        game.scores(),
        game.payoff(),
        game.state(),
        game.board_text(),
    )


def test_fresh_game():
    game = vantri.Game()
    assert (game.dim, game.player, game.history) == (20, 0, [])
    assert game.finished == (False, False, False, False)
    assert not game.is_terminal()
    assert game.legal_tiles() == [t for t in range(400) if t // 20 + t % 20 <= 4]
    assert game.scores() == [-89] * 4
    assert game.payoff() == [0.25] * 4
    assert game.board_text() == ("⬜" * 20 + "\n") * 20
    assert str(game) == game.board_text()


def test_laying_a_piece_cell_by_cell_then_passing_the_turn():
    game = vantri.Game(20)
    counts = []
    for tile in range(4):
        game.apply(tile)
        counts.append((game.player, len(game.legal_tiles())))
    assert counts == [(0, 14), (0, 12), (0, 9), (0, 5)]
    game.apply(4)  # completes the straight five
    assert game.player == 1
    assert game.history == [(0, t) for t in range(5)]
    assert game.legal_tiles() == [t for t in range(400) if t // 20 + (19 - t % 20) <= 4]
    assert game.scores() == [5 - 89, -89, -89, -89]
    assert game.payoff() == [1.0, 0.0, 0.0, 0.0]
    assert game.board_text().splitlines()[0] == "🟥" * 5 + "⬜" * 15
    assert repr(game) == "<vantri.Game dim=20 moves=5 player=1>"


@pytest.mark.parametrize(
    ("dim", "error", "message"),
    [
        (3, ValueError, "dim must be between 4 and 20, got 3"),
        (21, ValueError, "dim must be between 4 and 20, got 21"),
        (-4, ValueError, "dim must be between 4 and 20"),
        (2**80, ValueError, "dim must be between 4 and 20"),
        ("20", TypeError, "dim must be an integer, not str"),
        (20.0, TypeError, "dim must be an integer, not float"),
        (None, TypeError, "dim must be an integer, not NoneType"),
        (True, TypeError, "dim must be an integer, not bool"),
    ],
)
def test_bad_board_side(dim, error, message):
    with pytest.raises(error, match=message):
        vantri.Game(dim)
    with pytest.raises(error, match=message):
        vantri.Game(dim=dim)


@pytest.mark.parametrize(
    "call",
    [lambda: vantri.Game(20, 1), lambda: vantri.Game(side=20)],  # type: ignore[call-arg]
)
def test_bad_constructor_arguments(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("tile", [1, np.int64(1), np.uint8(1)])
def test_apply_accepts_any_integer(tile):
    game = vantri.Game(20)
    game.apply(tile)
    assert game.history == [(0, 1)]


@pytest.mark.parametrize(
    ("tile", "error", "message"),
    [
        (399, ValueError, "^Invalid move - Player 0, Tile 399$"),
        (0, ValueError, "^Invalid move - Player 0, Tile 0$"),  # the cell just laid
        (np.int64(5), ValueError, "^Invalid move - Player 0, Tile 5$"),
        (-1, ValueError, "tile -1 is outside the board"),
        (400, ValueError, "tile 400 is outside the board"),
        (2**70, ValueError, "is outside the board"),
        ("3", TypeError, "tile must be an integer, not str"),
        (3.0, TypeError, "tile must be an integer, not float"),
        (None, TypeError, "tile must be an integer, not NoneType"),
        (True, TypeError, "tile must be an integer, not bool"),
    ],
)
def test_refused_tile_changes_nothing(tile, error, message):
    game = vantri.Game(20)
    game.apply(0)  # a piece in progress: the narrowed map must survive too
    before = snapshot(game)
    with pytest.raises(error, match=message):
        game.apply(tile)
    assert snapshot(game) == before


def test_finished_game(random_game):
    game = random_game(5, seed=3)
    assert game.is_terminal()
    assert game.finished == (True, True, True, True)
    assert game.legal_tiles() == []
    assert not game.planes()[4].any()
    assert sum(game.payoff()) == pytest.approx(1.0)
    assert repr(game) == f"<vantri.Game dim=5 moves={len(game.history)} over>"
    before = snapshot(game)
    for tile in range(25):
        with pytest.raises(ValueError, match=f"^Invalid move - Player {game.player}, Tile {tile}$"):
            game.apply(tile)
    assert snapshot(game) == before


@pytest.mark.parametrize("channels_last", [False, True])
def test_state_is_nested_bools_matching_planes(random_game, channels_last):
    game = random_game(7, seed=1, moves=30)
    state = game.state(channels_last=channels_last)
    shape = (7, 7, 5) if channels_last else (5, 7, 7)
    assert (len(state), len(state[0]), len(state[0][0])) == shape
    flat = [v for plane in state for row in plane for v in row]
    assert len(flat) == 5 * 49 and all(type(v) is bool for v in flat)

    planes = game.planes(channels_last)
    assert planes.dtype == np.bool_ and planes.shape == shape
    assert planes.tolist() == state
    first = game.planes(False)
    assert np.array_equal(game.planes(True), first.transpose(1, 2, 0))
    # Each call builds a new array; writing into one leaves the game alone.
    planes[...] = True
    assert game.state(channels_last=channels_last) == state


def test_encoding_is_relative_to_player_to_move():
    game = vantri.Game(20)
    for tile in range(5):
        game.apply(tile)  # player 0 lays the straight five; player 1 to move
    planes = game.planes()
    assert planes[3, 0, :5].all() and not planes[:3, 0, :5].any()
    assert planes[4].sum() == len(game.legal_tiles())


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda g: g.state(True, True), r"state\(\) takes at most 1 argument \(2 given\)"),
        (lambda g: g.planes(layout=1), r"planes\(\) got an unexpected keyword argument 'layout'"),
        (
            lambda g: g.state(False, channels_last=True),
            r"argument for state\(\) given by name \('channels_last'\) and position \(1\)",
        ),
        (lambda g: g.apply(), "takes exactly one argument"),
        (lambda g: g.legal_tiles(1), "takes no arguments"),
    ],
)
def test_method_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(vantri.Game(20))


@pytest.mark.parametrize(
    "duplicate",
    [vantri.Game.copy, copy.copy, copy.deepcopy, lambda g: pickle.loads(pickle.dumps(g))],
    ids=["copy", "copy.copy", "copy.deepcopy", "pickle"],
)
def test_copies_are_equal_and_independent(random_game, duplicate):
    game = random_game(8, seed=5, moves=23)
    before = snapshot(game)
    twin = duplicate(game)
    assert type(twin) is vantri.Game and twin is not game
    assert snapshot(twin) == before
    # Both go on the same way, and moving one does not move the other.
    tile = twin.legal_tiles()[0]
    twin.apply(tile)
    assert snapshot(game) == before
    game.apply(tile)
    assert snapshot(game) == snapshot(twin)


def test_game_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (vantri.Game,), {})
