"""Self-play on a Ray cluster: actors, each with its own `SelfPlayBatch` and
its own copy of the network, play shares of a run's games; the driver writes
the records (and, for ``vantri train``, trains).

The layout is that of the batch engine (``vantri.selfplay.executors.processes``) spread over
machines: an actor reserves a number of cores (``cpus``), plays many games at
once on them, and evaluates their leaves with its own network, so nothing
crosses the network per simulation. What does cross it:

- the network, once per run or generation: a built-in's name ("heuristic") or the bytes
  of a checkpoint, put into Ray's object store once (``ray.put``) and handed
  to every actor by reference, so that each node fetches it once;
- finished games, packed as record arrays, in batches: the driver keeps two
  calls of ``step`` in flight per actor (so that an actor never waits for the
  driver), and each call plays for about ``step_seconds`` and returns what
  finished meanwhile.

An actor that is lost (killed, its node gone) is reported; the games it had
not reported are played again on the other actors, each game at most
``max_replays`` times, after which the run fails. Ray is imported only here
and only when a Ray run starts: the rest of the package works without it.
"""

from __future__ import annotations

import collections
import logging
import os
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from vantri.selfplay.exchange.children import PipelineError
from vantri.selfplay.exchange.events import DONE, FAILED, STALLED, Event
from vantri.selfplay.executors.processes import MAX_NETWORK_FAILURES
from vantri.selfplay.executors.ray_actor import SelfPlayActor, network_payload

#: The one line a Ray run without Ray says.
RAY_MISSING = "--ray needs Ray, which is not installed: pip install '.[ray]' (or pip install 'ray==2.60.0')"

#: Calls of ``step`` kept in flight per actor: one runs while the driver
#: handles the other's result, so the actor's cores never wait for the driver.
STEP_DEPTH = 2


class RayError(PipelineError):
    """A Ray run that cannot start or go on (one line for the user)."""


def ray_available() -> bool:
    import importlib.util

    return importlib.util.find_spec("ray") is not None  # without importing it


def import_ray() -> Any:
    try:
        import ray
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
    #: Games each actor plays at once (its network batch).
    slots: int = 64
    search_threads: int | None = None
    torch_threads: int | None = None
    #: Seed of the run's random numbers; None draws one from the system.
    seed: int | None = None
    #: Seconds an actor plays per call before it reports.
    step_seconds: float = 0.25
    #: Times a game lost with its actor is played again before the run fails.
    max_replays: int = 3
    #: Seconds to wait for the actors to be placed and load the network.
    load_timeout: float = 120.0
    #: An actor that does not answer for this long has stalled; the run stops.
    stall_seconds: float = 300.0


def block_seed(seed: int, first: int, attempt: int = 0) -> int:
    """The seed of the batch that plays a block of games whose first game is
    ``first``. Game k of a batch draws from (batch seed, k), so a block that
    starts at game 0 plays exactly what an in-process batch of the same seed
    plays; other blocks get a seed mixed from the first game's index (and, for
    games played again after a loss, the attempt), so that the games depend on
    the run's seed and the layout only, never on which actor plays them."""
    if first == 0 and attempt == 0:
        return seed % 2**64
    x = (seed + 0x9E3779B97F4A7C15 * (first + 1) + 0xD1B54A32D192ED03 * attempt) % 2**64
    for shift, mult in ((30, 0xBF58476D1CE4E5B9), (27, 0x94D049BB133111EB)):  # splitmix64's finaliser
        x = ((x ^ (x >> shift)) * mult) % 2**64
    return x ^ (x >> 31)


# --- the driver's side --------------------------------------------------------


@dataclass
class _Actor:
    index: int
    handle: Any
    node: str = ""
    games: list[Any] = field(default_factory=list)  # blocks of global game indices (ranges or lists)
    reported: int = 0
    started: int = 0
    evaluations: int = 0
    steps: int = 0
    simulations: int = 0
    busy: float = 0.0  # seconds the actor spent playing, of span since its first step
    span: float = 0.0
    alive: bool = True
    idle: bool = False
    #: Calls of step under way, oldest first, each with the assignment count
    #: when it was made.
    inflight: collections.deque = field(default_factory=collections.deque)
    assigned: int = 0
    last_heard: float = field(default_factory=time.monotonic)
    network_failures: int = 0


class RayPool:
    """The actors of one Ray run (a self-play run, or every generation of a
    training run): connect with `open`, hand the network over with
    `load_network`, play with `run`, end with `close`."""

    def __init__(self, options: RayOptions) -> None:
        self.options = options
        self.ray: Any = None
        self.owned = False  # whether this pool started the Ray connection
        self.actors: list[_Actor] = []
        self.failure: str | None = None
        self.per_node: dict[str, int] = {}
        self.nodes: dict[int, str] = {}
        self._payload: Any = None
        self._config: dict[str, Any] = {}
        self._dim = 0
        self._reported: set[int] = set()
        self._attempts: dict[int, int] = {}
        self._seed = 0
        self._draining = False
        self._worker: int | None = None
        self._raw = False
        self._slots = 1
        self._games = 0
        self._outcome = "complete"

    # -- the cluster
    def open(self) -> None:
        """Connects (or starts a local cluster), checks that the cluster has
        the cores asked for, and starts the actors; RayError otherwise."""
        ray = self.ray = import_ray()
        o = self.options
        if o.cpus < 1 or o.slots < 1 or (o.actors is not None and o.actors < 1):
            raise RayError("actors, cores per actor and games at once must be at least 1")
        if not ray.is_initialized():
            address = None if o.address in (None, "", "local") else o.address
            try:
                ray.init(address=address or "local", logging_level=logging.WARNING, configure_logging=True,
                         log_to_driver=True, include_dashboard=False)  # fmt: skip
            except Exception as exc:  # a wrong address, no cluster running, ...
                raise RayError(f"cannot connect to the Ray cluster at {o.address or 'a new local cluster'}: {_line(exc)}") from None
            self.owned = True
        try:
            self._start_actors()
        except BaseException:
            self.close()
            raise

    def _start_actors(self) -> None:
        ray, o = self.ray, self.options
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
        for k in range(want):
            # Named, so that the cluster's tools (and the tests) can find them.
            handle = remote.options(
                num_cpus=o.cpus, max_restarts=0, max_task_retries=0, scheduling_strategy="SPREAD",
                name=f"vantri-selfplay-{tag}-{k}",
            ).remote(threads, o.torch_threads or o.cpus)  # fmt: skip
            self.actors.append(_Actor(k, handle))
        try:
            places = ray.get([a.handle.where.remote() for a in self.actors], timeout=o.load_timeout)
        except ray.exceptions.GetTimeoutError:
            raise RayError(f"the Ray cluster did not place {want} actors within {o.load_timeout:.0f} s") from None
        except Exception as exc:
            raise RayError(f"the self-play actors could not start: {_line(exc)}") from None
        for a, (node_id, ip) in zip(self.actors, places):
            a.node = f"{ip} ({node_id[:8]})"

    def load_network(self, network: Any, dim: int) -> str:
        """Puts the network into the object store once and has every actor
        build its copy from it."""
        ray = self.ray
        self._dim = dim
        self._payload = ray.put(network_payload(network))
        live = [a for a in self.actors if a.alive]
        try:
            names = ray.get([a.handle.load.remote(self._payload, dim) for a in live], timeout=self.options.load_timeout)
        except Exception as exc:
            raise RayError(f"the actors cannot load the network: {_line(exc)}") from None
        return names[0] if names else ""

    def close(self) -> None:
        ray = self.ray
        if ray is None:
            return
        for a in self.actors:
            try:
                ray.kill(a.handle, no_restart=True)
            except Exception:
                pass
        self.actors = []
        self._payload = None
        if self.owned and ray.is_initialized():
            ray.shutdown()
        self.owned = False

    # -- one run of games
    def run(
        self,
        config: Any,
        games: int,
        seed: int | None,
        on_event: Callable[[Event], None],
        should_stop: Callable[[], str | None] = lambda: None,
        tick: Callable[[], None] = lambda: None,
        tick_interval: float = 0.5,
    ) -> str:
        """Plays games 0 .. games-1 on the actors; returns "complete",
        "drained", "stopped" or "no workers" (as ``workers.Pool.run``)."""
        self.begin(config, games, seed)
        last_tick = 0.0
        while True:
            outcome = self.poll(on_event, should_stop)
            if outcome is not None:
                return outcome
            now = time.monotonic()
            if now - last_tick >= tick_interval:
                last_tick = now
                tick()

    def begin(self, config: Any, games: int, seed: int | None, slots: int | None = None, worker: int | None = None,
              raw: bool = False) -> None:
        """Hands games 0 .. games-1 out in one block per actor, ``slots`` (or
        the options') games at once on each. The records come back packed with
        the actor's index as worker id (or ``worker``), or as the engine's
        (moves, policies, payoff) with ``raw``."""
        o = self.options
        self._seed = seed if seed is not None else int.from_bytes(os.urandom(8), "little")
        self._config = config.to_dict()
        self._games = games
        self._reported, self._attempts, self.failure, self._draining = set(), {}, None, False
        self._outcome = "complete"
        self.per_node = {}
        for a in self.actors:  # the figures are this run's
            a.reported = a.started = a.evaluations = a.steps = a.simulations = 0
            a.busy = a.span = 0.0
            a.last_heard = time.monotonic()  # a training run's actors wait between generations
            a.games, a.idle, a.inflight, a.assigned = [], False, collections.deque(), 0
        live = [a for a in self.actors if a.alive]
        if not live:
            raise RayError("no self-play actor is left")
        self._worker, self._raw = worker, raw
        n = min(len(live), games)
        self._slots = max(1, min(slots or o.slots, -(-games // max(1, n))))
        for k, a in enumerate(live):
            first, count = games * k // n if k < n else 0, games * (k + 1) // n - games * k // n if k < n else 0
            # A range: a run of many games costs nothing to hand out.
            a.games = [range(first, first + count)] if count else []
            blocks = [(a.games[0], block_seed(self._seed, first))] if count else []
            a.handle.assign.remote(self._config, blocks, self._slots, self._wid(a), raw, True)
            a.idle = not count

    def poll(self, on_event: Callable[[Event], None], should_stop: Callable[[], str | None] = lambda: None,
             wait: float = 0.2) -> str | None:
        """Keeps every actor busy, handles the results that arrive within
        ``wait`` seconds; returns the outcome once the run is over, else None."""
        ray, o = self.ray, self.options
        live = [a for a in self.actors if a.alive]
        if not live or all(a.idle and not a.inflight for a in live):
            if self._outcome == "complete" and len(self._reported) < self._games:
                self._outcome = "no workers"  # actors were lost with games unplayed
            return self._outcome
        order = should_stop()
        if order == "now":
            self._outcome = "stopped"
            return self._outcome
        if order == "drain" and not self._draining:
            self._draining = True
            self._outcome = "drained"
        for a in live:
            while not a.idle and len(a.inflight) < STEP_DEPTH:
                a.inflight.append((a.handle.step.remote(self._draining, o.step_seconds), a.assigned))
        heads = {a.inflight[0][0]: a for a in live if a.inflight}
        if heads:
            ready, _ = ray.wait(list(heads), num_returns=1, timeout=wait)
            if ready:  # and whatever else is ready by now
                ready, _ = ray.wait(list(heads), num_returns=len(heads), timeout=0)
            for ref in ready:
                a = heads[ref]
                if not a.alive:
                    continue
                _, epoch = a.inflight.popleft()
                try:
                    result = ray.get(ref)
                except Exception as exc:  # the actor died, its node is gone, or it cannot be reached
                    self._lose(a, exc, on_event)
                    continue
                self._handle(a, result, on_event)
                # Idle with no work handed to it since the call: the calls
                # still under way find nothing to do either.
                if result["idle"] and epoch == a.assigned:
                    a.idle = True
        now = time.monotonic()
        for a in live:
            if a.alive and a.inflight and now - a.last_heard > o.stall_seconds:
                self.failure = f"actor {a.index} on {a.node} made no progress for {o.stall_seconds:.0f} s"
                on_event(Event(STALLED, a.index, None, self.failure))
                raise RayError(self.failure)
        return None

    def _wid(self, a: _Actor) -> int:
        return a.index if self._worker is None else self._worker

    def _handle(self, a: _Actor, r: dict[str, Any], on_event: Callable[[Event], None]) -> None:
        a.last_heard = time.monotonic()
        a.started, a.evaluations, a.steps, a.simulations = r["started"], r["evaluations"], r["steps"], r["simulations"]
        a.busy, a.span = r["busy"], r["span"]
        for kind, items in ((DONE, r["done"]), (FAILED, r["failed"])):
            for game, value in items:
                a.reported += 1
                if game in self._reported:
                    continue  # reported before by an actor thought lost
                self._reported.add(game)
                if kind == DONE:
                    self.per_node[a.node] = self.per_node.get(a.node, 0) + 1
                on_event(Event(kind, a.index, game, value))
        text = r["network_error"]
        a.network_failures = a.network_failures + 1 if text else 0
        if text and a.network_failures >= MAX_NETWORK_FAILURES:
            self.failure = f"actor {a.index} on {a.node}: {text} ({a.network_failures} times in a row)"
            raise RayError(self.failure)
        if text:
            on_event(Event("warning", a.index, None, f"actor {a.index} on {a.node}: {text}"))

    def _lose(self, a: _Actor, exc: BaseException, on_event: Callable[[Event], None]) -> None:
        """An actor gone: its unreported games go to the other actors, each
        game at most ``max_replays`` times."""
        a.alive = False
        a.inflight.clear()
        try:  # one that is only unreachable must not play on beside its replacement
            self.ray.kill(a.handle, no_restart=True)
        except Exception:
            pass
        rest = [g for block in a.games for g in block if g not in self._reported]
        others = [b for b in self.actors if b.alive]
        unreported_started = max(0, a.started - a.reported)
        reason = type(exc).__name__
        if self._draining or not others:
            why = "the run is stopping" if self._draining else "no other actor is left"
            on_event(Event("warning", a.index, None, f"actor {a.index} on {a.node} was lost ({reason}); "
                           f"its {len(rest)} unfinished games are not played again: {why}"))  # fmt: skip
            for _ in range(min(unreported_started, len(rest))):
                on_event(Event("lost", a.index, None))
            return
        for g in rest:
            self._attempts[g] = self._attempts.get(g, 0) + 1
        worst = max((self._attempts[g] for g in rest), default=0)
        if worst > self.options.max_replays:
            self.failure = (f"actor {a.index} on {a.node} was lost ({reason}); {len(rest)} of its games were already "
                            f"played again {self.options.max_replays} times: the run stops")  # fmt: skip
            on_event(Event("warning", a.index, None, self.failure))
            for _ in range(min(unreported_started, len(rest))):
                on_event(Event("lost", a.index, None))
            raise RayError(self.failure)
        on_event(Event("warning", a.index, None, f"actor {a.index} on {a.node} was lost ({reason}); its {len(rest)} "
                       f"unfinished games are played again on the other {len(others)} actors"))  # fmt: skip
        for k, b in enumerate(others):
            part = rest[len(rest) * k // len(others): len(rest) * (k + 1) // len(others)]
            if not part:
                continue
            seed = block_seed(self._seed, part[0], max(self._attempts[g] for g in part))
            b.games.append(part)
            b.handle.assign.remote(self._config, [(part, seed)], self._slots, self._wid(b), self._raw)
            b.assigned += 1
            b.idle = False

    # -- figures
    def busy_share(self) -> float:
        """The share of the live actors' time since their first step spent
        playing (1.0: the calls through Ray cost them nothing)."""
        live = [a for a in self.actors if a.alive and a.span > 0]
        return sum(a.busy for a in live) / sum(a.span for a in live) if live else 0.0

    def games_in_flight(self) -> int:
        return sum(max(0, a.started - a.reported) for a in self.actors if a.alive)

    def stats(self) -> tuple[float, float, float]:
        """(positions evaluated, network calls, simulations) of this run."""
        return (
            float(sum(a.evaluations for a in self.actors)),
            float(sum(a.steps for a in self.actors)),
            float(sum(a.simulations for a in self.actors)),
        )


# --- a training run's self-play -----------------------------------------------


class RayGames:
    """Where ``vantri train`` gets a generation's self-play games from when it
    runs on Ray (``training.Run.games``): the actors start with the run
    (``open``), and each generation's `batch` plays its games on them with
    the network of that generation, broadcast once."""

    def __init__(self, options: RayOptions, log: Callable[[str], None] = lambda text: None) -> None:
        self.pool = RayPool(options)
        self.log = log

    def open(self) -> None:
        self.pool.open()
        nodes = sorted({a.node for a in self.pool.actors})
        self.log(f"self-play on Ray: {len(self.pool.actors)} actors of {self.pool.options.cpus} core(s) on {len(nodes)} node(s)")

    def close(self) -> None:
        self.pool.close()

    def batch(self, config: Any, network: Any, total: int, seed: int, slots: int) -> "RemoteBatch":
        """Games 0 .. total-1 with the seeds an in-process `SelfPlayBatch` of
        ``seed`` gives them as far as the layout allows (``block_seed``):
        with one actor, the same games."""
        self.pool.load_network(network, config.dim)
        self.pool.begin(config, total, seed, slots=slots, raw=True)
        return RemoteBatch(self.pool, config.dim, self.log)


class RemoteBatch:
    """The part of `SelfPlayBatch`'s interface a training run's self-play loop
    uses, with the games played by the actors: no positions are ever
    waiting here, and each `evaluate` lets the actors play for a moment and
    takes in what they finished."""

    def __init__(self, pool: RayPool, dim: int, log: Callable[[str], None]) -> None:
        self.pool = pool
        self.dim = dim
        self.log = log
        self.outcome: str | None = None
        self._drain = False
        self._finished: list[tuple[int, Any]] = []
        self._failures: list[tuple[int, str]] = []

    @property
    def done(self) -> bool:
        return self.outcome is not None

    @property
    def simulations(self) -> int:
        return int(self.pool.stats()[2])

    def stop_starting(self) -> None:
        self._drain = True

    def positions(self) -> np.ndarray:
        return np.zeros((0, 5, self.dim, self.dim), dtype=np.bool_)

    def evaluate(self, policy: Any, values: Any) -> None:
        if self.outcome is not None:
            return
        self.outcome = self.pool.poll(self._on_event, lambda: "drain" if self._drain else None)
        if self.outcome is not None:
            nodes = ", ".join(f"{node} {n}" for node, n in sorted(self.pool.per_node.items()))
            self.log(f"self-play games by node: {nodes or 'none'}")
        if self.outcome == "no workers":
            raise RayError("every self-play actor was lost; the generation's other games cannot be played")

    def _on_event(self, event: Event) -> None:
        if event.kind == DONE:
            self._finished.append((event.game, event.result))
        elif event.kind == FAILED:
            self._failures.append((event.game, event.result))
        elif event.kind == "warning":
            self.log(str(event.result))

    def finished(self, with_index: bool = False) -> list[Any]:
        out, self._finished = self._finished, []
        return out if with_index else [record for _, record in out]

    def failures(self) -> list[tuple[int, str]]:
        out, self._failures = self._failures, []
        return out


def _line(exc: BaseException) -> str:
    text = (str(exc).strip().splitlines() or [""])[0][:200]
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__
