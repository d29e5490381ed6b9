"""Where a run's finished games go: record chunks on disk.

``RecordSink`` wraps ``vantri.records.ChunkWriter`` (chunks of
``games_per_chunk`` games, each written to a temporary name, synced, renamed
and the folder synced) with what a run needs around it: a flush window
(``flush_seconds``: a chunk is also written once its oldest game has waited
that long; None waits for full chunks and the final flush), and a disk error
kept as a one-line reason rather than raised, so that the run can stop,
report it and exit with status 4 (``EXIT_DISK``). After an error the sink
takes no more games (they are counted as finished but not written).
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from vantri.records import ChunkWriter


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
