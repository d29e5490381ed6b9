"""Shared pieces of the page tests: recorded games made by the batched
engine, and one headless Chromium per module driven through selenium."""

import os
import shutil

import numpy as np
import pytest

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def _browser_missing():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed (pip install .[test])"
    for path in (CHROMIUM, CHROMEDRIVER):
        if not (os.path.exists(path) or shutil.which(os.path.basename(path))):
            return f"{os.path.basename(path)} is not installed (apt-get install chromium chromium-driver)"
    return None


@pytest.fixture(scope="module")
def browser():
    missing = _browser_missing()
    if missing is not None:
        if os.environ.get("CI") == "true":
            pytest.fail(f"the browser tests must run on CI: {missing}")
        pytest.skip(missing)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1100,800"):
        options.add_argument(arg)
    options.binary_location = CHROMIUM if os.path.exists(CHROMIUM) else shutil.which("chromium")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER if os.path.exists(CHROMEDRIVER) else shutil.which("chromedriver")), options=options)
    driver.set_page_load_timeout(60)
    try:
        yield driver
    finally:
        driver.quit()


def console_errors(driver):
    """What the page logged as errors (and, as a side effect, clears the log)."""
    return [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]


def wait_until(driver, script, timeout=60):
    """Waits for the page's script expression to be true (in the page, not by
    polling a guessed time); returns its value."""
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, timeout, poll_frequency=0.02).until(lambda d: d.execute_script(f"return {script}"))


def play_games(folder, dim, games, seed, network_name="heuristic"):
    """Self-play games of the heuristic network on the batched engine,
    written as record chunks into ``folder``."""
    from vantri import SelfPlayBatch
    from vantri.config import GameConfig
    from vantri.networks import HeuristicNetwork
    from vantri.records import ChunkWriter, pack_game

    net = HeuristicNetwork(dim)
    batch = SelfPlayBatch(GameConfig(dim=dim, sims_per_move=8), games=games, total=games, threads=1, seed=seed)
    with ChunkWriter(folder, {"dim": dim, "sims_per_move": 8, "network": network_name}, games_per_chunk=games) as writer:
        k = 0
        while not batch.done:
            policy, value = net(batch.positions())
            batch.evaluate(policy, value)
            for record in batch.finished():
                writer.add(k, pack_game((0, record)))
                k += 1
    assert k == games
    return folder


@pytest.fixture(scope="session")
def run_folder(tmp_path_factory):
    """A folder laid out like a training run: two generations of self-play
    records and evaluation games below one of them."""
    root = tmp_path_factory.mktemp("run")
    play_games(root / "records" / "gen-0001", dim=7, games=2, seed=1)
    play_games(root / "records" / "gen-0002", dim=9, games=1, seed=2)
    play_games(root / "records" / "gen-0002" / "eval", dim=7, games=1, seed=3)
    (root / "config.toml").write_text("# a run\n")
    return root


def owners_after(moves, dim):
    """The board after ``moves`` from the rules engine: owner per cell, -1 empty."""
    from vantri import Game

    game = Game.from_moves(np.asarray(moves, dtype=np.int64).reshape(-1, 2), dim=dim)
    planes = game.planes()
    owners = np.full(dim * dim, -1)
    for k in range(4):
        owners[planes[k].reshape(-1)] = (game.player + k) % 4
    return owners.tolist(), game
