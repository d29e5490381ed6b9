"""Games between different networks, for the training loop's evaluation.

Two ways to play them:

* ``greedy_arena``: every seat plays the argmax of its network's policy over
  the legal cells (no search), or a uniformly random legal cell for a seat
  given ``None``. Played here with the rules engine, the networks' rows of
  all games batched per network. The first ``opening_moves`` cells of every
  game are drawn at random for every seat alike, so that greedy games are not
  all the same game.
* ``search_arena``: every seat searches with its own network and its own
  tree, on the engine's ``ArenaBatch`` (each position it hands out says
  which network must evaluate it). Games are kept distinct by the search's
  root noise and its sampled opening moves (the configuration's
  ``dirichlet_alpha``/``exploration_fraction`` and ``sample_moves``), and
  with ``openings`` by random cells before the search begins: a search
  whose move is no sample (Gumbel's argmax without its draw) otherwise
  plays a few distinct games over and over.

Each match's games are watched as ``run_games`` reports them
(``vantri.selfplay.games.MatchGames``): each finished game's share and seat kept for the result,
handed on (as the module's tuple to ``on_game``, as the packed row the
engine produced to ``on_row``) and told to a sequential test (``decide``),
whose decision stops the games under way at once.

The evaluated network is network 0 and its seat is rotated over the games
(``rotated_seats``): with a multiple of four games every seat holds it
equally often, so the share an equal player gets in the same seats is exactly
0.25 whatever advantage the first seat has. The per-seat shares are reported
as well, so that a seat effect stays visible.
"""


from __future__ import annotations

from typing import Any, Callable, Sequence

import numpy as np

import vantri
from vantri.config import PLAYERS
from vantri.engine.batch import game_config_of, prefix_tiles
from vantri.engine.batch import rotated_seats  # the seats of the arena's games; callers take it from here
from vantri.errors import input_encoding
from vantri.selfplay.executor import GreedyArena, SearchArena, seat_table
from vantri.selfplay.games import MatchGames, games_of, make_executor, run_games, stop_order
from vantri.selfplay.summary import ArenaResult  # the arena's results; callers take it from here

Network = Callable[[np.ndarray], tuple[Any, Any]]


class ArenaError(RuntimeError):
    """The arena's games could not go on (a network that kept failing)."""


def round_games(games: int) -> int:
    """The number of games rounded up to a multiple of four (each seat the
    same number of times)."""
    return max(PLAYERS, -(-games // PLAYERS) * PLAYERS)


def _play_arena(
    mode: str,
    executor: Any,
    networks: Sequence[Network | None],
    play: Any,
    games: int,
    seed: int,
    order: Callable[[], str | None],
    on_game: Callable[[int, tuple[Any, Any, Any]], None] | None,
    numbers: Sequence[int] | None = None,
    decide: Callable[[int, float | None], bool] | None = None,
    on_row: Callable[[int, dict[str, Any]], None] | None = None,
) -> ArenaResult:
    """The arena's games through ``run_games`` (``numbers``, by default 0 ..
    games-1): network 0's share per game, in game order; ``on_game(k,
    (moves, policies, payoff))`` as each ends, in the calling thread, and
    ``on_row(k, row)`` the game as the engine packed it (every record
    column, the forced and root-value ones included: what a record writer
    takes); ``order()`` asked between messages (None goes on, "drain" lets the games
    under way finish, "now" stops them); ``decide(k, share)`` told each
    game's share as it ends (None for a failed game), stops the games at
    once when it returns True."""
    watch = MatchGames(order, on_game, decide, on_row)
    block = games_of(play, games, seed=seed) if numbers is None else games_of(play, numbers=numbers, seed=seed)
    summary = run_games(executor, list(networks), block, None, watch.stop, None, watch, tick_seconds=0.1)
    if summary.server_error is not None:
        raise ArenaError(summary.server_error)
    result = ArenaResult(mode, failed=summary.failed, failed_numbers=sorted(watch.failed))
    for n, share, seat in sorted(watch.ended):
        result.shares.append(share)
        result.seats.append(seat)
        result.numbers.append(n)
    return result


def greedy_arena(
    networks: Sequence[Network | None],
    seats: Callable[[int], Sequence[int]] | Sequence[Sequence[int]],
    games: int,
    dim: int,
    rng: np.random.Generator,
    opening_moves: int = 4,
    stop: Callable[[], bool] | None = None,
    on_game: Callable[[int, tuple[Any, Any, Any]], None] | None = None,
    numbers: Sequence[int] | None = None,
    decide: Callable[[int, float | None], bool] | None = None,
    on_row: Callable[[int, dict[str, Any]], None] | None = None,
) -> ArenaResult:
    """Plays ``games`` greedy games at once (``vantri.engine.greedy``), seat
    s of game k played by ``networks[seats(k)[s]]``, game k's random cells
    drawn from a seed that ``rng`` gives the match. Returns network 0's
    share per game. ``stop()`` returning True ends the games early (the
    finished ones are kept). ``on_game(k, record)`` sees each game as it
    ends (``on_row(k, row)`` as the engine packed it). ``numbers`` plays only those of the ``games`` (the same games as in
    the whole match, if ``rng`` gives the same seed); ``decide`` as in
    ``search_arena``. The positions are in the latest input encoding any
    of the networks takes (each reads the planes of its own)."""
    encoding = max([input_encoding(n) for n in networks if n is not None], default=1)
    play = GreedyArena(dim, seat_table(seats, games), opening_moves, encoding)
    seed = int(rng.integers(2**63))
    order = stop_order(stop)
    slots = max(1, games if numbers is None else len(numbers))
    return _play_arena("greedy", make_executor("threads", lanes=1, slots=slots), networks, play, games, seed, order, on_game, numbers, decide,
                       on_row)  # fmt: skip


def arena_available() -> bool:
    """True when the engine can search with a network per seat."""
    return hasattr(vantri, "ArenaBatch")


def _arena_starts(starts: Sequence[Any] | None, games: int, config: Any) -> tuple[tuple[int, ...], ...]:
    if starts is None:
        return ()
    starts = list(starts)
    if len(starts) != games:
        raise ValueError(f"starts must hold one move list per game ({games}), got {len(starts)}")
    dim = game_config_of(config).dim
    out = []
    for k, moves in enumerate(starts):
        try:
            out.append(tuple(prefix_tiles(() if moves is None else moves, dim)[0]))
        except (TypeError, ValueError) as e:
            raise type(e)(f"start of game {k}: {e}") from None
    return tuple(out)


def random_openings(dim: int, games: int, cells: int, seed: int) -> list[tuple[int, ...]]:
    """For each game k of a match, ``cells`` cells laid at random by whoever
    is to move (fewer when the game ends first), each drawn from the legal
    ones by a generator seeded by (``seed``, k): game k opens the same way
    whichever players sit at the table and whichever other games are
    played beside it."""
    out = []
    for k in range(games):
        rng = np.random.default_rng([seed, k])
        game = vantri.Game(dim)
        for _ in range(cells):
            if game.is_terminal():
                break
            legal = game.legal_tiles()
            game.apply(int(legal[int(rng.integers(len(legal)))]))
        out.append(tuple(t for _, t in game.history))
    return out


def search_arena(
    config: Any,
    networks: Sequence[Network],
    seats: Callable[[int], Sequence[int]] | Sequence[Sequence[int]],
    games: int,
    parallel: int,
    threads: int,
    seed: int,
    stop: Callable[[], bool] | None = None,
    batch_class: Any = None,
    lanes: int = 1,
    on_game: Callable[[int, tuple[Any, Any, Any]], None] | None = None,
    order: Callable[[], str | None] | None = None,
    executor: Any = None,
    numbers: Sequence[int] | None = None,
    decide: Callable[[int, float | None], bool] | None = None,
    on_row: Callable[[int, dict[str, Any]], None] | None = None,
    starts: Sequence[Any] | None = None,
    openings: int = 0,
) -> ArenaResult:
    """Plays ``games`` games with tree search on every seat, each seat with
    its own network and tree. Returns network 0's share per game. The games
    are split over ``lanes`` engines driven side by side (the threads
    executor), each with ``threads`` search threads and its share of
    ``parallel``; game k depends on the seed and k alone, not on the lanes
    or the threads. ``on_game(k, (moves, policies, payoff))`` sees each game
    as it ends, in the calling thread (``on_row(k, row)`` as the engine
    packed it, every record column kept). ``order`` stands in for ``stop``
    where the caller also wants "drain": the games under way finish, no
    more start. ``batch_class`` stands in for the engine's ``ArenaBatch``.
    ``executor`` plays the games instead of the lanes (the engine
    processes of ``vantri.selfplay.executors.processes``, given networks
    by name or as objects that pickle). ``numbers`` plays only those of the
    ``games`` (each as it is in the whole match: a match can be played in
    waves). ``decide(k, share)`` is told each game's share as it ends (None
    for a failed game) and stops the games under way when it returns True
    (a sequential test's callback). ``starts`` (one move list per game,
    tiles or (player, tile) pairs, indexed by game number) begins game k
    after ``starts[k]``, played without search (ValueError naming the game
    and the first illegal move); its record keeps those moves, not
    searched (``full_search`` 0: no policy target). ``openings`` (without
    ``starts``) starts every game from ``random_openings`` of that many
    cells, drawn from the seed."""
    if openings and starts is None:
        starts = random_openings(game_config_of(config).dim, games, openings, seed)
    play = SearchArena(config, seat_table(seats, games), _arena_starts(starts, games, config))
    if order is None:
        order = stop_order(stop)
    if executor is None:
        lanes = max(1, min(lanes, games if numbers is None else len(numbers)))
        executor = make_executor("threads", lanes=lanes, slots=max(1, parallel // lanes), search_threads=threads, arena_batch=batch_class)
    return _play_arena("search", executor, networks, play, games, seed, order, on_game, numbers, decide, on_row)
