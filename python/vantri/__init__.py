"""Tools around the vantri_self_play extension: the game rules, inference
serving, self-play pipeline, training records and evaluation."""

from vantri._core import MAX_DIM, MIN_DIM, Game, replay

__all__ = ["MAX_DIM", "MIN_DIM", "ArenaBatch", "Game", "SelfPlayBatch", "replay"]
__version__ = "0.1.0"


def __getattr__(name: str) -> object:
    # The batched engine needs numpy; `import vantri` alone does not.
    if name in ("SelfPlayBatch", "ArenaBatch"):
        from vantri.engine import batch

        return getattr(batch, name)
    raise AttributeError(f"module 'vantri' has no attribute {name!r}")
