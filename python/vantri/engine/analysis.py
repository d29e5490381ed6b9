"""Positions searched and answered: what the engine thinks of a position.

``analyse`` takes requests such as ``{"id": 7, "moves": [0, 1, 21], "dim":
20, "sims": 200}`` and searches every position they reach on the batched
engine, many at once (one engine per board side, every request its own
simulation budget), each with a fresh tree from the root of its position.
Each reply is a plain dict, the same that ``vantri analyse`` writes as one
JSON line::

    {"id": 7, "player": 1, "legal": [...], "prior": {"19": 0.41, ...},
     "visits": {"19": 120, ...}, "q": {"19": 0.27, ...},
     "values": [0.2, 0.3, 0.25, 0.25], "best": 19, "pv": [19, 38, ...],
     "sims": 200}

The maps are keyed by tile as strings (JSON object keys are strings; the dict
is the JSON reply as it is read back); ``prior`` and ``visits`` hold every
legal tile, ``q`` the visited ones. A request that cannot be searched gets
``{"id": ..., "error": "..."}`` and the others are answered as usual.

Same request, same answer: a request's search draws its random numbers from
its own stream, seeded by the request's ``seed`` (or the call's), not by its
place among the others; with no root noise (the default) nothing is drawn at
all. Importing this module needs numpy and the engine, not torch.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, Callable, Sequence

import numpy as np

from vantri._core import Game
from vantri.config import MAX_DIM, MAX_SIMS, MIN_DIM, ConfigError, GameConfig
from vantri.engine.batch import SelfPlayBatch, Start, prefix_tiles
from vantri.nets.backend import input_encoding

Network = Callable[[np.ndarray], tuple[Any, Any]]

#: The fields a request may hold.
REQUEST_FIELDS = ("id", "moves", "dim", "sims", "seed")
_U64 = 2**64


class RequestError(ValueError):
    """A request that cannot be searched; its text is the reply's error."""


@dataclass
class _Job:
    slot: int  # the request's place in the call
    id: Any
    tiles: list[int]
    game: Game
    dim: int
    sims: int
    seed: int


def search_config(config: GameConfig | None = None, *, noise: bool = False) -> GameConfig:
    """The configuration an analysis searches with: ``config``'s search
    settings (PUCT constants, Gumbel root and its options), every position
    searched in full with no forced move and no sampled opening, and root
    noise only when ``noise`` (then the configuration's own, Dirichlet or,
    with the Gumbel root, its draw)."""
    base = GameConfig() if config is None else config
    changes: dict[str, Any] = {"forced_moves": False, "full_search_share": 1.0}
    if noise:
        # The Gumbel draw is taken in the opening moves of a search that
        # plays its strongest move elsewhere: every position is an opening.
        changes["sample_moves"] = 2**32 - 1 if base.gumbel else 0
    else:
        changes.update(sample_moves=0, exploration_fraction=0.0)
    return base.replace(**changes).validate()


def _whole(value: Any, name: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise RequestError(f"{name} must be an integer, got {value!r}")
    if not low <= int(value) <= high:
        raise RequestError(f"{name} must be from {low} to {high}, got {value}")
    return int(value)


def _job(slot: int, request: Any, dim: int, sims: int, seed: int) -> _Job:
    if not isinstance(request, Mapping):
        raise RequestError(f"a request must be an object, got {type(request).__name__}")
    unknown = sorted(str(k) for k in request if k not in REQUEST_FIELDS)
    if unknown:
        raise RequestError(f"unknown field {unknown[0]!r} (a request holds {', '.join(REQUEST_FIELDS)})")
    dim = _whole(request.get("dim", dim), "dim", MIN_DIM, MAX_DIM)
    sims = _whole(request.get("sims", sims), "sims", 1, MAX_SIMS)
    seed = _whole(request.get("seed", seed), "seed", 0, _U64 - 1)
    moves = request.get("moves", [])
    if not isinstance(moves, (list, tuple)):
        raise RequestError(f"moves must be a list of tiles or [player, tile] pairs, got {type(moves).__name__}")
    try:
        tiles, game = prefix_tiles(moves, dim)
    except (TypeError, ValueError) as e:
        raise RequestError(str(e)) from None
    return _Job(slot, request.get("id"), tiles, game, dim, sims, seed)


def _tile_map(tiles: Sequence[int], values: Sequence[Any], legal: Sequence[int], fill: Any) -> dict[str, Any]:
    got = dict(zip(tiles, values))
    return {str(t): got.get(t, fill) for t in legal}


def _reply(job: _Job, report: Mapping[str, Any] | None) -> dict[str, Any]:
    legal = job.game.legal_tiles()
    reply: dict[str, Any] = {"id": job.id, "player": job.game.player, "legal": legal}
    if report is None:  # a finished game: nothing to search
        reply.update(prior={}, visits={}, q={}, values=[float(v) for v in job.game.payoff()], best=None, pv=[], sims=0)
        return reply
    tiles = report["tiles"]
    visits = [int(n) for n in report["visits"]]
    reply["prior"] = _tile_map(tiles, [round(float(p), 6) for p in report["priors"]], legal, 0.0)
    reply["visits"] = _tile_map(tiles, visits, legal, 0)
    reply["q"] = {str(t): round(float(q), 6) for t, q, n in zip(tiles, report["q"], visits) if n > 0}
    reply["values"] = [None if math.isnan(v) else round(float(v), 6) for v in report["values"]]
    reply["best"] = int(report["best"])
    reply["pv"] = [int(t) for t in report["pv"]]
    reply["sims"] = sum(visits)
    return reply


def _network_for(network: Network | Mapping[int, Network], dim: int) -> Network:
    if isinstance(network, Mapping):
        try:
            return network[dim]
        except KeyError:
            raise RequestError(f"no network for boards of side {dim}") from None
        except Exception as e:  # a mapping that loads networks as they are asked for
            raise RequestError(f"no network for boards of side {dim}: {e}") from None
    return network


def _search(network: Network, jobs: list[_Job], config: GameConfig, threads: int, games: int) -> dict[int, Any]:
    """Searches the jobs of one side on one engine: {slot: report or error text}."""
    starts = [Start(j.tiles, sims=j.sims, seed=j.seed, analyse=True) for j in jobs]
    # in the input the network takes, which a small board may not hold
    config = config.replace(dim=jobs[0].dim, encoding=max(config.encoding, input_encoding(network)))
    try:
        batch = SelfPlayBatch(config, games=max(1, min(games, len(jobs))), total=len(jobs),
                              threads=threads, seed=0, starts=starts)  # fmt: skip
    except ConfigError as e:
        return {j.slot: RequestError(str(e)) for j in jobs}
    out: dict[int, Any] = {}
    while not batch.done:
        x = batch.positions()
        policy, values = network(x)
        batch.evaluate(np.asarray(policy, dtype=np.float32), np.asarray(values, dtype=np.float32))
        for k, report in batch.analysed():
            out[jobs[k].slot] = report
    for k, report in batch.analysed():
        out[jobs[k].slot] = report
    for k, reason in batch.failures():
        out[jobs[k].slot] = RequestError(f"the search failed: {reason}")
    return out


def analyse(
    network: Network | Mapping[int, Network],
    requests: Sequence[Any],
    *,
    threads: int = 1,
    seed: int = 0,
    dim: int = GameConfig().dim,
    sims: int = 200,
    config: GameConfig | None = None,
    noise: bool = False,
    games: int = 256,
) -> list[dict[str, Any]]:
    """One reply per request, in order (see the module's documentation).

    ``network`` is a network as ``vantri.nets`` loads it (a callable on a
    batch of positions), or a mapping from board side to network for
    requests of several sides. A request's ``dim``, ``sims`` and ``seed``
    default to the arguments of the same names; ``config`` gives the search
    settings (``search_config``), ``noise`` turns its root noise on, and up
    to ``games`` positions of one side are searched at once on ``threads``
    search threads. A request that cannot be searched (not an object, an
    unknown field, a value out of range, an illegal move: its index named,
    ``move 3: ...``) is answered ``{"id": ..., "error": "..."}``; an
    exception of the network itself propagates."""
    cfg = search_config(config, noise=noise)
    replies: list[dict[str, Any] | None] = [None] * len(requests)
    by_dim: dict[int, list[_Job]] = {}
    for slot, request in enumerate(requests):
        try:
            job = _job(slot, request, dim, sims, seed)
        except RequestError as e:
            replies[slot] = {"id": request.get("id") if isinstance(request, Mapping) else None, "error": str(e)}
            continue
        if job.game.is_terminal():
            replies[slot] = _reply(job, None)
        else:
            by_dim.setdefault(job.dim, []).append(job)
    for side, jobs in sorted(by_dim.items()):
        try:
            net = _network_for(network, side)
        except RequestError as e:
            for j in jobs:
                replies[j.slot] = {"id": j.id, "error": str(e)}
            continue
        found = _search(net, jobs, cfg, threads, games)
        for j in jobs:
            got = found.get(j.slot)
            if isinstance(got, RequestError) or got is None:
                replies[j.slot] = {"id": j.id, "error": str(got or "the search gave no answer")}
            else:
                replies[j.slot] = _reply(j, got)
    return [r if r is not None else {"id": None, "error": "no answer"} for r in replies]


__all__ = ["REQUEST_FIELDS", "RequestError", "analyse", "search_config"]
