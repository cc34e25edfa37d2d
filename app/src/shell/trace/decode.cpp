/*
 * Turns the raw bytes of one OPC UA message into a short summary line with the facts a trace list
 * needs: request handle, subscription ids, sequence number, status and whether something went
 * wrong. decode_traced_message dissects the bytes into named fields, walks them for status codes,
 * then picks a summary by the message's type name. Fields are looked up by name and type, and a
 * missing or mistyped one shows up as "?", a zero count or an omitted part instead of stopping the
 * summary. Publish messages have their own functions because they fill in more than the text.
 */
#include "lumvar/app/shell/trace/decode.hpp"

#include <cmath>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "opc_core/dissect.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"
#include "opc_core/value_text.hpp"

namespace lumvar::app::shell::trace {

using opc_core::EngineScalar;
using opc_core::ScalarKind;
using opc_core::Structure;
using opc_core::StructureField;

namespace {

using Fields = std::span<const StructureField>;

const EngineScalar* field(Fields fields, std::string_view name) { return opc_core::structure_field(fields, name); }

// The stored type must match exactly: a field holding an Int32 or a Double yields nothing here and
// is not converted.
std::optional<std::uint32_t> u32_field(Fields fields, std::string_view name) {
  const auto* v = field(fields, name);
  if (const auto* x = v ? std::get_if<std::uint32_t>(v) : nullptr) return *x;
  return std::nullopt;
}
std::optional<std::int32_t> i32_field(Fields fields, std::string_view name) {
  const auto* v = field(fields, name);
  if (const auto* x = v ? std::get_if<std::int32_t>(v) : nullptr) return *x;
  return std::nullopt;
}
const Structure* struct_of(const EngineScalar* v) { return v ? std::get_if<Structure>(v) : nullptr; }
const Structure* struct_field(Fields fields, std::string_view name) { return struct_of(field(fields, name)); }

// The elements of a list field; none when it is missing, null or not a list.
std::span<const EngineScalar> list_field(Fields fields, std::string_view name) {
  const auto* v = field(fields, name);
  // The variant holds an array whose values may themselves be null; callers see a null list and an
  // empty one alike.
  const auto* a = v ? std::get_if<opc_core::ScalarArray>(v) : nullptr;
  if (!a || !a->values) return {};
  return *a->values;
}

// The decoded body of an extension object: type name and fields.
const Structure* decoded_body(const EngineScalar& v) {
  const auto* eo = std::get_if<opc_core::Box<opc_core::ExtensionObject>>(&v);
  if (!eo) return nullptr;
  return std::get_if<Structure>(&(*eo)->body);
}

// The top two bits of a status code carry its severity. Uncertain (0x40000000) and bad
// (0x80000000) codes both count as not good.
bool is_good(std::uint32_t code) { return (code & 0xC0000000u) == 0; }

std::string question_mark_text(std::optional<std::uint32_t> n) { return n ? std::to_string(*n) : std::string("?"); }

std::string interval_text(Fields fields, std::string_view name) {
  const auto* v = field(fields, name);
  const auto* d = v ? std::get_if<double>(v) : nullptr;
  // NaN has to be caught before the conversion below, because turning it into an integer is
  // undefined.
  if (!d || std::isnan(*d)) return "?";
  const double r = std::round(*d);
  // Held within the range of 32 bits for the same reason: -1 becomes 0, and anything larger than
  // 4294967295 becomes that number.
  const double clamped = std::min(std::max(r, 0.0), 4294967295.0);
  return format_interval_ms(static_cast<std::uint32_t>(clamped));
}

// Attribute ids start at 1 and the table at 0, so id 13 reads names[12], "Value". The table must
// stay in id order without gaps.
std::string_view attribute_name(std::optional<std::uint32_t> id) {
  static constexpr std::string_view names[] = {
      "NodeId", "NodeClass", "BrowseName", "DisplayName", "Description", "WriteMask", "UserWriteMask",
      "IsAbstract", "Symmetric", "InverseName", "ContainsNoLoops", "EventNotifier", "Value", "DataType",
      "ValueRank", "ArrayDimensions", "AccessLevel", "UserAccessLevel", "MinimumSamplingInterval",
      "Historizing", "Executable", "UserExecutable", "DataTypeDefinition", "RolePermissions",
      "UserRolePermissions", "AccessRestrictions", "AccessLevelEx"};
  if (!id || *id < 1 || *id > std::size(names)) return "?";
  return names[*id - 1];
}

// The NodeId of the list's first element, as "ns=2;s=Tag" or "i=85".
std::optional<std::string> struct_node_id_text(std::span<const EngineScalar> list) {
  if (list.empty()) return std::nullopt;
  const auto* s = struct_of(&list.front());
  const auto* v = s ? field(s->fields, "NodeId") : nullptr;
  const auto* id = v ? std::get_if<opc_core::NodeId>(v) : nullptr;
  if (!id) return std::nullopt;
  return opc_core::fmt_node_id_text(*id);
}

std::string scalar_value_text(const EngineScalar& s) {
  // A null string is shown as an empty pair of quotes, just like an empty one.
  if (const auto* str = std::get_if<std::optional<std::string>>(&s)) return fmt::format("\"{}\"", str->value_or(""));
  return opc_core::value_to_text(s);
}

// The order of the tests decides what is shown. A status that is not good hides the value, even if
// one was sent with it. Next comes a missing value, then a scalar as text, and an array as its
// type name and length, so that long arrays do not fill the line.
std::string data_value_text(const EngineScalar& element) {
  const auto* boxed = std::get_if<opc_core::Box<opc_core::DataValue>>(&element);
  if (!boxed) return "?";
  const auto& dv = **boxed;
  if (dv.status && !is_good(dv.status->code)) return opc_core::status_code_label(dv.status->code);
  if (!dv.value || dv.value->is_null()) return "null";
  if (const auto* s = dv.value->scalar()) return scalar_value_text(*s);
  const auto* a = dv.value->array();
  return fmt::format("{}[{}]", opc_core::builtin_type_name(static_cast<std::uint8_t>(a->element_type)),
                     a->values ? a->values->size() : 0);
}

// A single node is named by its id. If that id cannot be read, the text falls back to the count,
// "1 node" in place of the name.
std::string nodes_or_one(Fields body, std::string_view list_name) {
  auto list = list_field(body, list_name);
  if (list.size() == 1) {
    if (auto text = struct_node_id_text(list)) return *text;
  }
  return count_noun(list.size(), "node", "nodes");
}

// Each acknowledgement with both numbers adds its subscription id to the result, also when the
// text only gives a total. One pair for subscription 5 and sequence 12 reads "ack sub 5 seq 12";
// three pairs read "3 acknowledged". Entries lacking either number are left out of both.
void publish_request(Fields body, TracedSummary& out) {
  std::size_t pairs = 0;
  std::uint32_t first_sub = 0, first_seq = 0;
  for (const auto& e : list_field(body, "SubscriptionAcknowledgements")) {
    const auto* s = struct_of(&e);
    if (!s) continue;
    auto sub = u32_field(s->fields, "SubscriptionId");
    auto seq = u32_field(s->fields, "SequenceNumber");
    if (!sub || !seq) continue;
    out.subscription_ids.push_back(*sub);
    if (pairs++ == 0) first_sub = *sub, first_seq = *seq;
  }
  if (pairs == 0) out.summary = "no acknowledgements";
  else if (pairs == 1) out.summary = fmt::format("ack sub {} seq {}", first_sub, first_seq);
  else out.summary = fmt::format("{} acknowledged", pairs);
}

// The tally must already cover the whole message, as its overflow count ends up in the text.
void publish_response(Fields body, const StatusTally& tally, TracedSummary& out) {
  std::string sub_text = "sub ?";
  if (auto sub = u32_field(body, "SubscriptionId")) {
    out.subscription_ids = {*sub};
    sub_text = fmt::format("sub {}", *sub);
  }
  std::span<const EngineScalar> notifications;
  if (const auto* msg = struct_field(body, "NotificationMessage")) {
    out.sequence_number = u32_field(msg->fields, "SequenceNumber");
    notifications = list_field(msg->fields, "NotificationData");
  }
  // A response without notifications is a keep-alive. The sequence number it carries belongs to
  // the next notification message, not to this one, hence the different wording.
  if (notifications.empty()) {
    out.keep_alive = true;
    out.summary = fmt::format("{} · keep-alive · next seq {}", sub_text, question_mark_text(out.sequence_number));
    return;
  }
  out.summary = fmt::format("{} · seq {}", sub_text, question_mark_text(out.sequence_number));
  std::uint64_t values = 0, events = 0;
  // Flags are kept apart from the sums so that a data change with no items still reads as zero
  // values instead of vanishing from the text.
  bool status_change = false, any_values = false, any_events = false;
  for (const auto& n : notifications) {
    // Notifications travel as extension objects; one whose body was not decoded to a structure is
    // skipped and adds to no count.
    const auto* b = decoded_body(n);
    if (!b) continue;
    if (b->type_name == "DataChangeNotification") {
      values += list_field(b->fields, "MonitoredItems").size();
      any_values = true;
    } else if (b->type_name == "EventNotificationList") {
      events += list_field(b->fields, "Events").size();
      any_events = true;
    } else if (b->type_name == "StatusChangeNotification") {
      status_change = true;
    }
  }
  if (any_values) out.summary += " · " + count_noun(values, "value", "values");
  if (any_events) out.summary += " · " + count_noun(events, "event", "events");
  if (status_change) out.summary += " · status change";
  if (tally.overflows > 0) out.summary += fmt::format(" · {} overflow", tally.overflows);
}

std::string browse_response(Fields body) {
  std::uint64_t refs = 0;
  bool more = false;
  for (const auto& e : list_field(body, "Results")) {
    const auto* s = struct_of(&e);
    if (!s) continue;
    refs += list_field(s->fields, "References").size();
    const auto* cp = field(s->fields, "ContinuationPoint");
    const auto* bytes = cp ? std::get_if<std::optional<opc_core::Bytes>>(cp) : nullptr;
    // A non-empty continuation point means the server holds further references, to be fetched with
    // BrowseNext. Null and empty both mean the result is complete.
    if (bytes && *bytes && !(*bytes)->empty()) more = true;
  }
  return count_noun(refs, "reference", "references") + (more ? " · more" : "");
}

// An item whose status cannot be read still counts as an item but not as failed. Ten results with
// two bad codes give the item count followed by "2 failed".
std::string monitored_items_response(Fields body) {
  auto results = list_field(body, "Results");
  std::size_t failed = 0;
  for (const auto& e : results) {
    const auto* s = struct_of(&e);
    const auto* v = s ? field(s->fields, "StatusCode") : nullptr;
    const auto* code = v ? std::get_if<opc_core::StatusCode>(v) : nullptr;
    if (code && !is_good(code->code)) ++failed;
  }
  const std::string items = count_noun(results.size(), "item", "items");
  return failed == 0 ? items : fmt::format("{} · {} failed", items, failed);
}

std::string modify_items_response(Fields body) {
  auto results = list_field(body, "Results");
  std::vector<std::string> queues;
  for (const auto& e : results) {
    const auto* s = struct_of(&e);
    if (auto q = s ? u32_field(s->fields, "RevisedQueueSize") : std::nullopt) queues.push_back(fmt::format("queue {}", *q));
  }
  const std::string items = count_noun(results.size(), "item", "items");
  // The queue size is given when exactly one result carries it; with several, a single number
  // would not say which item it belongs to.
  return queues.size() == 1 ? fmt::format("{} · {}", items, queues.front()) : items;
}

// Matches the schema name of the body, and a type not listed gives an empty summary. The publish
// messages are handled by the caller before this is reached.
std::string summary_for(std::string_view type, Fields body) {
  if (type == "ReadRequest") {
    auto list = list_field(body, "NodesToRead");
    // The attribute is taken from the first node and stands for the whole list, even if later
    // nodes ask for other attributes.
    std::optional<std::uint32_t> attribute;
    if (!list.empty()) {
      if (const auto* s = struct_of(&list.front())) attribute = u32_field(s->fields, "AttributeId");
    }
    const auto name = attribute_name(attribute);
    if (list.size() == 1) {
      if (auto text = struct_node_id_text(list)) return fmt::format("{} · {}", *text, name);
    }
    return fmt::format("{} · {}", count_noun(list.size(), "node", "nodes"), name);
  }
  if (type == "ReadResponse") {
    auto list = list_field(body, "Results");
    if (list.size() == 1) return data_value_text(list.front());
    return count_noun(list.size(), "value", "values");
  }
  if (type == "WriteRequest") return nodes_or_one(body, "NodesToWrite");
  if (type == "BrowseRequest") return nodes_or_one(body, "NodesToBrowse");
  if (type == "WriteResponse" || type == "CallResponse")
    return count_noun(list_field(body, "Results").size(), "result", "results");
  if (type == "CallRequest") return count_noun(list_field(body, "MethodsToCall").size(), "method", "methods");
  if (type == "BrowseNextRequest")
    return count_noun(list_field(body, "ContinuationPoints").size(), "continuation point", "continuation points");
  if (type == "BrowseResponse" || type == "BrowseNextResponse") return browse_response(body);
  if (type == "ServiceFault") return "the request failed";
  if (type == "OpenSecureChannelRequest") {
    auto t = i32_field(body, "RequestType");
    // Comparing an empty optional with a number is false, so a missing request type passes both
    // tests and leaves the summary empty.
    if (t == 0) return "issue";
    if (t == 1) return "renew";
    return {};
  }
  if (type == "OpenSecureChannelResponse") {
    const auto* token = struct_field(body, "SecurityToken");
    if (!token) return {};
    return fmt::format("channel {} · token {}", u32_field(token->fields, "ChannelId").value_or(0),
                       u32_field(token->fields, "TokenId").value_or(0));
  }
  if (type == "CreateSubscriptionRequest") return fmt::format("publishing {}", interval_text(body, "RequestedPublishingInterval"));
  if (type == "CreateSubscriptionResponse")
    return fmt::format("sub {} · revised {}", question_mark_text(u32_field(body, "SubscriptionId")),
                       interval_text(body, "RevisedPublishingInterval"));
  if (type == "CreateMonitoredItemsRequest" || type == "ModifyMonitoredItemsRequest") {
    const auto list = list_field(body, type == "CreateMonitoredItemsRequest" ? "ItemsToCreate" : "ItemsToModify");
    return fmt::format("sub {} · {}", question_mark_text(u32_field(body, "SubscriptionId")),
                       count_noun(list.size(), "item", "items"));
  }
  if (type == "CreateMonitoredItemsResponse") return monitored_items_response(body);
  if (type == "ModifyMonitoredItemsResponse") return modify_items_response(body);
  return {};
}

// Counts overflows and keeps one worst code. An uncertain code gives way to the first bad one, and
// a bad code is never replaced: 0x40000000, 0x80010000, 0x80020000 in turn leave 0x80010000.
void examine_code(std::uint32_t code, StatusTally& t) {
  // These two bits together say that the low bits describe a data value and that its queue
  // overflowed. They can be set on a good code, so this comes before the severity test: 0x00000480
  // adds an overflow but leaves the worst code alone.
  if ((code & 0x480u) == 0x480u) ++t.overflows;
  if (is_good(code)) return;
  const bool bad = (code & 0x80000000u) != 0;
  if (!t.found) {
    t.found = true;
    t.worst = code;
  } else if (bad && (t.worst & 0x80000000u) == 0) {
    t.worst = code;
  }
}

}  // namespace

// Visits fields and list elements in order and adds to the tally, which the caller can carry over
// several values. It recurses once per level of nesting. A data value gives its own status only;
// the value inside it is not searched.
void collect_worst_status(const EngineScalar& value, StatusTally& tally) {
  switch (value.kind()) {
    case ScalarKind::StatusCode: examine_code(std::get<opc_core::StatusCode>(value).code, tally); break;
    case ScalarKind::DataValue: {
      const auto& dv = *std::get<opc_core::Box<opc_core::DataValue>>(value);
      if (dv.status) examine_code(dv.status->code, tally);
      break;
    }
    case ScalarKind::Structure:
      for (const auto& f : std::get<Structure>(value).fields) collect_worst_status(f.value, tally);
      break;
    case ScalarKind::Array:
      if (const auto& list = std::get<opc_core::ScalarArray>(value).values) {
        for (const auto& e : *list) collect_worst_status(e, tally);
      }
      break;
    case ScalarKind::ExtensionObject:
      // An extension object left undecoded has no fields to look at and adds nothing.
      if (const auto* b = decoded_body(value)) {
        for (const auto& f : b->fields) collect_worst_status(f.value, tally);
      }
      break;
    default: break;
  }
}

TracedSummary decode_traced_message(std::span<const std::uint8_t> bytes, bool is_request) {
  opc_core::DecodeLimits limits;
  // The limits bound the work and memory one traced message can cost, as strings, arrays and
  // nesting all come from lengths in the bytes.
  limits.max_byte_length = kTraceMaxString;
  limits.max_array_length = kTraceMaxArray;
  limits.max_depth = kTraceMaxDepth;
  const opc_core::Dissection d = opc_core::dissect_message(bytes, limits, false);
  TracedSummary out;
  // A decoding error ends the work here: the message is marked as a problem, and its handle, ids
  // and status keep their defaults.
  if (d.error) {
    std::string text = d.error->text();
    out.summary = "does not decode: " + text;
    out.detail = std::move(text);
    out.problem = true;
    return out;
  }
  // Having no decoded body is not an error, so the problem flag stays unset.
  if (!d.body_schema || !d.body) {
    out.summary = d.message_type == opc_core::MessageType::OpenSecureChannel ? "asymmetric, body not decoded" : "no body";
    return out;
  }
  // A view into the dissection, which therefore has to outlive every use of body below.
  const Fields body = d.body->fields;
  std::optional<std::uint32_t> service_result;
  StatusTally tally;
  if (!body.empty()) {
    if (const auto* header = struct_field(body, is_request ? "RequestHeader" : "ResponseHeader")) {
      out.request_handle = u32_field(header->fields, "RequestHandle");
      if (!is_request) {
        const auto* v = field(header->fields, "ServiceResult");
        if (const auto* code = v ? std::get_if<opc_core::StatusCode>(v) : nullptr) service_result = code->code;
      }
    }
    // The header is one of these fields, so a failing ServiceResult reaches the tally as well and
    // marks the message as a problem.
    for (const auto& f : body) collect_worst_status(f.value, tally);
  }
  // Overflows count as a problem even when every code is good; a response can thus be flagged
  // while its status is 0.
  out.problem = tally.found || tally.overflows > 0;
  if (!is_request) {
    // The result for the whole service call comes before the worst code found deeper in the body.
    // Requests leave the status unset, because they carry no outcome.
    if (service_result && !is_good(*service_result)) out.status = *service_result;
    else if (tally.found) out.status = tally.worst;
    else out.status = 0;
  }
  const std::string_view type = *d.body_schema;
  if (type == "PublishRequest") publish_request(body, out);
  else if (type == "PublishResponse") publish_response(body, tally, out);
  else out.summary = summary_for(type, body);
  return out;
}

// Sorts services into four groups by the start of their name, so "ReadRequest" and "ReadResponse"
// both give 1. "BrowseNextRequest" gives 2 along with calls, publishing gives 0, and 3 takes the
// rest, including an absent service. The match is case-sensitive and at the start only:
// "RepublishRequest" falls into group 3.
std::uint8_t service_group(std::optional<std::string_view> service) {
  if (!service) return 3;
  const std::string_view s = *service;
  if (s.size() >= 7 && s.starts_with("Publish")) return 0;
  if (s.size() < 4) return 3;
  if (s.starts_with("Read")) return 1;
  if (s.size() >= 5 && s.starts_with("Write")) return 1;
  if (s.size() >= 6 && s.starts_with("Browse")) return 2;
  if (s.starts_with("Call")) return 2;
  return 3;
}

}  // namespace lumvar::app::shell::trace
