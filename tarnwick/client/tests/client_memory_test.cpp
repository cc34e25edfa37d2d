// What the client takes in memory for an answer is bounded by the answer's bytes: a server within
// every limit the client announces (16 MB messages) sends a Read answer of nested arrays of null
// Variants, a byte each on the wire and a Variant each in memory. The answer is refused with its
// status before it is made whole; the peak memory of the process grows by a bounded multiple of
// what arrived; that connection's next Read and another connection's Reads are answered. An
// answer within the bound, decoded whole (aside, on the decoding thread, at these sizes), grows
// the peak by what its values take, not by its bytes beside them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// GCC ships no header of the sanitizers' allocator interface; its runtime has the functions.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                             void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "fake_responder.hpp"
#include "tarnwick/client/channel.hpp"

namespace client_memory_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;
using tarnwick_types::StatusCode;
using Clock = std::chrono::steady_clock;

namespace {

void put32(fake::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The response header of a ReadResponse body, its type id first, up to its results.
void read_response_header(fake::Bytes& b) {
  const std::uint8_t type_id[] = {0x01, 0x00, 0x7A, 0x02};  // ReadResponse_Encoding_DefaultBinary (634)
  b.insert(b.end(), std::begin(type_id), std::end(type_id));
  for (int i = 0; i < 8; ++i) b.push_back(0);  // timestamp
  put32(b, 0);                                 // request handle
  put32(b, 0);                                 // service result
  b.push_back(0);                              // service diagnostics
  put32(b, 0xFFFFFFFFu);                       // string table
  b.insert(b.end(), {0x00, 0x00, 0x00});       // additional header
}

// The body of a ReadResponse (type id first) of one value: an array of Variants, each an array of
// `inner` null Variants, `outer` of them. Written byte by byte, so that the test server holds only
// the bytes and not the values they stand for.
fake::Bytes nested_null_variants_body(std::uint32_t outer, std::uint32_t inner) {
  fake::Bytes b;
  b.reserve(40 + static_cast<std::size_t>(outer) * (inner + 5));
  read_response_header(b);
  put32(b, 1);             // results
  b.push_back(0x01);       // DataValue: a value
  b.push_back(0x80 | 24);  // Variant: an array of Variants
  put32(b, outer);
  for (std::uint32_t i = 0; i < outer; ++i) {
    b.push_back(0x80 | 24);
    put32(b, inner);
    b.insert(b.end(), inner, std::uint8_t{0});
  }
  put32(b, 0xFFFFFFFFu);  // diagnostic infos
  return b;
}

void put_double(fake::Bytes& b, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// A ReadResponse body of `values` results, each a Double: 0, 1, 2, ...
fake::Bytes doubles_body(std::uint32_t values) {
  fake::Bytes b;
  b.reserve(40 + static_cast<std::size_t>(values) * 10);
  read_response_header(b);
  put32(b, values);
  for (std::uint32_t i = 0; i < values; ++i) {
    b.push_back(0x01);  // DataValue: a value
    b.push_back(11);    // Variant: a Double
    put_double(b, i);
  }
  put32(b, 0xFFFFFFFFu);  // diagnostic infos
  return b;
}

// A ReadResponse body of one value: `outer` arrays of `inner` Doubles, 0, 1, 2, ... in each.
fake::Bytes double_arrays_body(std::uint32_t outer, std::uint32_t inner) {
  fake::Bytes b;
  b.reserve(40 + static_cast<std::size_t>(outer) * (inner * 8 + 5));
  read_response_header(b);
  put32(b, 1);             // results
  b.push_back(0x01);       // DataValue: a value
  b.push_back(0x80 | 24);  // Variant: an array of Variants
  put32(b, outer);
  for (std::uint32_t i = 0; i < outer; ++i) {
    b.push_back(0x80 | 11);
    put32(b, inner);
    for (std::uint32_t j = 0; j < inner; ++j) put_double(b, j);
  }
  put32(b, 0xFFFFFFFFu);  // diagnostic infos
  return b;
}

// Sends `body` as MSG chunks of the Responder's channel (policy None) for `request_id`, their
// sequence numbers from the responder's next one on. Each chunk is made as it is sent: the test
// server holds one chunk at a time, so that the peak measured is the client's.
asio::awaitable<void> send_chunked(fake::tcp::socket& s, fake::Responder& responder, std::uint32_t request_id,
                                   const fake::Bytes& body) {
  constexpr std::size_t kHeader = 24, kChunk = 65535;
  std::uint32_t sequence = responder.next_sequence_number();
  responder.set_next_sequence_number(sequence + static_cast<std::uint32_t>((body.size() + kChunk - kHeader - 1) /
                                                                           (kChunk - kHeader)));
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::min(kChunk - kHeader, body.size() - at);
    const bool last = at + n == body.size();
    fake::Bytes out;
    out.reserve(kHeader + n);
    out.insert(out.end(), {'M', 'S', 'G', static_cast<std::uint8_t>(last ? 'F' : 'C')});
    put32(out, static_cast<std::uint32_t>(kHeader + n));
    put32(out, 7);  // the Responder's channel and token
    put32(out, 1);
    put32(out, sequence++);
    put32(out, request_id);
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    co_await fake::send(s, std::move(out));
  }
}

tarnwick_core::ResponseMessage read_response(double value) {
  tarnwick_types::ReadResponse r;
  r.response_header.timestamp = tarnwick_types::DateTime::now();
  r.results = std::vector<tarnwick_types::DataValue>{tarnwick_types::DataValue(tarnwick_types::Variant(value))};
  return tarnwick_core::ResponseMessage(std::move(r));
}

double value_of(const Reply& reply) {
  if (!reply) return -1;
  const auto* r = reply->get_if<tarnwick_types::ReadResponse>();
  if (!r || !r->results || r->results->empty() || !r->results->front().value) return -1;
  const auto* d = r->results->front().value->get_if<double>();
  return d ? *d : -1;
}

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizers the resident memory holds each block's redzones and the quarantine of freed
// blocks, several times what the program asked for, so the peak is taken of what it holds: the
// bytes of its live blocks, as the sanitizers' allocator counts them on every malloc and free.
// Blocks made before the hooks are counted off when freed, so the count starts far from zero.
constexpr std::size_t kBase = std::size_t{1} << 40;
std::atomic<std::size_t> g_live{kBase}, g_peak{kBase};
void on_malloc(const volatile void*, std::size_t size) {
  const auto now = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void on_free(const volatile void* p) {
  g_live.fetch_sub(__sanitizer_get_allocated_size(p), std::memory_order_relaxed);
}
const bool g_hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

std::size_t peak_resident_bytes() { return g_peak.load(); }
bool reset_peak() {
  g_peak.store(g_live.load());
  return g_hooked;
}
std::size_t resident_bytes() { return g_live.load(); }
#else
// The most resident memory of this process since the last reset_peak(), bytes.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
#endif

struct Outcome {
  std::optional<Reply> large;   // the large answer's Read
  std::vector<double> after;    // that connection's Reads after it
  std::vector<double> beside;   // the other connection's Reads, meanwhile and after
  std::size_t peak_growth = 0;  // bytes over the resident memory before the large Read
  bool finished = false;
};

RequestMessage read_request(ClientChannel& channel) {
  tarnwick_types::ReadRequest request;
  request.request_header = channel.state()->new_request_header(20s);
  request.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
      tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(1, 1000u))};
  return RequestMessage(std::move(request));
}

asio::awaitable<void> run_transport(std::shared_ptr<TcpTransport> transport) { co_await transport->run(); }

// Two connections to one test server that answers the first Read of the first connection with
// `large` (a body) and every other Read with 1.0, 2.0, ...
Outcome run(const fake::Bytes& large) {
  fake::TempDir dir;
  ClientConfig config;
  config.application_name = "OPC Lumvar";
  config.application_uri = "urn:lumvar:client";
  config.pki_dir = dir.path / "pki";
  auto client = Client::create(config);
  EXPECT_TRUE(client);
  Outcome out;
  if (!client) return out;

  asio::io_context io;
  int connections = 0;
  auto script = [&large, &connections](fake::tcp::socket& s) -> asio::awaitable<void> {
    const bool first = connections++ == 0;
    fake::Responder responder;
    auto hello = co_await fake::read_message(s);
    if (hello.empty()) co_return;
    co_await fake::send(s, fake::acknowledge());
    auto open = co_await fake::read_message(s);
    if (open.empty()) co_return;
    co_await fake::send(s, responder.open_secure_channel_response(responder.inspect(open).request_id));
    for (int i = 0;; ++i) {
      auto request = co_await fake::read_message(s);
      if (request.empty() || fake::service_type_id(request) != 631) co_return;
      auto id = responder.inspect(request).request_id;
      if (first && i == 0) {
        co_await send_chunked(s, responder, id, large);
      } else {
        co_await fake::send(s, responder.encode(id, read_response(static_cast<double>(i + 1))));
      }
    }
  };
  {
    fake::Server server(io, script);
    tarnwick_types::EndpointDescription endpoint;
    endpoint.endpoint_url = tarnwick_types::UAString(server.url());
    endpoint.security_policy_uri = tarnwick_types::UAString("http://opcfoundation.org/UA/SecurityPolicy#None");
    endpoint.security_mode = tarnwick_types::MessageSecurityMode::None;
    auto open_channel = [&] {
      return std::make_shared<ClientChannel>(client->certificate_store(), SessionInfo{{}, endpoint, identity::Anonymous{}},
                                             RetrySettings{}, false, std::make_shared<SharedNodeId>(), TransportSettings{},
                                             60000, decoding_options(ClientConfig{}), 5s);
    };
    auto large_channel = open_channel();
    auto other_channel = open_channel();
    int done = 0;
    bool other_ready = false;
    std::size_t before = 0;

    // The large answer's connection first, so that the server knows it as its first.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto large_transport = co_await large_channel->connect(server.url());
      if (!large_transport) {
        done = 2;
        co_return;
      }
      auto other_transport = co_await other_channel->connect(server.url());
      if (!other_transport) {
        done = 2;
        co_return;
      }
      other_ready = true;
      asio::co_spawn(io, run_transport(std::move(*large_transport)), asio::detached);
      asio::co_spawn(io, run_transport(std::move(*other_transport)), asio::detached);
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i)
          out.beside.push_back(value_of(co_await other_channel->send(read_request(*other_channel), 20s)));
        // Beside the large answer: until it has been dealt with.
        while (done == 0)
          out.beside.push_back(value_of(co_await other_channel->send(read_request(*other_channel), 20s)));
        co_await other_channel->close_channel();
        ++done;
      }, asio::detached);
      ::malloc_trim(0);
      before = resident_bytes();
      reset_peak();
      out.large = co_await large_channel->send(read_request(*large_channel), 20s);
      out.peak_growth = peak_resident_bytes() - std::min(before, peak_resident_bytes());
      for (int i = 0; i < 2; ++i)
        out.after.push_back(value_of(co_await large_channel->send(read_request(*large_channel), 20s)));
      co_await large_channel->close_channel();
      ++done;
    }, asio::detached);

    auto deadline = Clock::now() + 60s;
    while (done < 2 && Clock::now() < deadline) io.run_one_for(100ms);
    out.finished = done == 2 && other_ready;
    server.stop();
  }
  io.run_for(200ms);
  return out;
}

}  // namespace

TEST(ClientMemoryBoundedByWhatArrives, ALargeAnswerOfNestedNullVariantsIsRefusedAndTheConnectionsGoOn) {
  struct Row {
    const char* what;
    std::uint32_t outer, inner;
  };
  // 4 MB and 15 MB (under the 16 MB the client announces), in arrays within its array limit.
  const Row rows[] = {{"4 MB", 40, 100000}, {"15 MB", 150, 100000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto body = nested_null_variants_body(row.outer, row.inner);
    auto out = run(body);
    ASSERT_TRUE(out.finished);
    // What the client made of it is bounded by its ratio (32) to what arrived, and the bytes
    // themselves are held once in chunks and once whole; unbounded, the Variants alone take 64.
    RecordProperty(fmt::format("peak_bytes_per_byte_{}", row.outer), static_cast<int>(out.peak_growth / body.size()));
    EXPECT_LT(out.peak_growth, 40 * body.size()) << out.peak_growth / body.size() << " bytes a byte received";
    ASSERT_TRUE(out.large);
    ASSERT_FALSE(*out.large) << "the answer was decoded whole";
    const auto& error = out.large->error();
    EXPECT_EQ(error.status, StatusCode::BadEncodingLimitsExceeded);
    EXPECT_TRUE(error.context.starts_with("The answer was refused: decoded, its ")) << error.context;
    EXPECT_EQ(out.after, (std::vector<double>{2.0, 3.0}));
    ASSERT_GE(out.beside.size(), 3u);
    for (double v : out.beside) EXPECT_GT(v, 0.0);
  }
}

// The Doubles of a Read answer in their order: its values' scalars and arrays, and the arrays
// in an array of Variants.
std::vector<double> doubles_of(const tarnwick_types::ReadResponse& r) {
  std::vector<double> out;
  auto add = [&out](const tarnwick_types::Variant& v) {
    if (const auto* d = v.get_if<double>()) out.push_back(*d);
    const auto* a = v.array();
    if (!a) return;
    if (const auto* ds = a->get_if<double>()) out.insert(out.end(), ds->begin(), ds->end());
  };
  for (const auto& dv : r.results.value_or(std::vector<tarnwick_types::DataValue>{})) {
    if (!dv.value) continue;
    add(*dv.value);
    const auto* a = dv.value->array();
    const auto* inner = a ? a->get_if<tarnwick_types::Variant>() : nullptr;
    if (inner) for (const auto& v : *inner) add(v);
  }
  return out;
}

// An answer the client decodes whole costs the process what its values take and little more:
// not its bytes beside its values, wherever it is decoded.
TEST(ClientMemoryBoundedByWhatArrives, ALargeAnswerDecodedWholeTakesWhatItsValuesTake) {
  struct Row {
    const char* what;
    fake::Bytes body;
    std::uint32_t values, per_array;  // the Doubles in it: 0, 1, 2, ... in each array of per_array
    double bound;                     // peak growth, bytes for each byte received
  };
  const Row rows[] = {
      // Each value is a DataValue of some 200 bytes for 10 on the wire: what those take.
      {"40,000 Doubles", doubles_body(40000), 40000, 40000, 21},
      // Arrays take what they came in: the values and hardly more, not their bytes too.
      {"15 MB of Double arrays", double_arrays_body(18, 100000), 18 * 100000, 100000, 1.5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto out = run(row.body);
    ASSERT_TRUE(out.finished);
    const double per_byte = static_cast<double>(out.peak_growth) / static_cast<double>(row.body.size());
    RecordProperty(fmt::format("peak_bytes_per_byte_{}", row.values), fmt::format("{:.2f}", per_byte));
    EXPECT_LT(per_byte, row.bound) << out.peak_growth << " bytes over the start for " << row.body.size()
                                   << " received";
    ASSERT_TRUE(out.large);
    ASSERT_TRUE(*out.large) << out.large->error().context;
    const auto* read = (*out.large)->get_if<tarnwick_types::ReadResponse>();
    ASSERT_NE(read, nullptr);
    const auto doubles = doubles_of(*read);
    ASSERT_EQ(doubles.size(), row.values);
    EXPECT_EQ(doubles.front(), 0.0);
    EXPECT_EQ(doubles.back(), static_cast<double>(row.per_array - 1));
    EXPECT_EQ(out.after, (std::vector<double>{2.0, 3.0}));
    ASSERT_GE(out.beside.size(), 3u);
    for (double v : out.beside) EXPECT_GT(v, 0.0);
  }
}

}  // namespace client_memory_test
