"""``vantri analyse``: positions searched and answered, one JSON line each."""

from __future__ import annotations

import json
import os
import select
import sys
from typing import Any, Iterator

from vantri.cli.options import resolve_network, apply_side_default, whole_number, backend_option, command_parser
from vantri.config import MAX_DIM, MAX_SIMS, MIN_DIM, GameConfig
from vantri.engine.analysis import analyse
from vantri.nets.backend import input_encoding
from vantri.nets.networks import NetworkError, NetworkSpec, check_network

ANALYSE_HELP = """\
Reads one request a line on standard input and writes one reply a line on
standard output, in the same order, as soon as the lines that arrived
together are searched (they are searched at once). A request:

  {"id": 1, "moves": [0, 1, 21], "dim": 20, "sims": 200, "seed": 0}

every field optional: moves are tiles (row * dim + column) from the empty
board, or [player, tile] pairs as records hold them; dim, sims and seed
default to the options. A reply:

  {"id": 1, "player": 0, "legal": [...], "prior": {"2": 0.1, ...},
   "visits": {"2": 31, ...}, "q": {...}, "values": [four win shares by seat],
   "best": 42, "pv": [42, 43, ...], "sims": 200}

(map keys are tiles written as strings). A line that is no JSON, or a
request that cannot be searched, is answered {"id": ..., "error": "..."} and
the next line is read; an empty line is skipped. Ends at the end of the
input. See docs/cli.md."""


def add_command(sub: Any) -> None:
    p = command_parser(sub, "analyse", "search positions given as JSON lines and answer each",
                       "Search positions asked for on standard input with the network and answer each with the search's view of it.",
                       epilog=ANALYSE_HELP)  # fmt: skip
    p.add_argument("--network", required=True, metavar="NETWORK", help="the network: a checkpoint file, a training run folder (its best network), heuristic, uniform, or module:factory")
    p.add_argument("--dim", type=int, default=None, metavar="D", help=f"board side of a request without one, {MIN_DIM} to {MAX_DIM} (default: the side the network was trained on, else {GameConfig().dim})")
    p.add_argument("--sims", type=whole_number(1, MAX_SIMS), default=200, metavar="N", help="simulations of a request without its own (default: %(default)s)")
    p.add_argument("--seed", type=whole_number(0, 2**64 - 1), default=0, metavar="S", help="random seed of a request without its own; only root noise draws from it (default: %(default)s)")
    p.add_argument("--threads", type=whole_number(1, 256), default=1, metavar="T", help="search threads (default: %(default)s)")
    p.add_argument("--batch", type=whole_number(1, 4096), default=256, metavar="B", help="most positions searched at once (default: %(default)s)")
    p.add_argument("--noise", action="store_true", help="root noise as in self-play (Dirichlet; with --gumbel, the Gumbel draw); off by default, so that the search plays its strongest move")
    p.add_argument("--gumbel", action="store_true", help="search the root with Gumbel sequential halving instead of PUCT")
    backend_option(p)
    p.set_defaults(func=cmd_analyse)


class _Networks(dict):
    """The network for each board side, loaded when a request first asks
    for that side."""

    def __init__(self, spec: NetworkSpec) -> None:
        super().__init__()
        self.spec = spec

    def __missing__(self, dim: int) -> Any:
        try:
            network = self.spec.load(dim)
        except ImportError as exc:
            raise NetworkError(f"network {self.spec.text} needs a package that is not installed: {exc}") from None
        check_network(network, dim, batch_sizes=(1,), what=f"network {self.spec.text}:", encoding=input_encoding(network))
        self[dim] = network
        return network


def line_batches(fd: int, most: int) -> Iterator[list[bytes]]:
    """The lines of ``fd`` in groups: every line that has arrived when one is
    waited for and at most ``most`` a group, so that a person typing gets
    each answer at once and a file is searched ``most`` lines at a time."""
    buf = b""
    eof = False
    while True:
        while b"\n" not in buf and not eof:
            chunk = os.read(fd, 1 << 16)
            eof = not chunk
            buf += chunk
        while not eof and buf.count(b"\n") < most and select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 1 << 16)
            eof = not chunk
            buf += chunk
        lines = buf.split(b"\n")
        buf = lines.pop()
        if eof and buf:
            lines.append(buf)
            buf = b""
        for i in range(0, len(lines), most):
            yield lines[i : i + most]
        if eof:
            return


def answer(lines: list[bytes], networks: Any, args: Any) -> list[dict[str, Any]]:
    """One reply per non-empty line, in order."""
    requests: list[Any] = []
    bad: dict[int, dict[str, Any]] = {}
    for line in lines:
        if not line.strip():
            continue
        try:
            requests.append(json.loads(line))
        except (ValueError, RecursionError) as exc:  # UnicodeDecodeError is a ValueError
            bad[len(requests)] = {"id": None, "error": f"not a JSON line: {exc}"}
            requests.append(None)
    good = [i for i in range(len(requests)) if i not in bad]
    config = GameConfig(gumbel=args.gumbel)
    try:
        replies = analyse(networks, [requests[i] for i in good], threads=args.threads, seed=args.seed, dim=args.dim,
                          sims=args.sims, config=config, noise=args.noise, games=args.batch)  # fmt: skip
    except Exception as exc:  # the network's own failure: these lines fail, the next are read
        replies = [{"id": _id_of(requests[i]), "error": f"the network failed: {type(exc).__name__}: {exc}"} for i in good]
    out = dict(bad)
    out.update(zip(good, replies))
    return [out[i] for i in range(len(requests))]


def _id_of(request: Any) -> Any:
    return request.get("id") if isinstance(request, dict) else None


def _line(reply: dict[str, Any]) -> str:
    try:
        return json.dumps(reply, allow_nan=False)
    except ValueError:
        return json.dumps({"id": reply.get("id"), "error": "the reply holds a value JSON cannot write"})


def cmd_analyse(args: Any) -> int:
    args.network, side = resolve_network(args.network, "network")
    apply_side_default(args, side)
    if args.dim is None:
        args.dim = GameConfig().dim
    GameConfig(dim=args.dim).validate()
    networks = _Networks(NetworkSpec.parse(args.network))
    networks[args.dim]  # loaded and checked now: a bad network is a usage error before any line is read
    for lines in line_batches(sys.stdin.fileno(), args.batch):
        replies = answer(lines, networks, args)
        if replies:
            sys.stdout.write("".join(_line(r) + "\n" for r in replies))
            sys.stdout.flush()
    return 0
