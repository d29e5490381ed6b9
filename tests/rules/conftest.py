import random
from collections.abc import Callable

import pytest
import vantri


def play_random(dim: int, seed: int, moves: int | None = None) -> vantri.Game:
    """A game of uniformly random legal tiles: `moves` of them, or to the end."""
    rng = random.Random(seed)
    game = vantri.Game(dim)
    while not game.is_terminal() and (moves is None or len(game.history) < moves):
        game.apply(rng.choice(game.legal_tiles()))
    return game


@pytest.fixture
def random_game() -> Callable[..., vantri.Game]:
    return play_random
