"""A training run's own checkpoints (checkpoints/gen-NNNN.pt and their
ONNX exports): save, load, verify, export, and the two copies of the best
network, its checkpoint and best.pt, each restored from the other. What
the commands read from a run folder is ``vantri.train.checkpoints``'s."""

from __future__ import annotations

import os
import time
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from vantri.errors import NetworkError, one_line
from vantri.files import ContentError, copy_hashed, read_checked, write_hash, write_hashed
from vantri.nets.backend import importable
from vantri.train.control import TrainingError
from vantri.train.settings import derive_seed

if TYPE_CHECKING:
    from vantri.train.folder import RunFolder
    from vantri.train.report import Session


def _exporter_installed() -> bool:
    """torch's exporter needs the onnx package (not ONNX Runtime, which
    only plays the files)."""
    return importable("onnx")


class Checkpoints:
    """The checkpoints of a run folder (checkpoints/gen-NNNN.pt, their ONNX
    exports and best.pt), each written whole and with its content hash."""

    def __init__(self, folder: RunFolder, session: Session) -> None:
        self.folder = folder
        self.session = session
        self._export_skipped = False  # said once that the exporter is missing

    def new_model(self) -> Any:
        from vantri.nets.torch.model import model_from_config

        return model_from_config(self.folder.config["network"], self.folder.config["game"]["encoding"])

    def load(self, gen: int) -> tuple[Any, dict[str, Any]]:
        """The network of generation ``gen`` and its info; TrainingError if
        the checkpoint is missing, damaged or of another architecture."""
        return self.load_file(self.folder.checkpoint_path(gen))

    def load_file(self, path: str) -> tuple[Any, dict[str, Any]]:
        """The network of the checkpoint file ``path`` and its info, as ``load``."""
        from vantri.nets.torch.checkpoint import load_into

        model = self.new_model()
        try:
            info = load_into(model, path)
        except Exception as exc:  # any damage: truncated zip, wrong tensors, another architecture, ...
            raise TrainingError(f"checkpoint {self.folder.relative(path)} is unusable: {one_line(exc)}") from None
        return model.eval(), info

    def save(self, model: Any, gen: int, **info: Any) -> None:
        from vantri.nets.torch.checkpoint import checkpoint_bytes

        with self.session.writing():
            write_hashed(self.folder.checkpoint_path(gen), checkpoint_bytes(model, generation=gen, dim=self.folder.dim, **info))

    def network(self, model: Any) -> Callable[[np.ndarray], tuple[np.ndarray, np.ndarray]]:
        """``model`` as the games play it, on the backend in force (settled
        from inference.backend when the run starts)."""
        from vantri.nets.torch.checkpoint import playing_network

        return playing_network(model, "network", self.folder.dim, on_fallback=self.folder.log)

    def export_onnx(self, model: Any, gen: int) -> bool:
        """Writes generation ``gen``'s candidate beside its checkpoint as
        ONNX (checkpoints/gen-NNNN.onnx, whole or not at all), for other
        programs and ``--network``. Every time, so that a candidate trained
        again after a damaged checkpoint is never paired with the old file.
        A network that cannot be exported is logged and the run goes on (the
        games do not depend on the file); a failed write raises OSError, as
        every other write of the run. True when the file was written."""
        if not _exporter_installed():
            if not self._export_skipped:
                self.folder.log("the candidates are not exported to ONNX: the onnx package is not installed (pip install '.[onnx]')")
                self._export_skipped = True
            return False
        from vantri.nets.torch.checkpoint import onnx_bytes

        t0 = time.monotonic()
        try:
            data = onnx_bytes(model, self.folder.dim)
        except NetworkError as exc:
            self.folder.log(f"generation {gen}: the candidate is not exported: {exc}")
            return False
        write_hashed(self.folder.onnx_path(gen), data)
        self.session.stages.times.add("writing", time.monotonic() - t0)
        return True

    def playable_onnx(self, gen: int) -> str | None:
        """Generation ``gen``'s ONNX file for the engines, when it is whole:
        its content hash holds (in a folder from before the hashes, ONNX
        Runtime loads it) and it is not older than the checkpoint. Else it
        is exported again from the checkpoint, whose own hash must hold:
        a torn or damaged .onnx beside an intact checkpoint costs an
        export, not the run. None when there is no file to give (no
        exporter, or a network it cannot export): the engines load the
        checkpoint then."""
        onnx, checkpoint = self.folder.onnx_path(gen), self.folder.checkpoint_path(gen)
        why = None
        try:
            if os.stat(onnx).st_mtime_ns < os.stat(checkpoint).st_mtime_ns:
                why = "is older than its checkpoint"
            else:
                data = read_checked(onnx)
                if not os.path.exists(onnx + ".sha256"):
                    from vantri.nets.backend import OnnxNetwork

                    OnnxNetwork(data, name=os.path.basename(onnx), threads=1)
                return onnx
        except FileNotFoundError:
            why = "is missing"
        except (ContentError, NetworkError, OSError) as exc:
            why = f"is unusable ({one_line(exc)})"
        model, _ = self.load(gen)  # TrainingError for a damaged checkpoint: the caller's to handle
        self.folder.log(f"checkpoints/gen-{gen:04d}.onnx {why}: exporting it again from gen-{gen:04d}.pt")
        return onnx if self.export_onnx(model, gen) else None

    def promote(self, gen: int) -> None:
        """best.pt becomes a copy of generation ``gen``'s checkpoint, which
        must still match its content hash (a damaged file is never copied
        over the good one)."""
        try:
            copy_hashed(self.folder.checkpoint_path(gen), self.folder.path("best.pt"))
        except ContentError as exc:
            raise TrainingError(f"generation {gen} is not promoted: {exc}; run the same command again to train it again") from None


    def load_parent(self, parent: int, best: int) -> tuple[int, Any, dict[str, Any]]:
        """The network a candidate is trained from, ``parent``'s, or, if that
        is a damaged candidate (not the best), the newest earlier one that
        loads: its generation, the network and its info."""
        while True:
            try:
                model, info = self.load(parent)
                return parent, model, info
            except TrainingError as exc:
                if parent == best:
                    raise
                # a damaged newest candidate: go on from the one before it
                self.folder.log(f"{exc}; training from generation {parent - 1} instead")
                parent -= 1

    def trained_candidate(self, gen: int, parent: int) -> tuple[Any, dict[str, Any]] | None:
        """Generation ``gen``'s candidate and the figures of its training, if
        an earlier session trained it from ``parent`` before it stopped; None
        when it is still to be trained."""
        if not os.path.exists(self.folder.checkpoint_path(gen)):
            return None
        try:
            candidate, info = self.load(gen)
            training = info.get("training")
            if training is None or info.get("parent") != parent:
                raise TrainingError(f"checkpoint gen-{gen:04d}.pt was not trained from generation {parent}")
        except TrainingError as exc:
            self.folder.log(f"{exc}; training it again")
            return None
        self.folder.log(f"generation {gen}: candidate already trained")
        return candidate, training

    def initial_best(self, metrics: list[dict[str, Any]]) -> int:
        """The best network's generation: the last good metrics line's, or,
        if that checkpoint is damaged, the newest earlier best that loads."""
        if not metrics:
            import torch

            if os.path.exists(self.folder.checkpoint_path(0)):  # a run killed before its first metrics line
                try:
                    self.load(0)
                    return 0
                except TrainingError as exc:
                    self.folder.log(f"{exc}; writing the initial network again")
            torch.manual_seed(derive_seed(self.folder.seed, "init"))
            model = self.new_model().eval()
            self.save(model, 0)
            self.export_onnx(model, 0)  # the engines play it from that file
            return 0
        candidates = [metrics[-1]["best"]] + [m["best"] for m in reversed(metrics[:-1])] + [0]
        for gen in dict.fromkeys(candidates):
            try:
                self.load(gen)
            except TrainingError as exc:
                self.folder.log(str(exc))
                if not self._restore_from_best_copy(gen):
                    continue
            if gen != metrics[-1]["best"]:
                self.folder.log(f"using generation {gen} as the best network instead")
            self._check_best_copy(gen)
            return gen
        raise TrainingError("no usable best network checkpoint is left in the run folder")

    def _restore_from_best_copy(self, gen: int) -> bool:
        """Writes generation ``gen``'s checkpoint again from best.pt if that
        holds an intact copy of it; whether it did."""
        copy = self.folder.path("best.pt")
        if gen == 0 or not os.path.exists(copy):
            return False
        try:
            _, info = self.load_file(copy)
        except TrainingError:
            return False
        if info.get("generation") != gen:
            return False
        target = self.folder.checkpoint_path(gen)
        copy_hashed(copy, target)  # best.pt's hash has just held
        self.folder.log(f"restored {self.folder.relative(target)} from best.pt")
        return True

    def _check_best_copy(self, gen: int) -> None:
        """best.pt is a copy of the best generation's checkpoint (which has
        just loaded): written again from it when missing or different (torn,
        damaged, or left by a generation whose metrics line was lost). While
        generation 0 is the best there is no copy, and a damaged one is moved
        aside."""
        copy = self.folder.path("best.pt")
        if gen == 0:
            if os.path.exists(copy):
                try:
                    self.load_file(copy)
                except TrainingError as exc:
                    self.folder.log(f"{exc}; moving it aside")
                    os.replace(copy, copy + ".damaged")
            return
        source = self.folder.checkpoint_path(gen)
        wanted = read_checked(source)  # has just loaded, its hash held
        try:
            with open(copy, "rb") as f:
                same = f.read() == wanted
            why = "differs from the best checkpoint"
        except FileNotFoundError:
            same, why = False, "is missing"
        if not same:
            write_hashed(copy, wanted)
            self.folder.log(f"best.pt {why}: restored best.pt from {self.folder.relative(source)}")
        elif not os.path.exists(copy + ".sha256") and os.path.exists(source + ".sha256"):
            write_hash(copy, wanted)  # a copy whose hash was lost with a stop
