#include "tarnwick/server/forwarded_peers.hpp"

#include <utility>

namespace tarnwick_server {

ForwardedPeers::Record::Record(Record&& other) noexcept
    : owner_(std::move(other.owner_)), from_(other.from_) {}

ForwardedPeers::Record& ForwardedPeers::Record::operator=(Record&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    from_ = other.from_;
  }
  return *this;
}

void ForwardedPeers::Record::release() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex_);
    owner_->clients_.erase(from_);
  }
  owner_.reset();
}

ForwardedPeers::Record ForwardedPeers::record(const asio::ip::tcp::endpoint& from,
                                              const asio::ip::tcp::endpoint& client, Holding holding) {
  std::lock_guard lock(mutex_);
  clients_.insert_or_assign(from, Forwarded{client, std::move(holding)});
  return Record(shared_from_this(), from);
}

asio::ip::tcp::endpoint ForwardedPeers::client_of(const asio::ip::tcp::endpoint& from) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(from);
  return it == clients_.end() ? from : it->second.client;
}

ForwardedPeers::Holding ForwardedPeers::holding_of(const asio::ip::tcp::endpoint& from) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(from);
  return it == clients_.end() ? Holding{} : it->second.holding;
}

}  // namespace tarnwick_server
