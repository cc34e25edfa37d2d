#pragma once
// Values between the stack's types and the engine's value model.

#include <expected>

#include "opc_engine/errors.hpp"
#include "opc_engine/model.hpp"
#include "tarnwick/types/types.hpp"

namespace opc_engine {

NodeId stack_node_id_to_node_id(const tarnwick_types::NodeId& id);
tarnwick_types::NodeId node_id_to_stack(const NodeId& id);
EngineValue stack_value_to_value(const tarnwick_types::Variant& v, const tarnwick_types::EncodingContext& ctx);
EngineScalar stack_scalar_to_scalar(const tarnwick_types::Variant& v, const tarnwick_types::EncodingContext& ctx);
DataValue stack_data_value_to_model(const tarnwick_types::DataValue& v, const tarnwick_types::EncodingContext& ctx);
opc_core::DiagnosticInfo stack_diagnostic_info_to_model(const tarnwick_types::DiagnosticInfo& d);
DateTime stack_date_time_to_model(const tarnwick_types::DateTime& d);

// What a value takes in the engine's memory, bytes: its own size, its elements and what they
// hold on the heap (text, bytes, boxed values), each heap block with the allocator's share.
std::size_t value_bytes(const EngineValue& v);
std::size_t scalar_bytes(const EngineScalar& s);
std::size_t data_value_bytes(const DataValue& v);

// What the values of one answer may take in memory. A value past what is left is not kept: the
// answer holds in its place a DataValue of status BadEncodingLimitsExceeded, so that what shows it
// says the value was left out, and `cut` counts such values.
struct ValueBudget {
  static constexpr std::size_t kAnswerBytes = std::size_t{64} << 20;
  std::size_t left = kAnswerBytes;
  std::size_t cut = 0;
  // Takes `v` into the budget, or replaces it with the status that says it did not fit.
  void keep(DataValue& v);
};
DataValue stack_data_value_to_model(const tarnwick_types::DataValue& v, const tarnwick_types::EncodingContext& ctx,
                                    ValueBudget& budget);

// One scalar for a write or call; the kinds the engine does not send are refused.
std::expected<tarnwick_types::Variant, StackError> value_to_stack_variant(const EngineScalar& s);
// A whole value (null, scalar, typed array with dimensions) for a write or call.
std::expected<tarnwick_types::Variant, StackError> engine_array_to_variant(const EngineValue& v);

}  // namespace opc_engine
