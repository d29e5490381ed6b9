"""Training a torch network on self-play records: a Dataset over the
records' arrays, the losses of the heads (the ones the training loop's steps
use, ``vantri.train.optimise``), and a few steps of Adam. Needs torch."""

from __future__ import annotations

from typing import Any, Iterable

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F

from vantri.config import LEGAL_PLANE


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


def losses(model: Any, x: Any, pi: Any, z: Any, forced: Any = None, score: Any = None, legal_only: bool = False,
           ownership: Any = None) -> tuple[Any, ...]:  # fmt: skip
    """Policy cross-entropy against the visit shares and value cross-entropy
    against the four seats' win shares, the value logits softmaxed over the
    seats (ordered from the player to move, as the search reads them). The
    value loss is averaged over the batch; the policy loss over the
    positions that are not ``forced`` (bool per row; None: none is), since
    a forced move's policy is no search's choice, nor is a capped search's
    a target worth learning (the window marks both; 0 when every row is).

    With ``score``, the final scores' targets (batch, 4) in the value's
    seat order (``vantri.train.window.score_targets``), a third loss: the
    mean squared error of the model's score head (``with_score``) over
    every position and seat, returned after the other two.

    ``legal_only`` takes the policy's softmax over the legal cells alone
    (the last input plane), as the search reads the logits: the loss then
    spends nothing on pushing down cells no search can ever choose.

    With ``ownership``, each cell's holder at the game's end (batch, dim²)
    integers, 0-3 the player to move and the three after it, 4 nobody
    (``vantri.train.window.ownership_targets``): a fourth loss, the
    cross-entropy of the model's ownership head (``with_ownership``)
    averaged over cells and positions, returned fourth, after the score's
    (None there without ``score``)."""
    owner = None
    if ownership is not None:
        policy, value, predicted, owner = model.with_ownership(x)
    elif score is None:
        policy, value = model(x)
    else:
        policy, value, predicted = model.with_score(x)
    if legal_only:
        policy = legal_logits(policy, x)
    lv = -(z * F.log_softmax(value, dim=1)).sum(1).mean()
    if forced is None:
        lp = -(pi * F.log_softmax(policy, dim=1)).sum(1).mean()
    else:
        searched = ~forced.bool()
        # The targets of forced rows are masked out before the product, not
        # the products after it: whatever such a target holds then reaches
        # neither the loss nor its gradient.
        target = pi.where(searched[:, None], pi.new_zeros(()))
        lp = -(target * F.log_softmax(policy, dim=1)).sum() / searched.sum().clamp(min=1)
    ls = None if score is None else F.mse_loss(predicted, score)
    if owner is not None:
        return lp, lv, ls, F.cross_entropy(owner, ownership.long())
    return (lp, lv) if ls is None else (lp, lv, ls)


def legal_logits(policy: Any, x: Any) -> Any:
    """The policy logits with every cell that is not legal (0 in the input's
    plane of the legal cells, which every encoding has at LEGAL_PLANE: a
    later encoding's planes come after it) pushed far below the others:
    finite, so that a zero target there adds exactly nothing, not NaN."""
    legal = x[:, LEGAL_PLANE].reshape(policy.shape) > 0
    return policy.masked_fill(~legal, -1e4)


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
