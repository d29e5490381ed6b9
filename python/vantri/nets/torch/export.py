"""``onnx_bytes``, a model exported to ONNX, lives with the checkpoint
files (``vantri.nets.torch.checkpoint``); this name still works."""

from vantri.nets.torch.checkpoint import onnx_bytes

__all__ = ["onnx_bytes"]
