"""Generates the standard structures: plain records, their field tables and the decoder table.

The records carry no code of their own. Each one has a StructDesc (a table of its fields with their
kinds and offsets) that the shared runtime in tarnwick/types/src/structs/ walks to encode, decode,
measure, compare, copy and print it. Keeping per-type code out of the output is what keeps the
build of roughly three hundred types fast."""

import os

import codegen_common
import types_model

INC = "tarnwick/types/include/tarnwick/types/generated/"
SRC = "tarnwick/types/src/generated/"
SCRIPT = os.path.basename(__file__)
DESC_FILES = 4

CPP_TYPE = {
    "Boolean": "bool", "SByte": "std::int8_t", "Byte": "std::uint8_t", "Int16": "std::int16_t",
    "UInt16": "std::uint16_t", "Int32": "std::int32_t", "UInt32": "std::uint32_t", "Int64": "std::int64_t",
    "UInt64": "std::uint64_t", "Float": "float", "Double": "double", "String": "UAString",
    "ByteString": "ByteString", "XmlElement": "XmlElement", "DateTime": "DateTime", "Guid": "Guid",
    "NodeId": "NodeId", "ExpandedNodeId": "ExpandedNodeId", "StatusCode": "StatusCode",
    "QualifiedName": "QualifiedName", "LocalizedText": "LocalizedText", "ExtensionObject": "ExtensionObject",
    "DataValue": "DataValue", "Variant": "Variant", "DiagnosticInfo": "DiagnosticInfo",
    "NumericRange": "NumericRange",
}
ZERO_INIT = {"Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float",
             "Double"}
OPTION_WIDTH_TYPE = {8: "std::uint8_t", 16: "std::uint16_t", 32: "std::uint32_t", 64: "std::uint64_t"}

# Field values that must never reach a log: their debug text shows only their length.
SECRET_FIELDS = {("UserNameIdentityToken", "Password"), ("IssuedIdentityToken", "TokenData"),
                 ("CreateSessionResponse", "AuthenticationToken")}


# Hand-written helpers declared on a few records; their definitions live in src/structs/helpers.cpp.
EXTRA_MEMBERS = {
    "ReadValueId": [
        "// Reads the Value attribute of `node`: attribute 13, no index range, the default encoding.",
        "static ReadValueId from_node_id(NodeId node);",
    ],
    "UserNameIdentityToken": [
        "// The password as text for a server that received it unencrypted: BadSecurityChecksFailed",
        "// \"Password is encrypted\" when an encryption algorithm is named, or when the bytes are not UTF-8.",
        "EncodingResult<std::string> plaintext_password() const;",
    ],
}


def is_secret(struct_name, field):
    return (struct_name, field.name) in SECRET_FIELDS or "Nonce" in field.name


def header(extra=""):
    return codegen_common.HEADER.format(script=SCRIPT) + extra


def member_type(f):
    if f.kind == "Enum" or f.kind == "OptionSet" or f.kind == "Struct":
        t = f.type_name
    else:
        t = CPP_TYPE[f.kind]
    if f.array:
        return "std::optional<std::vector<%s>>" % t
    return t


def member_init(model, f):
    if f.array:
        return ""
    if f.kind in ZERO_INIT:
        return " = {}"
    if f.kind == "Enum":
        return " = %s::%s" % (f.type_name, model.enums[f.type_name].values[0][0])
    return ""


def topo_order(model):
    done, out, busy = set(), [], set()

    def visit(name):
        if name in done:
            return
        if name in busy:
            raise RuntimeError("structure cycle through " + name)
        busy.add(name)
        for f in model.structs[name].fields:
            if f.kind == "Struct" and f.type_name in model.structs:
                visit(f.type_name)
        busy.discard(name)
        done.add(name)
        out.append(name)

    for n in model.order:
        visit(n)
    return out


def kind_expr(f):
    if f.kind in ("Enum", "OptionSet", "Struct", "NumericRange"):
        return "FieldKind::" + f.kind
    return "FieldKind::" + f.kind


def emit_enums_header(model):
    o = [header("#pragma once\n\n#include <cstdint>\n\n#include \"tarnwick/types/structs/structure.hpp\"\n\n"
                "namespace tarnwick_types {\n\n")]
    for name in sorted(model.enums):
        e = model.enums[name]
        o.append("enum class %s : std::int32_t {\n" % name)
        for vn, vv in e.values:
            o.append("  %s = %d,\n" % (vn, vv))
        o.append("};\n")
        sid = snake_ident(name)
        o.append("extern const EnumDesc %s_desc;\n" % sid)
        o.append("inline const EnumDesc& enum_desc(%s) { return %s_desc; }\n" % (name, sid))
        o.append("inline void fmt_debug(DebugWriter& w, %s v) { enum_fmt_debug(%s_desc, static_cast<std::int32_t>(v), w); }\n\n"
                 % (name, sid))
    for name in sorted(model.option_sets):
        s = model.option_sets[name]
        t = OPTION_WIDTH_TYPE[s.width]
        sid = snake_ident(name)
        o.append("extern const OptionSetDesc %s_desc;\n" % sid)
        o.append("// Flag set; decoding keeps only the named bits (0x%X).\n" % s.known)
        o.append("struct %s {\n  %s bits = 0;\n" % (name, t))
        for fn, fv in s.flags:
            o.append("  static constexpr %s %s = 0x%X;\n" % (t, fn, fv))
        o.append("  static constexpr %s known_bits = 0x%X;\n" % (t, s.known))
        o.append("  void fmt_debug(DebugWriter& w) const { flags_fmt_debug(%s_desc, bits, w); }\n" % sid)
        o.append("  friend bool operator==(%s, %s) = default;\n};\n\n" % (name, name))
    o.append("}  // namespace tarnwick_types\n")
    return "".join(o)


def snake_ident(name):
    return types_model.snake(name)


def emit_enums_source(model):
    o = [header("#include \"tarnwick/types/generated/types_enums.hpp\"\n\nnamespace tarnwick_types {\n\n")]
    for name in sorted(model.enums):
        e = model.enums[name]
        sid = snake_ident(name)
        o.append("static constexpr EnumValueDesc %s_values[] = {\n" % sid)
        for vn, vv in e.values:
            o.append("    {%d, %s},\n" % (vv, codegen_common.cpp_string(vn)))
        o.append("};\n")
        o.append("constinit const EnumDesc %s_desc{%s, %s_values};\n\n" % (sid, codegen_common.cpp_string(name), sid))
    for name in sorted(model.option_sets):
        s = model.option_sets[name]
        sid = snake_ident(name)
        o.append("static constexpr FlagDesc %s_flags[] = {\n" % sid)
        for fn, fv in s.flags:
            o.append("    {0x%X, %s},\n" % (fv, codegen_common.cpp_string(fn)))
        o.append("};\n")
        o.append("constinit const OptionSetDesc %s_desc{%s, %d, 0x%X, %s_flags};\n\n"
                 % (sid, codegen_common.cpp_string(name), s.width // 8, s.known, sid))
    o.append("}  // namespace tarnwick_types\n")
    return "".join(o)


def emit_types_header(model):
    o = [header("#pragma once\n\n"
                "#include <cstdint>\n#include <optional>\n#include <string>\n#include <vector>\n\n"
                "#include \"tarnwick/types/generated/types_enums.hpp\"\n"
                "#include \"tarnwick/types/structs/argument.hpp\"\n"
                "#include \"tarnwick/types/structs/request_header.hpp\"\n"
                "#include \"tarnwick/types/structs/response_header.hpp\"\n"
                "#include \"tarnwick/types/structs/structure.hpp\"\n"
                "#include \"tarnwick/types/numeric_range.hpp\"\n"
                "#include \"tarnwick/types/variant.hpp\"\n\n"
                "namespace tarnwick_types {\n\n")]
    for name in topo_order(model):
        s = model.structs[name]
        o.append("// DataType %d, DefaultBinary %d.\n" % (s.data_type_id, s.encoding_id))
        o.append("struct %s final : Structure {\n" % name)
        for f in s.fields:
            o.append("  %s %s%s;\n" % (member_type(f), f.member, member_init(model, f)))
        if s.fields:
            o.append("\n")
        for line in EXTRA_MEMBERS.get(name, []):
            o.append("  %s\n" % line)
        o.append("  TARNWICK_STRUCTURE_MEMBERS(%s)\n};\n\n" % name)
    o.append("}  // namespace tarnwick_types\n")
    return "".join(o)


def field_row(model, sname, f):
    sub = "nullptr"
    if f.kind == "Struct":
        sub = "&%s::desc" % f.type_name
    elif f.kind == "Enum":
        sub = "&%s_desc" % snake_ident(f.type_name)
    elif f.kind == "OptionSet":
        sub = "&%s_desc" % snake_ident(f.type_name)
    flags = []
    if f.array:
        flags.append("kFieldArray")
    if is_secret(sname, f):
        flags.append("kFieldSecret")
    sub_field = {"Struct": ".record", "Enum": ".enumeration", "OptionSet": ".flags"}.get(f.kind)
    row = "    {.name = %s, .offset = offsetof(%s, %s), .kind = %s, .attrs = %s" % (
        codegen_common.cpp_string(f.snake), sname, f.member, kind_expr(f), " | ".join(flags) or "0")
    if sub_field:
        row += ", %s = %s" % (sub_field, sub)
    return row + "},\n"


def array_elements(model):
    return {f.type_name for s in model.structs.values() for f in s.fields if f.kind == "Struct" and f.array}


def emit_desc_source(model, names, index):
    elements = array_elements(model)
    o = [header("// Field tables of the generated structures, part %d.\n"
                "#include <cstddef>\n\n"
                "#include \"structs/unrolled.hpp\"\n"
                "#include \"tarnwick/types/generated/types.hpp\"\n"
                "#include \"tarnwick/types/structs/record_ops.hpp\"\n\n"
                "// The records hold library types, so they are not standard-layout; offsetof is still\n"
                "// well defined for them on the compilers we support (no virtual bases).\n"
                "#pragma GCC diagnostic ignored \"-Winvalid-offsetof\"\n\n"
                "namespace tarnwick_types {\n\n" % index)]
    for name in names:
        s = model.structs[name]
        sid = snake_ident(name)
        if s.fields:
            o.append("static constexpr FieldDesc %s_fields[] = {\n" % sid)
            for f in s.fields:
                o.append(field_row(model, name, f))
            o.append("};\n")
            fields = "%s_fields" % sid
        else:
            fields = "{}"
        hk = "HeaderKind::None"
        if s.fields and s.fields[0].kind == "Struct" and s.fields[0].type_name == "RequestHeader":
            hk = "HeaderKind::Request"
        elif s.fields and s.fields[0].kind == "Struct" and s.fields[0].type_name == "ResponseHeader":
            hk = "HeaderKind::Response"
        o.append("constinit const StructDesc %s::desc{\n"
                 "    .name = %s,\n"
                 "    .type_name = %s,\n"
                 "    .data_type_id = %d,\n"
                 "    .binary_encoding_id = %d,\n"
                 "    .fields = %s,\n"
                 "    .ops = &record_ops<%s>,\n"
                 "%s"
                 "    .header = %s,\n"
                 "%s"
                 "};\n" % (name, codegen_common.cpp_string(name),
                           codegen_common.cpp_string("tarnwick_types::generated::types::%s::%s" % (s.snake, name)),
                           s.data_type_id, s.encoding_id, fields, name,
                           "    .vec = &vec_ops<%s>,\n" % name if name in elements else "", hk,
                           # Records that come in arrays are decoded many to a message: their field
                           # loop is unrolled over the table at compile time.
                           "    .decode = &structs_detail::decode_unrolled<%s>,\n" % fields
                           if name in elements and s.fields and hk == "HeaderKind::None" else ""))
        o.append("TARNWICK_STRUCTURE_DEFINITIONS(%s)\n\n" % name)
    o.append("}  // namespace tarnwick_types\n")
    return "".join(o)


def emit_table_source(model):
    entries = []
    for name in model.order:
        s = model.structs[name]
        entries.append((s.data_type_id, name))
        entries.append((s.encoding_id, name))
    entries.append((296, "Argument"))
    entries.append((298, "Argument"))
    entries.sort()
    ids = [e[0] for e in entries]
    if len(set(ids)) != len(ids):
        raise RuntimeError("duplicate id in the decoder table")
    o = [header("#include \"tarnwick/types/generated/type_table.hpp\"\n"
                "#include \"tarnwick/types/generated/types.hpp\"\n\n"
                "namespace tarnwick_types {\n\n"
                "// Every registered structure under its DataType id and its DefaultBinary id, sorted by id.\n"
                "static constexpr TypeTableEntry kEntries[] = {\n")]
    for i, n in entries:
        o.append("    {%d, &%s::desc},\n" % (i, n))
    o.append("};\n\nstd::span<const TypeTableEntry> generated_type_entries() { return kEntries; }\n\n"
             "}  // namespace tarnwick_types\n")
    return "".join(o), len(entries)


def emit_table_header(count, structs):
    return header("#pragma once\n\n#include <cstddef>\n#include <cstdint>\n#include <span>\n\n"
                  "#include \"tarnwick/types/structs/descriptors.hpp\"\n\n"
                  "namespace tarnwick_types {\n\n"
                  "struct TypeTableEntry {\n  std::uint32_t id;\n  const StructDesc* desc;\n};\n\n"
                  "// Number of registered structures (the generated ones and Argument) and of table entries.\n"
                  "inline constexpr std::size_t kRegisteredTypeCount = %d;\n"
                  "inline constexpr std::size_t kTypeTableSize = %d;\n\n"
                  "// The decoder table, sorted by id.\n"
                  "std::span<const TypeTableEntry> generated_type_entries();\n\n"
                  "}  // namespace tarnwick_types\n" % (structs, count))


def generate(out, schema_dir=None):
    model = types_model.Model(schema_dir)
    out.add(INC + "types_enums.hpp", emit_enums_header(model))
    out.add(SRC + "types_enums.cpp", emit_enums_source(model))
    out.add(INC + "types.hpp", emit_types_header(model))
    names = model.order
    per = (len(names) + DESC_FILES - 1) // DESC_FILES
    for i in range(DESC_FILES):
        out.add(SRC + "types_desc_%d.cpp" % i, emit_desc_source(model, names[i * per:(i + 1) * per], i))
    table, count = emit_table_source(model)
    out.add(SRC + "type_table.cpp", table)
    out.add(INC + "type_table.hpp", emit_table_header(count, len(names) + 1))
