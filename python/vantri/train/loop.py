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
from typing import TYPE_CHECKING, Any, Iterable, Sequence

from vantri.eval.sprt import ACCEPT, REJECT
from vantri.files import mark_hashed_folder, write_atomic
from vantri.nets.backend import set_threads, use_backend
from vantri.machine import tune_allocator
from vantri.train import report
from vantri.train.control import Interrupted, RunFailed, TrainingError
from vantri.train.folder import config_changes, lock_run_folder, read_metrics, remove_temporaries
from vantri.train.playing import open_ray_games, play_matches, play_selfplay, promotion_rule
from vantri.train.optimise import train_candidate
from vantri.train.settings import FIXED, PRESETS, apply_changes, default_config, merge, resolve_config, stored_config, to_toml, validate
from vantri.train.window import RunRecords

if TYPE_CHECKING:
    from vantri.eval.arena import ArenaResult


@dataclass
class RunResult:
    status: str  # "complete", "interrupted" (by a signal), "time" (the budget of max_seconds spent)
    generations: int  # completed generations in the folder
    best: int
    signum: int | None = None  # the first stop signal


def should_promote(result: ArenaResult | None, rule: str, threshold: float, decision: str | None = None) -> bool:
    """The promotion rule: always; the sequential test's decision ("sprt":
    promoted when it accepts, not when it rejects); or, and for a test
    undecided at its cap, the candidate's share against the best above the
    threshold with the 95 % interval's lower end above it too."""
    if rule == "always":
        return True
    if rule == "sprt" and decision in (ACCEPT, REJECT):
        return decision == ACCEPT
    if result is None or not result.games:
        return False
    lo, _ = result.interval
    return result.share > threshold and lo > threshold


def references_due(gen: int, generations: int, every: int) -> bool:
    """Whether generation ``gen`` plays the matches against random players
    and the heuristic network: every ``every`` generations from the first,
    and on the run's last."""
    return (gen - 1) % max(1, every) == 0 or gen >= generations


class Run(RunRecords):
    """A training run in its folder: generation after generation of
    self-play, training, evaluation and promotion, from where the folder
    stands."""

    def __init__(self, run_dir: str, config: dict[str, dict[str, Any]], quiet: bool = False, games: Any = None) -> None:
        super().__init__(run_dir, config, quiet)
        # This process trains the network and plays the greedy matches: its
        # freed activations and gradients are reused, not faulted in again.
        tune_allocator()
        #: Where self-play games come from: None plays them here on a
        #: SelfPlayBatch; else an object whose batch(config, network, total,
        #: seed, slots) stands in for it (``vantri.selfplay.executors.ray_actors.RayGames``).
        self.games = games
        #: The engine processes of this machine playing the self-play and
        #: search arena games, kept from the first stage that needs them to
        #: the end of the run (``vantri.train.playing.engines``).
        self.engines: Any = None
        self.tensorboard = report.TensorBoard(self.path("tensorboard"), self.log)

    def close(self) -> None:
        super().close()
        self.tensorboard.close()

    def execute(self, max_seconds: float | None = None) -> RunResult:
        started = time.monotonic()
        with self.stop:
            metrics = read_metrics(self.path("metrics.jsonl"), self.log)
            gen = len(metrics) + 1
            try:
                removed = remove_temporaries(self.dir)
                if removed:
                    self.log(f"removed {len(removed)} temporary file(s) left by an earlier run")
                self._rewrite_metrics(metrics)
                began_before = os.path.exists(self.checkpoint_path(0))  # the initial network of an earlier session
                best = self.initial_best(metrics)
                total = self.config["run"]["generations"]
                if metrics:
                    self.log(f"resuming after generation {len(metrics)} of {total}; best network: {self.best_name(best)}")
                elif began_before:
                    self.log(f"resuming generation 1 of {total}: an earlier session stopped before completing it")
                for gen in range(len(metrics) + 1, total + 1):
                    if max_seconds is not None and time.monotonic() - started >= max_seconds:
                        return RunResult("time", len(metrics), best)
                    self.clock.reset()
                    entry = self.generation(gen, best, metrics)
                    t_write = time.monotonic()
                    # The generation counts once its line is on disk, so the
                    # rewrite is inside the write-error handling too.
                    with self.clock.stage("writing"):
                        self._rewrite_metrics(metrics + [entry])
                        metrics.append(entry)
                        best = entry["best"]
                        self._after_generation(metrics)
                    self.stages.times.add("writing", time.monotonic() - t_write)
                    self.stages.next_generation()
                    # The line's writing includes the metrics line, curve and
                    # scalars written after the stages were put in the line.
                    self.log(f"generation {gen} took: {self.clock.text()}")
                    if self.stop.requested:
                        raise Interrupted
            except OSError as exc:  # a full disk, a folder gone, ...
                raise self._write_failed(gen, len(metrics), exc) from exc
            except Interrupted:
                self.log(f"stopped with {len(metrics)} generation(s) complete; run the same command again to continue")
                return RunResult("interrupted", len(metrics), best, self.stop.signum)
        self.log(f"run complete: {len(metrics)} generations, best network: {self.best_name(best)}")
        return RunResult("complete", len(metrics), best)

    def _write_failed(self, gen: int, completed: int, exc: OSError) -> RunFailed:
        what = f"{exc.strerror or exc}: {exc.filename}" if getattr(exc, "filename", None) else str(exc)
        message = (f"generation {gen} stopped by a write error ({what}); the {completed} completed "
                   "generation(s) and the records written are kept: run the same command again to continue")  # fmt: skip
        try:
            self.log(message)
        except OSError:
            pass  # the log is on the same disk
        return RunFailed(message, disk=True)

    def parent_of(self, gen: int, best: int) -> int:
        """The network generation ``gen``'s candidate is trained from: the
        best one (``train.parent = best``), or the newest candidate, so that
        training goes on from where it stood whatever the gating decided;
        always the newest while the heuristic holds the best seat, since
        the initial weights are no better than any candidate."""
        if self.heuristic_holds_best(best) or self.config["train"]["parent"] == "newest":
            return gen - 1
        return best

    def generation(self, gen: int, best: int, metrics: list[dict[str, Any]]) -> dict[str, Any]:
        torch = self.torch
        t0 = time.monotonic()
        best_model, _ = self.load(best)
        parent, parent_model, parent_info = self.load_parent(self.parent_of(gen, best), best)

        # 1. self-play (on engine processes, or on Ray)
        set_threads(self.config["inference"]["threads"])
        with self.clock.stage("selfplay"):
            selfplay = play_selfplay(self, gen, best, self.games)

        # 2. training (skipped if the candidate was trained before a stop)
        with self.clock.stage("training"):
            trained = self.trained_candidate(gen, parent)
            candidate, training = trained or train_candidate(self, gen, parent_model, parent_info, parent)

        self.export_onnx(candidate, gen)

        # 3. evaluation: the gating match every generation, the references
        # when due (the greedy matches here, the search arena on engine
        # processes)
        torch.set_num_threads(self.config["inference"]["threads"])
        set_threads(self.config["inference"]["threads"])
        references = references_due(gen, self.config["run"]["generations"], self.config["eval"]["reference_every"])
        evaluation, best_result, decision = play_matches(self, gen, candidate, None if self.heuristic_holds_best(best) else best_model,
                                                         best, references)  # fmt: skip

        # 4. promotion
        rule = promotion_rule(self.config, self.heuristic_holds_best(best))
        promoted = should_promote(best_result, rule, self.config["promotion"]["threshold"], decision)
        new_best = gen if promoted else best
        if promoted:
            with self.clock.stage("writing"):
                self.promote(gen)
        seconds = time.monotonic() - t0
        entry = {
            "generation": gen,
            "time": time.strftime("%Y-%m-%dT%H:%M:%S"),
            "seconds": round(seconds, 2),
            "selfplay": selfplay,
            "train": training,
            "eval": evaluation,
            "promoted": promoted,
            "parent": parent,
            "best": new_best,
            # wall time and share of the machine by stage, up to this line
            # (the writing of the line itself and of the curve is in the log's)
            "stages": self.clock.figures(),
            "cores": self.clock.cores,
        }
        self.log(report.generation_line(gen, selfplay, training, evaluation, promoted, self.best_name(best)))
        return entry

    def _after_generation(self, metrics: list[dict[str, Any]]) -> None:
        report.after_generation(metrics, self.path("curve.png"), self.tensorboard, self.log)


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
        if not resumed:
            r.log(f"new run: side {config['game']['dim']}, {config['run']['generations']} generations, seed {config['run']['seed']}")
        for change in changes:
            r.log(f"configuration changed on resuming: {change}")
        # Settled here, for this process and the engines and actors it starts.
        use_backend(config["inference"]["backend"], note=r.log)
        if ray is not None:
            # Each actor plays selfplay.parallel games at once, as an engine process here would.
            r.games = open_ray_games(dataclasses.replace(ray, slots=config["selfplay"]["parallel"]), r.log)
        return r.execute(max_seconds)
    finally:
        if r.games is not None:
            r.games.close()
        if r.engines is not None:
            r.engines.close()
        r.close()
