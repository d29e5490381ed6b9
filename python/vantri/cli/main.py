"""The ``vantri`` command: selfplay, evaluate, show, bench, train, ladder,
view, play, analyse, export.

This module assembles the parser from the commands' modules (each adds its
own options and its ``cmd_*``) and turns what a command raises into its one
error line and exit status. The runs themselves are
``vantri.selfplay.run.run_selfplay`` and ``run_evaluation``.
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
from typing import Sequence

from vantri.selfplay.summary import EXIT_GAMES_MISSING, EXIT_SERVER, EXIT_SIGNAL_BASE, EXIT_USAGE

EXIT_INTERRUPTED = EXIT_SIGNAL_BASE + signal.SIGINT
#: The commands, each a module of vantri.cli, in the order of the help.
COMMANDS = ("selfplay", "evaluate", "show", "bench", "train", "ladder", "view", "play", "analyse", "export")
#: The commands that play a network here or in processes they start.
RUNS_NETWORKS = ("selfplay", "evaluate", "bench", "play", "ladder", "analyse")

# The commands' modules (and what they import: the loop, the pages, torch's
# helpers) are imported when the parser is built, not with this module. A
# process the engines start imports the main module of its parent again
# (the `vantri` script, `python -m vantri`), and so this one; it should
# import what it runs, not every command.


def build_parser() -> argparse.ArgumentParser:
    from vantri.cli.options import EXIT_STATUSES, Parser

    parser = Parser(
        prog="vantri",
        description="Self-play data and evaluation for the four-player polyomino game.",
        epilog=EXIT_STATUSES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=Parser)
    for name in COMMANDS:
        importlib.import_module(f"vantri.cli.{name}").add_command(sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    from vantri.cli.console import print_error, print_note
    from vantri.cli.options import UsageError
    from vantri.config import ConfigError
    from vantri.nets.backend import use_backend
    from vantri.nets.networks import NetworkError
    from vantri.errors import PipelineError

    try:
        if getattr(args, "run_network_code", False):
            # The engine processes inherit it with the environment.
            from vantri.nets.backend import PROGRAMS_ENV

            os.environ[PROGRAMS_ENV] = "1"
        if args.command in RUNS_NETWORKS and (args.backend is not None or _plays_checkpoint(args)):
            # Settled here once, inherited by every process the command
            # starts; vantri train settles it from its configuration.
            use_backend(args.backend, note=print_note)
        status = int(args.func(args))
        sys.stdout.flush()  # here, where a closed pipe is still ours to handle
        return status
    except (UsageError, ConfigError, NetworkError) as exc:
        print_error(str(exc))
        return EXIT_USAGE
    except PipelineError as exc:  # the processes could not start
        print_error(str(exc))
        return EXIT_SERVER
    except BrokenPipeError:
        return _closed_pipe()
    except OSError as exc:  # a picture or result file that cannot be written
        print_error(f"{exc.strerror or exc}: {exc.filename}" if exc.filename else str(exc))
        return EXIT_GAMES_MISSING
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


def _plays_checkpoint(args: argparse.Namespace) -> bool:
    """Whether a network the command plays is a torch checkpoint (a run
    folder's best may be one): the only kind the backend decides about."""
    from vantri.nets.networks import NetworkSpec
    from vantri.train.checkpoints import is_run_folder

    specs = [getattr(args, name, None) for name in ("network", "baseline", "run")]
    return any(s is not None and (is_run_folder(s) or NetworkSpec.parse(s).needs_torch) for s in specs)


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


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
