"""The training loop's memory over the generations of a tiny run: the main
process's resident size after each generation (and, with --tracemalloc, the
Python allocations that grew most since the first), to show that it stays
flat once the first generations have warmed up torch and the engines.

    python bench/train_memory.py --generations 10
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import tracemalloc


from vantri import train as training  # noqa: E402

TINY = [
    "game.dim=6", "game.sims_per_move=8", "game.sample_moves=4", "network.channels=8", "network.blocks=1",
    "selfplay.games=64", "selfplay.parallel=32", "selfplay.threads=2", "selfplay.games_per_chunk=16",
    "inference.threads=1", "train.threads=1", "train.steps=20", "train.batch_size=64", "train.window_games=32",
    "eval.random_games=16", "eval.heuristic_games=16", "eval.best_games=16", "eval.sims_per_move=4", "eval.parallel=16",
]  # fmt: skip


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--generations", type=int, default=10)
    parser.add_argument("--tracemalloc", action="store_true", help="also the Python allocations that grew most")
    parser.add_argument("--set", action="append", default=[], help="another option, section.key=value")
    args = parser.parse_args()
    if args.tracemalloc:
        tracemalloc.start(8)
    after = training.Run._after_generation
    first: list[float] = []
    snapshots: list[tracemalloc.Snapshot] = []

    def report(self: training.Run, metrics: list) -> None:
        after(self, metrics)
        rss = rss_mb()
        first.append(rss)
        print(f"generation {len(metrics):3d}: RSS {rss:7.1f} MB ({rss - first[0]:+6.1f} since generation 1)", flush=True)
        if args.tracemalloc:
            snap = tracemalloc.take_snapshot()
            if snapshots:
                for stat in snap.compare_to(snapshots[0], "traceback")[:3]:
                    print(f"    {stat.size_diff / 1024:+9.1f} KiB {stat.count_diff:+6d} blocks  {stat.traceback.format()[-1].strip()}")
            else:
                snapshots.append(snap)

    training.Run._after_generation = report  # type: ignore[method-assign]
    print(f"cores {len(os.sched_getaffinity(0))} (os.cpu_count() {os.cpu_count()}), load average {os.getloadavg()[0]:.1f}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        result = training.run(os.path.join(tmp, "run"), overrides=TINY + [f"run.generations={args.generations}", *args.set],
                              seed=1, quiet=True)  # fmt: skip
    if len(first) > 2:
        per = (first[-1] - first[1]) / (len(first) - 2)
        print(f"{result.generations} generations: {first[0]:.1f} MB after the first, {first[-1]:.1f} MB after the last, "
              f"{per:+.2f} MB per generation after the second")  # fmt: skip


if __name__ == "__main__":
    main()
