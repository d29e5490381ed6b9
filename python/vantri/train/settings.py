"""The configuration of a training run: every option with its default and
range, the presets, and how a configuration is put together from a preset,
a TOML file, ``section.key=value`` overrides and a seed, and written back
as TOML (the run folder's config.toml)."""

from __future__ import annotations

import copy
import dataclasses
import difflib
import hashlib
import json
import math
import tomllib
from typing import Any, Iterable

from vantri.config import ConfigError, GameConfig
from vantri.selfplay.executors.processes import DEFAULT_SLOTS
from vantri.train.control import TrainingError


#: The loop's own defaults for the game's fields, where they differ from
#: GameConfig's (those of a full game): a small board and few simulations,
#: so that learning is visible within minutes. Self-play uses twice the
#: evaluation's simulations, so that the visit shares a candidate learns from
#: come from a stronger search than the one it is measured with. Forced
#: moves (a single legal tile, a fifth of the positions or more) are played
#: without search: their simulations would buy nothing, and their policy
#: targets would teach nothing. Playout caps: a quarter of the searched moves
#: get every simulation and are the policy targets, the rest a sixth of them,
#: which plays more games (value targets) for the same simulations; the
#: search arena plays every move in full (game_config). The root options of
#: the batched engine (root_first_visit, random_ties, dirichlet_total,
#: gumbel) stay off: in paired learning runs on 9x9 neither the sound PUCT
#: root nor the Gumbel root played stronger than today's search. On 20x20
#: the Gumbel root lost without the pieces laid and won with them on two
#: seeds (0.650 and 0.655 against 0.568 and 0.498): the full preset takes it.
GAME_DEFAULTS: dict[str, Any] = {
    "dim": 9, "sims_per_move": 64, "sample_moves": 12, "forced_moves": True,
    "full_search_share": 0.25, "capped_sims_share": 1 / 6,
}
#: Fields the loop does not let vary: the engine takes channel-first rows.
GAME_FIXED: dict[str, Any] = {"reps": 1}


def _game_options() -> list[tuple[str, str, Any, str]]:
    """The [game] section: one row per field of GameConfig (its help and
    range from there), in its order."""
    rows = []
    for f in dataclasses.fields(GameConfig):
        if f.name in GAME_FIXED:
            continue
        option = f.metadata["option"]
        note = {"dim": "; fixed for the run", "sims_per_move": " in self-play (the search arena's: eval.sims_per_move)",
                "sample_moves": " in self-play", "forced_moves": "; in self-play and the search arena",
                "full_search_share": "; in self-play only (the search arena searches every move in full)",
                "capped_sims_share": "; in self-play", "capped_noise": "; in self-play",
                "gumbel": "; in self-play and the search arena (the arena takes the Gumbel draw in its sampled moves only)",
                "eval_cache": "; in self-play and the search arena (the same games with or without it)"}.get(f.name, "")  # fmt: skip
        rows.append(("game", f.name, GAME_DEFAULTS.get(f.name, f.default), f"{option.help}{note}: {option.describe()}"))
    return rows


#: (section, key, default, comment). The order is the order of the TOML file.
OPTIONS: list[tuple[str, str, Any, str]] = [
    ("run", "generations", 20, "generations to run in all (a resumed run goes on up to this number)"),
    ("run", "seed", 0, "seed of every random choice: same seed, configuration and thread counts give the same run"),
    *_game_options(),
    ("network", "channels", 16, "channels of the residual tower; fixed for the run"),
    ("network", "blocks", 2, "residual blocks; fixed for the run"),
    ("network", "score_head", 64, "hidden units of the score head, trained to guess every player's final score beside the value (training only: the games never run it); 0: no score head; fixed for the run (a run from before the head resumes without it)"),
    ("network", "ownership_head", 0, "hidden channels of the ownership head, trained to guess who holds each cell when the game ends (training only, and only beside the score head); 0: no ownership head; fixed for the run"),
    ("network", "policy_pool", False, "the policy head also sees the board's pooled features (a bias of its hidden channels from the trunk's mean and maximum over the board); fixed for the run"),
    ("selfplay", "games", 512, "self-play games per generation"),
    ("selfplay", "procs", 0, "engine processes playing the self-play and search arena games, each with its own copy of the network (0: as many as the usable cores hold, cores / the larger of inference.threads and selfplay.threads)"),
    ("selfplay", "parallel", DEFAULT_SLOTS, "games each engine process (or Ray actor) searches at once: the rows of its network batch"),
    ("selfplay", "threads", 1, "search threads of each engine process (or Ray actor)"),
    ("selfplay", "games_per_chunk", 32, "games per record chunk (a hard kill loses at most the games not yet in a chunk)"),
    ("selfplay", "first_network", "heuristic", "the first best player: heuristic (the built-in numpy network, a far better start than random weights: it plays the self-play games and is the one to beat until a candidate is promoted; candidates are trained on from the newest one meanwhile) or best (the initial network)"),
    ("inference", "threads", 1, "threads of the network (ONNX Runtime's or torch's) in each engine process (self-play, search arena) and in this process in the greedy matches"),
    ("inference", "backend", "onnx", "what runs the network in self-play and evaluation: onnx (ONNX Runtime, about twice as fast; torch when onnxruntime is not installed) or torch; training is on torch either way"),
    ("train", "steps", 600, "training steps per generation"),
    ("train", "parent", "best", "what each candidate is trained from: best (the best network's weights and optimiser state) or newest (the previous generation's candidate, promoted or not, so that training goes on while the best plays the games); while the heuristic network is the best, always the newest"),
    ("train", "ema", 0.0, "moving average of the trained weights: each training step keeps this share of the average and adds the rest of the new weights (e.g. 0.995: about the last 200 steps); the average is the candidate that is evaluated and plays (and best.pt when promoted), while training goes on from the trained weights kept beside it in the checkpoint; 0: the candidate is the trained network itself"),
    ("train", "legal_policy", False, "the policy loss over the legal cells only (the softmax the search takes), rather than over every cell"),
    ("train", "capped_policy", False, "the policy learns the capped searches' targets too, not only the full searches' (forced moves never): the Gumbel root's improved policy improves on the prior at any budget, where PUCT's visit shares of a few simulations do not; the held-out policy loss stays over full searches alone"),
    ("train", "batch_size", 256, "positions per minibatch"),
    ("train", "optimizer", "adamw", "adamw, adam or sgd"),
    ("train", "lr", 0.002, "learning rate"),
    ("train", "momentum", 0.9, "momentum (sgd only)"),
    ("train", "weight_decay", 0.01, "weight decay (decoupled for adamw, as an L2 term for adam and sgd); the value head overfits a small window without it"),
    ("train", "window_games", 2048, "replay window: the most recent games (0: use window_positions)"),
    ("train", "window_positions", 0, "replay window: the most recent positions, whole games (0: use window_games)"),
    ("train", "validation_share", 0.1, "share of the window's games held out to measure the losses"),
    ("train", "threads", 0, "torch threads for training (0: chosen when the run begins by timing a few steps at 1, 2, 4, ... threads up to the usable cores, and kept in threads.json for every resume; on a machine shared with other jobs, threads waiting on busy cores made a step many times slower than one thread)"),
    ("train", "root_value_mix", 0.0, "share of the search's root values in the value target: (1 - mix) * the game's outcome + mix * the root values of the move's search, as seen from the player to move; moves without them (forced moves) keep the outcome; 0: the outcome alone"),
    ("train", "score_value_mix", 0.0, "share of a soft win drawn from the final scores in the value target: (1 - mix) * the game's outcome + mix * softmax(final scores / train.score_value_temperature), as seen from the player to move, so that a game won by a square teaches nearly a tie and one won by ten nearly a win; 0: the outcome alone"),
    ("train", "score_value_temperature", 3.0, "squares of score between two players that make their shares of the soft win of train.score_value_mix differ by a factor e"),
    ("train", "score_weight", 2.0, "weight of the score head's loss (mean squared error of the final scores, a player's squares and bonus over the most it can lay) beside the policy and value losses; 0: the head is not trained"),
    ("train", "ownership_weight", 1.0, "weight of the ownership head's loss (cross-entropy of each cell's final holder, averaged over the cells) beside the other losses; 0: the head is not trained"),
    ("eval", "random_games", 200, "games against three random players (greedy, no search)"),
    ("eval", "heuristic_games", 200, "games against three heuristic networks"),
    ("eval", "best_games", 200, "games against three copies of the best network, at most (the sequential test of promotion.rule = sprt stops the match as soon as it decides; while the heuristic network is the best, one match serves both, of the larger number of games when the references are due)"),
    ("eval", "best_batch", 100, "games of the match against the best started together under the sequential test, the next ones only while it is undecided (0: all at once; fewer games at once take less time, but not in proportion: on the small preset 52 took about half the time of 200)"),
    ("eval", "reference_every", 5, "the matches against random players and the heuristic network every this many generations (from the first) and on the last generation of the run; the others leave them out"),
    ("eval", "search", "auto", "arena games with search on every seat: auto (when the engine has ArenaBatch), yes, no (greedy)"),
    ("eval", "sims_per_move", 32, "simulations per move in the search arena"),
    ("eval", "sample_moves", 4, "moves sampled at the start of a search arena game, so that games differ"),
    ("eval", "opening_moves", 4, "random cells at the start of a greedy game, so that games differ"),
    ("eval", "search_openings", 0, "random cells at the start of a search arena game, laid before its search begins (each game's drawn from the match's seed and its number), so that games differ where the search samples no move (the Gumbel root without its draw: game.gumbel); 0: none"),
    ("eval", "reference_root", "puct", "the root of the search arena's references (random players aside): puct (the PUCT root without the batched engine's root options, game.gumbel and the sound PUCT root's, so that every run's references measure alike: a Gumbel root's arena seats the heuristic networks with Gumbel too) or run (the run's own, as its gating match)"),
    ("eval", "gating_root", "run", "the root of the search arena's gating match: run (the run's own root options, as self-play) or puct (the PUCT root without them, the root every reference and final match is played with)"),
    ("eval", "parallel", DEFAULT_SLOTS, "search arena games each engine process plays at once"),
    ("promotion", "rule", "sprt", "sprt (a sequential test on the share against the best decides as soon as it can, the threshold rule at eval.best_games undecided), threshold (share against the best, the 95% interval's lower end above the threshold, over every game), always, or gate_heuristic (the sequential test only while the heuristic network holds the best seat; once a candidate has beaten it, every candidate is promoted and no gating match is played, so that the best player never stalls)"),
    ("promotion", "threshold", 0.25, "share of an equal player"),
    ("promotion", "sprt_h0", 0.25, "the sequential test's H0: the candidate's mean share against the best (0.25: an equal player among four)"),
    ("promotion", "sprt_h1", 0.3, "the sequential test's H1, above sprt_h0 (0.3: about 44 Elo, a winner drawn in proportion to 10^(Elo/400))"),
    ("promotion", "sprt_alpha", 0.05, "the chance that the test promotes a candidate at sprt_h0"),
    ("promotion", "sprt_beta", 0.05, "the chance that the test turns down a candidate at sprt_h1"),
]

#: Options that define what the run is: changing them on a resumed run would
#: mix incompatible data or networks.
FIXED = {("game", "dim"), ("game", "encoding"), ("network", "channels"), ("network", "blocks"), ("network", "score_head"), ("network", "policy_pool"), ("network", "ownership_head"),
         ("run", "seed")}
#: Options added since runs were first made, whose absence from a run's
#: stored configuration means what that run did before them, not the
#: default of a new run: a run from before the score head has none, and
#: its checkpoints must go on loading.
ADDED = {
    ("network", "score_head"): 0, ("network", "policy_pool"): False, ("network", "ownership_head"): 0, ("train", "parent"): "best", ("train", "ema"): 0.0,
    ("train", "legal_policy"): False, ("train", "capped_policy"): False, ("train", "root_value_mix"): 0.0, ("train", "score_value_mix"): 0.0,
    # The root search options, off in every run made before them.
    ("game", "gumbel"): False, ("game", "root_first_visit"): False, ("game", "random_ties"): False,
    ("game", "dirichlet_total"): 0.0, ("eval", "search_openings"): 0, ("eval", "reference_root"): "run", ("eval", "gating_root"): "run",
    # The networks' input: the board alone in every run made before the pieces laid.
    ("game", "encoding"): 1,
}
#: Options of earlier versions that no longer mean anything (the games left
#: the training process for engine processes): dropped where a stored
#: configuration or a file still has them, so that older runs resume.
RETIRED = {("selfplay", "lanes")}

PRESETS: dict[str, dict[str, dict[str, Any]]] = {
    # Learning visible within minutes: a small board, a small network.
    "small": {},
    # The real game, sized so that it learns within hours on one machine:
    # generations of minutes, with the loop's simulations and playout caps.
    # The network is the small one, one block deeper (a reach of 15 cells):
    # one of 32 channels played its self-play games 15 times slower than
    # the heuristic network (6 of a generation's 11 minutes on 8 cores). The
    # game is longer, so more of its opening is sampled; the window holds
    # about four generations' positions (a game has about 290), which keeps
    # it within a few gigabytes. Measured in two-hour pairs on two seeds:
    # the networks read the pieces each player has laid (encoding 2), the
    # value learns the soft win of the final scores, and training goes on
    # from the newest candidate over a window of about four generations
    # (0.530 and 0.568 against three heuristic networks with search, where
    # the same without the pieces reached 0.507 and 0.472, and the earlier
    # defaults 0.427); the Gumbel root on top, 0.650 and 0.655.
    "full": {
        "run": {"generations": 100},
        "game": {"dim": 20, "sample_moves": 30, "encoding": 2, "gumbel": True},
        "network": {"blocks": 3},
        "train": {"window_games": 0, "window_positions": 600000, "parent": "newest", "score_value_mix": 1.0},
        "eval": {"sample_moves": 8, "reference_every": 5},
    },
}

CHOICES = {
    ("train", "optimizer"): ("adamw", "adam", "sgd"),
    ("train", "parent"): ("best", "newest"),
    ("eval", "search"): ("auto", "yes", "no"),
    ("eval", "reference_root"): ("puct", "run"), ("eval", "gating_root"): ("run", "puct"),
    ("promotion", "rule"): ("sprt", "threshold", "always", "gate_heuristic"),
    ("selfplay", "first_network"): ("best", "heuristic"),
    ("inference", "backend"): ("onnx", "torch"),
}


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
            if (section, key) in RETIRED:
                if where == "override":
                    raise TrainingError(f"{section}.{key} is no longer an option (see vantri train --print-config)")
                continue
            if key not in out[section]:
                raise TrainingError(f"{where}: unknown option {section}.{key}{_did_you_mean(f'{section}.{key}', out)}")
            out[section][key] = _typed(section, key, value, out[section][key], where)
    return out


def _did_you_mean(name: str, config: dict[str, dict[str, Any]], values: Any = None) -> str:
    """The close known names of a mistyped section or option (a whole
    ``section.key`` is matched against every option, so that a key in the
    wrong section is found too), and where to see them all."""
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
    if isinstance(default, bool):
        if not isinstance(value, bool):
            raise TrainingError(f"{where}: {name} must be true or false, got {value!r}")
        return value
    if isinstance(value, bool):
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
# Every count has an upper bound too: a value past it is a typo (an extra
# few zeros), and unbounded it is refused only by a MemoryError, or never,
# deep in a run. The bounds are far beyond any run this loop can make (a
# generation of a million games is days of self-play on the full preset).
_COUNT = (1, 10**6, False, False)
_GAMES = (0, 10**6, False, False)
_STEPS = (1, 10**8, False, False)
LIMITS: dict[tuple[str, str], tuple[float, float | None, bool, bool]] = {
    ("run", "generations"): (1, 10**6, False, False),
    ("run", "seed"): (0, 2**63 - 1, False, False),
    ("network", "channels"): (1, 1024, False, False),
    ("network", "blocks"): (1, 256, False, False),
    ("network", "score_head"): (0, 1024, False, False),
    ("network", "ownership_head"): (0, 1024, False, False),
    ("selfplay", "games"): _COUNT,
    ("selfplay", "parallel"): _SLOTS,
    ("selfplay", "threads"): _THREADS,
    ("selfplay", "procs"): (0, 4096, False, False),
    ("selfplay", "games_per_chunk"): (1, 100_000, False, False),
    ("inference", "threads"): _THREADS,
    ("train", "steps"): _STEPS,
    ("train", "batch_size"): (1, 1 << 20, False, False),
    ("train", "lr"): (0, None, True, False),
    ("train", "momentum"): (0, 1, False, True),
    ("train", "weight_decay"): (0, None, False, False),
    ("train", "window_games"): (0, 10**7, False, False),
    ("train", "window_positions"): (0, 10**9, False, False),
    ("train", "validation_share"): (0, 1, False, True),
    ("train", "threads"): (0, 1024, False, False),
    ("train", "score_weight"): (0, None, False, False),
    ("train", "ownership_weight"): (0, None, False, False),
    ("train", "root_value_mix"): (0, 1, False, False),
    ("train", "score_value_mix"): (0, 1, False, False),
    ("train", "score_value_temperature"): (0, None, True, False),
    ("train", "ema"): (0, 1, False, True),
    ("eval", "random_games"): _GAMES,
    ("eval", "heuristic_games"): _GAMES,
    ("eval", "best_games"): _GAMES,
    ("eval", "sims_per_move"): (1, 1 << 20, False, False),
    ("eval", "sample_moves"): _GAMES,
    ("eval", "opening_moves"): _GAMES,
    ("eval", "search_openings"): _GAMES,
    ("eval", "parallel"): _SLOTS,
    ("promotion", "threshold"): (0, 1, True, True),
    ("eval", "best_batch"): _GAMES,
    ("eval", "reference_every"): _COUNT,
    ("promotion", "sprt_h0"): (0, 1, True, True),
    ("promotion", "sprt_h1"): (0, 1, True, True),
    ("promotion", "sprt_alpha"): (0, 0.5, True, True),
    ("promotion", "sprt_beta"): (0, 0.5, True, True),
}


#: The counts whose cap is only there to catch a typo: their message names
#: the side the value missed.
_CAPPED = {("run", "generations"), ("selfplay", "games"), ("selfplay", "games_per_chunk"), ("train", "steps"), ("train", "batch_size"),
           ("train", "window_games"), ("train", "window_positions"), ("eval", "random_games"), ("eval", "heuristic_games"),
           ("eval", "best_games"), ("eval", "best_batch"), ("eval", "reference_every"), ("eval", "sims_per_move")}  # fmt: skip


def _limit_text(low: float, high: float | None, low_open: bool, high_open: bool, value: Any = None, capped: bool = False) -> str:
    if capped and high is not None:
        return f"at most {high:,}" if value is not None and value > high else f"at least {low:g} (and at most {high:,})"
    if high is None:
        return f"above {low:g}" if low_open else f"at least {low:g}"
    return f"{'above' if low_open else 'from'} {low:g} {'to below' if high_open else 'to'} {high:g}"


def validate(config: dict[str, dict[str, Any]]) -> dict[str, dict[str, Any]]:
    """``config`` if every option is in its range, else TrainingError naming
    the first one that is not."""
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
    limits[("eval", "search_openings")] = (0, cells, False, True)
    limits[("eval", "sample_moves")] = (0, cells, False, False)
    limits[("game", "sample_moves")] = (0, cells, False, False)
    for (section, key), (low, high, low_open, high_open) in limits.items():
        value = config[section][key]
        if (value <= low if low_open else value < low) or (high is not None and (value >= high if high_open else value > high)):
            raise TrainingError(f"configuration: {section}.{key} must be {_limit_text(low, high, low_open, high_open, value, (section, key) in _CAPPED)}, got {value!r}")
    if config["promotion"]["sprt_h1"] <= config["promotion"]["sprt_h0"]:
        raise TrainingError(f"configuration: promotion.sprt_h1 must be above promotion.sprt_h0 ({config['promotion']['sprt_h0']!r}), "
                            f"got {config['promotion']['sprt_h1']!r}")  # fmt: skip
    if config["network"]["ownership_head"] and not config["network"]["score_head"]:
        raise TrainingError("configuration: network.ownership_head needs a score head (network.score_head above 0)")
    return config


def parse_override(text: str) -> dict[str, dict[str, Any]]:
    """``section.key=value`` (the value in TOML syntax; a bare word is a
    string) as a nested dict."""
    name, sep, raw = text.partition("=")
    section, dot, key = name.strip().partition(".")
    if not sep or not dot or not section or not key:
        bare = name.strip()
        known = [f"{s}.{k}" for s, k, _, _ in OPTIONS if k == bare] or [f"{s}.{k}" for s, k, _, _ in OPTIONS
                 if k in difflib.get_close_matches(bare, [k for _, k, _, _ in OPTIONS], n=3, cutoff=0.75)]  # fmt: skip
        hint = f"; did you mean {' or '.join(f'{k}={raw.strip()}' for k in known[:3])}?" if sep and known else ""
        raise TrainingError(f"override {text!r} is not of the form section.key=value{hint}")
    try:
        value = tomllib.loads(f"v = {raw.strip()}")["v"]
    except tomllib.TOMLDecodeError:
        value = raw.strip()
    except RecursionError:  # the parser recurses once per level of nesting
        raise TrainingError(f"override {name.strip()}: the value is nested too deeply to be an option's") from None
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
            lines.append(f"{key} = {toml_value(value)}")
        lines.append("")
    return "\n".join(lines)


def toml_value(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    return json.dumps(str(value))  # a JSON string is a valid TOML basic string


def stored_config(path: str) -> dict[str, dict[str, Any]]:
    """A run's stored configuration (its config.toml) over the defaults,
    an option ``ADDED`` since the run was made taking the value that means
    what the run did without it."""
    stored = load_toml(path)
    for (section, key), value in ADDED.items():
        table = stored.setdefault(section, {})
        if isinstance(table, dict) and key not in table:
            table[key] = value
    return merge(default_config("small"), stored, path)


def load_toml(path: str) -> dict[str, dict[str, Any]]:
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except FileNotFoundError:
        raise TrainingError(f"configuration file {path} does not exist") from None
    except (OSError, tomllib.TOMLDecodeError) as exc:
        raise TrainingError(f"cannot read configuration {path}: {exc}") from None
    except RecursionError:  # the parser recurses once per level of nesting
        raise TrainingError(f"cannot read configuration {path}: its values are nested too deeply") from None


def resolve_config(
    preset: str = "small",
    config_file: str | None = None,
    overrides: Iterable[str] = (),
    seed: int | None = None,
) -> dict[str, dict[str, Any]]:
    """A new run's configuration: the preset, then the file, then the
    overrides, then ``seed``."""
    return validate(apply_changes(default_config(preset), config_file, overrides, seed))


def apply_changes(
    config: dict[str, dict[str, Any]],
    config_file: str | None = None,
    overrides: Iterable[str] = (),
    seed: int | None = None,
) -> dict[str, dict[str, Any]]:
    """``config`` with the file's values, then the overrides, then ``seed``
    laid over it, in the order the command line gives them precedence."""
    if config_file is not None:
        config = merge(config, load_toml(config_file), config_file)
    for text in overrides:
        config = merge(config, parse_override(text), "override")
    if seed is not None:
        config = merge(config, {"run": {"seed": seed}}, "--seed")
    return config


def game_config(config: dict[str, dict[str, Any]], evaluation: bool = False) -> Any:
    fields = dict(config["game"]) | GAME_FIXED
    if evaluation:
        # The matches measure strength: no move of theirs is capped.
        fields |= {"sims_per_move": config["eval"]["sims_per_move"], "sample_moves": config["eval"]["sample_moves"],
                   "full_search_share": 1.0}
    return GameConfig(**fields).validate()


#: The batched engine's root options, off: the PUCT root of the module.
PUCT_ROOT: dict[str, Any] = {"gumbel": False, "root_first_visit": False, "random_ties": False, "dirichlet_total": 0.0}


def arena_config(config: dict[str, dict[str, Any]], match: str) -> Any:
    """The search arena's game for the ``match`` ("reference" or "gating"):
    the evaluation's, with the run's root options where
    ``eval.{match}_root`` is "run" and without them where it is "puct"."""
    game = game_config(config, evaluation=True)
    return game if config["eval"][f"{match}_root"] == "run" else game.replace(**PUCT_ROOT).validate()


def derive_seed(seed: int, *parts: Any) -> int:
    """A 63-bit seed for one use of the run's seed (a generation's self-play,
    its training, ...), independent of the others."""
    digest = hashlib.sha256(json.dumps([seed, *parts]).encode()).digest()
    return int.from_bytes(digest[:8], "little") >> 1


@dataclasses.dataclass(frozen=True)
class Best:
    """The best player of a generation: generation ``gen``'s network, or,
    with ``selfplay.first_network = heuristic``, the built-in heuristic
    network, which holds the best seat until a candidate beats it."""

    gen: int
    heuristic: bool

    @property
    def name(self) -> str:
        return "the heuristic network" if self.heuristic else f"generation {self.gen}"


def best_player(config: dict[str, dict[str, Any]], gen: int) -> Best:
    """Who the best player is while generation ``gen`` is the best network:
    the one place that says when the heuristic network holds the seat."""
    return Best(gen, gen == 0 and config["selfplay"]["first_network"] == "heuristic")
