"""The formats library's status-code table: 274 rows of name, description and code.

Names get an underscore after their severity word (GoodOverload becomes Good_Overload). Two codes
of the standard's list are missing from Opc.Ua.StatusCodes.csv; they are supplied here.
"""

import csv

from codegen_common import HEADER, cpp_string, schema_path

SCRIPT = "gen_opc_core_status.py"

# Codes of the standard's StatusCode list that the CSV of this schema release lacks.
SUPPLEMENT = [
    ("UncertainOverRange", 0x40F20000, "The value is above the upper limit of its range."),
    ("UncertainUnderRange", 0x40F30000, "The value is below the lower limit of its range."),
]


def display_name(name):
    for sev in ("Good", "Uncertain", "Bad"):
        if name == sev:
            return name
        if name.startswith(sev):
            return sev + "_" + name[len(sev):]
    raise RuntimeError("status code without a severity word: " + name)


def read_rows(schema_dir=None):
    rows = {}
    with open(schema_path("Opc.Ua.StatusCodes.csv", schema_dir), newline="", encoding="utf-8") as f:
        for row in csv.reader(f):
            if not row or not row[0].strip():
                continue
            rows[int(row[1], 16)] = (row[0].strip(), row[2].strip())
    for name, code, description in SUPPLEMENT:
        rows.setdefault(code, (name, description))
    out = []
    for code in sorted(rows):
        name, description = rows[code]
        if code & 0xFFFF:
            raise RuntimeError("status code with low bits: " + name)
        sev = {0: "Good", 1: "Uncertain"}.get(code >> 30, "Bad")
        shown = display_name(name)
        if not shown.startswith(sev):
            raise RuntimeError("severity word does not match the code: " + name)
        out.append((code, shown, description))
    if len(out) != 274:
        raise RuntimeError("expected 274 status rows, got %d" % len(out))
    return out


def generate(out, schema_dir=None):
    rows = read_rows(schema_dir)
    c = [HEADER.format(script=SCRIPT), '#include "status_table.hpp"\n\n']
    c.append("namespace opc_core::detail {\n\n")
    c.append("const StatusRow kStatusRows[kStatusRowCount] = {\n")
    for code, name, description in rows:
        c.append("    {%s, %s, 0x%08XU},\n" % (cpp_string(name), cpp_string(description), code))
    c.append("};\n\n}  // namespace opc_core::detail\n")
    out.add("opc_core/src/generated/status_table.cpp", "".join(c))
