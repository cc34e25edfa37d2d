// Options from the environment, the live fault switches and the shared records' texts.

#include <gtest/gtest.h>

#include <cstdlib>

#include "opc_engine/sim/context.hpp"
#include "opc_engine/sim/options.hpp"

namespace opc_engine::sim {
namespace {

// These tests cover how settings text becomes fault bits and endpoint choices, and how those bits
// drive the live switches and the tuning flags. Words are parsed into a FaultSet, which seeds a
// FaultCell that can be switched while running, or is reduced to a Tuning. Environment variables
// belong to the whole process, so the test that changes them first places guards that put them
// back.
TEST(FaultWords, ParseTable) {
  struct Case {
    const char* text;
    std::uint16_t bits;
  };
  // Each word owns one bit and the bits are joined with OR: sensor-failure is 1 and lose-publish
  // is 8, giving 9, while a repeated word still gives 1. Case and hyphens must match exactly,
  // surrounding blanks are trimmed even when they are Unicode spaces, and unknown or empty words
  // are skipped without losing their neighbours.
  const Case cases[] = {
      {"", 0},
      {",", 0},
      {" , ,  ", 0},
      {" sensor-failure , lose-publish ", 9},
      {"Sensor-Failure", 0},
      {"sensor_failure", 0},
      {"sensor-failure,sensor-failure", 1},
      {"lose-publish-response", 0},
      {"\u00a0reject-clients\u2003", 64},
      {"sensor-failure,frozen-timestamps,revise-sampling,lose-publish,short-token,expired-certificate,reject-clients", 127},
      {"short-token,,bogus,expired-certificate", 48},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fault_words(c.text).bits, c.bits) << '"' << c.text << '"';
}

TEST(EndpointWords, OnlyExactWordsChoose) {
  EXPECT_EQ(parse_endpoint_set("none"), EndpointSet::NoneOnly);
  EXPECT_EQ(parse_endpoint_set("encrypted"), EndpointSet::EncryptedOnly);
  // Unlike fault words, this setting is neither trimmed nor split, so one stray blank already
  // selects all endpoints.
  for (const char* other : {"", " none", "NONE", "none ", "all", "encrypted,none"}) {
    EXPECT_EQ(parse_endpoint_set(other), EndpointSet::All) << other;
  }
}

// Restores one environment variable when it leaves scope, even if a test returns early.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The text is copied at once, because a later setenv may invalidate the pointer getenv
    // returned.
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard, as string literals do.
  const char* name_;
  // Empty means the variable was not set, which must be restored by unsetting it and not by an
  // empty value.
  std::optional<std::string> saved_;
};

TEST(SimOptionsFromEnv, ReadsTheThreeSettingsAndKeepsTheRest) {
  EnvGuard faults("OPC_LUMVAR_SIM_FAULTS"), endpoints("OPC_LUMVAR_SIM_ENDPOINTS"), password(kOperatorPasswordVariable);
  ::setenv("OPC_LUMVAR_SIM_FAULTS", "sensor-failure, reject-clients", 1);
  ::setenv("OPC_LUMVAR_SIM_ENDPOINTS", "encrypted", 1);
  ::setenv(kOperatorPasswordVariable, "site-secret", 1);
  const auto o = SimOptions::from_env(0);
  EXPECT_EQ(o.port, 0);
  // 65 is sensor-failure (1) plus reject-clients (64).
  EXPECT_EQ(o.faults.bits, 65);
  EXPECT_EQ(o.endpoints, EndpointSet::EncryptedOnly);
  EXPECT_EQ(o.operator_password, "site-secret");
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_FALSE(o.pki_dir);
  EXPECT_TRUE(o.trust_clients);
  EXPECT_FALSE(o.plain_password);
  EXPECT_EQ(o.max_monitored_items_per_call, 1000U);
  EXPECT_FALSE(o.level_alarm_forced);

  const auto same = SimOptions::from_env(4841);
  EXPECT_EQ(same.port, 4841);
  EXPECT_EQ(same.faults, o.faults);

  // Values that are not UTF-8 count as unset: the defaults come back.
  ::setenv("OPC_LUMVAR_SIM_FAULTS", "sensor-failure\xff", 1);
  ::setenv("OPC_LUMVAR_SIM_ENDPOINTS", "none\xc0", 1);
  ::setenv(kOperatorPasswordVariable, "\xfe", 1);
  const auto broken = SimOptions::from_env(1);
  // The whole value is dropped, so the readable sensor-failure before the bad byte does not count
  // either.
  EXPECT_EQ(broken.faults.bits, 0);
  EXPECT_EQ(broken.endpoints, EndpointSet::All);
  EXPECT_EQ(broken.operator_password, kDefaultOperatorPassword);
  ::unsetenv(kOperatorPasswordVariable);
  EXPECT_EQ(SimOptions::from_env(1).operator_password, kDefaultOperatorPassword);
}

TEST(FaultCellSwitches, FrozenInstantIsStoredBeforeTheBit) {
  auto plain = FaultCell::make(FaultSet{9});
  EXPECT_EQ(plain->bits.load(), 9);
  // Bits 9 do not include frozen timestamps (2), so no instant is recorded.
  EXPECT_EQ(plain->frozen_at_ms.load(), 0U);
  EXPECT_EQ(plain->publish_count.load(), 0U);

  const auto before = static_cast<std::uint64_t>(wall_clock_ms());
  auto frozen = FaultCell::make(FaultSet{2});
  const auto at = frozen->frozen_at_ms.load();
  EXPECT_EQ(at % 50, 0U);
  // The instant is stored in 50 ms steps, so it may lie slightly before the clock reading: 1,037
  // stored as 1,000 still passes, since 1,050 is not less than 1,037.
  EXPECT_GE(at + 50, before);
  EXPECT_TRUE(frozen->is_on(Fault::FrozenTimestamps));

  // Switching an already-on fault changes nothing, not even the frozen instant.
  EXPECT_FALSE(frozen->set(Fault::FrozenTimestamps, true));
  EXPECT_EQ(frozen->frozen_at_ms.load(), at);
  EXPECT_TRUE(frozen->set(Fault::FrozenTimestamps, false));
  EXPECT_FALSE(frozen->is_on(Fault::FrozenTimestamps));
  EXPECT_FALSE(frozen->set(Fault::SensorFailure, false));
}

TEST(SimRecords, ErrorTextsTuningAndUrlHost) {
  EXPECT_EQ(SimError::start("host is empty").text(), "simulator could not start: host is empty");
  const auto io = SimError::io("binding the listening socket", std::make_error_code(std::errc::address_in_use));
  // The system's message differs between platforms, so the expected text is built from the same
  // error code.
  EXPECT_EQ(io.text(), "simulator I/O error while binding the listening socket: " +
                           std::make_error_code(std::errc::address_in_use).message());
  EXPECT_EQ((SimError{SimError::Truncated{"a header", 3, 5}}.text()), "input ends at byte 3: a header needs 5 more bytes");

  // Sensor-failure and lose-publish have no tuning flag, so these bits leave the defaults; adding
  // 32 sets just the certificate flag.
  EXPECT_EQ(Tuning::from(FaultSet{8 | 1}), Tuning{});
  EXPECT_EQ(Tuning::from(FaultSet{8 | 1 | 32}), (Tuning{false, false, true, false}));
  EXPECT_EQ(Tuning::from(FaultSet{127}), (Tuning{true, true, true, true}));
  EXPECT_EQ(Tuning{}.debug_text(),
            "Tuning { revise_sampling: false, short_token: false, expired_certificate: false, reject_clients: false }");

  // An IPv6 address needs brackets in a URL, where a colon otherwise introduces the port. One
  // already bracketed is left alone.
  EXPECT_EQ(url_host_of("::1"), "[::1]");
  EXPECT_EQ(url_host_of("[::1]"), "[::1]");
  EXPECT_EQ(url_host_of("localhost"), "localhost");
}

}  // namespace
}  // namespace opc_engine::sim
