#!/usr/bin/python3
"""Validates JSON values against one of loomstave's schemas.

usage: check_json.py SCHEMA_DIR NAME [--lines]

Reads standard input: one JSON value, or with --lines one value a line (JSON
Lines). Every value must validate against SCHEMA_DIR/NAME.schema.json (draft
2020-12, its references resolved among the schemas beside it). Exits 0 when
all do; otherwise prints the first failure and exits 1.
"""
import json
import os
import sys

import jsonschema


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    directory, name = sys.argv[1], sys.argv[2]
    lines = "--lines" in sys.argv[3:]
    store = {}
    for entry in os.listdir(directory):
        if entry.endswith(".schema.json"):
            with open(os.path.join(directory, entry)) as f:
                schema = json.load(f)
            jsonschema.Draft202012Validator.check_schema(schema)
            store[schema["$id"]] = schema
    schema = next(s for s in store.values() if s["$id"].endswith("/" + name + ".schema.json"))
    resolver = jsonschema.RefResolver(schema["$id"], schema, store=store)
    validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
    text = sys.stdin.buffer.read().decode("utf-8")
    if lines:
        if text and not text.endswith("\n"):
            sys.exit("the last line has no line feed")
        values = [line for line in text.split("\n")[:-1]]
    else:
        if text.count("\n") != 1 or not text.endswith("\n"):
            sys.exit(f"expected exactly one line, got {text.count(chr(10))}")
        values = [text[:-1]]
    for number, line in enumerate(values, 1):
        try:
            value = json.loads(line)
        except ValueError as e:
            sys.exit(f"line {number} is not JSON ({e}): {line[:200]}")
        errors = sorted(validator.iter_errors(value), key=lambda e: e.path)
        if errors:
            sys.exit(f"line {number} does not fit {name}: {errors[0].message} at {list(errors[0].path)}: {line[:300]}")
    print(f"{len(values)} values fit {name}")


if __name__ == "__main__":
    main()
