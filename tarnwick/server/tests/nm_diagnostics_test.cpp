// The namespace metadata nodes: identifier bytes, browse, read and path translation through the
// services, over a server whose other managers declare a plant namespace.

#include <gtest/gtest.h>

#include "svc_fixture.hpp"
#include "tarnwick/server/node_manager/diagnostics.hpp"

namespace nm_diagnostics_test {

namespace {

using namespace svc_test;

const NodeId kNamespaces(0, 11715U);

// A manager that owns nothing and declares fixed namespace records.
class RecordsManager final : public NodeManager {
 public:
  explicit RecordsManager(std::vector<NamespaceRecord> records) : records_(std::move(records)) {}
  bool owns_node(const NodeId&) const override { return false; }
  std::string_view name() const override { return "records"; }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext&) const override { return records_; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ServerContext) override { co_return; }

 private:
  std::vector<NamespaceRecord> records_;
};

std::vector<std::uint8_t> bytes_of(const NodeId& id) {
  auto v = id.identifier.byte_string()->view();
  return {v.begin(), v.end()};
}

NodeId opaque(std::uint16_t ns, std::vector<std::uint8_t> bytes) { return NodeId(ns, Identifier(ByteString(std::move(bytes)))); }

TEST(DiagnosticsNodeId, BytesSpellKindUriAndProperty) {
  EXPECT_EQ(bytes_of(diagnostics_node_id({"urn:x", std::nullopt}, 1)),
            (std::vector<std::uint8_t>{0x00, 0x05, 'u', 'r', 'n', ':', 'x', 0x00}));
  std::vector<std::uint8_t> property{0x00, 0x05, 'u', 'r', 'n', ':', 'x', 0x01, 0x0C};
  for (char c : std::string_view("NamespaceUri")) property.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(bytes_of(diagnostics_node_id({"urn:x", "NamespaceUri"}, 1)), property);

  // A URI of 200 bytes needs a two-byte length, and still comes back whole.
  DiagnosticsNodeKey longer{std::string(200, 'u'), "NamespaceVersion"};
  auto id = diagnostics_node_id(longer, 3);
  EXPECT_EQ(id.namespace_index, 3);
  EXPECT_EQ(bytes_of(id)[1], 0xC8);
  EXPECT_EQ(bytes_of(id)[2], 0x01);
  EXPECT_EQ(parse_diagnostics_node_id(id), longer);
}

TEST(DiagnosticsNodeId, DecodingRefusesWhatIsNotAKey) {
  struct Case {
    const char* what;
    NodeId id;
    std::optional<DiagnosticsNodeKey> key;
  };
  const Case cases[] = {
      {"trailing bytes ignored", opaque(1, {0, 1, 'a', 0, 0xFF, 0xFF}), DiagnosticsNodeKey{"a", std::nullopt}},
      {"kind in a long varint", opaque(1, {0x80, 0x80, 0x00, 1, 'a', 0}), DiagnosticsNodeKey{"a", std::nullopt}},
      {"kind 1", opaque(1, {1, 1, 'a', 0}), std::nullopt},
      {"kind past five bytes", opaque(1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 1, 'a', 0}), std::nullopt},
      {"kind beyond u32", opaque(1, {0x80, 0x80, 0x80, 0x80, 0x10, 1, 'a', 0}), std::nullopt},
      {"length past the end", opaque(1, {0, 5, 'a', 'b'}), std::nullopt},
      {"tenth length byte 2", opaque(1, {0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), std::nullopt},
      {"not UTF-8", opaque(1, {0, 2, 0xC3, 0x28, 0}), std::nullopt},
      {"option missing", opaque(1, {0, 1, 'a'}), std::nullopt},
      {"option 2", opaque(1, {0, 1, 'a', 2}), std::nullopt},
      {"property cut short", opaque(1, {0, 1, 'a', 1, 3, 'N'}), std::nullopt},
      {"empty", opaque(1, {}), std::nullopt},
      {"null opaque", NodeId(1, Identifier(ByteString())), std::nullopt},
      {"string identifier", NodeId(1, "urn:x"), std::nullopt},
      {"numeric identifier", NodeId(1, 5U), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_diagnostics_node_id(c.id), c.key);
  }
}

TEST(DiagnosticsNodeManager, TakesTheApplicationNamespace) {
  NamespaceMap present;
  present.add_namespace("urn:app");
  present.add_namespace("urn:other");
  EXPECT_EQ(DiagnosticsNodeManager(present, "urn:app").namespace_index(), 1);
  NamespaceMap absent;
  absent.add_namespace("urn:a");
  absent.add_namespace("urn:b");
  DiagnosticsNodeManager m(absent, "urn:app");
  EXPECT_EQ(m.namespace_index(), 3);
  // Any id in the namespace is claimed, even one that does not decode.
  EXPECT_TRUE(m.owns_node(NodeId(3, 99U)));
  EXPECT_FALSE(m.owns_node(NodeId(2, 99U)));
}

struct Fixture {
  std::shared_ptr<DiagnosticsNodeManager> diagnostics;
  std::shared_ptr<NodeManagers> list = std::make_shared<NodeManagers>();
  ServerSide server;
  std::uint16_t own = 0;

  Fixture() {
    NamespaceMap table;
    diagnostics = std::make_shared<DiagnosticsNodeManager>(table, "urn:app");
    own = diagnostics->namespace_index();
    NamespaceRecord standard;
    standard.namespace_uri = "http://opcfoundation.org/UA/";
    NamespaceRecord plant;
    plant.namespace_uri = "urn:plant";
    plant.namespace_index = 2;
    plant.namespace_version = "1.2";
    plant.static_node_id_types = std::vector<std::uint32_t>{0, 1};
    plant.default_access_restrictions = 3;
    RolePermissionType role;
    role.role_id = NodeId(0, 15656U);
    role.permissions.bits = 0x21;
    plant.default_role_permissions = std::vector<RolePermissionType>{role};
    *list = {std::make_shared<RecordsManager>(std::vector<NamespaceRecord>{plant, standard}), diagnostics};
    server.managers = *list;
    auto ctx = std::make_shared<ServerContext>(*server.context);
    ctx->node_managers = std::shared_ptr<const NodeManagers>(list);
    server.context = ctx;
  }

  NodeId object(std::string uri) const { return diagnostics_node_id({std::move(uri), std::nullopt}, own); }
  NodeId property(std::string uri, std::string p) const { return diagnostics_node_id({std::move(uri), std::move(p)}, own); }

  BrowseResult browse(BrowseDescription d, std::uint32_t max = 0) {
    BrowseRequest req;
    req.requested_max_references_per_node = max;
    req.nodes_to_browse = std::vector<BrowseDescription>{std::move(d)};
    auto r = server.answer<BrowseResponse>(std::move(req));
    return r.results && !r.results->empty() ? (*r.results)[0] : BrowseResult{};
  }
  DataValue read(NodeId id, AttributeId attribute) {
    ReadRequest req;
    ReadValueId r;
    r.node_id = std::move(id);
    r.attribute_id = static_cast<std::uint32_t>(attribute);
    req.nodes_to_read = std::vector<ReadValueId>{r};
    auto resp = server.answer<ReadResponse>(std::move(req));
    return resp.results && !resp.results->empty() ? (*resp.results)[0] : DataValue{};
  }
};

std::vector<std::string> names_of(const BrowseResult& r) {
  std::vector<std::string> out;
  if (r.references) {
    for (const auto& ref : *r.references) {
      out.push_back(std::to_string(ref.browse_name.namespace_index) + ":" + std::string(ref.browse_name.name.view()));
    }
  }
  return out;
}

TEST(DiagnosticsNodeManager, BrowseShowsEveryNamespaceButTheStandardOne) {
  Fixture f;
  auto folder = f.browse(browse_of(kNamespaces, BrowseDirection::Forward, kHasComponent));
  EXPECT_EQ(names_of(folder), (std::vector<std::string>{"1:urn:app", "2:urn:plant"}));
  ASSERT_EQ(folder.references->size(), 2U);
  const auto& plant = (*folder.references)[1];
  EXPECT_EQ(plant.node_id.node_id, f.object("urn:plant"));
  EXPECT_EQ(plant.type_definition.node_id, NodeId(0, 11616U));
  EXPECT_EQ(plant.node_class, NodeClass::Object);
  // Not asked for: inverse, or a filter that does not take HasComponent.
  EXPECT_TRUE(names_of(f.browse(browse_of(kNamespaces, BrowseDirection::Inverse, kReferences))).empty());
  EXPECT_TRUE(names_of(f.browse(browse_of(kNamespaces, BrowseDirection::Forward, kOrganizes))).empty());

  auto object = f.browse(browse_of(f.object("urn:plant"), BrowseDirection::Both, kReferences));
  EXPECT_EQ(object.status_code, StatusCode::Good);
  EXPECT_EQ(names_of(object),
            (std::vector<std::string>{"0:DefaultAccessRestrictions", "0:DefaultRolePermissions",
                                      "0:DefaultUserRolePermissions", "0:IsNamespaceSubset",
                                      "0:NamespacePublicationDate", "0:NamespaceUri", "0:NamespaceVersion",
                                      "0:StaticNodeIdTypes", "0:StaticNumericNodeIdRange",
                                      "0:StaticStringNodeIdPattern", "0:NamespaceMetadataType", "0:Namespaces"}));
  EXPECT_FALSE(object.references->back().is_forward);

  // Objects only: no properties, but the type definition still.
  auto d = browse_of(f.object("urn:plant"), BrowseDirection::Forward, kReferences);
  d.node_class_mask = static_cast<std::uint32_t>(NodeClass::Object) | static_cast<std::uint32_t>(NodeClass::ObjectType);
  EXPECT_EQ(names_of(f.browse(d)), (std::vector<std::string>{"0:NamespaceMetadataType"}));

  auto property = f.browse(browse_of(f.property("urn:plant", "NamespaceUri"), BrowseDirection::Both, kReferences));
  EXPECT_EQ(names_of(property), (std::vector<std::string>{"0:PropertyType", "2:urn:plant"}));
}

TEST(DiagnosticsNodeManager, BrowseOfUnknownNodesAndPaging) {
  Fixture f;
  const NodeId unknown[] = {opaque(f.own, {1, 1, 'a', 0}), f.object("urn:gone"), f.property("urn:plant", "Colour"),
                            NodeId(f.own, 4U)};
  for (const auto& id : unknown) {
    SCOPED_TRACE(id.fmt_text());
    auto r = f.browse(browse_of(id, BrowseDirection::Both, kReferences));
    EXPECT_EQ(r.status_code, StatusCode::BadNodeIdUnknown);
    EXPECT_TRUE(names_of(r).empty());
  }
  // Four at a time: the twelve references come back once each, in order, across BrowseNext.
  auto first = f.browse(browse_of(f.object("urn:app"), BrowseDirection::Both, kReferences), 4);
  auto all = names_of(first);
  auto point = first.continuation_point;
  for (int i = 0; i < 5 && !point.is_null(); ++i) {
    BrowseNextRequest next;
    next.continuation_points = std::vector<ByteString>{point};
    auto r = f.server.answer<BrowseNextResponse>(std::move(next));
    ASSERT_TRUE(r.results && r.results->size() == 1U);
    for (auto& n : names_of((*r.results)[0])) all.push_back(n);
    point = (*r.results)[0].continuation_point;
  }
  EXPECT_TRUE(point.is_null());
  ASSERT_EQ(all.size(), 12U);
  EXPECT_EQ(all.front(), "0:DefaultAccessRestrictions");
  EXPECT_EQ(all.back(), "0:Namespaces");
}

// The metadata is read-only and has no history or methods; a node the manager does not hold is
// unknown to every service all the same, not unsupported.
TEST(UnknownNodesAnswerNodeIdUnknown, DiagnosticsManagerTellsKnownFromUnknown) {
  Fixture f;
  struct Case {
    const char* what;
    NodeId id;
    bool known;
  };
  const Case cases[] = {
      {"undecodable", opaque(f.own, {1, 1, 'a', 0}), false},
      {"namespace nobody serves", f.object("urn:gone"), false},
      {"no such property", f.property("urn:plant", "Colour"), false},
      {"numeric", NodeId(f.own, 4U), false},
      {"metadata object", f.object("urn:plant"), true},
      {"metadata property", f.property("urn:plant", "NamespaceUri"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteRequest write;
    WriteValue w;
    w.node_id = c.id;
    w.attribute_id = static_cast<std::uint32_t>(AttributeId::Value);
    w.value = DataValue(Variant(1.5));
    write.nodes_to_write = std::vector<WriteValue>{w};
    auto written = f.server.answer<WriteResponse>(std::move(write));
    ASSERT_TRUE(written.results && written.results->size() == 1U);
    EXPECT_EQ((*written.results)[0], c.known ? StatusCode::BadNotWritable : StatusCode::BadNodeIdUnknown);

    HistoryReadRequest history;
    history.history_read_details = ExtensionObject::from(ReadRawModifiedDetails{});
    history.timestamps_to_return = TimestampsToReturn::Both;
    HistoryReadValueId h;
    h.node_id = c.id;
    history.nodes_to_read = std::vector<HistoryReadValueId>{h};
    auto read = f.server.answer<HistoryReadResponse>(std::move(history));
    ASSERT_TRUE(read.results && read.results->size() == 1U);
    EXPECT_EQ((*read.results)[0].status_code,
              c.known ? StatusCode::BadHistoryOperationUnsupported : StatusCode::BadNodeIdUnknown);

    CallRequest call;
    CallMethodRequest m;
    m.object_id = c.id;
    m.method_id = NodeId(f.own, UAString("NoSuchMethod"));
    call.methods_to_call = std::vector<CallMethodRequest>{m};
    auto called = f.server.answer<CallResponse>(std::move(call));
    ASSERT_TRUE(called.results && called.results->size() == 1U);
    EXPECT_EQ((*called.results)[0].status_code, c.known ? StatusCode::BadMethodInvalid : StatusCode::BadNodeIdUnknown);
  }
}

TEST(DiagnosticsNodeManager, ReadAnswersFromTheRecords) {
  Fixture f;
  struct Case {
    const char* what;
    NodeId id;
    AttributeId attribute;
    StatusCode status;
    Variant value;
  };
  const auto obj = f.object("urn:plant");
  auto prop = [&](const char* p) { return f.property("urn:plant", p); };
  RolePermissionType role;
  role.role_id = NodeId(0, 15656U);
  role.permissions.bits = 0x21;
  const Case cases[] = {
      {"object class", obj, AttributeId::NodeClass, StatusCode::Good, Variant(std::int32_t{1})},
      {"object name", obj, AttributeId::BrowseName, StatusCode::Good, Variant(QualifiedName(2, UAString("urn:plant")))},
      {"object display", obj, AttributeId::DisplayName, StatusCode::Good, Variant(LocalizedText("urn:plant"))},
      {"object notifier", obj, AttributeId::EventNotifier, StatusCode::Good, Variant(std::uint8_t{0})},
      {"object value", obj, AttributeId::Value, StatusCode::BadAttributeIdInvalid, Variant()},
      {"object data type", obj, AttributeId::DataType, StatusCode::BadAttributeIdInvalid, Variant()},
      {"uri", prop("NamespaceUri"), AttributeId::Value, StatusCode::Good, Variant("urn:plant")},
      {"version", prop("NamespaceVersion"), AttributeId::Value, StatusCode::Good, Variant("1.2")},
      {"no date", prop("NamespacePublicationDate"), AttributeId::Value, StatusCode::Good, Variant()},
      {"id types", prop("StaticNodeIdTypes"), AttributeId::Value, StatusCode::Good,
       Variant(Array(std::vector<std::uint8_t>{0, 1}))},
      {"restrictions", prop("DefaultAccessRestrictions"), AttributeId::Value, StatusCode::Good,
       Variant(std::int16_t{3})},
      {"roles", prop("DefaultRolePermissions"), AttributeId::Value, StatusCode::Good,
       Variant::from_extension_objects({ExtensionObject::from(role)})},
      {"list rank", prop("StaticNodeIdTypes"), AttributeId::ValueRank, StatusCode::Good, Variant(std::int32_t{1})},
      {"list dims", prop("DefaultRolePermissions"), AttributeId::ArrayDimensions, StatusCode::Good,
       Variant(Array(std::vector<std::uint32_t>{0}))},
      {"scalar rank", prop("NamespaceUri"), AttributeId::ValueRank, StatusCode::Good, Variant(std::int32_t{-1})},
      {"scalar dims", prop("NamespaceUri"), AttributeId::ArrayDimensions, StatusCode::Good, Variant()},
      {"range type", prop("StaticNumericNodeIdRange"), AttributeId::DataType, StatusCode::Good,
       Variant(NodeId(0, 291U))},
      {"access", prop("NamespaceUri"), AttributeId::AccessLevel, StatusCode::Good, Variant(std::uint8_t{1})},
      {"property notifier", prop("NamespaceUri"), AttributeId::EventNotifier, StatusCode::BadAttributeIdInvalid,
       Variant()},
      {"unknown property", prop("Colour"), AttributeId::Value, StatusCode::BadNodeIdUnknown, Variant()},
      {"unknown namespace", f.object("urn:gone"), AttributeId::NodeClass, StatusCode::BadNodeIdUnknown, Variant()},
      {"kind 1", opaque(f.own, {1, 1, 'a', 0}), AttributeId::NodeClass, StatusCode::BadNodeIdUnknown, Variant()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dv = f.read(c.id, c.attribute);
    EXPECT_EQ(dv.status.value_or(StatusCode::Good), c.status);
    EXPECT_EQ(dv.value.value_or(Variant()), c.value);
  }
}

TEST(DiagnosticsNodeManager, TranslatePathsThroughTheMetadata) {
  Fixture f;
  auto element = [](NodeId type, QualifiedName name) {
    RelativePathElement e;
    e.reference_type_id = std::move(type);
    e.include_subtypes = true;
    e.target_name = std::move(name);
    return e;
  };
  auto translate = [&](NodeId start, std::vector<RelativePathElement> elements) {
    BrowsePath p;
    p.starting_node = std::move(start);
    p.relative_path.elements = std::move(elements);
    TranslateBrowsePathsToNodeIdsRequest req;
    req.browse_paths = std::vector<BrowsePath>{p};
    auto r = f.server.answer<TranslateBrowsePathsToNodeIdsResponse>(std::move(req));
    return r.results && !r.results->empty() ? (*r.results)[0] : BrowsePathResult{};
  };
  auto found = translate(kNamespaces, {element(kHasComponent, QualifiedName(2, UAString("urn:plant"))),
                                       element(kHasProperty, QualifiedName(0, UAString("NamespaceUri")))});
  EXPECT_EQ(found.status_code, StatusCode::Good);
  ASSERT_TRUE(found.targets && found.targets->size() == 1U);
  EXPECT_EQ((*found.targets)[0].target_id.node_id, f.property("urn:plant", "NamespaceUri"));

  // A second step beyond a property finds nothing; the name's namespace index counts.
  EXPECT_EQ(translate(f.object("urn:plant"), {element(kHasProperty, QualifiedName(0, UAString("NamespaceUri"))),
                                              element(kHasProperty, QualifiedName(0, UAString("NamespaceUri")))})
                .status_code,
            StatusCode::BadNoMatch);
  EXPECT_EQ(translate(kNamespaces, {element(kHasComponent, QualifiedName(0, UAString("urn:plant")))}).status_code,
            StatusCode::BadNoMatch);
}

}  // namespace

}  // namespace nm_diagnostics_test
