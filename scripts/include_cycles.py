#!/usr/bin/env python3
"""Lists the include cycles between units of the source tree.

A unit is a header and its source file (a/b.h with a/b.cpp). Unit A depends
on unit B when either file of A includes B's header. Two units that depend
on each other, directly or through others, form a cycle: neither can be read,
built or tested without the other. Prints each cycle as a chain of units and
exits 1 when there is one, else prints "no include cycles" and exits 0.

Usage: scripts/include_cycles.py [ROOT]   (ROOT: src, the default, or src/dblib)
Quoted includes are resolved against the including file's folder, then
against src/ (the include root of the build); system includes are skipped.
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}


def unit_of(path: Path) -> Path:
    return path.with_suffix("")


def resolve(name: str, including: Path, include_root: Path):
    for base in (including.parent, include_root):
        candidate = (base / name).resolve()
        if candidate.is_file():
            return candidate
    return None


def dependencies(root: Path, include_root: Path):
    files = sorted(p.resolve() for p in root.rglob("*") if p.suffix in SOURCE_SUFFIXES)
    graph = {unit_of(f): set() for f in files}
    for f in files:
        for name in INCLUDE.findall(f.read_text(encoding="utf-8", errors="replace")):
            target = resolve(name, f, include_root)
            if target is None:
                continue
            unit = unit_of(target)
            if unit != unit_of(f) and unit in graph:
                graph[unit_of(f)].add(unit)
    return graph


def strongly_connected(graph):
    """Tarjan's algorithm, iterative; returns the components of more than one unit."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def a_cycle(graph, component):
    """One closed chain through the component's first unit (breadth-first, so the shortest)."""
    members = set(component)
    start = component[0]
    came_from = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for child in sorted(graph[node]):
            if child not in members:
                continue
            if child == start:
                chain = [node]
                while came_from[chain[-1]] is not None:
                    chain.append(came_from[chain[-1]])
                return list(reversed(chain)) + [start]
            if child not in came_from:
                came_from[child] = node
                queue.append(child)
    return component


def main(argv):
    repo = Path(__file__).resolve().parent.parent
    include_root = repo / "src"
    root = Path(argv[1]).resolve() if len(argv) > 1 else include_root
    graph = dependencies(root, include_root)
    components = strongly_connected(graph)

    def name(unit):
        return str(unit.relative_to(include_root)) if unit.is_relative_to(include_root) else str(unit)

    if not components:
        print(f"no include cycles between the {len(graph)} units under {name(root) if root != include_root else 'src'}")
        return 0
    for component in components:
        print("cycle: " + " -> ".join(name(u) for u in a_cycle(graph, component)))
        if len(component) > 2:
            print("  units in it: " + ", ".join(name(u) for u in component))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
