/*
 * Keeps, per key and node, what was read about OPC UA nodes and turns it into views ready to show.
 * read_node sends a references browse together with an attribute read, or with a read of just the
 * node class while that is unknown, and notes each request in the record's pending list. merge
 * then has to be called repeatedly: it matches pending requests with the engine's answers, sends
 * the follow-up reads that depend on them, gives up on overdue ones and rebuilds the view. put
 * fills a record directly, without a request.
 */
#include "lumvar/app/shell/node/node_store.hpp"

#include <bit>

#include <fmt/format.h>

#include "opc_core/status.hpp"
#include "opc_engine/convert.hpp"

namespace lumvar::app::shell::node {

using opc_engine::AttributeId;

// c is the one-based index that class_index_of yields, and it decides what follows the five common
// ids: index 2 asks for 5 + 8 = 13 attributes, index 0 for just the 5. The default branch takes 8
// and everything above, so the callers here resolve kClassUnknown first.
std::vector<AttributeId> read_attribute_ids(std::uint8_t c) {
  using A = AttributeId;
  std::vector<A> ids{A::NodeId, A::NodeClass, A::BrowseName, A::DisplayName, A::Description};
  auto add = [&](std::initializer_list<A> more) { ids.insert(ids.end(), more); };
  switch (c) {
    case 0: break;
    case 1: add({A::EventNotifier}); break;
    case 2:
      add({A::Value, A::DataType, A::ValueRank, A::ArrayDimensions, A::AccessLevel, A::UserAccessLevel,
           A::MinimumSamplingInterval, A::Historizing});
      break;
    case 3: add({A::Executable, A::UserExecutable}); break;
    case 4: add({A::IsAbstract}); break;
    case 5: add({A::Value, A::DataType, A::ValueRank, A::ArrayDimensions, A::IsAbstract}); break;
    case 6: add({A::IsAbstract, A::Symmetric, A::InverseName}); break;
    case 7: add({A::IsAbstract}); break;
    default: add({A::ContainsNoLoops, A::EventNotifier}); break;
  }
  return ids;
}

std::string no_answer_text() {
  return "The server did not answer within " + std::to_string(kPageReadDeadline.count()) + " s.";
}

std::string read_failure_text(const opc_core::DataValue* result) {
  if (!result || !result->status) return "the server did not answer the Read";
  return opc_core::fmt_status_code(result->status->code);
}

// A refusal gets its own wording because in that case the server did answer.
std::string failure_note(const NodeView& v, std::string_view node_text) {
  if (v.refused_by_client) {
    return fmt::format("The client refused the server's answer for {}: it passes a limit of what the client decodes.",
                       node_text);
  }
  return fmt::format("{} could not be read in this server's address space.", node_text);
}

// Maps the NodeClass bit value to its one-based index: 4 has bit 2 set, so countr_zero gives 2 and
// the result is 3. Values that are not Int32, not positive, have several bits set or reach 256
// give nullopt, which keeps the result within 1 to 8.
std::optional<std::uint8_t> class_index_of(const opc_core::DataValue& result) {
  // The top two bits hold the severity, so this rejects Uncertain as well as Bad: 0x40000000 >> 30
  // is 1. A missing status passes.
  if (result.status && (result.status->code >> 30) != 0) return std::nullopt;
  if (!result.value) return std::nullopt;
  const auto* s = result.value->scalar();
  const auto* v = s ? std::get_if<std::int32_t>(&s->base()) : nullptr;
  if (!v || *v <= 0 || *v >= 256 || !std::has_single_bit(static_cast<std::uint32_t>(*v))) return std::nullopt;
  return static_cast<std::uint8_t>(std::countr_zero(static_cast<std::uint32_t>(*v)) + 1);
}

void NodeStore::send_attribute_read(NodeRecord& r, opc_engine::ConnId conn, const CommandSink& send) {
  const auto request = next_request();
  auto ids = read_attribute_ids(r.node_class);
  // Counted here because the ids are moved into the command below.
  r.view.read_value_id_count = ids.size();
  r.pending.push_back({request, PendingKind::AttributeRead, now(), {}});
  (void)send(opc_engine::cmd::Read{conn, request, {r.node}, std::move(ids)});
}

// Starts reading one node. An existing record is left alone unless again is set, and even then
// while its browse, class or attribute request is outstanding. The old view stays in place until
// merge takes in new answers.
void NodeStore::read_node(const std::string& key, opc_engine::ConnId conn, const opc_core::NodeId& node, bool again,
                          std::uint8_t cached_class, const CommandSink& send) {
  auto& records = records_[key];
  auto it = records.find(node);
  if (it != records.end()) {
    if (!again) return;
    for (const auto& p : it->second.pending) {
      // An open property read is a mere follow-up to an earlier browse and does not hold up a new
      // round.
      if (p.kind != PendingKind::PropertyValuesRead) return;  // still under way
    }
  } else {
    NodeRecord fresh;
    fresh.node = node;
    fresh.view.node = node;
    it = records.emplace(node, std::move(fresh)).first;
  }
  NodeRecord& r = it->second;
  r.error.reset();
  r.refused_by_client = false;
  // The cached class saves the NodeClass round trip. It fills an unknown class but does not
  // override one the record already has; 0 and kClassUnknown both mean there is no hint.
  if (r.node_class == kClassUnknown && cached_class != 0 && cached_class != kClassUnknown) r.node_class = cached_class;
  // Allows the next browse answer to start one property read; merge clears the flag when it takes
  // that answer.
  r.properties_armed = true;
  const auto browse = next_request();
  r.pending.push_back({browse, PendingKind::ReferencesBrowse, now(), {}});
  (void)send(opc_engine::cmd::BrowseReferences{conn, browse, node});
  if (r.node_class != kClassUnknown) {
    send_attribute_read(r, conn, send);
  } else {
    // The attribute list depends on the class, so merge sends the attribute read once this answer
    // is in.
    const auto request = next_request();
    r.pending.push_back({request, PendingKind::NodeClassRead, now(), {}});
    (void)send(opc_engine::cmd::Read{conn, request, {node}, {AttributeId::NodeClass}});
  }
}

// Stores results handed in by the caller as a finished record. An earlier record is replaced
// together with its pending list, so answers to its requests are no longer picked up.
void NodeStore::put(const std::string& key, const opc_core::NodeId& node, std::uint8_t node_class,
                    std::vector<AttributeResult> results) {
  NodeRecord r;
  r.node = node;
  r.view.node = node;
  r.node_class = node_class;
  r.properties_armed = false;
  r.view.read_value_id_count = results.size();
  r.last_results = std::move(results);
  r.view.references.loaded = true;
  r.view.state = ViewState::Loaded;
  rebuild(r);
  records_[key].insert_or_assign(node, std::move(r));
}

// Derives the displayed attributes afresh from the raw results, references and properties, so it
// can run after any change. As the attributes are replaced whole, the cut note appended at the end
// does not pile up over repeated calls.
void NodeStore::rebuild(NodeRecord& r) const {
  NodeReadInput in;
  in.node = r.node;
  in.results = r.last_results;
  in.references = r.view.references.loaded ? &r.view.references.references : nullptr;
  in.properties = r.properties;
  for (const auto& res : r.last_results) {
    if (res.attribute_id != static_cast<std::uint8_t>(AttributeId::DataType) || !res.value.value) continue;
    const auto* s = res.value.value->scalar();
    if (const auto* id = s ? std::get_if<opc_core::NodeId>(&s->base()) : nullptr; id && data_type_name) {
      in.data_type_name = data_type_name(*id);
    }
  }
  r.view.attributes = node_attribute_text(in);
  if (r.node_class != kClassUnknown) r.view.attributes.node_class = r.node_class;
  r.view.value_cut = r.value_cut.has_value();
  if (r.value_cut) {
    for (auto& row : r.view.attributes.attribute_rows) {
      if (row.attribute_id == static_cast<std::uint8_t>(AttributeId::Value))
        row.value_segments.push_back({" (" + *r.value_cut + ")", Style::Faint});
    }
  }
}

// Trims a value in place to what a page shows and returns a note about it, or nullopt if nothing
// was removed. Arrays keep a prefix; other values are kept or dropped whole.
std::optional<std::string> cut_for_page(opc_core::DataValue& v) {
  if (!v.value) return std::nullopt;
  if (auto* a = std::get_if<opc_core::VariantArray>(&*v.value); a && a->values) {
    auto& values = *a->values;
    std::size_t keep = 0, bytes = 0;
    for (; keep < values.size() && keep < kPageValueElements; ++keep) {
      const std::size_t b = opc_engine::scalar_bytes(values[keep]);
      // Stops before the element that would pass the byte limit. If the very first one is too
      // large, keep stays 0 and the note says "the first 0 of" the total.
      if (bytes + b > kPageValueBytes) break;
      bytes += b;
    }
    // An empty array leaves here too, since 0 equals 0.
    if (keep == values.size()) return std::nullopt;
    const std::size_t total = values.size();
    values.resize(keep);
    values.shrink_to_fit();
    // The shape no longer matches what is kept.
    a->dimensions.reset();
    return fmt::format("the first {} of {} elements: a page shows at most {} elements and 4 MiB", keep, total,
                       kPageValueElements);
  }
  const std::size_t bytes = opc_engine::value_bytes(*v.value);
  if (bytes <= kPageValueBytes) return std::nullopt;
  v.value.reset();
  // 1 << 20 is one MiB, so 6291456 bytes print as 6.0 MiB.
  return fmt::format("a value of {:.1f} MiB, not shown: a page shows at most 4 MiB",
                     static_cast<double>(bytes) / (1 << 20));
}

// Settles the answered and overdue requests of one key and returns how many there were. A settled
// request leaves the pending list, so an answer that arrives after its deadline was noticed is
// ignored.
std::size_t NodeStore::merge(const std::string& key, opc_engine::ConnId conn, const opc_engine::EngineShared& shared,
                             const CommandSink& send) {
  const auto found = records_.find(key);
  if (found == records_.end()) return 0;
  std::size_t settled = 0;
  for (auto& [id, r] : found->second) {
    if (r.pending.empty()) continue;
    std::vector<PendingRequest> still;
    std::vector<PendingRequest> taken;
    // The loop builds the next pending list in still; a request not put there is gone afterwards.
    taken.swap(r.pending);
    bool changed = false;
    for (auto& p : taken) {
      const auto a = shared.answers.find(p.request);
      if (a == shared.answers.end()) {
        // Reached only without an answer, so one that is present counts even past the deadline.
        if (now() - p.sent_at <= kPageReadDeadline) {
          still.push_back(std::move(p));
          continue;
        }
        ++settled;
        changed = true;
        // A browse timeout marks just the references, so the attributes can still load. A class or
        // attribute timeout fails the node, and a property timeout leaves the earlier properties
        // as they were.
        if (p.kind == PendingKind::ReferencesBrowse) {
          r.view.references.error = no_answer_text();
        } else if (p.kind != PendingKind::PropertyValuesRead) {
          r.error = no_answer_text();
        }
        continue;
      }
      ++settled;
      changed = true;
      const opc_engine::EngineAnswer& answer = a->second.answer;
      const auto* failed = opc_engine::failed(answer);
      const auto* values = std::get_if<opc_engine::answer::Values>(&answer);
      switch (p.kind) {
        case PendingKind::NodeClassRead: {
          const opc_core::DataValue* res = values && !values->items.empty() ? &values->items[0].value : nullptr;
          const auto c = res ? class_index_of(*res) : std::nullopt;
          if (failed) {
            r.error = failed->error.text();
            r.refused_by_client = failed->error.refused_by_client;
          } else if (!c) {
            r.error = read_failure_text(res);
          } else {
            r.node_class = *c;
            // send_attribute_read appends to r.pending, which is overwritten from still after the
            // loop. Lending still to r.pending for the call and taking it back keeps the new
            // request.
            r.pending = std::move(still);
            send_attribute_read(r, conn, send);
            still = std::move(r.pending);
          }
          break;
        }
        case PendingKind::AttributeRead:
          if (failed) {
            r.error = failed->error.text();
            r.refused_by_client = failed->error.refused_by_client;
          } else if (values) {
            r.last_results.clear();
            r.value_cut.reset();
            for (const auto& item : values->items) {
              r.last_results.push_back({static_cast<std::uint8_t>(item.attribute), item.value});
              // Cuts the record's own copy; the shared answer is const and stays whole.
              if (item.attribute == AttributeId::Value) r.value_cut = cut_for_page(r.last_results.back().value);
            }
            r.view.round_trip_ms =
                std::chrono::duration<double, std::milli>(a->second.at - p.sent_at).count();
            r.view.state = ViewState::Loaded;
          }
          break;
        case PendingKind::ReferencesBrowse:
          if (failed) {
            r.view.references.error = failed->error.text();
          } else if (const auto* refs = std::get_if<opc_engine::answer::References>(&answer)) {
            r.view.references.references = refs->references;
            r.view.references.loaded = true;
            r.view.references.error.reset();
            if (r.properties_armed) {
              r.properties_armed = false;
              std::vector<opc_core::NodeId> nodes;
              std::vector<std::string> names;
              // Numeric id 46 in namespace 0 is the standard HasProperty reference type.
              const opc_core::NodeId has_property{0, std::uint32_t{46}};
              for (const auto& e : refs->references) {
                const auto& n = e.browse_name.name;
                if (!e.is_forward || e.reference_type != has_property || !n) continue;
                if (*n != "EngineeringUnits" && *n != "EURange") continue;
                nodes.push_back(e.node_id);
                names.push_back(*n);
              }
              if (!nodes.empty()) {
                const auto request = next_request();
                // Added to still because r.pending is replaced after the loop. names has the same
                // order as nodes, since the answer is matched to it by position.
                still.push_back({request, PendingKind::PropertyValuesRead, now(), names});
                (void)send(opc_engine::cmd::Read{conn, request, std::move(nodes), {AttributeId::Value}});
              }
            }
          }
          break;
        case PendingKind::PropertyValuesRead:
          if (values) {
            r.properties.clear();
            for (std::size_t i = 0; i < values->items.size() && i < p.properties.size(); ++i) {
              const auto& dv = values->items[i].value;
              // Tests the top bit alone, so Uncertain values are kept and Bad ones left out:
              // 0x40000000 >> 31 is 0, 0x80000000 >> 31 is 1.
              if (dv.value && !(dv.status && (dv.status->code >> 31))) r.properties.emplace_back(p.properties[i], *dv.value);
            }
          }
          break;
      }
    }
    r.pending = std::move(still);
    if (!changed) continue;
    // Checked after all requests, so an error overrides a Loaded state set in the same pass. It
    // lasts until read_node clears r.error.
    if (r.error) {
      r.view.state = ViewState::Failed;
      r.view.failure = *r.error;
      r.view.refused_by_client = r.refused_by_client;
    }
    rebuild(r);
  }
  return settled;
}

// The pointer leads into the store and is not owned by the caller; merge and put can change what
// it shows. Null means that the key or the node has no record.
const NodeRecord* NodeStore::record(const std::string& key, const opc_core::NodeId& node) const {
  const auto f = records_.find(key);
  if (f == records_.end()) return nullptr;
  const auto it = f->second.find(node);
  return it == f->second.end() ? nullptr : &it->second;
}

const NodeView* NodeStore::view(const std::string& key, const opc_core::NodeId& node) const {
  const NodeRecord* r = record(key, node);
  return r ? &r->view : nullptr;
}

// Stays true across a follow-up read, because merge lists that read in the same pass that settles
// the request before it.
bool NodeStore::has_pending(const std::string& key) const {
  const auto f = records_.find(key);
  if (f == records_.end()) return false;
  for (const auto& [id, r] : f->second) {
    if (!r.pending.empty()) return true;
  }
  return false;
}

}  // namespace lumvar::app::shell::node
