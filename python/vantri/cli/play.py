"""``vantri play``: a person takes a seat against networks in a browser."""

from __future__ import annotations

from typing import Any

from vantri.cli.options import UsageError, _resolve_network, _side_default, backend_option, command_parser
from vantri.config import MAX_DIM, MIN_DIM, PLAYERS, GameConfig
from vantri.nets.networks import NetworkError, NetworkSpec, check_network
from vantri.web.play import PlaySession, play_server
from vantri.web.view import serve_until_interrupted

PLAY_HELP = """\
Open the printed URL in a browser on this machine. Click a marked cell to lay
it; a piece is laid cell by cell and you keep the turn until it is complete.
An illegal cell is refused with a message. The three other seats are played
by the network, each move the legal cell with the highest policy logit (no
search). The server listens on 127.0.0.1 only and reads no file but the
network's."""


def add_command(sub: Any) -> None:
    p = command_parser(sub, "play", "play a game against networks in a browser", "Take a seat against a network in the browser: a small server on 127.0.0.1 holds the game.", epilog=PLAY_HELP)
    p.add_argument("--network", required=True, metavar="NETWORK", help="the network on the other seats: a checkpoint file, a training run folder (its best network), heuristic, uniform, or module:factory")
    p.add_argument("--seat", type=int, default=0, metavar="S", help=f"your seat, 0 to {PLAYERS - 1}; seat 0 moves first (default: %(default)s)")
    p.add_argument("--dim", type=int, default=None, metavar="D", help=f"board side, {MIN_DIM} to {MAX_DIM} (default: the side the network was trained on, else {GameConfig().dim})")
    p.add_argument("--port", type=int, default=0, metavar="P", help="the port (default: any free one; the URL is printed)")
    backend_option(p)
    p.set_defaults(func=cmd_play)


def cmd_play(args: Any) -> int:
    if not 0 <= args.seat < PLAYERS:
        raise UsageError(f"--seat must be from 0 to {PLAYERS - 1}, got {args.seat}")
    if not 0 <= args.port <= 65535:
        raise UsageError(f"--port must be from 0 to 65535, got {args.port}")
    args.network, side = _resolve_network(args.network, "network")
    _side_default(args, side)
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
    check_network(network, args.dim, batch_sizes=(1,), what=f"network {named.text}:")
    session = PlaySession(network, args.dim, args.seat, network_name=named.text)
    return serve_until_interrupted(play_server(session, args.port))
