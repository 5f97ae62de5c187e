#!/usr/bin/env python3
"""The layering check on small trees made for each case."""
import os
import tempfile
import unittest

import check_layering


def make_tree(root, libs, files):
    for name, deps in libs.items():
        os.makedirs(os.path.join(root, "src", name), exist_ok=True)
        with open(os.path.join(root, "src", name, "CMakeLists.txt"), "w") as f:
            f.write("# " + name + "\n")
            f.write(f"quarnel_library({name} DEPS " + ("" if name == "base" else "quarnel_base ") + " ".join("quarnel_" + d for d in deps) + ")\n")
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


class LayeringTest(unittest.TestCase):
    LIBS = {"base": [], "model": [], "tools": ["model"], "service": ["tools"]}

    def run_case(self, files, libs=None):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, libs or self.LIBS, files)
            return check_layering.check(root)

    def test_allowed_includes(self):
        cases = [
            ("src/tools/a.h", '#include "tools/b.h"\n'),           # itself
            ("src/tools/a.h", '#include "model/types.h"\n'),       # direct dependency
            ("src/service/x/a.cpp", '#include "model/types.h"\n'), # through a dependency, sub-folder
            ("src/tools/a.h", '#include <vector>\n#include "netguard/x.h"\n'),  # not a library
        ]
        for path, text in cases:
            with self.subTest(path=path, text=text):
                self.assertEqual(self.run_case({path: text}), [])

    def test_upward_include_names_file_line_and_include(self):
        faults = self.run_case({"src/tools/sub/a.h": '// x\n#include "service/s.h"\n'})
        self.assertEqual(len(faults), 1)
        self.assertIn("src/tools/sub/a.h:2:", faults[0])
        self.assertIn('#include "service/s.h"', faults[0])

    def test_base_line_without_base_dependency_itself(self):
        # base itself declares no quarnel_ dependency; another library that forgets base fails.
        libs = {"base": [], "lone": []}
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, libs, {})
            with open(os.path.join(root, "src", "lone", "CMakeLists.txt"), "w") as f:
                f.write("quarnel_library(lone DEPS Threads::Threads)\n")
            with open(os.path.join(root, "src", "lone", "a.cpp"), "w") as f:
                f.write('#include "base/error.h"\n')
            faults = check_layering.check(root)
        self.assertEqual(len(faults), 1)
        self.assertIn("src/lone/a.cpp:1:", faults[0])

    def test_cycle_and_unknown_dependency(self):
        libs = {"base": [], "a": ["b"], "b": ["c"], "c": ["a", "ghost"]}
        faults = self.run_case({}, libs)
        self.assertTrue(any("dependency cycle: quarnel_a -> quarnel_b -> quarnel_c -> quarnel_a" in f for f in faults), faults)
        self.assertTrue(any("unknown library quarnel_ghost" in f for f in faults), faults)

    def test_multi_line_declaration_and_extra_links(self):
        libs = {"base": [], "model": []}
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, libs, {"src/model/a.cpp": '#include "extra/x.h"\n'})
            os.makedirs(os.path.join(root, "src", "extra"))
            with open(os.path.join(root, "src", "extra", "CMakeLists.txt"), "w") as f:
                f.write("quarnel_library(extra DEPS\n  quarnel_base)\n")
            with open(os.path.join(root, "src", "model", "CMakeLists.txt"), "a") as f:
                f.write("target_link_libraries(quarnel_model PUBLIC quarnel_extra)\n")
            self.assertEqual(check_layering.check(root), [])


if __name__ == "__main__":
    unittest.main()
