"""Self-play throughput through Ray against the local batched engine on the
same cores: simulations per second of the batch engine's processes without
Ray, of Ray actors on one local node, and on two local nodes of half the
cores each (``ray.cluster_utils.Cluster``), with the heuristic network; Ray's
overhead is the share of the local figure that each Ray layout loses. Prints
figures; asserts nothing.

    python bench/ray_bench.py                      # side 20, 100 simulations per move, every core
    python bench/ray_bench.py --cores 8 --seconds 20
"""

from __future__ import annotations

import argparse
import os
import time

from vantri.cli import engine_bench as eb
from vantri.config import GameConfig
from vantri.nets.backend import usable_cores


def ray_rate(config: GameConfig, nodes: int, cores: int, slots: int, warmup: float, seconds: float) -> tuple[float, int, float]:
    """Simulations per second of one actor per core on `nodes` local nodes
    sharing `cores` cores, the number of actors, and the share of the actors'
    time spent playing (the rest is what the calls through Ray cost them)."""
    import ray
    from ray.cluster_utils import Cluster

    from vantri.selfplay.executors.ray_actors import RayExecutor
    from vantri.selfplay.executors.ray_cluster import RayOptions

    cluster = Cluster(initialize_head=True, head_node_args={"num_cpus": cores // nodes})
    try:
        for _ in range(nodes - 1):
            cluster.add_node(num_cpus=cores // nodes)
        cluster.wait_for_nodes()
        ray.init(address=cluster.address, logging_level="WARNING")
        executor = RayExecutor(RayOptions(slots=slots))
        evals, totals = eb.executor_rate(executor, "heuristic", config, cores * slots * 1000, warmup, seconds)
        sims_per_eval = totals["simulations"] / totals["evaluations"] if totals["evaluations"] else 1.0
        return evals * sims_per_eval, len(executor.actors), executor.busy_share()
    finally:
        ray.shutdown()
        cluster.shutdown()


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--dim", type=int, default=20)
    p.add_argument("--sims", type=int, default=100)
    p.add_argument("--cores", type=int, default=None, help="cores to use, rounded down to an even number (default: every core)")
    p.add_argument("--slots", type=int, default=64, help="games each process or actor plays at once")
    p.add_argument("--warmup", type=float, default=5.0)
    p.add_argument("--seconds", type=float, default=10.0, help="measuring window of each figure")
    args = p.parse_args()
    cpu_count = usable_cores()
    cores = max(2, (args.cores or cpu_count) // 2 * 2)
    config = GameConfig(dim=args.dim, sims_per_move=args.sims).validate()
    print(f"# self-play on Ray against the local batch engine: side {args.dim}, {args.sims} simulations per move, "
          f"heuristic network, {args.slots} games at once per process; {cpu_count} usable cores, {cores} used; "
          f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")  # fmt: skip
    t = time.monotonic()
    _, local, _ = eb.batch_rate(config, "heuristic", cores, args.slots, 1, None, args.warmup, args.seconds)
    print(f"{'layout':<40} {'sims/s':>10} {'vs local':>9} {'actors idle':>12}")
    print(f"{f'local: {cores} engine processes':<40} {local:>10,.0f} {'':>9} {'':>12}")
    for nodes in (1, 2):
        rate, actors, busy = ray_rate(config, nodes, cores, args.slots, args.warmup, args.seconds)
        overhead = 100.0 * (local - rate) / local if local else float("nan")
        name = f"ray: {nodes} node(s) x {cores // nodes} cores, {actors} actors"
        print(f"{name:<40} {rate:>10,.0f} {-overhead:>+8.1f}% {100 * (1 - busy):>11.2f}%")
    print("# vs local: Ray's throughput against the local engine's (negative: Ray's overhead); actors idle: the share of\n"
          "# the actors' time outside their own play, waiting for the driver's next call")
    print(f"# {time.monotonic() - t:.0f} s; load average after: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
