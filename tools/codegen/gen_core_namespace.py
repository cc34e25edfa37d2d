"""Generates the standard address space of namespace 0 as constant tables.

One materialiser (tarnwick/core_namespace/src/materialise.cpp) walks the tables; the output holds
no code, only data: a byte pool with every text and byte string, a node table, a flat reference
table, the values and the data type definitions. Tables compile in seconds where a function per
node would take minutes.

Nodes are grouped by class (DataType, Method, Object, ObjectType, ReferenceType, Variable,
VariableType), each class in the node set's order."""

import base64
import calendar
import datetime
import os
import xml.etree.ElementTree as ET

import codegen_common

SCRIPT = os.path.basename(__file__)
OUT = "tarnwick/core_namespace/"
GEN_INC = OUT + "include/tarnwick/core_namespace/generated/"
GEN_SRC = OUT + "src/generated/"

UA = "{http://opcfoundation.org/UA/2011/03/UANodeSet.xsd}"
TYPES = "{http://opcfoundation.org/UA/2008/02/Types.xsd}"

CLASS_ORDER = ["UADataType", "UAMethod", "UAObject", "UAObjectType", "UAReferenceType", "UAVariable",
               "UAVariableType"]
NODE_CLASS = {"UAObject": 1, "UAVariable": 2, "UAMethod": 4, "UAObjectType": 8, "UAVariableType": 16,
              "UAReferenceType": 32, "UADataType": 64}

NONE = 0xFFFFFFFF
ENUMERATION = 29
STRUCTURE = 22
BASE_DATA_TYPE = 24
HAS_SUBTYPE = 45
HAS_ENCODING = 38

# Node flags.
F_ABSTRACT, F_SYMMETRIC, F_EXECUTABLE, F_STRUCT_DEF, F_ENUM_DEF = 1, 2, 4, 8, 16

# Value kinds; the materialiser's ValueKind enumerates them in this order.
VALUE_KINDS = ["String", "DateTime", "Boolean", "Int32", "UInt32", "ByteString", "LocalizedText",
               "EUInformation", "Int32Array", "StringArray", "LocalizedTextArray", "ArgumentArray",
               "EnumValueArray"]

TICKS_1601_TO_1970 = 11644473600 * 10_000_000


def local(tag):
    return tag.rsplit("}", 1)[-1]


def child(elem, name):
    for c in elem:
        if local(c.tag) == name:
            return c
    return None


def children(elem, name):
    return [c for c in elem if local(c.tag) == name]


def numeric_id(text):
    if not text.startswith("i="):
        raise ValueError("not a numeric namespace-0 node id: " + text)
    return int(text[2:])


class Pool:
    """Deduplicated texts and byte strings, each addressed by an index into a span table."""

    def __init__(self):
        self.data = bytearray()
        self.spans = []
        self.index = {}

    def add(self, value):
        if value is None:
            return NONE
        raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
        if raw not in self.index:
            self.index[raw] = len(self.spans)
            self.spans.append((len(self.data), len(raw)))
            self.data += raw
        return self.index[raw]


class Model:
    def __init__(self, root):
        self.aliases = {}
        for a in root.iter(UA + "Alias"):
            self.aliases[a.get("Alias")] = a.text.strip()
        self.by_class = {c: [] for c in CLASS_ORDER}
        for e in root:
            if local(e.tag) in NODE_CLASS:
                self.by_class[local(e.tag)].append(e)
        self.nodes = [e for c in CLASS_ORDER for e in self.by_class[c]]
        self.by_id = {numeric_id(e.get("NodeId")): e for e in self.nodes}
        if len(self.by_id) != len(self.nodes):
            raise ValueError("duplicate node ids")
        self._encodings = None

    def resolve(self, text, default=None):
        if text is None:
            return default
        return numeric_id(self.aliases.get(text, text))

    def refs(self, e):
        out = []
        rs = child(e, "References")
        for r in (rs if rs is not None else []):
            fwd = r.get("IsForward", "true") != "false"
            out.append((self.resolve(r.text.strip()), self.resolve(r.get("ReferenceType")), fwd))
        return out

    def supertype(self, type_id):
        for target, rtype, fwd in self.refs(self.by_id[type_id]):
            if rtype == HAS_SUBTYPE and not fwd:
                return target
        return None

    def default_binary(self, type_id):
        """The "Default Binary" object that names `type_id` through an inverse HasEncoding; 0 for none."""
        if self._encodings is None:
            self._encodings = {}
            for e in self.by_class["UAObject"]:
                if e.get("BrowseName") != "Default Binary":
                    continue
                for target, rtype, fwd in self.refs(e):
                    if rtype == HAS_ENCODING and not fwd:
                        self._encodings[target] = numeric_id(e.get("NodeId"))
        return self._encodings.get(type_id, 0)

    def descends_from(self, type_id, ancestor):
        while type_id is not None:
            if type_id == ancestor:
                return True
            type_id = self.supertype(type_id)
        return False


def text_of(elem, name):
    c = child(elem, name) if elem is not None else None
    return None if c is None else (c.text or "")


class Tables:
    def __init__(self, model):
        self.m = model
        self.pool = Pool()
        self.nodes = []
        self.refs = []
        self.dims = []
        self.values = []
        self.int32s = []
        self.text_refs = []
        self.ltexts = []
        self.arguments = []
        self.enum_values = []
        self.eu_infos = []
        self.struct_defs = []
        self.struct_fields = []
        self.enum_defs = []
        self.enum_fields = []
        self.valued = 0
        self._dims = {}

    # Helpers -------------------------------------------------------------------------------------

    def ltext(self, locale, text):
        self.ltexts.append((self.pool.add(locale), self.pool.add(text)))
        return len(self.ltexts) - 1

    def value_ltext(self, elem):
        """A LocalizedText of a value: the node set's locale, or the empty one when it names none."""
        locale = text_of(elem, "Locale")
        return self.ltext(locale if locale else "", text_of(elem, "Text") or "")

    def optional_ltext(self, elem):
        """A description inside a structure: null locale and text when the node set gives none."""
        if elem is None or child(elem, "Text") is None:
            return self.ltext(None, None)
        return self.value_ltext(elem)

    def dimensions(self, entries):
        if entries is None:
            return NONE
        key = tuple(entries)
        if key not in self._dims:
            self._dims[key] = len(self.dims)
            self.dims.append(len(entries))
            self.dims.extend(entries)
        return self._dims[key]

    def node_dimensions(self, e, rank):
        if rank < 1:
            return NONE
        text = e.get("ArrayDimensions")
        entries = [int(x) for x in text.split(",")] if text else [0] * rank
        if len(entries) != rank:
            raise ValueError("array dimensions disagree with the value rank of " + e.get("NodeId"))
        return self.dimensions(entries)

    # Values --------------------------------------------------------------------------------------

    def value(self, e):
        v = child(e, "Value")
        if v is None:
            return NONE
        self.valued += 1
        body = v[0]
        kind = local(body.tag)
        first, count, scalar = 0, 0, 0
        if kind == "String":
            out, first = "String", self.pool.add(body.text or "")
        elif kind == "DateTime":
            d = datetime.datetime.strptime(body.text.strip(), "%Y-%m-%dT%H:%M:%SZ")
            out, scalar = "DateTime", calendar.timegm(d.timetuple()) * 10_000_000 + TICKS_1601_TO_1970
        elif kind == "Boolean":
            out, scalar = "Boolean", 1 if body.text.strip() == "true" else 0
        elif kind in ("Int32", "UInt32"):
            out, scalar = kind, int(body.text.strip())
        elif kind == "ByteString":
            raw = base64.b64decode("".join((body.text or "").split()), validate=True)
            out, first = "ByteString", self.pool.add(raw)
        elif kind == "LocalizedText":
            out, first = "LocalizedText", self.value_ltext(body)
        elif kind == "ExtensionObject":
            out, first = "EUInformation", self.eu_information(child(child(body, "Body"), "EUInformation"))
        elif kind == "ListOfInt32":
            out, first = "Int32Array", len(self.int32s)
            self.int32s.extend(int(x.text) for x in body)
            count = len(body)
        elif kind == "ListOfString":
            out, first = "StringArray", len(self.text_refs)
            self.text_refs.extend(self.pool.add(x.text or "") for x in body)
            count = len(body)
        elif kind == "ListOfLocalizedText":
            items = [self.value_ltext(x) for x in body]
            out, first, count = "LocalizedTextArray", items[0] if items else len(self.ltexts), len(items)
        elif kind == "ListOfExtensionObject":
            bodies = [child(x, "Body")[0] for x in body]
            names = {local(b.tag) for b in bodies}
            if names == {"Argument"}:
                out, first = "ArgumentArray", len(self.arguments)
                for b in bodies:
                    self.argument(b)
            elif names == {"EnumValueType"}:
                out, first = "EnumValueArray", len(self.enum_values)
                for b in bodies:
                    self.enum_value(b)
            else:
                raise ValueError("unexpected extension objects %s in %s" % (names, e.get("NodeId")))
            count = len(bodies)
        else:
            raise ValueError("unexpected value kind %s in %s" % (kind, e.get("NodeId")))
        self.values.append((VALUE_KINDS.index(out), first, count, scalar))
        return len(self.values) - 1

    def argument(self, b):
        dims = child(b, "ArrayDimensions")
        entries = [int(x.text) for x in dims] if dims is not None and len(dims) else None
        # Descriptions are stored before the row so that the row only holds indices.
        desc = self.optional_ltext(child(b, "Description"))
        self.arguments.append((self.pool.add(text_of(b, "Name") or ""),
                               self.m.resolve(text_of(child(b, "DataType"), "Identifier").strip()),
                               int(text_of(b, "ValueRank") or "-1"), self.dimensions(entries), desc))

    def enum_value(self, b):
        name = text_of(child(b, "DisplayName"), "Text") or ""
        display = self.ltext("", name)
        desc = self.optional_ltext(child(b, "Description"))
        self.enum_values.append((int(text_of(b, "Value")), display, desc))

    def eu_information(self, b):
        display = self.value_ltext(child(b, "DisplayName"))
        desc = self.value_ltext(child(b, "Description"))
        self.eu_infos.append((self.pool.add(text_of(b, "NamespaceUri") or ""), int(text_of(b, "UnitId")), display,
                              desc))
        return len(self.eu_infos) - 1

    # Definitions ---------------------------------------------------------------------------------

    def own_struct_fields(self, type_id):
        d = child(self.m.by_id[type_id], "Definition")
        out = []
        for f in (children(d, "Field") if d is not None else []):
            out.append((f.get("Name"), self.m.resolve(f.get("DataType"), BASE_DATA_TYPE),
                        int(f.get("ValueRank", "-1"))))
        return out

    def all_struct_fields(self, type_id):
        """The inherited fields first, then the type's own: the layout a client decodes."""
        chain = []
        t = type_id
        while t is not None and t != STRUCTURE:
            chain.append(t)
            t = self.m.supertype(t)
        fields = []
        for t in reversed(chain):
            fields.extend(self.own_struct_fields(t))
        return fields

    def definition(self, e, type_id):
        """(flag, index) of the type's definition, or (0, NONE)."""
        m = self.m
        if type_id == ENUMERATION:
            # Enumeration itself holds an empty structure definition without a default encoding.
            self.struct_defs.append((0, m.supertype(type_id), len(self.struct_fields), 0))
            return F_STRUCT_DEF, len(self.struct_defs) - 1
        d = child(e, "Definition")
        if d is None:
            return 0, NONE
        if d.get("IsOptionSet") == "true" or m.descends_from(type_id, ENUMERATION):
            first = len(self.enum_fields)
            for f in children(d, "Field"):
                desc = text_of(f, "Description")
                self.enum_fields.append((int(f.get("Value")), self.pool.add(f.get("Name")),
                                         self.pool.add(desc if desc is not None else "")))
            self.enum_defs.append((first, len(self.enum_fields) - first))
            return F_ENUM_DEF, len(self.enum_defs) - 1
        if not m.descends_from(type_id, STRUCTURE):
            raise ValueError("definition outside Structure and Enumeration: %d" % type_id)
        first = len(self.struct_fields)
        for name, data_type, rank in self.all_struct_fields(type_id):
            self.struct_fields.append((self.pool.add(name), data_type, rank))
        self.struct_defs.append((m.default_binary(type_id), m.supertype(type_id), first,
                                 len(self.struct_fields) - first))
        return F_STRUCT_DEF, len(self.struct_defs) - 1

    # Nodes ---------------------------------------------------------------------------------------

    def build(self):
        m = self.m
        for e in m.nodes:
            cls = local(e.tag)
            node_id = numeric_id(e.get("NodeId"))
            browse = e.get("BrowseName")
            prefix, sep, rest = browse.partition(":")
            if sep and prefix.isdigit():
                if prefix != "0":
                    raise ValueError("browse name outside namespace 0: " + browse)
                browse = rest
            display = text_of(e, "DisplayName")
            description = text_of(e, "Description")
            refs = m.refs(e)
            first_ref = len(self.refs)
            self.refs.extend(refs)
            flags = 0
            if e.get("IsAbstract") == "true":
                flags |= F_ABSTRACT
            if e.get("Symmetric") == "true":
                flags |= F_SYMMETRIC
            if cls == "UAMethod" and e.get("Executable", "true") == "true":
                flags |= F_EXECUTABLE
            data_type, rank, dims, access, notifier, extra = 0, 0, NONE, 0, 0, NONE
            if cls in ("UAVariable", "UAVariableType"):
                data_type = m.resolve(e.get("DataType"), BASE_DATA_TYPE)
                rank = int(e.get("ValueRank", "-1"))
                dims = self.node_dimensions(e, rank)
                access = int(e.get("AccessLevel", "1"))
                if cls == "UAVariable":
                    extra = self.value(e)
            elif cls == "UAObject":
                notifier = int(e.get("EventNotifier", "0"))
            elif cls == "UAReferenceType":
                inverse = text_of(e, "InverseName")
                extra = NONE if inverse is None else self.pool.add(inverse)
            elif cls == "UADataType":
                flag, extra = self.definition(e, node_id)
                flags |= flag
            self.nodes.append((node_id, self.pool.add(browse), self.pool.add(display if display is not None else browse),
                               self.pool.add(description), first_ref, len(refs), NODE_CLASS[cls], flags, data_type,
                               rank, dims, access, notifier, extra))


# Output ------------------------------------------------------------------------------------------

def byte_literal_lines(data, width=96):
    """The pool as adjacent string literals: printable ASCII as is, every other byte escaped."""
    lines, cur, n = [], [], 0
    for b in data:
        if b in (0x22, 0x5C):
            piece = "\\" + chr(b)
        elif 0x20 <= b < 0x7F and b != 0x3F:  # '?' is escaped so no trigraph-like text appears
            piece = chr(b)
        else:
            piece = "\\%03o" % b
        cur.append(piece)
        n += len(piece)
        if n >= width:
            lines.append('    "%s"' % "".join(cur))
            cur, n = [], 0
    if cur:
        lines.append('    "%s"' % "".join(cur))
    return lines


def rows(name, ctype, items, fmt, per_line=1):
    if not items:
        raise ValueError("empty table " + name)
    out = ["const %s %s[] = {" % (ctype, name)]
    line = []
    for item in items:
        line.append(fmt(item))
        if len(line) == per_line:
            out.append("    " + " ".join(line))
            line = []
    if line:
        out.append("    " + " ".join(line))
    out.append("};\n")
    return "\n".join(out)


def u32(v):
    return "0xFFFFFFFFu" if v == NONE else "%du" % v


def header_text(t):
    counts = [
        ("kNodeCount", len(t.nodes)), ("kReferenceCount", len(t.refs)), ("kPoolSize", len(t.pool.data)),
        ("kSpanCount", len(t.pool.spans)), ("kDimensionCount", len(t.dims)), ("kValueCount", len(t.values)),
        ("kInt32Count", len(t.int32s)), ("kTextRefCount", len(t.text_refs)),
        ("kLocalizedTextCount", len(t.ltexts)), ("kArgumentCount", len(t.arguments)),
        ("kEnumValueCount", len(t.enum_values)), ("kEUInformationCount", len(t.eu_infos)),
        ("kStructDefinitionCount", len(t.struct_defs)), ("kStructFieldCount", len(t.struct_fields)),
        ("kEnumDefinitionCount", len(t.enum_defs)), ("kEnumFieldCount", len(t.enum_fields)),
    ]
    h = [codegen_common.HEADER.format(script=SCRIPT), "#pragma once\n\n#include <cstddef>\n\n",
         '#include "tarnwick/core_namespace/table_rows.hpp"\n\n',
         "namespace tarnwick_core_namespace::tables {\n\n"]
    for name, value in counts:
        h.append("inline constexpr std::size_t %s = %d;\n" % (name, value))
    h.append("\n")
    for ctype, name, count in [
        ("char", "kPool", "kPoolSize + 1"), ("Span", "kSpans", "kSpanCount"), ("NodeRow", "kNodes", "kNodeCount"),
        ("ReferenceRow", "kReferences", "kReferenceCount"), ("std::uint32_t", "kDimensions", "kDimensionCount"),
        ("ValueRow", "kValues", "kValueCount"), ("std::int32_t", "kInt32s", "kInt32Count"),
        ("std::uint32_t", "kTextRefs", "kTextRefCount"), ("LocalizedTextRow", "kLocalizedTexts", "kLocalizedTextCount"),
        ("ArgumentRow", "kArguments", "kArgumentCount"), ("EnumValueRow", "kEnumValues", "kEnumValueCount"),
        ("EUInformationRow", "kEUInformations", "kEUInformationCount"),
        ("StructDefinitionRow", "kStructDefinitions", "kStructDefinitionCount"),
        ("StructFieldRow", "kStructFields", "kStructFieldCount"),
        ("EnumDefinitionRow", "kEnumDefinitions", "kEnumDefinitionCount"),
        ("EnumFieldRow", "kEnumFields", "kEnumFieldCount"),
    ]:
        h.append("extern const %s %s[%s];\n" % (ctype, name, count))
    h.append("\n}  // namespace tarnwick_core_namespace::tables\n")
    return "".join(h)


def source_head(title):
    return (codegen_common.HEADER.format(script=SCRIPT) + "// " + title + "\n\n"
            '#include "tarnwick/core_namespace/generated/tables.hpp"\n\n'
            "namespace tarnwick_core_namespace::tables {\n\n")


SOURCE_TAIL = "}  // namespace tarnwick_core_namespace::tables\n"


def pool_text(t):
    s = [source_head("Every text and byte string of the node set, and where each one lies."),
         "const char kPool[kPoolSize + 1] =\n", "\n".join(byte_literal_lines(t.pool.data)) or '    ""', ";\n\n",
         rows("kSpans", "Span", t.pool.spans, lambda s: "{%du, %du}," % s, 6), SOURCE_TAIL]
    return "".join(s)


def nodes_text(t):
    s = [source_head("The nodes and their references, in import order."),
         rows("kNodes", "NodeRow", t.nodes,
              lambda n: "{%du, %s, %s, %s, %du, %du, %d, %d, %du, %d, %s, %d, %d, %s}," % (
                  n[0], u32(n[1]), u32(n[2]), u32(n[3]), n[4], n[5], n[6], n[7], n[8], n[9], u32(n[10]), n[11],
                  n[12], u32(n[13]))),
         rows("kReferences", "ReferenceRow", t.refs,
              lambda r: "{%du, %du, %s}," % (r[0], r[1], "true" if r[2] else "false"), 4),
         SOURCE_TAIL]
    return "".join(s)


def values_text(t):
    s = [source_head("Variable values, array dimensions and data type definitions."),
         rows("kDimensions", "std::uint32_t", t.dims, lambda d: "%du," % d, 16),
         rows("kValues", "ValueRow", t.values, lambda v: "{ValueKind::%s, %du, %du, %dll}," % ((VALUE_KINDS[v[0]],) + v[1:]), 2),
         rows("kInt32s", "std::int32_t", t.int32s, lambda v: "%d," % v, 16),
         rows("kTextRefs", "std::uint32_t", t.text_refs, lambda v: "%s," % u32(v), 12),
         rows("kLocalizedTexts", "LocalizedTextRow", t.ltexts, lambda v: "{%s, %s}," % (u32(v[0]), u32(v[1])), 6),
         rows("kArguments", "ArgumentRow", t.arguments,
              lambda a: "{%s, %du, %d, %s, %du}," % (u32(a[0]), a[1], a[2], u32(a[3]), a[4]), 3),
         rows("kEnumValues", "EnumValueRow", t.enum_values, lambda v: "{%dll, %du, %du}," % v, 4),
         rows("kEUInformations", "EUInformationRow", t.eu_infos, lambda v: "{%du, %d, %du, %du}," % v, 2),
         rows("kStructDefinitions", "StructDefinitionRow", t.struct_defs, lambda v: "{%du, %du, %du, %du}," % v, 4),
         rows("kStructFields", "StructFieldRow", t.struct_fields, lambda v: "{%du, %du, %d}," % v, 4),
         rows("kEnumDefinitions", "EnumDefinitionRow", t.enum_defs, lambda v: "{%du, %du}," % v, 6),
         rows("kEnumFields", "EnumFieldRow", t.enum_fields, lambda v: "{%dll, %du, %du}," % v, 4),
         SOURCE_TAIL]
    return "".join(s)


def generate(out, schema_dir=None):
    root = ET.parse(codegen_common.schema_path("Opc.Ua.NodeSet2.xml", schema_dir)).getroot()
    t = Tables(Model(root))
    t.build()
    out.add(GEN_INC + "tables.hpp", header_text(t))
    out.add(GEN_SRC + "pool.cpp", pool_text(t))
    out.add(GEN_SRC + "nodes.cpp", nodes_text(t))
    out.add(GEN_SRC + "values.cpp", values_text(t))
