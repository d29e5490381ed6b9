"""The ``vantri`` command: selfplay, evaluate, show, bench, train, view, play.

The command parses options, shows progress and handles signals; the runs
themselves are ``vantri.selfplay.run.run_selfplay`` and ``run_evaluation``.
"""

from __future__ import annotations

import argparse
import math
import os
import signal
import sys
import time
from typing import Any, Sequence

from vantri.config import BASELINE_DIM, PLAYERS, ConfigError, GameConfig, Option
from vantri.nets.networks import NetworkError, NetworkSpec
from vantri.selfplay.run import batch_wait_for, note_of
from vantri.selfplay.stop import StopRequest, stop_signals
from vantri.selfplay.summary import EXIT_DISK, EXIT_GAMES_MISSING, EXIT_OK, EXIT_SERVER, EXIT_SIGNAL_BASE, EXIT_USAGE, RunSummary
from vantri.train.checkpoints import is_run_folder
from vantri.selfplay.executors.processes import DEFAULT_TORCH_THREADS as DEFAULT_ENGINE_TORCH_THREADS
from vantri.selfplay.executors.processes import default_layout
from vantri.selfplay.exchange.children import START_METHODS, PipelineError
from vantri.selfplay.exchange.workers import DEFAULT_TORCH_THREADS

EXIT_INTERRUPTED = EXIT_SIGNAL_BASE + signal.SIGINT

EXIT_STATUSES = f"""\
exit status:
  {EXIT_OK}    every game asked for was played and recorded
  {EXIT_GAMES_MISSING}    some games failed, were lost with their worker, or were never played
  {EXIT_USAGE}    bad input (one line on stderr, before any process starts)
  {EXIT_SERVER}    the inference server died or failed
  {EXIT_DISK}    records could not be written (the error names the folder and how many
       finished games were not written)
  128+N  stopped by signal N: 130 Ctrl-C (SIGINT), 143 SIGTERM, 129 SIGHUP; the
       finished games are kept
Every way out prints the summary: finished + failed + lost + never played = asked."""

#: Upper limits of the pipeline's options, with the reason for each.
MAX_GAMES = 10**9  # far beyond any run; keeps game numbers in 32 bits
MAX_WORKERS = 256  # each worker holds about four pipe ends in the parent and the servers
MAX_BATCH = 4096  # a batch never holds more requests than there are workers
MAX_GAMES_PER_CHUNK = 100_000
MAX_THREADS = 256
MAX_SECONDS = 7 * 24 * 3600.0
MAX_BATCH_WAIT_MS = 10_000.0


class UsageError(Exception):
    """Bad input: reported in one line, before anything starts."""


class _Parser(argparse.ArgumentParser):
    """Bad options are one ``vantri: error:`` line, like every other bad
    input (argparse would add the whole usage text)."""

    def error(self, message: str) -> Any:  # type: ignore[override]
        _error(f"{message} (see {self.prog} --help)")
        sys.exit(EXIT_USAGE)


def _whole(low: int, high: int) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number from {low:,} to {high:,}, got {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be a whole number from {low:,} to {high:,}, got {value}")
        return value

    return parse


def _seconds(high: float = MAX_SECONDS, unit: str = "seconds") -> Any:
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number of {unit}, got {text!r}") from None
        if not (math.isfinite(value) and 0 <= value <= high):
            raise argparse.ArgumentTypeError(f"must be a number of {unit} from 0 to {high:g}, got {text}")
        return value

    return parse


def _from_option(option: Option) -> Any:
    """The argparse type of a configuration field: converts, then checks the
    field's own range, so the message is the one ``validate`` would give."""

    def parse(text: str) -> Any:
        try:
            value = option.kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"must be {option.describe()}, got {text!r}") from None
        problem = option.problem(value)
        if problem is not None:
            raise argparse.ArgumentTypeError(f"{option.help} {problem}")
        return value

    return parse


def _worker_list(text: str) -> list[int]:
    try:
        values = [int(v) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected worker counts like 1,2,4, got {text!r}") from None
    if not values or min(values) < 1 or max(values) > MAX_WORKERS:
        raise argparse.ArgumentTypeError(f"worker counts must be from 1 to {MAX_WORKERS}, got {text!r}")
    return values


def _default_workers() -> int:
    return max(1, min(8, (os.cpu_count() or 2) - 1))


# --- parser -------------------------------------------------------------------


def add_config_options(p: argparse.ArgumentParser, only: Sequence[str] | None = None, **defaults: Any) -> None:
    """One option per field of GameConfig (or of the fields in ``only``),
    with its type, range and default from the declaration; ``defaults``
    overrides a field's default for this command."""
    base = GameConfig()
    for name, option in GameConfig.options():
        if only is not None and name not in only:
            continue
        default = defaults.get(name, getattr(base, name))
        shown = "%(default)s" if default is not None else str(getattr(base, name))
        p.add_argument(
            option.flag,
            dest=name,
            type=_from_option(option),
            default=default,
            metavar="N" if option.kind is int else "X",
            help=f"{option.help}: {option.describe()} (default: {shown})",
        )


def config_from_args(args: argparse.Namespace, **fixed: Any) -> GameConfig:
    """The configuration the options describe (fields not on this command
    keep their defaults)."""
    values = {name: getattr(args, name) for name in GameConfig.field_names() if getattr(args, name, None) is not None}
    return GameConfig(**(values | fixed)).validate()


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="vantri",
        description="Self-play data and evaluation for the four-player polyomino game.",
        epilog=EXIT_STATUSES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    def sub_parser(name: str, help: str, description: str, epilog: str | None = EXIT_STATUSES) -> argparse.ArgumentParser:
        return sub.add_parser(name, help=help, description=description, epilog=epilog, formatter_class=argparse.RawDescriptionHelpFormatter)

    def server_options(p: argparse.ArgumentParser) -> None:
        p.add_argument("--start-method", choices=START_METHODS, default="spawn", help="how processes are started (default: %(default)s)")
        p.add_argument("--max-batch", type=_whole(1, MAX_BATCH), default=64, metavar="N", help=f"largest batch the inference server forms, 1 to {MAX_BATCH} (default: %(default)s)")
        p.add_argument(
            "--batch-wait-ms",
            type=_seconds(MAX_BATCH_WAIT_MS, "milliseconds"),
            default=None,
            metavar="MS",
            help=f"after the first request of a batch, wait this long for more, 0 to {MAX_BATCH_WAIT_MS:g} (default: 0 for the numpy networks, 2 for torch ones)",
        )
        p.add_argument("--threads", type=_whole(1, MAX_THREADS), default=None, metavar="N", help=f"torch threads of each process that runs the network, 1 to {MAX_THREADS} (default: {DEFAULT_TORCH_THREADS} per inference server, {DEFAULT_ENGINE_TORCH_THREADS} per batch engine)")

    def ray_options(p: argparse.ArgumentParser, note: str) -> None:
        g = p.add_argument_group("Ray", f"Play the games on a Ray cluster; needs Ray (pip install '.[ray]'). {note}.")
        g.add_argument("--ray", nargs="?", const="local", default=None, metavar="ADDRESS", help="play on Ray: without a value on a new local cluster of this machine; auto: the cluster this machine has joined; HOST:PORT: that cluster's head")
        g.add_argument("--ray-actors", type=_whole(1, MAX_WORKERS * 64), default=None, metavar="N", help="self-play actors in all, each with its own copy of the network (default: as many as the cluster's free cores hold)")
        g.add_argument("--ray-cpus", type=_whole(1, MAX_THREADS), default=1, metavar="N", help="cores each actor reserves (default: %(default)s; the cores of a node for one actor per node)")

    def run_options(p: argparse.ArgumentParser) -> None:
        p.add_argument("--workers", type=_whole(1, MAX_WORKERS), default=_default_workers(), metavar="N", help=f"worker processes, 1 to {MAX_WORKERS} (default: %(default)s)")
        server_options(p)
        p.add_argument("--grace", type=_seconds(), default=60.0, metavar="S", help="after a first Ctrl-C, SIGTERM or SIGHUP, how long running games may take to finish (default: %(default)s s)")
        p.add_argument("--stall-seconds", type=_seconds(), default=None, metavar="S", help="report a worker or server that makes no progress for this long and fail the run (default: no limit)")
        p.add_argument("--quiet", action="store_true", help="no progress display")

    sp = sub_parser("selfplay", "play training games and write their records", "Play self-play training games with tree search and write their records as .npz chunks.")
    sp.add_argument("--games", type=_whole(1, MAX_GAMES), default=16, metavar="N", help="games to play (default: %(default)s)")
    sp.add_argument("--network", default="heuristic", help="heuristic (default), uniform, a checkpoint file (played on the side it was trained on unless --dim says otherwise), a training run folder (its best network), or module:factory")
    sp.add_argument("--out", default="records", help="folder for the record chunks (default: %(default)s)")
    sp.add_argument("--games-per-chunk", type=_whole(1, MAX_GAMES_PER_CHUNK), default=32, metavar="N", help=f"games per record file, 1 to {MAX_GAMES_PER_CHUNK:,} (default: %(default)s)")
    sp.add_argument("--flush-seconds", type=_seconds(), default=30.0, metavar="S", help="write a chunk once its oldest game has waited this long, even if not full (default: %(default)s s)")
    add_config_options(sp, dim=None)
    procs, slots, search_threads = default_layout()
    sp.add_argument("--engine", choices=("batch", "exchange"), default="batch", help="batch: engine processes that each play many games at once with their own network copy, one network call per step (default); exchange: one game per worker process, one request per simulation to a shared inference server")
    sp.add_argument("--procs", type=_whole(1, MAX_WORKERS), default=procs, metavar="N", help=f"batch engine: engine processes, each with its own copy of the network, 1 to {MAX_WORKERS} (default: %(default)s, one per core)")
    sp.add_argument("--slots", type=_whole(1, MAX_BATCH), default=slots, metavar="N", help=f"batch engine: games each engine plays at once, which is its network batch, 1 to {MAX_BATCH} (default: %(default)s)")
    sp.add_argument("--search-threads", type=_whole(1, MAX_THREADS), default=search_threads, metavar="N", help=f"batch engine: search threads of each engine, 1 to {MAX_THREADS} (default: %(default)s)")
    sp.add_argument("--seed", type=_whole(0, 2**64 - 1), default=None, metavar="N", help="batch engine: seed of the run's random numbers; the same seed, layout and network give the same games (default: drawn from the system)")
    ray_options(sp, "--slots, --search-threads, --threads and --seed apply to each actor as to an engine process")
    run_options(sp)
    sp.set_defaults(func=cmd_selfplay)

    ev = sub_parser("evaluate", "measure a network against random players or a baseline", "Play evaluation games with the network greedy (no search; with --sims, search on every seat as in the training loop's matches) against three random players or three copies of a baseline, its seat rotated over the games, and report its win share with a 95% confidence interval against what an equal player gets in the same seats.")
    ev.add_argument("run", nargs="?", default=None, metavar="RUN_DIR", help="a training run folder: evaluate its best network on its side (as --network RUN_DIR)")
    ev.add_argument("--network", default=None, help="the network under test: heuristic (default), uniform, a checkpoint (played on the side it was trained on unless --dim says otherwise), a training run folder (its best network), or module:factory")
    ev.add_argument("--baseline", default=None, help=f"a network for the three other seats, named as --network (default: random players); with --seats first such games are always on side {BASELINE_DIM}")
    ev.add_argument("--sims", type=_from_option(GameConfig.option("sims_per_move")), default=None, metavar="N", help="search on every seat with N simulations per move, each seat with its own network and tree, as the training loop's matches (rotated seats only; against random players the network plays greedily, as there) (default: no search)")
    ev.add_argument("--sample-moves", type=_from_option(GameConfig.option("sample_moves")), default=4, metavar="N", help="with --sims: opening moves sampled from the visit counts, so that games differ (default: %(default)s)")
    ev.add_argument("--search-threads", type=_whole(1, MAX_THREADS), default=2, metavar="N", help="with --sims: search threads of each of the two engines driven side by side (default: %(default)s)")
    ev.add_argument("--games", type=_whole(1, MAX_GAMES), default=100, metavar="N", help="games to play; with rotated seats rounded up to a multiple of 4 (default: %(default)s)")
    ev.add_argument("--seats", choices=("rotated", "first"), default="rotated", help="rotated: the network holds each seat in a quarter of the games, played in this process (default); first: it holds seat 0 in every game, played by the extension module's evaluation games in worker processes (seat 0 moves first and has an advantage, so its share is not compared with 1/4)")
    ev.add_argument("--opening-moves", type=_whole(0, 400), default=4, metavar="N", help="rotated seats: random cells at the start of each game, for every seat alike, so that games between deterministic networks differ (default: %(default)s)")
    ev.add_argument("--seed", type=_whole(0, 2**64 - 1), default=None, metavar="N", help="rotated seats: seed of the random players and opening cells (default: drawn from the system)")
    add_config_options(ev, only=("dim",), dim=None)
    ev.add_argument("--plot", default=None, help="write the win share as games accumulate to this PNG")
    ev.add_argument("--json", default=None, help="write the result (every game's share, the interval) to this file")
    ev.add_argument("--show-boards", action="store_true", help="let the module print the final board of each game against a baseline")
    run_options(ev)
    ev.set_defaults(func=cmd_evaluate)

    sh = sub_parser("show", "draw a recorded game as a PNG or SVG board", "Draw a recorded game's board; the format follows the output's extension (.png or .svg).", epilog=None)
    sh.add_argument("records", help="a record chunk or a folder of them")
    sh.add_argument("--game", type=int, default=0, help="game index within the records, negative from the end (default: %(default)s)")
    sh.add_argument("--move", type=_whole(0, 10**6), default=None, help="draw the position after this many moves (default: the end)")
    sh.add_argument("--out", default=None, help="output picture (default: game-N.png)")
    sh.add_argument("--list", action="store_true", help="list the recorded games instead of drawing one")
    sh.set_defaults(func=cmd_show)

    be = sub_parser("bench", "measure the inference exchange", "Measure requests per second: the exchange floor (pure-Python clients against an echo server), the module against the server with an instant network, their ratio; with --network also simulations per second and the mean batch.", epilog=None)
    be.add_argument("--workers", type=_worker_list, default=[1, 2, 4, 8, 12], help="worker counts to measure, e.g. 1,2,4,8 (default: 1,2,4,8,12)")
    be.add_argument("--seconds", type=_seconds(3600.0), default=2.0, metavar="S", help="measuring window per point (default: %(default)s)")
    be.add_argument("--repeat", type=_whole(1, 1000), default=3, metavar="N", help="measurements per point; the medians are printed (default: %(default)s)")
    add_config_options(be, only=("dim", "sims_per_move"), sims_per_move=50)
    be.add_argument("--network", default=None, help="also measure self-play with this network (e.g. a torch checkpoint)")
    be.add_argument("--engines", action="store_true", help="instead: both self-play engines side by side with --network (default: heuristic) at the same settings: network evaluations per second of the exchange at each --workers count and of the batch engine, and of the network alone on the batch engine's layout")
    procs, slots, search_threads = default_layout()
    be.add_argument("--procs", type=_whole(1, MAX_WORKERS), default=procs, metavar="N", help="with --engines: batch engine processes (default: %(default)s)")
    be.add_argument("--slots", type=_whole(1, MAX_BATCH), default=slots, metavar="N", help="with --engines: games each engine plays at once (default: %(default)s)")
    be.add_argument("--warmup", type=_seconds(3600.0), default=5.0, metavar="S", help="with --engines: seconds before each measuring window (default: %(default)s)")
    server_options(be)
    be.set_defaults(func=cmd_bench)

    tr = sub.add_parser("train", help="train a network by self-play, generation after generation (resumable)", description="Run or continue a training run: self-play with the best network, training of a candidate, evaluation, promotion, each generation. Running it again on the same folder continues the run.")
    tr.add_argument("run_dir", nargs="?", metavar="RUN_DIR", help="the run folder (created if missing; an existing run is continued)")
    tr.add_argument("--config", default=None, help="a TOML configuration (see --print-config)")
    tr.add_argument("--preset", choices=("small", "full"), default=None, help="small: side 9, small network, learning within minutes; full: side 20 (default: small)")
    tr.add_argument("--seed", type=_whole(0, 2**63 - 1), default=None, help="seed of the run (default: drawn once and stored)")
    tr.add_argument("--generations", type=_whole(1, 10**9), default=None, help="generations in all (run.generations)")
    tr.add_argument("--set", dest="overrides", action="append", default=None, metavar="SECTION.KEY=VALUE", help="override one option, e.g. --set train.steps=500 (repeatable)")
    tr.add_argument("--print-config", action="store_true", help="print the full configuration as TOML and exit")
    tr.add_argument("--quiet", action="store_true", help="log to RUN_DIR/train.log only")
    ray_options(tr, "Each generation's self-play runs on the actors (selfplay.parallel games at once on each, on its own cores); training and evaluation stay here")
    tr.set_defaults(func=cmd_train)

    # The browser pages live in their own modules.
    from vantri.web import play
    from vantri.web import view

    view.add_command(sub_parser)
    play.add_command(sub_parser)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        status = int(args.func(args))
        sys.stdout.flush()  # here, where a closed pipe is still ours to handle
        return status
    except (UsageError, ConfigError, NetworkError) as exc:
        _error(str(exc))
        return EXIT_USAGE
    except PipelineError as exc:  # the processes could not start
        _error(str(exc))
        return EXIT_SERVER
    except BrokenPipeError:
        return _closed_pipe()
    except OSError as exc:  # a picture or result file that cannot be written
        _error(f"{exc.strerror or exc}: {exc.filename}" if exc.filename else str(exc))
        return EXIT_GAMES_MISSING
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


def _closed_pipe() -> int:
    """The reader of our output went away (``vantri show --list | head``):
    end quietly, as other tools do on SIGPIPE. Whatever is still buffered for
    stdout goes nowhere, so that the interpreter's final flush does not fail
    again with a message of its own."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass
    return 128 + signal.SIGPIPE


def _error(text: str) -> None:
    print(f"vantri: error: {text}", file=sys.stderr, flush=True)


def _note(text: str) -> None:
    _Progress.write(f"vantri: {text}")


# --- shared pieces of the long-running commands ------------------------------


def _on_signal(stop: StopRequest, name: str) -> None:
    """What SIGINT, SIGTERM and SIGHUP do while a run is going: the first
    asks the run to drain (no new games, the running ones finish within the
    grace), the second to stop at once. The run's StopRequest remembers the
    first signal, whose status (128 + its number) the command exits with."""
    if stop.count == 1:
        _note(f"interrupted by {name}: no new games; waiting up to {stop.grace:g} s for the running ones (Ctrl-C again to stop now)")
    elif stop.count == 2:
        _note(f"interrupted again ({name}): stopping now")


class _Progress:
    """A tqdm bar on a terminal; otherwise a plain line now and then."""

    _bar: Any = None

    def __init__(self, total: int, unit: str, enabled: bool, interval: float = 5.0) -> None:
        self.total = total
        self.enabled = enabled
        self.interval = interval
        self.tty = enabled and sys.stderr.isatty()
        self.last_line = 0.0
        self.done = 0
        if self.tty:
            from tqdm import tqdm

            _Progress._bar = tqdm(total=total, unit=unit, file=sys.stderr, dynamic_ncols=True, smoothing=0.1)

    @classmethod
    def write(cls, text: str) -> None:
        if cls._bar is not None:
            cls._bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr, flush=True)

    def update(self, done: int, fields: dict[str, str], force: bool = False) -> None:
        if not self.enabled:
            return
        if self.tty:
            bar = _Progress._bar
            bar.update(done - self.done)
            bar.set_postfix(fields, refresh=False)
            bar.refresh()
        else:
            now = time.monotonic()
            if force or (done > self.done and now - self.last_line >= self.interval):
                self.last_line = now
                rest = "  ".join(f"{k} {v}" for k, v in fields.items())
                print(f"{done}/{self.total} games  {rest}", file=sys.stderr, flush=True)
        self.done = done

    def close(self) -> None:
        if _Progress._bar is not None:
            _Progress._bar.close()
            _Progress._bar = None


def _check_module() -> None:
    try:
        import vantri_self_play  # noqa: F401
    except ImportError as exc:
        raise UsageError(f"the extension module vantri_self_play is not installed ({exc}); run pip install . first") from None


def _report(event: Any) -> None:
    note = note_of(event)
    if note is not None:
        _note(note)


def _rate(count: float, seconds: float) -> str:
    r = count / max(seconds, 1e-9)
    return f"{r:,.0f}/s" if r >= 100 else f"{r:.1f}/s"


def _run_options(args: argparse.Namespace) -> dict[str, Any]:
    return dict(
        workers=args.workers,
        start_method=args.start_method,
        max_batch=args.max_batch,
        batch_wait=args.batch_wait_ms / 1000.0 if args.batch_wait_ms is not None else None,
        threads=args.threads,
        stall_seconds=args.stall_seconds,
    )


def _finish(summary: RunSummary, progress: _Progress) -> int:
    """The end of every run: progress closed, the summary printed, each
    problem one error line, the status that says what happened."""
    progress.update(summary.finished + summary.failed + summary.lost, {}, force=True)
    progress.close()
    for line in summary.problems():
        if summary.disk_error is not None and line == summary.disk_error:
            line = f"{line}; {summary.unwritten} finished games were not written"
        _error(line)
    return summary.status


def _run_with_progress(run: Any, args: argparse.Namespace, fields: Any) -> tuple[RunSummary, _Progress]:
    stop = StopRequest(args.grace)
    progress = _Progress(args.games, "game", not args.quiet)
    grace_noted = [False]

    def on_progress(summary: RunSummary, event: Any) -> None:
        if event is not None:
            _report(event)
        if stop.grace_over() and not grace_noted[0]:
            grace_noted[0] = True
            _note(f"running games did not finish within {stop.grace:g} s: stopping them")
        progress.update(summary.finished + summary.failed + summary.lost, fields(summary))

    try:
        with stop_signals(stop, _on_signal):
            summary = run(stop, on_progress)
    except BaseException:
        progress.close()
        raise
    return summary, progress


# --- selfplay -----------------------------------------------------------------


def cmd_selfplay(args: argparse.Namespace) -> int:
    args.network, side = _resolve_network(args.network, "network")
    _side_default(args, side)
    config = config_from_args(args)
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        raise UsageError(f"output folder {args.out} exists and is not a folder")
    _check_module()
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
    from vantri.selfplay.run import run_selfplay

    if not os.access(args.out, os.W_OK):
        raise UsageError(f"output folder {args.out} is not writable")
    announced = [False]

    ray = _ray_options(args)
    engine = "ray" if ray is not None else args.engine

    def fields(s: RunSummary) -> dict[str, str]:
        if not announced[0]:
            announced[0] = True
            procs = min(args.procs, args.games)
            if ray is not None:
                actors = f"{args.ray_actors} actors" if args.ray_actors else "one actor per free core" if args.ray_cpus == 1 else "actors"
                layout = f"on Ray ({args.ray}), {actors} of {args.ray_cpus} core(s) x up to {args.slots} games at once"
            elif args.engine == "batch":
                layout = f"{procs} engine processes x {min(args.slots, -(-args.games // procs))} games at once"
            else:
                layout = f"{args.workers} workers"
            _note(f"self-play: {args.games} games, {layout}, network {s.network}, {config.sims_per_move} simulations per move, side {config.dim}")
        t = s.seconds
        return {"moves": _rate(s.moves, t), "sims": _rate(s.requests, t), "batch": f"{s.requests / s.batches if s.batches else 0:.1f}"}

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
            **_run_options(args),
        )

    summary, progress = _run_with_progress(run, args, fields)
    fields(summary)
    status = _finish(summary, progress)
    print(summary.text(), flush=True)
    return status


def _ray_options(args: argparse.Namespace) -> Any:
    """The Ray settings of --ray (None without it); a usage error when Ray is
    not installed. Ray itself is imported only when the run starts."""
    if args.ray is None:
        return None
    from vantri.selfplay.executors.ray_cluster import RAY_MISSING, RayOptions, ray_available

    if not ray_available():
        raise UsageError(RAY_MISSING)
    if getattr(args, "engine", "batch") == "exchange":
        raise UsageError("--ray plays on the batched search; it does not combine with --engine exchange")
    return RayOptions(address=args.ray, actors=args.ray_actors, cpus=args.ray_cpus)


def _resolve_network(text: str, what: str) -> tuple[str, int | None]:
    """A --network or --baseline value as the commands play it, and the side
    it was trained on if known: a training run folder stands for its best
    network, on the run's side."""
    from vantri.train.checkpoints import RunFolderError, run_best, trained_side

    if is_run_folder(text):
        try:
            best = run_best(text)
        except RunFolderError as exc:
            raise UsageError(str(exc)) from None
        _note(f"{what}: {best.name}")
        return best.network, best.dim
    return text, trained_side(text)


def _side_default(args: argparse.Namespace, side: int | None) -> None:
    """--dim defaults to the side the network was trained on; another side
    is played when asked for, with a line saying so."""
    if side is None:
        return
    if args.dim is None:
        args.dim = side
    elif args.dim != side:
        _note(f"the network was trained on side {side}; playing on side {args.dim} as asked")


# --- evaluate -----------------------------------------------------------------


def cmd_evaluate(args: argparse.Namespace) -> int:
    from vantri.eval.results import plot_win_share
    from vantri.selfplay.run import run_evaluation

    rotated = args.seats == "rotated"
    if args.run is not None:
        if not is_run_folder(args.run):
            raise UsageError(f"{args.run} is not a training run folder (it has no config.toml)")
        if args.network is not None:
            raise UsageError("give either RUN_DIR or --network, not both")
        args.network = args.run
    args.network, side = _resolve_network(args.network or "heuristic", "network")
    base_side = None
    if args.baseline is not None:
        args.baseline, base_side = _resolve_network(args.baseline, "baseline")
    if args.sims is not None and not rotated:
        raise UsageError("--sims plays the rotated seats with search on every seat; it does not combine with --seats first")
    if not rotated and args.baseline is not None and args.dim not in (None, BASELINE_DIM):
        raise UsageError(f"games against a baseline with --seats first are always played on side {BASELINE_DIM}; leave out --dim")
    if rotated or args.baseline is None:
        _side_default(args, side if side is not None else base_side)
    dim = BASELINE_DIM if args.baseline is not None and not rotated else (args.dim if args.dim is not None else GameConfig().dim)
    GameConfig(dim=dim).validate()
    search = None
    if args.sims is not None:
        from vantri.eval.arena import arena_available

        if not arena_available():
            raise UsageError("--sims needs the engine's ArenaBatch, which this build of vantri lacks")
        search = GameConfig(dim=dim, sims_per_move=args.sims, sample_moves=args.sample_moves).validate()
        if args.baseline is None:
            _note("random players do not search: against them the network plays greedily, as in the training loop's match")
        else:
            _note(f"search on every seat: {args.sims} simulations per move, the first {args.sample_moves} moves sampled")
    games = args.games
    if rotated and games % PLAYERS:
        games = -(-games // PLAYERS) * PLAYERS
        _note(f"{args.games} games rounded up to {games}, so that the network holds every seat equally often")
    for path in (args.plot, args.json):
        if path is not None:
            folder = os.path.dirname(os.path.abspath(path))
            if not os.path.isdir(folder):
                raise UsageError(f"folder {folder} for {path} does not exist")
    _check_module()

    def fields(s: RunSummary) -> dict[str, str]:
        result = s.evaluation
        if result is None or not result.shares:
            return {}
        lo, hi = result.interval
        return {"share": f"{result.win_share:.3f}", "ci95": f"{lo:.2f}-{hi:.2f}", "games": _rate(result.games, s.seconds)}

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
            **_run_options(args),
            **extra,
        )

    summary, progress = _run_with_progress(run, args, fields)
    status = _finish(summary, progress)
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


# --- show ---------------------------------------------------------------------


def cmd_show(args: argparse.Namespace) -> int:
    from vantri.cli.boards import draw_board
    from vantri.records.chunks import RecordError, load_records

    try:
        records = load_records(args.records)
    except RecordError as exc:
        raise UsageError(_not_records(args.records) or str(exc)) from None
    if args.list:
        print(f"game  moves  side  payoff (players 0-{PLAYERS - 1})          chunk")
        for g in range(len(records)):
            moves = records.game_moves(g)
            payoff = " ".join(f"{x:.2f}" for x in records.payoffs[g])
            print(f"{g:4d}  {len(moves):5d}  {records.dim_of(g):4d}  {payoff:28s}  {os.path.basename(records.paths[int(records.game_chunk[g])])}")
        return EXIT_OK
    if not -len(records) <= args.game < len(records):
        raise UsageError(f"game {args.game} out of range: the records hold {len(records)} games")
    g = args.game % len(records)
    moves = records.game_moves(g)
    if args.move is not None:
        if args.move > len(moves):
            raise UsageError(f"game {g} has only {len(moves)} moves")
        moves = moves[: args.move]
    out = args.out or f"game-{g}.png"
    if os.path.splitext(out)[1].lower() not in (".png", ".svg"):
        raise UsageError(f"output {out} must end in .png or .svg")
    try:
        draw_board(moves, records.dim_of(g), out, title=f"game {g}: {len(moves)} of {len(records.game_moves(g))} moves")
    except ValueError as exc:
        raise UsageError(f"game {g} does not replay: {exc}") from None
    print(out)
    return EXIT_OK


def _not_records(path: str) -> str | None:
    """What to do with a checkpoint or a run folder handed to show."""
    from vantri.train.checkpoints import checkpoint_info

    info = checkpoint_info(path)
    if info is not None:
        side = f" (trained on side {info['dim']})" if isinstance(info.get("dim"), int) else ""
        return f"{path} is a network checkpoint{side}, not game records: use it as --network {path} of vantri selfplay or vantri evaluate"
    if is_run_folder(path):
        folder = os.path.join(path, "records", "gen-NNNN")
        return f"{path} is a training run folder: its self-play games are in {folder}, its evaluation games in {os.path.join(path, 'eval', 'gen-NNNN', 'OPPONENT')}"
    return None


# --- bench --------------------------------------------------------------------


def cmd_bench(args: argparse.Namespace) -> int:
    from vantri.cli.bench import run_bench
    from vantri.nets.networks import check_network

    config = config_from_args(args)
    _check_module()
    if args.engines:
        from vantri.cli.engine_bench import bench_engines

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


# --- train --------------------------------------------------------------------


def cmd_train(args: argparse.Namespace) -> int:
    from vantri.train import run as training

    overrides = list(args.overrides or []) + ([f"run.generations={args.generations}"] if args.generations else [])
    try:
        if args.print_config:
            if args.run_dir and os.path.exists(os.path.join(args.run_dir, "config.toml")):
                config, _ = training.prepare(args.run_dir, args.config, args.preset, overrides, args.seed)
            else:
                config = training.resolve_config(args.preset or "small", args.config, overrides, args.seed)
            print(training.to_toml(config, f"vantri train --preset {args.preset or 'small'}"), end="")
            return EXIT_OK
        if not args.run_dir:
            raise UsageError("train: RUN_DIR is required (or --print-config)")
        ray = _ray_options(args)
        result = training.run(args.run_dir, args.config, args.preset, overrides, args.seed, quiet=args.quiet, ray=ray)
    except training.RunFailed as exc:  # after the run started: not bad input
        _error(str(exc))
        return EXIT_DISK if exc.disk else EXIT_GAMES_MISSING
    except training.TrainingError as exc:
        raise UsageError(str(exc)) from None
    # stopped by a signal: 128 + the first signal's number, as the other commands
    return EXIT_OK if result.status in ("complete", "time") else 128 + (result.signum or signal.SIGINT)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
