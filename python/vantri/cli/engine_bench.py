"""Benchmarks of the batched engine, printing figures (never asserting them).

* ``instant``: the search alone. One process, an instant network (one
  constant reply built once), simulations per second at each search-thread
  count and the scaling against one thread.
* ``memory``: peak resident memory of many concurrent games.
* ``engines``: whole self-play runs, the same network and settings, the
  per-game exchange pipeline at each worker count against the batched engine,
  measured in one run; and the network alone on the same process/thread
  layout as the batched engine, the ceiling the engine can approach.
* ``slots``: the batched engine's simulations per second by games at once
  per engine process (the default ``DEFAULT_SLOTS`` was chosen by it).
* ``loop``: the training loop's own self-play (a generation of a run
  folder) against the network alone at its best on all the cores.

The network alone is a bare forward loop over real positions in as many
processes as the engines, each set up as an engine is (allocator tuned,
the same torch threads, the batch of its games at once); it calls whatever
``vantri.nets.networks.load_network`` returns for the network's name, so
any backend that loads by name is measured the same way.

Each figure is printed with the machine's core count; runs on a busy machine
move by 10 % or more.
"""

from __future__ import annotations

import os
import platform
import resource
import signal
import time
from typing import Any

import numpy as np

from vantri.config import GameConfig
from vantri.nets.backend import tune_allocator, usable_cores
from vantri.selfplay.executor import Progress, SelfPlay
from vantri.selfplay.executors.exchange import ExchangeExecutor, ExchangeOptions
from vantri.selfplay.executors.processes import ProcessesExecutor
from vantri.selfplay.games import games_of, run_games
from vantri.selfplay.summary import StopRequest


#: Simulations per second one search thread should reach against an
#: instant network (20×20, 800 simulations per move).
INSTANT_GOAL_PER_THREAD = 150_000


def header(what: str) -> None:

    load = ", ".join(f"{x:.1f}" for x in os.getloadavg()) if hasattr(os, "getloadavg") else "unknown"
    print(
        f"== {what} (cores: {os.cpu_count()}, usable: {usable_cores()}, load average {load}, "
        f"Python {platform.python_version()})",
        flush=True,
    )


def thread_counts(usable: int) -> list[int]:
    """1, 2, 4, ... up to the usable cores, and the usable count itself: the
    scaling from one search thread to every core this process may use."""
    counts = [1]
    while counts[-1] * 2 < usable:
        counts.append(counts[-1] * 2)
    if counts[-1] != usable:
        counts.append(usable)
    return counts


# --- the search alone -----------------------------------------------------------


def instant_run(config: GameConfig, games: int, threads: int, seconds: float, seed: int = 1) -> tuple[float, float]:
    """Simulations per second of one SelfPlayBatch against an instant
    network, over `seconds` after a short warm-up, and the bytes per tree
    node at the end (the kept copies of the game included)."""
    from vantri import SelfPlayBatch

    batch = SelfPlayBatch(config, games=games, total=games * 1000, threads=threads, seed=seed)
    d2 = config.dim * config.dim
    policy = np.zeros((games, d2), np.float32)
    values = np.zeros((games, 4), np.float32)
    deadline = time.perf_counter() + min(1.0, seconds / 4)
    while time.perf_counter() < deadline:
        n = batch.waiting
        batch.positions()
        batch.evaluate(policy[:n], values[:n])
    s0, t0 = batch.simulations, time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        n = batch.waiting
        batch.positions()
        batch.evaluate(policy[:n], values[:n])
    rate = (batch.simulations - s0) / (time.perf_counter() - t0)
    nodes = batch.tree_nodes()
    return rate, batch.tree_bytes() / nodes if nodes else 0.0


def bench_instant(config: GameConfig, games: int, threads: list[int], seconds: float, repeat: int) -> None:
    header(f"search alone: instant network, side {config.dim}, {config.sims_per_move} simulations per move, {games} games at once")
    # A first, untimed run: a fresh process takes the trees' memory from the
    # system page by page, which would count against whichever row came first.
    instant_run(config, games, max(threads), min(seconds, 3.0))
    base = None
    print(f"{'threads':>8} {'sims/s':>12} {'per thread':>12} {'scaling':>9} {'bytes/node':>11}")
    for t in threads:
        runs = [instant_run(config, games, t, seconds) for _ in range(repeat)]
        rate = float(np.median([r for r, _ in runs]))
        per_node = float(np.median([b for _, b in runs]))
        if base is None:
            base = rate / t
        print(f"{t:>8} {rate:>12,.0f} {rate / t:>12,.0f} {rate / (base * t):>8.0%} {per_node:>11.1f}", flush=True)
    if threads and threads[0] == 1 and base is not None:
        verdict = "met" if base >= INSTANT_GOAL_PER_THREAD else f"{1 - base / INSTANT_GOAL_PER_THREAD:.0%} short"
        print(f"one search thread: {base:,.0f} sims/s against a goal of {INSTANT_GOAL_PER_THREAD:,} ({verdict})", flush=True)


def bench_memory(config: GameConfig, games: int, threads: int, seconds: float) -> None:
    """Plays `games` games at once for `seconds` (or to their end) and prints
    the peak resident memory and the largest tree total seen."""
    from vantri import SelfPlayBatch

    header(f"memory: {games} concurrent games, side {config.dim}, {config.sims_per_move} simulations per move")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    batch = SelfPlayBatch(config, games=games, total=games, threads=threads, seed=3)
    d2 = config.dim * config.dim
    policy = np.zeros((games, d2), np.float32)
    values = np.zeros((games, 4), np.float32)
    t0 = time.perf_counter()
    peak_nodes = peak_bytes = 0
    last_check = 0.0
    while not batch.done and time.perf_counter() - t0 < seconds:
        n = batch.waiting
        batch.evaluate(policy[:n], values[:n])
        if time.perf_counter() - last_check > 1.0:
            last_check = time.perf_counter()
            nodes = batch.tree_nodes()
            if nodes > peak_nodes:
                peak_nodes, peak_bytes = nodes, batch.tree_bytes()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    finished = len(batch.finished())
    print(
        f"{time.perf_counter() - t0:.0f} s, {batch.simulations:,} simulations, {finished} games finished; "
        f"peak RSS {peak / 1024:,.0f} MiB (process before the engine {before / 1024:,.0f} MiB); "
        f"largest tree total {peak_nodes:,} nodes ({peak_bytes / 2**20:,.0f} MiB with the kept games, "
        f"{peak_bytes / max(1, peak_nodes):.1f} bytes per node)",
        flush=True,
    )


# --- whole runs -------------------------------------------------------------------


def executor_rate(executor: Any, network: Any, config: GameConfig, games: int, warmup: float,
                  seconds: float) -> tuple[float, dict[str, float]]:
    """Plays self-play games on ``executor`` through ``run_games`` for
    ``warmup`` + ``seconds`` and stops at once: network evaluations per
    second over the last ``seconds``, and the totals of the run's Progress
    (evaluations, batches, simulations)."""
    totals = {"evaluations": 0.0, "batches": 0.0, "simulations": 0.0}
    marks: list[tuple[float, float]] = []
    stop = StopRequest()
    t0 = None  # the window starts with the engines' first report, once they are loaded

    def watch(summary: Any, message: Any) -> None:
        nonlocal t0
        if t0 is None:
            t0 = time.monotonic()
        if isinstance(message, Progress):
            totals["evaluations"] += message.evaluations
            totals["batches"] += message.batches
            totals["simulations"] += message.simulations
        now = time.monotonic()
        if now - t0 >= warmup:
            marks.append((now, totals["evaluations"]))
        if now - t0 >= warmup + seconds:
            stop.now()

    run_games(executor, network, games_of(SelfPlay(config), games, seed=5), None, stop, None, watch, tick_seconds=0.25)
    evals = 0.0
    if len(marks) >= 2 and marks[-1][0] > marks[0][0]:
        evals = (marks[-1][1] - marks[0][1]) / (marks[-1][0] - marks[0][0])
    return evals, totals


def _mean_batch(totals: dict[str, float]) -> float:
    return totals["evaluations"] / totals["batches"] if totals["batches"] else 0.0


def exchange_rate(config: GameConfig, network: Any, workers: int, warmup: float, seconds: float,
                  max_wait: float, threads: int | None) -> tuple[float, float]:
    """Network evaluations per second and mean batch of the per-game exchange
    pipeline."""
    executor = ExchangeExecutor(ExchangeOptions(workers=workers, batch_wait=max_wait, reps=config.reps, server_threads=threads))
    rate, totals = executor_rate(executor, network, config, workers * 1000, warmup, seconds)
    return rate, _mean_batch(totals)


def batch_rate(config: GameConfig, network: Any, procs: int, slots: int, threads: int, torch_threads: int | None,
               warmup: float, seconds: float) -> tuple[float, float, float]:
    """Network evaluations per second, simulations per second and mean batch
    of the batched engine."""
    executor = ProcessesExecutor(procs, slots, threads, torch_threads)
    evals, totals = executor_rate(executor, network, config, procs * slots * 1000, warmup, seconds)
    sims_per_eval = totals["simulations"] / totals["evaluations"] if totals["evaluations"] else 1.0
    return evals, evals * sims_per_eval, _mean_batch(totals)


def _network_alone_main(spec: Any, dim: int, slots: int, torch_threads: int | None, seconds: float, out: Any, index: int) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    from vantri import Game
    from vantri.selfplay.executors.lanes import DEFAULT_TORCH_THREADS
    from vantri.nets.networks import uses_torch
    from vantri.nets.backend import set_threads
    from vantri.nets.networks import load_network

    set_threads(torch_threads or DEFAULT_TORCH_THREADS)
    tune_allocator()  # as an engine process does before its network runs
    if uses_torch(spec):
        import torch

        torch.set_num_threads(torch_threads or DEFAULT_TORCH_THREADS)
    network = load_network(spec, dim)
    # Real positions of one random game, as the engine would hand them out.
    game, rng, planes = Game(dim), np.random.default_rng(index), []
    while not game.is_terminal():
        planes.append(game.planes())
        game.apply(int(rng.choice(game.legal_tiles())))
    x = np.stack([planes[i % len(planes)] for i in range(slots)])
    network(x)
    n, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        policy, values = network(x)
        np.asarray(policy, dtype=np.float32)
        n += slots
    out[index] = n / (time.perf_counter() - t0)


def network_alone_rate(spec: Any, dim: int, procs: int, slots: int, torch_threads: int | None, seconds: float) -> float:
    """Positions per second of the network alone: `procs` processes each
    evaluating batches of `slots` positions, as the engines do."""
    import multiprocessing

    ctx = multiprocessing.get_context("spawn")
    out = ctx.Array("d", procs)
    ps = [ctx.Process(target=_network_alone_main, args=(spec, dim, slots, torch_threads, seconds, out, i)) for i in range(procs)]
    for p in ps:
        p.start()
    for p in ps:
        p.join()
    failed = [p.exitcode for p in ps if p.exitcode != 0]
    if failed:
        raise RuntimeError(f"{len(failed)} network process(es) failed (exit codes {failed})")
    return float(sum(out))


def bench_engines(config: GameConfig, network: Any, workers: list[int], procs: int, slots: int, threads: int,
                  torch_threads: int | None, warmup: float, seconds: float, max_wait: float) -> None:
    header(
        f"whole self-play runs: network {network}, side {config.dim}, {config.sims_per_move} simulations per move "
        f"(network evaluations per second in a {seconds:.0f} s window after {warmup:.0f} s)"
    )
    best = 0.0
    for w in workers:
        rate, batch = exchange_rate(config, network, w, warmup, seconds, max_wait, torch_threads)
        best = max(best, rate)
        print(f"exchange  {w:>3} workers                  {rate:>10,.0f} evals/s   mean batch {batch:6.1f}", flush=True)
    evals, sims, batch = batch_rate(config, network, procs, slots, threads, torch_threads, warmup, seconds)
    print(
        f"batch     {procs:>3} procs x {slots} games, {threads} thr {evals:>10,.0f} evals/s   mean batch {batch:6.1f}"
        f"   ({sims:,.0f} sims/s with the finished-position simulations)",
        flush=True,
    )
    alone = network_alone_rate(network, config.dim, procs, slots, torch_threads, seconds)
    print(f"network alone, same layout ({procs} procs, batches of {slots})  {alone:>10,.0f} positions/s", flush=True)
    if best:
        print(f"batch / best exchange: {evals / best:.1f}x", flush=True)
    if alone:
        print(f"batch / network alone: {evals / alone:.0%}", flush=True)


# --- games at once, and the training loop against the network alone ---------------


def bench_slots(config: GameConfig, network: Any, procs: int, slots: list[int], torch_threads: int | None,
                warmup: float, seconds: float) -> None:
    header(f"games at once per engine: network {network}, side {config.dim}, {config.sims_per_move} simulations per move, "
           f"{procs} engine processes x {torch_threads or 1} torch thread(s)")  # fmt: skip
    print(f"{'games':>6} {'sims/s':>12} {'evals/s':>12} {'mean batch':>11}", flush=True)
    for n in slots:
        evals, sims, batch = batch_rate(config, network, procs, n, 1, torch_threads, warmup, seconds)
        print(f"{n:>6} {sims:>12,.0f} {evals:>12,.0f} {batch:>11.1f}", flush=True)


def network_alone_best(spec: Any, dim: int, procs: int, batches: list[int], torch_threads: int | None,
                       seconds: float) -> tuple[float, int]:
    """The network alone at its best: positions per second of ``procs``
    processes at each batch size, the highest and its batch size."""
    rates = {b: network_alone_rate(spec, dim, procs, b, torch_threads, seconds) for b in batches}
    best = max(rates, key=lambda b: rates[b])
    return rates[best], best


def bench_loop(overrides: list[str], games: int, batches: list[int], seconds: float, preset: str = "small") -> None:
    """One generation of self-play of ``vantri train`` (its configuration,
    with ``overrides``, on a fresh run folder whose network is the initial
    one, so that the games are the torch network's) against the same
    checkpoint alone on the same cores: a bare forward loop in as many
    processes as the loop's engines, each with its torch threads, at the
    best of ``batches``."""
    import tempfile

    from vantri import train as training

    with tempfile.TemporaryDirectory(prefix="vantri-loop-bench-") as folder:
        config = training.resolve_config(preset, overrides=[f"selfplay.games={games}", "selfplay.first_network=best", *overrides], seed=1)
        run_dir = os.path.join(folder, "run")
        for sub in ("records", "checkpoints"):
            os.makedirs(os.path.join(run_dir, sub))
        run = training.Run(run_dir, config, quiet=True)
        torch_threads = config["inference"]["threads"]
        header(f"the training loop's self-play against the network alone: side {config['game']['dim']}, "
               f"{config['game']['sims_per_move']} simulations per move, network {config['network']['channels']}x"
               f"{config['network']['blocks']}, {games} games, eval_cache {config['game']['eval_cache']}")  # fmt: skip
        try:
            best = run.checkpoints.initial_best([])
            stats = run.selfplay.play(1, run.best(best))
            assert run.engines.processes is not None
            procs, slots = run.engines.processes.executor.capacity, run.engines.processes.executor.slots
        finally:
            run.close()
        loop = float(stats["sims_per_second"] or 0.0)
        alone, batch = network_alone_best(run.folder.checkpoint_path(best), config["game"]["dim"], procs, batches, torch_threads, seconds)
    print(f"loop self-play   {procs:>3} engines x {slots} games, {torch_threads} torch thread(s) {loop:>12,.0f} sims/s "
          f"({stats['seconds']:.1f} s for {games} games, {stats['games_per_hour']:,.0f} games/h)", flush=True)  # fmt: skip
    print(f"network alone    {procs:>3} processes, best batch {batch:<4} (of {','.join(map(str, batches))})   {alone:>12,.0f} positions/s",
          flush=True)  # fmt: skip
    print(f"loop / network alone on {usable_cores()} cores: {loop / alone:.0%}" if alone else "network alone: no figure", flush=True)
