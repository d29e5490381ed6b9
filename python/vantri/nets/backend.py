"""Which runtime executes a torch checkpoint in the processes that play
games, and with how many threads. Imports neither torch nor ONNX Runtime.

Two backends: ``onnx`` (the checkpoint exported to ONNX and run by ONNX
Runtime on the CPU, about twice as fast as torch for the small networks
here, see docs/benchmarks.md) and ``torch`` (the module itself). Training
always runs on torch; only the games' forward passes are concerned. Finding
out whether ONNX Runtime is there imports it, so this is asked only where a
torch checkpoint is about to be played.

And what this process may use of the machine (its cores), and how a
process that runs a network sets up its C allocator.

The choice is made once, in the process that starts a run (the command line
or the training loop, ``use_backend``), and travels to every process it
starts through the environment variable ``VANTRI_BACKEND``: engine
processes, inference servers and local Ray workers inherit it, so that the
one line saying ONNX Runtime is missing is printed once, not per process.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import importlib
import os
import sys
from typing import Any, Callable

import numpy as np

from vantri.config import ENCODINGS
from vantri.errors import NetworkError, one_line
from vantri.files import ContentError, read_checked

BACKENDS = ("onnx", "torch")
#: The backend when nothing chose one: the faster one (docs/benchmarks.md).
DEFAULT_BACKEND = "onnx"
#: Where the choice of the starting process is kept for the processes it starts.
BACKEND_ENV = "VANTRI_BACKEND"
ONNX_MISSING = "onnxruntime is not installed: networks run on torch (pip install '.[onnx]' for ONNX Runtime)"

_threads: int | None = None
_noted = False  # ONNX_MISSING said in this process
_importable: dict[str, bool] = {}


def onnx_available() -> bool:
    """Whether ONNX Runtime and the exporter's onnx package can be imported
    (both are needed to run a torch checkpoint on it)."""
    return all(importable(name) for name in ("onnxruntime", "onnx"))


def importable(name: str) -> bool:
    """Whether ``import name`` works here: tried, not looked up, so that a
    broken installation counts as missing (the answer is kept)."""
    known = _importable.get(name)
    if known is None:
        try:
            importlib.import_module(name)
            known = True
        except Exception:  # ImportError, or whatever a broken package raises
            known = False
        _importable[name] = known
    return known



def use_backend(asked: str | None = None, note: Callable[[str], None] | None = None) -> str:
    """Settles the backend of this process and of those it starts: ``asked``
    (one of BACKENDS), else the one inherited, else DEFAULT_BACKEND; onnx
    without ONNX Runtime installed becomes torch, and ``note`` is told so,
    once: the processes started afterwards inherit torch and say nothing.
    Returns the backend in force."""
    global _noted
    if asked is not None and asked not in BACKENDS:
        raise ValueError(f"unknown inference backend {asked!r}: choose one of {', '.join(BACKENDS)}")
    wanted = asked or os.environ.get(BACKEND_ENV) or DEFAULT_BACKEND
    if wanted == "onnx" and not onnx_available():
        if note is not None and not _noted:
            note(ONNX_MISSING)
            _noted = True
        wanted = "torch"
    os.environ[BACKEND_ENV] = wanted
    return wanted


def current_backend() -> str:
    """The backend a checkpoint loaded in this process runs on: the one
    settled by ``use_backend`` here or in the process that started this
    one, else DEFAULT_BACKEND; torch whenever ONNX Runtime is missing."""
    wanted = os.environ.get(BACKEND_ENV)
    if wanted not in BACKENDS:
        wanted = DEFAULT_BACKEND
    return "onnx" if wanted == "onnx" and onnx_available() else "torch"


def set_threads(threads: int) -> None:
    """The intra-op thread count of the ONNX Runtime sessions made in this
    process from now on: set where torch's is set, from the same option."""
    global _threads
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    _threads = threads


def inference_threads() -> int:
    """The thread count for a new session: the one set with ``set_threads``,
    else torch's when torch is loaded (set by the same code), else one."""
    if _threads is not None:
        return _threads
    torch = sys.modules.get("torch")
    get = getattr(torch, "get_num_threads", None)
    return max(1, int(get())) if get is not None else 1


#: Set (to 1) by the commands' --run-network-code, and inherited by the
#: engine processes they start: TorchScript and torch.export archives load
#: only then. Loading one runs code of the file's own (a TorchScript class's
#: __setstate__ can do anything the user can), where a weights file is read
#: by torch's weights-only unpickler, which builds tensors and plain values
#: and nothing else.
PROGRAMS_ENV = "VANTRI_RUN_NETWORK_CODE"
PROGRAMS_OPTION = "--run-network-code"


def programs_allowed() -> bool:
    return os.environ.get(PROGRAMS_ENV) == "1"


# The input encoding a network takes, checked where a network file is read
# and where rows are handed to a network.
def check_encoding(name: str, version: Any) -> int:
    """The input encoding a network file says it was trained on
    (``version``), if this build encodes positions that way; NetworkError
    otherwise."""
    if isinstance(version, bool) or version not in ENCODINGS:
        known = ", ".join(f"{v} ({c} planes)" for v, c in ENCODINGS.items())
        raise NetworkError(f"{name} was trained on input encoding {version!r}; this build encodes positions as version {known}")
    return int(version)


def input_encoding(network: Any) -> int:
    """The input encoding a loaded network takes: what it says
    (``network.encoding``), else 1 (the built-in players read only the legal
    plane, which every encoding has)."""
    return int(getattr(network, "encoding", 1))


def fit_planes(planes: Any, encoding: int, name: str) -> Any:
    """``planes`` (a batch, channel-first) as a network of input encoding
    ``encoding`` takes them: a later encoding's rows hold an earlier one's
    planes first, so the network reads those; rows of an earlier encoding
    lack planes it needs, which is a NetworkError saying how to play it."""
    channels = ENCODINGS[encoding]
    have = planes.shape[1]
    if have == channels:
        return planes
    if have > channels:
        return planes[:, :channels]
    raise NetworkError(
        f"{name} takes input encoding {encoding} ({channels} planes), and these games send {have} planes: "
        f"play it on the batched engine with game.encoding = {encoding}"
    )


# An ONNX model as a network of the games (numpy planes in, numpy logits
# out), run by ONNX Runtime on the CPU. Needs onnxruntime
# (``pip install '.[onnx]'``); torch is not needed to run one.
#
# The model takes float32 planes (batch, planes of its input encoding, dim,
# dim) as its one input (rows of a later encoding give it their first planes) and
# returns the policy logits (batch, dim²) and the value logits (batch, 4), as
# ``vantri.nets.torch.checkpoint`` writes it; the batch axis must be dynamic.
class OnnxNetwork:
    """An ONNX Runtime session behind the calling convention of
    ``vantri.nets.torch.checkpoint.TorchNetwork``."""

    def __init__(self, model: bytes | str, name: str = "onnx", threads: int | None = None) -> None:
        import onnxruntime as ort

        # Freed activation buffers kept by glibc instead of faulted in again
        # on every call: most of a small network's time otherwise.
        tune_allocator()
        if isinstance(model, str):
            try:
                model = read_checked(model)  # against the content hash beside it, if any
            except ContentError as exc:
                raise NetworkError(str(exc)) from None
            except OSError as exc:
                raise NetworkError(f"network file {model} is not readable: {exc.strerror}") from None
        # Kept, so that the network can be handed to another process.
        self._model, self._threads_asked = model, threads
        options = ort.SessionOptions()
        options.intra_op_num_threads = threads or inference_threads()
        # One batch at a time: the engines already run side by side, and a
        # second pool of threads would only fight them for the cores.
        options.inter_op_num_threads = 1
        options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        # The threads sleep between calls instead of spinning for the next
        # one: the search runs between two batches and needs those cores.
        options.add_session_config_entry("session.intra_op.allow_spinning", "0")
        options.log_severity_level = 3  # errors only: no notes about unused initialisers
        try:
            self.session = ort.InferenceSession(model, options, providers=["CPUExecutionProvider"])
        except Exception as exc:
            raise NetworkError(f"ONNX Runtime cannot load {name}: {one_line(exc)}") from None
        inputs = self.session.get_inputs()
        if len(inputs) != 1 or len(self.session.get_outputs()) != 2:
            raise NetworkError(f"{name}: an ONNX network takes one input (the planes) and gives two outputs (policy, value)")
        # The key vantri.nets.torch.checkpoint writes (not imported: that module needs torch).
        encoding = self.session.get_modelmeta().custom_metadata_map.get("vantri.encoding", "1")
        #: The input encoding the network takes (the games' rows may hold more planes).
        self.encoding = check_encoding(name, int(encoding) if encoding.isdigit() else encoding)
        self._input = inputs[0].name
        self.threads = options.intra_op_num_threads
        self.name = name

    @classmethod
    def from_file(cls, path: str, dim: int) -> "OnnxNetwork":  # dim: checked by the probe
        if os.path.isdir(path):
            raise NetworkError(f"network file {path} is a directory")
        if not os.path.exists(path):
            raise NetworkError(f"network file {path} does not exist")
        return cls(path, name=os.path.basename(path))

    def __call__(self, planes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        x = np.ascontiguousarray(fit_planes(planes, self.encoding, self.name), dtype=np.float32)
        policy, value = self.session.run(None, {self._input: x})
        return np.asarray(policy, dtype=np.float32), np.asarray(value, dtype=np.float32)

    def __reduce__(self) -> Any:
        # A session does not pickle: the receiving process builds its own
        # from the model, with its own thread count unless one was given.
        return (type(self), (self._model, self.name, self._threads_asked))


# What this process may use of the machine, and how a process that runs a
# network should set up its C allocator.
#: mallopt's parameter numbers (glibc's malloc.h).
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
#: Freed memory glibc keeps instead of handing back to the system: far
#: above a network's activations, so that a forward pass reuses the last
#: one's pages.
ALLOCATOR_KEEP_BYTES = 1 << 30
#: The size from which a block gets its own mapping (unmapped again when
#: freed): glibc's largest on 64 bits, so that activations come from the heap.
ALLOCATOR_MMAP_BYTES = 32 << 20
_tuned: bool | None = None


def usable_cores() -> int:
    """The cores this process may run on: its affinity mask, which
    ``taskset``, cgroups and schedulers narrow, not the machine's count."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # no affinity on this platform
        return os.cpu_count() or 1


def tune_allocator() -> bool:
    """Keeps glibc from returning a network's freed activation buffers to
    the system after every call and faulting them in again on the next (on
    the CPU that is most of a small network's forward pass: tens of
    thousands of page faults per call). Once per process; True when set,
    False where the C library is not glibc."""
    global _tuned
    if _tuned is None:
        _tuned = False
        try:
            libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
            mallopt = libc.mallopt
        except (OSError, AttributeError):
            return False
        mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
        mallopt.restype = ctypes.c_int
        # The mmap threshold first: setting it also fixes it (glibc stops
        # raising it on its own); both return 1 on success.
        _tuned = bool(mallopt(_M_MMAP_THRESHOLD, ALLOCATOR_MMAP_BYTES) and mallopt(_M_TRIM_THRESHOLD, ALLOCATOR_KEEP_BYTES))
    return _tuned


def live_children_cpu_seconds() -> float:
    """CPU seconds used so far by this process's descendants that have not
    been waited for (processes kept running, as a run's engines are):
    ``os.times`` counts a child only once it has ended and been waited for.
    Linux's /proc; 0 where it is missing. A child that ends and is waited
    for moves from this count to ``os.times``'s with the same total, so the
    sum of the two only grows."""
    try:
        entries = [e for e in os.listdir("/proc") if e.isdigit()]
        tick = os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError):
        return 0.0
    parents: dict[int, int] = {}
    used: dict[int, int] = {}
    for e in entries:
        try:
            with open(f"/proc/{e}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:  # gone meanwhile, or not ours to read
            continue
        parents[int(e)] = int(fields[1])
        used[int(e)] = int(fields[11]) + int(fields[12])  # utime, stime
    children: dict[int, list[int]] = {}
    for pid, ppid in parents.items():
        children.setdefault(ppid, []).append(pid)
    total, todo = 0, list(children.get(os.getpid(), []))
    while todo:
        pid = todo.pop()
        total += used.get(pid, 0)
        todo.extend(children.get(pid, []))
    return total / tick
