"""Interpreters: initialising the module again in the same interpreter hands
back the same module, which still works; initialising it from a second
interpreter of the process is refused with ImportError, whether that
interpreter shares the main one's state (legacy) or is isolated.

Each check runs in a fresh process, so that its first import is the
process's first."""

import subprocess
import sys
import textwrap

import pytest

REIMPORT = textwrap.dedent("""
    import importlib, sys
    import vantri_self_play as first

    def unrecoverable_type(module):
        try:
            module.play_training_game(0, object(), None, None, None)
        except BaseException as exc:
            return type(exc)

    kind = unrecoverable_type(first)
    del sys.modules["vantri_self_play"]
    second = importlib.import_module("vantri_self_play")
    assert second is first, (second, first)
    assert second.__all__ == ["play_training_game", "play_test_game", "play_test_against_random"]
    assert unrecoverable_type(second) is kind  # one type per process

    class Net:
        def put(self, request): pass
        def recv(self): return [0.0] * 16, [0.0] * 4
    from vantri.config import GameConfig  # imported after the module's first initialisation

    config = GameConfig(dim=4, sims_per_move=1, sample_moves=0)
    assert second.play_training_game(0, config, Net(), Net(), Net()) == 0
    print("ok")
""")

# The second interpreter writes what its import did to a pipe.
SUBINTERPRETER = textwrap.dedent("""
    import os, sys
    import vantri_self_play

    read_end, write_end = os.pipe()
    code = f'''
    import os
    try:
        import vantri_self_play
        outcome = "imported"
    except ImportError as exc:
        outcome = "ImportError: " + str(exc)
    os.write({write_end}, outcome.encode())
    '''
    kind = sys.argv[1]
    if kind == "legacy":
        import _testcapi
        _testcapi.run_in_subinterp(code)
    else:
        try:
            import _interpreters as interpreters  # 3.13
        except ImportError:
            import _xxsubinterpreters as interpreters  # 3.12
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, code)
        finally:
            interpreters.destroy(interp)
    os.close(write_end)
    print(os.read(read_end, 1000).decode())
""")


def available(*modules):
    code = "import importlib.util, sys; sys.exit(not any(importlib.util.find_spec(m) for m in sys.argv[1:]))"
    return subprocess.run([sys.executable, "-c", code, *modules]).returncode == 0


@pytest.mark.timeout(60)
def test_initialising_again_returns_the_same_working_module():
    proc = subprocess.run([sys.executable, "-c", REIMPORT], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr


@pytest.mark.timeout(60)
@pytest.mark.parametrize(("kind", "modules", "message"), [
    # Shares the main interpreter's state: the module's own check refuses.
    ("legacy", ["_testcapi"], "vantri_self_play cannot be imported in more than one interpreter per process"),
    # Its own state and lock: the interpreter refuses a single-phase module.
    ("isolated", ["_interpreters", "_xxsubinterpreters"], "does not support loading in subinterpreters"),
])
def test_a_second_interpreter_cannot_import_the_module(kind, modules, message):
    if kind == "isolated" and sys.version_info < (3, 12):
        pytest.skip("interpreters have their own state from 3.12 on")
    if not available(*modules):
        pytest.skip(f"this Python has none of {', '.join(modules)}")
    proc = subprocess.run([sys.executable, "-c", SUBINTERPRETER, kind], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("ImportError: ") and message in proc.stdout, proc.stdout
