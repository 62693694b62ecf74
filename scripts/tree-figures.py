#!/usr/bin/env python3
"""Prints the size of src/ by layer and its longest functions, to compare a
tree before and after moving code.

Usage: tree-figures.py [ROOT] [--longest N]   (ROOT: the checkout, by default
this one). Layers are those of scripts/check-layers.py; functions are found
with Universal Ctags (Debian's universal-ctags), which gives each its last
line.
"""
import argparse
import collections
import importlib.util
import json
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def layers_module():
    spec = importlib.util.spec_from_file_location("check_layers", HERE / "check-layers.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def sources(src):
    return sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp"))


def per_layer(src, layer_of):
    files = collections.Counter()
    lines = collections.Counter()
    for path in sources(src):
        layer = layer_of(path.relative_to(src).as_posix()) or "?"
        files[layer] += 1
        lines[layer] += len(path.read_text(encoding="utf-8").splitlines())
    return files, lines


def functions(src):
    """(length, "path:line", name) of every function defined under src/."""
    out = subprocess.run(
        ["ctags", "--output-format=json", "--fields=+neK", "--languages=C++", "--kinds-C++=f", "-R", "-f", "-", "."],
        cwd=src, check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or "end" not in tag:
            continue
        scope = tag.get("scope")
        name = f"{scope}::{tag['name']}" if scope else tag["name"]
        found.append((tag["end"] - tag["line"] + 1, f"src/{tag['path']}:{tag['line']}", name))
    return sorted(found, key=lambda f: (-f[0], f[1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root", nargs="?", default=HERE.parent)
    parser.add_argument("--longest", type=int, default=10)
    args = parser.parse_args()
    src = pathlib.Path(args.root) / "src"

    files, lines = per_layer(src, layers_module().layer_of)
    print(f"{'layer':<12} {'files':>5} {'lines':>6}")
    for layer in sorted(files):
        print(f"{layer:<12} {files[layer]:>5} {lines[layer]:>6}")
    print(f"{'total':<12} {sum(files.values()):>5} {sum(lines.values()):>6}")
    print()
    print(f"the {args.longest} longest functions (lines):")
    for length, where, name in functions(src)[:args.longest]:
        print(f"{length:>4}  {name}  {where}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
