"""What runs the network fastest: ONNX Runtime against torch, eager and at
its best (traced, frozen, channels_last), with the same weights, for the
training loop's architectures (the sizes and sides of its presets), in
positions per second of one process at a time. Prints figures; asserts
nothing.

    python bench/network_bench.py                        # 1 and 4 threads, batches 16, 64, 256
    python bench/network_bench.py --threads 1 --seconds 0.5
    python bench/network_bench.py --net 64x6@20 --batches 128

Every backend is called as the games call a network: numpy bool planes in,
float32 logits out, conversions included; glibc's allocator tuned first
(``vantri.nets.backend.tune_allocator``), as every process that runs a network
does. Run it under ``taskset`` on idle cores: the figure is per process.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any, Callable

import numpy as np


def _nets(text: str | None) -> list[tuple[str, int, int, int]]:
    """(preset name, channels, blocks, side) of each preset of the loop, or
    of CxB@SIDE items of ``text``."""
    if text:
        out = []
        for item in text.split(","):
            size, _, side = item.partition("@")
            c, _, b = size.partition("x")
            out.append((item, int(c), int(b), int(side or 20)))
        return out
    from vantri.train.settings import PRESETS, default_config

    out = []
    for name in PRESETS:
        cfg = default_config(name)
        out.append((name, cfg["network"]["channels"], cfg["network"]["blocks"], cfg["game"]["dim"]))
    return out


def _frozen(model: Any, dim: int) -> Callable[[np.ndarray], Any]:
    """torch at its best here: traced, frozen, channels_last."""
    import torch

    model = model.to(memory_format=torch.channels_last)
    example = torch.zeros(2, 5, dim, dim).contiguous(memory_format=torch.channels_last)
    with torch.no_grad():
        program = torch.jit.freeze(torch.jit.trace(model, example))

    def run(planes: np.ndarray) -> Any:
        x = torch.from_numpy(np.ascontiguousarray(planes, dtype=np.float32)).contiguous(memory_format=torch.channels_last)
        with torch.inference_mode():
            p, v = program(x)
        return p.numpy(), v.numpy()

    return run


def _rate(network: Callable[[np.ndarray], Any], planes: np.ndarray, seconds: float) -> float:
    for _ in range(3):  # warm-up: the first calls plan and allocate
        network(planes)
    calls, t0 = 0, time.perf_counter()
    while True:
        network(planes)
        calls += 1
        elapsed = time.perf_counter() - t0
        if elapsed >= seconds and calls >= 3:
            return calls * len(planes) / elapsed


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--threads", default="1,4", help="intra-op thread counts, comma-separated (default: %(default)s)")
    p.add_argument("--batches", default="16,64,256", help="batch sizes, comma-separated (default: %(default)s)")
    p.add_argument("--net", default=None, help="networks as CxB@SIDE, comma-separated (default: the training presets')")
    p.add_argument("--seconds", type=float, default=1.0, help="timing per figure (default: %(default)s)")
    args = p.parse_args()

    import torch

    from vantri.nets.backend import tune_allocator, usable_cores
    from vantri.nets.backend import OnnxNetwork
    from vantri.nets.torch.checkpoint import onnx_bytes
    from vantri.nets.torch.model import PolicyValueNet
    from vantri.nets.torch.checkpoint import TorchNetwork

    tuned = tune_allocator()
    import onnxruntime

    print(f"{usable_cores()} usable cores ({os.cpu_count()} on the machine); torch {torch.__version__}, "
          f"onnxruntime {onnxruntime.__version__}, Python {sys.version.split()[0]}; allocator tuned: {tuned}")
    print("positions per second of one process; ratios against eager torch")
    print(f"{'network':<18}{'threads':>8}{'batch':>7}{'eager':>10}{'frozen CL':>11}{'onnx':>10}{'frozen/eager':>14}{'onnx/eager':>12}{'onnx/frozen':>13}")
    rng = np.random.default_rng(0)
    for name, channels, blocks, dim in _nets(args.net):
        torch.manual_seed(0)
        model = PolicyValueNet(channels, blocks).eval()
        data = onnx_bytes(model, dim)
        label = f"{name} {channels}x{blocks}@{dim}"
        for threads in (int(t) for t in args.threads.split(",")):
            torch.set_num_threads(threads)
            eager = TorchNetwork(model)
            twin = PolicyValueNet(channels, blocks)  # the same weights, in its own memory layout
            twin.load_state_dict(model.state_dict())
            frozen = _frozen(twin.eval(), dim)
            onnx = OnnxNetwork(data, threads=threads)
            for batch in (int(b) for b in args.batches.split(",")):
                planes = rng.random((batch, 5, dim, dim)) < 0.3
                e, f, o = (_rate(n, planes, args.seconds) for n in (eager, frozen, onnx))
                print(f"{label:<18}{threads:>8}{batch:>7}{e:>10,.0f}{f:>11,.0f}{o:>10,.0f}{f / e:>13.2f}x{o / e:>11.2f}x{o / f:>12.2f}x", flush=True)


if __name__ == "__main__":
    main()
