/*
 * Remembers which client stands behind each connection that a forwarder opens to the server, keyed
 * by the connection's two ends. record() stores an entry and returns a Record that owns it; the
 * accepting side learns the client through client_of(). An entry released after it was asked for
 * disappears at once, while one released earlier lingers as gone, so that a late question is not
 * answered with the forwarder's own address. One mutex guards the map, the queue of gone entries
 * and the id counter.
 */
#include "tarnwick/server/forwarded_peers.hpp"

#include <utility>

namespace tarnwick_server {

namespace {

// Long past the time a server on the forwarder's thread takes to accept what is waiting; a
// record let go unasked is kept no longer, so that the records a flood of connections leaves
// behind stay a few seconds' worth.
constexpr auto kGoneKept = std::chrono::seconds(5);

// A dual-stack socket reports an IPv4 peer in IPv6-mapped form. Both spellings must give the same
// key, or a lookup from the other end would miss the entry.
asio::ip::tcp::endpoint plain(const asio::ip::tcp::endpoint& e) {
  const auto address = e.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), e.port()};
  }
  return e;
}

}  // namespace

// The source's owner_ is left empty by the move, so its own release() does nothing and the entry
// is let go once.
ForwardedPeers::Record::Record(Record&& other) noexcept
    : owner_(std::move(other.owner_)), connection_(other.connection_), id_(other.id_) {}

ForwardedPeers::Record& ForwardedPeers::Record::operator=(Record&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    connection_ = other.connection_;
    id_ = other.id_;
  }
  return *this;
}

void ForwardedPeers::Record::release() {
  if (!owner_) return;
  owner_->release(connection_, id_);
  owner_.reset();
}

ForwardedPeers::Connection ForwardedPeers::connection(const Endpoint& from, const Endpoint& to) {
  return {plain(from), plain(to)};
}

void ForwardedPeers::release(const Connection& connection, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  forget_gone(now);
  auto it = clients_.find(connection);
  // A later connection with both these ends has its own record.
  if (it == clients_.end() || it->second.id != id) return;
  if (it->second.asked) {
    clients_.erase(it);
    return;
  }
  it->second.gone = true;
  it->second.holding = {};
  gone_.emplace_back(now, std::pair(connection, id));
}

// Entries are queued in order of release, so the first one younger than five seconds ends the
// loop. No timer runs: the purge happens on the next record() or release(). The id is compared
// because the same two ends may have been recorded anew since.
void ForwardedPeers::forget_gone(Clock::time_point now) {
  while (!gone_.empty() && now - gone_.front().first >= kGoneKept) {
    const auto& [connection, id] = gone_.front().second;
    if (auto it = clients_.find(connection); it != clients_.end() && it->second.id == id && it->second.gone) {
      clients_.erase(it);
    }
    gone_.pop_front();
  }
}

ForwardedPeers::Record ForwardedPeers::record(const Endpoint& from, const Endpoint& to, const Endpoint& client,
                                              Holding holding) {
  std::lock_guard lock(mutex_);
  forget_gone(Clock::now());
  auto key = connection(from, to);
  const auto id = next_id_++;
  // A reused pair of ends replaces the older entry. The fresh id then makes a late release() by
  // the older Record a no-op.
  clients_.insert_or_assign(key, Forwarded{plain(client), std::move(holding), id});
  return Record(shared_from_this(), std::move(key), id);
}

// An unrecorded connection is taken as direct, and its own address is the client. nullopt means
// that the forwarder has already let the connection go.
std::optional<ForwardedPeers::Endpoint> ForwardedPeers::client_of(const Endpoint& from, const Endpoint& to) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(connection(from, to));
  if (it == clients_.end()) return plain(from);
  if (it->second.gone) {
    clients_.erase(it);
    return std::nullopt;
  }
  it->second.asked = true;
  return it->second.client;
}

ForwardedPeers::Holding ForwardedPeers::holding_of(const Endpoint& from, const Endpoint& to) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(connection(from, to));
  return it == clients_.end() ? Holding{} : it->second.holding;
}

}  // namespace tarnwick_server
