#!/usr/bin/env python3
"""The process-wide state checker on small trees: what it must pass and what it must report."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).with_name("check_statics.py")


def run(files, allowed=""):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "allowed.txt").write_text(allowed)
        src = root / "src"
        src.mkdir()
        for name, text in files.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        r = subprocess.run([sys.executable, "-B", str(CHECKER), str(src), str(root / "allowed.txt")],
                           capture_output=True, text=True)
        return r.returncode, r.stdout


def reported_names(out):
    return [line.rsplit("state: ", 1)[1].rstrip(")") for line in out.splitlines() if line.startswith("src/")]


class CheckStatics(unittest.TestCase):
    def test_what_holds_no_process_wide_state_passes(self):
        text = """#pragma once
#include <map>
// static int notState;
namespace tarnwick {
namespace fs = std::filesystem;
using Table = std::map<int, int>;
constexpr int kMax = 3;
inline constexpr std::string_view kName = "x";
const std::string kTitle = "static int x;";
static const char* const kText = "x";
extern int counter;
static int helper(int x) { return static_cast<int>(x); }
static_assert(kMax > 2);
template <class T>
T make(T x) { return x; }
enum class Kind { one, two };
struct Record {
  int count_ = 0;
  std::vector<int> seen_{1, 2};
  static Record fromJson(const std::string& text);
  static constexpr int kLimit = 4;
  Record() : count_(0), seen_{3} {}
  void add() const { int local = 0; (void)local; }
};
extern "C" {
int plain(int);
}
namespace {
const auto kLambda = [](int x) { return x + 1; };
}
int work() {
  static constexpr int kTimes = 2;
  static const std::string kWord = "w";
  int local = kTimes;
  struct Local { static int twice(int x) { return 2 * x; } };
  return Local::twice(local);
}
}  // namespace tarnwick
"""
        status, out = run({"low/A.hpp": text})
        self.assertEqual(status, 0, out)

    def test_process_wide_state_is_reported(self):
        cases = {
            "function-local static": ("int next() {\n  static int n = 0;\n  return ++n;\n}\n", ["n"]),
            "unnamed namespace": ("namespace {\nstd::mutex lock;\n}\n", ["lock"]),
            "static at namespace scope": ("static std::map<int, int> cache;\n", ["cache"]),
            "named namespace, brace initialised": ("namespace a::b {\nstd::vector<int> seen{1, 2};\n}\n", ["seen"]),
            "static data member": ("struct S {\n  static int count;\n  static inline std::function<void()> hook;\n};\n",
                                   ["count", "hook"]),
            "thread_local": ("void f() {\n  thread_local std::string scratch;\n}\n", ["scratch"]),
            "const pointer to a new object": ("void f() {\n  static auto* const table = new std::map<int, int>();\n}\n",
                                              ["table"]),
            "constructed with arguments": ("void f() {\n  static Foo foo(1, 2);\n}\n", ["foo"]),
            "inside a lambda at namespace scope": ("const auto f = [] {\n  static int n;\n  return n;\n};\n", ["n"]),
            "constinit alone": ("constinit int counter = 0;\n", ["counter"]),
            "inside an extern C function": ('extern "C" int g() {\n  static int n;\n  return n;\n}\n', ["n"]),
            "inside a macro's function": ("#define MAKE(name) \\\n  int name() {     \\\n    static int n;  \\\n"
                                          "    return n++;    \\\n  }\n", ["n"]),
            "a detached thread": ("void f() {\n  std::thread([] {}).detach();\n}\n", ["detach"]),
            "a lock with a lambda's state": ("std::mutex& lock() {\n  static auto* m = [] { return new std::mutex; }();\n"
                                             "  return *m;\n}\n", ["m"]),
        }
        for name, (text, names) in cases.items():
            with self.subTest(name):
                status, out = run({"low/A.cpp": text})
                self.assertEqual(status, 1, out)
                self.assertEqual(reported_names(out), names, out)

    def test_the_report_points_at_the_line(self):
        status, out = run({"low/deep/A.cpp": "// one\nvoid f() {\n  static int n;\n}\n"})
        self.assertEqual(status, 1)
        self.assertIn("src/low/deep/A.cpp:3: static int n;  (mutable process-wide state: n)", out.splitlines())

    def test_the_allow_list(self):
        files = {"low/A.cpp": "void f() {\n  static int n;\n  static int m;\n}\nvoid g() {\n  static int n;\n}\n"}
        status, out = run(files, "# comments and blank lines are fine\n\nlow/A.cpp n: a reason\nlow/A.cpp m: another\n")
        self.assertEqual(status, 0, out)
        status, out = run(files, "low/A.cpp n: a reason\n")
        self.assertEqual(status, 1, out)
        self.assertEqual(reported_names(out), ["m"], out)

    def test_an_entry_that_matches_nothing_fails(self):
        status, out = run({"low/A.cpp": "int f() { return 1; }\n"}, "low/A.cpp gone: it was removed\n")
        self.assertEqual(status, 1, out)
        self.assertIn("allow-list line 1: low/A.cpp gone matches nothing any more; remove it", out.splitlines())

    def test_an_entry_without_a_reason_is_refused(self):
        status, out = run({"low/A.cpp": "void f() {\n  static int n;\n}\n"}, "low/A.cpp n\n")
        self.assertNotEqual(status, 0)
        self.assertNotIn("no mutable process-wide state", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
