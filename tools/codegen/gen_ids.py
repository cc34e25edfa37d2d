"""Enumerations of the standard numeric ids of namespace 0 (Objects, Methods, Variables, DataTypes,
ReferenceTypes) from NodeIds.csv, with sorted (id, name) tables for membership and names."""

import csv

from codegen_common import HEADER, cpp_string, schema_path

SCRIPT = "gen_ids.py"

# (node class in the CSV, C++ enum name, function prefix, header)
CLASSES = [
    ("Object", "ObjectId", "object_id", "node_ids.hpp"),
    ("Method", "MethodId", "method_id", "node_ids.hpp"),
    ("ReferenceType", "ReferenceTypeId", "reference_type_id", "node_ids.hpp"),
    ("DataType", "DataTypeId", "data_type_id", "node_ids.hpp"),
    ("Variable", "VariableId", "variable_id", "variable_ids.hpp"),
]

INC = "tarnwick/types/include/tarnwick/types/generated/"
SRC = "tarnwick/types/src/generated/"


def read_ids(schema_dir=None):
    by_class = {}
    with open(schema_path("NodeIds.csv", schema_dir), newline="", encoding="utf-8") as f:
        for row in csv.reader(f):
            if len(row) < 3 or not row[0].strip():
                continue
            name, value, cls = row[0].strip(), int(row[1]), row[2].strip()
            by_class.setdefault(cls, []).append((value, name))
    for rows in by_class.values():
        rows.sort()
    return by_class


def header_for(classes, by_class, with_entry):
    h = [HEADER.format(script=SCRIPT), "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n#include <optional>\n#include <string_view>\n\n"]
    if with_entry:
        h.append("namespace tarnwick_types::generated {\n\n")
        h.append("struct IdNameEntry {\n  std::uint32_t id;\n  const char* name;\n};\n\n")
        h.append("}  // namespace tarnwick_types::generated\n\n")
    else:
        h.append('#include "tarnwick/types/generated/node_ids.hpp"\n\n')
    h.append("namespace tarnwick_types {\n\n")
    for cls, enum, prefix, _ in classes:
        rows = by_class[cls]
        h.append("// The %d standard %s ids of namespace 0; the value is the numeric id.\n" % (len(rows), cls))
        h.append("enum class %s : std::uint32_t {\n" % enum)
        for value, name in rows:
            h.append("  %s = %d,\n" % (name, value))
        h.append("};\n\n")
        h.append("inline constexpr std::size_t k%sCount = %d;\n" % (enum, len(rows)))
        h.append("// The member whose value is n, or nullopt when n is not a standard %s id.\n" % cls)
        h.append("std::optional<%s> %s_from_u32(std::uint32_t n);\n" % (enum, prefix))
        h.append("// The member's symbol name.\n")
        h.append("std::string_view %s_name(%s id);\n\n" % (prefix, enum))
        h.append("namespace generated {\nextern const IdNameEntry k%sTable[k%sCount];\n}  // namespace generated\n\n" % (enum, enum))
    h.append("}  // namespace tarnwick_types\n")
    return "".join(h)


def source_for(cls, enum, prefix, header, rows):
    c = [HEADER.format(script=SCRIPT)]
    c.append('#include "tarnwick/types/generated/%s"\n\n#include <algorithm>\n\n' % header)
    c.append("namespace tarnwick_types {\n\nnamespace generated {\n\n")
    c.append("// Sorted by id.\nconst IdNameEntry k%sTable[k%sCount] = {\n" % (enum, enum))
    for value, name in rows:
        c.append("    {%d, %s},\n" % (value, cpp_string(name)))
    c.append("};\n\n}  // namespace generated\n\n")
    c.append("namespace {\nconst generated::IdNameEntry* find_%s(std::uint32_t n) {\n" % prefix)
    c.append("  const auto* begin = generated::k%sTable;\n  const auto* end = begin + k%sCount;\n" % (enum, enum))
    c.append("  const auto* it = std::lower_bound(begin, end, n, [](const generated::IdNameEntry& e, std::uint32_t v) { return e.id < v; });\n")
    c.append("  return (it != end && it->id == n) ? it : nullptr;\n}\n}  // namespace\n\n")
    c.append("std::optional<%s> %s_from_u32(std::uint32_t n) {\n" % (enum, prefix))
    c.append("  if (find_%s(n) == nullptr) return std::nullopt;\n  return static_cast<%s>(n);\n}\n\n" % (prefix, enum))
    c.append("std::string_view %s_name(%s id) {\n" % (prefix, enum))
    c.append("  const auto* e = find_%s(static_cast<std::uint32_t>(id));\n  return e ? std::string_view(e->name) : std::string_view();\n}\n\n" % prefix)
    c.append("}  // namespace tarnwick_types\n")
    return "".join(c)


def generate(out, schema_dir=None):
    by_class = read_ids(schema_dir)
    main = [c for c in CLASSES if c[3] == "node_ids.hpp"]
    var = [c for c in CLASSES if c[3] == "variable_ids.hpp"]
    out.add(INC + "node_ids.hpp", header_for(main, by_class, True))
    out.add(INC + "variable_ids.hpp", header_for(var, by_class, False))
    for cls, enum, prefix, header in CLASSES:
        out.add(SRC + "%s_table.cpp" % prefix, source_for(cls, enum, prefix, header, by_class[cls]))
