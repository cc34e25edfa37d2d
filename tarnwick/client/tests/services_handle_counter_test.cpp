/*
 * Checks that a handle counter hands out consecutive 32-bit values and, after 0xFFFFFFFF, goes
 * back to its first value rather than to zero, also when several threads draw from it at once.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "tarnwick/client/request_handles.hpp"

namespace services_handle_counter_test {

using HandleCounter = tarnwick_client::RequestHandleCounter;

TEST(HandleCounter, CountsFromFirstAndWrapsBackToFirstNeverBelow) {
  HandleCounter requests(1);
  EXPECT_EQ(requests.next(), 1u);
  EXPECT_EQ(requests.next(), 2u);

  HandleCounter near_end(1, 0xFFFFFFFEU);
  EXPECT_EQ(near_end.next(), 0xFFFFFFFEU);
  EXPECT_EQ(near_end.next(), 0xFFFFFFFFU);
  EXPECT_EQ(near_end.next(), 1u);  // never 0
  EXPECT_EQ(near_end.next(), 2u);

  HandleCounter clients(1000, 0xFFFFFFFFU);
  EXPECT_EQ(clients.next(), 0xFFFFFFFFU);
  EXPECT_EQ(clients.next(), 1000u);
  EXPECT_EQ(clients.next(), 1001u);
}

TEST(HandleCounter, ConcurrentDrawsAcrossTheWrapAreDistinctAndNeverBelowFirst) {
  // Four threads draw across the wrap point; every handle is valid and none repeats.
  HandleCounter c(1000, 0xFFFFFFFFU - 2000);
  // 8000 draws in all: 2001 of them reach 0xFFFFFFFF, the other 5999 run from 1000 to 6998, so no
  // value can come up twice.
  constexpr int kPerThread = 2000;
  // Sized up front: each thread holds a reference to a vector of its own and needs no lock.
  std::vector<std::vector<std::uint32_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& d : drawn) {
    threads.emplace_back([&c, &d] {
      for (int i = 0; i < kPerThread; ++i) d.push_back(c.next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (auto& d : drawn) {
    for (auto h : d) {
      EXPECT_GE(h, 1000u);
      all.insert(h);
    }
  }
  EXPECT_EQ(all.size(), 4u * kPerThread);
  EXPECT_TRUE(all.count(1000u));
}

}  // namespace services_handle_counter_test
