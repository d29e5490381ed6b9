"""The games of an arena match as ``run_games`` reports them: each finished
game's share and seat kept for the result, handed on (as the module's
tuple to ``on_game``, as the packed row the engine produced to ``on_row``),
and told to a sequential test (``decide``), whose decision stops the games
under way at once; the caller's stop asked between messages."""

from __future__ import annotations

import math
from typing import Any, Callable

from vantri.records import unpack_game
from vantri.selfplay.executor import GameDone, GameFailed
from vantri.selfplay.stop import StopRequest

Order = Callable[[], "str | None"]


def stop_order(stop: Callable[[], bool] | None) -> Order:
    """An ``order`` from a plain ``stop()``: True stops the games at once."""
    if stop is None:
        return lambda: None
    return lambda: "now" if stop() else None


class MatchGames:
    """The progress handler of one ``run_games`` call of a match (see the
    module): ``order()`` asked between messages (None goes on, "drain" lets
    the games under way finish, "now" stops them)."""

    def __init__(self, order: Order, on_game: Callable[[int, Any], None] | None = None,
                 decide: Callable[[int, float | None], bool] | None = None,
                 on_row: Callable[[int, dict[str, Any]], None] | None = None) -> None:  # fmt: skip
        self.order = order
        self.on_game = on_game
        self.decide = decide
        self.on_row = on_row
        self.stop = StopRequest(grace=math.inf)
        #: (game, share, seat) of each finished game, in the order they ended
        self.ended: list[tuple[int, float, int]] = []
        self.failed: list[int] = []

    def __call__(self, summary: Any, message: Any) -> None:
        if isinstance(message, GameDone):
            self.ended.append((message.game, message.share, int(message.seat)))
            if self.on_game is not None:
                self.on_game(message.game, unpack_game(message.row))
            if self.on_row is not None:
                self.on_row(message.game, message.row)
            if self.decide is not None and self.decide(message.game, message.share):
                self.stop.now()
        elif isinstance(message, GameFailed):
            self.failed.append(message.game)
            if self.decide is not None and self.decide(message.game, None):
                self.stop.now()
        o = self.order()
        if o == "now":
            self.stop.now()
        elif o == "drain" and not self.stop.requested:
            self.stop.request()
