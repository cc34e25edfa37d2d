#pragma once
// Recordings of a session: values.csv (one row per delivered value), trace.pcapng (every
// chunk, redacted by the tap) and recording.json (the description), written by one
// "opc-recorder" thread per recording and read back by the recording library.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lumvar/atomic_file.hpp"
#include "opc_core/pcapng.hpp"
#include "opc_core/value.hpp"
#include "opc_engine/model.hpp"

namespace opc_engine {

class EngineShared;

namespace recording {

// ---- values.csv ------------------------------------------------------------------------

inline constexpr std::string_view kValuesHeader = "time,node,value,status,source_timestamp,server_timestamp";

// One value as the notification merge hands it over.
struct ValueRecord {
  NodeId node;
  std::string display_name;
  DataValue value;
};

struct CsvRow {
  std::optional<std::string> time;
  std::string node;
  std::string value;
  std::uint32_t status = 0;
  std::optional<std::string> source_timestamp;
  std::optional<std::string> server_timestamp;
};

// Quoted only when the text holds a line feed, carriage return, double quote or comma.
void write_csv_field(std::string& out, std::string_view text);
// "" for none and Null; "[a, b]" for arrays.
std::string value_cell_text(const std::optional<EngineValue>& value);
// Unix milliseconds to ticks, saturating at the largest tick (which has no text).
std::uint64_t unix_ms_to_ticks(std::int64_t ms);
CsvRow csv_row_from_value(std::int64_t time_ms, std::string node_text, const ValueRecord& record);
// Appends the row as one line, line feed included.
void write_values_csv_row(std::string& out, const CsvRow& row);

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
// Exactly the texts the writer makes, and fractions of any length; ticks or nothing.
std::optional<std::uint64_t> parse_rfc3339_utc(std::string_view text);
// "0x" and hexadecimal digits, or a status name.
std::optional<std::uint32_t> parse_status_text(std::string_view text);

struct CsvReadError {
  enum class Kind : std::uint8_t { Header, FieldCount, Field, OpenQuote, Unterminated, NotUtf8 };
  Kind kind = Kind::Header;
  std::size_t line = 0;
  std::size_t fields = 0;    // FieldCount; NotUtf8: the lines the skipped row spans
  std::string column;        // Field
  std::string message;       // Field
  std::string fmt() const;
};

// One row of values.csv as read back: times as ticks, the status as its code. `node` and
// `value` point into the bytes read or the reader's scratch: valid until its next call.
struct ValuesRow {
  std::size_t line = 0;  // where the row starts
  std::optional<std::uint64_t> time;
  std::string_view node;
  std::string_view value;
  std::uint32_t status = 0;
  std::optional<std::uint64_t> source_timestamp;
  std::optional<std::uint64_t> server_timestamp;
};

// Reads values.csv row by row without copying the file. The header comes first (a UTF-8
// byte-order mark before it is accepted); a wrong header is reported and reading goes on.
// A line that is not UTF-8, a row that does not read, and a file that ends inside a quoted
// field or a row are each reported with their line; empty lines between rows are passed
// over. A file cut off at any byte still gives every whole row before the cut.
//
// The bytes may come in pieces: with `last` false the reader stops (`wants_more`) at a row
// the piece ends inside, and `continue_with` goes on from the bytes not `consumed`, with the
// next piece after them.
class ValuesCsvReader {
 public:
  explicit ValuesCsvReader(std::string_view bytes, bool last = true);
  // The next row or problem; none at the end, or when the piece is used up.
  std::optional<std::expected<ValuesRow, CsvReadError>> next();
  bool wants_more() const { return wants_more_; }
  std::size_t consumed() const { return at_; }
  void continue_with(std::string_view bytes, bool last);

 private:
  std::optional<std::expected<ValuesRow, CsvReadError>> need_more(std::size_t at, std::size_t line);
  std::optional<std::expected<ValuesRow, CsvReadError>> read_header();
  std::optional<std::expected<ValuesRow, CsvReadError>> read_row();

  std::string_view bytes_;
  bool last_ = true;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  bool header_done_ = false;
  bool ended_ = false;
  bool wants_more_ = false;
  std::string scratch_[6];
};

struct ValuesReadSummary {
  std::uint64_t rows = 0;
  std::uint64_t problems = 0;
  std::optional<CsvReadError> first_problem;
};
ValuesReadSummary read_values_csv(std::string_view bytes, const std::function<void(ValuesRow&)>& visit);

// ---- trace.pcapng ----------------------------------------------------------------------

std::string_view pcapng_application_name();  // "OPC Lumvar 0.1.1"

struct ChunkRecord {
  std::optional<std::uint64_t> wire_size;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint32_t> token_id;
  std::chrono::steady_clock::time_point captured_at{};
  std::chrono::system_clock::time_point captured_wall{};
  std::uint32_t channel_id = 0;
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
  bool received = false;
};

// Microseconds since 1970: 0 before it, the largest value when the product overflows.
std::uint64_t capture_micros(std::chrono::system_clock::time_point wall);
// The whole Enhanced Packet Block of one chunk.
std::vector<std::uint8_t> write_chunk_record_header(ChunkRecord record, std::uint64_t micros);

// ---- recording.json --------------------------------------------------------------------

enum class ManifestState : std::uint8_t { Recording = 0, Complete = 1, Failed = 2 };
std::string_view manifest_state_text(ManifestState s);
std::optional<ManifestState> manifest_state_from_text(std::string_view text);

struct Initial {
  std::string value;
  std::string status;
  friend bool operator==(const Initial&, const Initial&) = default;
};
struct ManifestItem {
  std::string node;
  std::string name;
  std::optional<std::string> data_type;
  std::optional<Initial> initial;
  std::string unit;
  friend bool operator==(const ManifestItem&, const ManifestItem&) = default;
};
struct Manifest {
  std::uint32_t version = 1;
  std::string name;
  std::string server;
  std::string server_name;
  std::string endpoint_url;
  std::string policy;
  std::string mode;
  std::int64_t started_ms = 0;
  std::optional<std::int64_t> ended_ms;
  ManifestState state = ManifestState::Recording;
  std::optional<std::string> error;
  std::vector<std::string> namespaces;
  std::vector<ManifestItem> items;
  std::uint64_t values = 0;
  std::uint64_t chunks = 0;
  std::uint64_t messages = 0;
  std::uint64_t dropped_values = 0;
  std::uint64_t dropped_chunks = 0;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

std::optional<std::string> element_type_name(std::uint8_t type_code);
std::optional<std::string> data_type_name(const std::optional<EngineValue>& value);
// The manifest as its file holds it (pretty-printed, keys in field order, no final line feed).
std::string manifest_json(const Manifest& m);
// A temporary file of the writer's own beside recording.json, synced, renamed over it; when
// that finds no room (a full disk), recording.json rewritten over its own blocks. The system error text on failure.
std::expected<void, std::string> write_recording_manifest(const std::filesystem::path& folder, const Manifest& m,
                                                          const lumvar::WriteCall& write = {});
std::expected<Manifest, std::string> read_recording_manifest(std::string_view bytes);

// ---- the recorder ----------------------------------------------------------------------

enum class RecordingState : std::uint8_t { Starting = 0, Recording = 1, Stopping = 2, Saved = 3, Failed = 4 };

struct RecordingStatus {
  std::string name;
  std::chrono::system_clock::time_point started{};
  std::atomic<std::uint64_t> values{0};
  std::atomic<std::uint64_t> chunks{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> dropped_values{0};
  std::atomic<std::uint64_t> dropped_chunks{0};
  std::atomic<RecordingState> state{RecordingState::Starting};

  std::optional<std::filesystem::path> folder() const;
  std::optional<std::string> error() const;
  void set_folder(std::filesystem::path p);
  void set_error(std::string e);

 private:
  mutable std::mutex folder_mutex_, error_mutex_;
  std::optional<std::filesystem::path> folder_;
  std::optional<std::string> error_;
};

namespace message {
struct Values { std::vector<ValueRecord> records; std::int64_t time_ms = 0; };
struct Chunk { std::unique_ptr<ChunkRecord> record; };
struct Namespaces { std::vector<std::string> uris; };
struct Items { std::vector<ValueRecord> records; };
}  // namespace message
using RecorderMessage = std::variant<message::Values, message::Chunk, message::Namespaces, message::Items>;

// Bounded multi-producer, single-consumer queue of recorder messages. Senders never wait.
class RecorderChannel {
 public:
  static constexpr std::size_t kCapacity = 8192;
  explicit RecorderChannel(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Gives the message back when the queue is full or the receiver has gone.
  std::optional<RecorderMessage> try_send(RecorderMessage m);
  void add_sender();
  void drop_sender();
  void close_receiver();

  enum class Received : std::uint8_t { Message, Timeout, Closed };
  Received receive(RecorderMessage& out, std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<RecorderMessage> queue_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_closed_ = false;
};

// Units the application learns while a recording runs (of items subscribed during it, or whose
// metadata came after its start). The dispatcher adds them, the recorder takes them over between
// messages: unlike a message they never meet a full queue.
class LearntUnits {
 public:
  void add(std::vector<std::pair<NodeId, std::string>> units);
  // Everything added since the last take, in the order added.
  std::vector<std::pair<NodeId, std::string>> take();

 private:
  std::mutex mutex_;
  std::vector<std::pair<NodeId, std::string>> added_;
  std::atomic<bool> any_{false};
};

// The sending side, one per recording, kept in the engine's table of recordings.
class RecordingHandle {
 public:
  RecordingHandle(std::shared_ptr<RecorderChannel> channel, std::shared_ptr<RecordingStatus> status,
                  std::shared_ptr<LearntUnits> units = nullptr);
  RecordingHandle(const RecordingHandle&) = delete;
  RecordingHandle& operator=(const RecordingHandle&) = delete;
  ~RecordingHandle();

  const std::shared_ptr<RecordingStatus>& status() const { return status_; }
  bool running() const;
  // Each failed offer is counted in the status's dropped counters.
  void offer_values(std::vector<ValueRecord> records, std::int64_t time_ms);
  void offer_chunk(ChunkRecord record);
  // Hands the array over only when it differs from the one last handed over.
  void offer_namespaces(const std::vector<std::string>& uris);
  void offer_items(std::vector<ValueRecord> records);
  // Units for items that have none yet; a unit already given to an item stays.
  void offer_units(std::vector<std::pair<NodeId, std::string>> units);

 private:
  std::shared_ptr<RecorderChannel> channel_;
  std::shared_ptr<RecordingStatus> status_;
  std::shared_ptr<LearntUnits> units_;
  std::mutex namespaces_mutex_;
  std::optional<std::vector<std::string>> namespaces_;
};

struct RecorderStart {
  std::shared_ptr<RecorderChannel> channel;
  std::filesystem::path root;
  Manifest manifest;
  std::unordered_map<NodeId, std::string, opc_core::NodeIdHasher> units;
  // Units learnt after the start; start_recorder makes one when none is given.
  std::shared_ptr<LearntUnits> learnt_units;
  std::shared_ptr<RecordingStatus> status;
  // Called once at the end (and after a failed start) to let the GUI see the outcome.
  std::function<void()> signal;
  // Every byte of the three files goes through it; write(2) when empty.
  lumvar::WriteCall write;
};

// The folder name a requested recording name becomes: separators, NUL and control
// characters, and leading dots are replaced, so the name never leaves the recordings folder.
std::string safe_recording_name(std::string_view requested);

// Runs the recording to its end on the calling thread.
void recorder_main(RecorderStart start);

// A recording running on its own thread, as the engine's table holds it.
struct RunningRecording {
  // Dropping the last reference to the handle ends the recording.
  std::shared_ptr<RecordingHandle> handle;
  std::shared_ptr<RecordingStatus> status;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};
// `items`: the connection's items that already hold a value, announced before the thread starts.
RunningRecording start_recorder(RecorderStart start, std::vector<ValueRecord> items = {});

// ---- the recording library -------------------------------------------------------------

struct RecordingSummary {
  Manifest manifest;
  std::filesystem::path folder;
  std::uint64_t size_bytes = 0;
  // Its description says "recording" and its recorder still runs, in this program or another
  // copy of it: the recording is being made, not left unsaved.
  bool being_written = false;
};
struct LibraryError {
  std::filesystem::path path;
  std::string cause;
  std::string fmt() const;
};

std::expected<RecordingSummary, LibraryError> open_recording_files(const std::filesystem::path& folder);
// Whether a recorder, of this program or another copy of it, writes the folder now: it holds the
// folder's lock. Told without taking the lock from it or leaving anything in the folder.
bool recording_being_written(const std::filesystem::path& folder);
// Every folder of `root` whose recording.json reads; the visitor gets each in listing order.
void list_recordings(const std::filesystem::path& root, const std::function<void(RecordingSummary)>& visit);
void sort_recordings(std::vector<RecordingSummary>& list);

struct Series {
  std::string node;
  std::string name;
  std::vector<std::pair<std::int64_t, double>> points;
  std::string unit;
  std::optional<std::string> data_type;
  bool numeric = false;
  std::uint64_t skipped = 0;
  std::uint64_t unparsed = 0;
};
struct SeriesTable {
  std::vector<Series> series;
  std::unordered_map<std::string, std::size_t> index;
  std::unordered_map<std::string, ManifestItem> items;
};
std::size_t series_index(SeriesTable& table, const std::string& node);

// A recording left "recording" by a program that did not end it (killed, crashed, the power
// gone) is closed as failed: its files cut back to their last whole row and block, its counts
// what they then hold, its end the latest time a row or block of them bears. One whose
// recorder still runs, in this program or in another copy of it on the same folder, holds its
// folder's lock and is left to it. Yields the folders closed.
std::vector<std::filesystem::path> close_interrupted_recordings(const std::filesystem::path& root);
// The error such a closed recording's description gives: no write failed, its program ended.
inline constexpr std::string_view kInterruptedRecordingError =
    "the program ended while recording (interrupted); closed afterwards";

// At exit: ends every open recording and waits for its thread at most `budget` in all.
void finish_open_recordings(std::vector<RunningRecording>& recordings,
                            std::chrono::milliseconds budget = std::chrono::milliseconds(500));

}  // namespace recording
}  // namespace opc_engine
