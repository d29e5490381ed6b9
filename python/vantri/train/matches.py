"""The candidate's matches of a generation and the verdict they give: the
gating match against the best player (under the sequential test, in waves
that stop once it decides), the references (random players, the heuristic
network) when due, greedy here or with search on the engine processes,
each match's games recorded in ``eval/gen-NNNN/OPPONENT/`` as they are
played (``MatchRecords``: under a sequential test, once the test is known
to count them)."""

from __future__ import annotations

import shutil
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from vantri.eval.arena import ArenaResult, arena_available, greedy_arena, rotated_seats, round_games, search_arena
from vantri.eval.arena import ACCEPT, REJECT, SequentialMatch, Sprt, decide_played
from vantri.nets.networks import HeuristicNetwork
from vantri.records import ChunkWriter
from vantri.train.control import Interrupted, TrainingError
from vantri.train.playing import Engines, engine_network
from vantri.train.settings import Best, arena_config, derive_seed, game_config

if TYPE_CHECKING:
    from vantri.train.folder import RunFolder
    from vantri.train.run_checkpoints import Checkpoints
    from vantri.train.report import Session


def should_promote(result: ArenaResult | None, rule: str, threshold: float, decision: str | None = None) -> bool:
    """The promotion rule: always; the sequential test's decision ("sprt":
    promoted when it accepts, not when it rejects); or, and for a test
    undecided at its cap, the candidate's share against the best above the
    threshold with the 95 % interval's lower end above it too."""
    if rule == "always":
        return True
    if rule == "sprt" and decision in (ACCEPT, REJECT):
        return decision == ACCEPT
    if result is None or not result.games:
        return False
    lo, _ = result.interval
    return result.share > threshold and lo > threshold


def references_due(gen: int, generations: int, every: int) -> bool:
    """Whether generation ``gen`` plays the matches against random players
    and the heuristic network: every ``every`` generations from the first,
    and on the run's last."""
    return (gen - 1) % max(1, every) == 0 or gen >= generations


def promotion_rule(config: dict[str, Any], heuristic_best: bool) -> str:
    """The promotion rule in force for a generation: gate_heuristic is the
    sequential test while the heuristic network holds the best seat, and
    promotes every candidate after."""
    rule = config["promotion"]["rule"]
    if rule == "gate_heuristic":
        return "sprt" if heuristic_best else "always"
    return rule


@dataclass
class Verdict:
    """What the matches of a generation say: the metrics line's ``eval``
    and whether the candidate is promoted."""

    evaluation: dict[str, Any]
    promoted: bool


@dataclass
class Matches:
    """Plays the candidates' matches of a run."""

    folder: RunFolder
    session: Session
    checkpoints: Checkpoints
    engines: Engines

    @property
    def config(self) -> dict[str, dict[str, Any]]:
        return self.folder.config

    @property
    def seed(self) -> int:
        return self.folder.seed

    @property
    def dim(self) -> int:
        return self.folder.dim

    def path(self, *parts: str) -> str:
        return self.folder.path(*parts)

    def judge(self, gen: int, candidate: Any, best: Best, best_model: Any, references: bool) -> Verdict:
        """Generation ``gen``'s candidate's matches against ``best`` (its
        network ``best_model``, unused while the heuristic network holds the
        seat) and the references when due, and whether it is promoted."""
        rule = promotion_rule(self.config, best.heuristic)
        evaluation, result, decision = play_matches(self, gen, candidate, None if best.heuristic else best_model, best.gen, references)
        return Verdict(evaluation, should_promote(result, rule, self.config["promotion"]["threshold"], decision))


def play_matches(run: Matches, gen: int, candidate: Any, best_model: Any | None, best: int | None = None,
                 references: bool = True) -> tuple[dict[str, Any], ArenaResult | None, str | None]:  # fmt: skip
    """The candidate's matches, as the metrics line holds them, the result
    of the match against the best (the gating match: generation ``best``'s
    network, ``best_model``) and how its sequential test decided ("accept",
    "reject", "cap"; None without the test); ``best_model`` None when the
    heuristic network is the best player. ``references`` False leaves out
    the matches against random players and the heuristic network (the
    metrics line says so). The greedy matches play ``candidate`` and
    ``best_model`` here, the search arena on engine processes from their
    files."""
    cfg = run.config["eval"]
    rule = dict(run.config["promotion"], rule=promotion_rule(run.config, best_model is None))
    rng = np.random.default_rng(derive_seed(run.seed, "eval", gen))
    # The first stop request ends a match at once: its games are cheap
    # to play again, and a part of a match is never used.
    stop = run.session.stop_requested
    out: dict[str, Any] = {"references": references}
    cand = run.checkpoints.network(candidate)
    search = cfg["search"] == "yes" or (cfg["search"] == "auto" and arena_available())
    shutil.rmtree(run.path("eval", f"gen-{gen:04d}"), ignore_errors=True)  # of an evaluation cut short
    watch = lambda name, games, mode, test=None, game=None: MatchRecords(run.folder, run.session, gen, name, games, mode, test, game)  # noqa: E731
    if references and cfg["random_games"]:
        with run.session.clock.stage("references"), watch("random", round_games(cfg["random_games"]), "greedy") as w:
            r = greedy_arena([cand, None], rotated_seats, round_games(cfg["random_games"]), run.dim, rng, cfg["opening_moves"], stop,
                             on_row=w.add)  # fmt: skip
        out["random"] = r.to_dict()
    elif not references:
        out["random"] = None
    if cfg["search"] == "yes" and not arena_available():
        raise TrainingError("eval.search = yes, but this engine has no ArenaBatch")

    gating_game, reference_game = arena_config(run.config, "gating"), arena_config(run.config, "reference")

    def match(opponent: int | None, games: int, salt: str, w: MatchRecords, numbers: Any = None,
              decide: Any = None, game: Any = gating_game) -> ArenaResult:  # fmt: skip
        """Games of a match against generation ``opponent``'s network (None:
        the heuristic network): all ``games``, or those ``numbers``."""
        if search:
            executor = run.engines.kept(cfg["parallel"], games if numbers is None else len(numbers))
            return search_arena(game, [engine_network(run.checkpoints, gen), engine_network(run.checkpoints, opponent)],
                                rotated_seats, games, cfg["parallel"], run.config["selfplay"]["threads"], derive_seed(run.seed, salt, gen),
                                stop, on_row=w.add, numbers=numbers, decide=decide, executor=executor,
                                openings=cfg["search_openings"])  # fmt: skip
        net = HeuristicNetwork(run.dim) if opponent is None else run.checkpoints.network(best_model)
        # the same seed for every wave of a match, so that game k is the same game
        return greedy_arena([cand, net], rotated_seats, games, run.dim, np.random.default_rng(derive_seed(run.seed, salt, gen)),
                            cfg["opening_moves"], stop, on_row=w.add, numbers=numbers, decide=decide)  # fmt: skip

    def reference(opponent: int | None, games: int, salt: str, name: str) -> ArenaResult:
        n = round_games(games)
        with watch(name, n, "search" if search else "greedy", game=reference_game if search else None) as w:
            return match(opponent, n, salt, w, game=reference_game)

    def gating(opponent: int | None, salt: str, name: str, games: int,
               full: bool = False) -> tuple[ArenaResult, str | None, dict[str, Any] | None]:  # fmt: skip
        """The match that decides promotion: under the sequential test, its
        games in waves that stop once it decides; else all ``games``. With
        ``full`` (the heuristic network as both the best and the reference),
        every game is played and kept for the reference, and the test counts
        only the games it would have stopped at."""
        cap = round_games(cfg["best_games"])
        n = round_games(games)
        if rule["rule"] != "sprt":
            with watch(name, n, "search" if search else "greedy", game=gating_game if search else None) as w:
                return match(opponent, n, salt, w), None, None
        test = Sprt(rule["sprt_h0"], rule["sprt_h1"], rule["sprt_alpha"], rule["sprt_beta"])
        mode = "search" if search else "greedy"
        if full:
            with watch(name, n, mode, game=gating_game if search else None) as w:
                whole = match(opponent, n, salt, w)
            seq = decide_played(whole, SequentialMatch(test, cap))
            return whole, seq.decision, seq.to_dict() | {"played": whole.games}
        seq = SequentialMatch(test, cap)
        with watch(name, cap, mode, seq, gating_game if search else None) as w:
            played = [match(opponent, cap, salt, w, numbers, w.decide(seq.add)) for numbers in seq.rounds(cfg["best_batch"], stop)]
            result = seq.result(mode, played, stop)
            w.settle()
        return result, seq.decision, seq.to_dict() | {"played": w.played}

    best_result = None
    decision = None
    # The heuristic as the best player: one match answers both questions
    # (with as many games as the larger of the two asks when the reference
    # is due), unless the reference is played with another root than the
    # gating match.
    shared = best_model is None and (not search or reference_game == gating_game)
    if shared:
        games = max(cfg["heuristic_games"], cfg["best_games"]) if references else cfg["best_games"]
        if games:
            with run.session.clock.stage("gating"):
                whole, decision, figures = gating(None, "heuristic", "heuristic (the best)", games, full=references)
            if references:
                out["heuristic"] = whole.to_dict()
            best_result = whole.games_before(figures["games"]) if figures is not None else whole
            out["best"] = best_result.to_dict() | {"opponent": "heuristic"} | ({"sprt": figures} if figures is not None else {})
        if not references:
            out["heuristic"] = None
    elif best_model is None:
        if references and cfg["heuristic_games"]:
            with run.session.clock.stage("references"):
                out["heuristic"] = reference(None, cfg["heuristic_games"], "heuristic", "heuristic").to_dict()
        elif not references:
            out["heuristic"] = None
        if cfg["best_games"]:
            with run.session.clock.stage("gating"):
                best_result, decision, figures = gating(None, "heuristic", "best (the heuristic)", cfg["best_games"])
            # "apart": not the reference's games, so none of its extra games count there
            out["best"] = best_result.to_dict() | {"opponent": "heuristic", "apart": True} | ({"sprt": figures} if figures is not None else {})
    else:
        if references and cfg["heuristic_games"]:
            with run.session.clock.stage("references"):
                out["heuristic"] = reference(None, cfg["heuristic_games"], "heuristic", "heuristic").to_dict()
        elif not references:
            out["heuristic"] = None
        # Under gate_heuristic, past the heuristic every candidate is
        # promoted: a gating match would decide nothing.
        if cfg["best_games"] and run.config["promotion"]["rule"] != "gate_heuristic":
            with run.session.clock.stage("gating"):
                best_result, decision, figures = gating(best, "best", "best", cfg["best_games"])
            out["best"] = best_result.to_dict() | {"opponent": "best"} | ({"sprt": figures} if figures is not None else {})
    if run.session.stop.requested:
        raise Interrupted
    return out, best_result, decision


# --- the records of a match ---------------------------------------------------


class MatchRecords:
    """One evaluation match as it is played: its progress (a stage of the
    generation) and its games' records, in ``eval/gen-NNNN/OPPONENT/``
    chunks, so that the matches can be watched with ``vantri show``. The
    candidate holds seat ``game_id % 4`` (the seats are rotated)."""

    def __init__(self, folder: RunFolder, session: Session, gen: int, name: str, games: int, mode: str,
                 test: SequentialMatch | None = None, game: Any = None) -> None:  # fmt: skip
        self.session = session
        self.name = name
        #: Under a sequential test a game's record waits until the test is
        #: known to count it (its decision rests on the games before the
        #: point where it stops, in number order): the folder then holds
        #: exactly the games of the metrics line.
        self.test = test
        self.held: dict[int, dict[str, Any]] = {}
        self.played = 0
        path = folder.path("eval", f"gen-{gen:04d}", name.split()[0])
        game = game if game is not None else game_config(folder.config, evaluation=mode == "search")
        meta = game.to_dict() | {
            "network": f"gen-{gen:04d}", "opponent": name, "mode": mode, "generation": gen, "candidate_seat": "game_id % 4"}  # fmt: skip
        # The stage first: once the folder is there, a stop request already
        # names the match.
        self.progress = session.stages.begin(f"generation {gen}: vs {name}", games, "game", "match")
        self.writer = ChunkWriter(path, meta, folder.config["selfplay"]["games_per_chunk"])

    def add(self, k: int, row: dict[str, Any]) -> None:
        """Game ``k`` as the engine packed it: written as it is, so that
        every column (forced moves, capped searches, root values) reaches
        the record."""
        self.played += 1
        self.progress.update()
        if self.test is None:
            self.writer.add(k, row)
            return
        if self.test.counts(k):
            self.held[k] = row
        self._write_settled()

    def decide(self, decide: Callable[[int, float | None], bool]) -> Callable[[int, float | None], bool]:
        """``decide`` (the sequential test's ``add``), writing the records it settles."""

        def told(k: int, share: float | None) -> bool:
            done = decide(k, share)
            self._write_settled()
            return done

        return told

    def settle(self) -> None:
        """The match is over: the records of the games the test counts are
        written, the others dropped."""
        self._write_settled()
        self.held.clear()

    def _write_settled(self) -> None:
        assert self.test is not None
        for k in sorted(self.held):
            if not self.test.settled(k):
                break
            self.writer.add(k, self.held.pop(k))

    def __enter__(self) -> "MatchRecords":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.session.stages.end(f"vs {self.name}")
        self.writer.close()
