// The formats library reads what the stack writes: values encoded by the stack's own codec
// dissect to values that the formats library's writer encodes back to the very same bytes,
// and both status tables agree.
#include <gtest/gtest.h>

#include <tarnwick/types/types.hpp>
#include <tarnwick/types/generated/status_codes.hpp>

#include "opc_core/dissect.hpp"
#include "opc_core/status.hpp"
#include "opc_core/writer.hpp"

namespace stack_crosscheck_test {

namespace tt = tarnwick_types;
using opc_core::Bytes;

namespace {

void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A ReadResponse chunk whose one result is the given DataValue encoding.
Bytes read_response(const std::vector<std::uint8_t>& data_value) {
  Bytes body = {0x01, 0x00, 0x7A, 0x02};  // TypeId i=634
  for (int i = 0; i < 8; ++i) body.push_back(0);  // Timestamp
  put_u32(body, 1);                                // RequestHandle
  put_u32(body, 0);                                // ServiceResult
  body.push_back(0);                               // ServiceDiagnostics
  put_u32(body, 0xFFFFFFFF);                       // StringTable
  body.insert(body.end(), {0x00, 0x00, 0x00});     // AdditionalHeader
  put_u32(body, 1);
  body.insert(body.end(), data_value.begin(), data_value.end());
  put_u32(body, 0xFFFFFFFF);  // DiagnosticInfos
  Bytes chunk = {'M', 'S', 'G', 'F'};
  put_u32(chunk, static_cast<std::uint32_t>(24 + body.size()));
  for (std::uint32_t v : {1u, 1u, 1u, 1u}) put_u32(chunk, v);
  chunk.insert(chunk.end(), body.begin(), body.end());
  return chunk;
}

}  // namespace

TEST(StackCrossCheck, ValuesEncodedByTheStackDecodeAndReEncodeIdentically) {
  std::vector<tt::Variant> values;
  values.emplace_back(true);
  values.emplace_back(std::int8_t{-5});
  values.emplace_back(std::uint8_t{200});
  values.emplace_back(std::int16_t{-300});
  values.emplace_back(std::uint16_t{60000});
  values.emplace_back(std::int32_t{-7});
  values.emplace_back(std::uint32_t{4000000000u});
  values.emplace_back(std::int64_t{-9000000000LL});
  values.emplace_back(std::uint64_t{18000000000000000000ull});
  values.emplace_back(0.1f);
  values.emplace_back(42.5);
  values.emplace_back("Tank");
  values.emplace_back(tt::UAString());
  values.emplace_back(tt::DateTime::from_ticks(133536836967890000LL));
  values.emplace_back(tt::Guid::from_fields(0x0908A3B2, 0x1C3D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}));
  values.emplace_back(tt::StatusCode(0x80340000u));
  values.emplace_back(tt::ByteString(std::vector<std::uint8_t>{1, 2, 3}));
  values.emplace_back(tt::QualifiedName{2, tt::UAString("Level")});
  values.emplace_back(tt::LocalizedText{tt::UAString("en"), tt::UAString("Pump")});
  values.emplace_back(tt::NodeId(2, "Tank.Level"));
  values.emplace_back(tt::NodeId(0, 2258u));
  values.emplace_back(tt::NodeId(300, 70000u));
  values.emplace_back(tt::Array(std::vector<std::int32_t>{1, 2, 3}));
  values.emplace_back(tt::Variant::from_variant(tt::Variant(std::int32_t{5})));

  tt::EncodingContext ctx;
  for (std::size_t i = 0; i < values.size(); ++i) {
    tt::DataValue dv;
    dv.value = values[i];
    dv.status = tt::StatusCode(0x40000000u);
    dv.source_timestamp = tt::DateTime::from_ticks(133536836967890000LL + static_cast<std::int64_t>(i));
    auto result = tt::encode_to_vec(dv, ctx);
    ASSERT_TRUE(result.has_value()) << i;
    const std::vector<std::uint8_t> encoded(result->begin(), result->end());
    auto d = opc_core::dissect_message(read_response(encoded), opc_core::DecodeLimits{}, true);
    ASSERT_FALSE(d.error) << i << ": " << d.error->text();
    const auto& results = *std::get<opc_core::ScalarArray>(*opc_core::structure_field(d.body->fields, "Results")).values;
    ASSERT_EQ(results.size(), 1u);
    opc_core::ValueWriter w;
    ASSERT_TRUE(opc_core::encode_scalar(w, results[0]).has_value()) << i;
    EXPECT_EQ(w.buffer, encoded) << "value " << i << ": " << opc_core::debug_text(results[0]);
  }
}

TEST(StackCrossCheck, StatusTablesAgree) {
  std::size_t matched = 0;
  for (const auto& row : tt::generated::kStatusCodeTable) {
    auto label = opc_core::status_code_label(row.code);
    std::string plain;
    for (char c : label)
      if (c != '_') plain += c;
    std::string expected;
    for (char c : std::string_view(row.name))
      if (c != '_') expected += c;
    EXPECT_EQ(plain, expected) << row.name;
    EXPECT_EQ(opc_core::status_code_description(row.code), std::string_view(row.description)) << row.name;
    ++matched;
  }
  EXPECT_EQ(matched + 2, opc_core::status_code_names().size());
}

}  // namespace stack_crosscheck_test
