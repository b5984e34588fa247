// The CPU monitors of the fast telemetry collector. The operating system and
// the JVM offer only cumulative CPU counters, so each monitor keeps its last
// reading and gives the difference since then: the process and the host
// against the scaled wall clock (elapsed time times the host's CPUs), the
// JVM's garbage-collection threads, and the Java threads under profiling.
// ZRA_collectCpuTelemetry makes the three differences consistent with each
// other and folds them into the collector's sample.
//
// Threads: everything here runs on the fast collector's thread, which is
// attached to the JVM; the monitors take no lock. init() once when that thread
// starts, update() once per collection, the *_from_last accessors after a
// successful update.
#ifndef ZRA_CPU_MONITORS_H
#define ZRA_CPU_MONITORS_H

#include <ace/Basic_Types.h>
#include <jni.h>
#include <sys/types.h>

#include <boost/noncopyable.hpp>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "ZRA_AgentGlobal.h"
#include "ZRA_LogRate.h"
#include "ZRA_OS.h"
#include "ZRA_TelemetryCollector.h"
#include "ZRA_TelemetryData.h"

class ZRA_Monitor_Base : private boost::noncopyable {
 public:
  virtual ~ZRA_Monitor_Base() = default;
  // A new reading and its difference from the previous one.
  virtual bool update() = 0;
  // The first reading, from which the first difference is measured.
  virtual bool init() = 0;
};

// CPU time of the process and of the host against the scaled wall clock.
class ZRA_CPU_Monitor : public ZRA_Monitor_Base {
 public:
  // Cumulative readings of ZRA_OS::cpu_times.
  struct stat {
    std::chrono::nanoseconds wall_clock{0};
    std::chrono::nanoseconds process_cpu_time{0};
    std::chrono::nanoseconds host_cpu_time{0};
    stat operator-(const stat& i_other) const;
  };
  // Reads the three clocks; ZRA_OS::cpu_times outside tests.
  typedef bool (*Reader)(std::chrono::nanoseconds& o_wall_clock, std::chrono::nanoseconds& o_process_cpu_clock,
                         std::chrono::nanoseconds& o_host_cpu_clock);

  explicit ZRA_CPU_Monitor(Reader i_reader = &ZRA_OS::cpu_times);

  // False when the clocks cannot be read, the wall clock did not advance or
  // the host's time went back; the previous reading is then kept, so the next
  // difference covers the whole time since the last good one.
  bool update() override;
  // Also takes the container's CPU share (percent of the host's CPUs).
  bool init() override;

  std::chrono::milliseconds wall_clock_from_last() const;
  std::chrono::milliseconds process_cpu_time_from_last() const;
  std::chrono::milliseconds host_cpu_time_from_last() const;
  // The container's CPU share in percent; 0 outside a container.
  float cpu_core_limit() const { return cpu_core_limit_prc; }

 private:
  Reader m_read;
  stat m_prev;
  stat m_delta;
  float cpu_core_limit_prc;
};

// CPU time of the JVM's garbage-collection threads: the threads named "GC ..."
// as the operating system lists them, or, when it lists none, the JVM's
// internal thread times through its management interface (JDK 8 and 11).
//
// The management path keeps two global references (names, times) made with
// jni_env, which the destructor releases through jni_env. The owner must
// therefore destroy the monitor on the thread of that environment before the
// thread detaches from the JVM (the fast collector drops its monitors in its
// stop step, on its own thread).
class ZRA_GC_CPU_Monitor : public ZRA_Monitor_Base {
 public:
  // i_jni_env: the collector thread's own environment.
  explicit ZRA_GC_CPU_Monitor(JNIEnv* i_jni_env);
  ~ZRA_GC_CPU_Monitor() override;

  // False, with a difference of 0, when the summed time did not grow.
  bool update() override;
  // Whether the operating system lists GC threads; always true.
  bool init() override;

  std::chrono::milliseconds gc_cpu_time_from_last() const { return m_delta_cpu_time; }

  // Summed CPU time of the internal threads named "GC ..." through the JVM's
  // management table of that layout; 0 for a null table, an internal thread
  // count out of range, or a call that fails or throws (the exception is
  // cleared). The name and time arrays are made again when the count changes.
  std::chrono::milliseconds getGCThreadsCPUTime(VMManagement_8* i_management);
  std::chrono::milliseconds getGCThreadsCPUTime(VMManagement_11* i_management);

 private:
  friend struct ZRA_CPUMonitorsTestAccess;

  template <class Management>
  std::chrono::milliseconds internalThreadsCpuTime(Management* i_management);
  // names and times for count threads; false, with neither kept, on failure.
  bool makeArrays(jint i_count);
  void releaseArrays();

  bool m_os_threads_available;
  std::chrono::milliseconds m_prev_cpu_time;
  std::chrono::milliseconds m_delta_cpu_time;
  JNIEnv* jni_env;
  // The thread count the GC thread list or the arrays were made for.
  ACE_INT32 jvm_thread_count;
  jobjectArray names;  // global reference, or null
  jlongArray times;    // global reference, or null
  std::vector<pid_t> gc_thread_ids;
};

// CPU time of the Java threads under profiling, by their kernel threads. The
// map changes only through the collector thread's message handling.
class ZRA_UserThreads_CPU_Monitor : public ZRA_Monitor_Base {
 public:
  ZRA_UserThreads_CPU_Monitor();

  // Always true; with no thread the difference is 0.
  bool update() override;
  bool init() override { return true; }

  // Counts the thread from its CPU time now. A Java id already present keeps
  // its entry.
  void add(jlong i_java_id, pid_t i_kernel_id);
  void remove(jlong i_java_id);

  std::chrono::milliseconds user_threads_cpu_time_from_last() const { return m_delta_cpu_time; }

 private:
  // Java thread id -> (kernel thread id, CPU time at the last reading).
  std::map<jlong, std::pair<pid_t, std::chrono::milliseconds>> m_under_profiling_threads;
  std::chrono::milliseconds m_delta_cpu_time;
};

// The differences of one CPU collection, in milliseconds; wall_ms is scaled
// by the host's CPUs like the CPU times it bounds.
struct ZRA_CpuReadings {
  ACE_UINT64 process_ms = 0;
  ACE_UINT64 host_ms = 0;
  ACE_UINT64 wall_ms = 0;
  float core_limit_prc = 0;
  bool gc_updated = false;
  ACE_UINT64 gc_ms = 0;
  bool user_updated = false;
  ACE_UINT64 user_ms = 0;
  // ZRA_OS::wall_clock at the start and the end of the collection; 0 when
  // that read failed.
  std::chrono::nanoseconds collection_start{0};
  std::chrono::nanoseconds collection_end{0};
};

// The three records made consistent, and the corrections that are logged
// with the figures their lines show.
struct ZRA_CpuFigures {
  ZRA_TelemetryData::CPU_METRIC cpu{};
  ZRA_TelemetryData::GC_CPU_METRIC gc{};
  ZRA_TelemetryData::USER_THREADS_METRIC user{};
  bool wall_raised = false;  // the wall clock was below the host time
  ACE_UINT64 wall_before = 0;
  bool gc_cut = false;  // the GC time was above its wall clock
  float gc_before = 0;
  float gc_wall = 0;
  bool user_cut = false;  // the user-thread time was above the wall clock
  ACE_INT64 user_before = 0;
  ACE_UINT64 user_wall = 0;
};

// The lines a CPU collection may write on every tick, each at most once per
// ERROR_LOG_RATE_SECONDS with the number of times it came up meanwhile: on a
// busy host the host's CPU counters, read in whole clock ticks, outrun the
// wall clock on most ticks. The fast collector keeps one for its thread.
struct ZRA_CpuCollectionLog {
  constexpr explicit ZRA_CpuCollectionLog(ZRA_LogRate::Gate i_gate = &ZRA_LogRate::fileLoggerGate)
      : failed("rate_limit_cpu_read", i_gate),
        wall("rate_limit_cpu_wall", i_gate),
        gc("rate_limit_gc_cpu_wall", i_gate),
        user("rate_limit_user_cpu_wall", i_gate) {}
  ZRA_LogRate failed;  // the CPU reading failed: the tick is skipped
  ZRA_LogRate wall;    // the wall clock was raised to the host's time
  ZRA_LogRate gc;      // the GC time was cut to its wall clock
  ZRA_LogRate user;    // the user-thread time was cut to the wall clock
};

// Host time at least the process's, wall clock at least the host's, GC time
// at most the process's and the wall clock, user-thread time at most what the
// GC left of the process's and the wall clock; then the time the collection
// took, when both its readings are known and it is 1 ms or more, is added to
// the three wall clocks.
ZRA_CpuFigures ZRA_correctCpuFigures(const ZRA_CpuReadings& i_readings);

// The lines of the corrections i_figures tells of, through io_log.
void ZRA_logCpuCorrections(const ZRA_CpuFigures& i_figures, ZRA_CpuCollectionLog& io_log);

// One CPU collection: updates the three monitors, corrects the figures and
// folds them into io_collector's sample, its lines through io_log. False
// when the CPU reading failed.
bool ZRA_collectCpuTelemetry(ZRA_TelemetryCollectorBase& io_collector, ZRA_CPU_Monitor& io_cpu,
                             ZRA_GC_CPU_Monitor& io_gc, ZRA_UserThreads_CPU_Monitor& io_user, bool i_gc_active,
                             ZRA_CpuCollectionLog& io_log);

#endif
