"""Figures of the batched self-play engine: the search alone against an
instant network (simulations per second by search threads), the memory of
many concurrent games, and whole runs against the per-game exchange pipeline
and the network alone. Prints figures; asserts nothing.

    python bench/engine_bench.py                       # everything, heuristic network
    python bench/engine_bench.py instant                # 1, 2, 4, ... up to every usable core
    python bench/engine_bench.py instant --threads 1,2,4,8
    python bench/engine_bench.py memory --games 256
    python bench/engine_bench.py engines --network net.pt --workers 8,12,16
"""

from __future__ import annotations

import argparse
import os

from vantri.machine import usable_cores
from vantri.selfplay.executors.processes import default_layout
from vantri.config import GameConfig
from vantri.cli import engine_bench as eb


def main() -> None:
    procs, slots, threads = default_layout()
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("what", nargs="*", default=["instant", "memory", "engines"], choices=["instant", "memory", "engines"])
    p.add_argument("--dim", type=int, default=20)
    p.add_argument("--sims", type=int, default=None, help="simulations per move (default: 800 for instant and memory, 100 for engines)")
    counts = ",".join(str(t) for t in eb.thread_counts(usable_cores()))
    p.add_argument("--threads", default=counts, help=f"search-thread counts of the instant figures (default: {counts}, up to the usable cores)")
    p.add_argument("--games", type=int, default=256, help="games at once of the instant and memory figures")
    p.add_argument("--seconds", type=float, default=5.0, help="measuring window")
    p.add_argument("--repeat", type=int, default=3, help="instant figures: runs per point, the median printed")
    p.add_argument("--memory-seconds", type=float, default=120.0, help="how long the memory run plays")
    p.add_argument("--network", default="heuristic")
    p.add_argument("--workers", default=f"8,12,{os.cpu_count() or 1}", help="worker counts of the exchange pipeline")
    p.add_argument("--procs", type=int, default=procs)
    p.add_argument("--slots", type=int, default=slots)
    p.add_argument("--search-threads", type=int, default=threads)
    p.add_argument("--torch-threads", type=int, default=None)
    p.add_argument("--warmup", type=float, default=5.0)
    args = p.parse_args()
    if "instant" in args.what:
        config = GameConfig(dim=args.dim, sims_per_move=args.sims or 800).validate()
        eb.bench_instant(config, args.games, [int(t) for t in args.threads.split(",")], args.seconds, args.repeat)
    if "memory" in args.what:
        config = GameConfig(dim=args.dim, sims_per_move=args.sims or 800).validate()
        eb.bench_memory(config, args.games, max(int(t) for t in args.threads.split(",")), args.memory_seconds)
    if "engines" in args.what:
        config = GameConfig(dim=args.dim, sims_per_move=args.sims or 100).validate()
        max_wait = 0.0 if args.network in ("heuristic", "uniform") else 0.002
        eb.bench_engines(config, args.network, [int(w) for w in args.workers.split(",")], args.procs, args.slots,
                         args.search_threads, args.torch_threads, args.warmup, args.seconds, max_wait)


if __name__ == "__main__":
    main()
