"""Ratings of a training run's generations against each other and against
two fixed players, from four-player games with search on every seat.

Players. Every ``every``-th generation (from generation 0, the initial
network), every promoted one and the last completed one, plus two fixed
players: the built-in heuristic network, and a random player. Only the
generations of metrics.jsonl are taken: a checkpoint without its metrics
line may still be trained again or replaced by the run. A generation is
known by its checkpoint's content (a hash of the file), so a checkpoint
replaced since an earlier call is a new player and its matches are played
again. The random player is the uniform network (zero logits, zero values)
with the same search as every other seat: with search on every seat a
player must have a network, and uniform priors with no opinion on who is
ahead are what a network of random weights comes close to, so a failed
training shows up next to it. It is not a uniformly random mover: its search
still sees the games' ends, and its first moves are sampled like everyone's.

Seating. Four at a time as the training loop's arena seats them: one player
against three copies of another, the one's seat rotated over the games (a
multiple of four), so that the first seat's advantage cancels out. Each
generation plays against the random player, the heuristic network and the
``span`` generations before it in the ladder; the heuristic network plays
the random player. Every player thus meets a few fixed opponents and its
neighbours, the pairings overlap (the model is checked against more
pairings than it has ratings), and a new generation adds only its own
pairings: a later call plays only those, and the games of a pairing a call
did not finish.

Model and intervals: ``vantri.eval.ratings``.

The folder, RUN_DIR/ladder/: ``games/`` one file per pairing, with every
finished game's seats and win shares, written again (whole, atomically) as
each game ends; ``ratings.json`` the last fit; ``ladder.png`` its plot. The
ladder never takes the run's lock and writes nothing outside its folder,
so it may run while ``vantri train`` goes on in the same folder.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import math
import os
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import numpy as np

from vantri.eval.arena import ArenaError, rotated_seats, round_games, search_arena
from vantri.eval.ratings import Fit, fit_ratings
from vantri.eval.results import wilson_interval
from vantri.files import write_atomic
from vantri.train.folder import read_metrics, strict_json
from vantri.train.settings import derive_seed, game_config, stored_config

RANDOM = "random"
HEURISTIC = "heuristic"
FOLDER = "ladder"


class LadderError(RuntimeError):
    """The ladder cannot be built or played (not a run folder, no engine)."""


class LadderFailed(LadderError):
    """The games could not go on (a network that kept failing)."""


@dataclass(frozen=True)
class Player:
    """One player of the ladder: ``key`` names it in the files (a
    generation with its checkpoint's hash), ``name`` in the output."""

    key: str
    name: str
    generation: int | None = None
    promoted: bool = False
    path: str | None = None


@dataclass(frozen=True)
class Pairing:
    """``one`` in one seat against three copies of ``three``."""

    one: Player
    three: Player


def _file_hash(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()[:16]


def run_settings(run_dir: str) -> dict[str, dict[str, Any]]:
    """The run's stored configuration; LadderError if it is not a run folder."""
    path = os.path.join(run_dir, "config.toml")
    if not os.path.isfile(path):
        raise LadderError(f"{run_dir} is not a training run folder (it has no config.toml)")
    try:
        return stored_config(path)
    except Exception as exc:  # a TrainingError naming what is wrong with the file
        raise LadderError(str(exc)) from None


def select_generations(metrics: Sequence[dict[str, Any]], every: int) -> list[tuple[int, bool]]:
    """(generation, promoted) of the ladder's generations: every ``every``-th
    from 0, the promoted ones and the last completed one, in order."""
    last = metrics[-1]["generation"] if metrics else 0
    promoted = {int(m["generation"]) for m in metrics if m.get("promoted")}
    gens = sorted({g for g in range(0, last + 1, every)} | promoted | {last})
    return [(g, g in promoted) for g in gens]


def ladder_players(run_dir: str, every: int, warn: Callable[[str], None] = lambda text: None) -> list[Player]:
    """The random player, the heuristic network and the run's chosen
    generations whose checkpoints are there, in that order."""
    metrics = read_metrics(os.path.join(run_dir, "metrics.jsonl"), warn)
    players = [Player(RANDOM, "random"), Player(HEURISTIC, "heuristic")]
    for gen, promoted in select_generations(metrics, every):
        path = os.path.join(run_dir, "checkpoints", f"gen-{gen:04d}.pt")
        try:
            digest = _file_hash(path)
        except OSError as exc:
            warn(f"generation {gen} is left out: its checkpoint cannot be read ({exc.strerror or exc})")
            continue
        players.append(Player(f"gen-{gen:04d}@{digest}", f"gen-{gen:04d}", gen, promoted, path))
    return players


def ladder_pairings(players: Sequence[Player], span: int) -> list[Pairing]:
    """Each generation against the random player, the heuristic network and
    the ``span`` generations before it; the heuristic against random."""
    fixed = {p.key: p for p in players if p.generation is None}
    gens = [p for p in players if p.generation is not None]
    out = [Pairing(fixed[HEURISTIC], fixed[RANDOM])]
    for i, p in enumerate(gens):
        out += [Pairing(p, fixed[RANDOM]), Pairing(p, fixed[HEURISTIC])]
        out += [Pairing(p, q) for q in reversed(gens[max(0, i - span):i])]
    return out


# -- the games of a pairing -------------------------------------------------


@dataclass
class MatchFile:
    """The finished games of one pairing under one set of settings:
    game number -> (the players' keys by seat, the win share by seat)."""

    path: str
    pairing: dict[str, str]
    settings: dict[str, Any]
    games: dict[int, tuple[list[str], list[float]]] = field(default_factory=dict)

    @classmethod
    def open(cls, folder: str, pairing: Pairing, settings: dict[str, Any]) -> "MatchFile":
        ident = {"one": pairing.one.key, "three": pairing.three.key}
        digest = hashlib.sha256(json.dumps([ident, settings], sort_keys=True).encode()).hexdigest()[:12]
        path = os.path.join(folder, f"{pairing.one.name}-vs-{pairing.three.name}-{digest}.json")
        match = cls(path, ident, settings)
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            if data.get("pairing") == ident and data.get("settings") == settings:
                match.games = {int(k): (list(v["seats"]), [float(x) for x in v["shares"]]) for k, v in data["games"].items()}
        except FileNotFoundError:
            pass
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            pass  # a damaged file: its games are played again and the file written anew
        return match

    def add(self, number: int, seats: Sequence[str], shares: Sequence[float]) -> None:
        self.games[number] = (list(seats), [float(x) for x in shares])
        self.save()

    def save(self) -> None:
        data = {"pairing": self.pairing, "settings": self.settings,
                "games": {str(k): {"seats": s, "shares": w} for k, (s, w) in sorted(self.games.items())}}  # fmt: skip
        _write(self.path, strict_json(data) + "\n")


def _write(path: str, text: str) -> None:
    """``write_atomic``, once more if the temporary file vanished under it: a
    ``vantri train`` starting in the run folder removes the temporary files
    it finds, ours included."""
    try:
        write_atomic(path, text)
    except FileNotFoundError:
        write_atomic(path, text)


def stored_matches(folder: str) -> list[tuple[dict[str, str], dict[str, Any], dict[int, tuple[list[str], list[float]]]]]:
    """Every match file of the folder: (pairing, settings, games)."""
    out = []
    try:
        names = sorted(os.listdir(folder))
    except FileNotFoundError:
        return out
    for name in names:
        if not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                data = json.load(f)
            games = {int(k): (list(v["seats"]), [float(x) for x in v["shares"]]) for k, v in data["games"].items()}
            out.append((dict(data["pairing"]), dict(data["settings"]), games))
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            continue
    return out


# -- playing and reporting --------------------------------------------------


@dataclass
class LadderResult:
    players: list[Player]
    fit: Fit
    pairings: list[dict[str, Any]]
    played: int  # games played by this call
    settings: dict[str, Any]
    missing: int = 0  # games of the ladder's pairings still not played (failed ones)

    def to_dict(self) -> dict[str, Any]:
        return {
            "model": "Luce winner model (first stage of Plackett-Luce) on win shares, Elo scale, random at 0",
            "settings": self.settings,
            "players": [self._player(p) for p in self.players],
            "pairings": self.pairings,
        }

    def _player(self, p: Player) -> dict[str, Any]:
        elo, se = self.fit.elo.get(p.key), self.fit.se.get(p.key)
        ci = None if elo is None or se is None else [round(elo - 1.96 * se, 1), round(elo + 1.96 * se, 1)]
        return {"name": p.name, "key": p.key, "generation": p.generation, "promoted": p.promoted,
                "elo": None if elo is None else round(elo, 1), "ci95": ci}  # fmt: skip

    def text(self) -> str:
        """The ratings, best first, and each pairing's share beside its prediction."""
        rated = sorted(self.players, key=lambda p: -(self.fit.elo.get(p.key) if self.fit.elo.get(p.key) is not None else -math.inf))
        lines = [f"{'rank':>4}  {'player':<12} {'Elo':>7}  {'95% interval':<17} note"]
        for rank, p in enumerate(rated, 1):
            d = self._player(p)
            interval = "" if d["ci95"] is None else f"[{d['ci95'][0]:.0f}, {d['ci95'][1]:.0f}]"
            note = "promoted" if p.promoted else ""
            elo = "-" if d["elo"] is None else f"{d['elo']:.0f}"
            lines.append(f"{rank:>4}  {p.name:<12} {elo:>7}  {interval:<17} {note}".rstrip())
        lines.append("")
        lines.append(f"{'pairing (1 vs 3)':<28} {'games':>5}  {'share':>5}  {'95% interval':<14} predicted")
        for m in self.pairings:
            lo, hi = m["ci95"]
            pred = "-" if m["predicted"] is None else f"{m['predicted']:.3f}"
            lines.append(f"{m['one'] + ' vs ' + m['three']:<28} {m['games']:>5}  {m['share']:.3f}  [{lo:.3f}, {hi:.3f}]   {pred}")
        return "\n".join(lines)


def plot_ladder(result: LadderResult, path: str) -> None:
    """The generations' ratings with their intervals, the heuristic's and the
    random player's as bands; promoted generations filled. Written to a
    temporary name and renamed, as curve.png."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    fig = Figure(figsize=(7, 4.2), dpi=110)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    d = {p.key: result._player(p) for p in result.players}
    for key, colour, label in ((HEURISTIC, "tab:blue", "heuristic"), (RANDOM, "tab:green", "random (uniform network)")):
        r = d.get(key)
        if r and r["elo"] is not None:
            ax.axhline(r["elo"], color=colour, linestyle="--", linewidth=1, label=label)
            if r["ci95"][1] > r["ci95"][0]:
                ax.axhspan(r["ci95"][0], r["ci95"][1], color=colour, alpha=0.12, linewidth=0)
    for promoted, face, label in ((False, "white", "generation"), (True, "tab:orange", "promoted generation")):
        pts = [(p.generation, d[p.key]) for p in result.players if p.generation is not None and p.promoted == promoted and d[p.key]["elo"] is not None]
        if pts:
            xs = [g for g, _ in pts]
            ys = [r["elo"] for _, r in pts]
            err = np.array([(r["elo"] - r["ci95"][0], r["ci95"][1] - r["elo"]) for _, r in pts]).T
            ax.errorbar(xs, ys, yerr=err, color="tab:orange", marker="o", mfc=face, linestyle="none", capsize=2, label=label)
    gens = [(p.generation, d[p.key]["elo"]) for p in result.players if p.generation is not None and d[p.key]["elo"] is not None]
    if gens:
        ax.plot([g for g, _ in gens], [e for _, e in gens], color="tab:orange", linewidth=1, alpha=0.6)
    ax.set_xlabel("generation")
    ax.set_ylabel("Elo (random player = 0)")
    s = result.settings
    ax.set_title(f"ladder: {s['game']['sims_per_move']} simulations per move, {s['games']} games per pairing", fontsize=10)
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8, loc="best")
    fig.tight_layout()
    tmp = f"{path}.tmp{os.getpid()}.png"
    fig.savefig(tmp)
    os.replace(tmp, path)


def _engine_network(player: Player, dim: int) -> Any:
    """What the engine processes are handed to play ``player``."""
    from vantri.nets.networks import HeuristicNetwork
    from vantri.nets.networks import NetworkSpec

    if player.key == RANDOM:
        return "uniform"
    if player.key == HEURISTIC:
        return HeuristicNetwork(dim)
    return NetworkSpec.parse(player.path).for_engines(dim)


def run_ladder(
    run_dir: str,
    every: int = 5,
    games: int = 32,
    sims: int | None = None,
    seed: int | None = None,
    span: int = 2,
    procs: int | None = None,
    slots: int | None = None,
    search_threads: int | None = None,
    torch_threads: int | None = None,
    order: Callable[[], str | None] = lambda: None,
    note: Callable[[str], None] = lambda text: None,
    on_game: Callable[[int, int], None] = lambda done, total: None,
    plot: bool = True,
) -> LadderResult:
    """Plays the ladder's missing games on engine processes, fits the
    ratings and writes them (and the plot) under RUN_DIR/ladder/. ``sims``
    and ``seed`` default to the run's evaluation simulations and its seed;
    ``procs``, ``slots``, ``search_threads`` and ``torch_threads`` to the
    run's engine layout. ``order()`` is asked between games (None goes on,
    "drain" lets the games under way finish, "now" stops them); a stopped
    call keeps the games it finished and fits nothing (LadderError)."""
    from vantri.eval.arena import arena_available
    from vantri.selfplay.executors.processes import default_layout
    from vantri.selfplay.games import Kept, make_executor

    config = run_settings(run_dir)
    game = game_config(config, evaluation=True)
    if sims is not None:
        game = dataclasses.replace(game, sims_per_move=sims).validate()
    seed = config["run"]["seed"] if seed is None else seed
    want = round_games(games)
    settings = {"game": game.to_dict(), "seed": seed}
    players = ladder_players(run_dir, every, note)
    pairings = ladder_pairings(players, span)
    folder = os.path.join(run_dir, FOLDER)
    games_folder = os.path.join(folder, "games")
    os.makedirs(games_folder, exist_ok=True)
    matches = [MatchFile.open(games_folder, p, settings) for p in pairings]
    todo = [(p, m, [n for n in range(want) if n not in m.games]) for p, m in zip(pairings, matches)]
    todo = [t for t in todo if t[2]]
    total = sum(len(t[2]) for t in todo)
    played = 0
    stopped = False
    if todo:
        if not arena_available():
            raise LadderError("the ladder plays with search on every seat, which needs the engine's ArenaBatch; this build lacks it")
        torch_threads = torch_threads or config["inference"]["threads"]
        search_threads = search_threads or config["selfplay"]["threads"]
        slots = slots or config["eval"]["parallel"]
        procs = procs or default_layout(torch_threads=torch_threads, search_threads=search_threads)[0]
        note(f"{len(todo)} pairings to play, {total} games, {game.sims_per_move} simulations per move")
        engines = Kept(make_executor("batch", procs=procs, slots=slots, search_threads=search_threads, torch_threads=torch_threads))
        cache: dict[str, Any] = {}
        try:
            for pairing, match, missing in todo:
                nets = [cache.setdefault(p.key, _engine_network(p, game.dim)) for p in (pairing.one, pairing.three)]
                names = (pairing.one.key, pairing.three.key)

                def record(k: int, rec: tuple[Any, Any, Any], match: MatchFile = match, names: tuple[str, str] = names) -> None:
                    nonlocal played
                    seats = [names[i] for i in rotated_seats(k)]
                    match.add(k, seats, rec[2])
                    played += 1
                    on_game(played, total)

                executor = engines.lease(min(slots, -(-len(missing) // engines.executor.capacity)))
                halt: list[str] = []

                def asked() -> str | None:
                    o = order()
                    if o is not None:
                        halt.append(o)
                    return o

                # Seeded by the players' names, not their files' hashes: a
                # checkpoint holds the times of its training, so the same
                # network trained again would otherwise play other games.
                try:
                    search_arena(game, nets, rotated_seats, want, slots, search_threads,
                                 derive_seed(seed, "ladder", pairing.one.name, pairing.three.name), order=asked,
                                 on_game=record, executor=executor, numbers=missing)  # fmt: skip
                except ArenaError as exc:
                    raise LadderFailed(f"{pairing.one.name} vs {pairing.three.name}: {exc}") from None
                if halt:  # a stop asked for: the games under way have finished or been dropped
                    stopped = True
                    break
        finally:
            engines.close()
    if stopped:
        raise LadderStopped(played)
    result = _result(players, pairings, matches, settings | {"games": want, "every": every, "span": span}, played)
    result.missing = sum(max(0, want - len(m.games)) for m in matches)
    _write(os.path.join(folder, "ratings.json"), strict_json(result.to_dict()) + "\n")
    if plot:
        plot_ladder(result, os.path.join(folder, "ladder.png"))
    return result


class LadderStopped(LadderError):
    """Stopped before every game was played; the finished ones are kept."""

    def __init__(self, played: int) -> None:
        super().__init__(f"stopped: {played} games of this call were kept; run the same command again to play the others")
        self.played = played


def _result(players: list[Player], pairings: list[Pairing], matches: list[MatchFile], settings: dict[str, Any],
            played: int) -> LadderResult:  # fmt: skip
    """The fit over every stored game between the ladder's players under
    these settings (pairings of earlier calls with another ``every`` or
    ``span`` included), and each pairing's observed and predicted share."""
    folder = os.path.dirname(matches[0].path) if matches else ""
    keys = [p.key for p in players]
    game_settings = {"game": settings["game"], "seed": settings["seed"]}
    all_games: list[tuple[list[str], list[float]]] = []
    by_pairing: dict[tuple[str, str], list[float]] = {}
    for pairing, stored_settings, games in stored_matches(folder):
        if stored_settings != game_settings or pairing.get("one") not in keys or pairing.get("three") not in keys:
            continue
        for seats, shares in games.values():
            all_games.append((seats, shares))
            one = pairing["one"]
            by_pairing.setdefault((one, pairing["three"]), []).append(sum(w for s, w in zip(seats, shares) if s == one))
    fit = fit_ratings(all_games, keys, anchor=RANDOM)
    names = {p.key: p.name for p in players}
    rows = []
    for (one, three), shares in by_pairing.items():
        share = float(np.mean(shares))
        lo, hi = wilson_interval(share, len(shares))
        pred = fit.predicted_share(one, three)
        rows.append({"one": names[one], "three": names[three], "games": len(shares), "share": round(share, 6),
                     "ci95": [round(lo, 6), round(hi, 6)], "predicted": None if math.isnan(pred) else round(pred, 6)})  # fmt: skip
    order = {k: i for i, k in enumerate(keys)}
    rows.sort(key=lambda r: (order[_key(players, r["one"])], order[_key(players, r["three"])]))
    return LadderResult(players, fit, rows, played, settings)


def _key(players: Sequence[Player], name: str) -> str:
    return next(p.key for p in players if p.name == name)
