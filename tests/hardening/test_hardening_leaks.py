"""Reference and memory leaks: every module function and every entry point of
the rules API, called thousands of times on its success path and on each of
its error paths, leaves the number of live objects, the interpreter's
allocated blocks and the C heap where they were, and the reference counts of
every object it was handed unchanged. When something grows, the failure names
the places that allocated what stayed (from tracemalloc, which is left off
otherwise: it doubles the cost of every allocation)."""

import copy
import ctypes
import ctypes.util
import gc
import math
import pickle
import sys
import tracemalloc

import numpy as np
import pytest

import vantri
import vantri.config
from vantri.engine.batch import Start
import vantri_self_play as vsp
from hardening import UNDER_SANITIZER, Pipe, UnrecoverableError, make_config, silenced_fds, zero_reply

# Calls per round of a scenario (two rounds after a warm-up). Under the
# sanitizers the point is to walk every path with ASan watching, not to
# count: a tenth of the calls there, and no allocated blocks (there is no
# pymalloc) nor C heap (the sanitizer's allocator stands in for it) to count.
CALLS = 100 if UNDER_SANITIZER else 1000


def _heap_in_use():
    """Bytes in use on the C heap (glibc), which is where the module's own
    allocations live (search trees, games, vectors); None without glibc or
    when a sanitizer's allocator stands in for it."""
    if UNDER_SANITIZER:
        return None
    name = ctypes.util.find_library("c")
    libc = ctypes.CDLL(name) if name else None
    if libc is None or not hasattr(libc, "mallinfo2"):
        return None

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(f, ctypes.c_size_t) for f in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                                   "usmblks", "fsmblks", "uordblks", "fordblks",
                                                   "keepcost")]

    libc.mallinfo2.restype = Mallinfo2

    def in_use():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


HEAP = _heap_in_use()


PYMALLOC = sys.getallocatedblocks() > 0  # 0 under PYTHONMALLOC=malloc


def usage():
    gc.collect()
    measures = {"live objects": len(gc.get_objects())}
    if PYMALLOC:
        measures["allocated blocks"] = sys.getallocatedblocks()
    if HEAP:
        measures["heap bytes"] = HEAP()
    return measures


def limits(calls):
    """What counts as noise in one round of `calls` calls. A Python object
    left behind per call is `calls` live objects or allocated blocks; a
    24-byte search node left per call is 32 * calls bytes of heap (with the
    allocator's header). The interpreter's free lists and numpy's buffer
    cache take a few hundred blocks and some kilobytes to fill."""
    return {
        "live objects": max(calls // 20, 32),
        "allocated blocks": max(calls // 5, 32),
        "heap bytes": 8 * calls + 16384,
    }


@pytest.fixture(scope="module", autouse=True)
def frozen():
    """Everything alive before these tests goes to the collector's permanent
    generation, which neither gc.collect() nor gc.get_objects() walks: the
    measures then cost little, in a process that holds every test module."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def allocation_sites(run, calls):
    """Where the memory that one more round of calls leaves behind was
    allocated: the three largest differences, as text."""
    tracemalloc.start(8)
    try:
        for _ in range(max(calls // 10, 10)):
            run()
        gc.collect()
        before = tracemalloc.take_snapshot()
        for _ in range(calls):
            run()
        gc.collect()
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    top = after.compare_to(before, "traceback")[:3]
    return "\n".join(f"{stat}\n" + "\n".join(stat.traceback.format()) for stat in top)


def assert_steady(run, held, calls=CALLS):
    """Runs `run` a short warm-up and then two rounds of `calls` calls, and
    asserts that no measure grew beyond noise in both rounds (a leak grows in
    every round; a cache that is still filling, the interpreter's or numpy's,
    settles), and that every object in `held` has the reference count it had
    before the first call."""
    gc.collect()  # what earlier tests left in cycles goes first
    counts = [sys.getrefcount(o) for o in held]
    rounds = []
    with silenced_fds():
        for _ in range(max(calls // 10, 10)):
            run()
        start = usage()
        for _ in range(2):
            for _ in range(calls):
                run()
            end = usage()
            rounds.append({k: end[k] - start[k] for k in start})
            start = end
    allowed = limits(calls)
    grew = [f"{k}: +{rounds[0][k]}, +{rounds[1][k]} (noise up to {allowed[k]})"
            for k in rounds[0] if all(r[k] > allowed[k] for r in rounds)]
    if grew:
        with silenced_fds():
            sites = allocation_sites(run, calls)
        raise AssertionError(f"growth over {calls} calls per round: " + "; ".join(grew) + "\n" + sites)
    now = [sys.getrefcount(o) for o in held]
    # True and False are shared by every thread of the process (immortal from
    # 3.12 on, counted on 3.11): another thread, a test runner's or a client
    # library's, may hold a few of them at the moment of counting. A leak on
    # our paths loses one at least per call, thousands over the rounds.
    slack = [SHARED_SLACK if any(o is s for s in (True, False)) else 0 for o in held]
    assert all(abs(b - a) <= d for a, b, d in zip(counts, now, slack)), list(zip(counts, now))


#: How far the counts of True and False may move while other threads run.
SHARED_SLACK = 8


# --- the module functions ----------------------------------------------------


class Sink:
    """A queue whose put keeps nothing (a recording queue would itself grow),
    or raises a new `fail` each time."""

    def __init__(self, fail=None):
        self.fail = fail
        self.puts = 0

    def put(self, item):
        self.puts += 1
        if self.fail is not None:
            raise self.fail("put failed")


class Bad:
    """A number whose conversion raises."""

    def __float__(self):
        raise ValueError("no float")

    def __index__(self):
        raise ValueError("no index")


class Interrupting:
    """A number whose conversion is interrupted (Ctrl-C at that moment)."""

    def __index__(self):
        raise KeyboardInterrupt


class Missing:
    """A configuration without sample_moves."""

    def __init__(self):
        self.dim, self.reps, self.sims_per_move = 4, 1, 2


def outcome(expected, func, *args):
    """One call that must end as documented: raising `expected` when it is an
    exception type, else returning an instance of it (a type) or it (a value)."""
    # try/except rather than pytest.raises, whose own bookkeeping fills the
    # interpreter's free lists slowly enough to look like growth.
    if isinstance(expected, type) and issubclass(expected, BaseException):
        def run():
            try:
                func(*args)
            except expected:
                return
            raise AssertionError(f"no {expected.__name__}")
    else:
        def run():
            result = func(*args)
            assert isinstance(result, expected) if isinstance(expected, type) else result == expected
    return run


NAN = float("nan")

# Each case: (name, build(dim) -> (config, inference queue, pipe), kind).
# The kind is an exception type, or what expected_for() turns into each
# function's documented outcome: "ok", "failed" (a game failure, reported
# through the function's failure path), "no prior" (no legal tile gets a
# prior above zero), or a fault that only the search meets. The same objects
# go to every call, so their reference counts are checked after thousands of
# calls.
MODULE_CASES = [
    ("success", lambda d: (make_config(), Sink(), Pipe(zero_reply(d))), "ok"),
    ("config missing attribute", lambda d: (Missing(), Sink(), Pipe(zero_reply(d))), UnrecoverableError),
    ("config negative dim", lambda d: (make_config(dim=-1), Sink(), Pipe(zero_reply(d))), UnrecoverableError),
    ("config c_base str", lambda d: (make_config(c_base="1"), Sink(), Pipe(zero_reply(d))), UnrecoverableError),
    ("config __float__ raises", lambda d: (make_config(exploration_fraction=Bad()), Sink(), Pipe(zero_reply(d))),
     UnrecoverableError),
    ("config __index__ raises", lambda d: (make_config(reps=Bad()), Sink(), Pipe(zero_reply(d))),
     UnrecoverableError),
    ("config read interrupted", lambda d: (make_config(sims_per_move=Interrupting()), Sink(), Pipe(zero_reply(d))),
     KeyboardInterrupt),
    ("reps 3", lambda d: (make_config(reps=3), Sink(), Pipe(zero_reply(d))), UnrecoverableError),
    ("put fails", lambda d: (make_config(), Sink(fail=RuntimeError), Pipe(zero_reply(d))), "failed"),
    ("put interrupted", lambda d: (make_config(), Sink(fail=KeyboardInterrupt), Pipe(zero_reply(d))),
     KeyboardInterrupt),
    ("recv fails", lambda d: (make_config(), Sink(), Pipe(zero_reply(d), answers=0, then=EOFError)), "failed"),
    ("recv exits", lambda d: (make_config(), Sink(), Pipe(zero_reply(d), answers=0, then=SystemExit)),
     SystemExit),
    ("reply a str", lambda d: (make_config(), Sink(), Pipe("ab")), "failed"),
    ("reply too short", lambda d: (make_config(), Sink(), Pipe(([0.0] * d * d,))), "failed"),
    ("policy not a sequence", lambda d: (make_config(), Sink(), Pipe((3, [0.0] * 4))), "failed"),
    ("element does not convert", lambda d: (make_config(), Sink(), Pipe(([0.0] * (d * d - 1) + [Bad()], [0.0] * 4))),
     "failed"),
    ("policy too short", lambda d: (make_config(), Sink(), Pipe(([0.0], [0.0] * 4))), UnrecoverableError),
    ("values empty", lambda d: (make_config(), Sink(), Pipe(([0.0] * d * d, []))), "values empty"),
    # Two simulations: the second is the first to read a backed-up value.
    ("values NaN", lambda d: (make_config(sims_per_move=2), Sink(), Pipe(([0.0] * d * d, [NAN] * 4))),
     "values NaN"),
    ("all priors NaN", lambda d: (make_config(), Sink(), Pipe(([NAN] * d * d, [0.0] * 4))), "no prior"),
    ("c_base 0", lambda d: (make_config(c_base=0), Sink(), Pipe(zero_reply(d))), "search error"),
    ("dirichlet_alpha 0", lambda d: (make_config(dirichlet_alpha=0), Sink(), Pipe(zero_reply(d))), "search error"),
]


def expected_for(func, kind):
    """The documented outcome of one kind of case for one function."""
    training = func is vsp.play_training_game
    if kind == "ok":
        return float if func is vsp.play_test_game else 0
    if kind == "values empty" and func is vsp.play_test_game:
        return UnrecoverableError  # the baseline's seats cannot rotate an empty list
    if kind in ("values empty", "values NaN", "search error"):
        # Only the search reads the values and the search constants; a
        # network move of an evaluation game takes the best prior.
        return UnrecoverableError if training else expected_for(func, "ok")
    if kind == "no prior" and training:
        return UnrecoverableError  # the root keeps no child to choose from
    if kind in ("failed", "no prior"):
        return Exception if func is vsp.play_test_game else 1
    return kind


def module_params():
    for func in (vsp.play_training_game, vsp.play_test_against_random, vsp.play_test_game):
        for name, build, kind in MODULE_CASES:
            # Cases that only the search reads are a whole game's success
            # for play_test_game, which the "success" case already plays.
            if func is vsp.play_test_game and kind in ("values NaN", "search error"):
                continue
            yield pytest.param(func, build, kind, id=f"{name}-{func.__name__}")


@pytest.mark.parametrize(("func", "build", "kind"), list(module_params()))
def test_module_function_paths_do_not_leak(func, build, kind):
    # play_test_game always plays on a 20 x 20 board.
    test_game = func is vsp.play_test_game
    config, inference, pipe = build(20 if test_game else 4)
    result = Sink()
    expected = expected_for(func, kind)
    args = (7, config, result, inference) + ((inference,) if test_game else ()) + (pipe,)
    calls = CALLS
    if test_game and expected is float:
        calls = max(CALLS // 40, 10)  # whole 20 x 20 games: fewer of them
    # The numbers of a configuration are shared constants whose counts other
    # code changes; the objects of our own classes are this case's alone.
    held = [config, inference, pipe, pipe.reply, result]
    held += [v for v in vars(config).values() if type(v).__module__ == __name__]
    # Every request holds thousands of references to True and False, taken
    # in bulk; they are immortal from 3.12 on, counted on 3.11.
    held += [True, False]
    assert_steady(outcome(expected, func, *args), held, calls=calls)


@pytest.mark.parametrize("func", [vsp.play_training_game, vsp.play_test_against_random],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("fail", [RuntimeError, KeyboardInterrupt], ids=["fails", "interrupted"])
def test_failing_result_put_does_not_leak(func, fail):
    config, inference, pipe, result = make_config(), Sink(), Pipe(zero_reply(4)), Sink(fail=fail)
    expected = 1 if fail is RuntimeError else fail
    assert_steady(outcome(expected, func, 3, config, result, inference, pipe),
                  [config, inference, pipe, pipe.reply, result], calls=CALLS // 2)
    assert result.puts > CALLS // 2


ARGUMENT_ERRORS = [
    ("missing argument", lambda f, a: f(*a[:-1]), TypeError),
    ("surplus argument", lambda f, a: f(*a, None), TypeError),
    ("unknown keyword", lambda f, a: f(*a, colour=1), TypeError),
    ("near keyword", lambda f, a: f(*a, configs=1), TypeError),  # with a suggestion on 3.13
    ("duplicate keyword", lambda f, a: f(*a, id=1), TypeError),
    ("id a float", lambda f, a: f(1.5, *a[1:]), TypeError),
    ("id out of range", lambda f, a: f(2**31, *a[1:]), OverflowError),
    ("id __index__ raises", lambda f, a: f(Bad(), *a[1:]), ValueError),
]


@pytest.mark.parametrize("func", [vsp.play_training_game, vsp.play_test_against_random, vsp.play_test_game],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize(("name", "make", "error"), ARGUMENT_ERRORS, ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors_do_not_leak(func, name, make, error):
    config, queue, pipe = make_config(), Sink(), Pipe(zero_reply(4))
    queues = [queue, queue, queue] if func is vsp.play_test_game else [queue, queue]
    args = [1, config, *queues, pipe]

    assert_steady(outcome(error, make, func, args), [config, queue, pipe])
    assert queue.puts == 0


# --- the rules API -----------------------------------------------------------


def _midgame(dim=6, moves=20):
    game = vantri.Game(dim)
    for _ in range(moves):
        game.apply(game.legal_tiles()[len(game.history) % len(game.legal_tiles())])
    return game


class Falsy:
    def __bool__(self):
        raise ValueError("no truth")


class BadArray:
    def tolist(self):
        raise ValueError("no list")


GAME = _midgame()
RECORD = GAME.history
ARRAY = np.array(RECORD, dtype=np.int64)
ILLEGAL = max(set(range(36)) - set(GAME.legal_tiles()))

RULES_CASES = [
    ("Game()", lambda: vantri.Game(5), None),
    ("Game(3)", lambda: vantri.Game(3), ValueError),
    ("Game('x')", lambda: vantri.Game("x"), TypeError),
    ("Game(Bad())", lambda: vantri.Game(Bad()), ValueError),
    ("Game(4, 5)", lambda: vantri.Game(4, 5), TypeError),
    ("from_moves list", lambda: vantri.Game.from_moves(RECORD, dim=6), None),
    ("from_moves array", lambda: vantri.Game.from_moves(ARRAY, 6), None),
    ("from_moves illegal", lambda: vantri.Game.from_moves(RECORD + [(GAME.player, ILLEGAL)], 6), ValueError),
    ("from_moves wrong player", lambda: vantri.Game.from_moves([(1, 0)], 6), ValueError),
    ("from_moves bad pair", lambda: vantri.Game.from_moves([(0, 0, 0)], 6), ValueError),
    ("from_moves bad tile type", lambda: vantri.Game.from_moves([(0, "a")], 6), TypeError),
    ("from_moves not iterable", lambda: vantri.Game.from_moves(5, 6), TypeError),
    ("from_moves tolist raises", lambda: vantri.Game.from_moves(BadArray(), 6), ValueError),
    ("from_moves missing", lambda: vantri.Game.from_moves(), TypeError),
    ("attributes", lambda: (GAME.dim, GAME.player, GAME.history, GAME.finished), None),
    ("is_terminal", GAME.is_terminal, None),
    ("legal_tiles", GAME.legal_tiles, None),
    ("apply", lambda: GAME.copy().apply(GAME.legal_tiles()[0]), None),
    ("apply illegal", lambda: GAME.apply(ILLEGAL), ValueError),
    ("apply off the board", lambda: GAME.apply(10**30), ValueError),
    ("apply a str", lambda: GAME.apply("3"), TypeError),
    ("payoff and scores", lambda: (GAME.payoff(), GAME.scores()), None),
    ("copies", lambda: (GAME.copy(), copy.copy(GAME), copy.deepcopy(GAME)), None),
    ("pickle", lambda: pickle.loads(pickle.dumps(GAME)), None),
    ("state", lambda: (GAME.state(), GAME.state(channels_last=True)), None),
    ("state bad flag", lambda: GAME.state(Falsy()), ValueError),
    ("state bad keyword", lambda: GAME.state(layout=1), TypeError),
    ("planes", lambda: (GAME.planes(), GAME.planes(True)), None),
    ("text", lambda: (GAME.board_text(), str(GAME), repr(GAME)), None),
    ("replay list", lambda: vantri.replay(RECORD, 6), None),
    ("replay array", lambda: vantri.replay(ARRAY, dim=6, channels_last=True), None),
    ("replay illegal", lambda: vantri.replay(RECORD + [(GAME.player, ILLEGAL)], 6), ValueError),
    ("replay bad dim", lambda: vantri.replay(RECORD, 2), ValueError),
    ("replay bad flag", lambda: vantri.replay(RECORD, 6, Falsy()), ValueError),
    ("replay not iterable", lambda: vantri.replay(None), TypeError),
]


@pytest.mark.parametrize(("name", "run", "error"), RULES_CASES, ids=[c[0] for c in RULES_CASES])
def test_rules_api_paths_do_not_leak(name, run, error):
    before = (GAME.history, GAME.player)

    assert_steady(run if error is None else outcome(error, run), [GAME, RECORD, ARRAY])
    assert (GAME.history, GAME.player) == before
    assert not math.isnan(GAME.payoff()[0])


# --- the batched engine --------------------------------------------------------

ENGINE_CONFIG = vantri.config.GameConfig(dim=5, sims_per_move=3)
ZERO_POLICY = np.zeros((2, 25), np.float32)
ZERO_VALUES = np.zeros((2, 4), np.float32)
NAN_VALUES = np.full((2, 4), np.nan, np.float32)


def _whole_batch(values=ZERO_VALUES):
    """Two games from construction to the end: trees, records and failures
    made and dropped."""
    batch = vantri.SelfPlayBatch(ENGINE_CONFIG, games=2, total=2, threads=2, seed=1)
    while not batch.done:
        n = batch.waiting
        batch.positions()
        batch.evaluate(ZERO_POLICY[:n], values[:n])
        batch.finished(with_index=True)
        batch.failures()


STEPPING = vantri.SelfPlayBatch(ENGINE_CONFIG, games=2, total=10**9, threads=2, seed=2)


def _started_batch():
    """A game from a prefix and a position analysed: the starts read, the
    reports made and dropped. Run the full count of calls: over its first
    few hundred the interpreter's and numpy's caches are still filling."""
    starts = [Start([0], sims=2), Start([0, 1], analyse=True, seed=4)]
    batch = vantri.SelfPlayBatch(ENGINE_CONFIG, games=2, total=2, threads=2, seed=1, starts=starts)
    while not batch.done:
        n = batch.waiting
        batch.positions()
        batch.evaluate(ZERO_POLICY[:n], ZERO_VALUES[:n])
        batch.finished_games()
        batch.analysed()


def _raw_start(entry):
    return vantri._engine.Engine(ENGINE_CONFIG, 1, 1, 1, 0, None, None, [entry])


def _step():
    STEPPING.positions()
    STEPPING.game_indices()
    STEPPING.evaluate(ZERO_POLICY, ZERO_VALUES)
    STEPPING.finished()


ENGINE_CASES = [
    ("whole games", _whole_batch, None),
    ("non-finite replies", lambda: _whole_batch(NAN_VALUES), None),
    ("steps of a long run", _step, None),
    ("wrong dtype", lambda: STEPPING.evaluate(ZERO_POLICY.astype(np.float64), ZERO_VALUES), TypeError),
    ("wrong shape", lambda: STEPPING.evaluate(ZERO_POLICY[:1], ZERO_VALUES[:1]), ValueError),
    ("bad construction", lambda: vantri.SelfPlayBatch(ENGINE_CONFIG, games=0, total=1), ValueError),
    ("games from starts", _started_batch, None),
    ("illegal start", lambda: _raw_start(([0, 24], 0, False, None)), ValueError),
    ("bad start seed", lambda: _raw_start(([0], 0, False, "x")), TypeError),
    ("bad start tile", lambda: _raw_start(([0, "1"], 0, False, None)), TypeError),
]


@pytest.mark.parametrize(("name", "run", "error"), ENGINE_CASES, ids=[c[0] for c in ENGINE_CASES])
def test_engine_paths_do_not_leak(name, run, error):
    calls = CALLS // 10 if name in ("whole games", "non-finite replies") else CALLS
    assert_steady(run if error is None else outcome(error, run), [ENGINE_CONFIG, ZERO_POLICY, ZERO_VALUES], calls)
