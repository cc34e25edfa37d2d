#include "tarnwick/core/framed_reader.hpp"

#include <fmt/format.h>

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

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
}

std::expected<std::optional<TcpMessage>, ReadFailure> FramedReader::buffered() {
  if (start_ == end_) return std::optional<TcpMessage>();
  auto decoded = codec_.decode(std::span<const std::uint8_t>(buffer_.data() + start_, end_ - start_));
  if (!decoded) return std::unexpected(ReadFailure{ReadFailure::Codec, {}, decoded.error()});
  start_ += decoded->consumed;
  if (start_ == end_) start_ = end_ = 0;
  return std::move(decoded->message);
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
    if (!maybe_more_) {
      auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, as_tuple(asio::use_awaitable));
      // A cancelled wait unwinds the caller like any cancelled operation.
      if (ec == asio::error::operation_aborted) throw std::system_error(ec);
      if (ec) co_return std::unexpected(ReadFailure{ReadFailure::Io, ec, {}});
    }
    std::error_code ec;
    std::size_t room = buffer_.size() - end_;
    std::size_t n = socket_.read_some(asio::buffer(buffer_.data() + end_, room), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      maybe_more_ = false;
      continue;
    }
    if (ec == asio::error::eof) {
      ended_ = true;
      continue;  // whole messages still buffered come first
    }
    if (ec) co_return std::unexpected(ReadFailure{ReadFailure::Io, ec, {}});
    end_ += n;
    maybe_more_ = n == room;
  }
}

}  // namespace tarnwick_core
