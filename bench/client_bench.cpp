// Client round trips on loopback. The raw TCP ping-pong (blocking sockets,
// TCP_NODELAY, the same message sizes as a Read of one Double) is the floor the
// client's Read round trip is compared with: it is made of the system calls
// alone.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Wire sizes of a Read of one Double under None with a numeric authentication
// token: request chunk and response chunk.
constexpr std::size_t kRequestBytes = 113;
constexpr std::size_t kResponseBytes = 89;

bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

double median(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return *mid;
}

void BM_RawTcpPingPong(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 1);

  std::thread server([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    no_delay(fd);
    std::vector<std::uint8_t> request(kRequestBytes), response(kResponseBytes, 0x5a);
    while (read_exact(fd, request.data(), request.size())) {
      if (!write_all(fd, response.data(), response.size())) break;
    }
    ::close(fd);
  });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  no_delay(fd);
  std::vector<std::uint8_t> request(kRequestBytes, 0xa5), response(kResponseBytes);
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    write_all(fd, request.data(), request.size());
    read_exact(fd, response.data(), response.size());
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["median_us"] = median(samples);
  ::close(fd);
  server.join();
  ::close(listener);
}
BENCHMARK(BM_RawTcpPingPong)->UseRealTime()->MinTime(1.0);

}  // namespace
