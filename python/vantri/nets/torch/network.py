"""A torch module as a network of the inference server (numpy planes in,
numpy logits out), run by torch or, exported, by ONNX Runtime. Needs
torch."""

from __future__ import annotations

import os
from typing import Any, Callable

import numpy as np
import torch

from vantri.nets.backend import current_backend
from vantri.errors import NetworkError, fit_planes
from vantri.nets.torch.checkpoint import load_checkpoint
from vantri.nets.torch.model import ARCHITECTURES, model_encoding


class TorchNetwork:
    """Adapts a torch module to the server's numpy interface."""

    def __init__(self, module: Any, name: str = "torch") -> None:
        self.module = module
        self.name = name
        #: The input encoding the module takes (the games' rows may hold more planes).
        self.encoding = model_encoding(module)

    @classmethod
    def from_file(cls, path: str, dim: int) -> "TorchNetwork":  # dim: checked by the probe
        return cls(load_checkpoint(path), name=os.path.basename(path))

    def __call__(self, planes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        x = torch.from_numpy(np.ascontiguousarray(fit_planes(planes, self.encoding, self.name), dtype=np.float32))
        with torch.inference_mode():
            policy, value = self.module(x)
        return policy.float().numpy(), value.float().numpy()


def playing_network(module: Any, name: str, dim: int, backend: str | None = None,
                    on_fallback: Callable[[str], None] | None = None) -> Any:
    """``module`` as a network of the games on ``backend`` (by default the
    one in force, ``vantri.nets.backend.current_backend``): exported to ONNX
    and run by ONNX Runtime, or run by torch. A module the exporter cannot
    handle plays on torch; ``on_fallback`` is told why."""
    if (backend or current_backend()) == "onnx":
        from vantri.nets.onnx_network import OnnxNetwork
        from vantri.nets.torch.export import onnx_bytes

        try:
            return OnnxNetwork(onnx_bytes(module, dim), name=name)
        except NetworkError as exc:
            if on_fallback is not None:
                on_fallback(f"{name} runs on torch: {exc}")
    return TorchNetwork(module, name=name)


def onnx_or_torch(path: str, dim: int) -> Any:
    """The checkpoint at ``path`` on ONNX Runtime when it holds a registered
    architecture (``save_checkpoint``'s files); your own program saved with
    torch.export or as TorchScript stays on torch, which runs it as you
    built it (a fixed batch included)."""
    module = load_checkpoint(path)
    backend = "onnx" if type(module) in ARCHITECTURES.values() else "torch"
    return playing_network(module, os.path.basename(path), dim, backend)
