#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES.txt for one program of a build: the licence of
everything linked or compiled into it, taken from the copyright files of the
Debian packages the build actually used.

What the build used is read from the build itself, not from a list kept by
hand:
- every header outside the checkout that the program's objects included
  (`ninja -t deps`: header-only libraries such as Boost, toml++, nlohmann-json);
- every archive member, object and shared library the linker took
  (the link map the quoll target writes, `quoll.map`; for a shared library,
  only the ones the program names as NEEDED);
- data files the program's generated sources name in a "Generated from"
  line (the Unicode table).
Each file is traced to its Debian package with dpkg. The Windows build's own
builds of Debian source packages (scripts/windows-deps.sh, folders named
<source>-<version>) are covered by that source package's copyright file,
which the script keeps beside each build.

Usage: third_party_notices.py BUILD_DIR PROGRAM VERSION > THIRD-PARTY-NOTICES.txt
       third_party_notices.py --packages BUILD_DIR PROGRAM   (what it covers, one a line)
"""
import collections
import os
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
CHECKOUT = HERE.parent
GENERATED_FROM = re.compile(r"^// Generated from (/\S+)", re.MULTILINE)


def own(path, build):
    p = os.path.realpath(path)
    return p.startswith(str(CHECKOUT) + os.sep) or p.startswith(os.path.realpath(build) + os.sep)


def compiled_inputs(build):
    """Headers outside the checkout, and the data files named by generated
    sources, of every object that is not a test's or a benchmark's."""
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], stdout=subprocess.PIPE, check=True,
                         text=True).stdout
    files, sources, keep = set(), set(), False
    for line in out.splitlines():
        if line and not line[0].isspace():
            target = line.split(":", 1)[0]
            keep = not target.startswith(("tests/", "bench/"))
        elif keep and line.strip():
            path = line.strip()
            if not os.path.isabs(path):
                path = os.path.join(build, path)
            if own(path, build):
                sources.add(os.path.realpath(path))
            else:
                files.add(path)
    for source in sources:
        if source.endswith(".cpp"):
            with open(source, encoding="utf-8", errors="replace") as f:
                files.update(GENERATED_FROM.findall(f.read(4096)))
    return files


def needed_libraries(program):
    """The shared libraries a Linux program names (none for the static .exe)."""
    out = subprocess.run(["readelf", "-d", program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out))


def linked_inputs(build, program):
    """Every archive whose members the linker took, every object it loaded,
    and each shared library the program needs, from the link map."""
    with open(os.path.join(build, "quoll.map"), encoding="utf-8", errors="replace") as f:
        text = f.read()
    members = text.partition("Archive member included to satisfy reference by file (symbol)")[2]
    members = re.split(r"\n(?:As-needed library included|Discarded input sections|Allocating common symbols|"
                       r"Memory Configuration)", members)[0]
    files = set(re.findall(r"^(\S.*?\.a)\(", members, re.MULTILINE))
    needed = needed_libraries(program)
    for path in re.findall(r"^LOAD (\S+)$", text, re.MULTILINE):
        if path.endswith((".o", ".obj")):
            files.add(path)
        else:
            # The link took the development symlink or the library itself;
            # either way, the runtime library (libz.so.1.2.13 for libz.so.1)
            # is the one loaded.
            real = os.path.realpath(os.path.join(build, path))
            name = os.path.basename(real)
            if any(name == soname or name.startswith(soname + ".") for soname in needed):
                files.add(real)
    return {f if os.path.isabs(f) else os.path.normpath(os.path.join(build, f)) for f in files}


def windows_deps_root():
    """The folder of the Windows build's own builds of Debian sources."""
    out = subprocess.run([str(CHECKOUT / "scripts/windows-deps.sh"), "--print-prefix"], stdout=subprocess.PIPE,
                         check=True, text=True).stdout.strip()
    return os.path.realpath(out)


def notices_of(paths, build):
    """What covers each path: {"<package> <version>": its copyright file}.
    Fails on a path nothing covers."""
    deps_root = windows_deps_root() + os.sep
    found = {}
    owned = []
    for path in sorted(paths):
        real = os.path.realpath(path)
        if own(real, build):
            continue
        if real.startswith(deps_root):
            # <source>-<version> (an epoch's colon written "_"), with the
            # source package's copyright file kept beside the build.
            folder = real[len(deps_root):].split(os.sep)[0]
            m = re.match(r"^(?P<source>.+?)-(?P<version>[0-9].*)$", folder)
            copyright_file = os.path.join(deps_root, folder, "copyright")
            if not m or not os.path.exists(copyright_file):
                raise SystemExit(f"third_party_notices.py: {real}: no copyright file of the Debian source it "
                                 f"was built from ({copyright_file})")
            version = m["version"].replace("_", ":", 1)
            found[f"{m['source']} {version} (Debian source package)"] = copyright_file
        else:
            owned.append(real)
    for package in owners(owned):
        found[f"{package} {version_of(package)}"] = f"/usr/share/doc/{package}/copyright"
    return found


def owners(paths):
    """The Debian packages that own these files."""
    candidates = {}
    for real in paths:
        candidates[real] = [real]
        if real.startswith("/usr/"):
            candidates[real].append(real[4:])  # merged /usr: dpkg may know it as /lib/...
    query = [c for cs in candidates.values() for c in cs]
    owner_of = {}
    for chunk in range(0, len(query), 500):
        out = subprocess.run(["dpkg-query", "-S", *query[chunk:chunk + 500]], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
        for line in out.splitlines():
            names, _, path = line.partition(": ")
            if "," not in names and not names.startswith("diversion by"):
                owner_of[path] = names.split(":")[0]
    packages = set()
    for real, options in candidates.items():
        owner = next((owner_of[c] for c in options if c in owner_of), None)
        if owner is None:
            raise SystemExit(f"third_party_notices.py: no Debian package owns {real}")
        packages.add(owner)
    return packages


def version_of(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], stdout=subprocess.PIPE,
                          check=True, text=True).stdout


def used(build, name):
    files = compiled_inputs(build) | linked_inputs(build, os.path.join(build, name))
    return notices_of(files, build)


def notices(build, name, version):
    groups = collections.OrderedDict()
    for label, path in sorted(used(build, name).items()):
        with open(path, encoding="utf-8") as f:
            groups.setdefault(f.read(), []).append(label)
    rule = "=" * 78
    out = [
        f"Third-party notices for {name} {version}",
        "",
        f"{name} is released under the Apache License 2.0 (LICENSE.txt). It is built",
        "from, and contains code of, the Debian packages below. Each section is the",
        "copyright file of the packages named at its top, as Debian ships it.",
    ]
    for text, labels in groups.items():
        out += ["", rule, *labels, rule, "", text.rstrip("\n")]
    return "\n".join(out) + "\n"


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "--packages":
        print("\n".join(sorted(used(args[1], args[2]))))
    elif len(args) == 3:
        sys.stdout.write(notices(*args))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
