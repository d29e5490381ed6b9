"""A torch network exported to ONNX, for ONNX Runtime to play with (see
``vantri.nets.backend``). Needs torch and the onnx package
(``pip install '.[onnx]'``); onnxscript is not needed: the exporter used is
torch's TorchScript-based one, which handles every architecture here.

The file takes float32 planes ``planes`` (batch, planes of the network's
input encoding, side, side) and gives
``policy`` (batch, side²) and ``value`` (batch, 4). The batch axis and the
side are both dynamic: like the torch module, the exported network plays on
any side."""

from __future__ import annotations

import io
import os
import warnings
from typing import Any

import torch

from vantri.config import ENCODINGS, LEGAL_PLANE
from vantri.files import write_hashed
from vantri.errors import NetworkError, one_line
from vantri.nets.torch.checkpoint import load_checkpoint
from vantri.nets.torch.model import model_encoding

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
