"""How far a search's policy targets move from the network's prior: the mean
KL(target || prior) over the full searches of self-play games, and the share
of them whose most likely tile is the prior's, for PUCT (its visit shares)
and Gumbel root search (its improved policy), with the built-in heuristic
network. Also the network rows and simulations a move costs.

    python bench/gumbel_targets.py [--dim 9] [--sims 64] [--games 40]
"""

import argparse
import time

import numpy as np

from vantri import SelfPlayBatch
from vantri._core import replay
from vantri.config import GameConfig
from vantri.nets.builtin import HeuristicNetwork


def play(config, games, seed):
    batch = SelfPlayBatch(config, games=min(games, 64), total=games, seed=seed)
    net = HeuristicNetwork(config.dim)
    out = {}
    start = time.perf_counter()
    while not batch.done:
        policy, values = net(batch.positions())
        batch.evaluate(np.asarray(policy, np.float32), np.asarray(values, np.float32))
        out.update(batch.finished_games())
    return out, batch, time.perf_counter() - start


def measure(config, games, seed):
    records, batch, seconds = play(config, games, seed)
    net = HeuristicNetwork(config.dim)
    kls, same, moves = [], 0, 0
    for g in records.values():
        planes = replay(g["moves"].tolist(), config.dim)
        logits, _ = net(planes)
        offsets = g["policy_offsets"]
        for m in range(len(g["moves"])):
            moves += 1
            if g["forced"][m] or not g["full_search"][m]:
                continue
            tiles = g["policy_tiles"][offsets[m] : offsets[m + 1]]
            target = g["policy_probs"][offsets[m] : offsets[m + 1]].astype(float)
            lg = np.asarray(logits[m], float)[tiles]
            prior = np.exp(lg - lg.max())
            prior /= prior.sum()
            keep = target > 0
            kls.append(float((target[keep] * np.log(target[keep] / prior[keep])).sum()))
            same += int(np.argmax(target) == np.argmax(prior))
    return dict(kl=np.mean(kls), top_same=same / len(kls), targets=len(kls),
                rows_per_move=batch.evaluations / moves, sims_per_move=batch.simulations / moves, seconds=seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dim", type=int, default=9)
    parser.add_argument("--sims", type=int, default=64)
    parser.add_argument("--games", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    a = parser.parse_args()
    base = GameConfig(dim=a.dim, sims_per_move=a.sims, sample_moves=12, forced_moves=True)
    for name, config in [
        ("puct", base),
        ("puct, no noise", base.replace(exploration_fraction=0.0)),
        ("gumbel", base.replace(gumbel=True)),
    ]:
        r = measure(config, a.games, a.seed)
        print(f"{name:16s} KL(target||prior) {r['kl']:.3f}  top tile = prior's {r['top_same']:.1%}  "
              f"({r['targets']} targets)  rows/move {r['rows_per_move']:.2f}  sims/move {r['sims_per_move']:.2f}  "
              f"{r['seconds']:.1f} s")


if __name__ == "__main__":
    main()
