#!/usr/bin/env python3
"""Makes the release files from the two builds `make test` already has:

  quoll-<version>-windows-x86_64.zip   quoll.exe, README.txt, LICENSE.txt,
                                       THIRD-PARTY-NOTICES.txt (CRLF text)
  quoll-<version>-linux-x86_64.tar.gz  the program, its man page and shell
                                       completions, licences, under a
                                       /usr/local-like prefix
  quoll_<version>-1_amd64.deb          the same for Debian
  SHA256SUMS

Every file is reproducible: times are SOURCE_DATE_EPOCH (the release commit's
time when unset), owners are root, members are sorted, and compressors write
no name or time of their own.

Usage: make_dist.py LINUX_BUILD WINDOWS_BUILD OUT_DIR
"""
import datetime
import gzip
import hashlib
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
CHECKOUT = HERE.parent
sys.path.insert(0, str(HERE))

import man_page  # noqa: E402
import third_party_notices  # noqa: E402

DEB_REVISION = "1"
SHELLS = {  # shell: (path in the .deb, path in the tarball's prefix)
    "bash": ("usr/share/bash-completion/completions/quoll", "share/bash-completion/completions/quoll"),
    "zsh": ("usr/share/zsh/vendor-completions/_quoll", "share/zsh/site-functions/_quoll"),
    "fish": ("usr/share/fish/vendor_completions.d/quoll.fish", "share/fish/vendor_completions.d/quoll.fish"),
}


def source_date_epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if not value:
        value = subprocess.run(["git", "-C", str(CHECKOUT), "log", "-1", "--format=%ct"], stdout=subprocess.PIPE,
                               check=True, text=True).stdout.strip()
    return int(value)


def gzip_bytes(data):
    """gzip -9n: no file name, no time."""
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9, mtime=0) as f:
        f.write(data)
    return out.getvalue()


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def run_quoll(program, *args):
    """The program's own output, run where no configuration file or key of
    this machine can change it."""
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8")
        return subprocess.run([program, *args], env=env, cwd=home, stdout=subprocess.PIPE, check=True,
                              timeout=30).stdout


class Release:
    def __init__(self, linux_build, windows_build, out):
        self.linux_build = linux_build
        self.windows_build = windows_build
        self.out = pathlib.Path(out)
        with open(os.path.join(linux_build, "release.json"), encoding="utf-8") as f:
            self.info = json.load(f)
        self.version = self.info["version"]
        self.epoch = source_date_epoch()
        self.date = datetime.datetime.fromtimestamp(self.epoch, datetime.timezone.utc)

    # --- the Linux program and what is made from it

    def linux_files(self, work):
        """name -> (bytes, mode) of the Linux program's files, by role."""
        program = work / "quoll"
        # As Debian's dh_strip does: no symbol table, no compiler notes.
        subprocess.run(["strip", "--remove-section=.comment", "--remove-section=.note", "--strip-unneeded",
                        "-o", str(program), os.path.join(self.linux_build, "quoll")], check=True)
        files = {
            "program": (program.read_bytes(), 0o755),
            "man": (man_page.page(str(program), self.version, self.date.strftime("%Y-%m-%d")).encode(), 0o644),
            "license": ((CHECKOUT / "LICENSE").read_bytes(), 0o644),
            "notices": (third_party_notices.notices(self.linux_build, "quoll", self.version).encode(), 0o644),
        }
        for shell in SHELLS:
            files[shell] = (run_quoll(str(program), "completion", shell), 0o644)
        return files

    def tarball(self, files):
        top = f"quoll-{self.version}-linux-x86_64"
        layout = {
            "bin/quoll": files["program"],
            "share/man/man1/quoll.1": files["man"],
            "share/doc/quoll/LICENSE": files["license"],
            "share/doc/quoll/THIRD-PARTY-NOTICES.txt": files["notices"],
        }
        for shell, (_, path) in SHELLS.items():
            layout[path] = files[shell]
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
            for name in sorted(with_folders(layout)):
                content = layout.get(name)
                info = tarfile.TarInfo(f"{top}/{name}")
                info.mtime, info.uid, info.gid, info.uname, info.gname = self.epoch, 0, 0, "root", "root"
                if content is None:
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    tar.addfile(info)
                else:
                    info.size, info.mode = len(content[0]), content[1]
                    tar.addfile(info, io.BytesIO(content[0]))
        return f"{top}.tar.gz", gzip_bytes(raw.getvalue())

    def deb(self, files, work):
        root = work / "deb"
        doc = "usr/share/doc/quoll"
        fill = self.fill
        layout = {
            "usr/bin/quoll": files["program"],
            "usr/share/man/man1/quoll.1.gz": (gzip_bytes(files["man"][0]), 0o644),
            f"{doc}/copyright": (fill("debian/copyright.in").encode(), 0o644),
            f"{doc}/changelog.Debian.gz": (gzip_bytes(fill("debian/changelog.in").encode()), 0o644),
            f"{doc}/THIRD-PARTY-NOTICES.gz": (gzip_bytes(files["notices"][0]), 0o644),
            "usr/share/lintian/overrides/quoll": ((HERE / "debian/lintian-overrides").read_bytes(), 0o644),
        }
        for shell, (path, _) in SHELLS.items():
            layout[path] = files[shell]
        for name, (content, mode) in layout.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
            path.chmod(mode)
        (root / "DEBIAN").mkdir()
        md5sums = "".join(f"{hashlib.md5(layout[name][0]).hexdigest()}  {name}\n" for name in sorted(layout))
        (root / "DEBIAN/md5sums").write_text(md5sums)
        # dpkg counts a KiB for every folder and each file rounded up.
        folders = with_folders(layout).difference(layout)
        installed = len(folders) + sum((len(c) + 1023) // 1024 for c, _ in layout.values())
        (root / "DEBIAN/control").write_text(fill("debian/control.in", INSTALLED_SIZE=str(installed),
                                                  DEPENDS=self.shlib_depends(root, work)))
        for path in [root, *root.rglob("*")]:
            if path.is_dir():
                path.chmod(0o755)
            os.utime(path, (self.epoch, self.epoch))
        name = f"quoll_{self.deb_version}_amd64.deb"
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(self.epoch))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", str(root), str(work / name)],
                       check=True, env=env, stdout=subprocess.DEVNULL)
        return name, (work / name).read_bytes()

    def shlib_depends(self, root, work):
        """Depends as dpkg-shlibdeps finds it from the libraries the program
        loads; it wants a debian/control to say which package it serves."""
        source = work / "shlibdeps"
        (source / "debian").mkdir(parents=True)
        (source / "debian/control").write_text("Source: quoll\n\nPackage: quoll\nArchitecture: amd64\n")
        out = subprocess.run(["dpkg-shlibdeps", "-O", f"-e{root / 'usr/bin/quoll'}"], cwd=source,
                             stdout=subprocess.PIPE, check=True, text=True).stdout
        return out.strip().partition("shlibs:Depends=")[2]

    # --- Windows

    def windows_zip(self):
        exe = pathlib.Path(self.windows_build) / "quoll.exe"
        members = {
            "quoll.exe": exe.read_bytes(),
            "README.txt": crlf(self.fill("windows/README.txt")),
            "LICENSE.txt": crlf((CHECKOUT / "LICENSE").read_text(encoding="utf-8")),
            "THIRD-PARTY-NOTICES.txt": crlf(third_party_notices.notices(self.windows_build, "quoll.exe",
                                                                        self.version)),
        }
        # Zip times are local and start in 1980.
        stamp = max(self.date, datetime.datetime(1980, 1, 1, tzinfo=datetime.timezone.utc)).timetuple()[:6]
        raw = io.BytesIO()
        with zipfile.ZipFile(raw, "w") as z:
            for name in sorted(members):
                info = zipfile.ZipInfo(name, date_time=stamp)
                info.compress_type = zipfile.ZIP_DEFLATED
                info.create_system = 3  # Unix, so that the modes below hold
                info.external_attr = (0o100755 if name.endswith(".exe") else 0o100644) << 16
                z.writestr(info, members[name], compresslevel=9)
        return f"quoll-{self.version}-windows-x86_64.zip", raw.getvalue()

    # ---

    @property
    def deb_version(self):
        return f"{self.version}-{DEB_REVISION}"

    def fill(self, template, **extra):
        values = {
            "VERSION": self.version,
            "DEB_VERSION": self.deb_version,
            "MAINTAINER": self.info["maintainer"],
            "COPYRIGHT": self.info["copyright"],
            "DATE": self.date.strftime("%a, %d %b %Y %H:%M:%S +0000"),
            **extra,
        }
        text = (HERE / template).read_text(encoding="utf-8")
        for key, value in values.items():
            text = text.replace(f"@{key}@", value)
        return text

    def make(self):
        if self.out.exists():
            shutil.rmtree(self.out)
        self.out.mkdir(parents=True)
        made = {}
        with tempfile.TemporaryDirectory() as tmp:
            work = pathlib.Path(tmp)
            files = self.linux_files(work)
            for name, data in (self.tarball(files), self.deb(files, work), self.windows_zip()):
                (self.out / name).write_bytes(data)
                made[name] = hashlib.sha256(data).hexdigest()
        (self.out / "SHA256SUMS").write_text("".join(f"{made[n]}  {n}\n" for n in sorted(made)))
        for name in sorted(made):
            print(f"{self.out / name}")


def with_folders(layout):
    """The names of a layout and of every folder above them."""
    names = set(layout)
    for name in layout:
        parts = name.split("/")
        names.update("/".join(parts[:i]) for i in range(1, len(parts)))
    return names


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    Release(*sys.argv[1:]).make()


if __name__ == "__main__":
    main()
