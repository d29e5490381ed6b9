"""The games of a generation: its self-play games (on the batched engine
here, or on a Ray cluster) and the candidate's evaluation matches. Every
game the training loop plays is played through this module."""

from __future__ import annotations

import json
import math
import os
import shutil
from typing import Any, Callable

import numpy as np

from vantri.eval.arena import ArenaResult, arena_available, greedy_arena, rotated_seats, round_games, search_arena
from vantri.eval.sprt import SequentialMatch, Sprt, decide_played, sequential_match
from vantri.files import write_atomic
from vantri.nets.backend import current_backend
from vantri.nets.builtin import HeuristicNetwork
from vantri.records import ChunkWriter, load_records
from vantri.selfplay.executor import GameDone, GameFailed, Progress, SelfPlay
from vantri.selfplay.executors.processes import KeptProcesses, ProcessesExecutor, default_layout
from vantri.selfplay.executors.ray_actors import RayGames
from vantri.selfplay.games import games_of, run_games
from vantri.selfplay.sink import RecordSink
from vantri.selfplay.supervision import Supervision
from vantri.train.control import Interrupted, RunFailed, TrainingError
from vantri.train.folder import strict_json
from vantri.train.settings import derive_seed, game_config
from vantri.train.window import RunRecords


def open_ray_games(options: Any, log: Callable[[str], None]) -> Any:
    """The self-play actors on the Ray cluster of ``options``
    (``vantri.selfplay.executors.ray_cluster.RayOptions``), kept for the
    whole run, for ``play_selfplay``; close it after the run."""
    games = RayGames(options, log)
    games.open()
    return games


def engines(run: Any, slots: int, games: int) -> Any:
    """The engine processes for one stage's games (self-play, a search
    arena match), each playing up to ``slots`` games at once with its own
    copy of the stage's networks: ``selfplay.procs`` of them (0: as many
    as the usable cores hold at the configured torch and search threads).
    They start with the first stage and stay for the run (``run.engines``,
    closed with it): an engine's start (torch's import above all) costs a
    few seconds, loading the next stage's network a fraction of one."""
    if run.engines is None:
        cfg = run.config["selfplay"]
        torch_threads, search_threads = run.config["inference"]["threads"], cfg["threads"]
        procs = cfg["procs"] or default_layout(torch_threads=torch_threads, search_threads=search_threads)[0]
        run.engines = KeptProcesses(ProcessesExecutor(procs, slots, search_threads, torch_threads))
    procs = run.engines.executor.capacity
    return run.engines.kept(min(slots, -(-games // procs)))


def engine_network(run: RunRecords, gen: int | None) -> Any:
    """A network as the engine processes get it: generation ``gen``'s
    checkpoint file, which each engine loads itself, or (None) the
    heuristic network, a numpy object each engine gets a copy of. On ONNX
    Runtime the engines get the generation's ``.onnx`` file, exported once
    after its training, so that they need neither torch (seconds of import
    in every engine) nor an export of their own; a file that is missing,
    damaged or older than the checkpoint is exported again from it
    (``RunFolder.playable_onnx``), and the checkpoint is played when it
    cannot be."""
    if gen is None:
        return HeuristicNetwork(run.dim)
    if current_backend() == "onnx":
        onnx = run.playable_onnx(gen)
        if onnx is not None:
            return onnx
    return run.checkpoint_path(gen)


def play_selfplay(run: RunRecords, gen: int, best: int, cluster: Any = None) -> dict[str, Any]:
    """Generation ``gen``'s self-play games with the best network
    (generation ``best``'s checkpoint, or the heuristic network while it
    holds the best seat), recorded in the generation's records folder; the
    figures of the self-play. Games recorded by an earlier session are kept
    and only the others played. ``cluster`` (from ``open_ray_games``) plays
    them on Ray; None on engine processes of this machine."""
    folder = run.records_path(gen)
    marker = os.path.join(folder, "selfplay.json")
    if os.path.exists(marker):
        try:
            with open(marker, encoding="utf-8") as f:
                return json.load(f)
        except ValueError:
            run.log(f"records/gen-{gen:04d}/selfplay.json is damaged; counting the games again")
    cfg = run.config["selfplay"]
    want = cfg["games"]
    existing = run.good_records(folder, load_records)
    # Game n of a generation is stream n of the generation's seed, whatever
    # lane or session plays it, and is recorded under its number: a
    # session that stopped part-way (a kill after a chunk was written, a
    # second Ctrl-C, a full disk) leaves a set of numbers that depends on
    # the threads' timing, and the next one plays exactly the others, so
    # that the generation ends with the games of a run that never stopped.
    have = {int(i) for i in existing.game_ids} if existing is not None else set()
    missing = [n for n in range(want) if n not in have]
    done = want - len(missing)
    heuristic = run.heuristic_holds_best(best)
    network_name = "heuristic" if heuristic else f"gen-{best:04d}"
    config = game_config(run.config)
    meta = config.to_dict() | {"network": network_name, "generation": gen}
    if done:
        run.log(f"generation {gen}: {done} self-play games already recorded, playing the other {len(missing)}")
    seconds = 0.0
    simulations = 0
    played = 0
    failed = 0
    seed = derive_seed(run.seed, "selfplay", gen)
    if missing:
        run.log(f"generation {gen}: self-play, {len(missing)} games with {network_name}")
        # The engines (or the cluster's actors) load the network
        # themselves, and play game n of the seed as any executor would.
        if cluster is not None:
            executor: Any = cluster.kept()
            network: Any = "heuristic" if heuristic else run.checkpoint_path(best)
        else:
            executor = engines(run, cfg["parallel"], len(missing))
            network = engine_network(run, None if heuristic else best)
            run.stages.parallel = executor.capacity * executor.slots  # the games a stop waits for
        sink = RecordSink(folder, meta, cfg["games_per_chunk"])

        def progress(summary: Any, message: Any) -> None:
            nonlocal simulations
            if isinstance(message, Progress):
                simulations += message.simulations
                if run.stages.stage is not None:
                    run.stages.stage.work_done = simulations
            elif isinstance(message, (GameDone, GameFailed)):
                run.stages.update()
                if isinstance(message, GameFailed):
                    run.log(f"generation {gen}: self-play game {message.game} failed: {message.reason}")
            elif message is not None and getattr(message, "note", None):
                run.log(f"generation {gen}: {message.note}")

        stage = run.stages.begin(f"generation {gen}: self-play", len(missing), "game", "selfplay")
        # The games start together: the estimate of what is left is from
        # the simulations, at the previous generation's simulations a game.
        stage.concurrent = run.stages.parallel
        per_game = _simulations_per_game(run, gen - 1)
        if per_game:
            stage.work_total = per_game * len(missing)
        try:
            # A first stop lets the games under way finish, however long they take.
            supervision = cluster.supervision(grace=math.inf) if cluster is not None else Supervision(grace=math.inf)
            summary = run_games(executor, network, games_of(SelfPlay(config), numbers=missing, seed=seed), sink, run.stop,
                                supervision, progress)  # fmt: skip
        finally:
            run.stages.end("self-play")
            sink.close()
        seconds, played, failed = summary.seconds, summary.finished, summary.failed + summary.lost
        if cluster is not None:
            run.log(f"self-play games by node: {', '.join(f'{node} {n}' for node, n in sorted(summary.per_node.items())) or 'none'}")
        if sink.exception is not None:
            raise sink.exception  # the run's write-error path names the file
        if summary.server_error is not None or summary.workers_gone:
            why = summary.server_error or "every worker was lost"
            raise RunFailed(f"generation {gen}: self-play stopped: {why}; run the same command again to play the other games")
        # A first stop signal after the last game had started lets every
        # game finish: the generation's self-play is then complete and
        # its figures (this session's games and time) are kept.
        if run.stop.immediate or (run.stop.requested and played + failed < len(missing)):
            raise Interrupted
    records = run.good_records(folder, load_records)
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
    if run.stop.requested:
        raise Interrupted
    return stats


def promotion_rule(config: dict[str, Any], heuristic_best: bool) -> str:
    """The promotion rule in force for a generation: gate_heuristic is the
    sequential test while the heuristic network holds the best seat, and
    promotes every candidate after."""
    rule = config["promotion"]["rule"]
    if rule == "gate_heuristic":
        return "sprt" if heuristic_best else "always"
    return rule


def _simulations_per_game(run: RunRecords, gen: int) -> float | None:
    """The simulations a self-play game of generation ``gen`` took, from its
    figures (None when there are none)."""
    try:
        with open(os.path.join(run.records_path(gen), "selfplay.json"), encoding="utf-8") as f:
            figures = json.load(f)
        return float(figures["sims_per_second"]) * float(figures["seconds"]) / int(figures["played"])
    except (OSError, ValueError, KeyError, TypeError, ZeroDivisionError):
        return None


def play_matches(run: RunRecords, gen: int, candidate: Any, best_model: Any | None, best: int | None = None,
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
    stop = lambda: run.stop.requested  # noqa: E731
    out: dict[str, Any] = {"references": references}
    cand = run.network(candidate)
    search = cfg["search"] == "yes" or (cfg["search"] == "auto" and arena_available())
    shutil.rmtree(run.path("eval", f"gen-{gen:04d}"), ignore_errors=True)  # of an evaluation cut short
    watch = lambda name, games, mode, test=None: _MatchRecords(run, gen, name, games, mode, test)  # noqa: E731
    if references and cfg["random_games"]:
        with run.clock.stage("references"), watch("random", round_games(cfg["random_games"]), "greedy") as w:
            r = greedy_arena([cand, None], rotated_seats, round_games(cfg["random_games"]), run.dim, rng, cfg["opening_moves"], stop,
                             on_row=w.add)  # fmt: skip
        out["random"] = r.to_dict()
    elif not references:
        out["random"] = None
    if cfg["search"] == "yes" and not arena_available():
        raise TrainingError("eval.search = yes, but this engine has no ArenaBatch")

    def match(opponent: int | None, games: int, salt: str, w: "_MatchRecords", numbers: Any = None,
              decide: Any = None) -> ArenaResult:  # fmt: skip
        """Games of a match against generation ``opponent``'s network (None:
        the heuristic network): all ``games``, or those ``numbers``."""
        if search:
            executor = engines(run, cfg["parallel"], games if numbers is None else len(numbers))
            return search_arena(game_config(run.config, evaluation=True), [engine_network(run, gen), engine_network(run, opponent)],
                                rotated_seats, games, cfg["parallel"], run.config["selfplay"]["threads"], derive_seed(run.seed, salt, gen),
                                stop, on_row=w.add, numbers=numbers, decide=decide, executor=executor)  # fmt: skip
        net = HeuristicNetwork(run.dim) if opponent is None else run.network(best_model)
        # the same seed for every wave of a match, so that game k is the same game
        return greedy_arena([cand, net], rotated_seats, games, run.dim, np.random.default_rng(derive_seed(run.seed, salt, gen)),
                            cfg["opening_moves"], stop, on_row=w.add, numbers=numbers, decide=decide)  # fmt: skip

    def reference(opponent: int | None, games: int, salt: str, name: str) -> ArenaResult:
        n = round_games(games)
        with watch(name, n, "search" if search else "greedy") as w:
            return match(opponent, n, salt, w)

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
            with watch(name, n, "search" if search else "greedy") as w:
                return match(opponent, n, salt, w), None, None
        test = Sprt(rule["sprt_h0"], rule["sprt_h1"], rule["sprt_alpha"], rule["sprt_beta"])
        mode = "search" if search else "greedy"
        if full:
            with watch(name, n, mode) as w:
                whole = match(opponent, n, salt, w)
            seq = decide_played(whole, SequentialMatch(test, cap))
            return whole, seq.decision, seq.to_dict() | {"played": whole.games}
        seq = SequentialMatch(test, cap)
        with watch(name, cap, mode, seq) as w:
            result = sequential_match(lambda numbers, decide: match(opponent, cap, salt, w, numbers, w.decide(decide)), mode, seq,
                                      cfg["best_batch"], stop)  # fmt: skip
            w.settle()
        return result, seq.decision, seq.to_dict() | {"played": w.played}

    best_result = None
    decision = None
    if best_model is None:
        # The heuristic is the best player: one match answers both
        # questions, with as many games as the larger of the two asks
        # when the reference is due.
        games = max(cfg["heuristic_games"], cfg["best_games"]) if references else cfg["best_games"]
        if games:
            with run.clock.stage("gating"):
                whole, decision, figures = gating(None, "heuristic", "heuristic (the best)", games, full=references)
            if references:
                out["heuristic"] = whole.to_dict()
            best_result = whole.games_before(figures["games"]) if figures is not None else whole
            out["best"] = best_result.to_dict() | {"opponent": "heuristic"} | ({"sprt": figures} if figures is not None else {})
        if not references:
            out["heuristic"] = None
    else:
        if references and cfg["heuristic_games"]:
            with run.clock.stage("references"):
                out["heuristic"] = reference(None, cfg["heuristic_games"], "heuristic", "heuristic").to_dict()
        elif not references:
            out["heuristic"] = None
        # Under gate_heuristic, past the heuristic every candidate is
        # promoted: a gating match would decide nothing.
        if cfg["best_games"] and run.config["promotion"]["rule"] != "gate_heuristic":
            with run.clock.stage("gating"):
                best_result, decision, figures = gating(best, "best", "best", cfg["best_games"])
            out["best"] = best_result.to_dict() | {"opponent": "best"} | ({"sprt": figures} if figures is not None else {})
    if run.stop.requested:
        raise Interrupted
    return out, best_result, decision


class _MatchRecords:
    """One evaluation match as it is played: its progress (a stage of the
    generation) and its games' records, in ``eval/gen-NNNN/OPPONENT/``
    chunks, so that the matches can be watched with ``vantri show``. The
    candidate holds seat ``game_id % 4`` (the seats are rotated)."""

    def __init__(self, run: RunRecords, gen: int, name: str, games: int, mode: str, test: SequentialMatch | None = None) -> None:
        self.run = run
        self.name = name
        #: Under a sequential test a game's record waits until the test is
        #: known to count it (its decision rests on the games before the
        #: point where it stops, in number order): the folder then holds
        #: exactly the games of the metrics line.
        self.test = test
        self.held: dict[int, dict[str, Any]] = {}
        self.played = 0
        folder = run.path("eval", f"gen-{gen:04d}", name.split()[0])
        meta = game_config(run.config, evaluation=mode == "search").to_dict() | {
            "network": f"gen-{gen:04d}", "opponent": name, "mode": mode, "generation": gen, "candidate_seat": "game_id % 4"}  # fmt: skip
        # The stage first: once the folder is there, a stop request already
        # names the match.
        self.progress = run.stages.begin(f"generation {gen}: vs {name}", games, "game", "match")
        self.writer = ChunkWriter(folder, meta, run.config["selfplay"]["games_per_chunk"])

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

    def __enter__(self) -> "_MatchRecords":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.run.stages.end(f"vs {self.name}")
        self.writer.close()
