"""The score head's weight, measured: trains the same initial network on a
run folder's replay window with each ``train.score_weight`` and prints the
validation losses (policy, value, score) after the steps. Prints figures;
asserts nothing.

    python bench/score_weight_bench.py RUN_DIR                        # weights 0 0.25 0.5 1 2, the run's steps
    python bench/score_weight_bench.py RUN_DIR --weights 0 1 --steps 300 --seeds 1 2

RUN_DIR is a run folder of a network with a score head (any run of
``vantri train`` with ``network.score_head`` above 0, the default); its
newest generation's window is read as the next training would read it. A
weight pays when it lowers the validation value (and policy) loss against
weight 0, the policy and value training alone; the score loss says how
well the head itself learns.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("run_dir")
    p.add_argument("--weights", type=float, nargs="+", default=[0.0, 0.25, 0.5, 1.0, 2.0])
    p.add_argument("--steps", type=int, default=0, help="training steps (default: the run's train.steps)")
    p.add_argument("--seeds", type=int, nargs="+", default=[1, 2], help="one training per seed and weight (initial weights and batches)")
    p.add_argument("--threads", type=int, default=1)
    args = p.parse_args()

    import torch

    from vantri.records import forced_moves, training_arrays
    from vantri.train.optimise import evaluate_losses, make_optimiser, set_memory_format, training_step
    from vantri.train.settings import stored_config
    from vantri.train.folder import RunFolder
    from vantri.train.window import ReplayWindow, score_targets

    config = stored_config(os.path.join(args.run_dir, "config.toml"))
    cfg = config["train"]
    steps = args.steps or cfg["steps"]
    torch.set_num_threads(args.threads)
    folder = RunFolder(args.run_dir, config, quiet=True)
    try:
        gen = max(int(name[4:]) for name in os.listdir(folder.path("records")) if name.startswith("gen-"))
        records, train_games, val_games, _ = ReplayWindow(folder).select(gen)
        dim = folder.dim
        data = [(*training_arrays(records, games=games), forced_moves(records, games), score_targets(records, games, dim))
                for games in (train_games, val_games)]  # fmt: skip
        new_model = folder.new_model
    finally:
        folder.close()
    (x, pi, z, f, s), (vx, vpi, vz, vf, vs) = data
    print(f"window after generation {gen}: {len(x)} positions ({len(train_games)} games), {len(vx)} held out; "
          f"{steps} steps of {cfg['batch_size']}, {cfg['optimizer']} lr {cfg['lr']}, {args.threads} thread(s)")  # fmt: skip
    print(f"score targets: mean {s.mean():.3f}, deviation {s.std():.3f} (a constant guess of the mean: loss {s.var():.4f})")
    tensors = [torch.from_numpy(a) for a in (x, pi, z, f, s)]
    print("weight  val.policy  val.value  val.score  (mean over seeds; seconds)")
    for weight in args.weights:
        figures = []
        t0 = time.monotonic()
        for seed in args.seeds:
            torch.manual_seed(seed)
            model = new_model()
            if not hasattr(model, "with_score"):
                raise SystemExit(f"{args.run_dir} trains a network without a score head (network.score_head = 0)")
            set_memory_format(model, None, torch.channels_last)
            optimiser = make_optimiser(model, cfg)
            generator = torch.Generator().manual_seed(seed)
            model.train()
            for _ in range(steps):
                rows = torch.randint(len(x), (min(cfg["batch_size"], len(x)),), generator=generator)
                xb, pb, zb, fb, sb = (t[rows] for t in tensors)
                training_step(model, optimiser, xb, pb, zb, fb, sb if weight else None, weight, torch.channels_last)
            set_memory_format(model, optimiser, torch.contiguous_format)
            model.eval()
            figures.append(evaluate_losses(model, vx, vpi, vz, vf, vs))
        vp, vv, vsc = (statistics.mean(col) for col in zip(*figures))
        print(f"{weight:6g}  {vp:10.4f}  {vv:9.4f}  {vsc:9.4f}  ({time.monotonic() - t0:.0f} s)", flush=True)


if __name__ == "__main__":
    main()
