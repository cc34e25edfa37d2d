// Start and stop of the whole simulator.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/log.hpp"
#include "opc_engine/sim/sim.hpp"
#include "text_helpers.hpp"

namespace opc_engine::sim {

namespace {

// Brings the simulator up and takes it down again. sim_start resolves the host, binds the public
// listener, prepares the PKI folder, starts the server instance and then spawns the tasks that
// serve it, handing all of it to the caller in a SimRunning. The tasks share one SimContext, which
// is filled in before they are spawned. shutdown() stops things in order with bounded waits, while
// release() cancels without waiting; both rely on released_ so that the teardown runs once.
constexpr std::string_view kStartTarget = "opc_engine::sim";
// How long the stop waits for the aborted front relay's accept task to end.
constexpr auto kFrontEnds = std::chrono::seconds(1);
std::atomic<std::uint64_t> g_pki_seq{0};

using text_helpers::trim;

using asio::ip::tcp;

// Literal addresses are answered without a lookup, and brackets are stripped first, so "[::1]" is
// parsed as "::1". Names go to the resolver, with IPv4 results placed ahead of IPv6 because
// sim_start binds the first entry.
asio::awaitable<std::expected<std::vector<asio::ip::address>, SimError>> resolve_host(std::string_view host) {
  std::string_view bare = host;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  std::error_code ec;
  auto v4 = asio::ip::make_address_v4(std::string(bare), ec);
  if (!ec) co_return std::vector<asio::ip::address>{v4};
  auto v6 = asio::ip::make_address_v6(std::string(bare), ec);
  if (!ec) co_return std::vector<asio::ip::address>{v6};
  // asio resolves on a thread of its own, off the simulator's run time.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // Service "0" is a placeholder: the caller takes just the address from each endpoint and
  // supplies its own port.
  auto [rec, results] = co_await resolver.async_resolve(std::string(bare), "0", asio::experimental::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(SimError::io("resolving the host name", rec));
  std::vector<asio::ip::address> v4s, v6s;
  for (const auto& r : results) {
    const auto a = r.endpoint().address();
    auto& list = a.is_v4() ? v4s : v6s;
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  }
  v4s.insert(v4s.end(), v6s.begin(), v6s.end());
  co_return v4s;
}

// Each step runs only if the one before it succeeded, so the returned error is that of the first
// failure. The acceptor is closed on failure.
std::error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& where) {
  std::error_code ec;
  acceptor.open(where.protocol(), ec);
  // Must be set before bind. It keeps an IPv6 socket from also claiming IPv4 traffic on the port,
  // which leaves the IPv4 side free for a separate listener.
  if (!ec && where.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

std::optional<asio::ip::address> other_loopback(const asio::ip::address& a) {
  if (a.is_v4() && a.to_v4().to_bytes()[0] == 127) return asio::ip::address(asio::ip::address_v6::loopback());
  if (a.is_v6() && a.to_v6() == asio::ip::address_v6::loopback()) {
    return asio::ip::address(asio::ip::address_v4::loopback());
  }
  return std::nullopt;
}

}  // namespace

// Builds a name without creating anything. The process id separates processes, the counter
// separates calls within one process, and the nanosecond part helps when a process id is reused.
std::filesystem::path sim_pki_dir_name() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
  return tmp / fmt::format("opc-sim-pki-{}-{}-{}", ::getpid(), g_pki_seq.fetch_add(1), nanos);
}

void remove_tree_nofollow(const std::filesystem::path& dir) {
  // remove_all looks at each entry without following symbolic links: a link is removed, never
  // what it points to.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void remove_regular_files(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status judges the entry itself, so links and subfolders stay. The separate error
    // code lets the loop carry on after a file that cannot be removed.
    if (it->symlink_status(sec).type() == std::filesystem::file_type::regular) std::filesystem::remove(it->path(), sec);
  }
}

asio::awaitable<std::expected<SimRunning, SimError>> sim_start(SimOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const std::string host(trim(options.host));
  if (host.empty()) co_return std::unexpected(SimError::start("host is empty"));
  auto addresses = co_await resolve_host(host);
  if (!addresses) co_return std::unexpected(addresses.error());
  if (addresses->empty()) co_return std::unexpected(SimError::start(fmt::format("host {} does not resolve to an address", host)));

  // Bound before the PKI folder is made and the server started, so a port already in use fails
  // early with nothing to undo.
  tcp::acceptor listener(ex);
  if (auto ec = open_listener(listener, tcp::endpoint(addresses->front(), options.port))) {
    co_return std::unexpected(SimError::io("binding the listening socket", ec));
  }
  std::error_code ec;
  // With options.port 0 the system picks the port, so the URL, the context and the second listener
  // all use the port read back here.
  const auto bound = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(SimError::io("reading the bound address", ec));
  const std::uint16_t port = bound.port();
  const std::string url_host = url_host_of(host);
  const std::string url = fmt::format("opc.tcp://{}:{}/opc-lumvar", url_host, port);

  std::filesystem::path pki;
  bool temp_pki = false;
  if (options.pki_dir) {
    pki = *options.pki_dir;
    std::filesystem::create_directories(pki, ec);
    if (ec) co_return std::unexpected(SimError::io("creating the PKI directory", ec));
  } else {
    // A private folder of our own (0700), never one that someone placed at a guessable name.
    std::string tmpl = sim_pki_dir_name().string() + "-XXXXXX";
    // mkdtemp creates the folder and writes its final name over the X characters in tmpl, which is
    // why pki is taken from tmpl afterwards.
    if (!::mkdtemp(tmpl.data())) {
      co_return std::unexpected(SimError::io("creating the PKI directory", std::error_code(errno, std::generic_category())));
    }
    pki = tmpl;
    temp_pki = true;
  }

  auto faults = FaultCell::make(options.faults);
  auto alarms = SimAlarms::make(options.level_alarm_forced);
  auto context = std::make_shared<SimContext>();
  context->options = options;
  context->url_host = url_host;
  context->url = url;
  context->pki_dir = pki;
  context->alarms = alarms;
  context->faults = options.faults;
  context->port = port;
  context->listen_ip = bound.address();

  auto instance = co_await ServerInstance::start(context, Tuning::from(options.faults), faults);
  if (!instance) {
    // A folder supplied through options.pki_dir is left in place, even if it was created above.
    if (temp_pki) remove_tree_nofollow(pki);
    listener.close(ec);
    co_return std::unexpected(instance.error());
  }

  SimRunning running;
  running.url = url;
  running.pki_dir = pki;
  running.temp_pki = temp_pki;
  running.port = port;
  running.nodes = (*instance)->nodes();
  running.alarms = alarms;
  running.context = context;
  running.control = std::make_shared<SimControl>(url, faults, ex);
  running.control->put_instance(*instance);
  context->set_server_addr((*instance)->server_addr());
  // release() does its work only while this is false, so it is cleared before the first task is
  // spawned.
  running.released_ = false;
  running.front_task_ = lumvar::async::spawn_task(ex, sim_front_accept(std::move(listener), context, faults));
  running.fault_task_ = lumvar::async::spawn_task(ex, sim_fault_task(*instance, context, running.control));

  if (auto other = other_loopback(bound.address())) {
    tcp::acceptor second(ex);
    if (auto bec = open_listener(second, tcp::endpoint(*other, port))) {
      LUMVAR_DEBUG(kStartTarget, "simulator: no listener on the other loopback family", lumvar::log::field("error", bec.message()));
    } else {
      running.forwarder_tasks_.push_back(lumvar::async::spawn_task(
          ex, sim_loopback_forwarder(std::move(second), tcp::endpoint(bound.address(), port), context)));
    }
  }
  LUMVAR_INFO(kStartTarget, "simulator started", lumvar::log::field("url", url), lumvar::log::field("nodes", running.nodes),
              lumvar::log::field("pki", pki.string()));
  co_return std::move(running);
}

// Marks the source as released, so a later release() on it cannot stop the simulator that now
// belongs to the new object.
SimRunning::SimRunning(SimRunning&& other) noexcept
    : url(std::move(other.url)),
      pki_dir(std::move(other.pki_dir)),
      temp_pki(other.temp_pki),
      port(other.port),
      nodes(other.nodes),
      control(std::move(other.control)),
      alarms(std::move(other.alarms)),
      context(std::move(other.context)),
      front_task_(std::move(other.front_task_)),
      fault_task_(std::move(other.fault_task_)),
      forwarder_tasks_(std::move(other.forwarder_tasks_)),
      released_(std::exchange(other.released_, true)) {}

SimRunning& SimRunning::operator=(SimRunning&& other) noexcept {
  if (this == &other) return *this;
  // Tears down the simulator held so far while pki_dir and the tasks still refer to it. The
  // self-assignment check above keeps this from stopping the object's own simulator.
  release();
  url = std::move(other.url);
  pki_dir = std::move(other.pki_dir);
  temp_pki = other.temp_pki;
  port = other.port;
  nodes = other.nodes;
  control = std::move(other.control);
  alarms = std::move(other.alarms);
  context = std::move(other.context);
  front_task_ = std::move(other.front_task_);
  fault_task_ = std::move(other.fault_task_);
  forwarder_tasks_ = std::move(other.forwarder_tasks_);
  released_ = std::exchange(other.released_, true);
  return *this;
}

// Stops accepting first, then asks the supervisor to stop, and cancels it if it has not ended
// after 7 seconds. The two waits together last about 8 seconds at most. A second call after
// completion returns at once.
asio::awaitable<void> SimRunning::shutdown() {
  if (released_) co_return;
  front_task_.cancel();
  // The relay ends at once when aborted; the wait is bounded all the same, so that nothing a
  // connection does can hold the stop.
  co_await lumvar::async::with_timeout(front_task_.join(), kFrontEnds);
  if (control) control->send(ControlMsg{ControlMsg::Kind::Stop, 0});
  if (fault_task_.valid()) {
    auto ended = co_await lumvar::async::with_timeout(fault_task_.join(), std::chrono::seconds(7));
    if (!ended) {
      LUMVAR_WARN(kStartTarget, "simulator server did not stop in time; aborting it");
      fault_task_.cancel();
      if (control) control->stop_instance();
    } else if (!*ended) {
      LUMVAR_WARN(kStartTarget, "simulator supervisor task failed", lumvar::log::field("error", "cancelled"));
    }
  }
  for (auto& t : forwarder_tasks_) t.cancel();
  LUMVAR_INFO(kStartTarget, "simulator stopped", lumvar::log::field("url", url));
  release();
}

// Needs no coroutine, as it cancels without joining. The flag is set first so repeated calls do
// nothing, and the temporary folder goes last, after the instance has been told to stop.
void SimRunning::release() {
  if (released_) return;
  released_ = true;
  front_task_.cancel();
  if (control) control->stop_instance();
  fault_task_.cancel();
  for (auto& t : forwarder_tasks_) t.cancel();
  if (temp_pki) remove_tree_nofollow(pki_dir);
}

}  // namespace opc_engine::sim
