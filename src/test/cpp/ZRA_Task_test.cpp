#include "ZRA_Task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <type_traits>

#include "TaskTestUtil.h"
#include "TestUtil.h"
#include "ZRA_AgentTask.h"
#include "ZRA_MQTask.h"
#include "ZRA_TimerTask.h"

namespace {

class Answering : public ZRA_SynchTask {
 public:
  explicit Answering(bool answer) : m_answer(answer) {}
  bool doHandle(ZRA_Message::Type message) override {
    m_thread = std::this_thread::get_id();
    m_code = message->getMessageCode();
    return m_answer;
  }
  bool m_answer;
  std::thread::id m_thread;
  int m_code = -1;
};

class Plain : public ZRA_SynchTask {};

class Collector : public ZRA_SynchTask {};
class SpecialCollector : public Collector {};

}  // namespace

TEST(SynchTask, HandleRunsDoHandleOnTheCallersThread) {
  for (bool answer : {true, false}) {
    Answering task(answer);
    EXPECT_EQ(task.handle(ZRA_Message::build(17)), answer);
    EXPECT_EQ(task.m_thread, std::this_thread::get_id());
    EXPECT_EQ(task.m_code, 17);
  }
  Plain plain;
  EXPECT_TRUE(plain.handle(ZRA_Message::build(1)));
  EXPECT_TRUE(plain.handle(ZRA_Message::Type()));
}

TEST(Task, DefaultHooksSucceed) {
  Plain task;
  ZRA_Task& asTask = task;
  EXPECT_TRUE(asTask.stop());
  EXPECT_TRUE(asTask.doPreStart());
  EXPECT_TRUE(asTask.doHandle(ZRA_Message::Type()));
  EXPECT_TRUE(asTask.doPreStop());
}

TEST(GlobalTasks, FirstRegistrationOfAClassWins) {
  Collector first, second;
  ZRA_GlobalTasks* registry = ZRA_GlobalTasks::instance();
  registry->add(&first);
  registry->add(&second);
  EXPECT_EQ(registry->get<Collector>(), &first);
  registry->remove<Collector>();
}

TEST(GlobalTasks, LookupFindsExactlyTheRegisteredClass) {
  SpecialCollector special;
  ZRA_GlobalTasks* registry = ZRA_GlobalTasks::instance();
  EXPECT_EQ(registry->get<SpecialCollector>(), nullptr);
  registry->add(&special);
  EXPECT_EQ(registry->get<SpecialCollector>(), &special);
  EXPECT_EQ(registry->get<Collector>(), nullptr) << "a base class is another key";
  EXPECT_EQ(registry->get<ZRA_SynchTask>(), nullptr);
  registry->remove<SpecialCollector>();
  EXPECT_EQ(registry->get<SpecialCollector>(), nullptr);
  registry->remove<SpecialCollector>();  // nothing there: no effect
}

TEST(GlobalTasks, RemoveOfAnObjectLeavesAnotherRegisteredObject) {
  Collector registered, other;
  ZRA_GlobalTasks* registry = ZRA_GlobalTasks::instance();
  registry->add(&registered);
  registry->remove(&other);
  EXPECT_EQ(registry->get<Collector>(), &registered);
  registry->remove(&registered);
  EXPECT_EQ(registry->get<Collector>(), nullptr);
}

TEST(GlobalTasks, EntryOfAnotherPointerTypeLogsFatalAndGivesNull) {
  zra_test::LogDir log;
  const Collector constant{};
  ZRA_GlobalTasks* registry = ZRA_GlobalTasks::instance();
  // typeid ignores const: the entry has Collector's key but holds a const pointer.
  registry->add(&constant);
  EXPECT_EQ(registry->get<Collector>(), nullptr);
  std::string expected = std::string("task not found for key ") + typeid(Collector).name() +
                         " boost::bad_any_cast: failed conversion using boost::any_cast";
  std::string content = log.waitFor(expected);
  EXPECT_NE(content.find("FATAL"), std::string::npos) << content;
  EXPECT_NE(content.find(expected), std::string::npos) << content;
  registry->remove<Collector>();
}

TEST(GlobalTasks, ConcurrentLookupsAndUpdates) {
  Collector task;
  ZRA_GlobalTasks* registry = ZRA_GlobalTasks::instance();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0) {
          registry->add(&task);
          registry->remove<Collector>();
        } else {
          Collector* found = registry->get<Collector>();
          ASSERT_TRUE(found == nullptr || found == &task);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Task threads look tasks up until the process ends, also while its exit
// handlers run (ACE tears its managed singletons down among them).
TEST(GlobalTasks, RegistryOutlivesTheExitHandlers) {
  Collector collector;
  ZRA_GlobalTasks* registry = ZRA_GlobalTasks::instance();
  registry->add(&collector);
  int status = zra_test::statusAfterExitHandlers([&] {
    return ZRA_GlobalTasks::instance() == registry && ZRA_GlobalTasks::instance()->get<Collector>() == &collector;
  });
  EXPECT_EQ(status, 0);
  registry->remove<Collector>();
}

namespace {

// A task of each kind that the agent starts with activate and stops, in one
// call or in two halves; its thread journals its start and its end. The
// JVM-attached kinds wait at the JVM-ready gate, which stays closed: a stop
// releases them.
template <class TASK>
class Runner : public TASK {
 public:
  Runner() : Runner(std::is_same<TASK, ZRA_PendingMQTask>()) {}
  ~Runner() override { this->stop(); }

  bool doPreStart() override {
    journal.add("start");
    return TASK::doPreStart();
  }
  bool doPreStop() override {
    journal.add("end");
    return TASK::doPreStop();
  }

  // The threads of the task now, counted by ACE: a thread that activate
  // starts is counted before activate returns. The task has a thread
  // manager once activate started a thread.
  int threads() {
    ACE_Thread_Manager* manager = this->thr_mgr();
    return manager != nullptr ? manager->num_threads_in_task(this) : 0;
  }

  zra_test::Journal journal;

 private:
  explicit Runner(std::true_type) : TASK(ACE_Time_Value(3600)) {}
  explicit Runner(std::false_type) : TASK() {}
};

template <class TASK>
class TaskStop : public ::testing::Test {
 protected:
  // Built first in the agent too, before any task exists.
  void SetUp() override { ZRA_AgentGlobal::data(); }
};

typedef ::testing::Types<ZRA_BlockingMQTask, ZRA_PendingMQTask, ZRA_TimerTask, ZRA_AgentTask<ZRA_BlockingMQTask>,
                         ZRA_AgentTask<ZRA_PendingMQTask>, ZRA_AgentTask<ZRA_TimerTask>>
    TaskKinds;

class TaskKindNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    if (std::is_same<T, ZRA_BlockingMQTask>::value) return "Blocking";
    if (std::is_same<T, ZRA_PendingMQTask>::value) return "Pending";
    if (std::is_same<T, ZRA_TimerTask>::value) return "Timer";
    if (std::is_same<T, ZRA_AgentTask<ZRA_BlockingMQTask>>::value) return "AttachedBlocking";
    if (std::is_same<T, ZRA_AgentTask<ZRA_PendingMQTask>>::value) return "AttachedPending";
    return "AttachedTimer";
  }
};

TYPED_TEST_SUITE(TaskStop, TaskKinds, TaskKindNames);

std::chrono::steady_clock::time_point inSeconds(int seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

}  // namespace

// A stop that comes before the task ever ran holds for good: an activate
// after it, or between its two halves, starts no thread and fails, as the
// unload's stop of a task that another thread starts later needs.
TYPED_TEST(TaskStop, AStopBeforeActivationHoldsForGood) {
  typedef Runner<TypeParam> Task;
  struct Case {
    const char* name;
    std::function<void(Task&)> stopAndActivate;
  } cases[] = {
      {"stop, then activate",
       [](Task& task) {
         EXPECT_TRUE(task.stop());
         EXPECT_EQ(task.activate(), -1);
       }},
      {"both halves, then activate",
       [](Task& task) {
         task.beginStop();
         EXPECT_TRUE(task.finishStop(inSeconds(30)));
         EXPECT_EQ(task.activate(), -1);
       }},
      {"activate between the halves",
       [](Task& task) {
         task.beginStop();
         EXPECT_EQ(task.activate(), -1);
         EXPECT_TRUE(task.finishStop(inSeconds(30)));
         EXPECT_EQ(task.activate(), -1);
       }},
      {"stopped together with others, then activate",
       [](Task& task) {
         EXPECT_TRUE(ZRA_Task::stopTogether(&task));
         EXPECT_EQ(task.activate(), -1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task task;
    c.stopAndActivate(task);
    EXPECT_EQ(task.threads(), 0);
    // A further stop is at once, and still no activate starts a thread.
    zra_test::mustReturnWithin(std::chrono::seconds(10), "a second stop", [&] { EXPECT_TRUE(task.stop()); });
    EXPECT_EQ(task.activate(), -1);
    EXPECT_EQ(task.threads(), 0);
    EXPECT_EQ(task.journal.count("start"), 0U);
  }
}

// A task whose thread ran and was joined by its stop may be started again.
TYPED_TEST(TaskStop, ATaskThatRanStartsAgainAfterItsStop) {
  typedef Runner<TypeParam> Task;
  struct Case {
    const char* name;
    std::function<bool(Task&)> stop;
  } cases[] = {
      {"stop", [](Task& task) { return task.stop(); }},
      {"both halves",
       [](Task& task) {
         task.beginStop();
         return task.finishStop(inSeconds(30));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task task;
    for (size_t run = 1; run <= 2; ++run) {
      ASSERT_EQ(task.activate(), 0) << "run " << run;
      ASSERT_TRUE(task.journal.waitCount("start", run));
      EXPECT_TRUE(c.stop(task));
      EXPECT_EQ(task.journal.count("end"), run);
      EXPECT_EQ(task.threads(), 0);
    }
  }
}
