"""Forced moves on the batched engine: whole self-play games played with the
switch off and on, in turn, on the same seed; per setting the forced share
of the moves, simulations and network evaluations per game, and games per
hour. Prints figures; asserts nothing.

    python bench/forced_bench.py --dim 9 --sims 64 --games 128
    python bench/forced_bench.py --dim 20 --sims 100 --games 16 --network torch
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from vantri import SelfPlayBatch
from vantri.config import GameConfig
from vantri.nets.networks import HeuristicNetwork


def network_of(name: str, dim: int):
    if name == "heuristic":
        return HeuristicNetwork(dim)
    import torch

    from vantri.nets.torch.model import PolicyValueNet
    from vantri.nets.torch.checkpoint import TorchNetwork

    torch.manual_seed(0)
    torch.set_num_threads(1)
    return TorchNetwork(PolicyValueNet(channels=16, blocks=2).eval())  # the training loop's small network


def run(config: GameConfig, net, games: int, slots: int, threads: int, seed: int) -> dict[str, float]:
    batch = SelfPlayBatch(config, games=slots, total=games, threads=threads, seed=seed)
    moves = forced = full = 0
    start = time.perf_counter()
    while not batch.done:
        policy, values = net(batch.positions())
        batch.evaluate(np.asarray(policy, np.float32), np.asarray(values, np.float32))
        for _, game in batch.finished_games():
            moves += len(game["moves"])
            forced += int(game["forced"].sum())
            full += int(game["full_search"][game["forced"] == 0].sum())  # searched moves with every simulation
    seconds = time.perf_counter() - start
    return {
        "moves/game": moves / games,
        "forced": forced / moves,
        "full": full / max(1, moves - forced),
        "full/game": full / games,
        "capped/game": (moves - forced - full) / games,
        "sims/game": batch.simulations / games,
        "evals/game": batch.evaluations / games,
        "seconds": seconds,
        "games/h": games * 3600 / seconds,
    }


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--dim", type=int, default=9)
    p.add_argument("--sims", type=int, default=64)
    p.add_argument("--sample-moves", type=int, default=12)
    p.add_argument("--games", type=int, default=128, help="games of each run")
    p.add_argument("--slots", type=int, default=64, help="games at once")
    p.add_argument("--threads", type=int, default=4, help="search threads")
    p.add_argument("--network", choices=["heuristic", "torch"], default="heuristic")
    p.add_argument("--repeat", type=int, default=2, help="runs of each setting, alternating")
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    net = network_of(args.network, args.dim)
    base = GameConfig(dim=args.dim, sims_per_move=args.sims, sample_moves=args.sample_moves).validate()
    print(f"side {args.dim}, {args.sims} sims/move, {args.games} games ({args.slots} at once, {args.threads} threads), {args.network} network")
    results: dict[bool, list[dict[str, float]]] = {False: [], True: []}
    for _ in range(args.repeat):
        for forced_moves in (False, True):
            results[forced_moves].append(run(base.replace(forced_moves=forced_moves), net, args.games, args.slots, args.threads, args.seed))
    for forced_moves, runs in results.items():
        r = runs[0]
        rates = ", ".join(f"{x['games/h']:,.0f}" for x in runs)
        print(f"forced_moves={str(forced_moves).lower():5}  moves/game {r['moves/game']:.1f}  forced {100 * r['forced']:.1f} %  "
              f"sims/game {r['sims/game']:,.0f}  evals/game {r['evals/game']:,.0f}  games/h {rates}")
    off, on = results[False][0], results[True][0]
    best = {k: max(x["games/h"] for x in v) for k, v in results.items()}
    print(f"saved per game: {off['sims/game'] - on['sims/game']:,.0f} simulations ({100 * (1 - on['sims/game'] / off['sims/game']):.1f} %), "
          f"{off['evals/game'] - on['evals/game']:,.0f} evaluations ({100 * (1 - on['evals/game'] / off['evals/game']):.1f} %); "
          f"games/h (best run) x{best[True] / best[False]:.2f}")


if __name__ == "__main__":
    main()
