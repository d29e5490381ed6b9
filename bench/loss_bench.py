"""Training variants, measured offline: trains the same initial network on a
run folder's replay window under each variant (the policy loss over the
legal cells, a moving average of the weights, a policy head that sees the
pooled board, ...) and prints the validation losses after the steps.
Prints figures; asserts nothing.

    python bench/loss_bench.py RUN_DIR
    python bench/loss_bench.py RUN_DIR --steps 1200 --seeds 1 2 3 --variant pool:policy_pool=1,legal_policy=1

RUN_DIR is any run folder of ``vantri train``; its newest generation's
window is read as the next training would read it. Every variant starts
from fresh weights of the run's own network (with ``policy_pool``, its
pooled twin) and takes the same batches. The validation policy loss is
always measured over the legal cells alone, the softmax the search takes,
so that the variants compare on one scale (the loop's own figure with
``train.legal_policy`` off is over every cell, and higher); the value loss
is the loop's.
"""

from __future__ import annotations

import argparse
import copy
import os
import statistics
import time

#: The variants measured unless --variant is given: name -> settings.
DEFAULT_VARIANTS = {
    "base": {},
    "legal": {"legal_policy": 1},
    "ema": {"ema": 0.995},
    "pool": {"policy_pool": 1},
    "legal+ema+pool": {"legal_policy": 1, "ema": 0.995, "policy_pool": 1},
}


def _variant(text: str) -> tuple[str, dict[str, float]]:
    name, _, rest = text.partition(":")
    settings = {}
    for item in filter(None, rest.split(",")):
        key, _, value = item.partition("=")
        if key not in ("legal_policy", "ema", "policy_pool"):
            raise argparse.ArgumentTypeError(f"unknown setting {key!r}: legal_policy, ema or policy_pool")
        settings[key] = float(value)
    return name, settings


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("run_dir")
    p.add_argument("--steps", type=int, default=0, help="training steps (default: the run's train.steps)")
    p.add_argument("--seeds", type=int, nargs="+", default=[1, 2], help="one training per seed and variant (initial weights and batches)")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--variant", type=_variant, action="append", default=[], metavar="NAME:KEY=VALUE,...")
    args = p.parse_args()

    import torch

    from vantri.machine import usable_cores
    from vantri.nets.torch.model import model_from_config
    from vantri.records import forced_moves, training_arrays
    from vantri.train.optimise import evaluate_losses, make_optimiser, score_weight, set_memory_format, training_step, update_average
    from vantri.train.settings import stored_config
    from vantri.train.folder import RunFolder
    from vantri.train.window import ReplayWindow, score_targets

    config = stored_config(os.path.join(args.run_dir, "config.toml"))
    cfg = config["train"]
    steps = args.steps or cfg["steps"]
    variants = dict(args.variant) or DEFAULT_VARIANTS
    torch.set_num_threads(args.threads)
    folder = RunFolder(args.run_dir, config, quiet=True)
    try:
        gen = max(int(name[4:]) for name in os.listdir(folder.path("records")) if name.startswith("gen-"))
        records, train_games, val_games, _ = ReplayWindow(folder).select(gen)
        dim = folder.dim
        data = [(*training_arrays(records, games=games), forced_moves(records, games), score_targets(records, games, dim))
                for games in (train_games, val_games)]  # fmt: skip
    finally:
        folder.close()
    (x, pi, z, f, s), (vx, vpi, vz, vf, vs) = data
    print(f"window after generation {gen}: {len(x)} positions ({len(train_games)} games), {len(vx)} held out; "
          f"{steps} steps of {cfg['batch_size']}, {cfg['optimizer']} lr {cfg['lr']}, {args.threads} thread(s) "
          f"of {usable_cores()} usable cores")  # fmt: skip
    tensors = [torch.from_numpy(a) for a in (x, pi, z, f, s)]
    print("variant          val.policy(legal)  val.value  (mean over seeds; seconds)")
    for name, settings in variants.items():
        figures = []
        t0 = time.monotonic()
        for seed in args.seeds:
            torch.manual_seed(seed)
            model = model_from_config(dict(config["network"], policy_pool=bool(settings.get("policy_pool"))))
            weight = score_weight(model, cfg)
            rate = settings.get("ema", 0.0)
            average = copy.deepcopy(model) if rate else None
            set_memory_format(model, None, torch.channels_last)
            optimiser = make_optimiser(model, cfg)
            generator = torch.Generator().manual_seed(seed)
            model.train()
            for _ in range(steps):
                rows = torch.randint(len(x), (min(cfg["batch_size"], len(x)),), generator=generator)
                xb, pb, zb, fb, sb = (t[rows] for t in tensors)
                training_step(model, optimiser, xb, pb, zb, fb, sb if weight else None, weight, torch.channels_last,
                              bool(settings.get("legal_policy")))  # fmt: skip
                if average is not None:
                    update_average(average, model, rate)
            set_memory_format(model, optimiser, torch.contiguous_format)
            played = (average if average is not None else model).eval()
            figures.append(evaluate_losses(played, vx, vpi, vz, vf, legal_only=True))
        vp, vv = (statistics.mean(col) for col in zip(*figures))
        print(f"{name:16s} {vp:18.4f}  {vv:9.4f}  ({time.monotonic() - t0:.0f} s)", flush=True)


if __name__ == "__main__":
    main()
