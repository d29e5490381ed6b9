"""Figures of the batched self-play engine: the search alone against an
instant network (simulations per second by search threads), the memory of
many concurrent games, whole runs against the per-game exchange pipeline
and the network alone, games at once per engine, and the training loop's
self-play against the network alone on all the cores. Prints figures;
asserts nothing.

    python bench/engine_bench.py                       # instant, memory, engines; heuristic network
    python bench/engine_bench.py instant                # 1, 2, 4, ... up to every usable core
    python bench/engine_bench.py instant --threads 1,2,4,8
    python bench/engine_bench.py memory --games 256
    python bench/engine_bench.py engines --network net.pt --workers 8,12,16
    python bench/engine_bench.py slots --torch 16x2 --dim 9 --procs 4 --slots 8,12,16,32,64
    python bench/engine_bench.py loop --set selfplay.games=256
    python bench/engine_bench.py loop --preset full --games 128 --set game.eval_cache=0
"""

from __future__ import annotations

import argparse
import os
import tempfile

from vantri.config import GameConfig
from vantri.cli import engine_bench as eb
from vantri.nets.backend import usable_cores
from vantri.selfplay.executors.processes import default_layout


def _torch_network(shape: str, dim: int, folder: str) -> str:
    """A checkpoint of the loop's network (CHANNELSxBLOCKS) with its initial
    weights: what a torch network costs does not depend on its weights."""
    import torch

    from vantri.nets.torch.checkpoint import save_checkpoint
    from vantri.nets.torch.model import PolicyValueNet

    channels, blocks = (int(v) for v in shape.lower().split("x"))
    torch.manual_seed(0)
    path = os.path.join(folder, f"net-{channels}x{blocks}-side{dim}.pt")
    save_checkpoint(PolicyValueNet(channels, blocks), path, dim=dim)
    return path


def main() -> None:
    procs, slots, threads = default_layout()
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    what = ["instant", "memory", "engines", "slots", "loop"]
    p.add_argument("what", nargs="*", default=["instant", "memory", "engines"], choices=what)
    p.add_argument("--dim", type=int, default=20)
    p.add_argument("--sims", type=int, default=None, help="simulations per move (default: 800 for instant and memory, 100 for engines, 64 for slots)")
    counts = ",".join(str(t) for t in eb.thread_counts(usable_cores()))
    p.add_argument("--threads", default=counts, help=f"search-thread counts of the instant figures (default: {counts}, up to the usable cores)")
    p.add_argument("--games", type=int, default=256, help="games at once of the instant and memory figures; games of the loop figure")
    p.add_argument("--seconds", type=float, default=5.0, help="measuring window")
    p.add_argument("--repeat", type=int, default=3, help="instant figures: runs per point, the median printed")
    p.add_argument("--memory-seconds", type=float, default=120.0, help="how long the memory run plays")
    p.add_argument("--network", default="heuristic")
    p.add_argument("--torch", default=None, metavar="CxB", help="engines and slots: a torch network of C channels and B blocks (initial weights) instead of --network")
    p.add_argument("--workers", default=f"8,12,{usable_cores()}", help="worker counts of the exchange pipeline")
    p.add_argument("--procs", type=int, default=procs)
    p.add_argument("--slots", default=str(slots), help="games at once per engine (slots: a list, e.g. 8,16,64)")
    p.add_argument("--batches", default="16,32,64,128", help="loop: batch sizes the network alone is measured at (the best is taken)")
    p.add_argument("--search-threads", type=int, default=threads)
    p.add_argument("--torch-threads", type=int, default=None)
    p.add_argument("--warmup", type=float, default=5.0)
    p.add_argument("--set", dest="overrides", action="append", default=[], metavar="SECTION.KEY=VALUE", help="loop: an option of vantri train")
    p.add_argument("--preset", choices=("small", "full"), default="small", help="loop: the preset of vantri train whose self-play is measured")
    args = p.parse_args()
    slot_list = [int(s) for s in args.slots.split(",")]
    with tempfile.TemporaryDirectory(prefix="vantri-bench-") as folder:
        network = _torch_network(args.torch, args.dim, folder) if args.torch else args.network
        if "instant" in args.what:
            config = GameConfig(dim=args.dim, sims_per_move=args.sims or 800).validate()
            eb.bench_instant(config, args.games, [int(t) for t in args.threads.split(",")], args.seconds, args.repeat)
        if "memory" in args.what:
            config = GameConfig(dim=args.dim, sims_per_move=args.sims or 800).validate()
            eb.bench_memory(config, args.games, max(int(t) for t in args.threads.split(",")), args.memory_seconds)
        if "engines" in args.what:
            config = GameConfig(dim=args.dim, sims_per_move=args.sims or 100).validate()
            max_wait = 0.0 if network in ("heuristic", "uniform") else 0.002
            eb.bench_engines(config, network, [int(w) for w in args.workers.split(",")], args.procs, slot_list[0],
                             args.search_threads, args.torch_threads, args.warmup, args.seconds, max_wait)
        if "slots" in args.what:
            config = GameConfig(dim=args.dim, sims_per_move=args.sims or 64).validate()
            eb.bench_slots(config, network, args.procs, slot_list, args.torch_threads, args.warmup, args.seconds)
        if "loop" in args.what:
            eb.bench_loop(args.overrides, args.games, [int(b) for b in args.batches.split(",")], args.seconds, args.preset)


if __name__ == "__main__":
    main()
