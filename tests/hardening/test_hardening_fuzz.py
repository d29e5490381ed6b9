"""Fuzzed inputs: configuration objects with wrong attribute values, replies of
every wrong shape, and random ids. Every call ends with the documented result
or error type, which a small model of the conversions below predicts; never
a crash, a SystemError or a reference left behind on anything it was given.

Inputs are drawn as recipes (plain tuples) and built into fresh objects for
each use, so that the model and the module each read their own copy, also
where reading an object changes it."""

import gc
import math
import operator
import os
import struct
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vantri
import vantri_self_play as vsp
from hardening import (FIELDS, U32_FIELDS, UNDER_SANITIZER, Pipe, Queue, UnrecoverableError, capture_fds,
                       make_config, zero_reply)

# Reproducible in CI and under the sanitizers; fresh examples elsewhere.
# VANTRI_FUZZ_EXAMPLES=5000 makes a deeper hunt by hand.
FUZZ = settings(
    max_examples=int(os.environ.get("VANTRI_FUZZ_EXAMPLES", 60 if UNDER_SANITIZER else 200)),
    deadline=None,
    derandomize=os.environ.get("CI") == "true" or UNDER_SANITIZER,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    database=None,
)


class Marker(Exception):
    """What the pipe raises once it has no more answers: it shows how far a
    call got."""

    def __str__(self):
        return "marker"


# --- objects that convert, or do not -----------------------------------------


class FloatObj:
    """__float__ returns `result` (possibly not a float) or raises it."""

    def __init__(self, result):
        self.result = result

    def __float__(self):
        if isinstance(self.result, type):
            raise self.result("from __float__")
        return self.result


class IndexObj:
    """__index__ returns `result` (possibly not an int) or raises it."""

    def __init__(self, result):
        self.result = result

    def __index__(self):
        if isinstance(self.result, type):
            raise self.result("from __index__")
        return self.result


class Clearer:
    """Empties a list (the one it is read from, or the reply that holds
    that one) when it is read; a plain 0.0 where no list is given."""

    def __init__(self, target):
        self.target = target
        self.holder = None

    def __float__(self):
        if self.holder is not None:
            self.holder.clear()
        return 0.0


class Appender:
    """Lengthens a list, once, when it is read."""

    def __init__(self, target, count):
        self.target = target
        self.count = count
        self.holder = None

    def __float__(self):
        if self.holder is not None:
            self.holder.extend([1.0] * self.count)
            self.holder = None
        return 0.0


class Seq:
    """A sequence that is neither a list nor a tuple; `claimed` is what
    __len__ says, which may not be the truth."""

    def __init__(self, items, claimed=None):
        self.items = items
        self.claimed = len(items) if claimed is None else claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        return self.items[i]


class Unindexable:
    """A reply whose indexing raises."""

    def __init__(self, error):
        self.error = error

    def __getitem__(self, i):
        raise self.error("no item")


ERRORS = st.sampled_from([ValueError, ArithmeticError, LookupError, RuntimeError, TypeError])
# Not errors of a game or of a configuration: they leave every call unchanged.
INTERRUPTS = st.sampled_from([KeyboardInterrupt, SystemExit])


def as_double(x):
    """Python's conversion of a number to a double, step by step: __float__
    (which must return a float), else __index__ (an int, then to float)."""
    if isinstance(x, float):
        return float(x)
    to_float = getattr(type(x), "__float__", None)
    if to_float is not None:
        r = to_float(x)
        if not isinstance(r, float):
            raise TypeError("__float__ returned non-float")
        return r
    if getattr(type(x), "__index__", None) is not None:
        return float(operator.index(x))  # OverflowError beyond the double range
    raise TypeError("must be real number")


def as_u32(x):
    v = operator.index(x)
    if not 0 <= v <= 2**32 - 1:
        raise OverflowError("out of range")
    return v


def f32(d):
    with np.errstate(over="ignore"):
        return float(np.float32(d))


# --- recipes -----------------------------------------------------------------

# Numbers and wrong things an element of a reply or a configuration value
# may be. Each recipe is a tuple whose first entry names what build() makes.
finite_or_not = st.floats(allow_nan=True, allow_infinity=True)
NUMBERS = st.one_of(  # elements that convert (to any float, NaN and infinities included)
    st.tuples(st.just("float"), finite_or_not),
    st.tuples(st.just("int"), st.integers(-10**6, 10**6)),
    st.tuples(st.just("bool"), st.booleans()),
    st.tuples(st.just("np.float32"), st.floats(width=32)),
    st.tuples(st.just("__float__"), finite_or_not),
    st.tuples(st.just("__index__"), st.integers(-5, 5)),
)
NOT_NUMBERS = st.one_of(  # elements whose conversion raises
    st.tuples(st.just("int"), st.just(10**400)),
    st.tuples(st.just("str"), st.sampled_from(["", "1.5", "nan"])),
    st.tuples(st.just("none")),
    st.tuples(st.just("__float__"), st.one_of(st.just(3), st.just("x"), ERRORS, INTERRUPTS)),
    st.tuples(st.just("__index__"), st.one_of(st.just(10**400), st.just(1.5), ERRORS, INTERRUPTS)),
)
ELEMENTS = st.one_of(NUMBERS, NOT_NUMBERS)
TARGETS = st.sampled_from(["own", "reply"])
MUTATORS = st.one_of(st.tuples(st.just("clear"), TARGETS),
                     st.tuples(st.just("append"), TARGETS, st.integers(1, 40)))


def fresh(x):
    """A new object equal to the recipe's number or text, so that reference
    counts seen on it are this build's alone (small ints, one-character
    strings and the like are shared by the interpreter whatever we do)."""
    if isinstance(x, float):
        return struct.unpack("d", struct.pack("d", x))[0]
    if isinstance(x, int) and not isinstance(x, bool):
        return int(str(x))
    if isinstance(x, str):
        return "".join(list(x))
    return x


def build_element(recipe, held):
    kind = recipe[0]
    if kind in ("float", "int", "bool", "str"):
        obj = fresh(recipe[1])
    elif kind == "np.float32":
        obj = np.float32(recipe[1])
    elif kind == "none":
        obj = None
    elif kind == "__float__":
        obj = FloatObj(recipe[1])
    elif kind == "__index__":
        obj = IndexObj(recipe[1])
    elif kind == "clear":
        obj = Clearer(recipe[1])
    else:
        obj = Appender(recipe[1], recipe[2])
    held.append(obj)
    return obj


def sequences(length):
    """A sequence recipe: ("list" | "tuple" | "seq" | "array", length, the
    elements that differ from 0.0 by position, claimed length), or a wrong
    object in place of a sequence."""
    position = st.integers(0, max(length + 2, 1))
    # Mostly numbers, so that most replies reach the search.
    numbers = st.dictionaries(position, NUMBERS, max_size=3)
    overrides = st.one_of(numbers, numbers, numbers,
                          st.dictionaries(position, st.one_of(NOT_NUMBERS, MUTATORS), max_size=2))
    near = st.one_of(st.just(length), st.just(length), st.integers(0, length + 3))
    plain = st.tuples(st.sampled_from(["list", "tuple", "seq"]), near, overrides, st.none())
    return st.one_of(  # weighed towards plain sequences, as replies() is
        plain,
        plain,
        plain,
        plain,
        st.tuples(st.just("seq"), near, st.just({}), st.integers(0, length + 3)),  # a __len__ that lies
        st.tuples(st.just("array"), near, st.dictionaries(st.integers(0, length), finite_or_not, max_size=3),
                  st.sampled_from(["float64", "float32", "int64"])),
        st.tuples(st.just("str"), st.text(max_size=length + 2)),
        st.tuples(st.just("bytes"), st.integers(0, length + 2)),
        st.tuples(st.just("object"), st.sampled_from([None, 7, 1.5, "dict", "set"])),
    )


def build_sequence(recipe, held):
    kind = recipe[0]
    if kind in ("list", "tuple", "seq"):
        _, n, overrides, claimed = recipe
        items = [0.0] * n
        for i, r in overrides.items():
            if i < n:
                items[i] = build_element(r, held)
        if kind == "tuple":
            obj = tuple(items)
        elif kind == "list":
            obj = items
            for m in items:
                if isinstance(m, (Clearer, Appender)) and m.target == "own":
                    m.holder = items
        else:
            obj = Seq(items, claimed)
    elif kind == "array":
        _, n, overrides, dtype = recipe
        values = np.zeros(n)
        for i, x in overrides.items():
            if i < n:
                values[i] = x
        with np.errstate(all="ignore"):
            obj = values.astype(dtype)
    elif kind == "str":
        obj = fresh(recipe[1])
    elif kind == "bytes":
        obj = bytes(recipe[1])
    else:
        obj = {"dict": {0: 0.0}, "set": {0.0}}.get(recipe[1], fresh(recipe[1]))
    held.append(obj)
    return obj


def replies(length):
    """A reply recipe: the container and the two sequences, or a wrong
    object in place of the reply."""
    seqs = sequences(length)
    values = sequences(4)
    whole = st.tuples(st.sampled_from(["tuple", "list", "dict"]), seqs, values, st.integers(0, 2))
    # one_of picks its branches alike: the repeats weigh it towards replies
    # whose two parts can be read, so that most examples reach the search.
    return st.one_of(
        whole,
        whole,
        whole,
        whole,
        whole,
        st.tuples(st.just("short"), seqs, st.integers(0, 1)),
        st.tuples(st.just("unindexable"), ERRORS),
        st.tuples(st.just("object"), st.sampled_from([None, 3, "ab", b"ab"])),
    )


def build_reply(recipe):
    """The reply and every object in it (for the reference counts)."""
    held = []
    kind = recipe[0]
    if kind in ("tuple", "list", "dict"):
        _, p, v, extra = recipe
        parts = [build_sequence(p, held), build_sequence(v, held)] + [0.0] * extra
        reply = {"tuple": tuple, "list": list}[kind](parts) if kind != "dict" else dict(enumerate(parts))
        if kind == "list":
            for m in held:
                if isinstance(m, (Clearer, Appender)) and m.target == "reply":
                    m.holder = reply
    elif kind == "short":
        _, p, n = recipe
        reply = tuple([build_sequence(p, held)][:n])
    elif kind == "unindexable":
        reply = Unindexable(recipe[1])
    else:
        reply = fresh(recipe[1])
    held.append(reply)
    return reply, held


# --- the model of one evaluation's reading ------------------------------------


def read_numbers(seq):
    """The module's reading of a policy or value sequence: a list or tuple
    element by element while its current length allows (an element may
    change the list), any other sequence by its length and indexing; a str
    and every non-sequence refused."""
    if isinstance(seq, str):
        raise TypeError("a str")
    if type(seq) in (list, tuple):
        out, i = [], 0
        while i < len(seq):
            out.append(f32(as_double(seq[i])))
            i += 1
        return out
    if not isinstance(seq, (Seq, bytes, np.ndarray)):
        raise TypeError("not a sequence")
    return [f32(as_double(seq[i])) for i in range(len(seq))]


def read_reply(reply):
    """(policy, values), or the exception type the reading must fail with."""
    try:
        policy = read_numbers(reply[0])
        values = read_numbers(reply[1])
    except BaseException as exc:  # noqa: BLE001 - the model's answer, interrupts included
        return type(exc)
    return policy, values


def first_move_outlook(policy, dim):
    """For the first position of a game: "short" when the policy does not
    reach every legal tile, else whether any legal tile gets a prior above
    zero (none does when a legal logit is NaN or +inf, or all are -inf)."""
    legal = vantri.Game(dim).legal_tiles()
    if len(policy) <= legal[-1]:
        return "short"
    gathered = [policy[t] for t in legal]
    if any(math.isnan(x) or x == math.inf for x in gathered) or all(x == -math.inf for x in gathered):
        return "no prior"
    return "children"


# --- running a call ------------------------------------------------------------


class Outcome:
    """How a call ended, without keeping the exception (nor, through its
    traceback, the objects it was handed)."""

    def __init__(self, func, *args):
        self.value = self.error = self.message = None
        self.chain = []
        with capture_fds() as self.fds:
            try:
                self.value = func(*args)
            except BaseException as exc:  # noqa: BLE001 - recorded and checked
                self.error = type(exc)
                self.message = str(exc)
                cause = exc.__cause__
                while cause is not None:
                    self.chain.append((type(cause), str(cause)))
                    cause = cause.__cause__
                del exc, cause

    @property
    def out(self):
        return self.fds.out

    def unrecoverable(self, *messages):
        """An UnrecoverableError whose message starts with one of `messages`,
        announced on standard error."""
        assert self.error is UnrecoverableError, (self.error, self.message, self.out)
        assert self.message.startswith(messages), self.message
        assert f"vantri_self_play: unrecoverable error: {self.message}" in self.fds.err
        assert self.out == ""


def shared(o):
    """An object the whole interpreter shares (None, a bool, a small int, an
    empty or one-character str), whose count other code changes all the
    time before 3.12 made them immortal."""
    return (o is None or isinstance(o, bool) or (type(o) is int and -5 <= o <= 256)
            or (type(o) is str and len(o) <= 1))


def watched(objs):
    return [o for o in objs if not shared(o)]


def assert_counts(held, before):
    """Every object the call was handed has the references it had before
    (`held` as watched() gave it)."""
    now = [sys.getrefcount(o) for o in held]
    if now != before:
        gc.collect()
        now = [sys.getrefcount(o) for o in held]
    assert now == before, [(type(o).__name__, a, b) for o, a, b in zip(held, before, now) if a != b]


def assert_released(model, held):
    """Every object the call was handed has as many references as its twin
    in the copy that only the model read (reading may change lists, which
    then drop or gain references)."""
    pairs = [(m, h) for m, h in zip(model, held) if not shared(h)]
    model, held = [m for m, _ in pairs], [h for _, h in pairs]

    def counts():
        return [sys.getrefcount(o) for o in held], [sys.getrefcount(o) for o in model]
    now, want = counts()
    if now != want:
        gc.collect()
        now, want = counts()
    assert now == want, [(type(o).__name__, a, b) for o, a, b in zip(held, want, now) if a != b]


FAILURE_LINE = {
    vsp.play_training_game: "Error during training game: ",
    vsp.play_test_against_random: 'Error running MCTS: "',
    vsp.play_test_game: 'Error running MCTS: "',
}


def assert_interrupted(outcome, interrupt):
    """An interrupt raised while the call read something left the call as it
    was raised, and nothing was reported as a failure of the game or as an
    unrecoverable error."""
    assert outcome.error is interrupt, (outcome.error, outcome.message)
    assert outcome.message.startswith("from "), outcome.message
    assert outcome.out == outcome.fds.err == ""


def error_text(func, name):
    """How a failure line names a Python exception: "Type: str" in the
    training game's line, "type Type, value repr" in an evaluation game's."""
    return f"{name}: " if func is vsp.play_training_game else f"type {name}, value "


def assert_failed(outcome, func, text):
    """The function's failure path, with one printed line that carries
    `text` (an exception's type name, or a fixed failure text)."""
    if func is vsp.play_test_game:
        assert outcome.error is Exception and outcome.message == '"Error running MCTS"', outcome.message
    else:
        assert outcome.error is None and outcome.value == 1, (outcome.error, outcome.message)
    lines = outcome.out.splitlines()
    assert len(lines) == 1 and lines[0].startswith(FAILURE_LINE[func]), outcome.out
    assert text in lines[0], (text, lines[0])


def run_function(func, id, config, result, inference, pipe):
    if func is vsp.play_test_game:
        return Outcome(func, id, config, result, inference, inference, pipe)
    return Outcome(func, id, config, result, inference, pipe)


# --- replies -------------------------------------------------------------------


@FUZZ
@given(data=st.data(), func=st.sampled_from([vsp.play_training_game, vsp.play_test_against_random,
                                              vsp.play_test_game]))
def test_first_reply_of_any_shape(data, func):
    """One reply, then the pipe raises Marker: the first evaluation's
    outcome decides the call's, exactly."""
    dim = 20 if func is vsp.play_test_game else data.draw(st.integers(4, 6))
    recipe = data.draw(replies(dim * dim))
    model_reply, model = build_reply(recipe)
    expected = read_reply(model_reply)
    reply, held = build_reply(recipe)
    del model_reply
    pipe = Pipe(reply, answers=1, then=Marker)
    result, inference = Queue(), Queue()
    outcome = run_function(func, 5, make_config(dim=dim, sims_per_move=1), result, inference, pipe)
    del reply

    assert len(inference.items) == pipe.calls
    assert result.items == []
    if isinstance(expected, type) and not issubclass(expected, Exception):
        assert_interrupted(outcome, expected)
    elif isinstance(expected, type):
        assert_failed(outcome, func, "Error evaluating root node: " + error_text(func, expected.__name__))
    else:
        policy, _ = expected
        look = first_move_outlook(policy, dim)
        if look == "short":
            outcome.unrecoverable(f"index out of bounds: the len is {len(policy)} but the index is ")
        elif look == "no prior" and func is not vsp.play_training_game:
            assert_failed(outcome, func, "No legal tile received a prior above zero")
        else:
            # The search evaluates again (a leaf, or the root that got no
            # child); an evaluation game asks for its next move.
            assert_failed(outcome, func, error_text(func, "Marker"))
    del pipe
    assert_released(model, held)


@FUZZ
@given(data=st.data(), func=st.sampled_from([vsp.play_training_game, vsp.play_test_against_random]))
def test_same_reply_to_every_request(data, func):
    """A network that always answers with the same object: whole games, with
    the value list read by the search and positions where any tile may be
    legal."""
    dim = data.draw(st.integers(4, 5))
    recipe = data.draw(replies(dim * dim))
    model_reply, model = build_reply(recipe)
    expected = read_reply(model_reply)
    reply, held = build_reply(recipe)
    del model_reply
    result, inference = Queue(), Queue()
    outcome = run_function(func, 5, make_config(dim=dim, sims_per_move=2), result, inference, Pipe(reply))
    del reply
    training = func is vsp.play_training_game

    if isinstance(expected, type) and not issubclass(expected, Exception):
        assert_interrupted(outcome, expected)
    elif isinstance(expected, type):
        assert_failed(outcome, func, "Error evaluating root node: " + error_text(func, expected.__name__))
    elif first_move_outlook(expected[0], dim) == "short":
        outcome.unrecoverable("index out of bounds")
    else:
        policy, values = expected
        mutates = any(isinstance(o, (Clearer, Appender)) for o in held)
        clean = (not mutates and len(policy) >= dim * dim and all(math.isfinite(x) for x in policy)
                 and (not training or (len(values) >= 4 and all(math.isfinite(x) for x in values))))
        if clean:
            assert (outcome.error, outcome.value) == (None, 0), (outcome.error, outcome.message, outcome.out)
        if outcome.error is UnrecoverableError:
            # A tile beyond the policy, a player beyond the value list, NaN
            # in the search, or a root without a child.
            outcome.unrecoverable("index out of bounds", "cannot rotate", "NaN/Inf in UCB score",
                                  "assertion failed: visit_dist.len() > 0")
        elif outcome.value == 1:
            # A later reading can fail only where the reply changed since the
            # first, or where a later position's legal tiles meet a
            # NaN or infinite logit.
            assert mutates or not training, outcome.out
            assert_failed(outcome, func, "" if mutates else "No legal tile received a prior above zero")
        else:
            assert (outcome.error, outcome.value, outcome.out) == (None, 0, "")
            assert_record(func, result.items, 5, dim)
    # Reading a reply again changes nothing more than the first reading did.
    assert_released(model, held)


def assert_record(func, items, id, dim):
    """One well-formed result message whose moves replay to a finished game."""
    assert len(items) == 1 and items[0][0] == id
    if func is vsp.play_test_against_random:
        assert items[0][1] in (0.0, 0.25, f32(1 / 3), 0.5, 1.0)
        return
    moves, policies, payoff = items[0][1]
    assert len(moves) == len(policies) > 0
    assert vantri.Game.from_moves(moves, dim).is_terminal()
    assert len(payoff) == 4 and math.isclose(sum(payoff), 1.0, rel_tol=1e-6)
    for (_, tile), policy in zip(moves, policies):
        assert tile in {t for t, _ in policy}


# --- configuration objects ----------------------------------------------------


# A good value per field (small games), and the wrong ones.
GOOD = {
    "dim": st.integers(4, 6),
    "reps": st.sampled_from([1, 2]),
    "sims_per_move": st.integers(0, 3),
    "sample_moves": st.integers(0, 2**32 - 1),
    "c_base": st.floats(1.0, 1e5),
    "c_init": st.floats(0.0, 10.0),
    "dirichlet_alpha": st.floats(0.01, 10.0),
    "exploration_fraction": st.floats(0.0, 1.0),
}
WRONG_U32 = st.one_of(
    st.tuples(st.just("int"), st.one_of(st.integers(max_value=-1), st.integers(min_value=2**32),
                                        st.integers(0, 3), st.integers(21, 2**32 - 1))),
    st.tuples(st.just("float"), st.one_of(st.just(4.0), finite_or_not)),
    st.tuples(st.just("bool"), st.booleans()),
    st.tuples(st.just("str"), st.just("4")),
    st.tuples(st.just("none")),
    st.tuples(st.just("np.float32"), st.just(4.0)),
    st.tuples(st.just("__float__"), st.just(4.0)),
    st.tuples(st.just("__index__"), st.one_of(st.integers(-1, 6), st.just(2**32), st.just(4.0), ERRORS,
                                              INTERRUPTS)),
)
WRONG_FLOAT = st.one_of(
    st.tuples(st.just("float"), st.one_of(st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -1.0, 1e300,
                                                           5e-324]), finite_or_not)),
    st.tuples(st.just("int"), st.one_of(st.integers(-3, 3), st.just(10**400))),
    st.tuples(st.just("str"), st.just("0.5")),
    st.tuples(st.just("none")),
    st.tuples(st.just("np.float32"), finite_or_not.map(f32)),
    st.tuples(st.just("__float__"), st.one_of(st.just(0.5), st.just(1), st.just("x"), ERRORS)),
    st.tuples(st.just("__index__"), st.one_of(st.integers(-2, 2), st.just(0.5), ERRORS, INTERRUPTS)),
)


HOW = st.one_of(st.tuples(st.just("missing")), st.tuples(st.just("raises"), st.one_of(ERRORS, INTERRUPTS)))


@st.composite
def configs(draw):
    """Good values but for up to three fields: a wrong value, no attribute,
    or an attribute whose lookup raises."""
    fields = {name: ("good", draw(GOOD[name])) for name in FIELDS}
    for name in draw(st.lists(st.sampled_from(FIELDS), max_size=3, unique=True)):
        wrong = WRONG_U32 if name in U32_FIELDS else WRONG_FLOAT
        if name == "sims_per_move":  # a valid count stays small enough to play
            wrong = wrong.filter(lambda r: not (r[0] == "int" and 3 < r[1] < 2**32))
        fields[name] = draw(st.one_of(wrong.map(lambda r: ("value", r)), HOW))
    return fields


def build_config(recipe):
    held = []
    attrs = {}
    for name, (how, *rest) in recipe.items():
        if how == "raises":
            error = rest[0]

            def raiser(self, error=error):
                raise error("from the attribute")

            attrs[name] = property(raiser)
    cls = type("FuzzedConfig", (), attrs)
    config = cls()
    for name, (how, *rest) in recipe.items():
        if how == "good":
            setattr(config, name, fresh(rest[0]))
        elif how == "value":
            setattr(config, name, build_element(rest[0], held))
    held.append(config)
    return config, held


def convert_config(config):
    """(field, kind, error type) of the first field that fails, kind being
    "lookup" or "convert"; or the converted values."""
    values = {}
    for name in FIELDS:
        try:
            value = getattr(config, name)
        except BaseException as exc:  # noqa: BLE001 - the model's answer, interrupts included
            return name, "lookup", type(exc)
        try:
            values[name] = as_u32(value) if name in U32_FIELDS else as_double(value)
        except BaseException as exc:  # noqa: BLE001
            return name, "convert", type(exc)
    return values


def sane(v):
    """Search constants for which no selection score can be NaN or
    infinite."""
    c_base, c_init, eps = f32(v["c_base"]), f32(v["c_init"]), f32(v["exploration_fraction"])
    return 1e-3 <= c_base <= 1e6 and 0.0 <= c_init <= 1e3 and 0.0 <= eps <= 1.0


@FUZZ
@given(recipe=configs(), func=st.sampled_from([vsp.play_training_game, vsp.play_test_against_random,
                                               vsp.play_test_game]))
def test_any_configuration_object(recipe, func):
    expected = convert_config(build_config(recipe)[0])
    config, held = build_config(recipe)
    held = watched(held)
    before = [sys.getrefcount(o) for o in held]
    result, inference = Queue(), Queue()
    training = func is vsp.play_training_game
    # Whole games for the training game (the search reads every field), one
    # request for the evaluation games (they read dim and reps only).
    dim = expected["dim"] if isinstance(expected, dict) and 4 <= expected["dim"] <= 20 else 4
    pipe = Pipe(zero_reply(dim), answers=None if training else 0, then=Marker)
    outcome = run_function(func, 9, config, result, inference, pipe)

    if isinstance(expected, tuple) and not issubclass(expected[2], Exception):
        assert_interrupted(outcome, expected[2])
        assert inference.items == []
    elif isinstance(expected, tuple):
        field, stage, error = expected
        outcome.unrecoverable("invalid configuration: ")
        if stage == "lookup":
            assert outcome.chain[0][0] is error
        else:
            assert outcome.chain[0] == (TypeError, f"failed to extract field Config.{field}")
            assert outcome.chain[1][0] is error
        assert inference.items == []
    elif not 4 <= expected["dim"] <= 20 and func is not vsp.play_test_game:
        outcome.unrecoverable(f"board side {expected['dim']} is ")
    elif expected["reps"] not in (1, 2):
        outcome.unrecoverable("Invalid representation type")
    elif not training:
        assert_failed(outcome, func, error_text(func, "Marker"))
    elif not expected["dirichlet_alpha"] > 0:
        outcome.unrecoverable("concentration parameter too small")
    elif outcome.error is UnrecoverableError and not sane(expected):
        outcome.unrecoverable("NaN/Inf in UCB score")
    else:
        assert (outcome.error, outcome.value, outcome.out) == (None, 0, ""), (outcome.error, outcome.message)
        assert_record(func, result.items, 9, expected["dim"])
    assert_counts(held, before)


# --- ids -------------------------------------------------------------------------


IDS = st.one_of(
    st.integers(-2**31, 2**31 - 1),
    st.integers(),
    st.booleans(),
    st.floats(),
    st.text(max_size=3),
    st.none(),
    st.tuples(st.just("__index__"), st.one_of(st.integers(), st.just(1.5), ERRORS, INTERRUPTS)),
)


@FUZZ
@given(raw=IDS)
def test_any_id(raw):
    id = build_element(raw, []) if isinstance(raw, tuple) else fresh(raw)
    try:
        expected = operator.index(build_element(raw, []) if isinstance(raw, tuple) else fresh(raw))
    except BaseException as exc:  # noqa: BLE001 - the model's answer, interrupts included
        expected = exc
    result, inference = Queue(), Queue()
    held = watched([id])
    before = [sys.getrefcount(o) for o in held]
    outcome = Outcome(vsp.play_training_game, id, make_config(), result, inference, Pipe(zero_reply(4)))

    if isinstance(expected, TypeError):
        assert outcome.error is TypeError and outcome.message == f"argument 'id': {expected}"
    elif isinstance(expected, BaseException):  # an interrupt too: unchanged
        assert (outcome.error, outcome.message) == (type(expected), str(expected))
    elif not -2**31 <= expected < 2**31:
        assert outcome.error is OverflowError
    else:
        assert (outcome.error, outcome.value) == (None, 0)
        assert {type(r[0]) for r in inference.items} == {int}
        assert {r[0] for r in inference.items} == {expected} == {result.items[0][0]}
    if outcome.error is not None:
        assert inference.items == [] and result.items == []
    del expected
    assert_counts(held, before)


# --- a length no sequence can have ------------------------------------------------


@pytest.mark.parametrize("claimed", [sys.maxsize, 2**61 - 1])  # beyond any vector; beyond any memory
@pytest.mark.parametrize("func", [vsp.play_training_game, vsp.play_test_against_random])
def test_a_length_that_lies_is_an_indexing_error(func, claimed):
    """A sequence's length is only its word: reading stops at the first
    index that fails, as for any other reply that cannot be indexed."""
    outcome = run_function(func, 1, make_config(), Queue(), Queue(), Pipe((Seq([], claimed), [0.0] * 4)))
    assert_failed(outcome, func, "Error evaluating root node: " + error_text(func, "IndexError"))
