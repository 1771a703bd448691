#!/usr/bin/env python3
"""Validates the tool's JSON outputs against the schemas in docs/schemas.

Test-only, like the SQLCipher oracles: an independent validator
(python3-jsonschema, draft 2020-12) that the tool itself never uses.

Usage: validate.py SCHEMA_DIR < cases
Each case is one line: the schema's file name, a tab, one JSON document.
Prints one line per document that fails, and exits 1 when any does.
"""

import json
import sys
from pathlib import Path

import jsonschema


def validator_for(schema_dir: Path, name: str, cache: dict):
    if name in cache:
        return cache[name]
    schemas = {p.name: json.loads(p.read_text()) for p in schema_dir.glob("*.schema.json")}
    cls = jsonschema.Draft202012Validator
    cls.check_schema(schemas[name])
    try:
        from referencing import Registry, Resource  # jsonschema >= 4.18

        registry = Registry().with_resources(
            (key, Resource.from_contents(value)) for key, value in schemas.items())
        validator = cls(schemas[name], registry=registry)
    except ImportError:  # Debian 12's 4.10
        resolver = jsonschema.RefResolver(base_uri=name, referrer=schemas[name], store=schemas)
        validator = cls(schemas[name], resolver=resolver)
    cache[name] = validator
    return validator


def main() -> int:
    schema_dir = Path(sys.argv[1])
    cache: dict = {}
    failures = 0
    checked = 0
    for number, line in enumerate(sys.stdin, 1):
        line = line.rstrip("\n")
        if not line:
            continue
        name, _, text = line.partition("\t")
        checked += 1
        try:
            document = json.loads(text)
        except json.JSONDecodeError as error:
            print(f"case {number} ({name}): not JSON: {error}: {text[:200]}")
            failures += 1
            continue
        errors = sorted(validator_for(schema_dir, name, cache).iter_errors(document), key=str)
        for error in errors[:3]:
            print(f"case {number} ({name}): {error.message} at {list(error.absolute_path)}: {text[:200]}")
        failures += bool(errors)
    print(f"{checked} documents checked, {failures} failed")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
