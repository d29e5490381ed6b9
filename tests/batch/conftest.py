"""The batched engine's tests reuse the module tests' fakes, to play the same
games through both."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "module"))
