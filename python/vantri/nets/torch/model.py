"""The PyTorch policy/value network, its checkpoints, a Dataset over training
records and a few training steps. Importing this module needs torch
(``pip install .[torch]``); nothing else in the package does.

The network is a small residual tower over the five input planes. Both heads
are independent of the board side (a 1x1 convolution per cell for the policy,
global pooling for the value), so one set of weights plays on any side, which
matters because games against a baseline are always played on side 20.
"""

from __future__ import annotations

import io
import logging
import os
import warnings
from typing import Any, Iterable

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F

from vantri.nets.networks import NetworkError, one_line

CHECKPOINT_KIND = "vantri.PolicyValueNet"
#: 2 records the architecture (class name and constructor sizes) under
#: "architecture"; 1 had the sizes at the top level and is still read.
CHECKPOINT_VERSION = 2
READABLE_VERSIONS = (1, 2)


class ResidualBlock(nn.Module):
    def __init__(self, channels: int) -> None:
        super().__init__()
        self.conv1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(channels)
        self.conv2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(channels)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = F.relu(self.bn1(self.conv1(x)))
        y = self.bn2(self.conv2(y))
        return F.relu(x + y)


class PolicyValueNet(nn.Module):
    """Planes (batch, 5, dim, dim) as float -> (policy logits (batch, dim²),
    value logits (batch, 4), relative to the player to move)."""

    def __init__(self, channels: int = 32, blocks: int = 3) -> None:
        super().__init__()
        self.channels = channels
        self.blocks = blocks
        self.stem = nn.Sequential(nn.Conv2d(5, channels, 3, padding=1, bias=False), nn.BatchNorm2d(channels), nn.ReLU())
        self.tower = nn.Sequential(*[ResidualBlock(channels) for _ in range(blocks)])
        self.policy_head = nn.Sequential(
            nn.Conv2d(channels, 8, 1, bias=False), nn.BatchNorm2d(8), nn.ReLU(), nn.Conv2d(8, 1, 1)
        )
        self.value_head = nn.Sequential(nn.Linear(2 * channels, 64), nn.ReLU(), nn.Linear(64, 4))

    def forward(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        h = self.tower(self.stem(x))
        policy = self.policy_head(h).flatten(1)
        pooled = torch.cat([h.mean(dim=(2, 3)), h.amax(dim=(2, 3))], dim=1)
        return policy, self.value_head(pooled)


def checkpoint_bytes(model: PolicyValueNet, **info: Any) -> bytes:
    """The checkpoint file's content: the weights and the architecture (the
    class and its sizes, so that ``load_checkpoint`` rebuilds a network of
    any size without being told), and any extra ``info`` of plain values.
    Serialised in memory, so that only the caller's own write touches the
    disk and a full disk is an ordinary OSError there, not an error from
    inside torch's writer."""
    payload = {
        "kind": CHECKPOINT_KIND,
        "version": CHECKPOINT_VERSION,
        "architecture": {"class": type(model).__name__, "channels": model.channels, "blocks": model.blocks},
        "state_dict": model.state_dict(),
        "info": dict(info),
    }
    buffer = io.BytesIO()
    torch.save(payload, buffer)
    return buffer.getvalue()


def save_checkpoint(model: PolicyValueNet, path: str | os.PathLike[str], **info: Any) -> None:
    """Writes ``checkpoint_bytes(model, **info)`` to a temporary name, then
    renames it. A failed write removes the temporary file and raises an
    OSError naming ``path``."""
    data = checkpoint_bytes(model, **info)
    path = os.fspath(path)
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except OSError as exc:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise OSError(exc.errno, exc.strerror or str(exc), path) from exc


#: The classes a checkpoint may name, by the name it records.
ARCHITECTURES = {"PolicyValueNet": PolicyValueNet}


def load_checkpoint(path: str | os.PathLike[str]) -> Any:
    """The network stored at ``path``: a ``save_checkpoint`` file (a
    PolicyValueNet of the sizes it records, in eval mode), a
    ``torch.export.save`` archive (your own network; export it with a dynamic
    batch dimension) or a TorchScript archive. Raises NetworkError with the
    reason in one line; torch's own warnings are kept out of the way."""
    path = os.fspath(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            payload = torch.load(path, map_location="cpu", weights_only=True)
        except FileNotFoundError:
            raise NetworkError(f"network checkpoint {path} does not exist") from None
        except Exception as first:
            return _load_program(path, first)
    if not isinstance(payload, dict) or payload.get("kind") != CHECKPOINT_KIND:
        raise NetworkError(f"{path} is not a {CHECKPOINT_KIND} checkpoint")
    version = payload.get("version")
    if version not in READABLE_VERSIONS:
        raise NetworkError(f"{path} has checkpoint version {version}; this build reads {', '.join(map(str, READABLE_VERSIONS))}")
    arch = payload.get("architecture") if version >= 2 else {"class": "PolicyValueNet", "channels": payload.get("channels"), "blocks": payload.get("blocks")}
    model = _build(path, arch)
    state = payload.get("state_dict")
    if not isinstance(state, dict):
        raise NetworkError(f"{path}: the checkpoint holds no weights")
    problem = _shape_problem(model, state)
    if problem is not None:
        raise NetworkError(f"{path}: weights do not fit the {_describe(arch)} it names: {problem}")
    try:
        model.load_state_dict(state)
    except Exception as exc:
        raise NetworkError(f"{path}: weights do not fit the network: {one_line(exc)}") from None
    return model.eval()


def _describe(arch: Any) -> str:
    return f"{arch.get('class')} (channels {arch.get('channels')}, blocks {arch.get('blocks')})"


def _build(path: str, arch: Any) -> nn.Module:
    if not isinstance(arch, dict) or arch.get("class") not in ARCHITECTURES:
        name = arch.get("class") if isinstance(arch, dict) else arch
        raise NetworkError(f"{path}: unknown network architecture {name!r}; this build knows {', '.join(ARCHITECTURES)}")
    sizes = {k: arch.get(k) for k in ("channels", "blocks")}
    if not all(isinstance(v, int) and not isinstance(v, bool) and 1 <= v <= 4096 for v in sizes.values()):
        raise NetworkError(f"{path}: architecture {_describe(arch)} has sizes that are not whole numbers from 1 to 4096")
    return ARCHITECTURES[arch["class"]](**sizes)


def _shape_problem(model: nn.Module, state: dict[str, Any]) -> str | None:
    """One line on how ``state`` differs from the model's own weights."""
    own = model.state_dict()
    missing = [k for k in own if k not in state]
    extra = [k for k in state if k not in own]
    wrong = [k for k in own if k in state and tuple(getattr(state[k], "shape", ())) != tuple(own[k].shape)]
    if not (missing or extra or wrong):
        return None
    parts = []
    if wrong:
        k = wrong[0]
        parts.append(f"{len(wrong)} of wrong shape (first {k}: {tuple(state[k].shape)} in the file, {tuple(own[k].shape)} expected)")
    if missing:
        parts.append(f"{len(missing)} missing (first {missing[0]})")
    if extra:
        parts.append(f"{len(extra)} unexpected (first {extra[0]})")
    return "; ".join(parts)


def _load_program(path: str, first: Exception) -> Any:
    """Not a weights file: maybe an exported or scripted program. Called with
    warnings silenced (reading TorchScript warns that it is deprecated)."""
    # torch.export logs every archive it cannot read, traceback and all, as
    # warnings of its own loggers: not what a user of a bad file needs.
    previous = logging.root.manager.disable
    logging.disable(logging.ERROR)
    try:
        return torch.export.load(path).module()
    except Exception:
        pass
    finally:
        logging.disable(previous)
    try:
        return torch.jit.load(path, map_location="cpu").eval()
    except Exception:
        pass
    raise NetworkError(
        f"cannot read network checkpoint {path}: not a weights file, an exported program or TorchScript "
        f"(truncated or damaged?): {one_line(first)}"
    ) from None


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


class RecordsDataset(torch.utils.data.Dataset):
    """Training examples as tensors: (planes float (5, dim, dim), policy
    target (dim²), value target (4)), from ``vantri.records.training_arrays``."""

    def __init__(self, states: np.ndarray, policies: np.ndarray, values: np.ndarray) -> None:
        if not (len(states) == len(policies) == len(values)):
            raise ValueError("states, policies and values differ in length")
        self.states = torch.from_numpy(np.ascontiguousarray(states))
        self.policies = torch.from_numpy(np.ascontiguousarray(policies, dtype=np.float32))
        self.values = torch.from_numpy(np.ascontiguousarray(values, dtype=np.float32))

    @classmethod
    def from_records(cls, records: Any) -> "RecordsDataset":
        from vantri.records import training_arrays

        return cls(*training_arrays(records))

    def __len__(self) -> int:
        return len(self.states)

    def __getitem__(self, i: int) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
        return self.states[i].float(), self.policies[i], self.values[i]


def loss(model: nn.Module, batch: Iterable[torch.Tensor]) -> torch.Tensor:
    """Cross-entropy of both heads against the search policy and the payoff
    (both are distributions)."""
    x, pi, z = batch
    policy, value = model(x)
    return -(pi * F.log_softmax(policy, dim=1)).sum(1).mean() - (z * F.log_softmax(value, dim=1)).sum(1).mean()


def train(
    model: nn.Module,
    dataset: torch.utils.data.Dataset,
    steps: int,
    batch_size: int = 64,
    lr: float = 1e-3,
    seed: int | None = None,
    threads: int | None = 1,
) -> list[float]:
    """A few steps of Adam over shuffled minibatches; returns the losses.

    ``threads`` is torch's intra-op thread count for the steps (restored
    afterwards; None leaves torch's setting alone). One thread is the
    default: the networks here are small, and torch's default of one thread
    per core, with other processes on the machine, made a step some 40 times
    slower than one thread alone.
    """
    generator = torch.Generator()
    if seed is not None:
        generator.manual_seed(seed)
    previous = torch.get_num_threads()
    if threads is not None:
        if threads < 1:
            raise ValueError(f"threads must be at least 1, got {threads}")
        torch.set_num_threads(threads)
    try:
        return _train_steps(model, dataset, steps, batch_size, lr, generator)
    finally:
        torch.set_num_threads(previous)


def _train_steps(model: nn.Module, dataset: torch.utils.data.Dataset, steps: int, batch_size: int, lr: float, generator: torch.Generator) -> list[float]:
    loader = torch.utils.data.DataLoader(dataset, batch_size=batch_size, shuffle=True, generator=generator, drop_last=False)
    optimiser = torch.optim.Adam(model.parameters(), lr=lr)
    model.train()
    losses: list[float] = []
    while len(losses) < steps:
        for batch in loader:
            optimiser.zero_grad()
            value = loss(model, batch)
            value.backward()
            optimiser.step()
            losses.append(value.item())
            if len(losses) >= steps:
                break
    model.eval()
    return losses
