"""The coverage report counts an LCOV export as llvm-cov writes it: a line or
branch listed by several programs counts once, taken if any took it; a
platform folder counts with its layer; files outside src/ stay out; the
goal is marked on the layers held to it; and uncovered pre-verification
lines are listed as ranges with their source."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "coverage_report.py"


class CoverageReport(unittest.TestCase):
    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="quoll-coverage-"))
        self.addCleanup(shutil.rmtree, self.root)
        (self.root / "src" / "ssh").mkdir(parents=True)
        (self.root / "src" / "sys" / "posix").mkdir(parents=True)
        (self.root / "src" / "ssh" / "packet.cpp").write_text("a\nb\nc\nd\ne\n")

    def report(self, records):
        lcov = self.root / "x.lcov"
        lcov.write_text("".join(f"SF:{self.root}/{name}\n{body}end_of_record\n" for name, body in records))
        done = subprocess.run([sys.executable, str(SCRIPT), str(self.root), str(lcov)], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def row(self, out, name):
        return next(line for line in out.splitlines() if line.startswith(name + " ")).split()

    def test_counts_layers_goal_and_uncovered_lines(self):
        packet = "".join(f"DA:{n},{c}\n" for n, c in [(1, 3), (2, 0), (3, 0), (5, 0)])
        packet += "BRDA:1,0,0,2\nBRDA:1,0,1,-\n"
        out = self.report([
            # The same file from two programs: line 3 and the second branch
            # are taken by the second one only.
            ("src/ssh/packet.cpp", packet),
            ("src/ssh/packet.cpp", "DA:3,1\nBRDA:1,0,1,4\n"),
            ("src/sys/posix/files.cpp", "DA:1,1\nDA:2,0\n"),
            ("src/sys/error.cpp", "DA:1,1\nDA:2,1\n"),
            ("tests/ssh/packet_test.cpp", "DA:1,0\n"),
        ])
        self.assertEqual(self.row(out, "src/ssh/packet.cpp"), ["src/ssh/packet.cpp", "50.0%", "2/4", "100.0%", "2/2"])
        self.assertEqual(self.row(out, "src/ssh")[1:], ["50.0%", "2/4", "100.0%", "2/2", "SHORT", "of", "the", "goal"])
        self.assertEqual(self.row(out, "src/sys")[1:3], ["75.0%", "3/4"])
        self.assertNotIn("tests/", out)
        self.assertNotIn("src/sys/posix ", out)
        listed = out.split("Lines before the host key check that no test or fuzz input runs\n")[1]
        self.assertIn("src/ssh/packet.cpp:\n          2  b\n          5  e\n", listed)

    def test_a_layer_at_the_goal_is_marked_met(self):
        out = self.report([("src/ssh/packet.cpp", "".join(f"DA:{n},1\n" for n in range(1, 6)))])
        self.assertTrue(out.splitlines()[4].endswith("goal met"), out)


if __name__ == "__main__":
    unittest.main()
