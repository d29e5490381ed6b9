"""The inference exchange: request queue, reply pipes and the inference server.

The module asks for one evaluation at a time per worker: it calls
``inference_queue.put((worker_id, state))`` and then blocks on ``pipe.recv()``,
whose result it indexes as ``reply[0]`` (policy logits, one per cell) and
``reply[1]`` (value logits, one per player, relative to the player to move).
Both objects are ours, so the wire format behind them is chosen for the server,
the one process that every request goes through:

* ``RequestQueue.put`` runs in the worker. It flattens the nested bool lists
  into one byte per cell (``bytes`` over each innermost list, the fastest pure
  Python route) behind the worker id and writes the frame with one
  ``os.write`` to a pipe shared by all workers. A request of a 20 x 20 board
  is 2008 bytes, below the pipe's atomic write size (4096), so writers need
  no lock: frames never interleave, and a worker killed mid-write can neither
  leave a lock held nor half a frame in the pipe.
* The server takes every frame waiting with one ``os.read`` and turns the
  batch into planes with one ``np.frombuffer``: no unpickling, no per-cell
  Python objects, no system call per request on the way in.
* A reply is little-endian float32 (policy, then values), written with one
  ``os.write`` to the worker's own pipe; ``ReplyPipe.recv`` reads it with one
  ``os.read`` and turns it into two tuples of Python floats with one
  ``struct.unpack``, the form the module converts fastest.

Frames are a 4-byte big-endian length and the body, as
``multiprocessing.Connection.send_bytes`` writes them, so either end can also
be read with ``recv_bytes``. Request body: the worker id (4-byte big-endian
signed), then 5 * dim * dim bytes of 0 or 1 in the nesting order of the
state. Reply body: dim * dim + 4 little-endian float32.

A network call that raises or returns the wrong shape is made again on the
same batch (the workers just wait a little longer), each failure told to the
parent, up to ``network_failures`` times in a row (the run's supervision
sets it); then the server answers the batch with error frames and gives up,
which ends the run. A request the server cannot answer because the network
returned for that position a non-finite value logit or policy logit of a
legal tile (the other tiles' logits may be anything) gets an error frame: a
body whose length is not a multiple of 4, a marker byte and the reason in
UTF-8. ``ReplyPipe.recv`` raises ``NetworkReplyError`` with that reason, the
module ends that one game with its failure line, and the worker goes on with
its next game.

Replies are in order per worker because each worker has at most one request
outstanding. Games against a baseline use two servers (model and baseline),
each with its own request queue, both holding the send ends of the same reply
pipes.
"""

from __future__ import annotations

import os
import select
import signal
import struct
import sys
import time
from dataclasses import dataclass
from itertools import chain
from multiprocessing.connection import Connection
from typing import Any, Callable, Sequence

import numpy as np

from vantri.config import MODULE_CHANNELS as CHANNELS
from vantri.nets.networks import usable_rows

_REQUEST_HEAD = struct.Struct("!ii")  # frame length, worker id
_HEAD = _REQUEST_HEAD.size
_LENGTH = struct.Struct("!i")
_chain = chain.from_iterable
_READ_SIZE = 1 << 17

# Stats slots shared with the parent (a RawArray of doubles, single writer).
# STAT_FAILED counts replies that found their worker gone; STAT_BAD_REPLIES
# requests answered with an error frame because the network failed on them.
STAT_REQUESTS, STAT_BATCHES, STAT_BUSY, STAT_MAX_BATCH, STAT_FAILED, STAT_BAD_REPLIES = range(6)
STAT_SLOTS = 6

_ERROR_MARK = b"!"


class NetworkReplyError(RuntimeError):
    """The server could not evaluate this position (raised by ``recv``)."""


class ServerGone(EOFError):
    """The inference server closed its end of the reply pipe."""


def encode_error(reason: str) -> bytes:
    """An error frame: its body length is never a multiple of 4, which no
    reply of float32 values can have."""
    body = _ERROR_MARK + reason.encode("utf-8", "replace")[:2000]
    if len(body) % 4 == 0:
        body += b" "
    return _LENGTH.pack(len(body)) + body


def encode_state(state: Any) -> bytes:
    """One byte per element of the innermost lists, in nesting order."""
    return b"".join(map(bytes, _chain(state)))


def request_size(dim: int) -> int:
    """Bytes of one request frame for a board of side dim."""
    return _HEAD + CHANNELS * dim * dim


def decode_requests(chunk: bytes, count: int, dim: int, reps: int) -> tuple[list[int], np.ndarray]:
    """Worker ids and channel-first planes (count, 5, dim, dim) of ``count``
    request frames laid end to end in ``chunk``. Strided views over the bytes
    as they came in: a handful of numpy calls whatever the batch size."""
    size = request_size(dim)
    heads = np.ndarray((count, 2), ">i4", chunk, 0, (size, 4)).tolist()
    body = size - 4
    if any(n != body for n, _ in heads):
        bad = next(n for n, _ in heads if n != body)
        raise ValueError(f"a request of {bad} bytes does not fit a board of side {dim} ({body} expected)")
    ids = [wid for _, wid in heads]
    d2 = dim * dim
    if reps == 2:
        cells = np.ndarray((count, dim, dim, CHANNELS), np.bool_, chunk, _HEAD, (size, dim * CHANNELS, CHANNELS, 1))
        return ids, cells.transpose(0, 3, 1, 2)
    return ids, np.ndarray((count, CHANNELS, dim, dim), np.bool_, chunk, _HEAD, (size, d2, dim, 1))


class RequestQueue:
    """The object passed to the module as ``inference_queue`` (many writers,
    one reader: the server)."""

    def __init__(self, ctx: Any) -> None:
        self._reader, self._writer = ctx.Pipe(duplex=False)
        self._fd = self._writer.fileno()
        self._progress: Any = None
        self._slot = 0

    def watch(self, progress: Any, slot: int) -> None:
        """Counts every request this process sends in ``progress[slot]``
        (see ``serve``: the parent compares it with the replies sent)."""
        self._progress = progress
        self._slot = slot

    def __getstate__(self) -> dict[str, Any]:
        # A process gets only the ends still open here (workers: the writer).
        return {k: (None if c is None or c.closed else c) for k, c in (("_reader", self._reader), ("_writer", self._writer))}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._fd = self._writer.fileno() if self._writer is not None else -1
        self._progress = None
        self._slot = 0

    def put(self, request: Any) -> None:
        worker_id, state = request
        payload = encode_state(state)
        os.write(self._fd, _REQUEST_HEAD.pack(4 + len(payload), worker_id) + payload)
        if self._progress is not None:
            self._progress[self._slot] += 1

    def reader_fd(self) -> int:
        return self._reader.fileno()

    def close_reader(self) -> None:
        if self._reader is not None:
            self._reader.close()

    def close_writer(self) -> None:
        if self._writer is not None:
            self._writer.close()


class Frames:
    """The server's side of the request pipe: frames of one fixed size."""

    def __init__(self, fd: int, size: int) -> None:
        self.fd = fd
        self.size = size
        self.buf = bytearray()
        self.eof = False
        self._poll = select.poll()
        self._poll.register(fd, select.POLLIN)

    @property
    def count(self) -> int:
        return len(self.buf) // self.size

    def wait(self, timeout: float) -> bool:
        """True when the pipe has data (or is at end-of-file)."""
        return bool(self._poll.poll(max(0, int(timeout * 1000 + 0.999))))

    def fill(self) -> None:
        """Reads what is there (blocking until something is)."""
        data = os.read(self.fd, _READ_SIZE)
        if data:
            self.buf += data
        else:
            self.eof = True

    def take(self, limit: int) -> tuple[bytes, int]:
        """Up to ``limit`` whole frames: their bytes and their number."""
        count = min(self.count, limit)
        n = count * self.size
        chunk = bytes(self.buf[:n])
        del self.buf[:n]
        return chunk, count


_reply_structs: dict[int, struct.Struct] = {}


class ReplyPipe:
    """The object passed to the module as ``pipe``: the receiving end of one
    worker's reply pipe."""

    def __init__(self, conn: Connection) -> None:
        self._conn = conn
        self._fd = conn.fileno()
        #: Why the last failed ``recv`` failed (None after a good one).
        self.error: BaseException | None = None

    def recv(self) -> tuple[tuple[float, ...], tuple[float, ...]]:
        data = os.read(self._fd, _READ_SIZE)
        if len(data) < 4 or len(data) < 4 + _LENGTH.unpack_from(data)[0]:
            data = self._read_rest(data)  # not seen with atomic writes; kept for safety
        if (len(data) - 4) & 3:
            reason = data[5:].decode("utf-8", "replace").rstrip()
            self.error = NetworkReplyError(reason)
            raise self.error
        n = (len(data) - 4) >> 2
        unpack = _reply_structs.get(n)
        if unpack is None:
            unpack = _reply_structs[n] = struct.Struct(f"<{n}f")
        values = unpack.unpack_from(data, 4)
        return values[: n - 4], values[n - 4 :]

    def _read_rest(self, data: bytes) -> bytes:
        while len(data) < 4 or len(data) < 4 + _LENGTH.unpack_from(data)[0]:
            if not data or not (more := os.read(self._fd, _READ_SIZE)):
                self.error = ServerGone("the inference server is gone")
                raise self.error
            data += more
        return data

    def close(self) -> None:
        self._conn.close()


def encode_reply(policy: Sequence[float], value: Sequence[float]) -> bytes:
    """One reply frame (used by the echo server, ``exchange.echo``, and tests)."""
    out = np.empty(len(policy) + len(value), dtype="<f4")
    out[: len(policy)] = policy
    out[len(policy) :] = value
    return _LENGTH.pack(out.nbytes) + out.tobytes()


class Replies:
    """The server's send ends of the workers' reply pipes. With ``progress``
    (shared counters, the first len(conns) for the workers' requests), each
    reply adds one to ``progress[len(conns) + worker_id]`` before it leaves,
    so the parent can tell a worker waiting for the server (more requests
    than replies) from one that stopped by itself."""

    def __init__(self, conns: Sequence[Connection], stats: Any, progress: Any = None) -> None:
        self.fds: list[int | None] = [c.fileno() for c in conns]
        self.stats = stats
        self.progress = progress

    def send(self, worker_id: int, frame: Any) -> None:
        fd = self.fds[worker_id] if 0 <= worker_id < len(self.fds) else None
        if fd is None:
            return
        if self.progress is not None:
            self.progress[len(self.fds) + worker_id] += 1
        try:
            os.write(fd, frame)
        except OSError:
            # The worker is gone; its pipe stays closed.
            self.fds[worker_id] = None
            if self.stats is not None:
                self.stats[STAT_FAILED] += 1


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
    #: Calls in a row the network may fail (raise, answer in the wrong shape)
    #: on a batch before the server gives up (the run's
    #: ``Supervision.network_failures``).
    network_failures: int = 3


class NetworkFailed(RuntimeError):
    """The network failed ``network_failures`` times in a row."""

    def __post_init__(self) -> None:
        # Writers share the request pipe without a lock because a write of at
        # most PIPE_BUF bytes is atomic; a larger frame could interleave.
        if request_size(self.dim) > select.PIPE_BUF:
            raise ValueError(f"a request of side {self.dim} ({request_size(self.dim)} bytes) exceeds the pipe's atomic write size ({select.PIPE_BUF})")


class StopFlag:
    """A lock-free flag in shared memory (set by the parent, read by children)."""

    def __init__(self, ctx: Any) -> None:
        self._value = ctx.RawValue("b", 0)

    def set(self) -> None:
        self._value.value = 1

    def is_set(self) -> bool:
        return bool(self._value.value)


def next_batch(frames: Frames, settings: ServerSettings, stop: StopFlag, parent: int) -> tuple[bytes, int] | None:
    """Blocks until at least one request is in, gathers what the settings
    allow, and returns the batch; None when it is time to stop."""
    while frames.count == 0:
        if stop.is_set() or frames.eof:
            return None
        if frames.wait(0.05):
            frames.fill()
        elif os.getppid() != parent:
            return None
    if settings.max_wait > 0:
        deadline = time.perf_counter() + settings.max_wait
        target = min(settings.expected, settings.max_batch)
        while frames.count < target and not frames.eof:
            left = deadline - time.perf_counter()
            if left <= 0 or not frames.wait(left):
                break
            frames.fill()
    return frames.take(settings.max_batch)


def serve(
    network: Callable[[np.ndarray], tuple[Any, Any]],
    requests: RequestQueue,
    reply_conns: Sequence[Connection],
    settings: ServerSettings,
    stop: StopFlag,
    stats: Any = None,
    progress: Any = None,
    on_failure: Callable[[str], None] = lambda text: None,
) -> None:
    """The server loop: batch, evaluate, reply; until ``stop`` is set, every
    writer is gone or the parent process is gone. A network call that raises
    or answers in the wrong shape is made again with the same batch (each
    failure told to ``on_failure``), up to ``network_failures`` times in a
    row; then every request of the batch gets an error reply and the server
    gives up (NetworkFailed)."""
    parent = os.getppid()
    dim = settings.dim
    cells = dim * dim
    width = cells + 4
    frames = Frames(requests.reader_fd(), request_size(dim))
    replies = Replies(reply_conns, stats, progress)
    head = _LENGTH.pack(4 * width)
    step = 4 * width
    clock = time.perf_counter
    while True:
        batch = next_batch(frames, settings, stop, parent)
        if batch is None:
            return
        start = clock()
        chunk, count = batch
        ids, planes = decode_requests(chunk, count, dim, settings.reps)
        bad_rows: Any = None
        for attempt in range(1, settings.network_failures + 1):
            try:
                out = _evaluate(network, planes, count, dim)
                break
            except Exception as exc:  # the workers wait: the same batch is tried again
                out = None
                reason = f"the network failed: {type(exc).__name__}: {exc}"
                if attempt < settings.network_failures:
                    on_failure(reason)
        if out is not None:
            finite = usable_rows(planes, out[:, : dim * dim], out[:, dim * dim :])
            if not finite.all():
                # Those positions' games fail; the others have their replies.
                bad_rows = ~finite
                error = encode_error("the network returned a non-finite value (NaN or infinite) for this position")
        if stats is not None:  # counted before any reply leaves
            stats[STAT_REQUESTS] += count
            stats[STAT_BATCHES] += 1
            if count > stats[STAT_MAX_BATCH]:
                stats[STAT_MAX_BATCH] = count
        if out is None:
            if stats is not None:
                stats[STAT_BAD_REPLIES] += count
            error = encode_error(reason)
            for wid in ids:
                replies.send(wid, error)
            raise NetworkFailed(f"{reason} ({settings.network_failures} times in a row)")
        if bad_rows is not None and stats is not None:
            stats[STAT_BAD_REPLIES] += int(bad_rows.sum())
        data = out.tobytes()
        offset = 0
        for i, wid in enumerate(ids):
            if bad_rows is not None and bad_rows[i]:
                replies.send(wid, error)
            else:
                replies.send(wid, head + data[offset : offset + step])
            offset += step
        if stats is not None:
            stats[STAT_BUSY] += clock() - start


def _evaluate(network: Callable[[np.ndarray], tuple[Any, Any]], planes: np.ndarray, count: int, dim: int) -> np.ndarray:
    """The network's outputs for a batch as one (count, dim² + 4) float32
    array; ValueError when they do not have that shape."""
    policy, value = network(planes)
    policy = np.asarray(policy, dtype="<f4")
    value = np.asarray(value, dtype="<f4")
    if policy.shape != (count, dim * dim) or value.shape != (count, 4):
        raise ValueError(
            f"outputs of shapes {policy.shape} and {value.shape} for a batch of {count} on side {dim} "
            f"(expected ({count}, {dim * dim}) and ({count}, 4))"
        )
    return np.concatenate((policy, value), axis=1)


def server_main(
    network_spec: Any,
    requests: RequestQueue,
    reply_conns: Sequence[Connection],
    settings: ServerSettings,
    stop: StopFlag,
    stats: Any,
    ready: Connection | None = None,
    progress: Any = None,
) -> None:
    """Entry point of a server process: loads the network, reports readiness
    (or the loading error) on ``ready``, then serves; each failed network
    call that is tried again goes on ``ready`` as a warning, and if serving
    fails, the reason goes there too."""
    from vantri.nets.networks import load_network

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

    def tell(text: str) -> None:
        if ready is not None:
            try:
                ready.send(("warning", text))
            except OSError:
                pass

    try:
        serve(network, requests, reply_conns, settings, stop, stats, progress, tell)
    except Exception as exc:
        # The parent reads the reason from ``ready`` when it sees this
        # process gone, and reports it once.
        text = str(exc) if isinstance(exc, NetworkFailed) else f"{type(exc).__name__}: {exc}"
        if ready is not None:
            try:
                ready.send(("failed", text))
            except OSError:
                print(f"vantri: inference server failed: {text}", file=sys.stderr, flush=True)
        raise SystemExit(1) from None
    finally:
        if ready is not None:
            ready.close()
