// Endpoint queries, the client's private folder and profile correction.
#include <stdlib.h>
#include <sys/stat.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "blocking.hpp"
#include "conn.hpp"
#include "tarnwick/client/tcp_connect.hpp"
#include "lumvar/async/task.hpp"
#include "lumvar/log.hpp"
#include "session.hpp"
#include "opc_engine/pki.hpp"
#include "tarnwick/crypto/certificate_store.hpp"

namespace opc_engine::detail {

namespace tt = tarnwick_types;
using namespace std::chrono_literals;

// Prepares what a connection needs before it opens and asks a server which endpoints it offers. An
// endpoint query starts in get_endpoints_task, which makes a private folder, has fetch_endpoints
// build a client and run one exchange against the clock, then turns the reply into a single answer
// in the shared state. Reading the client's certificate and key goes through run_blocking, so a
// slow PKI folder cannot hold up the calling thread. Expected failures travel back as values, with
// the text the user will see. The URL helpers at the end compare the address the user typed with
// those a server reports.
void clamp_setting(std::vector<std::string>& adjustments, std::string_view name, std::string_view unit,
                   std::uint32_t& value, std::uint32_t min, std::uint32_t max) {
  // std::clamp has undefined behaviour when the bounds are crossed, so a wrong pair of limits ends
  // the process here.
  if (min > max) {
    LUMVAR_ERROR("opc_engine::engine", fmt::format("min > max. min = {}, max = {}", min, max));
    std::abort();
  }
  auto old = value;
  value = std::clamp(value, min, max);
  // A value already in range leaves no message. A request timeout of 500 becomes 1000 and reads
  // "request timeout 500 ms is outside 1000 to 600000 ms; 1000 ms is used".
  if (value == old) return;
  std::string_view sep = unit.empty() ? "" : " ";
  adjustments.push_back(fmt::format("{} {}{}{} is outside {} to {}{}{}; {}{}{} is used", name, old, sep, unit, min,
                                    max, sep, unit, value, sep, unit));
}

// Changes the settings in place and returns one message for each number it had to change. The
// order matters: the checks that relate two settings run after the values they build on have been
// clamped.
std::vector<std::string> correct_profile(AdvancedSettings& a) {
  std::vector<std::string> out;
  clamp_setting(out, "session timeout", "ms", a.session_timeout_ms, 30000, 86400000);
  clamp_setting(out, "request timeout", "ms", a.request_timeout_ms, 1000, 600000);
  clamp_setting(out, "publishing interval", "ms", a.publishing_ms, 1, 3600000);
  clamp_setting(out, "keep-alive count", "", a.keep_alive_count, 1, 1000000);
  // The keep-alive count is at most 1000000 by now, so three times it fits the 32-bit field it is
  // cast back to. A keep-alive count of 10 with a lifetime count of 20 raises the lifetime to 30.
  auto min_lifetime = static_cast<std::uint64_t>(a.keep_alive_count) * 3;
  if (a.lifetime_count < min_lifetime) {
    out.push_back(fmt::format(
        "lifetime count {} is below 3 x the keep-alive count, the least the protocol allows; {} is used",
        a.lifetime_count, min_lifetime));
    a.lifetime_count = static_cast<std::uint32_t>(min_lifetime);
  }
  clamp_setting(out, "largest message", "bytes", a.max_message_size, 1048576, 268435456);
  clamp_setting(out, "secure channel lifetime", "ms", a.channel_lifetime_ms, 10000, 86400000);
  clamp_setting(out, "first reconnect pause", "ms", a.reconnect_initial_ms, 100, 60000);
  clamp_setting(out, "longest reconnect pause", "ms", a.reconnect_max_ms, 100, 600000);
  // Each pause can be in its own range and the pair still be crossed: 5000 ms first and 2000 ms
  // longest gives 5000 ms for both. The first pause is at most 60000, so the raised value stays
  // within the longest pause's range.
  if (a.reconnect_max_ms < a.reconnect_initial_ms) {
    out.push_back(fmt::format("the longest reconnect pause, {} ms, is below the first, {} ms; {} ms is used",
                              a.reconnect_max_ms, a.reconnect_initial_ms, a.reconnect_initial_ms));
    a.reconnect_max_ms = a.reconnect_initial_ms;
  }
  std::vector<std::string> locales;
  // Trims each locale and keeps the order; " en-US " becomes "en-US". Entries that are empty or
  // only white space are dropped without a message.
  for (auto& l : a.locale_ids) {
    auto b = l.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) continue;
    auto e = l.find_last_not_of(" \t\r\n\v\f");
    locales.push_back(l.substr(b, e - b + 1));
  }
  a.locale_ids = std::move(locales);
  return out;
}

// An empty path means no folder was made. The error_code form of remove_all reports a failed
// delete through `ec` instead of throwing out of the destructor; the result is ignored.
ClientFolder::~ClientFolder() {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The returned object owns the folder on disk: destroying it deletes everything inside, so it must
// outlive any client that uses the path.
std::expected<std::unique_ptr<ClientFolder>, StackError> create_client_folder() {
  static std::atomic<std::uint64_t> counter{0};
  auto n = counter.fetch_add(1);
  auto tmp = std::filesystem::temp_directory_path();
  // mkdtemp overwrites the six X characters in this buffer, so after it succeeds `pattern` holds
  // the real folder name.
  auto pattern = (tmp / fmt::format("opc-lumvar-stack-{}-{}-XXXXXX", ::getpid(), n)).string();
  // mkdtemp: a fresh folder only this user can enter, never one that already existed.
  if (!::mkdtemp(pattern.data())) {
    return std::unexpected(StackError::of(fmt::format("cannot create the client's working folder {}: {}", pattern,
                                                      std::strerror(errno)),
                                          status::BadConfigurationError));
  }
  // Ownership is taken before the subfolders are made, so a failure below also removes the
  // half-made folder.
  auto folder = std::make_unique<ClientFolder>();
  folder->path = pattern;
  std::error_code ec;
  std::filesystem::create_directories(folder->path / "trusted", ec);
  if (!ec) std::filesystem::create_directories(folder->path / "rejected", ec);
  if (ec) {
    return std::unexpected(StackError::of(
        fmt::format("cannot create the client's working folder {}: {}", folder->path.string(), ec.message()),
        status::BadConfigurationError));
  }
  return folder;
}

// The client's PKI folder is the private one passed in, while its own certificate and key are read
// from the lasting PKI root.
tarnwick_client::ClientConfig build_client_config(const EngineConfig& config, const std::filesystem::path& folder) {
  tarnwick_client::ClientConfig c;
  c.application_name = config.application_name;
  c.application_uri = config.application_uri;
  c.product_uri = "urn:opc-lumvar:workbench:opc-ua-client-01";
  c.pki_dir = folder;
  c.certificate_path = pki::own_certificate_file(config.pki_root);
  c.private_key_path = pki::own_key_path(config.pki_root);
  c.session_name = config.application_name;
  return c;
}

pki::PkiSettings pki_settings(const EngineConfig& config) {
  auto s = pki::default_pki_settings(config.pki_root);
  s.application_name = config.application_name;
  s.application_uri = config.application_uri;
  s.certificate_application_uri = config.application_uri;
  return s;
}

// Runs on the calling thread; start_engine uses it before the engine thread exists and takes the
// application URI from the summary.
std::expected<CertificateSummary, std::string> prepare_own_certificate(const EngineConfig& config) {
  auto own = pki::ensure_own_certificate(pki_settings(config));
  if (!own) return std::unexpected(own.error());
  return summarize_certificate(own->der);
}

// An empty result means success. The outer optional from run_blocking is empty when the time limit
// passed; the inner one carries the failure text of the work itself.
asio::awaitable<std::optional<std::string>> pki_file_work(std::function<std::optional<std::string>()> work,
                                                          std::string what) {
  auto done = co_await run_blocking<std::optional<std::string>>(std::move(work), kPkiFileWorkLimit);
  if (!done) co_return fmt::format("{}: the PKI folder did not answer within {} s", what, kPkiFileWorkLimit.count());
  co_return std::move(*done);
}

// For work nobody waits on: a failure goes to the shared error list without a connection, and
// success is silent. The arguments are held by value because the coroutine outlives the call that
// spawned it.
asio::awaitable<void> pki_file_task(std::shared_ptr<EngineShared> shared,
                                    std::function<std::optional<std::string>()> work, std::string what) {
  auto failure = co_await pki_file_work(std::move(work), std::move(what));
  if (failure) shared->push_error(std::nullopt, StackError::of(std::move(*failure)));
}

void store_renewed_certificate(EngineShared& shared, std::span<const std::uint8_t> der) {
  auto summary = pki::parse_certificate_summary(der);
  {
    std::unique_lock lock(shared.mutex);
    // Moving the summary out leaves the expected still holding a value, so the check after the
    // lock tells success from failure correctly.
    shared.own_certificate = summary ? std::optional<CertificateSummary>(std::move(*summary)) : std::nullopt;
    ++shared.revision;
  }
  if (!summary) {
    // The files were replaced all the same: without a summary no connection can name its own
    // certificate, and the user must learn why.
    shared.push_error(std::nullopt, StackError::of(fmt::format(
                                        "the own certificate was renewed but cannot be read: {}", summary.error())));
  }
  shared.notify();
}

// There are three outcomes to tell apart: no result within the limit, a list of configuration
// errors, or a client, which is moved out to the caller.
asio::awaitable<std::expected<tarnwick_client::Client, StackError>> make_client(tarnwick_client::ClientConfig config) {
  using Made = std::expected<tarnwick_client::Client, std::vector<std::string>>;
  // The client reads the own certificate and key as it is made: file work, kept off the engine
  // thread (built before the co_await, as g++ 12 needs).
  std::function<Made()> create = [config = std::move(config)]() mutable {
    // The configuration is moved away here, so this function can be called only once.
    return tarnwick_client::Client::create(std::move(config));
  };
  auto making = run_blocking<Made>(std::move(create), kPkiFileWorkLimit);
  auto client = co_await std::move(making);
  if (!client) {
    co_return std::unexpected(StackError::of(
        fmt::format("the own certificate and key were not read: the PKI folder did not answer within {} s",
                    kPkiFileWorkLimit.count()),
        status::BadConfigurationError));
  }
  if (!*client) {
    std::string joined;
    for (const auto& e : client->error()) joined += (joined.empty() ? "" : "; ") + e;
    co_return std::unexpected(StackError::of(fmt::format("invalid client configuration: {}", joined),
                                             status::BadConfigurationError));
  }
  co_return std::move(**client);
}

// `config` and `folder` are references held across suspensions: the caller must keep both alive
// until this coroutine ends, as get_endpoints_task does by awaiting it directly.
asio::awaitable<std::expected<std::vector<tt::EndpointDescription>, StackError>> fetch_endpoints(
    const EngineConfig& config, const ClientFolder& folder, std::string url) {
  using namespace asio::experimental::awaitable_operators;
  auto client = co_await make_client(build_client_config(config, folder.path));
  if (!client) co_return std::unexpected(client.error());
  auto checked = tarnwick_client::validate_endpoint_url(url);
  if (!checked) co_return std::unexpected(stack_error_of(checked.error()));
  // The query runs over a channel without security and with an anonymous identity, so it needs no
  // prior trust in the server's certificate, which the reply itself may deliver.
  tt::EndpointDescription none;
  none.endpoint_url = tt::UAString(url);
  none.security_policy_uri = tt::UAString(policy_uri(SecurityPolicyChoice::None));
  none.security_mode = tt::MessageSecurityMode::None;
  auto channel = std::make_shared<tarnwick_client::ClientChannel>(
      client->certificate_store(), tarnwick_client::SessionInfo{{}, none, tarnwick_client::identity::Anonymous{}},
      client->config().retry_settings(), true, std::make_shared<tarnwick_client::SharedNodeId>(),
      tarnwick_client::TransportSettings{}, 60000, tt::DecodingOptions{}, 15s);

  // The lambda captures this frame by reference, so its coroutine may only run while
  // fetch_endpoints is suspended on it below.
  auto exchange = [&]() -> asio::awaitable<std::expected<std::vector<tt::EndpointDescription>, StackError>> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto wait = 1s;
    std::unique_ptr<tarnwick_client::TcpTransport> transport;
    // There is no attempt count: the 15 s limit around the exchange ends the loop. If each attempt
    // fails at once, they start at about 0, 1, 3 and 7 s, after pauses of 1, 2 and 4 s.
    while (true) {
      auto t = co_await channel->connect(url);
      if (t) {
        transport = std::move(*t);
        break;
      }
      // A server that names the URL wrong answers every attempt the same way: its answer is the
      // failure, where retrying would only end in a time-out that hides it.
      // So does a refused connect or a host name that does not resolve: known at once.
      const auto code = t.error().status.bits();
      if (code == status::BadTcpEndpointUrlInvalid || code == status::BadConnectionRejected ||
          code == status::BadNotFound) {
        co_return std::unexpected(stack_error_of(t.error()));
      }
      pause.expires_after(wait);
      co_await pause.async_wait(asio::use_awaitable);
      wait = std::min<std::chrono::seconds>(wait * 2, 30s);
    }
    tt::GetEndpointsRequest request;
    request.request_header = channel->state()->new_request_header(15s);
    request.endpoint_url = tt::UAString(url);
    tarnwick_client::RequestMessage message(std::move(request));
    // The transport must run for the request to go out and the reply to come in, so both are
    // awaited together and the first to finish cancels the other. Index 0 means the transport
    // ended before a reply came.
    auto raced = co_await (transport->run() || channel->send(std::move(message), 15s));
    if (raced.index() == 0) {
      co_return std::unexpected(StackError::of(std::get<0>(raced).text(), std::get<0>(raced).bits()));
    }
    auto reply = std::get<1>(std::move(raced));
    if (!reply) co_return std::unexpected(stack_error_of(reply.error()));
    std::vector<tt::EndpointDescription> out;
    // A proper response without a list counts as success with no endpoints; only a different
    // response type is a failure.
    if (auto* r = reply->get_if<tt::GetEndpointsResponse>()) {
      if (r->endpoints) out = *r->endpoints;
    } else {
      co_return std::unexpected(StackError::of("GetEndpoints returned another response", status::BadUnknownResponse));
    }
    co_await channel->close_channel();
    // The race above ended the earlier run, so the transport is run again for the close. Its
    // outcome is ignored, because the endpoints are already in hand.
    co_await lumvar::async::with_timeout(transport->run(), 1s);
    co_return std::move(out);
  };
  // One limit covers connecting with its retries, the request and the close. Making the client
  // came before it and has a limit of its own. An empty outer result is the time-out; otherwise
  // the exchange's own result is passed on.
  auto result = co_await lumvar::async::with_timeout(exchange(), 15s);
  if (!result) {
    co_return std::unexpected(StackError::of("the server did not answer GetEndpoints in time", status::BadTimeout));
  }
  co_return std::move(*result);
}

// Stores one answer for `request` whether the query worked or not, under connection id 0 since it
// belongs to no connection. The thumbprint only helps to classify a failure.
asio::awaitable<void> get_endpoints_task(std::shared_ptr<EngineShared> shared, std::shared_ptr<EngineConfig> config,
                                         RequestId request, std::string url, std::string own_thumbprint) {
  std::expected<std::vector<tt::EndpointDescription>, StackError> endpoints;
  {
    // The folder lives only in this block: it is deleted once the fetch has ended and its client
    // is gone, before the answer is built.
    auto folder = create_client_folder();
    if (!folder) endpoints = std::unexpected(folder.error());
    else endpoints = co_await fetch_endpoints(*config, **folder, url);
  }
  if (!endpoints) {
    auto code = endpoints.error().status.value_or(status::BadUnexpectedError);
    FailureContext ctx;
    ctx.own_thumbprint = own_thumbprint;
    ctx.endpoint_url = url;
    shared->store_answer(request, ConnId{0},
                         answer::EndpointsFailed{classify_stack_failure(code, endpoints.error().message, ctx),
                                                 StatusCode{code}});
    co_return;
  }
  EndpointsAnswer a;
  a.url = url;
  for (const auto& e : *endpoints) {
    auto policy = policy_from_uri(e.security_policy_uri.view());
    auto mode = static_cast<int>(e.security_mode);
    if (!policy || mode < 1 || mode > 3) {
      LUMVAR_DEBUG("opc_engine::stack", "skipping an endpoint with a policy or mode this engine does not speak",
                   lumvar::log::field("uri", std::string(e.security_policy_uri.view())));
      continue;
    }
    EndpointOffer offer;
    offer.endpoint_url = std::string(e.endpoint_url.view());
    if (e.user_identity_tokens) {
      for (const auto& t : *e.user_identity_tokens) {
        auto p = policy_from_uri(t.security_policy_uri.view());
        // A token whose policy is not recognised is kept and marked 255, whereas an endpoint with
        // an unknown policy is skipped.
        offer.user_tokens.emplace_back(static_cast<std::uint8_t>(t.token_type),
                                       p ? static_cast<std::uint8_t>(*p) : std::uint8_t{255});
      }
    }
    // The protocol counts its usable modes from 1 and the engine's choice from 0, so mode 3
    // becomes choice 2. The range check above keeps the result within 0 to 2.
    offer.mode = static_cast<SecurityModeChoice>(mode - 1);
    offer.policy = *policy;
    offer.security_level = e.security_level;
    a.endpoints.push_back(std::move(offer));
  }
  // Records the first host that differs from the typed one: for a typed "localhost" and a server
  // that reports "plant", "plant" is stored. Endpoints skipped above count here too. The field is
  // left alone if the typed URL cannot be split or all hosts agree.
  auto typed = split_endpoint_url(url);
  if (typed) {
    for (const auto& e : *endpoints) {
      auto parts = split_endpoint_url(e.endpoint_url.view());
      if (parts && !hosts_equal(parts->host, typed->host)) {
        a.advertised_host = std::string(parts->host);
        break;
      }
    }
  }
  const tt::EndpointDescription* best = nullptr;
  for (const auto& e : *endpoints) {
    if (e.server_certificate.is_empty()) continue;
    // On equal levels the later endpoint wins: levels 1, 3, 3 pick the third. Endpoints without a
    // certificate do not compete, and the pointer stays valid because the list is not changed
    // afterwards.
    if (!best || e.security_level >= best->security_level) best = &e;
  }
  if (best) {
    auto s = summarize_certificate(best->server_certificate.view());
    // A certificate that cannot be summarized leaves the field unset; the endpoints are still
    // answered.
    if (s) a.certificate = std::move(*s);
  }
  // The server's names come from the first endpoint alone; with an empty list they keep their
  // defaults.
  if (!endpoints->empty()) {
    const auto& s = endpoints->front().server;
    a.application_uri = std::string(s.application_uri.view());
    a.product_uri = std::string(s.product_uri.view());
    a.application_name = std::string(s.application_name.text.view());
  }
  shared->store_answer(request, ConnId{0}, answer::Endpoints{std::move(a)});
}

// The parts are views into `url`, so its text must outlive them. After the scheme, "plant:4840/ua"
// gives host "plant", port "4840" and path "/ua" with its slash. A missing port or path is left
// empty; a missing "://" or host gives no result.
std::optional<UrlParts> split_endpoint_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = url.substr(0, sep);
  auto rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  p.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:4840"
  // gives host "::1" and port "4840". An unclosed bracket gives no result.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') p.port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      p.host = authority;
    } else {
      p.host = authority.substr(0, colon);
      p.port = authority.substr(colon + 1);
    }
  }
  if (p.host.empty()) return std::nullopt;
  return p;
}

// Compares text without regard to case first, then as IP addresses, so "::1" equals
// "0:0:0:0:0:0:0:1". No name is looked up: a host name and its address count as different.
bool hosts_equal(std::string_view a, std::string_view b) {
  if (a.size() == b.size() &&
      std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); })) {
    return true;
  }
  std::error_code e1, e2;
  auto x = asio::ip::make_address(std::string(a), e1);
  auto y = asio::ip::make_address(std::string(b), e2);
  // A failed parse yields a default address, so without both error checks two different host names
  // would compare equal.
  return !e1 && !e2 && x == y;
}

// Ranks how well an endpoint fits the typed URL: 0 for no fit, 1 for the path alone, 2 for path
// and port, 3 for the host as well. A different port gives 1 even when the hosts agree. The scheme
// is not compared.
int endpoint_url_match(const UrlParts& typed, std::string_view endpoint_url) {
  auto p = split_endpoint_url(endpoint_url);
  if (!p) return 0;
  // Path and port are compared as text: an empty path differs from "/", and a URL without a port
  // differs from one that spells it out.
  if (p->path != typed.path) return 0;
  if (p->port != typed.port) return 1;
  if (!hosts_equal(p->host, typed.host)) return 2;
  return 3;
}

}  // namespace opc_engine::detail
