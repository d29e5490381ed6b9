"""``vantri bench``: what the inference exchange costs and how close the
pipeline comes to it.

For each worker count W it measures, over the same request queue and reply
pipe types:

* the exchange floor: W pure-Python clients, each sending the encoded opening
  position and waiting for the reply, against an echo server that answers
  every request with a fixed reply and does nothing else;
* the module: W workers playing training games against the inference server
  running an instant network (zero logits), so the server's own work (batching,
  decoding, the reply) is counted but no network time;
* their ratio.

With ``--network`` it also runs self-play with that network and prints the
simulations per second and the mean batch size.
"""

from __future__ import annotations

import argparse
import multiprocessing
import platform
import signal
import sys
import time
from statistics import median
from typing import Any

from vantri import Game
from vantri.cli.engine_bench import bench_engines
from vantri.cli.options import MAX_BATCH, MAX_WORKERS, check_module, seconds_option, whole_number, worker_list, add_config_options, command_parser, config_from_args, server_options
from vantri.config import PLAYERS, GameConfig
from vantri.nets.backend import usable_cores
from vantri.nets.networks import NetworkSpec, check_network
from vantri.selfplay.executors.processes import default_layout
from vantri.selfplay.run import StopRequest, batch_wait_for, run_selfplay
from vantri.selfplay.summary import terminate
from vantri.selfplay.exchange.echo import echo_main
from vantri.selfplay.exchange.server import STAT_BATCHES, STAT_REQUESTS, STAT_SLOTS, ReplyPipe, RequestQueue, StopFlag, encode_reply

WARM_UP = 1.0


def _echo_client(worker_id: int, requests: RequestQueue, reply: Any, state: Any, stop: StopFlag) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    pipe = ReplyPipe(reply)
    put, recv = requests.put, pipe.recv
    request = (worker_id, state)
    try:
        while not stop.is_set():
            put(request)
            recv()
    except (EOFError, OSError):  # the server is gone: the measurement is over
        pass


def _window(stats: Any, seconds: float, alive: Any) -> tuple[float, float]:
    """Requests per second and mean batch over ``seconds`` after a warm-up."""
    deadline = time.monotonic() + WARM_UP
    while time.monotonic() < deadline or stats[STAT_REQUESTS] == 0:
        if not alive():
            raise RuntimeError("a benchmark process stopped early")
        time.sleep(0.05)
    r0, b0, t0 = stats[STAT_REQUESTS], stats[STAT_BATCHES], time.perf_counter()
    time.sleep(seconds)
    r1, b1, t1 = stats[STAT_REQUESTS], stats[STAT_BATCHES], time.perf_counter()
    return (r1 - r0) / (t1 - t0), (r1 - r0) / max(1.0, b1 - b0)


def measure_echo(workers: int, config: GameConfig, seconds: float, start_method: str = "spawn") -> float:
    ctx = multiprocessing.get_context(start_method)
    dim = config.dim
    state = Game(dim).state(channels_last=config.reps == 2)
    reply = encode_reply([0.0] * (dim * dim), [0.0] * PLAYERS)
    requests = RequestQueue(ctx)
    pipes = [ctx.Pipe(duplex=False) for _ in range(workers)]
    stats = ctx.RawArray("d", STAT_SLOTS)
    stop = StopFlag(ctx)
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    procs = []
    try:
        server = ctx.Process(target=echo_main, args=(requests, [w for _, w in pipes], reply, dim, stop, stats), daemon=True)
        server.start()
        procs.append(server)
        for i in range(workers):
            p = ctx.Process(target=_echo_client, args=(i, requests, pipes[i][0], state, stop), daemon=True)
            p.start()
            procs.append(p)
    finally:
        signal.signal(signal.SIGINT, previous)
    for r, w in pipes:
        r.close()
        w.close()
    requests.close_reader()
    requests.close_writer()
    try:
        rate, _ = _window(stats, seconds, lambda: all(p.is_alive() for p in procs))
    finally:
        stop.set()
        for p in procs:
            terminate(p)
    return rate


def measure_pool(
    workers: int,
    config: GameConfig,
    seconds: float,
    network: Any = "uniform",
    start_method: str = "spawn",
    max_batch: int = 64,
    max_wait: float = 0.0,
    threads: int | None = None,
) -> tuple[float, float]:
    """Requests per second and mean batch of workers playing training games
    (a self-play run that keeps no records, stopped once the window is over)."""
    stop = StopRequest(grace=0.0)
    phase: dict[str, Any] = {"start": None, "r0": None, "result": None}

    def watch(summary: Any, event: Any) -> None:
        now = time.monotonic()
        if phase["start"] is None:
            phase["start"] = now
        if phase["result"] is not None:
            return
        if phase["r0"] is None:
            if now - phase["start"] >= WARM_UP and summary.requests > 0:
                phase["r0"] = (summary.requests, summary.batches, time.perf_counter())
            return
        r0, b0, t0 = phase["r0"]
        t1 = time.perf_counter()
        if t1 - t0 >= seconds:
            r1, b1 = summary.requests, summary.batches
            phase["result"] = ((r1 - r0) / (t1 - t0), (r1 - r0) / max(1.0, b1 - b0))
            stop.now()

    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        run_selfplay(
            config,
            network,
            10**6,  # more than the window can play; each is a game number of the run
            None,
            engine="exchange",
            workers=workers,
            start_method=start_method,
            max_batch=max_batch,
            batch_wait=max_wait,
            threads=threads,
            stop=stop,
            on_progress=watch,
            tick_seconds=0.02,
        )
    finally:
        signal.signal(signal.SIGINT, previous)
    if phase["result"] is None:
        raise RuntimeError("the workers stopped before the measurement ended")
    return phase["result"]


def run_bench(
    config: GameConfig,
    worker_counts: list[int],
    seconds: float,
    network: Any = None,
    start_method: str = "spawn",
    max_batch: int = 64,
    max_wait: float = 0.0,
    threads: int | None = None,
    repeat: int = 3,
) -> int:
    """Prints the figures. Each point is measured ``repeat`` times, echo and
    module alternating so that a busy spell of the machine hits both; the
    medians are printed, with the spread of the ratio."""
    out = sys.stdout
    print(
        f"vantri bench: side {config.dim}, {config.sims_per_move} simulations per move, "
        f"{seconds:g} s x {repeat} per point (medians), {usable_cores()} usable cores, "
        f"Python {platform.python_version()}, start method {start_method}",
        file=out,
    )
    print(f"{'workers':>7}  {'echo req/s':>10}  {'module req/s':>12}  {'ratio':>6}  {'ratio range':>13}  {'mean batch':>10}", file=out, flush=True)
    for w in worker_counts:
        floors, rates, batches, ratios = [], [], [], []
        for _ in range(repeat):
            floor = measure_echo(w, config, seconds, start_method)
            rate, batch = measure_pool(w, config, seconds, "uniform", start_method, max_batch, 0.0)
            floors.append(floor)
            rates.append(rate)
            batches.append(batch)
            ratios.append(rate / floor)
        print(
            f"{w:7d}  {median(floors):10,.0f}  {median(rates):12,.0f}  {median(rates) / median(floors):6.1%}  "
            f"{min(ratios):5.0%} to {max(ratios):4.0%}  {median(batches):10.2f}",
            file=out,
            flush=True,
        )
    if network is not None:
        print(f"\nself-play with {network} (max batch {max_batch}, batch wait {max_wait * 1000:g} ms)", file=out)
        print(f"{'workers':>7}  {'sims/s':>10}  {'mean batch':>10}", file=out, flush=True)
        for w in worker_counts:
            runs = [measure_pool(w, config, seconds, network, start_method, max_batch, max_wait, threads) for _ in range(repeat)]
            print(f"{w:7d}  {median(r for r, _ in runs):10,.0f}  {median(b for _, b in runs):10.2f}", file=out, flush=True)
    return 0


def add_command(sub: Any) -> None:
    be = command_parser(sub, "bench", "measure the inference exchange", "Measure requests per second: the exchange floor (pure-Python clients against an echo server), the module against the server with an instant network, their ratio; with --network also simulations per second and the mean batch.", epilog=None)
    be.add_argument("--workers", type=worker_list, default=[1, 2, 4, 8, 12], help="worker counts to measure, e.g. 1,2,4,8 (default: 1,2,4,8,12)")
    be.add_argument("--seconds", type=seconds_option(3600.0), default=2.0, metavar="S", help="measuring window per point (default: %(default)s)")
    be.add_argument("--repeat", type=whole_number(1, 1000), default=3, metavar="N", help="measurements per point; the medians are printed (default: %(default)s)")
    add_config_options(be, only=("dim", "sims_per_move"), sims_per_move=50)
    be.add_argument("--network", default=None, help="also measure self-play with this network (e.g. a torch checkpoint)")
    be.add_argument("--engines", action="store_true", help="instead: both self-play engines side by side with --network (default: heuristic) at the same settings: network evaluations per second of the exchange at each --workers count and of the batch engine, and of the network alone on the batch engine's layout")
    procs, slots, search_threads = default_layout()
    be.add_argument("--procs", type=whole_number(1, MAX_WORKERS), default=procs, metavar="N", help="with --engines: batch engine processes (default: %(default)s)")
    be.add_argument("--slots", type=whole_number(1, MAX_BATCH), default=slots, metavar="N", help="with --engines: games each engine plays at once (default: %(default)s)")
    be.add_argument("--warmup", type=seconds_option(3600.0), default=5.0, metavar="S", help="with --engines: seconds before each measuring window (default: %(default)s)")
    server_options(be)
    be.set_defaults(func=cmd_bench)


def cmd_bench(args: argparse.Namespace) -> int:
    config = config_from_args(args)
    check_module()
    if args.engines:
        network = args.network or "heuristic"
        check_network(network, config.dim, batch_sizes=(1, args.slots))
        wait = args.batch_wait_ms / 1000.0 if args.batch_wait_ms is not None else batch_wait_for(NetworkSpec.parse(network))
        bench_engines(config, network, args.workers, args.procs, args.slots, 1, args.threads, args.warmup, args.seconds, wait)
        return 0
    if args.network is not None:
        check_network(args.network, config.dim, batch_sizes=(1, min(args.max_batch, max(args.workers))))
    wait = args.batch_wait_ms / 1000.0 if args.batch_wait_ms is not None else batch_wait_for(NetworkSpec.parse(args.network))
    return run_bench(
        config,
        args.workers,
        args.seconds,
        network=args.network,
        start_method=args.start_method,
        max_batch=args.max_batch,
        max_wait=wait,
        threads=args.threads,
        repeat=args.repeat,
    )
