// Traced messages for the trace tests, built field by field with the formats library's writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "../../opc_core/tests/chunk_builder.hpp"
#include "opc_core/schema.hpp"

namespace trace_fixtures {

using opc_core::Bytes;
using opc_core::EngineScalar;
using opc_core::Structure;
using test_chunks::default_structure;
using test_chunks::field;
using test_chunks::items;
using test_chunks::sub;

// One MSG chunk (final) around the structure's encoding.
inline Bytes msg(const Structure& body, std::uint32_t request_id = 7, std::uint32_t seq = 100) {
  // The argument order flips here: `msg` takes the request id before the sequence number, while
  // `secure` wants the sequence number first. So `msg(body, 5)` gives request id 5 and sequence
  // number 100.
  return test_chunks::secure("MSG", 'F', 1, 1, seq, request_id, test_chunks::body_of(body));
}

// Wraps a copy of the structure, typed by the encoding id its schema gives in namespace 0. The
// structure's type name must have a schema with an encoding id, since both lookups are
// dereferenced without a check.
inline EngineScalar extension(const Structure& s) {
  opc_core::ExtensionObject eo;
  eo.type_id = opc_core::NodeId{0, *opc_core::find_schema(s.type_name)->encoding_id};
  eo.body = s;
  return EngineScalar{opc_core::Box<opc_core::ExtensionObject>(std::move(eo))};
}

// An absent status and a status of 0 are different inputs: `nullopt` leaves the field as DataValue
// makes it, while 0 stores an explicit Good code. An absent value likewise stays absent.
inline EngineScalar data_value(std::optional<opc_core::EngineValue> value, std::optional<std::uint32_t> status) {
  opc_core::DataValue dv;
  dv.value = std::move(value);
  if (status) dv.status = opc_core::StatusCode{*status};
  return EngineScalar{opc_core::Box<opc_core::DataValue>(std::move(dv))};
}

// The request handle 55 is the one `read_response` uses, so a request and a response built here
// agree in their headers. The same attribute goes to each node, and the nodes keep their order.
inline Structure read_request(const std::vector<opc_core::NodeId>& nodes, std::uint32_t attribute) {
  Structure r = default_structure("ReadRequest");
  field(sub(r, "RequestHeader"), "RequestHandle") = EngineScalar{std::uint32_t{55}};
  for (const auto& n : nodes) {
    Structure id = default_structure("ReadValueId");
    field(id, "NodeId") = EngineScalar{n};
    field(id, "AttributeId") = EngineScalar{attribute};
    items(r, "NodesToRead").push_back(EngineScalar{id});
  }
  return r;
}

// The results are moved in as they stand, one per node read, so the caller keeps their order in
// line with the request.
inline Structure read_response(std::vector<EngineScalar> results, std::uint32_t service_result = 0) {
  Structure r = default_structure("ReadResponse");
  field(sub(r, "ResponseHeader"), "RequestHandle") = EngineScalar{std::uint32_t{55}};
  field(sub(r, "ResponseHeader"), "ServiceResult") = EngineScalar{opc_core::StatusCode{service_result}};
  items(r, "Results") = std::move(results);
  return r;
}

struct Ack {
  std::uint32_t sub, seq;
};
// With no acknowledgements the list stays as `default_structure` made it.
inline Structure publish_request(const std::vector<Ack>& acks) {
  Structure r = default_structure("PublishRequest");
  for (const auto& a : acks) {
    Structure s = default_structure("SubscriptionAcknowledgement");
    field(s, "SubscriptionId") = EngineScalar{a.sub};
    field(s, "SequenceNumber") = EngineScalar{a.seq};
    items(r, "SubscriptionAcknowledgements").push_back(EngineScalar{s});
  }
  return r;
}

// `values`: the status of each data change item (0 for Good).
inline Structure publish_response(std::uint32_t subscription, std::uint32_t seq, const std::vector<std::uint32_t>& values,
                                  bool status_change = false) {
  Structure r = default_structure("PublishResponse");
  field(r, "SubscriptionId") = EngineScalar{subscription};
  // `m` refers into `r`, so what is written through it lands in the returned structure without
  // being copied back.
  Structure& m = sub(r, "NotificationMessage");
  field(m, "SequenceNumber") = EngineScalar{seq};
  // With no values and no status change NotificationData gets no entry, which the inspector test
  // reads as a keep-alive.
  if (!values.empty()) {
    Structure dc = default_structure("DataChangeNotification");
    // Client handles count up from 1 in item order, so two statuses give handles 1 and 2.
    std::uint32_t handle = 1;
    for (auto status : values) {
      Structure item = default_structure("MonitoredItemNotification");
      field(item, "ClientHandle") = EngineScalar{handle++};
      field(item, "Value") = data_value(opc_core::EngineValue{EngineScalar{1.5}}, status);
      items(dc, "MonitoredItems").push_back(EngineScalar{item});
    }
    // `extension` copies its argument, so the notification is wrapped only after its items are in
    // place.
    items(m, "NotificationData").push_back(extension(dc));
  }
  if (status_change) {
    Structure sc = default_structure("StatusChangeNotification");
    field(sc, "Status") = EngineScalar{opc_core::StatusCode{0}};
    items(m, "NotificationData").push_back(extension(sc));
  }
  return r;
}

inline opc_core::NodeId string_node(std::uint16_t ns, std::string s) { return opc_core::NodeId{ns, std::move(s)}; }

}  // namespace trace_fixtures
