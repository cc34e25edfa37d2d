"""The status-code table (name, value, description) from Opc.Ua.StatusCodes.csv."""

import csv

from codegen_common import HEADER, cpp_string, schema_path

SCRIPT = "gen_status_codes.py"


def read_codes(schema_dir=None):
    codes = []
    with open(schema_path("Opc.Ua.StatusCodes.csv", schema_dir), newline="", encoding="utf-8") as f:
        for row in csv.reader(f):
            if not row or not row[0].strip():
                continue
            name, value, description = row[0].strip(), int(row[1], 16), row[2].strip()
            codes.append((value, name, description))
    codes.sort()
    values = [c[0] for c in codes]
    if len(set(values)) != len(values):
        raise RuntimeError("duplicate status code values")
    return codes


def generate(out, schema_dir=None):
    codes = read_codes(schema_dir)
    h = [HEADER.format(script=SCRIPT), "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n\n"]
    h.append("// X(name, value) for every named status code, sorted by value.\n")
    h.append("#define TARNWICK_STATUS_CODES(X) \\\n")
    h.append(" \\\n".join("  X(%s, 0x%08XU)" % (name, value) for value, name, _ in codes))
    h.append("\n\nnamespace tarnwick_types::generated {\n\n")
    h.append("struct StatusCodeEntry {\n  std::uint32_t code;\n  const char* name;\n  const char* description;\n};\n\n")
    h.append("inline constexpr std::size_t kStatusCodeCount = %d;\n" % len(codes))
    h.append("// Sorted by code, so a binary search finds a key.\n")
    h.append("extern const StatusCodeEntry kStatusCodeTable[kStatusCodeCount];\n\n")
    h.append("}  // namespace tarnwick_types::generated\n")
    out.add("tarnwick/types/include/tarnwick/types/generated/status_codes.hpp", "".join(h))

    c = [HEADER.format(script=SCRIPT), '#include "tarnwick/types/generated/status_codes.hpp"\n\n']
    c.append("namespace tarnwick_types::generated {\n\n")
    c.append("const StatusCodeEntry kStatusCodeTable[kStatusCodeCount] = {\n")
    for value, name, description in codes:
        c.append("    {0x%08XU, %s, %s},\n" % (value, cpp_string(name), cpp_string(description)))
    c.append("};\n\n}  // namespace tarnwick_types::generated\n")
    out.add("tarnwick/types/src/generated/status_codes.cpp", "".join(c))
