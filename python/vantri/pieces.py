"""The 21 pieces: their shapes, their distinct orientations, turning and
mirroring them, and recognising a laid piece from its cells.

The geometry comes from the rules library (``vantri._core.piece_table``), so
kinds and orientation numbers here are the ones the engine uses. A shape is
a tuple of (row, column) squares, ascending, moved to the top-left corner of
its bounding box (smallest row 0, smallest column 0)."""

from __future__ import annotations

from typing import Iterable

from vantri._core import piece_table

Shape = tuple[tuple[int, int], ...]

#: Piece kinds, numbered 0 to 20.
KINDS = 21


def normalise(squares: Iterable[tuple[int, int]]) -> Shape:
    """The squares moved to the top-left corner, ascending."""
    squares = list(squares)
    if not squares:
        raise ValueError("a shape has at least one square")
    top = min(r for r, _ in squares)
    left = min(c for _, c in squares)
    return tuple(sorted({(r - top, c - left) for r, c in squares}))


def _from_rows(rows: tuple[str, ...]) -> Shape:
    return normalise((r, c) for r, row in enumerate(rows) for c, ch in enumerate(row) if ch == "#")


def rotate(shape: Iterable[tuple[int, int]]) -> Shape:
    """A quarter turn clockwise: row r, column c goes to row c, column -r."""
    return normalise((c, -r) for r, c in shape)


def flip(shape: Iterable[tuple[int, int]]) -> Shape:
    """The left-right mirror image."""
    return normalise((r, -c) for r, c in shape)


#: For each kind its distinct orientations, in the engine's order; the
#: first is the base shape of the piece table.
ORIENTATIONS: tuple[tuple[Shape, ...], ...] = tuple(tuple(_from_rows(rows) for rows in kind) for kind in piece_table())
#: The base shape of each kind.
SHAPES: tuple[Shape, ...] = tuple(o[0] for o in ORIENTATIONS)
#: The number of squares of each kind.
SIZES: tuple[int, ...] = tuple(len(s) for s in SHAPES)

_KIND_OF: dict[Shape, tuple[int, int]] = {o: (k, i) for k, kind in enumerate(ORIENTATIONS) for i, o in enumerate(kind)}

#: ROTATE[kind][i]: the orientation a quarter turn clockwise of orientation i;
#: FLIP[kind][i]: its mirror image. (What the page's rotate and flip buttons step through.)
ROTATE: tuple[tuple[int, ...], ...] = tuple(tuple(_KIND_OF[rotate(o)][1] for o in kind) for kind in ORIENTATIONS)
FLIP: tuple[tuple[int, ...], ...] = tuple(tuple(_KIND_OF[flip(o)][1] for o in kind) for kind in ORIENTATIONS)


def classify(shape: Iterable[tuple[int, int]]) -> tuple[int, int] | None:
    """(kind, orientation) of a set of squares anywhere, None when no piece
    has that shape."""
    try:
        return _KIND_OF.get(normalise(shape))
    except ValueError:
        return None


def identify(cells: Iterable[int], dim: int) -> int:
    """The kind of the piece that covers ``cells`` (tiles row * dim + column)
    on a board of side ``dim``; ValueError when they form no piece."""
    cells = list(cells)
    if any(not 0 <= t < dim * dim for t in cells):
        raise ValueError(f"cells {cells} are not all on a board of side {dim}")
    found = classify(divmod(t, dim) for t in cells) if len(set(cells)) == len(cells) else None
    if found is None:
        raise ValueError(f"cells {sorted(cells)} on a board of side {dim} form no piece")
    return found[0]


def cells_at(kind: int, orientation: int, row: int, column: int, dim: int) -> list[int]:
    """The tiles of ``orientation`` of ``kind`` with its bounding box's top
    left corner at (row, column), ascending; ValueError when it leaves the
    board."""
    shape = ORIENTATIONS[kind][orientation]
    if row < 0 or column < 0 or any(row + r >= dim or column + c >= dim for r, c in shape):
        raise ValueError(f"piece {kind} orientation {orientation} at row {row}, column {column} leaves the board of side {dim}")
    return [(row + r) * dim + column + c for r, c in shape]
