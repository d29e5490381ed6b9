"""Which runtime executes a torch checkpoint in the processes that play
games, and with how many threads. Imports neither torch nor ONNX Runtime.

Two backends: ``onnx`` (the checkpoint exported to ONNX and run by ONNX
Runtime on the CPU, about twice as fast as torch for the small networks
here, see docs/benchmarks.md) and ``torch`` (the module itself). Training
always runs on torch; only the games' forward passes are concerned. Finding
out whether ONNX Runtime is there imports it, so this is asked only where a
torch checkpoint is about to be played.

The choice is made once, in the process that starts a run (the command line
or the training loop, ``use_backend``), and travels to every process it
starts through the environment variable ``VANTRI_BACKEND``: engine
processes, inference servers and local Ray workers inherit it, so that the
one line saying ONNX Runtime is missing is printed once, not per process.
"""

from __future__ import annotations

import importlib
import os
import sys
from typing import Callable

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
