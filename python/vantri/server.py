"""The inference exchange: request queue, reply pipes and the inference server.

The module asks for one evaluation at a time per worker: it calls
``inference_queue.put((worker_id, state))`` and then blocks on ``pipe.recv()``,
whose result it indexes as ``reply[0]`` (policy logits, one per cell) and
``reply[1]`` (value logits, one per player, relative to the player to move).
Both objects are ours, so the wire format behind them is chosen for the server,
which is the one process that every request goes through:

* ``RequestQueue.put`` runs in the worker. It flattens the nested bool lists
  into one byte per cell (``bytes`` over each innermost list, the fastest pure
  Python route) behind a 4-byte worker id, and writes it to a pipe shared by
  all workers. A request of a 20 x 20 board is 2004 bytes, below the pipe's
  atomic write size, so writers need no lock: a worker killed mid-write can
  never leave a lock held or half a message on the pipe.
* The server reads whole batches with one ``b"".join`` and one
  ``np.frombuffer``: no unpickling, no per-cell Python objects.
* Replies go back as raw little-endian float32 (policy then values) on the
  worker's own pipe; ``ReplyPipe.recv`` turns them into two tuples of Python
  floats with one ``struct.unpack``, which the module converts fastest.

Replies are in order per worker because each worker has at most one request
outstanding. Games against a baseline use two servers (model and baseline),
each with its own request queue and both holding the send ends of the same
reply pipes.
"""

from __future__ import annotations

import os
import signal
import struct
import sys
import time
from dataclasses import dataclass
from itertools import chain
from multiprocessing.connection import Connection
from typing import Any, Callable, Sequence

import numpy as np

CHANNELS = 5
_ID = struct.Struct("<i")
_ID_SIZE = _ID.size
_chain = chain.from_iterable

# Stats slots shared with the parent (a RawArray of doubles, single writer).
STAT_REQUESTS, STAT_BATCHES, STAT_BUSY, STAT_MAX_BATCH, STAT_FAILED = range(5)
STAT_SLOTS = 5


def encode_state(state: Any) -> bytes:
    """One byte per element of the innermost lists, in nesting order."""
    return b"".join(map(bytes, _chain(state)))


def decode_states(blob: bytes, count: int, dim: int, reps: int) -> tuple[np.ndarray, np.ndarray]:
    """Splits ``count`` concatenated requests into worker ids and planes.

    The planes are always channel-first, shape (count, 5, dim, dim), bool.
    """
    width = _ID_SIZE + CHANNELS * dim * dim
    raw = np.frombuffer(blob, dtype=np.uint8)
    if raw.size != count * width:
        raise ValueError(f"requests of {raw.size / max(count, 1):.0f} bytes do not fit a board of side {dim}")
    raw = raw.reshape(count, width)
    ids = raw[:, :_ID_SIZE].copy().view("<i4").reshape(count)
    cells = raw[:, _ID_SIZE:].view(np.bool_)
    if reps == 2:
        planes = cells.reshape(count, dim, dim, CHANNELS).transpose(0, 3, 1, 2)
    else:
        planes = cells.reshape(count, CHANNELS, dim, dim)
    return ids, planes


class RequestQueue:
    """The object passed to the module as ``inference_queue`` (many writers,
    one reader: the server)."""

    def __init__(self, ctx: Any) -> None:
        self._reader, self._writer = ctx.Pipe(duplex=False)

    def __getstate__(self) -> dict[str, Any]:
        # A process gets only the ends still open here (workers: the writer).
        return {k: (None if c is None or c.closed else c) for k, c in vars(self).items()}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)

    def put(self, request: Any) -> None:
        worker_id, state = request
        self._writer.send_bytes(_ID.pack(worker_id) + encode_state(state))

    # Reader side, used by the server process only.
    def poll(self, timeout: float = 0.0) -> bool:
        return self._reader.poll(timeout)

    def recv_bytes(self) -> bytes:
        return self._reader.recv_bytes()

    def close_reader(self) -> None:
        if self._reader is not None:
            self._reader.close()

    def close_writer(self) -> None:
        if self._writer is not None:
            self._writer.close()


_reply_structs: dict[int, struct.Struct] = {}


class ReplyPipe:
    """The object passed to the module as ``pipe``: the receiving end of one
    worker's reply pipe."""

    def __init__(self, conn: Connection) -> None:
        self._conn = conn

    def recv(self) -> tuple[tuple[float, ...], tuple[float, ...]]:
        data = self._conn.recv_bytes()
        n = len(data) >> 2
        unpack = _reply_structs.get(n)
        if unpack is None:
            unpack = _reply_structs[n] = struct.Struct(f"<{n}f")
        values = unpack.unpack(data)
        return values[: n - 4], values[n - 4 :]

    def close(self) -> None:
        self._conn.close()


def encode_reply(policy: Sequence[float], value: Sequence[float]) -> bytes:
    """The wire form of one reply (used by the echo server and tests)."""
    out = np.empty(len(policy) + len(value), dtype="<f4")
    out[: len(policy)] = policy
    out[len(policy) :] = value
    return out.tobytes()


@dataclass
class ServerSettings:
    dim: int
    reps: int = 1
    max_batch: int = 64
    #: Seconds to wait for more requests after the first of a batch, while
    #: fewer than ``expected`` are in. 0 takes just what is already there.
    max_wait: float = 0.0
    #: The most requests that can be in flight (the number of workers): once
    #: that many are in there is nothing to wait for.
    expected: int = 1


class StopFlag:
    """A lock-free flag in shared memory (set by the parent, read by children)."""

    def __init__(self, ctx: Any) -> None:
        self._value = ctx.RawValue("b", 0)

    def set(self) -> None:
        self._value.value = 1

    def is_set(self) -> bool:
        return bool(self._value.value)


def serve(
    network: Callable[[np.ndarray], tuple[Any, Any]],
    requests: RequestQueue,
    reply_conns: Sequence[Connection],
    settings: ServerSettings,
    stop: StopFlag,
    stats: Any = None,
) -> None:
    """The server loop: batch, evaluate, reply; until ``stop`` is set or the
    parent process is gone."""
    parent = os.getppid()
    dim = settings.dim
    cells = dim * dim
    width = cells + 4
    max_batch = max(1, settings.max_batch)
    expected = max(1, min(settings.expected, max_batch))
    max_wait = settings.max_wait
    poll, recv = requests.poll, requests.recv_bytes
    conns: list[Connection | None] = list(reply_conns)
    clock = time.perf_counter
    while not stop.is_set():
        if not poll(0.05):
            if os.getppid() != parent:
                return
            continue
        try:
            msgs = [recv()]
        except EOFError:  # every writer is gone: no request can come any more
            return
        deadline = None
        while len(msgs) < max_batch:
            if poll(0):
                try:
                    msgs.append(recv())
                except EOFError:
                    break
                continue
            if max_wait <= 0 or len(msgs) >= expected:
                break
            now = clock()
            if deadline is None:
                deadline = now + max_wait
            if now >= deadline or not poll(deadline - now):
                break
        start = clock()
        count = len(msgs)
        ids, planes = decode_states(b"".join(msgs), count, dim, settings.reps)
        policy, value = network(planes)
        out = np.empty((count, width), dtype="<f4")
        out[:, :cells] = policy
        out[:, cells:] = value
        buf = out.tobytes()
        if stats is not None:  # counted before any reply leaves
            stats[STAT_REQUESTS] += count
            stats[STAT_BATCHES] += 1
            if count > stats[STAT_MAX_BATCH]:
                stats[STAT_MAX_BATCH] = count
        offset = 0
        step = width * 4
        for wid in ids.tolist():
            conn = conns[wid] if 0 <= wid < len(conns) else None
            if conn is not None:
                try:
                    conn.send_bytes(buf, offset, step)
                except OSError:
                    # The worker is gone; its pipe stays closed.
                    conns[wid] = None
                    if stats is not None:
                        stats[STAT_FAILED] += 1
            offset += step
        if stats is not None:
            stats[STAT_BUSY] += clock() - start


def echo(
    requests: RequestQueue,
    reply_conns: Sequence[Connection],
    reply: bytes,
    stop: StopFlag,
    stats: Any = None,
) -> None:
    """The exchange floor: answers every request with the same reply, doing
    nothing else a server must do (used by the benchmark)."""
    parent = os.getppid()
    poll, recv = requests.poll, requests.recv_bytes
    unpack_id = _ID.unpack_from
    while not stop.is_set():
        if not poll(0.05):
            if os.getppid() != parent:
                return
            continue
        if stats is not None:
            stats[STAT_BATCHES] += 1
        while True:
            try:
                msg = recv()
            except EOFError:
                return
            (wid,) = unpack_id(msg)
            if stats is not None:
                stats[STAT_REQUESTS] += 1
            reply_conns[wid].send_bytes(reply)
            if not poll(0):
                break


def server_main(
    network_spec: Any,
    requests: RequestQueue,
    reply_conns: Sequence[Connection],
    settings: ServerSettings,
    stop: StopFlag,
    stats: Any,
    ready: Connection | None = None,
) -> None:
    """Entry point of a server process: loads the network, reports readiness
    (or the loading error) on ``ready``, then serves."""
    from vantri.networks import load_network

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    requests.close_writer()
    try:
        network = load_network(network_spec, settings.dim)
    except Exception as exc:  # reported to the parent, which raises it
        if ready is not None:
            ready.send(("error", f"{type(exc).__name__}: {exc}"))
        return
    if ready is not None:
        ready.send(("ready", getattr(network, "name", str(network_spec))))
        ready.close()
    try:
        serve(network, requests, reply_conns, settings, stop, stats)
    except Exception as exc:
        print(f"vantri: inference server failed: {type(exc).__name__}: {exc}", file=sys.stderr, flush=True)
        raise SystemExit(1) from None


def echo_main(requests: RequestQueue, reply_conns: Sequence[Connection], reply: bytes, stop: StopFlag, stats: Any) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    requests.close_writer()
    echo(requests, reply_conns, reply, stop, stats)
