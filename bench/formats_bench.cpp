// Dissecting typical PublishResponse chunks with the full decode tree: the Trace view and the
// wire tap run this on every received chunk.
#include <benchmark/benchmark.h>

#include "opc_core/dissect.hpp"
#include "opc_core/schema.hpp"
#include "opc_core/writer.hpp"

namespace formats_bench {

namespace {

using namespace opc_core;

// Declared ahead because the two functions call each other: zero_field() fills a struct field
// through zero(), which calls zero_field() for the fields inside it.
Structure zero(std::string_view name);

// Gives a field an empty value of the kind its schema names. Arrays are tested before structs, so
// an array of structs becomes an empty array and the recursion ends there.
EngineScalar zero_field(const SchemaField& f) {
  if (f.array) return EngineScalar{ScalarArray{std::vector<EngineScalar>{}}};
  if (f.field_type.is_struct()) return EngineScalar{zero(f.field_type.struct_name)};
  switch (f.field_type.builtin_id) {
    case 1: return EngineScalar{false};
    case 7: return EngineScalar{std::uint32_t{0}};
    case 12: return EngineScalar{std::optional<std::string>{}};
    case 13: return EngineScalar{DateTime{0}};
    case 17: return EngineScalar{NodeId{}};
    case 19: return EngineScalar{StatusCode{0}};
    case 22: return EngineScalar{Box<ExtensionObject>()};
    case 25: return EngineScalar{Box<DiagnosticInfo>()};
    // Ids without a case of their own get a signed 32-bit zero.
    default: return EngineScalar{std::int32_t{0}};
  }
}

// The name must be one find_schema knows, as its result is used unchecked. Fields keep the
// schema's order, and set() later replaces values without moving them.
Structure zero(std::string_view name) {
  const Schema* s = find_schema(name);
  Structure out{s->name, {}};
  for (const auto& f : s->fields) out.fields.push_back({f.name, zero_field(f)});
  return out;
}

// A name that matches no field changes nothing, so a misspelt one leaves the zero value in place
// without an error.
void set(Structure& s, std::string_view name, EngineScalar v) {
  for (auto& f : s.fields)
    if (f.name == name) f.value = std::move(v);
}

// A PublishResponse carrying `items` Double data changes with status and both timestamps.
std::vector<std::uint8_t> publish_response_chunk(int items) {
  // A fixed time, so the chunk has the same bytes in each run.
  const std::int64_t now = 133536836967890000LL;
  std::vector<EngineScalar> notifications;
  for (int i = 0; i < items; ++i) {
    DataValue dv;
    // Values climb by a quarter: item 4 carries 21.0.
    dv.value = EngineValue{EngineScalar{20.0 + i * 0.25}};
    dv.status = StatusCode{0};
    dv.source_timestamp = DateTime{now + i};
    dv.server_timestamp = DateTime{now + i + 5};
    Structure n = zero("MonitoredItemNotification");
    set(n, "ClientHandle", EngineScalar{static_cast<std::uint32_t>(i + 1)});
    set(n, "Value", EngineScalar{Box<DataValue>(dv)});
    notifications.push_back(EngineScalar{std::move(n)});
  }
  // The message is built from the inside out, each finished structure going into a field of the
  // one around it.
  Structure dcn = zero("DataChangeNotification");
  set(dcn, "MonitoredItems", EngineScalar{ScalarArray{std::move(notifications)}});
  Structure msg = zero("NotificationMessage");
  set(msg, "SequenceNumber", EngineScalar{std::uint32_t{42}});
  set(msg, "PublishTime", EngineScalar{DateTime{now}});
  set(msg, "NotificationData", EngineScalar{ScalarArray{std::vector<EngineScalar>{
                                   EngineScalar{Box<ExtensionObject>(ExtensionObject{NodeId{0, std::uint32_t{811}}, dcn})}}}});
  Structure resp = zero("PublishResponse");
  set(resp, "SubscriptionId", EngineScalar{std::uint32_t{1}});
  set(resp, "NotificationMessage", EngineScalar{std::move(msg)});
  ValueWriter w;
  (void)encode_scalar(w, EngineScalar{NodeId{0, std::uint32_t{829}}});
  (void)encode_structure(w, resp);
  // The chunk header: the message type, F for a final chunk, and four size bytes left at zero
  // until the length is known.
  std::vector<std::uint8_t> chunk = {'M', 'S', 'G', 'F', 0, 0, 0, 0};
  // Each word goes out low byte first, so 100 becomes 100, 0, 0, 0.
  for (std::uint32_t v : {1u, 1u, 100u, 7u})
    for (int k = 0; k < 4; ++k) chunk.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  chunk.insert(chunk.end(), w.buffer.begin(), w.buffer.end());
  // The size counts the whole chunk, header included, so it is patched in last. With a body of 276
  // bytes it is 8 + 16 + 276 = 300, stored as 44, 1, 0, 0.
  auto size = static_cast<std::uint32_t>(chunk.size());
  for (int k = 0; k < 4; ++k) chunk[4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(size >> (8 * k));
  return chunk;
}

// The argument is the number of data changes; the chunk is built once, outside the timing.
void BM_DissectPublishResponse(benchmark::State& state) {
  auto chunk = publish_response_chunk(static_cast<int>(state.range(0)));
  DecodeLimits limits;
  for (auto _ : state) {
    auto d = dissect_message(chunk, limits, true);
    if (d.error) state.SkipWithError(d.error->text().c_str());
    benchmark::DoNotOptimize(d.nodes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_DissectPublishResponse)->Arg(10)->Arg(100)->Arg(400);

}  // namespace

namespace {

// The same chunks without the node list: the cost of building the values alone.
void BM_DissectPublishResponseNoTree(benchmark::State& state) {
  auto chunk = publish_response_chunk(static_cast<int>(state.range(0)));
  opc_core::DecodeLimits limits;
  for (auto _ : state) {
    // With false for the tree, the body is what keeps the work from being optimized away.
    auto d = opc_core::dissect_message(chunk, limits, false);
    benchmark::DoNotOptimize(d.body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunk.size()));
}
// 100 items, to set beside the same size in the benchmark with the tree.
BENCHMARK(BM_DissectPublishResponseNoTree)->Arg(100);

}  // namespace

}  // namespace formats_bench
