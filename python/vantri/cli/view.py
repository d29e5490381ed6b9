"""``vantri view``: one recorded game as an HTML page to step through, written
to disk or served on 127.0.0.1."""

from __future__ import annotations

import os
from typing import Any

from vantri.cli.options import UsageError, command_parser
from vantri.records import RecordError
from vantri.selfplay.run import EXIT_OK
from vantri.web.view import ViewSource, serve_page, serve_until_interrupted

VIEW_HELP = """\
The page shows the board move by move (slider; left/right arrows, Home, End),
whose turn it is, each player's pieces left (drawn small), the scores, the
pieces laid (kind and placement; a click goes there), for each move the
search's visit shares over the board as a heat map and, when the records
have them, the search's root values as a curve per player, and the games of
the source by folder. It is one HTML file with everything inlined: open it
in any browser, no network needed.

RECORDS_OR_RUN is a record chunk, a folder of chunks (vantri selfplay --out),
or a folder with such folders below it, like the run folder of vantri train:
its self-play games, generation after generation (records/gen-NNNN/), then
its evaluation matches (eval/gen-NNNN/random, heuristic, best/), are
numbered in that order; --list prints them, with who sat where."""


def add_command(sub: Any) -> None:
    p = command_parser(sub, "view", "write a recorded game as an HTML page to step through in a browser", "Write one recorded game as a self-contained HTML page, and with --serve serve it on 127.0.0.1.", epilog=VIEW_HELP)
    p.add_argument("records", metavar="RECORDS_OR_RUN", help="a record chunk, a folder of chunks, or a training run folder")
    p.add_argument("--game", type=int, default=0, metavar="N", help="game index within the records, negative from the end (default: %(default)s)")
    p.add_argument("--out", default=None, metavar="PAGE.html", help="the page to write (default: game-N.html; with --serve none unless given)")
    p.add_argument("--serve", action="store_true", help="serve the page on http://127.0.0.1:PORT/ until Ctrl-C")
    p.add_argument("--list", action="store_true", help="print the games of the records by folder (numbers, what they are, who sat where) and write no page")
    p.add_argument("--port", type=int, default=None, metavar="P", help="with --serve: the port (default: any free one; the URL is printed)")
    p.set_defaults(func=cmd_view)


def cmd_view(args: Any) -> int:
    if args.port is not None and not args.serve:
        raise UsageError("--port needs --serve")
    if args.port is not None and not 0 <= args.port <= 65535:
        raise UsageError(f"--port must be from 0 to 65535, got {args.port}")
    if args.list and (args.serve or args.out is not None):
        raise UsageError("--list writes no page: leave out --out and --serve")
    try:
        view = ViewSource(args.records)
        if args.list:
            print(view.listing(), flush=True)
            return EXIT_OK
        game = view.index(args.game)
        page = view.page(game)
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
        return serve_until_interrupted(serve_page(page, args.port or 0, view.page))
    return EXIT_OK
