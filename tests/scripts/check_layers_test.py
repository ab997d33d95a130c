#!/usr/bin/env python3
"""scripts/check_layers.py finds the upward edges of a small tree, and none in the project's."""

import os
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ.get("QUIL_SOURCE_DIR", HERE.parent.parent))
SCRIPT = SOURCE / "scripts" / "check_layers.py"


def check(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True,
                          text=True, timeout=120)


class CheckLayers(unittest.TestCase):
    def test_reports_each_upward_edge_with_its_place(self):
        # The fixture holds one upward include and one upward link among edges that point down,
        # stay in their layer, leave the tree or sit in a comment.
        result = check(HERE / "layers_fixture")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            'src/base/text.hpp:5: includes "run/loop.hpp" (base -> run)',
            "src/base/CMakeLists.txt:5: quil_base links quil_run (base -> run)",
        ])
        self.assertIn("2 upward edge(s)", result.stderr)

    def test_the_project_has_no_upward_edge(self):
        result = check(SOURCE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
