"""What averaging a run's last candidates buys: the uniform average of the
weights of its last k checkpoints (for each k of ``--last``), each played by
``vantri evaluate`` against three heuristic networks, greedy (the policy
alone) or with ``--sims`` simulations on every seat. Prints each line of
``vantri evaluate``; asserts nothing.

    python bench/average_bench.py RUN                       # k = 1, 3, 5 up to the run's last generation
    python bench/average_bench.py RUN --end 39 --last 1,5 --sims 32

k = 1 is the checkpoint itself. A network's normalisation statistics are
averaged with its weights, as the loop's moving average (``train.ema``)
does; the averaged checkpoint is written to a temporary folder.
"""

from __future__ import annotations

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile
import time


def average(paths: list[str], out: str, dim: int) -> None:
    import torch

    from vantri.nets.torch.checkpoint import load_checkpoint, save_checkpoint

    models = [load_checkpoint(p) for p in paths]
    first = models[0]
    states = [m.state_dict() for m in models]
    with torch.no_grad():
        for key, value in states[0].items():
            if value.is_floating_point():
                value.copy_(sum(state[key] for state in states) / len(states))
    save_checkpoint(first, out, dim=dim, averaged=paths)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("run", help="a run folder of vantri train")
    p.add_argument("--last", default="1,3,5", help="how many of the last checkpoints to average (a list)")
    p.add_argument("--end", type=int, default=0, help="the last generation averaged (0: the run's last)")
    p.add_argument("--sims", type=int, default=0, help="simulations per move on every seat (0: greedy, the policy alone)")
    p.add_argument("--games", type=int, default=400)
    p.add_argument("--seed", type=int, default=3)
    args = p.parse_args()

    from vantri.nets.backend import usable_cores
    from vantri.train.settings import stored_config

    dim = stored_config(os.path.join(args.run, "config.toml"))["game"]["dim"]
    found = {int(m.group(1)): path for path in glob.glob(os.path.join(args.run, "checkpoints", "gen-*.pt"))
             if (m := re.fullmatch(r"gen-(\d+)\.pt", os.path.basename(path)))}  # fmt: skip
    end = args.end or max(found, default=0)
    print(f"run {args.run}, side {dim}, up to generation {end}; {'greedy' if not args.sims else f'{args.sims} simulations'}, "
          f"{args.games} games, seed {args.seed}; {usable_cores()} usable cores", flush=True)  # fmt: skip
    with tempfile.TemporaryDirectory(prefix="vantri-average-") as folder:
        for k in (int(v) for v in args.last.split(",")):
            gens = list(range(end - k + 1, end + 1))
            missing = [g for g in gens if g not in found]
            if missing:
                print(f"last {k}: no checkpoint of generation(s) {missing}", flush=True)
                continue
            network = os.path.join(folder, f"average-{gens[0]}-{end}.pt")
            average([found[g] for g in gens], network, dim)
            command = [sys.executable, "-m", "vantri", "evaluate", "--network", network, "--baseline", "heuristic",
                       "--games", str(args.games), "--dim", str(dim), "--seed", str(args.seed)]  # fmt: skip
            if args.sims:
                command += ["--sims", str(args.sims)]
            start = time.perf_counter()
            done = subprocess.run(command, capture_output=True, text=True, check=False)
            lines = [line for line in done.stdout.splitlines() if "win share" in line] or done.stderr.strip().splitlines()[-1:]
            print(f"generations {gens[0]}-{end} (last {k}): {lines[0] if lines else 'no result'}"
                  f" [{time.perf_counter() - start:.0f} s, exit {done.returncode}]", flush=True)  # fmt: skip


if __name__ == "__main__":
    main()
