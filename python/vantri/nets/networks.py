"""Networks the inference server can run, and how a network is named.

A network is any callable taking a numpy bool array of encoded positions,
shape (batch, planes, dim, dim) (``vantri.config.CHANNELS``, 5, in input
encoding 1; ``ENCODINGS[encoding]`` in another, whose first planes are
those), channel-first whatever the wire layout (channels: the player to
move, the next, the one after, the previous player, then the cells the
player to move may claim; a read-only view of the bytes the server
received), and
returning ``(policy, value)``:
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
    A checkpoint written by ``vantri.nets.torch.checkpoint.save_checkpoint``
    (a ``PolicyValueNet`` or another registered architecture), read as
    weights only; or, with the commands' ``--run-network-code`` (which sets
    ``vantri.nets.backend.PROGRAMS_ENV``), your own torch module saved with
    ``torch.export.save`` (export it with a dynamic batch dimension) or as
    TorchScript, taking float32 planes and returning the two logit tensors:
    such a file runs code of its own as it loads.
    Needs torch. A checkpoint runs on the backend in force
    (``vantri.nets.backend``): exported to ONNX and run by ONNX Runtime when
    it is installed, else by torch; your own program always by torch.
``path/to/file.onnx``
    An ONNX model with one input, float32 planes, and the two logit
    outputs, its batch axis dynamic (as ``vantri export`` and the training
    loop write it). Needs onnxruntime, not torch.
``package.module:factory`` or ``path/to/file.py:factory``
    Your own network: ``factory(dim)`` must return a callable as above.

This module is the generic layer: it never imports torch at module level, so
the package works without it. The torch code (``vantri.nets.torch``) builds
on this layer, and is reached from here in one place only,
``_load_torch_checkpoint``; ONNX Runtime in ``_load_onnx``.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import sys
from dataclasses import dataclass
from typing import Any, Callable, Sequence

import numpy as np

from vantri.config import LEGAL_PLANE, PLAYERS
from vantri.errors import NetworkError, one_line
from vantri.nets.backend import current_backend, input_encoding

__all__ = [
    "BUILTIN",
    "HeuristicNetwork",
    "NetworkError",
    "NetworkSpec",
    "UniformNetwork",
    "check_network",
    "load_network",
    "network_encoding",
    "one_line",
    "probe_planes",
    "usable_rows",
    "uses_torch",
]

BUILTIN = ("heuristic", "uniform")


# --- loading by spec -------------------------------------------------------


@dataclass(frozen=True)
class NetworkSpec:
    """What a ``--network`` value (or an object handed to the API) names,
    decided once: ``kind`` is "builtin", "checkpoint", "onnx", "factory"
    or "callable"; ``text`` is how it is shown; ``value`` is what a server
    process is handed (the spec string, or the callable itself)."""

    kind: str
    text: str
    value: Any
    target: str = ""  # checkpoint, onnx: the path; factory: the module or .py file
    attr: str = ""  # factory: the function's name

    @classmethod
    def parse(cls, spec: Any) -> "NetworkSpec":
        if isinstance(spec, NetworkSpec):
            return spec
        if spec is None:
            spec = "heuristic"
        if callable(spec) and not isinstance(spec, str):
            return cls("callable", str(getattr(spec, "name", type(spec).__name__)), spec)
        text = os.fspath(spec) if isinstance(spec, os.PathLike) else str(spec)
        if text in BUILTIN:
            return cls("builtin", text, text)
        target, sep, attr = text.rpartition(":")
        # A path that exists is a checkpoint even with a colon in its name.
        if sep and attr.isidentifier() and target and not os.path.exists(text):
            return cls("factory", text, text, target, attr)
        if text.lower().endswith(".onnx"):
            return cls("onnx", text, text, text)
        return cls("checkpoint", text, text, text)

    @property
    def needs_torch(self) -> bool:
        """Loading it needs torch: a checkpoint."""
        return self.kind == "checkpoint"

    @property
    def may_use_torch(self) -> bool:
        """Whether a process about to load this network should set torch's
        thread count first (torch's default of one thread per core fights
        the engines and workers for the cores, and makes small batches many
        times slower). True for a checkpoint; for a factory whenever torch
        is installed, since a factory may well build a torch model and the
        count must be set before it runs, and setting it for one that does
        not costs only the import; for anything, once torch is imported
        anyway. Never true for the built-in networks or a callable handed
        over while torch is not imported."""
        if "torch" in sys.modules or self.needs_torch:
            return True
        return self.kind == "factory" and importlib.util.find_spec("torch") is not None

    def for_engines(self, dim: int) -> Any:
        """What the engine processes (or actors, or the server) are handed
        to play this network: ``value``, but for a checkpoint that plays on
        ONNX Runtime the network exported here, once. That object pickles
        with its model and needs no torch, where each engine handed the path
        would import torch (seconds of it per process) and export the same
        network again. Raises what ``load`` raises."""
        if self.kind != "checkpoint" or current_backend() != "onnx":
            return self.value
        from vantri.nets.backend import OnnxNetwork

        network = self.load(dim)
        return network if isinstance(network, OnnxNetwork) else self.value

    def load(self, dim: int) -> Callable[[np.ndarray], tuple[Any, Any]]:
        """The network itself (in this process). Raises NetworkError, or
        ImportError when a checkpoint needs torch and it is missing."""
        if self.kind == "callable":
            return self.value
        if self.kind == "builtin":
            return HeuristicNetwork(dim) if self.text == "heuristic" else UniformNetwork(dim)
        if self.kind == "factory":
            return _load_factory(self.target, self.attr, dim, self.text)
        if self.kind == "onnx":
            return _load_onnx(self.target, dim)
        path = self.target
        if os.path.isdir(path):
            raise NetworkError(f"network checkpoint {path} is a directory")
        if not os.path.exists(path):
            folder = os.path.dirname(path) or "."
            hint = (f" (a training run writes best.pt at its first promotion; --network {folder}, the run folder, names its best network at any time)"
                    if os.path.basename(path) == "best.pt" and os.path.isfile(os.path.join(folder, "config.toml")) else "")  # fmt: skip
            raise NetworkError(f"network checkpoint {path} does not exist{hint}")
        try:
            with open(path, "rb") as f:
                magic = f.read(4)
        except OSError as exc:
            raise NetworkError(f"network checkpoint {path} is not readable: {exc.strerror}") from None
        if magic != b"PK\x03\x04":  # torch.save and torch.jit.save both write zip archives
            raise NetworkError(f"{path} is not a network checkpoint (expected a file written by torch.save or torch.jit.save)")
        return _load_torch_checkpoint(path, dim)


def _load_torch_checkpoint(path: str, dim: int) -> Callable[[np.ndarray], tuple[Any, Any]]:
    # torch is an optional dependency: the one place the generic layer
    # reaches the torch code is this import, made only when a checkpoint is
    # loaded (ImportError without torch, which the callers report).
    from vantri.nets.torch.checkpoint import TorchNetwork, onnx_or_torch

    if current_backend() == "onnx":
        return onnx_or_torch(path, dim)
    return TorchNetwork.from_file(path, dim)


def _load_onnx(path: str, dim: int) -> Callable[[np.ndarray], tuple[Any, Any]]:
    # ONNX Runtime is optional too: ImportError without it, which the
    # callers report.
    import onnxruntime  # noqa: F401

    from vantri.nets.backend import OnnxNetwork

    return OnnxNetwork.from_file(path, dim)


def uses_torch(spec: Any) -> bool:
    """``NetworkSpec.may_use_torch`` of ``spec`` (a ``--network`` value, a
    callable or a NetworkSpec): whether to set torch's thread count before
    loading it."""
    return NetworkSpec.parse(spec).may_use_torch


def load_network(spec: Any, dim: int) -> Callable[[np.ndarray], tuple[Any, Any]]:
    """The network named by ``spec`` (see the module documentation, or a
    ``NetworkSpec``), or a callable passed through unchanged. Raises
    NetworkError."""
    return NetworkSpec.parse(spec).load(dim)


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


def probe_planes(dim: int, count: int = 2, encoding: int = 1) -> np.ndarray:
    """Encoded positions to try a network on (in input ``encoding``): the
    opening position, and the position after the first player's first piece."""
    from vantri import Game

    game = Game(dim)
    out = [game.planes(encoding=encoding)]
    while len(out) < count and not game.is_terminal():
        game.apply(game.legal_tiles()[-1])
        out.append(game.planes(encoding=encoding))
    while len(out) < count:
        out.append(out[-1])
    return np.stack(out).astype(bool)


def usable_rows(planes: np.ndarray, policy: np.ndarray, value: np.ndarray) -> np.ndarray:
    """Per position (channel-first planes, (n, dim²) policy and (n, 4) value
    logits): True when the reply can be searched with, that is every value
    logit and the policy logit of every legal tile is finite. The other
    tiles' logits never reach a prior (the softmax runs over the legal tiles
    only), so a network may mask them with anything, minus infinity
    included; the engines accept the same replies."""
    n = len(planes)
    legal = np.asarray(planes)[:, LEGAL_PLANE].reshape(n, -1)
    return np.isfinite(value).all(axis=1) & (np.isfinite(policy) | ~legal).all(axis=1)


def network_encoding(spec: Any, dim: int) -> int:
    """The input encoding the network of ``spec`` takes: what its file
    records, 1 for a network that does not say (the heuristic and random
    players read only the legal plane, which every encoding has)."""
    try:
        network = NetworkSpec.parse(spec).load(dim)
    except Exception:  # noqa: BLE001 - check_network then says, with its label, what is wrong
        return 1
    return input_encoding(network)


def check_network(spec: Any, dim: int, batch_sizes: Sequence[int] = (1, 2), what: str = "network", encoding: int = 1) -> str:
    """Loads the network and runs it on real positions (in the games' input
    ``encoding``) at each of ``batch_sizes`` (the server's smallest and
    largest batch), so that a bad checkpoint, a network for another board or
    input, or one exported for a fixed batch fails here, with one line,
    before any worker starts. Returns the network's name. Raises
    NetworkError (ImportError turned into one too)."""
    parsed = NetworkSpec.parse(spec)
    label = f"{what} {parsed.text}"
    try:
        network = parsed.load(dim)
    except ImportError as exc:
        if parsed.kind == "onnx":
            raise NetworkError(f"{label} needs onnxruntime, which is not installed (pip install '.[onnx]'): {exc}") from None
        raise NetworkError(f"{label} needs PyTorch, which is not installed (pip install .[torch]): {exc}") from None
    for n in sorted(set(batch_sizes), reverse=True):  # the largest first: it shows most
        try:
            planes = probe_planes(dim, n, encoding)
        except ValueError as exc:  # an encoding the side cannot hold
            raise NetworkError(f"{label}: {exc}") from None
        try:
            out = network(planes)
        except NetworkError as exc:
            raise NetworkError(f"{label}: {exc}") from None
        except Exception as exc:
            raise NetworkError(f"{label} failed on a {dim} x {dim} position in a batch of {n}: {one_line(exc)}") from exc
        try:
            policy, value = out
        except (TypeError, ValueError):
            raise NetworkError(f"{label} must return (policy, value), got {type(out).__name__}") from None
        policy = np.asarray(policy, dtype=np.float32)
        value = np.asarray(value, dtype=np.float32)
        if policy.shape != (n, dim * dim):
            raise NetworkError(
                f"{label} gives policy logits of shape {policy.shape} for {n} positions; "
                f"a board of side {dim} needs ({n}, {dim * dim})"
            )
        if value.shape != (n, PLAYERS):
            raise NetworkError(f"{label} gives value logits of shape {value.shape}; {PLAYERS} players need ({n}, {PLAYERS})")
        if not usable_rows(planes, policy, value).all():
            raise NetworkError(f"{label} gives NaN or infinite logits on the opening position")
    return str(getattr(network, "name", parsed.text))


# The built-in networks, numpy only: ``heuristic`` (the default) and
# ``uniform``.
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
