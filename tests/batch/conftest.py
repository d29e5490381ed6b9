"""The batched engine's tests reuse the module tests' fakes (to play the same
games through both) and the pipeline tests' process helpers and networks."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "module"))
sys.path.insert(0, str(HERE.parent / "pipeline"))
