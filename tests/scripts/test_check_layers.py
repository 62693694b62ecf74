"""The layer check passes on the tree and refuses what breaks the layers."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layers.py"


def check(root):
    done = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="quoll-layers-"))
        self.addCleanup(shutil.rmtree, self.work)
        shutil.copytree(ROOT / "src", self.work / "src")

    def edit(self, relative, old, new):
        path = self.work / "src" / relative
        text = path.read_text(encoding="utf-8")
        self.assertIn(old, text)
        path.write_text(text.replace(old, new, 1), encoding="utf-8")

    def test_the_tree_as_it_is_passes(self):
        self.assertEqual(check(self.work), (0, "layers: every include and link of src/ goes downwards (16 layers)\n"))

    def test_what_breaks_the_layers_is_refused(self):
        cases = [
            ("an include from a layer above",
             lambda: self.edit("http/header.cpp", '#include "http/header.hpp"\n',
                               '#include "http/header.hpp"\n#include "proxy/server.hpp"\n'),
             "src/http/header.cpp:2: http includes proxy/server.hpp from proxy, which is not below it\n"),
            ("an include from a sibling that is not below",
             lambda: self.edit("http/client/transport.cpp", '#include "http/client/transport.hpp"\n',
                               '#include "http/client/transport.hpp"\n#include "http/server/server.hpp"\n'),
             "src/http/client/transport.cpp:2: http/client includes http/server/server.hpp from http/server, "
             "which is not below it\n"),
            ("a link to a layer above",
             lambda: self.edit("CMakeLists.txt", "quoll_layer(net quoll_sys", "quoll_layer(net quoll_proxy quoll_sys"),
             "src/CMakeLists.txt: net links quoll_proxy, which is not below it\n"),
            ("a folder without arrows",
             lambda: (self.work / "src" / "extra").mkdir() or (self.work / "src" / "extra" / "x.cpp").write_text(""),
             "src/extra/x.cpp: its folder is no layer; give it arrows in scripts/check-layers.py\n"),
        ]
        for name, make_fault, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.work / "src")
                shutil.copytree(ROOT / "src", self.work / "src")
                make_fault()
                self.assertEqual(check(self.work), (1, message))


if __name__ == "__main__":
    unittest.main()
