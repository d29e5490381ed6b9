"""Networks the inference server can run, and how a network is named.

A network is any callable taking a numpy bool array of encoded positions,
shape (batch, 5, dim, dim), channel-first whatever the wire layout (channels:
the player to move, the next, the one after, the previous player, then the
cells the player to move may claim), and returning ``(policy, value)``:
policy logits of shape (batch, dim * dim), entry ``r * dim + c`` for the cell
in row r, column c, and value logits of shape (batch, 4), entry k for the
player k seats after the player to move. Only the logits of legal cells
matter; the module masks the others.

A network is named on the command line by a *spec*:

``heuristic``
    The built-in numpy network (``HeuristicNetwork``); the default.
``uniform``
    All logits zero: search guided by nothing but the game's results; as a
    greedy player it takes an arbitrary legal cell.
``path/to/file.pt``
    A checkpoint of ``vantri.torch_net.PolicyValueNet`` written by
    ``save_checkpoint``, or any TorchScript module with the same inputs
    (float32 planes) and outputs. Needs torch.
``package.module:factory`` or ``path/to/file.py:factory``
    Your own network: ``factory(dim)`` must return a callable as above.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import sys
from typing import Any, Callable

import numpy as np

BUILTIN = ("heuristic", "uniform")


class NetworkError(ValueError):
    """A network that cannot be loaded or does not fit the board."""


class UniformNetwork:
    """Zero logits everywhere; costs nothing, so it measures the pipeline."""

    name = "uniform"

    def __init__(self, dim: int) -> None:
        self.dim = dim

    def __call__(self, planes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        n = planes.shape[0]
        return np.zeros((n, self.dim * self.dim), np.float32), np.zeros((n, 4), np.float32)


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
        w_open: float = 2.0,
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
        own = planes[:, 0]
        opponents = planes[:, 1:4]
        empty = ~(own | opponents.any(axis=1))

        # Cells that could become our corners: empty, no edge contact with us.
        free_for_us = empty & ~_edge_neighbours(own)
        corner_gain = _diagonal_count(free_for_us)

        # Cells an opponent could grow from next.
        opp_corners = np.zeros_like(empty)
        for k in range(3):
            mine = opponents[:, k]
            opp_corners |= _diagonal_any(mine) & ~_edge_neighbours(mine)
        opp_corners &= empty

        open_space = _box_mean(empty, 2)

        policy = (
            self.w_corner * corner_gain.astype(np.float32)
            + self.w_block * opp_corners.astype(np.float32)
            + self.w_open * open_space
            + self.w_centre * self._centre
        )
        counts = planes[:, :4].sum(axis=(2, 3), dtype=np.float32)
        value = self.value_scale * (counts - counts.mean(axis=1, keepdims=True))
        return policy.reshape(n, d * d), value.astype(np.float32)


def _shift(a: np.ndarray, dr: int, dc: int) -> np.ndarray:
    """out[.., r, c] = a[.., r + dr, c + dc], False beyond the board."""
    out = np.zeros_like(a)
    h, w = a.shape[-2:]
    rs, re = max(0, -dr), h - max(0, dr)
    cs, ce = max(0, -dc), w - max(0, dc)
    out[..., rs:re, cs:ce] = a[..., rs + dr : re + dr, cs + dc : ce + dc]
    return out


def _edge_neighbours(a: np.ndarray) -> np.ndarray:
    return _shift(a, 1, 0) | _shift(a, -1, 0) | _shift(a, 0, 1) | _shift(a, 0, -1)


def _diagonal_any(a: np.ndarray) -> np.ndarray:
    return _shift(a, 1, 1) | _shift(a, 1, -1) | _shift(a, -1, 1) | _shift(a, -1, -1)


def _diagonal_count(a: np.ndarray) -> np.ndarray:
    a = a.astype(np.int8)
    return _shift(a, 1, 1) + _shift(a, 1, -1) + _shift(a, -1, 1) + _shift(a, -1, -1)


def _box_mean(a: np.ndarray, radius: int) -> np.ndarray:
    """Mean of ``a`` over the (2 radius + 1)² window around each cell, cells
    beyond the board counting as 0."""
    n, h, w = a.shape
    k = 2 * radius + 1
    s = np.zeros((n, h + k, w + k), np.float32)
    s[:, radius + 1 : radius + 1 + h, radius + 1 : radius + 1 + w] = a
    s = s.cumsum(axis=1).cumsum(axis=2)
    total = s[:, k:, k:] - s[:, :-k, k:] - s[:, k:, :-k] + s[:, :-k, :-k]
    return total[:, :h, :w] / float(k * k)


# --- loading by spec -------------------------------------------------------


def load_network(spec: Any, dim: int) -> Callable[[np.ndarray], tuple[Any, Any]]:
    """The network named by ``spec`` (see the module documentation), or a
    callable passed through unchanged. Raises NetworkError."""
    if callable(spec) and not isinstance(spec, str):
        return spec
    if spec is None or spec == "heuristic":
        return HeuristicNetwork(dim)
    if spec == "uniform":
        return UniformNetwork(dim)
    spec = str(spec)
    target, sep, attr = spec.rpartition(":")
    if sep and attr.isidentifier() and target and not os.path.exists(spec):
        return _load_factory(target, attr, dim, spec)
    if os.path.isdir(spec):
        raise NetworkError(f"network checkpoint {spec} is a directory")
    if not os.path.exists(spec):
        raise NetworkError(f"network checkpoint {spec} does not exist")
    if not os.access(spec, os.R_OK):
        raise NetworkError(f"network checkpoint {spec} is not readable")
    from vantri import torch_net  # needs torch

    return torch_net.TorchNetwork.from_file(spec, dim)


def _load_factory(target: str, attr: str, dim: int, spec: str) -> Any:
    try:
        if target.endswith(".py"):
            if not os.path.isfile(target):
                raise NetworkError(f"network file {target} does not exist")
            name = "_vantri_user_network_" + str(abs(hash(os.path.abspath(target))))
            module = sys.modules.get(name)
            if module is None:
                module_spec = importlib.util.spec_from_file_location(name, target)
                if module_spec is None or module_spec.loader is None:
                    raise NetworkError(f"cannot import {target}")
                module = importlib.util.module_from_spec(module_spec)
                sys.modules[name] = module
                module_spec.loader.exec_module(module)
        else:
            module = importlib.import_module(target)
        factory = getattr(module, attr)
    except NetworkError:
        raise
    except Exception as exc:
        raise NetworkError(f"cannot load network {spec}: {type(exc).__name__}: {exc}") from exc
    try:
        network = factory(dim)
    except Exception as exc:
        raise NetworkError(f"network factory {spec} failed: {type(exc).__name__}: {exc}") from exc
    if not callable(network):
        raise NetworkError(f"network factory {spec} returned {type(network).__name__}, which is not callable")
    return network


def probe_planes(dim: int, count: int = 2) -> np.ndarray:
    """Encoded positions to try a network on: the opening position, and the
    position after the first player's first piece when the rules are there."""
    try:
        from vantri import Game
    except ImportError:  # rules extension not built: an empty board will do
        planes = np.zeros((count, 5, dim, dim), bool)
        planes[:, 4, 0, 0] = True
        return planes
    game = Game(dim)
    out = [game.planes()]
    while len(out) < count and not game.is_terminal():
        game.apply(game.legal_tiles()[-1])
        out.append(game.planes())
    while len(out) < count:
        out.append(out[-1])
    return np.stack(out).astype(bool)


def check_network(spec: Any, dim: int) -> str:
    """Loads the network and runs it on real positions, so that a bad
    checkpoint or a network for another board fails here, with one clear
    message, before any worker starts. Returns the network's name."""
    network = load_network(spec, dim)
    planes = probe_planes(dim)
    try:
        out = network(planes)
    except Exception as exc:
        raise NetworkError(f"network {spec} failed on a {dim} x {dim} position: {type(exc).__name__}: {exc}") from exc
    try:
        policy, value = out
    except (TypeError, ValueError):
        raise NetworkError(f"network {spec} must return (policy, value), got {type(out).__name__}") from None
    policy = np.asarray(policy, dtype=np.float32)
    value = np.asarray(value, dtype=np.float32)
    n = planes.shape[0]
    if policy.shape != (n, dim * dim):
        raise NetworkError(
            f"network {spec} gives policy logits of shape {policy.shape} for {n} positions; "
            f"a board of side {dim} needs ({n}, {dim * dim})"
        )
    if value.shape != (n, 4):
        raise NetworkError(f"network {spec} gives value logits of shape {value.shape}; 4 players need ({n}, 4)")
    if not (np.isfinite(policy).all() and np.isfinite(value).all()):
        raise NetworkError(f"network {spec} gives NaN or infinite logits on the opening position")
    return str(getattr(network, "name", spec))
