#!/usr/bin/env python3
"""scripts/check_layers.py finds the upward edges of a small tree and the gaps of its table, and
none in the project's."""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ.get("QUIL_SOURCE_DIR", HERE.parent.parent))
SCRIPT = SOURCE / "scripts" / "check_layers.py"


def check(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True,
                          text=True, timeout=120)


def table_paths() -> list[str]:
    spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return [prefix for _, paths, _ in module.LAYERS for prefix in paths]


class FixtureTree:
    """The fixture copied into a temporary folder, with a placeholder header in each folder the
    layer table names and the fixture does not hold, so that the table matches the tree."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory()
        self.root = Path(self._dir.name) / "tree"
        shutil.copytree(HERE / "layers_fixture", self.root)
        for prefix in table_paths():
            place = self.root / prefix
            if place.exists() or list(place.parent.glob(place.name + ".*")):
                continue
            place.mkdir(parents=True)
            (place / "placeholder.hpp").write_text("#pragma once\n")

    def plant(self, relative: str, text: str):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def close(self):
        self._dir.cleanup()


# The fixture's own edges: one upward include and one upward link among edges (quoted, in angle
# brackets, through generator expressions) that point down, stay in their layer, leave the tree
# or sit in a comment.
FIXTURE_EDGES = [
    'src/base/text.hpp:5: includes "run/loop.hpp" (base -> run)',
    "src/base/CMakeLists.txt:5: quil_base links quil_run (base -> run)",
]

# Each planted fault: the file written (or removed, when its text is None), and the line the
# check prints for it.
PLANTED = [
    ("angle-bracket include of a project header",
     "src/base/angle.hpp", "#pragma once\n#include <vector>\n#include <run/loop.hpp>\n",
     "src/base/angle.hpp:3: includes <run/loop.hpp> (base -> run)"),
    ("link through $<BUILD_INTERFACE:...>",
     "src/base/CMakeLists.txt",
     "quil_library(quil_base\n    SOURCES text.cpp\n"
     "    DEPS fmt::fmt $<BUILD_INTERFACE:quil_run>)\n",
     "src/base/CMakeLists.txt:3: quil_base links quil_run (base -> run)"),
    ("link through a nested generator expression",
     "src/base/CMakeLists.txt",
     "quil_library(quil_base SOURCES text.cpp)\n"
     "target_link_libraries(quil_base PRIVATE $<$<CONFIG:Debug>:quil_run>)\n",
     "src/base/CMakeLists.txt:2: quil_base links quil_run (base -> run)"),
    ("objects of a higher library among the sources",
     "src/base/CMakeLists.txt",
     "quil_library(quil_base\n    SOURCES text.cpp $<TARGET_OBJECTS:quil_run>)\n",
     "src/base/CMakeLists.txt:2: quil_base links quil_run (base -> run)"),
    ("objects added by target_sources",
     "src/base/CMakeLists.txt",
     "quil_library(quil_base SOURCES text.cpp)\n"
     "target_sources(quil_base PRIVATE quil_run.cpp $<TARGET_OBJECTS:quil_run>)\n",
     "src/base/CMakeLists.txt:2: quil_base links quil_run (base -> run)"),
    ("onnx includes llama",
     "src/engine/onnx/loader.cpp", '#include "engine/onnx/session.hpp"\n'
     '#include "engine/llama/model.hpp"\n',
     'src/engine/onnx/loader.cpp:2: includes "engine/llama/model.hpp" (onnx -> llama, '
     'side by side)'),
    ("llama includes onnx",
     "src/engine/llama/loader.cpp", "#include <engine/onnx/session.hpp>\n",
     "src/engine/llama/loader.cpp:1: includes <engine/onnx/session.hpp> (llama -> onnx, "
     "side by side)"),
    ("onnx links llama",
     "src/engine/onnx/CMakeLists.txt", "quil_library(quil_onnx DEPS quil_engine_core quil_llama)\n",
     "src/engine/onnx/CMakeLists.txt:1: quil_onnx links quil_llama (onnx -> llama, side by side)"),
    ("a file directly in src/engine/ that no row places",
     "src/engine/scheduler.hpp", '#pragma once\n#include "run/loop.hpp"\n',
     "src/engine/scheduler.hpp: belongs to no layer (add it to the table)"),
    ("a row naming a file that is gone",
     "src/engine/model_record.hpp", None,
     "scripts/check_layers.py: layer engine core names src/engine/model_record, which matches "
     "no file"),
]


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.tree = FixtureTree()
        self.addCleanup(self.tree.close)

    def test_reports_each_upward_edge_with_its_place(self):
        result = check(self.tree.root)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(result.stdout.splitlines(), FIXTURE_EDGES)
        self.assertIn("2 upward edge(s)", result.stderr)

    def test_each_planted_fault_fails_the_check(self):
        for what, relative, text, expected in PLANTED:
            with self.subTest(what):
                tree = FixtureTree()
                self.addCleanup(tree.close)
                if text is None:
                    (tree.root / relative).unlink()
                else:
                    tree.plant(relative, text)
                result = check(tree.root)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(expected, result.stdout.splitlines())

    def test_the_project_has_no_upward_edge(self):
        result = check(SOURCE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
