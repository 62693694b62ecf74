#!/usr/bin/env python3
"""Checks that every source under src/ includes only from its own layer and
the layers below it.

A layer is a folder of src/ (a role subfolder such as http/server is a layer
of its own; the platform folders sys/posix and sys/windows belong to sys).
ARROWS below is the one place that says which layer builds on which: a layer
may include from the layers its arrows reach, directly or through others.
The link lines of src/CMakeLists.txt are held to the same arrows, so the
build cannot link upwards either.

Usage: check-layers.py [ROOT]   (ROOT: the checkout, by default this one)
Exit status 0 when every include and link is allowed, 1 otherwise, with one
line per offence.
"""
import pathlib
import re
import sys

# Each layer and the layers directly below it that it builds on.
ARROWS = {
    "text": [],
    "asio": [],
    "sys": ["asio"],
    "env": [],
    "logging": ["text", "sys"],
    "cli": ["text", "sys"],
    "config": ["text", "sys"],
    "net": ["sys"],
    "ssh": ["logging"],
    "ssh/client": ["ssh", "net"],
    "http": ["text", "sys"],
    "http/server": ["http", "net", "logging"],
    "http/client": ["http", "net", "logging"],
    "proxy": ["http/server", "http/client"],
    "app": ["proxy", "ssh/client", "cli", "config", "env"],
    # src/main.cpp
    "main": ["app", "sys"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
LAYER_LINE = re.compile(r"^quoll_layer\(([\w/]+)([^)]*)\)", re.MULTILINE)


def reachable(layer, seen=None):
    """The layers below `layer`, through any number of arrows."""
    seen = set() if seen is None else seen
    for lower in ARROWS[layer]:
        if lower in seen:
            continue
        seen.add(lower)
        reachable(lower, seen)
    return seen


def cycles():
    return [layer for layer in ARROWS if layer in reachable(layer)]


def layer_of(relative):
    """The layer of a path below src/ ("http/server/server.hpp"), or None."""
    parts = pathlib.PurePosixPath(relative).parts[:-1]
    if not parts:
        return "main"
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in ARROWS:
            return candidate
    return None


def check_includes(src):
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        relative = path.relative_to(src).as_posix()
        own = layer_of(relative)
        if own is None:
            problems.append(f"src/{relative}: its folder is no layer; give it arrows in scripts/check-layers.py")
            continue
        allowed = reachable(own) | {own}
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = layer_of(match.group(1))
            if target is None or target == "main":
                problems.append(f"src/{relative}:{number}: includes {match.group(1)}, which is in no layer")
            elif target not in allowed:
                problems.append(f"src/{relative}:{number}: {own} includes {match.group(1)} from {target}, "
                                f"which is not below it")
    return problems


def check_links(cmake):
    problems = []
    for match in LAYER_LINE.finditer(cmake.read_text(encoding="utf-8")):
        layer = match.group(1)
        if layer not in ARROWS:
            problems.append(f"src/CMakeLists.txt: layer {layer} has no arrows in scripts/check-layers.py")
            continue
        for word in match.group(2).split():
            if not word.startswith("quoll_"):
                continue
            name = word[len("quoll_"):]
            target = next((l for l in ARROWS if l.replace("/", "_") == name), None)
            if target not in reachable(layer):
                problems.append(f"src/CMakeLists.txt: {layer} links {word}, which is not below it")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = [f"scripts/check-layers.py: {layer} is below itself" for layer in cycles()]
    problems += check_includes(root / "src")
    problems += check_links(root / "src" / "CMakeLists.txt")
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print(f"layers: every include and link of src/ goes downwards ({len(ARROWS)} layers)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
