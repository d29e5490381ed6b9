"""The run folder (its layout is in ``vantri.train.loop``): its paths and
log, the lock that keeps it to one run, the temporary files a killed run
left, metrics.jsonl and the stored configuration. No torch here: the
networks in the folder are ``vantri.train.checkpoints``'s."""

from __future__ import annotations

import contextlib
import fcntl
import json
import math
import os
import re
import time
from typing import Any, Callable

from vantri.files import write_atomic
from vantri.progress import echo
from vantri.train.control import TrainingError
from vantri.train.settings import stored_config, toml_value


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


class RunFolder:
    """A run folder held by this process's run: its paths, its log and its
    metrics.jsonl."""

    def __init__(self, run_dir: str, config: dict[str, dict[str, Any]], quiet: bool = False) -> None:
        self.dir = run_dir
        self.config = config
        self.quiet = quiet
        self.dim = config["game"]["dim"]
        self.seed = config["run"]["seed"]
        self._log_file = open(os.path.join(run_dir, "train.log"), "a", encoding="utf-8")

    def path(self, *parts: str) -> str:
        return os.path.join(self.dir, *parts)

    def checkpoint_path(self, gen: int) -> str:
        return self.path("checkpoints", f"gen-{gen:04d}.pt")

    def onnx_path(self, gen: int) -> str:
        return self.path("checkpoints", f"gen-{gen:04d}.onnx")

    def records_path(self, gen: int) -> str:
        return self.path("records", f"gen-{gen:04d}")

    def relative(self, path: str) -> str:
        return os.path.relpath(path, self.dir)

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
        try:
            self._log_file.close()
        except OSError:
            pass  # the last lines could not be flushed to a full disk; the error that stopped the run says so

    def metrics(self) -> list[dict[str, Any]]:
        """The completed generations' lines (see ``read_metrics``)."""
        return read_metrics(self.path("metrics.jsonl"), self.log)

    def write_metrics(self, metrics: list[dict[str, Any]]) -> None:
        """metrics.jsonl as ``metrics``, whole or not at all (a line that
        did not parse is dropped with what followed it)."""
        write_atomic(self.path("metrics.jsonl"), "".join(strict_json(m) + "\n" for m in metrics))
