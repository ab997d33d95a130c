#!/usr/bin/env python3
"""Checks that every include and every library link in src/ and app/ points down the layers.

    scripts/check_layers.py [ROOT]

ROOT is the source tree (default: this script's project). Every source file under src/ or app/
must belong to a layer of the table below, and every path the table names must still match a
file. Every include of a file under src/ or app/ that names a file of the tree (quoted or in
angle brackets, found as the compiler finds it), and every library a CMakeLists.txt there names
for a target of the table (a quil_library DEPS list, target_link_libraries, add_dependencies,
and target names inside generator expressions such as $<BUILD_INTERFACE:x> or
$<TARGET_OBJECTS:x> anywhere in those calls, target_sources, add_library or add_executable), is
placed in the table; an edge to a higher layer, or between two layers that stand side by side,
is printed as FILE:LINE with both ends, and the exit status is 1. Edges within one layer, to
outside libraries and to headers outside the tree are not judged.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

# The layers, bottom first: a layer may use those listed before it and itself, never one after
# it. Each row: the layer's name, the source paths it holds (relative to src/ or app/, a folder
# or a file name without its extension; the longest match places a file), and its CMake
# targets.
LAYERS: list[tuple[str, list[str], list[str]]] = [
    ("base", ["src/base"], ["quil_base"]),
    ("platform", ["src/platform"], ["quil_platform"]),
    ("config", ["src/config"], ["quil_config"]),
    ("records", ["src/records"], ["quil_records"]),
    # The parts of config/ that read JSON form a library above the records.
    ("settings", ["src/config/remembered_environment", "src/config/settings_resolution"],
     ["quil_settings"]),
    ("trace", ["src/trace"], ["quil_trace"]),
    ("models", ["src/models"], ["quil_models"]),
    ("tokenizer", ["src/engine/tokenizer"], ["quil_tokenizer"]),
    # engine.hpp and model_record.hpp are the interface every engine kind implements.
    ("engine core", ["src/engine/core", "src/engine/engine", "src/engine/model_record"],
     ["quil_engine_core"]),
    # The two engine kinds know nothing of each other: they stand side by side (SIDE_BY_SIDE),
    # and an edge between them fails either way.
    ("llama", ["src/engine/llama"], ["quil_llama"]),
    ("onnx", ["src/engine/onnx"], ["quil_onnx"]),
    ("engine pool", ["src/engine/pool"], ["quil_engine_pool"]),
    ("engine host", ["src/engine/host"], ["quil_engine"]),
    ("guard", ["src/guard"], ["quil_guard"]),
    ("registry", ["src/registry"], ["quil_registry"]),
    ("sealing", ["src/sealing"], ["quil_sealing"]),
    ("probe", ["src/engine/probe"], ["quil_probe"]),
    ("supervise", ["src/supervise"], ["quil_supervise", "quillon-service-control"]),
    ("lifecycle", ["src/lifecycle"], ["quil_lifecycle"]),
    ("protected", ["src/protected"], ["quil_protected"]),
    ("status", ["src/status"], ["quil_status"]),
    ("service", ["src/service"], ["quil_service"]),
    ("session", ["src/session"], ["quil_session"]),
    ("run", ["src/run"], ["quil_run"]),
    ("cli", ["src/cli"], ["quil_cli"]),
    ("main", ["src/main"], ["quillon-dudo"]),
    ("app", ["app"], ["quil_app", "quil_app_gtk", "quillon-dudo-app",
                      "quillon-dudo-admin-helper"]),
]

# Upward edges that stay, each with its reason: (from layer, to layer) -> why.
ALLOWED: dict[tuple[str, str], str] = {}

# Layers that neither may use, whatever their order in the table.
SIDE_BY_SIDE: list[set[str]] = [{"llama", "onnx"}]

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".c", ".cc", ".ipp", ".in"}
# The quoted form and the angle-bracket form; the name's first character tells which.
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
# A call that names targets, up to its closing parenthesis (generator expressions hold none).
CMAKE_CALL = re.compile(r"\b(quil_library|target_link_libraries|add_dependencies|target_sources"
                        r"|add_library|add_executable)\s*\(([^)]*)\)", re.S | re.I)
# Calls whose plain words are files, not targets: only their generator expressions name targets.
CMAKE_SOURCE_CALLS = {"target_sources", "add_library", "add_executable"}
CMAKE_KEYWORDS = {"DEPS", "SOURCES", "PUBLIC", "PRIVATE", "INTERFACE"}
# The words a generator expression is made of: its operators and its arguments.
GENEX_PART = re.compile(r"[^$<>:,;\"]+")


def rank_table() -> tuple[dict[str, int], list[tuple[str, int]], dict[str, int]]:
    ranks = {name: i for i, (name, _, _) in enumerate(LAYERS)}
    prefixes = [(prefix, i) for i, (_, paths, _) in enumerate(LAYERS) for prefix in paths]
    prefixes.sort(key=lambda item: len(item[0]), reverse=True)
    targets = {target: i for i, (_, _, names) in enumerate(LAYERS) for target in names}
    return ranks, prefixes, targets


RANKS, PREFIXES, TARGETS = rank_table()


def layer_of(relative: str) -> int | None:
    """The layer of a tree path such as src/engine/onnx/runtime.hpp."""
    stem = relative.rsplit(".", 1)[0] if "." in relative.rsplit("/", 1)[-1] else relative
    for prefix, rank in PREFIXES:
        if stem == prefix or stem.startswith(prefix + "/"):
            return rank
    return None


def judge(edge_from: int, edge_to: int) -> str | None:
    """The wrong edge's description, or None when it points down, stays in its layer or is
    allowed."""
    if edge_to == edge_from:
        return None
    names = (LAYERS[edge_from][0], LAYERS[edge_to][0])
    if set(names) in SIDE_BY_SIDE:
        return f"{names[0]} -> {names[1]}, side by side"
    if edge_to < edge_from or names in ALLOWED:
        return None
    return f"{names[0]} -> {names[1]}"


def resolve_include(root: Path, including: Path, name: str, quoted: bool) -> str | None:
    """The tree path an include names, searched as the compiler does: beside the file (the
    quoted form only), then in app/ for the app's own files, then in src/."""
    bases = [including.parent] if quoted else []
    if including.relative_to(root).parts[0] == "app":
        bases.append(root / "app")
    bases.append(root / "src")
    for base in bases:
        candidate = base / name
        if candidate.is_file():
            return candidate.resolve().relative_to(root.resolve()).as_posix()
    return None


def source_files(root: Path) -> list[Path]:
    return [path for top in ("src", "app") for path in sorted((root / top).rglob("*"))
            if path.suffix in SOURCE_SUFFIXES and path.is_file()]


def check_table(root: Path) -> list[str]:
    """Source files no layer holds, and paths of the table that match no file any more: either
    would leave edges unjudged."""
    found = []
    for path in source_files(root):
        relative = path.relative_to(root).as_posix()
        if layer_of(relative) is None:
            found.append(f"{relative}: belongs to no layer (add it to the table)")
    for name, paths, _ in LAYERS:
        for prefix in paths:
            folder = root / prefix
            if folder.is_dir() or any(candidate.is_file() and candidate.stem == folder.name
                                      for candidate in folder.parent.glob(folder.name + ".*")):
                continue
            found.append(f"scripts/check_layers.py: layer {name} names {prefix}, which matches "
                         f"no file")
    return found


def check_includes(root: Path) -> list[str]:
    found = []
    for path in source_files(root):
        relative = path.relative_to(root).as_posix()
        own = layer_of(relative)
        if own is None:
            continue  # reported by check_table
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted = match.group(1) == '"'
            target = resolve_include(root, path, match.group(2), quoted)
            if target is None:
                continue
            other = layer_of(target)
            if other is None:
                continue
            verdict = judge(own, other)
            if verdict:
                shown = f'"{match.group(2)}"' if quoted else f"<{match.group(2)}>"
                found.append(f"{relative}:{number}: includes {shown} ({verdict})")
    return found


def check_links(root: Path) -> list[str]:
    found = []
    for top in ("src", "app"):
        for path in sorted((root / top).rglob("CMakeLists.txt")):
            relative = path.relative_to(root).as_posix()
            text = path.read_text(encoding="utf-8", errors="replace")
            # Comments out, line breaks kept, so positions still give line numbers.
            code = re.sub(r"#[^\n]*", lambda m: " " * len(m.group(0)), text)
            for call in CMAKE_CALL.finditer(code):
                command = call.group(1).lower()
                words = list(re.finditer(r"[^\s]+", call.group(2)))
                if not words:
                    continue
                owner = TARGETS.get(words[0].group(0))
                if owner is None:
                    continue
                in_sources = command in CMAKE_SOURCE_CALLS
                for word in words[1:]:
                    text_of_word = word.group(0)
                    if command == "quil_library" and text_of_word in CMAKE_KEYWORDS:
                        in_sources = text_of_word == "SOURCES"
                        continue
                    if "$<" in text_of_word:
                        # Any target a generator expression names is used by the owner, whatever
                        # the expression makes of it (a link, its objects, its properties).
                        names = GENEX_PART.findall(text_of_word)
                    elif in_sources:
                        continue
                    else:
                        names = [text_of_word]
                    for name in names:
                        if name not in TARGETS:
                            continue
                        verdict = judge(owner, TARGETS[name])
                        if verdict:
                            line = code.count("\n", 0, call.start(2) + word.start()) + 1
                            found.append(f"{relative}:{line}: {words[0].group(0)} links {name} "
                                         f"({verdict})")
    return found


def main(argv: list[str]) -> int:
    if len(argv) > 2 or (len(argv) == 2 and argv[1].startswith("-")):
        print("usage: check_layers.py [ROOT]", file=sys.stderr)
        return 2
    root = Path(argv[1]) if len(argv) == 2 else Path(__file__).resolve().parent.parent
    if not (root / "src").is_dir():
        print(f"check_layers: no src/ folder under {root}", file=sys.stderr)
        return 2
    unplaced = check_table(root)
    edges = check_includes(root) + check_links(root)
    for line in unplaced + edges:
        print(line)
    if unplaced:
        print(f"check_layers: {len(unplaced)} gap(s) in the layer table", file=sys.stderr)
    if edges:
        print(f"check_layers: {len(edges)} upward edge(s); the layer table is in "
              f"scripts/check_layers.py", file=sys.stderr)
    if unplaced or edges:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
