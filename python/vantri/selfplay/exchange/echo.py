"""The exchange floor, for ``vantri bench``: the server loop without the
server's work (no planes, no network, one fixed reply frame for every
request), so that what the exchange itself costs can be measured."""

from __future__ import annotations

import os
import signal
from multiprocessing.connection import Connection
from typing import Any, Sequence

import numpy as np

from vantri.selfplay.exchange.server import (
    STAT_BATCHES, STAT_REQUESTS, Frames, Replies, RequestQueue, ServerSettings, StopFlag, next_batch, request_size,
)  # fmt: skip


def echo(
    requests: RequestQueue,
    reply_conns: Sequence[Connection],
    reply: bytes,
    dim: int,
    stop: StopFlag,
    stats: Any = None,
) -> None:
    """Answers every request with ``reply`` until ``stop`` is set, every
    writer is gone or the parent process is gone."""
    parent = os.getppid()
    frames = Frames(requests.reader_fd(), request_size(dim))
    replies = Replies(reply_conns, stats)
    settings = ServerSettings(dim=dim, max_batch=1 << 20)
    while True:
        batch = next_batch(frames, settings, stop, parent)
        if batch is None:
            return
        chunk, count = batch
        ids = [wid for _, wid in np.ndarray((count, 2), ">i4", chunk, 0, (frames.size, 4)).tolist()]
        if stats is not None:
            stats[STAT_REQUESTS] += len(ids)
            stats[STAT_BATCHES] += 1
        for wid in ids:
            replies.send(wid, reply)


def echo_main(requests: RequestQueue, reply_conns: Sequence[Connection], reply: bytes, dim: int, stop: StopFlag, stats: Any) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    requests.close_writer()
    echo(requests, reply_conns, reply, dim, stop, stats)
