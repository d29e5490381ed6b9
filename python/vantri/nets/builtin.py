"""The built-in networks, numpy only: ``heuristic`` (the default) and
``uniform``. See ``vantri.nets.networks`` for what a network is."""

from __future__ import annotations

import numpy as np


class UniformNetwork:
    """Zero logits everywhere; costs nothing, so it measures the pipeline."""

    name = "uniform"

    def __init__(self, dim: int) -> None:
        self.dim = dim
        self._outputs: dict[int, tuple[np.ndarray, np.ndarray]] = {}

    def __call__(self, planes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        n = planes.shape[0]
        out = self._outputs.get(n)
        if out is None:  # read-only zeros, one pair per batch size
            out = np.zeros((n, self.dim * self.dim), np.float32), np.zeros((n, 4), np.float32)
            for a in out:
                a.flags.writeable = False
            self._outputs[n] = out
        return out


class HeuristicNetwork:
    """A cheap hand-written evaluator computed from the planes alone.

    Policy: a score per cell, from four features that reward the habits that
    win this game against weak play:

    * corner gain (weight ``w_corner``): the number of diagonal neighbours of
      the cell that are empty and touch none of our cells by an edge, that
      is, the new corners we could grow from next turn if we take the cell;
    * blocking (``w_block``): the cell is a corner an opponent could grow from
      (diagonal to its cells, edge-adjacent to none of them);
    * open space (``w_open``): the share of empty cells in the 5 x 5 window
      around the cell, so pieces are laid towards room rather than into
      crowded corners;
    * reach (``w_centre``): minus the distance to the centre of the board in
      board sides, which sends the first pieces out of the home corner.

    Because a piece is complete only when no larger placement of the turn
    contains the cells laid, extending into open space also tends to lay the
    large pieces first, which is what the score rewards.

    Value: each player's cells laid relative to the mean, scaled by
    ``value_scale`` per cell, so the player with the most squares on the board
    is expected to win (squares laid is the score).
    """

    name = "heuristic"

    def __init__(
        self,
        dim: int,
        w_corner: float = 1.0,
        w_block: float = 0.75,
        w_open: float = 4.0,
        w_centre: float = 3.0,
        value_scale: float = 0.1,
    ) -> None:
        self.dim = dim
        self.w_corner = w_corner
        self.w_block = w_block
        self.w_open = w_open
        self.w_centre = w_centre
        self.value_scale = value_scale
        r = np.arange(dim, dtype=np.float32) - (dim - 1) / 2
        self._centre = -(np.abs(r)[:, None] + np.abs(r)[None, :]).astype(np.float32) / dim

    def __call__(self, planes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        planes = np.asarray(planes, dtype=bool)
        n, d = planes.shape[0], self.dim
        # The four occupancy planes with a margin of two empty cells, so that
        # every neighbour below is a slice (a view), not a shifted copy.
        padded = np.zeros((n, 4, d + 4, d + 4), bool)
        padded[:, :, 2:-2, 2:-2] = planes[:, :4]
        p1 = padded[:, :, 1:-1, 1:-1]  # margin of one
        empty = ~p1.any(axis=1)
        inner_empty = empty[:, 1:-1, 1:-1]

        # Cells that could become our corners: empty, no edge contact with us.
        free = np.zeros((n, d + 2, d + 2), bool)
        free[:, 1:-1, 1:-1] = inner_empty & ~_edge_any(p1[:, 0])
        gain = free[:, :-2, :-2].astype(np.float32)
        gain += free[:, :-2, 2:]
        gain += free[:, 2:, :-2]
        gain += free[:, 2:, 2:]

        # Cells an opponent could grow from next.
        opponents = p1[:, 1:4]
        opp_corners = (_diagonal_any(opponents) & ~_edge_any(opponents)).any(axis=1) & inner_empty

        # Empty cells in the 5 x 5 window (cells beyond the board count as full).
        room = ~padded.any(axis=1)
        room[:, :2] = room[:, -2:] = False
        room[:, :, :2] = room[:, :, -2:] = False
        room = room.astype(np.float32)
        rows = room[:, :-4] + room[:, 1:-3] + room[:, 2:-2] + room[:, 3:-1] + room[:, 4:]
        box = rows[:, :, :-4] + rows[:, :, 1:-3] + rows[:, :, 2:-2] + rows[:, :, 3:-1] + rows[:, :, 4:]

        policy = self.w_corner * gain
        policy += self.w_block * opp_corners
        policy += (self.w_open / 25.0) * box
        policy += self.w_centre * self._centre
        counts = planes[:, :4].sum(axis=(2, 3), dtype=np.float32)
        value = self.value_scale * (counts - counts.mean(axis=1, keepdims=True))
        return policy.reshape(n, d * d), value.astype(np.float32)


def _edge_any(a: np.ndarray) -> np.ndarray:
    """For an array with a margin of one: cells (inside the margin) with a
    set edge neighbour."""
    return a[..., :-2, 1:-1] | a[..., 2:, 1:-1] | a[..., 1:-1, :-2] | a[..., 1:-1, 2:]


def _diagonal_any(a: np.ndarray) -> np.ndarray:
    """Likewise for diagonal neighbours."""
    return a[..., :-2, :-2] | a[..., :-2, 2:] | a[..., 2:, :-2] | a[..., 2:, 2:]
