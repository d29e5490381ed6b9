"""Playout caps on the batched engine: whole self-play games played with the
caps off and with each setting asked for, in turn, on the same seed, forced
moves on as the training loop plays them; per setting the share of full
searches among the searched moves, simulations and network evaluations per
game, and games per hour. Prints figures; asserts nothing.

    python bench/caps_bench.py --dim 9 --sims 64 --games 128
    python bench/caps_bench.py --dim 9 --sims 64 --games 64 --network torch --caps 0.25:0.1667 0.25:0.125
"""

from __future__ import annotations

import argparse

from forced_bench import network_of, run

from vantri.config import GameConfig
from vantri.nets.backend import usable_cores


def cap_setting(text: str) -> tuple[float, float]:
    """P:CAP, the full-search share and the capped search's share of the
    simulations."""
    share, _, cap = text.partition(":")
    return float(share), float(cap)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--dim", type=int, default=9)
    p.add_argument("--sims", type=int, default=64)
    p.add_argument("--sample-moves", type=int, default=12)
    p.add_argument("--caps", type=cap_setting, nargs="+", default=[(0.25, 1 / 6)], metavar="P:CAP",
                   help="settings to compare with caps off: full_search_share:capped_sims_share")
    p.add_argument("--capped-noise", action="store_true", help="root noise in the capped searches too")
    p.add_argument("--games", type=int, default=128, help="games of each run")
    p.add_argument("--slots", type=int, default=64, help="games at once")
    p.add_argument("--threads", type=int, default=4, help="search threads")
    p.add_argument("--network", choices=["heuristic", "torch"], default="heuristic")
    p.add_argument("--repeat", type=int, default=2, help="runs of each setting, alternating")
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    net = network_of(args.network, args.dim)
    base = GameConfig(dim=args.dim, sims_per_move=args.sims, sample_moves=args.sample_moves, forced_moves=True,
                      capped_noise=args.capped_noise).validate()  # fmt: skip
    settings = [(1.0, 1.0), *args.caps]
    print(f"side {args.dim}, {args.sims} sims/move, {args.games} games ({args.slots} at once, {args.threads} threads), "
          f"{args.network} network, {usable_cores()} usable cores")  # fmt: skip
    results: dict[tuple[float, float], list[dict[str, float]]] = {s: [] for s in settings}
    for _ in range(args.repeat):
        for share, cap in settings:
            config = base.replace(full_search_share=share, capped_sims_share=cap).validate()
            results[share, cap].append(run(config, net, args.games, args.slots, args.threads, args.seed))
    off = results[1.0, 1.0]
    best_off = max(x["games/h"] for x in off)
    for (share, cap), runs in results.items():
        r = runs[0]
        rates = ", ".join(f"{x['games/h']:,.0f}" for x in runs)
        # the capped searches' simulations, as measured: what the full ones leave
        capped_sims = (r["sims/game"] - args.sims * r["full/game"]) / r["capped/game"] if r["capped/game"] else 0.0
        setting = "caps off" if share == 1 else f"p {share:g}, cap {cap:.4g} ({capped_sims:.1f} sims)"
        best = max(x["games/h"] for x in runs)
        # what training gets per hour of the best run: every position a value
        # target, the full searches alone policy targets
        print(f"{setting:34}  moves/game {r['moves/game']:.1f}  full {100 * r['full']:.1f} %  sims/game {r['sims/game']:,.0f} "
              f"({100 * r['sims/game'] / off[0]['sims/game']:.0f} %)  evals/game {r['evals/game']:,.0f}  "
              f"games/h {rates} (best x{best / best_off:.2f}); per hour {best * r['moves/game']:,.0f} positions, "
              f"{best * r['full/game']:,.0f} policy targets")  # fmt: skip


if __name__ == "__main__":
    main()
