// The per-thread profiling context: one per thread, the double-buffered
// transaction type read from other threads, and the sliding-window throttler.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TaskTestUtil.h"
#include "ZRA_ProfiledThreadContext.h"

namespace {

ACE_Time_Value monotonicNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ACE_Time_Value(ts);
}

ACE_Time_Value ms(ACE_INT64 millis) {
  return ACE_Time_Value(static_cast<time_t>(millis / 1000), static_cast<suseconds_t>(millis % 1000) * 1000);
}

}  // namespace

// The throttler's window start must fall between two monotonic readings taken around construction;
// the checks below also require both batches to start empty with at least 100 slots reserved.
TEST(ProfiledThreadContext, AFreshContextIsEmptyAndItsWindowStartsOnTheMonotonicClock) {
  ACE_Time_Value before = monotonicNow();
  ZRA_ProfiledThreadContext context;
  ACE_Time_Value after = monotonicNow();
  EXPECT_EQ(context.getAPItxType(), "");
  EXPECT_FALSE(context.m_IOTimerIsOpen);
  EXPECT_TRUE(context.release_batch.empty());
  EXPECT_TRUE(context.alloc_batch.empty());
  EXPECT_GE(context.release_batch.capacity(), 100u);
  EXPECT_GE(context.alloc_batch.capacity(), 100u);
  // A wall-clock start would lie decades after the monotonic clock's.
  EXPECT_GE(context.throttler.windowStart(), before);
  EXPECT_LE(context.throttler.windowStart(), after);
  // A fresh throttler lets its first call through and counts it, so passed() is 1 afterwards.
  EXPECT_FALSE(context.is_throtteled(ZRA_Throttler::now()));
  EXPECT_EQ(context.throttler.passed(), 1u);
}

TEST(ProfiledThreadContext, EachThreadHasItsOwnContext) {
  ZRA_ProfiledThreadContext* mine = ZRA_ProfiledThreadContext::instance();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(ZRA_ProfiledThreadContext::instance(), mine);
  ASSERT_TRUE(mine->setAPItxType("main-tx"));

  // Both threads alive at once, so that no context's memory can be reused.
  zra_test::Gate release;
  // Each thread bumps ready only after its own set, so the main thread spins until both contexts
  // hold their values; the Gate keeps both threads alive until the checks are done.
  std::atomic<int> ready{0};
  ZRA_ProfiledThreadContext* seen[2] = {nullptr, nullptr};
  std::string types[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop variable changes before the thread reads it;
    // everything else is shared by reference.
    threads.emplace_back([&, i] {
      seen[i] = ZRA_ProfiledThreadContext::instance();
      // types records what a thread saw before its own set, which proves the context did not
      // inherit main-tx.
      types[i] = seen[i]->getAPItxType();  // fresh: empty
      seen[i]->setAPItxType("tx-" + std::to_string(i));
      ++ready;
      release.pass();
    });
  }
  while (ready.load() < 2) std::this_thread::yield();
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[0], mine);
  EXPECT_NE(seen[1], mine);
  EXPECT_EQ(seen[0]->getAPItxType(), "tx-0");
  EXPECT_EQ(seen[1]->getAPItxType(), "tx-1");
  EXPECT_EQ(mine->getAPItxType(), "main-tx");
  release.open();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(types[0], "");
  EXPECT_EQ(types[1], "");
}

TEST(AtomicString, SetsPublishInTurnAndReadersNeverSeeASlotBeingRewritten) {
  ZRA_AtomicString text;
  EXPECT_EQ(text.get(), "");
  for (const char* value : {"first", "second", "third", ""}) {
    ASSERT_TRUE(text.set(value));
    EXPECT_EQ(text.get(), value);
  }

  // One writer, one reader on another thread: every copy is one whole value.
  const std::string values[2] = {std::string(4096, 'x'), std::string(4096, 'y')};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string copy = text.get();
      ++reads;
      // An empty copy is not counted as torn: the last set in the loop above left the text empty,
      // so the reader's first reads are legitimately empty.
      if (!copy.empty() && copy != values[0] && copy != values[1]) ++torn;
    }
  });
  // values[i & 1] alternates between the x and y strings; the loop runs past 200000 sets until the
  // reader has made at least 1000 reads, so a reader that starts late is still exercised.
  for (int i = 0; i < 200000 || reads.load() < 1000; ++i) text.set(values[i & 1]);
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(Throttler, SlidingWindowOf250PerSecond) {
  const ACE_Time_Value start = ms(5000000);
  // The throttler allows 250 calls per 1000 ms window, and its first window opens at start.
  ZRA_Throttler throttler(250, 1000, start);
  struct Step {
    ACE_INT64 at;        // ms after the first window's start
    int calls;           // made at that time
    int passed;          // of those, how many pass
    ACE_INT64 window;    // the window's start afterwards, ms after the first's
    const char* why;
  } steps[] = {
      {0, 300, 250, 0, "the first 250 pass, the 251st and later are dropped"},
      {999, 1, 0, 0, "still the first window"},
      {1000, 1, 0, 0, "exactly one window later stays in the old window: the estimate is the count"},
      {1001, 1, 1, 1001, "the call that opens a window always passes"},
      {1001, 1, 0, 1001, "weighed against the full previous window"},
      {1101, 9, 9, 1001, "250 * 900 / 1000 + 1..9 stays below 250"},
      {1501, 1, 1, 1001, "250 * 500 / 1000 + 10 = 135 passes"},
      {1501, 200, 114, 1001, "passes until the count is 125: 125 + 125 = 250 is dropped"},
      {1400, 1, 0, 1001, "earlier than the last call, same window"},
      {4000, 1, 1, 4000, "a window opens long after the last"},
  };
  ACE_UINT64 passed = 0;
  ACE_UINT64 dropped = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    int passedHere = 0;
    // Every call in a step uses the same timestamp; is_throtteled returning true means the call
    // was dropped.
    for (int i = 0; i < step.calls; ++i) passedHere += throttler.is_throtteled(start + ms(step.at)) ? 0 : 1;
    EXPECT_EQ(passedHere, step.passed);
    EXPECT_EQ(throttler.windowStart(), start + ms(step.window));
    passed += static_cast<ACE_UINT64>(step.passed);
    dropped += static_cast<ACE_UINT64>(step.calls - step.passed);
    // passed() and droped() are cumulative over all steps, so they are compared with running
    // totals rather than per-step counts.
    EXPECT_EQ(throttler.passed(), passed);
    EXPECT_EQ(throttler.droped(), dropped);
  }
}

TEST(Throttler, ATimeBeforeTheWindowCountsAsItsStartAndAZeroWindowAlwaysOpensANewOne) {
  // The window starts at 10 s and the calls are at 0 s. Each call is weighed as if it came at the
  // window's start: two pass, the third is dropped, and the window does not move.
  ZRA_Throttler early(2, 1000, ms(10000));
  EXPECT_FALSE(early.is_throtteled(ms(0)));
  EXPECT_FALSE(early.is_throtteled(ms(0)));
  EXPECT_TRUE(early.is_throtteled(ms(0)));
  EXPECT_EQ(early.windowStart(), ms(10000));

  // With a rate of 0 and a window of 0, any later time is past the window. At 10001 ms a new
  // window opens, and the call that opens it passes.
  ZRA_Throttler none(0, 0, ms(10000));
  EXPECT_TRUE(none.is_throtteled(ms(10000))) << "no time has passed, a rate of 0 lets nothing through";
  EXPECT_FALSE(none.is_throtteled(ms(10001)));
  EXPECT_EQ(none.windowStart(), ms(10001));
}
