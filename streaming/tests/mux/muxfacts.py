#!/usr/bin/env python3
"""Prints tscheck's report of a TS file as flat `path=value` lines (scalars
only, no per-item arrays), for the multiplexor tests to read."""
import os
import sys

sys.path.insert(0, os.path.join(os.environ.get("QRD_SOURCE_DIR", "."), "tests", "tools"))
import tscheck  # noqa: E402


def flatten(prefix, value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            if key != tscheck.DETAIL:
                flatten(f"{prefix}.{key}" if prefix else str(key), item, out)
    elif isinstance(value, list):
        out.append(f"{prefix}.length={len(value)}")
        for index, item in enumerate(value):
            if isinstance(item, dict):
                flatten(f"{prefix}.{index}", item, out)
    else:
        out.append(f"{prefix}={value}")


rep = tscheck.analyze_source(sys.argv[1])
lines = []
flatten("", rep, lines)
print("\n".join(lines))
