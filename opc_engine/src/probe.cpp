// Before the session's own connect: does the server's address answer a TCP
// connect at all within the request timeout? Only a missed deadline counts;
// refusals and resolver errors are left to the session, which reports them
// with the stack's own status.
#include <charconv>
#include <cmath>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "session.hpp"
#include "session_stream.hpp"

namespace opc_engine::detail {

namespace {

constexpr std::uint16_t kDefaultPort = 4840;

// Completion itself is the answer, so nothing is returned: a failed lookup, a refusal by each
// address and a successful connect all end it the same way. Errors arrive as tuple values instead
// of exceptions.
asio::awaitable<void> try_connect(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto use = asio::experimental::as_tuple(asio::use_awaitable);
  asio::ip::tcp::resolver resolver(ex);
  auto [rerr, results] = co_await resolver.async_resolve(host, std::to_string(port), use);
  if (rerr) co_return;
  for (const auto& entry : results) {
    asio::ip::tcp::socket socket(ex);
    auto [cerr] = co_await socket.async_connect(entry.endpoint(), use);
    if (!cerr) {
      std::error_code ignored;
      socket.close(ignored);
      co_return;
    }
  }
}

}  // namespace

// One leading plus is skipped because from_chars does not accept it: "+4841" gives 4841. Missing,
// empty, negative or otherwise unreadable text, or a number above 65535, falls back to 4840.
std::uint16_t probe_port(std::optional<std::string_view> text) {
  if (!text) return kDefaultPort;
  auto t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  // The end must be reached too: for "48x" from_chars stops after 48 without an error.
  if (ec != std::errc{} || end != t.data() + t.size() || t.empty()) return kDefaultPort;
  return port;
}

asio::awaitable<std::optional<StackError>> probe_server(std::string_view url, std::chrono::milliseconds timeout) {
  auto parts = split_endpoint_url(url);
  if (!parts) co_return std::nullopt;
  std::string host(parts->host);
  auto port = probe_port(parts->port);
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(timeout);
  using namespace asio::experimental::awaitable_operators;
  // The first side to finish cancels the other; index 0 means that try_connect came first,
  // whatever its outcome. The timer's tuple form keeps its cancelled wait from throwing.
  auto raced = co_await (try_connect(host, port) ||
                         deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (raced.index() == 0) co_return std::nullopt;
  // Rounded up, so 1500 ms reads as 2 s and 200 ms as 1 s instead of 0.
  auto seconds = static_cast<long long>(std::ceil(static_cast<double>(timeout.count()) / 1000.0));
  co_return StackError::of(fmt::format("{}:{} did not answer within {} s", host, port, seconds), status::BadTimeout);
}

}  // namespace opc_engine::detail
