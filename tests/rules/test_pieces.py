"""The piece geometry from Python: the table against a plain model of the
pieces, turning and mirroring, recognising a laid piece, and the kinds each
player has left as the pages track them."""

import random

import pytest
from rules_model import ORIENTATIONS as MODEL_ORIENTATIONS
from rules_model import PIECES as MODEL_PIECES
from rules_model import Model

import vantri
from vantri import pieces
from vantri.web.page import Tracker


def test_the_table_holds_the_21_pieces_with_every_distinct_orientation():
    assert len(pieces.ORIENTATIONS) == pieces.KINDS == len(MODEL_PIECES)
    assert sum(pieces.SIZES) == 89 and sum(len(o) for o in pieces.ORIENTATIONS) == 91
    for kind, found in enumerate(pieces.ORIENTATIONS):
        assert pieces.SHAPES[kind] == pieces.normalise((r, c) for r, row in enumerate(MODEL_PIECES[kind].split("/")) for c, ch in enumerate(row) if ch == "#")
        assert len(set(found)) == len(found)
        assert {frozenset(o) for o in found} == set(MODEL_ORIENTATIONS[kind]), kind


def test_rotate_and_flip_step_through_the_orientations_of_a_kind():
    for kind, found in enumerate(pieces.ORIENTATIONS):
        turn, mirror = pieces.ROTATE[kind], pieces.FLIP[kind]
        for i, shape in enumerate(found):
            assert found[turn[i]] == pieces.rotate(shape) and found[mirror[i]] == pieces.flip(shape)
            j = i
            for _ in range(4):
                j = turn[j]
            assert j == i and mirror[mirror[i]] == i
        # From the base shape the two buttons reach every orientation.
        reached, todo = {0}, [0]
        while todo:
            i = todo.pop()
            for j in (turn[i], mirror[i]):
                if j not in reached:
                    reached.add(j)
                    todo.append(j)
        assert reached == set(range(len(found))), kind


@pytest.mark.parametrize("dim", [5, 8, 20])
def test_identify_names_the_kind_of_every_orientation_anywhere_on_the_board(dim):
    rng = random.Random(dim)
    for kind, found in enumerate(pieces.ORIENTATIONS):
        for o, shape in enumerate(found):
            height = 1 + max(r for r, _ in shape)
            width = 1 + max(c for _, c in shape)
            for row, col in ((0, 0), (dim - height, dim - width), (rng.randrange(dim - height + 1), rng.randrange(dim - width + 1))):
                cells = pieces.cells_at(kind, o, row, col, dim)
                rng.shuffle(cells)
                assert pieces.identify(cells, dim) == kind
                assert pieces.classify(divmod(t, dim) for t in cells) == (kind, o)
    with pytest.raises(ValueError, match="leaves the board"):
        pieces.cells_at(9, 0, 0, dim - 4, dim)


@pytest.mark.parametrize(
    "cells, dim, why",
    [
        ([], 5, "no cells"),
        ([4, 5], 5, "row 0's last cell and row 1's first: neighbours as numbers, not on the board"),
        ([0, 2], 5, "two cells apart"),
        ([0, 6], 5, "touching at a corner only"),
        ([0, 0], 5, "one cell twice"),
        ([0, 1, 2, 3, 4, 5], 6, "six squares"),
        ([0, 25], 5, "off the board"),
        ([0, 1, 5, 6, 7, 8], 5, "a square of four and more"),
    ],
)
def test_identify_refuses_cells_that_form_no_piece(cells, dim, why):
    with pytest.raises(ValueError):
        pieces.identify(cells, dim)


@pytest.mark.parametrize("dim, seed", [(6, 1), (9, 2), (20, 3)])
def test_the_tracker_knows_which_kinds_each_player_has_left(dim, seed):
    # Checked against the plain model's hands after every move of random games.
    rng = random.Random(seed)
    game, model, tracker = vantri.Game(dim), Model(dim), Tracker(dim)
    while not game.is_terminal():
        tile = rng.choice(game.legal_tiles())
        game.apply(tile)
        model.apply(tile)
        tracker.apply(tile)
        assert tracker.kinds_left == [sorted(h) for h in model.hands]
        assert tracker.pieces_left == [len(h) for h in model.hands]
        assert sorted(tracker.current) == sorted(model.laid)
    laid = [t for _, _, cells in tracker.laid for t in cells]
    assert sorted(laid) == sorted(t for _, t in game.history)
    assert all(pieces.identify(cells, dim) == kind for _, kind, cells in tracker.laid)


@pytest.mark.parametrize("dim, seed", [(5, 4), (8, 5), (14, 6)])
def test_the_open_placements_are_the_models(dim, seed):
    # Every move of a random game: the engine's open placements, as kinds and
    # cell sets, are what the brute-force model finds; each orientation
    # number names the shape its cells have.
    rng = random.Random(seed)
    game, model = vantri.Game(dim), Model(dim)
    while True:
        found = game.placements()
        assert {(k, frozenset(cells)) for k, _, cells in found} == set(model.options)
        assert len(found) == len(model.options) and found == sorted(found)
        for kind, o, cells in found:
            assert pieces.classify(divmod(t, dim) for t in cells) == (kind, o)
        if game.is_terminal():
            break
        tile = rng.choice(game.legal_tiles())
        game.apply(tile)
        model.apply(tile)
