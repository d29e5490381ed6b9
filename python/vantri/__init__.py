"""Tools around the vantri_self_play extension: the game rules, inference
serving, self-play pipeline, training records and evaluation."""

from vantri._core import Game, replay

__all__ = ["Game", "replay"]
__version__ = "0.1.0"
