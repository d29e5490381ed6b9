"""The training loop: ``vantri train RUN_DIR`` makes a network stronger by
self-play, generation after generation, resumably.

Each generation:

1. self-play with the best network so far on the batched engine
   (``SelfPlayBatch``), records in ``RUN_DIR/records/gen-NNNN/``;
2. training of a candidate, initialised from the best (weights and optimiser
   state), on a replay window of the most recent games, a share of the
   window's games held out for validation;
3. evaluation: the candidate against three random players (greedy), against
   three heuristic networks and against three copies of the best, its seat
   rotated over the games;
4. promotion of the candidate when its share against the best says so (or
   always, if configured).

The run folder::

    config.toml          the full configuration (every option, with comments)
    checkpoints/gen-NNNN.pt   each generation's candidate (gen-0000: the start)
    best.pt              a copy of the best network
    records/gen-NNNN/    self-play chunks; selfplay.json once the generation's
                         self-play is complete
    window.json          the replay window of the last training
    metrics.jsonl        one line per completed generation
    train.log            the log
    curve.png            shares and losses by generation
    tensorboard/         scalars, when tensorboard is installed
    eval/gen-NNNN/OPPONENT/   the records of the generation's evaluation matches

A generation counts as done when its metrics line is written; every file is
written to a temporary name and renamed, so a stop of any kind leaves the
last completed step intact, and running the command again continues from it
(removing the temporary files a killed run left, and writing the best
network's checkpoint or best.pt again from the other when one is damaged).
"""

from __future__ import annotations

import copy
import dataclasses
import gc
import hashlib
import json
import math
import os
import re
import shutil
import signal
import sys
import time
import tomllib
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Sequence

import numpy as np

from vantri.progress import StageProgress, StageTimes, duration as _duration, echo
from vantri.eval.arena import ArenaResult, arena_available, greedy_arena, lane_split, rotated_seats, round_games, run_lanes, search_arena

# --- configuration -----------------------------------------------------------

#: The loop's own defaults for the game's fields, where they differ from
#: GameConfig's (those of a full game): a small board and few simulations,
#: so that learning is visible within minutes. Self-play uses twice the
#: evaluation's simulations, so that the visit shares a candidate learns from
#: come from a stronger search than the one it is measured with.
GAME_DEFAULTS: dict[str, Any] = {"dim": 9, "sims_per_move": 64, "sample_moves": 12}
#: Fields the loop does not let vary: the engine takes channel-first rows.
GAME_FIXED: dict[str, Any] = {"reps": 1}


def _game_options() -> list[tuple[str, str, Any, str]]:
    """The [game] section: one row per field of GameConfig (its help and
    range from there), in its order."""
    from vantri.config import GameConfig

    rows = []
    for f in dataclasses.fields(GameConfig):
        if f.name in GAME_FIXED:
            continue
        option = f.metadata["option"]
        note = {"dim": "; fixed for the run", "sims_per_move": " in self-play (the search arena's: eval.sims_per_move)",
                "sample_moves": " in self-play"}.get(f.name, "")  # fmt: skip
        rows.append(("game", f.name, GAME_DEFAULTS.get(f.name, f.default), f"{option.help}{note}: {option.describe()}"))
    return rows


#: (section, key, default, comment). The order is the order of the TOML file.
OPTIONS: list[tuple[str, str, Any, str]] = [
    ("run", "generations", 20, "generations to run in all (a resumed run goes on up to this number)"),
    ("run", "seed", 0, "seed of every random choice: same seed, configuration and thread counts give the same run"),
    *_game_options(),
    ("network", "channels", 16, "channels of the residual tower; fixed for the run"),
    ("network", "blocks", 2, "residual blocks; fixed for the run"),
    ("selfplay", "games", 512, "self-play games per generation"),
    ("selfplay", "parallel", 256, "games searched at once (rows of one network batch; the step count of a wave is about moves x simulations, so fewer waves are faster)"),
    ("selfplay", "threads", 6, "search threads of each engine"),
    ("selfplay", "lanes", 2, "engines driven side by side, each in a thread of its own with its share of the games, so that one searches while the network evaluates the other's positions (also for the search arena's games)"),
    ("selfplay", "games_per_chunk", 32, "games per record chunk (a hard kill loses at most the games not yet in a chunk)"),
    ("selfplay", "first_network", "heuristic", "the first best player: heuristic (the built-in numpy network, a far better start than random weights: it plays the self-play games and is the one to beat until a candidate is promoted; candidates are trained on from the newest one meanwhile) or best (the initial network)"),
    ("inference", "threads", 4, "torch threads for the network in self-play and evaluation"),
    ("train", "steps", 600, "training steps per generation"),
    ("train", "batch_size", 256, "positions per minibatch"),
    ("train", "optimizer", "adamw", "adamw, adam or sgd"),
    ("train", "lr", 0.002, "learning rate"),
    ("train", "momentum", 0.9, "momentum (sgd only)"),
    ("train", "weight_decay", 0.01, "weight decay (decoupled for adamw, as an L2 term for adam and sgd); the value head overfits a small window without it"),
    ("train", "window_games", 2048, "replay window: the most recent games (0: use window_positions)"),
    ("train", "window_positions", 0, "replay window: the most recent positions, whole games (0: use window_games)"),
    ("train", "validation_share", 0.1, "share of the window's games held out to measure the losses"),
    ("train", "threads", 4, "torch threads for training"),
    ("eval", "random_games", 200, "games against three random players (greedy, no search)"),
    ("eval", "heuristic_games", 200, "games against three heuristic networks"),
    ("eval", "best_games", 200, "games against three copies of the best network (while the heuristic network is the best, one match of the larger number of games serves both)"),
    ("eval", "search", "auto", "arena games with search on every seat: auto (when the engine has ArenaBatch), yes, no (greedy)"),
    ("eval", "sims_per_move", 32, "simulations per move in the search arena"),
    ("eval", "sample_moves", 4, "moves sampled at the start of a search arena game, so that games differ"),
    ("eval", "opening_moves", 4, "random cells at the start of a greedy game, so that games differ"),
    ("eval", "parallel", 256, "arena games at once"),
    ("promotion", "rule", "threshold", "threshold (share against the best, the 95% interval's lower end above the threshold) or always"),
    ("promotion", "threshold", 0.25, "share of an equal player"),
]

#: Options that define what the run is: changing them on a resumed run would
#: mix incompatible data or networks.
FIXED = {("game", "dim"), ("network", "channels"), ("network", "blocks"), ("run", "seed")}

PRESETS: dict[str, dict[str, dict[str, Any]]] = {
    # Learning visible within minutes: a small board, a small network.
    "small": {},
    # The real game with the default network.
    "full": {
        "run": {"generations": 100},
        "game": {"dim": 20, "sims_per_move": 100, "sample_moves": 30},
        "network": {"channels": 32, "blocks": 3},
        "selfplay": {"games": 512, "parallel": 256, "threads": 6},
        "inference": {"threads": 4},
        "train": {"steps": 1000, "batch_size": 256, "window_games": 0, "window_positions": 250000},
        "eval": {"random_games": 200, "heuristic_games": 100, "best_games": 200, "sims_per_move": 100, "sample_moves": 8},
    },
}

CHOICES = {
    ("train", "optimizer"): ("adamw", "adam", "sgd"),
    ("eval", "search"): ("auto", "yes", "no"),
    ("promotion", "rule"): ("threshold", "always"),
    ("selfplay", "first_network"): ("best", "heuristic"),
}


class TrainingError(Exception):
    """Bad input or a run folder that cannot be used; one line for the user."""


class RunFailed(TrainingError):
    """The run stopped on a failure after it had started (a disk error,
    self-play games missing); what was completed is kept, and running the
    same command again continues from it. ``disk`` tells a write error."""

    def __init__(self, message: str, disk: bool = False) -> None:
        super().__init__(message)
        self.disk = disk


def default_config(preset: str = "small") -> dict[str, dict[str, Any]]:
    if preset not in PRESETS:
        raise TrainingError(f"unknown preset {preset!r}: choose one of {', '.join(PRESETS)}")
    config: dict[str, dict[str, Any]] = {}
    for section, key, value, _ in OPTIONS:
        config.setdefault(section, {})[key] = value
    for section, values in PRESETS[preset].items():
        config[section].update(values)
    return config


def merge(config: dict[str, dict[str, Any]], changes: dict[str, dict[str, Any]], where: str) -> dict[str, dict[str, Any]]:
    """``config`` with ``changes`` applied, each checked against the known
    options and the default's type."""
    out = copy.deepcopy(config)
    for section, values in changes.items():
        if section not in out or not isinstance(values, dict):
            raise TrainingError(f"{where}: unknown section [{section}]{_did_you_mean(section, out, values)}")
        for key, value in values.items():
            if key not in out[section]:
                raise TrainingError(f"{where}: unknown option {section}.{key}{_did_you_mean(f'{section}.{key}', out)}")
            out[section][key] = _typed(section, key, value, out[section][key], where)
    return out


def _did_you_mean(name: str, config: dict[str, dict[str, Any]], values: Any = None) -> str:
    """The close known names of a mistyped section or option (a whole
    ``section.key`` is matched against every option, so that a key in the
    wrong section is found too), and where to see them all."""
    import difflib

    if "." in name:
        section, _, key = name.partition(".")
        same = [f"{section}.{k}" for k in difflib.get_close_matches(key, list(config.get(section, {})), n=3, cutoff=0.6)]
        elsewhere = [f"{s}.{key}" for s, values in config.items() if key in values and s != section]  # the right key in another section
        close = elsewhere + same
    else:
        sections = difflib.get_close_matches(name, list(config), n=3, cutoff=0.6)
        # the options of the section meant, if its keys say which it is
        keys = [f"{s}.{k}" for s in sections for k in (values if isinstance(values, dict) else {}) if k in config[s]]
        close = keys or [f"[{s}]" for s in sections]
    hint = f"; did you mean {' or '.join(close[:3])}?" if close else ""
    return f"{hint} (vantri train --print-config lists every option)"


def _typed(section: str, key: str, value: Any, default: Any, where: str) -> Any:
    name = f"{section}.{key}"
    if isinstance(default, bool) or isinstance(value, bool):
        raise TrainingError(f"{where}: {name} = {value!r} has the wrong type")
    if isinstance(default, int):
        if not isinstance(value, int) or value < 0:
            raise TrainingError(f"{where}: {name} must be a non-negative integer, got {value!r}")
    elif isinstance(default, float):
        if not isinstance(value, (int, float)) or not math.isfinite(value) or value < 0:
            raise TrainingError(f"{where}: {name} must be a non-negative number, got {value!r}")
        value = float(value)
    elif isinstance(default, str):
        if not isinstance(value, str):
            raise TrainingError(f"{where}: {name} must be a string, got {value!r}")
        choices = CHOICES.get((section, key))
        if choices and value not in choices:
            raise TrainingError(f"{where}: {name} must be one of {', '.join(choices)}, got {value!r}")
    return value


#: The range of every number option outside [game] (whose fields GameConfig
#: checks, with the limits of validate() on top; strings are checked against
#: CHOICES): (low, high, whether low itself is excluded, whether high is),
#: high None for no bound. Counts
#: that the engines take as 32-bit numbers, or that start threads, are
#: bounded so that a typo is refused here rather than deep in a generation.
_THREADS = (1, 1024, False, False)
_SLOTS = (1, 1 << 20, False, False)
_COUNT = (1, None, False, False)
_GAMES = (0, None, False, False)
LIMITS: dict[tuple[str, str], tuple[float, float | None, bool, bool]] = {
    ("run", "generations"): _COUNT,
    ("run", "seed"): (0, 2**63 - 1, False, False),
    ("network", "channels"): (1, 1024, False, False),
    ("network", "blocks"): (1, 256, False, False),
    ("selfplay", "games"): _COUNT,
    ("selfplay", "parallel"): _SLOTS,
    ("selfplay", "threads"): _THREADS,
    ("selfplay", "lanes"): (1, 64, False, False),
    ("selfplay", "games_per_chunk"): _COUNT,
    ("inference", "threads"): _THREADS,
    ("train", "steps"): _COUNT,
    ("train", "batch_size"): _COUNT,
    ("train", "lr"): (0, None, True, False),
    ("train", "momentum"): (0, 1, False, True),
    ("train", "weight_decay"): (0, None, False, False),
    ("train", "window_games"): _GAMES,
    ("train", "window_positions"): _GAMES,
    ("train", "validation_share"): (0, 1, False, True),
    ("train", "threads"): _THREADS,
    ("eval", "random_games"): _GAMES,
    ("eval", "heuristic_games"): _GAMES,
    ("eval", "best_games"): _GAMES,
    ("eval", "sims_per_move"): _COUNT,
    ("eval", "sample_moves"): _GAMES,
    ("eval", "opening_moves"): _GAMES,
    ("eval", "parallel"): _SLOTS,
    ("promotion", "threshold"): (0, 1, True, True),
}


def _limit_text(low: float, high: float | None, low_open: bool, high_open: bool) -> str:
    if high is None:
        return f"above {low:g}" if low_open else f"at least {low:g}"
    return f"{'above' if low_open else 'from'} {low:g} {'to below' if high_open else 'to'} {high:g}"


def validate(config: dict[str, dict[str, Any]]) -> dict[str, dict[str, Any]]:
    """``config`` if every option is in its range, else TrainingError naming
    the first one that is not."""
    from vantri.config import ConfigError

    try:
        game_config(config)
        game_config(config, evaluation=True)
    except ConfigError as exc:
        raise TrainingError(f"configuration: {exc}") from None
    cells = config["game"]["dim"] ** 2
    limits = dict(LIMITS)
    # A game has at most one move per cell: random opening moves as many as
    # the board has cells would leave the networks nothing to play, and
    # sampled moves beyond it change nothing.
    limits[("eval", "opening_moves")] = (0, cells, False, True)
    limits[("eval", "sample_moves")] = (0, cells, False, False)
    limits[("game", "sample_moves")] = (0, cells, False, False)
    for (section, key), (low, high, low_open, high_open) in limits.items():
        value = config[section][key]
        if (value <= low if low_open else value < low) or (high is not None and (value >= high if high_open else value > high)):
            raise TrainingError(f"configuration: {section}.{key} must be {_limit_text(low, high, low_open, high_open)}, got {value!r}")
    return config


def parse_override(text: str) -> dict[str, dict[str, Any]]:
    """``section.key=value`` (the value in TOML syntax; a bare word is a
    string) as a nested dict."""
    name, sep, raw = text.partition("=")
    section, dot, key = name.strip().partition(".")
    if not sep or not dot or not section or not key:
        raise TrainingError(f"override {text!r} is not of the form section.key=value")
    try:
        value = tomllib.loads(f"v = {raw.strip()}")["v"]
    except tomllib.TOMLDecodeError:
        value = raw.strip()
    return {section: {key: value}}


def to_toml(config: dict[str, dict[str, Any]], title: str = "") -> str:
    """The configuration as TOML, every option with its comment and, where it
    differs, the preset's default."""
    comments = {(s, k): c for s, k, _, c in OPTIONS}
    lines = [f"# {title}" if title else "# vantri train: run configuration", ""]
    for section, values in config.items():
        lines.append(f"[{section}]")
        for key, value in values.items():
            comment = comments.get((section, key), "")
            choices = CHOICES.get((section, key))
            lines.append(f"# {comment}" + (f" ({' | '.join(choices)})" if choices else ""))
            lines.append(f"{key} = {_toml_value(value)}")
        lines.append("")
    return "\n".join(lines)


def _toml_value(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    return json.dumps(str(value))  # a JSON string is a valid TOML basic string


def load_toml(path: str) -> dict[str, dict[str, Any]]:
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except FileNotFoundError:
        raise TrainingError(f"configuration file {path} does not exist") from None
    except (OSError, tomllib.TOMLDecodeError) as exc:
        raise TrainingError(f"cannot read configuration {path}: {exc}") from None


def resolve_config(
    preset: str = "small",
    config_file: str | None = None,
    overrides: Iterable[str] = (),
    seed: int | None = None,
) -> dict[str, dict[str, Any]]:
    """A new run's configuration: the preset, then the file, then the
    overrides, then ``seed``."""
    config = default_config(preset)
    if config_file is not None:
        config = merge(config, load_toml(config_file), config_file)
    for text in overrides:
        config = merge(config, parse_override(text), "override")
    if seed is not None:
        config = merge(config, {"run": {"seed": seed}}, "--seed")
    return validate(config)


def game_config(config: dict[str, dict[str, Any]], evaluation: bool = False) -> Any:
    from vantri.config import GameConfig

    fields = dict(config["game"]) | GAME_FIXED
    if evaluation:
        fields |= {"sims_per_move": config["eval"]["sims_per_move"], "sample_moves": config["eval"]["sample_moves"]}
    return GameConfig(**fields).validate()


# --- small pure pieces -------------------------------------------------------


def derive_seed(seed: int, *parts: Any) -> int:
    """A 63-bit seed for one use of the run's seed (a generation's self-play,
    its training, ...), independent of the others."""
    digest = hashlib.sha256(json.dumps([seed, *parts]).encode()).digest()
    return int.from_bytes(digest[:8], "little") >> 1


def replay_window(chunks: Sequence[tuple[str, Sequence[int]]], games: int = 0, positions: int = 0) -> list[tuple[str, list[int]]]:
    """The most recent games: ``chunks`` is every chunk, oldest first, with
    the number of positions of each of its games. Takes whole games, newest
    first, until ``games`` games (if set) or at least ``positions`` positions
    (if set, and games is 0) are taken; with both 0, everything. Returns
    (chunk, game indices) oldest first, as the chunks were given."""
    taken: list[tuple[str, list[int]]] = []
    n_games = n_positions = 0

    def full() -> bool:
        if games:
            return n_games >= games
        if positions:
            return n_positions >= positions
        return False

    for path, lengths in reversed(chunks):
        if full():
            break
        picked: list[int] = []
        for g in range(len(lengths) - 1, -1, -1):
            if full():
                break
            picked.append(g)
            n_games += 1
            n_positions += int(lengths[g])
        if picked:
            taken.append((path, sorted(picked)))
    taken.reverse()
    return taken


def is_validation(key: str, share: float) -> bool:
    """Whether a game (named by a stable key) is held out: decided by a hash,
    so that a game stays on its side of the split in every window."""
    if share <= 0:
        return False
    h = int.from_bytes(hashlib.sha256(key.encode()).digest()[:8], "little")
    return h / 2**64 < share


def should_promote(result: ArenaResult | None, rule: str, threshold: float) -> bool:
    """The promotion rule: always, or the candidate's share against the best
    above the threshold with the 95 % interval's lower end above it too."""
    if rule == "always":
        return True
    if result is None or not result.games:
        return False
    lo, _ = result.interval
    return result.share > threshold and lo > threshold


# --- files -------------------------------------------------------------------


def _create(path: str) -> Any:
    """Opens a temporary file for writing (a seam for tests of failing disks)."""
    return open(path, "wb")


def write_atomic(path: str, data: bytes | str) -> None:
    """Writes to a temporary name in the same folder, syncs, renames. A
    failed write (a full disk) removes the temporary file and raises an
    OSError naming ``path``, the file that could not be written."""
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        with _create(tmp) as f:
            f.write(data.encode() if isinstance(data, str) else data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException as exc:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(exc, OSError) and exc.filename != path:
            raise OSError(exc.errno, exc.strerror or str(exc), path) from exc
        raise


def copy_atomic(source: str, path: str) -> None:
    """``source``'s bytes written to ``path`` as ``write_atomic`` writes: a
    failure names ``path`` (a read failure ``source``)."""
    with open(source, "rb") as f:
        data = f.read()
    write_atomic(path, data)


#: Temporary names of the files a run writes: ``write_atomic``'s and the
#: curve's (NAME.tmpPID, NAME.tmpPID.png) and the record writer's
#: (chunk-....npz.tmp).
_TEMPORARY = re.compile(r"\.tmp\d+(\.png)?$|^chunk-.*\.npz\.tmp$")


def remove_temporaries(run_dir: str) -> list[str]:
    """Removes the temporary files of earlier runs in ``run_dir`` and returns
    their paths. Called under the run's lock: no other process holds the
    run, so every such file is what a killed run left half-written."""
    removed = []
    for folder, subfolders, files in os.walk(run_dir):
        if folder == run_dir and "tensorboard" in subfolders:
            subfolders.remove("tensorboard")  # its writer names its own files
        for name in files:
            if _TEMPORARY.search(name):
                path = os.path.join(folder, name)
                try:
                    os.unlink(path)
                    removed.append(path)
                except FileNotFoundError:
                    pass
    return removed


def finite(value: Any) -> Any:
    """``value`` with every float that is not finite (a loss of no step, a
    share of no game) replaced by None, in nested dicts, lists and tuples."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(v) for v in value]
    return value


def strict_json(value: Any) -> str:
    """One line of JSON that any parser reads: no NaN or Infinity (null
    where a figure does not exist)."""
    return json.dumps(finite(value), sort_keys=True, allow_nan=False)


def read_metrics(path: str, warn: Callable[[str], None]) -> list[dict[str, Any]]:
    """The completed generations' lines, in order. A line that does not
    parse, or breaks the sequence 1, 2, 3, ..., is reported and it and what
    follows are ignored (those generations run again)."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        raw = f.read().split(b"\n")
    lines: list[dict[str, Any]] = []
    for number, text in enumerate(raw, 1):
        if not text.strip():
            continue
        try:
            entry = json.loads(text)
            if not isinstance(entry, dict) or entry.get("generation") != len(lines) + 1:
                raise ValueError("not the next generation's line")
        except ValueError as exc:
            warn(f"metrics.jsonl line {number} is damaged ({exc}); using the {len(lines)} line(s) before it")
            break
        lines.append(entry)
    return lines


# --- the run -----------------------------------------------------------------


class _Stop:
    """SIGINT, SIGTERM and SIGHUP, as the other commands take them: the first
    lets the self-play games under way (or the training and evaluation under
    way) finish and stops the run after them, the second stops at once.
    Finished games and completed steps are kept either way; the first
    signal's number is kept for the exit status."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self, log: Callable[[str], None]) -> None:
        self.log = log
        self.count = 0
        self.signum: int | None = None
        self._previous: dict[int, Any] = {}
        #: What the first stop waits for, in words (the stage under way).
        self.waiting: Callable[[], str] | None = None

    def __enter__(self) -> "_Stop":
        import threading

        if threading.current_thread() is threading.main_thread():
            for sig in self.SIGNALS:
                self._previous[sig] = signal.signal(sig, self._handle)
        return self

    def __exit__(self, *exc: Any) -> None:
        for sig, handler in self._previous.items():
            signal.signal(sig, handler)

    def _handle(self, signum: int, frame: Any) -> None:
        self.count += 1
        name = signal.Signals(signum).name
        if self.count == 1:
            self.signum = signum
            what = self.waiting() if self.waiting is not None else "finishing the step under way"
            self.log(f"interrupted by {name}: {what}, then stopping (Ctrl-C again to stop now)")
        elif self.count == 2:
            self.log(f"interrupted again ({name}): stopping now (completed steps are kept)")

    @property
    def drain(self) -> bool:
        return self.count >= 1

    @property
    def now(self) -> bool:
        return self.count >= 2


class Interrupted(Exception):
    pass


@dataclass
class RunResult:
    status: str  # "complete", "interrupted" (by a signal), "time" (the budget of max_seconds spent)
    generations: int  # completed generations in the folder
    best: int
    signum: int | None = None  # the first stop signal


class Run:
    def __init__(self, run_dir: str, config: dict[str, dict[str, Any]], quiet: bool = False, games: Any = None) -> None:
        import torch

        self.torch = torch
        self.dir = run_dir
        self.config = config
        self.quiet = quiet
        self.dim = config["game"]["dim"]
        self.seed = config["run"]["seed"]
        self._log_file = open(os.path.join(run_dir, "train.log"), "a", encoding="utf-8")
        self.stop = _Stop(self.log)
        self._tb: Any = None
        #: Where self-play games come from: None plays them here on a
        #: SelfPlayBatch; else an object whose batch(config, network, total,
        #: seed, slots) stands in for it (``vantri.selfplay.executors.ray_actors.RayGames``).
        self.games = games
        self.times = StageTimes()
        self.stage: StageProgress | None = None
        self._stage_kind = ""
        self.stop.waiting = self._waiting

    # -- paths
    def path(self, *parts: str) -> str:
        return os.path.join(self.dir, *parts)

    def checkpoint_path(self, gen: int) -> str:
        return self.path("checkpoints", f"gen-{gen:04d}.pt")

    def records_path(self, gen: int) -> str:
        return self.path("records", f"gen-{gen:04d}")

    def log(self, text: str) -> None:
        line = f"{time.strftime('%Y-%m-%d %H:%M:%S')} {text}"
        self._log_file.write(line + "\n")
        self._log_file.flush()
        if not self.quiet:
            echo(f"vantri train: {text}")

    def close(self) -> None:
        self._end_stage("stopped")  # a bar left by a stage that raised
        try:
            self._log_file.close()
        except OSError:
            pass  # the last lines could not be flushed to a full disk; the error that stopped the run says so
        if self._tb:
            self._tb.close()

    # -- networks
    def new_model(self) -> Any:
        from vantri.nets.torch.model import PolicyValueNet

        n = self.config["network"]
        return PolicyValueNet(n["channels"], n["blocks"])

    def load(self, gen: int) -> tuple[Any, dict[str, Any]]:
        """The network of generation ``gen`` and its info; TrainingError if
        the checkpoint is missing, damaged or of another architecture."""
        return self.load_file(self.checkpoint_path(gen))

    def load_file(self, path: str) -> tuple[Any, dict[str, Any]]:
        """The network of the checkpoint file ``path`` and its info, as ``load``."""
        from vantri.nets.torch.model import CHECKPOINT_KIND

        try:
            payload = self.torch.load(path, map_location="cpu", weights_only=True)
            if not isinstance(payload, dict) or payload.get("kind") != CHECKPOINT_KIND:
                raise ValueError("not a network checkpoint")
            model = self.new_model()
            model.load_state_dict(payload["state_dict"])
        except Exception as exc:  # any damage: truncated zip, wrong tensors, ...
            reason = (str(exc).strip().splitlines() or [""])[0][:160]
            raise TrainingError(f"checkpoint {os.path.relpath(path, self.dir)} is unusable: {type(exc).__name__}: {reason}") from None
        return model.eval(), dict(payload.get("info") or {})

    def save(self, model: Any, gen: int, **info: Any) -> None:
        from vantri.nets.torch.model import checkpoint_bytes

        t0 = time.monotonic()
        write_atomic(self.checkpoint_path(gen), checkpoint_bytes(model, generation=gen, dim=self.dim, **info))
        self.times.add("writing", time.monotonic() - t0)

    def network(self, model: Any) -> Callable[[np.ndarray], tuple[np.ndarray, np.ndarray]]:
        torch = self.torch

        def run(planes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
            x = torch.from_numpy(np.ascontiguousarray(planes, dtype=np.float32))
            with torch.inference_mode():
                p, v = model(x)
            return p.float().numpy(), v.float().numpy()

        return run

    # -- progress of the stages
    def _begin_stage(self, label: str, total: int, unit: str, kind: str) -> StageProgress:
        self.stage = StageProgress(label, total, unit, self.log, tty=not self.quiet and sys.stderr.isatty(), enabled=True)
        self._stage_kind = kind
        return self.stage

    def _end_stage(self, name: str) -> None:
        if self.stage is not None:
            self.times.add(name, self.stage.close())
            self.stage = None

    def _waiting(self) -> str:
        """What the first stop request waits for, and for about how long."""
        s = self.stage
        if s is None:
            return "finishing the step under way"
        per = s.per_unit()
        if self._stage_kind == "selfplay":
            running = max(1, min(self.config["selfplay"]["parallel"], s.total - s.done))
            how = (f"about {_duration(per * running)} at the rate so far" if per is not None
                   else "no game has finished yet, so up to the length of a whole game")  # fmt: skip
            return f"no new self-play games; waiting for the {running} under way to finish ({how}; finished games are kept)"
        if self._stage_kind == "train":
            step = f"about {1000 * per:.0f} ms" if per is not None else "one step"
            return f"stopping after the training step under way ({step}); the candidate is trained again on the next run"
        return f"stopping the match under way ({s.label}, {s.done}/{s.total} games); the evaluation is played again on the next run"

    # -- the generations
    def execute(self, max_seconds: float | None = None) -> RunResult:
        started = time.monotonic()
        with self.stop:
            metrics = read_metrics(self.path("metrics.jsonl"), self.log)
            gen = len(metrics) + 1
            try:
                removed = remove_temporaries(self.dir)
                if removed:
                    self.log(f"removed {len(removed)} temporary file(s) left by an earlier run")
                self._rewrite_metrics(metrics)
                best = self._initial_best(metrics)
                total = self.config["run"]["generations"]
                if metrics:
                    self.log(f"resuming after generation {len(metrics)} of {total}; best network: {self.best_name(best)}")
                for gen in range(len(metrics) + 1, total + 1):
                    if max_seconds is not None and time.monotonic() - started >= max_seconds:
                        return RunResult("time", len(metrics), best)
                    entry = self.generation(gen, best, metrics)
                    t_write = time.monotonic()
                    # The generation counts once its line is on disk, so the
                    # rewrite is inside the write-error handling too.
                    self._rewrite_metrics(metrics + [entry])
                    metrics.append(entry)
                    best = entry["best"]
                    self._after_generation(metrics)
                    self.times.add("writing", time.monotonic() - t_write)
                    self.log(f"generation {gen} took: {self.times.text()}")
                    self.times = StageTimes()
                    if self.stop.drain:
                        raise Interrupted
            except OSError as exc:  # a full disk, a folder gone, ...
                raise self._write_failed(gen, len(metrics), exc) from exc
            except Interrupted:
                self.log(f"stopped with {len(metrics)} generation(s) complete; run the same command again to continue")
                return RunResult("interrupted", len(metrics), best, self.stop.signum)
        self.log(f"run complete: {len(metrics)} generations, best network: {self.best_name(best)}")
        return RunResult("complete", len(metrics), best)

    def _write_failed(self, gen: int, completed: int, exc: OSError) -> RunFailed:
        what = f"{exc.strerror or exc}: {exc.filename}" if getattr(exc, "filename", None) else str(exc)
        message = (f"generation {gen} stopped by a write error ({what}); the {completed} completed "
                   "generation(s) and the records written are kept: run the same command again to continue")  # fmt: skip
        try:
            self.log(message)
        except OSError:
            pass  # the log is on the same disk
        return RunFailed(message, disk=True)

    def _initial_best(self, metrics: list[dict[str, Any]]) -> int:
        """The best network's generation: the last good metrics line's, or,
        if that checkpoint is damaged, the newest earlier best that loads."""
        if not metrics:
            try:
                self.load(0)
            except TrainingError as exc:
                if os.path.exists(self.checkpoint_path(0)):
                    self.log(f"{exc}; writing the initial network again")
                self.torch.manual_seed(derive_seed(self.seed, "init"))
                model = self.new_model().eval()
                self.save(model, 0)
            return 0
        candidates = [metrics[-1]["best"]] + [m["best"] for m in reversed(metrics[:-1])] + [0]
        for gen in dict.fromkeys(candidates):
            try:
                self.load(gen)
            except TrainingError as exc:
                self.log(str(exc))
                if not self._restore_from_best_copy(gen):
                    continue
            if gen != metrics[-1]["best"]:
                self.log(f"using generation {gen} as the best network instead")
            self._check_best_copy(gen)
            return gen
        raise TrainingError("no usable best network checkpoint is left in the run folder")

    def _restore_from_best_copy(self, gen: int) -> bool:
        """Writes generation ``gen``'s checkpoint again from best.pt if that
        holds an intact copy of it; whether it did."""
        copy = self.path("best.pt")
        if gen == 0 or not os.path.exists(copy):
            return False
        try:
            _, info = self.load_file(copy)
        except TrainingError:
            return False
        if info.get("generation") != gen:
            return False
        target = self.checkpoint_path(gen)
        copy_atomic(copy, target)
        self.log(f"restored {os.path.relpath(target, self.dir)} from best.pt")
        return True

    def _check_best_copy(self, gen: int) -> None:
        """best.pt is a copy of the best generation's checkpoint (which has
        just loaded): written again from it when missing or different (torn,
        damaged, or left by a generation whose metrics line was lost). While
        generation 0 is the best there is no copy, and a damaged one is moved
        aside."""
        copy = self.path("best.pt")
        if gen == 0:
            if os.path.exists(copy):
                try:
                    self.load_file(copy)
                except TrainingError as exc:
                    self.log(f"{exc}; moving it aside")
                    os.replace(copy, copy + ".damaged")
            return
        source = self.checkpoint_path(gen)
        with open(source, "rb") as f:
            wanted = f.read()
        try:
            with open(copy, "rb") as f:
                same = f.read() == wanted
            why = "differs from the best checkpoint"
        except FileNotFoundError:
            same, why = False, "is missing"
        if not same:
            write_atomic(copy, wanted)
            self.log(f"best.pt {why}: restored best.pt from {os.path.relpath(source, self.dir)}")

    def heuristic_holds_best(self, best: int) -> bool:
        """Whether the built-in heuristic network is the best player: with
        ``first_network = heuristic`` it is until a candidate beats it."""
        return best == 0 and self.config["selfplay"]["first_network"] == "heuristic"

    def best_name(self, best: int) -> str:
        return "the heuristic network" if self.heuristic_holds_best(best) else f"generation {best}"

    def parent_of(self, gen: int, best: int) -> int:
        """The network generation ``gen``'s candidate is trained from: the
        best one, or, while the heuristic holds the best seat, the newest
        candidate, so that training goes on from where it stood instead of
        starting again from the initial weights every generation."""
        return gen - 1 if self.heuristic_holds_best(best) else best

    def generation(self, gen: int, best: int, metrics: list[dict[str, Any]]) -> dict[str, Any]:
        torch = self.torch
        t0 = time.monotonic()
        best_model, _ = self.load(best)
        parent = self.parent_of(gen, best)
        while True:
            try:
                parent_model, parent_info = self.load(parent)
                break
            except TrainingError as exc:
                if parent == best:
                    raise
                # a damaged newest candidate: go on from the one before it
                self.log(f"{exc}; training from generation {parent - 1} instead")
                parent -= 1

        # 1. self-play
        torch.set_num_threads(self.config["inference"]["threads"])
        selfplay = self.self_play(gen, best_model, best)

        # 2. training (skipped if the candidate was trained before a stop)
        training: dict[str, Any] | None = None
        if os.path.exists(self.checkpoint_path(gen)):
            try:
                candidate, info = self.load(gen)
                training = info.get("training")
                if training is None or info.get("parent") != parent:
                    raise TrainingError(f"checkpoint gen-{gen:04d}.pt was not trained from generation {parent}")
                self.log(f"generation {gen}: candidate already trained")
            except TrainingError as exc:
                self.log(f"{exc}; training it again")
                training = None
        if training is None:
            candidate, training = self.train(gen, parent_model, parent_info, parent)

        # 3. evaluation
        torch.set_num_threads(self.config["inference"]["threads"])
        evaluation = self.evaluate(gen, candidate, None if self.heuristic_holds_best(best) else best_model)

        # 4. promotion
        rule = self.config["promotion"]["rule"]
        promoted = should_promote(evaluation.pop("_best_result"), rule, self.config["promotion"]["threshold"])
        new_best = gen if promoted else best
        if promoted:
            copy_atomic(self.checkpoint_path(gen), self.path("best.pt"))
        seconds = time.monotonic() - t0
        entry = {
            "generation": gen,
            "time": time.strftime("%Y-%m-%dT%H:%M:%S"),
            "seconds": round(seconds, 2),
            "selfplay": selfplay,
            "train": training,
            "eval": evaluation,
            "promoted": promoted,
            "parent": parent,
            "best": new_best,
        }
        vb = evaluation.get("best") or {}
        vh = evaluation.get("heuristic") or {}
        vr = evaluation.get("random") or {}
        self.log(
            f"generation {gen}: {selfplay['games']} games ({_rates(selfplay)}), "
            f"loss policy {_num(training['val_policy'])} value {_num(training['val_value'])} (validation); "
            f"vs random {_share(vr)}, vs heuristic {_share(vh)}, vs best {_share(vb)}; "
            + (f"promoted (best: generation {gen})" if promoted else f"not promoted (best: {self.best_name(best)})")
        )
        return entry

    def self_play(self, gen: int, model: Any, best: int) -> dict[str, Any]:
        from vantri import SelfPlayBatch
        from vantri.records import ChunkWriter, load_records, pack_game

        folder = self.records_path(gen)
        marker = os.path.join(folder, "selfplay.json")
        if os.path.exists(marker):
            try:
                with open(marker, encoding="utf-8") as f:
                    return json.load(f)
            except ValueError:
                self.log(f"records/gen-{gen:04d}/selfplay.json is damaged; counting the games again")
        cfg = self.config["selfplay"]
        want = cfg["games"]
        existing = self._good_records(folder, load_records)
        # Game n of a generation is stream n of the generation's seed, whatever
        # lane or session plays it, and is recorded under its number: a
        # session that stopped part-way (a kill after a chunk was written, a
        # second Ctrl-C, a full disk) leaves a set of numbers that depends on
        # the threads' timing, and the next one plays exactly the others, so
        # that the generation ends with the games of a run that never stopped.
        have = {int(i) for i in existing.game_ids} if existing is not None else set()
        missing = [n for n in range(want) if n not in have]
        done = want - len(missing)
        network_name = f"gen-{best:04d}"
        if self.heuristic_holds_best(best):
            from vantri.nets.networks import HeuristicNetwork

            net: Callable[[np.ndarray], Any] = HeuristicNetwork(self.dim)
            network_name = "heuristic"
        else:
            net = self.network(model)
        config = game_config(self.config)
        meta = config.to_dict() | {"network": network_name, "generation": gen}
        left = len(missing)
        if done:
            self.log(f"generation {gen}: {done} self-play games already recorded, playing the other {left}")
        seconds = 0.0
        simulations = 0
        positions = 0
        played = 0
        failed = 0
        draining = False
        seed = derive_seed(self.seed, "selfplay", gen)
        if left:
            self.log(f"generation {gen}: self-play, {left} games with {network_name}")
            writer = ChunkWriter(folder, meta, cfg["games_per_chunk"])
            if self.games is not None:
                # Played by the cluster's actors, which run their own engines
                # and network copies: one batch-like stream of results, whose
                # i-th game is recorded as the i-th missing number. The actors
                # play games 0 .. left-1 of a seed, so only a session that
                # starts the generation plays the local engine's games.
                played_by = "heuristic" if network_name == "heuristic" else self.checkpoint_path(best)
                lanes = [missing]
                batches = [self.games.batch(config, played_by, left, seed if not done else derive_seed(self.seed, "selfplay", gen, done),
                                            cfg["parallel"])]  # fmt: skip
            else:
                lanes = [missing[a : a + n] for a, n in lane_split(left, cfg["lanes"])]
                batches = [SelfPlayBatch(config, games=max(1, min(cfg["parallel"] // len(lanes), len(numbers))), total=len(numbers),
                                         threads=cfg["threads"], seed=seed, numbers=numbers)
                           for numbers in lanes]  # fmt: skip
            empty = (np.zeros((0, self.dim**2), np.float32), np.zeros((0, 4), np.float32))

            def step(batch: Any) -> list[tuple[str, int, Any]]:
                x = batch.positions()
                if len(x):
                    p, v = net(x)
                    batch.evaluate(np.ascontiguousarray(p, dtype=np.float32), np.ascontiguousarray(v, dtype=np.float32))
                else:
                    batch.evaluate(*empty)
                items: list[tuple[str, int, Any]] = [("game", int(i), r) for i, r in batch.finished(with_index=True)]
                items += [("failed", int(i), reason) for i, reason in batch.failures()]
                return items

            def consume(j: int, items: list[tuple[str, int, Any]]) -> None:
                nonlocal positions, played, failed
                for what, index, value in items:
                    if self.stage is not None:
                        self.stage.update()
                    game_id = lanes[j][index] if self.games is not None else index
                    if what == "game":
                        positions += len(value[0])
                        played += 1
                        writer.add(game_id, pack_game((0, value)))
                    else:
                        failed += 1
                        self.log(f"generation {gen}: self-play game {game_id} failed: {value}")
                writer.poll()

            def order() -> str | None:
                nonlocal draining
                if self.stop.now:
                    return "now"
                if self.stop.drain:
                    draining = True
                    return "drain"
                return None

            t0 = time.monotonic()
            self._begin_stage(f"generation {gen}: self-play", left, "game", "selfplay")
            try:
                run_lanes(batches, step, consume, order)
            finally:
                self._end_stage("self-play")
                writer.close()
                seconds = time.monotonic() - t0
                simulations = sum(b.simulations for b in batches)
            # A first stop signal after the last game had started lets every
            # game finish: the generation's self-play is then complete and
            # its figures (this session's games and time) are kept.
            if self.stop.now or (draining and played + failed < left):
                raise Interrupted
        records = self._good_records(folder, load_records)
        recorded = len(records) if records is not None else 0
        if recorded == 0 or recorded < want - failed:
            raise RunFailed(f"generation {gen}: only {recorded} of {want} self-play games were recorded; run the same command again to play the others")
        stats = {
            "games": recorded,
            "positions": int(records.num_moves),
            "failed": failed,
            "seconds": round(seconds, 3),
            # the rates of the games played in this session, over the time
            # they took; none when this session played none
            "played": played,
            "sims_per_second": round(simulations / seconds, 1) if played and seconds > 0 else None,
            "games_per_hour": round(3600 * played / seconds, 1) if played and seconds > 0 else None,
            "resumed_with": done,
        }
        write_atomic(marker, strict_json(stats))
        if draining:
            raise Interrupted
        return stats

    def _good_records(self, folder: str, load_records: Any) -> Any:
        """The records of a folder (None if it has none), a damaged chunk
        (or one of another board side) reported and moved aside."""
        from vantri.records import RecordError, chunk_paths, load_chunk

        good = []
        for p in chunk_paths(folder) if os.path.isdir(folder) else []:
            try:
                dim = load_chunk(p)["config"]["dim"]
                if dim != self.dim:
                    raise RecordError(f"{p}: games on side {dim}, not the run's {self.dim}")
                good.append(p)
            except RecordError as exc:
                self._set_aside(p, str(exc))
        return load_records(good) if good else None

    def _set_aside(self, path: str, why: str) -> None:
        self.log(f"{why}; moving it aside")
        os.replace(path, path + ".damaged")

    def _set_aside_unreplayable(self, records: Any) -> bool:
        """Moves aside the chunks with a game that does not replay: offsets
        or moves that pass the loader's checks but not the rules (the loader
        checks each array alone, not the game they make). Whether there was
        one. Only run when building the training arrays failed, so a sound
        window is replayed once, not twice."""
        from vantri import Game

        bad: dict[int, str] = {}
        for g in range(len(records)):
            chunk = int(records.game_chunk[g])
            if chunk in bad:
                continue
            try:
                Game.from_moves(records.game_moves(g), dim=self.dim)
            except ValueError as exc:
                first = int(np.flatnonzero(records.game_chunk == chunk)[0])
                bad[chunk] = f"game {g - first} does not replay ({exc})"
        for chunk, why in bad.items():
            self._set_aside(records.paths[chunk], f"{records.paths[chunk]}: {why}")
        return bool(bad)

    def window(self, gen: int) -> tuple[Any, list[int], list[int], dict[str, Any]]:
        """The replay window after generation ``gen``'s self-play: the
        records, the training and validation game numbers in them, and the
        index written to window.json. Games are ordered by generation, then
        by their number in the generation (not by chunk, whose names depend
        on the clock), so that a resumed run sees the same window."""
        from vantri.records import load_records

        cfg = self.config["train"]
        folders: list[tuple[str, list[int]]] = []
        loaded: dict[str, tuple[Any, np.ndarray]] = {}
        # Newest generation first, and only as many as the window takes: the
        # records of every generation of a long run, loaded at once, would
        # make the process's peak (and with it its resident size) grow with
        # every generation although the window stays the same.
        games = positions = 0
        for g in range(gen, 0, -1):
            if (cfg["window_games"] and games >= cfg["window_games"]) or (
                not cfg["window_games"] and cfg["window_positions"] and positions >= cfg["window_positions"]
            ):
                break
            folder = self.records_path(g)
            records = self._good_records(folder, load_records)
            if records is None:
                continue
            order = np.argsort(records.game_ids, kind="stable")
            lengths = np.diff(records.game_offsets)[order]
            rel = os.path.relpath(folder, self.dir)
            loaded[rel] = (records, order)
            folders.append((rel, [int(n) for n in lengths]))
            games += len(lengths)
            positions += int(lengths.sum())
        folders.reverse()
        selection = replay_window(folders, cfg["window_games"], cfg["window_positions"])
        records = load_records([self.path(rel) for rel, _ in selection])
        train_games: list[int] = []
        val_games: list[int] = []
        base = 0
        index = []
        for rel, picked in selection:
            part, order = loaded[rel]
            ids = []
            for i in picked:
                g = int(order[i])
                game_id = int(part.game_ids[g])
                ids.append(game_id)
                (val_games if is_validation(f"{rel}:{game_id}", cfg["validation_share"]) else train_games).append(base + g)
            index.append({"records": rel, "game_ids": ids})
            base += len(part)
        if not train_games:
            train_games, val_games = val_games, []
        if not val_games and cfg["validation_share"] > 0 and len(train_games) >= 2:
            # a small window can miss the hash's share: hold out its newest game
            val_games.append(train_games.pop())
        info = {
            "generation": gen,
            "window": index,
            "games": len(train_games) + len(val_games),
            "train_games": len(train_games),
            "validation_games": len(val_games),
        }
        return records, train_games, val_games, info

    def train(self, gen: int, parent_model: Any, parent_info: dict[str, Any], parent: int) -> tuple[Any, dict[str, Any]]:
        from vantri.records import training_arrays

        torch = self.torch
        cfg = self.config["train"]
        progress = self._begin_stage(f"generation {gen}: training", cfg["steps"], "step", "train")  # with the window's loading
        torch.set_num_threads(cfg["threads"])
        while True:
            records, train_games, val_games, index = self.window(gen)
            try:
                x, pi, z = training_arrays(records, games=train_games)
                vx, vpi, vz = training_arrays(records, games=val_games)
                break
            except ValueError:
                # a chunk that loads but does not replay: without it the
                # window takes the next older games
                if not self._set_aside_unreplayable(records):
                    raise
        index.update(train_positions=len(x), validation_positions=len(vx))
        write_atomic(self.path("window.json"), json.dumps(index, indent=1))
        self.log(f"generation {gen}: training {cfg['steps']} steps on {len(x)} positions ({index['train_games']} games), "
                 f"{len(vx)} held out")  # fmt: skip

        torch.manual_seed(derive_seed(self.seed, "train", gen))
        model = copy.deepcopy(parent_model)
        optimiser = make_optimiser(model, cfg)
        state = parent_info.get("optimizer")
        if state is not None and parent_info.get("optimizer_kind") == cfg["optimizer"]:
            optimiser.load_state_dict(state)
            for group in optimiser.param_groups:  # the configuration wins over the stored values
                group["lr"] = cfg["lr"]
                group["weight_decay"] = cfg["weight_decay"]
        generator = torch.Generator().manual_seed(derive_seed(self.seed, "batches", gen))
        xs = torch.from_numpy(x)
        pis = torch.from_numpy(pi)
        zs = torch.from_numpy(z)
        model.train()
        t0 = time.monotonic()
        p_losses: list[float] = []
        v_losses: list[float] = []
        for _ in range(cfg["steps"]):
            # The first stop request is taken between steps: a loop of
            # thousands of steps is minutes, and the candidate is only saved
            # after the last one, so the next run trains it again.
            if self.stop.drain:
                raise Interrupted
            rows = torch.randint(len(xs), (min(cfg["batch_size"], len(xs)),), generator=generator)
            lp, lv = losses(model, xs[rows].float(), pis[rows], zs[rows])
            optimiser.zero_grad()
            (lp + lv).backward()
            optimiser.step()
            p_losses.append(lp.item())
            v_losses.append(lv.item())
            progress.update()
        self._end_stage("training")
        seconds = time.monotonic() - t0
        model.eval()
        tail = max(1, len(p_losses) // 4)
        vp, vv = evaluate_losses(model, vx, vpi, vz) if len(vx) else (None, None)
        training = {
            "steps": len(p_losses),
            "window_games": index["games"],
            "train_positions": len(x),
            "validation_positions": len(vx),
            "train_policy": _mean(p_losses[-tail:]),
            "train_value": _mean(v_losses[-tail:]),
            "val_policy": vp,
            "val_value": vv,
            "uniform_value": math.log(4),
            "seconds": round(seconds, 3),
            "ms_per_step": round(1000 * seconds / max(1, len(p_losses)), 2),
        }
        self.save(model, gen, parent=parent, training=training, optimizer=optimiser.state_dict(), optimizer_kind=cfg["optimizer"])
        return model, training

    def evaluate(self, gen: int, candidate: Any, best_model: Any | None) -> dict[str, Any]:
        """The candidate's matches; ``best_model`` None when the heuristic
        network is the best player."""
        from vantri.nets.networks import HeuristicNetwork

        cfg = self.config["eval"]
        rng = np.random.default_rng(derive_seed(self.seed, "eval", gen))
        # The first stop request ends a match at once: its games are cheap
        # to play again, and a part of a match is never used.
        stop = lambda: self.stop.drain  # noqa: E731
        out: dict[str, Any] = {}
        cand = self.network(candidate)
        search = cfg["search"] == "yes" or (cfg["search"] == "auto" and arena_available())
        shutil.rmtree(self.path("eval", f"gen-{gen:04d}"), ignore_errors=True)  # of an evaluation cut short
        watch = lambda name, games, mode: _MatchRecords(self, gen, name, round_games(games), mode)  # noqa: E731
        if cfg["random_games"]:
            with watch("random", cfg["random_games"], "greedy") as w:
                r = greedy_arena([cand, None], rotated_seats, round_games(cfg["random_games"]), self.dim, rng, cfg["opening_moves"], stop,
                                 on_game=w.add)  # fmt: skip
            out["random"] = r.to_dict()
        if cfg["search"] == "yes" and not arena_available():
            raise TrainingError("eval.search = yes, but this engine has no ArenaBatch")

        def match(opponent: Callable[[np.ndarray], Any], games: int, salt: str, name: str | None = None) -> ArenaResult:
            n = round_games(games)
            with watch(name or salt, n, "search" if search else "greedy") as w:
                if search:
                    return search_arena(game_config(self.config, evaluation=True), [cand, opponent], rotated_seats, n,
                                        cfg["parallel"], self.config["selfplay"]["threads"], derive_seed(self.seed, salt, gen), stop,
                                        lanes=self.config["selfplay"]["lanes"], on_game=w.add)  # fmt: skip
                return greedy_arena([cand, opponent], rotated_seats, n, self.dim, rng, cfg["opening_moves"], stop, on_game=w.add)

        best_result = None
        if best_model is None:
            # The heuristic is the best player: one match answers both
            # questions, with as many games as the larger of the two asks.
            games = max(cfg["heuristic_games"], cfg["best_games"])
            if games:
                best_result = match(HeuristicNetwork(self.dim), games, "heuristic", "heuristic (the best)")
                out["heuristic"] = out["best"] = best_result.to_dict()
        else:
            if cfg["heuristic_games"]:
                out["heuristic"] = match(HeuristicNetwork(self.dim), cfg["heuristic_games"], "heuristic").to_dict()
            if cfg["best_games"]:
                best_result = match(self.network(best_model), cfg["best_games"], "best")
                out["best"] = best_result.to_dict()
        if self.stop.drain:
            raise Interrupted
        out["_best_result"] = best_result
        return out

    # -- outputs
    def _rewrite_metrics(self, metrics: list[dict[str, Any]]) -> None:
        text = "".join(strict_json(m) + "\n" for m in metrics)
        write_atomic(self.path("metrics.jsonl"), text)

    def _after_generation(self, metrics: list[dict[str, Any]]) -> None:
        try:
            plot_curve(metrics, self.path("curve.png"))
        except Exception as exc:  # a picture must never stop the run
            self.log(f"could not draw curve.png: {exc}")
        self._tensorboard(metrics[-1])
        # A matplotlib figure (and a model with its optimiser) is a web of
        # reference cycles that lives long enough to reach the oldest
        # collector generation, which torch's many objects make run rarely:
        # without a full collection here each generation's figure, with its
        # pixel buffer, stayed in memory, and the process grew by megabytes
        # per generation.
        gc.collect()
        _release_free_memory()

    def _tensorboard(self, entry: dict[str, Any]) -> None:
        """The generation's metrics line as TensorBoard scalars (when
        tensorboard is installed), every number under its path in the line."""
        if self._tb is None:
            try:
                from torch.utils.tensorboard import SummaryWriter
            except Exception:
                self._tb = False
                return
            self._tb = SummaryWriter(self.path("tensorboard"))
        if self._tb is False:
            return
        try:
            for tag, value in tensorboard_scalars(entry).items():
                self._tb.add_scalar(tag, value, entry["generation"])
            self._tb.flush()
        except Exception as exc:  # the scalars must never stop the run
            self.log(f"could not write the TensorBoard scalars: {exc}")


def tensorboard_scalars(entry: dict[str, Any]) -> dict[str, float]:
    """Every number of a metrics.jsonl line by its path: ``train/val_policy``,
    ``eval/best/share``, ``eval/best/ci95_low``, ``eval/best/by_seat/2``,
    ``selfplay/games_per_hour``, ``promoted`` (0 or 1), ``best``, ...; the
    generation is the step, texts and missing values are left out."""
    out: dict[str, float] = {}

    def walk(path: str, value: Any) -> None:
        if isinstance(value, bool):
            out[path] = float(value)
        elif isinstance(value, (int, float)):
            if math.isfinite(value):
                out[path] = float(value)
        elif isinstance(value, dict):
            for key, item in value.items():
                walk(f"{path}/{key}" if path else str(key), item)
        elif isinstance(value, list):
            names = ("low", "high") if path.endswith("ci95") and len(value) == 2 else None
            for i, item in enumerate(value):
                walk(f"{path}_{names[i]}" if names else f"{path}/{i}", item)

    walk("", {k: v for k, v in entry.items() if k != "generation"})
    return out


class _MatchRecords:
    """One evaluation match as it is played: its progress (a stage of the
    generation) and its games' records, in ``eval/gen-NNNN/OPPONENT/``
    chunks, so that the matches can be watched with ``vantri show``. The
    candidate holds seat ``game_id % 4`` (the seats are rotated)."""

    def __init__(self, run: Run, gen: int, name: str, games: int, mode: str) -> None:
        from vantri.records import ChunkWriter

        self.run = run
        self.name = name
        folder = run.path("eval", f"gen-{gen:04d}", name.split()[0])
        meta = game_config(run.config, evaluation=mode == "search").to_dict() | {
            "network": f"gen-{gen:04d}", "opponent": name, "mode": mode, "generation": gen, "candidate_seat": "game_id % 4"}  # fmt: skip
        self.writer = ChunkWriter(folder, meta, run.config["selfplay"]["games_per_chunk"])
        self.progress = run._begin_stage(f"generation {gen}: vs {name}", games, "game", "match")

    def add(self, k: int, record: tuple[Any, Any, Any]) -> None:
        from vantri.records import pack_game

        self.writer.add(k, pack_game((0, record)))
        self.progress.update()

    def __enter__(self) -> "_MatchRecords":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.run._end_stage(f"vs {self.name}")
        self.writer.close()


def _release_free_memory() -> None:
    """Hands the pages glibc's allocator holds free back to the system. Each
    generation's lanes and search threads allocate in arenas of their own;
    what they free stays with those arenas, scattered, and new threads of
    the next generation do not reuse it all, so the resident size crept up
    by about a megabyte per generation. Nothing to do elsewhere."""
    import ctypes
    import ctypes.util

    global _libc
    if _libc is None:
        try:
            _libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
            _libc.malloc_trim.argtypes = [ctypes.c_size_t]
        except (OSError, AttributeError):
            _libc = False
    if _libc:
        _libc.malloc_trim(0)


_libc: Any = None


def _share(result: dict[str, Any]) -> str:
    if not result or result.get("share") is None:
        return "-"
    lo, hi = result["ci95"]
    return f"{result['share']:.3f} [{lo:.3f}, {hi:.3f}]"


def _rates(selfplay: dict[str, Any]) -> str:
    """The self-play rates of a generation's log line."""
    if selfplay.get("games_per_hour") is None:
        return "no games played in this session"
    rates = f"{selfplay['games_per_hour']:.0f}/h, {selfplay['sims_per_second']:.0f} sims/s"
    if selfplay.get("resumed_with"):
        rates += f", {selfplay.get('played', selfplay['games'] - selfplay['resumed_with'])} games in this session"
    return rates


def _num(value: float | None) -> str:
    return "-" if value is None else f"{value:.3f}"


def _mean(values: Sequence[float]) -> float | None:
    return float(np.mean(values)) if len(values) else None


# --- torch pieces ------------------------------------------------------------


def losses(model: Any, x: Any, pi: Any, z: Any) -> tuple[Any, Any]:
    """Policy cross-entropy against the visit shares and value cross-entropy
    against the four seats' win shares, the value logits softmaxed over the
    seats (ordered from the player to move, as the search reads them); each
    averaged over the batch."""
    from torch.nn import functional as F

    policy, value = model(x)
    lp = -(pi * F.log_softmax(policy, dim=1)).sum(1).mean()
    lv = -(z * F.log_softmax(value, dim=1)).sum(1).mean()
    return lp, lv


def evaluate_losses(model: Any, x: np.ndarray, pi: np.ndarray, z: np.ndarray, batch: int = 512) -> tuple[float, float]:
    import torch

    total_p = total_v = 0.0
    with torch.inference_mode():
        for i in range(0, len(x), batch):
            xb = torch.from_numpy(x[i : i + batch]).float()
            lp, lv = losses(model, xb, torch.from_numpy(pi[i : i + batch]), torch.from_numpy(z[i : i + batch]))
            total_p += float(lp) * len(xb)
            total_v += float(lv) * len(xb)
    return total_p / len(x), total_v / len(x)


def make_optimiser(model: Any, cfg: dict[str, Any]) -> Any:
    import torch

    if cfg["optimizer"] == "sgd":
        return torch.optim.SGD(model.parameters(), lr=cfg["lr"], momentum=cfg["momentum"], weight_decay=cfg["weight_decay"])
    if cfg["optimizer"] == "adam":
        return torch.optim.Adam(model.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])
    return torch.optim.AdamW(model.parameters(), lr=cfg["lr"], weight_decay=cfg["weight_decay"])


# --- the curve ---------------------------------------------------------------


def plot_curve(metrics: Sequence[dict[str, Any]], path: str) -> None:
    """Shares against the references and the best by generation with their
    95 % intervals, and the losses; written to a temporary name, renamed."""
    fig = curve_figure(metrics)
    tmp = f"{path}.tmp{os.getpid()}.png"
    fig.savefig(tmp, bbox_inches="tight")  # the legends below the plots in full
    os.replace(tmp, path)


def curve_figure(metrics: Sequence[dict[str, Any]]) -> Any:
    """The figure of ``plot_curve``. While the heuristic network is the
    best, "vs heuristic" and "vs best" are one match, so their points
    coincide: the two are drawn in different styles and the legend says so.
    The legends sit below the plots, where they cover no line."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(10, 5.0), dpi=100)
    FigureCanvasAgg(fig)
    ax, bx = fig.subplots(1, 2)
    gens = [m["generation"] for m in metrics]
    shared = [m["generation"] for m in metrics if m["eval"].get("best") and m["eval"].get("best") == m["eval"].get("heuristic")]
    best_label = "vs 3 best"
    if shared:
        span = f"generation {shared[0]}" if len(shared) == 1 else f"generations {shared[0]}-{shared[-1]}"
        best_label += f" ({span}: the same match as vs heuristic)"
    styles = (("random", "tab:green", "vs 3 random (greedy)"), ("heuristic", "tab:blue", "vs 3 heuristic"), ("best", "tab:orange", best_label))
    marks = {"random": ("o", "-", None), "heuristic": ("o", "-", None), "best": ("s", "--", "none")}
    for key, colour, label in styles:
        xs, ys, err = [], [], []
        for m in metrics:
            r = m["eval"].get(key)
            if r and r.get("share") is not None:
                xs.append(m["generation"])
                ys.append(r["share"])
                err.append((r["share"] - r["ci95"][0], r["ci95"][1] - r["share"]))
        if xs:
            mode = next((m["eval"][key]["mode"] for m in metrics if m["eval"].get(key)), "")
            marker, line, face = marks[key]
            ax.errorbar(xs, ys, yerr=np.array(err).T, color=colour, marker=marker, linestyle=line, mfc=face, ms=3 if face is None else 6,
                        capsize=2, label=label + (" (search)" if mode == "search" and key != "random" else ""))  # fmt: skip
    ax.axhline(0.25, color="grey", linestyle="--", linewidth=1, label="equal player (0.25)")
    ax.set_ylim(0, 1)
    ax.set_xlabel("generation")
    ax.set_ylabel("candidate's win share")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=2)
    for key, colour, style, label in (("train_policy", "tab:purple", "-", "policy (train)"), ("val_policy", "tab:purple", "--", "policy (validation)"),
                                      ("train_value", "tab:red", "-", "value (train)"), ("val_value", "tab:red", "--", "value (validation)")):  # fmt: skip
        bx.plot(gens, [np.nan if m["train"][key] is None else m["train"][key] for m in metrics], color=colour, linestyle=style, marker=".", label=label)
    bx.axhline(math.log(4), color="grey", linestyle=":", linewidth=1, label="value of a uniform guess")
    bx.set_xlabel("generation")
    bx.set_ylabel("cross-entropy")
    bx.grid(True, alpha=0.3)
    bx.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=2)
    from matplotlib.ticker import MaxNLocator

    for a in (ax, bx):
        a.xaxis.set_major_locator(MaxNLocator(integer=True))
    fig.tight_layout()
    return fig


# --- entry point -------------------------------------------------------------


def prepare(
    run_dir: str,
    config_file: str | None = None,
    preset: str | None = None,
    overrides: Iterable[str] = (),
    seed: int | None = None,
) -> tuple[dict[str, dict[str, Any]], bool]:
    """The configuration of the run in ``run_dir``: the stored one for an
    existing run (with the overrides that do not change its meaning), else a
    new one. Returns (configuration, resumed)."""
    overrides = list(overrides)
    stored_path = os.path.join(run_dir, "config.toml")
    if os.path.exists(stored_path):
        stored = merge(default_config("small"), load_toml(stored_path), stored_path)
        wanted = stored
        if preset is not None:
            default_config(preset)  # an unknown name is refused
            wanted = merge(wanted, PRESETS[preset], f"--preset {preset}")
        if config_file is not None:
            wanted = merge(wanted, load_toml(config_file), config_file)
        for text in overrides:
            wanted = merge(wanted, parse_override(text), "override")
        if seed is not None:
            wanted = merge(wanted, {"run": {"seed": seed}}, "--seed")
        for section, key in sorted(FIXED):
            if wanted[section][key] != stored[section][key]:
                raise TrainingError(
                    f"{run_dir} is a run with {section}.{key} = {stored[section][key]!r}; it cannot continue with "
                    f"{wanted[section][key]!r} (start a new run folder instead)"
                )
        return validate(wanted), True
    if seed is None and not any(o.strip().startswith("run.seed") for o in overrides):
        seed = int.from_bytes(os.urandom(8), "little") >> 1  # stored, so the run can be repeated
    config = resolve_config(preset or "small", config_file, overrides, seed)
    return config, False


def run(
    run_dir: str,
    config_file: str | None = None,
    preset: str | None = None,
    overrides: Iterable[str] = (),
    seed: int | None = None,
    quiet: bool = False,
    max_seconds: float | None = None,
    ray: Any = None,
) -> RunResult:
    """Runs (or continues) the training run in ``run_dir``; see the module
    documentation. Raises TrainingError for bad input, before anything runs.
    With ``ray`` (``vantri.selfplay.executors.ray_actors.RayOptions``) the self-play games are
    played on a Ray cluster."""
    try:
        import torch  # noqa: F401
    except ImportError:
        raise TrainingError("vantri train needs PyTorch: install a CPU build of torch, then the package's [torch] extra") from None
    if os.path.exists(run_dir) and not os.path.isdir(run_dir):
        raise TrainingError(f"run folder {run_dir} exists and is not a folder")
    config, resumed = prepare(run_dir, config_file, preset, overrides, seed)
    for sub in ("checkpoints", "records"):
        os.makedirs(os.path.join(run_dir, sub), exist_ok=True)
    lock = _lock(run_dir)
    try:
        # read again under the lock: another run may have created the folder meanwhile
        config, resumed = prepare(run_dir, config_file, preset, overrides, config["run"]["seed"] if seed is None and not resumed else seed)
        changes = config_changes(run_dir, config) if resumed else []
        write_atomic(os.path.join(run_dir, "config.toml"), to_toml(config, "vantri train: configuration of the run in this folder"))
        return _run_locked(run_dir, config, resumed, quiet, max_seconds, ray, changes)
    finally:
        lock.close()


def config_changes(run_dir: str, config: dict[str, dict[str, Any]]) -> list[str]:
    """What ``config`` changes in the run's stored configuration, one
    ``section.key: old → new`` per option, in the file's order."""
    stored = merge(default_config("small"), load_toml(os.path.join(run_dir, "config.toml")), "config.toml")
    return [f"{section}.{key}: {_toml_value(stored[section][key])} → {_toml_value(config[section][key])}"
            for section, values in config.items() for key, value in values.items()
            if stored.get(section, {}).get(key) != value]  # fmt: skip


def _lock(run_dir: str) -> Any:
    """An exclusive lock on the run folder for the life of the process (the
    kernel drops it when the process dies, however it dies, so a lock file
    left by a killed run blocks nothing): two runs on one folder would
    interleave their generations. Returns what to close to release it.

    The lock is held on the folder itself, which cannot be deleted from
    under a run as a file can: a lock on a deleted ``lock`` file guards
    nothing, since the next run creates a new one and locks that. The
    ``lock`` file is locked too, for file systems that refuse locks on
    folders (some network ones) and for earlier versions, which lock only
    that file."""
    import contextlib
    import fcntl

    held = contextlib.ExitStack()
    try:
        f = held.enter_context(open(os.path.join(run_dir, "lock"), "a+"))
        fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        fd = os.open(run_dir, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        held.callback(os.close, fd)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise
        except OSError:
            pass  # no locks on folders here: the lock file alone
    except BlockingIOError:
        held.close()
        raise TrainingError(f"another vantri train is running in {run_dir}") from None
    except BaseException:
        held.close()
        raise
    return held


def _run_locked(run_dir: str, config: dict[str, dict[str, Any]], resumed: bool, quiet: bool, max_seconds: float | None,
                ray: Any = None, changes: Sequence[str] = ()) -> RunResult:
    r = Run(run_dir, config, quiet)
    try:
        if not resumed:
            r.log(f"new run: side {config['game']['dim']}, {config['run']['generations']} generations, seed {config['run']['seed']}")
        for change in changes:
            r.log(f"configuration changed on resuming: {change}")
        if ray is not None:
            from vantri.selfplay.executors.ray_actors import RayGames

            r.games = RayGames(ray, r.log)
            r.games.open()
        return r.execute(max_seconds)
    finally:
        if r.games is not None:
            r.games.close()
        r.close()
