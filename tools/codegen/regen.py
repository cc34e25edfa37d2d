#!/usr/bin/env python3
"""Runs every generator. --check compares the output with the committed files instead."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import glob  # noqa: E402
import importlib  # noqa: E402

import codegen_common  # noqa: E402

# Every tools/codegen/gen_*.py module with a generate(out, schema_dir) function.
GENERATORS = [
    importlib.import_module(os.path.splitext(os.path.basename(p))[0])
    for p in sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), "gen_*.py")))
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    parser.add_argument("--schema-dir", default=None)
    args = parser.parse_args()
    schema_dir = args.schema_dir
    if not os.path.isdir(schema_dir or codegen_common.schema_path("")):
        print("schema folder not found; nothing to generate", file=sys.stderr)
        return 77 if args.check else 1
    out = codegen_common.Output()
    for gen in GENERATORS:
        gen.generate(out, schema_dir)
    if args.check:
        return 0 if out.check() else 1
    out.write()
    return 0


if __name__ == "__main__":
    sys.exit(main())
