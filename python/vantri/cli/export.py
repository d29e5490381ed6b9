"""``vantri export``: a checkpoint written to an ONNX file, to be played by
ONNX Runtime (``--network OUT.onnx``) or read by other programs."""

from __future__ import annotations

import argparse
import os
from typing import Any

from vantri.cli.options import UsageError, code_option, command_parser, output_folder
from vantri.config import MAX_DIM, MIN_DIM
from vantri.nets.backend import importable
from vantri.selfplay.run import EXIT_GAMES_MISSING, EXIT_OK, EXIT_USAGE
from vantri.train.checkpoints import trained_side

EXPORT_HELP = f"""\
The file takes float32 planes (batch, 5, side, side) and gives the policy
logits (batch, side * side) and the value logits (batch, 4); the batch and
the side are dynamic, so it plays on any side, as the checkpoint does. It is
written whole or not at all. Each candidate of vantri train has its .onnx
beside its checkpoint already (checkpoints/gen-NNNN.onnx).

exit status:
  {EXIT_OK}    written
  {EXIT_GAMES_MISSING}    the file could not be written (the line names it)
  {EXIT_USAGE}    bad input: a checkpoint that cannot be read or exported, torch or onnx
       not installed (one line on stderr)"""


def add_command(sub: Any) -> None:
    ex = command_parser(sub, "export", "write a checkpoint as an ONNX file", "Export a network checkpoint (a .pt file of vantri train; with --run-network-code also your own torch module saved with torch.export or as TorchScript) to ONNX, for ONNX Runtime. Needs torch and onnx (pip install '.[onnx]').", epilog=EXPORT_HELP)
    ex.add_argument("checkpoint", metavar="CHECKPOINT", help="the checkpoint to export")
    ex.add_argument("out", metavar="OUT.onnx", help="the ONNX file to write (replaced if it exists)")
    ex.add_argument("--dim", type=int, default=None, metavar="D", help=f"board side the network is traced on, {MIN_DIM} to {MAX_DIM}; the file plays on any side (default: the side the checkpoint was trained on, else 9)")
    code_option(ex)
    ex.set_defaults(func=cmd_export)


def cmd_export(args: argparse.Namespace) -> int:
    if not args.out.lower().endswith(".onnx"):
        raise UsageError(f"the output {args.out} must end in .onnx (the name is how --network knows an ONNX file)")
    if not os.path.isfile(args.checkpoint):
        what = "is a directory, not a checkpoint" if os.path.isdir(args.checkpoint) else "does not exist"
        raise UsageError(f"checkpoint {args.checkpoint} {what}")
    output_folder(args.out)
    dim = args.dim if args.dim is not None else trained_side(args.checkpoint) or 9
    if not MIN_DIM <= dim <= MAX_DIM:
        raise UsageError(f"--dim must be from {MIN_DIM} to {MAX_DIM}, got {dim}")
    missing = [name for name in ("torch", "onnx") if not importable(name)]
    if missing:
        raise UsageError(f"export needs {' and '.join(missing)}, which {'is' if len(missing) == 1 else 'are'} not installed (pip install '.[onnx]')")
    from vantri.nets.torch.checkpoint import export_checkpoint

    size = export_checkpoint(args.checkpoint, args.out, dim)  # NetworkError: bad input; OSError: the write
    print(f"{args.out}: {size:,} bytes")
    return EXIT_OK
