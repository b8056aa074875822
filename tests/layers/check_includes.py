#!/usr/bin/env python3
"""Checks that every file under src/<layer>/ includes only its own layer and the layers it declares,
and that every layer it declares is included by one of its files.

Usage: check_includes.py <layers.txt> <src folder>

layers.txt is written by src/CMakeLists.txt, one line per layer: "<layer>: <layers it depends on>".
An include counts when it names a folder that is a layer ("core/Store.hpp", <core/Store.hpp>); other
includes (system and third-party headers) are not the table's business. A folder of src/ that has no
line in the table fails too, since nothing would check it.

A declared layer that no file of the layer includes fails as well, unless the layer's
tarnwick_layer(...) line in <src folder>/CMakeLists.txt ends in a comment naming it and the code
that will need it: `# push: team runs notify` (several: `# push: ...; client: ...`). Such a
comment on an edge that is used, or that is not declared, fails too. A layer without files yet is
not judged. Exits 1 listing every offending line.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^/">]+)/')
LAYER_LINE = re.compile(r"^\s*tarnwick_layer\(\s*([A-Za-z_0-9]+)\b[^#]*#(.*)$")
REASON = re.compile(r"^\s*([A-Za-z_0-9]+)\s*:\s*(\S.*?)\s*$")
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


def read_reasons(cmake):
    """{layer: {dependency: reason}} from the comments ending the tarnwick_layer lines, and the
    malformed ones as failures."""
    reasons, found = {}, []
    if not cmake.is_file():
        return reasons, found
    for number, line in enumerate(cmake.read_text().splitlines(), 1):
        m = LAYER_LINE.match(line)
        if not m:
            continue
        for part in m.group(2).split(";"):
            r = REASON.match(part)
            if not r:
                found.append(f"src/CMakeLists.txt:{number}: {part.strip()!r} is not '<layer>: <which coming code needs it>'")
                continue
            reasons.setdefault(m.group(1), {})[r.group(1)] = number
    return reasons, found


def violations(table, src):
    src = pathlib.Path(src)
    reasons, found = read_reasons(src / "CMakeLists.txt")
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        layer = folder.name
        if layer not in table:
            found.append(f"src/{layer}/: folder has no line in the layer table")
            continue
        allowed = table[layer] | {layer}
        used = set()
        judged = False
        for file in sorted(folder.rglob("*")):
            if not file.is_file() or file.suffix not in SOURCE_SUFFIXES:
                continue
            judged = True
            text = file.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                used.add(target)
                if target in table and target not in allowed:
                    where = file.relative_to(src.parent)
                    found.append(f"{where}:{number}: {line.strip()}  ({layer} does not declare {target})")
        if not judged:
            continue
        kept = reasons.get(layer, {})
        for dep in sorted(table[layer] - used):
            if dep not in kept:
                found.append(f"{layer} -> {dep}: declared, but no file of src/{layer}/ includes it (remove it from "
                             f"src/CMakeLists.txt, or end the layer's line with '# {dep}: <which coming code needs it>')")
        for dep, number in sorted(kept.items()):
            if dep not in table[layer]:
                found.append(f"src/CMakeLists.txt:{number}: a reason for {layer} -> {dep}, which it does not declare")
            elif dep in used:
                found.append(f"src/CMakeLists.txt:{number}: {layer} includes {dep} now; drop the reason for it")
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
        print(f"{len(found)} problem(s) with the layer table in src/CMakeLists.txt and the includes")
        return 1
    print(f"include boundaries hold for {len(table)} layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
