"""What plays a training run's games, chosen once for the run: the engine
processes of this machine (started by the first stage that needs them:
self-play or a search arena match, and kept to the end of the run), or for
the self-play games the Ray actors of a cluster (started with the run). The
stages ask for a lease for their games and never choose themselves."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Callable

from vantri.nets.backend import current_backend
from vantri.nets.builtin import HeuristicNetwork
from vantri.selfplay.executor import Supervision
from vantri.selfplay.games import Kept, Lease, make_executor

if TYPE_CHECKING:
    from vantri.train.run_checkpoints import Checkpoints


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
