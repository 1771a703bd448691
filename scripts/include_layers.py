#!/usr/bin/env python3
"""Checks that the folders of the source tree include only downwards.

Each file under src/ belongs to a folder; ALLOWED says which folders each may
include (besides its own), as ARCHITECTURE.md describes. Files directly under
src/ are the commands and their modules: they reach the database library
only through its top (dblib/rekordbox) and the process's base (dblib/base),
and never the test library. Prints each include that breaks the rule as
"file: includes header (folder may include: ...)" and exits 1 when there is
one, else prints a summary and exits 0.

Usage: scripts/include_layers.py [SRC]   (SRC: the src folder, the default)
Quoted includes are resolved against the including file's folder, then
against SRC; system includes are skipped.
"""

import sys
from pathlib import Path

# The same reading of includes as the cycle check's (and no bytecode left
# in the source tree).
sys.dont_write_bytecode = True
from include_cycles import INCLUDE, SOURCE_SUFFIXES, resolve  # noqa: E402

# Folder (relative to src; "" for the files directly under it) -> the other
# folders its files may include, lowest layer first.
ALLOWED = {
    "dblib/base": [],
    "dblib/codec": ["dblib/base"],
    "dblib/sql": ["dblib/base", "dblib/codec"],
    "dblib/checks": ["dblib/base", "dblib/codec", "dblib/sql"],
    "dblib/rekordbox": ["dblib/base", "dblib/codec", "dblib/sql", "dblib/checks"],
    "testlib": ["dblib/base", "dblib/codec", "dblib/sql", "dblib/checks", "dblib/rekordbox"],
    "": ["dblib/base", "dblib/rekordbox"],
}


def folder_of(path: Path, src: Path) -> str:
    return "" if path.parent == src else path.parent.relative_to(src).as_posix()


def violations(src: Path):
    found, checked = [], 0
    for f in sorted(p.resolve() for p in src.rglob("*") if p.suffix in SOURCE_SUFFIXES):
        own = folder_of(f, src)
        if own not in ALLOWED:
            found.append(f"{f.relative_to(src)}: its folder {own} has no rule in ALLOWED")
            continue
        for name in INCLUDE.findall(f.read_text(encoding="utf-8", errors="replace")):
            target = resolve(name, f, src)
            if target is None or not target.is_relative_to(src):
                continue
            checked += 1
            other = folder_of(target, src)
            if other != own and other not in ALLOWED[own]:
                may = ", ".join(ALLOWED[own]) or "nothing else"
                found.append(f"{f.relative_to(src)}: includes {name} (src/{own or '.'} may include: {may})")
    return found, checked


def main(argv):
    src = Path(argv[1]).resolve() if len(argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    found, checked = violations(src)
    for line in found:
        print(line)
    if found:
        return 1
    print(f"all {checked} includes under {src.name} go downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
