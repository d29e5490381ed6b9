"""What one session of a run shares between its stages: the stop request
(signals), the progress of the stage under way (``vantri.train.report``),
the clock of the generation's stages, and the torch threads of the run's process (``Threads``).
The stages report to it; none of them holds another.

``train.threads = 0``: how many threads train a run's candidates is timed
on a few real steps when the run begins and kept in the run folder's
threads.json, so that every resume trains as the run began (a step's
arithmetic, and with it the networks, depends on the count). Alone, the
cores idle while the candidate trains and more threads are faster; on cores
shared with other jobs, threads that wait for busy cores made a step of 40
ms take a second. The training step is handed in (the loop hands
``vantri.train.optimise``'s), so that this module imports nothing of the
loop's.
"""

from __future__ import annotations

import contextlib
import json
import time
from typing import Any, Callable, Iterator

import numpy as np

from vantri.config import ENCODINGS
from vantri.files import write_atomic
from vantri.machine import usable_cores
from vantri.train.control import Stop
from vantri.train.folder import RunFolder, strict_json
from vantri.train.report import StageClock, Stages


class Session:
    def __init__(self, log: Callable[[str], None], quiet: bool, parallel: int) -> None:
        self.log = log
        self.stages = Stages(log, quiet, parallel)
        self.clock = StageClock(usable_cores())
        self.stop = Stop(log)
        self.stop.waiting = self.stages.waiting

    def stop_requested(self) -> bool:
        """Whether a stop was asked for (what a match polls between games)."""
        return self.stop.requested

    @contextlib.contextmanager
    def writing(self) -> Iterator[None]:
        """A write of the run (a checkpoint, an export): its time is the
        generation's ``writing`` stage's, and the stage under way's."""
        t0 = time.monotonic()
        with self.clock.stage("writing"):
            yield
        self.stages.times.add("writing", time.monotonic() - t0)

    def close(self) -> None:
        self.stages.end("stopped")  # a bar left by a stage that raised


# --- the torch threads of the run's process -----------------------------------

Step = Callable[..., Any]


class Threads:
    """torch's thread counts of the run's process, set here only: the
    inference threads (self-play here, the greedy matches) and the
    training threads (``training_threads``, settled once for the run)."""

    def __init__(self, run: RunFolder, make_optimiser: Step, training_step: Step) -> None:
        self.run = run
        self._steps = make_optimiser, training_step
        self._training: int | None = None

    def for_inference(self) -> None:
        import torch

        from vantri.nets.backend import set_threads

        count = self.run.config["inference"]["threads"]
        torch.set_num_threads(count)
        set_threads(count)

    def for_training(self) -> None:
        import torch

        if self._training is None:
            self._training = training_threads(self.run, *self._steps)
        torch.set_num_threads(self._training)


def training_threads(run: RunFolder, make_optimiser: Step, training_step: Step) -> int:
    """torch's threads for the training steps of ``run``: ``train.threads``,
    or for 0 the count kept in threads.json, chosen on the first call: a few
    real steps (``training_step`` with an optimiser of ``make_optimiser``)
    at 1, 2, 4, ... threads up to the usable cores, in turn, the fastest
    taken (the fewest threads within a tenth of it)."""
    asked = run.config["train"]["threads"]
    if asked:
        return int(asked)
    path = run.path("threads.json")
    try:
        with open(path, encoding="utf-8") as f:
            kept = json.load(f)["train"]
        if isinstance(kept, int) and not isinstance(kept, bool) and 1 <= kept <= 1024:
            run.log(f"training on {kept} thread(s), as timed when the run began (threads.json)")
            return kept
    except (OSError, ValueError, KeyError, TypeError):
        pass
    timings = time_training_steps(run, make_optimiser, training_step)
    fastest = min(timings.values())
    chosen = min(n for n, t in timings.items() if t <= 1.1 * fastest)
    write_atomic(path, strict_json({"train": chosen, "ms_per_step": {str(n): round(t * 1000, 1) for n, t in timings.items()},
                                    "cores": usable_cores()}) + "\n")  # fmt: skip
    figures = ", ".join(f"{n}: {t * 1000:.0f} ms" for n, t in timings.items())
    run.log(f"train.threads = 0: a training step took {figures} by thread count; training on {chosen} (kept in threads.json)")
    return chosen


def time_training_steps(run: RunFolder, make_optimiser: Step, training_step: Step, rounds: int = 3, steps: int = 2) -> dict[int, float]:
    """Seconds per training step of the run's network and batch size, by
    thread count: the median over ``rounds`` rounds of ``steps`` steps at
    each count in turn, after one step to warm up. In turn and more than
    once, because a count timed once in a burst is flattered by the
    scheduler (threads just woken get the cores first) and by a quiet
    moment; a count already twice as slow as the best in the first round is
    not timed again. Its own generators: the run's random streams are not
    touched, and torch's thread count is given back."""
    import torch

    from vantri.nets.torch.model import model_from_config

    cfg = run.config["train"]
    cores = usable_cores()
    counts = sorted({1 << k for k in range(11) if (1 << k) <= cores} | {cores})
    rng = np.random.default_rng(0)
    n, dim = cfg["batch_size"], run.dim
    encoding = run.config["game"]["encoding"]
    x = torch.from_numpy(rng.random((n, ENCODINGS[encoding], dim, dim)) < 0.2)
    pi = torch.softmax(torch.from_numpy(rng.standard_normal((n, dim * dim)).astype(np.float32)), 1)
    z = torch.softmax(torch.from_numpy(rng.standard_normal((n, 4)).astype(np.float32)), 1)
    forced = torch.zeros(n, dtype=torch.bool)
    previous = torch.get_num_threads()
    times: dict[int, list[float]] = {c: [] for c in counts}
    try:
        with torch.random.fork_rng():
            model = model_from_config(run.config["network"], encoding).train()
            optimiser = make_optimiser(model, cfg)
            training_step(model, optimiser, x, pi, z, forced)
            for round_ in range(rounds):
                for count in list(times):
                    torch.set_num_threads(count)
                    for _ in range(steps):
                        t0 = time.perf_counter()
                        training_step(model, optimiser, x, pi, z, forced)
                        times[count].append(time.perf_counter() - t0)
                if round_ == 0:
                    best = min(min(t) for t in times.values())
                    times = {c: t for c, t in times.items() if min(t) <= 2 * best or c == 1}
    finally:
        torch.set_num_threads(previous)
    return {c: sorted(t)[len(t) // 2] for c, t in times.items()}
