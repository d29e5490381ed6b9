"""``vantri show``: a recorded game drawn as a PNG or SVG board, or the list
of the recorded games."""

from __future__ import annotations

import argparse
import os
from typing import Any

from vantri.cli.boards import draw_board
from vantri.cli.options import UsageError, whole_number, command_parser, output_folder
from vantri.config import PLAYERS
from vantri.records import RecordError, load_records
from vantri.selfplay.run import EXIT_OK
from vantri.train.checkpoints import checkpoint_info, is_run_folder


def add_command(sub: Any) -> None:
    sh = command_parser(sub, "show", "draw a recorded game as a PNG or SVG board", "Draw a recorded game's board; the format follows the output's extension (.png or .svg).", epilog=None)
    sh.add_argument("records", help="a record chunk or a folder of them")
    sh.add_argument("--game", type=int, default=0, help="game index within the records, negative from the end (default: %(default)s)")
    sh.add_argument("--move", type=whole_number(0, 10**6), default=None, help="draw the position after this many moves (default: the end)")
    sh.add_argument("--out", default=None, help="output picture (default: game-N.png)")
    sh.add_argument("--list", action="store_true", help="list the recorded games instead of drawing one")
    sh.set_defaults(func=cmd_show)


def cmd_show(args: argparse.Namespace) -> int:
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
    output_folder(out)
    try:
        draw_board(moves, records.dim_of(g), out, title=f"game {g}: {len(moves)} of {len(records.game_moves(g))} moves")
    except ValueError as exc:
        raise UsageError(f"game {g} does not replay: {exc}") from None
    print(out)
    return EXIT_OK


def _not_records(path: str) -> str | None:
    """What to do with a checkpoint or a run folder handed to show."""
    info = checkpoint_info(path)
    if info is not None:
        side = f" (trained on side {info['dim']})" if isinstance(info.get("dim"), int) else ""
        return f"{path} is a network checkpoint{side}, not game records: use it as --network {path} of vantri selfplay or vantri evaluate"
    if os.path.splitext(path)[1].lower() in (".pt", ".pt2", ".onnx"):
        return f"{path} is a network file (and not one that loads), not game records: vantri show draws record chunks (chunk-*.npz)"
    if is_run_folder(path):
        folder = os.path.join(path, "records", "gen-NNNN")
        return f"{path} is a training run folder: its self-play games are in {folder}, its evaluation games in {os.path.join(path, 'eval', 'gen-NNNN', 'OPPONENT')}"
    return None
