#!/usr/bin/env python3
"""Checks that every file under src/<layer>/ includes only its own layer and the layers it declares.

Usage: check_includes.py <layers.txt> <src folder>

layers.txt is written by src/CMakeLists.txt, one line per layer: "<layer>: <layers it depends on>".
An include counts when it names a folder that is a layer ("core/Store.hpp", <core/Store.hpp>); other
includes (system and third-party headers) are not the table's business. A folder of src/ that has no
line in the table fails too, since nothing would check it. Exits 1 listing every offending line.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^/">]+)/')
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc", ".ipp", ".inc"}


def read_table(path):
    table = {}
    for number, line in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        if not line.strip():
            continue
        name, sep, deps = line.partition(":")
        if not sep or not name.strip():
            raise SystemExit(f"{path}:{number}: not a '<layer>: <dependencies>' line: {line!r}")
        table[name.strip()] = set(deps.split())
    return table


def violations(table, src):
    src = pathlib.Path(src)
    found = []
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        layer = folder.name
        if layer not in table:
            found.append(f"src/{layer}/: folder has no line in the layer table")
            continue
        allowed = table[layer] | {layer}
        for file in sorted(folder.rglob("*")):
            if not file.is_file() or file.suffix not in SOURCE_SUFFIXES:
                continue
            text = file.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if target in table and target not in allowed:
                    where = file.relative_to(src.parent)
                    found.append(f"{where}:{number}: {line.strip()}  ({layer} does not declare {target})")
    return found


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    table = read_table(argv[1])
    found = violations(table, argv[2])
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) cross a layer boundary not declared in src/CMakeLists.txt")
        return 1
    print(f"include boundaries hold for {len(table)} layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
