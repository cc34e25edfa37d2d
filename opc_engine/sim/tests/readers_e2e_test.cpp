// A client that takes its answers gets every one of them, however slowly it reads and whatever
// close follows, through the simulator's public port as on its server's own port: the server's
// watch of answers not taken sees a slow reader's progress through the relay, the relay hands a
// reader what the server sent before it closed, and a client that half-closes after its last
// request still gets its answers. Clients read through a receive buffer of 4 KB at a pace of
// their own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "raw_client.hpp"
#include "sim_fixture.hpp"

namespace readers_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace ua = tarnwick_types;
using server_test::Bytes;
using server_test::Chunks;
using server_test::hello_bytes;
using server_test::le32_at;
using server_test::letters;
using tarnwick_core::ResponseMessage;
using Clock = std::chrono::steady_clock;

// How a connection ended for the client.
enum class Ending { Open, Closed, Reset };

const char* name_of(Ending e) {
  switch (e) {
    case Ending::Open:
      return "still open";
    case Ending::Closed:
      return "closed in order";
    case Ending::Reset:
      return "reset";
  }
  return "?";
}

// A raw client of one channel (policy None) that reads 4 KB at a time, no faster than its pace.
// Sends may come from another thread while it reads.
class SlowClient {
 public:
  // `window`: the socket's receive buffer, set before the connect (0: the system's).
  SlowClient(const std::string& from, const std::string& to, std::uint16_t port, const std::string& url,
             std::size_t bytes_per_second, int window = 4096)
      : url_(url), pace_(bytes_per_second) {
    socklen_t size = 0, here_size = 0;
    const auto there = server_test::address_of(to, port, size);
    fd_ = ::socket(there.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (window != 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    if (there.ss_family == AF_INET) {
      const auto here = server_test::address_of(from, 0, here_size);
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&here), here_size);
    }
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&there), size) == 0;
  }
  ~SlowClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  // The receive buffer made small only now, on an open connection, as a peer may: the window it
  // offered stays, so that its system drops what arrives past the buffer, and takes the next
  // segment only when the sender tries again.
  void shrink_window(int window) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window); }

  // Hello and OpenSecureChannel, read at full speed; empty when the channel is open.
  std::string open() {
    if (!connected_) return "not connected";
    send_bytes(hello_bytes(url_));
    if (const auto ack = chunk(5s, false); letters(ack) != "ACK") return "Hello answered " + letters(ack);
    send_bytes(chunks_.open(next_id_++, 600000));
    const auto opened = chunk(5s, false);
    if (letters(opened) != "OPN") return "OpenSecureChannel answered " + letters(opened);
    chunks_.client.set_secure_channel_id(le32_at(opened, 8));
    chunks_.client.set_token_id(1);
    return {};
  }
  // An anonymous session of `timeout_ms`, activated; empty when it is.
  std::string session(double timeout_ms) {
    ua::CreateSessionRequest create;
    create.endpoint_url = ua::UAString(url_);
    create.session_name = ua::UAString("slow reader");
    create.requested_session_timeout = timeout_ms;
    send(std::move(create));
    const auto created = answer(5s, false);
    const auto* c = created ? created->get_if<ua::CreateSessionResponse>() : nullptr;
    if (!c) return "CreateSession not answered";
    token_ = c->authentication_token;
    ua::ActivateSessionRequest activate;
    ua::AnonymousIdentityToken anonymous;
    anonymous.policy_id = ua::UAString("anonymous");
    activate.user_identity_token = ua::ExtensionObject::from(std::move(anonymous));
    send(std::move(activate));
    const auto activated = answer(5s, false);
    if (!activated || !activated->get_if<ua::ActivateSessionResponse>()) return "ActivateSession not answered";
    return {};
  }

  // CloseSession, its answer read at full speed; whether it was answered.
  bool close_session() {
    ua::CloseSessionRequest close;
    close.delete_subscriptions = true;
    const auto id = send(std::move(close));
    for (std::optional<ResponseMessage> answer; (answer = this->answer(10s, false));) {
      if (answer->request_handle() == id) return true;
    }
    return false;
  }

  // Encodes and sends one request; its request id.
  template <class Request>
  std::uint32_t send(Request request) {
    Bytes bytes;
    std::uint32_t id = 0;
    {
      std::lock_guard lock(send_mutex_);
      id = next_id_++;
      request.request_header.authentication_token = token_;
      request.request_header.request_handle = id;
      request.request_header.timeout_hint = 600000;
      bytes = chunks_.encode(id, tarnwick_core::RequestMessage(std::move(request)));
    }
    send_bytes(bytes);
    return id;
  }
  void send_bytes(const Bytes& bytes) {
    std::lock_guard lock(send_mutex_);
    std::size_t sent = 0;
    const auto until = Clock::now() + 10s;
    while (sent < bytes.size() && Clock::now() < until) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Nothing more from this client: the connection is half-closed.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // The next whole answer (every chunk of one response), decoded; nothing when none came within
  // `limit` of the last byte that did, or it does not decode.
  std::optional<ResponseMessage> answer(std::chrono::milliseconds limit, bool paced = true) {
    std::vector<tarnwick_core::MessageChunk> parts;
    while (true) {
      auto bytes = chunk(limit, paced);
      if (letters(bytes) != "MSG") return std::nullopt;
      const char final_letter = static_cast<char>(bytes[3]);
      parts.emplace_back(std::move(bytes));
      if (final_letter == 'F') break;
      if (final_letter != 'C') return std::nullopt;
    }
    auto response = tarnwick_core::Chunker::decode_response(parts, chunks_.client);
    if (!response) return std::nullopt;
    return std::move(*response);
  }

  // How the connection ends, read at the client's pace within `limit`: whatever still arrives
  // is read and dropped.
  Ending ending(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (ending_ == Ending::Open && Clock::now() < until) take(4096, until, true);
    return ending_;
  }
  Ending ended() const { return ending_; }
  // Every byte read so far.
  std::uint64_t received() const { return received_; }

 private:
  // One whole chunk (or message of the handshake) within `limit` of the last byte that came.
  Bytes chunk(std::chrono::milliseconds limit, bool paced) {
    while (buffer_.size() < 8 || buffer_.size() < le32_at(buffer_, 4)) {
      const std::size_t before = buffer_.size();
      take(buffer_.size() < 8 ? 8 - buffer_.size() : le32_at(buffer_, 4) - buffer_.size(), Clock::now() + limit,
           paced);
      if (buffer_.size() == before) return {};
    }
    const std::size_t size = le32_at(buffer_, 4);
    Bytes out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
    return out;
  }
  // Reads up to 4 KB (at most `want`) when it comes before `until`, keeping to the pace.
  void take(std::size_t want, Clock::time_point until, bool paced) {
    if (ending_ != Ending::Open) return;
    if (paced && Clock::now() < due_) std::this_thread::sleep_until(due_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    std::uint8_t piece[4096];
    const auto n = ::recv(fd_, piece, std::min(sizeof piece, want), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      ending_ = n == 0 ? Ending::Closed : Ending::Reset;
      return;
    }
    buffer_.insert(buffer_.end(), piece, piece + n);
    received_ += static_cast<std::uint64_t>(n);
    const auto now = Clock::now();
    due_ = std::max(due_, now - 100ms) + std::chrono::microseconds(static_cast<std::int64_t>(n) * 1000000 / pace_);
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string url_;
  std::size_t pace_;
  Chunks chunks_;
  std::mutex send_mutex_;
  std::uint32_t next_id_ = 1;
  ua::NodeId token_;
  Bytes buffer_;
  Clock::time_point due_ = Clock::now();
  Ending ending_ = Ending::Open;
  std::uint64_t received_ = 0;
};

// ---- the simulator ----

using Sim = sim_test::DefaultSim;

// Through the public port on the other loopback family, a client passes the forwarder in front
// of the relay as well.
enum class Path { Relay, OtherFamily, Direct };

const char* name_of(Path p) {
  switch (p) {
    case Path::Relay:
      return "through the public port";
    case Path::OtherFamily:
      return "through the public port on the other loopback family";
    case Path::Direct:
      return "on the server's own port";
  }
  return "?";
}

std::uint16_t port_of(Sim& sim, Path path) { return path == Path::Direct ? sim.server_port() : sim.port(); }

const char* host_of(Path path) { return path == Path::OtherFamily ? "::1" : "127.0.0.1"; }

// ---- a slow reader ----

// A raw history read of the tank level, `nodes` times over all time: as many values a node as the
// server puts in one answer.
ua::HistoryReadRequest tank_history(std::size_t nodes) {
  ua::ReadRawModifiedDetails details;
  details.start_time = ua::DateTime::from_ticks(0);
  details.end_time = ua::DateTime::end_of_time();
  ua::HistoryReadRequest request;
  request.history_read_details = ua::ExtensionObject::from(std::move(details));
  request.timestamps_to_return = ua::TimestampsToReturn::Source;
  std::vector<ua::HistoryReadValueId> ids(nodes);
  for (auto& id : ids) id.node_id = sim_test::plant("Storage.T301.Level");
  request.nodes_to_read = std::move(ids);
  return request;
}

// What an answer of a history read must be: a result for every node, none refused.
std::string history_whole(const std::optional<ResponseMessage>& answer, std::size_t nodes) {
  if (!answer) return "no whole answer";
  const auto* r = answer->get_if<ua::HistoryReadResponse>();
  if (!r) return fmt::format("answered {}", answer->response_header().service_result.name());
  if (!r->results || r->results->size() != nodes) return "results missing";
  for (const auto& result : *r->results) {
    if (result.status_code.is_bad()) return fmt::format("a node answered {}", result.status_code.name());
  }
  return {};
}

ua::ReadRequest read_of(std::size_t nodes) {
  ua::ReadRequest read;
  // NamespaceArray: some 143 bytes of answer a node.
  read.nodes_to_read = std::vector<ua::ReadValueId>(nodes, ua::ReadValueId::from_node_id(ua::NodeId(0, 2255U)));
  return read;
}

constexpr std::size_t kHistoryNodes = 100;

// The bytes of the answer to `request`, read at full speed on a session of its own.
template <class Request>
std::size_t answer_bytes(Sim& sim, Request request) {
  SlowClient c("127.0.0.1", "127.0.0.1", sim.port(), sim.url(), 1U << 30, 0);
  if (!c.open().empty() || !c.session(60000).empty()) return 0;
  const auto before = c.received();
  c.send(std::move(request));
  const auto answer = c.answer(20s, false);
  const std::size_t bytes = answer && !answer->response_header().service_result.is_bad() ? c.received() - before : 0;
  c.close_session();
  return bytes;
}

// A session's timeout, and the server's waits for answers taken and on a channel without a
// session, well below how long a slow reader takes: each of them, run from when the answer was
// built instead of from the reader's progress, lets the reader go before it is done.
constexpr double kSessionTimeoutMs = 2000;
constexpr std::uint64_t kUnsentAnswerTimeoutMs = 1000;
constexpr std::uint64_t kIdleChannelTimeoutMs = 2000;

opc_engine::sim::SimOptions short_waits(opc_engine::sim::SimOptions o) {
  o.unsent_answer_timeout_ms = kUnsentAnswerTimeoutMs;
  o.idle_channel_timeout_ms = kIdleChannelTimeoutMs;
  return o;
}

// Faults of the server and of the relay alike. One large answer read slowly with nothing else
// sent; and twelve large answers pipelined with a keep-alive Read a second, which
// the server reads only as the answers drain. Every answer must arrive whole and the connection
// stay in use.
TEST(SlowReaderGetsEveryAnswer, ThroughTheRelayAndDirectly) {
  Sim sim("127.0.0.1", short_waits);
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  // Twelve Reads of the most nodes a Read takes, some 1.4 MB of answer each, are more than the
  // server's and the relay's sockets take at once together, so that the server owes the reader
  // more than it reads requests behind for most of the time; a history answer paged small would
  // not be. Of some 650 kB each, the server reads a keep-alive only now and then.
  constexpr std::size_t kTwelve = 12;
  const std::size_t one = answer_bytes(sim, tank_history(kHistoryNodes));
  ASSERT_GT(one, 0U) << "no default-size history answer";
  struct Case {
    Path path;
    std::size_t count;       // answers pipelined; more than one come with a keep-alive Read a second
    std::size_t read_nodes;  // of each Read; 0: a default-size history answer
    double session_timeout_ms;
    std::chrono::seconds reading;  // the time the reader takes at its pace
    int window;  // the reader's receive buffer (0: the system's)
  };
  // Through the relay, what the system held for a reader with an ordinary window drained at the
  // reader's pace while the server saw nothing taken, for a second and more at a time at 600 kB/s
  // against a stall timeout of one second. Where the session's timeout is short, the reader has a
  // window of 4 kB: while it still has megabytes to take, no keep-alive reaches the session for
  // several of its timeouts. The relay holds some 200 kB between the server and the reader (its
  // sockets' buffers and its own), most of one history page: the server rightly counts that as
  // taken, so through the relay the one answer is a Read of 1.4 MB, and the session's timeout is
  // above what those 200 kB take to drain at the reader's pace.
  const Case cases[] = {
      {Path::Relay, kTwelve, 10000, 60000, 28s, 0},
      {Path::Relay, 1, 10000, 3000, 12s, 4096},
      {Path::Direct, 1, 0, kSessionTimeoutMs, 8s, 4096},
      {Path::Direct, kTwelve, 4500, kSessionTimeoutMs, 16s, 4096},
  };
  for (const auto& c : cases) {
    const bool history = c.read_nodes == 0;
    const std::size_t count = c.count;
    const std::size_t bytes = count * (history ? one : answer_bytes(sim, read_of(c.read_nodes)));
    const std::size_t pace = bytes / static_cast<std::size_t>(c.reading.count());
    SCOPED_TRACE(fmt::format("{}, {}, a session of {} s, read at {} kB/s", name_of(c.path),
                             count > 1 ? fmt::format("{} answers pipelined with a keep-alive", count)
                                       : fmt::format("one {} answer and nothing else", history ? "history" : "Read"),
                             c.session_timeout_ms / 1000, pace / 1000));
    SlowClient client("127.0.0.2", "127.0.0.1", port_of(sim, c.path), sim.url(), pace, c.window);
    ASSERT_EQ(client.open(), "");
    ASSERT_EQ(client.session(c.session_timeout_ms), "");
    for (std::size_t i = 0; i < count; ++i) {
      if (history) {
        client.send(tank_history(kHistoryNodes));
      } else {
        client.send(read_of(c.read_nodes));
      }
    }
    std::atomic<bool> reading{true};
    std::thread keep_alive;
    if (count > 1) {
      keep_alive = std::thread([&] {
        while (reading) {
          std::this_thread::sleep_for(1s);
          if (reading) client.send(read_of(1));
        }
      });
    }
    std::size_t whole = 0;
    std::string fault;
    const auto started = Clock::now();
    while (whole < count && fault.empty()) {
      const auto answer = client.answer(10s);
      if (history) {
        fault = history_whole(answer, kHistoryNodes);
      } else if (const auto* r = answer ? answer->get_if<ua::ReadResponse>() : nullptr; !r || !r->results) {
        fault = answer ? fmt::format("answered {}", answer->response_header().service_result.name()) : "no whole answer";
      } else if (r->results->size() == 1) {
        continue;  // a keep-alive's
      } else if (r->results->size() != c.read_nodes) {
        fault = "results missing";
      }
      if (fault.empty()) ++whole;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    reading = false;
    if (keep_alive.joinable()) keep_alive.join();
    EXPECT_EQ(whole, count) << "then " << fault << ", the connection " << name_of(client.ended()) << " after "
                            << took.count() << " ms, " << client.received() << " bytes read";
    // Still in use: one more request is answered.
    const auto last_id = client.send(read_of(2));
    std::optional<ResponseMessage> last;
    while ((last = client.answer(10s, false)) && last->request_handle() != last_id) {
    }
    EXPECT_TRUE(last && last->get_if<ua::ReadResponse>())
        << (last ? fmt::format("a Read then answered {}", last->response_header().service_result.name())
                 : fmt::format("the connection {}", name_of(client.ended())));
    client.close_session();
    RecordProperty(fmt::format("{}_{}_read_ms", c.path == Path::Relay ? "relay" : "direct", count),
                   static_cast<int>(took.count()));
  }
}

// Reads pipelined and read at a reader's pace through a receive window of 4 KB, for well over the
// session's timeout and many times the server's wait for answers taken (its default): the relay
// must let the server see the reader take every slice, and the session stay in use while it does,
// as on the server's own port. At 1, 5 and 8 kB/s the server owes more than its bound on unsent
// answers (1 MiB), so that its wait runs: those readers read for 80 s, and by then must have had
// every answer their pace let them take, the connection still open (the rest would take minutes
// more); at 1 kB/s what the relay holds takes the reader longer than that wait to drain, so the
// server must learn of the reader's progress from what the relay tells it. At 1 kB/s two small
// answers are all taken and answered once more. Four Reads of 3,170 values (some 453 kB each,
// which a Read cannot page) at 1 kB/s on a session of 10 s (and of 5 s) are not taken whole for
// half an hour: the reader makes its receive buffer small once its session is open, as a peer
// may, so that its system takes a whole segment only once it has read the last and the next comes
// on the retransmission timer; it takes what comes for 150 s, while the server sees its progress
// in steps longer than the session's timeout, and the session stays in use all along. The rows
// run side by side.
TEST(RelayPassesSlowReadersProgress, AtOneFiveAndEightKilobytesASecond) {
  Sim sim("127.0.0.1");
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  struct Case {
    Path path;
    std::size_t pace;   // bytes a second
    std::size_t count;  // Reads pipelined
    std::size_t nodes;  // of each: some 143 bytes of answer a node
    double session_timeout_ms;
    std::chrono::seconds read_for;  // 0: every answer read, and one more request; else reading ends then
    bool late_window = false;       // the receive buffer made small once the session is open
  };
  // Reads of 151 kB, at 1 kB/s two of 38 kB, and on a session of 10 s or 5 s four of 453 kB.
  const Case cases[] = {
      {Path::Relay, 1000, 2, 265, 60000, 0s},
      {Path::Direct, 1000, 2, 265, 60000, 0s},
      {Path::Relay, 1000, 40, 1057, 60000, 80s},
      {Path::OtherFamily, 1000, 40, 1057, 60000, 80s},
      {Path::Direct, 1000, 40, 1057, 60000, 80s},
      {Path::Relay, 5000, 40, 1057, 60000, 80s},
      {Path::Direct, 5000, 40, 1057, 60000, 80s},
      {Path::Relay, 8000, 40, 1057, 60000, 80s},
      {Path::Direct, 8000, 40, 1057, 60000, 80s},
      {Path::Relay, 1000, 4, 3170, 10000, 150s, true},
      {Path::OtherFamily, 1000, 4, 3170, 10000, 150s, true},
      {Path::Direct, 1000, 4, 3170, 10000, 150s, true},
      {Path::Relay, 1000, 4, 3170, 5000, 150s, true},
  };
  constexpr std::size_t kCases = std::size(cases);
  std::vector<std::string> faults(kCases);
  std::vector<std::thread> readers;
  for (std::size_t k = 0; k < kCases; ++k) {
    readers.emplace_back([&, k] {
      const Case& c = cases[k];
      SlowClient client(fmt::format("127.0.0.{}", k + 2), host_of(c.path), port_of(sim, c.path), sim.url(), c.pace,
                        c.late_window ? 0 : 4096);
      if (auto e = client.open(); !e.empty()) return void(faults[k] = e);
      if (auto e = client.session(c.session_timeout_ms); !e.empty()) return void(faults[k] = e);
      if (c.late_window) client.shrink_window(4096);
      for (std::size_t i = 0; i < c.count; ++i) client.send(read_of(c.nodes));
      const bool all = c.read_for == 0s;
      const auto started = Clock::now();
      const std::size_t one = c.nodes * 143;
      const std::size_t in_time = c.pace * static_cast<std::size_t>(c.read_for.count());
      std::size_t due = 0;
      std::size_t whole = 0;
      std::uint64_t taken_due = 0;
      if (!all && in_time < one) {
        // Not one whole answer in the time: the reader takes what comes, and must have taken most
        // of what its pace lets it, the connection still open.
        client.ending(c.read_for);
        // A window made small on the open connection loses the reader the first retransmission
        // timer's wait, some tens of seconds.
        taken_due = c.late_window ? in_time / 2 : in_time * 2 / 3;
      } else {
        // What the pace lets it take in the time, less the answer it is in the middle of.
        due = all ? c.count : in_time / one - 1;
        for (; whole < c.count && (all || Clock::now() - started < c.read_for); ++whole) {
          const auto answer = client.answer(20s);
          const auto* r = answer ? answer->get_if<ua::ReadResponse>() : nullptr;
          if (!r || !r->results || r->results->size() != c.nodes) break;
        }
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      if (whole < due || client.ended() != Ending::Open || client.received() < taken_due) {
        faults[k] = fmt::format("{} of the {} answers due, the connection {} after {} ms, {} bytes read ({} due)",
                                whole, due, name_of(client.ended()), took.count(), client.received(), taken_due);
        return;
      }
      if (!all) return;
      // The session is still in use: one more request is answered.
      const auto last_id = client.send(read_of(2));
      std::optional<ResponseMessage> last;
      while ((last = client.answer(10s, false)) && last->request_handle() != last_id) {
      }
      if (!last || !last->get_if<ua::ReadResponse>() || last->response_header().service_result.is_bad()) {
        faults[k] = last ? fmt::format("every answer, then a Read answered {}", last->response_header().service_result.name())
                         : fmt::format("every answer, then the connection {}", name_of(client.ended()));
        return;
      }
      client.close_session();
    });
  }
  for (auto& t : readers) t.join();
  for (std::size_t k = 0; k < kCases; ++k) {
    EXPECT_EQ(faults[k], "") << fmt::format("{}, {} Reads of {} values read at {} kB/s, a session of {} s{}",
                                            name_of(cases[k].path), cases[k].count, cases[k].nodes,
                                            cases[k].pace / 1000.0, cases[k].session_timeout_ms / 1000,
                                            cases[k].late_window ? ", the window made small once open" : "");
  }
}

// ---- the server's close behind the answers ----

// A reader at 1 MB/s pipelines ten Reads of some 450 kB of answer each and CloseSecureChannel:
// the server answers them all and closes, long before the reader has taken them. The relay keeps
// writing while the client takes bytes, and closes its side in order after the last.
TEST(RelayedConnections, RelayKeepsAReaderBehindTheClose) {
  constexpr std::size_t kReads = 10;
  constexpr std::size_t kNodes = 3170;  // some 453 kB of answer
  Sim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  for (Path path : {Path::Relay, Path::Direct}) {
    SCOPED_TRACE(name_of(path));
    SlowClient client("127.0.0.2", "127.0.0.1", port_of(sim, path), sim.url(), 1000000);
    ASSERT_EQ(client.open(), "");
    ASSERT_EQ(client.session(60000), "");
    for (std::size_t i = 0; i < kReads; ++i) client.send(read_of(kNodes));
    client.send(ua::CloseSecureChannelRequest{});
    std::size_t whole = 0;
    const auto started = Clock::now();
    for (std::optional<ResponseMessage> answer; whole < kReads && (answer = client.answer(10s));) {
      const auto* r = answer->get_if<ua::ReadResponse>();
      if (!r || !r->results || r->results->size() != kNodes) break;
      ++whole;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(whole, kReads) << "then the connection " << name_of(client.ended()) << " after " << took.count()
                             << " ms";
    EXPECT_EQ(client.ending(10s), Ending::Closed);
  }
}

// ---- half-close ----

// Requests answered by tasks that take their time, pipelined and then CloseSecureChannel: the
// close ends the channel only once what was asked before it has been answered, and a peer that
// reads gets every answer and then the end in order. Rows: the way in, and how fast the peer
// reads (at full speed, or slowly through a small window, so that the answers wait for it).
TEST(TaskAnswersBehindACloseArrive, EveryAnswerThenTheEnd) {
  constexpr std::size_t kHistoryReads = 3;
  Sim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  struct Case {
    Path path;
    std::size_t pace;  // bytes a second
    int window;        // 0: the system's
  };
  const Case cases[] = {
      {Path::Relay, 1U << 30, 0},
      {Path::Direct, 1U << 30, 0},
      {Path::Relay, 2'000'000, 4096},
      {Path::Direct, 2'000'000, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, read at {} kB/s", name_of(c.path), c.pace / 1000));
    SlowClient client("127.0.0.2", "127.0.0.1", port_of(sim, c.path), sim.url(), c.pace, c.window);
    ASSERT_EQ(client.open(), "");
    ASSERT_EQ(client.session(60000), "");
    for (std::size_t i = 0; i < kHistoryReads; ++i) client.send(tank_history(kHistoryNodes));
    client.send(ua::CloseSecureChannelRequest{});
    std::size_t whole = 0;
    std::string fault;
    while (whole < kHistoryReads && fault.empty()) {
      fault = history_whole(client.answer(10s), kHistoryNodes);
      if (fault.empty()) ++whole;
    }
    EXPECT_EQ(whole, kHistoryReads) << "then " << fault << ", the connection " << name_of(client.ended());
    EXPECT_EQ(client.ending(10s), Ending::Closed);
  }
}

// A client sends its requests, half-closes, and reads: the server reads every request it was
// sent, answers each, and the client gets every answer and then the end. Through the public port
// and through the listener on the other loopback family (the forwarder in front of the relay),
// as on the server's own port.
TEST(RelayedConnections, HalfClosedClientGetsItsAnswers) {
  // Enough requests that the server has not read them all when the client's end comes.
  constexpr std::size_t kRequests = 300;
  Sim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  struct Case {
    const char* name;
    const char* to;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"through the public port", "127.0.0.1", sim.port()},
      {"through the listener on the other loopback family", "::1", sim.port()},
      {"on the server's own port", "127.0.0.1", sim.server_port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowClient client("127.0.0.2", c.to, c.port, sim.url(), 1U << 30);
    ASSERT_EQ(client.open(), "");
    for (std::size_t i = 0; i < kRequests; ++i) {
      ua::GetEndpointsRequest request;
      request.endpoint_url = ua::UAString(sim.url());
      client.send(std::move(request));
    }
    client.finish_sending();
    std::size_t answered = 0;
    for (std::optional<ResponseMessage> answer; (answer = client.answer(10s, false));) {
      if (answer->get_if<ua::GetEndpointsResponse>()) ++answered;
    }
    EXPECT_EQ(answered, kRequests) << "the connection " << name_of(client.ended());
    EXPECT_EQ(client.ending(10s), Ending::Closed);
  }
}

}  // namespace
}  // namespace readers_e2e_test

