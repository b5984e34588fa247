#include "ZRA_TimerTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "TaskTestUtil.h"

using namespace std::chrono;
using zra_test::Journal;

namespace {

// Journals its hooks; the period set in doPreStart and a throwing tick are
// chosen by the test.
class Ticker : public ZRA_TimerTask {
 public:
  explicit Ticker(ACE_UINT32 periodMs = 0, bool throwOnTick = false)
      : m_periodMs(periodMs), m_throwOnTick(throwOnTick) {}
  ~Ticker() override { stop(); }

  bool doPreStart() override {
    m_tid = zra_test::currentTid();
    m_name = zra_test::threadNameOf(m_tid);
    m_intervalSet = m_periodMs == 0 || setInterval(m_periodMs);
    journal.add("preStart");
    return true;
  }
  bool doHandle(ZRA_Message::Type message) override {
    journal.add(message ? "message" : "tick");
    if (m_throwOnTick) throw std::runtime_error("tick failed");
    return true;
  }
  bool doPreStop() override {
    journal.add("preStop");
    return true;
  }

  Journal journal;
  std::atomic<pid_t> m_tid{0};
  std::string m_name;
  bool m_intervalSet = false;

 private:
  ACE_UINT32 m_periodMs;
  bool m_throwOnTick;
};

std::atomic<int> g_handlerCalls{0};
std::atomic<ZRA_TimerTask*> g_handlerTask{nullptr};

void countingHandler(ZRA_TimerTask* task) {
  g_handlerTask = task;
  ++g_handlerCalls;
}

}  // namespace

TEST(TimerTask, ThreadNamedAndFirstExpiryAtOnceAfterPreStart) {
  Ticker task;
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.journal.waitCount("tick", 1));
  EXPECT_EQ(task.m_name, "ZRA_TimerTask");
  EXPECT_EQ(task.journal.entries().front(), "preStart");
  pid_t tid = task.m_tid;
  EXPECT_TRUE(task.stop());
  std::vector<std::string> entries = task.journal.entries();
  EXPECT_EQ(entries.back(), "preStop");
  EXPECT_EQ(task.journal.count("preStop"), 1U);
  EXPECT_TRUE(zra_test::threadGone(tid));
}

TEST(TimerTask, PeriodSetInPreStartDrivesTheTicks) {
  // A period long enough that a slow first wake-up is not taken for one
  // that waited a period.
  Ticker task(300);
  zra_test::Clock::time_point activated = zra_test::Clock::now();
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.journal.waitCount("tick", 5));
  EXPECT_TRUE(task.m_intervalSet);
  std::vector<zra_test::Clock::time_point> times = task.journal.times();
  // times[0] is doPreStart; times[1] the first tick, at once.
  EXPECT_LT(duration_cast<milliseconds>(times[1] - times[0]).count(), 200);
  // The ticks keep to the period from the timer's schedule, made on the
  // task's thread after activate() and before doPreStart: a first tick or a
  // doPreStart that ran late does not move the later ticks, so the lower
  // bound counts from activate().
  EXPECT_GE(duration_cast<milliseconds>(times[5] - activated).count(), 4 * 300 - 10);
  EXPECT_LT(duration_cast<milliseconds>(times[5] - times[1]).count(), 4 * 300 + 400);
}

TEST(TimerTask, LongPeriodFirstExpiryAtOnceThenNoneSoon) {
  Ticker task(60000);
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.journal.waitCount("tick", 1));
  std::this_thread::sleep_for(milliseconds(1300));  // past the 1 second default
  EXPECT_EQ(task.journal.count("tick"), 1U);
}

TEST(TimerTask, RegisteredHandlerReplacesDoHandle) {
  Ticker task(20);
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.journal.waitCount("tick", 2));
  EXPECT_EQ(task.register_to_handler(&countingHandler), &task);  // while expiries run
  ASSERT_TRUE(zra_test::waitFor([] { return g_handlerCalls >= 3; }));
  EXPECT_EQ(g_handlerTask.load(), &task);
  size_t ticks = task.journal.count("tick");
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(task.journal.count("tick"), ticks) << "doHandle is no longer called";
}

TEST(TimerTask, RefusesMessages) {
  Ticker task;
  EXPECT_FALSE(task.handle(ZRA_Message::build(1)));
  EXPECT_FALSE(task.handle(ZRA_Message::Type()));
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.journal.waitCount("tick", 1));
  EXPECT_FALSE(task.handle(ZRA_Message::build(1)));
  EXPECT_EQ(task.journal.count("message"), 0U);
}

TEST(TimerTask, SetIntervalOnlyWhileTheLoopRuns) {
  Ticker task;
  EXPECT_FALSE(task.setInterval(50)) << "no reactor before the thread runs";
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.journal.waitCount("tick", 1));
  EXPECT_TRUE(task.setInterval(50));
  ASSERT_TRUE(task.stop());
  EXPECT_FALSE(task.setInterval(50)) << "the loop has ended";
}

TEST(TimerTask, StopWithoutThreadReturnsAtOnce) {
  zra_test::mustReturnWithin(milliseconds(500), "stop and destruction", [] {
    Ticker task;
    EXPECT_TRUE(task.stop());
  });
}

TEST(TimerTask, StopWhileTheThreadStartsJoinsIt) {
  for (int round = 0; round < 30; ++round) {
    Ticker task;
    ASSERT_EQ(task.activate(), 0);
    zra_test::mustReturnWithin(seconds(10), "stop", [&task] { EXPECT_TRUE(task.stop()); });
    EXPECT_EQ(task.thr_count(), 0U);
    // A started thread always pairs its hooks.
    EXPECT_EQ(task.journal.count("preStart"), task.journal.count("preStop"));
  }
}

TEST(TimerTask, DestroyingARunningTaskJoinsItsThread) {
  pid_t tid = 0;
  {
    Ticker task(10);
    ASSERT_EQ(task.activate(), 0);
    ASSERT_TRUE(task.journal.waitCount("tick", 2));
    tid = task.m_tid;
  }
  EXPECT_TRUE(zra_test::threadGone(tid));
}

TEST(TimerTask, ThrowingTickIsLoggedAndTheLoopGoesOn) {
  zra_test::LogDir log;
  Ticker task(20, true);
  ASSERT_EQ(task.activate(), 0);
  EXPECT_TRUE(task.journal.waitCount("tick", 3));
  std::string content = log.waitFor("Exception in doHandle : tick failed");
  EXPECT_NE(content.find("Exception in doHandle : tick failed"), std::string::npos) << content;
}
