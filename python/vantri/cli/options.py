"""What the commands share on the way in: option types that check their
range as they parse, the options of GameConfig's fields, the groups of
options several commands take, and the network a --network value names.
Bad input is a UsageError: one line, before anything starts."""

from __future__ import annotations

import argparse
import math
import sys
from typing import Any, Sequence

from vantri.cli.console import print_error, print_note
from vantri.config import MAX_DIM, MIN_DIM, GameConfig, Option
from vantri.nets.backend import BACKENDS, DEFAULT_BACKEND
from vantri.nets.backend import usable_cores
from vantri.selfplay.executors.processes import DEFAULT_TORCH_THREADS as DEFAULT_ENGINE_TORCH_THREADS
from vantri.selfplay.executors.ray_cluster import RAY_MISSING, RayOptions, ray_available
from vantri.selfplay.summary import START_METHODS
from vantri.selfplay.exchange.pool import DEFAULT_TORCH_THREADS
from vantri.selfplay.run import EXIT_DISK, EXIT_GAMES_MISSING, EXIT_OK, EXIT_SERVER, EXIT_USAGE
from vantri.train.checkpoints import RunFolderError, is_run_folder, run_best, trained_side

EXIT_STATUSES = f"""\
exit status:
  {EXIT_OK}    every game asked for was played and recorded
  {EXIT_GAMES_MISSING}    some games failed, were lost with their worker, or were never played; or an
       output file (--json, --plot, a page, a picture) could not be written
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


class Parser(argparse.ArgumentParser):
    """Bad options are one ``vantri: error:`` line, like every other bad
    input (argparse would add the whole usage text)."""

    def error(self, message: str) -> Any:  # type: ignore[override]
        print_error(f"{message} (see {self.prog} --help)")
        sys.exit(EXIT_USAGE)


def whole_number(low: int, high: int) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number from {low:,} to {high:,}, got {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be a whole number from {low:,} to {high:,}, got {value}")
        return value

    return parse


def seconds_option(high: float = MAX_SECONDS, unit: str = "seconds") -> Any:
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number of {unit}, got {text!r}") from None
        if not (math.isfinite(value) and 0 <= value <= high):
            raise argparse.ArgumentTypeError(f"must be a number of {unit} from 0 to {high:g}, got {text}")
        return value

    return parse


def from_option(option: Option) -> Any:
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


def worker_list(text: str) -> list[int]:
    try:
        values = [int(v) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected worker counts like 1,2,4, got {text!r}") from None
    if not values or min(values) < 1 or max(values) > MAX_WORKERS:
        raise argparse.ArgumentTypeError(f"worker counts must be from 1 to {MAX_WORKERS}, got {text!r}")
    return values


def _default_workers() -> int:
    return max(1, min(8, usable_cores() - 1))


def command_parser(sub: Any, name: str, help: str, description: str, epilog: str | None = EXIT_STATUSES) -> argparse.ArgumentParser:
    """A command's parser, its description and epilog shown as written."""
    return sub.add_parser(name, help=help, description=description, epilog=epilog, formatter_class=argparse.RawDescriptionHelpFormatter)


def add_config_options(p: argparse.ArgumentParser, only: Sequence[str] | None = None, **defaults: Any) -> None:
    """One option per field of GameConfig (or of the fields in ``only``),
    with its type, range and default from the declaration; ``defaults``
    overrides a field's default for this command."""
    base = GameConfig()
    module_fields = GameConfig.field_names()
    for name, option in GameConfig.options():
        # An engine-only field (forced moves) has no option here: these
        # commands may play on the module, which never reads it.
        if name not in module_fields or (only is not None and name not in only):
            continue
        default = defaults.get(name, getattr(base, name))
        shown = "%(default)s" if default is not None else str(getattr(base, name))
        p.add_argument(
            option.flag,
            dest=name,
            type=from_option(option),
            default=default,
            metavar="N" if option.kind is int else "X",
            help=f"{option.help}: {option.describe()} (default: {shown})",
        )


def config_from_args(args: argparse.Namespace, **fixed: Any) -> GameConfig:
    """The configuration the options describe (fields not on this command
    keep their defaults)."""
    values = {name: getattr(args, name) for name in GameConfig.field_names() if getattr(args, name, None) is not None}
    return GameConfig(**(values | fixed)).validate()


def server_options(p: argparse.ArgumentParser) -> None:
    """How the processes start and the inference server batches (selfplay,
    evaluate, bench)."""
    p.add_argument("--start-method", choices=START_METHODS, default="spawn", help="how processes are started (default: %(default)s)")
    p.add_argument("--max-batch", type=whole_number(1, MAX_BATCH), default=64, metavar="N", help=f"largest batch the inference server forms, 1 to {MAX_BATCH} (default: %(default)s)")
    p.add_argument(
        "--batch-wait-ms",
        type=seconds_option(MAX_BATCH_WAIT_MS, "milliseconds"),
        default=None,
        metavar="MS",
        help=f"after the first request of a batch, wait this long for more, 0 to {MAX_BATCH_WAIT_MS:g} (default: 0 for the numpy networks, 2 for torch ones)",
    )
    p.add_argument("--threads", type=whole_number(1, MAX_THREADS), default=None, metavar="N", help=f"threads of each process that runs the network (ONNX Runtime's or torch's), 1 to {MAX_THREADS} (default: {DEFAULT_TORCH_THREADS} per inference server, {DEFAULT_ENGINE_TORCH_THREADS} per batch engine)")
    backend_option(p)


def backend_option(p: argparse.ArgumentParser, default: str | None = None) -> None:
    """--backend: what runs a torch checkpoint in the games; settled once
    by ``main`` (``vantri.nets.backend.use_backend``) for every process."""
    p.add_argument("--backend", choices=BACKENDS, default=default, help=f"what runs a .pt checkpoint: onnx (exported to ONNX Runtime, about twice as fast) or torch; training is on torch either way (default: {DEFAULT_BACKEND}, torch when onnxruntime is not installed)")
    code_option(p)


def code_option(p: argparse.ArgumentParser) -> None:
    """--run-network-code: TorchScript and torch.export files load only with
    it, since loading one runs code of the file's own."""
    p.add_argument("--run-network-code", action="store_true", help="also load a .pt file that is a TorchScript or torch.export program: loading one RUNS CODE of the file's own, as its author wrote it; only for files you trust (default: .pt files load as weights only, which runs nothing)")


def ray_options(p: argparse.ArgumentParser, note: str) -> None:
    """--ray and its settings (selfplay, train); ``note`` says how the
    command's own options apply to the actors."""
    g = p.add_argument_group("Ray", f"Play the games on a Ray cluster; needs Ray (pip install '.[ray]'). {note}.")
    g.add_argument("--ray", nargs="?", const="local", default=None, metavar="ADDRESS", help="play on Ray: without a value on a new local cluster of this machine; auto: the cluster this machine has joined; HOST:PORT: that cluster's head")
    g.add_argument("--ray-actors", type=whole_number(1, MAX_WORKERS * 64), default=None, metavar="N", help="self-play actors in all, each with its own copy of the network (default: as many as the cluster's free cores hold)")
    g.add_argument("--ray-cpus", type=whole_number(1, MAX_THREADS), default=1, metavar="N", help="cores each actor reserves (default: %(default)s; the cores of a node for one actor per node)")


def run_options(p: argparse.ArgumentParser) -> None:
    """The workers, stopping and progress of a run of games (selfplay,
    evaluate)."""
    p.add_argument("--workers", type=whole_number(1, MAX_WORKERS), default=_default_workers(), metavar="N", help=f"worker processes, 1 to {MAX_WORKERS} (default: %(default)s)")
    server_options(p)
    p.add_argument("--grace", type=seconds_option(), default=60.0, metavar="S", help="after a first Ctrl-C, SIGTERM or SIGHUP, how long running games may take to finish (default: %(default)s s)")
    p.add_argument("--stall-seconds", type=seconds_option(), default=None, metavar="S", help="report a worker or server that makes no progress for this long and fail the run (default: no limit)")
    p.add_argument("--quiet", action="store_true", help="no progress display")


def check_module() -> None:
    try:
        import vantri_self_play  # noqa: F401
    except ImportError as exc:
        raise UsageError(f"the extension module vantri_self_play is not installed ({exc}); run pip install . first") from None


def ray_settings(args: argparse.Namespace) -> Any:
    """The Ray settings of --ray (None without it); a usage error when Ray is
    not installed. Ray itself is imported only when the run starts."""
    if args.ray is None:
        return None
    if not ray_available():
        raise UsageError(RAY_MISSING)
    if getattr(args, "engine", "batch") == "exchange":
        raise UsageError("--ray plays on the batched search; it does not combine with --engine exchange")
    return RayOptions(address=args.ray, actors=args.ray_actors, cpus=args.ray_cpus)


def resolve_network(text: str, what: str) -> tuple[str, int | None]:
    """A --network or --baseline value as the commands play it, and the side
    it was trained on if known: a training run folder stands for its best
    network, on the run's side."""
    if is_run_folder(text):
        try:
            best = run_best(text)
        except RunFolderError as exc:
            raise UsageError(str(exc)) from None
        print_note(f"{what}: {best.name}")
        return best.network, best.dim
    return text, trained_side(text)


def output_folder(out: str) -> None:
    """A usage error when the folder ``out`` is to be written in does not
    exist (rather than the write's own error after the work is done)."""
    import os

    folder = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(folder):
        raise UsageError(f"folder {folder} for {out} does not exist")


def apply_side_default(args: argparse.Namespace, side: int | None) -> None:
    """--dim defaults to the side the network was trained on; another side
    is played when asked for, with a line saying so."""
    if side is None:
        return
    if args.dim is None:
        args.dim = side
    elif args.dim != side and MIN_DIM <= args.dim <= MAX_DIM:  # a side out of range is refused next, without the note
        print_note(f"the network was trained on side {side}; playing on side {args.dim} as asked")
