"""The package's layers, read from its source with ``ast``.

The folders of python/vantri form layers, each allowed to import only from
its own layer and those below it:

    config, errors, files, pieces (and the compiled _core, _engine)
    -> records -> nets (machine) -> engine -> selfplay -> eval -> train -> cli, web

An edge of the graph is an import of one of the package's own modules by
another, at module level or inside a function; imports under
``if TYPE_CHECKING:`` are left out (they never run), and so are the
third-party packages (numpy, and the optional torch, Ray, matplotlib):
they are no layer of ours. The checks: no circle of imports, no import up
the layers, no module over MAX_LINES lines.

What is wrong today and is being removed is listed in KNOWN; the checks
fail on anything else, and on an entry that no longer holds, so the list
only shrinks. Run as a script, this file prints the graph: one line per
module with the modules it imports.
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1] / "python" / "vantri"
PACKAGE = "vantri"
#: Compiled modules of the package: they import nothing of ours.
EXTENSIONS = ("vantri._core", "vantri._engine")
MAX_LINES = 500

#: The layers, lowest first, by the top-level names under the package. The
#: package root ("") re-exports the rules and the batched engine (lazily),
#: so it sits with the engine; ``python -m vantri`` is the command line.
LAYER_ORDER = [
    ("config", "errors", "files", "pieces", "_core", "_engine"),
    ("records",),
    ("nets", "machine"),
    ("engine", ""),
    ("selfplay",),
    ("eval",),
    ("train",),
    ("cli", "web", "__main__"),
]
LAYERS = {name: rank for rank, names in enumerate(LAYER_ORDER) for name in names}

KNOWN: list[str] = []


# --- the graph -------------------------------------------------------------------


def module_files(source: Path, package: str) -> dict[str, Path]:
    """Dotted name -> file of every Python module under ``source``."""
    modules = {}
    for path in sorted(source.rglob("*.py")):
        parts = list(path.relative_to(source).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        modules[".".join([package, *parts])] = path
    return modules


def _is_type_checking(test: ast.expr) -> bool:
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def _imports(tree: ast.AST) -> list[ast.Import | ast.ImportFrom]:
    """Every import statement that can run: at module level, in functions
    and classes, in try blocks, but not under ``if TYPE_CHECKING:``."""
    found: list[ast.Import | ast.ImportFrom] = []

    def visit(node: ast.AST) -> None:
        if isinstance(node, ast.If) and _is_type_checking(node.test):
            for child in node.orelse:
                visit(child)
            return
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            found.append(node)
        for child in ast.iter_child_nodes(node):
            visit(child)

    visit(tree)
    return found


def _root_names(modules: dict[str, Path], package: str, known: set[str]) -> dict[str, set[str]]:
    """Where each name that the package root hands out comes from: the
    module it imports the name from, or for the names its ``__getattr__``
    serves lazily, the modules that function imports."""
    names: dict[str, set[str]] = {}
    lazy: set[str] = set()
    tree = ast.parse(modules[package].read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.ImportFrom) and node.module in known:
            for alias in node.names:
                names[alias.asname or alias.name] = {node.module}
        if isinstance(node, ast.FunctionDef) and node.name == "__getattr__":
            for imp in _imports(node):
                lazy |= _targets(imp, package, package, known, is_package=True)
    names["*lazy*"] = lazy
    return names


def _targets(node: ast.Import | ast.ImportFrom, importer: str, package: str, known: set[str],
             root: dict[str, set[str]] | None = None, is_package: bool = False) -> set[str]:  # fmt: skip
    """The package's modules one import statement of ``importer`` (a
    package's ``__init__`` when ``is_package``) loads."""
    if isinstance(node, ast.Import):
        return {a.name for a in node.names if a.name in known}
    base = node.module or ""
    if node.level:
        # A relative import counts from the importer's package.
        parts = importer.split(".")
        anchor = parts if is_package else parts[:-1]
        anchor = anchor[: len(anchor) - (node.level - 1)]
        base = ".".join(anchor + ([base] if base else []))
    out = set()
    for alias in node.names:
        sub = f"{base}.{alias.name}"
        if sub in known:
            out.add(sub)
        elif base == package and root is not None:
            out |= root.get(alias.name, root["*lazy*"])
        elif base in known:
            out.add(base)
    return out


def import_graph(source: Path = SOURCE, package: str = PACKAGE, extensions: tuple[str, ...] = EXTENSIONS) -> dict[str, set[str]]:
    """Module -> the package's modules it imports (itself left out)."""
    modules = module_files(source, package)
    known = set(modules) | set(extensions)
    root = _root_names(modules, package, known) if package in modules else None
    graph: dict[str, set[str]] = {name: set() for name in sorted(known)}
    for name, path in modules.items():
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        for node in _imports(tree):
            graph[name] |= _targets(node, name, package, known, root, path.name == "__init__.py")
        graph[name].discard(name)
    return graph


# --- the checks --------------------------------------------------------------------


def circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components of more than one module (Tarjan),
    each sorted: every such component holds an import circle."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def connect(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                connect(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            connect(v)
    return sorted(found)


def layer_of(module: str, package: str = PACKAGE) -> int:
    parts = module.split(".")[1:]
    return LAYERS[parts[0] if parts else ""]


def violations(source: Path = SOURCE, package: str = PACKAGE) -> dict[str, list[str]]:
    """What breaks the rules now, by check, in the form KNOWN lists it."""
    graph = import_graph(source, package)
    modules = module_files(source, package)
    long = [name for name, path in modules.items() if len(path.read_text(encoding="utf-8").splitlines()) > MAX_LINES]
    return {
        "circle": [f"circle: {', '.join(c)}" for c in circles(graph)],
        "up": sorted(f"up: {a} -> {b}" for a, targets in graph.items() for b in targets if layer_of(b) > layer_of(a)),
        "long": sorted(f"long: {name}" for name in long),
    }


def cycle_through(graph: dict[str, set[str]], start: str) -> list[str]:
    """A shortest import path from ``start`` back to itself (empty if none)."""
    paths = {start: [start]}
    frontier = [start]
    while frontier:
        following = []
        for v in frontier:
            for w in sorted(graph.get(v, ())):
                if w == start:
                    return paths[v] + [start]
                if w not in paths:
                    paths[w] = paths[v] + [w]
                    following.append(w)
        frontier = following
    return []


def _new(check: str) -> list[str]:
    return [v for v in violations()[check] if v not in KNOWN]


def test_no_import_circle():
    graph = import_graph()
    new = _new("circle")
    paths = [" -> ".join(cycle_through(graph, entry.split(": ")[1].split(", ")[0])) for entry in new]
    assert not new, f"import circles (the modules of each import each other), e.g. {paths}"


def test_no_import_up_the_layers():
    order = " -> ".join("/".join(n for n in names if n and not n.startswith("_")) for names in LAYER_ORDER)
    assert not _new("up"), f"imports up the layers {order}"


def test_no_module_over_the_line_limit():
    assert not _new("long"), f"modules over {MAX_LINES} lines"


def test_every_known_violation_still_holds():
    """A KNOWN entry that no longer holds must go: the list only shrinks."""
    now = {v for found in violations().values() for v in found}
    assert [entry for entry in KNOWN if entry not in now] == []
    assert len(set(KNOWN)) == len(KNOWN)


def test_the_graph_sees_every_kind_of_import(tmp_path):
    """A package of a few lines: module-level, function-level, relative and
    root-package imports are edges, TYPE_CHECKING ones and third-party ones
    are not; the circle and the upward import are named."""
    pkg = tmp_path / "vantri"
    for folder in ("records", "engine", "eval"):
        (pkg / folder).mkdir(parents=True)
        (pkg / folder / "__init__.py").write_text("")
    (pkg / "__init__.py").write_text(
        "from vantri._core import Game\n"
        "def __getattr__(name):\n"
        "    from vantri.engine import batch\n"
        "    return getattr(batch, name)\n"
    )
    (pkg / "config.py").write_text("import numpy\nfrom typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from vantri.eval import arena\n")
    (pkg / "records" / "chunks.py").write_text("from vantri import Game\ndef load():\n    from vantri import SelfPlayBatch\n")
    (pkg / "engine" / "batch.py").write_text("from vantri import _engine\nfrom ..config import *\nfrom . import helpers\n")
    (pkg / "engine" / "helpers.py").write_text("def f():\n    import vantri.engine.batch\n")
    (pkg / "eval" / "arena.py").write_text("try:\n    import torch\nexcept ImportError:\n    pass\nimport vantri.records.chunks\n")

    graph = import_graph(pkg, "vantri")
    assert {k: v for k, v in graph.items() if v} == {
        "vantri": {"vantri._core", "vantri.engine.batch"},
        "vantri.records.chunks": {"vantri._core", "vantri.engine.batch"},
        "vantri.engine.batch": {"vantri._engine", "vantri.config", "vantri.engine.helpers"},
        "vantri.engine.helpers": {"vantri.engine.batch"},
        "vantri.eval.arena": {"vantri.records.chunks"},
    }
    assert circles(graph) == [["vantri.engine.batch", "vantri.engine.helpers"]]
    assert cycle_through(graph, "vantri.engine.helpers") == ["vantri.engine.helpers", "vantri.engine.batch", "vantri.engine.helpers"]
    assert cycle_through(graph, "vantri.eval.arena") == []
    up = sorted((a, b) for a, targets in graph.items() for b in targets if layer_of(b) > layer_of(a))
    assert up == [("vantri.records.chunks", "vantri.engine.batch")]


def print_graph(graph: dict[str, set[str]]) -> None:
    for name, targets in graph.items():
        print(f"{name}: {', '.join(sorted(targets)) or '-'}")


if __name__ == "__main__":
    print_graph(import_graph())
    broken = [v for found in violations().values() for v in found]
    if broken:
        print()
        for v in broken:
            print(f"{v}{'  (known, being removed)' if v in KNOWN else ''}")
    sys.exit(0)
