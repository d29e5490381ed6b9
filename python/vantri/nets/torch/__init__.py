"""The PyTorch side of the networks layer (needs torch): architectures and
their registry (``model``), checkpoint files (``checkpoint``), a module as a
network of the inference server (``network``) and training steps
(``training``). Built on the generic layer, ``vantri.nets.networks``, which
reaches it only to load a checkpoint."""
