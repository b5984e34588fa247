// Ticking tasks keep their period when the wall clock steps: the time-of-day
// functions of this test binary are shifted on request (the monotonic clock is
// never), as a clock step by NTP or an operator would shift them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TaskTestUtil.h"
#include "ZRA_MQTask.h"
#include "ZRA_TimerTask.h"

namespace {

// Seconds added to every time-of-day reading of the process; 0 outside the
// test below, so the rest of the binary sees the real clock.
std::atomic<long> g_wallShiftSec{0};

}  // namespace

extern "C" int gettimeofday(struct timeval* tv, void* tz) {
  typedef int (*Real)(struct timeval*, void*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "gettimeofday"));
  int result = real(tv, tz);
  if (result == 0) tv->tv_sec += g_wallShiftSec.load();
  return result;
}

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  typedef int (*Real)(clockid_t, struct timespec*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  int result = real(id, ts);
  if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += g_wallShiftSec.load();
  return result;
}

namespace {

const ACE_UINT32 PERIOD_MS = 50;
const long STEP_BACK_SEC = 3600;

class CountingTimer : public ZRA_TimerTask {
 public:
  ~CountingTimer() override { stop(); }
  bool doPreStart() override { return setInterval(PERIOD_MS); }
  bool doHandle(ZRA_Message::Type) override {
    ++ticks;
    return true;
  }
  std::atomic<int> ticks{0};
};

class CountingQueue : public ZRA_PendingMQTask {
 public:
  CountingQueue() : ZRA_PendingMQTask(ACE_Time_Value(0, PERIOD_MS * 1000)) {}
  ~CountingQueue() override { stop(); }
  bool doHandle(ZRA_Message::Type message) override {
    if (!message) ++ticks;
    return true;
  }
  std::atomic<int> ticks{0};
};

template <class T>
class MonotonicTicks : public ::testing::Test {};

typedef ::testing::Types<CountingTimer, CountingQueue> Tickers;
TYPED_TEST_SUITE(MonotonicTicks, Tickers);

}  // namespace

TYPED_TEST(MonotonicTicks, AStepBackOfTheWallClockNeitherStopsNorCrowdsTheTicks) {
  TypeParam task;
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(zra_test::waitFor([&] { return task.ticks.load() >= 3; }));

  g_wallShiftSec = -STEP_BACK_SEC;
  int before = task.ticks.load();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int during = task.ticks.load() - before;
  g_wallShiftSec = 0;

  // 20 at the period; generous for a loaded machine. A wall-clock schedule
  // waits out the hour (0), or, waiting on the kernel's real clock for a
  // deadline computed from the shifted one, ticks without pause (thousands).
  EXPECT_GE(during, 5);
  EXPECT_LE(during, 40);
  EXPECT_TRUE(task.stop());
}
