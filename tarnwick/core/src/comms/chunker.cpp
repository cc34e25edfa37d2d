/*
 * Turns the chunks of one message into a request or response. Each decode entry point goes through
 * decode_message, which checks the chunk type letters, sets up a ChunkReader over the bodies,
 * reads the type id and gives the rest to the request or response decoder. ChunkReader moves
 * forward only; its segment interface and its read calls share one position, so bytes taken
 * through one are not seen again through the other. validate_chunks is a separate step that
 * compares channel and request ids; decoding does not call it. Overloads taking ChunkInfo spare
 * decoding the chunk headers again.
 */
#include "tarnwick/core/chunker.hpp"

#include <cstring>

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "tarnwick/core/request_message.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/types/generated/node_ids.hpp"

namespace tarnwick_core {

using tarnwick_types::BinaryReader;
using tarnwick_types::EncodingResult;
using tarnwick_types::fail;
using tarnwick_types::NodeId;

namespace {

constexpr std::string_view kChunkerTarget = "tarnwick_core::comms::chunker";

// Decodes straight from the chunk bodies: no buffer ever holds the whole message.
// `infos` holds the chunks' decoded headers, or is empty when they are to be decoded here.
// `release`, when not empty, is `chunks` itself: the reader lets their bytes go as it passes them.
template <class Decode>
auto decode_message(std::span<const MessageChunk> chunks, std::span<const ChunkInfo> infos,
                    const SecureChannel& channel, Decode&& decode, std::span<MessageChunk> release = {},
                    bool return_pages = false)
    -> decltype(decode(std::declval<BinaryReader&>(), tarnwick_types::ObjectId{}, std::declval<const EncodingContext&>())) {
  // Tested before anything else because the final letter check passes an empty list.
  if (chunks.empty()) return fail(Error::make(StatusCode::BadUnexpectedError, "Stream contained no chunks"));
  // One read lock for the options and the decode.
  auto ctx = channel.encoding_context()->read();
  const DecodingOptions& options = ctx->options();
  // Looks at the whole list up front, so a wrong letter on the last chunk fails before any body is
  // decoded or let go. ChunkReader alone would notice it only on reaching that chunk.
  auto letters = infos.empty() ? Chunker::check_final_letters(chunks, options) : Chunker::check_final_letters(infos);
  if (!letters) return fail(std::move(letters.error()));
  // Without infos, the header of a chunk after the first is decoded up to three times: by the
  // letter check, here for the byte count, and again when the chunk is opened.
  auto reader = infos.empty() ? ChunkReader::create(chunks, options) : ChunkReader::create(chunks, infos, options);
  if (!reader) return fail(std::move(reader.error()));
  // Must come before the first read, since chunks are let go while later ones are opened.
  if (!release.empty()) reader->release_passed(release, return_pages);

  BinaryReader r = reader->binary_reader();
  auto type_id = NodeId::decode_binary(r, *ctx);
  if (!type_id) return fail(std::move(type_id.error()));
  auto object_id = Chunker::check_message_id(*type_id);
  if (!object_id) return fail(std::move(object_id.error()));
  auto message = decode(r, *object_id, *ctx);
  // The failure is only logged here; the caller still gets it as the result.
  if (!message) {
    LUMVAR_LOG(lumvar::log::Level::Debug, kChunkerTarget,
               fmt::format("Cannot decode message {}, err = {}", tarnwick_types::object_id_name(*object_id),
                           message.error().debug_text()));
  }
  return message;
}

}  // namespace

// Opens chunk 0 at once and checks its letter: a lone chunk must be 'F', the first of several must
// be 'C'. Letters of later chunks are checked by open_next. body_ is a view into the chunk's
// bytes, not a copy.
EncodingResult<ChunkReader> ChunkReader::create(std::span<const MessageChunk> chunks, const DecodingOptions& options) {
  if (chunks.empty()) return fail(Error::make(StatusCode::BadUnexpectedError, "Stream contained no chunks"));
  auto info = chunk_info(chunks[0], options);
  if (!info) return fail(std::move(info.error()));
  const auto expected = chunks.size() == 1 ? MessageIsFinalType::Final : MessageIsFinalType::Intermediate;
  if (info->is_final != expected) return fail(Error::decoding("Last chunk not marked as final"));
  ChunkReader reader(chunks, options);
  reader.body_ = chunks[0].data().subspan(info->body_offset);
  // after_ is the number of body bytes in chunks not yet opened. With bodies of 100, 80 and 20
  // bytes it starts at 100 and falls to 20, then 0. A chunk whose header cannot be decoded counts
  // with its full size; open_next must subtract the same amount.
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    auto later = chunk_info(chunks[i], options);
    reader.after_ += later ? chunks[i].size() - later->body_offset : chunks[i].size();
  }
  return reader;
}

// infos[i] must describe chunks[i]. Only the counts are compared; each body_offset is then used as
// it is, for the subtraction and for the start of the body.
EncodingResult<ChunkReader> ChunkReader::create(std::span<const MessageChunk> chunks, std::span<const ChunkInfo> infos,
                                                const DecodingOptions& options) {
  if (chunks.empty()) return fail(Error::make(StatusCode::BadUnexpectedError, "Stream contained no chunks"));
  if (infos.size() != chunks.size()) {
    return fail(Error::make(StatusCode::BadInternalError, "Chunk headers do not match the chunks"));
  }
  const auto expected = chunks.size() == 1 ? MessageIsFinalType::Final : MessageIsFinalType::Intermediate;
  if (infos[0].is_final != expected) return fail(Error::decoding("Last chunk not marked as final"));
  ChunkReader reader(chunks, options);
  reader.infos_ = infos;
  reader.body_ = chunks[0].data().subspan(infos[0].body_offset);
  for (std::size_t i = 1; i < chunks.size(); ++i) reader.after_ += chunks[i].size() - infos[i].body_offset;
  return reader;
}

// Moves on to the next chunk and returns its body, which may be empty. The caller must make sure
// that next_ is below the number of chunks, and must store body_ and position_ itself. next_ and
// after_ change even when the chunk is refused, so a call after a failure goes on to the chunk
// behind it.
std::expected<std::span<const std::uint8_t>, StatusCode> ChunkReader::open_next() {
  const std::size_t index = next_++;
  ++opened_;
  // The chunk just left is kept: opening chunk 3 lets go of chunk 1, while chunk 2 still holds its
  // bytes. The last two chunks are therefore never let go here. An empty release_ turns this off.
  if (index >= 2 && index - 2 < release_.size()) release_[index - 2].let_go(return_pages_);
  if (!infos_.empty()) {
    const ChunkInfo& info = infos_[index];
    after_ -= chunks_[index].size() - info.body_offset;
    const auto expected = index + 1 == chunks_.size() ? MessageIsFinalType::Final : MessageIsFinalType::Intermediate;
    // Checked here as well because a ChunkReader can be created without check_final_letters having
    // run.
    if (info.is_final != expected) return std::unexpected(StatusCode::BadDecodingError);
    return chunks_[index].data().subspan(info.body_offset);
  }
  auto info = chunk_info(chunks_[index], options_);
  // Mirrors the count made in create, including the full size for a header that cannot be decoded,
  // and runs before the error returns so that after_ stays in step with next_.
  after_ -= info ? chunks_[index].size() - info->body_offset : chunks_[index].size();
  if (!info) return std::unexpected(info.error().status);
  const auto expected = index + 1 == chunks_.size() ? MessageIsFinalType::Final : MessageIsFinalType::Intermediate;
  if (info->is_final != expected) return std::unexpected(StatusCode::BadDecodingError);
  return chunks_[index].data().subspan(info->body_offset);
}

// Hands out the unread rest of the current body as the first segment and marks it as read, so read
// does not deliver it a second time. The segments after it come from next_segment.
BinaryReader ChunkReader::binary_reader() {
  auto first = body_.subspan(position_);
  position_ = body_.size();
  return BinaryReader(first, *this);
}

// An empty span means the end of the data. Bodies of 10, 0 and 5 bytes, with the first already
// handed out, give a segment of 5 and then the empty one.
EncodingResult<std::span<const std::uint8_t>> ChunkReader::next_segment() {
  // Empty bodies are passed over: only the end of the last one ends the data.
  while (next_ < chunks_.size()) {
    auto body = open_next();
    if (!body) {
      // Whatever status open_next gave, the result carries BadDecodingError; the original survives
      // only in the I/O text.
      return fail(Error::with_kind(StatusCode::BadDecodingError, tarnwick_types::status_code_into_io_error(body.error()),
                                   tarnwick_types::ErrorContextKind::Io));
    }
    body_ = *body;
    // The whole body goes to the caller, so it counts as read for read and read_to_end.
    position_ = body_.size();
    if (!body->empty()) return *body;
  }
  return std::span<const std::uint8_t>();
}

// Copies from one chunk at most, so a result shorter than the destination is not the end: with 10
// bytes left in a body, a 4-byte destination gets 4, 4 and then 2. Zero means the end, or an empty
// destination.
std::expected<std::size_t, StatusCode> ChunkReader::read(std::span<std::uint8_t> destination) {
  // Skips empty bodies: an empty intermediate chunk is not the end of the message.
  while (position_ >= body_.size()) {
    if (next_ >= chunks_.size()) return 0;
    auto body = open_next();
    if (!body) return std::unexpected(body.error());
    body_ = *body;
    position_ = 0;
  }
  const std::size_t n = std::min(destination.size(), body_.size() - position_);
  // The test keeps a possibly null pointer of an empty destination away from memcpy, which does
  // not allow one even for zero bytes.
  if (n) std::memcpy(destination.data(), body_.data() + position_, n);
  position_ += n;
  return n;
}

// Appends to what `out` already holds. On failure the bytes added so far stay in it.
std::expected<void, StatusCode> ChunkReader::read_to_end(std::vector<std::uint8_t>& out) {
  std::size_t total = out.size() + (body_.size() - position_);
  // Counts unopened chunks with their headers, so the reservation is somewhat too large but needs
  // no header decoding.
  for (std::size_t i = next_; i < chunks_.size(); ++i) total += chunks_[i].size();
  out.reserve(total);
  while (true) {
    if (position_ >= body_.size()) {
      // Opens the next chunk (or ends) through read's checks.
      std::uint8_t probe;
      auto n = read(std::span<std::uint8_t>(&probe, 1));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      // The probe took a real byte of the new body, so it has to be kept; the insert below adds
      // the rest, which is nothing for a one-byte body.
      out.push_back(probe);
    }
    out.insert(out.end(), body_.begin() + static_cast<std::ptrdiff_t>(position_), body_.end());
    position_ = body_.size();
  }
}

// Checks that the chunks belong to this channel and to one request. Sequence numbers are not
// compared here: they only appear in the texts, although a differing request id is reported as
// BadSequenceNumberInvalid.
EncodingResult<void> Chunker::validate_chunks(const SecureChannel& channel, std::span<const MessageChunk> chunks) {
  if (chunks.empty()) return fail(Error::make(StatusCode::BadUnexpectedError, "Stream contained no chunks"));
  const DecodingOptions options = channel.decoding_options();
  auto first = chunk_info(chunks[0], options);
  if (!first) return fail(std::move(first.error()));
  LUMVAR_LOG(lumvar::log::Level::Trace, kChunkerTarget,
             fmt::format("Received chunk with sequence number {}", first->sequence_number));
  const std::uint32_t channel_id = channel.secure_channel_id();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto info = i == 0 ? first : chunk_info(chunks[i], options);
    if (!info) return fail(std::move(info.error()));
    // While the channel's own id is 0, chunks with any channel id pass.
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

// The same checks, in the same order and with the same errors, over headers already decoded. Keep
// the two in step.
EncodingResult<void> Chunker::validate_chunks(const SecureChannel& channel, std::span<const ChunkInfo> infos) {
  if (infos.empty()) return fail(Error::make(StatusCode::BadUnexpectedError, "Stream contained no chunks"));
  const ChunkInfo& first = infos[0];
  LUMVAR_LOG(lumvar::log::Level::Trace, kChunkerTarget,
             fmt::format("Received chunk with sequence number {}", first.sequence_number));
  const std::uint32_t channel_id = channel.secure_channel_id();
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const ChunkInfo& info = infos[i];
    if (channel_id != 0 && info.secure_channel_id != channel_id) {
      return fail(Error::make(StatusCode::BadSecureChannelIdInvalid,
                              fmt::format("Secure channel id {} does not match expected id {}",
                                          info.secure_channel_id, channel_id)));
    }
    if (i > 0 && info.request_id != first.request_id) {
      return fail(Error::make(
          StatusCode::BadSequenceNumberInvalid,
          fmt::format("Chunk sequence number of {} has a request id {} which is not the expected value of {}, idx {}",
                      info.sequence_number, info.request_id, first.request_id, i)));
    }
  }
  return {};
}

// Three chunks must read 'C', 'C', 'F'. An 'A' fails in any place, so an abort chunk has to be
// dealt with before decoding. An empty list passes.
EncodingResult<void> Chunker::check_final_letters(std::span<const ChunkInfo> infos) {
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const auto expected = i + 1 == infos.size() ? MessageIsFinalType::Final : MessageIsFinalType::Intermediate;
    if (infos[i].is_final != expected) {
      return fail(Error::decoding("Last message in sequence is not marked as final"));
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

namespace {
// The ids of the messages the stack decodes, known without searching the
// table of every object id.
bool is_message_id(std::uint32_t id) {
  // The cases come from the request and response message lists. An id present twice would be a
  // duplicate case label and would not compile.
  switch (id) {
#define TARNWICK_CASE(V, T, I, S) case I:
    TARNWICK_REQUEST_MESSAGES(TARNWICK_CASE)
    TARNWICK_RESPONSE_MESSAGES(TARNWICK_CASE)
#undef TARNWICK_CASE
    return true;
    default:
      return false;
  }
}
}  // namespace

// Tries the short switch first and searches the full table only for other ids. An object id that
// is not a message still passes; the request or response decoder is then given it.
EncodingResult<tarnwick_types::ObjectId> Chunker::check_message_id(const NodeId& type_id) {
  auto id = type_id.as_ns0_numeric();
  if (id && is_message_id(*id)) return static_cast<tarnwick_types::ObjectId>(*id);
  auto object_id = id ? tarnwick_types::object_id_from_u32(*id) : std::nullopt;
  if (!object_id) {
    return fail(Error::decoding(fmt::format("The message id {} is not an object id", type_id.fmt_text())));
  }
  return *object_id;
}

namespace {
// The decode step handed to decode_message. The type id has been read by then, so `r` stands at
// the first byte after it.
EncodingResult<ResponseMessage> response_of(BinaryReader& r, tarnwick_types::ObjectId id, const EncodingContext& ctx) {
  return decode_response_message(r, id, ctx);
}
EncodingResult<RequestMessage> request_of(BinaryReader& r, tarnwick_types::ObjectId id, const EncodingContext& ctx) {
  return decode_request_message(r, id, ctx);
}
// The headers were decoded by the caller, one for each chunk.
template <typename Decode>
auto decode_with_headers(std::span<const MessageChunk> chunks, std::span<const ChunkInfo> infos,
                         const SecureChannel& channel, Decode&& decode, std::span<MessageChunk> release = {},
                         bool return_pages = false) {
  using Result = decltype(decode_message(chunks, infos, channel, decode));
  // An empty `infos` tells decode_message to decode the headers itself, so without this test
  // missing headers would go unnoticed. If both lists are empty, decode_message reports the lack
  // of chunks.
  if (infos.size() != chunks.size()) {
    // Converted explicitly because both returns must have the same type for the deduced return
    // type.
    return Result(fail(Error::make(StatusCode::BadInternalError, "Chunk headers do not match the chunks")));
  }
  return decode_message(chunks, infos, channel, std::forward<Decode>(decode), release, return_pages);
}
}  // namespace

EncodingResult<ResponseMessage> Chunker::decode_response(std::span<const MessageChunk> chunks,
                                                         const SecureChannel& channel) {
  return decode_message(chunks, {}, channel, response_of);
}

EncodingResult<ResponseMessage> Chunker::decode_response(std::span<const MessageChunk> chunks,
                                                         std::span<const ChunkInfo> infos,
                                                         const SecureChannel& channel) {
  return decode_with_headers(chunks, infos, channel, response_of);
}

// Passes the same chunks twice, once to read and once to release, so memory is given up while
// decoding goes on. The chunks are empty afterwards, whether decoding succeeded or not.
EncodingResult<ResponseMessage> Chunker::decode_response_consuming(std::span<MessageChunk> chunks,
                                                                   std::span<const ChunkInfo> infos,
                                                                   const SecureChannel& channel,
                                                                   bool return_pages) {
  auto decoded =
      decode_with_headers(std::span<const MessageChunk>(chunks), infos, channel, response_of, chunks, return_pages);
  // Covers the last two chunks, which the reader never lets go, and whatever an early failure
  // left. Chunks released on the way come by a second time, so let_go must accept an empty chunk.
  for (auto& chunk : chunks) chunk.let_go(return_pages);
  return decoded;
}

EncodingResult<RequestMessage> Chunker::decode_request(std::span<const MessageChunk> chunks,
                                                       const SecureChannel& channel) {
  return decode_message(chunks, {}, channel, request_of);
}

// Needs one header for each chunk, in the same order; a differing count gives BadInternalError.
EncodingResult<RequestMessage> Chunker::decode_request(std::span<const MessageChunk> chunks,
                                                       std::span<const ChunkInfo> infos,
                                                       const SecureChannel& channel) {
  return decode_with_headers(chunks, infos, channel, request_of);
}

}  // namespace tarnwick_core
