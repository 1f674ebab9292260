#!/usr/bin/env python3
"""Fails when a lambda is written inside a co_await expression, or a co_await is an operand of ?:.

g++ 12 destroys such a lambda twice: what it captured by value (a shared_ptr, say) loses two
references and is freed while still in use. Name the lambda before the co_await instead:
    auto work = [x] { return read(x); };
    auto r = co_await run_blocking(pool, std::move(work));
It also mishandles the temporaries of a conditional expression with a co_await in one branch
(`x ? std::move(y) : co_await f()` frees memory it does not own): write an if/else instead.
"""
import pathlib
import re
import sys

LAMBDA = re.compile(r"\[[^\[\]]*\]\s*(\(|\{|mutable\b|->)")


def digit_separator(text: str, i: int) -> bool:
    """The quote at i sits inside a number (30'000, 0xFF'FF), not at the start of a char literal."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "'."):
        j -= 1
    return j < i and text[j].isdigit() and i + 1 < len(text) and text[i + 1].isalnum()


def strip(text: str) -> str:
    """Blanks out comments and string/char literals, keeping line breaks."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + (m.group(1) if m else "") + '"', i)
            j = n if end < 0 else end + len(m.group(1) if m else "") + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "'" and digit_separator(text, i):
            out.append(c)
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def check(path: pathlib.Path) -> list[str]:
    text = strip(path.read_text(encoding="utf-8", errors="replace"))
    found = []
    for m in re.finditer(r"\bco_await\b", text):
        # The awaited expression runs to the end of its statement.
        depth, j = 0, m.end()
        while j < len(text):
            ch = text[j]
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif ch == ";" and depth == 0:
                break
            j += 1
        line = text.count("\n", 0, m.start()) + 1
        if LAMBDA.search(text, m.end(), j):
            found.append(f"{path}:{line}: lambda inside a co_await expression (name it first)")
        before = re.search(r"(\?|(?<!:):)\s*$", text[max(0, m.start() - 200):m.start()])
        if before:
            start = max(text.rfind(";", 0, m.start()), text.rfind("{", 0, m.start()), text.rfind("}", 0, m.start()))
            if "?" in text[start + 1:m.start()]:
                found.append(f"{path}:{line}: co_await as an operand of ?: (use if/else)")
    return found


def main() -> int:
    roots = [pathlib.Path(a) for a in sys.argv[1:]] or [pathlib.Path(".")]
    problems = []
    for root in roots:
        files = [root] if root.is_file() else sorted(p for p in root.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".cc"))
        for f in files:
            problems += check(f)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
