"""One recorded game as a page to step through in a browser (the page of
``vantri view``). The page is a single HTML file with its script, style and
data inlined (no network access), written to disk or served on 127.0.0.1."""

from __future__ import annotations

import json
import math
import os
import re
import signal
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

from vantri.config import PLAYERS
from vantri.pieces import KINDS, SHAPES, classify
from vantri.records import CHUNK_GLOB, RecordError, Records, chunk_paths, load_records
from vantri.web.page import PLAYER_COLOURS, LoopbackServer, PageHandler, Tracker, page_policy, render

_GENERATION = re.compile(r"gen-(\d+)$")
#: The evaluation matches of a generation, in the order the training loop
#: plays them.
_MATCH_ORDER = ("random", "heuristic", "best")


def _generation(name: str) -> int | None:
    m = _GENERATION.match(name)
    return int(m.group(1)) if m else None


def _run_order(rel: str) -> tuple[Any, ...]:
    """Where a folder of chunks (relative to the source) comes in the
    numbering: every generation's self-play records (``records/gen-NNNN``)
    first, then the evaluation matches (``eval/gen-NNNN/OPPONENT``) by
    generation, each generation's in the order they are played, then
    anything else in path order."""
    parts = rel.split(os.sep)
    gen = _generation(parts[1]) if len(parts) > 1 else None
    if parts[0] == "records" and gen is not None:
        return (0, gen, 0, parts[2:])
    if parts[0] == "eval" and gen is not None:
        match = parts[2] if len(parts) > 2 else ""
        return (1, gen, _MATCH_ORDER.index(match) if match in _MATCH_ORDER else len(_MATCH_ORDER), parts[2:])
    return (2, 0, 0, parts)


def find_chunks(source: str) -> list[str]:
    """The record chunks of ``source``: a chunk file, a folder of chunks, or
    a folder that holds such folders at any depth. The run folder of
    ``vantri train`` is numbered as the README describes it: the self-play
    games of every generation (``records/gen-NNNN/``), then the evaluation
    games (``eval/gen-NNNN/OPPONENT/``); other folders in path order."""
    if not os.path.exists(source):
        raise RecordError(f"{source} does not exist")
    if not os.path.isdir(source):
        return [source]
    direct = chunk_paths(source)
    if direct:
        return direct
    found: list[tuple[tuple[Any, ...], list[str]]] = []
    for folder, subfolders, _ in os.walk(source):
        subfolders.sort()
        if folder != source:
            chunks = chunk_paths(folder)
            if chunks:
                found.append((_run_order(os.path.relpath(folder, source)), chunks))
    if not found:
        raise RecordError(f"no record chunks ({CHUNK_GLOB}) in {source} or the folders below it")
    return [path for _, chunks in sorted(found, key=lambda f: f[0]) for path in chunks]


# --- what sat where -----------------------------------------------------------


def _metrics(source: str) -> dict[int, dict[str, Any]]:
    """The run's metrics lines by generation (none outside a run folder; a
    damaged line is left out: it only names the networks)."""
    lines: dict[int, dict[str, Any]] = {}
    try:
        with open(os.path.join(source, "metrics.jsonl"), encoding="utf-8") as f:
            for line in f:
                try:
                    entry = json.loads(line)
                    lines[int(entry["generation"])] = entry
                except (ValueError, KeyError, TypeError):
                    continue
    except OSError:
        pass
    return lines


def _best_before(gen: int, metrics: dict[int, dict[str, Any]]) -> str:
    """The network that held the best seat while generation ``gen`` was
    evaluated: the best after the generation before it (generation 0, the
    initial network, before the first)."""
    if gen <= 1:
        return "gen-0000"
    before = metrics.get(gen - 1, {}).get("best")
    return f"gen-{before:04d}" if isinstance(before, int) else "the best network"


@dataclass
class Group:
    """The games of one folder of chunks, numbered ``first`` on."""

    folder: str  # relative to the source, "." for the source itself
    first: int
    count: int
    config: dict[str, Any]
    label: str
    #: For a match of one network against three copies of another: the
    #: candidate, its opponent, and how the candidate's seat follows from
    #: the game's number; None when one network played every seat.
    candidate: str | None = None
    opponent: str | None = None

    def to_dict(self) -> dict[str, Any]:
        seats = (f"{self.candidate} in seat game id % 4, {self.opponent} in the others" if self.candidate is not None
                 else f"{self.config.get('network') or 'one network'} on every seat")  # fmt: skip
        return {"folder": self.folder, "first": self.first, "count": self.count, "label": self.label, "seats": seats}


def _describe(folder: str, config: dict[str, Any], metrics: dict[int, dict[str, Any]]) -> tuple[str, str | None, str | None]:
    """A folder's label, and the candidate and opponent of a match."""
    parts = folder.split(os.sep)
    network = str(config.get("network", "") or "")
    gen = _generation(parts[1]) if len(parts) > 1 else None
    if parts[0] == "records" and gen is not None and len(parts) == 2:
        return f"self-play, generation {gen}" + (f" (played by {network})" if network else ""), None, None
    opponent = config.get("opponent")
    if opponent is not None and config.get("candidate_seat") == "game_id % 4":
        name = str(opponent).split()[0]
        match_gen = config.get("generation", gen)
        others = {"random": "random players", "heuristic": "heuristic", "best": None}.get(name, name)
        label = others if name == "random" else str(opponent)
        if others is None:
            others = _best_before(int(match_gen or 0), metrics)
            label = f"{others} (the best)"
        mode = f", {config['mode']}" if config.get("mode") else ""
        what = f"generation {match_gen}" if match_gen is not None else network
        return f"evaluation of {what} vs 3 {label}{mode}", network or "the candidate", others
    return (folder if folder != "." else "records") + (f" (played by {network})" if network else ""), None, None


def game_groups(records: Records, source: str) -> list[Group]:
    """The games of ``records`` (as ``find_chunks`` ordered them) by folder."""
    metrics = _metrics(source) if os.path.isdir(source) else {}
    groups: list[Group] = []
    start = 0
    chunk_of = records.game_chunk
    for i, path in enumerate(records.paths):
        count = int(np.count_nonzero(chunk_of == i))
        folder = os.path.relpath(os.path.dirname(path), source) if os.path.isdir(source) else "."
        config = records.configs[i]
        if groups and groups[-1].folder == folder:
            groups[-1].count += count
        else:
            label, candidate, opponent = _describe(folder, config, metrics)
            groups.append(Group(folder, start, count, config, label, candidate, opponent))
        start += count
    return groups


def seat_names(group: Group, game_id: int) -> list[str] | None:
    """Who sat on each seat of a match's game (None: one network played all)."""
    if group.candidate is None:
        return None
    seat = game_id % PLAYERS
    return [f"{group.candidate} (candidate)" if s == seat else str(group.opponent) for s in range(PLAYERS)]


# --- the page -----------------------------------------------------------------


def _share(x: float) -> float | None:
    return None if math.isnan(x) else round(float(x), 5)


def _placement(cells: list[int], dim: int) -> dict[str, Any]:
    """A complete piece as the move list shows it: its kind, orientation
    and the top-left corner of its bounding box (that orientation of that
    kind with its corner there covers exactly the piece's cells)."""
    squares = [divmod(t, dim) for t in cells]
    found = classify(squares)
    assert found is not None, "the tracker identified the piece"
    return {"kind": found[0], "orientation": found[1], "row": min(r for r, _ in squares), "column": min(c for _, c in squares)}


def game_data(records: Records, g: int, source: str, groups: list[Group] | None = None) -> dict[str, Any]:
    """Everything the page shows of game ``g``: per position (before each
    move, and the end) whose turn it is, scores and pieces left from the
    rules engine, the recorded search policy of the move played there and
    the search's root values where the record has them; the pieces as they
    were completed; the source's games by folder."""
    record = records.game(g)
    g %= len(records)
    tracker = Tracker(record.dim)
    positions = []
    pieces = []
    moves = [(int(p), int(t)) for p, t in record.moves]
    lo = int(records.game_offsets[g])
    root = records.root_values[lo : lo + len(moves)]
    for i, (player, tile) in enumerate(moves):
        facts = tracker.facts()
        del facts["kinds_left"]  # the page takes the hands from the pieces laid
        if facts["player"] != player:
            raise RecordError(f"game {g}: move {i} is by player {player}, but player {facts['player']} is to move")
        tiles, shares = record.policies[i]
        known = [(int(t), _share(s)) for t, s in zip(tiles, shares) if not math.isnan(s)]
        facts["policy"] = {"tiles": [t for t, _ in known], "shares": [s for _, s in known]} if known else None
        facts["value"] = [_share(v) for v in root[i]] if np.isfinite(root[i]).any() else None
        positions.append(facts)
        started = i - len(tracker.current)
        try:
            tracker.apply(tile)
        except ValueError as exc:
            raise RecordError(f"game {g}: move {i} does not replay: {exc}") from None
        if len(tracker.laid) > len(pieces):  # the move completed a piece
            cells = tracker.laid[-1][2]
            pieces.append({"player": player, "cells": sorted(cells), "first": started, "last": i, **_placement(cells, record.dim)})
    end = tracker.facts()
    del end["kinds_left"]
    end["policy"] = None
    end["value"] = None
    positions.append(end)
    chunk = records.paths[int(records.game_chunk[g])]
    groups = groups if groups is not None else game_groups(records, source)
    group = next(x for x in reversed(groups) if x.first <= g)
    values = [p.pop("value") for p in positions]
    return {
        "kind": "view",
        "dim": record.dim,
        "players": PLAYERS,
        "colours": list(PLAYER_COLOURS),
        "game": g,
        "games": len(records),
        "game_id": int(records.game_ids[g]),
        "source": os.path.basename(os.path.normpath(source)),
        "chunk": os.path.relpath(chunk, source) if os.path.isdir(source) else os.path.basename(chunk),
        "network": str(record.config.get("network", "")),
        "sims_per_move": record.config.get("sims_per_move"),
        "moves": moves,
        "positions": positions,
        "pieces": pieces,
        "shapes": [[list(sq) for sq in shape] for shape in SHAPES[:KINDS]],
        "recorded_payoff": [float(x) for x in record.payoff],
        # per position the search's root values, players 0 to 3 (None where
        # the record has none); None for a game without any
        "values": values if any(v is not None for v in values) else None,
        "seats": seat_names(group, int(records.game_ids[g])),
        "group": groups.index(group),
        "groups": [x.to_dict() for x in groups],
    }


class ViewSource:
    """The records under a source, loaded once, and the page of any game."""

    def __init__(self, source: str) -> None:
        self.source = source
        self.records = load_records(find_chunks(source))
        self.groups = game_groups(self.records, source)

    def __len__(self) -> int:
        return len(self.records)

    def index(self, game: int) -> int:
        """``game`` (negative: from the end) as an index; RecordError out of range."""
        if not -len(self) <= game < len(self):
            raise RecordError(f"game {game} out of range: the records hold {len(self)} games")
        return game % len(self)

    def page(self, game: int) -> str:
        data = game_data(self.records, self.index(game), self.source, self.groups)
        return render("view.html", data, f"vantri view: game {data['game']} of {data['source']}")

    def listing(self) -> str:
        """The games by folder, as text: one line per folder."""
        spans = [str(x.first) if x.count == 1 else f"{x.first}-{x.first + x.count - 1}" for x in self.groups]
        width = max(len(s) for s in spans)
        lines = []
        for span, group in zip(spans, self.groups):
            lines.append(f"{span:<{width}}  {group.folder}: {group.label}; {group.to_dict()['seats']}")
        return "\n".join(lines)


def view_page(source: str, game: int = 0) -> str:
    """The page of game ``game`` (negative: from the end) of the records
    under ``source``. Raises RecordError (also for a game out of range)."""
    return view_game(source, game)[0]


def view_game(source: str, game: int = 0) -> tuple[str, int]:
    """The page and the index of the game it shows."""
    view = ViewSource(source)
    return view.page(game), view.index(game)


_GAME_PATH = re.compile(r"/game/(\d{1,9})")


def serve_page(page: str, port: int = 0, game_page: Callable[[int], str] | None = None) -> LoopbackServer:
    """A server (not yet serving; call ``serve_forever``) that answers GET /
    with ``page`` on 127.0.0.1, and with ``game_page`` GET /game/N with the
    page of game N (the path is matched as a number, never opened)."""

    class Handler(PageHandler):
        routes = {"/": ("text/html; charset=utf-8", page.encode("utf-8"))}
        csp = page_policy("view.html", served=True)

        def get_route(self, path: str) -> tuple[str, bytes] | None:
            m = _GAME_PATH.fullmatch(path)
            if m is None or game_page is None:
                return self.routes.get(path)
            try:
                return "text/html; charset=utf-8", game_page(int(m.group(1))).encode("utf-8")
            except RecordError:
                return None

    return LoopbackServer(port, Handler)


def serve_until_interrupted(server: LoopbackServer) -> int:
    """Serves until Ctrl-C (or SIGTERM), then closes the socket."""

    def stop(signum: int, frame: Any) -> None:
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGTERM, stop)
    print(f"serving on {server.url} (Ctrl-C to stop)", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(signal.SIGTERM, previous)
        server.server_close()
    return 0
