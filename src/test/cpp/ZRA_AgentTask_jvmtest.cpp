// JVM-attached tasks in a real JVM, over each thread model: the thread passes
// the JVM-ready gate, attaches as a daemon that Java sees, works through its
// own JNI environment, and is gone from Java once the task stops.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "JvmFacts.h"
#include "JvmHarness.h"
#include "TaskTestUtil.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_AgentTask.h"
#include "ZRA_jniAPI.h"

namespace facts = zra_test::facts;

namespace {

template <class TASK>
class JvmProbe : public ZRA_AgentTask<TASK> {
 public:
  ~JvmProbe() override { this->stop(); }

  bool doPreStart() override {
    this->setThrName("ZRA_JvmAttachedProbe");
    m_tid = static_cast<pid_t>(syscall(SYS_gettid));
    bool attached = ZRA_AgentTask<TASK>::doPreStart();
    m_journal.add(attached ? "attached" : "not attached");
    return attached;
  }
  // Works through the thread's own environment: its Java id, by Thread.getId().
  bool doHandle(ZRA_Message::Type) override {
    jthread self = nullptr;
    if (ZRA_AgentGlobal::jvmti()->GetCurrentThread(&self) == JVMTI_ERROR_NONE) {
      m_idFromJava = ZRA_jniAPI::getThreadId(this->jni_env(), self);
      this->jni_env()->DeleteLocalRef(self);
    }
    m_journal.add("handled");
    return true;
  }

  zra_test::Journal m_journal;
  std::atomic<pid_t> m_tid{0};
  std::atomic<jlong> m_idFromJava{-1};
};

template <class TASK>
void offerWork(JvmProbe<TASK>& task) {
  task.handle(ZRA_Message::build(7));
}
template <>
void offerWork(JvmProbe<ZRA_TimerTask>&) {}

template <class TASK>
class AgentTaskJvm : public ::testing::Test {};

typedef ::testing::Types<ZRA_TimerTask, ZRA_BlockingMQTask, ZRA_PendingMQTask> Models;
TYPED_TEST_SUITE(AgentTaskJvm, Models);

}  // namespace

TYPED_TEST(AgentTaskJvm, AttachesAsADaemonJavaSeesAndDetachesOnStop) {
  // Opening the gate starts the file log's deadline: the lines go to a folder
  // of the test's own, not to /tmp at the exit.
  zra_test::LogDir logs;
  ZRA_AgentGlobal::data()->notify_jvm_is_ready();
  JvmProbe<TypeParam> task;
  offerWork(task);
  ASSERT_EQ(task.activate(), 0);
  ASSERT_TRUE(task.m_journal.waitCount("handled", 1));
  ASSERT_EQ(task.m_journal.entries()[0], "attached");

  jlong javaId = task.jthreadId();
  EXPECT_GT(javaId, 0);
  EXPECT_EQ(task.m_idFromJava.load(), javaId);
  EXPECT_EQ(task.osthreadId(), task.m_tid.load());
  EXPECT_NE(task.jni_env(), nullptr);
  EXPECT_NE(task.jni_env(), zra_test::env());
  EXPECT_EQ(zra_test::threadNameOf(task.osthreadId()), "ZRA_JvmAttached");
  facts::ThreadFacts seen = facts::thread(javaId);
  EXPECT_TRUE(seen.alive);
  EXPECT_TRUE(seen.daemon);

  EXPECT_TRUE(task.stop());
  EXPECT_FALSE(facts::thread(javaId).alive) << "detached when stopped";
  EXPECT_TRUE(zra_test::threadGone(task.osthreadId()));
}
