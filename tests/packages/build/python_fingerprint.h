// The source fingerprint written a second time in python3, for the tests to run as a child
// process over the same tree: os.walk without links, the packaging policy written out again,
// the sorted "path\0digest\n" lines through hashlib. Argument: the project folder.
#pragma once

namespace quarnel::packages::testing {

inline constexpr const char* kPythonFingerprint = R"(import hashlib, os, sys
root = sys.argv[1]
DIRS = {"_backup", "node_modules", "__pycache__", ".venv", "venv", ".pytest_cache", ".mypy_cache",
        ".turbo", ".vite", "coverage", "tmp", "temp"}
def left_out(rel):
    base = rel.rsplit("/", 1)[-1]
    low = base.lower()
    if low.endswith((".qnbuild", ".tmp", ".temp", ".swp", ".swo")) or base in (".DS_Store", "Thumbs.db"):
        return True
    if base.endswith("~") or rel.startswith("__MACOSX/") or rel == "qnapp.native.json":
        return True
    return any(e.startswith(".") or e.lower() in DIRS for e in rel.split("/") if e)
lines = []
for dirpath, dirnames, filenames in os.walk(root):
    rel_dir = os.path.relpath(dirpath, root)
    rel_dir = "" if rel_dir == "." else rel_dir + "/"
    dirnames[:] = [d for d in dirnames if not left_out(rel_dir + d)]
    for f in filenames:
        if left_out(rel_dir + f):
            continue
        with open(os.path.join(dirpath, f), "rb") as fh:
            lines.append((rel_dir + f).encode() + b"\0" + hashlib.sha256(fh.read()).hexdigest().encode() + b"\n")
h = hashlib.sha256()
for line in sorted(lines):
    h.update(line)
print(h.hexdigest())
)";

}  // namespace quarnel::packages::testing
