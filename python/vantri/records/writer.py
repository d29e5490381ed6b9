"""Writing records: packed games joined into chunk files.

Each chunk is written to a temporary name in the same folder, synced, renamed
and the folder synced, so a reader never sees half a chunk and an interrupted
run leaves only whole ones. A chunk is written when it is full, when its
oldest game has waited ``flush_seconds``, and whenever the caller flushes.

Where a run's finished games go: ``RecordSink`` wraps ``ChunkWriter`` with
what a run needs around it: the flush window (``flush_seconds``; None waits
for full chunks and the final flush), and a disk error kept as a one-line
reason rather than raised, so that the run can stop, report it and exit
with status 4 (``EXIT_DISK``). After an error the sink takes no more games
(they are counted as finished but not written).
"""

from __future__ import annotations

import errno
import glob
import io
import json
import os
import time
from typing import Any

import numpy as np

from vantri.files import write_hash
from vantri.records.columns import chunk_arrays


class RecordWriteError(OSError):
    """Finished games that could not be written: names the folder and how
    many games are still only in memory (the writer keeps them, so a later
    ``flush`` can try again)."""

    def __init__(self, folder: str, unwritten: int, cause: OSError) -> None:
        super().__init__(cause.errno, cause.strerror or str(cause))
        self.folder = folder
        self.unwritten = unwritten
        self.cause = cause

    def __str__(self) -> str:
        reason = self.cause.strerror or str(self.cause)
        return f"cannot write records to {self.folder}: {reason}; {self.unwritten} finished game(s) not written"


def _create(path: str) -> Any:
    """Opens a chunk's temporary file (a seam for tests of failing disks)."""
    return open(path, "xb")


def _fsync_folder(folder: str) -> None:
    """Makes a rename in ``folder`` durable. File systems that cannot sync a
    folder say so with EINVAL (or EBADF); there is nothing more to do there."""
    fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    except OSError as exc:
        if exc.errno not in (errno.EINVAL, errno.EBADF, errno.ENOTSUP):
            raise
    finally:
        os.close(fd)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


class ChunkWriter:
    """Collects packed games and writes them as chunk files in ``folder``:
    ``games_per_chunk`` at a time, or sooner once the oldest game waiting has
    waited ``flush_seconds`` (checked on ``add`` and on ``poll``, which a run
    loop calls now and then; None waits for a full chunk). Call ``flush`` (or
    ``close``) at every stop."""

    def __init__(
        self,
        folder: str | os.PathLike[str],
        meta: dict[str, Any],
        games_per_chunk: int = 32,
        flush_seconds: float | None = 30.0,
    ) -> None:
        self.folder = os.fspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.meta_json = json.dumps(meta, sort_keys=True)
        self.games_per_chunk = max(1, games_per_chunk)
        self.flush_seconds = flush_seconds
        # Unique per writer, so runs sharing a folder never overwrite each
        # other, and sorting the names sorts the chunks by start time.
        self._stem = f"chunk-{time.strftime('%Y%m%d-%H%M%S')}-{os.getpid()}-{os.urandom(3).hex()}"
        self._index = 0
        self._games: list[tuple[int, dict[str, np.ndarray]]] = []
        self._oldest: float | None = None
        self.paths: list[str] = []
        self.games_written = 0

    @property
    def pending(self) -> int:
        """Games collected but not yet on disk."""
        return len(self._games)

    def add(self, game_id: int, game: dict[str, np.ndarray]) -> str | None:
        if not self._games:
            self._oldest = time.monotonic()
        self._games.append((game_id, game))
        if len(self._games) >= self.games_per_chunk or self._due():
            return self.flush()
        return None

    def poll(self) -> str | None:
        """Writes the games waiting if the oldest has waited long enough."""
        return self.flush() if self._due() else None

    def _due(self) -> bool:
        return (
            self.flush_seconds is not None
            and self._oldest is not None
            and bool(self._games)
            and time.monotonic() - self._oldest >= self.flush_seconds
        )

    def flush(self) -> str | None:
        """Writes the games collected so far, if any; returns the path. On a
        write error raises RecordWriteError, removes the temporary file and
        keeps the games."""
        if not self._games:
            return None
        arrays = chunk_arrays(self._games, self.meta_json)
        path = os.path.join(self.folder, f"{self._stem}-{self._index:04d}.npz")
        tmp = path + ".tmp"
        created = False
        # In memory first: the bytes written are the bytes hashed.
        buffer = io.BytesIO()
        np.savez_compressed(buffer, **arrays)
        data = buffer.getvalue()
        hashed = False
        try:
            with _create(tmp) as f:
                created = True
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            # The hash before the chunk takes its name: a chunk is never
            # there without its hash, whenever the process is killed.
            write_hash(path, data, sync=False)  # the folder is synced below
            hashed = True
            os.replace(tmp, path)
        except BaseException as exc:
            if created:
                _remove(tmp)
            if hashed:
                _remove(path + ".sha256")
            if isinstance(exc, OSError):
                raise RecordWriteError(self.folder, len(self._games), exc) from exc
            raise
        self._index += 1
        self.games_written += len(self._games)
        self._games = []
        self._oldest = None
        self.paths.append(path)
        try:
            _fsync_folder(self.folder)
        except OSError as exc:
            raise RecordWriteError(self.folder, 0, exc) from exc
        return path

    def close(self) -> None:
        """Writes what is left and removes any temporary file of this writer
        (one can be left only by a write that was itself interrupted)."""
        try:
            self.flush()
        finally:
            for tmp in glob.glob(os.path.join(glob.escape(self.folder), f"{self._stem}-*.npz.tmp")):
                _remove(tmp)

    def __enter__(self) -> "ChunkWriter":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


# --- where a run's finished games go ------------------------------------------


class RecordSink:
    def __init__(self, folder: str | os.PathLike[str], meta: dict[str, Any], games_per_chunk: int = 32,
                 flush_seconds: float | None = None) -> None:
        self.folder = os.fspath(folder)
        self.flush_seconds = flush_seconds
        self.error: str | None = None
        #: The write error itself, for callers that report it their own way.
        self.exception: OSError | None = None
        self.chunks: list[str] = []
        self._writer: ChunkWriter | None = None
        try:
            self._writer = ChunkWriter(self.folder, meta, games_per_chunk, flush_seconds=flush_seconds)
        except OSError as exc:
            self._fail(exc)

    @property
    def written(self) -> int:
        """Games on disk."""
        return self._writer.games_written if self._writer is not None else 0

    def add(self, game_id: int, row: dict[str, np.ndarray]) -> None:
        """Keeps a finished game (a ``pack_game`` row) as game ``game_id``."""
        if self._writer is not None and self.error is None:
            self._step(lambda: self._writer.add(game_id, row))  # type: ignore[union-attr]

    def poll(self) -> None:
        """Writes the games waiting once the oldest has waited the flush window."""
        if self._writer is not None and self.error is None:
            self._step(self._writer.poll)

    def close(self) -> None:
        """Writes what is left and tidies up (safe to call twice)."""
        if self._writer is not None and self.error is None:
            self._step(self._writer.flush)  # flush first: close does not say which chunk it wrote
            self._step(self._writer.close)

    def _step(self, step: Any) -> None:
        try:
            path = step()
        except OSError as exc:
            self._fail(exc)
            return
        if path is not None:
            self.chunks.append(path)

    def _fail(self, exc: OSError) -> None:
        self.exception = exc
        cause = getattr(exc, "cause", exc)
        self.error = f"cannot write records to {self.folder}: {cause.strerror or cause}"

    def __enter__(self) -> "RecordSink":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
