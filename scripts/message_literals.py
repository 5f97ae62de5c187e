#!/usr/bin/env python3
"""Lists the program's own message texts: every string literal in src/ that holds a Chinese
character, decoded from its C++ escapes, grouped by the folder under src/ it comes from.

The page translates these texts for display (frontend/lib/texts/messages/<folder>.js); the
page's tests compare that table with this list so that a new message without a translation
fails a test.

  scripts/message_literals.py                 every folder, as JSON {folder: [texts]}
  scripts/message_literals.py --folder NAME   one folder, as JSON [texts]
  scripts/message_literals.py --missing       texts that have no entry in the page's table
"""

import argparse
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CJK = re.compile(r"[\u3400-\u9fff\uf900-\ufaff]")
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "'": "'", "\\": "\\", "?": "?", "0": "\0"}


def decode(body):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            nxt = body[i + 1]
            out.append(ESCAPES.get(nxt, nxt))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def literals(text):
    """The string literals of one C++ source, comments and character literals passed over."""
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            start = i + m.end()
            j = text.find(end, start)
            if j < 0:
                return
            yield text[start:j]
            i = j + len(end)
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            yield decode(text[i + 1:j])
            i = j + 1
        elif c == "'" and not (i > 0 and text[i - 1].isalnum()):
            # a character literal (a digit separator such as 1'000 follows a digit)
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        else:
            i += 1


def collect():
    found = {}
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        folder = path.relative_to(ROOT / "src").parts[0]
        for lit in literals(path.read_text(encoding="utf-8", errors="replace")):
            if CJK.search(lit):
                found.setdefault(folder, set()).add(lit)
    return {k: sorted(v) for k, v in sorted(found.items())}


def table_keys():
    """The keys of the page's message tables (each file holds one JSON object after '= ')."""
    keys = set()
    for path in (ROOT / "frontend/lib/texts/messages").glob("*.js"):
        if path.name == "index.js":
            continue
        src = path.read_text(encoding="utf-8")
        start = src.index("= {") + 2
        end = src.rindex("}")
        keys.update(json.loads(src[start:end + 1]).keys())
    return keys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--folder")
    ap.add_argument("--missing", action="store_true")
    args = ap.parse_args()
    found = collect()
    if args.missing:
        keys = table_keys()
        missing = {k: [t for t in v if t not in keys] for k, v in found.items()}
        missing = {k: v for k, v in missing.items() if v}
        json.dump(missing, sys.stdout, ensure_ascii=False, indent=1)
        print()
        return 1 if missing else 0
    json.dump(found[args.folder] if args.folder else found, sys.stdout, ensure_ascii=False, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
