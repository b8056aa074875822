#!/usr/bin/env python3
"""Checks that no `catch (...)` under src/ drops a failure without a word.

Usage: check_catches.py <src folder>

A `catch (...)` block passes when its body does one of these:
  - reports the failure through base/Caught: logCaught(...) or rethrowOutOfMemory(...);
  - passes it on: `throw;`, a throw of another exception, or std::current_exception() kept for later;
  - or the catch line carries a comment `// expected: <why>`, for a failure that is expected and
    frequent (a probe whose failure is the answer, a best-effort cleanup) where a log line would be noise.
A handler that means only ordinary failures names them (`catch (const std::exception&)`) and is not
this check's business. Exits 1 listing every offending catch.
"""
import pathlib
import re
import sys

sys.dont_write_bytecode = True
import cxx_text  # noqa: E402

SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc", ".ipp", ".inc"}
CATCH_ALL = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{")
PASSES = re.compile(r"\blogCaught\s*\(|\brethrowOutOfMemory\s*\(|\bthrow\b|\bcurrent_exception\s*\(")
MARKER = re.compile(r"^\s*expected:\s*\S")


def block_end(code, open_brace):
    depth = 0
    for i in range(open_brace, len(code)):
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(code)


def violations(src):
    src = pathlib.Path(src)
    found = []
    for file in sorted(src.rglob("*")):
        if not file.is_file() or file.suffix not in SOURCE_SUFFIXES:
            continue
        source = cxx_text.Source(file.read_text(encoding="utf-8", errors="replace"))
        code, _ = source.without_directives()
        for m in CATCH_ALL.finditer(code):
            body = code[m.end():block_end(code, m.end() - 1)]
            line = source.line_of(m.start())
            if PASSES.search(body):
                continue
            if any(MARKER.match(c) for c in source.comments.get(line, [])):
                continue
            text = source.text.splitlines()[line - 1].strip()
            found.append(f"{file.relative_to(src.parent)}:{line}: {text}")
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = violations(argv[1])
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} catch (...) block(s) drop a failure silently: log it with logCaught(\"<context>\"), "
              "rethrow it, name the exceptions meant, or mark the catch line `// expected: <why>`")
        return 1
    print("every catch (...) reports, passes on or explains what it catches")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
