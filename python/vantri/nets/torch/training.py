"""Training a torch network on self-play records: a Dataset over the
records' arrays, the loss of the heads (``losses``, the model's, which the
training loop's steps use too), and a few steps of Adam. Needs torch."""

from __future__ import annotations

from typing import Any, Iterable

import numpy as np
import torch
from torch import nn

from vantri.nets.torch.model import legal_logits, losses  # noqa: F401  (their home is the model's; these names still work)


class RecordsDataset(torch.utils.data.Dataset):
    """Training examples as tensors: (planes float (CHANNELS, dim, dim), policy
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
    (both are distributions): the training loop's policy and value losses
    (``losses``), summed."""
    x, pi, z = batch
    policy_loss, value_loss = losses(model, x, pi, z)
    return policy_loss + value_loss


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
