// A server some of whose Publish answers carry a notification body no client can read: the
// window marks the subscription's items lost (BadDataLost until their next value), and a
// recording made meanwhile says the same in its own files, one BadDataLost row per item and
// lost message, readable as every other row.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "../../tests/interop/tests/framed_relay.hpp"
#include "engine_fixture.hpp"
#include "opc_engine/recording.hpp"

namespace opc_engine::lost_messages_recording_test {
namespace {

using namespace std::chrono_literals;
using engine_fixture::wait_for;

constexpr ConnId kConn{1};
constexpr SubId kSub{1};

// A one-chunk message under policy None: message header 8, channel id 4, token id 4, sequence
// header 8, then the body's type id in its four-byte form.
constexpr std::size_t kTypeAt = 24;
constexpr std::uint8_t kPublishResponse[] = {0x01, 0x00, 0x3D, 0x03};  // i=829
// A DataChangeNotification body (i=811, four-byte form), encoded as bytes (mask 0x01).
constexpr std::uint8_t kDataChangeBody[] = {0x01, 0x00, 0x2B, 0x03, 0x01};

const SubscriptionRecord* sub_of(const EngineShared& s) { return engine_fixture::first_subscription(s, kConn); }

std::shared_ptr<recording::RecordingStatus> recording_status(EngineShared& shared) {
  return engine_fixture::recording_status(shared, kConn);
}

// Spoils every tenth Publish answer that carries data changes, while it is told to: the body's
// type becomes one no decoder knows, so the client keeps it as bytes and its values are gone.
// Everything else of the message (its sequence number among it) stays readable.
class SpoilsEveryTenthPublish {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    spoiling_ = true;
  }
  // Stops spoiling; the number spoiled, none of them still on its way through the hook.
  int stop() {
    std::lock_guard lock(mutex_);
    spoiling_ = false;
    return spoiled_;
  }
  int spoiled() {
    std::lock_guard lock(mutex_);
    return spoiled_;
  }

  void operator()(std::vector<std::uint8_t>& chunk) {
    if (chunk.size() < kTypeAt + 4 || chunk[3] != 'F' || !std::equal(chunk.begin(), chunk.begin() + 3, "MSG")) return;
    if (!std::equal(std::begin(kPublishResponse), std::end(kPublishResponse), chunk.begin() + kTypeAt)) return;
    auto body = std::search(chunk.begin() + kTypeAt, chunk.end(), std::begin(kDataChangeBody), std::end(kDataChangeBody));
    std::lock_guard lock(mutex_);
    if (body == chunk.end() || !spoiling_) return;
    if (++seen_ % 10 != 0) return;
    body[2] = 0xFE;  // i=65534
    body[3] = 0xFF;
    ++spoiled_;
  }

 private:
  std::mutex mutex_;
  bool spoiling_ = false;
  int seen_ = 0, spoiled_ = 0;
};

TEST(ARecordingSaysWhatWasLost, EachLostMessageIsABadDataLostRowOfEveryItem) {
  sim_test::TempDir dir;
  auto sim = engine_fixture::start_sim(dir.path);
  ASSERT_TRUE(sim->ok()) << sim->error();
  const std::string sim_port = fmt::format(":{}/", engine_fixture::port_of(sim->url()));
  std::string relay_port;
  SpoilsEveryTenthPublish spoil;
  interop::FramedRelay relay([&](int) { return engine_fixture::port_of(sim->url()); },
                             [&](std::vector<std::uint8_t>& chunk, bool from_server) {
                               // Each side sees the address it knows: the server its own, the client the
                               // relay's, so that the session comes through the relay.
                               if (!from_server) return interop::replace_in_chunk(chunk, relay_port, sim_port);
                               interop::replace_in_chunk(chunk, sim_port, relay_port);
                               spoil(chunk);
                             });
  relay_port = fmt::format(":{}/", relay.port());
  ASSERT_EQ(relay_port.size(), sim_port.size()) << "port texts of different length";

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  ConnectionProfile profile;
  profile.name = "bench";
  profile.endpoint_url = sim->url();
  profile.endpoint_url.replace(profile.endpoint_url.find(sim_port), sim_port.size(), relay_port);
  profile.keep_typed_host = true;
  engine.send(cmd::Connect{kConn, profile});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    const auto* r = s.find_record(kConn);
    return r && r->state == ConnState::Connected;
  }, 20s));

  const std::vector<std::string> tags = {"Intake.P101.Speed", "Storage.T301.Level"};
  std::vector<ItemRequest> items;
  std::uint32_t handle = 1;
  for (const auto& tag : tags) items.push_back(ItemRequest{ItemHandle{handle++}, NodeId{2, tag}, std::nullopt, 100.0, 10});
  engine.send(cmd::CreateSubscription{kConn, kSub, 100.0, items, std::nullopt, std::nullopt});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    const auto* sub = sub_of(s);
    if (!sub || sub->items.size() != 2) return false;
    for (const auto& i : sub->items) {
      if (i.notifications < 2) return false;
    }
    return true;
  }, 20s)) << "no values";

  engine.send(cmd::StartRecording{kConn, dir.path / "recordings", "lost", "bench", {}});
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) {
    auto st = recording_status(shared);
    return st && st->state.load() == recording::RecordingState::Recording;
  }, 20s));
  auto status = recording_status(shared);

  // Lost messages while it records, then none: the window has counted each one before the stop.
  spoil.start();
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return spoil.spoiled() >= 4; }, 30s))
      << "the server sent too few Publish answers with values";
  const int spoiled = spoil.stop();
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared& s) {
    return sub_of(s)->lost_messages == static_cast<std::uint32_t>(spoiled);
  }, 20s)) << "the window counts " << shared.read([](const EngineShared& s) { return sub_of(s)->lost_messages; })
           << " messages lost of " << spoiled;
  // And values again after the last loss.
  const auto most = shared.read([](const EngineShared& s) {
    std::uint64_t n = 0;
    for (const auto& i : sub_of(s)->items) n = std::max(n, i.notifications);
    return n;
  });
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared& s) {
    for (const auto& i : sub_of(s)->items) {
      if (i.notifications < most + 2) return false;
    }
    return true;
  }, 20s));

  ASSERT_EQ(engine_fixture::stop_recording(engine, kConn, *status), recording::RecordingState::Saved)
      << status->error().value_or("");
  const auto folder = status->folder();
  ASSERT_TRUE(folder);

  // The files themselves: every row reads; each item has one BadDataLost row per lost message,
  // with values of it before the first and after the last.
  const std::string csv = engine_fixture::file_bytes(*folder / "values.csv");
  std::map<std::string, std::vector<std::uint32_t>> statuses;
  auto read = recording::read_values_csv(csv, [&](recording::ValuesRow& row) {
    for (const auto& tag : tags) {
      if (row.node.ends_with(tag)) statuses[tag].push_back(row.status);
    }
  });
  EXPECT_EQ(read.problems, 0u) << (read.first_problem ? read.first_problem->fmt() : "");
  for (const auto& tag : tags) {
    SCOPED_TRACE(tag);
    const auto& rows = statuses[tag];
    std::vector<std::size_t> lost;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == status::BadDataLost) lost.push_back(i);
    }
    EXPECT_EQ(lost.size(), static_cast<std::size_t>(spoiled))
        << "rows saying values were lost, of " << rows.size() << " rows; " << spoiled << " messages lost";
    if (lost.empty()) continue;
    EXPECT_GT(lost.front(), 0u) << "nothing recorded before the first loss";
    EXPECT_LT(lost.back() + 1, rows.size()) << "nothing recorded after the last loss";
  }
  // The description counts the loss rows among the values, as it counts every row.
  auto opened = recording::open_recording_files(*folder);
  ASSERT_TRUE(opened) << opened.error().fmt();
  EXPECT_EQ(opened->manifest.values, read.rows);
  engine.stop();
}

}  // namespace
}  // namespace opc_engine::lost_messages_recording_test
