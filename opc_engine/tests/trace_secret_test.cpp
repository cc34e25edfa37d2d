// A password on its way through the tap, the connection's trace, a running
// recording and the log, with an ActivateSession whose transport broke before
// its last chunk and a reconnect that sends the password again.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "../tap/tests/tap_chunks.hpp"
#include "lumvar/log.hpp"
#include "opc_engine/recording.hpp"
#include "trace_intake.hpp"

namespace opc_engine {
namespace {

using namespace tap_chunks;
namespace fs = std::filesystem;

constexpr std::string_view kFirstPassword = "cut-off-pass-Quarry-4471";
constexpr std::string_view kSecondPassword = "again-pass-Harbour-9902";

// Every form a password may take in text: plain, hex both cases, base64 at the three
// alignments, UTF-16 in both byte orders.
std::vector<std::string> forms_of(std::string_view secret) {
  std::vector<std::string> forms{std::string(secret)};
  std::string lower, upper;
  for (unsigned char c : secret) {
    lower += fmt::format("{:02x}", c);
    upper += fmt::format("{:02X}", c);
  }
  forms.push_back(lower);
  forms.push_back(upper);
  for (std::size_t pad = 0; pad < 3; ++pad) {
    std::string in = std::string(pad, '\0') + std::string(secret);
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    // Only the characters that encode the password alone, not its neighbours or the padding.
    auto from = (pad * 4 + 2) / 3 + (pad ? 1 : 0);
    auto to = (in.size() / 3) * 4;
    if (to > from) forms.push_back(out.substr(from, to - from));
  }
  std::string le, be;
  for (char c : secret) {
    le += c, le += '\0';
    be += '\0', be += c;
  }
  forms.push_back(le);
  forms.push_back(be);
  return forms;
}

std::optional<std::string> leaked(std::string_view haystack) {
  for (auto secret : {kFirstPassword, kSecondPassword}) {
    for (const auto& f : forms_of(secret)) {
      if (haystack.find(f) != std::string_view::npos) return f;
    }
  }
  return std::nullopt;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Session {
  EngineShared shared;
  EngineConfig config;
  ConnId conn{3};
  std::vector<TraceRecord> batch;
  EngineTap tap{std::make_shared<PublishTracker>(), [this](TraceRecord r) { batch.push_back(std::move(r)); }};
  std::size_t chunks_sent = 0;

  Session() {
    ConnectionRecord rec;
    rec.conn = conn;
    rec.trace = BoundedFifo<TraceEntry>(5000);
    rec.publish_request_window = BoundedFifo<MonoTime>(config.publish_window_limit);
    rec.publish_response_window =
        BoundedFifo<std::pair<MonoTime, std::chrono::nanoseconds>>(config.publish_window_limit);
    shared.records.push_back(std::move(rec));
  }
  // One chunk through the tap and, as the connection task does, on into the record and recording.
  void pass(const Bytes& c, std::uint32_t channel, std::uint32_t request, bool received = false) {
    tap.tap(c, 24, 1, channel, static_cast<std::uint32_t>(++chunks_sent), request, received,
            std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    detail::apply_trace_records(shared, conn, batch, config, 0);
  }
};

TEST(TraceSecrets, CutOffActivateNeverShowsAPasswordAnywhere) {
  struct Case {
    const char* name;
    std::size_t first_chunks, second_chunks;
    std::uint32_t second_channel, second_request;
  } cases[] = {
      {"second in one chunk on a new channel", 24, 1, 2, 1},
      {"second in five chunks on a new channel", 24, 5, 2, 1},
      {"second reusing the channel and request id", 24, 4, 1, 5},
      {"first cut off beyond the held limit", kHeldChunkLimit + 16, 3, 1, 5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    char tmpl[] = "/tmp/lumvar-trace-secret-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;

    std::mutex log_mutex;
    std::string log_text;
    auto old_filter = lumvar::log::current_filter();
    lumvar::log::set_filter(lumvar::log::Filter::parse("trace").filter);
    int sink = lumvar::log::add_sink([&](const lumvar::log::Event&, std::string_view line) {
      std::lock_guard lock(log_mutex);
      log_text.append(line).append("\n");
    });

    Session s;
    recording::RecorderStart start;
    start.channel = std::make_shared<recording::RecorderChannel>();
    start.root = dir;
    start.manifest.name = "cut-off";
    start.status = std::make_shared<recording::RecordingStatus>();
    start.signal = [] {};
    {
      std::lock_guard lock(s.shared.recordings_mutex);
      s.shared.recordings.emplace_back(s.conn, recording::start_recorder(std::move(start)));
    }

    // The first ActivateSession in many chunks; the transport breaks before the last.
    std::string first_secret(std::string(kFirstPassword) + std::string(20 * k.first_chunks, 'p'));
    auto first = split(activate_body(user_name_token(first_secret)), k.first_chunks, 5);
    for (std::size_t i = 0; i + 1 < first.size(); ++i) {
      s.pass(first[i], 1, 5);
      if (i % 6 == 0) s.pass(chunk('F', 4, Bytes{1, 2, 3, 4}), 1, 4, true);
    }
    // The reconnect: a new secure channel, then the password once more.
    s.pass(chunk('F', 1, Bytes(40, 0x11), "OPN"), k.second_channel, 1);
    auto second = split(activate_body(user_name_token(kSecondPassword)), k.second_chunks, k.second_request);
    for (const auto& c : second) s.pass(c, k.second_channel, k.second_request);
    s.pass(chunk('F', k.second_request, Bytes(30, 0x22)), k.second_channel, k.second_request, true);

    std::vector<recording::RunningRecording> open;
    {
      std::lock_guard lock(s.shared.recordings_mutex);
      for (auto& [id, r] : s.shared.recordings) open.push_back(std::move(r));
      s.shared.recordings.clear();
    }
    recording::finish_open_recordings(open, std::chrono::seconds(10));
    lumvar::log::remove_sink(sink);
    lumvar::log::set_filter(old_filter);

    // Every chunk reached the trace: nothing was swallowed to hide it.
    const auto& trace = s.shared.find_record(s.conn)->trace.items();
    EXPECT_EQ(trace.size(), s.chunks_sent);
    std::string all_trace, bodies;
    for (const auto& e : trace) {
      const auto& b = e.record.bytes;
      all_trace.append(b.begin(), b.end());
      if (b.size() > 24) bodies.append(b.begin() + 24, b.end());
    }
    EXPECT_EQ(leaked(bodies), std::nullopt) << "across chunk boundaries";
    EXPECT_EQ(leaked(all_trace), std::nullopt) << "in the trace";
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      ++files;
      EXPECT_EQ(leaked(slurp(e.path())), std::nullopt) << e.path();
    }
    EXPECT_GE(files, 2u) << "the recording wrote its trace and manifest";
    EXPECT_NE(slurp(dir / "cut-off" / "trace.pcapng").find("OPN"), std::string::npos);
    EXPECT_EQ(leaked(log_text), std::nullopt) << "in the log";
    // The second request is still readable apart from its password.
    EXPECT_NE(bodies.find("operator"), std::string::npos);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace opc_engine
