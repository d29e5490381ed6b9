"""The module's face: initialisation, argument matching, id and configuration
conversion, and the UnrecoverableError surface."""

import importlib
import inspect
import math
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from fakes import Net, Queue, f32, is_unrecoverable, loose_config, make_config, run, vsp
from vantri.config import GameConfig


# Python functions with the module's signatures: the interpreter's own
# wording for argument errors is the reference.
def play_training_game(id, config, result_queue, inference_queue, pipe): ...
def play_test_game(id, config, result_queue, model_queue, baseline_queue, pipe): ...
def play_test_against_random(id, config, result_queue, inference_queue, pipe): ...


REFERENCE = {f.__name__: f for f in (play_training_game, play_test_game, play_test_against_random)}


def test_module_surface():
    assert vsp.__all__ == ["play_training_game", "play_test_game", "play_test_against_random"]
    assert vsp.__doc__ == ""
    for name in vsp.__all__:
        func = getattr(vsp, name)
        assert inspect.signature(func) == inspect.signature(REFERENCE[name])
        assert func.__module__ == "vantri_self_play"
    assert vsp.play_training_game.__doc__ == "Works with Pytorch model to generate self-play data"
    assert vsp.play_test_game.__doc__ is None
    assert vsp.play_test_against_random.__doc__ is None


def test_second_import_returns_the_same_module():
    first = sys.modules.pop("vantri_self_play")
    try:
        assert importlib.import_module("vantri_self_play") is first
    finally:
        sys.modules["vantri_self_play"] = first


def test_import_in_a_subinterpreter_is_refused(tmp_path):
    out = tmp_path / "result"
    code = textwrap.dedent(f"""
        import vantri_self_play, _testcapi
        sub = '''
        try:
            import vantri_self_play
            result = "imported"
        except ImportError as e:
            result = "ImportError: " + str(e)
        open({str(out)!r}, "w").write(result)
        '''
        _testcapi.run_in_subinterp(sub)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    if "No module named '_testcapi'" in proc.stderr:
        pytest.skip("the interpreter has no _testcapi")
    assert proc.returncode == 0, proc.stderr
    assert out.read_text().startswith("ImportError: ")


# Each case builds the call from the function's full positional argument list.
@pytest.mark.parametrize("name", sorted(REFERENCE))
@pytest.mark.parametrize(
    "make_call",
    [
        pytest.param(lambda full: (full + ("x",), {}), id="one-surplus"),
        pytest.param(lambda full: (full + ("x", "y"), {}), id="two-surplus"),
        pytest.param(lambda full: (full[:-1], {}), id="missing-one"),
        pytest.param(lambda full: (full[:-2], {}), id="missing-two"),
        pytest.param(lambda full: ((), {}), id="missing-all"),
        pytest.param(lambda full: ((1,), {"pipe": 0, "config": 0}), id="missing-middle"),
        pytest.param(lambda full: (full, {"id": 2}), id="duplicate"),
        pytest.param(lambda full: (full + ("x",), {"id": 2}), id="duplicate-before-surplus"),
        pytest.param(lambda full: (full, {"queue": 2}), id="unknown"),
        # 3.13 suggests the nearest parameter name; 3.12 does not.
        pytest.param(lambda full: (full, {"configs": 2}), id="unknown-near-match"),
        pytest.param(lambda full: (full[:1], {"ID": 2}), id="unknown-case-only"),
        pytest.param(lambda full: ((), {"inference_q": 2}), id="unknown-near-a-prefix"),
        pytest.param(lambda full: (full[:2], {"bogus": 1, "id": 3}), id="unknown-before-duplicate"),
    ],
)
def test_argument_errors_use_pythons_wording(name, make_call):
    net = Net()
    reference = REFERENCE[name]
    full = (1, make_config()) + (net,) * (reference.__code__.co_argcount - 2)
    args, kwargs = make_call(full)
    with pytest.raises(TypeError) as expected:
        reference(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(vsp, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    assert net.requests == [] and net.replies == 0


PARAMETERS = sorted({p for f in REFERENCE.values() for p in inspect.signature(f).parameters})
NAME_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789"


@st.composite
def misspelt_parameters(draw):
    """A parameter name after one to three edits: a character inserted,
    deleted or replaced, or the case swapped."""
    name = draw(st.sampled_from(PARAMETERS))
    for _ in range(draw(st.integers(1, 3))):
        i = draw(st.integers(0, len(name)))
        ch = draw(st.sampled_from(NAME_CHARS))
        edit = draw(st.sampled_from(["insert", "delete", "replace", "case"]))
        if edit == "insert":
            name = name[:i] + ch + name[i:]
        elif edit == "delete":
            name = name[:i] + name[i + 1:]
        elif edit == "replace":
            name = name[:i] + ch + name[i + 1:]
        else:
            name = name.swapcase()
    return name


@settings(max_examples=300, deadline=None, database=None, derandomize=os.environ.get("CI") == "true")
@given(name=st.sampled_from(sorted(REFERENCE)),
       keyword=st.one_of(misspelt_parameters(), st.text(NAME_CHARS, max_size=30), st.text(max_size=8)))
def test_any_unknown_keyword_reads_as_the_interpreter_words_it(name, keyword):
    # Whether a near parameter name is suggested, and which, is the
    # interpreter's choice: any keyword must get its exact message.
    reference = REFERENCE[name]
    if keyword in inspect.signature(reference).parameters:
        return
    net = Net()
    full = (1, make_config()) + (net,) * (reference.__code__.co_argcount - 2)
    with pytest.raises(TypeError) as expected:
        reference(*full, **{keyword: 0})
    with pytest.raises(TypeError) as got:
        getattr(vsp, name)(*full, **{keyword: 0})
    assert str(got.value) == str(expected.value)
    assert net.requests == []


def test_keywords_in_any_order_match_the_positional_call():
    # With no simulations every move is the root's last child: deterministic.
    config = make_config(sims_per_move=0)
    a, b = Queue(), Queue()
    net = Net()
    assert vsp.play_training_game(7, config, a, net, net) == 0
    assert vsp.play_training_game(pipe=net, inference_queue=net, result_queue=b,
                                  config=config, id=7) == 0
    (id_a, (moves_a, pol_a, pay_a)), = a.items
    (id_b, (moves_b, pol_b, pay_b)), = b.items
    assert (id_a, moves_a, pay_a) == (id_b, moves_b, pay_b) and id_a == 7
    assert [[t for t, _ in p] for p in pol_a] == [[t for t, _ in p] for p in pol_b]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        raise TypeError("no index here") from KeyError("root")


@pytest.mark.parametrize("func", [vsp.play_training_game, vsp.play_test_against_random])
def test_id_conversion(func):
    config = make_config(sims_per_move=0)
    result = Queue()
    net = Net()
    assert func(Index(-5), config, result, net, net) == 0
    assert result.items[0][0] == -5

    # A float id is reported before the (also broken) configuration.
    with pytest.raises(TypeError) as info:
        func(1.5, object(), result, Net(), Net())
    assert str(info.value) == "argument 'id': 'float' object cannot be interpreted as an integer"
    assert info.value.__cause__ is None

    with pytest.raises(TypeError) as info:
        func(BadIndex(), config, result, Net(), Net())
    assert str(info.value) == "argument 'id': no index here"
    assert isinstance(info.value.__cause__, KeyError)

    for big in (2**31, -(2**31) - 1, 2**70):
        with pytest.raises(OverflowError):
            func(big, config, result, Net(), Net())


def config_without(field):
    config = loose_config()
    delattr(config, field)
    return config


@pytest.mark.parametrize(
    "config, text, cause",
    [
        pytest.param(config_without("sample_moves"),
                     "AttributeError: 'types.SimpleNamespace' object has no attribute 'sample_moves'",
                     None, id="missing-attribute"),
        pytest.param(make_config(dim=-1), "TypeError: failed to extract field Config.dim",
                     OverflowError, id="negative-dim"),
        pytest.param(make_config(dim=2**32), "TypeError: failed to extract field Config.dim",
                     OverflowError, id="huge-dim"),
        pytest.param(make_config(reps=2.0), "TypeError: failed to extract field Config.reps",
                     TypeError, id="float-reps"),
        pytest.param(make_config(c_base="2"), "TypeError: failed to extract field Config.c_base",
                     TypeError, id="str-c_base"),
        pytest.param(make_config(dirichlet_alpha=None),
                     "TypeError: failed to extract field Config.dirichlet_alpha", TypeError,
                     id="none-alpha"),
        pytest.param({"dim": 7}, "AttributeError:", None, id="dict"),
    ],
)
def test_configuration_errors_are_unrecoverable(config, text, cause, capfd, refcounts):
    net, result = Net(), Queue()
    refcounts.take(config, net, result)
    with pytest.raises(BaseException) as info:
        vsp.play_training_game(1, config, result, net, net)
    exc = info.value
    assert is_unrecoverable(exc) and not isinstance(exc, Exception)
    assert type(exc).__bases__ == (BaseException,)
    assert text in str(exc)
    if cause is not None:
        # The field's TypeError, and under it the conversion's own error.
        assert type(exc.__cause__) is TypeError
        assert isinstance(exc.__cause__.__cause__, cause)
    assert net.requests == [] and result.items == []
    err = capfd.readouterr().err
    assert text in err and "self_play/src/lib.cpp:" in err
    del exc, info  # the exception chain refers to the configuration
    refcounts.check()


def test_numbers_convert_as_python_numbers():
    # Integers for float fields and objects with __index__ for integer fields.
    config = make_config(c_base=2, c_init=1, exploration_fraction=Index(0), dim=Index(5),
                         sims_per_move=True)
    value, net, result = run(vsp.play_training_game, config)
    assert value == 0 and len(result.items) == 1
    assert len(net.requests[0][1][0]) == 5


@pytest.mark.parametrize(
    "func, config, message",
    [
        (vsp.play_training_game, make_config(reps=3), "Invalid representation type"),
        (vsp.play_test_against_random, make_config(reps=0), "Invalid representation type"),
        (vsp.play_test_game, make_config(reps=3), "Invalid representation type"),
        (vsp.play_training_game, make_config(c_base=0.0), "NaN/Inf in UCB score"),
        (vsp.play_training_game, make_config(dirichlet_alpha=0.0), "concentration parameter too small"),
        (vsp.play_training_game, make_config(dirichlet_alpha=math.nan), "concentration parameter too small"),
        (vsp.play_training_game, make_config(dim=3), "board side"),
        (vsp.play_test_against_random, make_config(dim=21), "board side"),
    ],
)
def test_unrecoverable_errors_inside_a_game(func, config, message, capfd, refcounts):
    net, result = Net(), Queue()
    refcounts.take(config, net, result)
    with pytest.raises(BaseException) as info:
        run(func, config, net, result)
    assert is_unrecoverable(info.value)
    assert message in str(info.value)
    captured = capfd.readouterr()
    assert message in captured.err and " at " in captured.err
    assert captured.out == "" and result.items == []
    if "representation" in message:
        assert net.requests == []
    del info  # its traceback holds the frames that held the arguments
    refcounts.check()


def test_unrecoverable_error_type_is_made_once():
    types_seen = set()
    for _ in range(2):
        try:
            run(vsp.play_training_game, make_config(reps=3))
        except BaseException as e:  # noqa: B036 - the type under test is a BaseException
            types_seen.add(type(e))
    (t,) = types_seen
    assert t.__name__ == "UnrecoverableError" and issubclass(t, BaseException)
    assert not issubclass(t, Exception)


def test_win_share_is_the_32_bit_value_widened():
    # Every request answered alike: player 0 plays greedily, its share is one
    # of the payoff values, handed back as a widened 32-bit float.
    value, _, _ = run(vsp.play_test_game, make_config())
    assert value in {1.0, 0.5, f32(1 / 3), 0.25, 0.0}
    assert isinstance(value, float)


def test_an_interrupt_while_reading_the_configuration_propagates(capfd):
    class Config:
        def __getattr__(self, name):
            raise KeyboardInterrupt(name)

    with pytest.raises(KeyboardInterrupt, match="dim"):
        vsp.play_training_game(1, Config(), Queue(), Net(), Net())
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "fields",
    [
        dict(c_base=1e-28),  # the smallest: (visits + 1) / c_base stays finite
        dict(c_base=3.4028235e38),  # the largest 32-bit float
        dict(c_init=1e33),  # the largest: sqrt(visits) * (c_init + log term) stays finite
        dict(c_init=1e-45),  # the smallest 32-bit float above 0
        dict(c_base=1e-28, c_init=1e33),
    ],
)
def test_the_extremes_of_the_accepted_constants_play(fields):
    """Whatever the configuration check accepts, a game can be played with."""
    config = GameConfig(dim=6, sims_per_move=20, sample_moves=4).replace(**fields).validate()
    value, _, result = run(vsp.play_training_game, config)
    assert value == 0 and len(result.items) == 1
