"""Self-play data generation and evaluation games for the network.

Each function plays one whole game on the calling thread, holding the
interpreter lock except inside the ``recv`` of the pipe. Unrecoverable errors
(broken invariants, an invalid configuration, an index out of range) leave a
call as ``UnrecoverableError``, a direct subclass of ``BaseException`` that the
module creates on first use; it is not a module attribute.
"""

from typing import Any, Protocol, Sequence, SupportsFloat, SupportsIndex

__all__ = ["play_training_game", "play_test_game", "play_test_against_random"]

class _Config(Protocol):
    """Any object with these attributes (a namespace, a dataclass, ...; not a dict)."""

    dim: SupportsIndex  # board side, 4 to 20
    reps: SupportsIndex  # 1: channel-first input planes, 2: channel-last
    sims_per_move: SupportsIndex
    sample_moves: SupportsIndex  # moves 1 .. sample_moves - 1 are sampled by visit count
    c_base: SupportsFloat
    c_init: SupportsFloat
    dirichlet_alpha: SupportsFloat
    exploration_fraction: SupportsFloat

class _Queue(Protocol):
    def put(self, obj: Any, /) -> Any: ...

class _Pipe(Protocol):
    # Returns (policy_logits, value_logits): dim*dim numbers indexed by tile,
    # and one number per player relative to the player to move.
    def recv(self) -> Sequence[Sequence[SupportsFloat]]: ...

# An inference request is (id, state), state the position as nested lists of
# bool: [5][dim][dim] for reps 1, [dim][dim][5] for reps 2.

def play_training_game(
    id: SupportsIndex, config: _Config, result_queue: _Queue, inference_queue: _Queue, pipe: _Pipe
) -> int:
    """Works with Pytorch model to generate self-play data"""

def play_test_game(
    id: SupportsIndex,
    config: _Config,
    result_queue: Any,
    model_queue: _Queue,
    baseline_queue: _Queue,
    pipe: _Pipe,
) -> float: ...
def play_test_against_random(
    id: SupportsIndex, config: _Config, result_queue: _Queue, inference_queue: _Queue, pipe: _Pipe
) -> int: ...
