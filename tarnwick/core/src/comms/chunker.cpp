#include "tarnwick/core/chunker.hpp"

#include <cstring>

#include <fmt/format.h>

#include "lumvar/log.hpp"

namespace tarnwick_core {

using tarnwick_types::BinaryReader;
using tarnwick_types::EncodingResult;
using tarnwick_types::fail;
using tarnwick_types::NodeId;

namespace {

constexpr std::string_view kTarget = "tarnwick_core::comms::chunker";


}  // namespace

EncodingResult<ChunkReader> ChunkReader::create(std::span<const MessageChunk> chunks, const DecodingOptions& options) {
  if (chunks.empty()) return fail(Error::make(StatusCode::BadUnexpectedError, "Stream contained no chunks"));
  auto info = chunk_info(chunks[0], options);
  if (!info) return fail(std::move(info.error()));
  const auto expected = chunks.size() == 1 ? MessageIsFinalType::Final : MessageIsFinalType::Intermediate;
  if (info->is_final != expected) return fail(Error::decoding("Last chunk not marked as final"));
  ChunkReader reader(chunks, options);
  reader.body_ = chunks[0].data().subspan(info->body_offset);
  return reader;
}

std::expected<std::size_t, StatusCode> ChunkReader::read(std::span<std::uint8_t> destination) {
  // Skips empty bodies: an empty intermediate chunk is not the end of the message.
  while (position_ >= body_.size()) {
    if (next_ >= chunks_.size()) return 0;
    const std::size_t index = next_++;
    ++opened_;
    auto info = chunk_info(chunks_[index], options_);
    if (!info) return std::unexpected(info.error().status);
    const auto expected = index + 1 == chunks_.size() ? MessageIsFinalType::Final : MessageIsFinalType::Intermediate;
    if (info->is_final != expected) return std::unexpected(StatusCode::BadDecodingError);
    body_ = chunks_[index].data().subspan(info->body_offset);
    position_ = 0;
  }
  const std::size_t n = std::min(destination.size(), body_.size() - position_);
  if (n) std::memcpy(destination.data(), body_.data() + position_, n);
  position_ += n;
  return n;
}

std::expected<void, StatusCode> ChunkReader::read_to_end(std::vector<std::uint8_t>& out) {
  std::size_t total = out.size() + (body_.size() - position_);
  for (std::size_t i = next_; i < chunks_.size(); ++i) total += chunks_[i].size();
  out.reserve(total);
  while (true) {
    if (position_ >= body_.size()) {
      // Opens the next chunk (or ends) through read's checks.
      std::uint8_t probe;
      auto n = read(std::span<std::uint8_t>(&probe, 1));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      out.push_back(probe);
    }
    out.insert(out.end(), body_.begin() + static_cast<std::ptrdiff_t>(position_), body_.end());
    position_ = body_.size();
  }
}

EncodingResult<void> Chunker::validate_chunks(const SecureChannel& channel, std::span<const MessageChunk> chunks) {
  if (chunks.empty()) return fail(Error::make(StatusCode::BadUnexpectedError, "Stream contained no chunks"));
  const DecodingOptions options = channel.decoding_options();
  auto first = chunk_info(chunks[0], options);
  if (!first) return fail(std::move(first.error()));
  LUMVAR_LOG(lumvar::log::Level::Trace, kTarget,
             fmt::format("Received chunk with sequence number {}", first->sequence_number));
  const std::uint32_t channel_id = channel.secure_channel_id();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto info = i == 0 ? first : chunk_info(chunks[i], options);
    if (!info) return fail(std::move(info.error()));
    if (channel_id != 0 && info->secure_channel_id != channel_id) {
      return fail(Error::make(StatusCode::BadSecureChannelIdInvalid,
                              fmt::format("Secure channel id {} does not match expected id {}",
                                          info->secure_channel_id, channel_id)));
    }
    if (i > 0 && info->request_id != first->request_id) {
      return fail(Error::make(
          StatusCode::BadSequenceNumberInvalid,
          fmt::format("Chunk sequence number of {} has a request id {} which is not the expected value of {}, idx {}",
                      info->sequence_number, info->request_id, first->request_id, i)));
    }
  }
  return {};
}

EncodingResult<void> Chunker::check_final_letters(std::span<const MessageChunk> chunks, const DecodingOptions& options) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto info = chunk_info(chunks[i], options);
    if (!info) return fail(std::move(info.error()));
    const auto expected = i + 1 == chunks.size() ? MessageIsFinalType::Final : MessageIsFinalType::Intermediate;
    if (info->is_final != expected) {
      return fail(Error::decoding("Last message in sequence is not marked as final"));
    }
  }
  return {};
}

}  // namespace tarnwick_core
