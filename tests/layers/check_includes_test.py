#!/usr/bin/env python3
"""The include-boundary checker on small trees: what it must pass and what it must report."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).with_name("check_includes.py")
TABLE = "low:\nmid: low\nhigh: mid\n"


def run(files, table=TABLE):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "layers.txt").write_text(table)
        for name, text in files.items():
            path = root / "src" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        (root / "src").mkdir(exist_ok=True)
        r = subprocess.run([sys.executable, str(CHECKER), str(root / "layers.txt"), str(root / "src")],
                           capture_output=True, text=True)
        return r.returncode, r.stdout


class CheckIncludes(unittest.TestCase):
    def test_allowed_trees_pass(self):
        cases = {
            "own layer and a declared one": {"mid/A.cpp": '#include "mid/A.hpp"\n#include "low/B.hpp"\n'},
            "system and third-party headers": {"low/A.cpp": "#include <vector>\n#include <asio/post.hpp>\n"
                                               '#include "nlohmann/json.hpp"\n'},
            "a layer in the table with no folder yet": {"low/A.hpp": "#pragma once\n"},
            "text that only looks like an include": {"low/A.cpp": '// see #include "high/X.hpp"\n'
                                                     'const char* s = "#include \\"high/X.hpp\\"";\n'},
            "nested folders of a layer": {"mid/sub/A.cpp": '#include "low/B.hpp"\n'},
        }
        for name, files in cases.items():
            with self.subTest(name):
                status, out = run(files)
                self.assertEqual(status, 0, out)

    def test_violations_are_reported_line_by_line(self):
        cases = [
            ("upward include", {"low/A.hpp": '#pragma once\n#include "mid/B.hpp"\n'},
             ["src/low/A.hpp:2: #include \"mid/B.hpp\"  (low does not declare mid)"]),
            ("transitive layer not declared", {"high/A.cpp": '#include "mid/B.hpp"\n#include "low/C.hpp"\n'},
             ["src/high/A.cpp:2: #include \"low/C.hpp\"  (high does not declare low)"]),
            ("angle brackets and spacing", {"low/A.cpp": "  #  include <high/X.hpp>\n"},
             ["src/low/A.cpp:1: #  include <high/X.hpp>  (low does not declare high)"]),
            ("nested file", {"low/deep/A.cpp": '#include "high/X.hpp"\n'},
             ["src/low/deep/A.cpp:1: #include \"high/X.hpp\"  (low does not declare high)"]),
            ("folder without a line", {"extra/A.cpp": '#include "low/B.hpp"\n'},
             ["src/extra/: folder has no line in the layer table"]),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                status, out = run(files)
                self.assertEqual(status, 1, out)
                reported = [line for line in out.splitlines() if line.startswith("src/")]
                self.assertEqual(reported, expected)

    def test_every_offence_is_listed(self):
        status, out = run({"low/A.cpp": '#include "mid/B.hpp"\n#include "high/C.hpp"\n',
                           "mid/D.cpp": '#include "high/E.hpp"\n'})
        self.assertEqual(status, 1)
        self.assertEqual(len([l for l in out.splitlines() if l.startswith("src/")]), 3, out)

    def test_a_declared_layer_nothing_includes_fails(self):
        status, out = run({"mid/A.cpp": '#include "mid/A.hpp"\n', "high/B.cpp": '#include "mid/C.hpp"\n'})
        self.assertEqual(status, 1, out)
        self.assertEqual([l for l in out.splitlines() if "->" in l],
                         ["mid -> low: declared, but no file of src/mid/ includes it (remove it from "
                          "src/CMakeLists.txt, or end the layer's line with '# low: <which coming code needs it>')"])

    def test_a_reason_on_the_layer_line_keeps_an_unused_edge(self):
        cmake = ("tarnwick_layer(low)\n"
                 "tarnwick_layer(mid      DEPENDS low)  # low: the coming report reads its records\n"
                 "tarnwick_layer(high DEPENDS mid)\n")
        status, out = run({"CMakeLists.txt": cmake, "mid/A.cpp": '#include "mid/A.hpp"\n',
                           "high/B.cpp": '#include "mid/C.hpp"\n'})
        self.assertEqual(status, 0, out)

    def test_several_reasons_on_one_line(self):
        table = "low:\nside:\nmid: low side\n"
        cmake = "tarnwick_layer(mid DEPENDS low side)  # low: coming reports; side: coming sends\n"
        status, out = run({"CMakeLists.txt": cmake, "mid/A.cpp": "\n"}, table=table)
        self.assertEqual(status, 0, out)

    def test_a_layer_without_files_is_not_judged(self):
        status, out = run({"low/A.cpp": "\n", "mid/notes.txt": "later\n"})
        self.assertEqual(status, 0, out)

    def test_reasons_that_no_longer_hold_fail(self):
        cases = [
            ("the edge is used now", "tarnwick_layer(mid DEPENDS low)  # low: coming reports\n",
             {"mid/A.cpp": '#include "low/B.hpp"\n'},
             "src/CMakeLists.txt:1: mid includes low now; drop the reason for it"),
            ("the edge is not declared", "tarnwick_layer(mid DEPENDS low)  # low: coming reports; high: later\n",
             {"mid/A.cpp": "\n"},
             "src/CMakeLists.txt:1: a reason for mid -> high, which it does not declare"),
            ("a comment that names no layer", "tarnwick_layer(mid DEPENDS low)  # for later\n",
             {"mid/A.cpp": '#include "low/B.hpp"\n'},
             "src/CMakeLists.txt:1: 'for later' is not '<layer>: <which coming code needs it>'"),
        ]
        for name, cmake, files, expected in cases:
            with self.subTest(name):
                status, out = run({"CMakeLists.txt": cmake, **files})
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out.splitlines())

    def test_a_malformed_table_is_refused(self):
        status, out = run({"low/A.cpp": ""}, table="low\n")
        self.assertNotEqual(status, 0)
        self.assertNotIn("include boundaries hold", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
