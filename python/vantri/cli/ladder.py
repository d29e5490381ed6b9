"""``vantri ladder RUN_DIR``: ratings of a training run's generations and of
the heuristic and random players, from games with search on every seat
(``vantri.train.ladder``), kept in RUN_DIR/ladder/ so that a later call plays
only the new games."""

from __future__ import annotations

import argparse
import os
from typing import Any

from vantri.cli.console import print_error, print_note, ConsoleProgress
from vantri.cli.options import MAX_BATCH, MAX_GAMES, MAX_THREADS, MAX_WORKERS, UsageError, check_module, from_option, whole_number, backend_option
from vantri.config import GameConfig
from vantri.selfplay.run import EXIT_GAMES_MISSING, EXIT_OK, EXIT_SERVER
from vantri.selfplay.summary import StopRequest, stop_signals


def add_command(sub: Any) -> None:
    la = sub.add_parser(
        "ladder",
        help="rate a training run's generations against each other, the heuristic and random players",
        description="Rate every --every-th generation of a training run, its promoted ones and its last, the heuristic network and a random "
        "player (the uniform network), from games with search on every seat: each generation plays one seat against three copies "
        "of the random player, of the heuristic network and of each of the --span generations before it, its seat rotated. The "
        "ratings (Elo, random at 0, with 95% intervals) are fitted by Luce's winner model on the games' win shares. The games are "
        "kept in RUN_DIR/ladder/ as they finish, so that a later call plays only new ones; safe while vantri train runs in the folder.",
    )
    la.add_argument("run", metavar="RUN_DIR", help="a training run folder")
    la.add_argument("--every", type=whole_number(1, 10**9), default=5, metavar="K", help="rate every K-th generation from 0, besides the promoted ones and the last (default: %(default)s)")
    la.add_argument("--games", type=whole_number(1, MAX_GAMES), default=32, metavar="N", help="games per pairing, rounded up to a multiple of 4 (default: %(default)s)")
    la.add_argument("--span", type=whole_number(0, 1000), default=2, metavar="N", help="generations before each one in the ladder that it plays (default: %(default)s)")
    la.add_argument("--sims", type=from_option(GameConfig.option("sims_per_move")), default=None, metavar="N", help="simulations per move (default: the run's eval.sims_per_move, as its matches)")
    la.add_argument("--seed", type=whole_number(0, 2**63 - 1), default=None, metavar="N", help="seed of the games (default: the run's seed)")
    la.add_argument("--procs", type=whole_number(1, MAX_WORKERS), default=None, metavar="N", help="engine processes (default: as many as the usable cores hold at --threads and --search-threads)")
    la.add_argument("--slots", type=whole_number(1, MAX_BATCH), default=None, metavar="N", help="games each engine plays at once (default: the run's eval.parallel)")
    la.add_argument("--search-threads", type=whole_number(1, MAX_THREADS), default=None, metavar="N", help="search threads of each engine (default: the run's selfplay.threads)")
    la.add_argument("--threads", type=whole_number(1, MAX_THREADS), default=None, metavar="N", help="network threads of each engine (default: the run's inference.threads)")
    la.add_argument("--no-plot", action="store_true", help="do not write RUN_DIR/ladder/ladder.png")
    la.add_argument("--quiet", action="store_true", help="no progress display")
    backend_option(la)
    la.set_defaults(func=cmd_ladder)


def cmd_ladder(args: argparse.Namespace) -> int:
    from vantri.train.ladder import LadderError, LadderFailed, LadderStopped, run_ladder

    if not os.path.isfile(os.path.join(args.run, "config.toml")):
        raise UsageError(f"{args.run} is not a training run folder (it has no config.toml)")
    check_module()
    stop = StopRequest(grace=float("inf"))
    progress: list[ConsoleProgress] = []

    def on_game(done: int, total: int) -> None:
        if not progress:
            progress.append(ConsoleProgress(total, "game", not args.quiet))
        progress[0].update(done, {})

    def on_signal(stop: StopRequest, name: str) -> None:
        if stop.count == 1:
            print_note(f"interrupted by {name}: the games under way finish and are kept (again to stop now)")

    try:
        with stop_signals(stop, on_signal):
            result = run_ladder(args.run, every=args.every, games=args.games, sims=args.sims, seed=args.seed, span=args.span,
                                procs=args.procs, slots=args.slots, search_threads=args.search_threads, torch_threads=args.threads,
                                order=stop.order, note=print_note, on_game=on_game, plot=not args.no_plot)  # fmt: skip
    except LadderStopped as exc:
        if progress:
            progress[0].close()
        print_note(str(exc))
        return 128 + (stop.signum or 2)
    except LadderFailed as exc:
        if progress:
            progress[0].close()
        print_error(f"{exc}; the finished games are kept")
        return EXIT_SERVER
    except LadderError as exc:
        if progress:
            progress[0].close()
        raise UsageError(str(exc)) from None
    if progress:
        progress[0].close()
    print(result.text())
    print(f"\n{result.played} games played now; ratings in {os.path.join(args.run, 'ladder', 'ratings.json')}")
    if result.missing:
        print_error(f"{result.missing} games failed; run the same command again to play them")
        return EXIT_GAMES_MISSING
    return EXIT_OK
