"""The formats library's structure schema table: 90 rows of name, encoding id and typed fields.

The four UA TCP connection messages are written here; every other row takes its fields from
Opc.Ua.Types.bsd and its DefaultBinary encoding id from NodeIds.csv.
"""

import csv
import xml.etree.ElementTree as ET

from codegen_common import HEADER, cpp_string, schema_path

SCRIPT = "gen_opc_core_schema.py"

ORDER = """Hello Acknowledge Error ReverseHello RequestHeader ResponseHeader ServiceFault
OpenSecureChannelRequest ChannelSecurityToken OpenSecureChannelResponse CloseSecureChannelRequest
CloseSecureChannelResponse ApplicationDescription UserTokenPolicy EndpointDescription FindServersRequest
FindServersResponse GetEndpointsRequest GetEndpointsResponse SignedSoftwareCertificate SignatureData
CreateSessionRequest CreateSessionResponse ActivateSessionRequest ActivateSessionResponse CloseSessionRequest
CloseSessionResponse AnonymousIdentityToken UserNameIdentityToken X509IdentityToken IssuedIdentityToken
ReadValueId ReadRequest ReadResponse WriteValue WriteRequest WriteResponse ViewDescription BrowseDescription
BrowseRequest ReferenceDescription BrowseResult BrowseResponse BrowseNextRequest BrowseNextResponse
CallMethodRequest CallRequest CallMethodResult CallResponse CreateSubscriptionRequest
CreateSubscriptionResponse ModifySubscriptionRequest ModifySubscriptionResponse SetPublishingModeRequest
SetPublishingModeResponse DeleteSubscriptionsRequest DeleteSubscriptionsResponse MonitoringParameters
MonitoredItemCreateRequest CreateMonitoredItemsRequest MonitoredItemCreateResult CreateMonitoredItemsResponse
MonitoredItemModifyRequest ModifyMonitoredItemsRequest MonitoredItemModifyResult ModifyMonitoredItemsResponse
DeleteMonitoredItemsRequest DeleteMonitoredItemsResponse DataChangeFilter SubscriptionAcknowledgement
PublishRequest MonitoredItemNotification DataChangeNotification EventFieldList EventNotificationList
StatusChangeNotification NotificationMessage PublishResponse RepublishRequest RepublishResponse
ReadRawModifiedDetails AggregateConfiguration ReadProcessedDetails ReadAtTimeDetails HistoryReadValueId
HistoryReadRequest HistoryData HistoryReadResult HistoryReadResponse AggregateFilter""".split()

# Structures that only occur nested inside others: no encoding id in the table.
NESTED_ONLY = set("""RequestHeader ResponseHeader ChannelSecurityToken ApplicationDescription UserTokenPolicy
EndpointDescription SignedSoftwareCertificate SignatureData ReadValueId WriteValue ViewDescription
BrowseDescription ReferenceDescription BrowseResult CallMethodRequest CallMethodResult MonitoringParameters
MonitoredItemCreateRequest MonitoredItemCreateResult MonitoredItemModifyRequest MonitoredItemModifyResult
SubscriptionAcknowledgement MonitoredItemNotification EventFieldList NotificationMessage
AggregateConfiguration HistoryReadValueId HistoryReadResult""".split())

# (field, builtin, hint) of the UA TCP connection messages.
CONNECTION = {
    "Hello": [("ProtocolVersion", "UInt32", None), ("ReceiveBufferSize", "UInt32", "ByteCount"),
              ("SendBufferSize", "UInt32", "ByteCount"), ("MaxMessageSize", "UInt32", "ByteLimit"),
              ("MaxChunkCount", "UInt32", "CountLimit"), ("EndpointUrl", "String", None)],
    "Acknowledge": [("ProtocolVersion", "UInt32", None), ("ReceiveBufferSize", "UInt32", "ByteCount"),
                    ("SendBufferSize", "UInt32", "ByteCount"), ("MaxMessageSize", "UInt32", "ByteLimit"),
                    ("MaxChunkCount", "UInt32", "CountLimit")],
    "Error": [("Error", "StatusCode", None), ("Reason", "String", None)],
    "ReverseHello": [("ServerUri", "String", None), ("EndpointUrl", "String", None)],
}

ENUM_TABLES = ["TimestampsToReturn", "BrowseDirection", "NodeClass", "MonitoringMode", "MessageSecurityMode",
               "ApplicationType", "UserTokenType", "SecurityTokenRequestType", "DataChangeTrigger", "DeadbandType"]

# Fields whose integer is shown through a table, besides the enumeration-typed ones.
EXTRA_HINTS = {("ReadValueId", "AttributeId"): "AttributeId", ("WriteValue", "AttributeId"): "AttributeId",
               ("DataChangeFilter", "DeadbandType"): "Enum:DeadbandType"}

BUILTINS = ["Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float", "Double",
            "String", "DateTime", "Guid", "ByteString", "XmlElement", "NodeId", "ExpandedNodeId", "StatusCode",
            "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue", "Variant", "DiagnosticInfo"]
BSD_ALIASES = {"CharArray": "String"}

NS = {"opc": "http://opcfoundation.org/BinarySchema/"}


def builtin_id(name):
    return BUILTINS.index(BSD_ALIASES.get(name, name)) + 1


def read_schema(schema_dir=None):
    root = ET.parse(schema_path("Opc.Ua.Types.bsd", schema_dir)).getroot()
    enums = {e.get("Name") for e in root.findall("opc:EnumeratedType", NS)}
    structs = {s.get("Name"): s for s in root.findall("opc:StructuredType", NS)}
    ids = {}
    with open(schema_path("NodeIds.csv", schema_dir), newline="", encoding="utf-8") as f:
        for row in csv.reader(f):
            if len(row) >= 2 and row[0].endswith("_Encoding_DefaultBinary"):
                ids[row[0][: -len("_Encoding_DefaultBinary")]] = int(row[1])
    rows = []
    for name in ORDER:
        if name in CONNECTION:
            fields = [(f, ("builtin", builtin_id(t)), False, hint or "None") for f, t, hint in CONNECTION[name]]
            rows.append((name, None, fields))
            continue
        s = structs[name]
        raw = s.findall("opc:Field", NS)
        length_fields = {f.get("LengthField") for f in raw if f.get("LengthField")}
        fields = []
        for f in raw:
            fname, tname = f.get("Name"), f.get("TypeName")
            if fname in length_fields:
                continue
            if f.get("SwitchField") or tname == "opc:Bit":
                raise RuntimeError("optional fields are not supported: %s.%s" % (name, fname))
            prefix, local = tname.split(":")
            hint = "None"
            if prefix in ("opc", "ua"):
                ftype = ("builtin", builtin_id(local))
            elif local in enums:
                ftype = ("builtin", builtin_id("Int32"))
                if local in ENUM_TABLES:
                    hint = "Enum:" + local
            else:
                if local not in ORDER:
                    raise RuntimeError("%s.%s refers to %s, which has no row" % (name, fname, local))
                ftype = ("struct", local)
            hint = EXTRA_HINTS.get((name, fname), hint)
            fields.append((fname, ftype, f.get("LengthField") is not None, hint))
        encoding = None if name in NESTED_ONLY else ids[name]
        rows.append((name, encoding, fields))
    if len(rows) != 90 or sum(1 for r in rows if r[1] is not None) != 58:
        raise RuntimeError("schema table must have 90 rows, 58 with encoding ids")
    return rows


def hint_cpp(hint):
    if hint.startswith("Enum:"):
        return "{HintKind::Enum, EnumTable::%s}" % hint[5:]
    return "{HintKind::%s, EnumTable::TimestampsToReturn}" % hint


def generate(out, schema_dir=None):
    rows = read_schema(schema_dir)
    c = [HEADER.format(script=SCRIPT), '#include "schema_table.hpp"\n\n']
    c.append("namespace opc_core::detail {\n\n")
    c.append("using HintKind = FieldHint::Kind;\n\n")
    c.append("namespace {\n\n")
    for name, _, fields in rows:
        c.append("constexpr SchemaField k%s[] = {\n" % name)
        for fname, ftype, array, hint in fields:
            ft = "{%d, {}}" % ftype[1] if ftype[0] == "builtin" else "{0, %s}" % cpp_string(ftype[1])
            c.append("    {%s, %s, %s, %s},\n" % (cpp_string(fname), ft, "true" if array else "false", hint_cpp(hint)))
        c.append("};\n")
    c.append("\n}  // namespace\n\n")
    c.append("const Schema kSchemas[kSchemaCount] = {\n")
    for name, encoding, _ in rows:
        enc = "std::nullopt" if encoding is None else "%du" % encoding
        c.append("    {%s, %s, k%s},\n" % (cpp_string(name), enc, name))
    c.append("};\n\n}  // namespace opc_core::detail\n")
    out.add("opc_core/src/generated/schema_table.cpp", "".join(c))
