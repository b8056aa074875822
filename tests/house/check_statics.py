#!/usr/bin/env python3
"""Checks that src/ holds no mutable process-wide state outside the allow-list.

Usage: check_statics.py <src folder> <allow-list>

Two compositions in one process share nothing: the service's state lives in objects the composition
owns. So what outlives every such object is reported when it can change:
  - a function-local `static` or `thread_local` variable;
  - a variable at namespace scope (named or unnamed namespace, `static` or not);
  - a `static` data member of a class;
  - a detached thread (`.detach()`, reported as `detach`): nothing owns it to stop it.
Not reported: `const` and `constexpr` variables (unless initialised with `new`: the object is the
state), functions, `extern` declarations. `thread_local` counts, since a pool thread outlives any one
composition; `constinit` alone does not make a variable constant. The bodies of #defines are read as
functions. Client processes (cli, mcp, the live-terminal wrapper) are one per process, but their
state is listed too, so that the list says where it is.

The allow-list names what may stay, one entry a line: `<file under src> <variable>: <reason>` (an
entry covers every variable of that name in the file); `#` starts a comment line. An entry that
matches nothing fails too, so the list only shrinks. Exits 1 listing every offence.

Not a compiler: a variable declared with parentheses at namespace scope (`Foo foo(1);`) reads as a
function declaration and is missed.
"""
import pathlib
import re
import sys

sys.dont_write_bytecode = True
import cxx_text  # noqa: E402

SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc", ".ipp", ".inc"}
ENTRY = re.compile(r"^(\S+)\s+([A-Za-z_][A-Za-z_0-9]*):\s*(\S.*)$")
NOT_VARIABLES = {"using", "typedef", "friend", "static_assert", "namespace", "enum", "extern", "concept",
                 "template", "class", "struct", "union", "return", "operator"}
ACCESS = {"public", "private", "protected"}


def read_allowed(path):
    allowed = {}
    for number, line in enumerate(pathlib.Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        m = ENTRY.match(line.strip())
        if not m:
            raise SystemExit(f"{path}:{number}: not a '<file> <variable>: <reason>' line: {line!r}")
        allowed[(m.group(1), m.group(2))] = number
    return allowed


def top_level(toks):
    """Yields (index, token) for the tokens of a declaration outside (), [], {} and <>, the opening
    bracket of each group included."""
    depth = 0
    angle = 0
    for i, (_, t) in enumerate(toks):
        if depth == 0 and angle == 0 and t not in ">)]}":
            yield i, t
        if t in "([{":
            depth += 1
        elif t in ")]}":
            depth -= 1
        elif depth == 0 and t == "<":
            angle += 1
        elif depth == 0 and t == ">" and angle > 0:
            angle -= 1


def strip_leading(toks):
    """The declaration without attributes, access labels and template heads in front."""
    while toks:
        t = toks[0][1]
        if t == "[" and len(toks) > 1 and toks[1][1] == "[":
            depth = 0
            for i, (_, u) in enumerate(toks):
                depth += u == "["
                depth -= u == "]"
                if depth == 0:
                    break
            toks = toks[i + 1:]
        elif t in ACCESS and len(toks) > 1 and toks[1][1] == ":":
            toks = toks[2:]
        elif t == "template" and len(toks) > 1 and toks[1][1] == "<":
            angle = 0
            for i, (_, u) in enumerate(toks[1:], 1):
                angle += u == "<"
                angle -= u == ">"
                if angle == 0:
                    break
            toks = toks[i + 1:]
        else:
            return toks
    return toks


def variable(toks, in_function):
    """(name, mutable) when the declaration's tokens declare a variable, else None."""
    toks = strip_leading(toks)
    if not toks or toks[0][1] in NOT_VARIABLES:
        return None
    head_end = len(toks)
    paren = None
    for i, t in top_level(toks):
        if t in ("=", "{"):
            head_end = i
            break
        if t == "(" and paren is None:
            paren = i
    # `T f(...)` before any `=` is a function, except in a function body where `static T x(args);`
    # can only be a variable (unless a body follows: a member function of a local class).
    if paren is not None and paren < head_end:
        if not in_function or any(t == "{" for _, t in toks[paren:]):
            return None
        head_end = paren
    if toks[0][1] == "(" or any(t == "operator" for _, t in toks[:head_end]):
        return None
    names = [t for _, t in toks[:head_end] if cxx_text.IDENT.fullmatch(t)]
    bracket = next((i for i, t in top_level(toks[:head_end]) if t == "["), head_end)
    declarator = [t for _, t in toks[:bracket] if cxx_text.IDENT.fullmatch(t)]
    if not names or not declarator:
        return None
    name = declarator[-1]
    specifiers = {t for _, t in top_level(toks[:head_end])}
    constant = bool(specifiers & {"const", "constexpr"})
    if constant and any(t == "new" for _, t in toks[head_end:]):
        constant = False
    return name, not constant


def scan(code, base_offset, reported, in_macro=False):
    """Appends (offset, name) for each mutable variable with static storage in `code`."""
    toks = cxx_text.tokens(code, base_offset)
    # The scopes around the current token, each with the start of the declaration it interrupted:
    # "ns", "class", "enum", "func" (a function body and every brace inside it) and "init" (an
    # initializer at namespace or class scope). In "func" and "init" only statements that begin
    # with static or thread_local matter.
    stack = [("func" if in_macro else "ns", 0)]
    start = 0  # the first token of the declaration being read at namespace or class scope
    for i, (offset, t) in enumerate(toks):
        scope = stack[-1][0]
        if t == "detach" and 0 < i < len(toks) - 1 and toks[i - 1][1] in (".", "->") and toks[i + 1][1] == "(":
            reported.append((offset, "detach"))
        if t == "}":
            if len(stack) > 1:
                kind, saved = stack.pop()
                start = saved if kind == "init" else i + 1
            continue
        if scope in ("func", "init"):
            if t in ("static", "thread_local") and (i == 0 or toks[i - 1][1] in "{};:]"):
                found = variable(toks[i:statement_end(toks, i)], in_function=True)
                if found and found[1]:
                    reported.append((offset, found[0]))
            if t == "{":
                stack.append(("func", start))
            continue
        if t == "{":
            kind = brace_kind(toks[start:i])
            stack.append((kind, start))
            if kind != "init":
                start = i + 1
        elif t == ";":
            decl = strip_leading(toks[start:i])
            found = variable(decl, in_function=False) if decl else None
            if found and found[1]:
                static = any(u in ("static", "thread_local") for _, u in top_level(decl))
                if scope == "ns" or static:
                    reported.append((decl[0][0], found[0]))
            start = i + 1


def statement_end(toks, i):
    depth = 0
    for j in range(i, len(toks)):
        t = toks[j][1]
        if t in "([{":
            depth += 1
        elif t in ")]}":
            depth -= 1
            if depth < 0:
                return j
        elif t == ";" and depth == 0:
            return j
    return len(toks)


def brace_kind(head):
    head = strip_leading(head)
    words = [t for _, t in head]
    if not words:
        return "func"
    if "namespace" in words[:2] or words == ["extern", '"', '"']:
        return "ns"
    top = [t for _, t in top_level(head)]
    if words[0] == "enum":
        return "enum"
    if words[0] in ("class", "struct", "union") and "(" not in top and "=" not in top:
        return "class"
    if "=" in top:
        return "init"
    if "(" in top:
        return "func"
    return "init"


def violations(src, allowed):
    src = pathlib.Path(src)
    found = []
    used = set()
    for file in sorted(src.rglob("*")):
        if not file.is_file() or file.suffix not in SOURCE_SUFFIXES:
            continue
        source = cxx_text.Source(file.read_text(encoding="utf-8", errors="replace"))
        code, macros = source.without_directives()
        reported = []
        scan(code, 0, reported)
        for offset, body in macros:
            scan(body, offset, reported, in_macro=True)
        rel = file.relative_to(src).as_posix()
        lines = source.text.splitlines()
        for offset, name in sorted(reported):
            if (rel, name) in allowed:
                used.add((rel, name))
                continue
            line = source.line_of(offset)
            found.append(f"src/{rel}:{line}: {lines[line - 1].strip()}  (mutable process-wide state: {name})")
    for key, number in sorted(allowed.items(), key=lambda kv: kv[1]):
        if key not in used:
            found.append(f"allow-list line {number}: {key[0]} {key[1]} matches nothing any more; remove it")
    return found


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    found = violations(argv[1], read_allowed(argv[2]))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} problem(s): move the state into an object the composition owns, make it const, "
              "or give it an allow-list line with its reason")
        return 1
    print("no mutable process-wide state outside the allow-list")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
