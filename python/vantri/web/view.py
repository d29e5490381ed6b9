"""One recorded game as a page to step through in a browser (the page of
``vantri view``). The page is a single HTML file with its script, style and
data inlined (no network access), written to disk or served on 127.0.0.1."""

from __future__ import annotations

import math
import os
import signal
from typing import Any

from vantri.config import PLAYERS
from vantri.records import CHUNK_GLOB, RecordError, Records, chunk_paths, load_records
from vantri.web.page import PLAYER_COLOURS, LoopbackServer, PageHandler, Tracker, page_policy, render


def find_chunks(source: str) -> list[str]:
    """The record chunks of ``source``: a chunk file, a folder of chunks, or
    a folder that holds such folders at any depth (the run folder of
    ``vantri train``: ``records/gen-NNNN/``, evaluation games beside them),
    in sorted path order."""
    if not os.path.exists(source):
        raise RecordError(f"{source} does not exist")
    if not os.path.isdir(source):
        return [source]
    direct = chunk_paths(source)
    if direct:
        return direct
    found: list[str] = []
    for folder, subfolders, _ in os.walk(source):
        subfolders.sort()
        if folder != source:
            found.extend(chunk_paths(folder))
    if not found:
        raise RecordError(f"no record chunks ({CHUNK_GLOB}) in {source} or the folders below it")
    return sorted(found)


def _share(x: float) -> float | None:
    return None if math.isnan(x) else round(float(x), 5)


def game_data(records: Records, g: int, source: str) -> dict[str, Any]:
    """Everything the page shows of game ``g``: per position (before each
    move, and the end) whose turn it is, scores and pieces left from the
    rules engine, and the recorded search policy of the move played there.
    The records hold visit shares only; the page shows no values."""
    record = records.game(g)
    g %= len(records)
    tracker = Tracker(record.dim)
    positions = []
    moves = [(int(p), int(t)) for p, t in record.moves]
    for i, (player, tile) in enumerate(moves):
        facts = tracker.facts()
        if facts["player"] != player:
            raise RecordError(f"game {g}: move {i} is by player {player}, but player {facts['player']} is to move")
        tiles, shares = record.policies[i]
        known = [(int(t), _share(s)) for t, s in zip(tiles, shares) if not math.isnan(s)]
        facts["policy"] = {"tiles": [t for t, _ in known], "shares": [s for _, s in known]} if known else None
        positions.append(facts)
        try:
            tracker.apply(tile)
        except ValueError as exc:
            raise RecordError(f"game {g}: move {i} does not replay: {exc}") from None
    end = tracker.facts()
    end["policy"] = None
    positions.append(end)
    chunk = records.paths[int(records.game_chunk[g])]
    return {
        "kind": "view",
        "dim": record.dim,
        "players": PLAYERS,
        "colours": list(PLAYER_COLOURS),
        "game": g,
        "games": len(records),
        "source": os.path.basename(os.path.normpath(source)),
        "chunk": os.path.relpath(chunk, source) if os.path.isdir(source) else os.path.basename(chunk),
        "network": str(record.config.get("network", "")),
        "sims_per_move": record.config.get("sims_per_move"),
        "moves": moves,
        "positions": positions,
        "recorded_payoff": [float(x) for x in record.payoff],
        "values": None,  # the record format keeps no value estimates
    }


def view_page(source: str, game: int = 0) -> str:
    """The page of game ``game`` (negative: from the end) of the records
    under ``source``. Raises RecordError (also for a game out of range)."""
    return view_game(source, game)[0]


def view_game(source: str, game: int = 0) -> tuple[str, int]:
    """The page and the index of the game it shows."""
    records = load_records(find_chunks(source))
    if not -len(records) <= game < len(records):
        raise RecordError(f"game {game} out of range: the records hold {len(records)} games")
    data = game_data(records, game, source)
    return render("view.html", data, f"vantri view: game {data['game']} of {data['source']}"), data["game"]


def serve_page(page: str, port: int = 0) -> LoopbackServer:
    """A server (not yet serving; call ``serve_forever``) that answers GET /
    with ``page`` on 127.0.0.1."""

    class Handler(PageHandler):
        routes = {"/": ("text/html; charset=utf-8", page.encode("utf-8"))}
        csp = page_policy("view.html", served=True)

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
