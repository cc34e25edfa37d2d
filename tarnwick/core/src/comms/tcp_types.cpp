/*
 * Encodes and decodes the connection messages of OPC UA TCP and reads chunk headers. The messages
 * share one layout: four letters and a 32-bit size, then the fields in a fixed order, with strings
 * as a length followed by bytes. make() works out the total size, encode() writes whatever size is
 * stored, and decode() reads header and body, so its reader must stand at the start of the
 * message. Decoding stops at the first field that fails and returns that error. MessageChunk
 * carries chunk bytes and can hand the pages of a large buffer back to the system.
 */
#include "tarnwick/core/tcp_types.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumvar/log.hpp"
#include "comms/put_le.hpp"

namespace tarnwick_core {
namespace {

constexpr std::string_view kTcpTypesTarget = "tarnwick_core::comms::tcp_types";

using comms_detail::put_u32;

// A null string is sent as length 0xFFFFFFFF with no bytes after it and an empty one as length 0,
// so the reader can tell them apart. "abc" takes 7 bytes: the length 3 in four bytes, then the
// letters.
void put_string(std::vector<std::uint8_t>& out, const UAString& s) {
  if (s.is_null()) {
    put_u32(out, 0xFFFFFFFFU);
    return;
  }
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  auto v = s.view();
  out.insert(out.end(), v.begin(), v.end());
}

// The length limit comes from the caller's options, so it can differ from one decode to the next.
EncodingResult<UAString> read_string(BinaryReader& r, const DecodingOptions& options) {
  return UAString::decode_with_limit(r, options.max_string_length);
}

// Null prints as None and a present string as Some("..."), so an empty string still looks
// different from a null one.
std::string quoted(const UAString& s) {
  return s.is_null() ? std::string("None") : fmt::format("Some(\"{}\")", s.view());
}

}  // namespace

std::string_view message_type_name(MessageType type) {
  switch (type) {
    case MessageType::Invalid: return "Invalid";
    case MessageType::Hello: return "Hello";
    case MessageType::Acknowledge: return "Acknowledge";
    case MessageType::Chunk: return "Chunk";
    case MessageType::Error: return "Error";
    case MessageType::ReverseHello: return "ReverseHello";
  }
  // Reached only when the value is not one of the enumerators, for instance after a cast.
  return "Invalid";
}

std::string_view message_chunk_type_letters(MessageChunkType type) {
  switch (type) {
    case MessageChunkType::Message: return "MSG";
    case MessageChunkType::OpenSecureChannel: return "OPN";
    case MessageChunkType::CloseSecureChannel: return "CLO";
  }
  return "MSG";
}

char message_is_final_letter(MessageIsFinalType type) {
  switch (type) {
    case MessageIsFinalType::Intermediate: return 'C';
    case MessageIsFinalType::Final: return 'F';
    case MessageIsFinalType::FinalError: return 'A';
  }
  return 'F';
}

// Reads 8 bytes: three letters for the type, one more letter and the size. Unknown letters are not
// an error here; they give a header of type Invalid, which the caller has to check for. Only a
// failed read, as on input that is too short, returns an error.
EncodingResult<MessageHeader> MessageHeader::decode(BinaryReader& r) {
  auto letters = r.read_span(4);
  if (!letters) return tarnwick_types::fail(std::move(letters.error()));
  auto size = r.read<std::uint32_t>();
  if (!size) return tarnwick_types::fail(std::move(size.error()));
  const std::string_view triple(reinterpret_cast<const char*>(letters->data()), 3);
  const char final_letter = static_cast<char>((*letters)[3]);

  MessageType type = MessageType::Invalid;
  if (triple == "HEL") {
    type = MessageType::Hello;
  } else if (triple == "ACK") {
    type = MessageType::Acknowledge;
  } else if (triple == "ERR") {
    type = MessageType::Error;
  } else if (triple == "RHE") {
    type = MessageType::ReverseHello;
  } else if (triple == "MSG" || triple == "OPN" || triple == "CLO") {
    type = MessageType::Chunk;
  } else {
    LUMVAR_LOG(lumvar::log::Level::Error, kTcpTypesTarget, "message type doesn't match anything");
  }
  // Only chunks may carry C or A, so MSGC stays a Chunk while HELC becomes Invalid. F leaves the
  // type as found, and a letter outside these three, as in MSGX, makes the header Invalid.
  if (final_letter == 'C' || final_letter == 'A') {
    if (type != MessageType::Chunk) type = MessageType::Invalid;
  } else if (final_letter != 'F') {
    type = MessageType::Invalid;
  }
  return MessageHeader{type, *size};
}

// Appends 8 bytes, or none for Invalid and Chunk. The size is written as given and has to count
// these 8 bytes too, since the codec takes that many bytes from the start of the header.
void MessageHeader::encode(MessageType type, std::uint32_t message_size, std::vector<std::uint8_t>& out) {
  const char* letters = "HEL";
  switch (type) {
    case MessageType::Hello: letters = "HEL"; break;
    case MessageType::Acknowledge: letters = "ACK"; break;
    case MessageType::Error: letters = "ERR"; break;
    case MessageType::ReverseHello: letters = "RHE"; break;
    case MessageType::Invalid:
    case MessageType::Chunk:
      // Chunks come from the chunked writer; an Invalid header is never sent.
      return;
  }
  out.insert(out.end(), letters, letters + 3);
  out.push_back('F');
  put_u32(out, message_size);
}

std::string MessageHeader::debug_text() const {
  return fmt::format("MessageHeader {{ message_type: {}, message_size: {} }}", message_type_name(message_type),
                     message_size);
}

// Stricter than MessageHeader::decode: letters it does not know are an error. It also reads on to
// the channel id, 12 bytes in all, and leaves the reader just behind it.
EncodingResult<ChunkHeaderPrefix> ChunkHeaderPrefix::decode(BinaryReader& r) {
  auto triple = r.read_span(3);
  if (!triple) return tarnwick_types::fail(std::move(triple.error()));
  ChunkHeaderPrefix prefix;
  const std::string_view t(reinterpret_cast<const char*>(triple->data()), 3);
  if (t == "MSG") {
    prefix.message_type = MessageChunkType::Message;
  } else if (t == "OPN") {
    prefix.message_type = MessageChunkType::OpenSecureChannel;
  } else if (t == "CLO") {
    prefix.message_type = MessageChunkType::CloseSecureChannel;
  } else {
    return tarnwick_types::fail(Error::decoding(
        fmt::format("Invalid message chunk type: [{}, {}, {}]", (*triple)[0], (*triple)[1], (*triple)[2])));
  }
  auto letter = r.read<std::uint8_t>();
  if (!letter) return tarnwick_types::fail(std::move(letter.error()));
  switch (*letter) {
    case 'C': prefix.is_final = MessageIsFinalType::Intermediate; break;
    case 'F': prefix.is_final = MessageIsFinalType::Final; break;
    case 'A': prefix.is_final = MessageIsFinalType::FinalError; break;
    default:
      // The byte is printed as a number, so an X shows as 88.
      return tarnwick_types::fail(Error::decoding(fmt::format("Invalid message final type: {}", *letter)));
  }
  auto size = r.read<std::uint32_t>();
  if (!size) return tarnwick_types::fail(std::move(size.error()));
  auto channel = r.read<std::uint32_t>();
  if (!channel) return tarnwick_types::fail(std::move(channel.error()));
  prefix.message_size = *size;
  prefix.secure_channel_id = *channel;
  return prefix;
}

HelloMessage HelloMessage::make(UAString endpoint_url, std::uint32_t protocol_version,
                                std::uint32_t receive_buffer_size, std::uint32_t send_buffer_size,
                                std::uint32_t max_message_size, std::uint32_t max_chunk_count) {
  HelloMessage m;
  m.endpoint_url = std::move(endpoint_url);
  m.protocol_version = protocol_version;
  m.receive_buffer_size = receive_buffer_size;
  m.send_buffer_size = send_buffer_size;
  m.max_message_size = max_message_size;
  m.max_chunk_count = max_chunk_count;
  // Set last, because the length depends on the URL that is now stored in the message.
  m.message_header.message_size = m.byte_len();
  return m;
}

// The stored size is written, not worked out anew, so a URL changed after make() needs
// message_size set again. With a 20-byte URL the message is 52 bytes: 8 for the header, 20 for the
// five numbers, 4 for the string length and 20 for the text.
void HelloMessage::encode(std::vector<std::uint8_t>& out) const {
  MessageHeader::encode(MessageType::Hello, message_header.message_size, out);
  put_u32(out, protocol_version);
  put_u32(out, receive_buffer_size);
  put_u32(out, send_buffer_size);
  put_u32(out, max_message_size);
  put_u32(out, max_chunk_count);
  put_string(out, endpoint_url);
}

EncodingResult<HelloMessage> HelloMessage::decode(BinaryReader& r, const DecodingOptions& options) {
  HelloMessage m;
  auto header = MessageHeader::decode(r);
  if (!header) return tarnwick_types::fail(std::move(header.error()));
  m.message_header = *header;
  // The list follows the order in which encode() writes the numbers. Swapping two entries would
  // still decode without an error, but into the wrong fields.
  for (std::uint32_t* field : {&m.protocol_version, &m.receive_buffer_size, &m.send_buffer_size,
                               &m.max_message_size, &m.max_chunk_count}) {
    auto v = r.read<std::uint32_t>();
    if (!v) return tarnwick_types::fail(std::move(v.error()));
    *field = *v;
  }
  auto url = read_string(r, options);
  if (!url) return tarnwick_types::fail(std::move(url.error()));
  m.endpoint_url = std::move(*url);
  return m;
}

std::string HelloMessage::debug_text() const {
  return fmt::format(
      "HelloMessage {{ message_header: {}, protocol_version: {}, receive_buffer_size: {}, send_buffer_size: {}, "
      "max_message_size: {}, max_chunk_count: {}, endpoint_url: {} }}",
      message_header.debug_text(), protocol_version, receive_buffer_size, send_buffer_size, max_message_size,
      max_chunk_count, quoted(endpoint_url));
}

// With no strings the encoded message is always 28 bytes, the 8-byte header and five 32-bit
// numbers, and message_size should hold that value before the call.
void AcknowledgeMessage::encode(std::vector<std::uint8_t>& out) const {
  MessageHeader::encode(MessageType::Acknowledge, message_header.message_size, out);
  put_u32(out, protocol_version);
  put_u32(out, receive_buffer_size);
  put_u32(out, send_buffer_size);
  put_u32(out, max_message_size);
  put_u32(out, max_chunk_count);
}

// Takes no options, because there is no string whose length needs a limit.
EncodingResult<AcknowledgeMessage> AcknowledgeMessage::decode(BinaryReader& r) {
  AcknowledgeMessage m;
  auto header = MessageHeader::decode(r);
  if (!header) return tarnwick_types::fail(std::move(header.error()));
  m.message_header = *header;
  // Has to stay in step with encode(), which writes these five in the same order.
  for (std::uint32_t* field : {&m.protocol_version, &m.receive_buffer_size, &m.send_buffer_size,
                               &m.max_message_size, &m.max_chunk_count}) {
    auto v = r.read<std::uint32_t>();
    if (!v) return tarnwick_types::fail(std::move(v.error()));
    *field = *v;
  }
  return m;
}

std::string AcknowledgeMessage::debug_text() const {
  return fmt::format(
      "AcknowledgeMessage {{ message_header: {}, protocol_version: {}, receive_buffer_size: {}, "
      "send_buffer_size: {}, max_message_size: {}, max_chunk_count: {} }}",
      message_header.debug_text(), protocol_version, receive_buffer_size, send_buffer_size, max_message_size,
      max_chunk_count);
}

ErrorMessage ErrorMessage::make(StatusCode error, UAString reason) {
  ErrorMessage m;
  m.error = error;
  m.reason = std::move(reason);
  // Counted after the reason is stored, because its text is part of the length.
  m.message_header.message_size = m.byte_len();
  return m;
}

// A null reason gives the shortest message, 16 bytes: 8 for the header, 4 for the status and 4 for
// the string length.
void ErrorMessage::encode(std::vector<std::uint8_t>& out) const {
  MessageHeader::encode(MessageType::Error, message_header.message_size, out);
  put_u32(out, error.bits());
  put_string(out, reason);
}

EncodingResult<ErrorMessage> ErrorMessage::decode(BinaryReader& r, const DecodingOptions& options) {
  ErrorMessage m;
  auto header = MessageHeader::decode(r);
  if (!header) return tarnwick_types::fail(std::move(header.error()));
  m.message_header = *header;
  auto code = r.read<std::uint32_t>();
  if (!code) return tarnwick_types::fail(std::move(code.error()));
  // The 32 bits are taken as they come; nothing here tests whether the code is a known one.
  m.error = StatusCode(*code);
  auto reason = read_string(r, options);
  if (!reason) return tarnwick_types::fail(std::move(reason.error()));
  m.reason = std::move(*reason);
  return m;
}

// Decodes an error whose header is not part of the range, so the bytes at offset start with the
// status code. decode() would read those same bytes as header letters.
EncodingResult<ErrorMessage> ErrorMessage::decode_body(std::span<const std::uint8_t> data, std::size_t offset,
                                                       std::size_t length, const DecodingOptions& options) {
  // Compares by subtraction, since offset + length could wrap around. The first test keeps
  // data.size() - offset from going below zero and has to come first. With 20 bytes and offset 8,
  // a length of 12 passes and 13 fails.
  if (offset > data.size() || length > data.size() - offset) {
    return tarnwick_types::fail(Error::make(StatusCode::BadCommunicationError, "Invalid error body length"));
  }
  BinaryReader r(data.subspan(offset, length));
  ErrorMessage m;
  auto code = r.read<std::uint32_t>();
  if (!code) return tarnwick_types::fail(std::move(code.error()));
  m.error = StatusCode(*code);
  auto reason = read_string(r, options);
  if (!reason) return tarnwick_types::fail(std::move(reason.error()));
  m.reason = std::move(*reason);
  // No header was read, so the size is rebuilt from the fields as make() does, and the result can
  // be encoded again.
  m.message_header.message_size = m.byte_len();
  return m;
}

std::string ErrorMessage::debug_text() const {
  return fmt::format("ErrorMessage {{ message_header: {}, error: {} ({}), reason: {} }}",
                     message_header.debug_text(), error.text(), error.bits(), quoted(reason));
}

ReverseHelloMessage ReverseHelloMessage::make(UAString server_uri, UAString endpoint_url) {
  ReverseHelloMessage m;
  m.server_uri = std::move(server_uri);
  m.endpoint_url = std::move(endpoint_url);
  // Both strings must be in place before this, as both count towards the length.
  m.message_header.message_size = m.byte_len();
  return m;
}

// The two strings have the same form on the wire, so only their order tells decode() which is the
// server URI and which the endpoint URL.
void ReverseHelloMessage::encode(std::vector<std::uint8_t>& out) const {
  MessageHeader::encode(MessageType::ReverseHello, message_header.message_size, out);
  put_string(out, server_uri);
  put_string(out, endpoint_url);
}

EncodingResult<ReverseHelloMessage> ReverseHelloMessage::decode(BinaryReader& r, const DecodingOptions& options) {
  ReverseHelloMessage m;
  auto header = MessageHeader::decode(r);
  if (!header) return tarnwick_types::fail(std::move(header.error()));
  m.message_header = *header;
  auto server_uri = read_string(r, options);
  if (!server_uri) return tarnwick_types::fail(std::move(server_uri.error()));
  m.server_uri = std::move(*server_uri);
  auto url = read_string(r, options);
  if (!url) return tarnwick_types::fail(std::move(url.error()));
  m.endpoint_url = std::move(*url);
  return m;
}

std::string ReverseHelloMessage::debug_text() const {
  return fmt::format("ReverseHelloMessage {{ message_header: {}, server_uri: {}, endpoint_url: {} }}",
                     message_header.debug_text(), quoted(server_uri), quoted(endpoint_url));
}

// Gives up this chunk's share of the bytes and leaves it empty. With return_pages set, a large
// buffer with no other owner first has its pages handed back to the system. That has to happen
// before data_.reset(), while the memory is still held.
void MessageChunk::let_go(bool return_pages) {
  // Below a few pages the allocator's own reuse is worth more than the system call.
  constexpr std::size_t kReturnedFrom = 16 * 1024;
  // Dropping the pages destroys their contents, so another owner would lose its bytes; hence the
  // test for a use count of 1.
  if (return_pages && data_ && size_ >= kReturnedFrom && data_.use_count() == 1) {
    // Asked for once and then kept for later calls. The masks below rely on the page size being a
    // power of two.
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data_.get());
    // Rounds the start up and the end down to page borders. With 4096-byte pages, begin 0x1010 and
    // size 0x4000, first is 0x2000 and last is 0x5000, so three pages go and the partial ones at
    // both ends stay.
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + size_) & ~(page - 1);
    // Only pages wholly inside the bytes: the allocator's records around them stay as they are.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
  data_.reset();
  size_ = 0;
}

// Writes out the whole chunk with bytes as decimal numbers, so one that starts with MSG reads 77,
// 83, 71. The text is several times as long as the data.
std::string MessageChunk::debug_text() const {
  return fmt::format("MessageChunk {{ data: [{}] }}", fmt::join(data(), ", "));
}

// The branch is chosen at compile time from the type held in the variant. A new alternative in
// TcpMessage needs its own line here, or the lambda would reach its end without returning a
// string.
std::string tcp_message_debug_text(const TcpMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, HelloMessage>) return fmt::format("Hello({})", m.debug_text());
        if constexpr (std::is_same_v<T, AcknowledgeMessage>) return fmt::format("Acknowledge({})", m.debug_text());
        if constexpr (std::is_same_v<T, ErrorMessage>) return fmt::format("Error({})", m.debug_text());
        if constexpr (std::is_same_v<T, MessageChunk>) return fmt::format("Chunk({})", m.debug_text());
        if constexpr (std::is_same_v<T, ReverseHelloMessage>) return fmt::format("ReverseHello({})", m.debug_text());
      },
      message);
}

// Overwrites the size in a header that is already encoded, in bytes 4 to 7 behind the four
// letters, and leaves the rest of the data alone.
EncodingResult<void> update_message_size(std::span<std::uint8_t> data, std::uint32_t size) {
  // The size field ends with the eighth byte, so a shorter span has no room for it.
  if (data.size() < 8) return tarnwick_types::fail(Error::write_full());
  tarnwick_types::detail::store_le(data.data() + 4, size);
  return {};
}

}  // namespace tarnwick_core
