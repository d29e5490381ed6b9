"""Drawing a recorded game's board as a PNG or SVG picture (matplotlib with
the Agg canvas, so no display is needed)."""

from __future__ import annotations

import os
from typing import Sequence

import numpy as np

from vantri import Game
from vantri.config import PLAYERS

#: Players 0 to 3, as the engine's own board printout colours them.
PLAYER_COLOURS = ("#d62728", "#1f5fbf", "#f2c300", "#2ca02c")
EMPTY_COLOUR = "#ffffff"
#: What a score is, so that the negative ones read right.
SCORE_NOTE = ("score: squares laid - 89, so the squares still in hand count against it (-89 with none laid);\n"
              "15 for laying all 21 pieces, 20 when the last of them was the single square")


def owners_after(moves: np.ndarray | Sequence[tuple[int, int]], dim: int) -> tuple[np.ndarray, "object"]:
    """The owner of every cell (-1 empty, else the player) after playing
    ``moves`` with the rules engine, which checks that each one is legal;
    and the game itself."""
    game = Game.from_moves(np.asarray(moves, dtype=np.int64).reshape(-1, 2), dim=dim)
    planes = game.planes()  # channel k belongs to the player k seats after the one to move
    owners = np.full((dim, dim), -1, np.int8)
    for k in range(PLAYERS):
        owners[planes[k]] = (game.player + k) % PLAYERS
    return owners, game


def draw_board(
    moves: np.ndarray | Sequence[tuple[int, int]],
    dim: int,
    path: str | os.PathLike[str],
    title: str | None = None,
) -> None:
    """Draws the position after ``moves``. Same-colour pieces never share an
    edge under the rules, so a thick line between cells of different owners
    outlines every piece. The last cell laid is marked with a dot."""
    # matplotlib takes about a second to import: every command would pay
    # for it at start-up, and only the drawing ones need it.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.collections import LineCollection
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch, Rectangle

    owners, game = owners_after(moves, dim)
    moves = np.asarray(moves).reshape(-1, 2)
    fig = Figure(figsize=(6.4, 7.0), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    for r in range(dim):
        for c in range(dim):
            o = owners[r, c]
            ax.add_patch(Rectangle((c, r), 1, 1, facecolor=EMPTY_COLOUR if o < 0 else PLAYER_COLOURS[o], edgecolor="#d0d0d0", linewidth=0.5))
    # Piece outlines: every edge between two cells of different owners (or
    # an owned cell and the border).
    segments = []
    for r in range(dim):
        for c in range(dim):
            o = owners[r, c]
            if o < 0:
                continue
            if r == 0 or owners[r - 1, c] != o:
                segments.append(((c, r), (c + 1, r)))
            if r == dim - 1 or owners[r + 1, c] != o:
                segments.append(((c, r + 1), (c + 1, r + 1)))
            if c == 0 or owners[r, c - 1] != o:
                segments.append(((c, r), (c, r + 1)))
            if c == dim - 1 or owners[r, c + 1] != o:
                segments.append(((c + 1, r), (c + 1, r + 1)))
    ax.add_collection(LineCollection(segments, colors="#202020", linewidths=1.6))
    if len(moves):
        tile = int(moves[-1, 1])
        ax.plot(tile % dim + 0.5, tile // dim + 0.5, "o", color="black", markersize=4)
    ax.set_xlim(0, dim)
    ax.set_ylim(dim, 0)  # row 0 at the top, as the engine prints it
    ax.set_aspect("equal")
    ax.set_xticks([])
    ax.set_yticks([])
    labels = player_labels(game)
    handles = [Patch(facecolor=PLAYER_COLOURS[p], edgecolor="#202020", label=labels[p]) for p in range(PLAYERS)]
    if len(moves):
        handles.append(Line2D([], [], marker="o", color="black", markersize=4, linestyle="", label="the last cell laid"))
    ax.legend(
        handles=handles,
        loc="upper center",
        bbox_to_anchor=(0.5, -0.01),
        ncol=2,
        fontsize=8,
        frameon=False,
        title=SCORE_NOTE,
        title_fontsize=7,
    )
    state = "game over" if game.is_terminal() else f"player {game.player} to move"
    ax.set_title(title or f"{len(moves)} moves, {state}", fontsize=10)
    fig.tight_layout()
    fig.savefig(os.fspath(path), bbox_inches="tight", pad_inches=0.15)  # the legend below the board in full


def player_labels(game: "object") -> list[str]:
    """The legend of each player: the score, and the win share once the game
    is over (before that the rules' payoff is only who leads, not a result)."""
    scores = game.scores()  # type: ignore[attr-defined]
    if not game.is_terminal():  # type: ignore[attr-defined]
        return [f"player {p}: score {scores[p]} so far" for p in range(PLAYERS)]
    payoff = game.payoff()  # type: ignore[attr-defined]
    return [f"player {p}: score {scores[p]}, win {payoff[p]:.2f}" for p in range(PLAYERS)]
