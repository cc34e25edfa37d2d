// What every connection goes through (a session, its requests, the close, however the peer ends
// it) is expected, and raises no exception on the server: exceptions are for what was not, and
// each costs the one server thread as much as a request. Counted at the C++ runtime's throw and
// rethrow entry points while a connection lives and ends.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <thread>

#include "raw_client.hpp"
#include "server_fixture.hpp"
#include "unread_peer.hpp"

namespace throw_count_test {
namespace {

std::atomic<bool> counting{false};
std::atomic<int> throws{0};
std::atomic<int> rethrows{0};

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace throw_count_test

// The runtime's own entry points, counted and passed on: the test binary's definitions come first.
extern "C" {
// As the compiler declares it for every throw expression: the type's info as void*.
[[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const auto next = throw_count_test::next_definition<Throw>("__cxa_throw");
  if (throw_count_test::counting) ++throw_count_test::throws;
  next(object, type, destroy);
  std::abort();
}
[[noreturn]] void __cxa_rethrow() {
  using Rethrow = void (*)();
  static const auto next = throw_count_test::next_definition<Rethrow>("__cxa_rethrow");
  if (throw_count_test::counting) ++throw_count_test::rethrows;
  next();
  std::abort();
}
}

namespace std {
[[noreturn]] void rethrow_exception(exception_ptr p) {
  using Rethrow = void (*)(exception_ptr);
  static const auto next = throw_count_test::next_definition<Rethrow>(
      "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE");
  if (throw_count_test::counting) ++throw_count_test::rethrows;
  next(std::move(p));
  std::abort();
}
}  // namespace std

namespace throw_count_test {
namespace {

using namespace server_test;
using namespace std::chrono_literals;
using tarnwick_types::StatusCode;
using Clock = std::chrono::steady_clock;

// Rows: how the peer ends the connection once its session has been used.
TEST(ConnectionLifeRaisesNoException, HoweverThePeerEndsIt) {
  enum class End { CloseSessionAndChannel, CloseSecureChannel, HalfClose, Reset };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"CloseSession, then CloseSecureChannel", End::CloseSessionAndChannel},
      {"CloseSecureChannel with the session open", End::CloseSecureChannel},
      {"a half-close with the session open", End::HalfClose},
      {"a reset with the session open", End::Reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunningServer server(fast_config(dir.path));
    ASSERT_TRUE(server.started()) << server.why();
    throws = 0;
    rethrows = 0;
    counting = true;
    {
      RawChannel raw(server.port(), server.url());
      const std::uint16_t peer_port = raw.peer.local_port();
      ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
      ASSERT_EQ(raw.create_session(), StatusCode::Good);
      ASSERT_EQ(raw.activate_session(), StatusCode::Good);
      EXPECT_EQ(raw.status_of(raw.call(namespace_array_read(10))), StatusCode::Good);
      switch (c.end) {
        case End::CloseSessionAndChannel:
          EXPECT_EQ(raw.close_session(), StatusCode::Good);
          raw.send(tarnwick_types::CloseSecureChannelRequest{});
          break;
        case End::CloseSecureChannel:
          raw.send(tarnwick_types::CloseSecureChannelRequest{});
          break;
        case End::HalfClose:
          raw.peer.half_close();
          break;
        case End::Reset:
          raw.peer.reset();
          break;
      }
      // Until the server has closed its end (or it is gone): neither established nor waiting for
      // its own close.
      const auto server_open = [&] {
        for (const auto& state : server_side_of(server.port(), peer_port)) {
          if (state == "01" || state == "08") return true;
        }
        return false;
      };
      const auto until = Clock::now() + 20s;
      while (server_open() && Clock::now() < until) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(server_open()) << "the server did not let the connection go";
      std::this_thread::sleep_for(200ms);  // the connection's task ends after its socket
    }
    counting = false;
    EXPECT_EQ(throws.load(), 0);
    EXPECT_EQ(rethrows.load(), 0);
    EXPECT_TRUE(server.stop());
  }
}

}  // namespace
}  // namespace throw_count_test
