// The front relay's server-to-client filter: which channels it looks into, and the lost
// notifications of every fifth PublishResponse while the switch is on.

#include <gtest/gtest.h>

#include "opc_engine/sim/sim.hpp"
#include "tarnwick/types/generated/types.hpp"

namespace opc_engine::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes chunk(std::string_view type, char kind, const Bytes& rest) {
  Bytes b(type.begin(), type.end());
  b.push_back(static_cast<std::uint8_t>(kind));
  put32(b, static_cast<std::uint32_t>(8 + rest.size()));
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

Bytes open_response(std::string_view policy_uri) {
  Bytes rest;
  put32(rest, 7);
  put32(rest, static_cast<std::uint32_t>(policy_uri.size()));
  rest.insert(rest.end(), policy_uri.begin(), policy_uri.end());
  put32(rest, 0xFFFFFFFF);  // no certificate
  put32(rest, 0xFFFFFFFF);  // no thumbprint
  return chunk("OPN", 'F', rest);
}

Bytes publish_response(std::uint32_t sequence, std::size_t notifications) {
  tarnwick_types::PublishResponse r;
  r.subscription_id = 1;
  r.notification_message.sequence_number = sequence;
  if (notifications > 0) {
    std::vector<tarnwick_types::ExtensionObject> data;
    for (std::size_t i = 0; i < notifications; ++i) {
      tarnwick_types::DataChangeNotification n;
      tarnwick_types::MonitoredItemNotification item;
      item.client_handle = static_cast<std::uint32_t>(i);
      item.value = tarnwick_types::DataValue(tarnwick_types::Variant(1.5));
      n.monitored_items = std::vector<tarnwick_types::MonitoredItemNotification>{item};
      data.push_back(tarnwick_types::ExtensionObject::from(std::move(n)));
    }
    r.notification_message.notification_data = std::move(data);
  }
  Bytes rest;
  put32(rest, 7);         // channel
  put32(rest, 1);         // token
  put32(rest, sequence);  // sequence number
  put32(rest, sequence);  // request id
  rest.insert(rest.end(), {0x01, 0x00, 0x3D, 0x03});
  {
    tarnwick_types::EncodingContext ctx;
    tarnwick_types::BinaryWriter w(rest);
    EXPECT_TRUE(r.encode_binary(w, ctx).has_value());
  }
  return chunk("MSG", 'F', rest);
}

std::size_t notification_count(const Bytes& chunk) {
  tarnwick_types::EncodingContext ctx;
  tarnwick_types::BinaryReader r(std::span<const std::uint8_t>(chunk).subspan(28));
  auto decoded = tarnwick_types::PublishResponse::decode_binary(r, ctx);
  if (!decoded) return 999;
  const auto& d = decoded->notification_message.notification_data;
  return d ? d->size() : 0;
}

TEST(RelayFilter, EveryFifthNotifyingResponseLosesItsNotificationsOnPlainChannels) {
  auto faults = FaultCell::make(FaultSet{8});
  RelayFilter filter(faults);
  const Bytes opn = open_response("http://opcfoundation.org/UA/SecurityPolicy#None");
  EXPECT_EQ(filter.feed(opn), opn);
  EXPECT_EQ(filter.mode(), RelayFilter::Mode::PlainChannel);

  std::vector<std::size_t> delivered;
  for (std::uint32_t seq = 1; seq <= 12; ++seq) {
    if (seq == 3) {
      // A keep-alive passes unchanged and is not counted.
      const Bytes keep_alive = publish_response(100, 0);
      EXPECT_EQ(filter.feed(keep_alive), keep_alive);
    }
    const Bytes in = publish_response(seq, 2);
    // Fed in two pieces: the filter waits for the whole chunk.
    const std::size_t half = in.size() / 2;
    Bytes out = filter.feed(std::span<const std::uint8_t>(in.data(), half));
    EXPECT_TRUE(out.empty());
    out = filter.feed(std::span<const std::uint8_t>(in.data() + half, in.size() - half));
    delivered.push_back(notification_count(out));
    if (seq % 5 != 0) {
      EXPECT_EQ(out, in) << seq;
    } else {
      // The stripped chunk keeps its headers and sequence number, with a new size.
      EXPECT_EQ(std::memcmp(out.data() + 8, in.data() + 8, 20), 0);
      EXPECT_EQ(out[4] | (out[5] << 8) | (out[6] << 16), static_cast<int>(out.size()));
    }
  }
  EXPECT_EQ(delivered, (std::vector<std::size_t>{2, 2, 2, 2, 0, 2, 2, 2, 2, 0, 2, 2}));
  EXPECT_EQ(faults->publish_count.load(), 12U);

  // Switched off, nothing is counted; switched on again, counting goes on where it stood.
  faults->set(Fault::LosePublishResponse, false);
  const Bytes off = publish_response(13, 1);
  EXPECT_EQ(filter.feed(off), off);
  EXPECT_EQ(faults->publish_count.load(), 12U);
  faults->set(Fault::LosePublishResponse, true);
  for (std::uint32_t seq = 14; seq <= 16; ++seq) {
    const Bytes in = publish_response(seq, 1);
    EXPECT_EQ(notification_count(filter.feed(in)), seq == 16 ? 0U : 1U) << seq;
  }
}

TEST(RelayFilter, SecuredOrUnreadableStreamsAreCopiedUnexamined) {
  struct Case {
    const char* what;
    Bytes first;
  };
  Bytes short_uri = open_response("None");
  Bytes null_uri = chunk("OPN", 'F', Bytes{7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  Bytes size_seven{'M', 'S', 'G', 'F', 7, 0, 0, 0};
  Bytes too_big{'M', 'S', 'G', 'F', 0x01, 0x00, 0x00, 0x01};  // 16777217
  Bytes unknown = chunk("XYZ", 'F', Bytes{1, 2, 3});
  const Case cases[] = {
      {"secured channel", open_response("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256")},
      {"policy URI shorter than the None suffix", short_uri},
      {"null policy URI", null_uri},
      {"size 7", size_seven},
      {"size 16777217", too_big},
      {"unknown message type", unknown},
  };
  for (const auto& c : cases) {
    RelayFilter filter(FaultCell::make(FaultSet{8}));
    EXPECT_EQ(filter.feed(c.first), c.first) << c.what;
    EXPECT_EQ(filter.mode(), RelayFilter::Mode::Passthrough) << c.what;
    for (int i = 0; i < 5; ++i) {
      const Bytes in = publish_response(static_cast<std::uint32_t>(i), 1);
      EXPECT_EQ(filter.feed(in), in) << c.what;
    }
  }
}

TEST(RelayFilter, IntermediateChunksAreNeverCandidates) {
  auto faults = FaultCell::make(FaultSet{8});
  faults->publish_count = 4;  // the next counted response would be stripped
  RelayFilter filter(faults);
  filter.feed(open_response("http://opcfoundation.org/UA/SecurityPolicy#None"));
  Bytes intermediate = publish_response(1, 1);
  intermediate[3] = 'C';
  EXPECT_EQ(filter.feed(intermediate), intermediate);
  EXPECT_EQ(faults->publish_count.load(), 4U);
  EXPECT_FALSE(sim_strip_notifications(Bytes{1, 2, 3}).has_value());
}

// A reader that takes its answers slowly must take them through the relay as they come: a chunk
// the filter never changes is passed on byte by byte, not held until it is whole, whether or not
// the fault is on, and a Publish answer waits whole only while the fault may strip it.
TEST(RelayFilter, ChunksItNeverChangesPassOnAsTheirBytesCome) {
  Bytes read_answer = chunk("MSG", 'F', Bytes(20000, 0x5A));
  const Bytes notifying = publish_response(1, 2);
  struct Case {
    const char* what;
    bool fault_on;
    Bytes chunk;
    bool held;
  };
  const Case cases[] = {
      {"a Read's answer, the fault on", true, read_answer, false},
      {"a Read's answer, the fault off", false, read_answer, false},
      {"an intermediate chunk", true, chunk("MSG", 'C', Bytes(20000, 0x5A)), false},
      {"a notifying Publish answer, the fault off", false, notifying, false},
      {"a notifying Publish answer, the fault on", true, notifying, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto faults = FaultCell::make(FaultSet{8});
    faults->set(Fault::LosePublishResponse, c.fault_on);
    RelayFilter filter(faults);
    filter.feed(open_response("http://opcfoundation.org/UA/SecurityPolicy#None"));
    ASSERT_EQ(filter.mode(), RelayFilter::Mode::PlainChannel);
    Bytes out;
    std::size_t held_back = 0;
    for (std::size_t at = 0; at < c.chunk.size(); at += 100) {
      const std::size_t n = std::min<std::size_t>(100, c.chunk.size() - at);
      const Bytes piece = filter.feed(std::span<const std::uint8_t>(c.chunk.data() + at, n));
      out.insert(out.end(), piece.begin(), piece.end());
      held_back = std::max(held_back, at + n - out.size());
    }
    EXPECT_EQ(out, c.chunk);
    if (c.held) {
      // Nothing until its last piece came.
      EXPECT_GE(held_back + 100, c.chunk.size());
    } else {
      // At most the 28 bytes that tell a Publish answer.
      EXPECT_LE(held_back, 28U);
    }
  }
}

}  // namespace
}  // namespace opc_engine::sim
