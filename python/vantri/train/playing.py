"""The self-play stage of a generation: its games with the best player, on
the engine processes of this machine or on a Ray cluster, recorded in the
generation's records folder, and the figures of the self-play."""

from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable

from vantri.files import write_atomic
from vantri.nets.backend import current_backend
from vantri.nets.networks import HeuristicNetwork
from vantri.records import RecordSink
from vantri.selfplay.executor import SelfPlay, Supervision
from vantri.selfplay.games import Kept, Lease, games_of, make_executor, run_games
from vantri.train.control import Interrupted, RunFailed
from vantri.train.folder import RunFolder, strict_json
from vantri.train.report import GamesProgress
from vantri.train.settings import Best, derive_seed, game_config

if TYPE_CHECKING:
    from vantri.train.run_checkpoints import Checkpoints
    from vantri.train.report import Session
    from vantri.train.window import ReplayWindow


@dataclass
class SelfPlayStage:
    """Plays the self-play games of a generation on what ``engines`` gives
    it: the engine processes, or the actors of a Ray cluster."""

    folder: RunFolder
    session: Session
    window: ReplayWindow
    checkpoints: Checkpoints
    engines: Engines

    def recorded(self, gen: int) -> dict[str, Any] | None:
        """The figures of generation ``gen``'s self-play when an earlier
        session completed it (its selfplay.json), else None."""
        marker = os.path.join(self.folder.records_path(gen), "selfplay.json")
        if not os.path.exists(marker):
            return None
        try:
            with open(marker, encoding="utf-8") as f:
                figures: dict[str, Any] = json.load(f)
                return figures
        except ValueError:
            self.folder.log(f"records/gen-{gen:04d}/selfplay.json is damaged; counting the games again")
            return None

    def play(self, gen: int, best: Best) -> dict[str, Any]:
        """Generation ``gen``'s self-play games with the best player,
        recorded in the generation's records folder; the figures of the
        self-play, also written beside the records (``recorded``). Games
        recorded by an earlier session are kept and only the others played."""
        run, stages, stop = self.folder, self.session.stages, self.session.stop
        folder = run.records_path(gen)
        marker = os.path.join(folder, "selfplay.json")
        cfg = run.config["selfplay"]
        want = cfg["games"]
        existing = self.window.good_records(folder)
        # Game n of a generation is stream n of the generation's seed, whatever
        # lane or session plays it, and is recorded under its number: a
        # session that stopped part-way (a kill after a chunk was written, a
        # second Ctrl-C, a full disk) leaves a set of numbers that depends on
        # the threads' timing, and the next one plays exactly the others, so
        # that the generation ends with the games of a run that never stopped.
        have = {int(i) for i in existing.game_ids} if existing is not None else set()
        missing = [n for n in range(want) if n not in have]
        done = want - len(missing)
        heuristic = best.heuristic
        network_name = "heuristic" if heuristic else f"gen-{best.gen:04d}"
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
            executor, network, supervision = self.engines.selfplay(self.checkpoints, None if heuristic else best.gen, len(missing))
            if self.engines.cluster is None:
                stages.games_at_once(executor.capacity * executor.slots)
            sink = RecordSink(folder, meta, cfg["games_per_chunk"])

            progress = GamesProgress(self.session, f"generation {gen}", "self-play")
            stage = stages.begin(f"generation {gen}: self-play", len(missing), "game", "selfplay")
            # The games start together: the estimate of what is left is from
            # the simulations, at the previous generation's simulations a game.
            stage.concurrent = stages.parallel
            per_game = _simulations_per_game(run, gen - 1)
            if per_game:
                stage.work_total = per_game * len(missing)
            try:
                summary = run_games(executor, network, games_of(SelfPlay(config), numbers=missing, seed=seed), sink, stop,
                                    supervision, progress)  # fmt: skip
                simulations = progress.simulations
            finally:
                stages.end("self-play")
                sink.close()
            seconds, played, failed = summary.seconds, summary.finished, summary.failed + summary.lost
            if self.engines.cluster is not None:
                run.log(f"self-play games by node: {', '.join(f'{node} {n}' for node, n in sorted(summary.per_node.items())) or 'none'}")
            if sink.exception is not None:
                raise sink.exception  # the run's write-error path names the file
            if summary.server_error is not None or summary.workers_gone:
                why = summary.server_error or "every worker was lost"
                raise RunFailed(f"generation {gen}: self-play stopped: {why}; run the same command again to play the other games")
            # A first stop signal after the last game had started lets every
            # game finish: the generation's self-play is then complete and
            # its figures (this session's games and time) are kept.
            if stop.immediate or (stop.requested and played + failed < len(missing)):
                raise Interrupted
        records = self.window.good_records(folder)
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
        if stop.requested:
            raise Interrupted
        return stats


def _simulations_per_game(run: RunFolder, gen: int) -> float | None:
    """The simulations a self-play game of generation ``gen`` took, from its
    figures (None when there are none)."""
    try:
        with open(os.path.join(run.records_path(gen), "selfplay.json"), encoding="utf-8") as f:
            figures = json.load(f)
        return float(figures["sims_per_second"]) * float(figures["seconds"]) / int(figures["played"])
    except (OSError, ValueError, KeyError, TypeError, ZeroDivisionError):
        return None


# What plays a training run's games, chosen once for the run: the engine
# processes of this machine (started by the first stage that needs them:
# self-play or a search arena match, and kept to the end of the run), or for
# the self-play games the Ray actors of a cluster (started with the run). The
# stages ask for a lease for their games and never choose themselves.
class Engines:
    """The executors of a run's stages. The engine processes are
    ``selfplay.procs`` of them (0: as many as the usable cores hold at the
    configured torch and search threads), each playing up to a stage's
    ``slots`` games at once with its own copy of the stage's networks. They
    start with the first stage and stay for the run (closed with it): an
    engine's start (torch's import above all) costs a few seconds, loading
    the next stage's network a fraction of one. With ``open_cluster`` the
    self-play games go to Ray actors instead."""

    def __init__(self, config: dict[str, dict[str, Any]]) -> None:
        self.config = config
        self.processes: Kept | None = None
        self.cluster: Kept | None = None

    def open_cluster(self, options: Any, log: Callable[[str], None]) -> None:
        """The self-play actors on the Ray cluster of ``options``
        (``vantri.selfplay.executors.ray_cluster.RayOptions``), kept for the
        whole run."""
        executor = make_executor("ray", ray=options)
        executor.connect()
        self.cluster = Kept(executor)
        nodes = sorted({a.node for a in executor.actors})
        log(f"self-play on Ray: {len(executor.actors)} actors of {executor.options.cpus} core(s) on {len(nodes)} node(s)")

    def kept(self, slots: int, games: int) -> Lease:
        """A lease of the engine processes for one stage of ``games`` games,
        at most ``slots`` at once on each engine; its ``close`` keeps them."""
        if self.processes is None:
            cfg = self.config["selfplay"]
            self.processes = Kept(make_executor("batch", procs=cfg["procs"] or None, slots=slots, search_threads=cfg["threads"],
                                                torch_threads=self.config["inference"]["threads"]))  # fmt: skip
        procs = self.processes.executor.capacity
        return self.processes.lease(min(slots, -(-games // procs)))

    def selfplay(self, checkpoints: Checkpoints, gen: int | None, games: int) -> tuple[Lease, Any, Supervision]:
        """What plays a self-play stage of ``games`` games with generation
        ``gen``'s network (None: the heuristic network): the lease, the
        network as it gets it, and the supervision (a first stop lets the
        games under way finish, however long they take)."""
        if self.cluster is not None:
            network = "heuristic" if gen is None else checkpoints.folder.checkpoint_path(gen)
            return self.cluster.lease(), network, self.cluster.executor.options.supervision(grace=math.inf)
        return self.kept(self.config["selfplay"]["parallel"], games), engine_network(checkpoints, gen), Supervision(grace=math.inf)

    def close(self) -> None:
        for kept in (self.cluster, self.processes):
            if kept is not None:
                kept.close()
        self.processes = self.cluster = None


def engine_network(checkpoints: Checkpoints, gen: int | None) -> Any:
    """A network as the engine processes get it: generation ``gen``'s
    checkpoint file, which each engine loads itself, or (None) the
    heuristic network, a numpy object each engine gets a copy of. On ONNX
    Runtime the engines get the generation's ``.onnx`` file, exported once
    after its training, so that they need neither torch (seconds of import
    in every engine) nor an export of their own; a file that is missing,
    damaged or older than the checkpoint is exported again from it
    (``Checkpoints.playable_onnx``), and the checkpoint is played when it
    cannot be."""
    if gen is None:
        return HeuristicNetwork(checkpoints.folder.dim)
    if current_backend() == "onnx":
        onnx = checkpoints.playable_onnx(gen)
        if onnx is not None:
            return onnx
    return checkpoints.folder.checkpoint_path(gen)
