/*
 * Carries out batches of method calls and value writes against the simulated plant. Calls change
 * the plant state inside with_state, collect the new values of the affected variables in one batch
 * and hand it to set_value at the end. Writes check and store each value in its node under the
 * address space lock, then notify subscriptions once the lock is released. Each operation carries
 * its own status, so a refused item does not stop the ones after it.
 */
#include "opc_engine/sim/plant_ops.hpp"

#include <cmath>

#include "tarnwick/nodes/convert.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace opc_engine::sim {

using tarnwick_server::CallOperation;
using tarnwick_server::WriteOperation;
using tarnwick_types::ScalarTypeId;

namespace {

// A value already of type T is copied as is; otherwise it is converted, and a result that does not
// hold T gives nothing. T and type must therefore name the same scalar type.
template <class T>
std::optional<T> scalar_as(const Variant& v, ScalarTypeId type) {
  if (const T* same = v.get_if<T>()) return *same;
  Variant converted = tarnwick_nodes::convert_to_scalar(v, type);
  if (const T* c = converted.get_if<T>()) return *c;
  return std::nullopt;
}

void start_backwash(SimNodes& nodes, CallOperation& op, std::uint8_t filter, std::int64_t now, ValueBatch& batch) {
  if (op.input_arguments.size() < 2) {
    op.status = StatusCode::BadArgumentsMissing;
    return;
  }
  if (op.input_arguments.size() > 2) {
    op.status = StatusCode::BadTooManyArguments;
    return;
  }
  auto duration = scalar_as<std::uint16_t>(op.input_arguments[0], ScalarTypeId::UInt16);
  auto air_scour = scalar_as<bool>(op.input_arguments[1], ScalarTypeId::Boolean);
  // Both arguments are judged before returning, so a refused call reports a result for each of
  // them.
  std::vector<StatusCode> results{StatusCode::Good, StatusCode::Good};
  if (!duration) {
    results[0] = StatusCode::BadTypeMismatch;
  } else if (static_cast<std::uint16_t>(*duration - 120U) > 780U) {
    // The unsigned subtraction tests both bounds at once, allowing 120 to 900 seconds: 900 gives
    // 780 and passes, 901 gives 781, and 119 wraps round to 65535.
    results[0] = StatusCode::BadOutOfRange;
  }
  if (!air_scour) results[1] = StatusCode::BadTypeMismatch;
  if (!results[0].is_good() || !results[1].is_good()) {
    op.status = StatusCode::BadInvalidArgument;
    op.input_argument_results = std::move(results);
    return;
  }
  const auto row = nodes.backwash_row(filter);
  // The check and the start share one with_state call, and either filter being in backwash blocks
  // both. A refusal leaves the state untouched and uses up no id. The plant is returned as a copy
  // so the sample can be computed afterwards.
  auto outcome = nodes.with_state([&](SimNodes::State& s) -> std::optional<std::pair<std::uint32_t, PlantState>> {
    if (s.plant.backwash[0] || s.plant.backwash[1]) return std::nullopt;
    s.plant.backwash[filter] = true;
    // A steady clock keeps the backwash length right even if the wall clock is adjusted.
    s.backwash_deadlines[filter] = std::chrono::steady_clock::now() + std::chrono::seconds(*duration);
    const std::uint32_t id = s.next_backwash_id++;
    return std::pair{id, s.plant};
  });
  if (!outcome) {
    // The arguments were fine; the method cannot run while a filter backwashes.
    op.status = StatusCode::BadInvalidState;
    op.input_argument_results.clear();
    return;
  }
  // Without a matching variable the backwash still runs and returns its id; only the value update
  // is left out.
  if (row) {
    const auto& r = nodes.variables()[*row];
    batch.emplace_back(r.node_id, sim_sample_value(r, now, now, outcome->second));
  }
  op.output_arguments = {Variant(outcome->first)};
  op.input_argument_results.clear();
  op.status = StatusCode::Good;
}

// Must run with the address space locked, as it looks up a node and changes it. stored is filled
// only after the checks have passed; on a bad status it keeps what the caller put in.
StatusCode write_one(const SimNodes& nodes, const tarnwick_server::RequestContext& ctx, tarnwick_server::AddressSpace& space,
                     WriteOperation& op, DataValue& stored) {
  auto row_index = nodes.row_of(op.node_id);
  // An unknown node, an attribute other than Value and a read-only variable all get the same
  // answer, before user rights are looked at.
  if (!row_index || op.attribute_id != tarnwick_types::AttributeId::Value || !nodes.variables()[*row_index].writable) {
    return StatusCode::BadNotWritable;
  }
  auto* node = space.find_node(op.node_id);
  if (!node || !(tarnwick_server::user_access_level(ctx, *node) & tarnwick_nodes::access_level::kCurrentWrite)) {
    return StatusCode::BadUserAccessDenied;
  }
  if (!op.index_range.is_none()) return StatusCode::BadIndexRangeInvalid;
  const PlantVariable& row = nodes.variables()[*row_index];
  const Variant* value = op.value.value ? &*op.value.value : nullptr;
  // Indexed by the row's value_type, so the order here must follow that enum.
  static constexpr ScalarTypeId kTypes[] = {ScalarTypeId::Double, ScalarTypeId::Float, ScalarTypeId::Boolean,
                                            ScalarTypeId::UInt16, ScalarTypeId::UInt32};
  // No conversion is tried, unlike for method arguments: a Float written to a Double variable is
  // refused, and so are a missing value and an array.
  if (!value || value->scalar_type_id() != kTypes[static_cast<std::size_t>(row.value_type)] || value->array()) {
    return StatusCode::BadTypeMismatch;
  }
  Variant accepted = *value;
  StatusCode status = StatusCode::Good;
  if (const double* d = value->get_if<double>()) {
    // NaN must be caught before the limits: it compares false with both bounds, so clamp would
    // pass it through, and NaN != NaN would then report it as clamped.
    if (std::isnan(*d)) return StatusCode::BadOutOfRange;
    if (row.write_limits) {
      // With limits 0 and 10, a write of 12.5 stores 10 and answers GoodClamped, while 7 is stored
      // unchanged with Good.
      const double clamped = std::clamp(*d, row.write_limits->first, row.write_limits->second);
      if (clamped != *d) status = StatusCode::GoodClamped;
      accepted = Variant(clamped);
    }
  }
  const std::int64_t now = wall_clock_ms();
  stored = DataValue(std::move(accepted));
  // The stored value is marked Good even when it was clamped; GoodClamped goes only to the writer.
  stored.status = StatusCode::Good;
  stored.source_timestamp = sim_date_time(now - row.source_lag_ms);
  stored.server_timestamp = sim_date_time(now);
  // Copied, not moved, because the caller still needs stored for the notification.
  if (auto* var = node->get_if<tarnwick_nodes::Variable>()) var->value = stored;
  return status;
}

}  // namespace

void plant_call(SimNodes& nodes, tarnwick_server::AddressSpaceLock& space, const tarnwick_server::SubscriptionCache* cache,
                tarnwick_server::Items<CallOperation> items) {
  // Shared by the whole request, so changes from several calls are published together after the
  // loop.
  ValueBatch batch;
  for (CallOperation* op : items) {
    const std::int64_t now = wall_clock_ms();
    auto method = nodes.method(op->method_id);
    if (!method) {
      op->status = StatusCode::BadMethodInvalid;
      continue;
    }
    const auto [action, index] = *method;
    if (action == SimNodes::MethodAction::StartBackwash) {
      start_backwash(nodes, *op, index, now, batch);
      continue;
    }
    // Starting and stopping take no arguments; only the backwash handled above does.
    if (!op->input_arguments.empty()) {
      op->status = StatusCode::BadTooManyArguments;
      continue;
    }
    const bool run = action == SimNodes::MethodAction::Start;
    // Asking for the state the equipment is already in yields nothing: no value is published, yet
    // the call still ends as Good.
    auto changed = nodes.with_state([&](SimNodes::State& s) -> std::optional<PlantState> {
      if (s.plant.running[index] == run) return std::nullopt;
      s.plant.running[index] = run;
      return s.plant;
    });
    if (changed) {
      if (auto row = nodes.running_row(index)) {
        const auto& r = nodes.variables()[*row];
        batch.emplace_back(r.node_id, sim_sample_value(r, now, now, *changed));
      }
    }
    op->output_arguments.clear();
    op->status = StatusCode::Good;
  }
  nodes.set_value(space, cache, std::move(batch));
}

void plant_write(const SimNodes& nodes, const tarnwick_server::RequestContext& ctx, tarnwick_server::AddressSpaceLock& space,
                 const tarnwick_server::SubscriptionCache* cache, tarnwick_server::Items<WriteOperation> items) {
  ValueBatch written;
  {
    // One exclusive lock spans all items, so others taking this lock cannot see a half-applied
    // batch.
    std::unique_lock lock(space.mutex);
    for (WriteOperation* op : items) {
      DataValue stored;
      op->status = write_one(nodes, ctx, space.space, *op, stored);
      // Keeps the value as stored, after clamping and with its timestamps, not the one the client
      // sent. Refused items are left out.
      if (op->status.is_good()) written.emplace_back(op->node_id, std::move(stored));
    }
  }
  // From here on the lock is released, so notifying subscriptions does not hold up users of the
  // address space. Values go out in the order they were written, and the notifier is closed after
  // the last one.
  if (!cache || written.empty()) return;
  auto notifier = cache->data_notifier();
  for (auto& [id, value] : written) notifier.notify_value(id, value);
  notifier.close();
}

}  // namespace opc_engine::sim
