"""The training loop's pieces that need no torch: its configuration, the
replay window, the validation split, promotion, the arenas' seats and the
metrics file's recovery."""

import importlib.util
import json
import os
import subprocess
import sys
import tomllib

import numpy as np
import pytest

from vantri import train as training
from vantri.nets.networks import HeuristicNetwork, UniformNetwork
from vantri.records import pack_game
from vantri.eval.arena import ArenaResult, greedy_arena, rotated_seats, round_games, search_arena
from vantri.selfplay.executor import Block
from vantri.selfplay.games import split


@pytest.mark.parametrize("preset", ["small", "full"])
def test_config_toml_round_trips_with_a_comment_per_option(preset):
    config = training.default_config(preset)
    text = training.to_toml(config)
    assert tomllib.loads(text) == config
    options = sum(len(v) for v in config.values())
    assert text.count("\n# ") >= options  # one comment line per option
    assert training.resolve_config(preset) == config


def test_presets_differ_where_they_should():
    small, full = training.default_config("small"), training.default_config("full")
    assert small["game"]["dim"] < 12 and full["game"]["dim"] == 20


@pytest.mark.parametrize(
    "override, message",
    [
        ("train.nosuch=1", "unknown option train.nosuch"),
        ("nosuch.steps=1", "unknown section"),
        ("train.steps=-3", "non-negative integer"),
        ("train.steps=1.5", "non-negative integer"),
        ("train.optimizer=rmsprop", "must be one of"),
        ("game.dim=30", "board side"),
        ("train.validation_share=1.0", "validation_share"),
        ("steps=3", "section.key=value"),
        ("game.forced_moves=1", "game.forced_moves must be true or false"),
        ("game.forced_moves=no", "game.forced_moves must be true or false"),
        ("game.capped_noise=1", "game.capped_noise must be true or false"),
        ("game.full_search_share=true", "game.full_search_share = True has the wrong type"),
        ("train.steps=true", "train.steps = True has the wrong type"),
    ],
)
def test_bad_overrides_are_refused_with_the_option_named(override, message):
    with pytest.raises(training.TrainingError, match=message):
        training.resolve_config("small", overrides=[override])


@pytest.mark.parametrize(
    "override, message",
    [
        ("train.steps=0", "train.steps must be at least 1"),
        ("run.generations=0", "run.generations must be at least 1"),
        ("train.lr=0", "train.lr must be above 0"),
        ("train.momentum=1", "train.momentum must be from 0 to below 1"),
        ("selfplay.procs=4097", "selfplay.procs must be from 0 to 4096"),
        ("inference.threads=100000", "inference.threads must be from 1 to 1024"),
        ("train.threads=1025", "train.threads must be from 0 to 1024"),
        ("network.score_head=1025", "network.score_head must be from 0 to 1024"),
        ("selfplay.parallel=4294967296", "selfplay.parallel must be from 1 to"),
        ("eval.opening_moves=81", "eval.opening_moves must be from 0 to below 81"),  # every cell of side 9
        ("eval.opening_moves=100000", "eval.opening_moves must be from 0 to below 81"),
        ("eval.sample_moves=82", "eval.sample_moves must be from 0 to 81"),
        ("game.sample_moves=100000", "game.sample_moves must be from 0 to 81"),
        ("promotion.threshold=1", "promotion.threshold must be above 0 to below 1"),
        ("game.full_search_share=1.5", r"full_search_share \(--full-search-share, .*\) must be a number from 0 to 1"),
        ("game.capped_sims_share=0", r"capped_sims_share \(--capped-sims-share, .*\) must be a number from"),
        ("game.capped_sims_share=1.01", "capped_sims_share"),
        ("train.root_value_mix=1.5", "train.root_value_mix must be from 0 to 1"),
        ("train.score_value_mix=1.5", "train.score_value_mix must be from 0 to 1"),
        ("train.score_value_temperature=0", "train.score_value_temperature must be above 0"),
    ],
)
def test_options_out_of_their_range_are_refused(override, message):
    with pytest.raises(training.TrainingError, match=message):
        training.resolve_config("small", overrides=[override])


@pytest.mark.parametrize(
    "overrides",
    [
        ["train.steps=1", "run.generations=1", "train.momentum=0", "train.weight_decay=0", "train.window_games=0"],
        ["eval.opening_moves=80", "eval.sample_moves=81", "game.sample_moves=0", "eval.random_games=0", "eval.best_games=0"],
        ["selfplay.procs=4096", "inference.threads=1024", "train.validation_share=0", "run.seed=9223372036854775807"],
        ["game.forced_moves=false"],
        ["game.full_search_share=0", "game.capped_sims_share=1", "game.capped_noise=true"],
        ["game.full_search_share=1", "game.capped_sims_share=1e-45"],
        ["train.threads=0", "network.score_head=0", "train.score_weight=0"],
        ["train.root_value_mix=1"],
        ["train.root_value_mix=0"],
        ["train.score_value_mix=1", "train.score_value_temperature=1e-3"],
    ],
)
def test_options_at_the_ends_of_their_range_are_taken(overrides):
    config = training.resolve_config("small", overrides=overrides)
    for text in overrides:
        section, key = text.split("=")[0].split(".")
        assert config[section][key] == training.parse_override(text)[section][key]


@pytest.mark.parametrize("preset", ["small", "full"])
def test_training_plays_forced_moves_in_self_play_and_the_arena(preset):
    config = training.resolve_config(preset)
    assert training.game_config(config).forced_moves and training.game_config(config, evaluation=True).forced_moves
    assert "forced_moves = true" in training.to_toml(config)


@pytest.mark.parametrize("preset", ["small", "full"])
@pytest.mark.parametrize("overrides", [[], ["game.full_search_share=0.5", "game.capped_noise=true"]])
def test_training_caps_the_self_play_searches_and_never_the_arenas(preset, overrides):
    """Playout caps are on by default in self-play, as the configuration
    says them, and off in the search arena whatever it says: the matches
    measure strength."""
    config = training.resolve_config(preset, overrides=overrides)
    selfplay, arena = training.game_config(config), training.game_config(config, evaluation=True)
    assert selfplay.full_search_share == config["game"]["full_search_share"] < 1
    assert (selfplay.capped_sims_share, selfplay.capped_noise) == (config["game"]["capped_sims_share"], config["game"]["capped_noise"])
    assert arena.full_search_share == 1
    assert f"full_search_share = {config['game']['full_search_share']!r}" in training.to_toml(config)


def test_metrics_lines_are_strict_json_with_null_for_missing_figures(tmp_path):
    """A figure that does not exist (no step, no game) is written as null:
    NaN or Infinity would make the line unreadable to a strict parser."""
    entry = {"generation": 1, "train": {"train_policy": float("nan"), "val_value": float("inf")},
             "eval": {"random": {"ci95": [float("-inf"), 0.5], "share": 0.25}}}  # fmt: skip
    from vantri.train.folder import RunFolder

    folder = object.__new__(RunFolder)  # the metrics file alone: no log, no configuration
    folder.dir = str(tmp_path)
    folder.write_metrics([entry])

    def refuse(name):
        raise ValueError(f"{name} in a metrics line")

    line = json.loads((tmp_path / "metrics.jsonl").read_text(), parse_constant=refuse)
    assert line["train"] == {"train_policy": None, "val_value": None}
    assert line["eval"]["random"] == {"ci95": [None, 0.5], "share": 0.25}


def test_overrides_file_and_seed_apply_in_order(tmp_path):
    path = tmp_path / "run.toml"
    path.write_text("[train]\nsteps = 7\nlr = 1\n[promotion]\nrule = 'always'\n")
    config = training.resolve_config("small", str(path), ["train.steps=9", "selfplay.first_network=heuristic"], seed=5)
    assert config["train"]["steps"] == 9 and config["train"]["lr"] == 1.0 and isinstance(config["train"]["lr"], float)
    assert config["promotion"]["rule"] == "always" and config["selfplay"]["first_network"] == "heuristic"
    assert config["run"]["seed"] == 5


def test_a_resumed_run_refuses_a_change_of_meaning_and_takes_the_others(tmp_path):
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    stored = training.resolve_config("small", seed=3)
    (run_dir / "config.toml").write_text(training.to_toml(stored))
    for change in (["game.dim=10"], ["network.channels=24"], ["network.score_head=0"], ["run.seed=4"]):
        with pytest.raises(training.TrainingError, match="cannot continue"):
            training.prepare(str(run_dir), overrides=change)
    with pytest.raises(training.TrainingError, match="game.dim"):
        training.prepare(str(run_dir), preset="full")
    config, resumed = training.prepare(str(run_dir), overrides=["run.generations=50", "train.steps=11"])
    assert resumed and config["run"]["generations"] == 50 and config["train"]["steps"] == 11
    assert config["run"]["seed"] == 3


def test_a_run_stored_with_a_retired_option_resumes_and_the_option_is_refused_when_set(tmp_path):
    """Runs from before the engine processes stored selfplay.lanes: they
    resume without it; asking for it now says it is gone."""
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    text = training.to_toml(training.resolve_config("small", seed=3)).replace("[selfplay]\n", "[selfplay]\nlanes = 2\n")
    (run_dir / "config.toml").write_text(text)
    config, resumed = training.prepare(str(run_dir))
    assert resumed and "lanes" not in config["selfplay"] and "lanes" not in training.to_toml(config)
    with pytest.raises(training.TrainingError, match="selfplay.lanes is no longer an option"):
        training.prepare(str(run_dir), overrides=["selfplay.lanes=2"])


def test_a_new_run_without_seed_draws_one_and_keeps_it(tmp_path):
    a, _ = training.prepare(str(tmp_path / "a"))
    b, _ = training.prepare(str(tmp_path / "b"))
    assert a["run"]["seed"] != b["run"]["seed"]


CHUNKS = [("c0", [10, 11, 12]), ("c1", [20, 21]), ("c2", [30])]


@pytest.mark.parametrize(
    "games, positions, expected",
    [
        (0, 0, [("c0", [0, 1, 2]), ("c1", [0, 1]), ("c2", [0])]),
        (1, 0, [("c2", [0])]),
        (2, 0, [("c1", [1]), ("c2", [0])]),
        (4, 0, [("c0", [2]), ("c1", [0, 1]), ("c2", [0])]),
        (99, 0, [("c0", [0, 1, 2]), ("c1", [0, 1]), ("c2", [0])]),
        (0, 30, [("c2", [0])]),  # exactly enough positions: no further game
        (0, 31, [("c1", [1]), ("c2", [0])]),  # whole games: 51 positions
        (0, 72, [("c0", [2]), ("c1", [0, 1]), ("c2", [0])]),
        (2, 1000, [("c1", [1]), ("c2", [0])]),  # games wins when both are set
    ],
)
def test_replay_window_takes_the_newest_whole_games(games, positions, expected):
    assert training.replay_window(CHUNKS, games, positions) == expected


def test_validation_split_is_stable_and_near_its_share():
    keys = [f"records/gen-{g:04d}/chunk-{c}.npz:{k}" for g in range(5) for c in range(10) for k in range(40)]
    held = [training.is_validation(k, 0.1) for k in keys]
    assert 0.08 < np.mean(held) < 0.12
    assert held == [training.is_validation(k, 0.1) for k in keys]
    assert not any(training.is_validation(k, 0.0) for k in keys)


def _result(shares):
    return ArenaResult("search", list(shares), [k % 4 for k in range(len(shares))])


@pytest.mark.parametrize(
    "shares, rule, promoted",
    [
        ([0.25] * 400, "threshold", False),  # equal strength
        ([0.5, 0.25] * 200, "threshold", True),  # 0.375 over 400 games: lower end about 0.33
        ([1.0, 0.0, 0.0] * 3, "threshold", False),  # 0.333 but over 9 games the interval reaches below 0.25
        ([1.0] * 12, "threshold", True),
        ([0.0] * 40, "always", True),
        ([], "threshold", False),
    ],
)
def test_promotion_needs_the_interval_above_the_threshold(shares, rule, promoted):
    assert training.should_promote(_result(shares), rule, 0.25) is promoted


def test_a_match_has_one_result_type_written_in_both_of_its_forms():
    """The arena's result and ``vantri evaluate``'s are one type: the same
    games give the same figures, and each form keeps the keys its readers
    know (a metrics line's ``eval`` entries, the ``--json`` file)."""
    from vantri.selfplay.summary import EvaluationResult, MatchResult

    shares, seats = [1.0, 0.0, 0.5, 0.25, 0.0, 1 / 3, 0.0, 0.0], [k % 4 for k in range(8)]
    arena = ArenaResult("search", shares, seats, 1, list(range(8)), [8])
    evaluation = EvaluationResult("net", "random", 9, list(shares), failed=1, seats=list(seats))
    assert isinstance(arena, MatchResult) and isinstance(evaluation, MatchResult)
    assert (arena.share, arena.interval, arena.seat_shares()) == (evaluation.win_share, evaluation.interval, evaluation.seat_shares())
    assert list(arena.to_dict()) == ["mode", "games", "share", "ci95", "by_seat", "failed"]
    assert list(evaluation.to_dict()) == ["network", "opponent", "dim", "shares", "failed", "lost", "seats", "games", "win_share", "ci95",
                                          "by_seat", "rotated"]  # fmt: skip
    first = arena.games_before(4)
    assert isinstance(first, ArenaResult) and first.to_dict() == ArenaResult("search", shares[:4], seats[:4], 0, list(range(4))).to_dict()
    joined = ArenaResult.joined("search", [arena.games_before(4), ArenaResult("search", shares[4:], seats[4:], 1, list(range(4, 8)), [8])])
    assert joined == arena


def test_rotated_seats_give_every_seat_the_evaluated_network_equally():
    table = [rotated_seats(k) for k in range(round_games(10))]
    assert len(table) == 12
    assert all(row.count(0) == 1 and row.count(1) == 3 for row in table)
    assert [row.index(0) for row in table] == [k % 4 for k in range(12)]


def test_greedy_arena_rotates_seats_and_games_differ():
    rng = np.random.default_rng(1)
    result = greedy_arena([HeuristicNetwork(7), HeuristicNetwork(7)], rotated_seats, 16, 7, rng, opening_moves=4)
    assert result.seats == [k % 4 for k in range(16)]
    assert result.games == 16 and all(0.0 <= s <= 1.0 for s in result.shares)
    # Without the random opening, the same network on every seat plays one
    # game four times over; with it the games differ.
    same = greedy_arena([HeuristicNetwork(7), HeuristicNetwork(7)], lambda k: rotated_seats(0), 8, 7, rng, opening_moves=0)
    assert len(set(same.shares)) == 1
    assert result.to_dict()["by_seat"] == pytest.approx(
        [np.mean([s for s, seat in zip(result.shares, result.seats) if seat == p]) for p in range(4)], abs=1e-6
    )


def test_greedy_arena_a_greedy_heuristic_beats_random_players_in_every_seat():
    result = greedy_arena([HeuristicNetwork(9), None], rotated_seats, 200, 9, np.random.default_rng(2), opening_moves=0)
    lo, _ = result.interval
    assert lo > 0.25
    assert all(s > 0.25 for s in result.seat_shares())


class _FakeArena:
    """The engine's arena interface with scripted rows: each row's network
    number is known, and evaluate() checks every row got its own network's
    reply."""

    # The engine's figures, which the lanes report beside the games.
    evaluations = 0
    simulations = 0

    def __init__(self, config, games, total, seats, threads=1, seed=None, numbers=None):
        self.seats = [tuple(s) for s in seats]
        self.total = total
        self.numbers = list(numbers) if numbers is not None else list(range(total))
        self.started = total
        self.rounds = 3
        self.rng = np.random.default_rng(seed)
        self.dim = config.dim
        self._owners = None
        self._ended = []

    @property
    def done(self):
        return self.rounds == 0 and not self._ended

    def positions(self):
        n = 7
        self._owners = self.rng.integers(0, 2, n)
        return np.zeros((n, 5, self.dim, self.dim), bool)

    def networks(self):
        return self._owners

    def evaluate(self, policy, values):
        assert np.array_equal(policy[:, 0], self._owners.astype(np.float32))
        assert np.array_equal(values[:, 0], 10 * self._owners.astype(np.float32))
        self.rounds -= 1
        if self.rounds == 0:
            self._ended = [(n, ([], [], [0.1, 0.2, 0.3, 0.4])) for n in self.numbers]

    def finished_games(self, worker_id=0):
        out, self._ended = self._ended, []
        return [(n, pack_game((worker_id, record))) for n, record in out]

    def failures(self):
        return []

    def stop_starting(self):
        pass


def _tagged(number, dim):
    def net(x):
        return np.full((len(x), dim * dim), number, np.float32), np.full((len(x), 4), 10 * number, np.float32)

    return net


@pytest.mark.parametrize("lanes", [1, 2, 3])
def test_search_arena_hands_each_row_to_its_own_network(lanes):
    """Also split over lanes, whose game numbers start at an offset (with
    three lanes not a multiple of four): each game keeps its own seats."""
    config = training.game_config(training.resolve_config("small", overrides=["game.dim=5"]))
    result = search_arena(config, [_tagged(0, 5), _tagged(1, 5)], rotated_seats, 8, 8, 1, 0, batch_class=_FakeArena, lanes=lanes)
    assert result.seats == [k % 4 for k in range(8)]
    # network 0's share is the payoff of the seat it held
    assert result.shares == pytest.approx([0.1, 0.2, 0.3, 0.4] * 2)


def test_a_run_splits_into_blocks_that_cover_every_game_once():
    for numbers, parts in [(range(8), 2), (range(7), 3), ((2, 5), 5), ((9,), 1), ((1, 4, 6, 7, 11), 2)]:
        blocks = split(Block(numbers, 3, None), parts)
        assert [n for b in blocks for n in b.numbers] == list(numbers)
        assert all(b.count > 0 and b.seed == 3 for b in blocks) and len(blocks) == min(len(numbers), parts)
        assert max(b.count for b in blocks) - min(b.count for b in blocks) <= 1


def test_search_arena_on_the_engine():
    config = training.game_config(training.resolve_config("small", overrides=["game.dim=5", "game.sims_per_move=4"]))
    result = search_arena(config, [HeuristicNetwork(5), UniformNetwork(5)], rotated_seats, 8, 4, 2, 7)
    assert result.games == 8 and result.seats == [k % 4 for k in range(8)] and result.failed == 0
    again = search_arena(config, [HeuristicNetwork(5), UniformNetwork(5)], rotated_seats, 8, 4, 1, 7)
    assert again.shares == result.shares  # the seed fixes the games whatever the threads


def test_damaged_metrics_lines_are_reported_and_the_good_ones_kept(tmp_path):
    path = tmp_path / "metrics.jsonl"
    good = [json.dumps({"generation": g, "best": 0}) for g in (1, 2)]
    warnings = []
    for tail in ['{"generation": 3, "be', '{"generation": 5}', "not json"]:
        path.write_text("\n".join(good + [tail]) + "\n")
        warnings.clear()
        assert [m["generation"] for m in training.read_metrics(str(path), warnings.append)] == [1, 2]
        assert len(warnings) == 1 and "line 3" in warnings[0]
    assert training.read_metrics(str(tmp_path / "none.jsonl"), warnings.append) == []


@pytest.mark.skipif(importlib.util.find_spec("torch") is not None, reason="torch is installed here")
def test_train_without_torch_is_one_error_line(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "vantri", "train", str(tmp_path / "run")], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2
    assert proc.stderr.strip().count("\n") == 0 and "needs PyTorch" in proc.stderr
    assert not os.path.exists(tmp_path / "run" / "metrics.jsonl")


def test_print_config_prints_the_preset_with_overrides():
    proc = subprocess.run([sys.executable, "-m", "vantri", "train", "--print-config", "--preset", "full", "--set", "train.steps=77"],
                          capture_output=True, text=True, timeout=60)  # fmt: skip
    assert proc.returncode == 0, proc.stderr
    config = tomllib.loads(proc.stdout)
    assert config["game"]["dim"] == 20 and config["train"]["steps"] == 77


@pytest.mark.parametrize("disk,status", [(True, 4), (False, 1)])
def test_a_run_that_fails_after_starting_is_not_reported_as_bad_input(tmp_path, monkeypatch, capsys, disk, status):
    from vantri.cli import main as cli

    def failing(*args, **kwargs):
        raise training.RunFailed("generation 2 stopped by a write error (...)", disk=disk)

    monkeypatch.setattr(training, "run", failing)
    assert cli.main(["train", str(tmp_path / "run")]) == status
    assert "generation 2 stopped by a write error" in capsys.readouterr().err
