/*
 * Tests the CPU telemetry path: the pure correction of raw readings, the CPU monitor fed scripted
 * clock readings, the user-thread monitor measured against real busy threads, and the collection
 * that folds corrected figures into a collector sample and rate-limits its warning lines. The
 * scripted readings live in g_script and g_next, which script() resets and scriptedRead consumes
 * one entry per call. Each scripted test must call script() before the monitor's init, because
 * init takes the first entry as its baseline and each update takes the next.
 */
#include "ZRA_CPUMonitors.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TaskTestUtil.h"

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;
typedef ZRA_TelemetryData TD;

namespace {

// ---- the corrections ----

struct CorrectionCase {
  const char* name;
  // Raw readings given to ZRA_correctCpuFigures; the fields after it are the figures the
  // correction must produce.
  ZRA_CpuReadings in;
  // cpu: P, H, W; gc: G, GW; user: U, UW
  ACE_UINT64 process, host, wall;
  // GC CPU time and its wall clock, both floats in the output and compared with EXPECT_FLOAT_EQ.
  float gc, gcWall;
  ACE_UINT64 user, userWall;
  // Whether the wall clock had to be raised; wallBefore is only checked when it was.
  bool wallRaised;
  ACE_UINT64 wallBefore;
};

// start and end default to 0ns, which the cases treat as a collection timing that was never read,
// so no collection time is added.
ZRA_CpuReadings readings(ACE_UINT64 p, ACE_UINT64 h, ACE_UINT64 w, bool gcOk, ACE_UINT64 gc, bool userOk,
                         ACE_UINT64 user, nanoseconds start = 0ns, nanoseconds end = 0ns, float limit = 0) {
  ZRA_CpuReadings r;
  r.process_ms = p;
  r.host_ms = h;
  r.wall_ms = w;
  r.core_limit_prc = limit;
  r.gc_updated = gcOk;
  r.gc_ms = gc;
  r.user_updated = userOk;
  r.user_ms = user;
  r.collection_start = start;
  r.collection_end = end;
  return r;
}

// A nonzero start, so a timing that begins at T0 counts as read, unlike the 0ns of the failed-read
// cases.
const nanoseconds T0 = 5s;

TEST(CpuFigures, CorrectionsKeepEveryPartWithinItsWhole) {
  // Worked example for "host below process, wall below host": P 80, H 60, W 70 raise H to 80 and
  // then W to 80, with wall_before 70 and both part walls following W. For "user above what gc
  // left", user is capped at 60 - 20 = 40. A 2.5 ms collection adds whole milliseconds only: 100 +
  // 2 = 102, while 999 us adds nothing.
  const CorrectionCase cases[] = {
      {"consistent", readings(30, 80, 100, true, 10, true, 15), 30, 80, 100, 10, 100, 15, 100, false, 0},
      {"host below process, wall below host", readings(80, 60, 70, true, 10, true, 5), 80, 80, 80, 10, 80, 5, 80,
       true, 70},
      {"gc above process leaves no user budget", readings(20, 50, 100, true, 30, true, 25), 20, 50, 100, 20, 100, 0,
       100, false, 0},
      {"user above what gc left", readings(60, 60, 100, true, 20, true, 50), 60, 60, 100, 20, 100, 40, 100, false,
       0},
      {"no profiled threads", readings(40, 50, 100, true, 5, true, 0), 40, 50, 100, 5, 100, 0, 100, false, 0},
      {"gc update failed", readings(40, 50, 100, false, 7, true, 45), 40, 50, 100, 0, 0, 40, 100, false, 0},
      {"user update failed", readings(40, 50, 100, true, 5, false, 9), 40, 50, 100, 5, 100, 0, 0, false, 0},
      {"collection took 2.5 ms", readings(40, 50, 100, true, 5, true, 1, T0, T0 + 2500us), 40, 50, 102, 5, 102, 1,
       102, false, 0},
      {"collection took under 1 ms", readings(40, 50, 100, true, 5, true, 1, T0, T0 + 999us), 40, 50, 100, 5, 100, 1,
       100, false, 0},
      {"failed start read", readings(40, 50, 100, true, 5, true, 1, 0ns, T0), 40, 50, 100, 5, 100, 1, 100, false, 0},
      {"failed end read", readings(40, 50, 100, true, 5, true, 1, T0, 0ns), 40, 50, 100, 5, 100, 1, 100, false, 0},
      {"gc update failed, collection took 3 ms", readings(40, 50, 100, false, 0, true, 0, T0, T0 + 3ms), 40, 50,
       103, 0, 3, 0, 103, false, 0},
      {"all zero", readings(0, 0, 0, false, 0, true, 0), 0, 0, 0, 0, 0, 0, 0, false, 0},
      {"wall zero, host not", readings(0, 8, 0, false, 0, true, 0), 0, 8, 8, 0, 0, 0, 8, true, 0},
  };
  for (const CorrectionCase& c : cases) {
    // Names the failing case in every expectation message inside this iteration.
    SCOPED_TRACE(c.name);
    ZRA_CpuFigures f = ZRA_correctCpuFigures(c.in);
    EXPECT_EQ(f.cpu.cpu_time_process_ms, c.process);
    EXPECT_EQ(f.cpu.cpu_time_host_ms, c.host);
    EXPECT_EQ(f.cpu.wall_clock_ms, c.wall);
    EXPECT_FLOAT_EQ(f.gc.cpu_time_ms, c.gc);
    EXPECT_FLOAT_EQ(f.gc.wall_clock_ms, c.gcWall);
    EXPECT_EQ(f.user.cpu_time_ms, c.user);
    EXPECT_EQ(f.user.wall_clock_ms, c.userWall);
    EXPECT_EQ(f.wall_raised, c.wallRaised);
    if (c.wallRaised) {
      EXPECT_EQ(f.wall_before, c.wallBefore);
    }
    // The GC and user-thread bounds by the wall clock follow from the others.
    EXPECT_FALSE(f.gc_cut);
    EXPECT_FALSE(f.user_cut);
  }
  // The container's core limit passes through unchanged into cpu_time_container_reserved.
  EXPECT_FLOAT_EQ(ZRA_correctCpuFigures(readings(1, 1, 1, false, 0, true, 0, 0ns, 0ns, 37.5f))
                      .cpu.cpu_time_container_reserved,
                  37.5f);
}

// ---- process and host ----

// Readings the CPU monitor takes in turn instead of the system clocks.
struct Scripted {
  // false makes that reading fail, as an unreadable clock would.
  bool ok;
  ACE_INT64 wall, process, host;  // milliseconds
};
// Shared by script() and scriptedRead, so only one scripted monitor can be driven at a time.
std::vector<Scripted> g_script;
size_t g_next = 0;

// g_next advances before ok is checked, so a failed entry is consumed too, and reading past the
// end fails for good.
bool scriptedRead(nanoseconds& o_wall, nanoseconds& o_process, nanoseconds& o_host) {
  if (g_next >= g_script.size()) return false;
  const Scripted& s = g_script[g_next++];
  if (!s.ok) return false;
  o_wall = milliseconds(s.wall);
  o_process = milliseconds(s.process);
  o_host = milliseconds(s.host);
  return true;
}

// Restarting at entry 0 lets each new monitor take the first entry as its baseline.
void script(std::vector<Scripted> readings) {
  g_script = std::move(readings);
  g_next = 0;
}

// Rejected readings leave the baseline at the last good one. After the fourth through sixth
// entries fail, the last entry is compared with the second: P 230-180 = 50, H 600-460 = 140, W
// 1200-1070 = 130.
TEST(CpuMonitor, DifferencesAreFromTheLastGoodReading) {
  script({{true, 1000, 100, 400},
          {true, 1070, 180, 460},  // P 80, H 60, W 70
          {false, 0, 0, 0},        // unreadable
          {true, 1070, 190, 470},  // wall clock did not advance
          {true, 1100, 200, 450},  // host went back
          {true, 1200, 230, 600}});
  ZRA_CPU_Monitor monitor(&scriptedRead);
  ASSERT_TRUE(monitor.init());
  ASSERT_TRUE(monitor.update());
  EXPECT_EQ(monitor.process_cpu_time_from_last(), 80ms);
  EXPECT_EQ(monitor.host_cpu_time_from_last(), 60ms);
  EXPECT_EQ(monitor.wall_clock_from_last(), 70ms);
  EXPECT_FALSE(monitor.update());
  EXPECT_FALSE(monitor.update());
  EXPECT_FALSE(monitor.update());
  ASSERT_TRUE(monitor.update());
  EXPECT_EQ(monitor.process_cpu_time_from_last(), 50ms);
  EXPECT_EQ(monitor.host_cpu_time_from_last(), 140ms);
  EXPECT_EQ(monitor.wall_clock_from_last(), 130ms);
}

// The process-wide container flag and core limit are saved and restored so that later tests see
// the values they started with.
TEST(CpuMonitor, ContainerShareOnlyInAContainer) {
  bool container = ZRA_OS::b_isContainer;
  float share = ZRA_OS::cpu_core_limit_prc;
  ZRA_OS::cpu_core_limit_prc = 25.0f;
  for (bool inContainer : {false, true}) {
    ZRA_OS::b_isContainer = inContainer;
    script({{true, 10, 1, 1}});
    ZRA_CPU_Monitor monitor(&scriptedRead);
    EXPECT_TRUE(monitor.init());
    // The limit is reported only while b_isContainer is set, and 0 otherwise.
    EXPECT_FLOAT_EQ(monitor.cpu_core_limit(), inContainer ? 25.0f : 0.0f);
  }
  ZRA_OS::b_isContainer = container;
  ZRA_OS::cpu_core_limit_prc = share;
}

TEST(CpuMonitor, RealClocksAdvance) {
  // ZRA_OS::init has not run in this process: the wall clock needs the CPUs.
  ACE_UINT32 cores = ZRA_OS::host_cpu_cores;
  // Restored at the end of the test.
  ZRA_OS::host_cpu_cores = 1;
  ZRA_CPU_Monitor monitor;
  ASSERT_TRUE(monitor.init());
  // An update fails while the clocks have not moved since the baseline, so it is retried until one
  // succeeds.
  EXPECT_TRUE(zra_test::waitFor([&] { return monitor.update(); }));
  EXPECT_GT(monitor.wall_clock_from_last(), 0ms);
  ZRA_OS::host_cpu_cores = cores;
}

// ---- Java threads under profiling ----

// A thread of this process that burns as much CPU as it is asked to, on
// request, and is otherwise parked.
class Burner {
 public:
  // The constructor waits until the thread has stored its kernel id, so tid() is valid as soon as
  // the object exists.
  Burner() {
    m_thread = std::thread([this] {
      std::unique_lock<std::mutex> lock(m_lock);
      m_tid = ZRA_OS::gettid();
      m_cond.notify_all();
      for (;;) {
        // The thread sleeps until it is asked to stop or given a nonzero request.
        m_cond.wait(lock, [this] { return m_stop || m_request > 0ms; });
        if (m_stop) return;
        milliseconds amount = m_request;
        // The lock is released while burning, so burnFor's waiter and the destructor are not held
        // off for the whole burn.
        lock.unlock();
        burn(amount);
        lock.lock();
        // Zeroing the request is the signal that burnFor waits for.
        m_request = 0ms;
        m_cond.notify_all();
      }
    });
    std::unique_lock<std::mutex> lock(m_lock);
    m_cond.wait(lock, [this] { return m_tid != 0; });
  }
  // The stop flag is set under the lock before the notify, so the thread cannot miss it between
  // checking the predicate and going to sleep.
  ~Burner() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stop = true;
    }
    m_cond.notify_all();
    m_thread.join();
  }
  pid_t tid() const { return m_tid; }
  // Returns once the thread burned that much more of its own CPU clock.
  void burnFor(milliseconds amount) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_request = amount;
    m_cond.notify_all();
    m_cond.wait(lock, [this] { return m_request == 0ms; });
  }

 private:
  // Truncated to whole milliseconds.
  static milliseconds threadCpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return milliseconds(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  }
  // The loop runs on the thread's own CPU clock, so time spent preempted does not count toward the
  // amount. The volatile sink keeps the loop from being optimised away.
  static void burn(milliseconds amount) {
    milliseconds end = threadCpu() + amount;
    volatile unsigned long sink = 0;
    while (threadCpu() < end) {
      for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned long>(i);
    }
  }

  std::mutex m_lock;
  std::condition_variable m_cond;
  // 0 until the thread has started.
  pid_t m_tid = 0;
  // 0 while idle and nonzero while a burn is pending.
  milliseconds m_request{0};
  bool m_stop = false;
  std::thread m_thread;
};

// The kernel's record counts whole clock ticks, user and system part each
// rounded down.
const milliseconds SLACK = 3 * milliseconds(1000 / sysconf(_SC_CLK_TCK));

TEST(UserThreadsMonitor, CountsTheBurnOfItsThreadsSinceTheLastReading) {
  Burner busy;
  ZRA_UserThreads_CPU_Monitor monitor;
  ASSERT_TRUE(monitor.init());
  EXPECT_TRUE(monitor.update());
  // No thread has been added, so nothing is counted.
  EXPECT_EQ(monitor.user_threads_cpu_time_from_last(), 0ms);

  busy.burnFor(100ms);
  // Added now, the thread counts only what it burns from here on.
  monitor.add(1, busy.tid());
  EXPECT_TRUE(monitor.update());
  // The 100 ms burned before add must not show; only tick rounding may.
  EXPECT_LE(monitor.user_threads_cpu_time_from_last(), SLACK);

  busy.burnFor(200ms);
  EXPECT_TRUE(monitor.update());
  EXPECT_GE(monitor.user_threads_cpu_time_from_last(), 200ms - SLACK);
  EXPECT_LE(monitor.user_threads_cpu_time_from_last(), 200ms + SLACK);
}

TEST(UserThreadsMonitor, ASecondAddOfTheSameJavaThreadKeepsTheFirstEntry) {
  Burner busy;
  Burner idle;
  ZRA_UserThreads_CPU_Monitor monitor;
  // The first add of Java id 7 records busy's kernel thread and its CPU time at this point.
  monitor.add(7, busy.tid());
  busy.burnFor(150ms);
  // Neither the kernel thread nor the starting CPU time changes.
  monitor.add(7, idle.tid());
  monitor.add(7, busy.tid());
  busy.burnFor(150ms);
  EXPECT_TRUE(monitor.update());
  // Both 150 ms burns count, because the starting point is still the one taken at the first add.
  EXPECT_GE(monitor.user_threads_cpu_time_from_last(), 300ms - SLACK);
}

TEST(UserThreadsMonitor, ARemovedThreadNoLongerCounts) {
  Burner first;
  Burner second;
  ZRA_UserThreads_CPU_Monitor monitor;
  monitor.add(1, first.tid());
  monitor.add(2, second.tid());
  first.burnFor(100ms);
  second.burnFor(100ms);
  EXPECT_TRUE(monitor.update());
  EXPECT_GE(monitor.user_threads_cpu_time_from_last(), 200ms - SLACK);

  // After removal, the 200 ms that first burns is not counted; only second's 50 ms is.
  monitor.remove(1);
  first.burnFor(200ms);
  second.burnFor(50ms);
  EXPECT_TRUE(monitor.update());
  EXPECT_GE(monitor.user_threads_cpu_time_from_last(), 50ms - SLACK);
  EXPECT_LE(monitor.user_threads_cpu_time_from_last(), 50ms + SLACK);

  monitor.remove(2);
  first.burnFor(50ms);
  second.burnFor(50ms);
  EXPECT_TRUE(monitor.update());
  // With no thread left, the sum is exactly zero.
  EXPECT_EQ(monitor.user_threads_cpu_time_from_last(), 0ms);
}

// ---- one collection ----

class SampleCollector : public ZRA_TelemetryCollectorBase {
 public:
  // A stub collector: collection always succeeds, and sample() exposes the folded data to the
  // checks.
  bool doCollection() override { return true; }
  ACE_UINT32 getBulkSize() const override { return 10; }
  milliseconds getSamplingInterval() const override { return 50ms; }
  const TD& sample() const { return m_data; }
};

class CpuCollection : public ::testing::Test {
 public:
  // The CPU monitor reads the scripted clocks; the GC monitor and user-thread monitor take real
  // ones.
  CpuCollection() : m_cpu(&scriptedRead), m_gc(nullptr) {}
  void SetUp() override {
    // This process has no thread named "GC ..." and no JVM: GC time is 0.
    ASSERT_TRUE(ZRA_OS::system_threads_by_pattern("GC ").empty());
    ASSERT_TRUE(m_gc.init());
    ASSERT_TRUE(m_user.init());
  }
  // The current log file, printed when an expectation fails.
  std::string log() { return zra_test::readFile(zra_test::currentLogFile(m_logs.path())); }

  // One collection tick into m_collector; gcActive marks a GC in progress.
  bool collect(bool gcActive = false) {
    return ZRA_collectCpuTelemetry(m_collector, m_cpu, m_gc, m_user, gcActive, m_lines);
  }

  zra_test::LogDir m_logs;
  SampleCollector m_collector;
  ZRA_CPU_Monitor m_cpu;
  ZRA_GC_CPU_Monitor m_gc;
  ZRA_UserThreads_CPU_Monitor m_user;
  ZRA_CpuCollectionLog m_lines;
};

// The collection's own time is added to the wall clocks when it reaches 1 ms
// (as many ms as the host has CPUs at once): on a busy machine it may.
const float SLOW_COLLECTION = 200;

// P 80, H 60 and W 70 are corrected to host 80 and wall 80, plus any collection time. The logged
// line shows the wall clock before the raise (70) against the already raised host time (80).
TEST_F(CpuCollection, CorrectedFiguresAreFoldedAndTheWallCorrectionLogged) {
  script({{true, 1000, 100, 400}, {true, 1070, 180, 460}});
  ASSERT_TRUE(m_cpu.init());
  ASSERT_TRUE(collect());
  const TD& s = m_collector.sample();
  EXPECT_EQ(s[TD::PROCESS_CPU_USAGE_MS], 80);
  EXPECT_EQ(s[TD::HOST_CPU_USAGE_MS], 80);
  float wall = s[TD::WALL_CLOCK_MS];
  EXPECT_GE(wall, 80);
  EXPECT_LT(wall, 80 + SLOW_COLLECTION);
  EXPECT_EQ(s[TD::GC_CPU_TIME_MS], 0);
  EXPECT_EQ(s[TD::GC_CPU_USAGE], 0);
  EXPECT_EQ(s[TD::USER_THREADS_CPU_USAGE_MS], 0);
  EXPECT_EQ(s[TD::USER_THREADS_CPU_USAGE], 0);
  EXPECT_EQ(s[TD::USER_THREADS_CPU_WALL_CLOCK], wall);
  EXPECT_EQ(s[TD::GC_TOTAL_COUNT], 0);
  EXPECT_EQ(s[TD::GC_STOP_MS], 0);
  EXPECT_EQ(s[TD::EXCEPTION_COUNT], 0);
  EXPECT_NE(
      m_logs.waitFor("going to correct")
          .find("] WARNING : cpu_metric.wall_clock_ms < cpu_metric.cpu_time_host_ms 70<80 , going to correct (1 times "
                "since the last such line)\n"),
      std::string::npos)
      << log();
}

// While a collection is in progress, the GC count and stop time are NaN rather than 0. Host time
// is 450 - 400 = 50.
TEST_F(CpuCollection, ACollectionInProgressGetsNoZeroGcMetric) {
  script({{true, 1000, 100, 400}, {true, 1100, 120, 450}});
  ASSERT_TRUE(m_cpu.init());
  ASSERT_TRUE(collect(true));
  const TD& s = m_collector.sample();
  EXPECT_EQ(s[TD::GC_TOTAL_COUNT], TD::NaN);
  EXPECT_EQ(s[TD::GC_STOP_MS], TD::NaN);
  EXPECT_EQ(s[TD::EXCEPTION_COUNT], 0);
  EXPECT_EQ(s[TD::HOST_CPU_USAGE_MS], 50);
}

// The second reading has the same wall clock, so the update fails, every slot of the sample stays
// NaN, and the skip line is logged.
TEST_F(CpuCollection, AFailedCpuReadingSkipsTheCycle) {
  script({{true, 1000, 100, 400}, {true, 1000, 120, 420}});
  ASSERT_TRUE(m_cpu.init());
  EXPECT_FALSE(collect());
  for (int slot = 0; slot < TD::LAST; ++slot) EXPECT_EQ(m_collector.sample()[slot], TD::NaN) << slot;
  EXPECT_NE(m_logs.waitFor("skiping").find(
                "] Failed to write CPU data skiping the cpu telemetry cycle (1 times since the last such line)\n"),
            std::string::npos)
      << log();
}

// ---- the lines every tick may repeat ----

// On a busy host the host's CPU counters, read in whole clock ticks, run
// ahead of the wall clock on most ticks, and an unreadable "/proc/stat" fails
// every reading: each such line is written once per window with the number
// of ticks it stands for.
struct CpuLine {
  // Shown by SCOPED_TRACE.
  const char* name;
  const char* text;  // the message up to its count
  // One tick, which should produce the line through the given log.
  std::function<void(CpuCollection&, ZRA_CpuCollectionLog&)> tick;
};

// Scripted CPU readings whose every difference has the wall clock (70) below
// the host's time (80, raised to the process's).
void scriptWallBelowHost(size_t ticks) {
  // Holds ticks + 1 readings, because init consumes the first as its baseline. Every difference is
  // W 70, P 80, H 60.
  std::vector<Scripted> readings;
  for (size_t i = 0; i <= ticks; ++i) {
    ACE_INT64 n = static_cast<ACE_INT64>(i);
    readings.push_back({true, 1000 + 70 * n, 100 + 80 * n, 400 + 60 * n});
  }
  script(readings);
}

// Figures with only one of the cuts set, carrying the before and wall values that the expected log
// texts quote: GC 120 over 100, user 90 over 80.
ZRA_CpuFigures cut(bool gc) {
  ZRA_CpuFigures figures;
  figures.gc_cut = gc;
  figures.gc_before = 120;
  figures.gc_wall = 100;
  figures.user_cut = !gc;
  figures.user_before = 90;
  figures.user_wall = 80;
  return figures;
}

const CpuLine kCpuLines[] = {
    {"wall clock below the host's time, through the whole collection",
     "] WARNING : cpu_metric.wall_clock_ms < cpu_metric.cpu_time_host_ms 70<80 , going to correct ",
     [](CpuCollection& self, ZRA_CpuCollectionLog& lines) {
       ASSERT_TRUE(ZRA_collectCpuTelemetry(self.m_collector, self.m_cpu, self.m_gc, self.m_user, false, lines));
     }},
    {"GC time above its wall clock",
     "] WARNING : gc_cpu_metric.cpu_time_ms > gc_cpu_metric.wall_clock_ms "
     "100.000000<120.000000, going to correct ",
     [](CpuCollection&, ZRA_CpuCollectionLog& lines) { ZRA_logCpuCorrections(cut(true), lines); }},
    {"user-thread time above the wall clock",
     "] WARNING : user_threads_cpu_metric.cpu_time_ms > user_threads_cpu_metric.wall_clock_ms 90>80, going to "
     "correct ",
     [](CpuCollection&, ZRA_CpuCollectionLog& lines) { ZRA_logCpuCorrections(cut(false), lines); }},
    {"CPU reading that fails, through the whole collection",
     "] Failed to write CPU data skiping the cpu telemetry cycle ",
     [](CpuCollection& self, ZRA_CpuCollectionLog& lines) {
       // An empty script makes every reading fail, even after init has succeeded.
       script({});
       ASSERT_FALSE(ZRA_collectCpuTelemetry(self.m_collector, self.m_cpu, self.m_gc, self.m_user, false, lines));
     }},
};

constexpr size_t TICKS = 1000;

// Written once the lines of the ticks before it are.
std::string logAfterTicks(const zra_test::LogDir& logs, const char* name) {
  // A marker line, logged after all the tick lines, that the log wait can look for.
  ZRA_LOG_INFO("ticks done: " << name);
  return logs.waitFor(std::string("ticks done: ") + name + "\n");
}

TEST_F(CpuCollection, EachCpuLineIsWrittenOnceInAThousandTicksWithItsCount) {
  for (const CpuLine& c : kCpuLines) {
    SCOPED_TRACE(c.name);
    scriptWallBelowHost(TICKS);
    // Re-reads the first scripted reading so that each case starts from a fresh baseline.
    ASSERT_TRUE(m_cpu.init());
    for (size_t i = 0; i < TICKS; ++i) c.tick(*this, m_lines);
    std::string text = logAfterTicks(m_logs, c.name);
    // With the real rate check, all 1000 ticks fall in one window, so the line is written once,
    // counting only its own tick.
    EXPECT_EQ(zra_test::occurrences(text, c.text), 1u) << text;
    EXPECT_NE(text.find(std::string(c.text) + "(1 times since the last such line)\n"), std::string::npos) << text;
  }
}

// checkRate on a clock the test moves, in whole seconds.
ACE_UINT64 g_fakeNow = 0;
// The fake time at which each id was last granted.
std::map<std::string, ACE_UINT64> g_fakeGranted;

// Grants when the id was never granted or at least `seconds` have passed on the fake clock, and
// records the grant time.
bool fakeCheckRate(ACE_UINT32 seconds, const std::string& id) {
  auto last = g_fakeGranted.find(id);
  if (last != g_fakeGranted.end() && g_fakeNow - last->second < seconds) return false;
  g_fakeGranted[id] = g_fakeNow;
  return true;
}

TEST_F(CpuCollection, TheCpuLineAfterTheWindowCountsTheTicksSinceThePreviousOne) {
  ZRA_CpuCollectionLog lines(&fakeCheckRate);
  for (const CpuLine& c : kCpuLines) {
    SCOPED_TRACE(c.name);
    // TICKS + 1 ticks need TICKS + 2 readings, one of them for init.
    scriptWallBelowHost(TICKS + 1);
    ASSERT_TRUE(m_cpu.init());
    for (size_t i = 0; i < TICKS; ++i) c.tick(*this, lines);
    // Moving the fake clock by one whole window lets the next tick's line through.
    g_fakeNow += zra::utils::ERROR_LOG_RATE_SECONDS;
    c.tick(*this, lines);
    std::string text = logAfterTicks(m_logs, c.name);
    EXPECT_EQ(zra_test::occurrences(text, c.text), 2u) << text;
    size_t first = text.find(std::string(c.text) + "(1 times since the last such line)\n");
    // The later line counts the 999 suppressed ticks plus its own: 1000.
    size_t later = text.find(std::string(c.text) + "(1000 times since the last such line)\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(later, std::string::npos) << text;
    EXPECT_LT(first, later);
  }
}

}  // namespace
