"""``vantri selfplay``: training games with tree search, written as record
chunks."""

from __future__ import annotations

import argparse
import os
from typing import Any

from vantri.cli.console import print_note
from vantri.cli.options import (
    MAX_BATCH,
    MAX_GAMES,
    MAX_GAMES_PER_CHUNK,
    MAX_THREADS,
    MAX_WORKERS,
    UsageError,
    check_module,
    ray_settings,
    resolve_network,
    seconds_option,
    apply_side_default,
    whole_number,
    add_config_options,
    command_parser,
    config_from_args,
    ray_options,
    run_options,
)
from vantri.cli.runs import finish_run, rate_text, run_settings, run_with_progress
from vantri.config import GameConfig
from vantri.selfplay.executors.processes import default_layout
from vantri.selfplay.run import RunSummary, StopRequest, run_selfplay


def add_command(sub: Any) -> None:
    sp = command_parser(sub, "selfplay", "play training games and write their records", "Play self-play training games with tree search and write their records as .npz chunks.")
    sp.add_argument("--games", type=whole_number(1, MAX_GAMES), default=16, metavar="N", help="games to play (default: %(default)s)")
    sp.add_argument("--network", default="heuristic", help="heuristic (default), uniform, a checkpoint file (played on the side it was trained on unless --dim says otherwise), a training run folder (its best network), or module:factory")
    sp.add_argument("--out", default="records", help="folder for the record chunks (default: %(default)s)")
    sp.add_argument("--games-per-chunk", type=whole_number(1, MAX_GAMES_PER_CHUNK), default=32, metavar="N", help=f"games per record file, 1 to {MAX_GAMES_PER_CHUNK:,} (default: %(default)s)")
    sp.add_argument("--flush-seconds", type=seconds_option(), default=30.0, metavar="S", help="write a chunk once its oldest game has waited this long, even if not full (default: %(default)s s)")
    add_config_options(sp, dim=None)
    procs, slots, search_threads = default_layout()
    sp.add_argument("--engine", choices=("batch", "exchange"), default="batch", help="batch: engine processes that each play many games at once with their own network copy, one network call per step (default); exchange: one game per worker process, one request per simulation to a shared inference server")
    sp.add_argument("--procs", type=whole_number(1, MAX_WORKERS), default=None, metavar="N", help=f"batch engine: engine processes, each with its own copy of the network, 1 to {MAX_WORKERS} (default: as many as the usable cores hold at --threads torch threads and --search-threads search threads each, here {procs})")
    sp.add_argument("--slots", type=whole_number(1, MAX_BATCH), default=slots, metavar="N", help=f"batch engine: games each engine plays at once, which is its network batch, 1 to {MAX_BATCH} (default: %(default)s)")
    sp.add_argument("--search-threads", type=whole_number(1, MAX_THREADS), default=search_threads, metavar="N", help=f"batch engine: search threads of each engine, 1 to {MAX_THREADS} (default: %(default)s)")
    sp.add_argument("--seed", type=whole_number(0, 2**64 - 1), default=None, metavar="N", help="batch engine: seed of the run's random numbers; the same seed, layout and network give the same games (default: drawn from the system)")
    ray_options(sp, "--slots, --search-threads, --threads and --seed apply to each actor as to an engine process")
    run_options(sp)
    sp.set_defaults(func=cmd_selfplay)


def cmd_selfplay(args: argparse.Namespace) -> int:
    args.network, side = resolve_network(args.network, "network")
    apply_side_default(args, side)
    config = config_from_args(args)
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        raise UsageError(f"output folder {args.out} exists and is not a folder")
    check_module()
    created = _missing_folders(args.out)
    try:
        try:
            os.makedirs(args.out, exist_ok=True)
        except OSError as exc:
            raise UsageError(f"cannot create output folder {args.out}: {exc.strerror}") from None
        return _selfplay_into(args, config)
    finally:
        # The network is loaded and checked only once the run starts: a
        # command that fails before a game is written leaves no folder of
        # its own making behind.
        for folder in reversed(created):
            try:
                os.rmdir(folder)
            except OSError:
                break  # not empty (records were written) or not ours to remove


def _missing_folders(path: str) -> list[str]:
    """``path`` and its parents that do not exist yet, outermost first."""
    missing = []
    path = os.path.abspath(path)
    while not os.path.exists(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return missing[::-1]


def _selfplay_into(args: argparse.Namespace, config: GameConfig) -> int:
    if not os.access(args.out, os.W_OK):
        raise UsageError(f"output folder {args.out} is not writable")
    announced = [False]

    ray = ray_settings(args)
    engine = "ray" if ray is not None else args.engine

    def fields(s: RunSummary) -> dict[str, str]:
        if not announced[0]:
            announced[0] = True
            procs = min(args.procs or default_layout(torch_threads=args.threads, search_threads=args.search_threads)[0], args.games)
            if ray is not None:
                actors = f"{args.ray_actors} actors" if args.ray_actors else "one actor per free core" if args.ray_cpus == 1 else "actors"
                layout = f"on Ray ({args.ray}), {actors} of {args.ray_cpus} core(s) x up to {args.slots} games at once"
            elif args.engine == "batch":
                layout = f"{procs} engine processes x {min(args.slots, -(-args.games // procs))} games at once"
            else:
                layout = f"{args.workers} workers"
            print_note(f"self-play: {args.games} games, {layout}, network {s.network}, {config.sims_per_move} simulations per move, side {config.dim}")
        t = s.seconds
        return {"moves": rate_text(s.moves, t), "sims": rate_text(s.requests, t), "batch": f"{s.requests / s.batches if s.batches else 0:.1f}"}

    def run(stop: StopRequest, on_progress: Any) -> RunSummary:
        return run_selfplay(
            config,
            args.network,
            args.games,
            args.out,
            games_per_chunk=args.games_per_chunk,
            flush_seconds=args.flush_seconds,
            engine=engine,
            ray=ray,
            procs=args.procs,
            slots=args.slots,
            search_threads=args.search_threads,
            seed=args.seed,
            stop=stop,
            on_progress=on_progress,
            **run_settings(args),
        )

    summary, progress = run_with_progress(run, args, fields)
    fields(summary)
    status = finish_run(summary, progress)
    print(summary.text(), flush=True)
    return status
