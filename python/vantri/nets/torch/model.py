"""The PyTorch network architectures, and the registry that names them.
Importing this module needs torch (``pip install .[torch]``).

An architecture is one registered class: it declares ``SIZES``, the names of
its constructor's size arguments (whole numbers), keeps each as an attribute
of the same name, and is registered with ``@register``. A checkpoint records
the registered name and the sizes (``architecture_of``) and is rebuilt from
them (``build_model``), so adding an architecture touches no checkpoint code.

``PolicyValueNet`` is a small residual tower over the input planes. Both
heads are independent of the board side (a 1x1 convolution per cell for the
policy, global pooling for the value), so one set of weights plays on any
side, which matters because games against a baseline are always played on
side 20. ``PolicyValueScoreNet`` adds a head for the final scores, which
only training reads (see there). ``losses`` are what the heads train on.
"""

from __future__ import annotations

from typing import Any, Callable, Mapping, TypeVar

import torch
from torch import nn
from torch.nn import functional as F

from vantri.config import CHANNELS, HAND_PLANE, HAND_PLANE_BITS, LEGAL_PLANE
from vantri.errors import NetworkError

#: The architectures a checkpoint may name, by the name it records.
ARCHITECTURES: dict[str, type[nn.Module]] = {}

#: The largest size a checkpoint may ask for: a damaged or hostile header
#: must not make us allocate a tower of millions of channels.
MAX_SIZE = 4096

M = TypeVar("M", bound=type[nn.Module])


def register(name: str | None = None) -> Callable[[M], M]:
    """Class decorator: registers an architecture under ``name`` (its class
    name by default). The class must declare ``SIZES``, a tuple of its
    constructor's size arguments. A name is registered once; registering
    another class under it raises ValueError."""

    def add(cls: M) -> M:
        key = name or cls.__name__
        sizes = getattr(cls, "SIZES", None)
        if not isinstance(sizes, tuple) or not all(isinstance(k, str) and k.isidentifier() and k != "class" for k in sizes):
            raise ValueError(f"architecture {key} must declare SIZES, a tuple of its constructor's size arguments")
        held = ARCHITECTURES.get(key)
        if held is not None and held is not cls:
            raise ValueError(f"architecture name {key!r} is already registered for {held.__module__}.{held.__qualname__}")
        ARCHITECTURES[key] = cls
        return cls

    return add


def architecture_of(model: nn.Module) -> dict[str, Any]:
    """What a checkpoint records of ``model``: {"class": its registered name,
    then each of its sizes}. ValueError for a model of no registered
    architecture."""
    for key, cls in ARCHITECTURES.items():
        if type(model) is cls:
            return {"class": key, **{k: getattr(model, k) for k in cls.SIZES}}  # type: ignore[attr-defined]
    raise ValueError(f"{type(model).__name__} is not a registered network architecture (see vantri.nets.torch.model.register)")


def describe(arch: Mapping[str, Any]) -> str:
    """An architecture as a checkpoint records it, in words:
    "PolicyValueNet (channels 32, blocks 3)"."""
    sizes = ", ".join(f"{k} {v}" for k, v in arch.items() if k != "class")
    return f"{arch.get('class')} ({sizes})"


def build_model(architecture: str, sizes: Mapping[str, Any]) -> nn.Module:
    """A fresh model of the registered ``architecture`` with ``sizes`` (its
    class's SIZES exactly, each a whole number from 1 to MAX_SIZE). Raises
    NetworkError saying what is wrong."""
    cls = ARCHITECTURES.get(architecture) if isinstance(architecture, str) else None
    if cls is None:
        raise NetworkError(f"unknown network architecture {architecture!r}; this build knows {', '.join(ARCHITECTURES)}")
    wanted = cls.SIZES  # type: ignore[attr-defined]
    given = dict(sizes)
    if set(given) != set(wanted) or not all(_whole(v) for v in given.values()):
        raise NetworkError(
            f"architecture {describe({'class': architecture, **given})} needs "
            f"{', '.join(wanted)}, whole numbers from 1 to {MAX_SIZE}"
        )
    return cls(**given)


def model_encoding(model: nn.Module) -> int:
    """The input encoding ``model`` takes (1 unless its class says)."""
    return int(getattr(model, "ENCODING", 1))


def model_from_config(network: Mapping[str, Any], encoding: int = 1) -> nn.Module:
    """A fresh model from a run's ``[network]`` table for the input
    ``encoding`` (the run's game.encoding): its ``architecture`` if it names
    one, else PolicyValueScoreNet when the table asks for a score head
    (``score_head`` above 0) and PolicyValueNet otherwise, with the sizes
    that architecture declares, taken from the table by name (their
    Pooled... twins with ``policy_pool``, their Hand... twins, which read
    the pieces laid and pool the policy, for encoding 2, and the Owned...
    twins of the score nets with ``ownership_head``);
    other keys of the table are left to their own readers."""
    name = network.get("architecture") or ("PolicyValueScoreNet" if network.get("score_head") else "PolicyValueNet")
    if encoding >= 2 and not network.get("architecture"):
        name = "Hand" + name
    elif network.get("policy_pool") and not network.get("architecture"):
        name = "Pooled" + name
    if network.get("ownership_head") and not network.get("architecture"):
        if not network.get("score_head"):
            raise NetworkError("network.ownership_head needs a score head (network.score_head above 0)")
        name = "Owned" + name
    cls = ARCHITECTURES.get(name)
    wanted = cls.SIZES if cls is not None else ()  # type: ignore[attr-defined]
    missing = [k for k in wanted if k not in network]
    if missing:
        raise NetworkError(f"the network table lacks {', '.join(missing)}, which {name} needs")
    model = build_model(name, {k: network[k] for k in wanted})
    if model_encoding(model) != encoding:
        raise NetworkError(f"{name} takes input encoding {model_encoding(model)}, not the games' {encoding}")
    return model


def _whole(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and 1 <= v <= MAX_SIZE


# --- architectures ------------------------------------------------------------


class ResidualBlock(nn.Module):
    def __init__(self, channels: int) -> None:
        super().__init__()
        self.conv1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(channels)
        self.conv2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(channels)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = F.relu(self.bn1(self.conv1(x)))
        y = self.bn2(self.conv2(y))
        return F.relu(x + y)


@register()
class PolicyValueNet(nn.Module):
    """Planes (batch, CHANNELS, dim, dim) as float -> (policy logits (batch, dim²),
    value logits (batch, 4), relative to the player to move)."""

    SIZES = ("channels", "blocks")
    #: Inputs the heads read beside the trunk's pooling (see _Hand).
    EXTRA_FEATURES = 0

    def __init__(self, channels: int = 32, blocks: int = 3) -> None:
        super().__init__()
        self.channels = channels
        self.blocks = blocks
        self.stem = nn.Sequential(nn.Conv2d(CHANNELS, channels, 3, padding=1, bias=False), nn.BatchNorm2d(channels), nn.ReLU())
        self.tower = nn.Sequential(*[ResidualBlock(channels) for _ in range(blocks)])
        self.policy_head = nn.Sequential(
            nn.Conv2d(channels, 8, 1, bias=False), nn.BatchNorm2d(8), nn.ReLU(), nn.Conv2d(8, 1, 1)
        )
        self.value_head = nn.Sequential(nn.Linear(self.pooled_width(), 64), nn.ReLU(), nn.Linear(64, 4))

    def pooled_width(self) -> int:
        """Features of the pooling the heads read (``trunk``'s second)."""
        return 2 * self.channels + self.EXTRA_FEATURES

    def trunk(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """The tower's output (batch, channels, dim, dim) and its pooling
        over the board (batch, 2 * channels: the mean, then the maximum),
        what the heads read."""
        h = self.tower(self.stem(x))
        return h, torch.cat([h.mean(dim=(2, 3)), h.amax(dim=(2, 3))], dim=1)

    def policy_logits(self, h: torch.Tensor, pooled: torch.Tensor) -> torch.Tensor:
        """The policy head: one logit per cell, from that cell's features."""
        return self.policy_head(h).flatten(1)

    def forward(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        h, pooled = self.trunk(x)
        return self.policy_logits(h, pooled), self.value_head(pooled)


@register()
class PolicyValueScoreNet(PolicyValueNet):
    """PolicyValueNet with a third head, for training only: the final score
    of each player (batch, 4), in the value head's seat order, read from
    the same pooling through ``score_head`` hidden units.

    Guessing the scores asks more of the trunk than guessing who wins (by
    how much, for every seat, in every game, not only a winner), which
    gives it a denser signal to learn from. The games never need the
    scores: ``forward`` is PolicyValueNet's, (policy, value), so what plays
    (the engines, the ONNX export, every network path) runs the same
    computation as PolicyValueNet's on the same trunk and never runs this
    head; ``with_score`` gives all three for the training steps."""

    SIZES = ("channels", "blocks", "score_head")

    def __init__(self, channels: int = 32, blocks: int = 3, score_head: int = 64) -> None:
        super().__init__(channels, blocks)
        self.score_head = score_head
        self.score_layers = nn.Sequential(nn.Linear(self.pooled_width(), score_head), nn.ReLU(), nn.Linear(score_head, 4))

    def with_score(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
        h, pooled = self.trunk(x)
        return self.policy_logits(h, pooled), self.value_head(pooled), self.score_layers(pooled)


class _PooledPolicy:
    """The policy head's hidden channels biased by the board's pooled
    features (a linear map of the trunk's mean and maximum over the board),
    as KataGo's global pooling bias does: a 1x1 head sees only its own cell,
    and whether a cell is worth playing depends on what stands elsewhere
    (which pieces are left, who leads). Still independent of the side."""

    policy_head: nn.Sequential
    pooled_width: Callable[[], int]

    def _add_policy_pool(self, channels: int) -> None:
        self.policy_pool = nn.Linear(self.pooled_width(), self.policy_head[0].out_channels)

    def policy_logits(self, h: torch.Tensor, pooled: torch.Tensor) -> torch.Tensor:
        conv, norm, _, out = self.policy_head
        hidden = norm(conv(h)) + self.policy_pool(pooled)[:, :, None, None]
        return out(F.relu(hidden)).flatten(1)


@register()
class PooledPolicyValueNet(_PooledPolicy, PolicyValueNet):
    """PolicyValueNet whose policy head also sees the pooled board."""

    SIZES = ("channels", "blocks")

    def __init__(self, channels: int = 32, blocks: int = 3) -> None:
        PolicyValueNet.__init__(self, channels, blocks)
        self._add_policy_pool(channels)


@register()
class PooledPolicyValueScoreNet(_PooledPolicy, PolicyValueScoreNet):
    """PolicyValueScoreNet whose policy head also sees the pooled board."""

    SIZES = ("channels", "blocks", "score_head")

    def __init__(self, channels: int = 32, blocks: int = 3, score_head: int = 64) -> None:
        PolicyValueScoreNet.__init__(self, channels, blocks, score_head)
        self._add_policy_pool(channels)


class _Ownership:
    """A fourth head, for training only: who holds each cell when the game
    ends (batch, 5, dim²): the player to move and the three after it, in
    the value head's seat order, or nobody (the fifth class), from each
    cell's features biased by the pooled board through ``ownership_head``
    hidden channels, as KataGo's ownership head does.

    A game's outcome is one label for its ~290 positions on side 20, and
    the value head learns it from a replay window of about a thousand
    games. The final board is hundreds of labels per position, each saying
    where the game went from here, and what the trunk must learn to tell
    them is much of what the value needs. Like the score head it is never
    played: ``forward`` stays PolicyValueNet's."""

    channels: int

    def _add_ownership(self, ownership_head: int) -> None:
        self.ownership_head = ownership_head
        self.ownership_cells = nn.Sequential(nn.Conv2d(self.channels, ownership_head, 1, bias=False), nn.BatchNorm2d(ownership_head))
        self.ownership_pool = nn.Linear(self.pooled_width(), ownership_head)  # type: ignore[attr-defined]
        self.ownership_out = nn.Conv2d(ownership_head, 5, 1)

    def with_ownership(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]:
        """(policy, value, score, ownership logits (batch, 5, dim²))."""
        h, pooled = self.trunk(x)  # type: ignore[attr-defined]
        hidden = F.relu(self.ownership_cells(h) + self.ownership_pool(pooled)[:, :, None, None])
        owner = self.ownership_out(hidden).flatten(2)
        return self.policy_logits(h, pooled), self.value_head(pooled), self.score_layers(pooled), owner  # type: ignore[attr-defined]


@register()
class OwnedPolicyValueScoreNet(_Ownership, PolicyValueScoreNet):
    """PolicyValueScoreNet with the ownership head."""

    SIZES = ("channels", "blocks", "score_head", "ownership_head")

    def __init__(self, channels: int = 32, blocks: int = 3, score_head: int = 64, ownership_head: int = 16) -> None:
        PolicyValueScoreNet.__init__(self, channels, blocks, score_head)
        self._add_ownership(ownership_head)


@register()
class OwnedPooledPolicyValueScoreNet(_Ownership, PooledPolicyValueScoreNet):
    """PooledPolicyValueScoreNet with the ownership head."""

    SIZES = ("channels", "blocks", "score_head", "ownership_head")

    def __init__(self, channels: int = 32, blocks: int = 3, score_head: int = 64, ownership_head: int = 16) -> None:
        PooledPolicyValueScoreNet.__init__(self, channels, blocks, score_head)
        self._add_ownership(ownership_head)


#: The pieces laid, as encoding 2's hand planes hold them: HAND_PLANE_BITS
#: on each of two planes, 21 kinds for each of the four seats from the
#: player to move.
HAND_BITS = 2 * HAND_PLANE_BITS


class _Hand:
    """Input encoding 2: the heads also read which pieces each player has
    laid (84 bits, in the value head's seat order) beside the trunk's
    pooling, and the tower reads the board's planes alone. Which pieces a
    player still holds decides much of who wins and where a piece fits,
    and it is a function of the whole board that a small tower would
    otherwise have to work out from the cells. The policy is always pooled
    (``_PooledPolicy``), so that it sees the hands too. Still independent of
    the side, from the encoding's smallest side up."""

    ENCODING = 2
    EXTRA_FEATURES = HAND_BITS
    stem: nn.Module
    tower: nn.Module

    def trunk(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        h = self.tower(self.stem(x[:, :HAND_PLANE]))
        hand = x[:, HAND_PLANE:HAND_PLANE + 2].flatten(2)[:, :, :HAND_PLANE_BITS].flatten(1)
        return h, torch.cat([h.mean(dim=(2, 3)), h.amax(dim=(2, 3)), hand], dim=1)


@register()
class HandPolicyValueNet(_Hand, PooledPolicyValueNet):
    """PooledPolicyValueNet reading the pieces laid (input encoding 2)."""

    SIZES = ("channels", "blocks")


@register()
class HandPolicyValueScoreNet(_Hand, PooledPolicyValueScoreNet):
    """PooledPolicyValueScoreNet reading the pieces laid (input encoding 2)."""

    SIZES = ("channels", "blocks", "score_head")


@register()
class OwnedHandPolicyValueScoreNet(_Hand, OwnedPooledPolicyValueScoreNet):
    """OwnedPooledPolicyValueScoreNet reading the pieces laid (input encoding 2)."""

    SIZES = ("channels", "blocks", "score_head", "ownership_head")


# The training loop imported these from here before checkpoints and training
# steps had modules of their own; they are found in their new homes on first
# use (importing them here would make a circle: checkpoint.py builds on this
# module).
_MOVED = {
    "CHECKPOINT_KIND": "vantri.nets.torch.checkpoint",
    "checkpoint_bytes": "vantri.nets.torch.checkpoint",
}


def __getattr__(name: str) -> Any:
    home = _MOVED.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    return getattr(importlib.import_module(home), name)


# --- the losses the heads train on (the training loop's and the library's) ------


def losses(model: Any, x: Any, pi: Any, z: Any, forced: Any = None, score: Any = None, legal_only: bool = False,
           ownership: Any = None) -> tuple[Any, ...]:  # fmt: skip
    """Policy cross-entropy against the visit shares and value cross-entropy
    against the four seats' win shares, the value logits softmaxed over the
    seats (ordered from the player to move, as the search reads them). The
    value loss is averaged over the batch; the policy loss over the
    positions that are not ``forced`` (bool per row; None: none is), since
    a forced move's policy is no search's choice, nor is a capped search's
    a target worth learning (the window marks both; 0 when every row is).

    With ``score``, the final scores' targets (batch, 4) in the value's
    seat order (``vantri.train.window.score_targets``), a third loss: the
    mean squared error of the model's score head (``with_score``) over
    every position and seat, returned after the other two.

    ``legal_only`` takes the policy's softmax over the legal cells alone
    (the last input plane), as the search reads the logits: the loss then
    spends nothing on pushing down cells no search can ever choose.

    With ``ownership``, each cell's holder at the game's end (batch, dim²)
    integers, 0-3 the player to move and the three after it, 4 nobody
    (``vantri.train.window.ownership_targets``): a fourth loss, the
    cross-entropy of the model's ownership head (``with_ownership``)
    averaged over cells and positions, returned fourth, after the score's
    (None there without ``score``)."""
    owner = None
    if ownership is not None:
        policy, value, predicted, owner = model.with_ownership(x)
    elif score is None:
        policy, value = model(x)
    else:
        policy, value, predicted = model.with_score(x)
    if legal_only:
        policy = legal_logits(policy, x)
    lv = -(z * F.log_softmax(value, dim=1)).sum(1).mean()
    if forced is None:
        lp = -(pi * F.log_softmax(policy, dim=1)).sum(1).mean()
    else:
        searched = ~forced.bool()
        # The targets of forced rows are masked out before the product, not
        # the products after it: whatever such a target holds then reaches
        # neither the loss nor its gradient.
        target = pi.where(searched[:, None], pi.new_zeros(()))
        lp = -(target * F.log_softmax(policy, dim=1)).sum() / searched.sum().clamp(min=1)
    ls = None if score is None else F.mse_loss(predicted, score)
    if owner is not None:
        return lp, lv, ls, F.cross_entropy(owner, ownership.long())
    return (lp, lv) if ls is None else (lp, lv, ls)


def legal_logits(policy: Any, x: Any) -> Any:
    """The policy logits with every cell that is not legal (0 in the input's
    plane of the legal cells, which every encoding has at LEGAL_PLANE: a
    later encoding's planes come after it) pushed far below the others:
    finite, so that a zero target there adds exactly nothing, not NaN."""
    legal = x[:, LEGAL_PLANE].reshape(policy.shape) > 0
    return policy.masked_fill(~legal, -1e4)
