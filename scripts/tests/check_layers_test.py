"""The layer check: it passes the tree as it is and fails, naming file and line, on
every kind of include the layer order forbids."""

import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))

import check_layers  # noqa: E402

LAYERS = """\
[layers]
kl/js
kl/core
kl/d2
kl/engine
bench

[kl/d2]
text
read
"""


class Tree:
    def __init__(self, root):
        self.root = root

    def write(self, path, text=""):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "a", encoding="utf-8") as out:
            out.write(text)

    def faults(self):
        return check_layers.check(self.root, os.path.join(self.root, "scripts", "layers.txt"))


class SyntheticTree(unittest.TestCase):
    def setUp(self):
        self.tree = self.fresh_tree()
        self.dir = self.tree.root

    def fresh_tree(self):
        """A small tree that keeps the order of LAYERS."""
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        tree = Tree(root)
        tree.write("scripts/layers.txt", LAYERS)
        tree.write("kl/js/number.hpp", "#pragma once\n")
        tree.write("kl/core/row.hpp", '#pragma once\n#include "kl/js/number.hpp"\n#include <vector>\n')
        tree.write("kl/core/tests/support/rows.hpp", '#include "kl/core/row.hpp"\n')
        tree.write("kl/d2/text/slugs.hpp", '#include "kl/core/row.hpp"\n')
        tree.write("kl/d2/read/driver.hpp", '#include "kl/d2/text/slugs.hpp"\n')
        tree.write("kl/engine/engine.hpp", '#include "kl/d2/read/driver.hpp"\n')
        tree.write("bench/engine_bench.cpp",
                   '#include "kl/engine/engine.hpp"\n#include "kl/core/tests/support/rows.hpp"\n')
        return tree

    def test_an_ordered_tree_passes(self):
        self.assertEqual(self.tree.faults(), [])

    def test_each_forbidden_include_is_named_with_its_line(self):
        cases = [
            ("kl/js/date.cpp", "\n\n#include \"kl/core/row.hpp\"\n", "kl/js/date.cpp:3: includes kl/core/row.hpp: layer kl/core comes after kl/js"),
            ("kl/d2/text/mail.cpp", '#include "kl/d2/read/driver.hpp"\n',
             "kl/d2/text/mail.cpp:1: includes kl/d2/read/driver.hpp: kl/d2/read comes after kl/d2/text in [kl/d2]"),
            ("kl/core/gate.cpp", '#include "kl/core/tests/support/rows.hpp"\n',
             "kl/core/gate.cpp:1: includes kl/core/tests/support/rows.hpp: library code includes test code"),
            ("kl/core/tests/gate_test.cpp", '#include "kl/engine/engine.hpp"\n',
             "kl/core/tests/gate_test.cpp:1: includes kl/engine/engine.hpp: layer kl/engine comes after kl/core"),
            ("connectors/email/gmail.cpp", "", "connectors/email/gmail.cpp:1: lies in no layer"),
            ("kl/d2/read/stage.cpp", '#include "driver.hpp"\n',
             "kl/d2/read/stage.cpp:1: includes driver.hpp relative to its folder"),
            ("kl/d2/served/view.cpp", "", "kl/d2/served/view.cpp:1: lies in kl/d2/served, which [kl/d2] does not list"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                tree = self.fresh_tree()
                tree.write(path, text)
                faults = tree.faults()
                self.assertEqual(len(faults), 1, faults)
                self.assertTrue(faults[0].startswith(expected), faults[0])

    def test_tests_of_a_sectioned_layer_may_include_any_of_its_folders(self):
        self.tree.write("kl/d2/text/tests/slugs_test.cpp", '#include "kl/d2/read/driver.hpp"\n')
        self.assertEqual(self.tree.faults(), [])

    def test_the_command_exits_non_zero_on_a_fault(self):
        self.tree.write("kl/js/date.cpp", '#include "kl/engine/engine.hpp"\n')
        with open(os.devnull, "w", encoding="utf-8") as quiet:
            stdout, stderr = sys.stdout, sys.stderr
            sys.stdout = sys.stderr = quiet
            try:
                code = check_layers.main(["--root", self.dir])
            finally:
                sys.stdout, sys.stderr = stdout, stderr
        self.assertEqual(code, 1)


class RealTree(unittest.TestCase):
    """A copy of this repository's sources with one upward include planted in it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        for folder, dirs, files in os.walk(ROOT):
            dirs[:] = [d for d in dirs if not d.startswith((".", "build")) and d != "node_modules"]
            rel = os.path.relpath(folder, ROOT)
            for name in files:
                if name.endswith(check_layers.SOURCE_ENDINGS) or name == "layers.txt":
                    os.makedirs(os.path.join(self.dir, rel), exist_ok=True)
                    shutil.copyfile(os.path.join(folder, name), os.path.join(self.dir, rel, name))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_the_copy_passes_until_an_upward_include_is_planted(self):
        tree = Tree(self.dir)
        self.assertEqual(tree.faults(), [])
        with open(os.path.join(self.dir, "kl/js/number.cpp"), encoding="utf-8") as text:
            lines = text.read().count("\n")
        tree.write("kl/js/number.cpp", '#include "kl/engine/engine.hpp"\n')
        faults = tree.faults()
        self.assertEqual(len(faults), 1, faults)
        self.assertTrue(faults[0].startswith(f"kl/js/number.cpp:{lines + 1}: includes kl/engine/engine.hpp"), faults[0])


if __name__ == "__main__":
    unittest.main()
