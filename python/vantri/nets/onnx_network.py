"""``OnnxNetwork``, an ONNX model as a network of the games, lives with the
choice of backend (``vantri.nets.backend``); this name still works."""

from vantri.nets.backend import OnnxNetwork

__all__ = ["OnnxNetwork"]
