"""The game configuration handed to every call of the extension module.

The module reads eight attributes from whatever object it is given; this
dataclass carries them, checks their ranges up front (the module itself checks
only that they convert), and round-trips through JSON so that every record
file can say how its games were played.
"""

from __future__ import annotations

import dataclasses
import json
import math
from dataclasses import dataclass
from typing import Any

MIN_DIM = 4
MAX_DIM = 20
#: Games against a baseline network are always played on this side, whatever
#: the configuration says.
BASELINE_DIM = 20

_U32_MAX = 2**32 - 1


class ConfigError(ValueError):
    """An option value that no game could be played with."""


@dataclass(frozen=True)
class GameConfig:
    """The attributes the module reads, in the order it converts them."""

    dim: int = 20
    reps: int = 1
    sims_per_move: int = 100
    sample_moves: int = 30
    c_base: float = 19652.0
    c_init: float = 1.25
    dirichlet_alpha: float = 0.3
    exploration_fraction: float = 0.25

    def validate(self) -> GameConfig:
        """Returns self, or raises ConfigError naming the first bad field."""
        if not isinstance(self.dim, int) or not MIN_DIM <= self.dim <= MAX_DIM:
            raise ConfigError(f"board side must be an integer from {MIN_DIM} to {MAX_DIM}, got {self.dim!r}")
        if self.reps not in (1, 2):
            raise ConfigError(f"reps must be 1 (channel-first) or 2 (channel-last), got {self.reps!r}")
        for name in ("sims_per_move", "sample_moves"):
            value = getattr(self, name)
            if not isinstance(value, int) or not 0 <= value <= _U32_MAX:
                raise ConfigError(f"{name} must be a non-negative integer, got {value!r}")
        if self.sims_per_move < 1:
            raise ConfigError("sims_per_move must be at least 1 (with 0 every search policy would be NaN)")
        for name in ("c_base", "c_init"):
            value = getattr(self, name)
            if not _finite(value) or value <= 0:
                raise ConfigError(f"{name} must be a positive number, got {value!r}")
        if not _finite(self.dirichlet_alpha) or self.dirichlet_alpha <= 0:
            raise ConfigError(f"dirichlet_alpha must be a positive number, got {self.dirichlet_alpha!r}")
        if not _finite(self.exploration_fraction) or not 0 <= self.exploration_fraction <= 1:
            raise ConfigError(
                f"exploration_fraction must be a number from 0 to 1, got {self.exploration_fraction!r}"
            )
        return self

    def replace(self, **changes: Any) -> GameConfig:
        return dataclasses.replace(self, **changes)

    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    def to_json(self) -> str:
        return json.dumps(self.to_dict(), sort_keys=True)

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> GameConfig:
        names = {f.name for f in dataclasses.fields(cls)}
        return cls(**{k: v for k, v in data.items() if k in names})

    @classmethod
    def from_json(cls, text: str) -> GameConfig:
        return cls.from_dict(json.loads(text))


def _finite(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)
