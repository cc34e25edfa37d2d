// The engine's long-running features through EngineHandle against the
// independent peer on 127.0.0.1: live subscriptions with their item commands,
// history in pages, and event subscriptions with condition refresh.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <thread>

#include "engine_fixture.hpp"
#include "interop/peer.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/recording.hpp"
#include "tcp_capture.hpp"

namespace engine_features_interop_test {

namespace {

using namespace opc_engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the engine as a user interface would: commands go in through engine_->send, and results
// are read back from the shared state, either as a connection record or as an answer filed under a
// request id. Nothing comes back from send itself, so a test polls with wait_for until the state
// shows the effect, then copies out what it checks. The helpers look at connection 1, which a test
// must connect after starting its peer. Subscription, item and request ids are chosen by the test,
// and a request id must not be reused, as answers are looked up by it.
class EngineFeatures : public interop::EngineFixture {
 protected:
  // Calls f on a copy: the conditional mixes a stored record with a temporary, so its result is a
  // temporary too. A pointer or reference into the record therefore dies when f returns, and f
  // must return values. Tests that need a pointer for longer return the whole record and search
  // their own copy. A connection not yet known reads as an empty record, not as a failure.
  template <class F>
  auto with_record(F&& f) {
    return shared().read([&](const EngineShared& s) {
      const auto* r = s.find_record(ConnId{1});
      return f(r ? *r : ConnectionRecord());
    });
  }
  // Waits for the answer filed under id and copies it out. On a timeout the EXPECT records a
  // failure and the caller still gets a Failed answer saying "no answer", so its own check on the
  // kind of answer stops the test with a readable text. The entry is not removed here, so a
  // repeated id could find the earlier answer.
  EngineAnswer answer(std::uint64_t id) {
    EXPECT_TRUE(wait_for([&](const EngineShared& s) { return s.answers.contains(RequestId{id}); }));
    return shared().read([&](const EngineShared& s) {
      auto it = s.answers.find(RequestId{id});
      return it == s.answers.end() ? EngineAnswer(answer::Failed{StackError::of("no answer")}) : it->second.answer;
    });
  }
  // Copies the messages while the state is being read, so they can be joined into a failure text
  // or searched afterwards.
  std::vector<std::string> error_texts() {
    return shared().read([](const EngineShared& s) {
      std::vector<std::string> out;
      for (const auto& e : s.errors) out.push_back(e.error.message);
      return out;
    });
  }
  // Connects without security and returns the peer's namespace index.
  std::uint16_t connect() {
    ConnectionProfile p;
    p.name = "peer";
    p.endpoint_url = peer_->endpoint_url();
    p.advanced.request_timeout_ms = 10000;
    p.advanced.publishing_ms = 250;
    engine_->send(cmd::Connect{ConnId{1}, std::move(p)});
    // An EXPECT, because googletest's ASSERT macros cannot be used in a function that returns a
    // value. Connected alone is not enough: the index below is looked up in the namespaces, which
    // may still be empty at that moment.
    EXPECT_TRUE(wait_for([](const EngineShared& s) {
      const auto* r = s.find_record(ConnId{1});
      return r && r->state == ConnState::Connected && !r->namespaces.empty();
    }));
    auto ns = with_record([](const ConnectionRecord& r) { return r.namespaces; });
    // The index is the URI's place in the server's array. With the OPC UA URI at 0, the server's
    // own at 1 and the services URI at 2, the result is 2. The fallback after the loop is also 2,
    // so a peer without this URI still yields a number, which is harmless to tests that ignore it.
    for (std::size_t i = 0; i < ns.size(); ++i) {
      if (ns[i] == "urn:lumvar:services") return static_cast<std::uint16_t>(i);
    }
    return 2;
  }
  // The result points into r, or is null when the subscription is not listed. It must not outlive
  // r, which matters inside with_record, where r is a temporary.
  const SubscriptionRecord* find(const ConnectionRecord& r, SubId sub) {
    for (const auto& s : r.subscriptions) {
      if (s.sub == sub) return &s;
    }
    return nullptr;
  }

};

// Builds a string identifier, so str(2, "Dynamic.0") is the node written ns=2;s=Dynamic.0.
NodeId str(std::uint16_t ns, std::string s) { return NodeId{ns, std::move(s)}; }

// Every data message arrives once and in order: sequence numbers without a hole.
TEST_F(EngineFeatures, ThousandItemsAtHundredMillisecondsLoseNothing) {
  LUMVAR_REQUIRE_PEER(start_peer("services_server.js"), peer_why_);
  auto ns = connect();
  std::vector<ItemRequest> items;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // Handles start at 1 while the node names start at 0, so handle 1 watches Dynamic.0. The last
    // two numbers are the sampling interval in milliseconds and the queue size.
    items.push_back(ItemRequest{ItemHandle{i + 1}, str(ns, fmt::format("Dynamic.{}", i)), std::nullopt, 100, 10});
  }
  {
    // The set has a mutex of its own, apart from shared().read. The id goes in before the create
    // command is sent, so it is already there when the engine handles that command.
    std::lock_guard lock(shared().wake_set_mutex);
    shared().wake_set.insert(SubId{1});
  }
  engine_->send(cmd::CreateSubscription{ConnId{1}, SubId{1}, 100.0, items, std::nullopt, std::nullopt});
  // Active alone would be too early: the data type is checked at the end of the test, so the wait
  // covers it for all 1000 items. The error texts are gathered only if the wait fails.
  ASSERT_TRUE(wait_for([&](const EngineShared&) {
    return with_record([&](const ConnectionRecord& r) {
      const auto* s = find(r, SubId{1});
      return s && s->items.size() == 1000 &&
             std::all_of(s->items.begin(), s->items.end(),
                         [](const ItemRecord& i) { return i.state == LifecycleState::Active && i.data_type; });
    });
  })) << fmt::format("{}", fmt::join(error_texts(), "; "));
  const char* seconds_text = std::getenv("LUMVAR_SOAK_SECONDS");
  // Unset means 60 seconds. A text atoi cannot read gives 0, and then the loop below does not run
  // and the greater-than checks after it fail on zero messages.
  auto seconds = std::chrono::seconds(seconds_text ? std::atoi(seconds_text) : 60);
  std::uint32_t last_checked = 0;
  std::uint64_t data_messages = 0;
  std::vector<std::uint32_t> holes;
  auto deadline = std::chrono::steady_clock::now() + seconds;
  // The timeline keeps a minute; read it every few seconds and check each new record once.
  while (std::chrono::steady_clock::now() < deadline) {
    // The shorter of five seconds and the time left, so the last look falls at the deadline and
    // not up to five seconds past it.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(5s, deadline - std::chrono::steady_clock::now()));
    with_record([&](const ConnectionRecord& r) {
      const auto* s = find(r, SubId{1});
      if (!s) return 0;
      for (const auto& p : s->timeline) {
        // Successive looks overlap, so records already counted are skipped by their number. This
        // needs the timeline in rising order: a lower number coming after a higher one would be
        // passed over.
        if (p.kind != PublishKind::DataChange || p.sequence_number <= last_checked) continue;
        // The first message seen sets the starting point, whatever its number. After that each
        // must be one higher: 5, 6, 8 files 8 as the message behind a hole, and counting goes on
        // from 8, so one gap is reported once.
        if (last_checked != 0 && p.sequence_number != last_checked + 1) holes.push_back(p.sequence_number);
        last_checked = p.sequence_number;
        ++data_messages;
      }
      return 0;
    });
  }
  // The whole record is copied out so that s stays valid for the rest of the test.
  auto r = with_record([](const ConnectionRecord& c) { return c; });
  const auto* s = find(r, SubId{1});
  ASSERT_TRUE(s);
  // googletest evaluates the streamed text only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(holes.empty()) << "first hole before " << holes.front();
  EXPECT_EQ(s->unfetched_count, 0u);
  EXPECT_EQ(s->republish_failures, 0u);
  // Also zero, because the test wants no message missing in the first place, not even one
  // recovered afterwards by a Republish.
  EXPECT_EQ(s->republished_count, 0u);
  // At a publishing interval of 100 ms about ten messages a second are possible, and half of that
  // is demanded. A 60-second run must show more than 300.
  EXPECT_GT(data_messages, static_cast<std::uint64_t>(seconds.count()) * 5);
  std::uint64_t total = 0;
  for (const auto& item : s->items) {
    total += item.notifications;
    EXPECT_GT(item.notifications, 0u);
    EXPECT_FALSE(item.chart.empty());
  }
  // About ten values a second per item; sampling jitter may merge a few.
  EXPECT_GT(total, 1000u * static_cast<std::uint64_t>(seconds.count()) * 5);
  EXPECT_EQ(s->items[0].display_name, "Dynamic.0");
  // Type 11 of namespace 0 is Double.
  EXPECT_EQ(s->items[0].data_type, (NodeId{0, std::uint32_t{11}}));
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which then shows up as missing rows or chunks in the callers' checks.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The chunks of a recording's trace.pcapng, each behind its 24-byte record header, as TCP
// segments of one stream on port 4840, where tshark reads them as OPC UA.
// Gives the number of chunks.
std::size_t trace_as_tcp(const std::string& pcapng, interop::TcpCapture& capture) {
  std::size_t chunks = 0;
  // Copied with memcpy since a position in the string need not be aligned for a 32-bit read. The
  // value is taken in the machine's own byte order, and the caller must make sure four bytes are
  // there.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, pcapng.data() + at, 4);
    return v;
  };
  // Walks the file block by block. A pcapng block opens with its type and total length and closes
  // with the length again, so 12 bytes is the smallest possible one and enough for the two reads
  // that follow.
  for (std::size_t at = 0; at + 12 <= pcapng.size();) {
    const auto kind = u32(at), length = u32(at + 4);
    // A length below 12 would let the walk stand still or creep, and one past the end would read
    // outside the string. Either ends the walk, and the chunks found so far are returned, so a cut
    // file shows as a count that differs from the manifest's.
    if (length < 12 || length > pcapng.size() - at) break;
    // Type 6 is the Enhanced Packet Block, with the captured length at offset 20 and the packet at
    // offset 28. The order of the tests matters: length >= 28 has to hold before offset 20 is read
    // and before 28 is subtracted without wrapping. At least 24 captured bytes are needed because
    // the record header is cut off below. Other blocks are stepped over.
    if (kind == 6 && length >= 28 && u32(at + 20) <= length - 28 && u32(at + 20) >= 24) {
      const auto* packet = reinterpret_cast<const std::uint8_t*>(pcapng.data() + at + 28);
      const bool received = (packet[1] & 1) != 0;
      // Only what follows the 24-byte header is handed on. A captured length of 24 passes as an
      // empty segment and still counts as a chunk.
      capture.add(1, std::vector<std::uint8_t>(packet + 24, packet + u32(at + 20)), received);
      ++chunks;
    }
    // The total length covers the whole block, header and trailer included, so this lands on the
    // next block's type.
    at += length;
  }
  return chunks;
}

// A minute of twenty counters recorded (LUMVAR_RECORDING_SECONDS to change it): values.csv
// holds, row for row, the values the engine delivered while it recorded, and tshark reads every
// chunk of trace.pcapng as OPC UA with no malformed packet.
TEST_F(EngineFeatures, MinuteRecordingReadsBackEqual) {
  LUMVAR_REQUIRE_PEER(start_peer("services_server.js"), peer_why_);
  auto ns = connect();
  constexpr std::uint32_t kItems = 20;
  std::vector<ItemRequest> items;
  for (std::uint32_t i = 0; i < kItems; ++i) {
    // The queue leaves room: between two publishes 250 ms apart an item sampled every 100 ms
    // gathers two or three values, well under ten.
    items.push_back(ItemRequest{ItemHandle{i + 1}, str(ns, fmt::format("Dynamic.{}", i)), std::nullopt, 100, 10});
  }
  engine_->send(cmd::CreateSubscription{ConnId{1}, SubId{1}, 250.0, items, std::nullopt, std::nullopt});
  // Recording starts only after every item has delivered a value, so each has data flowing from
  // the recording's first moment.
  ASSERT_TRUE(wait_for([&](const EngineShared&) {
    return with_record([&](const ConnectionRecord& r) {
      const auto* s = find(r, SubId{1});
      return s && s->items.size() == kItems &&
             std::all_of(s->items.begin(), s->items.end(), [](const ItemRecord& i) { return i.notifications > 0; });
    });
  })) << fmt::format("{}", fmt::join(error_texts(), "; "));

  // What the engine delivered, by item and value (the counters never repeat a value). Each
  // item's chart keeps its last 600 points, a minute of them: looked at every few seconds.
  std::vector<std::map<double, std::int64_t>> delivered(kItems);
  // Safe to repeat over overlapping charts: emplace ignores a value that is already a key. The
  // chart's pairs are time then value and are turned round here, so the map is sorted by value,
  // which for a rising counter is also the order of arrival. Handle 7 fills delivered[6].
  auto collect = [&] {
    with_record([&](const ConnectionRecord& r) {
      if (const auto* s = find(r, SubId{1})) {
        for (const auto& item : s->items) {
          const auto i = item.handle.value - 1;
          if (i < kItems) {
            for (const auto& [ms, v] : item.chart) delivered[i].emplace(v, ms);
          }
        }
      }
      return 0;
    });
  };
  auto root = dir_ / "recordings";
  engine_->send(cmd::StartRecording{ConnId{1}, root, "minute", "peer", {}});
  std::shared_ptr<recording::RecordingStatus> status;
  // Polls for up to 30 seconds, 3000 times 10 ms. The inner braces release the mutex before the
  // sleep, so the engine is not kept from adding the recording meanwhile. The shared pointer is
  // kept, so the status can be read after the recording has left the list.
  for (int i = 0; i < 3000 && !status; ++i) {
    {
      std::lock_guard lock(shared().recordings_mutex);
      for (const auto& [id, r] : shared().recordings) {
        if (id == ConnId{1}) status = r.status;
      }
    }
    if (!status) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status) << "the recording did not start";
  const char* seconds_text = std::getenv("LUMVAR_RECORDING_SECONDS");
  const auto seconds = std::chrono::seconds(seconds_text ? std::atoi(seconds_text) : 60);
  const auto deadline = std::chrono::steady_clock::now() + seconds;
  while (std::chrono::steady_clock::now() < deadline) {
    // Looking every five seconds keeps well inside the minute a chart holds, so a run longer than
    // that does not lose its early points.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(5s, deadline - std::chrono::steady_clock::now()));
    collect();
  }
  engine_->send(cmd::StopRecording{ConnId{1}});
  // Failed ends the wait as well, so a broken recording is reported at once through the manifest's
  // state and error text instead of as a timeout.
  ASSERT_TRUE(wait_for([&](const EngineShared&) {
    auto s = status->state.load();
    return s == recording::RecordingState::Saved || s == recording::RecordingState::Failed;
  }));
  // One more look once the file is finished, for values that were recorded after the last look in
  // the loop. Without it the file could hold values that delivered lacks.
  collect();

  auto folder = status->folder();
  ASSERT_TRUE(folder);
  auto opened = recording::open_recording_files(*folder);
  ASSERT_TRUE(opened) << opened.error().fmt();
  // The manifest is the recording's own account. It must claim completeness and no drops, and its
  // counts of values and chunks are compared below with what the two files really hold.
  const auto& m = opened->manifest;
  EXPECT_EQ(m.state, recording::ManifestState::Complete) << m.error.value_or("");
  EXPECT_EQ(m.dropped_values, 0u);
  EXPECT_EQ(m.dropped_chunks, 0u);
  EXPECT_EQ(m.items.size(), kItems);

  std::vector<std::vector<double>> recorded(kItems);
  std::size_t unknown_nodes = 0, bad_rows = 0;
  auto csv = file_bytes(*folder / "values.csv");
  auto summary = recording::read_values_csv(csv, [&](recording::ValuesRow& row) {
    auto at = row.node.rfind("Dynamic.");
    // For a node ending in Dynamic.7 the text after the eight characters of "Dynamic." is 7. A
    // node without that name gets kItems, one past the last index, and is counted as unknown
    // below. The view is copied into a string because atoi needs a terminating zero.
    const auto i = at == std::string_view::npos ? kItems : std::atoi(std::string(row.node.substr(at + 8)).c_str());
    if (i < 0 || static_cast<std::uint32_t>(i) >= kItems) {
      ++unknown_nodes;
      return;
    }
    // A bad row is still added to the values, so the comparison by item runs on everything the
    // file holds.
    if (row.status != 0 || !row.source_timestamp || !row.time) ++bad_rows;
    recorded[static_cast<std::size_t>(i)].push_back(std::strtod(std::string(row.value).c_str(), nullptr));
  });
  // A line the reader could not parse counts as a problem, and the first one is printed. The row
  // count must also match what the manifest says was written.
  EXPECT_EQ(summary.problems, 0u) << (summary.first_problem ? summary.first_problem->fmt() : "");
  EXPECT_EQ(summary.rows, m.values);
  EXPECT_EQ(unknown_nodes, 0u);
  EXPECT_EQ(bad_rows, 0u);
  for (std::uint32_t i = 0; i < kItems; ++i) {
    SCOPED_TRACE(fmt::format("Dynamic.{}", i));
    // Must end the test, since front() and back() are called on this list below.
    ASSERT_FALSE(recorded[i].empty());
    // About ten values a second; sampling jitter may merge a few.
    EXPECT_GT(recorded[i].size(), static_cast<std::size_t>(seconds.count()) * 5);
    std::vector<double> expected;
    for (const auto& [v, ms] : delivered[i]) {
      // The subscription ran before the recording began and after it ended, so delivered is cut to
      // the span the file covers. With 5 to 700 delivered and 40 to 640 recorded, 40 to 640 is
      // expected. A value missing inside the span, doubled or out of order makes the lists differ.
      if (v >= recorded[i].front() && v <= recorded[i].back()) expected.push_back(v);
    }
    EXPECT_EQ(recorded[i], expected);
  }

  interop::TcpCapture capture;
  const auto chunks = trace_as_tcp(file_bytes(*folder / "trace.pcapng"), capture);
  EXPECT_EQ(chunks, m.chunks);
  // Four publishes a second, each a request and a response, give about eight chunks a second. The
  // check asks for more than half: over 240 in 60 seconds.
  EXPECT_GT(chunks, static_cast<std::size_t>(seconds.count()) * 4) << "a Publish request and response every 250 ms";
  // Without tshark the test ends here with the checks made so far, and the printed line tells that
  // the outside reading did not take place.
  if (!interop::tshark_available()) {
    std::cout << "tshark is not installed: trace.pcapng was read by our own reader only\n";
    return;
  }
  auto verdict = interop::tshark_verdict(capture, dir_ / "trace-as-tcp.pcapng");
  ASSERT_TRUE(verdict) << "tshark did not read the file";
  // One OPC UA packet for each chunk, so a chunk that tshark took for something else would show
  // even if nothing were malformed.
  EXPECT_EQ(verdict->opcua_packets, chunks);
  EXPECT_EQ(verdict->malformed, "");
}

// The peer started again knows neither the session nor its subscriptions: the transfer is
// refused and the subscription made again. What the old one held never arrives, and the items,
// the subscription and the recording say so.
TEST_F(EngineFeatures, ARecreatedSubscriptionSaysWhatItMissed) {
  LUMVAR_REQUIRE_PEER(start_peer("services_server.js"), peer_why_);
  ConnectionProfile p;
  p.name = "peer";
  p.endpoint_url = peer_->endpoint_url();
  p.advanced.request_timeout_ms = 10000;
  // Short reconnect delays, from 100 ms up to 2 s, so the client finds the restarted peer soon and
  // the waits below are not spent on backing off.
  p.advanced.reconnect_initial_ms = 100;
  p.advanced.reconnect_max_ms = 2000;
  engine_->send(cmd::Connect{ConnId{1}, std::move(p)});
  auto connected = [](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    return r && r->state == ConnState::Connected && !r->namespaces.empty();
  };
  ASSERT_TRUE(wait_for(connected));
  std::uint16_t ns = 2;
  const auto uris = with_record([](const ConnectionRecord& r) { return r.namespaces; });
  for (std::size_t i = 0; i < uris.size(); ++i) {
    if (uris[i] == "urn:lumvar:services") ns = static_cast<std::uint16_t>(i);
  }
  constexpr std::uint32_t kItems = 2;
  std::vector<ItemRequest> items;
  for (std::uint32_t i = 0; i < kItems; ++i) {
    items.push_back(ItemRequest{ItemHandle{i + 1}, str(ns, fmt::format("Dynamic.{}", i)), std::nullopt, 100, 10});
  }
  engine_->send(cmd::CreateSubscription{ConnId{1}, SubId{1}, 250.0, items, std::nullopt, std::nullopt});
  // The count of the item that has received least, so one number speaks for all. Counts of 5 and 3
  // give 3. While an item is missing the start value is 0 and the minimum stays there, so a wait
  // cannot pass on a partial list.
  auto least_values = [&] {
    return with_record([&](const ConnectionRecord& r) {
      const auto* s = find(r, SubId{1});
      std::uint64_t least = s && s->items.size() == kItems ? std::numeric_limits<std::uint64_t>::max() : 0;
      if (s) {
        for (const auto& i : s->items) least = std::min(least, i.notifications);
      }
      return least;
    });
  };
  ASSERT_TRUE(wait_for([&](const EngineShared&) { return least_values() >= 2; }))
      << fmt::format("{}", fmt::join(error_texts(), "; "));
  engine_->send(cmd::StartRecording{ConnId{1}, dir_ / "recordings", "made-again", "peer", {}});
  std::shared_ptr<recording::RecordingStatus> status;
  ASSERT_TRUE(wait_for([&](const EngineShared&) {
    std::lock_guard lock(shared().recordings_mutex);
    for (const auto& [id, r] : shared().recordings) {
      if (id == ConnId{1}) status = r.status;
    }
    // Four values in all for two items. The restart must find something already recorded, or the
    // file would have nothing ahead of the loss.
    return status && status->values.load() >= 2 * kItems;
  })) << "the recording did not start";

  // Publishing off: the subscription is made again as it was, and sends no value until it is on
  // again, so what the items say of the gap stays to be seen.
  engine_->send(cmd::SetPublishing{ConnId{1}, SubId{1}, false});
  ASSERT_TRUE(wait_for([&](const EngineShared&) {
    return with_record([&](const ConnectionRecord& r) {
      const auto* s = find(r, SubId{1});
      return s && !s->publishing_enabled;
    });
  })) << fmt::format("{}", fmt::join(error_texts(), "; "));
  // Read with publishing off, so it stands for what the first peer delivered. Values from the
  // restarted peer are measured against it.
  const auto before = least_values();
  std::string why;
  ASSERT_TRUE(peer_->restart(&why)) << why;
  // Made again on the peer started again: each item says the value it shows is not current.
  const bool marked = wait_for([&](const EngineShared&) {
    return with_record([&](const ConnectionRecord& r) {
      const auto* s = find(r, SubId{1});
      if (!s || s->recreated_count == 0) return false;
      return std::all_of(s->items.begin(), s->items.end(), [](const ItemRecord& i) {
        return i.loss_status && i.loss_status->code == 0x809D0000u;
      });
    });
  }, 60s);
  with_record([&](const ConnectionRecord& r) {
    const auto* s = find(r, SubId{1});
    EXPECT_TRUE(marked) << "made again " << (s ? s->recreated_count : 0) << " times, and its items say nothing of the gap";
    return 0;
  });
  // The record follows the new peer's ids only once the reconnect's recovery has ended: a
  // command sent before that names the old id, is refused, and is sent again.
  std::uint32_t sent = 0;
  const bool publishing = wait_for([&](const EngineShared&) {
    const bool on = with_record([&](const ConnectionRecord& r) {
      const auto* s = find(r, SubId{1});
      return s && s->publishing_enabled;
    });
    // Once every half second: wait_for looks every few milliseconds.
    if (!on && sent++ % 100 == 0) engine_->send(cmd::SetPublishing{ConnId{1}, SubId{1}, true});
    return on;
  }, 60s);
  ASSERT_TRUE(publishing) << "publishing not on again: " << fmt::format("{}", fmt::join(error_texts(), "; "));
  // Also shows that an item's count carries on through the re-creation: starting again from zero,
  // it would have to climb past the old figure first.
  ASSERT_TRUE(wait_for([&](const EngineShared&) { return least_values() >= before + 3; }, 60s))
      << "no values from the peer started again";
  with_record([&](const ConnectionRecord& r) {
    const auto* s = find(r, SubId{1});
    EXPECT_EQ(s->state, LifecycleState::Active);
    // Exactly one: a second re-creation would mean another gap, and the file below is expected to
    // hold a single loss row for each item.
    EXPECT_EQ(s->recreated_count, 1u) << "the subscription made again is not counted";
    // The mark belongs to the old value on show, so the next real value must clear it.
    for (const auto& i : s->items) EXPECT_FALSE(i.loss_status) << i.display_name << " still lost after its next value";
    return 0;
  });

  engine_->send(cmd::StopRecording{ConnId{1}});
  ASSERT_TRUE(wait_for([&](const EngineShared&) {
    auto st = status->state.load();
    return st == recording::RecordingState::Saved || st == recording::RecordingState::Failed;
  }));
  auto folder = status->folder();
  ASSERT_TRUE(folder);
  // Per item: values of the first peer, one row saying what was lost, values of the second.
  std::map<std::string, std::vector<std::uint32_t>> statuses;
  recording::read_values_csv(file_bytes(*folder / "values.csv"), [&](recording::ValuesRow& row) {
    // Keyed from "Dynamic." onwards, which drops the namespace part. Rows are appended in file
    // order, and the checks below depend on that order.
    statuses[std::string(row.node.substr(row.node.rfind("Dynamic.")))].push_back(row.status);
  });
  ASSERT_EQ(statuses.size(), kItems);
  for (const auto& [node, of_item] : statuses) {
    SCOPED_TRACE(node);
    const auto lost = std::count(of_item.begin(), of_item.end(), 0x809D0000u);
    ASSERT_EQ(lost, 1) << "rows saying values were lost, of " << of_item.size();
    // For statuses good, good, lost, good the position is 2. It is above 0, so values stand before
    // the loss, and 3 is below the size of 4, so at least one follows.
    const auto at = std::find(of_item.begin(), of_item.end(), 0x809D0000u) - of_item.begin();
    EXPECT_GT(at, 0) << "nothing recorded before the loss";
    EXPECT_LT(at + 1, static_cast<std::ptrdiff_t>(of_item.size())) << "nothing recorded after the loss";
  }
}

// The peer started again is at its limit of subscriptions for a while and refuses the one the
// client makes again: it waits, asked again, its items saying what they miss, and is made again
// once the peer takes it.
TEST_F(EngineFeatures, ARefusedRecreationIsTriedAgain) {
  // A file works as the switch between test and peer. Its path goes to the peer in the
  // environment, the test creates it before the restart, and removing it later lifts the limit
  // while the peer runs.
  const auto refuse = dir_ / "refuse-subscriptions";
  LUMVAR_REQUIRE_PEER(start_peer("services_server.js", {{"LUMVAR_PEER_REFUSE_SUBSCRIPTIONS", refuse.string()}}),
                      peer_why_);
  ConnectionProfile p;
  p.name = "peer";
  p.endpoint_url = peer_->endpoint_url();
  p.advanced.request_timeout_ms = 10000;
  p.advanced.reconnect_initial_ms = 100;
  p.advanced.reconnect_max_ms = 2000;
  engine_->send(cmd::Connect{ConnId{1}, std::move(p)});
  auto connected = [](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    return r && r->state == ConnState::Connected && !r->namespaces.empty();
  };
  ASSERT_TRUE(wait_for(connected));
  std::uint16_t ns = 2;
  const auto uris = with_record([](const ConnectionRecord& r) { return r.namespaces; });
  for (std::size_t i = 0; i < uris.size(); ++i) {
    if (uris[i] == "urn:lumvar:services") ns = static_cast<std::uint16_t>(i);
  }
  engine_->send(cmd::CreateSubscription{ConnId{1}, SubId{1}, 250.0,
                                        {ItemRequest{ItemHandle{1}, str(ns, "Dynamic.0"), std::nullopt, 100, 10}},
                                        std::nullopt, std::nullopt});
  // Zero while the subscription or its item is missing, so comparisons against it fail quietly
  // until the item is there.
  auto values = [&] {
    return with_record([&](const ConnectionRecord& r) {
      const auto* s = find(r, SubId{1});
      return s && !s->items.empty() ? s->items.front().notifications : 0;
    });
  };
  ASSERT_TRUE(wait_for([&](const EngineShared&) { return values() >= 2; }))
      << fmt::format("{}", fmt::join(error_texts(), "; "));
  // The connection's event subscription, on the Server object, which raises an event every 200 ms.
  const SubId events{2};
  engine_->send(cmd::CreateEventSubscription{ConnId{1}, events, NodeId{0, std::uint32_t{2253}}, 250.0,
                                             EventFilter{{EventField::EventId, EventField::EventType,
                                                          EventField::Message},
                                                         {}}});
  // The return type is written out because a pointer and nullptr would not deduce to one type. The
  // pointer leads into r, so it is used only inside the with_record call that supplied r.
  auto event_sub = [events](const ConnectionRecord& r) -> const EventSubscriptionRecord* {
    for (const auto& e : r.event_subscriptions) {
      if (e.sub == events) return &e;
    }
    return nullptr;
  };
  auto received = [&] {
    return with_record([&](const ConnectionRecord& r) {
      const auto* e = event_sub(r);
      return e ? e->events_received : 0;
    });
  };
  ASSERT_TRUE(wait_for([&](const EngineShared&) { return received() >= 2; }))
      << "no events: " << fmt::format("{}", fmt::join(error_texts(), "; "));

  { std::ofstream(refuse) << "at the limit\n"; }
  std::string why;
  ASSERT_TRUE(peer_->restart(&why)) << why;
  // Refused: not on the peer, not given up, and its item marked.
  const bool waits = wait_for([&](const EngineShared& s) {
    if (!connected(s)) return false;
    return with_record([&](const ConnectionRecord& r) {
      const auto* sub = find(r, SubId{1});
      const auto* e = event_sub(r);
      return sub && sub->state == LifecycleState::Active && !sub->server_subscription_id && !sub->items.empty() &&
             sub->items.front().loss_status && sub->items.front().loss_status->code == 0x809D0000u && e &&
             e->state == LifecycleState::Active && !e->server_subscription_id && e->recreation_failures >= 1 &&
             e->recreation_status.code == 0x80770000u;
    });
  }, 60s);
  with_record([&](const ConnectionRecord& r) {
    const auto* sub = find(r, SubId{1});
    if (!sub) {
      // ADD_FAILURE and a plain return, since an ASSERT cannot be used in a lambda that returns a
      // value.
      ADD_FAILURE() << "no subscription";
      return 0;
    }
    EXPECT_TRUE(waits) << "refused by the peer at its limit, the subscription is "
                       << (sub->state == LifecycleState::Failed
                               ? fmt::format("Failed: {}", sub->failure_text.value_or(fmt::format(
                                                                "{:#010x}", sub->failure_status.code)))
                               : std::string("not waiting to be made again"));
    const auto* e = event_sub(r);
    if (e) {
      EXPECT_TRUE(waits) << "the event subscription is " << (e->state == LifecycleState::Failed ? "Failed" : "not Failed")
                         << " with " << fmt::format("{:#010x}", e->failure_status.code) << ", "
                         << e->recreation_failures << " refusals told, latest "
                         << fmt::format("{:#010x}", e->recreation_status.code);
    }
    return 0;
  });
  // The checks above sit in a lambda and cannot end the test themselves. Going on after a failure
  // would use a subscription that may not be there.
  if (HasFailure()) return;
  const auto before = values();
  const auto events_before = received();
  // Taken before the limit is lifted, so refresh progress at or after this moment belongs to the
  // subscription made again and not to the one before the restart.
  const auto taken_at = std::chrono::steady_clock::now();
  std::filesystem::remove(refuse);
  ASSERT_TRUE(wait_for([&](const EngineShared&) {
    return with_record([&](const ConnectionRecord& r) {
      const auto* sub = find(r, SubId{1});
      // One re-creation is expected although several attempts were refused, so refusals must not
      // raise this count. A server id alone would not do either: a new value has to arrive through
      // it.
      return sub && sub->recreated_count == 1 && sub->server_subscription_id && sub->items.front().notifications > before;
    });
  }, 60s)) << "not made again once the peer took it: " << fmt::format("{}", fmt::join(error_texts(), "; "));
  with_record([&](const ConnectionRecord& r) {
    const auto* sub = find(r, SubId{1});
    EXPECT_EQ(sub->state, LifecycleState::Active);
    EXPECT_FALSE(sub->items.front().loss_status) << "still lost after its next value";
    return 0;
  });
  // Made again with its event item (the peer's events come again), and its conditions refreshed.
  const bool events_again = wait_for([&](const EngineShared&) {
    return with_record([&](const ConnectionRecord& r) {
      const auto* e = event_sub(r);
      return e && e->state == LifecycleState::Active && e->server_subscription_id && e->recreation_failures == 0 &&
             e->events_received > events_before + 2 && e->refresh_progress_at >= taken_at;
    });
  }, 60s);
  with_record([&](const ConnectionRecord& r) {
    const auto* e = event_sub(r);
    EXPECT_TRUE(events_again) << "the event subscription not made again once the peer took it: "
                              << (e ? fmt::format("{} refusals, {} events (before {}), {} server id",
                                                  e->recreation_failures, e->events_received, events_before,
                                                  e->server_subscription_id ? "with" : "without")
                                    : std::string("gone"));
    return 0;
  });
}

// The peer lets go of every subscription of the session, which lives on: the event subscription
// is found out like the data subscription, made again, and the peer's events come again.
TEST_F(EngineFeatures, AnEventSubscriptionLetGoIsMadeAgain) {
  // As in the refused case a file carries the order, but here the peer answers through it as well:
  // the test takes the file's disappearance as the sign that the subscriptions are gone.
  const auto drop = dir_ / "drop-subscriptions";
  LUMVAR_REQUIRE_PEER(start_peer("services_server.js", {{"LUMVAR_PEER_DROP_SUBSCRIPTIONS", drop.string()}}),
                      peer_why_);
  const auto ns = connect();
  engine_->send(cmd::CreateSubscription{ConnId{1}, SubId{1}, 250.0,
                                        {ItemRequest{ItemHandle{1}, str(ns, "Dynamic.0"), std::nullopt, 100, 10}},
                                        std::nullopt, std::nullopt});
  // The connection's event subscription, on the Server object, which raises an event every 200 ms;
  // at 250 ms with a keep-alive of 10 it is silent after some 3 s without a message.
  const SubId events{2};
  engine_->send(cmd::CreateEventSubscription{ConnId{1}, events, NodeId{0, std::uint32_t{2253}}, 250.0,
                                             EventFilter{{EventField::EventId, EventField::EventType,
                                                          EventField::Message},
                                                         {}}});
  // Plain values taken in one look, so both subscriptions are seen at the same moment and the
  // result can be kept and compared later. The Pending states, empty ids and zero counts are what
  // a missing subscription reads as.
  struct Seen {
    std::optional<std::uint32_t> server_id;
    std::uint64_t received = 0;
    std::uint32_t silences = 0;
    LifecycleState state = LifecycleState::Pending;
    FeatureMonoTime refreshed{};
    // The data subscription, and its item.
    LifecycleState data_state = LifecycleState::Pending;
    std::optional<std::uint32_t> data_server_id;
    LifecycleState item_state = LifecycleState::Pending;
    std::uint64_t values = 0;
  };
  auto seen = [&] {
    return with_record([&](const ConnectionRecord& r) {
      Seen out;
      for (const auto& e : r.event_subscriptions) {
        if (e.sub != events) continue;
        out.server_id = e.server_subscription_id;
        out.received = e.events_received;
        out.silences = e.silences;
        out.state = e.state;
        out.refreshed = e.refresh_progress_at;
      }
      if (const auto* s = find(r, SubId{1})) {
        out.data_state = s->state;
        out.data_server_id = s->server_subscription_id;
        if (!s->items.empty()) {
          out.item_state = s->items.front().state;
          out.values = s->items.front().notifications;
        }
      }
      return out;
    });
  };
  ASSERT_TRUE(wait_for([&](const EngineShared&) { return seen().server_id && seen().received >= 2; }))
      << "no events: " << fmt::format("{}", fmt::join(error_texts(), "; "));
  // The picture to compare with, taken while events arrive. The time is noted before the file is
  // written, so a later refresh cannot be an old one.
  const auto before = seen();
  const auto dropped_at = std::chrono::steady_clock::now();
  { std::ofstream(drop) << "let go\n"; }
  ASSERT_TRUE(wait_for([&](const EngineShared&) { return !fs::exists(drop); })) << "the peer did not let go";
  // A changed server id shows a new subscription, and one more silence shows how the loss was
  // noticed. The refresh must be later than the drop, and more than five new events must come:
  // from 4 received, at least 10.
  const bool again = wait_for([&](const EngineShared&) {
    auto now = seen();
    return now.state == LifecycleState::Active && now.server_id && now.server_id != before.server_id &&
           now.silences > before.silences && now.refreshed > dropped_at && now.received > before.received + 5;
  }, 60s);
  const auto after = seen();
  EXPECT_TRUE(again) << "the event subscription the peer let go of was not made again with its events: "
                     << (after.server_id ? fmt::format("server id {} (before {})", *after.server_id,
                                                       before.server_id.value_or(0))
                                         : std::string("no server id"))
                     << ", " << after.silences << " silences, " << after.received << " events (before "
                     << before.received << ")";
  // The data subscription, let go of with it, is back too: Active under its new id, its item watched.
  const bool data_again = wait_for([&](const EngineShared&) {
    auto now = seen();
    return now.data_state == LifecycleState::Active && now.data_server_id &&
           now.data_server_id != before.data_server_id && now.item_state == LifecycleState::Active &&
           now.values > before.values + 2;
  }, 30s);
  const auto data = seen();
  EXPECT_TRUE(data_again) << "the data subscription the peer let go of is not back: state "
                          << static_cast<int>(data.data_state) << ", "
                          << (data.data_server_id ? fmt::format("server id {} (before {})", *data.data_server_id,
                                                                before.data_server_id.value_or(0))
                                                  : std::string("no server id"))
                          << ", item state " << static_cast<int>(data.item_state) << ", " << data.values
                          << " values (before " << before.values << "); errors: "
                          << fmt::format("{}", fmt::join(error_texts(), "; "));
  // A recovery that worked in the end must not have told the user in between that it failed.
  for (const auto& text : error_texts()) {
    EXPECT_EQ(text.find("could not be made again"), std::string::npos) << text;
  }
}

TEST_F(EngineFeatures, ItemAndSubscriptionCommandsFollowTheServer) {
  LUMVAR_REQUIRE_PEER(start_peer("services_server.js"), peer_why_);
  auto ns = connect();
  // Item 1 has a name given by the user, item 2 is to survive, and item 3 names a node the peer
  // does not have, so one batch mixes good and bad items.
  std::vector<ItemRequest> items = {
      {ItemHandle{1}, str(ns, "Dynamic.Step"), std::string("step"), 100, 1},
      {ItemHandle{2}, str(ns, "Dynamic.0"), std::nullopt, 100, 1},
      {ItemHandle{3}, str(ns, "NoSuchNode"), std::nullopt, 100, 1},
  };
  // The commands go out back to back without a wait, so the outcome depends on their being handled
  // in this order. Three are wrong on purpose: a second subscription 5, a change to item 9 and an
  // item for subscription 6. Each should leave one error and not disturb the others. Removing 3
  // and 1 leaves item 2.
  engine_->send(cmd::CreateSubscription{ConnId{1}, SubId{5}, std::nullopt, items, std::nullopt, std::nullopt});
  engine_->send(cmd::CreateSubscription{ConnId{1}, SubId{5}, 100.0, {}, std::nullopt, std::nullopt});
  // An empty optional means "leave as it is". Item 2 gets a queue of 5 and keeps its sampling
  // interval, and the unknown item 9 in the same command must not stop that change.
  engine_->send(cmd::ModifyItems{ConnId{1}, SubId{5}, {ItemChange{ItemHandle{2}, std::nullopt, 5}, ItemChange{ItemHandle{9}, 50.0, std::nullopt}}});
  engine_->send(cmd::SetPublishing{ConnId{1}, SubId{5}, false});
  engine_->send(cmd::ModifySubscription{ConnId{1}, SubId{5}, 200.0});
  engine_->send(cmd::RemoveItems{ConnId{1}, SubId{5}, {ItemHandle{3}, ItemHandle{1}}});
  engine_->send(cmd::AddItems{ConnId{1}, SubId{6}, {items[0]}});
  // Waits for the errors and the final settings together, since the last command shows only in the
  // errors and the earlier ones only in the record.
  ASSERT_TRUE(wait_for([&](const EngineShared& sh) {
    return sh.errors.size() >= 3 && with_record([&](const ConnectionRecord& r) {
             const auto* s = find(r, SubId{5});
             return s && s->items.size() == 1 && s->requested_publishing_ms == 200.0 && !s->publishing_enabled;
           });
  })) << fmt::format("{}", fmt::join(error_texts(), "; "));
  auto r = with_record([](const ConnectionRecord& c) { return c; });
  const auto* s = find(r, SubId{5});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, LifecycleState::Active);
  ASSERT_TRUE(s->requested_keep_alive_count && s->requested_lifetime_count);
  // OPC UA requires the lifetime count to be at least three times the keep-alive count, so a
  // keep-alive of 10 needs 30 or more.
  EXPECT_GE(*s->requested_lifetime_count, 3 * *s->requested_keep_alive_count) << "the lifetime rule";
  EXPECT_EQ(s->revised_publishing_ms, 200.0);
  ASSERT_EQ(s->items.size(), 1u);
  EXPECT_EQ(s->items[0].handle, ItemHandle{2});
  EXPECT_EQ(s->items[0].queue_size, 5u) << "a queue-only change";
  EXPECT_EQ(s->items[0].sampling_ms, 100.0) << "keeps the sampling interval";
  EXPECT_EQ(s->items[0].display_name, "Dynamic.0");
  EXPECT_TRUE(r.max_monitored_items_per_call.has_value());
  auto errors = error_texts();
  // Compares whole texts, so a changed wording fails the test as well as a missing error.
  auto has = [&](const std::string& text) { return std::find(errors.begin(), errors.end(), text) != errors.end(); };
  EXPECT_TRUE(has("subscription sub-5 exists already"));
  EXPECT_TRUE(has("item-9 is not an item of sub-5 that exists on the server"));
  EXPECT_TRUE(has("unknown subscription: sub-6"));
}

TEST_F(EngineFeatures, FailedItemKeepsItsNodeNameAndStatus) {
  LUMVAR_REQUIRE_PEER(start_peer("services_server.js"), peer_why_);
  auto ns = connect();
  engine_->send(cmd::CreateSubscription{ConnId{1}, SubId{2}, 100.0,
                                        {ItemRequest{ItemHandle{1}, str(ns, "NoSuchNode"), std::nullopt, 100, 1},
                                         ItemRequest{ItemHandle{2}, str(ns, "Dynamic.1"), std::string("mine"), 100, 1}},
                                        std::nullopt, std::nullopt});
  ASSERT_TRUE(wait_for([&](const EngineShared&) {
    return with_record([&](const ConnectionRecord& r) {
      const auto* s = find(r, SubId{2});
      // Each item is waited for by a different sign: the good one has its data type, and the bad
      // one has left Pending. The list keeps the order of the request, so index 0 is the missing
      // node.
      return s && s->items.size() == 2 && s->items[1].data_type && s->items[0].state != LifecycleState::Pending;
    });
  }));
  auto r = with_record([](const ConnectionRecord& c) { return c; });
  const auto* s = find(r, SubId{2});
  EXPECT_EQ(s->items[0].state, LifecycleState::Failed);
  EXPECT_EQ(s->items[0].failure_status.code, 0x80340000u);
  // Without a given name, an item whose node cannot be read falls back to the node id as text,
  // such as ns=2;s=NoSuchNode.
  EXPECT_EQ(s->items[0].display_name, fmt::format("ns={};s=NoSuchNode", ns));
  EXPECT_FALSE(s->items[0].data_type);
  EXPECT_EQ(s->items[1].display_name, "mine") << "a name given by the GUI is kept";
}

TEST_F(EngineFeatures, HistoryInPagesWithContinuationPoints) {
  LUMVAR_REQUIRE_PEER(start_peer("services_server.js"), peer_why_);
  auto ns = connect();
  constexpr std::int64_t k2024 = 133485408000000000;  // 2024-01-01T00:00:00Z in DateTime ticks
  // One hour of history, 3600 seconds of ten million 100 ns ticks, with at most 64 values to a
  // page. The 200 values come as 64, 64, 64 and 8, which makes the four pages checked below.
  engine_->send(cmd::HistoryReadRaw{ConnId{1}, RequestId{1}, str(ns, "History.Level"), DateTime{k2024},
                                    DateTime{k2024 + 3600LL * 10000000}, 64, false});
  std::vector<double> values;
  std::uint64_t next_id = 2;
  auto page = answer(1);
  int pages = 0;
  while (true) {
    ASSERT_TRUE(std::holds_alternative<answer::History>(page)) << failed(page)->error.message;
    // Refers into page, so everything needed from it, the cursor included, is used before page is
    // replaced at the end of the round.
    const auto& h = std::get<answer::History>(page);
    ++pages;
    // The top bit of an OPC UA status marks it as bad, so good and uncertain results both pass.
    EXPECT_EQ(h.status.code & 0x80000000u, 0u);
    EXPECT_TRUE(std::holds_alternative<RawDetails>(h.details));
    for (const auto& v : h.values) values.push_back(std::get<double>(v.value->scalar()->base()));
    // No cursor means the last page. The limit on pages ends the loop if a server keeps handing
    // out cursors, and the size check below then fails.
    if (!h.cursor || pages > 10) break;
    engine_->send(cmd::HistoryReadNext{ConnId{1}, RequestId{next_id}, *h.cursor});
    page = answer(next_id++);
  }
  ASSERT_EQ(values.size(), 200u);
  EXPECT_EQ(pages, 4);
  // The peer numbers its values from 0, so a page repeated, skipped or out of place shows at its
  // index.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<double>(i));

  // The other way to end a paged read: ten of 200 values leave a cursor, which is given back
  // unread. Request ids start again at 20 to stay clear of those the loop used.
  engine_->send(cmd::HistoryReadRaw{ConnId{1}, RequestId{20}, str(ns, "History.Level"), DateTime{k2024},
                                    DateTime{k2024 + 3600LL * 10000000}, 10, false});
  auto first = answer(20);
  ASSERT_TRUE(std::holds_alternative<answer::History>(first));
  ASSERT_TRUE(std::get<answer::History>(first).cursor);
  engine_->send(cmd::HistoryRelease{ConnId{1}, RequestId{21}, *std::get<answer::History>(first).cursor});
  auto released = answer(21);
  ASSERT_TRUE(std::holds_alternative<answer::HistoryReleased>(released)) << failed(released)->error.message;
  EXPECT_EQ(std::get<answer::HistoryReleased>(released).status.code & 0x80000000u, 0u);
}

// A raw page of 60,000 values from node-opcua (some 1.8 MB, past the client's 1 MiB byte-string
// limit, within the 16 MB its Hello asked for): each value reaches the history page.
class LargeBodiesReachTheUserFromAnIndependentServer : public EngineFeatures {};

TEST_F(LargeBodiesReachTheUserFromAnIndependentServer, AHistoryPageOfSixtyThousandValues) {
  LUMVAR_REQUIRE_PEER(start_peer("large_history_server.js"), peer_why_);
  ConnectionProfile p;
  p.name = "peer";
  p.endpoint_url = peer_->endpoint_url();
  p.advanced.request_timeout_ms = 30000;
  engine_->send(cmd::Connect{ConnId{1}, std::move(p)});
  ASSERT_TRUE(wait_for([](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    return r && r->state == ConnState::Connected && !r->namespaces.empty();
  }));
  auto namespaces = with_record([](const ConnectionRecord& r) { return r.namespaces; });
  std::uint16_t ns = 2;
  for (std::size_t i = 0; i < namespaces.size(); ++i) {
    if (namespaces[i] == "urn:lumvar:large") ns = static_cast<std::uint16_t>(i);
  }
  constexpr std::int64_t k2024 = 133485408000000000;  // 2024-01-01T00:00:00Z in DateTime ticks
  // A limit of 0 means none in OPC UA, so the server may answer with everything in one page. The
  // range is a whole day.
  engine_->send(cmd::HistoryReadRaw{ConnId{1}, RequestId{1}, str(ns, "History.Large"), DateTime{k2024},
                                    DateTime{k2024 + 86400LL * 10000000}, 0, false});
  auto page = answer(1);
  ASSERT_TRUE(std::holds_alternative<answer::History>(page)) << failed(page)->error.message;
  const auto& h = std::get<answer::History>(page);
  EXPECT_EQ(h.status.code & 0x80000000u, 0u);
  // The exact count proves that nothing was cut, and it must hold before back() is called.
  // Numbered from 0, the last of 60,000 values is 59999.
  ASSERT_EQ(h.values.size(), 60000u) << "one page of every value";
  EXPECT_EQ(std::get<double>(h.values.back().value->scalar()->base()), 59999.0);
}

TEST_F(EngineFeatures, EventSubscriptionLogsEventsAndRefreshes) {
  LUMVAR_REQUIRE_PEER(start_peer("services_server.js"), peer_why_);
  // The index it returns is not needed, as the events come from the Server object in namespace 0.
  connect();
  EventFilter filter;
  filter.fields = {EventField::EventId, EventField::EventType, EventField::SourceName, EventField::Message,
                   EventField::Severity, EventField::Time};
  engine_->send(cmd::CreateEventSubscription{ConnId{1}, SubId{3}, NodeId{0, std::uint32_t{2253}}, 100.0, filter});
  ASSERT_TRUE(wait_for([&](const EngineShared&) {
    return with_record([](const ConnectionRecord& r) {
      // A server without conditions may refuse the refresh itself; the outcome is recorded either way.
      return r.events_total >= 5 && !r.event_subscriptions.empty() &&
             (r.event_subscriptions[0].refresh_state == RefreshState::Done ||
              r.event_subscriptions[0].refresh_state == RefreshState::Failed);
    });
  })) << fmt::format("{}", fmt::join(error_texts(), "; ")) << with_record([](const ConnectionRecord& r) {
    return r.event_subscriptions.empty()
               ? std::string("no record")
               : fmt::format("events {} state {} refresh {} status {:x}", r.events_total,
                             int(r.event_subscriptions[0].state), int(r.event_subscriptions[0].refresh_state),
                             r.event_subscriptions[0].refresh_status.code);
  });
  auto r = with_record([](const ConnectionRecord& c) { return c; });
  const auto& es = r.event_subscriptions[0];
  EXPECT_EQ(es.state, LifecycleState::Active);
  EXPECT_TRUE(es.server_subscription_id && es.monitored_item_id);
  // The server judges each selected field separately, so six fields must bring six results.
  EXPECT_EQ(es.select_results.size(), filter.fields.size());
  bool saw_plain = false;
  for (const auto& e : r.events) {
    // The log also holds the marks that open and close a refresh, which lack the values checked
    // here. saw_plain makes sure the loop checked at least one real event and did not pass on an
    // empty log.
    if (e.kind != EventKind::Event) continue;
    saw_plain = true;
    EXPECT_EQ(e.severity, 500u);
    EXPECT_EQ(e.message.rfind("event ", 0), 0u);
    EXPECT_FALSE(e.event_id.empty());
    EXPECT_TRUE(e.time);
  }
  EXPECT_TRUE(saw_plain);
  // Sent again under the same id on purpose: it must leave an error and no second record, which
  // the last two checks confirm. The refresh that follows must still find the first subscription.
  engine_->send(cmd::CreateEventSubscription{ConnId{1}, SubId{3}, NodeId{0, std::uint32_t{2253}}, 100.0, filter});
  engine_->send(cmd::ConditionRefresh{ConnId{1}, RequestId{7}, SubId{3}});
  auto refreshed = answer(7);
  ASSERT_TRUE(std::holds_alternative<answer::ConditionDone>(refreshed)) << failed(refreshed)->error.message;
  // ConditionRefresh is not called on a single condition, so the answer names the ConditionType
  // node, i=2782.
  EXPECT_EQ(std::get<answer::ConditionDone>(refreshed).object, (NodeId{0, std::uint32_t{2782}}));
  // Subscription 4 was not created. The request must still be answered, with a failure naming it,
  // and not be left open.
  engine_->send(cmd::ConditionRefresh{ConnId{1}, RequestId{8}, SubId{4}});
  auto unknown = answer(8);
  ASSERT_TRUE(failed(unknown));
  EXPECT_EQ(failed(unknown)->error.message, "the event subscription sub-4 is not active");
  auto errors = error_texts();
  EXPECT_NE(std::find(errors.begin(), errors.end(), "event subscription sub-3 exists already"), errors.end());
  EXPECT_EQ(with_record([](const ConnectionRecord& c) { return c.event_subscriptions.size(); }), 1u);
}

// Conditions follow ConditionRefresh, Acknowledge and Confirm on a server with a live alarm.
TEST_F(EngineFeatures, ConditionsFollowRefreshAcknowledgeAndConfirm) {
  LUMVAR_REQUIRE_PEER(start_peer("alarms_server.js"), peer_why_);
  connect();
  EventFilter filter;
  filter.fields = {EventField::EventId,     EventField::EventType,  EventField::SourceName,    EventField::Message,
                   EventField::Severity,    EventField::Time,       EventField::ConditionId,   EventField::ConditionName,
                   EventField::Retain,      EventField::ActiveState, EventField::AckedState, EventField::ConfirmedState,
                   EventField::Comment,     EventField::HighLimit};
  engine_->send(cmd::CreateEventSubscription{ConnId{1}, SubId{3}, NodeId{0, std::uint32_t{2253}}, 100.0, filter});
  // Copies the first condition out, or gives nothing when the list is empty, so the result can be
  // kept while the engine updates its own.
  auto condition = [&] {
    return with_record([](const ConnectionRecord& r) {
      return r.conditions.empty() ? std::optional<ConditionRecord>() : std::optional<ConditionRecord>(*r.conditions.begin());
    });
  };
  ASSERT_TRUE(wait_for([&](const EngineShared&) {
    return with_record([](const ConnectionRecord& r) {
      return !r.event_subscriptions.empty() && r.event_subscriptions[0].refresh_state == RefreshState::Done &&
             r.conditions.size() == 1;
    });
  })) << fmt::format("{}", fmt::join(error_texts(), "; "));
  // A snapshot of the state before acknowledging. Its event_id is used again near the end, when it
  // has become out of date.
  auto c = *condition();
  EXPECT_EQ(with_record([](const ConnectionRecord& r) { return r.event_subscriptions[0].retained_count; }), 1u);
  EXPECT_EQ(c.active, TriState::True);
  EXPECT_EQ(c.acked, TriState::False);
  EXPECT_EQ(c.confirmed, TriState::False);
  EXPECT_EQ(c.condition_name, "LevelAlarm");
  EXPECT_EQ(c.high_limit, 80.0);
  EXPECT_FALSE(c.event_id.empty());
  EXPECT_EQ(c.sub, SubId{3});

  // An acknowledgement names the event that reported the state, not just the condition, so both
  // ids come from the same snapshot.
  engine_->send(cmd::Acknowledge{ConnId{1}, RequestId{1}, c.condition_id, c.event_id, "seen"});
  auto acked = answer(1);
  ASSERT_TRUE(std::holds_alternative<answer::ConditionDone>(acked)) << failed(acked)->error.message;
  EXPECT_EQ(std::get<answer::ConditionDone>(acked).status.code, 0u);
  EXPECT_EQ(std::get<answer::ConditionDone>(acked).object, c.condition_id);
  // The answer tells only that the call succeeded. The list changes when the peer's next event
  // arrives, so that is waited for separately.
  ASSERT_TRUE(wait_for([&](const EngineShared&) {
    auto now = condition();
    return now && now->acked == TriState::True;
  }));
  EXPECT_EQ(condition()->comment, "seen");
  // Read again after the acknowledged state has arrived: Confirm must name the newer event, not
  // the one in c.
  auto after_ack = *condition();

  engine_->send(cmd::Confirm{ConnId{1}, RequestId{2}, after_ack.condition_id, after_ack.event_id, "done"});
  auto confirmed = answer(2);
  ASSERT_TRUE(std::holds_alternative<answer::ConditionDone>(confirmed)) << failed(confirmed)->error.message;
  EXPECT_EQ(std::get<answer::ConditionDone>(confirmed).status.code, 0u);
  // The confirming event reports the new state; a server that stops retaining the
  // condition then (Retain False) takes it out of the list.
  ASSERT_TRUE(wait_for([&](const EngineShared&) {
    // Looks in the event log and not in the list of conditions, because the confirming event may
    // be the very one that removes the condition.
    return with_record([&](const ConnectionRecord& r) {
      return std::any_of(r.events.begin(), r.events.end(), [&](const EventRecord& e) {
        return e.condition_id == c.condition_id && e.confirmed == TriState::True;
      });
    });
  }));
  // Searches from the newest event back, as the latest one for this condition decides whether it
  // should still be listed. An unknown Retain counts as listed, since only False takes it out.
  auto last = with_record([&](const ConnectionRecord& r) {
    for (auto it = r.events.rbegin(); it != r.events.rend(); ++it) {
      if (it->condition_id == c.condition_id) return *it;
    }
    return EventRecord{};
  });
  EXPECT_EQ(condition().has_value(), last.retain != TriState::False);

  // An acknowledgement the server refuses as already made or unknown refreshes the owning subscription.
  auto refreshes = with_record([](const ConnectionRecord& r) { return r.events_total; });
  engine_->send(cmd::Acknowledge{ConnId{1}, RequestId{3}, c.condition_id, c.event_id, "again"});
  auto again = answer(3);
  ASSERT_TRUE(std::holds_alternative<answer::ConditionDone>(again)) << failed(again)->error.message;
  // The refusal comes as a finished call with a bad status, not as a Failed answer, so the kind of
  // answer alone does not show that it worked.
  EXPECT_NE(std::get<answer::ConditionDone>(again).status.code & 0x80000000u, 0u);
  EXPECT_TRUE(wait_for([&](const EngineShared&) {
    return with_record([&](const ConnectionRecord& r) {
      // Done could be left from the first refresh, so the count of events must have grown and the
      // newest must be the end of a refresh.
      return r.events_total > refreshes && r.event_subscriptions[0].refresh_state == RefreshState::Done &&
             r.events.back().kind == EventKind::RefreshEnd;
    });
  }));
}

// 1,500 retained conditions of an independent server reach the list whole through the refresh,
// and a refresh asked again keeps every one of them on the way.
TEST_F(EngineFeatures, FifteenHundredRetainedConditionsOfAnIndependentServer) {
  // Started by hand instead of through start_peer, because this peer needs a much longer start
  // timeout. The 1499 extra alarms and the script's own one make 1500.
  interop::Peer::Options o;
  o.script = "alarms_server.js";
  o.env = {{"LUMVAR_PEER_EXTRA_ALARMS", "1499"}};
  // Fifteen hundred alarms take node-opcua a minute to build on a quiet machine.
  o.start_timeout = std::chrono::seconds(400);
  auto started = interop::Peer::start(o, &peer_why_);
  // Moving the peer out leaves started itself holding a value, so has_value() below still tells
  // whether the start worked.
  if (started) peer_.emplace(std::move(*started));
  LUMVAR_REQUIRE_PEER(started.has_value(), peer_why_);
  connect();
  EventFilter filter;
  // Selects every field from 0 up to HighLimit by number, so the events are as wide as the filter
  // allows. An enumerator placed after HighLimit would be left out.
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(EventField::HighLimit); ++i) {
    filter.fields.push_back(static_cast<EventField>(i));
  }
  // The alarm type and the two event types that open and close a refresh, i=2787 and i=2788.
  filter.of_types = {NodeId{0, std::uint32_t{2915}}, NodeId{0, std::uint32_t{2787}}, NodeId{0, std::uint32_t{2788}}};
  engine_->send(cmd::CreateEventSubscription{ConnId{1}, SubId{3}, NodeId{0, std::uint32_t{2253}}, 250.0, filter});
  // Takes a record, so it serves both as the whole condition of the first wait and as part of the
  // second.
  auto whole = [](const ConnectionRecord& r) {
    return !r.event_subscriptions.empty() && r.event_subscriptions[0].refresh_state == RefreshState::Done &&
           r.conditions.size() == 1500;
  };
  // Gathers what explains a failed wait: how many conditions arrived, how the refresh stands, and
  // whether events were lost to a queue too small for them.
  auto state = [&] {
    return with_record([](const ConnectionRecord& r) {
      if (r.event_subscriptions.empty()) return std::string("no event subscription");
      const auto& e = r.event_subscriptions[0];
      return fmt::format("{} conditions, refresh {}, {} events lost, queue {}: {}", r.conditions.size(),
                         int(e.refresh_state), e.events_lost, e.revised_queue_size.value_or(0), e.refresh_problem);
    });
  };
  ASSERT_TRUE(wait_for([&](const EngineShared&) { return with_record(whole); }, 180s)) << state();
  auto first = with_record([](const ConnectionRecord& r) { return r.event_subscriptions[0]; });
  EXPECT_EQ(first.retained_count, 1500u);
  EXPECT_EQ(first.events_lost, 0u) << state();
  EXPECT_EQ(with_record([](const ConnectionRecord& r) { return r.conditions.unacked(); }), 1500u);

  const auto before = with_record([](const ConnectionRecord& r) { return r.events_total; });
  engine_->send(cmd::ConditionRefresh{ConnId{1}, RequestId{1}, SubId{3}});
  // Keeps the smallest list size seen at each look of the wait below. A refresh that emptied the
  // list and filled it again would pull this under 1500, though the final size would be right.
  std::size_t least = 1500;
  ASSERT_TRUE(wait_for(
      [&](const EngineShared&) {
        return with_record([&](const ConnectionRecord& r) {
          least = std::min(least, r.conditions.size());
          // whole is already true from the first refresh, so the count of events tells that the
          // second has run: 1500 conditions and the two events around them make 1502.
          return r.events_total >= before + 1502 && whole(r);
        });
      },
      180s))
      << state();
  EXPECT_EQ(least, 1500u) << "the refresh took conditions off the list on the way";
}

}  // namespace

}  // namespace engine_features_interop_test
