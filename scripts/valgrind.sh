#!/usr/bin/env bash
# Plays short games of every kind under valgrind's memcheck and fails on any
# memory error or any definite leak. The extensions are built with debug
# information and left unstripped, so that a report names our functions and
# lines.
#
# Every Python object goes through malloc (PYTHONMALLOC=malloc), so that an
# object the extensions leak or misuse is a block memcheck can see. The
# process then ends with os._exit, without the interpreter's finalization: a
# release build of CPython does not free everything at exit by design (since
# 3.12 it drops its table of interned, immortal strings without freeing
# them), and memcheck would count all of that as definitely lost. Without
# finalization the interpreter's memory stays reachable from its own state,
# so a block reported as definitely lost is one that nothing points to while
# everything is still alive: a leak of the code that ran. No suppression file
# is needed.
#
#   bash scripts/valgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_system_packages
if ! command -v valgrind >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "need valgrind (apt-get install valgrind)" >&2
    exit 1
  fi
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q valgrind
fi

py=$(find_python 12) || { echo "no Python 3.12 or later found" >&2; exit 1; }
# The environment of the test command's second run, with its build settings
# (warnings as errors there too): after it, everything is already compiled
# and installed.
export VANTRI_WERROR=ON
install_project .venv-newest "$py" "[test]" "${NEWEST_BUILD[@]}"

# The games: a training game with search on every seat, a game against
# random players and one against a baseline, with an instant network in the
# same process; then the failure paths (a reply that does not convert, a
# failing final put, an unrecoverable error) that release everything early.
read -r -d '' games <<'EOF' || true
import vantri
import vantri_self_play as vsp
from vantri.config import GameConfig

dim = 7
config = GameConfig(dim=dim, sims_per_move=16, sample_moves=4)

class Net:
    def __init__(self, reply):
        self.reply = reply
    def put(self, request):
        pass
    def recv(self):
        return self.reply

class Results:
    def __init__(self, fail=False):
        self.items, self.fail = [], fail
    def put(self, item):
        if self.fail:
            raise RuntimeError("result queue closed")
        self.items.append(item)

good = Net(([0.0] * 400, [0.0] * 4))
results = Results()
assert vsp.play_training_game(1, config, results, good, good) == 0
moves, policies, payoff = results.items[0][1]
assert vantri.Game.from_moves(moves, dim).is_terminal()
assert vsp.play_test_against_random(2, config, results, good, good) == 0
assert isinstance(vsp.play_test_game(3, config, None, good, good, good), float)

assert vsp.play_training_game(4, config, results, good, Net(("no", "reply"))) == 1
assert vsp.play_training_game(5, config, Results(fail=True), good, good) == 1
try:
    vsp.play_training_game(6, config.replace(reps=3), results, good, good)
except BaseException as exc:
    assert type(exc).__name__ == "UnrecoverableError"
else:
    raise AssertionError("reps 3 was accepted")

# The batched engine, driven without numpy: two search threads, one step of
# non-finite replies that fails the three games under way, a fourth game to
# its end; then arena games with a tree per seat.
import array
from vantri import _engine
cells = dim * dim
policy, values = array.array("f", [0.0] * (3 * cells)), array.array("f", [0.0] * 12)
nan = array.array("f", [float("nan")] * 12)
engine = _engine.Engine(config, 3, 4, 2, 7)
first = True
while not engine.done:
    n = engine.rows
    bytes(memoryview(engine))
    engine.evaluate(policy[: n * cells], (nan if first else values)[: n * 4])
    first = False
assert len(engine.finished()) == 1 and len(engine.failed()) == 3
arena = _engine.Engine(config.replace(sims_per_move=8), 2, 2, 2, 8, bytes([0, 1, 1, 1, 1, 0, 0, 0]))
while not arena.done:
    n = arena.rows
    assert len(arena.row_networks()) == n
    arena.evaluate(policy[: n * cells], values[: n * 4])
assert len(arena.finished()) == 2
print("games done", flush=True)
import os
os._exit(0)  # see the top of this script
EOF

echo "== memcheck: training, evaluation and failing games (dim 7, 16 simulations per move)"
PYTHONMALLOC=malloc valgrind --tool=memcheck --quiet --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite --errors-for-leak-kinds=definite --num-callers=40 \
  .venv-newest/bin/python -c "$games"
