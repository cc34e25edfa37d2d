"""Reads the standard's structure, enumeration and option-set definitions for the generated types.

The NodeSet's DataTypeDefinitions are the primary source; the service types that the NodeSet does
not carry come from the binary schema (Types.bsd), which also cross-checks every field order."""

import csv
import re
import xml.etree.ElementTree as ET

import codegen_common

UA = {"u": "http://opcfoundation.org/UA/2011/03/UANodeSet.xsd"}
OPC = "{http://opcfoundation.org/BinarySchema/}"

# The 293 generated members plus Argument; Argument is hand-written and listed apart.
REGISTERED = """
ActionMethodDataType ActionTargetDataType ActivateSessionRequest ActivateSessionResponse AddNodesItem
AddNodesRequest AddNodesResponse AddNodesResult AddReferencesItem AddReferencesRequest AddReferencesResponse
AdditionalParametersType AggregateConfiguration AggregateFilter AggregateFilterResult AliasNameDataType
Annotation AnnotationDataType AnonymousIdentityToken ApplicationDescription AttributeOperand AxisInformation
BitFieldDefinition BrokerConnectionTransportDataType BrokerDataSetReaderTransportDataType
BrokerDataSetWriterTransportDataType BrokerWriterGroupTransportDataType BrowseDescription BrowseNextRequest
BrowseNextResponse BrowsePath BrowsePathResult BrowsePathTarget BrowseRequest BrowseResponse BrowseResult
BuildInfo CallMethodRequest CallMethodResult CallRequest CallResponse CancelRequest CancelResponse
ChannelSecurityToken CloseSecureChannelRequest CloseSecureChannelResponse CloseSessionRequest
CloseSessionResponse ComplexNumberType ConfigurationVersionDataType ContentFilter ContentFilterElement
ContentFilterElementResult ContentFilterResult CreateMonitoredItemsRequest CreateMonitoredItemsResponse
CreateSessionRequest CreateSessionResponse CreateSubscriptionRequest CreateSubscriptionResponse
CurrencyUnitType DataChangeFilter DataChangeNotification DataSetMetaDataType DataSetReaderDataType
DataSetWriterDataType DataTypeAttributes DatagramConnectionTransport2DataType
DatagramConnectionTransportDataType DatagramDataSetReaderTransportDataType
DatagramWriterGroupTransport2DataType DatagramWriterGroupTransportDataType DecimalDataType
DeleteAtTimeDetails DeleteEventDetails DeleteMonitoredItemsRequest DeleteMonitoredItemsResponse
DeleteNodesItem DeleteNodesRequest DeleteNodesResponse DeleteRawModifiedDetails DeleteReferencesItem
DeleteReferencesRequest DeleteReferencesResponse DeleteSubscriptionsRequest DeleteSubscriptionsResponse
DiscoveryConfiguration DoubleComplexNumberType DtlsPubSubConnectionDataType EUInformation ElementOperand
EndpointConfiguration EndpointDescription EndpointType EndpointUrlListDataType EnumDefinition
EnumDescription EnumField EnumValueType EphemeralKeyType EventFieldList EventFilter EventFilterResult
EventNotificationList FieldMetaData FieldTargetDataType FindServersOnNetworkRequest
FindServersOnNetworkResponse FindServersRequest FindServersResponse GenericAttributeValue GenericAttributes
GetEndpointsRequest GetEndpointsResponse HistoryData HistoryEvent HistoryEventFieldList HistoryModifiedData
HistoryModifiedEvent HistoryReadRequest HistoryReadResponse HistoryReadResult HistoryReadValueId
HistoryUpdateRequest HistoryUpdateResponse HistoryUpdateResult IdentityMappingRuleType IssuedIdentityToken
JsonDataSetReaderMessageDataType JsonDataSetWriterMessageDataType JsonWriterGroupMessageDataType
KeyValuePair LinearConversionDataType LiteralOperand LldpManagementAddressTxPortType
LldpManagementAddressType LldpTlvType MdnsDiscoveryConfiguration MethodAttributes
ModelChangeStructureDataType ModificationInfo ModifyMonitoredItemsRequest ModifyMonitoredItemsResponse
ModifySubscriptionRequest ModifySubscriptionResponse MonitoredItemCreateRequest MonitoredItemCreateResult
MonitoredItemModifyRequest MonitoredItemModifyResult MonitoredItemNotification MonitoringFilter
MonitoringFilterResult MonitoringParameters NetworkAddressUrlDataType NetworkGroupDataType NodeAttributes
NodeReference NodeTypeDescription NotificationData NotificationMessage ObjectAttributes ObjectTypeAttributes
OpenSecureChannelRequest OpenSecureChannelResponse ParsingResult PortableNodeId PortableQualifiedName
PriorityMappingEntryType ProgramDiagnostic2DataType ProgramDiagnosticDataType PubSubConfiguration2DataType
PubSubConfigurationDataType PubSubConfigurationRefDataType PubSubConfigurationValueDataType
PubSubConnectionDataType PubSubKeyPushTargetDataType PublishRequest PublishResponse PublishedActionDataType
PublishedActionMethodDataType PublishedDataItemsDataType PublishedDataSetCustomSourceDataType
PublishedDataSetDataType PublishedEventsDataType PublishedVariableDataType QuantityDimension
QueryDataDescription QueryDataSet QueryFirstRequest QueryFirstResponse QueryNextRequest QueryNextResponse
Range RationalNumber ReadAnnotationDataDetails ReadAtTimeDetails ReadEventDetails ReadEventDetails2
ReadEventDetailsSorted ReadProcessedDetails ReadRawModifiedDetails ReadRequest ReadResponse ReadValueId
ReaderGroupDataType ReceiveQosPriorityDataType RedundantServerDataType ReferenceDescription
ReferenceDescriptionDataType ReferenceListEntryDataType ReferenceTypeAttributes RegisterNodesRequest
RegisterNodesResponse RegisterServer2Request RegisterServer2Response RegisterServerRequest
RegisterServerResponse RegisteredServer RelativePath RelativePathElement RepublishRequest RepublishResponse
RolePermissionType SamplingIntervalDiagnosticsDataType SecurityGroupDataType
SemanticChangeStructureDataType ServerDiagnosticsSummaryDataType ServerOnNetwork ServerStatusDataType
ServiceCounterDataType ServiceFault SessionDiagnosticsDataType SessionSecurityDiagnosticsDataType
SessionlessInvokeRequestType SessionlessInvokeResponseType SetMonitoringModeRequest
SetMonitoringModeResponse SetPublishingModeRequest SetPublishingModeResponse SetTriggeringRequest
SetTriggeringResponse SignatureData SignedSoftwareCertificate SimpleAttributeOperand SimpleTypeDescription
SortRuleElement StandaloneSubscribedDataSetDataType StandaloneSubscribedDataSetRefDataType
StatusChangeNotification StatusResult StructureDefinition StructureDescription StructureField
SubscribedDataSetMirrorDataType SubscriptionAcknowledgement SubscriptionDiagnosticsDataType
TargetVariablesDataType ThreeDCartesianCoordinates ThreeDFrame ThreeDOrientation ThreeDVector
TimeZoneDataType TransactionErrorType TransferResult TransferSubscriptionsRequest
TransferSubscriptionsResponse TranslateBrowsePathsToNodeIdsRequest TranslateBrowsePathsToNodeIdsResponse
TransmitQosPriorityDataType TrustListDataType UABinaryFileDataType UadpDataSetReaderMessageDataType
UadpDataSetWriterMessageDataType UadpWriterGroupMessageDataType UnregisterNodesRequest
UnregisterNodesResponse UnsignedRationalNumber UpdateDataDetails UpdateEventDetails
UpdateStructureDataDetails UserManagementDataType UserNameIdentityToken UserTokenPolicy VariableAttributes
VariableTypeAttributes ViewAttributes ViewDescription WriteRequest WriteResponse WriteValue
WriterGroupDataType X509IdentityToken XVType
""".split()

# Structures that neither schema file defines (the NodeSet carries only the DataType node).
SUPPLEMENT = {"DecimalDataType": [("Scale", "Int16"), ("Value", "ByteString")]}

HAND_WRITTEN = {"Argument", "RequestHeader", "ResponseHeader"}

BUILTIN_BY_ID = {
    1: "Boolean", 2: "SByte", 3: "Byte", 4: "Int16", 5: "UInt16", 6: "Int32", 7: "UInt32", 8: "Int64",
    9: "UInt64", 10: "Float", 11: "Double", 12: "String", 13: "DateTime", 14: "Guid", 15: "ByteString",
    16: "XmlElement", 17: "NodeId", 18: "ExpandedNodeId", 19: "StatusCode", 20: "QualifiedName",
    21: "LocalizedText", 22: "ExtensionObject", 23: "DataValue", 24: "Variant", 25: "DiagnosticInfo",
    26: "Variant", 27: "Variant", 28: "Variant",
}
BUILTINS = set(BUILTIN_BY_ID.values())
NUMERIC_RANGE_ID = 291
ENUMERATION_ID = 29

# Masks the standard models as option sets but this stack carries as plain integers: nothing
# checks their bits, and every value must come back unchanged.
PLAIN_OPTION_SETS = {"AccessLevelType", "AccessLevelExType", "AccessRestrictionType", "AttributeWriteMask",
                     "EventNotifierType", "NodeAttributesMask", "TrustListMasks"}

CPP_KEYWORDS = {"namespace", "operator", "class", "default", "delete", "new", "register", "template",
                "union", "struct", "enum", "private", "public", "protected", "this", "type", "signed",
                "unsigned", "int", "char", "bool", "long", "short", "double", "float", "auto", "case",
                "switch", "return", "export", "module", "import", "friend", "virtual", "inline"}


def snake(name):
    out = []
    n = len(name)
    for i, ch in enumerate(name):
        if i > 0:
            prev = name[i - 1]
            nxt = name[i + 1] if i + 1 < n else ""
            if ch.isupper() and (prev.islower() or prev.isdigit()):
                out.append("_")
            elif ch.isdigit() and prev.isalpha():
                out.append("_")
            elif ch.isupper() and prev.isupper() and nxt.islower():
                out.append("_")
        out.append(ch.lower())
    return "".join(out)


class Field:
    def __init__(self, name, kind, type_name=None, array=False):
        self.name = name          # the standard's name
        self.snake = snake(name)  # record and debug name
        self.member = self.snake + "_" if self.snake in CPP_KEYWORDS else self.snake
        self.kind = kind          # builtin name, "Enum", "OptionSet", "Struct" or "NumericRange"
        self.type_name = type_name
        self.array = array

    def __repr__(self):
        return "%s:%s%s%s" % (self.snake, self.kind, "(" + self.type_name + ")" if self.type_name else "",
                              "[]" if self.array else "")


class Struct:
    def __init__(self, name, data_type_id, encoding_id, fields, source):
        self.name = name
        self.snake = snake(name)
        self.data_type_id = data_type_id
        self.encoding_id = encoding_id
        self.fields = fields
        self.source = source


class Enum:
    def __init__(self, name, values):
        self.name = name
        self.values = values  # [(name, value)]


class OptionSet:
    def __init__(self, name, width, flags):
        self.name = name
        self.width = width    # bits
        self.flags = flags    # [(name, mask)]

    @property
    def known(self):
        m = 0
        for _, v in self.flags:
            m |= v
        return m


class Model:
    def __init__(self, schema_dir=None):
        self.ids = {}
        with open(codegen_common.schema_path("NodeIds.csv", schema_dir), newline="", encoding="utf-8") as f:
            for row in csv.reader(f):
                if len(row) >= 3:
                    self.ids[row[0]] = (int(row[1]), row[2])
        self._read_nodeset(schema_dir)
        self._read_bsd(schema_dir)
        self.enums = {}
        self.option_sets = {}
        self.structs = {}
        for name in REGISTERED:
            self.structs[name] = self._struct(name)
        self.order = sorted(self.structs)

    # --- sources -------------------------------------------------------------------------
    def _read_nodeset(self, schema_dir):
        root = ET.parse(codegen_common.schema_path("Opc.Ua.NodeSet2.xml", schema_dir)).getroot()
        self.ns_types = {}
        self.ns_by_name = {}
        for n in root.findall("u:UADataType", UA):
            nid = n.get("NodeId")
            if not nid.startswith("i="):
                continue
            num = int(nid[2:])
            base = None
            for r in n.findall("u:References/u:Reference", UA):
                if r.get("ReferenceType") == "HasSubtype" and r.get("IsForward") == "false":
                    base = int(r.text.strip()[2:])
            self.ns_types[num] = {"name": n.get("BrowseName"), "base": base,
                                  "abstract": n.get("IsAbstract") == "true",
                                  "defn": n.find("u:Definition", UA)}
            self.ns_by_name[n.get("BrowseName")] = num

    def _read_bsd(self, schema_dir):
        root = ET.parse(codegen_common.schema_path("Opc.Ua.Types.bsd", schema_dir)).getroot()
        self.bsd_structs = {}
        self.bsd_enums = {}
        for el in root:
            if el.tag == OPC + "StructuredType":
                self.bsd_structs[el.get("Name")] = el
            elif el.tag == OPC + "EnumeratedType":
                self.bsd_enums[el.get("Name")] = el

    # --- classification ------------------------------------------------------------------
    def _chain(self, num):
        out = []
        while num is not None:
            out.append(num)
            num = self.ns_types.get(num, {}).get("base")
        return out

    def _ns_field(self, owner, fel):
        name = fel.get("Name")
        dt = int(fel.get("DataType", "i=24")[2:])
        rank = int(fel.get("ValueRank", "-1"))
        if rank > 1 or rank == 0 or rank < -1:
            raise RuntimeError("unsupported value rank in %s.%s" % (owner, name))
        array = rank == 1
        if fel.get("IsOptional") == "true":
            raise RuntimeError("optional field in %s.%s" % (owner, name))
        if dt == NUMERIC_RANGE_ID:
            return Field(name, "NumericRange", array=array)
        if dt in BUILTIN_BY_ID:
            return Field(name, BUILTIN_BY_ID[dt], array=array)
        chain = self._chain(dt)
        info = self.ns_types[dt]
        tname = info["name"]
        if ENUMERATION_ID in chain:
            self._enum_from_ns(dt)
            return Field(name, "Enum", tname, array)
        defn = info["defn"]
        if defn is not None and defn.get("IsOptionSet") == "true" and tname not in PLAIN_OPTION_SETS:
            base = next(c for c in chain if c in BUILTIN_BY_ID)
            self._optset_from_ns(dt, BUILTIN_BY_ID[base])
            return Field(name, "OptionSet", tname, array)
        if 22 in chain:
            if tname in REGISTERED or tname in HAND_WRITTEN:
                if info["abstract"]:
                    return Field(name, "ExtensionObject", array=array)
                return Field(name, "Struct", tname, array)
            if info["abstract"]:
                return Field(name, "ExtensionObject", array=array)
            raise RuntimeError("field %s.%s has an unregistered structure type %s" % (owner, name, tname))
        base = next(c for c in chain if c in BUILTIN_BY_ID)
        return Field(name, BUILTIN_BY_ID[base], array=array)

    def _bsd_field(self, owner, fel):
        name = fel.get("Name")
        tn = fel.get("TypeName")
        array = fel.get("LengthField") is not None
        prefix, _, t = tn.partition(":")
        if prefix in ("opc", "ua") and t in BUILTINS:
            if t == "String" and name.endswith("IndexRange"):
                return Field(name, "NumericRange", array=array)
            return Field(name, t, array=array)
        if t in self.bsd_enums:
            el = self.bsd_enums[t]
            if el.get("IsOptionSet") == "true":
                if t in PLAIN_OPTION_SETS:
                    width = int(el.get("LengthInBits"))
                    return Field(name, {8: "Byte", 16: "UInt16", 32: "UInt32", 64: "UInt64"}[width], array=array)
                self._optset_from_bsd(t)
                return Field(name, "OptionSet", t, array)
            self._enum_from_bsd(t)
            return Field(name, "Enum", t, array)
        if t in self.bsd_structs:
            if t in REGISTERED or t in HAND_WRITTEN:
                return Field(name, "Struct", t, array)
            return Field(name, "ExtensionObject", array=array)
        raise RuntimeError("unknown field type %s in %s.%s" % (tn, owner, name))

    def _bsd_fields(self, name):
        el = self.bsd_structs.get(name)
        if el is None:
            return None
        lengths = {f.get("LengthField") for f in el.findall(OPC + "Field") if f.get("LengthField")}
        return [f for f in el.findall(OPC + "Field") if f.get("Name") not in lengths]

    def _struct(self, name):
        dt = self.ids.get(name)
        enc = self.ids.get(name + "_Encoding_DefaultBinary")
        if not dt or dt[1] != "DataType" or not enc:
            raise RuntimeError("no ids for " + name)
        num = self.ns_by_name.get(name)
        bsd = self._bsd_fields(name)
        if num is not None and self.ns_types[num]["defn"] is not None:
            defn = self.ns_types[num]["defn"]
            if defn.get("IsUnion") == "true":
                raise RuntimeError("union " + name)
            fields = []
            for anc in reversed(self._chain(num)[1:]):
                adef = self.ns_types[anc]["defn"]
                if adef is not None and anc not in BUILTIN_BY_ID:
                    fields += [self._ns_field(name, f) for f in adef.findall("u:Field", UA)]
            fields += [self._ns_field(name, f) for f in defn.findall("u:Field", UA)]
            source = "nodeset"
            if bsd is not None:
                names = [f.get("Name") for f in bsd]
                if names != [f.name for f in fields]:
                    raise RuntimeError("field order of %s differs: %s vs %s" % (name, names, [f.name for f in fields]))
        elif num is not None and self.ns_types[num]["defn"] is None and bsd == []:
            fields, source = [], "nodeset"
        elif bsd is not None:
            fields = [self._bsd_field(name, f) for f in bsd]
            source = "bsd"
        elif name in SUPPLEMENT:
            fields = [Field(n, k) for n, k in SUPPLEMENT[name]]
            source = "supplement"
        else:
            raise RuntimeError("no definition for " + name)
        return Struct(name, dt[0], enc[0], fields, source)

    # --- enumerations and option sets -----------------------------------------------------
    def _enum_from_ns(self, num):
        info = self.ns_types[num]
        name = info["name"]
        if name in self.enums:
            return
        vals = [(f.get("Name"), int(f.get("Value"))) for f in info["defn"].findall("u:Field", UA)]
        self.enums[name] = Enum(name, vals)

    def _enum_from_bsd(self, name):
        if name in self.enums:
            return
        el = self.bsd_enums[name]
        vals = [(v.get("Name"), int(v.get("Value"))) for v in el.findall(OPC + "EnumeratedValue")]
        self.enums[name] = Enum(name, vals)

    def _optset_from_ns(self, num, base):
        info = self.ns_types[num]
        name = info["name"]
        if name in self.option_sets:
            return
        width = {"Byte": 8, "UInt16": 16, "UInt32": 32, "UInt64": 64}[base]
        flags = [(f.get("Name"), 1 << int(f.get("Value"))) for f in info["defn"].findall("u:Field", UA)]
        self.option_sets[name] = OptionSet(name, width, flags)

    def _optset_from_bsd(self, name):
        if name in self.option_sets:
            return
        el = self.bsd_enums[name]
        flags = [(v.get("Name"), int(v.get("Value"))) for v in el.findall(OPC + "EnumeratedValue")
                 if int(v.get("Value")) != 0]
        self.option_sets[name] = OptionSet(name, int(el.get("LengthInBits")), flags)
