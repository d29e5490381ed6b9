"""What the commands read from a checkpoint or a training run folder before
they play: the board side a network was trained on (a checkpoint written by
the training loop records it), and which network is a run's best.

A network plays on any side (its layers do not depend on it), but it plays
best on the side it learned on, so the commands default to that side."""

from __future__ import annotations

import json
import os
import tomllib
from dataclasses import dataclass
from typing import Any


def checkpoint_info(path: str) -> dict[str, Any] | None:
    """The ``info`` a ``save_checkpoint`` file holds (None for any other
    file, or without torch)."""
    if not os.path.isfile(path):
        return None
    try:
        import warnings

        import torch

        from vantri.nets.torch.checkpoint import CHECKPOINT_KIND

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            payload = torch.load(path, map_location="cpu", weights_only=True)
    except Exception:
        return None
    if not isinstance(payload, dict) or payload.get("kind") != CHECKPOINT_KIND:
        return None
    info = payload.get("info")
    return dict(info) if isinstance(info, dict) else {}


def trained_side(spec: Any) -> int | None:
    """The board side the network ``spec`` names was trained on, when it is
    a checkpoint that records it."""
    if not isinstance(spec, (str, os.PathLike)):
        return None
    info = checkpoint_info(os.fspath(spec))
    dim = (info or {}).get("dim")
    return dim if isinstance(dim, int) and not isinstance(dim, bool) else None


def is_run_folder(path: Any) -> bool:
    return isinstance(path, (str, os.PathLike)) and os.path.isfile(os.path.join(path, "config.toml"))


@dataclass
class RunBest:
    """A run's best player: ``network`` a checkpoint path or "heuristic",
    ``dim`` the run's side, ``name`` how to say which one it is."""

    network: str
    dim: int
    name: str


class RunFolderError(ValueError):
    pass


def run_best(run_dir: str) -> RunBest:
    """The best network of the training run in ``run_dir``, on the run's
    side: the best after the last completed generation (as metrics.jsonl
    says), the initial network before any, or the built-in heuristic while
    it holds the best seat."""
    try:
        with open(os.path.join(run_dir, "config.toml"), "rb") as f:
            config = tomllib.load(f)
        dim = int(config["game"]["dim"])
    except (OSError, tomllib.TOMLDecodeError, KeyError, TypeError, ValueError) as exc:
        raise RunFolderError(f"{run_dir} is not a readable training run folder: {exc}") from None
    first = config.get("selfplay", {}).get("first_network", "heuristic")
    best = 0
    try:
        with open(os.path.join(run_dir, "metrics.jsonl"), encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    best = int(json.loads(line)["best"])
    except FileNotFoundError:
        pass
    except (OSError, ValueError, KeyError, TypeError):
        pass  # a damaged last line: the best before it
    if best == 0 and first == "heuristic":
        return RunBest("heuristic", dim, f"the best of {run_dir} (the heuristic network: no candidate has been promoted yet)")
    path = os.path.join(run_dir, "checkpoints", f"gen-{best:04d}.pt")
    if not os.path.isfile(path):
        path = os.path.join(run_dir, "best.pt")
    if not os.path.isfile(path):
        raise RunFolderError(f"{run_dir}: the best network (generation {best}) has no checkpoint")
    return RunBest(path, dim, f"the best of {run_dir} (generation {best})")
