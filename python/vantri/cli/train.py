"""``vantri train``: run or continue a training run, generation after
generation."""

from __future__ import annotations

import argparse
import os
import signal
from typing import Any

from vantri.cli.console import print_error
from vantri.cli.options import UsageError, ray_settings, whole_number, ray_options
from vantri.nets.backend import BACKENDS
from vantri.selfplay.run import EXIT_DISK, EXIT_GAMES_MISSING, EXIT_OK


def add_command(sub: Any) -> None:
    tr = sub.add_parser("train", help="train a network by self-play, generation after generation (resumable)", description="Run or continue a training run: self-play with the best network, training of a candidate, evaluation, promotion, each generation. Running it again on the same folder continues the run.")
    tr.add_argument("run_dir", nargs="?", metavar="RUN_DIR", help="the run folder (created if missing; an existing run is continued)")
    tr.add_argument("--config", default=None, help="a TOML configuration (see --print-config)")
    tr.add_argument("--preset", choices=("small", "full"), default=None, help="small: side 9, small network, learning within minutes; full: side 20 (default: small)")
    tr.add_argument("--seed", type=whole_number(0, 2**63 - 1), default=None, help="seed of the run (default: drawn once and stored)")
    tr.add_argument("--generations", type=whole_number(1, 10**9), default=None, help="generations in all (run.generations)")
    tr.add_argument("--set", dest="overrides", action="append", default=None, metavar="SECTION.KEY=VALUE", help="override one option, e.g. --set train.steps=500 (repeatable)")
    tr.add_argument("--print-config", action="store_true", help="print the full configuration as TOML and exit")
    tr.add_argument("--quiet", action="store_true", help="log to RUN_DIR/train.log only")
    tr.add_argument("--backend", choices=BACKENDS, default=None, help="what runs the networks in self-play and evaluation: onnx (ONNX Runtime) or torch (inference.backend; default: onnx, torch when onnxruntime is not installed)")
    ray_options(tr, "Each generation's self-play runs on the actors (selfplay.parallel games at once on each, on its own cores); training and evaluation stay here")
    tr.set_defaults(func=cmd_train)


def cmd_train(args: argparse.Namespace) -> int:
    from vantri import train as training

    overrides = list(args.overrides or []) + ([f"run.generations={args.generations}"] if args.generations else [])
    overrides += [f"inference.backend={args.backend}"] if args.backend else []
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
        ray = ray_settings(args)
        result = training.run(args.run_dir, args.config, args.preset, overrides, args.seed, quiet=args.quiet, ray=ray)
    except training.RunFailed as exc:  # after the run started: not bad input
        print_error(str(exc))
        return EXIT_DISK if exc.disk else EXIT_GAMES_MISSING
    except training.TrainingError as exc:
        raise UsageError(str(exc)) from None
    # stopped by a signal: 128 + the first signal's number, as the other commands
    return EXIT_OK if result.status in ("complete", "time") else 128 + (result.signum or signal.SIGINT)
