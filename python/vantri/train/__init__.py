"""The training loop (``vantri train``), by part: ``loop`` is the algorithm
(self-play, training, evaluation, promotion, resume), made of ``settings``
(the configuration and who holds the best seat), ``folder`` (the run
folder's paths, log and metrics; no torch), ``session`` (stop requests,
progress, the stages' clock), ``run_checkpoints`` (the run's networks),
``window`` (the replay window), ``threads`` (torch's thread counts),
``optimise`` (the trainer), ``engines`` (the engine processes), ``playing``
(the self-play stage), ``matches`` and ``match_records`` (the evaluation
and its verdict) and ``report`` (log lines, curve, scalars)."""

from vantri.train.control import RunFailed, TrainingError
from vantri.train.folder import read_metrics, strict_json
from vantri.train.loop import Run, RunResult, prepare, references_due, run, should_promote
from vantri.train.optimise import evaluate_losses, make_optimiser
from vantri.train.folder import curve_figure, plot_curve, tensorboard_scalars
from vantri.train.settings import (
    OPTIONS,
    PRESETS,
    default_config,
    derive_seed,
    game_config,
    load_toml,
    merge,
    parse_override,
    resolve_config,
    to_toml,
    validate,
)
from vantri.train.window import is_validation, replay_window

__all__ = [
    "OPTIONS",
    "PRESETS",
    "Run",
    "RunFailed",
    "RunResult",
    "TrainingError",
    "curve_figure",
    "default_config",
    "derive_seed",
    "evaluate_losses",
    "game_config",
    "is_validation",
    "load_toml",
    "losses",
    "make_optimiser",
    "merge",
    "parse_override",
    "plot_curve",
    "prepare",
    "read_metrics",
    "replay_window",
    "resolve_config",
    "run",
    "references_due",
    "should_promote",
    "strict_json",
    "tensorboard_scalars",
    "to_toml",
    "validate",
]


def __getattr__(name: str) -> object:
    # The loss lives with the torch code; imported when asked for, so that
    # importing the loop needs no torch.
    if name == "losses":
        from vantri.nets.torch.model import losses

        return losses
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
