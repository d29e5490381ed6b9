"""The game configuration handed to every call of the extension module.

The module reads eight attributes from whatever object it is given. This
dataclass is the one Python declaration of them: each field carries its
command-line option, help text and range as metadata, so the CLI builds its
options from it, ``validate`` loops over it, and tests, benchmarks and scripts
construct it. Adding a field means adding it here, to ``search::Config`` with
its row in ``search::kConfigFields`` (search/src/config.h, which both
extensions read the object by), and to the code that uses it; nothing else
restates the list.

A field marked ``engine_only`` (``forced_moves``, the playout caps
``full_search_share``, ``capped_sims_share``, ``capped_noise``, the Gumbel
root search ``gumbel`` and its ``gumbel_*`` constants, the PUCT root options
``root_first_visit``, ``random_ties``, ``dirichlet_total``, the input
``encoding``, the cache of replies ``eval_cache``) is read by the batched
engine alone, by its row in ``search::kEngineFields``: the module never
reads it, so its games are the same whatever the field holds, and
``field_names`` (the module's attributes) leaves it out.

It also round-trips through JSON so that every record file can say how its
games were played.
"""

from __future__ import annotations

import dataclasses
import json
import math
import struct
from dataclasses import dataclass
from typing import Any, Iterator

import vantri._core as _core
import vantri._engine as _engine
from vantri._core import MAX_DIM, MIN_DIM

#: Seats at the table; every value vector of the exchange has this many entries.
PLAYERS = 4
#: The networks' input, as the rules library declares it: the planes of an
#: encoded position (``CHANNELS``: one per seat, counted from the player to
#: move, and the legal cells), the version of that encoding
#: (``ENCODING_VERSION``, which checkpoints and ``.onnx`` files record) and
#: the plane of the legal cells (``LEGAL_PLANE``). It is the batched
#: engine's default encoding (its rows, ``Game.planes``, ``replay``), the
#: module's, plane for plane.
CHANNELS: int = _core.ENGINE_CHANNELS
ENCODING_VERSION: int = _core.ENGINE_ENCODING_VERSION
LEGAL_PLANE: int = _core.ENGINE_LEGAL_PLANE
#: Every encoding the batched engine plays, version: planes (``game.encoding``
#: picks one). Each is the one before it with planes added after its own, so
#: a network of an earlier version reads the first planes of a later one's
#: rows. Version 2 adds two planes of the pieces each player has laid, from
#: ``HAND_PLANE`` on, ``HAND_PLANE_BITS`` in the first cells of each, on
#: sides of ``HAND_MIN_DIM`` or more.
ENCODINGS: dict[int, int] = dict(_core.ENGINE_ENCODINGS)
HAND_PLANE: int = _core.ENGINE_HAND_PLANE
HAND_PLANE_BITS: int = _core.ENGINE_HAND_PLANE_BITS
HAND_MIN_DIM: int = _core.ENGINE_HAND_MIN_DIM
#: Planes of a position as the module sends it, what the exchange server
#: decodes: the module's encoding, which never changes.
MODULE_CHANNELS: int = _core.CHANNELS
#: Games against a baseline network are always played on this side, whatever
#: the configuration says.
BASELINE_DIM = 20
#: Score bonuses of the rules: for laying all 21 pieces, and on top of that
#: when the last piece laid was the single square.
ALL_PIECES_BONUS = 15
MONOMINO_LAST_BONUS = 5

#: The module keeps counts as unsigned 32-bit integers.
U32_MAX = 2**32 - 1
#: The most simulations per move accepted. A 20 x 20 game has up to
#: 4 x 89 = 356 moves, so 10,000 simulations a move are up to 3.6 million
#: network evaluations for one game: an hour or more of one worker at the
#: rates measured here. Far larger values (the module would take up to
#: 2**32 - 1) give games that never finish within any run, and the search
#: tree of one move grows with the count.
MAX_SIMS = 10_000


#: The largest and the smallest positive 32-bit float.
F32_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]
F32_TRUE_MIN = struct.unpack("<f", b"\x01\x00\x00\x00")[0]


def as_f32(value: float) -> float:
    """``value`` rounded to the nearest 32-bit float, as the engines hold it;
    infinity (of its sign) when it overflows."""
    try:
        return struct.unpack("f", struct.pack("f", value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


class ConfigError(ValueError):
    """An option value that no game could be played with."""


@dataclass(frozen=True)
class Option:
    """How a field is shown and checked: its command-line option, help text
    and range. ``low``/``high`` are inclusive unless ``positive`` (then any
    number above zero, however small, is accepted). ``f32`` is the inclusive
    range the value must keep once narrowed to the 32-bit float the engines
    compute with."""

    flag: str
    help: str
    kind: type
    low: float | None = None
    high: float | None = None
    positive: bool = False
    choices: tuple[int, ...] | None = None
    f32: tuple[float, float] | None = None

    def describe(self) -> str:
        """The accepted values, as the help text and the errors say them."""
        if self.kind is bool:
            return "true or false"
        if self.choices is not None:
            return " or ".join(map(str, self.choices))
        if self.f32 is not None:
            return f"a number from {self.f32[0]:g} to {self.f32[1]:g} (as a 32-bit float)"
        if self.positive:
            return "a number above 0"
        if self.kind is int:
            return f"a whole number from {self.low:,} to {self.high:,}"
        return f"a number from {self.low:g} to {self.high:g}"

    def problem(self, value: Any) -> str | None:
        """None when ``value`` is allowed, else what is wrong with it."""
        if self.kind is bool:
            return None if isinstance(value, bool) else f"must be {self.describe()}, got {value!r}"
        if self.kind is int:
            if isinstance(value, bool) or not isinstance(value, int):
                return f"must be {self.describe()}, got {value!r}"
        elif isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            return f"must be {self.describe()}, got {value!r}"
        if self.choices is not None:
            ok = value in self.choices
        elif self.positive:
            ok = value > 0
        else:
            ok = (self.low is None or value >= self.low) and (self.high is None or value <= self.high)
        if ok and self.f32 is not None:
            low, high = self.f32
            ok = as_f32(low) <= as_f32(value) <= as_f32(high)
        return None if ok else f"must be {self.describe()}, got {value!r}"


def _field(default: Any, flag: str, help: str, kind: type, engine_only: bool = False, **limits: Any) -> Any:
    return dataclasses.field(default=default, metadata={"option": Option(flag, help, kind, **limits), "engine_only": engine_only})


@dataclass(frozen=True)
class GameConfig:
    """The attributes the module reads, in the order it converts them, then
    those only the batched engine reads."""

    dim: int = _field(20, "--dim", "board side", int, low=MIN_DIM, high=MAX_DIM)
    reps: int = _field(1, "--reps", "request layout (1 channel-first, 2 channel-last)", int, choices=(1, 2))
    sims_per_move: int = _field(100, "--sims", "simulations per move", int, low=1, high=MAX_SIMS)
    sample_moves: int = _field(30, "--sample-moves", "opening moves sampled from the visit counts", int, low=0, high=U32_MAX)
    # The search holds these two as 32-bit floats and computes
    # sqrt(N) * (c_init + ln((c_base + N + 1) / c_base)) for visit counts N
    # up to 2**32 - 1. c_base from 1e-28 keeps the quotient finite (a tinier
    # or subnormal c_base overflows it), c_init up to 1e33 keeps the product
    # finite; either overflowing fails every game at its first move.
    c_base: float = _field(19652.0, "--c-base", "PUCT c_base", float, positive=True, f32=(1e-28, F32_MAX))
    c_init: float = _field(1.25, "--c-init", "PUCT c_init", float, positive=True, f32=(F32_TRUE_MIN, 1e33))
    dirichlet_alpha: float = _field(0.3, "--dirichlet-alpha", "root noise concentration", float, positive=True)
    exploration_fraction: float = _field(0.25, "--exploration-fraction", "weight of the root noise", float, low=0.0, high=1.0)
    # Off by default so that the batched engine plays the module's games;
    # the training loop turns it on (vantri.train.settings).
    forced_moves: bool = _field(
        False, "--forced-moves", "play a position with a single legal tile at once, without search, recorded as forced (the batched engine only)",
        bool, engine_only=True,
    )
    # Playout caps, off by default (a share of 1 draws no coin, so the games
    # are those without them); vantri.train.settings turns them on for
    # self-play. A capped search plays the game on quickly: its move still
    # counts for the value targets, but its few visits make no policy target.
    full_search_share: float = _field(
        1.0, "--full-search-share",
        "share of the searched moves that get all the simulations and are policy targets, the others a capped search and no policy target (1: no caps; the batched engine only)",
        float, engine_only=True, low=0.0, high=1.0, f32=(0.0, 1.0),
    )
    capped_sims_share: float = _field(
        1 / 6, "--capped-sims-share",
        "simulations of a capped search, as a share of sims_per_move (to the nearest whole number, at least 1; the batched engine only)",
        float, engine_only=True, positive=True, f32=(F32_TRUE_MIN, 1.0),
    )
    capped_noise: bool = _field(
        False, "--capped-noise", "root noise in capped searches too (the batched engine only)", bool, engine_only=True,
    )
    # Gumbel root search (search/src/gumbel.h), off by default: sequential
    # halving over gumbel_m tiles drawn by Gumbel-top-k, the move's policy
    # the improved policy softmax(log prior + sigma(completed Q)). The
    # completed Q are min-max rescaled to [0, 1] before sigma scales them, so
    # gumbel_c_scale means what it means for any value range, the win shares
    # here included: 0.1 as in the paper's reference implementation.
    gumbel: bool = _field(
        False, "--gumbel",
        "Gumbel root search in place of PUCT at the root: sequential halving over Gumbel-drawn tiles, the improved policy as the policy target, no root noise; sample_moves then counts the opening moves whose search takes the Gumbel draw even where it would not (arena games, capped searches) (the batched engine only)",
        bool, engine_only=True,
    )
    gumbel_m: int = _field(
        16, "--gumbel-m", "tiles a full Gumbel search considers (at most the legal tiles and the simulations; the batched engine only)",
        int, engine_only=True, low=1, high=U32_MAX,
    )
    gumbel_capped_m: int = _field(
        4, "--gumbel-capped-m", "tiles a capped Gumbel search considers (the batched engine only)",
        int, engine_only=True, low=1, high=U32_MAX,
    )
    gumbel_c_visit: float = _field(
        50.0, "--gumbel-c-visit", "sigma's visit offset: sigma(q) = (c_visit + most visits) * c_scale * q (the batched engine only)",
        float, engine_only=True, low=0.0, high=1e9,
    )
    gumbel_c_scale: float = _field(
        0.1, "--gumbel-c-scale", "sigma's scale of the min-max rescaled completed Q (the batched engine only)",
        float, engine_only=True, low=0.0, high=1e9,
    )
    # PUCT at the root, each off by default (today's games).
    root_first_visit: bool = _field(
        False, "--root-first-visit",
        "a fresh root's own evaluation counts as its first visit, so that its first simulation goes to the tile of greatest prior (the batched engine only)",
        bool, engine_only=True,
    )
    random_ties: bool = _field(
        False, "--random-ties",
        "ties of the root's selection and of the most visited tile are broken at random, not to the greatest tile (the batched engine only)",
        bool, engine_only=True,
    )
    dirichlet_total: float = _field(
        0.0, "--dirichlet-total",
        "root noise concentration as a total over the root's tiles, dirichlet_total / tiles each (0: dirichlet_alpha for every position; the batched engine only)",
        float, engine_only=True, low=0.0, high=1e9,
    )
    # The input the networks get: 1, the module's planes, by default, so
    # that the batched engine plays the module's games.
    encoding: int = _field(
        ENCODING_VERSION, "--encoding",
        f"the networks' input encoding: 1 the board and the legal tiles, 2 also the pieces each player has laid (sides from {HAND_MIN_DIM}; the batched engine only)",
        int, engine_only=True, choices=tuple(ENCODINGS),
    )
    # On by default: a network's reply is a function of its row, so the
    # games are the module's either way, and about half the rows a game asks
    # for repeat one of its last few dozen (search/src/eval_cache.h).
    eval_cache: int = _field(
        64, "--eval-cache",
        "network replies each game keeps, to answer a position it asks for again without the network: the same games, fewer evaluations (0: none; the batched engine only)",
        int, engine_only=True, low=0, high=_engine.MAX_EVAL_CACHE,
    )

    @classmethod
    def options(cls) -> Iterator[tuple[str, Option]]:
        """(field name, option) of every field, in declaration order."""
        for f in dataclasses.fields(cls):
            yield f.name, f.metadata["option"]

    @classmethod
    def option(cls, name: str) -> Option:
        return dict(cls.options())[name]

    @classmethod
    def field_names(cls) -> tuple[str, ...]:
        """The attributes the module reads, in its order."""
        return tuple(f.name for f in dataclasses.fields(cls) if not f.metadata["engine_only"])

    @classmethod
    def engine_field_names(cls) -> tuple[str, ...]:
        """The attributes only the batched engine reads."""
        return tuple(f.name for f in dataclasses.fields(cls) if f.metadata["engine_only"])

    def validate(self) -> GameConfig:
        """Returns self, or raises ConfigError naming the first bad field,
        its option and its range."""
        for name, option in self.options():
            problem = option.problem(getattr(self, name))
            if problem is not None:
                raise ConfigError(f"{name} ({option.flag}, {option.help}) {problem}")
        if self.encoding > 1 and self.dim < HAND_MIN_DIM:
            raise ConfigError(f"encoding (--encoding) {self.encoding} needs a board side of at least {HAND_MIN_DIM}, not {self.dim}")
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
