"""Checkpoint files: a model's weights with its architecture (the registered
name and sizes, see ``vantri.nets.torch.model``) and an ``info`` table of
plain values; reading back any network file torch writes; a model exported
to ONNX; and a model as a network of the games (``TorchNetwork``, run by
torch or, exported, by ONNX Runtime). Needs torch.

Nothing here names an architecture or its sizes: a file records what
``architecture_of`` says and is rebuilt by ``build_model``."""

from __future__ import annotations

import io
import logging
import os
import warnings
from typing import Any, Callable

import numpy as np
import torch
from torch import nn

from vantri.config import ENCODINGS, LEGAL_PLANE
from vantri.errors import NetworkError, one_line
from vantri.files import ContentError, read_checked, write_hashed
from vantri.nets.backend import PROGRAMS_OPTION, check_encoding, current_backend, fit_planes, programs_allowed
from vantri.nets.torch.model import ARCHITECTURES, PolicyValueNet, architecture_of, build_model, describe, model_encoding

CHECKPOINT_KIND = "vantri.PolicyValueNet"
#: 2 records the architecture (class name and constructor sizes) under
#: "architecture"; 1 had the sizes at the top level and is still read.
CHECKPOINT_VERSION = 2
READABLE_VERSIONS = (1, 2)


def checkpoint_bytes(model: nn.Module, **info: Any) -> bytes:
    """The checkpoint file's content: the weights and the architecture (the
    class and its sizes, so that ``load_checkpoint`` rebuilds a network of
    any size without being told), and any extra ``info`` of plain values.
    Serialised in memory, so that only the caller's own write touches the
    disk and a full disk is an ordinary OSError there, not an error from
    inside torch's writer."""
    payload = {
        "kind": CHECKPOINT_KIND,
        "version": CHECKPOINT_VERSION,
        "architecture": architecture_of(model),
        # The input the weights were trained on: a later encoding with more
        # planes must not be read as this one (files without it are version 1).
        "encoding": model_encoding(model),
        "state_dict": model.state_dict(),
        "info": dict(info),
    }
    buffer = io.BytesIO()
    torch.save(payload, buffer)
    return buffer.getvalue()


def save_checkpoint(model: nn.Module, path: str | os.PathLike[str], **info: Any) -> None:
    """Writes ``checkpoint_bytes(model, **info)`` as ``vantri.files.write_atomic``
    does: whole or not at all, synced, its content hash beside it; a failed
    write removes the temporary file and raises an OSError naming ``path``."""
    write_hashed(os.fspath(path), checkpoint_bytes(model, **info))


def _read(path: str) -> bytes:
    """The checkpoint's bytes, checked against its content hash."""
    try:
        return read_checked(path)
    except FileNotFoundError:
        raise NetworkError(f"network checkpoint {path} does not exist") from None
    except IsADirectoryError:
        raise NetworkError(f"network checkpoint {path} is a directory") from None
    except ContentError as exc:
        raise NetworkError(str(exc)) from None
    except OSError as exc:
        raise NetworkError(f"cannot read network checkpoint {path}: {exc.strerror or exc}") from None


def load_checkpoint(path: str | os.PathLike[str], programs: bool | None = None) -> Any:
    """The network stored at ``path``: a ``save_checkpoint`` file (a model of
    the architecture and sizes it records, in eval mode), read weights only;
    with ``programs`` (by default: ``programs_allowed()``) also a
    ``torch.export.save`` archive (your own network; export it with a dynamic
    batch dimension) or a TorchScript archive, which run code of their own
    as they load. Raises NetworkError with the reason in one line; torch's
    own warnings are kept out of the way."""
    path = os.fspath(path)
    data = _read(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            payload = torch.load(io.BytesIO(data), map_location="cpu", weights_only=True)
        except Exception as first:
            if programs if programs is not None else programs_allowed():
                return _load_program(path, data, first)
            raise NetworkError(
                f"cannot read network checkpoint {path}: not a weights file of torch.save (truncated or damaged?): {one_line(first)}; "
                f"a TorchScript or torch.export file runs code of its own as it loads: {PROGRAMS_OPTION} loads one you trust"
            ) from None
    arch = _architecture(path, payload)
    encoding = check_encoding(path, payload.get("encoding", 1))
    try:
        model = build_model(arch.get("class"), {k: v for k, v in arch.items() if k != "class"})
    except NetworkError as exc:
        raise NetworkError(f"{path}: {exc}") from None
    _check_model_encoding(path, model, encoding, arch)
    _load_weights(path, model, payload, arch)
    return model.eval()


def load_into(model: nn.Module, path: str | os.PathLike[str]) -> dict[str, Any]:
    """Loads the weights of the checkpoint ``path`` into ``model`` (to resume
    training it) and returns the file's ``info``. The file must record the
    model's own architecture and sizes; the model's mode is left as it is.
    Raises NetworkError with the reason in one line, for a missing or
    damaged file as for one of another architecture."""
    path = os.fspath(path)
    data = _read(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            payload = torch.load(io.BytesIO(data), map_location="cpu", weights_only=True)
        except Exception as exc:
            raise NetworkError(f"cannot read network checkpoint {path}: {one_line(exc)}") from None
    arch = _architecture(path, payload)
    encoding = check_encoding(path, payload.get("encoding", 1))
    own = architecture_of(model)
    if arch != own:
        raise NetworkError(f"{path} holds a {describe(arch)}, not the {describe(own)} it is loaded into")
    _check_model_encoding(path, model, encoding, arch)
    _load_weights(path, model, payload, arch)
    info = payload.get("info")
    return dict(info) if isinstance(info, dict) else {}


def _check_model_encoding(path: str, model: nn.Module, encoding: int, arch: dict[str, Any]) -> None:
    """The encoding a file records must be the one its architecture reads:
    weights trained on other planes would play on the wrong input."""
    if model_encoding(model) != encoding:
        raise NetworkError(f"{path} records input encoding {encoding} for a {describe(arch)}, which takes {model_encoding(model)}")


def _architecture(path: str, payload: Any) -> dict[str, Any]:
    """What the checkpoint's header says it holds, as ``architecture_of``
    would say it."""
    if not isinstance(payload, dict) or payload.get("kind") != CHECKPOINT_KIND:
        raise NetworkError(f"{path} is not a {CHECKPOINT_KIND} checkpoint")
    version = payload.get("version")
    if version not in READABLE_VERSIONS:
        raise NetworkError(f"{path} has checkpoint version {version}; this build reads {', '.join(map(str, READABLE_VERSIONS))}")
    if version == 1:  # only PolicyValueNet was written then, its sizes beside the weights
        return {"class": "PolicyValueNet", **{k: payload.get(k) for k in PolicyValueNet.SIZES}}
    arch = payload.get("architecture")
    if not isinstance(arch, dict):
        raise NetworkError(f"{path}: unknown network architecture {arch!r}")
    return dict(arch)


def _load_weights(path: str, model: nn.Module, payload: dict[str, Any], arch: dict[str, Any]) -> None:
    state = payload.get("state_dict")
    if not isinstance(state, dict):
        raise NetworkError(f"{path}: the checkpoint holds no weights")
    problem = _shape_problem(model, state)
    if problem is not None:
        raise NetworkError(f"{path}: weights do not fit the {describe(arch)} it names: {problem}")
    try:
        model.load_state_dict(state)
    except Exception as exc:
        raise NetworkError(f"{path}: weights do not fit the network: {one_line(exc)}") from None


def _shape_problem(model: nn.Module, state: dict[str, Any]) -> str | None:
    """One line on how ``state`` differs from the model's own weights."""
    own = model.state_dict()
    missing = [k for k in own if k not in state]
    extra = [k for k in state if k not in own]
    wrong = [k for k in own if k in state and tuple(getattr(state[k], "shape", ())) != tuple(own[k].shape)]
    if not (missing or extra or wrong):
        return None
    parts = []
    if wrong:
        k = wrong[0]
        parts.append(f"{len(wrong)} of wrong shape (first {k}: {tuple(state[k].shape)} in the file, {tuple(own[k].shape)} expected)")
    if missing:
        parts.append(f"{len(missing)} missing (first {missing[0]})")
    if extra:
        parts.append(f"{len(extra)} unexpected (first {extra[0]})")
    return "; ".join(parts)


def _load_program(path: str, data: bytes, first: Exception) -> Any:
    """Not a weights file: maybe an exported or scripted program (only when
    the user has said that the file's code may run). Called with warnings
    silenced (reading TorchScript warns that it is deprecated)."""
    # torch.export logs every archive it cannot read, traceback and all, as
    # warnings of its own loggers: not what a user of a bad file needs.
    previous = logging.root.manager.disable
    logging.disable(logging.ERROR)
    try:
        return torch.export.load(io.BytesIO(data)).module()
    except Exception:
        pass
    finally:
        logging.disable(previous)
    try:
        return torch.jit.load(io.BytesIO(data), map_location="cpu").eval()
    except Exception:
        pass
    raise NetworkError(
        f"cannot read network checkpoint {path}: not a weights file, an exported program or TorchScript "
        f"(truncated or damaged?): {one_line(first)}"
    ) from None


# A torch network exported to ONNX, for ONNX Runtime to play with (see
# ``vantri.nets.backend``). Needs torch and the onnx package
# (``pip install '.[onnx]'``); onnxscript is not needed: the exporter used is
# torch's TorchScript-based one, which handles every architecture here.
#
# The file takes float32 planes ``planes`` (batch, planes of the network's
# input encoding, side, side) and gives
# ``policy`` (batch, side²) and ``value`` (batch, 4). The batch axis and the
# side are both dynamic: like the torch module, the exported network plays on
# any side.
#: The opset written: one every ONNX Runtime of the last years runs.
OPSET = 17
INPUT = "planes"
OUTPUTS = ("policy", "value")
#: The model's metadata key for the input encoding it was trained on (a
#: file without it is read as version 1).
ENCODING_KEY = "vantri.encoding"


def onnx_bytes(module: Any, dim: int = 9) -> bytes:
    """``module`` (planes -> (policy, value)) as an ONNX model, traced on a
    board of side ``dim``. Serialised in memory, so that only the caller's
    own write touches the disk. Raises NetworkError when torch cannot export
    it (or the onnx package is missing)."""
    encoding = model_encoding(module)
    example = torch.zeros(2, ENCODINGS[encoding], dim, dim)
    example[:, LEGAL_PLANE, 0, 0] = 1.0
    buffer = io.BytesIO()
    was_training = False
    try:
        if getattr(module, "training", False):  # batch norm with its running statistics
            module.eval()
            was_training = True
        with warnings.catch_warnings(), torch.no_grad():
            warnings.simplefilter("ignore")  # the exporter's notes on its own deprecation and on tracing
            torch.onnx.export(
                module,
                (example,),
                buffer,
                dynamo=False,
                input_names=[INPUT],
                output_names=list(OUTPUTS),
                dynamic_axes={INPUT: {0: "batch", 2: "side", 3: "side"}, OUTPUTS[0]: {0: "batch", 1: "cells"}, OUTPUTS[1]: {0: "batch"}},
                opset_version=OPSET,
            )
    except Exception as exc:
        raise NetworkError(f"cannot export the network to ONNX: {one_line(exc)}") from None
    finally:
        if was_training:
            module.train()
    return _with_encoding(buffer.getvalue(), encoding)


def _with_encoding(data: bytes, encoding: int) -> bytes:
    try:
        import onnx
    except ImportError as exc:
        raise NetworkError(f"cannot export the network to ONNX: {one_line(exc)}") from None

    model = onnx.load_from_string(data)
    entry = model.metadata_props.add()
    entry.key, entry.value = ENCODING_KEY, str(encoding)
    return model.SerializeToString()


def export_checkpoint(checkpoint: str | os.PathLike[str], out: str | os.PathLike[str], dim: int = 9) -> int:
    """Writes the network of ``checkpoint`` (anything ``load_checkpoint``
    reads) to ``out`` as ONNX, as ``vantri.files.write_atomic`` does: whole
    or not at all, its content hash beside it. Returns the file's size. Raises NetworkError for a
    checkpoint that cannot be read or exported, OSError naming ``out`` for
    a failed write."""
    data = onnx_bytes(load_checkpoint(checkpoint), dim)
    write_hashed(os.fspath(out), data)
    return len(data)


# A torch module as a network of the inference server (numpy planes in,
# numpy logits out), run by torch or, exported, by ONNX Runtime. Needs
# torch.
class TorchNetwork:
    """Adapts a torch module to the server's numpy interface."""

    def __init__(self, module: Any, name: str = "torch") -> None:
        self.module = module
        self.name = name
        #: The input encoding the module takes (the games' rows may hold more planes).
        self.encoding = model_encoding(module)

    @classmethod
    def from_file(cls, path: str, dim: int) -> "TorchNetwork":  # dim: checked by the probe
        return cls(load_checkpoint(path), name=os.path.basename(path))

    def __call__(self, planes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        x = torch.from_numpy(np.ascontiguousarray(fit_planes(planes, self.encoding, self.name), dtype=np.float32))
        with torch.inference_mode():
            policy, value = self.module(x)
        return policy.float().numpy(), value.float().numpy()


def playing_network(module: Any, name: str, dim: int, backend: str | None = None,
                    on_fallback: Callable[[str], None] | None = None) -> Any:
    """``module`` as a network of the games on ``backend`` (by default the
    one in force, ``vantri.nets.backend.current_backend``): exported to ONNX
    and run by ONNX Runtime, or run by torch. A module the exporter cannot
    handle plays on torch; ``on_fallback`` is told why."""
    if (backend or current_backend()) == "onnx":
        from vantri.nets.backend import OnnxNetwork
        from vantri.nets.torch.checkpoint import onnx_bytes

        try:
            return OnnxNetwork(onnx_bytes(module, dim), name=name)
        except NetworkError as exc:
            if on_fallback is not None:
                on_fallback(f"{name} runs on torch: {exc}")
    return TorchNetwork(module, name=name)


def onnx_or_torch(path: str, dim: int) -> Any:
    """The checkpoint at ``path`` on ONNX Runtime when it holds a registered
    architecture (``save_checkpoint``'s files); your own program saved with
    torch.export or as TorchScript stays on torch, which runs it as you
    built it (a fixed batch included)."""
    module = load_checkpoint(path)
    backend = "onnx" if type(module) in ARCHITECTURES.values() else "torch"
    return playing_network(module, os.path.basename(path), dim, backend)
