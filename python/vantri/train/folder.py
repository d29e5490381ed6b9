"""The run folder (its layout is in ``vantri.train.loop``): the lock that
keeps it to one run, the temporary files a killed run left, metrics.jsonl,
the stored configuration, the checkpoints and the two copies of the best
network (its checkpoint and best.pt), each restored from the other."""

from __future__ import annotations

import contextlib
import fcntl
import json
import math
import os
import re
import time
from typing import Any, Callable

import numpy as np

from vantri.errors import one_line
from vantri.files import ContentError, copy_hashed, read_checked, write_atomic, write_hash, write_hashed
from vantri.nets.backend import importable
from vantri.nets.errors import NetworkError
from vantri.progress import echo
from vantri.train.control import Stop, TrainingError
from vantri.machine import usable_cores
from vantri.train.report import StageClock, Stages
from vantri.train.settings import derive_seed, stored_config, toml_value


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


def config_changes(run_dir: str, config: dict[str, dict[str, Any]]) -> list[str]:
    """What ``config`` changes in the run's stored configuration, one
    ``section.key: old → new`` per option, in the file's order."""
    stored = stored_config(os.path.join(run_dir, "config.toml"))
    return [f"{section}.{key}: {toml_value(stored[section][key])} → {toml_value(config[section][key])}"
            for section, values in config.items() for key, value in values.items()
            if stored.get(section, {}).get(key) != value]  # fmt: skip


def lock_run_folder(run_dir: str) -> Any:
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


def _exporter_installed() -> bool:
    """torch's exporter needs the onnx package (not ONNX Runtime, which
    only plays the files)."""
    return importable("onnx")


class RunFolder:
    """A run folder held by this process's run: its paths, its log, its
    checkpoints and metrics, the stage under way and the stop requests."""

    def __init__(self, run_dir: str, config: dict[str, dict[str, Any]], quiet: bool = False) -> None:
        import torch

        self.torch = torch
        self.dir = run_dir
        self.config = config
        self.quiet = quiet
        self.dim = config["game"]["dim"]
        self.seed = config["run"]["seed"]
        self._log_file = open(os.path.join(run_dir, "train.log"), "a", encoding="utf-8")
        self.stages = Stages(self.log, quiet, config["selfplay"]["parallel"])
        self.clock = StageClock(usable_cores())
        self.stop = Stop(self.log)
        self.stop.waiting = self.stages.waiting
        self._export_skipped = False  # said once that the exporter is missing
        self.threads_said = False  # said once how many threads train (vantri.train.threads)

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
        if not self.quiet and not echo(f"vantri train: {text}"):
            # The reader of the output has gone: the run goes on, logged here.
            self.quiet = True
            self._log_file.write(f"{time.strftime('%Y-%m-%d %H:%M:%S')} the output is closed (its reader or terminal "
                                 "went away): the run goes on, logged in train.log only\n")  # fmt: skip
            self._log_file.flush()

    def close(self) -> None:
        self.stages.end("stopped")  # a bar left by a stage that raised
        try:
            self._log_file.close()
        except OSError:
            pass  # the last lines could not be flushed to a full disk; the error that stopped the run says so

    # -- networks
    def new_model(self) -> Any:
        from vantri.nets.torch.model import model_from_config

        return model_from_config(self.config["network"])

    def load(self, gen: int) -> tuple[Any, dict[str, Any]]:
        """The network of generation ``gen`` and its info; TrainingError if
        the checkpoint is missing, damaged or of another architecture."""
        return self.load_file(self.checkpoint_path(gen))

    def load_file(self, path: str) -> tuple[Any, dict[str, Any]]:
        """The network of the checkpoint file ``path`` and its info, as ``load``."""
        from vantri.nets.torch.checkpoint import load_into

        model = self.new_model()
        try:
            info = load_into(model, path)
        except Exception as exc:  # any damage: truncated zip, wrong tensors, another architecture, ...
            raise TrainingError(f"checkpoint {os.path.relpath(path, self.dir)} is unusable: {one_line(exc)}") from None
        return model.eval(), info

    def save(self, model: Any, gen: int, **info: Any) -> None:
        from vantri.nets.torch.checkpoint import checkpoint_bytes

        t0 = time.monotonic()
        with self.clock.stage("writing"):
            write_hashed(self.checkpoint_path(gen), checkpoint_bytes(model, generation=gen, dim=self.dim, **info))
        self.stages.times.add("writing", time.monotonic() - t0)

    def network(self, model: Any) -> Callable[[np.ndarray], tuple[np.ndarray, np.ndarray]]:
        """``model`` as the games play it, on the backend in force (settled
        from inference.backend when the run starts)."""
        from vantri.nets.torch.network import playing_network

        return playing_network(model, "network", self.dim, on_fallback=self.log)

    def onnx_path(self, gen: int) -> str:
        return self.path("checkpoints", f"gen-{gen:04d}.onnx")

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
                self.log("the candidates are not exported to ONNX: the onnx package is not installed (pip install '.[onnx]')")
                self._export_skipped = True
            return False
        from vantri.nets.torch.export import onnx_bytes

        t0 = time.monotonic()
        try:
            data = onnx_bytes(model, self.dim)
        except NetworkError as exc:
            self.log(f"generation {gen}: the candidate is not exported: {exc}")
            return False
        write_hashed(self.onnx_path(gen), data)
        self.stages.times.add("writing", time.monotonic() - t0)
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
        onnx, checkpoint = self.onnx_path(gen), self.checkpoint_path(gen)
        why = None
        try:
            if os.stat(onnx).st_mtime_ns < os.stat(checkpoint).st_mtime_ns:
                why = "is older than its checkpoint"
            else:
                data = read_checked(onnx)
                if not os.path.exists(onnx + ".sha256"):
                    from vantri.nets.onnx_network import OnnxNetwork

                    OnnxNetwork(data, name=os.path.basename(onnx), threads=1)
                return onnx
        except FileNotFoundError:
            why = "is missing"
        except (ContentError, NetworkError, OSError) as exc:
            why = f"is unusable ({one_line(exc)})"
        model, _ = self.load(gen)  # TrainingError for a damaged checkpoint: the caller's to handle
        self.log(f"checkpoints/gen-{gen:04d}.onnx {why}: exporting it again from gen-{gen:04d}.pt")
        return onnx if self.export_onnx(model, gen) else None

    def promote(self, gen: int) -> None:
        """best.pt becomes a copy of generation ``gen``'s checkpoint, which
        must still match its content hash (a damaged file is never copied
        over the good one)."""
        try:
            copy_hashed(self.checkpoint_path(gen), self.path("best.pt"))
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
                self.log(f"{exc}; training from generation {parent - 1} instead")
                parent -= 1

    def trained_candidate(self, gen: int, parent: int) -> tuple[Any, dict[str, Any]] | None:
        """Generation ``gen``'s candidate and the figures of its training, if
        an earlier session trained it from ``parent`` before it stopped; None
        when it is still to be trained."""
        if not os.path.exists(self.checkpoint_path(gen)):
            return None
        try:
            candidate, info = self.load(gen)
            training = info.get("training")
            if training is None or info.get("parent") != parent:
                raise TrainingError(f"checkpoint gen-{gen:04d}.pt was not trained from generation {parent}")
        except TrainingError as exc:
            self.log(f"{exc}; training it again")
            return None
        self.log(f"generation {gen}: candidate already trained")
        return candidate, training

    # -- metrics.jsonl
    def _rewrite_metrics(self, metrics: list[dict[str, Any]]) -> None:
        text = "".join(strict_json(m) + "\n" for m in metrics)
        write_atomic(self.path("metrics.jsonl"), text)

    # -- the best network
    def initial_best(self, metrics: list[dict[str, Any]]) -> int:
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
                self.export_onnx(model, 0)  # the engines play it from that file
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
        copy_hashed(copy, target)  # best.pt's hash has just held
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
        wanted = read_checked(source)  # has just loaded, its hash held
        try:
            with open(copy, "rb") as f:
                same = f.read() == wanted
            why = "differs from the best checkpoint"
        except FileNotFoundError:
            same, why = False, "is missing"
        if not same:
            write_hashed(copy, wanted)
            self.log(f"best.pt {why}: restored best.pt from {os.path.relpath(source, self.dir)}")
        elif not os.path.exists(copy + ".sha256") and os.path.exists(source + ".sha256"):
            write_hash(copy, wanted)  # a copy whose hash was lost with a stop

    def heuristic_holds_best(self, best: int) -> bool:
        """Whether the built-in heuristic network is the best player: with
        ``first_network = heuristic`` it is until a candidate beats it."""
        return best == 0 and self.config["selfplay"]["first_network"] == "heuristic"

    def best_name(self, best: int) -> str:
        return "the heuristic network" if self.heuristic_holds_best(best) else f"generation {best}"
