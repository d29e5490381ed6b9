"""How far one generation of ``vantri train`` reaches through the package: a
run of tiny settings traced with a ``sys.setprofile`` hook (in the main
process, its threads and the engine processes it spawns), counting the
package files whose code runs and the caller -> callee pairs of files (a
callback called from file A, defined in file B, counts as A -> B). Module
and class bodies run by an import are not counted as calls. Prints figures; asserts
nothing.

    python bench/trace_generation.py                  # one traced generation
    python bench/trace_generation.py --generations 2  # two, the second traced
    python bench/trace_generation.py --pairs --files  # every pair and file as well

The figures: package files that run code (in all processes, in the main one,
in the engines), caller -> callee file pairs, the pairs of files calling
each other both ways, the longest module of the package and the length of
the loop's ``generation()``.
"""

from __future__ import annotations

import argparse
import inspect
import json
import os
import sys
import tempfile
import textwrap
from pathlib import Path

TINY = [
    "game.dim=6", "game.sims_per_move=8", "game.sample_moves=4",
    "network.channels=8", "network.blocks=1",
    "selfplay.games=8", "selfplay.parallel=8", "selfplay.threads=2", "selfplay.games_per_chunk=2",
    "inference.threads=1", "train.threads=1", "train.steps=6", "train.batch_size=16", "train.window_games=12",
    "train.validation_share=0.25",
    "eval.random_games=8", "eval.heuristic_games=4", "eval.best_games=4", "eval.sims_per_move=4", "eval.parallel=8",
    "selfplay.procs=2",
]  # fmt: skip

#: The hook, as a sitecustomize module: every process started with it on
#: its path (the engines inherit the environment) traces itself while
#: TRACE_OUT names a folder, and writes its figures there when it exits.
HOOK = textwrap.dedent(
    '''
    import json, os, sys, threading

    def install(out, root):
        # Written again whenever something new is seen: an engine ended by a
        # signal leaves its figures up to its last new call.
        files, pairs = set(), set()
        path = os.path.join(out, f"trace-{os.getpid()}.json")
        main = os.environ.get("TRACE_MAIN") == str(os.getpid())

        def write():
            tmp = path + ".tmp"
            with open(tmp, "w") as f:
                json.dump({"pid": os.getpid(), "main": main, "files": sorted(files), "pairs": sorted(pairs)}, f)
            os.replace(tmp, path)

        def body(code):
            # A module's or a class's body (no CO_OPTIMIZED flag): definitions
            # an import runs, not code of the run. An engine process imports
            # while it is traced, so without this its class statements
            # counted as calls into files none of whose functions ran.
            return not code.co_flags & 0x1

        def hook(frame, event, arg):
            if event != "call" or body(frame.f_code):
                return
            callee = frame.f_code.co_filename
            if not callee.startswith(root):
                return
            new = callee not in files
            files.add(callee)
            back = frame.f_back
            while back is not None and body(back.f_code):
                back = back.f_back
            if back is not None and back.f_code.co_filename.startswith(root) and back.f_code.co_filename != callee:
                pair = (back.f_code.co_filename, callee)
                if pair not in pairs:
                    pairs.add(pair)
                    new = True
            if new:
                write()

        def stop():
            sys.setprofile(None)
            threading.setprofile(None)
            write()

        threading.setprofile(hook)
        sys.setprofile(hook)
        return stop

    if os.environ.get("TRACE_OUT") and os.environ.get("TRACE_ROOT") and os.environ.get("TRACE_MAIN") != str(os.getpid()):
        install(os.environ["TRACE_OUT"], os.environ["TRACE_ROOT"])
    '''
)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--generations", type=int, default=1, help="generations of the run; the last one is traced")
    parser.add_argument("--pairs", action="store_true", help="print every caller -> callee pair")
    parser.add_argument("--files", action="store_true", help="print every file that runs code")
    parser.add_argument("--set", action="append", default=[], help="another option of the run (section.key=value)")
    args = parser.parse_args()

    import vantri
    from vantri import train as training

    root = str(Path(vantri.__file__).resolve().parent) + os.sep
    with tempfile.TemporaryDirectory() as tmp:
        hook_dir = os.path.join(tmp, "hook")
        out = os.path.join(tmp, "out")
        os.makedirs(hook_dir)
        os.makedirs(out)
        with open(os.path.join(hook_dir, "sitecustomize.py"), "w") as f:
            f.write(HOOK)
        run_dir = os.path.join(tmp, "run")
        overrides = TINY + args.set
        if args.generations > 1:  # the generations before the traced one, untraced
            training.run(run_dir, overrides=overrides + [f"run.generations={args.generations - 1}"], seed=11, quiet=True)
        os.environ.update(TRACE_OUT=out, TRACE_ROOT=root, TRACE_MAIN=str(os.getpid()),
                          PYTHONPATH=os.pathsep.join([hook_dir, *filter(None, [os.environ.get("PYTHONPATH")])]))  # fmt: skip
        import importlib.util

        spec = importlib.util.spec_from_file_location("trace_hook", os.path.join(hook_dir, "sitecustomize.py"))
        assert spec is not None and spec.loader is not None
        hook = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(hook)
        write = hook.install(out, root)
        try:
            result = training.run(run_dir, overrides=overrides + [f"run.generations={args.generations}"], seed=11, quiet=True)
        finally:
            write()
        traces = []
        for name in sorted(n for n in os.listdir(out) if n.endswith(".json")):
            with open(os.path.join(out, name)) as f:
                traces.append(json.load(f))
    print(f"run: {result.status}, {result.generations} generation(s); traced: generation {args.generations}")
    report(traces, root)


def report(traces: list[dict], root: str) -> None:
    def short(path: str) -> str:
        return path[len(root):] if path.startswith(root) else path

    main_files = set().union(*(t["files"] for t in traces if t["main"]))
    engines = [t for t in traces if not t["main"]]
    engine_files = set().union(*(t["files"] for t in engines)) if engines else set()
    pairs = {tuple(p) for t in traces for p in t["pairs"]}
    both = sorted({tuple(sorted(p)) for p in pairs if (p[1], p[0]) in pairs})
    files = main_files | engine_files
    print(f"package files that run code: {len(files)} ({len(main_files)} in the main process, "
          f"{len(engine_files)} in {len(engines)} engine process(es), at most "
          f"{max((len(t['files']) for t in engines), default=0)} in one)")  # fmt: skip
    print(f"caller -> callee file pairs: {len(pairs)}")
    print(f"pairs of files calling each other both ways: {len(both)}")
    for a, b in both:
        print(f"    {short(a)} <-> {short(b)}")
    for path in sorted(files) if "--files" in sys.argv else ():
        print(f"    {short(path)}" + (" (engines only)" if path not in main_files else ""))
    for a, b in sorted(pairs) if "--pairs" in sys.argv else ():
        print(f"    {short(a)} -> {short(b)}")
    source = Path(root)
    lengths = sorted(((len(p.read_text(encoding="utf-8").splitlines()), p) for p in source.rglob("*.py")), reverse=True)
    n, longest = lengths[0]
    print(f"longest module: {longest.relative_to(source)}, {n} lines")
    from vantri.train import loop

    target = getattr(loop, "Run", None)
    generation = getattr(target, "generation", None) or getattr(loop, "generation", None)
    if generation is not None:
        lines, _ = inspect.getsourcelines(generation)
        print(f"generation(): {len(lines)} lines")


if __name__ == "__main__":
    main()
