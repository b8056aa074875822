"""C++ source text for the house checks: comments and literals blanked out, then tokens.

Not a parser: enough of the language to find declarations and catch blocks in this tree's own code.
Blanking keeps every offset and line number, so what a check reports points at the real line.
"""
import bisect
import re

IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
# A preprocessing number: digits, digit separators, suffixes and exponent signs (16'384, 1e-3, 0x1p+4).
NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.']|'[0-9A-Za-z])*")
RAW_PREFIXES = {"R", "u8R", "uR", "UR", "LR"}
TOKEN = re.compile(r"[A-Za-z_][A-Za-z_0-9]*|\.?[0-9](?:[eEpP][+-]|[0-9A-Za-z_.'])*|::|->|\S")


class Source:
    """One file: `code` is the text with comments and the insides of literals turned into spaces,
    `comments` maps a line number to the comments that start on it."""

    def __init__(self, text):
        self.text = text
        self.code, found = _blank(text)
        self._starts = [0] + [m.end() for m in re.finditer("\n", text)]
        self.comments = {}
        for offset, comment in found:
            self.comments.setdefault(self.line_of(offset), []).append(comment)

    def line_of(self, offset):
        return bisect.bisect_right(self._starts, offset)

    def without_directives(self):
        """The code with every preprocessor line (and its continuations) blanked, and the bodies of
        the #defines among them: a list of (offset, body) where body keeps its offsets in the file."""
        code = list(self.code)
        macros = []
        for m in re.finditer(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", self.code, re.M):
            text = m.group(0)
            head = re.match(r"[ \t]*#[ \t]*define[ \t]+[A-Za-z_0-9]+(\([^)]*\))?", text)
            if head:
                body = " " * head.end() + text[head.end():].replace("\\\n", " \n")
                macros.append((m.start(), body))
            for k in range(m.start(), m.end()):
                if code[k] != "\n":
                    code[k] = " "
        return "".join(code), macros


def tokens(code, base=0):
    """(offset, text) for every token of blanked code; `base` is added to each offset."""
    return [(base + m.start(), m.group(0)) for m in TOKEN.finditer(code)]


def _blank(text):
    out = list(text)
    comments = []
    n = len(text)
    i = 0

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            comments.append((i, text[i + 2:j]))
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            comments.append((i, text[i + 2:j - 2]))
            blank(i, j)
            i = j
        elif c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, min(j, n))
            i = j + 1
        elif c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            i = NUMBER.match(text, i).end()
        elif c.isalpha() or c == "_":
            word = IDENT.match(text, i).group(0)
            i += len(word)
            if word in RAW_PREFIXES and i < n and text[i] == '"':
                m = re.compile(r'"([^()\\\s]{0,16})\(').match(text, i)
                if m:
                    end = text.find(")" + m.group(1) + '"', m.end())
                    end = n if end < 0 else end
                    blank(i + 1, end + len(m.group(1)) + 1)
                    i = end + len(m.group(1)) + 2
        else:
            i += 1
    return "".join(out), comments
