// The materialised nodes against the node set file they were generated from, read here on a path
// of its own: every node's attributes, value, references and data type definition. Skipped where
// the schema folder is absent, as the generator's reproducibility check is.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "mini_xml.hpp"
#include "tarnwick/core_namespace/core_namespace.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/structs/argument.hpp"

namespace tcn = tarnwick_core_namespace;
namespace tn = tarnwick_nodes;
namespace tt = tarnwick_types;
using mini_xml::Element;

namespace {

// Numeric ids in namespace 0: three data types that steer the definitions, then the two reference
// types that the walks below follow.
constexpr std::uint32_t kEnumeration = 29, kStructure = 22, kBaseDataType = 24, kHasSubtype = 45,
                        kHasEncoding = 38;

// Text of nothing but white space gives an empty string. Otherwise both positions exist, so "\n
// i=45 " becomes "i=45".
std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

tt::UAString str(const std::optional<std::string>& s) { return s ? tt::UAString(*s) : tt::UAString(); }

// The maps hold plain pointers into the tree under root. Moving a NodeSet keeps them valid,
// because the elements stay where they are on the heap. The maps are filled in order: aliases
// first, since resolve() reads them, then by_id, then default_binary.
struct NodeSet {
  std::unique_ptr<Element> root;
  std::map<std::string, std::string> aliases;
  std::map<std::uint32_t, const Element*> by_id;
  std::map<std::uint32_t, std::uint32_t> default_binary;  // data type -> its "Default Binary" object

  // Takes an alias or an "i=" id: with the alias HasSubtype standing for "i=45", both texts give
  // 45. The expectation does not stop the function, so a text of another form is reported and
  // still goes on to stoul, which throws if it finds no number.
  std::uint32_t resolve(const std::string& text) const {
    auto it = aliases.find(text);
    const std::string& id = it == aliases.end() ? text : it->second;
    EXPECT_EQ(id.rfind("i=", 0), 0u) << id;
    return static_cast<std::uint32_t>(std::stoul(id.substr(2)));
  }

  struct Ref {
    std::uint32_t target, type;
    bool forward;
  };
  std::vector<Ref> refs(const Element& e) const {
    std::vector<Ref> out;
    // A node without a References element has an empty list. A missing IsForward counts as
    // forward; just the literal "false" makes a reference inverse.
    if (const auto* rs = e.child("References"))
      for (const auto* r : rs->all("Reference"))
        out.push_back({resolve(trim(r->text)), resolve(r->attribute_or("ReferenceType", "")),
                       r->attribute_or("IsForward", "true") != "false"});
    return out;
  }
  // A subtype points to its parent through an inverse HasSubtype reference, so the first such
  // target is the parent. The id must be in by_id, as at() throws otherwise.
  std::optional<std::uint32_t> supertype(std::uint32_t id) const {
    for (const auto& r : refs(*by_id.at(id)))
      if (r.type == kHasSubtype && !r.forward) return r.target;
    return std::nullopt;
  }
  // The type itself counts as its own descendant. The walk ends at a type without a parent.
  bool descends_from(std::uint32_t id, std::uint32_t ancestor) const {
    for (std::optional<std::uint32_t> t = id; t; t = supertype(*t))
      if (*t == ancestor) return true;
    return false;
  }
};

// Gives nullopt both for a file that can't be opened and for one that doesn't parse; the test
// skips in either case.
std::optional<NodeSet> load_node_set() {
  const std::filesystem::path path = std::filesystem::path(LUMVAR_SCHEMA_DIR) / "Opc.Ua.NodeSet2.xml";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // A named string, because the parser only views it and it has to live through parse().
  const std::string text = ss.str();
  NodeSet set;
  set.root = mini_xml::Parser(text).parse();
  if (!set.root) return std::nullopt;
  if (const auto* aliases = set.root->child("Aliases"))
    for (const auto* a : aliases->all("Alias")) set.aliases[a->attribute_or("Alias", "")] = trim(a->text);
  // Elements whose name starts with "UA" are the nodes; others, such as Aliases, are passed over.
  // A repeated NodeId would replace the earlier entry and show up as a smaller count in the test.
  for (const auto& c : set.root->children)
    if (c->name.rfind("UA", 0) == 0) set.by_id[set.resolve(c->attribute_or("NodeId", ""))] = c.get();
  for (const auto& [id, e] : set.by_id) {
    if (e->name != "UAObject" || e->attribute_or("BrowseName", "") != "Default Binary") continue;
    // The encoding object carries the inverse HasEncoding reference, so its target is the data
    // type and the object's own id becomes the mapped value.
    for (const auto& r : set.refs(*e))
      if (r.type == kHasEncoding && !r.forward) set.default_binary[r.target] = id;
  }
  return set;
}

// A LocalizedText of a value: the node set's locale, else the empty one.
tt::LocalizedText value_text(const Element* e) {
  // A null element is accepted and gives an empty locale and an empty text.
  auto locale = e ? e->child_text("Locale") : std::nullopt;
  return tt::LocalizedText(tt::UAString(locale ? *locale : ""), tt::UAString(e ? e->child_text("Text").value_or("") : ""));
}

// A description inside a structure: null locale and text where the node set gives none.
tt::LocalizedText optional_text(const Element* e) {
  // What counts is that a Text child exists, not that it has content: an empty Text still goes
  // through value_text.
  if (e == nullptr || !e->child("Text")) return tt::LocalizedText::null();
  return value_text(e);
}

std::optional<std::vector<std::uint32_t>> dims_of(const Element* e) {
  // An absent element and one without children both count as no dimensions, so an empty vector is
  // never returned.
  if (e == nullptr || e->children.empty()) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const auto& c : e->children) out.push_back(static_cast<std::uint32_t>(std::stoul(trim(c->text))));
  return out;
}

tt::Variant expected_value(const NodeSet& set, const Element& v) {
  // The first child's name gives the value's type, so the Value element must have a child.
  // Comments can't get in the way, as the parser leaves them out of the tree.
  const Element& body = *v.children.front();
  const std::string& kind = body.name;
  if (kind == "String") return tt::Variant(tt::UAString(body.text));
  if (kind == "Boolean") return tt::Variant(trim(body.text) == "true");
  if (kind == "Int32") return tt::Variant(static_cast<std::int32_t>(std::stol(trim(body.text))));
  if (kind == "UInt32") return tt::Variant(static_cast<std::uint32_t>(std::stoul(trim(body.text))));
  if (kind == "DateTime") return tt::Variant(*tt::DateTime::parse_text(trim(body.text)));
  if (kind == "LocalizedText") return tt::Variant(value_text(&body));
  if (kind == "ByteString") {
    // Base64 in the file may be broken over lines, so white space is taken out before decoding.
    // The cast is needed because isspace is undefined for negative char values.
    std::string b64;
    for (char c : body.text)
      if (!std::isspace(static_cast<unsigned char>(c))) b64 += c;
    return tt::Variant(tt::ByteString::from_base64(b64));
  }
  // A single ExtensionObject is read as EUInformation whatever its body is called; a value of
  // another structure needs a branch of its own here.
  if (kind == "ExtensionObject") {
    const Element& eu = *body.child("Body")->children.front();
    tt::EUInformation info;
    info.namespace_uri = tt::UAString(eu.child_text("NamespaceUri").value_or(""));
    info.unit_id = std::stoi(trim(eu.child_text("UnitId").value_or("0")));
    info.display_name = value_text(eu.child("DisplayName"));
    info.description = value_text(eu.child("Description"));
    return tt::Variant(tt::ExtensionObject::from(std::move(info)));
  }
  if (kind == "ListOfInt32" || kind == "ListOfString") {
    std::vector<tt::Variant> items;
    for (const auto& c : body.children)
      items.push_back(kind == "ListOfInt32" ? tt::Variant(static_cast<std::int32_t>(std::stol(trim(c->text))))
                                            : tt::Variant(tt::UAString(c->text)));
    // The element type is passed along with the items, so that a list without items still states
    // its type.
    return tt::Variant::array_from_values(kind == "ListOfInt32" ? tt::ScalarTypeId::Int32 : tt::ScalarTypeId::String,
                                          std::move(items));
  }
  if (kind == "ListOfLocalizedText") {
    std::vector<tt::LocalizedText> items;
    for (const auto& c : body.children) items.push_back(value_text(c.get()));
    return tt::Variant::from_localized_texts(std::move(items));
  }
  // Whatever matched no branch above ends here. A wrong kind is reported but its children are
  // still read as extension objects.
  EXPECT_EQ(kind, "ListOfExtensionObject");
  std::vector<tt::ExtensionObject> items;
  for (const auto& c : body.children) {
    const Element& b = *c->child("Body")->children.front();
    if (b.name == "Argument") {
      tt::Argument a;
      a.name = tt::UAString(b.child_text("Name").value_or(""));
      // An argument's data type sits one level deeper than its other fields, as text in an
      // Identifier child.
      a.data_type = tt::NodeId::ns0(set.resolve(trim(b.child("DataType")->child_text("Identifier").value_or(""))));
      // A rank left out means -1, a scalar.
      a.value_rank = std::stoi(trim(b.child_text("ValueRank").value_or("-1")));
      a.array_dimensions = dims_of(b.child("ArrayDimensions"));
      a.description = optional_text(b.child("Description"));
      items.push_back(tt::ExtensionObject::from(std::move(a)));
    } else {
      EXPECT_EQ(b.name, "EnumValueType");
      tt::EnumValueType ev;
      ev.value = std::stoll(trim(b.child_text("Value").value_or("0")));
      // The locale is set to the empty one here, not read from the file as value_text does.
      ev.display_name = tt::LocalizedText(tt::UAString(""), tt::UAString(b.child("DisplayName")->child_text("Text").value_or("")));
      ev.description = optional_text(b.child("Description"));
      items.push_back(tt::ExtensionObject::from(std::move(ev)));
    }
  }
  return tt::Variant::from_extension_objects(std::move(items));
}

// Walks from the type up to Structure, which is left out, then goes through that chain backwards
// so that inherited fields come before own ones. For type 322 with parent 316 the chain is 322,
// 316, and the fields of 316 are listed first.
std::vector<tt::StructureField> struct_fields(const NodeSet& set, std::uint32_t type) {
  std::vector<std::uint32_t> chain;
  for (std::optional<std::uint32_t> t = type; t && *t != kStructure; t = set.supertype(*t)) chain.push_back(*t);
  std::vector<tt::StructureField> out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto* def = set.by_id.at(*it)->child("Definition");
    // A type in the chain may have no Definition; it adds no fields, but the types around it still
    // count.
    if (def == nullptr) continue;
    for (const auto* f : def->all("Field")) {
      tt::StructureField sf;
      sf.name = tt::UAString(f->attribute_or("Name", ""));
      sf.description = tt::LocalizedText(tt::UAString(""), tt::UAString(""));
      // A field without a DataType attribute is of type BaseDataType.
      sf.data_type = tt::NodeId::ns0(f->attribute("DataType") ? set.resolve(*f->attribute("DataType")) : kBaseDataType);
      sf.value_rank = std::stoi(f->attribute_or("ValueRank", "-1"));
      out.push_back(std::move(sf));
    }
  }
  return out;
}

std::optional<tn::DataTypeDefinition> expected_definition(const NodeSet& set, std::uint32_t id, const Element& e) {
  // Tested before the Definition lookup, because Enumeration itself is expected to have a
  // structure definition with an empty field list, whatever its element holds.
  if (id == kEnumeration) {
    tt::StructureDefinition d;
    d.base_data_type = tt::NodeId::ns0(kBaseDataType);
    d.fields = std::vector<tt::StructureField>{};
    return d;
  }
  const auto* def = e.child("Definition");
  if (def == nullptr) return std::nullopt;
  // The attribute is tested as well as the ancestry, since an option set may derive from a type
  // other than Enumeration. What passes neither test is treated as a structure.
  if (def->attribute_or("IsOptionSet", "") == "true" || set.descends_from(id, kEnumeration)) {
    tt::EnumDefinition d;
    // The optional list has to be given a vector before the loop can append to it; without fields
    // it stays empty but present.
    d.fields = std::vector<tt::EnumField>{};
    for (const auto* f : def->all("Field")) {
      tt::EnumField ef;
      ef.value = std::stoll(f->attribute_or("Value", "0"));
      ef.display_name = tt::LocalizedText(tt::UAString(""), tt::UAString(""));
      const auto* desc = f->child("Description");
      ef.description = tt::LocalizedText(tt::UAString(""), tt::UAString(desc ? desc->text : ""));
      ef.name = tt::UAString(f->attribute_or("Name", ""));
      d.fields->push_back(std::move(ef));
    }
    return d;
  }
  tt::StructureDefinition d;
  auto enc = set.default_binary.find(id);
  // A type without a "Default Binary" object is expected to have the id 0 here.
  d.default_encoding_id = tt::NodeId::ns0(enc == set.default_binary.end() ? 0 : enc->second);
  // Needs a parent: a type that reaches this point must have an inverse HasSubtype reference.
  d.base_data_type = tt::NodeId::ns0(*set.supertype(id));
  d.structure_type = tt::StructureType::Structure;
  d.fields = struct_fields(set, id);
  return d;
}

std::optional<std::vector<std::uint32_t>> node_dims(const Element& e, std::int32_t rank) {
  // Only ranks from 1 up fix a number of dimensions. Without the attribute each one is expected as
  // 0, so rank 2 gives {0, 0}; with it, "2,3" gives {2, 3}, and the rank plays no further part.
  if (rank < 1) return std::nullopt;
  const auto* text = e.attribute("ArrayDimensions");
  if (text == nullptr) return std::vector<std::uint32_t>(static_cast<std::size_t>(rank), 0u);
  std::vector<std::uint32_t> out;
  std::stringstream ss(*text);
  for (std::string part; std::getline(ss, part, ',');) out.push_back(static_cast<std::uint32_t>(std::stoul(part)));
  return out;
}

// Compares one materialised item with its element, reporting every difference.
void check_item(const NodeSet& set, std::uint32_t id, const Element& e, const tcn::ImportedItem& item) {
  // Puts the node's id on every failure reported below, which would otherwise not say which node
  // it is about.
  SCOPED_TRACE("i=" + std::to_string(id));
  const tn::Node& node = item.node.as_node();
  std::string browse = e.attribute_or("BrowseName", "");
  // An explicit prefix for namespace 0 is dropped, so "0:Server" and "Server" compare alike.
  if (browse.rfind("0:", 0) == 0) browse = browse.substr(2);
  EXPECT_EQ(node.browse_name(), tt::QualifiedName(0, tt::UAString(browse)));
  EXPECT_EQ(node.display_name(), tt::LocalizedText(tt::UAString(""), str(e.child_text("DisplayName"))));
  auto desc = e.child_text("Description");
  EXPECT_EQ(node.description(), desc ? std::optional(tt::LocalizedText(tt::UAString(""), tt::UAString(*desc))) : std::nullopt);
  EXPECT_EQ(node.base.write_mask, 0u);
  EXPECT_EQ(node.base.user_write_mask, 0u);

  std::vector<tcn::ImportedReference> refs;
  for (const auto& r : set.refs(e)) refs.push_back({tt::NodeId::ns0(r.target), tt::NodeId::ns0(r.type), r.forward});
  // Compares the vectors element by element, so the references must come in the file's order as
  // well as agree in target, type and direction.
  EXPECT_EQ(item.references, refs);

  const bool is_abstract = e.attribute_or("IsAbstract", "false") == "true";
  const std::string& cls = e.name;
  if (cls == "UAVariable" || cls == "UAVariableType") {
    const std::int32_t rank = std::stoi(e.attribute_or("ValueRank", "-1"));
    const tt::NodeId data_type = tt::NodeId::ns0(e.attribute("DataType") ? set.resolve(*e.attribute("DataType")) : kBaseDataType);
    if (cls == "UAVariableType") {
      const auto* vt = item.node.get_if<tn::VariableType>();
      // ASSERT leaves the function at once, which protects the dereferences that follow; it also
      // requires check_item to return void. The other classes rely on the same pattern.
      ASSERT_NE(vt, nullptr);
      EXPECT_EQ(vt->data_type, data_type);
      EXPECT_EQ(vt->value_rank, rank);
      EXPECT_EQ(vt->array_dimensions, node_dims(e, rank));
      EXPECT_EQ(vt->is_abstract, is_abstract);
      // A variable type is expected to have a value that is present but empty, which differs from
      // nullopt.
      EXPECT_EQ(vt->value, std::optional(tt::DataValue()));
      return;
    }
    const auto* v = item.node.get_if<tn::Variable>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data_type, data_type);
    EXPECT_EQ(v->value_rank, rank);
    EXPECT_EQ(v->array_dimensions, node_dims(e, rank));
    EXPECT_EQ(v->access_level, std::stoi(e.attribute_or("AccessLevel", "1")));
    EXPECT_EQ(v->user_access_level, 1);
    EXPECT_EQ(v->minimum_sampling_interval, 0.0);
    EXPECT_FALSE(v->historizing);
    if (const auto* value = e.child("Value")) {
      ASSERT_TRUE(v->value.value.has_value());
      EXPECT_EQ(*v->value.value, expected_value(set, *value));
      EXPECT_FALSE(v->value.status);  // Good, implied
      ASSERT_TRUE(v->value.source_timestamp.has_value());
      // The file says nothing about when a value was stamped, so the two times are only required
      // to exist and to be equal.
      EXPECT_EQ(v->value.source_timestamp, v->value.server_timestamp);
      EXPECT_EQ(v->value.source_picoseconds, 0);
      EXPECT_EQ(v->value.server_picoseconds, 0);
    } else {
      // Without a Value element the whole data value must equal a default one, so a stray
      // timestamp or status would also be reported.
      EXPECT_EQ(v->value, tt::DataValue());
    }
  } else if (cls == "UAObject") {
    const auto* o = item.node.get_if<tn::Object>();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->event_notifier, std::stoi(e.attribute_or("EventNotifier", "0")));
  } else if (cls == "UAObjectType") {
    const auto* o = item.node.get_if<tn::ObjectType>();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->is_abstract, is_abstract);
  } else if (cls == "UAMethod") {
    const auto* m = item.node.get_if<tn::Method>();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->executable);
    EXPECT_TRUE(m->user_executable);
  } else if (cls == "UAReferenceType") {
    const auto* r = item.node.get_if<tn::ReferenceType>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->is_abstract, is_abstract);
    EXPECT_EQ(r->symmetric, e.attribute_or("Symmetric", "false") == "true");
    // A type without an InverseName must have nullopt, not an empty text.
    auto inverse = e.child_text("InverseName");
    EXPECT_EQ(r->inverse_name, inverse ? std::optional(tt::LocalizedText(tt::UAString(""), tt::UAString(*inverse))) : std::nullopt);
  } else {
    // The last class accepted: an element of another name starting with "UA" stops here.
    ASSERT_EQ(cls, "UADataType");
    const auto* d = item.node.get_if<tn::DataType>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->is_abstract, is_abstract);
    EXPECT_EQ(d->data_type_definition, expected_definition(set, id, e));
  }
}

}  // namespace

TEST(CoreNamespaceSelfCheck, EveryNodeEqualsTheNodeSetFile) {
  auto set = load_node_set();
  if (!set) GTEST_SKIP() << "the schema folder is absent";
  // Equal counts, together with the lookup of each built id below, mean that no node of the file
  // goes unvisited, provided the built ids are distinct.
  ASSERT_EQ(set->by_id.size(), tcn::core_node_count());
  // One clock serves all the builds in the loop.
  tcn::ValueClock clock;
  std::size_t valued = 0, references = 0;
  for (std::size_t k = 0; k < tcn::core_node_count(); ++k) {
    auto item = tcn::build_core_node(k, clock);
    ASSERT_TRUE(item.has_value());
    // An id that is not numeric in namespace 0 becomes 0 and is looked up as such.
    const auto id = item->node.node_id().as_ns0_numeric().value_or(0);
    auto it = set->by_id.find(id);
    ASSERT_NE(it, set->by_id.end()) << "i=" << id << " is not in the node set";
    check_item(*set, id, *it->second, *item);
    if (const auto* v = item->node.get_if<tn::Variable>(); v && v->value.value) ++valued;
    references += item->references.size();
    // HasFailure also sees the non-fatal expectations in check_item. After this break the two
    // totals below cover only part of the nodes, so they are likely to fail too and say nothing
    // more.
    if (testing::Test::HasFailure()) break;  // one node's report is enough to find the fault
  }
  // Guards against values missing on both sides, which the comparison node by node would accept.
  EXPECT_EQ(valued, 1184u);
  EXPECT_EQ(references, 16177u);
}
