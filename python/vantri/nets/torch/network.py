"""A torch module as a network of the inference server (numpy planes in,
numpy logits out). Needs torch."""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import torch

from vantri.nets.torch.checkpoint import load_checkpoint


class TorchNetwork:
    """Adapts a torch module to the server's numpy interface."""

    def __init__(self, module: Any, name: str = "torch") -> None:
        self.module = module
        self.name = name

    @classmethod
    def from_file(cls, path: str, dim: int) -> "TorchNetwork":  # dim: checked by the probe
        return cls(load_checkpoint(path), name=os.path.basename(path))

    def __call__(self, planes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        x = torch.from_numpy(np.ascontiguousarray(planes, dtype=np.float32))
        with torch.inference_mode():
            policy, value = self.module(x)
        return policy.float().numpy(), value.float().numpy()
