"""``vantri evaluate``: a network's win share against random players or a
baseline, with its 95 % interval."""

from __future__ import annotations

import argparse
import os
from typing import Any

from vantri.cli.console import print_note
from vantri.cli.options import (
    MAX_GAMES,
    MAX_THREADS,
    UsageError,
    check_module,
    from_option,
    resolve_network,
    apply_side_default,
    whole_number,
    add_config_options,
    command_parser,
    run_options,
)
from vantri.cli.runs import finish_run, rate_text, run_settings, run_with_progress
from vantri.config import BASELINE_DIM, PLAYERS, GameConfig
from vantri.eval.arena import arena_available
from vantri.eval.results import plot_win_share
from vantri.selfplay.run import RunSummary, StopRequest, run_evaluation
from vantri.train.checkpoints import is_run_folder


def add_command(sub: Any) -> None:
    ev = command_parser(sub, "evaluate", "measure a network against random players or a baseline", "Play evaluation games with the network greedy (no search; with --sims, search on every seat as in the training loop's matches) against three random players or three copies of a baseline, its seat rotated over the games, and report its win share with a 95% confidence interval against what an equal player gets in the same seats.")
    ev.add_argument("run", nargs="?", default=None, metavar="RUN_DIR", help="a training run folder: evaluate its best network on its side (as --network RUN_DIR)")
    ev.add_argument("--network", default=None, help="the network under test: heuristic (default), uniform, a checkpoint (played on the side it was trained on unless --dim says otherwise), a training run folder (its best network), or module:factory")
    ev.add_argument("--baseline", default=None, help=f"a network for the three other seats, named as --network (default: random players); with --seats first such games are always on side {BASELINE_DIM}")
    ev.add_argument("--sims", type=from_option(GameConfig.option("sims_per_move")), default=None, metavar="N", help="search on every seat with N simulations per move, each seat with its own network and tree, as the training loop's matches (rotated seats only; against random players the network plays greedily, as there) (default: no search)")
    ev.add_argument("--sample-moves", type=from_option(GameConfig.option("sample_moves")), default=4, metavar="N", help="with --sims: opening moves sampled from the visit counts, so that games differ (default: %(default)s)")
    ev.add_argument("--gumbel", action="store_true", help="with --sims: the Gumbel root on every seat (the batched engine's, as a run with game.gumbel plays its own matches: the move the best of the considered tiles after sequential halving, the Gumbel draw in the sampled moves only) instead of PUCT")
    ev.add_argument("--search-threads", type=whole_number(1, MAX_THREADS), default=2, metavar="N", help="with --sims: search threads of each of the two engines driven side by side (default: %(default)s)")
    ev.add_argument("--games", type=whole_number(1, MAX_GAMES), default=100, metavar="N", help="games to play; with rotated seats rounded up to a multiple of 4 (default: %(default)s)")
    ev.add_argument("--seats", choices=("rotated", "first"), default="rotated", help="rotated: the network holds each seat in a quarter of the games, played in this process (default); first: it holds seat 0 in every game, played by the extension module's evaluation games in worker processes (seat 0 moves first and has an advantage, so its share is not compared with 1/4)")
    ev.add_argument("--opening-moves", type=whole_number(0, 400), default=4, metavar="N", help="rotated seats: random cells at the start of each game, for every seat alike, so that games between deterministic networks differ (default: %(default)s)")
    ev.add_argument("--seed", type=whole_number(0, 2**64 - 1), default=None, metavar="N", help="rotated seats: seed of the random players and opening cells (default: drawn from the system)")
    add_config_options(ev, only=("dim",), dim=None)
    ev.add_argument("--plot", default=None, help="write the win share as games accumulate to this PNG")
    ev.add_argument("--json", default=None, help="write the result (every game's share, the interval) to this file")
    ev.add_argument("--show-boards", action="store_true", help="let the module print the final board of each game against a baseline")
    run_options(ev)
    ev.set_defaults(func=cmd_evaluate)


def cmd_evaluate(args: argparse.Namespace) -> int:
    rotated = args.seats == "rotated"
    if args.run is not None:
        if not is_run_folder(args.run):
            raise UsageError(f"{args.run} is not a training run folder (it has no config.toml)")
        if args.network is not None:
            raise UsageError("give either RUN_DIR or --network, not both")
        args.network = args.run
    args.network, side = resolve_network(args.network or "heuristic", "network")
    base_side = None
    if args.baseline is not None:
        args.baseline, base_side = resolve_network(args.baseline, "baseline")
    if args.gumbel and args.sims is None:
        raise UsageError("--gumbel is a root of the search: give --sims too")
    if args.sims is not None and not rotated:
        raise UsageError("--sims plays the rotated seats with search on every seat; it does not combine with --seats first")
    if not rotated and args.baseline is not None and args.dim not in (None, BASELINE_DIM):
        raise UsageError(f"games against a baseline with --seats first are always played on side {BASELINE_DIM}; leave out --dim")
    if rotated or args.baseline is None:
        apply_side_default(args, side if side is not None else base_side)
    dim = BASELINE_DIM if args.baseline is not None and not rotated else (args.dim if args.dim is not None else GameConfig().dim)
    GameConfig(dim=dim).validate()
    search = None
    if args.sims is not None:
        if not arena_available():
            raise UsageError("--sims needs the engine's ArenaBatch, which this build of vantri lacks")
        search = GameConfig(dim=dim, sims_per_move=args.sims, sample_moves=args.sample_moves, gumbel=args.gumbel).validate()
        if args.baseline is None:
            print_note("random players do not search: against them the network plays greedily, as in the training loop's match")
        else:
            root = "the Gumbel root" if args.gumbel else "PUCT"
            print_note(f"search on every seat ({root}): {args.sims} simulations per move, the first {args.sample_moves} moves sampled")
    games = args.games
    if rotated and games % PLAYERS:
        games = -(-games // PLAYERS) * PLAYERS
        print_note(f"{args.games} games rounded up to {games}, so that the network holds every seat equally often")
    for path in (args.plot, args.json):
        if path is not None:
            folder = os.path.dirname(os.path.abspath(path))
            if not os.path.isdir(folder):
                raise UsageError(f"folder {folder} for {path} does not exist")
    check_module()

    def fields(s: RunSummary) -> dict[str, str]:
        result = s.evaluation
        if result is None or not result.shares:
            return {}
        lo, hi = result.interval
        return {"share": f"{result.win_share:.3f}", "ci95": f"{lo:.2f}-{hi:.2f}", "games": rate_text(result.games, s.seconds)}

    def run(stop: StopRequest, on_progress: Any) -> RunSummary:
        extra = dict(engine="arena", opening_moves=args.opening_moves, seed=args.seed, search=search, search_threads=args.search_threads) if rotated else dict(engine="exchange")
        return run_evaluation(
            args.network,
            games,
            dim=dim,
            baseline=args.baseline,
            stop=stop,
            on_progress=on_progress,
            quiet_boards=not args.show_boards,
            **run_settings(args),
            **extra,
        )

    summary, progress = run_with_progress(run, args, fields)
    status = finish_run(summary, progress)
    result = summary.evaluation
    print(summary.text().splitlines()[0], flush=True)
    print(result.summary(), flush=True)
    if args.plot:
        plot_win_share(result, args.plot)
        print(f"plot       {args.plot}")
    if args.json:
        result.save_json(args.json)
        print(f"result     {args.json}")
    return status
