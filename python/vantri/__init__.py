"""Tools around the vantri_self_play extension: the game rules, inference
serving, self-play pipeline, training records and evaluation."""

from vantri._core import MAX_DIM, MIN_DIM, Game, replay
from vantri.batch import ArenaBatch, SelfPlayBatch

__all__ = ["MAX_DIM", "MIN_DIM", "ArenaBatch", "Game", "SelfPlayBatch", "replay"]
__version__ = "0.1.0"
