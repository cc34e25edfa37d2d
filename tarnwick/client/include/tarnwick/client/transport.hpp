#pragma once
// The client's connection object. After the Hello exchange it moves requests
// onto the socket and received messages back to the requests waiting for them.
// It runs inside its owner's task: run() writes, reads and times out requests
// concurrently until the connection ends, then answers every request still
// pending or queued.
//
// A request round trip goes through the event loop once: a request sent while
// nothing else is being written is encoded and written by the requester itself
// (the queue's direct consumer), and the reader hands each response to its
// requester inline, which resumes before the reader waits again. The queue and
// the write loop only carry what arrives while a write is under way.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "lumvar/async/wait_queue.hpp"
#include "tarnwick/client/channel_state.hpp"
#include "tarnwick/core/framed_reader.hpp"
#include "tarnwick/client/hello.hpp"
#include "tarnwick/core/send_buffer.hpp"
#include "tarnwick/core/sequence_number.hpp"

namespace tarnwick_client {

using tarnwick_core::FramedReader;
using tarnwick_core::ReadFailure;

class TcpTransport {
 public:
  // Opens TCP, exchanges Hello and Acknowledge (bounded by `timeout`) and
  // builds the transport around the request queue's receiving end.
  static asio::awaitable<std::expected<std::unique_ptr<TcpTransport>, Error>> connect(
      std::string endpoint_url, std::shared_ptr<ChannelState> channel_state, RequestQueueReceiver queue,
      TransportSettings settings, Duration timeout);

  TcpTransport(OpenedConnection connection, std::shared_ptr<ChannelState> channel_state, RequestQueueReceiver queue,
               TransportSettings settings);
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;
  ~TcpTransport();

  // Runs until the connection ends and returns the status it ended with (Good
  // after a CloseSecureChannel went out or when the queue closed). On return
  // every pending and queued request has had its reply. Calling it again
  // returns the same status at once. The connection only makes progress while
  // run() is awaited; cancelling it pauses the connection without loss (a
  // chunk being written is finished first) and a later run() goes on.
  asio::awaitable<StatusCode> run();

  bool closed() const { return closed_.has_value(); }
  // Why the connection ended, when it ended on a fault (empty otherwise).
  const std::string& close_cause() const { return close_cause_; }

 private:
  struct Pending {
    lumvar::async::oneshot::Sender<Reply> reply;
    std::vector<tarnwick_core::MessageChunk> chunks;
    std::vector<tarnwick_core::ChunkInfo> infos;  // the headers of chunks[i], decoded when it arrived
    Clock::time_point deadline;
    std::size_t received_bytes = 0;  // body bytes of the chunks so far
  };

  using PendingMap = std::unordered_map<std::uint32_t, Pending>;

  enum class Flush : std::uint8_t { Done, Blocked, Failed };

  asio::awaitable<StatusCode> write_loop();
  // Takes a request from the queue or its sender: id, pending entry, encoding.
  void begin_request(OutgoingRequest next);
  // The direct consumer: writes `next` at once when nothing else is being written.
  bool write_direct(OutgoingRequest& next);
  // Writes encoded chunks while the socket takes them without waiting.
  Flush write_available();
  bool write_busy() const;
  asio::awaitable<StatusCode> read_loop();
  asio::awaitable<StatusCode> timeout_loop();

  // Fails every expired entry; the earliest deadline left.
  std::optional<Clock::time_point> check_timeouts();
  void message_send_failed(std::uint32_t request_id, Error error);
  std::expected<void, Error> handle_incoming_message(tarnwick_core::TcpMessage message);
  std::expected<void, Error> process_chunk(const tarnwick_core::MessageChunk& chunk);
  std::expected<void, Error> deliver(std::uint32_t request_id, Pending& entry);
  // Puts the entry's chunks in sequence order (see deliver).
  static void order_chunks(Pending& entry);
  // Decodes the entry's ordered chunks, letting their bytes go as it does: the entry keeps their
  // headers and no bytes. Safe on any thread, under the channel's shared lock; `aside` on the
  // decoding thread.
  static tarnwick_types::EncodingResult<ResponseMessage> decode(const SharedSecureChannel& sc, Pending& entry,
                                                                bool aside);
  // Hands a decoded response (or its failure) to its requester.
  std::expected<void, Error> finish(std::uint32_t request_id, Pending& entry,
                                    tarnwick_types::EncodingResult<ResponseMessage> decoded);
  // Waits for the response set aside to be decoded on the decoding thread, then delivers it.
  asio::awaitable<std::expected<void, Error>> deliver_aside();
  // Registers a request awaiting its reply, in an entry kept from an earlier request when there is one.
  void add_pending(std::uint32_t request_id, lumvar::async::oneshot::Sender<Reply> reply, Clock::time_point deadline);
  // Keeps an answered entry's storage (its chunk lists' capacity) for a later request.
  void recycle(PendingMap::node_type node);
  // Later sends fail as not sent; what is already queued is failed by the close that follows.
  void stop_taking_requests();
  void close(StatusCode status);
  void arm_timer_for(Clock::time_point deadline);

  std::unique_ptr<FramedReader> reader_;
  tarnwick_core::SendBuffer send_buffer_;
  std::shared_ptr<ChannelState> channel_state_;
  RequestQueueReceiver queue_;
  std::shared_ptr<tarnwick_core::WireTap> tap_;
  std::size_t max_chunk_count_;
  std::size_t max_message_size_;
  tarnwick_core::SequenceNumber receive_sequence_{1, true};
  PendingMap pending_;
  // Answered entries, emptied but with their storage, so that a steady stream
  // of requests allocates no map node and no chunk list per request.
  std::vector<PendingMap::node_type> spare_;
  // A complete response large enough to be decoded off the event loop's thread, so that one
  // answer of megabytes does not hold every other connection of the thread still while it is
  // decoded; the reader waits for it before it reads on, so answers keep their order. Kept here,
  // not in the reader's frame, so that a run cancelled meanwhile loses nothing: the next run
  // delivers it first.
  struct Aside {
    std::uint32_t request_id = 0;
    PendingMap::node_type node;
    std::optional<tarnwick_types::EncodingResult<ResponseMessage>> decoded;
    lumvar::async::WaitQueue done;
    bool started = false;
  };
  std::shared_ptr<Aside> aside_;
  asio::steady_timer timer_;
  std::optional<Clock::time_point> timer_due_;  // when the armed timer fires; empty: not armed
  lumvar::async::WaitQueue timer_idle_;         // the time-out loop waiting for a first deadline
  std::optional<StatusCode> closed_;
  std::string close_cause_;                    // the text pending requests are failed with
  bool writing_ = false;                       // the write loop is waiting for the socket
  bool close_sent_ = false;                    // CloseSecureChannel is written or being written
  std::optional<StatusCode> write_failure_;    // a write outside the write loop failed
};

}  // namespace tarnwick_client
