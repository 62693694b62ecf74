"""The release files of `make dist`, checked as a person who downloads them
would use them: unpacked, run, installed by their package manager's tools,
read by a PE reader, checked against SHA256SUMS.

QUOLL_DIST (default dist), QUOLL_BUILD (build) and QUOLL_WINDOWS_BUILD
(build-windows) name the folders, relative to the checkout."""

import datetime
import json
import os
import pathlib
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(CHECKOUT / "packaging"))

import third_party_notices  # noqa: E402


def folder(variable, default):
    return CHECKOUT / os.environ.get(variable, default)


DIST = folder("QUOLL_DIST", "dist")
BUILD = folder("QUOLL_BUILD", "build")
WINDOWS_BUILD = folder("QUOLL_WINDOWS_BUILD", "build-windows")
RELEASE = json.loads((BUILD / "release.json").read_text())
VERSION = RELEASE["version"]
WINE_ENV = {
    "WINEPREFIX": os.path.expanduser("~/.cache/quoll/wine"),
    "WINEDEBUG": "-all",
    # Wine reads the Unix arguments in the locale's character set.
    "LANG": "C.UTF-8",
}
FLAGS = ["config", "debug", "help", "host", "port", "ssh-host", "ssh-key-file", "ssh-port", "ssh-user", "version"]


def run(argv, timeout=60, env=None, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          env=dict(os.environ, **(env or {})), **kw)


def expected_version_line():
    """quoll version <commit>(<commit time>): a rebuild prints the same."""
    commit = run(["git", "-C", str(CHECKOUT), "rev-parse", "--short=7", "HEAD"]).stdout.decode().strip()
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or
                run(["git", "-C", str(CHECKOUT), "log", "-1", "--format=%ct"]).stdout.decode())
    when = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    return f"quoll version {commit}({when:%a, %d %b %Y %H:%M:%S} +0000)\n"


def linked_libraries(build, program):
    """What covers each library the linker took into the program (archives
    from its link map, shared libraries from its NEEDED entries), found
    without the notices generator's reading of the build."""
    text = (build / "quoll.map").read_text(errors="replace")
    section = text.split("Archive member included to satisfy reference by file (symbol)", 1)[1]
    section = re.split(r"\n(?:Discarded input sections|Allocating common symbols|Memory Configuration)", section)[0]
    archives = set(re.findall(r"^(/\S+?\.a)\(", section, re.MULTILINE))
    dynamic = run(["readelf", "-d", str(build / program)]).stdout.decode()
    for soname in re.findall(r"Shared library: \[([^\]]+)\]", dynamic):
        archives.add(run(["sh", "-c", f"ldconfig -p | awk '$1 == \"{soname}\" {{ print $NF; exit }}'"])
                     .stdout.decode().strip())
    return third_party_notices.notices_of({a for a in archives if a}, str(build))


def assert_notices_cover(test, notices, build, program, components):
    """Every library linked in has its section; each component the program
    is known to contain is named."""
    for label in linked_libraries(build, program):
        test.assertRegex(notices, rf"(?m)^{re.escape(label)}\r?$", f"{label} is linked in")
    for component in components:
        test.assertIn(component, notices)


class Checksums(unittest.TestCase):
    def test_every_file_is_listed_and_matches(self):
        listed = sorted(line.split("  ", 1)[1] for line in (DIST / "SHA256SUMS").read_text().splitlines())
        self.assertEqual(listed, sorted([f"quoll-{VERSION}-windows-x86_64.zip",
                                         f"quoll-{VERSION}-linux-x86_64.tar.gz",
                                         f"quoll_{VERSION}-1_amd64.deb"]))
        check = run(["sha256sum", "-c", "SHA256SUMS"], cwd=DIST)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())


class Reproducible(unittest.TestCase):
    """What usually breaks a reproducible build, checked without a second
    build (scripts/check-reproducible.sh builds everything twice)."""

    def test_packaging_the_same_builds_again_gives_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as again:
            out = run([sys.executable, str(CHECKOUT / "packaging/make_dist.py"), str(BUILD), str(WINDOWS_BUILD),
                       again], timeout=600)
            self.assertEqual(out.returncode, 0, out.stderr.decode())
            self.assertEqual((pathlib.Path(again) / "SHA256SUMS").read_text(), (DIST / "SHA256SUMS").read_text())

    def test_no_folder_of_the_build_machine_is_in_the_programs(self):
        folders = {str(CHECKOUT), str(BUILD.resolve()), str(WINDOWS_BUILD.resolve()), os.path.expanduser("~")}
        for program in [BUILD / "quoll", WINDOWS_BUILD / "quoll.exe"]:
            data = program.read_bytes()
            for found in sorted(f for f in folders if f.encode() in data or f.encode("utf-16-le") in data):
                self.fail(f"{program.name} holds the path {found}")


class WindowsZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zip = zipfile.ZipFile(DIST / f"quoll-{VERSION}-windows-x86_64.zip")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.exe = pathlib.Path(cls.tmp.name) / "quoll.exe"
        cls.exe.write_bytes(cls.zip.read("quoll.exe"))

    @classmethod
    def tearDownClass(cls):
        # Ends the wineserver these runs started, and every process under it.
        run(["wineserver", "-k"], env=WINE_ENV)
        cls.tmp.cleanup()

    def wine(self, *args):
        return run(["wine", str(self.exe), *args], timeout=120, env=WINE_ENV, cwd=self.tmp.name)

    def test_holds_exactly_the_program_and_its_texts_with_crlf(self):
        self.assertEqual(sorted(self.zip.namelist()),
                         ["LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt", "quoll.exe"])
        for name in ["LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt"]:
            text = self.zip.read(name)
            self.assertGreater(text.count(b"\r\n"), 10, name)
            self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), f"{name} has a bare line feed")
        self.assertIn(b"Apache License", self.zip.read("LICENSE.txt"))
        self.assertIn(f"quoll {VERSION} for Windows".encode(), self.zip.read("README.txt"))

    def test_the_program_from_the_zip_runs_and_prints_its_version_and_help(self):
        version = self.wine("--version")
        self.assertEqual((version.returncode, version.stdout.decode()), (0, expected_version_line()))
        helped = self.wine("--help")
        self.assertEqual(helped.returncode, 0)
        self.assertTrue(helped.stdout.decode().startswith("launch a HTTP proxy server over SSH.\n\nUsage:\n"))

    def test_version_resource_names_the_release(self):
        import pefile
        pe = pefile.PE(data=self.zip.read("quoll.exe"))
        strings = {}
        for info in pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        self.assertEqual(strings, {
            "ProductName": "quoll",
            "FileDescription": RELEASE["description"],
            "FileVersion": VERSION,
            "ProductVersion": VERSION,
            "LegalCopyright": RELEASE["copyright"],
            "OriginalFilename": "quoll.exe",
            "InternalName": "quoll",
        })
        fixed = pe.VS_FIXEDFILEINFO[0]
        numbers = [int(n) for n in VERSION.split(".")] + [0]
        self.assertEqual([fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                          fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF], numbers)

    def test_manifest_asks_for_windows_10_as_invoker_with_long_paths(self):
        import pefile
        pe = pefile.PE(data=self.zip.read("quoll.exe"))
        manifests = [
            pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
            for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries
            if kind.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]
            for name in kind.directory.entries
            for lang in name.directory.entries
        ]
        self.assertEqual(len(manifests), 1, "one manifest, not the toolchain's default beside ours")
        root = ET.fromstring(manifests[0])
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
              "c": "urn:schemas-microsoft-com:compatibility.v1",
              "ws16": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
              "ws19": "http://schemas.microsoft.com/SMI/2019/WindowsSettings"}
        self.assertEqual(root.find("v1:assemblyIdentity", ns).get("version"), VERSION + ".0")
        self.assertEqual(root.find(".//v3:requestedExecutionLevel", ns).get("level"), "asInvoker")
        self.assertEqual([e.get("Id") for e in root.findall(".//c:supportedOS", ns)],
                         ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])
        self.assertEqual(root.find(".//ws16:longPathAware", ns).text, "true")
        # Decided against: see the next test for why it is not needed.
        self.assertIsNone(root.find(".//ws19:activeCodePage", ns))

    def test_needs_no_utf8_code_page_for_a_key_named_outside_the_ansi_one(self):
        acp = run(["wine", "reg", "query", r"HKLM\System\CurrentControlSet\Control\Nls\CodePage", "/v", "ACP"],
                  env=WINE_ENV).stdout.decode()
        if re.search(r"\b65001\b", acp):
            self.skipTest("this Wine prefix runs with the UTF-8 code page already")
        # Greek and Han: outside every Western ANSI code page. Through the
        # ANSI API the name would not be found ("open ...: ..."); through the
        # wide one the file opens and is refused for what it holds.
        key = pathlib.Path(self.tmp.name) / "κλειδί-鍵"
        key.write_text("not a key\n")
        out = self.wine("-K", str(key), "-H", "127.0.0.1", "-P", "1")
        self.assertEqual(out.returncode, 1)
        self.assertRegex(out.stderr.decode(), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ssh: no key found\n$")

    def test_notices_cover_every_library_linked_in(self):
        assert_notices_cover(self, self.zip.read("THIRD-PARTY-NOTICES.txt").decode(), WINDOWS_BUILD, "quoll.exe",
                                  ["OpenSSL", "Boost Software License", "yaml-cpp", "toml++", "nlohmann",
                                   "zlib", "MinGW-w64", "GCC RUNTIME LIBRARY EXCEPTION", "Unicode"])


class LinuxTarball(unittest.TestCase):
    def test_members_are_sorted_owned_by_root_and_dated_by_the_commit(self):
        with tarfile.open(DIST / f"quoll-{VERSION}-linux-x86_64.tar.gz") as tar:
            members = tar.getmembers()
        names = [m.name for m in members]
        self.assertEqual(names, sorted(names))
        top = f"quoll-{VERSION}-linux-x86_64/"
        self.assertTrue({top + n for n in ["bin/quoll", "share/man/man1/quoll.1",
                                           "share/bash-completion/completions/quoll",
                                           "share/zsh/site-functions/_quoll",
                                           "share/fish/vendor_completions.d/quoll.fish",
                                           "share/doc/quoll/LICENSE",
                                           "share/doc/quoll/THIRD-PARTY-NOTICES.txt"]} <= set(names))
        self.assertEqual({(m.uid, m.gid, m.uname, m.gname) for m in members}, {(0, 0, "root", "root")})
        self.assertEqual(len({m.mtime for m in members}), 1)

    def test_the_program_runs_from_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            with tarfile.open(DIST / f"quoll-{VERSION}-linux-x86_64.tar.gz") as tar:
                tar.extractall(tmp, filter="data") if hasattr(tarfile, "data_filter") else tar.extractall(tmp)
            program = pathlib.Path(tmp) / f"quoll-{VERSION}-linux-x86_64/bin/quoll"
            out = run([str(program), "--version"])
            self.assertEqual((out.returncode, out.stdout.decode()), (0, expected_version_line()))
            notices = (program.parents[1] / "share/doc/quoll/THIRD-PARTY-NOTICES.txt").read_text()
        assert_notices_cover(self, notices, BUILD, "quoll", ["OpenSSL", "Boost Software License", "yaml-cpp",
                                                             "toml++", "nlohmann", "zlib",
                                                             "GCC RUNTIME LIBRARY EXCEPTION", "Unicode"])


class DebianPackage(unittest.TestCase):
    deb = DIST / f"quoll_{VERSION}-1_amd64.deb"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = pathlib.Path(cls.tmp.name)
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_lintian_finds_no_error_or_warning(self):
        out = run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", str(self.deb)], timeout=600)
        self.assertEqual(out.returncode, 0, out.stdout.decode() + out.stderr.decode())

    def test_depends_come_from_the_libraries_the_program_loads(self):
        depends = run(["dpkg-deb", "-f", str(self.deb), "Depends"]).stdout.decode()
        for package in ["libc6", "libssl3", "zlib1g"]:
            self.assertRegex(depends, rf"\b{package} \(>= [^)]+\)")

    def test_installed_program_runs(self):
        program = self.root / "usr/bin/quoll"
        out = run([str(program), "--version"])
        self.assertEqual((out.returncode, out.stdout.decode()), (0, expected_version_line()))
        out = run([str(program), "--help"])
        self.assertEqual(out.returncode, 0)
        self.assertIn("Usage:\n  quoll [flags]\n", out.stdout.decode())

    def test_man_page_renders_and_names_every_flag(self):
        page = self.root / "usr/share/man/man1/quoll.1.gz"
        out = run(["man", "--warnings", "-l", str(page)], env={"MANWIDTH": "80", "MAN_KEEP_FORMATTING": "0",
                                                                "LC_ALL": "C.UTF-8"})
        self.assertEqual((out.returncode, out.stderr.decode()), (0, ""))
        text = re.sub(r".\x08", "", out.stdout.decode())
        self.assertIn(f"quoll {VERSION}", text)
        for flag in FLAGS:
            self.assertIn(f"--{flag}", text)
        for section in ["SYNOPSIS", "OPTIONS", "EXAMPLES", "EXIT STATUS", "ENVIRONMENT", "FILES"]:
            self.assertRegex(text, rf"(?m)^{section}$")
        # The builder's home and account are nobody else's defaults.
        self.assertIn('(default "~/.ssh/id_ed25519")', text)
        self.assertNotIn(os.path.expanduser("~") + "/", text)

    def test_bash_completion_completes_the_ssh_flags(self):
        script = self.root / "usr/share/bash-completion/completions/quoll"
        probe = (f'source "{script}"; COMP_WORDS=(quoll --ssh-); COMP_CWORD=1; COMP_LINE="quoll --ssh-"; '
                 'COMP_POINT=${#COMP_LINE}; func=$(complete -p quoll | sed "s/.*-F \\([^ ]*\\) .*/\\1/"); '
                 '"$func" quoll --ssh- quoll; printf "%s\\n" "${COMPREPLY[@]}"')
        with tempfile.TemporaryDirectory() as home:
            out = run(["bash", "-c", probe], env={"PATH": f"{self.root / 'usr/bin'}:{os.environ['PATH']}",
                                                  "HOME": home}, cwd=home)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        offered = sorted(line.split()[0] for line in out.stdout.decode().splitlines() if line.strip())
        self.assertEqual(offered, ["--ssh-host", "--ssh-key-file", "--ssh-port", "--ssh-user"])

    def test_zsh_and_fish_completions_are_the_programs_own(self):
        for path, shell in [("usr/share/zsh/vendor-completions/_quoll", "zsh"),
                            ("usr/share/fish/vendor_completions.d/quoll.fish", "fish")]:
            with tempfile.TemporaryDirectory() as home:
                own = run([str(self.root / "usr/bin/quoll"), "completion", shell], env={"HOME": home}, cwd=home)
            self.assertEqual((self.root / path).read_bytes(), own.stdout)


if __name__ == "__main__":
    unittest.main()
