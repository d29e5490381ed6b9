"""An ONNX model as a network of the games (numpy planes in, numpy logits
out), run by ONNX Runtime on the CPU. Needs onnxruntime
(``pip install '.[onnx]'``); torch is not needed to run one.

The model takes float32 planes (batch, planes of its input encoding, dim,
dim) as its one input (rows of a later encoding give it their first planes) and
returns the policy logits (batch, dim²) and the value logits (batch, 4), as
``vantri.nets.torch.export`` writes it; the batch axis must be dynamic."""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from vantri.files import ContentError, read_checked

from vantri.machine import tune_allocator
from vantri.nets.backend import inference_threads
from vantri.errors import NetworkError, check_encoding, fit_planes, one_line


class OnnxNetwork:
    """An ONNX Runtime session behind the calling convention of
    ``vantri.nets.torch.network.TorchNetwork``."""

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
        # The key vantri.nets.torch.export writes (not imported: that module needs torch).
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
