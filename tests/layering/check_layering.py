#!/usr/bin/env python3
"""Checks the layering of the libraries under src/.

Each src/<name>/CMakeLists.txt declares its library with `quarnel_library(<name> DEPS ...)`
(and may add links with `target_link_libraries(quarnel_<name> ...)`). A source file of
src/<name>/ may include headers of its own library and of the libraries it depends on,
directly or through them; an include of any other library's header, or a cycle among the
dependencies, is an error. Exit status 0 when clean, 1 with one line per fault otherwise.
"""
import os
import re
import sys

LIBRARY_RE = re.compile(r"quarnel_library\(\s*(\w+)((?:[^()]|\([^()]*\))*)\)", re.S)
LINK_RE = re.compile(r"target_link_libraries\(\s*quarnel_(\w+)((?:[^()]|\([^()]*\))*)\)", re.S)
DEP_RE = re.compile(r"\bquarnel_(\w+)\b")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"')


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def read_libraries(src):
    """Maps every library name to the set of quarnel libraries it names as dependencies."""
    deps = {}
    for name in sorted(os.listdir(src)):
        cmake = os.path.join(src, name, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            continue
        with open(cmake, encoding="utf-8") as f:
            text = strip_comments(f.read())
        for m in LIBRARY_RE.finditer(text):
            lib = m.group(1)
            deps.setdefault(lib, set()).update(
                d for d in DEP_RE.findall(m.group(2)) if d != "options")
        for m in LINK_RE.finditer(text):
            deps.setdefault(m.group(1), set()).update(
                d for d in DEP_RE.findall(m.group(2)) if d != "options")
    return deps


def find_cycles(deps):
    """Returns each dependency cycle once, as a list of library names."""
    cycles, state, stack = [], {}, []

    def visit(lib):
        state[lib] = 1
        stack.append(lib)
        for d in sorted(deps.get(lib, ())):
            if state.get(d) == 1:
                cycle = stack[stack.index(d):] + [d]
                cycles.append(cycle)
            elif d not in state:
                visit(d)
        stack.pop()
        state[lib] = 2

    for lib in sorted(deps):
        if lib not in state:
            visit(lib)
    return cycles


def closure(deps):
    """Each library with everything it reaches through its dependencies."""
    reach = {}
    for lib in deps:
        seen, todo = {lib}, list(deps[lib])
        while todo:
            d = todo.pop()
            if d not in seen:
                seen.add(d)
                todo.extend(deps.get(d, ()))
        reach[lib] = seen
    return reach


def check(root):
    src = os.path.join(root, "src")
    deps = read_libraries(src)
    faults = []
    for lib, ds in sorted(deps.items()):
        for d in sorted(ds):
            if d not in deps:
                faults.append(f"src/{lib}/CMakeLists.txt: quarnel_{lib} depends on unknown library quarnel_{d}")
    for cycle in find_cycles(deps):
        faults.append("dependency cycle: " + " -> ".join("quarnel_" + c for c in cycle))
    reach = closure(deps)
    for lib in sorted(deps):
        base = os.path.join(src, lib)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for fn in sorted(filenames):
                if not fn.endswith((".h", ".hpp", ".cpp", ".cc", ".inc")):
                    continue
                path = os.path.join(dirpath, fn)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE_RE.match(line)
                        if not m:
                            continue
                        folder = m.group(1)
                        if folder in deps and folder not in reach[lib]:
                            rel = os.path.relpath(path, root)
                            faults.append(f"{rel}:{lineno}: {line.strip()} (quarnel_{lib} does not depend on quarnel_{folder})")
    return faults


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    faults = check(os.path.abspath(root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"layering: {len(faults)} fault(s)")
        return 1
    print("layering: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
