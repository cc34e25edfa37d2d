#include "tarnwick/client/tcp_connect.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/async/task.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/core/url.hpp"

namespace tarnwick_client {

namespace {

constexpr std::string_view kConnectTcpTarget = "tarnwick_client::transport::tcp";

std::string io_error_text(const std::error_code& ec) {
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", ec.value(), ec.category().name(), ec.message());
}

struct Resolved {
  std::error_code ec;
  std::vector<asio::ip::tcp::endpoint> addresses;
};

std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::expected<TcpTarget, Error> tcp_target_from_url(std::string_view endpoint_url) {
  auto url = tarnwick_core::parse_url(endpoint_url);
  if (!url || url->scheme != "opc.tcp" || !url->host || url->host->empty()) {
    return std::unexpected(
        Error::make(StatusCode::BadTcpEndpointUrlInvalid, "Failed to resolve URL to hostname and port"));
  }
  return TcpTarget{*url->host, url->port.value_or(tarnwick_core::kDefaultOpcUaPort)};
}

std::expected<std::string, Error> validate_endpoint_url(std::string_view endpoint_url) {
  if (!tarnwick_core::is_opc_tcp_url(endpoint_url)) {
    return std::unexpected(Error::make(StatusCode::BadInvalidArgument, fmt::format("Invalid OPC-UA URL: {}", endpoint_url)));
  }
  return std::string(endpoint_url);
}

asio::awaitable<std::expected<asio::ip::tcp::socket, Error>> connect_tcp(TcpTarget target, std::string endpoint_url) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::ip::tcp::endpoint> addresses;
  std::string host = bare_host(target.host);
  std::error_code parse_ec;
  auto literal = asio::ip::make_address(host, parse_ec);
  if (!parse_ec) {
    addresses.emplace_back(literal, target.port);
  } else {
    // The lookup runs as a task of its own that the connect only joins: a lookup
    // cannot be cancelled, and a connect that times out must not wait for it.
    auto lookup = lumvar::async::spawn_task(ex, [](std::string host, std::uint16_t port) -> asio::awaitable<Resolved> {
      asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
      auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::experimental::as_tuple(asio::use_awaitable));
      Resolved out{ec, {}};
      for (const auto& entry : results) out.addresses.push_back(entry.endpoint());
      co_return out;
    }(host, target.port));
    auto joined = co_await lookup.join();
    lookup.detach();
    std::error_code ec = joined ? joined->ec : std::make_error_code(std::errc::operation_canceled);
    if (joined) addresses = std::move(joined->addresses);
    // A name that does not resolve is told apart from a server that refuses the URL (which
    // answers BadTcpEndpointUrlInvalid): nothing reached a server, the name is what to check.
    if (ec) {
      auto text = fmt::format("The host name {} was not found ({})", host, io_error_text(ec));
      LUMVAR_DEBUG(kConnectTcpTarget, text);
      co_return std::unexpected(Error::make(StatusCode::BadNotFound, std::move(text)));
    }
  }
  if (addresses.empty()) {
    auto text = fmt::format("The host name {} was not found (it resolves to no address)", host);
    LUMVAR_DEBUG(kConnectTcpTarget, text);
    co_return std::unexpected(Error::make(StatusCode::BadNotFound, std::move(text)));
  }

  co_return co_await connect_any(std::move(addresses), std::move(endpoint_url));
}

asio::awaitable<std::expected<asio::ip::tcp::socket, Error>> connect_any(
    std::vector<asio::ip::tcp::endpoint> addresses, std::string endpoint_url) {
  auto ex = co_await asio::this_coro::executor;
  // "localhost" may resolve to ::1 first while the server listens on IPv4 only:
  // every address gets its turn before the connect fails.
  std::string last_failure = fmt::format("Invalid address {}, does not resolve to any socket", endpoint_url);
  // Refused by every address: nothing listens there, which is known at once and is no reason to
  // wait and try again.
  bool refused = !addresses.empty();
  for (const auto& address : addresses) {
    auto where = fmt::format("{}:{}", address.address().is_v6() ? fmt::format("[{}]", address.address().to_string())
                                                               : address.address().to_string(),
                             address.port());
    LUMVAR_DEBUG(kConnectTcpTarget, fmt::format("Connecting to {} with url {}", where, endpoint_url));
    asio::ip::tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(address, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      std::error_code opt_ec;
      socket.set_option(asio::ip::tcp::no_delay(true), opt_ec);
      co_return std::move(socket);
    }
    last_failure = fmt::format("Could not connect to host {}, {}", where, io_error_text(ec));
    LUMVAR_DEBUG(kConnectTcpTarget, last_failure);
    refused = refused && ec == asio::error::connection_refused;
  }
  co_return std::unexpected(Error::make(refused ? StatusCode::BadConnectionRejected : StatusCode::BadCommunicationError,
                                        std::move(last_failure)));
}

}  // namespace tarnwick_client
