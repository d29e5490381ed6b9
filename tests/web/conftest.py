"""Fixtures of the page tests: one headless Chromium per module driven
through selenium, and recorded games laid out like a training run."""

import os
import shutil

import pytest
from web_helpers import play_games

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
    # The browser is not ours to check: under the sanitizer runs the
    # runtimes preloaded into this interpreter must not reach it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver_path = CHROMEDRIVER if os.path.exists(CHROMEDRIVER) else shutil.which("chromedriver")
    driver = webdriver.Chrome(service=Service(driver_path, env=env), options=options)
    driver.set_page_load_timeout(60)
    try:
        yield driver
    finally:
        driver.quit()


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


@pytest.fixture(scope="session")
def training_run(tmp_path_factory):
    """A run folder as vantri train leaves it: two generations' self-play
    records, their evaluation matches (the candidate in seat game id % 4),
    and the metrics that say generation 1 was promoted, generation 2 not."""
    import json

    root = tmp_path_factory.mktemp("training")

    def match(gen, opponent, games, seed):
        name = opponent.split()[0]
        meta = {"opponent": opponent, "mode": "search", "generation": gen, "candidate_seat": "game_id % 4"}
        play_games(root / "eval" / f"gen-{gen:04d}" / name, dim=6, games=games, seed=seed, network_name=f"gen-{gen:04d}", meta=meta)

    play_games(root / "records" / "gen-0001", dim=6, games=2, seed=11)
    play_games(root / "records" / "gen-0002", dim=6, games=1, seed=12, network_name="gen-0001")
    match(1, "heuristic (the best)", 1, 13)
    match(2, "random", 1, 14)
    match(2, "heuristic", 1, 15)
    match(2, "best", 3, 16)
    lines = [{"generation": 1, "promoted": True, "best": 1}, {"generation": 2, "promoted": False, "best": 1}]
    (root / "metrics.jsonl").write_text("".join(json.dumps(m) + "\n" for m in lines))
    return root
