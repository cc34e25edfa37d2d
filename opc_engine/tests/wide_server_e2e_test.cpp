// The engine against a server as wide as a plant's (our own, making its nodes as they are asked
// for): what a connection's tree holds after a folder far past the tree's bound, and after a
// folder whose children change on every Browse; Browses of one folder that overlap, as a window's
// several views send them; the node page of a node whose every reference is of a type of its own,
// and of a wide node while another session has filled the server's browse points.
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "engine_fixture.hpp"
#include "../../tarnwick/server/tests/wire_link.hpp"
#include "opc_engine/engine.hpp"
#include "wide_server.hpp"

namespace opc_engine::wide_server_e2e_test {
namespace {

using namespace std::chrono_literals;
using engine_fixture::wait_for;
constexpr ConnId kConn{1};

NodeId engine_id(const tarnwick_types::NodeId& n) { return NodeId{n.namespace_index, std::string(n.identifier.string()->view())}; }

struct Connected {
  // `after_refill_step`: EngineConfig's.
  Connected(const std::filesystem::path& dir, const std::string& url, std::size_t tree_limit = kDefaultTreeNodeLimit,
            std::function<void()> after_refill_step = {}) {
    StartOptions o;
    o.pki_root = dir / "pki";
    auto started = start_engine(std::move(o));
    if (!started) {
      why = started.error();
      return;
    }
    engine.emplace(std::move(*started));
    ConnectionProfile p;
    p.endpoint_url = url;
    p.keep_typed_host = true;
    engine->config()->tree_node_limit = tree_limit;
    engine->config()->after_refill_step = std::move(after_refill_step);
    engine->send(cmd::Connect{kConn, p});
    if (!wait_for(shared(), [](const EngineShared& s) {
          const auto* r = s.find_record(kConn);
          return r && r->state == ConnState::Connected;
        })) {
      why = "the engine did not connect";
    }
  }
  EngineShared& shared() { return *engine->shared(); }
  // Browses `node` and waits for the answer; the nodes the tree then holds.
  std::size_t browse(const NodeId& node, std::uint64_t request) {
    engine->send(cmd::Browse{kConn, RequestId{request}, node});
    if (!shared().wait_for_answer(RequestId{request}, 120s)) return 0;
    return shared().read([](const EngineShared& s) { return s.find_record(kConn)->nodes.size(); });
  }
  std::optional<EngineHandle> engine;
  std::string why;
};

TEST(ClientMemoryBoundedByWhatArrives, AFolderOfAMillionChildrenHoldsTheTreesBound) {
  sim_test::TempDir dir;
  wide_server::WideServer server(dir.path, {.children = 1000000});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url(), 50000);
  ASSERT_TRUE(c.why.empty()) << c.why;
  const auto folder = engine_id(wide_server::folder_node());
  const auto held = c.browse(folder, 1);
  EXPECT_LE(held, 50000u);
  EXPECT_GE(held, 49000u);
  const auto f = c.shared().read([&](const EngineShared& s) { return s.find_record(kConn)->nodes.at(folder); });
  EXPECT_TRUE(f.children_cut) << "the folder does not say it was cut";
  EXPECT_FALSE(f.children_partial);
  EXPECT_EQ(f.children.size() + 1, held);
}

TEST(ClientMemoryBoundedByWhatArrives, AFolderWhoseChildrenChangeHoldsTheCurrentOnes) {
  sim_test::TempDir dir;
  wide_server::WideServer server(dir.path, {.children = 5000, .changing = true});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url());
  ASSERT_TRUE(c.why.empty()) << c.why;
  const auto folder = engine_id(wide_server::folder_node());
  for (std::uint64_t round = 1; round <= 5; ++round) {
    EXPECT_EQ(c.browse(folder, round), 5001u) << "browse " << round;
  }
  EXPECT_EQ(server.nodes().folder_browses(), 5u);
}

// What is wrong with a connection's tree, from its own state: a folder that lists a child twice or
// one the tree does not hold, a node whose count of parents is not the number of folders that list
// it, a node no folder lists besides those browsed on their own (`roots`), more nodes than the
// bound. Empty when it holds together.
std::vector<std::string> tree_faults(const ConnectionRecord& r, const std::unordered_set<NodeId, opc_core::NodeIdHasher>& roots) {
  std::vector<std::string> out;
  std::unordered_map<NodeId, std::uint32_t, opc_core::NodeIdHasher> listed;
  std::size_t twice = 0, missing = 0;
  for (const auto& [id, n] : r.nodes) {
    std::unordered_set<NodeId, opc_core::NodeIdHasher> seen;
    for (const auto& child : n.children) {
      if (!seen.insert(child).second) ++twice;
      if (!r.nodes.contains(child)) ++missing;
      ++listed[child];
    }
  }
  std::size_t miscounted = 0, unlisted = 0;
  for (const auto& [id, n] : r.nodes) {
    const auto it = listed.find(id);
    const std::uint32_t folders = it == listed.end() ? 0 : it->second;
    if (n.parents != folders) ++miscounted;
    if (folders == 0 && !roots.contains(id)) ++unlisted;
  }
  if (twice) out.push_back(fmt::format("{} children listed twice by their folder", twice));
  if (missing) out.push_back(fmt::format("{} children listed but not held", missing));
  if (miscounted) out.push_back(fmt::format("{} nodes whose count of parents is not the folders that list them", miscounted));
  if (unlisted) out.push_back(fmt::format("{} nodes held that no folder lists", unlisted));
  if (r.nodes.size() > r.tree_node_limit) {
    out.push_back(fmt::format("{} nodes held against a bound of {}", r.nodes.size(), r.tree_node_limit));
  }
  return out;
}

// Two and then three Browses of one folder of 4,000 children, each sent while the one before it
// is still loading (pages of 1,000, each after the first 10 ms late), as the explorer, the node
// page and the address-space list send them without knowing of each other; then one Browse after
// the server's children changed, in a tree whose bound leaves room for the folder and little else.
// Each Browse gets its answer, the tree holds together after each round, and a folder browsed
// afterwards still finds its room.
TEST(ClientMemoryBoundedByWhatArrives, OneRefillOfAFolderAtATime) {
  constexpr std::size_t kChildren = 4000;
  sim_test::TempDir dir;
  wide_server::WideServer server(dir.path, {.children = kChildren, .page_delay = 10ms});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url(), kChildren + 50);
  ASSERT_TRUE(c.why.empty()) << c.why;
  const auto folder = engine_id(wide_server::folder_node());
  const std::unordered_set<NodeId, opc_core::NodeIdHasher> roots{folder};
  auto children_of_round = [&](std::size_t round) {
    std::vector<NodeId> out;
    for (std::size_t i = 0; i < kChildren; ++i) out.push_back(NodeId{wide_server::kNs, fmt::format("Child.{}.{}", round, i)});
    return out;
  };
  // The folder shows `pages` pages of what this Browse brings, the rest still to come.
  auto loading = [&](std::size_t pages) {
    return wait_for(c.shared(), [&](const EngineShared& s) {
      const auto* r = s.find_record(kConn);
      if (!r || !r->nodes.contains(folder)) return false;
      const auto& f = r->nodes.at(folder);
      return f.children_partial && f.children.size() >= pages * 1000;
    }, 10s);
  };
  std::uint64_t request = 0;
  // Browses sent one after another, each once the one before has shown `pages` pages.
  auto overlapping = [&](std::size_t browses, std::size_t pages) {
    const auto first = request + 1;
    for (std::size_t b = 0; b < browses; ++b) {
      if (b > 0) {
        EXPECT_TRUE(loading(pages)) << "the Browse before " << b + 1 << " did not show its pages while loading";
      }
      c.engine->send(cmd::Browse{kConn, RequestId{++request}, folder});
    }
    for (auto id = first; id <= request; ++id) {
      ASSERT_TRUE(c.shared().wait_for_answer(RequestId{id}, 60s)) << "Browse " << id << " was not answered";
      const auto browsed = c.shared().read([&](const EngineShared& s) {
        return std::holds_alternative<answer::Browsed>(s.answers.at(RequestId{id}).answer);
      });
      EXPECT_TRUE(browsed) << "Browse " << id << " failed";
    }
  };
  auto check = [&](const char* what, std::size_t round) {
    const auto [faults, children, partial, held] = c.shared().read([&](const EngineShared& s) {
      const auto& r = *s.find_record(kConn);
      const auto& f = r.nodes.at(folder);
      return std::tuple{tree_faults(r, roots), f.children, f.children_partial, r.nodes.size()};
    });
    EXPECT_TRUE(faults.empty()) << what << ": " << fmt::format("{}", fmt::join(faults, "; "));
    EXPECT_FALSE(partial) << what;
    EXPECT_TRUE(children == children_of_round(round)) << what << ": the folder lists " << children.size()
                                                      << " children, not the " << kChildren << " of round " << round;
    EXPECT_EQ(held, kChildren + 1) << what;
  };

  overlapping(2, 1);
  check("two Browses, the second after the first's first page", 0);
  overlapping(3, 1);
  check("three Browses, each after the first page of the one before", 0);
  overlapping(3, 2);
  check("three Browses, each after two pages of the one before", 0);
  server.nodes().set_round(1);
  overlapping(1, 0);
  check("one Browse once the children changed", 1);

  // What the tree has room for beside the folder is still there: the Server object's children.
  const NodeId server_object{0, std::uint32_t{2253}};
  c.browse(server_object, ++request);
  const auto [faults, listed, cut] = c.shared().read([&](const EngineShared& s) {
    const auto& r = *s.find_record(kConn);
    const auto it = r.nodes.find(server_object);
    return std::tuple{tree_faults(r, {folder, server_object}), it == r.nodes.end() ? 0 : it->second.children.size(),
                      it != r.nodes.end() && it->second.children_cut};
  });
  EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "; "));
  EXPECT_GT(listed, 0u) << "the Server object shows none of its children";
  EXPECT_FALSE(cut) << "the Server object's children were cut: the tree is full";
}

// A folder of 2,500 children (pages of 1,000, each after the first 200 ms late) whose Browse the
// server answers with a Bad status: at once, at its second page, and at its third with a second
// Browse of the folder joined to the first. Every Browse is answered with the failure and the
// server's status, the folder is not marked as loaded with what came before it, nor still
// loading, and the tree holds together; once the server gives the folder, one Browse lists it whole.
TEST(AFolderWhoseBrowseFailsSaysSo, EachBrowseIsAnsweredWithTheFailureAndTheFolderIsNotLoaded) {
  constexpr std::size_t kChildren = 2500;
  sim_test::TempDir dir;
  wide_server::WideServer server(dir.path, {.children = kChildren, .page_delay = 200ms});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url());
  ASSERT_TRUE(c.why.empty()) << c.why;
  const auto folder = engine_id(wide_server::folder_node());
  namespace tt = tarnwick_types;
  struct Case {
    const char* what;
    tt::StatusCode status;
    std::size_t page;
    const char* message;
    bool joined;  // a second Browse sent while the first shows its first page
  };
  const Case cases[] = {
      {"the Browse answered BadNodeIdUnknown", tt::StatusCode::BadNodeIdUnknown, 0, "Browse failed for the node", false},
      {"the second page answered BadContinuationPointInvalid", tt::StatusCode::BadContinuationPointInvalid, 1,
       "BrowseNext failed", false},
      {"the third page answered BadNoContinuationPoints, a second Browse joined",
       tt::StatusCode::BadNoContinuationPoints, 2, "BrowseNext failed", true},
  };
  std::uint64_t request = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    server.nodes().refuse(k.status, k.page);
    const auto browses = server.nodes().folder_browses();
    std::vector<RequestId> sent{RequestId{++request}};
    c.engine->send(cmd::Browse{kConn, sent.back(), folder});
    if (k.joined) {
      ASSERT_TRUE(wait_for(c.shared(), [&](const EngineShared& s) {
        const auto* r = s.find_record(kConn);
        if (!r) return false;
        const auto it = r->nodes.find(folder);
        return it != r->nodes.end() && it->second.children_partial && it->second.children.size() >= 1000;
      }, 10s)) << "the first Browse never showed its first page";
      sent.push_back(RequestId{++request});
      c.engine->send(cmd::Browse{kConn, sent.back(), folder});
    }
    for (const auto id : sent) {
      ASSERT_TRUE(c.shared().wait_for_answer(id, 60s)) << "Browse " << id.value << " was not answered";
      const auto error = c.shared().read([&](const EngineShared& s) -> std::optional<StackError> {
        const auto* f = failed(s.answers.at(id).answer);
        return f ? std::optional(f->error) : std::nullopt;
      });
      ASSERT_TRUE(error.has_value()) << "Browse " << id.value << " was answered as done";
      EXPECT_EQ(error->status, k.status.bits());
      EXPECT_EQ(error->message, k.message);
    }
    EXPECT_EQ(server.nodes().folder_browses() - browses, 1u) << "the second Browse did not wait for the first";
    const auto [faults, loaded, partial] = c.shared().read([&](const EngineShared& s) {
      const auto& r = *s.find_record(kConn);
      const auto it = r.nodes.find(folder);
      return std::tuple{tree_faults(r, {folder}), it != r.nodes.end() && it->second.children_loaded,
                        it != r.nodes.end() && it->second.children_partial};
    });
    EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "; "));
    EXPECT_FALSE(loaded) << "the folder is marked as loaded";
    EXPECT_FALSE(partial) << "the folder still reads as loading";
  }
  server.nodes().refuse(tt::StatusCode::Good);
  EXPECT_EQ(c.browse(folder, ++request), kChildren + 1);
  const auto [loaded, children] = c.shared().read([&](const EngineShared& s) {
    const auto& f = s.find_record(kConn)->nodes.at(folder);
    return std::pair{f.children_loaded && !f.children_partial, f.children.size()};
  });
  EXPECT_TRUE(loaded);
  EXPECT_EQ(children, kChildren);
}

// A folder of 200,000 children browsed again, the server listing others: the new children come in
// page by page and the old go in steps, each under the engine's lock on its own, so that other work
// runs between them. Another connection takes the lock all the while, as storing its answers does:
// counted by the refill's steps (the engine's seam for tests says when each ends), none of its
// waits lasts more than the step it came to wait behind. The old children went in one step of some
// 400 ms; then, let go in steps, the lock was taken again by the next step before the thread woken
// for it could run, and the longest wait of a run lasted 44 to 907 steps. What the tree holds after
// each step shows the steps are small.
TEST(EngineStepsGrowWithTheirInput, AFolderBrowsedAgainLetsOtherWorkRunBetweenItsSteps) {
  constexpr std::size_t kChildren = 200000;
  // What the tree held after a step.
  struct Held {
    std::size_t nodes = 0, children = 0;
  };
  struct Steps {
    std::mutex mutex;
    EngineShared* shared = nullptr;  // set while counting
    std::atomic<std::size_t> count{0};
    std::vector<Held> seen;
  };
  const auto steps = std::make_shared<Steps>();
  const auto folder = engine_id(wide_server::folder_node());
  const auto held_in = [folder](const EngineShared& s) {
    const auto& r = *s.find_record(kConn);
    return Held{r.nodes.size(), r.nodes.at(folder).children.size()};
  };
  // On the connection's thread, the engine's lock let go. The tree is looked at without the lock:
  // this thread alone writes the connection's record, and taking the lock here would let a waiting
  // writer in before the next step, which is what the test looks for.
  auto after_step = [steps, held_in] {
    std::lock_guard lock(steps->mutex);
    if (!steps->shared) return;
    steps->seen.push_back(held_in(*steps->shared));
    ++steps->count;
  };
  sim_test::TempDir dir;
  wide_server::WideServer server(dir.path, {.children = kChildren, .changing = true});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url(), kDefaultTreeNodeLimit, after_step);
  ASSERT_TRUE(c.why.empty()) << c.why;
  // The tree's bound cuts the folder a child short of the whole.
  ASSERT_GT(c.browse(folder, 1), 190000u);
  {
    std::lock_guard lock(steps->mutex);
    steps->seen.push_back(c.shared().read(held_in));
    steps->shared = &c.shared();
  }
  std::atomic<bool> browsing{true};
  // The most steps one wait of the other connection's lasted, and how many waits there were. The
  // count is read a moment before the wait begins: the step ending in that moment can let the next
  // take the lock first (about once in 10,000 waits), so a wait may see two steps end.
  std::size_t longest = 0, waits = 0;
  std::thread other([&] {
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (browsing && std::chrono::steady_clock::now() < deadline) {
      const auto before = steps->count.load();
      { std::unique_lock lock(c.shared().mutex); }
      longest = std::max(longest, steps->count.load() - before);
      ++waits;
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto held = c.browse(folder, 2);
  browsing = false;
  other.join();
  EXPECT_GT(held, 190000u);
  const auto f = c.shared().read([&](const EngineShared& s) { return s.find_record(kConn)->nodes.at(folder); });
  ASSERT_FALSE(f.children.empty());
  EXPECT_EQ(f.children.front(), (NodeId{wide_server::kNs, std::string("Child.1.0")})) << "the server's second list";
  EXPECT_TRUE(f.children_loaded && !f.children_partial);

  std::lock_guard lock(steps->mutex);
  steps->shared = nullptr;
  ::testing::Test::RecordProperty("refill_steps", std::to_string(steps->count.load()));
  // A step for each 100 children entered and each 100 let go: some 4,000, more than the 200 pages.
  EXPECT_GT(steps->count.load(), kChildren / 1000) << "the refill took fewer steps than the folder has pages";
  EXPECT_GT(waits, steps->count.load() / 10) << "the other connection hardly took the lock while the refill ran";
  EXPECT_LE(longest, 2u) << "the other connection waited for the engine's lock while " << longest << " of the refill's "
                         << steps->count.load() << " steps went by";
  // The nodes the tree gained or let go in a step, and the children the folder gained: never more
  // than a twentieth of the folder in one.
  std::size_t largest = 0, at = 0;
  for (std::size_t i = 1; i < steps->seen.size(); ++i) {
    const Held& was = steps->seen[i - 1];
    const Held& is = steps->seen[i];
    const auto moved = (is.nodes > was.nodes ? is.nodes - was.nodes : was.nodes - is.nodes) +
                       (is.children > was.children ? is.children - was.children : 0);
    if (moved > largest) std::tie(largest, at) = std::pair{moved, i};
  }
  EXPECT_LE(largest, kChildren / 20) << "step " << at << " of " << steps->seen.size() - 1 << " moved " << largest
                                     << " nodes in one go under the engine's lock";
  ASSERT_FALSE(steps->seen.empty());
  EXPECT_EQ(steps->seen.back().nodes, held) << "the tree after the last step is not the tree the Browse left";
}

// A folder of 200,000 children from a local server, read by one that looks at the tree on each
// move of its revision, as the window does: every change since its last look is still kept, so
// it never copies the tree whole while the folder loads. The pages came faster than the revision
// moved: 65,536 changes, all the tree keeps, passed in less than one move.
TEST(EngineStepsGrowWithTheirInput, AReaderOfEachMoveOfTheTreeFindsItsChangesKept) {
  sim_test::TempDir dir;
  wide_server::WideServer server(dir.path, {.children = 200000});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url());
  ASSERT_TRUE(c.why.empty()) << c.why;
  const auto folder = engine_id(wide_server::folder_node());
  std::atomic<bool> browsing{true};
  std::size_t moves = 0, lost = 0;
  std::thread reader([&] {
    std::optional<std::uint64_t> seen;
    while (browsing) {
      c.shared().read([&](const EngineShared& s) {
        const auto* r = s.find_record(kConn);
        if (!r || seen == r->tree_revision) return 0;
        if (seen) {
          ++moves;
          if (!r->tree_changes.since(*seen)) ++lost;
        }
        seen = r->tree_revision;
        return 0;
      });
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto held = c.browse(folder, 1);
  browsing = false;
  reader.join();
  EXPECT_GT(held, 190000u);
  EXPECT_EQ(lost, 0u) << "of " << moves << " moves of the tree's revision, " << lost
                      << " came after more changes than the tree keeps";
}

TEST(EngineStepsGrowWithTheirInput, ANodeOfFiftyThousandReferencesOfDistinctTypes) {
  sim_test::TempDir dir;
  wide_server::WideServer server(dir.path, {.references = 50000});
  ASSERT_TRUE(server.started()) << server.why();
  Connected c(dir.path, server.url());
  ASSERT_TRUE(c.why.empty()) << c.why;
  const auto asked = std::chrono::steady_clock::now();
  c.engine->send(cmd::BrowseReferences{kConn, RequestId{1}, engine_id(wide_server::refs_node())});
  ASSERT_TRUE(c.shared().wait_for_answer(RequestId{1}, 120s));
  const auto took = std::chrono::steady_clock::now() - asked;
  const auto refs = c.shared().read([](const EngineShared& s) {
    const auto* r = std::get_if<answer::References>(&s.answers.at(RequestId{1}).answer);
    return r ? r->references : std::vector<ReferenceEntry>{};
  });
  ASSERT_EQ(refs.size(), 50000u);
  EXPECT_EQ(refs.front().reference_type_name, "Type0");
  EXPECT_EQ(refs.back().reference_type_name, "Type49999");
  // A step that grows with the square of 50,000 took 18 s; the page's own round trips take well
  // under one.
  EXPECT_LT(took, 10s) << std::chrono::duration<double>(took).count() << " s";
}

// Another session fills the server's browse points with one-reference answers of the wide node;
// the node page's own paging still gets every reference, the holder's oldest point giving way.
TEST(NoSessionHoldsEveryBrowsePoint, TheNodePagePagesAWideNodeWholeWhileAnotherSessionHoldsThePoints) {
  sim_test::TempDir dir;
  constexpr std::size_t kReferences = 2500;
  wide_server::WideServer server(dir.path, {.references = kReferences},
                                 [](tarnwick_server::ServerConfig& c) { c.max_browse_continuation_point_bytes = 64 * 1024; });
  ASSERT_TRUE(server.started()) << server.why();

  server_test::Link holder(server_test::client_config(dir.path / "holder"), server.url());
  ASSERT_TRUE(holder.create_and_activate(server.url()));
  tarnwick_types::BrowseRequest request;
  request.requested_max_references_per_node = 1;
  tarnwick_types::BrowseDescription d;
  d.node_id = wide_server::refs_node();
  d.result_mask = 63;
  request.nodes_to_browse = std::vector<tarnwick_types::BrowseDescription>(200, d);
  std::vector<tarnwick_types::ByteString> held;
  for (int round = 0; round < 20; ++round) {
    auto answer = holder.call(tarnwick_types::BrowseRequest(request));
    const auto* r = answer ? answer->get_if<tarnwick_types::BrowseResponse>() : nullptr;
    ASSERT_TRUE(r && r->results);
    const auto before = held.size();
    for (const auto& result : *r->results)
      if (!result.continuation_point.is_empty()) held.push_back(result.continuation_point);
    if (held.size() == before) break;
  }
  ASSERT_GT(held.size(), 10u) << "the holder got no points";

  Connected c(dir.path, server.url());
  ASSERT_TRUE(c.why.empty()) << c.why;
  c.engine->send(cmd::BrowseReferences{kConn, RequestId{1}, engine_id(wide_server::refs_node())});
  ASSERT_TRUE(c.shared().wait_for_answer(RequestId{1}, 60s));
  const auto [got, failure] = c.shared().read([](const EngineShared& s) {
    const auto& a = s.answers.at(RequestId{1}).answer;
    const auto* r = std::get_if<answer::References>(&a);
    const auto* f = std::get_if<answer::Failed>(&a);
    return std::pair{r ? r->references.size() : 0, f ? f->error.text() : std::string()};
  });
  EXPECT_EQ(got, kReferences) << failure;

  auto next = [&](const tarnwick_types::ByteString& point) {
    tarnwick_types::BrowseNextRequest release;
    release.release_continuation_points = true;
    release.continuation_points = std::vector<tarnwick_types::ByteString>{point};
    auto answer = holder.call(std::move(release));
    const auto* r = answer ? answer->get_if<tarnwick_types::BrowseNextResponse>() : nullptr;
    return r && r->results && r->results->size() == 1 ? r->results->front().status_code
                                                      : tarnwick_types::StatusCode(tarnwick_types::StatusCode::BadUnexpectedError);
  };
  EXPECT_EQ(next(held.front()), tarnwick_types::StatusCode::BadContinuationPointInvalid);
  EXPECT_EQ(next(held.back()), tarnwick_types::StatusCode::Good);
}

}  // namespace
}  // namespace opc_engine::wide_server_e2e_test
