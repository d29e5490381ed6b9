"""The game rules: positions, legal tiles, moves, scores and network encodings."""

from collections.abc import Iterable, Sequence
from typing import Any, Final, SupportsIndex, final

import numpy as np
import numpy.typing as npt

MIN_DIM: Final[int]
"""The smallest board side the rules accept (4)."""
MAX_DIM: Final[int]
"""The largest board side the rules accept (20)."""
CHANNELS: Final[int]
"""Planes of a position as the module sends it (5): one per seat from the player to move, then the legal tiles."""
ENCODING_VERSION: Final[int]
"""The version of the module's encoding (1)."""
ENGINE_CHANNELS: Final[int]
"""Planes of the batched engine's default encoding, the networks' input (Game.planes, replay, the engine's rows;
5, the module's planes)."""
ENGINE_ENCODING_VERSION: Final[int]
"""The version of the engine's default encoding (1); a network records the one it was trained on."""
ENGINE_ENCODINGS: Final[dict[int, int]]
"""Every encoding of the batched engine, version: planes. Each is the one before it with planes added after its own,
so that a network of an earlier version reads the first planes of a later one's rows. 1: the module's planes;
2: also the pieces each player has laid (ENGINE_HAND_PLANE)."""
ENGINE_LEGAL_PLANE: Final[int]
"""The plane of the engine's encodings that holds the legal tiles of the player to move."""
ENGINE_HAND_PLANE: Final[int]
"""The first of encoding 2's two planes of the pieces laid: bit 21 * s + k (seat s from the player to move, piece
kind k) at cell (21 * s + k) % 42, row-major, of plane ENGINE_HAND_PLANE + (21 * s + k) // 42."""
ENGINE_HAND_PLANE_BITS: Final[int]
"""The bits of pieces laid on each of encoding 2's two hand planes, its first cells (42: two seats' 21 kinds)."""
ENGINE_HAND_MIN_DIM: Final[int]
"""The smallest side encoding 2 is played on (7)."""

_Moves = Iterable[Sequence[SupportsIndex]] | npt.NDArray[np.integer[Any]]
"""A recorded game: (player, tile) pairs, or an integer array of two columns."""

@final
class Game:
    """A position of the four-player game on a board of side dim (4 to 20),
    player 0 to move. A move is one tile, row * dim + column; a piece is laid
    over consecutive moves of the same player."""

    def __new__(cls, dim: SupportsIndex = 20) -> Game: ...
    @classmethod
    def from_moves(cls, moves: _Moves, dim: SupportsIndex = 20) -> Game:
        """The game after playing a record from the start; the first move whose
        player is not to move or whose tile is not legal raises ValueError
        naming its index."""
    @property
    def dim(self) -> int:
        """The side of the board."""
    @property
    def player(self) -> int:
        """The player to move, 0 to 3."""
    @property
    def history(self) -> list[tuple[int, int]]:
        """The moves played so far, as a new list of (player, tile) pairs."""
    @property
    def finished(self) -> tuple[bool, bool, bool, bool]:
        """Four flags by player: set once the turn reached the player with no
        valid placement."""
    def is_terminal(self) -> bool:
        """True when all four players are finished."""
    def legal_tiles(self) -> list[int]:
        """The tiles the player to move may claim now, ascending."""
    def placements(self) -> list[tuple[int, int, tuple[int, ...]]]:
        """Every placement still open to the player to move, sorted: (kind,
        orientation, cells), orientation an index into piece_table()[kind],
        cells ascending. At the start of a turn every valid placement; while
        a piece is being laid, those containing the cells laid."""
    def apply(self, tile: SupportsIndex, /) -> None:
        """Claims tile for the player to move. A tile that is not legal raises
        ValueError('Invalid move - Player {player}, Tile {tile}') and leaves the
        game unchanged."""
    def payoff(self) -> list[float]:
        """Win shares by player: 1 split equally among the best scores, 0.0 for
        the others."""
    def scores(self) -> list[int]:
        """Scores by player: squares laid minus 89, plus 15 for laying all 21
        pieces and 5 more when the last of them was the single square."""
    def copy(self) -> Game:
        """An independent copy of the game."""
    def __copy__(self) -> Game: ...
    def __deepcopy__(self, memo: object, /) -> Game: ...
    def __reduce__(self) -> tuple[Any, tuple[list[tuple[int, int]], int]]: ...
    def state(self, channels_last: bool = False) -> list[list[list[bool]]]:
        """The position as the module sends it to the network: 5 x dim x dim
        nested lists of bools (element [k][row][col]), or dim x dim x 5 when
        channels_last (the module's encoding, CHANNELS planes)."""
    def planes(self, channels_last: bool = False, encoding: SupportsIndex = 1) -> npt.NDArray[np.bool_]:
        """The network's input in the engine's encoding ``encoding`` (planes
        ENGINE_ENCODINGS[encoding]; version 1 the planes of state()) as a
        numpy bool array of shape (planes, dim, dim), or (dim, dim, planes)
        when channels_last."""
    def board_text(self) -> str:
        """The board as coloured squares, one line per row, each ending in a
        line feed."""

def replay(moves: _Moves, dim: SupportsIndex = 20, channels_last: bool = False,
           encoding: SupportsIndex = 1) -> npt.NDArray[np.bool_]:
    """The network inputs of every position of a recorded game: a numpy bool
    array of shape (len(moves), planes, dim, dim), or (len(moves), dim, dim,
    planes) when channels_last, entry i Game.planes(encoding=encoding) of the
    position before move i."""

def piece_table() -> tuple[tuple[tuple[str, ...], ...], ...]:
    """The 21 piece kinds, kind 0 to 20: for each a tuple of its distinct
    orientations, the base orientation first, then in the rules library's
    order. An orientation is a tuple of rows, top to bottom, '#' a square and
    '.' an empty position of its bounding box."""
