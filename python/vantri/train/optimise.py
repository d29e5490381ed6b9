"""Training a candidate: the losses, the optimiser, and the training steps
of a generation on its replay window."""

from __future__ import annotations

import copy
import math
import time
from typing import Any, Sequence

import numpy as np

from vantri.train.control import Interrupted
from vantri.train.settings import derive_seed
from vantri.train.window import RunRecords


def train_candidate(run: RunRecords, gen: int, parent_model: Any, parent_info: dict[str, Any], parent: int) -> tuple[Any, dict[str, Any]]:
    """Generation ``gen``'s candidate: ``parent_model`` (generation
    ``parent``'s network, with its optimiser state in ``parent_info``)
    trained on the window, saved as the generation's checkpoint; and the
    figures of its training."""
    torch = run.torch
    cfg = run.config["train"]
    progress = run.stages.begin(f"generation {gen}: training", cfg["steps"], "step", "train")  # with the window's loading
    torch.set_num_threads(cfg["threads"])
    (x, pi, z, f), (vx, vpi, vz, vf), index = run.training_data(gen)

    torch.manual_seed(derive_seed(run.seed, "train", gen))
    model = copy.deepcopy(parent_model)
    optimiser = make_optimiser(model, cfg)
    state = parent_info.get("optimizer")
    if state is not None and parent_info.get("optimizer_kind") == cfg["optimizer"]:
        optimiser.load_state_dict(state)
        for group in optimiser.param_groups:  # the configuration wins over the stored values
            group["lr"] = cfg["lr"]
            group["weight_decay"] = cfg["weight_decay"]
    generator = torch.Generator().manual_seed(derive_seed(run.seed, "batches", gen))
    xs = torch.from_numpy(x)
    pis = torch.from_numpy(pi)
    zs = torch.from_numpy(z)
    fs = torch.from_numpy(f)
    model.train()
    t0 = time.monotonic()
    p_losses: list[float] = []
    v_losses: list[float] = []
    for _ in range(cfg["steps"]):
        # The first stop request is taken between steps: a loop of
        # thousands of steps is minutes, and the candidate is only saved
        # after the last one, so the next run trains it again.
        if run.stop.requested:
            raise Interrupted
        rows = torch.randint(len(xs), (min(cfg["batch_size"], len(xs)),), generator=generator)
        lp, lv = losses(model, xs[rows].float(), pis[rows], zs[rows], fs[rows])
        optimiser.zero_grad()
        (lp + lv).backward()
        optimiser.step()
        p_losses.append(lp.item())
        v_losses.append(lv.item())
        progress.update()
    run.stages.end("training")
    seconds = time.monotonic() - t0
    model.eval()
    tail = max(1, len(p_losses) // 4)
    vp, vv = evaluate_losses(model, vx, vpi, vz, vf) if len(vx) else (None, None)
    training = {
        "steps": len(p_losses),
        "window_games": index["games"],
        "train_positions": len(x),
        "validation_positions": len(vx),
        "train_policy": _mean(p_losses[-tail:]),
        "train_value": _mean(v_losses[-tail:]),
        "val_policy": vp,
        "val_value": vv,
        "uniform_value": math.log(4),
        "seconds": round(seconds, 3),
        "ms_per_step": round(1000 * seconds / max(1, len(p_losses)), 2),
    }
    run.save(model, gen, parent=parent, training=training, optimizer=optimiser.state_dict(), optimizer_kind=cfg["optimizer"])
    return model, training


def _mean(values: Sequence[float]) -> float | None:
    return float(np.mean(values)) if len(values) else None


def losses(model: Any, x: Any, pi: Any, z: Any, forced: Any = None) -> tuple[Any, Any]:
    """Policy cross-entropy against the visit shares and value cross-entropy
    against the four seats' win shares, the value logits softmaxed over the
    seats (ordered from the player to move, as the search reads them). The
    value loss is averaged over the batch; the policy loss over the
    positions that are not ``forced`` (bool per row; None: none is), since
    a forced move's policy is no search's choice, nor is a capped search's
    a target worth learning (the window marks both; 0 when every row is)."""
    from torch.nn import functional as F

    policy, value = model(x)
    lv = -(z * F.log_softmax(value, dim=1)).sum(1).mean()
    if forced is None:
        return -(pi * F.log_softmax(policy, dim=1)).sum(1).mean(), lv
    searched = ~forced.bool()
    # The targets of forced rows are masked out before the product, not the
    # products after it: whatever such a target holds then reaches neither
    # the loss nor its gradient.
    target = pi.where(searched[:, None], pi.new_zeros(()))
    lp = -(target * F.log_softmax(policy, dim=1)).sum() / searched.sum().clamp(min=1)
    return lp, lv


def evaluate_losses(model: Any, x: np.ndarray, pi: np.ndarray, z: np.ndarray, forced: np.ndarray | None = None,
                    batch: int = 512) -> tuple[float, float]:
    """The mean losses over every position (the policy loss over those not
    forced), in batches of ``batch``."""
    import torch

    if forced is None:
        forced = np.zeros(len(x), bool)
    total_p = total_v = 0.0
    with torch.inference_mode():
        for i in range(0, len(x), batch):
            xb = torch.from_numpy(x[i : i + batch]).float()
            fb = torch.from_numpy(forced[i : i + batch])
            lp, lv = losses(model, xb, torch.from_numpy(pi[i : i + batch]), torch.from_numpy(z[i : i + batch]), fb)
            total_p += float(lp) * int((~fb).sum())
            total_v += float(lv) * len(xb)
    searched = int((~forced).sum())
    return (total_p / searched if searched else 0.0), total_v / len(x)


def make_optimiser(model: Any, cfg: dict[str, Any]) -> Any:
    import torch

    if cfg["optimizer"] == "sgd":
        return torch.optim.SGD(model.parameters(), lr=cfg["lr"], momentum=cfg["momentum"], weight_decay=cfg["weight_decay"])
    if cfg["optimizer"] == "adam":
        return torch.optim.Adam(model.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])
    return torch.optim.AdamW(model.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])
