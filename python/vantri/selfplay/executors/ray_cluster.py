"""The Ray cluster of a run: its options, connecting to it (or starting a
local one), placing the self-play actors on it and handing them a network.
Ray is imported only when a Ray run starts (``import_ray``)."""

from __future__ import annotations

import importlib.util
import logging
import time
import uuid
from dataclasses import dataclass
from typing import Any

from vantri.errors import one_line
from vantri.errors import PipelineError
from vantri.selfplay.executors.processes import DEFAULT_SLOTS
from vantri.selfplay.executors.ray_engine import SelfPlayActor, network_payload
from vantri.selfplay.executor import Supervision

#: The one line a Ray run without Ray says.
RAY_MISSING = "--ray needs Ray, which is not installed: pip install '.[ray]' (or pip install 'ray==2.60.0')"

class RayError(PipelineError):
    """A Ray run that cannot start or go on (one line for the user)."""


def ray_available() -> bool:
    return importlib.util.find_spec("ray") is not None  # without importing it


def import_ray() -> Any:
    try:
        import ray  # optional: only a Ray run needs it
    except ImportError:
        raise RayError(RAY_MISSING) from None
    return ray


@dataclass
class RayOptions:
    #: None or "local": a new local cluster of this machine's cores; "auto":
    #: the cluster this machine belongs to; "HOST:PORT": that cluster's head.
    address: str | None = None
    #: Actors in all; None: as many as the cluster's free cores hold.
    actors: int | None = None
    #: Cores each actor reserves; its search threads and torch threads
    #: default to it.
    cpus: int = 1
    #: Games each actor plays at once (its network batch), as an engine process.
    slots: int = DEFAULT_SLOTS
    search_threads: int | None = None
    torch_threads: int | None = None
    #: Seed of the run's random numbers; None draws one from the system.
    seed: int | None = None
    #: Seconds an actor plays per call before it reports.
    step_seconds: float = 0.25
    #: The run's supervision (``supervision``): times a dead actor's games
    #: are played again, and how long an actor may say nothing.
    max_replays: int = 3
    stall_seconds: float = 300.0
    #: Seconds to wait for the actors to be placed and load the network. Each
    #: actor imports torch for a checkpoint, which takes minutes on two busy
    #: cores; a cluster that cannot place them at all fails as soon.
    load_timeout: float = 300.0

    def supervision(self, **numbers: Any) -> Supervision:
        """The supervision of a Ray run: these options' numbers, and the
        others given."""
        return Supervision(restarts=self.max_replays, stall_seconds=self.stall_seconds, **numbers)



def connect(o: RayOptions) -> tuple[Any, bool]:
    """Ray, connected to the cluster of the options (or to a new local
    cluster), and whether this call made the connection; RayError otherwise."""
    ray = import_ray()
    if o.cpus < 1 or o.slots < 1 or (o.actors is not None and o.actors < 1):
        raise RayError("actors, cores per actor and games at once must be at least 1")
    if ray.is_initialized():
        return ray, False
    address = None if o.address in (None, "", "local") else o.address
    try:
        ray.init(address=address or "local", logging_level=logging.WARNING, configure_logging=True,
                 log_to_driver=True, include_dashboard=False)  # fmt: skip
    except Exception as exc:  # a wrong address, no cluster running, ...
        raise RayError(f"cannot connect to the Ray cluster at {o.address or 'a new local cluster'}: {one_line(exc)}") from None
    return ray, True


def start_actors(ray: Any, o: RayOptions) -> list[tuple[Any, str, int]]:
    """Checks that the cluster has the cores asked for, starts the actors
    and waits until each is placed: their handles, nodes and process ids.
    RayError otherwise, with no actor left running."""
    total = float(ray.cluster_resources().get("CPU", 0.0))
    free = float(ray.available_resources().get("CPU", 0.0))
    largest = max((float(n.get("Resources", {}).get("CPU", 0.0)) for n in ray.nodes() if n.get("Alive")), default=0.0)
    want = o.actors if o.actors is not None else int(free // o.cpus)
    need = want * o.cpus
    if o.cpus > largest:
        raise RayError(f"an actor of {o.cpus} cores fits on no node of the Ray cluster (the largest has {largest:g} CPUs)")
    if want < 1 or need > total:
        raise RayError(f"the Ray cluster has {total:g} CPUs; {want} actors of {o.cpus} cores need {need} "
                       f"(ask for fewer actors or fewer cores per actor)")  # fmt: skip
    if need > free:
        raise RayError(f"the Ray cluster has {free:g} of its {total:g} CPUs free; {want} actors of {o.cpus} cores need {need}")
    threads = o.search_threads or o.cpus
    remote = ray.remote(SelfPlayActor)
    tag = uuid.uuid4().hex[:8]
    handles = []
    try:
        for k in range(want):
            # Named, so that the cluster's tools (and the tests) can find them.
            handles.append(remote.options(
                num_cpus=o.cpus, max_restarts=0, max_task_retries=0, scheduling_strategy="SPREAD",
                name=f"vantri-selfplay-{tag}-{k}",
            ).remote(threads, o.torch_threads or o.cpus))  # fmt: skip
        try:
            places = ray.get([h.where.remote() for h in handles], timeout=o.load_timeout)
        except ray.exceptions.GetTimeoutError:
            raise RayError(f"the Ray cluster did not place {want} actors within {o.load_timeout:.0f} s") from None
        except Exception as exc:
            raise RayError(f"the self-play actors could not start: {one_line(exc)}") from None
    except BaseException:
        kill(ray, handles)
        raise
    return [(h, f"{ip} ({node_id[:8]})", pid) for h, (node_id, ip, pid) in zip(handles, places)]


def load_network(ray: Any, handles: list[Any], network: Any, dim: int, timeout: float) -> tuple[Any, str]:
    """Puts the network into the object store once and has every actor
    build its copy from it: the stored payload and the network's name."""
    payload = ray.put(network_payload(network))
    try:
        names = ray.get([h.load.remote(payload, dim) for h in handles], timeout=timeout)
    except Exception as exc:
        raise RayError(f"the actors cannot load the network: {one_line(exc)}") from None
    return payload, names[0] if names else ""


def kill(ray: Any, handles: list[Any], cpus: int = 0, timeout: float = 10.0) -> None:
    """Kills the actors and waits (up to ``timeout`` seconds) until each is
    gone and, given the ``cpus`` each holds, until the cluster has their
    cores back (it frees them a moment after), so that the next run finds
    them free."""
    free = float(ray.available_resources().get("CPU", 0.0)) if cpus else 0.0
    for h in handles:
        try:
            ray.kill(h, no_restart=True)
        except Exception:
            pass
    calls = []
    for h in handles:
        try:
            calls.append(h.where.remote())
        except Exception:
            pass
    deadline = time.monotonic() + timeout
    for call in calls:
        try:
            ray.get(call, timeout=max(0.0, deadline - time.monotonic()))
        except Exception:  # the actor is gone, which is what is waited for
            pass
    want = min(free + cpus * len(handles), float(ray.cluster_resources().get("CPU", 0.0)))
    while cpus and float(ray.available_resources().get("CPU", 0.0)) < want and time.monotonic() < deadline:
        time.sleep(0.05)
