// The recorder: one "opc-recorder" thread per recording owns its three files; everything
// else only offers messages to its bounded channel and never waits for the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"
#include "opc_engine/recording.hpp"
#include "recording/folder_lock.hpp"

namespace opc_engine::recording {

namespace {
constexpr std::string_view kRecorderTarget = "opc_engine::recording::writer";
// Attempts at a free folder name ("name", "name-2", ...) before the start is given up.
constexpr int kFolderAttempts = 1000;
// Also the size from which a single row or block bypasses the buffer.
constexpr std::size_t kWriterBuffer = 8192;
}  // namespace

// ---- status and channel ----

std::optional<std::filesystem::path> RecordingStatus::folder() const {
  // Returned as a copy made under the lock, because the recorder thread sets it while other
  // threads may ask.
  std::lock_guard lock(folder_mutex_);
  return folder_;
}
std::optional<std::string> RecordingStatus::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}
void RecordingStatus::set_folder(std::filesystem::path p) {
  std::lock_guard lock(folder_mutex_);
  folder_ = std::move(p);
}
void RecordingStatus::set_error(std::string e) {
  std::lock_guard lock(error_mutex_);
  error_ = std::move(e);
}

// Mind the sense of the result: nullopt means the message was taken, and a message coming back
// means it was refused because the queue is full or the receiver closed. The lock is released
// before the notify, so the woken recorder does not run into it.
std::optional<RecorderMessage> RecorderChannel::try_send(RecorderMessage m) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_ || queue_.size() >= capacity_) return m;
    queue_.push_back(std::move(m));
  }
  cv_.notify_one();
  return std::nullopt;
}

// The first sender must be counted before the recorder starts to receive: with none, receive
// reports the channel as closed at once.
void RecorderChannel::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

// The recorder is woken so that it sees the last sender leave without waiting out its timeout.
void RecorderChannel::drop_sender() {
  {
    std::lock_guard lock(mutex_);
    if (senders_ > 0) --senders_;
  }
  cv_.notify_one();
}

// What is still queued is discarded, and each later try_send gives its message back to the caller.
void RecorderChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  queue_.clear();
}

// Queued messages come before the closed state, so everything accepted is delivered even after the
// last sender left. A timeout gives the recorder its turn for periodic work while nothing arrives.
RecorderChannel::Received RecorderChannel::receive(RecorderMessage& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, wait, [&] { return !queue_.empty() || senders_ == 0; });
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Received::Message;
  }
  return senders_ == 0 ? Received::Closed : Received::Timeout;
}

// The flag is raised while the lock is still held, after the units are in, so a taker that sees it
// finds them.
void LearntUnits::add(std::vector<std::pair<NodeId, std::string>> units) {
  if (units.empty()) return;
  std::lock_guard lock(mutex_);
  added_.insert(added_.end(), std::make_move_iterator(units.begin()), std::make_move_iterator(units.end()));
  any_.store(true, std::memory_order_release);
}

std::vector<std::pair<NodeId, std::string>> LearntUnits::take() {
  // The recorder asks after every message or timeout; the flag spares it the mutex when nothing
  // was learnt.
  if (!any_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mutex_);
  // Lowered under the lock together with emptying the list: an add() that comes later raises it
  // again, and its units wait for the next take.
  any_.store(false, std::memory_order_relaxed);
  return std::exchange(added_, {});
}

// Each handle counts as one sender for its whole life. The recording ends when the last one is
// destroyed, as receive then reports the channel closed once its queue is empty.
RecordingHandle::RecordingHandle(std::shared_ptr<RecorderChannel> channel, std::shared_ptr<RecordingStatus> status,
                                 std::shared_ptr<LearntUnits> units)
    : channel_(std::move(channel)), status_(std::move(status)), units_(std::move(units)) {
  channel_->add_sender();
}

RecordingHandle::~RecordingHandle() { channel_->drop_sender(); }

// The acquire load pairs with the recorder's release stores, so what it set before a change of
// state is visible to whoever sees that state.
bool RecordingHandle::running() const {
  auto s = status_->state.load(std::memory_order_acquire);
  return s == RecordingState::Starting || s == RecordingState::Recording || s == RecordingState::Stopping;
}

void RecordingHandle::offer_values(std::vector<ValueRecord> records, std::int64_t time_ms) {
  // Counted before the records are moved away. A batch takes one place in the queue but is dropped
  // value by value: a refused batch of 40 adds 40.
  auto count = records.size();
  if (channel_->try_send(message::Values{std::move(records), time_ms})) {
    status_->dropped_values.fetch_add(count, std::memory_order_relaxed);
  }
}

void RecordingHandle::offer_chunk(ChunkRecord record) {
  if (channel_->try_send(message::Chunk{std::make_unique<ChunkRecord>(std::move(record))})) {
    status_->dropped_chunks.fetch_add(1, std::memory_order_relaxed);
  }
}

void RecordingHandle::offer_namespaces(const std::vector<std::string>& uris) {
  // Held across the send as well, so that with two offers at once the remembered list is also the
  // one queued last.
  std::lock_guard lock(namespaces_mutex_);
  if (namespaces_ && *namespaces_ == uris) return;
  if (channel_->try_send(message::Namespaces{uris})) {
    // Not handed over: forget the last one so that the next offer tries again.
    namespaces_.reset();
  } else {
    namespaces_ = uris;
  }
}

// A refusal is not counted as dropped values, because these records are no rows. An item lost here
// is still described when its first value arrives, only without its initial value.
void RecordingHandle::offer_items(std::vector<ValueRecord> records) { (void)channel_->try_send(message::Items{std::move(records)}); }

// Units go past the bounded channel, so a full queue cannot lose them.
void RecordingHandle::offer_units(std::vector<std::pair<NodeId, std::string>> units) {
  if (units_) units_->add(std::move(units));
}

// Makes one plain folder name of any text, so that it cannot lead out of the recordings folder.
// Separators and control characters become underscores, then the leading dots do: "../a b" turns
// into ".._a b" and then "___a b". Later dots stay, as in "v1.2", and so do bytes from 0x80 up,
// which keeps UTF-8 text whole.
std::string safe_recording_name(std::string_view requested) {
  std::string out;
  out.reserve(requested.size());
  for (char c : requested) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(c == '/' || c == '\\' || u < 0x20 || u == 0x7F ? '_' : c);
  }
  for (auto& c : out) {
    if (c != '.') break;
    c = '_';
  }
  if (out.empty()) out = "recording";
  return out;
}

// ---- the recorder thread ----

namespace {

// An append-only file behind an 8 KiB buffer; a row or block goes in whole, and the file only
// ever ends at a whole one: a write the disk cuts short is cut back to the last whole unit, and
// nothing is written after it. What it counts of each kind (values; chunks and messages) is
// what the file holds, not what was handed to it.
// Values; or chunks and the messages they end.
struct Units {
  std::uint64_t a = 0, b = 0;
};

// Counts travel with the bytes: a unit waits in buffered_ while its bytes are in the buffer and
// moves to written_ once they are in the file. After the first failed write broken_ is set for
// good, and each later write or flush returns that same error.
class BufferedFile {
 public:
  BufferedFile() = default;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  // Serves the paths that leave without a flush, such as a start that fails halfway; the result
  // has no one to go to. After the recorder's finish the buffer is already empty.
  ~BufferedFile() {
    if (fd_ >= 0) {
      (void)flush();
      ::close(fd_);
    }
  }
  // To be called once, before the first write. An empty write call means the system's own.
  std::expected<void, std::string> open(const std::filesystem::path& path, lumvar::WriteCall write) {
    write_ = std::move(write);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return std::unexpected(std::string(std::strerror(errno)));
    buffer_.reserve(kWriterBuffer);
    return {};
  }
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes, Units units = {}) {
    if (broken_) return std::unexpected(*broken_);
    // Flushed before the new unit is added, so no unit is split between two flushes: with 8000
    // bytes waiting, a row of 300 would make 8300, so the 8000 go out and the row starts a fresh
    // buffer.
    if (buffer_.size() + bytes.size() > kWriterBuffer) {
      if (auto f = flush(); !f) return f;
    }
    // The flush above has left the buffer empty, so writing straight to the file keeps the order
    // of the units.
    if (bytes.size() >= kWriterBuffer) {
      auto r = write_through(bytes);
      if (r) add(written_, units);
      return r;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    add(buffered_, units);
    return {};
  }
  std::expected<void, std::string> write(std::string_view text, Units units = {}) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), units);
  }
  std::expected<void, std::string> flush() {
    if (broken_) return std::unexpected(*broken_);
    auto r = write_through(buffer_);
    // Emptied after a failure too, and its counts are dropped below without reaching written_:
    // those units were cut from the file and must not be counted.
    buffer_.clear();
    if (r) add(written_, buffered_);
    buffered_ = {};
    return r;
  }
  Units written() const { return written_; }

 private:
  static void add(Units& to, Units u) {
    to.a += u.a;
    to.b += u.b;
  }
  std::expected<void, std::string> write_through(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = write_ ? write_(fd_, bytes.data() + done, bytes.size() - done)
                      : ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Taken before the cut, which may set errno anew.
        broken_ = std::string(std::strerror(n == 0 ? EIO : errno));
        // A reader of the file meets whole rows only; the cut frees the room the part took.
        if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
          LUMVAR_WARN(kRecorderTarget, "a cut-short write could not be taken back",
                      lumvar::log::field("error", std::strerror(errno)));
        }
        return std::unexpected(*broken_);
      }
      done += static_cast<std::size_t>(n);
    }
    // Moves on only when all bytes are in. If size_ is 8000 and a write of 8100 bytes stops after
    // 5000, the file is 13000 long and is cut back to 8000.
    size_ += done;
    return {};
  }
  int fd_ = -1;
  lumvar::WriteCall write_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t size_ = 0;  // of whole units, where the file is cut back to
  // Still in the buffer, and in the file, in that order.
  Units buffered_, written_;
  std::optional<std::string> broken_;
};

// One recording from its folder to its last description: start_up makes the folder and files, loop
// writes until the channel closes or a write fails, and finish settles both outcomes. Its own
// members need no lock, as recorder_main builds and runs it on one thread; other threads meet it
// only through the channel, the status and the learnt units, which it shares with the handle.
class Recorder {
 public:
  // The namespaces are copied from s_, not from the moved-from parameter; that works because s_ is
  // declared first and so initialized first.
  explicit Recorder(RecorderStart start) : s_(std::move(start)), namespaces_(s_.manifest.namespaces) {}

  void run() {
    if (auto started = start_up(); !started) {
      LUMVAR_WARN(kRecorderTarget, "the recording folder could not be created", lumvar::log::field("error", started.error()),
                  lumvar::log::field("root", s_.root.string()));
      // The text is set before the state, so whoever sees Failed also finds the reason.
      s_.status->set_error(fmt::format("{}: {}", s_.root.string(), started.error()));
      s_.status->state.store(RecordingState::Failed, std::memory_order_release);
      // From here on offers are given back instead of filling a queue that no one reads.
      s_.channel->close_receiver();
      if (s_.signal) s_.signal();
      return;
    }
    std::optional<std::string> failure = loop();
    finish(std::move(failure));
  }

 private:
  std::expected<void, std::string> start_up() {
    std::error_code ec;
    std::filesystem::create_directories(s_.root, ec);
    if (ec) return std::unexpected(ec.message());
    auto base = safe_recording_name(s_.manifest.name);
    std::string chosen;
    for (int n = 1; n <= kFolderAttempts; ++n) {
      // The first try is the bare name, the second has "-2": a second "Run" is recorded in
      // "Run-2". Since mkdir fails on an existing name, two recorders can never settle on the same
      // folder.
      auto name = n == 1 ? base : fmt::format("{}-{}", base, n);
      // The folder holds decrypted traffic: only the user may enter it.
      if (::mkdir((s_.root / name).c_str(), 0700) == 0) {
        chosen = name;
        break;
      }
      // Only a taken name is worth another attempt; a missing permission or a full disk would fail
      // for the next name as well.
      if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
    }
    if (chosen.empty()) {
      return std::unexpected(fmt::format("no free folder name after {} attempts", kFolderAttempts));
    }
    folder_ = s_.root / chosen;
    // Held until the last description is written: a start-up repair of another copy of the
    // program, or of this one, leaves the recording alone meanwhile. Where the file system has
    // no locks the repair cannot take one either and leaves the recording open, so it still
    // records.
    if (auto lock = FolderLock::take(folder_)) {
      lock_ = std::move(*lock);
    } else {
      LUMVAR_WARN(kRecorderTarget, "the recording could not be marked as being written",
                  lumvar::log::field("folder", folder_.string()), lumvar::log::field("error", lock.error().cause));
    }
    if (auto r = values_.open(folder_ / "values.csv", s_.write); !r) return r;
    std::string header(kValuesHeader);
    header.push_back('\n');
    if (auto r = values_.write(header); !r) return r;
    if (auto r = trace_.open(folder_ / "trace.pcapng", s_.write); !r) return r;
    if (auto r = trace_.write(opc_core::write_pcapng_header(pcapng_application_name())); !r) return r;
    // The headers go out at once, so a disk that cannot take them fails the start instead of a
    // later write.
    if (auto r = values_.flush(); !r) return r;
    if (auto r = trace_.flush(); !r) return r;
    // The description bears the folder's name, not the requested one, so the two agree after a
    // suffix or a replaced character.
    s_.manifest.name = chosen;
    s_.status->set_folder(folder_);
    s_.status->state.store(RecordingState::Recording, std::memory_order_release);
    return {};
  }

  // The running counters include rows still in the buffer, so a description written meanwhile may
  // be slightly ahead of the files; finish replaces them with the exact counts.
  void copy_counters() {
    auto& st = *s_.status;
    s_.manifest.values = st.values.load(std::memory_order_relaxed);
    s_.manifest.chunks = st.chunks.load(std::memory_order_relaxed);
    s_.manifest.messages = st.messages.load(std::memory_order_relaxed);
    s_.manifest.dropped_values = st.dropped_values.load(std::memory_order_relaxed);
    s_.manifest.dropped_chunks = st.dropped_chunks.load(std::memory_order_relaxed);
  }

  // Nullopt means success and a text means failure, as in loop and the handle overloads.
  std::optional<std::string> write_manifest_now() {
    copy_counters();
    s_.manifest.state = ManifestState::Recording;
    s_.manifest.error.reset();
    auto w = write_recording_manifest(folder_, s_.manifest, s_.write);
    if (!w) return w.error();
    return std::nullopt;
  }

  // Runs until the channel closes (nullopt) or a write fails (its text).
  std::optional<std::string> loop() {
    using clock = std::chrono::steady_clock;
    // Written before any message is taken, because the folder is listed as a recording only once
    // this file exists. A failure here still goes through finish.
    if (auto e = write_manifest_now()) return e;
    auto last_flush = clock::now();
    auto last_manifest = clock::now();
    while (true) {
      // Looked at on every turn. As receive waits at most 500 ms, a recording without any traffic
      // gets its description renewed too.
      if (clock::now() - last_manifest >= std::chrono::seconds(5)) {
        if (auto e = write_manifest_now()) return e;
        last_manifest = clock::now();
      }
      RecorderMessage m;
      auto got = s_.channel->receive(m, std::chrono::milliseconds(500));
      // Reported only with the queue empty, so nothing accepted is left behind at a normal stop.
      if (got == RecorderChannel::Received::Closed) {
        s_.status->state.store(RecordingState::Stopping, std::memory_order_release);
        return std::nullopt;
      }
      // Before the message is handled, so that items it describes for the first time can already
      // use these units.
      take_learnt_units();
      if (got == RecorderChannel::Received::Message) {
        if (auto e = std::visit([&](auto& v) { return handle(v); }, m)) return e;
      }
      // Limits how long a row can sit in the buffer of a slow recording, which might take long to
      // fill 8 KiB.
      if (clock::now() - last_flush >= std::chrono::seconds(1)) {
        if (auto r = values_.flush(); !r) return r.error();
        if (auto r = trace_.flush(); !r) return r.error();
        last_flush = clock::now();
      }
    }
  }

  // A learnt unit fills in where none is known: items already described that have none get it
  // now, items first seen later take it from the table.
  void take_learnt_units() {
    if (!s_.learnt_units) return;
    for (auto& [node, unit] : s_.learnt_units->take()) {
      if (unit.empty()) continue;
      // Looked up by the same portable text that the handlers use as key, made with the namespaces
      // known now.
      const auto it = index_.find(opc_core::node_id_to_portable_text(namespaces_, node));
      if (it != index_.end() && s_.manifest.items[it->second].unit.empty()) s_.manifest.items[it->second].unit = unit;
      // emplace leaves an entry that exists, so the first unit known for a node stays. The unit is
      // moved only here, after the item above has its copy.
      s_.units.emplace(node, std::move(unit));
    }
  }

  std::string unit_of(const NodeId& node) const {
    auto it = s_.units.find(node);
    return it == s_.units.end() ? std::string() : it->second;
  }

  // Writes one row for each record, all with the time of the batch. A node met for the first time
  // gets its item here, without an initial value. At the first failed row the rest of the batch is
  // left, and the returned text ends the loop.
  std::optional<std::string> handle(message::Values& v) {
    for (const auto& record : v.records) {
      auto text = opc_core::node_id_to_portable_text(namespaces_, record.node);
      auto it = index_.find(text);
      if (it == index_.end()) {
        ManifestItem item;
        item.node = text;
        item.name = record.display_name;
        item.unit = unit_of(record.node);
        s_.manifest.items.push_back(std::move(item));
        // The key is a copy, since the text itself is moved into the row below.
        it = index_.emplace(text, s_.manifest.items.size() - 1).first;
      }
      auto& item = s_.manifest.items[it->second];
      // Null values have no type name, so the type stays open until the first value that has one;
      // later values do not change it.
      if (!item.data_type) item.data_type = data_type_name(record.value.value);
      row_.clear();
      write_values_csv_row(row_, csv_row_from_value(v.time_ms, std::move(text), record));
      if (auto r = values_.write(row_, {1, 0}); !r) {
        LUMVAR_WARN(kRecorderTarget, "a recording write failed", lumvar::log::field("error", r.error()));
        return r.error();
      }
      s_.status->values.fetch_add(1, std::memory_order_relaxed);
      s_.status->bytes.fetch_add(row_.size(), std::memory_order_relaxed);
    }
    return std::nullopt;
  }

  // Describes items and their starting values in the manifest alone; no row goes into values.csv.
  // An item already known is skipped, so a repeated offer does not replace its first initial
  // value.
  std::optional<std::string> handle(message::Items& v) {
    for (const auto& record : v.records) {
      auto text = opc_core::node_id_to_portable_text(namespaces_, record.node);
      if (index_.contains(text)) continue;
      ManifestItem item;
      item.node = text;
      item.name = record.display_name;
      item.unit = unit_of(record.node);
      item.data_type = data_type_name(record.value.value);
      item.initial = Initial{value_cell_text(record.value.value),
                             opc_core::status_code_to_string(record.value.status ? record.value.status->code : 0)};
      s_.manifest.items.push_back(std::move(item));
      index_.emplace(std::move(text), s_.manifest.items.size() - 1);
    }
    return std::nullopt;
  }

  std::optional<std::string> handle(message::Namespaces& v) {
    // Copied first, as the next line moves the list away. Nodes handled from now on are named by
    // the new list, while items already described keep their text.
    namespaces_ = v.uris;
    s_.manifest.namespaces = std::move(v.uris);
    return std::nullopt;
  }

  std::optional<std::string> handle(message::Chunk& v) {
    if (!v.record) return std::nullopt;
    // The fourth byte of an OPC UA chunk tells whether more follow: 'C' marks an intermediate one,
    // so a message sent as C, C, F counts as three chunks and one message. Decided before the
    // record is moved below; a chunk too short to tell counts as ending its message.
    const bool whole_message = v.record->bytes.size() < 4 || v.record->bytes[3] != 'C';
    auto micros = capture_micros(v.record->captured_wall);
    auto block = write_chunk_record_header(std::move(*v.record), micros);
    if (auto r = trace_.write(block, {1, whole_message ? 1u : 0u}); !r) {
      LUMVAR_WARN(kRecorderTarget, "a recording write failed", lumvar::log::field("error", r.error()));
      return r.error();
    }
    s_.status->chunks.fetch_add(1, std::memory_order_relaxed);
    if (whole_message) s_.status->messages.fetch_add(1, std::memory_order_relaxed);
    s_.status->bytes.fetch_add(block.size(), std::memory_order_relaxed);
    return std::nullopt;
  }

  // Ends every recording whose start succeeded, after a failure as well as after a normal stop.
  // The receiver is closed first, so no message is accepted that would never be written.
  void finish(std::optional<std::string> failure) {
    s_.channel->close_receiver();
    take_learnt_units();
    std::optional<std::string> flush_error;
    if (auto r = values_.flush(); !r) flush_error = r.error();
    // Flushed even when the values failed, so that the trace keeps all it can; the first error is
    // the one reported.
    if (auto r = trace_.flush(); !r && !flush_error) flush_error = r.error();
    // A failed flush still ends with a final manifest: the file then says the recording
    // failed rather than leaving it "recording" for ever.
    auto cause = failure ? failure : flush_error;
    // Needed here for the dropped counts; the three others are replaced just below. If 100 rows
    // were accepted and the last 20 were lost in a failed flush, the description says 80.
    copy_counters();
    // What the files hold: rows and blocks lost with a failed write are not in them.
    s_.manifest.values = values_.written().a;
    s_.manifest.chunks = trace_.written().a;
    s_.manifest.messages = trace_.written().b;
    s_.status->values.store(s_.manifest.values, std::memory_order_relaxed);
    s_.status->chunks.store(s_.manifest.chunks, std::memory_order_relaxed);
    s_.status->messages.store(s_.manifest.messages, std::memory_order_relaxed);
    s_.manifest.state = cause ? ManifestState::Failed : ManifestState::Complete;
    s_.manifest.error = cause;
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    s_.manifest.ended_ms = static_cast<std::int64_t>(now_ms);
    auto written = write_recording_manifest(folder_, s_.manifest, s_.write);
    // Saved asks for both: files without an error and a final description that was written. If
    // only the description failed, its error becomes the status text.
    if (written && !cause) {
      s_.status->state.store(RecordingState::Saved, std::memory_order_release);
    } else {
      s_.status->set_error(cause ? *cause : written.error());
      s_.status->state.store(RecordingState::Failed, std::memory_order_release);
    }
    // Comes after the state is stored, so whoever it wakes finds the final one.
    if (s_.signal) s_.signal();
  }

  // Holds the channel but no handle, so the recorder never counts as a sender of its own and the
  // channel can close.
  RecorderStart s_;
  std::vector<std::string> namespaces_;
  // From a node's portable text to its place in s_.manifest.items. The places stay valid because
  // items are only appended.
  std::unordered_map<std::string, std::size_t> index_;
  std::filesystem::path folder_;
  // Declared before the two files, so it is destroyed after them: they are closed before the lock
  // goes.
  FolderLock lock_;
  BufferedFile values_, trace_;
  // Reused from row to row to spare an allocation for each value.
  std::string row_;
};

}  // namespace

void recorder_main(RecorderStart start) { Recorder(std::move(start)).run(); }

// The order matters: the handle is made before the thread, or the recorder could find a channel
// without senders and stop at once. The items are offered before the handle is given out, so they
// come ahead of any value sent through it and keep their initial values.
RunningRecording start_recorder(RecorderStart start, std::vector<ValueRecord> items) {
  RunningRecording r;
  if (!start.learnt_units) start.learnt_units = std::make_shared<LearntUnits>();
  r.handle = std::make_shared<RecordingHandle>(start.channel, start.status, start.learnt_units);
  r.status = start.status;
  if (!items.empty()) r.handle->offer_items(std::move(items));
  // Shared with the thread, so it can still be set after the RunningRecording is gone.
  r.finished = std::make_shared<std::atomic<bool>>(false);
  r.thread = std::thread([start = std::move(start), finished = r.finished]() mutable {
    lumvar::log::set_thread_name("opc-recorder");
    recorder_main(std::move(start));
    finished->store(true, std::memory_order_release);
  });
  return r;
}

void finish_open_recordings(std::vector<RunningRecording>& recordings, std::chrono::milliseconds budget) {
  // All handles go first, so the recorders save side by side while the loop below waits for one
  // after the other. A handle still shared elsewhere keeps its recording running.
  for (auto& r : recordings) r.handle.reset();
  // One deadline for all: with a budget of 2 s, three recordings share those 2 s.
  auto deadline = std::chrono::steady_clock::now() + budget;
  for (auto& r : recordings) {
    if (!r.thread.joinable()) continue;
    // Polled because std::thread has no join with a time limit.
    while (!r.finished->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (r.finished->load(std::memory_order_acquire)) {
      r.thread.join();
    } else {
      LUMVAR_WARN("opc_engine::recording::sink", "a recording did not finish saving in time; leaving it to finish alone");
      // Destroying a joinable thread would end the program. The detached one owns its
      // RecorderStart and shares the finished flag, so it needs nothing from this list.
      r.thread.detach();
    }
  }
}

}  // namespace opc_engine::recording
