"""The training loop: ``vantri train RUN_DIR`` makes a network stronger by
self-play, generation after generation, resumably.

Each generation:

1. self-play with the best network so far on engine processes (each with
   its own copy of the network, many games at once on the batched search),
   records in ``RUN_DIR/records/gen-NNNN/``;
2. training of a candidate, initialised from the best (weights and optimiser
   state), on a replay window of the most recent games, a share of the
   window's games held out for validation;
3. evaluation: the candidate against three random players (greedy), against
   three heuristic networks and against three copies of the best, its seat
   rotated over the games;
4. promotion of the candidate when its share against the best says so (or
   always, if configured).

The run folder::

    config.toml          the full configuration (every option, with comments)
    checkpoints/gen-NNNN.pt   each generation's candidate (gen-0000: the start)
    checkpoints/gen-NNNN.onnx the candidate exported to ONNX
    best.pt              a copy of the best network
    records/gen-NNNN/    self-play chunks; selfplay.json once the generation's
                         self-play is complete
    window.json          the replay window of the last training
    metrics.jsonl        one line per completed generation
    train.log            the log
    threads.json         the training threads timed when the run began (train.threads = 0)
    content-hashes       says that every checkpoint, ONNX file, chunk and best.pt
                         has its SHA-256 beside it (NAME.sha256)
    curve.png            shares and losses by generation
    tensorboard/         scalars, when tensorboard is installed
    eval/gen-NNNN/OPPONENT/   the records of the generation's evaluation matches

A generation counts as done when its metrics line is written; every file is
written to a temporary name and renamed, so a stop of any kind leaves the
last completed step intact, and running the command again continues from it
(removing the temporary files a killed run left, and writing the best
network's checkpoint or best.pt again from the other when one is damaged).
"""

from __future__ import annotations

import dataclasses
import os
import time
from dataclasses import dataclass
from typing import Any, Iterable, Sequence

from vantri.files import mark_hashed_folder, write_atomic
from vantri.nets.backend import tune_allocator, use_backend
from vantri.train import report
from vantri.train.control import Interrupted, RunFailed, TrainingError
from vantri.train.folder import RunFolder, TensorBoard, after_generation, config_changes, lock_run_folder, remove_temporaries
from vantri.train.matches import Matches, references_due, should_promote
from vantri.train.optimise import Threads, Trainer, make_optimiser, training_step
from vantri.train.playing import Engines, SelfPlayStage
from vantri.train.report import Session
from vantri.train.run_checkpoints import Checkpoints
from vantri.train.settings import FIXED, PRESETS, Best, apply_changes, best_player, default_config, merge, resolve_config, stored_config, to_toml, validate
from vantri.train.window import ReplayWindow

__all__ = ["Run", "RunResult", "prepare", "references_due", "run", "should_promote"]


@dataclass
class RunResult:
    status: str  # "complete", "interrupted" (by a signal), "time" (the budget of max_seconds spent)
    generations: int  # completed generations in the folder
    best: int
    signum: int | None = None  # the first stop signal


@dataclass
class ResumePoint:
    """Where a generation stands when it begins: the figures of its
    self-play when an earlier session completed it, and its candidate with
    the figures of its training when one trained it (from the same parent)."""

    selfplay: dict[str, Any] | None
    candidate: tuple[Any, dict[str, Any]] | None


class Run:
    """A training run in its folder: generation after generation of
    self-play, training, evaluation and promotion, from where the folder
    stands. Made of parts with one job each, which the generation hands
    values: the folder (paths, log, metrics), the session (stop requests,
    progress, the stages' clock), the checkpoints, the replay window, the
    threads, the engines, and the three stages."""

    def __init__(self, run_dir: str, config: dict[str, dict[str, Any]], quiet: bool = False) -> None:
        # This process trains the network and plays the greedy matches: its
        # freed activations and gradients are reused, not faulted in again.
        tune_allocator()
        self.config = config
        self.folder = RunFolder(run_dir, config, quiet)
        self.session = Session(self.folder.log, quiet, config["selfplay"]["parallel"])
        self.checkpoints = Checkpoints(self.folder, self.session)
        self.window = ReplayWindow(self.folder)
        self.threads = Threads(self.folder, make_optimiser, training_step)
        #: What plays the self-play and search arena games: the engine
        #: processes of this machine, kept from the first stage that needs
        #: them to the end of the run, or for self-play a Ray cluster's
        #: actors (``Engines.open_cluster``).
        self.engines = Engines(config)
        self.selfplay = SelfPlayStage(self.folder, self.session, self.window, self.checkpoints, self.engines)
        self.trainer = Trainer(self.folder, self.session, self.window, self.checkpoints, self.threads)
        self.matches = Matches(self.folder, self.session, self.checkpoints, self.engines)
        self.tensorboard = TensorBoard(self.folder.path("tensorboard"), self.folder.log)

    def close(self) -> None:
        try:
            self.engines.close()
        finally:
            self.session.close()
            self.folder.close()
            self.tensorboard.close()

    def execute(self, max_seconds: float | None = None) -> RunResult:
        started = time.monotonic()
        folder, clock, stages, stop = self.folder, self.session.clock, self.session.stages, self.session.stop
        with stop:
            metrics = folder.metrics()
            gen = len(metrics) + 1
            try:
                removed = remove_temporaries(folder.dir)
                if removed:
                    folder.log(f"removed {len(removed)} temporary file(s) left by an earlier run")
                folder.write_metrics(metrics)
                began_before = os.path.exists(folder.checkpoint_path(0))  # the initial network of an earlier session
                best = self.checkpoints.initial_best(metrics)
                total = self.config["run"]["generations"]
                if metrics:
                    folder.log(f"resuming after generation {len(metrics)} of {total}; best network: {self.best(best).name}")
                elif began_before:
                    folder.log(f"resuming generation 1 of {total}: an earlier session stopped before completing it")
                for gen in range(len(metrics) + 1, total + 1):
                    if max_seconds is not None and time.monotonic() - started >= max_seconds:
                        return RunResult("time", len(metrics), best)
                    clock.reset()
                    entry = self.generation(gen, self.best(best))
                    t_write = time.monotonic()
                    # The generation counts once its line is on disk, so the
                    # rewrite is inside the write-error handling too.
                    with clock.stage("writing"):
                        folder.write_metrics(metrics + [entry])
                        metrics.append(entry)
                        best = entry["best"]
                        after_generation(metrics, folder.path("curve.png"), self.tensorboard, folder.log)
                    stages.times.add("writing", time.monotonic() - t_write)
                    stages.next_generation()
                    # The line's writing includes the metrics line, curve and
                    # scalars written after the stages were put in the line.
                    folder.log(f"generation {gen} took: {clock.text()}")
                    if stop.requested:
                        raise Interrupted
            except OSError as exc:  # a full disk, a folder gone, ...
                raise self._write_failed(gen, len(metrics), exc) from exc
            except Interrupted:
                folder.log(f"stopped with {len(metrics)} generation(s) complete; run the same command again to continue")
                return RunResult("interrupted", len(metrics), best, stop.signum)
        folder.log(f"run complete: {len(metrics)} generations, best network: {self.best(best).name}")
        return RunResult("complete", len(metrics), best)

    def _write_failed(self, gen: int, completed: int, exc: OSError) -> RunFailed:
        what = f"{exc.strerror or exc}: {exc.filename}" if getattr(exc, "filename", None) else str(exc)
        message = (f"generation {gen} stopped by a write error ({what}); the {completed} completed "
                   "generation(s) and the records written are kept: run the same command again to continue")  # fmt: skip
        try:
            self.folder.log(message)
        except OSError:
            pass  # the log is on the same disk
        return RunFailed(message, disk=True)

    def best(self, gen: int) -> Best:
        return best_player(self.config, gen)

    def parent_of(self, gen: int, best: Best) -> int:
        """The network generation ``gen``'s candidate is trained from: the
        best one (``train.parent = best``), or the newest candidate, so that
        training goes on from where it stood whatever the gating decided;
        always the newest while the heuristic holds the best seat, since
        the initial weights are no better than any candidate."""
        if best.heuristic or self.config["train"]["parent"] == "newest":
            return gen - 1
        return best.gen

    def resume_point(self, gen: int, parent: int) -> ResumePoint:
        """What an earlier session completed of generation ``gen``: the one
        place that decides where a generation resumes. (A candidate trained
        from another parent, or damaged, is trained again.)"""
        return ResumePoint(self.selfplay.recorded(gen), self.checkpoints.trained_candidate(gen, parent))

    def generation(self, gen: int, best: Best) -> dict[str, Any]:
        """Generation ``gen`` with ``best`` the best player: self-play,
        training, evaluation, promotion; the metrics line."""
        clock, t0 = self.session.clock, time.monotonic()
        best_model, _ = self.checkpoints.load(best.gen)
        parent, parent_model, parent_info = self.checkpoints.load_parent(self.parent_of(gen, best), best.gen)
        done = self.resume_point(gen, parent)

        self.threads.for_inference()
        with clock.stage("selfplay"):
            selfplay = done.selfplay or self.selfplay.play(gen, best)
        with clock.stage("training"):
            candidate, training = done.candidate or self.trainer.train(gen, parent, parent_model, parent_info)
        self.checkpoints.export_onnx(candidate, gen)

        self.threads.for_inference()
        references = references_due(gen, self.config["run"]["generations"], self.config["eval"]["reference_every"])
        verdict = self.matches.judge(gen, candidate, best, best_model, references)

        if verdict.promoted:
            with clock.stage("writing"):
                self.checkpoints.promote(gen)
        self.folder.log(report.generation_line(gen, selfplay, training, verdict.evaluation, verdict.promoted, best.name))
        return {"generation": gen, "time": time.strftime("%Y-%m-%dT%H:%M:%S"), "seconds": round(time.monotonic() - t0, 2),
                "selfplay": selfplay, "train": training, "eval": verdict.evaluation, "promoted": verdict.promoted, "parent": parent,
                "best": gen if verdict.promoted else best.gen,
                # wall time and share of the machine by stage, up to this line
                # (the writing of the line itself and of the curve is in the log's)
                "stages": clock.figures(), "cores": clock.cores}  # fmt: skip


def prepare(
    run_dir: str,
    config_file: str | None = None,
    preset: str | None = None,
    overrides: Iterable[str] = (),
    seed: int | None = None,
) -> tuple[dict[str, dict[str, Any]], bool]:
    """The configuration of the run in ``run_dir``: the stored one for an
    existing run (with the overrides that do not change its meaning), else a
    new one. Returns (configuration, resumed)."""
    overrides = list(overrides)
    stored_path = os.path.join(run_dir, "config.toml")
    if os.path.exists(stored_path):
        stored = stored_config(stored_path)
        wanted = stored
        if preset is not None:
            default_config(preset)  # an unknown name is refused
            wanted = merge(wanted, PRESETS[preset], f"--preset {preset}")
        wanted = apply_changes(wanted, config_file, overrides, seed)
        for section, key in sorted(FIXED):
            if wanted[section][key] != stored[section][key]:
                raise TrainingError(
                    f"{run_dir} is a run with {section}.{key} = {stored[section][key]!r}; it cannot continue with "
                    f"{wanted[section][key]!r} (start a new run folder instead)"
                )
        return validate(wanted), True
    if seed is None and not any(o.strip().startswith("run.seed") for o in overrides):
        seed = int.from_bytes(os.urandom(8), "little") >> 1  # stored, so the run can be repeated
    config = resolve_config(preset or "small", config_file, overrides, seed)
    return config, False


def run(
    run_dir: str,
    config_file: str | None = None,
    preset: str | None = None,
    overrides: Iterable[str] = (),
    seed: int | None = None,
    quiet: bool = False,
    max_seconds: float | None = None,
    ray: Any = None,
) -> RunResult:
    """Runs (or continues) the training run in ``run_dir``; see the module
    documentation. Raises TrainingError for bad input, before anything runs.
    With ``ray`` (``vantri.selfplay.executors.ray_actors.RayOptions``) the self-play games are
    played on a Ray cluster."""
    try:
        import torch  # noqa: F401
    except ImportError:
        raise TrainingError("vantri train needs PyTorch: install a CPU build of torch, then the package's [torch] extra") from None
    if os.path.exists(run_dir) and not os.path.isdir(run_dir):
        raise TrainingError(f"run folder {run_dir} exists and is not a folder")
    config, resumed = prepare(run_dir, config_file, preset, overrides, seed)
    for sub in ("checkpoints", "records"):
        os.makedirs(os.path.join(run_dir, sub), exist_ok=True)
    lock = lock_run_folder(run_dir)
    try:
        # read again under the lock: another run may have created the folder meanwhile
        config, resumed = prepare(run_dir, config_file, preset, overrides, config["run"]["seed"] if seed is None and not resumed else seed)
        changes = config_changes(run_dir, config) if resumed else []
        if not resumed:
            mark_hashed_folder(run_dir)  # a folder from before the hashes stays unmarked
        write_atomic(os.path.join(run_dir, "config.toml"), to_toml(config, "vantri train: configuration of the run in this folder"))
        return _run_locked(run_dir, config, resumed, quiet, max_seconds, ray, changes)
    finally:
        lock.close()


def _run_locked(run_dir: str, config: dict[str, dict[str, Any]], resumed: bool, quiet: bool, max_seconds: float | None,
                ray: Any = None, changes: Sequence[str] = ()) -> RunResult:
    r = Run(run_dir, config, quiet)
    try:
        log = r.folder.log
        if not resumed:
            log(f"new run: side {config['game']['dim']}, {config['run']['generations']} generations, seed {config['run']['seed']}")
        for change in changes:
            log(f"configuration changed on resuming: {change}")
        # Settled here, for this process and the engines and actors it starts.
        use_backend(config["inference"]["backend"], note=log)
        if ray is not None:
            # Each actor plays selfplay.parallel games at once, as an engine process here would.
            r.engines.open_cluster(dataclasses.replace(ray, slots=config["selfplay"]["parallel"]), log)
        return r.execute(max_seconds)
    finally:
        r.close()
