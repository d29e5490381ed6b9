"""The ``vantri`` command: selfplay, evaluate, show, bench.

Exit status: 0 done, 1 the run failed, 2 bad input (reported before any
process starts), 130 interrupted (records of the games finished are kept).

Stopping: the first Ctrl-C (SIGINT) stops handing out games and lets the
running ones finish, for at most ``--grace`` seconds; the second stops at
once. Every process the command started is stopped and waited for before it
exits.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from typing import Any, Sequence

from vantri.batch_pool import default_layout
from vantri.config import BASELINE_DIM, MAX_DIM, MIN_DIM, ConfigError, GameConfig
from vantri.workers import START_METHODS, Event, PipelineError, RunCounters

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


class UsageError(Exception):
    """Bad input: reported in one line, before anything starts."""


def _whole_number(text: str, minimum: int, requirement: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < minimum:
        raise argparse.ArgumentTypeError(f"{requirement}, got {value}")
    return value


def _positive(text: str) -> int:
    return _whole_number(text, 1, "must be at least 1")


def _non_negative(text: str) -> int:
    return _whole_number(text, 0, "must not be negative")


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got {text!r}") from None
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {text}")
    return value


def _worker_list(text: str) -> list[int]:
    try:
        values = [int(v) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected worker counts like 1,2,4, got {text!r}") from None
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"worker counts must be at least 1, got {text!r}")
    return values


def _default_workers() -> int:
    return max(1, min(8, (os.cpu_count() or 2) - 1))


# --- parser -------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="vantri", description="Self-play data and evaluation for the four-player polyomino game.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def pipeline_options(p: argparse.ArgumentParser, workers: int | None = None) -> None:
        p.add_argument("--workers", type=_positive, default=workers or _default_workers(), help="worker processes (default: %(default)s)")
        p.add_argument("--start-method", choices=START_METHODS, default="spawn", help="how processes are started (default: %(default)s)")
        p.add_argument("--max-batch", type=_positive, default=64, help="largest batch the inference server forms (default: %(default)s)")
        p.add_argument(
            "--batch-wait-ms",
            type=_seconds,
            default=None,
            help="after the first request of a batch, wait this long for more (default: 0 for the numpy networks, 2 for torch ones)",
        )
        p.add_argument("--threads", type=_positive, default=None, help="torch threads of each inference server")
        p.add_argument("--grace", type=_seconds, default=60.0, help="after a first Ctrl-C, how long running games may take to finish (default: %(default)s s)")
        p.add_argument("--quiet", action="store_true", help="no progress display")

    sp = sub.add_parser("selfplay", help="play training games and write their records", description="Play self-play training games with tree search and write their records as .npz chunks.")
    sp.add_argument("--games", type=_positive, default=16, help="games to play (default: %(default)s)")
    sp.add_argument("--network", default="heuristic", help="heuristic (default), uniform, a checkpoint file, or module:factory")
    sp.add_argument("--out", default="records", help="folder for the record chunks (default: %(default)s)")
    sp.add_argument("--games-per-chunk", type=_positive, default=32, help="games per record file (default: %(default)s)")
    d = GameConfig()
    sp.add_argument("--dim", type=int, default=d.dim, help=f"board side, {MIN_DIM} to {MAX_DIM} (default: %(default)s)")
    sp.add_argument("--reps", type=int, choices=(1, 2), default=d.reps, help="request layout: 1 channel-first, 2 channel-last (default: %(default)s)")
    sp.add_argument("--sims", type=_positive, default=d.sims_per_move, help="simulations per move (default: %(default)s)")
    sp.add_argument("--sample-moves", type=_non_negative, default=d.sample_moves, help="opening moves sampled from the visit counts (default: %(default)s)")
    sp.add_argument("--c-base", type=float, default=d.c_base, help="PUCT c_base (default: %(default)s)")
    sp.add_argument("--c-init", type=float, default=d.c_init, help="PUCT c_init (default: %(default)s)")
    sp.add_argument("--dirichlet-alpha", type=float, default=d.dirichlet_alpha, help="root noise concentration (default: %(default)s)")
    sp.add_argument("--exploration-fraction", type=float, default=d.exploration_fraction, help="weight of the root noise (default: %(default)s)")
    procs, slots, search_threads = default_layout()
    sp.add_argument("--engine", choices=("batch", "exchange"), default="batch", help="batch: many games per process, one network call per step (default); exchange: one game per worker process and one request per simulation through a shared inference server")
    sp.add_argument("--procs", type=_positive, default=procs, help="batch engine: engine processes, each with its own network copy (default: %(default)s)")
    sp.add_argument("--slots", type=_positive, default=slots, help="batch engine: games each engine plays at once, its network batch (default: %(default)s)")
    sp.add_argument("--search-threads", type=_positive, default=search_threads, help="batch engine: search threads per engine (default: %(default)s)")
    sp.add_argument("--seed", type=_non_negative, default=None, help="batch engine: seed of the run's random numbers; the same seed, settings and network give the same games (default: drawn from the system)")
    pipeline_options(sp)
    sp.set_defaults(func=cmd_selfplay)

    ev = sub.add_parser("evaluate", help="measure a network against random players or a baseline", description="Play evaluation games with the network in seat 0 (greedy, no search) and report its win share with a 95%% confidence interval.")
    ev.add_argument("--network", default="heuristic", help="the network under test (default: %(default)s)")
    ev.add_argument("--baseline", default=None, help="a network for the three other seats (default: random players); such games are always on side 20")
    ev.add_argument("--games", type=_positive, default=100, help="games to play (default: %(default)s)")
    ev.add_argument("--dim", type=int, default=None, help="board side for games against random players (default: 20)")
    ev.add_argument("--plot", default=None, help="write the win share as games accumulate to this PNG")
    ev.add_argument("--json", default=None, help="write the result (every game's share, the interval) to this file")
    ev.add_argument("--show-boards", action="store_true", help="let the module print the final board of each game against a baseline")
    pipeline_options(ev)
    ev.set_defaults(func=cmd_evaluate)

    sh = sub.add_parser("show", help="draw a recorded game as a PNG or SVG board", description="Draw a recorded game's board; the format follows the output's extension (.png or .svg).")
    sh.add_argument("records", help="a record chunk or a folder of them")
    sh.add_argument("--game", type=int, default=0, help="game index within the records, negative from the end (default: %(default)s)")
    sh.add_argument("--move", type=_non_negative, default=None, help="draw the position after this many moves (default: the end)")
    sh.add_argument("--out", default=None, help="output picture (default: game-N.png)")
    sh.add_argument("--list", action="store_true", help="list the recorded games instead of drawing one")
    sh.set_defaults(func=cmd_show)

    be = sub.add_parser("bench", help="measure the inference exchange", description="Measure requests per second: the exchange floor (pure-Python clients against an echo server), the module against the server with an instant network, their ratio; with --network also simulations per second and the mean batch.")
    be.add_argument("--workers", type=_worker_list, default=[1, 2, 4, 8, 12], help="worker counts to measure, e.g. 1,2,4,8 (default: 1,2,4,8,12)")
    be.add_argument("--seconds", type=_seconds, default=2.0, help="measuring window per point (default: %(default)s)")
    be.add_argument("--repeat", type=_positive, default=3, help="measurements per point; the medians are printed (default: %(default)s)")
    be.add_argument("--sims", type=_positive, default=50, help="simulations per move of the module's games (default: %(default)s)")
    be.add_argument("--dim", type=int, default=20, help="board side (default: %(default)s)")
    be.add_argument("--network", default=None, help="also measure self-play with this network (e.g. a torch checkpoint)")
    be.add_argument("--start-method", choices=START_METHODS, default="spawn")
    be.add_argument("--max-batch", type=_positive, default=64)
    be.add_argument("--batch-wait-ms", type=_seconds, default=None)
    be.add_argument("--threads", type=_positive, default=None)
    be.set_defaults(func=cmd_bench)

    tr = sub.add_parser("train", help="train a network by self-play, generation after generation (resumable)", description="Run or continue a training run: self-play with the best network, training of a candidate, evaluation, promotion, each generation. Running it again on the same folder continues the run.")
    tr.add_argument("run_dir", nargs="?", metavar="RUN_DIR", help="the run folder (created if missing; an existing run is continued)")
    tr.add_argument("--config", default=None, help="a TOML configuration (see --print-config)")
    tr.add_argument("--preset", choices=("small", "full"), default=None, help="small: side 9, small network, learning within minutes; full: side 20 (default: small)")
    tr.add_argument("--seed", type=_non_negative, default=None, help="seed of the run (default: drawn once and stored)")
    tr.add_argument("--generations", type=_positive, default=None, help="generations in all (run.generations)")
    tr.add_argument("--set", dest="overrides", action="append", default=[], metavar="SECTION.KEY=VALUE", help="override one option, e.g. --set train.steps=500 (repeatable)")
    tr.add_argument("--print-config", action="store_true", help="print the full configuration as TOML and exit")
    tr.add_argument("--quiet", action="store_true", help="log to RUN_DIR/train.log only")
    tr.set_defaults(func=cmd_train)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return int(args.func(args))
    except (UsageError, ConfigError) as exc:
        _error(str(exc))
        return EXIT_USAGE
    except PipelineError as exc:
        _error(str(exc))
        return EXIT_FAILED
    except OSError as exc:  # a record or picture that cannot be written
        _error(f"{exc.strerror or exc}: {exc.filename}" if exc.filename else str(exc))
        return EXIT_FAILED
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


def _error(text: str) -> None:
    print(f"vantri: error: {text}", file=sys.stderr, flush=True)


def _note(text: str) -> None:
    _Progress.write(f"vantri: {text}")


# --- shared pieces of the long-running commands ------------------------------


class _Interrupts:
    """SIGINT while a run is going: first drain, second (or the grace period
    running out) stop at once."""

    def __init__(self, grace: float) -> None:
        self.grace = grace
        self.count = 0
        self.first: float | None = None
        self._previous: Any = None

    def __enter__(self) -> "_Interrupts":
        self._previous = signal.signal(signal.SIGINT, self._handle)
        return self

    def __exit__(self, *exc: Any) -> None:
        signal.signal(signal.SIGINT, self._previous)

    def _handle(self, signum: int, frame: Any) -> None:
        self.count += 1
        if self.count == 1:
            self.first = time.monotonic()
            _note(f"interrupted: no new games; waiting up to {self.grace:g} s for the running ones (Ctrl-C again to stop now)")
        elif self.count == 2:
            _note("interrupted again: stopping now")

    def order(self) -> str | None:
        if self.count >= 2:
            return "now"
        if self.count == 1:
            if self.first is not None and time.monotonic() - self.first > self.grace:
                _note(f"running games did not finish within {self.grace:g} s: stopping them")
                self.count = 2
                return "now"
            return "drain"
        return None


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


def _batch_wait(args: argparse.Namespace, *specs: Any) -> float:
    if args.batch_wait_ms is not None:
        return args.batch_wait_ms / 1000.0
    numpy_only = all(s is None or s in ("heuristic", "uniform") or (isinstance(s, str) and ":" in s and not os.path.exists(s)) for s in specs)
    return 0.0 if numpy_only else 0.002


def _check_module() -> None:
    try:
        import vantri_self_play  # noqa: F401
    except ImportError as exc:
        raise UsageError(f"the extension module vantri_self_play is not installed ({exc}); run pip install . first") from None


def _check_network(spec: Any, dim: int, what: str = "network") -> str:
    from vantri.networks import NetworkError, check_network

    try:
        return check_network(spec, dim)
    except NetworkError as exc:
        raise UsageError(str(exc)) from None
    except ImportError as exc:
        raise UsageError(f"{what} {spec} needs PyTorch, which is not installed (pip install .[torch]): {exc}") from None


def _report(event: Event) -> None:
    if event.kind == "failed":
        _note(f"game {event.game} failed in worker {event.worker}: {event.result}")
    elif event.kind == "fatal":
        _note(f"worker {event.worker} stopped on an unrecoverable error in game {event.game}: {event.result}")
    elif event.kind == "died":
        during = f" during game {event.game}" if event.game is not None else ""
        _note(f"worker {event.worker} died (exit code {event.result}){during}; the run goes on with the other workers")
    elif event.kind == "replayed":
        _note(f"game {event.game} of worker {event.result} is played again by worker {event.worker}")


def _rate(count: float, seconds: float) -> str:
    r = count / max(seconds, 1e-9)
    return f"{r:,.0f}/s" if r >= 100 else f"{r:.1f}/s"


# --- selfplay -----------------------------------------------------------------


def cmd_selfplay(args: argparse.Namespace) -> int:
    from vantri.records import ChunkWriter
    from vantri.workers import TRAIN, Pool, PoolOptions

    config = GameConfig(
        dim=args.dim,
        reps=args.reps,
        sims_per_move=args.sims,
        sample_moves=args.sample_moves,
        c_base=args.c_base,
        c_init=args.c_init,
        dirichlet_alpha=args.dirichlet_alpha,
        exploration_fraction=args.exploration_fraction,
    ).validate()
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        raise UsageError(f"output folder {args.out} exists and is not a folder")
    _check_module()
    name = _check_network(args.network, config.dim)
    try:
        os.makedirs(args.out, exist_ok=True)
    except OSError as exc:
        raise UsageError(f"cannot create output folder {args.out}: {exc.strerror}") from None
    if not os.access(args.out, os.W_OK):
        raise UsageError(f"output folder {args.out} is not writable")

    meta = config.to_dict() | {"network": str(args.network)}
    writer = ChunkWriter(args.out, meta, args.games_per_chunk)
    counters = RunCounters()
    pool: Any
    if args.engine == "batch":
        from vantri.batch_pool import BatchOptions, BatchPool

        pool = BatchPool(
            BatchOptions(
                config=config,
                network=args.network,
                procs=args.procs,
                slots=args.slots,
                threads=args.search_threads,
                torch_threads=args.threads,
                seed=args.seed,
                start_method=args.start_method,
            ),
            args.games,
        )
    else:
        pool = Pool(
            PoolOptions(
                kind=TRAIN,
                config=config,
                workers=args.workers,
                network=args.network,
                start_method=args.start_method,
                max_batch=args.max_batch,
                max_wait=_batch_wait(args, args.network),
                server_threads=args.threads,
            )
        )
    progress = _Progress(args.games, "game", not args.quiet)

    last_stats: list[dict[str, float]] = []

    def fields() -> dict[str, str]:
        t = counters.elapsed()
        stats = pool.server_stats() or last_stats
        batch = stats[0]["requests"] / stats[0]["batches"] if stats and stats[0]["batches"] else 0.0
        return {"moves": _rate(counters.moves, t), "sims": _rate(counters.sims, t), "batch": f"{batch:.1f}"}

    def on_event(event: Event) -> None:
        if event.kind == "done":
            game = event.result
            counters.games += 1
            n = len(game["moves"])
            counters.moves += n
            counters.sims += n * config.sims_per_move
            for p in range(4):
                counters.seat_wins[p] += float(game["payoff"][p])
            writer.add(event.game, game)
            progress.update(counters.games + counters.failed + counters.lost, fields())
        else:
            if event.kind in ("failed", "fatal"):
                counters.failed += 1
            elif event.kind == "died" and event.game is not None:
                counters.lost += 1
            elif event.kind == "lost":
                counters.lost += 1
                return
            _report(event)

    outcome = "stopped"
    status = EXIT_OK
    try:
        with _Interrupts(args.grace) as interrupts:
            pool.start()
            counters.started = time.monotonic()
            layout = (
                f"{len(pool.engines)} engine process(es) x {pool.slots} games at once, {args.search_threads} search thread(s) each"
                if args.engine == "batch"
                else f"{args.workers} workers"
            )
            _note(f"self-play: {args.games} games, {layout}, network {name}, {config.sims_per_move} simulations per move, side {config.dim}")
            try:
                outcome = pool.run(args.games, on_event, interrupts.order, tick=lambda: (writer.poll(), progress.update(progress.done, fields())))
            finally:
                seconds = counters.elapsed()
                stats = last_stats[:] = pool.server_stats()
                pool.shutdown(graceful=outcome in ("complete", "drained"))
                writer.flush()
                progress.update(counters.games + counters.failed + counters.lost, fields(), force=True)
                progress.close()
            if interrupts.count:
                status = EXIT_INTERRUPTED
    except PipelineError:
        writer.flush()
        raise
    if outcome == "no workers":
        _error("every worker died; the run cannot go on")
        status = EXIT_FAILED
    _selfplay_summary(counters, len(pool.cut_short), seconds, stats, writer, args.out)
    return status


def _selfplay_summary(counters: RunCounters, cut_short: int, seconds: float, stats: list[dict[str, float]], writer: Any, out: str) -> None:
    g = counters.games
    requests = stats[0]["requests"] if stats else 0
    batches = stats[0]["batches"] if stats else 0
    lines = [
        f"games      {g} finished, {counters.failed} failed, {counters.lost} lost, {cut_short} cut short, "
        f"in {seconds:.1f} s ({g / seconds * 3600:.0f}/h)",
        f"moves      {counters.moves} ({_rate(counters.moves, seconds)})",
        f"sims       {counters.sims} ({_rate(counters.sims, seconds)})",
        f"inference  {requests:.0f} requests in {batches:.0f} batches, mean batch {requests / batches if batches else 0:.2f}",
    ]
    if g:
        lines.append("win share  by seat: " + "  ".join(f"{p}: {w / g:.3f}" for p, w in enumerate(counters.seat_wins)))
    lines.append(f"records    {writer.games_written} games in {len(writer.paths)} chunk(s) in {out}")
    print("\n".join(lines), flush=True)


# --- evaluate -----------------------------------------------------------------


def cmd_evaluate(args: argparse.Namespace) -> int:
    from vantri.evaluation import EvaluationResult, plot_win_share, record_event
    from vantri.workers import BASELINE, RANDOM, Pool, PoolOptions

    if args.baseline is not None and args.dim not in (None, BASELINE_DIM):
        raise UsageError(f"games against a baseline are always played on side {BASELINE_DIM}; leave out --dim")
    dim = BASELINE_DIM if args.baseline is not None else (args.dim if args.dim is not None else 20)
    config = GameConfig(dim=dim).validate()
    for path in (args.plot, args.json):
        if path is not None:
            folder = os.path.dirname(os.path.abspath(path))
            if not os.path.isdir(folder):
                raise UsageError(f"folder {folder} for {path} does not exist")
    _check_module()
    name = _check_network(args.network, dim)
    if args.baseline is not None:
        _check_network(args.baseline, dim, "baseline")
    kind = BASELINE if args.baseline is not None else RANDOM
    result = EvaluationResult(name, args.baseline if args.baseline is not None else "random", dim)
    pool = Pool(
        PoolOptions(
            kind=kind,
            config=config,
            workers=args.workers,
            network=args.network,
            baseline=args.baseline,
            start_method=args.start_method,
            max_batch=args.max_batch,
            max_wait=_batch_wait(args, args.network, args.baseline),
            quiet_boards=not args.show_boards,
            server_threads=args.threads,
        )
    )
    progress = _Progress(args.games, "game", not args.quiet)
    started = time.monotonic()

    def fields() -> dict[str, str]:
        if not result.shares:
            return {}
        lo, hi = result.interval
        return {"share": f"{result.win_share:.3f}", "ci95": f"{lo:.2f}-{hi:.2f}", "games": _rate(result.games, time.monotonic() - started)}

    def on_event(event: Event) -> None:
        record_event(result, event)
        if event.kind != "done":
            _report(event)
        progress.update(result.games + result.failed + result.lost, fields())

    status = EXIT_OK
    outcome = "stopped"
    with _Interrupts(args.grace) as interrupts:
        pool.start()
        started = time.monotonic()
        try:
            outcome = pool.run(args.games, on_event, interrupts.order, tick=lambda: progress.update(progress.done, fields()))
        finally:
            pool.shutdown(graceful=outcome in ("complete", "drained"))
            progress.update(result.games + result.failed + result.lost, fields(), force=True)
            progress.close()
        if interrupts.count:
            status = EXIT_INTERRUPTED
    if outcome == "no workers":
        _error("every worker died; the evaluation cannot go on")
        status = EXIT_FAILED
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
    from vantri.plotting import draw_board
    from vantri.records import RecordError, load_records

    try:
        records = load_records(args.records)
    except RecordError as exc:
        raise UsageError(str(exc)) from None
    if args.list:
        print("game  moves  side  payoff (players 0-3)          chunk")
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


# --- bench --------------------------------------------------------------------


def cmd_bench(args: argparse.Namespace) -> int:
    from vantri.bench import run_bench

    config = GameConfig(dim=args.dim, sims_per_move=args.sims).validate()
    _check_module()
    if args.network is not None:
        _check_network(args.network, config.dim)
    return run_bench(
        config,
        args.workers,
        args.seconds,
        network=args.network,
        start_method=args.start_method,
        max_batch=args.max_batch,
        max_wait=_batch_wait(args, args.network),
        threads=args.threads,
        repeat=args.repeat,
    )


# --- train --------------------------------------------------------------------


def cmd_train(args: argparse.Namespace) -> int:
    from vantri import training

    overrides = list(args.overrides) + ([f"run.generations={args.generations}"] if args.generations else [])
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
        result = training.run(args.run_dir, args.config, args.preset, overrides, args.seed, quiet=args.quiet)
    except training.TrainingError as exc:
        raise UsageError(str(exc)) from None
    return EXIT_OK if result.status == "complete" else EXIT_INTERRUPTED


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
