"""Training a candidate: the losses, the optimiser, the training steps of a
generation on its replay window, and the torch threads they run on."""

from __future__ import annotations

import copy
import json
import math
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Sequence

import numpy as np

from vantri.config import ENCODINGS
from vantri.files import write_atomic
from vantri.nets.backend import usable_cores
from vantri.train.control import Interrupted
from vantri.train.folder import strict_json
from vantri.train.settings import derive_seed

if TYPE_CHECKING:
    from vantri.train.folder import RunFolder
    from vantri.train.report import Session
    from vantri.train.run_checkpoints import Checkpoints
    from vantri.train.window import ReplayWindow


@dataclass
class Trainer:
    """Trains the candidates of a run: on the replay window of ``window``,
    with the training threads of ``threads``, saved in ``checkpoints``."""

    folder: RunFolder
    session: Session
    window: ReplayWindow
    checkpoints: Checkpoints
    threads: Threads

    def train(self, gen: int, parent: int, parent_model: Any, parent_info: dict[str, Any]) -> tuple[Any, dict[str, Any]]:
        """Generation ``gen``'s candidate: ``parent_model`` (generation
        ``parent``'s network, with its optimiser state in ``parent_info``)
        trained on the window, saved as the generation's checkpoint; and the
        figures of its training."""
        stages = self.session.stages
        progress = stages.begin(f"generation {gen}: training", self.folder.config["train"]["steps"], "step", "train")  # with the window's loading
        self.threads.for_training()
        data = self.window.training_data(gen)
        model, training, info = train_steps(self.folder.config["train"], self.folder.seed, gen, parent_model, parent_info, data,
                                            self.session.stop, progress)  # fmt: skip
        stages.end("training")
        self.checkpoints.save(model, gen, parent=parent, training=training, **info)
        return model, training


def train_steps(cfg: dict[str, Any], seed: int, gen: int, parent_model: Any, parent_info: dict[str, Any], data: Any, stop: Any,
                progress: Any) -> tuple[Any, dict[str, Any], dict[str, Any]]:  # fmt: skip
    """The training of generation ``gen``'s candidate from ``parent_model``
    on ``data`` (``ReplayWindow.training_data``'s arrays): the network, the
    figures of its training and what its checkpoint keeps beside them (the
    optimiser's state, the trained weights of a moving average)."""
    import torch

    (x, pi, z, f, s, o), (vx, vpi, vz, vf, vs, vo), index = data
    torch.manual_seed(derive_seed(seed, "train", gen))
    model = copy.deepcopy(parent_model)
    # With a moving average the checkpoint's network is the average (what
    # plays), and the weights the optimiser moves are kept beside it: the
    # training goes on from those, the average from the parent's average.
    rate = float(cfg.get("ema", 0.0))
    average = None
    averaged = 0
    if rate > 0:
        average = copy.deepcopy(parent_model)
        trained_weights = parent_info.get("trained_state")
        if trained_weights is not None:
            model.load_state_dict(trained_weights)
            # A checkpoint written before the count was kept averages at
            # the full rate, as it did when it was made.
            averaged = int(parent_info.get("averaged_steps", AVERAGE_WARM))
    # Channels last before the optimiser is made, so that its state takes
    # the weights' layout as it is created.
    set_memory_format(model, None, torch.channels_last)
    optimiser = make_optimiser(model, cfg)
    state = parent_info.get("optimizer")
    if state is not None and parent_info.get("optimizer_kind") == cfg["optimizer"]:
        optimiser.load_state_dict(state)
        set_memory_format(model, optimiser, torch.channels_last)
        for group in optimiser.param_groups:  # the configuration wins over the stored values
            group["lr"] = cfg["lr"]
            group["weight_decay"] = cfg["weight_decay"]
    weight = score_weight(model, cfg)
    owner_weight = ownership_weight(model, cfg) if o is not None else 0.0
    legal_only = bool(cfg.get("legal_policy", False))
    generator = torch.Generator().manual_seed(derive_seed(seed, "batches", gen))
    xs = torch.from_numpy(x)
    pis = torch.from_numpy(pi)
    zs = torch.from_numpy(z)
    fs = torch.from_numpy(f)
    ss = torch.from_numpy(s)
    owners = torch.from_numpy(o) if owner_weight else None
    model.train()
    t0 = time.monotonic()
    p_losses: list[float] = []
    v_losses: list[float] = []
    s_losses: list[float] = []
    o_losses: list[float] = []
    for _ in range(cfg["steps"]):
        # The first stop request is taken between steps: a loop of
        # thousands of steps is minutes, and the candidate is only saved
        # after the last one, so the next run trains it again.
        if stop.requested:
            raise Interrupted
        rows = torch.randint(len(xs), (min(cfg["batch_size"], len(xs)),), generator=generator)
        lp, lv, ls, *lo = training_step(model, optimiser, xs[rows], pis[rows], zs[rows], fs[rows], ss[rows] if weight else None, weight,
                                        torch.channels_last, legal_only, owners[rows] if owners is not None else None, owner_weight)  # fmt: skip
        o_losses.extend(lo)
        if average is not None:
            update_average(average, model, average_rate(rate, averaged))
            averaged += 1
        p_losses.append(lp)
        v_losses.append(lv)
        if ls is not None:
            s_losses.append(ls)
        progress.update()
    seconds = time.monotonic() - t0
    # Saved, exported and played in the default layout, as every reader expects.
    set_memory_format(model, optimiser, torch.contiguous_format)
    model.eval()
    extra: dict[str, Any] = {}
    if average is not None:
        # The average is what plays and what the losses below measure; the
        # trained weights go on training in the next generation.
        extra["trained_state"] = {k: v.detach().clone() for k, v in model.state_dict().items()}
        extra["averaged_steps"] = averaged
        model = average.eval()
    tail = max(1, len(p_losses) // 4)
    held = (evaluate_losses(model, vx, vpi, vz, vf, vs if weight else None, legal_only=legal_only, ownership=vo if owner_weight else None)
            if len(vx) else (None, None))  # fmt: skip
    vp, vv, *rest = held
    val_score = rest[0] if weight and rest else None
    val_ownership = rest[-1] if owner_weight and rest else None
    training = {
        "steps": len(p_losses),
        "window_games": index["games"],
        "train_positions": len(x),
        "validation_positions": len(vx),
        "train_policy": _mean(p_losses[-tail:]),
        "train_value": _mean(v_losses[-tail:]),
        "train_score": _mean(s_losses[-tail:]) if weight else None,
        "val_policy": vp,
        "val_value": vv,
        "val_score": val_score,
        "score_weight": weight,
        **({"train_ownership": _mean(o_losses[-tail:]), "val_ownership": val_ownership, "ownership_weight": owner_weight} if owner_weight else {}),
        "uniform_value": math.log(4),
        "seconds": round(seconds, 3),
        "ms_per_step": round(1000 * seconds / max(1, len(p_losses)), 2),
    }
    return model, training, {"optimizer": optimiser.state_dict(), "optimizer_kind": cfg["optimizer"], **extra}


#: Averaged steps past which the warm-up of ``average_rate`` no longer
#: lowers any rate below 1 - 9 / AVERAGE_WARM.
AVERAGE_WARM = 1 << 40


def average_rate(rate: float, averaged: int) -> float:
    """The moving average's rate at its ``averaged``-th step: ``rate``, but
    at most (1 + averaged) / (10 + averaged), so that the first average
    forgets the freshly initialised weights it starts from within a few
    dozen steps instead of thousands (at 0.9995, 600 steps would otherwise
    leave three quarters of the average at its random start); past about 9
    / (1 - rate) steps the rate is ``rate`` itself."""
    return min(rate, (1.0 + averaged) / (10.0 + averaged))


def update_average(average: Any, model: Any, rate: float) -> None:
    """One step of the exponential moving average: every floating entry of
    ``average``'s state (weights and the normalisation's running
    statistics) becomes rate * itself + (1 - rate) * ``model``'s; the
    others (batch counters) are copied."""
    import torch

    with torch.no_grad():
        mine = average.state_dict()
        for key, value in model.state_dict().items():
            target = mine[key]
            if target.is_floating_point():
                target.mul_(rate).add_(value, alpha=1.0 - rate)
            else:
                target.copy_(value)


def score_weight(model: Any, cfg: dict[str, Any]) -> float:
    """The weight of the score head's loss in the total: ``train.score_weight``
    for a network with the head, 0 (no score loss computed) without one."""
    return float(cfg["score_weight"]) if hasattr(model, "with_score") else 0.0


def ownership_weight(model: Any, cfg: dict[str, Any]) -> float:
    """The weight of the ownership head's loss: ``train.ownership_weight``
    for a network with the head, 0 without one."""
    return float(cfg.get("ownership_weight", 0.0)) if hasattr(model, "with_ownership") else 0.0


def set_memory_format(model: Any, optimiser: Any, memory_format: Any) -> None:
    """Lays out ``model``'s convolution weights (in place: the optimiser
    keeps the same parameters) and the optimiser's per-weight state (the
    moments of Adam, SGD's momentum) in ``memory_format``.

    Channels last (the cells' channels side by side) makes a training step
    of these small towers 10 to 27 % faster at every thread count measured
    (docs/benchmarks.md): oneDNN's convolutions take that layout without
    reordering the activations for each layer. The values, and so the
    network's outputs, are the same in any layout; only the strides
    differ, which is why the candidate is put back in the default layout
    before it is saved or played."""
    model.to(memory_format=memory_format)
    if optimiser is None:
        return
    for state in optimiser.state.values():
        for key, value in state.items():
            if getattr(value, "dim", lambda: 0)() == 4:
                state[key] = value.contiguous(memory_format=memory_format)


def training_step(model: Any, optimiser: Any, x: Any, pi: Any, z: Any, forced: Any, score: Any = None,
                  weight: float = 0.0, memory_format: Any = None, legal_only: bool = False, ownership: Any = None,
                  owner_weight: float = 0.0) -> tuple[float | None, ...]:  # fmt: skip
    """One step of ``optimiser`` on a minibatch (planes as stored, bool or
    float, laid out in ``memory_format`` as the model's weights are; None:
    the default layout): the policy and value losses, plus ``weight`` times
    the score loss when ``score`` (the targets) is given, and
    ``owner_weight`` times the ownership loss when ``ownership`` is. Returns
    the three losses (the score's None without it), and the ownership's
    fourth when it is given."""
    import torch

    from vantri.nets.torch.model import losses

    # One copy converts the planes and lays them out.
    x = x.to(torch.float32, memory_format=memory_format or torch.contiguous_format)
    out = losses(model, x, pi, z, forced, score, legal_only, ownership)
    total = out[0] + out[1]
    if score is not None:
        total = total + weight * out[2]
    if ownership is not None:
        total = total + owner_weight * out[3]
    optimiser.zero_grad()
    total.backward()
    optimiser.step()
    got = out[0].item(), out[1].item(), (out[2].item() if score is not None else None)
    return got if ownership is None else (*got, out[3].item())


def _mean(values: Sequence[float]) -> float | None:
    return float(np.mean(values)) if len(values) else None


def evaluate_losses(model: Any, x: np.ndarray, pi: np.ndarray, z: np.ndarray, forced: np.ndarray | None = None,
                    score: np.ndarray | None = None, batch: int = 512, legal_only: bool = False,
                    ownership: np.ndarray | None = None) -> tuple[float, ...]:  # fmt: skip
    """The mean losses over every position (the policy loss over those not
    forced), in batches of ``batch``; with ``score``, the score loss too,
    and with ``ownership`` the ownership loss last, as
    ``vantri.nets.torch.model.losses`` returns them."""
    import torch

    from vantri.nets.torch.model import losses

    if forced is None:
        forced = np.zeros(len(x), bool)
    total_p = total_v = total_s = total_o = 0.0
    with torch.inference_mode():
        for i in range(0, len(x), batch):
            xb = torch.from_numpy(x[i : i + batch]).float()
            fb = torch.from_numpy(forced[i : i + batch])
            sb = None if score is None else torch.from_numpy(score[i : i + batch])
            ob = None if ownership is None else torch.from_numpy(ownership[i : i + batch])
            out = losses(model, xb, torch.from_numpy(pi[i : i + batch]), torch.from_numpy(z[i : i + batch]), fb, sb, legal_only, ob)
            total_p += float(out[0]) * int((~fb).sum())
            total_v += float(out[1]) * len(xb)
            if sb is not None:
                total_s += float(out[2]) * len(xb)
            if ob is not None:
                total_o += float(out[3]) * len(xb)
    searched = int((~forced).sum())
    means = (total_p / searched if searched else 0.0), total_v / len(x)
    if score is not None:
        means = (*means, total_s / len(x))
    return means if ownership is None else (*means, total_o / len(x))


def make_optimiser(model: Any, cfg: dict[str, Any]) -> Any:
    import torch

    if cfg["optimizer"] == "sgd":
        return torch.optim.SGD(model.parameters(), lr=cfg["lr"], momentum=cfg["momentum"], weight_decay=cfg["weight_decay"])
    if cfg["optimizer"] == "adam":
        return torch.optim.Adam(model.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])
    return torch.optim.AdamW(model.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])


# --- the torch threads of the run's process -----------------------------------

# ``train.threads = 0``: how many threads train a run's candidates is timed
# on a few real steps when the run begins and kept in the run folder's
# threads.json, so that every resume trains as the run began (a step's
# arithmetic, and with it the networks, depends on the count). Alone, the
# cores idle while the candidate trains and more threads are faster; on cores
# shared with other jobs, threads that wait for busy cores made a step of 40
# ms take a second.

Step = Callable[..., Any]


class Threads:
    """torch's thread counts of the run's process, set here only: the
    inference threads (self-play here, the greedy matches) and the
    training threads (``training_threads``, settled once for the run)."""

    def __init__(self, run: RunFolder, make_optimiser: Step, training_step: Step) -> None:
        self.run = run
        self._steps = make_optimiser, training_step
        self._training: int | None = None

    def for_inference(self) -> None:
        import torch

        from vantri.nets.backend import set_threads

        count = self.run.config["inference"]["threads"]
        torch.set_num_threads(count)
        set_threads(count)

    def for_training(self) -> None:
        import torch

        if self._training is None:
            self._training = training_threads(self.run, *self._steps)
        torch.set_num_threads(self._training)


def training_threads(run: RunFolder, make_optimiser: Step, training_step: Step) -> int:
    """torch's threads for the training steps of ``run``: ``train.threads``,
    or for 0 the count kept in threads.json, chosen on the first call: a few
    real steps (``training_step`` with an optimiser of ``make_optimiser``)
    at 1, 2, 4, ... threads up to the usable cores, in turn, the fastest
    taken (the fewest threads within a tenth of it)."""
    asked = run.config["train"]["threads"]
    if asked:
        return int(asked)
    path = run.path("threads.json")
    try:
        with open(path, encoding="utf-8") as f:
            kept = json.load(f)["train"]
        if isinstance(kept, int) and not isinstance(kept, bool) and 1 <= kept <= 1024:
            run.log(f"training on {kept} thread(s), as timed when the run began (threads.json)")
            return kept
    except (OSError, ValueError, KeyError, TypeError):
        pass
    timings = time_training_steps(run, make_optimiser, training_step)
    fastest = min(timings.values())
    chosen = min(n for n, t in timings.items() if t <= 1.1 * fastest)
    write_atomic(path, strict_json({"train": chosen, "ms_per_step": {str(n): round(t * 1000, 1) for n, t in timings.items()},
                                    "cores": usable_cores()}) + "\n")  # fmt: skip
    figures = ", ".join(f"{n}: {t * 1000:.0f} ms" for n, t in timings.items())
    run.log(f"train.threads = 0: a training step took {figures} by thread count; training on {chosen} (kept in threads.json)")
    return chosen


def time_training_steps(run: RunFolder, make_optimiser: Step, training_step: Step, rounds: int = 3, steps: int = 2) -> dict[int, float]:
    """Seconds per training step of the run's network and batch size, by
    thread count: the median over ``rounds`` rounds of ``steps`` steps at
    each count in turn, after one step to warm up. In turn and more than
    once, because a count timed once in a burst is flattered by the
    scheduler (threads just woken get the cores first) and by a quiet
    moment; a count already twice as slow as the best in the first round is
    not timed again. Its own generators: the run's random streams are not
    touched, and torch's thread count is given back."""
    import torch

    from vantri.nets.torch.model import model_from_config

    cfg = run.config["train"]
    cores = usable_cores()
    counts = sorted({1 << k for k in range(11) if (1 << k) <= cores} | {cores})
    rng = np.random.default_rng(0)
    n, dim = cfg["batch_size"], run.dim
    encoding = run.config["game"]["encoding"]
    x = torch.from_numpy(rng.random((n, ENCODINGS[encoding], dim, dim)) < 0.2)
    pi = torch.softmax(torch.from_numpy(rng.standard_normal((n, dim * dim)).astype(np.float32)), 1)
    z = torch.softmax(torch.from_numpy(rng.standard_normal((n, 4)).astype(np.float32)), 1)
    forced = torch.zeros(n, dtype=torch.bool)
    previous = torch.get_num_threads()
    times: dict[int, list[float]] = {c: [] for c in counts}
    try:
        with torch.random.fork_rng():
            model = model_from_config(run.config["network"], encoding).train()
            optimiser = make_optimiser(model, cfg)
            training_step(model, optimiser, x, pi, z, forced)
            for round_ in range(rounds):
                for count in list(times):
                    torch.set_num_threads(count)
                    for _ in range(steps):
                        t0 = time.perf_counter()
                        training_step(model, optimiser, x, pi, z, forced)
                        times[count].append(time.perf_counter() - t0)
                if round_ == 0:
                    best = min(min(t) for t in times.values())
                    times = {c: t for c, t in times.items() if min(t) <= 2 * best or c == 1}
    finally:
        torch.set_num_threads(previous)
    return {c: sorted(t)[len(t) // 2] for c, t in times.items()}
