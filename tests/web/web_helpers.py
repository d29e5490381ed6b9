"""Helpers of the page tests: the browser's console, waiting for the page,
recorded games made by the batched engine, the board from the rules engine."""

import numpy as np


def console_errors(driver):
    """What the page logged as errors (and, as a side effect, clears the log)."""
    return [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]


def wait_until(driver, script, timeout=60):
    """Waits for the page's script expression to be true (in the page, not by
    polling a guessed time); returns its value."""
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, timeout, poll_frequency=0.02).until(lambda d: d.execute_script(f"return {script}"))


def play_games(folder, dim, games, seed, network_name="heuristic", meta=None, alter=None):
    """Self-play games of the heuristic network on the batched engine,
    written as record chunks into ``folder``; ``meta``: more of the chunks'
    configuration, ``alter``: called with each game's packed arrays before
    they are written."""
    from vantri import SelfPlayBatch
    from vantri.config import GameConfig
    from vantri.nets.networks import HeuristicNetwork
    from vantri.records import ChunkWriter

    net = HeuristicNetwork(dim)
    batch = SelfPlayBatch(GameConfig(dim=dim, sims_per_move=8), games=games, total=games, threads=1, seed=seed)
    config = {"dim": dim, "sims_per_move": 8, "network": network_name, **(meta or {})}
    with ChunkWriter(folder, config, games_per_chunk=games) as writer:
        k = 0
        while not batch.done:
            policy, value = net(batch.positions())
            batch.evaluate(policy, value)
            for _, game in batch.finished_games():
                if alter is not None:
                    alter(game)
                writer.add(k, game)
                k += 1
    assert k == games
    return folder


def owners_after(moves, dim):
    """The board after ``moves`` from the rules engine: owner per cell, -1 empty."""
    from vantri import Game

    game = Game.from_moves(np.asarray(moves, dtype=np.int64).reshape(-1, 2), dim=dim)
    planes = game.planes()
    owners = np.full(dim * dim, -1)
    for k in range(4):
        owners[planes[k].reshape(-1)] = (game.player + k) % 4
    return owners.tolist(), game
