#!/usr/bin/env python3
"""The catch (...) checker on small trees: what it must pass and what it must report."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).with_name("check_catches.py")


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        src.mkdir()
        for name, text in files.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        r = subprocess.run([sys.executable, "-B", str(CHECKER), str(src)], capture_output=True, text=True)
        return r.returncode, r.stdout


def function(body):
    return "void f() {\n  try {\n    work();\n  } catch (...) {" + body + "}\n}\n"


class CheckCatches(unittest.TestCase):
    def test_handlers_that_say_or_pass_on_pass(self):
        cases = {
            "logged": function('\n    logCaught("work");\n  '),
            "out of memory rethrown before its own report": function('\n    rethrowOutOfMemory("work");\n'
                                                                     '    report();\n  '),
            "rethrown": function("\n    cleanUp();\n    throw;\n  "),
            "translated": function("\n    throw ServiceError::notWaiting();\n  "),
            "kept for later": function("\n    failure = std::current_exception();\n  "),
            "marked": function("  // expected: a probe whose failure is the answer\n    return false;\n  "),
            "marked, empty": function("  // expected: best effort\n  "),
            "named exceptions": "void f() {\n  try {\n    work();\n  } catch (const std::exception&) {\n  }\n}\n",
            "a catch in a comment or a string": '// } catch (...) {}\nconst char* s = "catch (...) {}";\n',
        }
        for name, text in cases.items():
            with self.subTest(name):
                status, out = run({"low/A.cpp": text})
                self.assertEqual(status, 0, out)

    def test_silent_handlers_are_reported(self):
        cases = {
            "empty": function("\n  "),
            "only a comment": function("\n    // Dropped.\n  "),
            "a fallback": function("\n    return false;\n  "),
            "a marker without a reason": function("  // expected:\n  "),
            "a marker inside the body": function("\n    // expected: later\n  "),
            "logging in a comment only": function("\n    // logCaught(\"work\") would be noise\n  "),
        }
        for name, text in cases.items():
            with self.subTest(name):
                status, out = run({"low/A.cpp": text})
                self.assertEqual(status, 1, out)
                reported = [line for line in out.splitlines() if line.startswith("src/")]
                self.assertEqual(len(reported), 1, out)
                self.assertTrue(reported[0].startswith("src/low/A.cpp:4: } catch (...) {"), out)

    def test_every_offence_is_listed(self):
        status, out = run({"low/A.cpp": function("\n  ") + function("\n    return;\n  "),
                           "mid/deep/B.hpp": "#pragma once\n" + function("\n  ")})
        self.assertEqual(status, 1)
        reported = [line.split(": ")[0] for line in out.splitlines() if line.startswith("src/")]
        self.assertEqual(reported, ["src/low/A.cpp:4", "src/low/A.cpp:10", "src/mid/deep/B.hpp:5"], out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
