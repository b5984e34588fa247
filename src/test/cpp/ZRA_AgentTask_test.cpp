// JVM-attached tasks without a JVM: a JavaVM made of a function table whose
// attach succeeds or fails on request (FakeJavaVM.h), over each of the three
// thread models.
#include "ZRA_AgentTask.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "FakeJavaVM.h"
#include "TaskTestUtil.h"
#include "ZRA_AgentGlobal.h"

using zra_test::Journal;
using zra_test::LogDir;
using zra_test::g_attachResult;
using zra_test::g_attaches;
using zra_test::g_detaches;
using zra_test::g_fakeEnv;
using zra_test::g_fakeVm;

namespace {

// ---- a task over each model, journaling what its thread does ----

template <class TASK>
class Probe : public ZRA_AgentTask<TASK> {
 public:
  explicit Probe(const char* name = "ZRA_ProbeTask") : m_name(name) {}
  ~Probe() override { this->stop(); }

  bool doPreStart() override {
    this->setThrName(m_name);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    m_threadName = name;
    m_journal.add("at gate");
    bool attached = ZRA_AgentTask<TASK>::doPreStart();
    m_journal.add(attached ? "attached" : "not attached");
    return attached;
  }
  bool doHandle(ZRA_Message::Type) override {
    m_journal.add("handled");
    if (m_holdInHandle != nullptr) m_holdInHandle->pass();
    return true;
  }
  bool doPreStop() override {
    if (m_beforeStop) m_beforeStop();
    bool detached = ZRA_AgentTask<TASK>::doPreStop();
    m_journal.add("stopped");
    return detached;
  }

  Journal m_journal;
  std::string m_threadName;
  zra_test::Gate* m_holdInHandle = nullptr;  // holds the first handling there
  std::function<void()> m_beforeStop;        // runs first in doPreStop

 private:
  const char* m_name;
};

// What differs between the models in these tests: a queue-driven task handles
// a message posted before its thread starts, a timer task its first expiry.
template <class TASK>
void offerWork(Probe<TASK>& task) {
  task.handle(ZRA_Message::build(7));
}
template <>
void offerWork(Probe<ZRA_TimerTask>&) {}

template <class TASK>
class AgentTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built on the first use, which in the agent is the entry point's, before any task exists.
    ZRA_AgentGlobal::data();
    g_attachResult = JNI_OK;
    g_attaches = 0;
    g_detaches = 0;
    ZRA_AgentGlobal::VMGlobals.java_vm = &g_fakeVm;
    ZRA_AgentGlobal::VMGlobals.jvm_is_ready = false;
  }
  void TearDown() override {
    ZRA_AgentGlobal::VMGlobals.java_vm = nullptr;
    ZRA_AgentGlobal::VMGlobals.jvm_is_ready = false;
  }
  void openGate() { ZRA_AgentGlobal::data()->notify_jvm_is_ready(); }
};

typedef ::testing::Types<ZRA_TimerTask, ZRA_BlockingMQTask, ZRA_PendingMQTask> Models;
TYPED_TEST_SUITE(AgentTaskTest, Models);

}  // namespace

TYPED_TEST(AgentTaskTest, WaitsAtTheGateThenAttachesAndRuns) {
  LogDir logs;
  Probe<TypeParam> task("ZRA_ProfileOperation");
  offerWork(task);
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.m_journal.waitCount("at gate", 1));
  // Nothing runs at the closed gate.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(task.m_journal.entries(), std::vector<std::string>{"at gate"});
  EXPECT_EQ(g_attaches, 0);

  this->openGate();
  // The queued message, or the timer's first expiry at once.
  ASSERT_TRUE(task.m_journal.waitCount("handled", 1));
  EXPECT_EQ(task.m_journal.entries()[1], "attached");
  EXPECT_EQ(task.jni_env(), reinterpret_cast<JNIEnv*>(&g_fakeEnv));
  EXPECT_NE(task.osthreadId(), 0);
  EXPECT_EQ(zra_test::threadNameOf(task.osthreadId()), "ZRA_ProfileOper");
  EXPECT_EQ(task.m_threadName, "ZRA_ProfileOper");

  EXPECT_TRUE(task.stop());
  EXPECT_EQ(task.m_journal.count("stopped"), 1u);
  EXPECT_EQ(g_attaches, 1);
  EXPECT_EQ(g_detaches, 1);

  std::string log = logs.waitFor("] Detach thread ");
  std::string attach = "] Thread [ZRA_ProfileOperation] PTHREAD_ID " +
                       std::to_string(static_cast<ACE_INT64>(task.sthreadId())) + " JVM_ID 0 OS_ID " +
                       std::to_string(task.osthreadId()) + " attached to JVM\n";
  EXPECT_NE(log.find("] Wait for JVM to become ready\n"), std::string::npos) << log;
  EXPECT_NE(log.find(attach), std::string::npos) << attach << "\n" << log;
  EXPECT_NE(log.find("] Detach thread " + std::to_string(static_cast<ACE_INT64>(task.sthreadId())) + " from JVM 0\n"),
            std::string::npos)
      << log;
}

// Without a JNI environment the subclass's work must not run: the thread goes
// from its failed attach straight to doPreStop.
TYPED_TEST(AgentTaskTest, AFailedAttachRunsNoLoop) {
  LogDir logs;
  g_attachResult = JNI_ERR;
  this->openGate();
  Probe<TypeParam> task;
  offerWork(task);
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.m_journal.waitCount("stopped", 1));
  EXPECT_EQ(task.m_journal.entries(), (std::vector<std::string>{"at gate", "not attached", "stopped"}));
  EXPECT_EQ(task.jni_env(), nullptr);
  EXPECT_EQ(task.jthreadId(), 0);
  EXPECT_EQ(g_detaches, 1) << "detach runs after a failed attach too";
  EXPECT_TRUE(task.stop());
  EXPECT_EQ(task.m_journal.count("handled"), 0u);

  std::string log = logs.waitFor("] Failed to attach the thread ");
  EXPECT_NE(log.find("[FATAL]"), std::string::npos) << log;
  EXPECT_NE(log.find(" to JVM -1\n"), std::string::npos) << log;
}

// A JVM that never becomes ready must not make stopping (unloading) hang.
TYPED_TEST(AgentTaskTest, StoppingATaskHeldAtTheGateJoinsIt) {
  // Opening the gate starts the file log's deadline: the lines go to a folder
  // of the test's own, not to /tmp at the exit.
  LogDir logs;
  Probe<TypeParam> task;
  offerWork(task);
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.m_journal.waitCount("at gate", 1));
  zra_test::mustReturnWithin(std::chrono::seconds(10), "stop at the closed gate", [&] { EXPECT_TRUE(task.stop()); });
  EXPECT_EQ(task.m_journal.entries(), (std::vector<std::string>{"at gate", "not attached", "stopped"}));
  EXPECT_EQ(g_attaches, 0);

  // The gate opening later releases nobody: the thread is gone.
  this->openGate();
  EXPECT_EQ(task.m_journal.count("handled"), 0u);
}

TYPED_TEST(AgentTaskTest, DestroyingATaskHeldAtTheGateJoinsIt) {
  auto task = std::make_unique<Probe<TypeParam>>();
  ASSERT_EQ(task->activate(), 0);
  ASSERT_TRUE(task->m_journal.waitCount("at gate", 1));
  // Only the gate's own part and the model remain once the subclass is gone.
  std::unique_ptr<ZRA_AgentTask<TypeParam>> base(new ZRA_AgentTask<TypeParam>());
  ASSERT_EQ(base->activate(), 0);
  zra_test::mustReturnWithin(std::chrono::seconds(10), "destroying at the closed gate", [&] {
    task.reset();
    base.reset();
  });
  EXPECT_EQ(g_attaches, 0);
}

namespace {

// Two threads that each wait, up to a limit, until the other has arrived.
class Meeting {
 public:
  // False when the other did not come within the limit.
  bool arrive() {
    std::unique_lock<std::mutex> guard(m_lock);
    ++m_arrived;
    m_cond.notify_all();
    return m_cond.wait_for(guard, std::chrono::seconds(20), [this] { return m_arrived >= 2; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  int m_arrived = 0;
};

}  // namespace

// The unload's bound: a thread still busy at the deadline is left running,
// with the gate released, and a later finishStop joins it.
TYPED_TEST(AgentTaskTest, AThreadBusyPastTheDeadlineIsLeftRunningAndJoinedLater) {
  // Opening the gate starts the file log's deadline: the lines go to a folder
  // of the test's own, not to /tmp at the exit.
  LogDir logs;
  zra_test::Gate busy;
  Probe<TypeParam> task;
  task.m_holdInHandle = &busy;
  offerWork(task);
  this->openGate();
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(busy.waitHeld(std::chrono::seconds(30)));

  zra_test::mustReturnWithin(std::chrono::seconds(20), "stopping a busy thread", [&] {
    task.beginStop();
    EXPECT_FALSE(task.finishStop(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  });
  // Not thr_count(): a timer task's expiry holds the lock it takes.
  EXPECT_EQ(task.thr_mgr()->num_threads_in_task(&task), 1);
  EXPECT_EQ(task.m_journal.count("stopped"), 0U);

  busy.open();
  EXPECT_TRUE(task.finishStop(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(task.thr_count(), 0U);
  EXPECT_EQ(task.m_journal.count("stopped"), 1U);
  EXPECT_EQ(g_detaches, 1);
}

// Every loop ends before any thread is waited for: each doPreStop here waits
// for the other's, which only a stop of both at once lets come.
TYPED_TEST(AgentTaskTest, StoppedTogetherTheThreadsEndSideBySide) {
  // Opening the gate starts the file log's deadline: the lines go to a folder
  // of the test's own, not to /tmp at the exit.
  LogDir logs;
  Meeting meeting;
  std::atomic<int> met{0};
  Probe<TypeParam> one("ZRA_One");
  Probe<ZRA_BlockingMQTask> other("ZRA_Other");
  for (auto* hook : {&one.m_beforeStop, &other.m_beforeStop}) {
    *hook = [&] { met += meeting.arrive() ? 1 : 0; };
  }
  this->openGate();
  ASSERT_EQ(one.activate(), 0);
  ASSERT_EQ(other.activate(), 0);
  ASSERT_TRUE(one.m_journal.waitCount("attached", 1));
  ASSERT_TRUE(other.m_journal.waitCount("attached", 1));

  std::unique_ptr<Probe<TypeParam>> none;  // a task the owner does not have
  EXPECT_TRUE(ZRA_Task::stopTogether(&one, none, &other));
  EXPECT_EQ(met, 2);
  EXPECT_EQ(one.thr_count(), 0U);
  EXPECT_EQ(other.thr_count(), 0U);
}

TEST(AgentTaskNames, CutTo15CharactersForTheThreadOnly) {
  struct Case {
    const char* name;
    const char* threadName;
  } cases[] = {
      {"ZRA_ProfileOperation", "ZRA_ProfileOper"},
      {"ZRA_ASP_Adapter", "ZRA_ASP_Adapter"},
      {"short", "short"},
  };
  for (const Case& c : cases) {
    ZRA_AgentTask<ZRA_BlockingMQTask> task;
    std::thread named([&] {
      task.setThrName(c.name);
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      EXPECT_STREQ(name, c.threadName);
      task.setThrName(nullptr);  // changes nothing
      pthread_getname_np(pthread_self(), name, sizeof(name));
      EXPECT_STREQ(name, c.threadName);
    });
    named.join();
  }
}
