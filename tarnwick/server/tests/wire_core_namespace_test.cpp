// Our own client against our own server: every node of the standard address space is there with
// its class, and every reference the node set states is browsable from both of its ends, no more
// and no fewer than the node set's distinct references.

#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "tarnwick/core_namespace/core_namespace.hpp"

namespace wire_core_namespace_test {

using namespace server_test;
using namespace tarnwick_client;
using namespace tarnwick_types;

namespace {

// A reference as text: source, reference type and target; namespace 0 at both ends when the
// texts carry no "ns=" prefix.
using Triple = std::tuple<std::string, std::string, std::string>;
// The argument order is the only thing that gives a triple its direction, so callers holding an
// inverse reference must swap the two ends themselves before calling.
Triple triple(const NodeId& source, const NodeId& type, const NodeId& target) {
  return {source.fmt_text(), type.fmt_text(), target.fmt_text()};
}

// What the node set's tables promise. `nodes` keeps the order of the tables, and both batch loops
// match replies to it by index, so it must not change while a session runs. `stated` counts each
// statement of a reference, while `references` holds each one once.
struct Expected {
  std::vector<std::pair<NodeId, NodeClass>> nodes;
  std::size_t stated = 0;
  std::set<Triple> references;
};

Expected from_tables() {
  Expected e;
  tarnwick_core_namespace::CoreNodesIter it;
  while (auto item = it.next()) {
    const NodeId id = item->node.node_id();
    e.nodes.emplace_back(id, item->node.as_node().node_class());
    for (const auto& r : item->references) {
      ++e.stated;
      // An inverse statement is turned round, so that A stating a forward reference to B and B
      // stating the inverse one from A give the same triple, and the set keeps one of them.
      e.references.insert(r.is_forward ? triple(id, r.reference_type_id, r.target_node_id)
                                       : triple(r.target_node_id, r.reference_type_id, id));
    }
  }
  return e;
}

// What the server answered. The gtest ASSERT macros contain a plain return, which a coroutine may
// not have, so the coroutines collect their findings here and the test judges them once the
// session is over.
struct Seen {
  std::size_t nodes_read = 0;
  std::vector<NodeId> wrong_class;
  std::set<Triple> forward, inverse;
  std::vector<std::string> failures;
};

asio::awaitable<void> read_classes(Session& session, const Expected& expected, Seen& seen) {
  constexpr std::size_t kBatch = 500;
  // With 5118 nodes this makes eleven requests: ten of 500 and a last one of 118, which the
  // std::min below cuts to size.
  for (std::size_t at = 0; at < expected.nodes.size(); at += kBatch) {
    ReadRequest request;
    request.request_header = session.make_request_header();
    request.timestamps_to_return = TimestampsToReturn::Neither;
    std::vector<ReadValueId> nodes;
    for (std::size_t k = at; k < std::min(at + kBatch, expected.nodes.size()); ++k) {
      ReadValueId v = ReadValueId::from_node_id(expected.nodes[k].first);
      v.attribute_id = 2;  // NodeClass
      nodes.push_back(std::move(v));
    }
    request.nodes_to_read = std::move(nodes);
    auto reply = co_await session.send(tarnwick_core::RequestMessage(std::move(request)));
    const auto* r = reply ? reply->get_if<ReadResponse>() : nullptr;
    if (!r || !r->results) {
      seen.failures.push_back("read failed at " + std::to_string(at));
      // Ends the class reads at the first failed batch. The test body still goes on to browse_all,
      // and `nodes_read` stays short of the expected count.
      co_return;
    }
    for (std::size_t i = 0; i < r->results->size(); ++i) {
      const auto& [id, cls] = expected.nodes[at + i];
      const auto& v = (*r->results)[i];
      // The class is expected as an Int32. An absent value or one of another type leaves `n` null
      // and counts as a wrong class below.
      const auto* n = v.value ? v.value->get_if<std::int32_t>() : nullptr;
      ++seen.nodes_read;
      if (!n || *n != static_cast<std::int32_t>(cls)) seen.wrong_class.push_back(id);
    }
  }
}

// A triple enters `forward` only when its source was browsed and `inverse` only when its target
// was. Keeping the two sets apart is what shows that a reference is served from both ends; one
// merged set would hide a missing side.
void take(const NodeId& node, const BrowseResult& result, Seen& seen) {
  if (!result.references) return;
  for (const auto& ref : *result.references) {
    const NodeId& other = ref.node_id.node_id;
    if (ref.is_forward) seen.forward.insert(triple(node, ref.reference_type_id, other));
    else seen.inverse.insert(triple(other, ref.reference_type_id, node));
  }
}

// Every node browsed in both directions with every reference type, continuation points followed.
asio::awaitable<void> browse_all(Session& session, const Expected& expected, Seen& seen) {
  constexpr std::size_t kBatch = 200;
  for (std::size_t at = 0; at < expected.nodes.size(); at += kBatch) {
    BrowseRequest request;
    request.request_header = session.make_request_header();
    std::vector<BrowseDescription> nodes;
    const std::size_t end = std::min(at + kBatch, expected.nodes.size());
    for (std::size_t k = at; k < end; ++k) {
      BrowseDescription d;
      d.node_id = expected.nodes[k].first;
      d.browse_direction = BrowseDirection::Both;
      d.include_subtypes = true;  // with the null reference type: every reference
      d.result_mask = 0x3;  // ReferenceType and IsForward
      nodes.push_back(std::move(d));
    }
    request.nodes_to_browse = std::move(nodes);
    auto reply = co_await session.send(tarnwick_core::RequestMessage(std::move(request)));
    const auto* r = reply ? reply->get_if<BrowseResponse>() : nullptr;
    // Results carry no node id here and are matched to nodes by position, so a reply of any other
    // length is given up as a whole.
    if (!r || !r->results || r->results->size() != end - at) {
      seen.failures.push_back("browse failed at " + std::to_string(at));
      co_return;
    }
    for (std::size_t i = 0; i < r->results->size(); ++i) {
      const NodeId& node = expected.nodes[at + i].first;
      const BrowseResult* result = &(*r->results)[i];
      if (result->status_code.is_bad()) seen.failures.push_back("browse of " + node.fmt_text() + ": " + result->status_code.text());
      take(node, *result, seen);
      // A copy held outside the loop, because each BrowseNext reply is gone at the end of its pass
      // while its continuation point is needed for the next request.
      ByteString cp = result->continuation_point;
      // A null continuation point means that the node's references are complete. The cap of 100
      // pages keeps a server that always hands out another point from holding the test forever.
      for (int pages = 0; !cp.is_null() && pages < 100; ++pages) {
        BrowseNextRequest next;
        next.request_header = session.make_request_header();
        next.continuation_points = std::vector<ByteString>{cp};
        auto more = co_await session.send(tarnwick_core::RequestMessage(std::move(next)));
        const auto* m = more ? more->get_if<BrowseNextResponse>() : nullptr;
        if (!m || !m->results || m->results->size() != 1) {
          seen.failures.push_back("browse next of " + node.fmt_text());
          break;
        }
        take(node, m->results->front(), seen);
        cp = m->results->front().continuation_point;
      }
    }
  }
}

TEST(WireCoreNamespace, EveryNodeAndEveryReferenceIsServedFromBothEnds) {
  const Expected expected = from_tables();
  // These three figures pin the tables themselves, before a server is started, and change with the
  // node set. Of 16177 statements 12287 are distinct, so 3890 repeat a reference already stated.
  ASSERT_EQ(expected.nodes.size(), 5118u);
  ASSERT_EQ(expected.stated, 16177u);  // the node set states some references from both ends
  ASSERT_EQ(expected.references.size(), 12287u);

  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")), true);
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  auto endpoint = find(discover(config, server.url()), kNone, MessageSecurityMode::None);
  ASSERT_TRUE(endpoint);
  Seen seen;
  auto outcome = run_session(config, *endpoint, identity::Anonymous{}, [&](Session& s) -> asio::awaitable<void> {
    co_await read_classes(s, expected, seen);
    co_await browse_all(s, expected, seen);
  });
  ASSERT_TRUE(outcome.connected) << outcome.failure;
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty vector, here or for `wrong_class` below.
  EXPECT_TRUE(seen.failures.empty()) << seen.failures.front();
  EXPECT_EQ(seen.nodes_read, expected.nodes.size());
  EXPECT_TRUE(seen.wrong_class.empty()) << seen.wrong_class.size() << " nodes with another class, first "
                                        << seen.wrong_class.front().fmt_text();

  // References the server adds to its own nodes (outside namespace 0) are not the node set's.
  auto standard_only = [](const std::set<Triple>& all) {
    std::set<Triple> out;
    for (const auto& t : all) {
      // One end outside namespace 0 is enough to drop a reference. The reference type, the middle
      // element, is not looked at.
      if (!std::get<0>(t).starts_with("ns=") && !std::get<2>(t).starts_with("ns=")) out.insert(t);
    }
    return out;
  };
  const auto forward = standard_only(seen.forward);
  const auto inverse = standard_only(seen.inverse);
  // Equal sizes together with no missing triple, counted below, prove the sets identical: an extra
  // reference would raise the size, and one that replaced an expected reference would show as
  // missing.
  EXPECT_EQ(forward.size(), expected.references.size());
  EXPECT_EQ(inverse.size(), expected.references.size());
  std::size_t missing_forward = 0, missing_inverse = 0;
  for (const auto& t : expected.references) {
    missing_forward += forward.contains(t) ? 0 : 1;
    missing_inverse += inverse.contains(t) ? 0 : 1;
  }
  EXPECT_EQ(missing_forward, 0u);
  EXPECT_EQ(missing_inverse, 0u);
  EXPECT_TRUE(outcome.closed_cleanly) << outcome.failure;
  EXPECT_TRUE(server.stop());
}

}  // namespace

}  // namespace wire_core_namespace_test
