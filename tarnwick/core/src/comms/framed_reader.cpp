#include "tarnwick/core/framed_reader.hpp"

#include <fmt/format.h>

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "drained_receive.hpp"

namespace tarnwick_core {

std::string ReadFailure::text() const {
  switch (kind) {
    case EndOfStream:
      return "end of stream";
    case Io:
      return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", io.value(), io.category().name(), io.message());
    case Codec:
      return tarnwick_types::status_code_into_io_error(codec);
  }
  return {};
}

FramedReader::FramedReader(asio::ip::tcp::socket socket, TcpCodec codec, std::size_t initial_capacity)
    : socket_(std::move(socket)), codec_(std::move(codec)), buffer_(initial_capacity) {
  std::error_code ec;
  socket_.non_blocking(true, ec);
  detail::enable_queue_hint(socket_);
}

namespace {

std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::optional<TcpMessage> FramedReader::oversized_error() {
  // An Error message over the size the codec accepts still carries the
  // server's status code: keep it, with as much of the reason as fits.
  const std::uint8_t* p = buffer_.data() + start_;
  std::size_t have = end_ - start_;
  if (have < 8 || std::memcmp(p, "ERR", 3) != 0) return std::nullopt;
  std::uint32_t size = load_le32(p + 4);
  if (size <= tarnwick_core::kMaxConnectionMessageSize || size < 16) return std::nullopt;
  std::size_t fits = std::min<std::size_t>(tarnwick_core::kMaxConnectionMessageSize, buffer_.size());
  if (have < fits && !ended_) return std::nullopt;  // more of it may come
  if (have < 16) return std::nullopt;
  auto status = tarnwick_types::StatusCode(load_le32(p + 8));
  auto length = static_cast<std::int32_t>(load_le32(p + 12));
  tarnwick_types::UAString reason;
  if (length >= 0) {
    std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(length), std::min(have, fits) - 16);
    reason = tarnwick_types::UAString(std::string(reinterpret_cast<const char*>(p + 16), take));
  }
  // The rest of it is never read: an Error message ends the connection.
  start_ = end_ = 0;
  ended_ = true;
  return TcpMessage(tarnwick_core::ErrorMessage::make(status, std::move(reason)));
}

std::expected<std::optional<TcpMessage>, ReadFailure> FramedReader::buffered() {
  if (start_ == end_) return std::optional<TcpMessage>();
  if (auto error = oversized_error()) return error;
  auto decoded = codec_.decode(std::span<const std::uint8_t>(buffer_.data() + start_, end_ - start_));
  if (!decoded) {
    // Wait for the rest of an oversized Error message rather than refuse it.
    if (end_ - start_ >= 8 && std::memcmp(buffer_.data() + start_, "ERR", 3) == 0 && !ended_ &&
        load_le32(buffer_.data() + start_ + 4) > tarnwick_core::kMaxConnectionMessageSize) {
      return std::optional<TcpMessage>();
    }
    return std::unexpected(ReadFailure{ReadFailure::Codec, {}, decoded.error()});
  }
  // An unfinished message keeps the time of its first bytes, however many
  // receives add to it: a peer that trickles a message is timed from its start.
  if (!decoded->message) return std::optional<TcpMessage>();
  start_ += decoded->consumed;
  last_started_ = partial_since_.value_or(last_receive_);
  if (start_ == end_) {
    start_ = end_ = 0;
    partial_since_.reset();
  } else {
    partial_since_ = last_receive_;  // the next message's first bytes came with the last receive
  }
  return std::move(decoded->message);
}

bool FramedReader::try_at_once() {
  const bool wanted = reply_expected_ || more_queued_;
  reply_expected_ = more_queued_ = false;
  if (!wanted) return false;
  if (at_once_run_ >= kAtOnceRun) {
    at_once_run_ = 0;
    return false;
  }
  if (at_once_credit_ == 0 && ++at_once_probe_ % kAtOnceProbe != 0) return false;
  return true;
}

asio::awaitable<std::expected<TcpMessage, ReadFailure>> FramedReader::next() {
  using asio::experimental::as_tuple;
  while (true) {
    auto ready = buffered();
    if (!ready) co_return std::unexpected(ready.error());
    if (*ready) co_return std::move(**ready);
    if (ended_) co_return std::unexpected(ReadFailure{ReadFailure::EndOfStream, {}, {}});

    // Room at the end: move a partial message to the front, or grow for one
    // larger than the buffer (the codec has already refused oversized ones).
    if (end_ == buffer_.size()) {
      if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else {
        buffer_.resize(buffer_.size() * 2);
      }
    }
    // One receive per wait: after a receive that left the socket empty (it
    // did not fill the room) the next one waits for readiness without trying
    // first and without touching the registration, and a receive that filled
    // the room is tried again at once.
    std::size_t room = buffer_.size() - end_;
    std::error_code ec;
    std::size_t n = 0;
    bool taken = false;
    if (try_at_once()) {
      const auto got = detail::receive_now(socket_.native_handle(), buffer_.data() + end_, room);
      if (got.would_block) {
        if (at_once_credit_ > 0) --at_once_credit_;
        at_once_run_ = 0;
      } else {
        ec = got.ec;
        n = got.bytes;
        taken = true;
        at_once_credit_ = kAtOnceCredit;
        ++at_once_run_;
        more_queued_ = !got.drained;
      }
    }
    if (!taken) {
      auto [waited_ec, waited_n] = co_await detail::async_receive_drained(
          socket_, asio::buffer(buffer_.data() + end_, room), as_tuple(asio::use_awaitable));
      ec = waited_ec;
      n = waited_n;
      // A request written before this wait began has had its chance.
      reply_expected_ = false;
      at_once_run_ = 0;
    }
    if (n > 0) {
      last_receive_ = std::chrono::steady_clock::now();
      if (!partial_since_) partial_since_ = last_receive_;
    }
    end_ += n;
    // A cancelled read is an Io failure of operation_aborted, not an exception: cancelling is how
    // a connection's reading ends every time. Bytes it received stay buffered.
    if (ec == asio::error::operation_aborted) co_return std::unexpected(ReadFailure{ReadFailure::Io, ec, {}});
    if (ec == asio::error::eof) {
      ended_ = true;
      continue;  // whole messages still buffered come first
    }
    if (ec) co_return std::unexpected(ReadFailure{ReadFailure::Io, ec, {}});
  }
}

}  // namespace tarnwick_core
