"""Training steps, measured: milliseconds per step of the loop's own
training step (``vantri.train.optimise.training_step``: AdamW on the policy,
value and score losses) by torch thread count and memory layout, for the
networks of the loop's presets. Prints figures; asserts nothing.

    python bench/step_bench.py                          # both presets, threads 1 2 4 8 and all usable cores
    python bench/step_bench.py --preset small --threads 1 4 --steps 20

Each figure is the median of ``--repeats`` timed runs of ``--steps`` steps,
after ``--warmup`` steps (oneDNN picks and caches its kernels on the first
ones). The inputs are real positions of random games: the work of a step
does not depend on them, but the planes are as sparse as the loop's.
Thread count 0 means every usable core (``train.threads = 0``).
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np


def positions(dim: int, count: int, seed: int = 0) -> np.ndarray:
    from vantri import Game

    rng = np.random.default_rng(seed)
    out = []
    while len(out) < count:
        game = Game(dim)
        while not game.is_terminal() and len(out) < count:
            out.append(game.planes())
            legal = game.legal_tiles()
            game.apply(legal[int(rng.integers(len(legal)))])
    return np.stack(out)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--preset", choices=("small", "full"), action="append", help="the presets' networks and sides (default: both)")
    p.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8, 0], help="torch thread counts (0: every usable core)")
    p.add_argument("--layout", choices=("contiguous", "channels_last"), action="append", help="memory layouts (default: both)")
    p.add_argument("--steps", type=int, default=20)
    p.add_argument("--warmup", type=int, default=5)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--batch", type=int, default=0, help="positions per step (default: the preset's train.batch_size)")
    args = p.parse_args()

    import torch

    from vantri import train as training
    from vantri.nets.backend import usable_cores
    from vantri.nets.torch.model import describe, architecture_of, model_from_config
    from vantri.train.optimise import make_optimiser, set_memory_format, training_step

    cores = usable_cores()
    print(f"usable cores {cores} (of {os.cpu_count()}), torch {torch.__version__}, "
          f"{args.steps} steps x {args.repeats} runs after {args.warmup}")  # fmt: skip
    layouts = {"contiguous": torch.contiguous_format, "channels_last": torch.channels_last}
    for preset in args.preset or ["small", "full"]:
        config = training.default_config(preset)
        dim, cfg = config["game"]["dim"], config["train"]
        batch = args.batch or cfg["batch_size"]
        x = torch.from_numpy(positions(dim, 4 * batch))
        pi = torch.softmax(torch.randn(len(x), dim * dim), 1)
        z = torch.softmax(torch.randn(len(x), 4), 1)
        forced = torch.rand(len(x)) < 0.2
        score = torch.rand(len(x), 4)
        torch.manual_seed(0)
        template = model_from_config(config["network"])
        print(f"\n{preset}: {describe(architecture_of(template))}, side {dim}, batch {batch}, {cfg['optimizer']}, "
              f"score weight {cfg['score_weight']}")  # fmt: skip
        print("threads  " + "  ".join(f"{name:>15s}" for name in args.layout or layouts))
        for threads in args.threads:
            torch.set_num_threads(threads or cores)
            cells = []
            for name in args.layout or layouts:
                fmt = layouts[name]
                model = template.__class__(**{k: v for k, v in architecture_of(template).items() if k != "class"})
                model.load_state_dict(template.state_dict())
                set_memory_format(model, None, fmt)
                model.train()
                optimiser = make_optimiser(model, cfg)
                gen = torch.Generator().manual_seed(1)

                def steps(n: int) -> None:
                    for _ in range(n):
                        rows = torch.randint(len(x), (batch,), generator=gen)
                        training_step(model, optimiser, x[rows], pi[rows], z[rows], forced[rows], score[rows], cfg["score_weight"], fmt)

                steps(args.warmup)
                times = []
                for _ in range(args.repeats):
                    t0 = time.perf_counter()
                    steps(args.steps)
                    times.append(1000 * (time.perf_counter() - t0) / args.steps)
                cells.append(f"{statistics.median(times):12.1f} ms")
            label = f"{threads or cores} (all)" if threads == 0 else str(threads)
            print(f"{label:>7s}  " + "  ".join(cells), flush=True)


if __name__ == "__main__":
    main()
