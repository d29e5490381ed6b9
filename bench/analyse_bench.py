"""Positions analysed a second: requests from random games of the side asked
for (every stage of a game alike), searched together by
vantri.engine.analysis.analyse, timed over the whole call. Prints figures;
asserts nothing.

    taskset -c 0-2 python bench/analyse_bench.py --dim 20 --sims 200 --positions 256 --threads 3
    taskset -c 0-2 python bench/analyse_bench.py --network torch --threads 3
"""

from __future__ import annotations

import argparse
import time

import numpy as np
from forced_bench import network_of

from vantri._core import Game
from vantri.engine.analysis import analyse
from vantri.nets.backend import usable_cores


def random_positions(dim: int, count: int, seed: int) -> list[list[int]]:
    """Move lists of `count` positions, each of a random game cut at a random
    move before its end."""
    rng = np.random.default_rng(seed)
    out = []
    while len(out) < count:
        game, tiles = Game(dim), []
        while not game.is_terminal():
            tiles.append(int(rng.choice(game.legal_tiles())))
            game.apply(tiles[-1])
        out.append(tiles[: int(rng.integers(len(tiles)))])
    return out


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--dim", type=int, default=20)
    p.add_argument("--sims", type=int, default=200)
    p.add_argument("--positions", type=int, default=256, help="requests of one call")
    p.add_argument("--batch", type=int, default=256, help="positions searched at once")
    p.add_argument("--threads", type=int, default=1, help="search threads")
    p.add_argument("--network", choices=["heuristic", "torch"], default="heuristic")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    net = network_of(args.network, args.dim)
    requests = [{"id": k, "moves": m} for k, m in enumerate(random_positions(args.dim, args.positions, args.seed))]
    print(f"side {args.dim}, {args.sims} sims, {args.positions} positions ({args.batch} at once, {args.threads} threads), "
          f"{args.network} network, {usable_cores()} usable cores")  # fmt: skip
    rates = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        replies = analyse(net, requests, dim=args.dim, sims=args.sims, threads=args.threads, games=args.batch)
        seconds = time.perf_counter() - start
        answered = sum("error" not in r for r in replies)
        rates.append(answered / seconds)
        print(f"  {answered} positions in {seconds:.2f} s: {answered / seconds:,.1f} positions/s")
    print(f"best {max(rates):,.1f} positions/s at {args.sims} simulations")


if __name__ == "__main__":
    main()
