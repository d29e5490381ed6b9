"""A two-node Ray cluster on this machine (``ray.cluster_utils.Cluster``),
shared by the module's tests and shut down at its end, with a check that
none of its processes (raylets, workers, agents) outlives it."""

import os
import signal
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "pipeline"))
sys.path.insert(0, str(HERE.parent / "training"))

NODES = 2
CPUS_PER_NODE = 2


def _is_ray(pid):
    cmd = _cmdline(pid)
    return cmd.startswith("ray::") or "/ray/" in cmd


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


@pytest.fixture(scope="module")
def cluster():
    # Asked for by one of its modules: with the tests' folder on the path, this
    # folder passes for a package named ray where Ray is not installed.
    pytest.importorskip("ray.cluster_utils", reason="Ray is not installed (pip install '.[ray]')")
    import ray
    from pipeline_helpers import alive, descendants
    from ray.cluster_utils import Cluster

    before = set(descendants(os.getpid()))
    c = Cluster(initialize_head=True, head_node_args={"num_cpus": CPUS_PER_NODE})
    try:
        for _ in range(NODES - 1):
            c.add_node(num_cpus=CPUS_PER_NODE)
        c.wait_for_nodes()
        ray.init(address=c.address, logging_level="WARNING")
        yield c
    finally:
        # Every process of the cluster was started from this one: raylets
        # and the control store directly, workers and agents below them.
        # (Other tests' helpers, such as a fork server, may live on.)
        started = [p for p in descendants(os.getpid()) if p not in before and _is_ray(p)]
        ray.shutdown()
        c.shutdown()
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and any(alive(p) for p in started):
            time.sleep(0.2)
        left = [p for p in started if alive(p)]
        for p in left:
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
    assert not left, "processes of the cluster outlived it: " + "; ".join(f"{p} {_cmdline(p)[:100]}" for p in left)


def actor_names(ray):
    return sorted(a["name"] if isinstance(a, dict) else a for a in ray.util.list_named_actors())


def wait_for_free_cpus(ray, timeout=30.0):
    """Until the actors of an earlier run have given their cores back (a
    killed actor's are freed a moment after it is gone)."""
    deadline = time.monotonic() + timeout
    while ray.available_resources().get("CPU", 0) < NODES * CPUS_PER_NODE and time.monotonic() < deadline:
        time.sleep(0.1)
