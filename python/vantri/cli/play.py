"""``vantri play``: a person takes a seat against networks in a browser."""

from __future__ import annotations

import math
import os
from typing import Any

from vantri.cli.options import UsageError, resolve_network, apply_side_default, backend_option, command_parser
from vantri.config import MAX_DIM, MIN_DIM, PLAYERS, GameConfig
from vantri.nets.backend import input_encoding
from vantri.nets.networks import NetworkError, NetworkSpec, check_network
from vantri.records import RecordError, load_records
from vantri.train.checkpoints import is_run_folder
from vantri.train.settings import TrainingError, default_config, stored_config
from vantri.web.play import PlaySession, play_server
from vantri.web.session import MAX_SIMS, default_strengths, engine_searcher
from vantri.web.view import find_chunks, serve_until_interrupted

PLAY_HELP = """\
Open the printed URL in a browser on this machine. Choose a piece from the
palette of your pieces, turn it with Rotate and Flip (keys R and F), and click
the board where the preview shows it: the piece is laid whole. With no piece
chosen (Cell by cell, key Esc) a click lays one cell, and you keep the turn
until the piece is complete. A piece ends only when no open placement goes
beyond its cells, so a placement inside a larger one still open is not
offered. Take back (key U) returns to the start of your previous turn; Hint
(key H) shows the network's prior and the search's visit shares for your
next cell. The other seats play the network with search at the strength
chosen on the page (--sims to start with); the value column is the network's
own. Finished games (and any saved with Save game) are written as record
chunks into --save, which vantri view opens.

--from starts from a recorded position: a chunk or a folder of them (a run
folder too), --game picks the game as vantri view numbers them, --move the
number of its moves to keep (default: all). New game returns to that
position. The server listens on 127.0.0.1 only and reads no file but the
network's and the --from records."""


def _arena_sims(network_text: str) -> int:
    """The training loop's search arena strength: the run's own when the
    network is a run folder, else the loop's default."""
    try:
        config = stored_config(os.path.join(network_text, "config.toml")) if is_run_folder(network_text) else default_config()
    except TrainingError:
        config = default_config()
    return int(config["eval"]["sims_per_move"])


def add_command(sub: Any) -> None:
    p = command_parser(sub, "play", "play a game against networks in a browser", "Take a seat against a network in the browser: a small server on 127.0.0.1 holds the game.", epilog=PLAY_HELP)
    p.add_argument("--network", required=True, metavar="NETWORK", help="the network on the other seats: a checkpoint file, a training run folder (its best network), heuristic, uniform, or module:factory")
    p.add_argument("--seat", type=int, default=0, metavar="S", help=f"your seat, 0 to {PLAYERS - 1}; seat 0 moves first (default: %(default)s)")
    p.add_argument("--dim", type=int, default=None, metavar="D", help=f"board side, {MIN_DIM} to {MAX_DIM} (default: the side the network was trained on, else {GameConfig().dim})")
    p.add_argument("--sims", type=int, default=None, metavar="N", help=f"simulations per cell of the networks' search, 0 to {MAX_SIMS}, 0 the policy alone; the page offers others (default: the training loop's search arena, eval.sims_per_move of the run, else {default_config()['eval']['sims_per_move']})")
    p.add_argument("--from", dest="start", default=None, metavar="RECORDS", help="start from a recorded game: a record chunk, a folder of chunks, or a run folder")
    p.add_argument("--game", type=int, default=0, metavar="N", help="with --from: the game, as vantri view numbers them, negative from the end (default: %(default)s)")
    p.add_argument("--move", type=int, default=None, metavar="M", help="with --from: the moves of that game to keep, from 0 (default: all of them)")
    p.add_argument("--save", default="play-games", metavar="DIR", help="folder for the record chunks of the games played (default: %(default)s; '' saves none)")
    p.add_argument("--port", type=int, default=0, metavar="P", help="the port (default: any free one; the URL is printed)")
    backend_option(p)
    p.set_defaults(func=cmd_play)


def recorded_position(source: str, game: int, move: int | None) -> tuple[int, list[tuple[int, int]], list[list[tuple[int, float]]]]:
    """The side, the moves and their recorded policies of game ``game`` of
    the records under ``source``, cut after ``move`` moves."""
    try:
        records = load_records(find_chunks(source))
    except RecordError as exc:
        raise UsageError(f"--from: {exc}") from None
    if not -len(records) <= game < len(records):
        raise UsageError(f"--game {game} out of range: {source} holds {len(records)} games")
    record = records.game(game)
    moves = [(int(p), int(t)) for p, t in record.moves]
    if move is None:
        move = len(moves)
    if not 0 <= move <= len(moves):
        raise UsageError(f"--move must be from 0 to {len(moves)} (the moves of game {game}), got {move}")
    policies = [[(int(t), float(s)) for t, s in zip(*record.policies[i])] or [(moves[i][1], math.nan)] for i in range(move)]
    return record.dim, moves[:move], policies


def cmd_play(args: Any) -> int:
    if not 0 <= args.seat < PLAYERS:
        raise UsageError(f"--seat must be from 0 to {PLAYERS - 1}, got {args.seat}")
    if not 0 <= args.port <= 65535:
        raise UsageError(f"--port must be from 0 to 65535, got {args.port}")
    if args.sims is not None and not 0 <= args.sims <= MAX_SIMS:
        raise UsageError(f"--sims must be from 0 to {MAX_SIMS}, got {args.sims}")
    if args.start is None and (args.game != 0 or args.move is not None):
        raise UsageError("--game and --move need --from")
    sims = args.sims if args.sims is not None else _arena_sims(args.network)
    start: tuple[int, list[tuple[int, int]], list[list[tuple[int, float]]]] | None = None
    if args.start is not None:
        start = recorded_position(args.start, args.game, args.move)
        if args.dim is not None and args.dim != start[0]:
            raise UsageError(f"--dim {args.dim} differs from the side of the recorded game ({start[0]})")
        args.dim = start[0]
    args.network, side = resolve_network(args.network, "network")
    apply_side_default(args, side)
    if args.dim is None:
        args.dim = GameConfig().dim
    GameConfig(dim=args.dim).validate()
    named = NetworkSpec.parse(args.network)
    try:
        network = named.load(args.dim)
    except ImportError as exc:
        needs = "onnxruntime" if named.kind == "onnx" else "PyTorch"
        extra = "'.[onnx]'" if named.kind == "onnx" else ".[torch]"
        raise NetworkError(f"network {named.text} needs {needs}, which is not installed (pip install {extra}): {exc}") from None
    check_network(network, args.dim, batch_sizes=(1,), what=f"network {named.text}:", encoding=input_encoding(network))
    try:
        session = PlaySession(
            network, args.dim, args.seat, network_name=named.text, searcher=engine_searcher(network), sims=sims, strengths=default_strengths(sims),
            moves=start[1] if start else (), policies=start[2] if start else None, save_dir=args.save or None,
        )  # fmt: skip
    except ValueError as exc:
        raise UsageError(f"--from: the recorded game does not replay: {exc}") from None
    return serve_until_interrupted(play_server(session, args.port))
