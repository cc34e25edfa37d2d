// TranslateBrowsePathsToNodeIds against the simulator with its defaults, as a client sees it. The
// standard nodes and the plant's live in different node managers, and the plant's store holds the
// references between the two: a path that bounces across that border is walked once per element,
// however often it returns to a node, and one that would cost the server more than a request may
// is refused with a status of its own. Either way the answer comes within a bounded time and heap,
// and the session goes on.

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "heap_figures.hpp"
#include "sim_fixture.hpp"
#include "subscription_probe.hpp"
#include "tarnwick/core/request_message.hpp"

namespace sim_test {
namespace {

using tarnwick_client::identity::Anonymous;

const NodeId kObjects(0, 85U);
const NodeId kPropertyType(0, 68U);
const NodeId kReferences(0, 31U);
const NodeId kHierarchical(0, 33U);
const NodeId kHasTypeDefinition(0, 40U);

ua::RelativePathElement element(const NodeId& type, bool inverse, ua::QualifiedName name) {
  ua::RelativePathElement e;
  e.reference_type_id = type;
  e.is_inverse = inverse;
  e.include_subtypes = true;
  e.target_name = std::move(name);
  return e;
}

// `pairs` times the two elements, from `start`.
ua::BrowsePath bouncing(const NodeId& start, const ua::RelativePathElement& there, const ua::RelativePathElement& back,
                        std::size_t pairs) {
  ua::BrowsePath p;
  p.starting_node = start;
  p.relative_path.elements.emplace();
  for (std::size_t i = 0; i < pairs; ++i) {
    p.relative_path.elements->push_back(there);
    p.relative_path.elements->push_back(back);
  }
  return p;
}

// The most the process's heap held above where it stood when sampling began, sampled every
// millisecond on a thread of its own until stopped.
class HeapWatch {
 public:
  HeapWatch() : base_(server_test::live_heap_bytes()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const std::size_t now = server_test::live_heap_bytes();
        if (now > peak_.load()) peak_.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;
  ~HeapWatch() { stop(); }
  std::size_t stop() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
    return peak_.load() > base_ ? peak_.load() - base_ : 0;
  }

 private:
  std::size_t base_;
  std::atomic<std::size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Row {
  const char* what;
  ua::BrowsePath path;
  // The answer of a server that walks the path once per element within its bound; a refusal with
  // BadQueryTooComplex stands for a path that costs more than a request may.
  StatusCode status;
  std::vector<NodeId> targets;
  std::size_t heap_bound;
};

struct Seen {
  bool answered = false;
  StatusCode service = StatusCode::BadUnexpectedError;
  StatusCode status = StatusCode::BadUnexpectedError;
  std::vector<NodeId> targets;
  double seconds = 0;
  std::size_t heap = 0;
  std::size_t request_bytes = 0;
  bool session_goes_on = false;
};

TEST(SimTranslate, TranslateCostsNoMoreThanItsPath) {
  // Far above what a walk once per element takes (tens of milliseconds; the last row's time goes
  // mostly to carrying and decoding its megabytes), far below what walking each report again in
  // every other manager took: 47 s for the first row, and no answer in minutes for the others.
  constexpr auto kTimeBound = std::chrono::seconds(30);
  const ua::QualifiedName property_type(0, UAString("PropertyType"));
  const auto to_type = element(kHasTypeDefinition, false, property_type);
  // Objects and the plant's folder: the reference between them is kept by the plant's manager,
  // Objects by the standard one. Each pair takes 32 bytes: 2.1 MB of them.
  const auto to_plant = element(kHierarchical, false, ua::QualifiedName(2, UAString("Plant")));
  const auto to_objects = element(kHierarchical, true, ua::QualifiedName(0, UAString("Objects")));
  const std::vector<Row> rows = {
      {"EngineeringUnits and PropertyType, 32 elements",
       bouncing(kPropertyType, element(kReferences, true, ua::QualifiedName(0, UAString("EngineeringUnits"))), to_type, 16),
       StatusCode::Good, {kPropertyType}, 32U << 20},
      // Some hundreds of methods declare their arguments: twice the steps of the row above, more
      // than a request may take.
      {"InputArguments and PropertyType, 32 elements",
       bouncing(kPropertyType, element(kReferences, true, ua::QualifiedName(0, UAString("InputArguments"))), to_type, 16),
       StatusCode::BadQueryTooComplex, {}, 32U << 20},
      // Its own megabytes, decoded, are in the server's heap while it is answered.
      {"Objects and Plant, 2.1 MB", bouncing(kObjects, to_plant, to_objects, 2100000 / 32), StatusCode::BadQueryTooComplex,
       {}, 64U << 20},
  };

  DefaultSim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  auto config = client_config(sim.dir.path);
  // Long enough to see how far past its bound a slow answer comes.
  config.request_timeout = 2 * kTimeBound;
  auto none = find(discover(config, sim.url()), kNone, MessageSecurityMode::None);
  ASSERT_TRUE(none);

  std::vector<Seen> seen(rows.size());
  auto out = run_session(config, *none, Anonymous{}, [&](Session& s) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Seen& got = seen[i];
      ua::TranslateBrowsePathsToNodeIdsRequest request;
      request.request_header = s.make_request_header();
      request.browse_paths = std::vector<ua::BrowsePath>{rows[i].path};
      got.request_bytes = tarnwick_core::RequestMessage(request).byte_len(ua::EncodingContext{});
      HeapWatch heap;
      const auto start = std::chrono::steady_clock::now();
      auto reply = co_await s.send(tarnwick_core::RequestMessage(std::move(request)));
      got.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      got.heap = heap.stop();
      const auto* r = reply ? reply->get_if<ua::TranslateBrowsePathsToNodeIdsResponse>() : nullptr;
      // A server still at work on one path would only queue the next behind it.
      if (!reply) co_return;
      got.answered = true;
      got.service = reply->response_header().service_result;
      if (r && r->results && r->results->size() == 1) {
        const auto& result = r->results->front();
        got.status = result.status_code;
        if (result.targets) {
          for (const auto& t : *result.targets) got.targets.push_back(t.target_id.node_id);
        }
      }
      std::vector<NodeId> state{NodeId(0, 2259U)};
      auto after = co_await read(s, std::move(state));
      got.session_goes_on = after.size() == 1 && after[0].value && !(after[0].status && after[0].status->is_bad());
    }
  });
  ASSERT_TRUE(out.connected) << out.failure;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Seen& got = seen[i];
    SCOPED_TRACE(row.what);
    RecordProperty(fmt::format("row_{}", i),
                   fmt::format("{}: {} bytes, {:.3f} s, heap +{} kB", row.what, got.request_bytes, got.seconds,
                               got.heap / 1024));
    ASSERT_TRUE(got.answered) << "no answer in " << got.seconds << " s";
    EXPECT_LT(got.seconds, std::chrono::duration<double>(kTimeBound).count());
    EXPECT_LT(got.heap, row.heap_bound) << "the heap grew by " << got.heap << " bytes";
    EXPECT_EQ(got.service, StatusCode::Good) << got.service.text();
    EXPECT_EQ(got.status, row.status) << got.status.text();
    EXPECT_EQ(got.targets, row.targets);
    EXPECT_TRUE(got.session_goes_on);
  }
  ASSERT_TRUE(out.script_done) << out.failure;
}

}  // namespace
}  // namespace sim_test
