"""A deliberately plain model of the placement game, to check the engine against.

Nothing here mirrors how the engine works: pieces are sets of (row, column)
squares, a placement is a set of board cells, and every turn the valid
placements are found again by brute force from the grid alone (no corner sets
or blocked bits are kept between turns). It is slow and obvious on purpose.
"""

from __future__ import annotations

import numpy as np

# The base orientation of each piece kind, rows top to bottom split by "/".
PIECES = [
    "#",
    "##",
    "##/.#",
    "###",
    "####",
    "##/#./#.",
    "###/.#.",
    "##/##",
    "##./.##",
    "#####",
    "####/#...",
    "###./..##",
    "###/##.",
    "###/#../#..",
    "##./.##/..#",
    "##./.#./.##",
    "###/#.#",
    "####/.#..",
    ".#./###/.#.",
    ".#./###/#..",
    "###/.#./.#.",
]
FULL_SET_SQUARES = 89
SQUARES = ["⬜", "🟥", "🟦", "🟨", "🟩"]  # empty, then players 0 to 3


def _normalised(squares: set[tuple[int, int]]) -> frozenset[tuple[int, int]]:
    top = min(r for r, _ in squares)
    left = min(c for _, c in squares)
    return frozenset((r - top, c - left) for r, c in squares)


def orientations(rows: str) -> list[frozenset[tuple[int, int]]]:
    """Every distinct quarter turn and mirror image of a piece."""
    squares = {(r, c) for r, row in enumerate(rows.split("/")) for c, ch in enumerate(row) if ch == "#"}
    found = set()
    for _ in range(2):
        for _ in range(4):
            squares = {(c, -r) for r, c in squares}
            found.add(_normalised(squares))
        squares = {(r, -c) for r, c in squares}
    return sorted(found, key=sorted)


ORIENTATIONS = [orientations(rows) for rows in PIECES]
SIZES = [rows.count("#") for rows in PIECES]
assert sum(SIZES) == FULL_SET_SQUARES
assert sum(len(o) for o in ORIENTATIONS) == 91


class Model:
    """The game flow: one cell per move, the turn passing once a piece is done."""

    def __init__(self, dim: int):
        self.dim = dim
        self.owner: list[int | None] = [None] * (dim * dim)
        self.hands = [set(range(len(PIECES))) for _ in range(4)]
        self.finished = [False] * 4
        self.last_size = [0] * 4
        self.player = 0
        self.history: list[tuple[int, int]] = []
        self.laid: set[int] = set()  # cells of the piece being laid
        # (kind, cells) for every placement valid at the start of this turn
        # that covers all the cells laid since.
        self.options = self.placements(0)

    def start_cell(self, player: int) -> int:
        d = self.dim
        return [0, d - 1, d * d - 1, d * (d - 1)][player]

    def _neighbours(self, cell: int, steps: list[tuple[int, int]]) -> list[int]:
        d = self.dim
        r, c = divmod(cell, d)
        return [(r + dr) * d + c + dc for dr, dc in steps if 0 <= r + dr < d and 0 <= c + dc < d]

    def placements(self, player: int) -> list[tuple[int, frozenset[int]]]:
        d = self.dim
        own = [i for i, o in enumerate(self.owner) if o == player]
        edges = [(-1, 0), (1, 0), (0, -1), (0, 1)]
        corners = [(-1, -1), (-1, 1), (1, -1), (1, 1)]
        forbidden = {i for i, o in enumerate(self.owner) if o is not None}
        for cell in own:
            forbidden.update(self._neighbours(cell, edges))
        if own:
            anchors = {n for cell in own for n in self._neighbours(cell, corners)}
        else:
            anchors = {self.start_cell(player)}
        anchors -= forbidden
        found: set[tuple[int, frozenset[int]]] = set()
        for kind in self.hands[player]:
            for shape in ORIENTATIONS[kind]:
                for anchor in anchors:
                    ar, ac = divmod(anchor, d)
                    for sr, sc in shape:
                        dr, dc = ar - sr, ac - sc
                        if all(0 <= r + dr < d and 0 <= c + dc < d for r, c in shape):
                            cells = frozenset((r + dr) * d + c + dc for r, c in shape)
                            if not cells & forbidden:
                                found.add((kind, cells))
        return list(found)

    def legal_tiles(self) -> list[int]:
        reachable: set[int] = set()
        for _, cells in self.options:
            reachable |= cells
        return sorted(reachable - self.laid)

    def is_terminal(self) -> bool:
        return all(self.finished)

    def apply(self, tile: int) -> None:
        assert tile in self.legal_tiles()
        p = self.player
        self.owner[tile] = p
        self.history.append((p, tile))
        self.laid.add(tile)
        self.options = [(k, cells) for k, cells in self.options if tile in cells]
        if self.legal_tiles():
            return
        # No placement goes beyond the laid cells: they form one whole piece.
        (kind,) = {k for k, _ in self.options}
        self.hands[p].remove(kind)
        self.last_size[p] = SIZES[kind]
        self.laid = set()
        self._pass_turn()

    def _pass_turn(self) -> None:
        while not self.is_terminal():
            self.player = (self.player + 1) % 4
            if self.finished[self.player]:
                continue
            self.options = self.placements(self.player)
            if self.options:
                return
            self.finished[self.player] = True
        self.options = []

    def scores(self) -> list[int]:
        result = []
        for p in range(4):
            laid = self.owner.count(p)
            score = laid - FULL_SET_SQUARES
            if not self.hands[p]:
                score += 20 if self.last_size[p] == 1 else 15
            result.append(score)
        return result

    def payoff(self) -> list[float]:
        scores = self.scores()
        winners = [p for p in range(4) if scores[p] == max(scores)]
        share = float(np.float32(1) / np.float32(len(winners)))
        return [share if p in winners else 0.0 for p in range(4)]

    def planes(self) -> np.ndarray:
        """Channel-first: players relative to the one to move, then legal tiles."""
        d = self.dim
        out = np.zeros((5, d, d), dtype=bool)
        for cell, o in enumerate(self.owner):
            if o is not None:
                out[(o - self.player) % 4, cell // d, cell % d] = True
        for cell in self.legal_tiles():
            out[4, cell // d, cell % d] = True
        return out

    def board_text(self) -> str:
        d = self.dim
        rows = [self.owner[r * d : (r + 1) * d] for r in range(d)]
        return "".join("".join(SQUARES[0 if o is None else o + 1] for o in row) + "\n" for row in rows)
