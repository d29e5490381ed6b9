"""Training variants, measured offline: trains the same initial network on a
run folder's replay window under each variant (the policy loss over the
legal cells, a moving average of the weights, a policy head that sees the
pooled board, ...) and prints the validation losses after the steps.
Prints figures; asserts nothing.

    python bench/loss_bench.py RUN_DIR
    python bench/loss_bench.py RUN_DIR --steps 1200 --seeds 1 2 3 --variant pool:policy_pool=1,legal_policy=1

    python bench/loss_bench.py RUN_DIR --held-out 2 --variant base: --variant soft:score_value_mix=1,score_value_temperature=3
    python bench/loss_bench.py RUN_DIR --held-out 2 --variant base: --variant owned:ownership_head=16,ownership_weight=1
    python bench/loss_bench.py RUN_DIR --held-out 2 --variant soft:score_value_mix=1 --variant soft+pieces:score_value_mix=1,pieces=1

RUN_DIR is any run folder of ``vantri train``; its newest generation's
window is read as the next training would read it. ``--held-out K`` holds
out every game of the K generations before the window instead of the
window's own validation share: on side 20 that share is about a hundred
games, too few to tell value losses apart. Every variant starts
from fresh weights of the run's own network (with ``policy_pool``, its
pooled twin) and takes the same batches. The validation policy loss is
always measured over the legal cells alone, the softmax the search takes,
so that the variants compare on one scale (the loop's own figure with
``train.legal_policy`` off is over every cell, and higher); the value loss
is against the games' outcomes (win shares) whatever the variant trains
on, so that a softened value target is judged by how well it foretells
the winner.

``pieces`` trains the run's network in input encoding 2 (``game.encoding``),
whose value, score and policy heads also read which pieces each player
has laid (84 bits beside the trunk's pooling, from the player to move), on
the same positions in that encoding (side 7 or more).

``capped_policy`` trains the policy on the capped searches' targets too,
not only on the full searches' (forced moves stay out); the held-out
policy loss is still over full searches alone, the targets that count.

    python bench/loss_bench.py RUN_DIR --held-out 2 --variant base:pieces=1 --variant capped:pieces=1,capped_policy=1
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


#: What a variant may set: the loop's options of the same names.
SETTINGS = ("legal_policy", "ema", "policy_pool", "score_value_mix", "score_value_temperature", "ownership_head", "ownership_weight",
            "pieces", "capped_policy")


def _variant(text: str) -> tuple[str, dict[str, float]]:
    name, _, rest = text.partition(":")
    settings = {}
    for item in filter(None, rest.split(",")):
        key, _, value = item.partition("=")
        if key not in SETTINGS:
            raise argparse.ArgumentTypeError(f"unknown setting {key!r}: {', '.join(SETTINGS)}")
        settings[key] = float(value)
    return name, settings


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("run_dir")
    p.add_argument("--steps", type=int, default=0, help="training steps (default: the run's train.steps)")
    p.add_argument("--seeds", type=int, nargs="+", default=[1, 2], help="one training per seed and variant (initial weights and batches)")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--variant", type=_variant, action="append", default=[], metavar="NAME:KEY=VALUE,...")
    p.add_argument("--held-out", type=int, default=0, metavar="K",
                   help="hold out every game of the K generations before the window (default: the window's validation share)")
    args = p.parse_args()

    import numpy as np
    import torch

    from vantri.config import CHANNELS
    from vantri.nets.backend import usable_cores
    from vantri.nets.torch.model import model_from_config
    from vantri.records import forced_moves, training_arrays
    from vantri.train.optimise import (evaluate_losses, make_optimiser, ownership_weight, score_weight, set_memory_format, training_step,
                                       update_average)
    from vantri.train.settings import stored_config
    from vantri.train.folder import RunFolder
    from vantri.records import chunk_paths, full_searches, load_records
    from vantri.train.window import ReplayWindow, final_scores, ownership_targets, score_targets, soft_win_targets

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
        held, held_games = records, val_games
        if args.held_out:
            oldest = min(int(os.path.basename(os.path.dirname(records.paths[records.game_chunk[g]]))[4:]) for g in train_games)
            folders = [folder.path("records", f"gen-{k:04d}") for k in range(max(1, oldest - args.held_out), oldest)]
            held = load_records(chunk_paths([d for d in folders if os.path.isdir(d)]))
            held_games = list(range(len(held)))
        finals = final_scores(records, train_games, dim)
        # in encoding 2 when a variant reads the pieces laid; the others
        # read encoding 1's planes, its first
        encoding = 2 if any(v.get("pieces") for v in variants.values()) else 1
        x, pi, z = training_arrays(records, games=train_games, encoding=encoding)
        forced = forced_moves(records, train_games)
        f = forced | ~full_searches(records, train_games)
        s = score_targets(records, train_games, dim, finals)
        o = ownership_targets(records, train_games, dim) if any(v.get("ownership_head") for v in variants.values()) else None
        vx, vpi, vz = training_arrays(held, games=held_games, encoding=encoding)
        vf = forced_moves(held, held_games) | ~full_searches(held, held_games)
    finally:
        folder.close()
    print(f"window after generation {gen}: {len(x)} positions ({len(train_games)} games), {len(vx)} held out ({len(held_games)} games); "
          f"{steps} steps of {cfg['batch_size']}, {cfg['optimizer']} lr {cfg['lr']}, {args.threads} thread(s) "
          f"of {usable_cores()} usable cores")  # fmt: skip
    print("variant          val.policy(legal)  val.value  (mean over seeds; seconds)")
    for name, settings in variants.items():
        mix = settings.get("score_value_mix", 0.0)
        targets = z if not mix else ((1 - mix) * z + mix * soft_win_targets(records, train_games, dim, settings.get("score_value_temperature", 3.0), finals)).astype(np.float32)
        planes, held_planes = (x, vx) if settings.get("pieces") else (x[:, :CHANNELS], vx[:, :CHANNELS])
        no_target = forced if settings.get("capped_policy") else f
        tensors = [torch.from_numpy(a) for a in (planes, pi, targets, no_target, s)]
        owners = torch.from_numpy(o) if settings.get("ownership_head") else None
        figures = []
        t0 = time.monotonic()
        for seed in args.seeds:
            torch.manual_seed(seed)
            model = model_from_config(dict(config["network"], policy_pool=bool(settings.get("policy_pool")),
                                           ownership_head=int(settings.get("ownership_head", 0))), 2 if settings.get("pieces") else 1)  # fmt: skip
            weight = score_weight(model, cfg)
            owner_weight = ownership_weight(model, dict(cfg, ownership_weight=settings.get("ownership_weight", 1.0)))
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
                              bool(settings.get("legal_policy")), owners[rows] if owners is not None else None, owner_weight)  # fmt: skip
                if average is not None:
                    update_average(average, model, rate)
            set_memory_format(model, optimiser, torch.contiguous_format)
            played = (average if average is not None else model).eval()
            figures.append(evaluate_losses(played, held_planes, vpi, vz, vf, legal_only=True))
        vp, vv = (statistics.mean(col) for col in zip(*figures))
        print(f"{name:16s} {vp:18.4f}  {vv:9.4f}  ({time.monotonic() - t0:.0f} s)", flush=True)


if __name__ == "__main__":
    main()
