#include "ZRA_Task.h"

#include <gtest/gtest.h>

#include <thread>

#include "TaskTestUtil.h"
#include "TestUtil.h"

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
