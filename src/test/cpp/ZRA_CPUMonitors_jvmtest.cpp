// The GC CPU monitor inside a real JVM: the operating system's GC threads,
// and the JVM management path of JDK 8 and 11 through a fake function table
// (this JDK answers another interface version).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "JvmFacts.h"
#include "JvmHarness.h"
#include "TaskTestUtil.h"
#include "TestUtil.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_CPUMonitors.h"

using std::chrono::milliseconds;
using namespace std::chrono_literals;
using zra_test::exceptionCleared;

struct ZRA_CPUMonitorsTestAccess {
  static jobjectArray names(const ZRA_GC_CPU_Monitor& m) { return m.names; }
  static jlongArray times(const ZRA_GC_CPU_Monitor& m) { return m.times; }
  static ACE_INT32 threadCount(const ZRA_GC_CPU_Monitor& m) { return m.jvm_thread_count; }
  static bool osThreads(const ZRA_GC_CPU_Monitor& m) { return m.m_os_threads_available; }
};
typedef ZRA_CPUMonitorsTestAccess Access;

namespace {

// ---- a fake management table ----

struct FakeThread {
  const char* name;
  jlong cpuNanos;
};

enum class Throw { Nowhere, InCount, InTimes };

// What the fake table answers, and what it saw.
struct FakeJmm {
  jlong count = 0;
  std::vector<FakeThread> threads;
  Throw throwIn = Throw::Nowhere;
  int timesCalls = 0;
  jsize lastLength = -1;
  std::vector<jint> versionsAsked;
};
FakeJmm g_fake;
int g_wrongSlotCalls = 0;

void throwIllegalState(JNIEnv* env, const char* message) {
  jclass klass = env->FindClass("java/lang/IllegalStateException");
  env->ThrowNew(klass, message);
  env->DeleteLocalRef(klass);
}

jlong JNICALL fakeLongAttribute(JNIEnv* env, jobject, jint attribute) {
  if (attribute != JVM_INTERNAL_THREAD_COUNT) return -7;
  if (g_fake.throwIn == Throw::InCount) {
    throwIllegalState(env, "count");
    return 0;
  }
  return g_fake.count;
}

// Fills the arrays as the JVM does: both of one length, at most that many.
jint JNICALL fakeInternalThreadTimes(JNIEnv* env, jobjectArray names, jlongArray times) {
  ++g_fake.timesCalls;
  if (g_fake.throwIn == Throw::InTimes) {
    throwIllegalState(env, "times");
    return -1;
  }
  jsize length = env->GetArrayLength(names);
  g_fake.lastLength = length;
  if (length != env->GetArrayLength(times)) {
    throwIllegalState(env, "lengths differ");
    return -1;
  }
  jsize filled = std::min(length, static_cast<jsize>(g_fake.threads.size()));
  for (jsize i = 0; i < filled; ++i) {
    jstring name = env->NewStringUTF(g_fake.threads[i].name);
    env->SetObjectArrayElement(names, i, name);
    env->DeleteLocalRef(name);
    env->SetLongArrayRegion(times, i, 1, &g_fake.threads[i].cpuNanos);
  }
  return filled;
}

// Every slot the monitor must not call; fits either signature it could be
// called with by mistake.
jlong JNICALL wrongSlot(JNIEnv*, void*, void*) {
  ++g_wrongSlotCalls;
  return 0;
}

template <class Table>
Table fakeTable() {
  Table table;
  void** slots = reinterpret_cast<void**>(&table);
  for (size_t i = 0; i < sizeof(Table) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&wrongSlot);
  table.GetLongAttribute = &fakeLongAttribute;
  table.GetInternalThreadTimes = &fakeInternalThreadTimes;
  return table;
}

VMManagement_8 g_table8 = fakeTable<VMManagement_8>();
VMManagement_11 g_table11 = fakeTable<VMManagement_11>();

void* JNICALL fakeGetManagement(jint version) {
  g_fake.versionsAsked.push_back(version);
  if (version == JMM_VERSION_8) return &g_table8;
  if (version == JMM_VERSION_11) return &g_table11;
  return nullptr;
}

const std::vector<FakeThread> FOUR = {
    {"GC Thread#0", 30000000}, {"VM Thread", 500000000}, {"GC Thread#1", 12500000}, {"G1 Conc#0", 7000000}};
const std::vector<FakeThread> SIX = {{"GC Thread#0", 30000000}, {"VM Thread", 500000000},
                                     {"GC Thread#1", 12500000}, {"G1 Conc#0", 7000000},
                                     {"GC Thread#2", 8000000},  {"C2 CompilerThread0", 100000000}};

class GcCpuMonitorJmm : public ::testing::Test {
 protected:
  GcCpuMonitorJmm() { g_wrongSlotCalls = 0; }
  // Also again within a test, for each further case.
  void SetUp() override {
    g_fake = FakeJmm();
    m_monitor.reset(new ZRA_GC_CPU_Monitor(env));
  }
  void TearDown() override {
    m_monitor.reset();
    EXPECT_EQ(g_wrongSlotCalls, 0);
    EXPECT_FALSE(env->ExceptionCheck());
  }
  void answer(jlong count, const std::vector<FakeThread>& threads, Throw throwIn = Throw::Nowhere) {
    g_fake.count = count;
    g_fake.threads = threads;
    g_fake.throwIn = throwIn;
  }
  // The sum through the table of the layout under test.
  milliseconds sum(bool jdk8) {
    return jdk8 ? m_monitor->getGCThreadsCPUTime(&g_table8) : m_monitor->getGCThreadsCPUTime(&g_table11);
  }

  JNIEnv* env = zra_test::env();
  zra_test::LogDir m_logs;
  std::unique_ptr<ZRA_GC_CPU_Monitor> m_monitor;
};

TEST_F(GcCpuMonitorJmm, SumsTheGcThreadsAndFollowsTheThreadCount) {
  for (bool jdk8 : {true, false}) {
    SCOPED_TRACE(jdk8 ? "JDK 8 layout" : "JDK 11 layout");
    SetUp();
    answer(4, FOUR);
    EXPECT_EQ(sum(jdk8), 42ms);  // 30 + 12.5
    EXPECT_EQ(g_fake.lastLength, 4);

    // Two more internal threads, one of them a GC thread.
    answer(6, SIX);
    EXPECT_EQ(sum(jdk8), 50ms);
    EXPECT_EQ(g_fake.lastLength, 6);
    EXPECT_EQ(Access::threadCount(*m_monitor), 6);

    // Fewer: the arrays shrink, and the thread that left no longer counts.
    answer(3, SIX);
    EXPECT_EQ(sum(jdk8), 42ms);
    EXPECT_EQ(g_fake.lastLength, 3);
    EXPECT_EQ(g_fake.timesCalls, 3);
  }
  EXPECT_EQ(m_monitor->getGCThreadsCPUTime(static_cast<VMManagement_8*>(nullptr)), 0ms);
  EXPECT_EQ(m_monitor->getGCThreadsCPUTime(static_cast<VMManagement_11*>(nullptr)), 0ms);
}

TEST_F(GcCpuMonitorJmm, AnExceptionInTheTableIsClearedAndGivesZero) {
  for (Throw where : {Throw::InCount, Throw::InTimes}) {
    for (bool jdk8 : {true, false}) {
      SetUp();
      answer(4, FOUR, where);
      EXPECT_EQ(sum(jdk8), 0ms);
      EXPECT_FALSE(env->ExceptionCheck());
      answer(4, FOUR);
      EXPECT_EQ(sum(jdk8), 42ms);
    }
  }
  const char* line = "] GC CPU time is 0 : the JVM's internal thread count threw (1 times since the last such line)\n";
  EXPECT_NE(m_logs.waitFor(line).find(line), std::string::npos);
}

TEST_F(GcCpuMonitorJmm, ACountOutOfRangeGivesZeroAndAllocatesNothing) {
  answer(4, FOUR);
  ASSERT_EQ(sum(true), 42ms);
  zra_test::LocalRef before(env, env->NewLocalRef(Access::names(*m_monitor)));
  for (jlong bad : {jlong(-1), jlong(0), jlong(100001), jlong(1) << 40}) {
    SCOPED_TRACE(bad);
    answer(bad, FOUR);
    EXPECT_EQ(sum(true), 0ms);
    EXPECT_EQ(sum(false), 0ms);
    EXPECT_EQ(g_fake.timesCalls, 1);
    EXPECT_TRUE(env->IsSameObject(Access::names(*m_monitor), before.get()));
    EXPECT_EQ(env->GetArrayLength(Access::names(*m_monitor)), 4);
    EXPECT_EQ(Access::threadCount(*m_monitor), 4);
  }
  answer(4, FOUR);
  EXPECT_EQ(sum(true), 42ms);
  EXPECT_TRUE(env->IsSameObject(Access::names(*m_monitor), before.get()));
}

// The collector's thread never returns to Java: inside a frame of 16 local
// references -Xcheck:jni reports "exceeds capacity" if the monitor keeps any
// reference of the arrays it makes or of the calls it makes.
TEST_F(GcCpuMonitorJmm, LeavesNoLocalReferenceBehind) {
  zra_test::JniWarnings warnings;
  ASSERT_EQ(env->PushLocalFrame(16), JNI_OK);
  milliseconds total(0);
  for (int round = 0; round < 12; ++round) {
    answer(round % 2 == 0 ? 4 : 6, round % 2 == 0 ? FOUR : SIX);
    total += sum(round % 3 == 0);
    answer(5, SIX, Throw::InTimes);
    total += sum(round % 3 != 0);
  }
  env->PopLocalFrame(nullptr);
  EXPECT_EQ(total, 6 * 42ms + 6 * 50ms);
  std::string seen = warnings.text();
  EXPECT_EQ(seen.find("exceeds capacity"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("WARNING"), std::string::npos) << seen;
}

// The arrays' global references are released by the monitor's destructor,
// on the thread whose environment made them.
TEST_F(GcCpuMonitorJmm, DestroyingTheMonitorReleasesItsArrays) {
  answer(4, FOUR);
  ASSERT_EQ(sum(false), 42ms);
  jweak names = env->NewWeakGlobalRef(Access::names(*m_monitor));
  jweak times = env->NewWeakGlobalRef(Access::times(*m_monitor));
  m_monitor.reset();
  bool collected = false;
  for (int attempt = 0; attempt < 5 && !collected; ++attempt) {
    zra_test::facts::gc();
    collected = env->IsSameObject(names, nullptr) && env->IsSameObject(times, nullptr);
  }
  EXPECT_TRUE(collected);
  env->DeleteWeakGlobalRef(names);
  env->DeleteWeakGlobalRef(times);
}

// Without GC threads listed by the operating system, update asks the JVM for
// the table of its version: JDK 8's and 11's layouts; none for later JDKs.
TEST_F(GcCpuMonitorJmm, UpdateTakesTheTableOfTheJvmsVersion) {
  ZRA_AgentGlobal::VMGlobalsRecord& g = ZRA_AgentGlobal::VMGlobals;
  const ACE_INT32 version = g.jvm_version;
  const JVM_GetManagement_t getManagement = g.jvm_get_management;
  g.jvm_get_management = &fakeGetManagement;
  struct Case {
    ACE_INT32 version;
    std::vector<jint> asked;
    milliseconds first, second;
  } cases[] = {
      {JVM_VERSION_8, {JMM_VERSION_8, JMM_VERSION_8}, 42ms, 8ms},
      {JVM_VERSION_11, {JMM_VERSION_11, JMM_VERSION_11}, 42ms, 8ms},
      {JVM_VERSION_17, {}, 0ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    SetUp();
    g.jvm_version = c.version;
    // Not initialised: no operating-system thread list.
    ASSERT_FALSE(Access::osThreads(*m_monitor));
    answer(4, FOUR);
    EXPECT_EQ(m_monitor->update(), c.first > 0ms);
    EXPECT_EQ(m_monitor->gc_cpu_time_from_last(), c.first);
    answer(6, SIX);
    EXPECT_EQ(m_monitor->update(), c.second > 0ms);
    EXPECT_EQ(m_monitor->gc_cpu_time_from_last(), c.second);
    EXPECT_EQ(g_fake.versionsAsked, c.asked);
  }
  g.jvm_version = version;
  g.jvm_get_management = getManagement;

  // This JDK's own function: the monitor's versions are not answered here.
  if (getManagement != nullptr) {
    EXPECT_EQ(getManagement(JMM_VERSION_8), nullptr);
    EXPECT_EQ(getManagement(JMM_VERSION_11), nullptr);
  }
  SetUp();
  EXPECT_FALSE(m_monitor->update());
  EXPECT_EQ(m_monitor->gc_cpu_time_from_last(), 0ms);
}

// ---- the operating system's GC threads ----

// CPU time of each of this process's threads whose name contains "GC ", by
// kernel thread id, from the kernel's records (utime + stime) and counted as
// the agent counts a thread's time: a thread at exactly one tick has 0.
typedef std::map<std::string, milliseconds> GcThreadTimes;

GcThreadTimes procGcThreads() {
  GcThreadTimes out;
  const long tickMs = 1000 / sysconf(_SC_CLK_TCK);
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string stat = zra_test::readFile(std::string("/proc/self/task/") + entry->d_name + "/stat");
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1).find("GC ") == std::string::npos) continue;
    unsigned long utime = 0, stime = 0;
    // Fields 14 and 15; the text after ") " starts at field 3.
    if (std::sscanf(stat.c_str() + close + 2, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %lu %lu", &utime,
                    &stime) != 2) {
      continue;
    }
    unsigned long ticks = utime + stime;
    out[entry->d_name] = milliseconds(ticks == 1 ? 0 : static_cast<long>(ticks) * tickMs);
  }
  closedir(dir);
  return out;
}

milliseconds sum(const GcThreadTimes& threads) {
  milliseconds total(0);
  for (const auto& thread : threads) total += thread.second;
  return total;
}

// The time of the threads that `earlier` did not have.
milliseconds ofNewThreads(const GcThreadTimes& now, const GcThreadTimes& earlier) {
  milliseconds total(0);
  for (const auto& thread : now) {
    if (earlier.count(thread.first) == 0) total += thread.second;
  }
  return total;
}

// Live data of up to 128 MiB in 8 MiB arrays.
constexpr size_t LIVE_CHUNKS = 16;
constexpr jsize LIVE_CHUNK_LONGS = 1 << 20;

bool serialCollector() { return zra_test::facts::flag("UseSerialGC").value_or("false") == "true"; }

// Whether the JVM was told to size its GC workers by small heap slices, so
// that the live data of the test makes it start further GC threads.
bool moreGcThreadsExpected() {
  std::vector<std::string> arguments = zra_test::facts::inputArguments();
  return std::find(arguments.begin(), arguments.end(), "-XX:HeapSizePerGCThread=8m") != arguments.end();
}

TEST(GcCpuMonitorOs, SumsTheCpuTimeOfTheGcThreadsAsTheyComeAndGo) {
  if (serialCollector()) GTEST_SKIP() << "the serial collector runs no GC threads";
  const bool moreThreads = moreGcThreadsExpected();
  zra_test::facts::gc();
  ZRA_GC_CPU_Monitor monitor(zra_test::env());
  ASSERT_TRUE(monitor.init());
  ASSERT_TRUE(Access::osThreads(monitor));

  // The monitor starts from 0: its differences add up to the threads' sum
  // (the first is 0, and not an update, while they have not run a tick).
  // The GC threads are idle between collections: a reading just before and
  // one just after the update bracket it.
  milliseconds total(0);
  auto agrees = [&total](const GcThreadTimes& before, const GcThreadTimes& after) {
    return total >= sum(before) - 10ms && total <= sum(after) + 10ms;
  };
  GcThreadTimes before = procGcThreads();
  monitor.update();
  total += monitor.gc_cpu_time_from_last();
  GcThreadTimes after = procGcThreads();
  EXPECT_TRUE(agrees(before, after)) << total.count() << " ms, threads " << sum(before).count() << " to "
                                     << sum(after).count() << " ms";

  // Collections over a growing live heap until the GC threads burned at
  // least 50 ms more and, when the JVM is to start further GC threads, those
  // burned 30 ms.
  JNIEnv* env = zra_test::env();
  const GcThreadTimes atStart = after;
  std::vector<jobject> live;
  int collections = 0;
  for (; collections < 2000; ++collections) {
    GcThreadTimes now = procGcThreads();
    if (sum(now) >= sum(atStart) + 50ms && (!moreThreads || ofNewThreads(now, atStart) >= 30ms)) break;
    if (live.size() < LIVE_CHUNKS) {
      zra_test::LocalRef chunk(env, env->NewLongArray(LIVE_CHUNK_LONGS));
      ASSERT_FALSE(exceptionCleared(env));
      live.push_back(env->NewGlobalRef(chunk.get()));
    }
    zra_test::facts::gc();
  }
  for (jobject chunk : live) env->DeleteGlobalRef(chunk);

  before = procGcThreads();
  ASSERT_GE(sum(before), sum(atStart) + 50ms);
  if (moreThreads) {
    ASSERT_GE(ofNewThreads(before, atStart), 30ms) << "no further GC threads started";
  }
  ASSERT_TRUE(monitor.update());
  EXPECT_GT(monitor.gc_cpu_time_from_last(), 0ms);
  total += monitor.gc_cpu_time_from_last();
  after = procGcThreads();
  EXPECT_TRUE(agrees(before, after)) << total.count() << " ms, threads " << sum(before).count() << " to "
                                     << sum(after).count() << " ms; GC threads " << atStart.size() << " then "
                                     << after.size();
  std::printf("GC threads %zu then %zu after %d collections; monitor %ld ms, threads %ld ms\n", atStart.size(),
              after.size(), collections, static_cast<long>(total.count()), static_cast<long>(sum(after).count()));
}

TEST(GcCpuMonitorOs, WithoutGcThreadsTheJvmIsAsked) {
  if (!serialCollector()) GTEST_SKIP() << "only the serial collector runs no GC threads";
  zra_test::LogDir logs;
  ZRA_GC_CPU_Monitor monitor(zra_test::env());
  ASSERT_TRUE(monitor.init());
  EXPECT_FALSE(Access::osThreads(monitor));
  EXPECT_NE(logs.waitFor("switching").find("] No thread info found on OS level , switching to jvmm\n"),
            std::string::npos);
  // This JDK is neither 8 nor 11.
  EXPECT_FALSE(monitor.update());
  EXPECT_EQ(monitor.gc_cpu_time_from_last(), 0ms);
}

}  // namespace
