"""The engine processes of a training run and the networks as they get
them: started by the first stage that needs them (self-play, a search arena
match) and kept to the end of the run; and the Ray actors, when the
self-play games are played on a cluster."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable

from vantri.nets.backend import current_backend
from vantri.nets.builtin import HeuristicNetwork
from vantri.selfplay.executors.processes import KeptProcesses, ProcessesExecutor, default_layout
from vantri.selfplay.executors.ray_actors import RayGames

if TYPE_CHECKING:
    from vantri.train.run_checkpoints import Checkpoints


def open_ray_games(options: Any, log: Callable[[str], None]) -> Any:
    """The self-play actors on the Ray cluster of ``options``
    (``vantri.selfplay.executors.ray_cluster.RayOptions``), kept for the
    whole run, for the self-play stage (``SelfPlayStage.cluster``); close it
    after the run."""
    games = RayGames(options, log)
    games.open()
    return games


class Engines:
    """The engine processes for the stages' games (self-play, a search
    arena match), each playing up to ``slots`` games at once with its own
    copy of the stage's networks: ``selfplay.procs`` of them (0: as many
    as the usable cores hold at the configured torch and search threads).
    They start with the first stage and stay for the run (closed with it):
    an engine's start (torch's import above all) costs a few seconds,
    loading the next stage's network a fraction of one."""

    def __init__(self, config: dict[str, dict[str, Any]]) -> None:
        self.config = config
        self.processes: KeptProcesses | None = None

    def kept(self, slots: int, games: int) -> Any:
        """An executor of the engines for one stage of ``games`` games, at
        most ``slots`` at once on each engine; its ``close`` keeps them."""
        if self.processes is None:
            cfg = self.config["selfplay"]
            torch_threads, search_threads = self.config["inference"]["threads"], cfg["threads"]
            procs = cfg["procs"] or default_layout(torch_threads=torch_threads, search_threads=search_threads)[0]
            self.processes = KeptProcesses(ProcessesExecutor(procs, slots, search_threads, torch_threads))
        procs = self.processes.executor.capacity
        return self.processes.kept(min(slots, -(-games // procs)))

    def close(self) -> None:
        if self.processes is not None:
            self.processes.close()
            self.processes = None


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
