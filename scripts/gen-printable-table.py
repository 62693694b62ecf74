#!/usr/bin/env python3
"""Writes src/text/printable_table.cpp: the code points whose Unicode general
category is a letter, mark, number, punctuation or symbol (L, M, N, P, S), as
sorted, merged ranges.

Run by hand when moving to a new Unicode version, from the repository root:

    python3 scripts/gen-printable-table.py > src/text/printable_table.cpp

The data is UnicodeData.txt of Debian's unicode-data package
(scripts/install-deps.sh unicode-data); another copy can be named as the
first argument. The version is read from DerivedAge.txt beside it.
"""
import os
import re
import sys

GRAPHIC = ("L", "M", "N", "P", "S")


def read_ranges(path):
    """Printable (first, last) ranges, merged, in code point order."""
    ranges = []
    pending_first = None
    with open(path, encoding="utf-8") as data:
        for line in data:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 3:
                continue
            cp = int(fields[0], 16)
            name, category = fields[1], fields[2]
            # Large blocks (CJK, Hangul, private use...) are one pair of
            # lines, <..., First> then <..., Last>, standing for every code
            # point between them.
            if name.endswith(", First>"):
                pending_first = cp
                continue
            first = cp
            if name.endswith(", Last>"):
                if pending_first is None:
                    sys.exit(f"{path}: {fields[0]} ends a range that was not opened")
                first, pending_first = pending_first, None
            elif pending_first is not None:
                sys.exit(f"{path}: range opened at {pending_first:04X} is not closed")
            if not category.startswith(GRAPHIC):
                continue
            if ranges and ranges[-1][1] + 1 == first:
                ranges[-1] = (ranges[-1][0], cp)
            else:
                if ranges and first <= ranges[-1][1]:
                    sys.exit(f"{path}: {fields[0]} is out of order")
                ranges.append((first, cp))
    if pending_first is not None:
        sys.exit(f"{path}: range opened at {pending_first:04X} is not closed")
    return ranges


def unicode_version(data_path):
    age = os.path.join(os.path.dirname(data_path), "DerivedAge.txt")
    try:
        with open(age, encoding="utf-8") as f:
            match = re.match(r"#\s*DerivedAge-([0-9.]+)\.txt", f.readline())
    except OSError:
        match = None
    if not match:
        sys.exit(f"cannot read the Unicode version from {age}")
    return match.group(1)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode/UnicodeData.txt"
    ranges = read_ranges(path)
    version = unicode_version(path)
    out = sys.stdout
    out.write(
        # The data file's path names the Debian package it came from, for the
        # release's third-party notices.
        f"// Generated from {os.path.abspath(path)} (Unicode {version})\n"
        "// by scripts/gen-printable-table.py; do not edit.\n"
        "// Regenerate with: python3 scripts/gen-printable-table.py > src/text/printable_table.cpp\n"
        '#include "text/printable_table.hpp"\n'
        "\n"
        "namespace text::detail {\n"
        "\n"
        f'const char kUnicodeVersion[] = "{version}";\n'
        "\n"
        "// Letters, marks, numbers, punctuation and symbols.\n"
        f"const CodeRange kPrintableRanges[{len(ranges)}] = {{\n"
    )
    for first, last in ranges:
        out.write(f"    {{0x{first:04X}, 0x{last:04X}}},\n")
    out.write(
        "};\n"
        "\n"
        "const std::size_t kPrintableRangeCount = sizeof kPrintableRanges / sizeof kPrintableRanges[0];\n"
        "\n"
        "}  // namespace text::detail\n"
    )


if __name__ == "__main__":
    main()
