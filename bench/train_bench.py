"""Learning, measured: runs a preset of `vantri train` (small: side 9; full:
side 20) from scratch for a fixed wall-clock budget, then plays a final evaluation of the best
network with the same search on every seat (the references' root: PUCT in a
run made since eval.reference_root, whatever root the run's own games take).
Prints figures; asserts nothing.

    python bench/train_bench.py --minutes 60                # the small board's measurement
    python bench/train_bench.py --preset full --minutes 120 # the real game's
    python bench/train_bench.py --minutes 5 --games 400     # a short look
    python bench/train_bench.py --run runs/bench --minutes 5 --set train.steps=200
    python bench/train_bench.py --generations 2 --games 0   # where one generation's time goes, by stage
    python bench/train_bench.py --run runs/bench --evaluate-only --at-minutes 30  # the best as of 30 minutes of a run made before

The final figures: the best network's win share in 1-vs-3 games against the
heuristic network (search on every seat, its seat rotated over the games, so
an equal player gets 0.25), greedy without search against three random
players, and greedy against three heuristic networks greedy (the policy
alone); each with its 95 % interval. The generation's figures are in the run
folder (metrics.jsonl, curve.png).
"""

from __future__ import annotations

import argparse
import json
import os
import tempfile
import time

import numpy as np


#: What the learning should reach against three heuristic networks with
#: search on every seat: the share, and the bound the 95 % interval's low
#: end must clear (60 minutes on the small board, 120 on the full one).
TARGETS = {"small": (0.60, 0.50), "full": (0.40, 0.25)}


def _rate(value: float | None) -> str:
    return "     -" if value is None else f"{value:6.0f}"


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--minutes", type=float, default=60.0, help="training budget (generations start until it is spent)")
    p.add_argument("--games", type=int, default=400, help="final evaluation games against the heuristic network (and as many against random players)")
    p.add_argument("--run", default=None, help="the run folder (default: a new temporary one)")
    p.add_argument("--preset", choices=("small", "full"), default="small", help="small: side 9; full: side 20")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--set", dest="overrides", action="append", default=[], metavar="SECTION.KEY=VALUE")
    p.add_argument("--generations", type=int, default=100000, help="stop after this many generations (the last plays the references)")
    p.add_argument("--final-set", dest="final_overrides", action="append", default=[], metavar="SECTION.KEY=VALUE",
                   help="a change to the run's configuration for the final evaluation only (e.g. game.gumbel=false: every run "
                        "measured with the same search)")  # fmt: skip
    p.add_argument("--evaluate-only", action="store_true", help="train nothing: the final evaluation of the run folder --run as it stands")
    p.add_argument("--at-minutes", type=float, default=None,
                   help="with --evaluate-only: the best network as of the last generation finished within this many minutes of the run's "
                        "generations (their wall time summed), so that runs of different lengths compare at the same budget")  # fmt: skip
    args = p.parse_args()
    if args.evaluate_only and not args.run:
        p.error("--evaluate-only needs --run")

    import torch

    from vantri import train as training
    from vantri.nets.networks import HeuristicNetwork
    from vantri.eval.arena import arena_available, greedy_arena, rotated_seats, round_games, search_arena
    from vantri.selfplay.executors.processes import ProcessesExecutor, default_layout
    from vantri.nets.backend import usable_cores
    from vantri.train.playing import engine_network

    run_dir = args.run or tempfile.mkdtemp(prefix="train-bench-")
    overrides = [f"run.generations={args.generations}", *args.overrides]
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"run folder: {run_dir}; preset {args.preset}; budget {args.minutes:g} min; {usable_cores()} usable cores, "
          f"load average {load}", flush=True)
    t0 = time.monotonic()
    if not args.evaluate_only:
        result = training.run(run_dir, preset=args.preset, overrides=overrides, seed=args.seed, max_seconds=args.minutes * 60)
    trained = time.monotonic() - t0
    with open(os.path.join(run_dir, "metrics.jsonl")) as f:
        metrics = [json.loads(line) for line in f]
    if args.evaluate_only:
        if args.at_minutes is not None:
            spent, kept = 0.0, []
            for m in metrics:
                spent += m["seconds"]
                if spent > args.at_minutes * 60:
                    break
                kept.append(m)
            metrics = kept
        trained = sum(m["seconds"] for m in metrics)
        result = training.RunResult("evaluated", len(metrics), metrics[-1]["best"] if metrics else 0)
    from vantri.train.settings import stored_config

    config = stored_config(os.path.join(run_dir, "config.toml"))  # a folder from before the score head: without it
    from vantri.train.settings import arena_config, merge, parse_override

    for text in args.final_overrides:
        config = merge(config, parse_override(text), "--final-set")
    if args.final_overrides:
        print(f"final evaluation with {', '.join(args.final_overrides)}")

    print(f"\ntrained {trained / 60:.1f} min: {result.generations} generations, best network: generation {result.best}")
    print("generation  games  positions  sims/s  val.policy  val.value  val.score  vs random        vs heuristic    vs best         promoted")
    for m in metrics:
        e = m["eval"]
        cell = lambda r: f"{r['share']:.3f} [{r['ci95'][0]:.2f},{r['ci95'][1]:.2f}]" if r else "-"  # noqa: E731
        vp, vv, vs = m["train"]["val_policy"], m["train"]["val_value"], m["train"].get("val_score")
        print(f"{m['generation']:10d}  {m['selfplay']['games']:5d}  {m['train']['train_positions']:9d}  {_rate(m['selfplay']['sims_per_second'])}  "
              f"{'-' if vp is None else f'{vp:10.3f}'}  {'-' if vv is None else f'{vv:9.3f}'}  {'        -' if vs is None else f'{vs:9.4f}'}  "
              f"{cell(e.get('random')):15s} {cell(e.get('heuristic')):15s} {cell(e.get('best')):15s} {m['promoted']}")  # fmt: skip

    if not metrics:
        print("no generation finished within the budget")
        return
    _stage_table(metrics)
    if args.games <= 0:
        return
    run = training.Run(run_dir, config, quiet=True)
    try:
        best, _ = run.checkpoints.load(result.best)
        net = run.checkpoints.network(best)
        dim = config["game"]["dim"]
        games = round_games(args.games)
        t1 = time.monotonic()
        if arena_available():
            # On engine processes, as the loop plays its matches: each gets
            # the generation's exported network (or its checkpoint) by name.
            procs = config["selfplay"]["procs"] or default_layout(torch_threads=config["inference"]["threads"],
                                                                  search_threads=config["selfplay"]["threads"])[0]  # fmt: skip
            executor = ProcessesExecutor(procs, config["eval"]["parallel"], config["selfplay"]["threads"], config["inference"]["threads"])
            try:
                # With the references' root (eval.reference_root: the PUCT
                # root in a run made since the option), so that runs with
                # and without the Gumbel root compare.
                heuristic = search_arena(arena_config(config, "reference"), [engine_network(run.checkpoints, result.best), HeuristicNetwork(dim)],
                                         rotated_seats, games, config["eval"]["parallel"], config["selfplay"]["threads"],
                                         training.derive_seed(args.seed, "final"), executor=executor,
                                         openings=config["eval"]["search_openings"])  # fmt: skip
            finally:
                executor.close()
        else:
            heuristic = greedy_arena([net, HeuristicNetwork(dim)], rotated_seats, games, dim, np.random.default_rng(args.seed), config["eval"]["opening_moves"])
    finally:
        run.close()
    torch.set_num_threads(config["inference"]["threads"])
    rnd = greedy_arena([net, None], rotated_seats, games, dim, np.random.default_rng(args.seed + 1), 0)
    # The policy alone: greedy against the heuristic network greedy, from
    # the same random opening cells as the loop's greedy matches.
    policy = greedy_arena([net, HeuristicNetwork(dim)], rotated_seats, games, dim, np.random.default_rng(args.seed + 2),
                          config["eval"]["opening_moves"])  # fmt: skip
    seconds = time.monotonic() - t1

    def line(name: str, r: object, target: tuple[float, float] | None) -> None:
        lo, hi = r.interval  # type: ignore[attr-defined]
        seats = ", ".join(f"{s:.3f}" for s in r.seat_shares())  # type: ignore[attr-defined]
        aim = ""
        if target is not None:
            share, low = target
            met = r.share >= share and lo > low  # type: ignore[attr-defined]
            verdict = "met" if met else f"not met (short by {max(0.0, share - r.share):.3f}, interval's low end {lo:.3f})"  # type: ignore[attr-defined]
            aim = f"; target {share:.2f} with the interval above {low:.2f}: {verdict}"
        print(f"{name}: {r.share:.3f} (95% CI {lo:.3f} to {hi:.3f}) over {r.games} games, by seat {seats}{aim}")  # type: ignore[attr-defined]

    print(f"\nfinal evaluation of generation {result.best} ({seconds:.0f} s), side {dim}:")
    line(f"vs 3 heuristic networks ({heuristic.mode}, {config['eval']['sims_per_move']} simulations per move on every seat)", heuristic, TARGETS[args.preset])
    line("greedy vs 3 random players", rnd, (0.90, 0.25))
    line("greedy vs 3 heuristic networks greedy (the policy alone)", policy, None)
    print(f"curve: {os.path.join(run_dir, 'curve.png')}")


def _stage_table(metrics: list[dict]) -> None:
    """Each generation's wall time by stage, its share of the generation,
    and the share of the machine each stage used."""
    stages = ("selfplay", "training", "gating", "references", "writing")
    print("\nwall time by stage: seconds (share of the generation, share of the machine's usable cores)")
    print("generation  " + "  ".join(f"{name:>22s}" for name in stages) + "     total  gating decision")
    for m in metrics:
        st = m.get("stages", {})
        total = sum(f["seconds"] for f in st.values()) or float("nan")
        cells = []
        for name in stages:
            f = st.get(name)
            cells.append(f"{f['seconds']:7.1f} ({100 * f['seconds'] / total:3.0f} %, {100 * (f['machine'] or 0):3.0f} %)" if f else f"{'-':>22s}")
        test = (m["eval"].get("best") or {}).get("sprt") or {}
        how = f"{test['decision']} after {test['games']} of {test['cap']} ({test['played']} played)" if test else "-"
        print(f"{m['generation']:10d}  " + "  ".join(f"{c:>22s}" for c in cells) + f"  {total:7.1f} s  {how}")
    evaluation = [sum(m["stages"].get(k, {}).get("seconds", 0.0) for k in ("gating", "references")) for m in metrics if m.get("stages")]
    totals = [sum(f["seconds"] for f in m["stages"].values()) for m in metrics if m.get("stages")]
    if totals:
        print(f"evaluation (gating + references): {100 * sum(evaluation) / sum(totals):.0f} % of {sum(totals):.0f} s over {len(totals)} generation(s), "
              f"on {metrics[-1].get('cores')} usable cores")


if __name__ == "__main__":
    main()
