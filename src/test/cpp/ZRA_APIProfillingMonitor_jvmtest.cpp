// The API profiling monitor in a real JVM, started by the test, against the
// aggregator fixture: the windows it asks for, the session metadata, the
// snapshots it hands to the session-control task, and the class references
// it holds.
#include <ace/Message_Queue_T.h>
#include <ace/OS_NS_sys_time.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ControlRequests.h"
#include "HostFixtures.h"
#include "JvmHarness.h"
#include "TaskTestUtil.h"
#include "TestUtil.h"
#include "ZRA_APIProfillingMonitor.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_OS.h"
#include "ZRA_ProfileOperation.h"

using zra_test::exceptionCleared;
using zra_test::LocalRef;

namespace {

// Grid in milliseconds that the tests expect every window end to fall on; for example, a start
// time of 1000030 aligns down to 1000000.
const ACE_UINT64 BUCKET = 50;

// The aggregator fixture's class and its test-side statics.
class Aggregator {
 public:
  // Each test fixture builds its own Aggregator, so the Java class's reset() runs before every
  // test; the class is held as a LocalRef of this thread's env.
  explicit Aggregator(JNIEnv* env) : m_env(env), m_cls(env, zra_test::findClass(env, zra_test::AGGREGATOR)) {
    callVoid("reset", "()V");
  }

  // A new global reference to the class, as the class-prepare callback posts it.
  jclass globalClass() { return static_cast<jclass>(m_env->NewGlobalRef(m_cls.get())); }

  // A null pointer stores Java null in the static field, and an empty string stores a zero-length
  // array; the tests use both to check that neither is posted. The array's local reference is
  // deleted at once, because this thread stays in native code and would otherwise collect
  // references.
  void setSnapshot(const std::string* bytes) {
    jbyteArray value = nullptr;
    if (bytes != nullptr) {
      value = m_env->NewByteArray(static_cast<jsize>(bytes->size()));
      m_env->SetByteArrayRegion(value, 0, static_cast<jsize>(bytes->size()),
                                reinterpret_cast<const jbyte*>(bytes->data()));
      // EXPECT only records a failed copy; the static field is still written below.
      EXPECT_FALSE(exceptionCleared(m_env));
    }
    jfieldID id = m_env->GetStaticFieldID(cls(), "snapshot", "[B");
    // ASSERT in a void helper returns from this helper only, so the calling test goes on with the
    // failure recorded and the field left unchanged.
    ASSERT_FALSE(exceptionCleared(m_env));
    m_env->SetStaticObjectField(cls(), id, value);
    if (value != nullptr) m_env->DeleteLocalRef(value);
  }
  // Sets the fixture flag that makes the snapshot call throw on the Java side; the third test
  // turns it on and waits for the monitor's "threw" log line.
  void throwOnSnapshot(bool on) {
    jfieldID id = m_env->GetStaticFieldID(cls(), "throwOnSnapshot", "Z");
    ASSERT_FALSE(exceptionCleared(m_env));
    m_env->SetStaticBooleanField(cls(), id, on ? JNI_TRUE : JNI_FALSE);
  }

  // The fixture's window count adds up over a test, so the third test waits for 1, then 3, 4 and
  // 6. The fixed second argument, 10000, limits how long the Java side waits; this returns true
  // only if n windows were reached.
  bool awaitWindows(int n) {
    jmethodID id = m_env->GetStaticMethodID(cls(), "awaitWindows", "(IJ)Z");
    EXPECT_FALSE(exceptionCleared(m_env));
    jboolean done = m_env->CallStaticBooleanMethod(cls(), id, static_cast<jint>(n), static_cast<jlong>(10000));
    EXPECT_FALSE(exceptionCleared(m_env));
    return done == JNI_TRUE;
  }

  // Reads the i-th recorded window as a long[2] holding {start, end}. If a call fails, the values
  // stay {0, 0}, so the assertions that follow fail instead of reading leftover memory.
  ZRA_APIProfillingMonitor::Window window(int i) {
    jmethodID id = m_env->GetStaticMethodID(cls(), "window", "(I)[J");
    EXPECT_FALSE(exceptionCleared(m_env));
    LocalRef pair(m_env, m_env->CallStaticObjectMethod(cls(), id, static_cast<jint>(i)));
    EXPECT_FALSE(exceptionCleared(m_env));
    jlong values[2] = {0, 0};
    m_env->GetLongArrayRegion(pair.as<jlongArray>(), 0, 2, values);
    EXPECT_FALSE(exceptionCleared(m_env));
    return ZRA_APIProfillingMonitor::Window{static_cast<ACE_UINT64>(values[0]), static_cast<ACE_UINT64>(values[1])};
  }

  // Returns one string for each setSessionMetadata call that the fixture recorded, in call order;
  // for example, the second test expects "s-1|<pid>|<host>|g-1|b-1|t-1".
  std::vector<std::string> metadataCalls() {
    std::vector<std::string> out;
    jmethodID count = m_env->GetStaticMethodID(cls(), "metadataCount", "()I");
    jmethodID call = m_env->GetStaticMethodID(cls(), "metadataCall", "(I)Ljava/lang/String;");
    EXPECT_FALSE(exceptionCleared(m_env));
    jint n = m_env->CallStaticIntMethod(cls(), count);
    EXPECT_FALSE(exceptionCleared(m_env));
    for (jint i = 0; i < n; ++i) {
      LocalRef text(m_env, m_env->CallStaticObjectMethod(cls(), call, i));
      EXPECT_FALSE(exceptionCleared(m_env));
      out.push_back(zra_test::javaString(m_env, text.as<jstring>()));
    }
    return out;
  }

 private:
  jclass cls() const { return m_cls.as<jclass>(); }
  // Used only for reset(). ASSERT returns from here only, so the constructor goes on after a
  // failure.
  void callVoid(const char* name, const char* signature) {
    jmethodID id = m_env->GetStaticMethodID(cls(), name, signature);
    ASSERT_FALSE(exceptionCleared(m_env));
    m_env->CallStaticVoidMethod(cls(), id);
    ASSERT_FALSE(exceptionCleared(m_env));
  }

  // A JNIEnv belongs to one thread, so each Aggregator is used only on the test thread that
  // created it.
  JNIEnv* m_env;
  LocalRef m_cls;
};

// The payload is a global class reference that the monitor binds to when it handles _Start; in the
// first test this shows as the "Start processed" log line naming both method ids.
ZRA_Message::Type startMessage(jclass globalClass) {
  ZRA_Message::Type message = ZRA_Message::build(ZRA_APIProfillingMonitor::_Start);
  message->setPayload(globalClass);
  return message;
}

// The reports (code 109) waiting in the queue of a control task that was
// never started, as bytes.
std::vector<std::string> queuedReports(ZRA_ProfileOperation& control) {
  // Takes every report waiting in the control task's queue; each report is checked to carry the
  // report code, and its bytes are copied with an explicit length, so embedded NULs survive.
  std::vector<std::string> out;
  ACE_Message_Block* block = nullptr;
  // The absolute timeout of "now" makes dequeue_head return -1 at once on an empty queue instead
  // of blocking.
  ACE_Time_Value now = ACE_OS::gettimeofday();
  while (control.msg_queue()->dequeue_head(block, &now) != -1) {
    // Wraps the dequeued block back in a message handle, so the handle takes charge of releasing
    // it.
    ZRA_Message::Type message(static_cast<ZRA_Message*>(block));
    EXPECT_EQ(message->getMessageCode(), ZRA_ProfileOperation::_APIProfillingReport);
    auto& payload = message->getPayload<ZRA_ProfileOperation::APIProfillingReportPayload>();
    out.emplace_back(std::get<0>(payload).get(), static_cast<size_t>(std::get<1>(payload)));
  }
  return out;
}

// Counts what the monitor's thread handled, by code ("tick" for a tick).
class CountingMonitor : public ZRA_APIProfillingMonitor {
 public:
  // stop() runs here, while the derived part still exists, so the thread never calls this doHandle
  // override after the journal is destroyed.
  ~CountingMonitor() override { stop(); }
  // A null message is a timer tick. The journal entry is added after the base class has handled
  // the message, so waitCount sees an entry only once that message is done.
  bool doHandle(ZRA_Message::Type message) override {
    bool result = ZRA_APIProfillingMonitor::doHandle(message);
    journal.add(message ? "code " + std::to_string(message->getMessageCode()) : "tick");
    return result;
  }
  zra_test::Journal journal;
};

// Ticks every 10 ms instead of every second.
class FastMonitor : public ZRA_APIProfillingMonitor {
 public:
  ~FastMonitor() override { stop(); }
  // The timeout is set after the base doPreStart so that the base call cannot overwrite it;
  // ACE_Time_Value(0, 10000) is 10000 µs, which is 10 ms.
  bool doPreStart() override {
    bool started = ZRA_APIProfillingMonitor::doPreStart();
    setTimeOut(ACE_Time_Value(0, 10000));
    return started;
  }
};

class APIProfillingMonitorJvm : public ::testing::Test {
 protected:
  void SetUp() override { ZRA_AgentGlobal::data()->notify_jvm_is_ready(); }

  // Members are initialised in declaration order, so env is set before aggregator uses it.
  JNIEnv* env = zra_test::env();
  zra_test::LogDir log;
  Aggregator aggregator{env};
};

}  // namespace

TEST_F(APIProfillingMonitorJvm, TicksAskForTheWindowsOfThePollsAndHandTheSnapshotsOn) {
  ZRA_ProfileOperation control;  // never started: the reports wait in its queue
  // Eight bytes with a NUL in the middle, to show that the reports carry the full length rather
  // than a C string.
  const std::string bytes("api\0data", 8);
  aggregator.setSnapshot(&bytes);
  ZRA_APIProfillingMonitor monitor;
  ASSERT_TRUE(monitor.handle(startMessage(aggregator.globalClass())));
  // before and after bracket the polls, giving the bounds that each window is checked against
  // below.
  ACE_UINT64 before = zra_test::nowMs();
  ASSERT_EQ(monitor.activate(), 0);
  ASSERT_TRUE(aggregator.awaitWindows(3));
  ACE_UINT64 after = zra_test::nowMs();
  // The thread name stops at 15 characters because Linux thread names hold at most 16 bytes,
  // including the terminator.
  EXPECT_EQ(zra_test::threadNameOf(monitor.osthreadId()), "ZRA_APIProfilli");
  monitor.stop();

  EXPECT_NE(log.waitFor("] Start processed , all API identified apiDataSnapshot method_id ")
                .find(" setSessionMetadata method_id "),
            std::string::npos);
  ZRA_APIProfillingMonitor::Window first = aggregator.window(0);
  // The first window starts at the thread's start, aligned down.
  EXPECT_GE(first.start, before - before % BUCKET);
  EXPECT_LE(first.start, after);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ZRA_APIProfillingMonitor::Window w = aggregator.window(i);
    EXPECT_EQ(w.start % BUCKET, 0u);
    EXPECT_EQ(w.end % BUCKET, 0u);
    // A window ends on the next grid point after the poll, so its end lies after before and at
    // most one bucket after after.
    EXPECT_GT(w.end, before);
    EXPECT_LE(w.end, after + BUCKET);
    if (i > 0) {
      ZRA_APIProfillingMonitor::Window previous = aggregator.window(i - 1);
      // For example, if window 0 is [1000000, 1001050], window 1 must start at 1001000.
      EXPECT_EQ(w.start, previous.end - BUCKET) << "successive windows overlap by exactly one bucket";
    }
  }
  std::vector<std::string> reports = queuedReports(control);
  // At least three reports, not exactly three, because one more poll may run between awaitWindows
  // and stop.
  ASSERT_GE(reports.size(), 3u);
  for (const std::string& report : reports) EXPECT_EQ(report, bytes);
}

TEST_F(APIProfillingMonitorJvm, SessionInfoBeforeTheBindingWaitsWithoutSpinningAndShiftsTheWindows) {
  // One hour in milliseconds; the session info shifts every window by this much.
  const ACE_UINT64 delay = 3600000;
  CountingMonitor monitor;
  ZRA_Message::Type info = ZRA_Message::build(ZRA_APIProfillingMonitor::_SessionInfo);
  info->setPayload(ZRA_APIProfillingMonitor::SessionInfoPayload("s-1", "g-1", "b-1", "t-1", delay));
  ASSERT_TRUE(monitor.handle(info));
  ASSERT_TRUE(monitor.handle(ZRA_Message::build(ZRA_APIProfillingMonitor::_Last)));
  ACE_UINT64 before = zra_test::nowMs();
  ASSERT_EQ(monitor.activate(), 0);
  // "code 2" is the _Last mark, so by now the session info queued before it has been handled once.
  ASSERT_TRUE(monitor.journal.waitCount("code 2", 1));
  // Anything posted back would be handled again before this second mark.
  ASSERT_TRUE(monitor.handle(ZRA_Message::build(ZRA_APIProfillingMonitor::_Last)));
  ASSERT_TRUE(monitor.journal.waitCount("code 2", 2));
  // Only one "code 1" entry: waiting for the binding did not post the session info back to the
  // queue.
  EXPECT_EQ(monitor.journal.count("code 1"), 1u);
  // No metadata reaches Java before _Start has bound the aggregator.
  EXPECT_TRUE(aggregator.metadataCalls().empty());
  EXPECT_NE(log.waitFor("setSessionMetadata waits for the API aggregator , session s-1")
                .find("] setSessionMetadata waits for the API aggregator , session s-1"),
            std::string::npos);

  // Binding now delivers the pending session metadata once, before or with the first window.
  ASSERT_TRUE(monitor.handle(startMessage(aggregator.globalClass())));
  ASSERT_TRUE(aggregator.awaitWindows(1));
  ACE_UINT64 after = zra_test::nowMs();
  monitor.stop();
  std::vector<std::string> metadata = aggregator.metadataCalls();
  ASSERT_EQ(metadata.size(), 1u);
  // Order of fields: session id, process id, host name, then the three other payload strings.
  EXPECT_EQ(metadata[0], std::string("s-1|") + ZRA_OS::process_id_str + "|" + ZRA_OS::process_hostname +
                             "|g-1|b-1|t-1");
  EXPECT_NE(log.waitFor("] setSessionMetadata done s-1").find("] setSessionMetadata done s-1"), std::string::npos);
  ZRA_APIProfillingMonitor::Window w = aggregator.window(0);
  // The bounds from the first test, shifted by the delay; for example, a before of 1000030 gives a
  // lowest start of 4600000.
  EXPECT_GE(w.start, before + delay - (before + delay) % BUCKET);
  EXPECT_LE(w.start, after + delay);
  EXPECT_GT(w.end, before + delay);
  EXPECT_LE(w.end, after + delay + BUCKET);
}

TEST_F(APIProfillingMonitorJvm, EmptyNullOrThrowingSnapshotsPostNothingAndTheTicksGoOn) {
  ZRA_ProfileOperation control;
  const std::string empty;
  // A zero-length snapshot: a poll runs and logs its size, but nothing is posted.
  aggregator.setSnapshot(&empty);
  ZRA_APIProfillingMonitor monitor;
  ASSERT_TRUE(monitor.handle(startMessage(aggregator.globalClass())));
  ASSERT_EQ(monitor.activate(), 0);
  ASSERT_TRUE(aggregator.awaitWindows(1));
  EXPECT_NE(log.waitFor("] Got buffer of size 0\n").find("] Got buffer of size 0\n"), std::string::npos);

  // A null snapshot while the call throws; after three windows, the throw is turned off so that
  // the null value itself is polled.
  aggregator.setSnapshot(nullptr);
  aggregator.throwOnSnapshot(true);
  ASSERT_TRUE(aggregator.awaitWindows(3));
  EXPECT_NE(log.waitFor("] APIProfilingDataAggregator::ApiDataSnapshot threw, no snapshot from ")
                .find("ApiDataSnapshot threw"),
            std::string::npos);
  aggregator.throwOnSnapshot(false);
  ASSERT_TRUE(aggregator.awaitWindows(4));  // a null snapshot
  // No report was queued for the empty, throwing or null snapshots.
  EXPECT_TRUE(queuedReports(control).empty());

  const std::string one("x");
  aggregator.setSnapshot(&one);
  // Waiting for two more windows makes sure at least one poll began after "x" was set.
  ASSERT_TRUE(aggregator.awaitWindows(6));
  monitor.stop();
  std::vector<std::string> reports = queuedReports(control);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0], one);
}

TEST_F(APIProfillingMonitorJvm, ManyEmptySnapshotsLeaveNoLocalReferenceBehind) {
  // The thread never returns to Java: -Xcheck:jni reports a 33rd reference.
  const std::string empty;
  // Every poll returns an empty array, so the test exercises the path that posts nothing.
  aggregator.setSnapshot(&empty);
  FastMonitor monitor;
  ASSERT_TRUE(monitor.handle(startMessage(aggregator.globalClass())));
  ASSERT_EQ(monitor.activate(), 0);
  // Sixty polls at FastMonitor's 10 ms tick; if each one left a reference behind, the count would
  // pass the limit that -Xcheck:jni checks.
  ASSERT_TRUE(aggregator.awaitWindows(60));
  monitor.stop();
}

TEST_F(APIProfillingMonitorJvm, ClassReferencesStillQueuedAreReleasedOnStop) {
  // The fixture loads the aggregator class through a separate loader; collected() reports whether
  // that class has been unloaded.
  LocalRef probe(env, zra_test::findClass(env, "zra/fixtures/LoaderApart"));
  jmethodID load = env->GetStaticMethodID(probe.as<jclass>(), "load", "(Ljava/lang/String;)Ljava/lang/Class;");
  jmethodID collected = env->GetStaticMethodID(probe.as<jclass>(), "collected", "()Z");
  ASSERT_FALSE(exceptionCleared(env));
  {
    LocalRef name(env, env->NewStringUTF("com.trelvo.apm.kpi.profiler.APIProfilingDataAggregator"));
    LocalRef apart(env, env->CallStaticObjectMethod(probe.as<jclass>(), load, name.get()));
    ASSERT_FALSE(exceptionCleared(env));
    ASSERT_NE(apart.get(), nullptr);
    ZRA_APIProfillingMonitor monitor;  // its thread never starts, as in the agent
    ASSERT_TRUE(monitor.handle(startMessage(static_cast<jclass>(env->NewGlobalRef(apart.get())))));
    // The _Start message waits unhandled in the queue, holding the only global reference to the
    // class.
    EXPECT_EQ(monitor.qsize(), 1u);
    EXPECT_TRUE(monitor.stop());
    EXPECT_EQ(monitor.qsize(), 0u);
  }
  // apart and name are gone after the scope, so only the monitor's queued reference could still
  // keep the class alive.
  EXPECT_TRUE(env->CallStaticBooleanMethod(probe.as<jclass>(), collected) == JNI_TRUE)
      << "the class posted with _Start is still held";
  ASSERT_FALSE(exceptionCleared(env));
}

TEST_F(APIProfillingMonitorJvm, ABindingThatFailsSaysWhatIsMissingAndLeavesNoExceptionPending) {
  struct Case {
    const char* cls;
    const char* line;
    bool instanceKept;  // a later init then returns at once
  } cases[] = {
      {"zra/fixtures/AggregatorVariants$NoInstance", "] Failed to find APIProfilingDataAggregator::getInstance method",
       false},
      {"zra/fixtures/AggregatorVariants$NullInstance",
       "] Failed to get instance of com_trelvo_apm_kpi_profiler_APIProfilingDataAggregator", false},
      {"zra/fixtures/AggregatorVariants$ThrowingInstance",
       "] Failed to get instance of com_trelvo_apm_kpi_profiler_APIProfilingDataAggregator", false},
      {"zra/fixtures/AggregatorVariants$NoSessionMetadata",
       "] Failed to get find APIProfilingDataAggregator::setSessionMetadata method", true},
      {"zra/fixtures/AggregatorVariants$NoSnapshot",
       "] Failed to get find APIProfilingDataAggregator::ApiDataSnapshot method", true},
  };
  // NullInstance and ThrowingInstance write the same line, so the expected count for that line
  // rises to 2 on the second of them.
  std::map<std::string, size_t> expected;  // how often each line was written so far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    LocalRef cls(env, zra_test::findClass(env, c.cls));
    // Each variant must fail, leave no Java exception pending and leave the aggregator not ready.
    EXPECT_FALSE(APIProfilingDataAggregator::init(cls.as<jclass>()));
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_FALSE(APIProfilingDataAggregator::is_ready());
    size_t times = ++expected[c.line];
    EXPECT_TRUE(zra_test::waitFor([&] { return zra_test::occurrences(log.waitFor(c.line), c.line) >= times; },
                                  std::chrono::seconds(10)));
    // _this stays set only for the variants whose getInstance succeeded before a later lookup
    // failed.
    EXPECT_EQ(APIProfilingDataAggregator::jni_bridge._this != nullptr, c.instanceKept);
    if (c.instanceKept) {
      // With _this kept, a second init returns true at once, even though is_ready stayed false
      // above.
      EXPECT_TRUE(APIProfilingDataAggregator::init(cls.as<jclass>())) << "bound before: true at once";
      // The test deletes the kept global reference itself, then resets the binding so that the
      // next case starts unbound.
      env->DeleteGlobalRef(APIProfilingDataAggregator::jni_bridge._this);
    }
    APIProfilingDataAggregator::jni_bridge = APIProfilingDataAggregator::Binding();
  }
  LocalRef real(env, zra_test::findClass(env, zra_test::AGGREGATOR));
  // Ends with the real fixture bound and ready.
  EXPECT_TRUE(APIProfilingDataAggregator::init(real.as<jclass>()));
  EXPECT_TRUE(APIProfilingDataAggregator::is_ready());
}
