#include "ZRA_MQTask.h"

#include <gtest/gtest.h>

#include <ace/OS_NS_sys_time.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include "TaskTestUtil.h"

using namespace std::chrono;
using zra_test::Journal;

namespace {

const ACE_UINT8 CODE_TEXT = 1;   // payload: std::string, journaled as "msg:<text>"
const ACE_UINT8 CODE_HOLD = 2;   // waits at the gate
const ACE_UINT8 CODE_THROW = 3;  // raises from doHandle
const ACE_UINT8 CODE_COUNT = 4;  // payload: int, counted per producer

// Journals what the task's thread does; ticks (empty messages) only when
// asked, so that both queue tasks run the same cases.
template <class Base>
class Recorder : public Base {
 public:
  template <class... Args>
  explicit Recorder(Args&&... args) : Base(std::forward<Args>(args)...) {}
  ~Recorder() override {
    gate.open();  // a failed test must not leave the thread held
    this->stop();
  }

  bool doPreStart() override {
    m_tid = zra_test::currentTid();
    m_name = zra_test::threadNameOf(m_tid);
    journal.add("preStart");
    return true;
  }
  bool doHandle(ZRA_Message::Type message) override {
    if (!message) {
      if (journalTicks) journal.add("tick");
      return true;
    }
    switch (message->getMessageCode()) {
      case CODE_TEXT:
        journal.add("msg:" + message->getPayload<std::string>());
        break;
      case CODE_HOLD:
        gate.pass();
        journal.add("held");
        break;
      case CODE_THROW:
        throw std::runtime_error("handler failed");
      case CODE_COUNT: {
        std::pair<int, int> producerAndSeq = message->getPayload<std::pair<int, int>>();
        // Handlers never run concurrently: no lock needed here.
        EXPECT_EQ(lastSeq[producerAndSeq.first] + 1, producerAndSeq.second);
        lastSeq[producerAndSeq.first] = producerAndSeq.second;
        ++counted;
        break;
      }
    }
    return true;
  }
  bool doPreStop() override {
    journal.add("preStop");
    return true;
  }

  Journal journal;
  zra_test::Gate gate;
  bool journalTicks = false;
  std::atomic<pid_t> m_tid{0};
  std::string m_name;
  std::map<int, int> lastSeq;
  std::atomic<int> counted{0};
};

ZRA_Message::Type text(const std::string& value) {
  ZRA_Message::Type message = ZRA_Message::build(CODE_TEXT);
  message->setPayload(std::string(value));
  return message;
}

template <class T>
struct Model;

template <>
struct Model<ZRA_BlockingMQTask> {
  static constexpr const char* threadName = "ZRA_BlockingMQ";
  static std::unique_ptr<Recorder<ZRA_BlockingMQTask>> make() {
    return std::unique_ptr<Recorder<ZRA_BlockingMQTask>>(new Recorder<ZRA_BlockingMQTask>());
  }
};

template <>
struct Model<ZRA_PendingMQTask> {
  static constexpr const char* threadName = "ZRA_PendingMQ";
  // A long period: only the first tick, ignored by the recorder.
  static std::unique_ptr<Recorder<ZRA_PendingMQTask>> make() {
    return std::unique_ptr<Recorder<ZRA_PendingMQTask>>(new Recorder<ZRA_PendingMQTask>(ACE_Time_Value(3600)));
  }
};

template <class T>
class QueueTask : public ::testing::Test {};

typedef ::testing::Types<ZRA_BlockingMQTask, ZRA_PendingMQTask> QueueModels;

class ModelNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same<T, ZRA_BlockingMQTask>::value ? "Blocking" : "Pending";
  }
};

TYPED_TEST_SUITE(QueueTask, QueueModels, ModelNames);

}  // namespace

TYPED_TEST(QueueTask, PostedBeforeStartHandledInOrderAfterPreStart) {
  auto task = Model<TypeParam>::make();
  ASSERT_TRUE(task->handle(text("a")));
  ASSERT_TRUE(task->handle(text("b")));
  EXPECT_EQ(task->qsize(), 2U);
  ASSERT_EQ(task->activate(), 0);
  ASSERT_TRUE(task->journal.waitCount("msg:b", 1));
  EXPECT_EQ(task->journal.entries(), (std::vector<std::string>{"preStart", "msg:a", "msg:b"}));
  EXPECT_EQ(task->m_name, Model<TypeParam>::threadName);
  EXPECT_EQ(task->qsize(), 0U);
}

TYPED_TEST(QueueTask, FullQueueRefusesAtOnceAndKeepsThePayloadUntilDrained) {
  auto task = Model<TypeParam>::make();
  ASSERT_EQ(task->activate(), 0);
  ASSERT_TRUE(task->handle(ZRA_Message::build(CODE_HOLD)));
  ASSERT_TRUE(task->gate.waitHeld());

  // An old message is queued as long as there is room: its age is no reason to refuse.
  ZRA_Message::Type old = text("old");
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(task->handle(old));

  // 16 KiB high-water mark over 8-byte blocks: 2048 messages fill the queue.
  size_t accepted = 1;
  while (task->handle(text("fill"))) ++accepted;
  EXPECT_EQ(accepted, 2048U);

  ZRA_Message::Type refused = text("retry me");
  auto start = steady_clock::now();
  EXPECT_FALSE(task->handle(refused));
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 50) << "never waits for room";
  EXPECT_EQ(refused->getPayload<std::string>(), "retry me") << "a refused post leaves the payload for a retry";

  task->gate.open();
  ASSERT_TRUE(zra_test::waitFor([&] { return task->qsize() == 0; }));
  EXPECT_TRUE(task->handle(refused));
  ASSERT_TRUE(task->journal.waitCount("msg:retry me", 1));
  EXPECT_EQ(task->journal.count("msg:fill"), 2047U);
  EXPECT_EQ(task->journal.count("msg:old"), 1U);
}

TYPED_TEST(QueueTask, StopJoinsAfterPreStopAndLaterPostsFail) {
  auto task = Model<TypeParam>::make();
  ASSERT_EQ(task->activate(), 0);
  ASSERT_TRUE(task->journal.waitCount("preStart", 1));
  pid_t tid = task->m_tid;
  EXPECT_TRUE(task->stop());
  EXPECT_EQ(task->journal.entries().back(), "preStop");
  EXPECT_TRUE(zra_test::threadGone(tid));

  ZRA_Message::Type late = text("late");
  EXPECT_FALSE(task->handle(late));
  EXPECT_EQ(late->getPayload<std::string>(), "late");
}

TYPED_TEST(QueueTask, MessagesLeftInTheQueueAreFreedUnhandled) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  {
    auto task = Model<TypeParam>::make();
    ASSERT_EQ(task->activate(), 0);
    ASSERT_TRUE(task->handle(ZRA_Message::build(CODE_HOLD)));
    ASSERT_TRUE(task->gate.waitHeld());
    ZRA_Message::Type message = ZRA_Message::build(CODE_TEXT);
    message->setPayload(std::move(token));
    ASSERT_TRUE(task->handle(message));
    message.reset();
    EXPECT_FALSE(alive.expired()) << "the queued clone holds the payload";
    std::thread opener([&task] {
      std::this_thread::sleep_for(milliseconds(50));
      task->gate.open();
    });
    EXPECT_TRUE(task->stop());
    opener.join();
    EXPECT_EQ(task->journal.count("held"), 1U);
  }
  EXPECT_TRUE(alive.expired());
}

TYPED_TEST(QueueTask, StopBeforeTheThreadRunsHolds) {
  for (int round = 0; round < 30; ++round) {
    auto task = Model<TypeParam>::make();
    ASSERT_EQ(task->activate(), 0);
    zra_test::mustReturnWithin(seconds(10), "stop", [&task] { EXPECT_TRUE(task->stop()); });
    EXPECT_EQ(task->thr_count(), 0U);
    EXPECT_FALSE(task->handle(text("after stop"))) << "round " << round;
  }
}

TYPED_TEST(QueueTask, StopOrDestroyWithoutThreadReturnsAtOnce) {
  zra_test::mustReturnWithin(milliseconds(500), "stop and destruction", [] {
    {
      auto task = Model<TypeParam>::make();
      ASSERT_TRUE(task->handle(text("never handled")));
      EXPECT_TRUE(task->stop());
    }
    auto task = Model<TypeParam>::make();
    ASSERT_TRUE(task->handle(text("never handled")));
  });
}

TYPED_TEST(QueueTask, ThrowingHandlerIsLoggedAndTheLoopGoesOn) {
  zra_test::LogDir log;
  auto task = Model<TypeParam>::make();
  ASSERT_EQ(task->activate(), 0);
  ASSERT_TRUE(task->handle(ZRA_Message::build(CODE_THROW)));
  ZRA_Message::Type wrongPayload = ZRA_Message::build(CODE_TEXT);
  wrongPayload->setPayload(42);
  ASSERT_TRUE(task->handle(wrongPayload));
  ASSERT_TRUE(task->handle(text("still running")));
  ASSERT_TRUE(task->journal.waitCount("msg:still running", 1));
  std::string content = log.waitFor("Exception in doHandle : boost::bad_any_cast");
  EXPECT_NE(content.find("Exception in doHandle : handler failed"), std::string::npos) << content;
  EXPECT_NE(content.find("Exception in doHandle : boost::bad_any_cast"), std::string::npos) << content;
}

TYPED_TEST(QueueTask, ProducersOnManyThreadsKeepTheirOrder) {
  auto task = Model<TypeParam>::make();
  ASSERT_EQ(task->activate(), 0);
  const int producers = 4, perProducer = 3000;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&task, p] {
      for (int seq = 1; seq <= perProducer; ++seq) {
        ZRA_Message::Type message = ZRA_Message::build(CODE_COUNT);
        message->setPayload(std::make_pair(p, seq));
        while (!task->handle(message)) std::this_thread::yield();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(zra_test::waitFor([&] { return task->counted == producers * perProducer; }));
}

namespace {

ACE_INT64 wallMs() {
  ACE_Time_Value now = ACE_OS::gettimeofday();
  return static_cast<ACE_INT64>(now.sec()) * 1000 + now.usec() / 1000;
}

// Journals ticks and, on request, makes every tick take some time, makes one
// tick overrun, or changes its own period from a tick.
class Pacer : public Recorder<ZRA_PendingMQTask> {
 public:
  explicit Pacer(const ACE_Time_Value& period) : Recorder<ZRA_PendingMQTask>(period) { journalTicks = true; }

  bool doHandle(ZRA_Message::Type message) override {
    if (!message) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        tickWallMs.push_back(wallMs());
      }
      if (overrunOnTick.exchange(false)) {
        std::this_thread::sleep_for(overrun);
        // End half-way between two grid points, so that "on the grid" and
        // "one period after the end" differ by half a period.
        ACE_INT64 now;
        while ((now = wallMs()) % overrunGrid != overrunGrid / 2) std::this_thread::sleep_for(microseconds(200));
        std::lock_guard<std::mutex> guard(m_lock);
        overrunEndMs = now;
      }
      if (tickWork > milliseconds(0)) std::this_thread::sleep_for(tickWork);
      if (newPeriod != ACE_Time_Value::zero) {
        setTimeOutResult = setTimeOut(newPeriod) ? 1 : 0;
        newPeriod = ACE_Time_Value::zero;
      }
    }
    return Recorder<ZRA_PendingMQTask>::doHandle(message);
  }

  std::vector<ACE_INT64> wallTicks() {
    std::lock_guard<std::mutex> guard(m_lock);
    return tickWallMs;
  }

  std::mutex m_lock;
  std::vector<ACE_INT64> tickWallMs;
  ACE_INT64 overrunEndMs = 0;
  std::atomic<bool> overrunOnTick{false};
  milliseconds overrun{0};
  ACE_INT64 overrunGrid = 1;
  milliseconds tickWork{0};
  ACE_Time_Value newPeriod = ACE_Time_Value::zero;
  std::atomic<int> setTimeOutResult{-1};
};

}  // namespace

TEST(PendingMQTask, FirstTickAfterQueuedMessagesThenOnePerPeriod) {
  Pacer task(ACE_Time_Value(0, 50000));
  ASSERT_TRUE(task.handle(text("queued")));
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.journal.waitCount("tick", 7));
  std::vector<std::string> entries = task.journal.entries();
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 3),
            (std::vector<std::string>{"preStart", "msg:queued", "tick"}));
  std::vector<ACE_INT64> ticks = task.wallTicks();
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 49) << "tick " << i;
  ACE_INT64 average = (ticks[6] - ticks[0]) / 6;
  EXPECT_GE(average, 49);
  EXPECT_LE(average, 90);
}

TEST(PendingMQTask, MessagesBetweenTicksDoNotMoveTheNextTick) {
  Pacer task(ACE_Time_Value(0, 200000));
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.journal.waitCount("tick", 2));
  // Halfway through the period: a period run from the message would put the
  // next tick 200 ms after it, the right one about 100 ms after it.
  std::this_thread::sleep_for(milliseconds(100));
  auto posted = zra_test::Clock::now();
  ASSERT_TRUE(task.handle(text("between")));
  ASSERT_TRUE(task.journal.waitCount("msg:between", 1));
  ASSERT_TRUE(task.journal.waitCount("tick", 3));
  std::vector<std::string> entries = task.journal.entries();
  std::vector<zra_test::Clock::time_point> times = task.journal.times();
  ASSERT_EQ(entries[3], "msg:between");
  ASSERT_EQ(entries[4], "tick");
  EXPECT_LT(duration_cast<milliseconds>(times[3] - posted).count(), 100) << "handled at once";
  auto sinceTick = duration_cast<milliseconds>(times[4] - times[2]).count();
  // A tick's journal entry comes a little after its period began, by more
  // on a busy machine: the bound only tells a full period from a tick that
  // the message brought forward (about 100 ms).
  EXPECT_GE(sinceTick, 150) << "the period runs from the previous tick";
  EXPECT_LT(duration_cast<milliseconds>(times[4] - posted).count(), 180) << "not from the message";
}

TEST(PendingMQTask, OverrunTickSnapsToTheWallClockGrid) {
  // Periods of 200 ms: a busy machine may delay a tick by tens of
  // milliseconds, and the two wrong answers lie 100 ms from the right one.
  Pacer task(ACE_Time_Value(0, 200000));
  task.overrun = milliseconds(420);
  task.overrunGrid = 200;
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.journal.waitCount("tick", 2));
  task.overrunOnTick = true;
  size_t before = task.wallTicks().size();
  ASSERT_TRUE(task.journal.waitCount("tick", before + 3));
  std::vector<ACE_INT64> ticks = task.wallTicks();
  ACE_INT64 end;
  {
    std::lock_guard<std::mutex> guard(task.m_lock);
    end = task.overrunEndMs;
  }
  // The tick after the overrun: the first tick that began after it ended.
  size_t next = 0;
  for (size_t i = 0; i < ticks.size(); ++i) {
    if (ticks[i] >= end) {
      next = i;
      break;
    }
  }
  ASSERT_GT(next, 0U);
  EXPECT_GE(ticks[next] - ticks[next - 1], 420);
  // The overrun ended 100 ms past a grid point: the next tick comes at the
  // next grid point, 100 ms later, neither at once nor a period (200 ms)
  // after the end.
  EXPECT_EQ(end % 200, 100);
  EXPECT_GE(ticks[next] - end, 99);
  EXPECT_LE(ticks[next] - end, 100 + 80);
}

TEST(PendingMQTask, TickTimeCountsTowardsThePeriod) {
  // Counted from the end of a tick, the period would be 300 ms: the bound
  // leaves a busy machine 80 ms a tick.
  Pacer task(ACE_Time_Value(0, 200000));
  task.tickWork = milliseconds(100);
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.journal.waitCount("tick", 5));
  std::vector<ACE_INT64> ticks = task.wallTicks();
  ACE_INT64 average = (ticks[4] - ticks[0]) / 4;
  EXPECT_GE(average, 199);
  EXPECT_LT(average, 200 + 80) << "one period from the start of the previous tick, not from its end";
}

TEST(PendingMQTask, SetTimeOutOnlyOnItsOwnThread) {
  zra_test::LogDir log;
  Pacer task(ACE_Time_Value(0, 100000));
  EXPECT_FALSE(task.setTimeOut(ACE_Time_Value(0, 10000))) << "no owner before the thread runs";
  task.newPeriod = ACE_Time_Value(0, 20000);
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.journal.waitCount("tick", 8));
  EXPECT_EQ(task.setTimeOutResult, 1);
  std::vector<ACE_INT64> ticks = task.wallTicks();
  EXPECT_LT((ticks[7] - ticks[1]) / 6, 70) << "the shorter period applies from the next tick";

  EXPECT_FALSE(task.setTimeOut(ACE_Time_Value(5)));
  std::string content = log.waitFor("Only owner can access m_delay");
  EXPECT_NE(content.find("ERROR"), std::string::npos) << content;
  EXPECT_NE(content.find("Only owner can access m_delay"), std::string::npos) << content;
  size_t count = task.wallTicks().size();
  // Under the refused 5 s period the third tick would come 10 s on.
  EXPECT_TRUE(task.journal.waitCount("tick", count + 3, milliseconds(8000))) << "the period is unchanged";
}

TEST(PendingMQTask, PeriodBelowOneMillisecondSurvivesAnOverrun) {
  for (ACE_Time_Value period : {ACE_Time_Value(0, 500), ACE_Time_Value::zero}) {
    Pacer task(period);
    task.overrun = milliseconds(5);
    task.overrunOnTick = true;
    ASSERT_EQ(task.activate(), 0);
    ASSERT_TRUE(task.journal.waitCount("tick", 20));
    EXPECT_TRUE(task.stop());
  }
}
