"""``vantri view``: one recorded game as an HTML page to step through, written
to disk or served on 127.0.0.1."""

from __future__ import annotations

import os
from typing import Any

from vantri.cli.options import UsageError, command_parser
from vantri.records import RecordError
from vantri.selfplay.run import EXIT_OK
from vantri.web.view import serve_page, serve_until_interrupted, view_game

VIEW_HELP = """\
The page shows the board move by move (slider; left/right arrows, Home, End),
whose turn it is, the pieces each player has left, the scores, and for each
move the search's visit shares over the board as a heat map. It is one HTML
file with everything inlined: open it in any browser, no network needed.

RECORDS_OR_RUN is a record chunk, a folder of chunks (vantri selfplay --out),
or a folder with such folders below it, like the run folder of vantri train
(its games, generation after generation, are numbered in path order)."""


def add_command(sub: Any) -> None:
    p = command_parser(sub, "view", "write a recorded game as an HTML page to step through in a browser", "Write one recorded game as a self-contained HTML page, and with --serve serve it on 127.0.0.1.", epilog=VIEW_HELP)
    p.add_argument("records", metavar="RECORDS_OR_RUN", help="a record chunk, a folder of chunks, or a training run folder")
    p.add_argument("--game", type=int, default=0, metavar="N", help="game index within the records, negative from the end (default: %(default)s)")
    p.add_argument("--out", default=None, metavar="PAGE.html", help="the page to write (default: game-N.html; with --serve none unless given)")
    p.add_argument("--serve", action="store_true", help="serve the page on http://127.0.0.1:PORT/ until Ctrl-C")
    p.add_argument("--port", type=int, default=None, metavar="P", help="with --serve: the port (default: any free one; the URL is printed)")
    p.set_defaults(func=cmd_view)


def cmd_view(args: Any) -> int:
    if args.port is not None and not args.serve:
        raise UsageError("--port needs --serve")
    if args.port is not None and not 0 <= args.port <= 65535:
        raise UsageError(f"--port must be from 0 to 65535, got {args.port}")
    try:
        page, game = view_game(args.records, args.game)
    except RecordError as exc:
        raise UsageError(str(exc)) from None
    out = args.out if args.out is not None or args.serve else f"game-{game}.html"
    if out is not None:
        folder = os.path.dirname(os.path.abspath(out))
        if not os.path.isdir(folder):
            raise UsageError(f"folder {folder} for {out} does not exist")
        with open(out, "w", encoding="utf-8") as f:
            f.write(page)
        print(out, flush=True)
    if args.serve:
        return serve_until_interrupted(serve_page(page, args.port or 0))
    return EXIT_OK
