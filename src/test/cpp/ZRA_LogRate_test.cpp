#include "ZRA_LogRate.h"

#include <ace/OS_NS_sys_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TaskTestUtil.h"

using namespace std::chrono_literals;

namespace {

// The file logger's own checkRate, over a window of one second: the line is
// granted again once it passed, with every occurrence since the last grant.
TEST(LogRate, GrantedAgainAfterItsWindowWithTheOccurrencesSinceTheLastLine) {
  zra_test::LogDir logs;
  ZRA_LogRate rate("log_rate_test_window", &ZRA_LogRate::fileLoggerGate, 1);
  ZRA_LogRate other("log_rate_test_other", &ZRA_LogRate::fileLoggerGate, 1);
  ACE_Time_Value before = ACE_OS::gettimeofday();
  ACE_UINT64 count = 0;
  ASSERT_TRUE(rate.due(count));
  EXPECT_EQ(count, 1u);
  count = 0;
  ASSERT_TRUE(other.due(count));  // another id has a window of its own
  EXPECT_EQ(count, 1u);

  ACE_UINT64 calls = 0;
  bool granted = false;
  auto limit = std::chrono::steady_clock::now() + 30s;
  while (!granted && std::chrono::steady_clock::now() < limit) {
    ++calls;
    granted = rate.due(count);
    if (!granted) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(granted);
  EXPECT_GT(calls, 1u);
  EXPECT_EQ(count, calls);
  EXPECT_GE(ACE_OS::gettimeofday() - before, ACE_Time_Value(1));
}

std::atomic<unsigned> g_gateCalls{0};
std::atomic<bool> g_gateOpen{false};

// Grants every seventh question, and every one once opened.
bool everySeventh(ACE_UINT32, const std::string&) { return g_gateOpen || ++g_gateCalls % 7 == 0; }

// Occurrences counted by one thread while another takes the count for its
// line belong to the next line, never to none.
TEST(LogRate, NoOccurrenceIsLostBetweenThreads) {
  ZRA_LogRate rate("log_rate_test_threads", &everySeventh);
  constexpr unsigned THREADS = 4;
  constexpr unsigned EACH = 5000;
  std::atomic<ACE_UINT64> reported{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (unsigned i = 0; i < EACH; ++i) {
        ACE_UINT64 count = 0;
        if (rate.due(count)) reported += count;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  g_gateOpen = true;
  ACE_UINT64 rest = 0;
  ASSERT_TRUE(rate.due(rest));
  EXPECT_EQ(reported + rest, THREADS * EACH + 1);
}

}  // namespace
