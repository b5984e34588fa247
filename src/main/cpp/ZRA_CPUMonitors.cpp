/*
 * Measures CPU time per collection interval for the whole process and host, for the JVM's
 * garbage-collection threads and for the Java threads under profiling, and turns these readings
 * into mutually consistent telemetry. Each monitor keeps its previous cumulative reading and
 * exposes the difference from the last update; for the process monitor, init sets the baseline
 * that the first update is measured against. ZRA_collectCpuTelemetry drives one cycle: it updates
 * the three monitors, gathers their deltas into ZRA_CpuReadings, and has ZRA_correctCpuFigures
 * clip them against one another. It then logs each correction through its own rate limiter and
 * adds the figures to the collector. The GC monitor reads thread times from the OS when init found
 * GC-named threads, and from the JVM management table otherwise.
 */
#include "ZRA_CPUMonitors.h"

#include <algorithm>

#include "ZRA_Logger.h"
#include "ZRA_Utils.h"
#include "ZRA_jniAPI.h"

namespace {

typedef ZRA_TelemetryData TD;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Name prefix that picks out garbage-collection threads, both in the OS thread list and among the
// JVM's internal thread names.
const char GC_THREAD_PATTERN[] = "GC ";
// More internal threads than any JVM runs: a larger count is a misread, and
// arrays for it would only waste the heap.
constexpr jlong MAX_INTERNAL_THREADS = 100000;
// The management path runs every tick: each of its failures is logged at
// most every two minutes.
ZRA_LogRate g_jmmCountThrew("rate_limit_gc_cpu_jmm_count_threw");
// One limiter per failure kind, so one frequent failure does not silence the others.
ZRA_LogRate g_jmmBadCount("rate_limit_gc_cpu_jmm_bad_count");
ZRA_LogRate g_jmmNoArrays("rate_limit_gc_cpu_jmm_no_arrays");
ZRA_LogRate g_jmmTimesThrew("rate_limit_gc_cpu_jmm_times_threw");

}  // namespace

// ---- process and host ----

ZRA_CPU_Monitor::stat ZRA_CPU_Monitor::stat::operator-(const stat& i_other) const {
  stat diff;
  diff.wall_clock = wall_clock - i_other.wall_clock;
  diff.process_cpu_time = process_cpu_time - i_other.process_cpu_time;
  diff.host_cpu_time = host_cpu_time - i_other.host_cpu_time;
  return diff;
}

// cpu_core_limit_prc stays 0 unless init runs inside a container.
ZRA_CPU_Monitor::ZRA_CPU_Monitor(Reader i_reader) : m_read(i_reader), cpu_core_limit_prc(0) {}

bool ZRA_CPU_Monitor::init() {
  if (ZRA_OS::b_isContainer) cpu_core_limit_prc = ZRA_OS::cpu_core_limit_prc;
  // Fills the baseline; the reader's result is whether that succeeded.
  return m_read(m_prev.wall_clock, m_prev.process_cpu_time, m_prev.host_cpu_time);
}

bool ZRA_CPU_Monitor::update() {
  // now starts as a copy of the baseline, so any field the reader does not write keeps its last
  // value.
  stat now = m_prev;
  if (!m_read(now.wall_clock, now.process_cpu_time, now.host_cpu_time)) return false;
  // A wall clock that did not advance or a host time that went back rejects the sample. Baseline
  // and last delta then stay as they were, so the _from_last getters still report the previous
  // interval.
  if (now.wall_clock <= m_prev.wall_clock || now.host_cpu_time < m_prev.host_cpu_time) return false;
  m_delta = now - m_prev;
  m_prev = now;
  return true;
}

milliseconds ZRA_CPU_Monitor::wall_clock_from_last() const { return duration_cast<milliseconds>(m_delta.wall_clock); }

milliseconds ZRA_CPU_Monitor::process_cpu_time_from_last() const {
  return duration_cast<milliseconds>(m_delta.process_cpu_time);
}

milliseconds ZRA_CPU_Monitor::host_cpu_time_from_last() const {
  return duration_cast<milliseconds>(m_delta.host_cpu_time);
}

// ---- garbage-collection threads ----

ZRA_GC_CPU_Monitor::ZRA_GC_CPU_Monitor(JNIEnv* i_jni_env)
    : m_os_threads_available(false),
      m_prev_cpu_time(0),
      m_delta_cpu_time(0),
      jni_env(i_jni_env),
      jvm_thread_count(0),
      names(nullptr),
      times(nullptr) {}

ZRA_GC_CPU_Monitor::~ZRA_GC_CPU_Monitor() { releaseArrays(); }

bool ZRA_GC_CPU_Monitor::init() {
  // The choice is made once here; update never switches between the OS and JVM paths.
  m_os_threads_available = !ZRA_OS::system_threads_by_pattern(GC_THREAD_PATTERN).empty();
  if (!m_os_threads_available) ZRA_LOG_INFO("No thread info found on OS level , switching to jvmm");
  return true;
}

bool ZRA_GC_CPU_Monitor::update() {
  milliseconds cpu(0);
  if (m_os_threads_available) {
    ACE_INT32 count = ZRA_OS::thr_count();
    // The GC thread list is re-read only when the process thread count changes; otherwise the
    // cached ids are summed. On the JVM path the same field holds the array length instead, since
    // init fixes which path runs.
    if (count != jvm_thread_count) {
      gc_thread_ids = ZRA_OS::system_threads_by_pattern(GC_THREAD_PATTERN);
      jvm_thread_count = count;
    }
    for (pid_t tid : gc_thread_ids) cpu += ZRA_OS::get_thr_cpu_time(tid);
  } else if (JVM_GetManagement_t getManagement = ZRA_AgentGlobal::VMGlobals.jvm_get_management) {
    // Only JDK 8 and 11 lay the table out as declared; later JDKs answer
    // another interface version.
    if (ZRA_AgentGlobal::jvm_version() == JVM_VERSION_8) {
      cpu = getGCThreadsCPUTime(static_cast<VMManagement_8*>(getManagement(JMM_VERSION_8)));
    } else if (ZRA_AgentGlobal::jvm_version() == JVM_VERSION_11) {
      cpu = getGCThreadsCPUTime(static_cast<VMManagement_11*>(getManagement(JMM_VERSION_11)));
    }
  }
  // cpu is cumulative. A rise gives a delta, while a drop or no change gives a zero delta and
  // becomes the new baseline. Example: previous 500 ms, now 480 ms gives delta 0, baseline 480 and
  // false; a next reading of 530 then gives 50. A path that produced nothing leaves cpu at 0,
  // which resets the baseline the same way.
  if (m_prev_cpu_time < cpu) {
    m_delta_cpu_time = cpu - m_prev_cpu_time;
    m_prev_cpu_time = cpu;
    return true;
  }
  m_delta_cpu_time = milliseconds(0);
  m_prev_cpu_time = cpu;
  return false;
}

milliseconds ZRA_GC_CPU_Monitor::getGCThreadsCPUTime(VMManagement_8* i_management) {
  return internalThreadsCpuTime(i_management);
}

milliseconds ZRA_GC_CPU_Monitor::getGCThreadsCPUTime(VMManagement_11* i_management) {
  return internalThreadsCpuTime(i_management);
}

template <class Management>
milliseconds ZRA_GC_CPU_Monitor::internalThreadsCpuTime(Management* i_management) {
  // Every failure below returns 0 ms, which update treats as a drop.
  if (i_management == nullptr || jni_env == nullptr) return milliseconds(0);
  // seen is handed to each limiter's due and printed through ZRA_LogRate::times.
  jlong count = i_management->GetLongAttribute(jni_env, nullptr, JVM_INTERNAL_THREAD_COUNT);
  ACE_UINT64 seen = 0;
  if (ZRA_jniAPI::exceptionCleared(jni_env)) {
    if (g_jmmCountThrew.due(seen)) {
      ZRA_LOG_ERROR("GC CPU time is 0 : the JVM's internal thread count threw " << ZRA_LogRate::times(seen));
    }
    return milliseconds(0);
  }
  // The upper bound also keeps the cast to jint below lossless.
  if (count <= 0 || count > MAX_INTERNAL_THREADS) {
    if (g_jmmBadCount.due(seen)) {
      ZRA_LOG_ERROR("GC CPU time is 0 : the JVM reports " << static_cast<ACE_INT64>(count) << " internal threads "
                                                          << ZRA_LogRate::times(seen));
    }
    return milliseconds(0);
  }
  // Arrays are rebuilt only when the internal thread count changes; jvm_thread_count holds the
  // length of the current arrays.
  if (count != jvm_thread_count && !makeArrays(static_cast<jint>(count))) {
    if (g_jmmNoArrays.due(seen)) {
      ZRA_LOG_ERROR("GC CPU time is 0 : no name and time arrays for "
                    << static_cast<ACE_INT64>(count) << " internal threads " << ZRA_LogRate::times(seen));
    }
    return milliseconds(0);
  }
  jint filled = i_management->GetInternalThreadTimes(jni_env, names, times);
  if (ZRA_jniAPI::exceptionCleared(jni_env)) {
    if (g_jmmTimesThrew.due(seen)) {
      ZRA_LOG_ERROR("GC CPU time is 0 : the JVM's internal thread times threw " << ZRA_LogRate::times(seen));
    }
    return milliseconds(0);
  }
  // A count of zero or less means the JVM filled no entries.
  if (filled <= 0) return milliseconds(0);
  return duration_cast<milliseconds>(ZRA_jniAPI::getInternalThreadCPUTime(jni_env, names, times, GC_THREAD_PATTERN));
}

bool ZRA_GC_CPU_Monitor::makeArrays(jint i_count) {
  // Releasing first means that any failure below leaves no arrays and jvm_thread_count at 0, so
  // the next update tries again.
  releaseArrays();
  // Local references are deleted here: the collector thread never returns to
  // Java to have them freed.
  ZRA_LocalRef stringClass(jni_env, jni_env->FindClass("java/lang/String"));
  if (ZRA_jniAPI::exceptionCleared(jni_env) || stringClass.get() == nullptr) return false;
  ZRA_LocalRef empty(jni_env, jni_env->NewStringUTF(""));
  if (ZRA_jniAPI::exceptionCleared(jni_env) || empty.get() == nullptr) return false;
  // Every name slot starts as an empty string.
  ZRA_LocalRef newNames(jni_env, jni_env->NewObjectArray(i_count, stringClass.as<jclass>(), empty.get()));
  if (ZRA_jniAPI::exceptionCleared(jni_env) || newNames.get() == nullptr) return false;
  ZRA_LocalRef newTimes(jni_env, jni_env->NewLongArray(i_count));
  if (ZRA_jniAPI::exceptionCleared(jni_env) || newTimes.get() == nullptr) return false;
  // Global references keep the arrays alive across updates; if either reference fails, both are
  // freed.
  names = static_cast<jobjectArray>(jni_env->NewGlobalRef(newNames.get()));
  times = static_cast<jlongArray>(jni_env->NewGlobalRef(newTimes.get()));
  if (names == nullptr || times == nullptr) {
    releaseArrays();
    return false;
  }
  jvm_thread_count = i_count;
  return true;
}

void ZRA_GC_CPU_Monitor::releaseArrays() {
  // Without a JNI env the references cannot be freed, but the fields are reset regardless.
  if (jni_env != nullptr) {
    if (names != nullptr) jni_env->DeleteGlobalRef(names);
    if (times != nullptr) jni_env->DeleteGlobalRef(times);
  }
  names = nullptr;
  times = nullptr;
  jvm_thread_count = 0;
}

// ---- Java threads under profiling ----

ZRA_UserThreads_CPU_Monitor::ZRA_UserThreads_CPU_Monitor() : m_delta_cpu_time(0) {}

void ZRA_UserThreads_CPU_Monitor::add(jlong i_java_id, pid_t i_kernel_id) {
  // The thread's CPU time at registration is its baseline, so only time used after add is counted.
  m_under_profiling_threads.emplace(i_java_id, std::make_pair(i_kernel_id, ZRA_OS::get_thr_cpu_time(i_kernel_id)));
}

void ZRA_UserThreads_CPU_Monitor::remove(jlong i_java_id) { m_under_profiling_threads.erase(i_java_id); }

// Sums old and new readings over the threads registered right now. A thread removed since the last
// update drops out of both sums, and one added since then contributes only its growth since add. A
// total that fell counts as 0, and the method always returns true.
bool ZRA_UserThreads_CPU_Monitor::update() {
  milliseconds previous(0);
  milliseconds current(0);
  for (auto& entry : m_under_profiling_threads) {
    previous += entry.second.second;
    entry.second.second = ZRA_OS::get_thr_cpu_time(entry.second.first);
    current += entry.second.second;
  }
  m_delta_cpu_time = previous < current ? current - previous : milliseconds(0);
  return true;
}

// ---- one collection ----

ZRA_CpuFigures ZRA_correctCpuFigures(const ZRA_CpuReadings& i_readings) {
  // Clips readings into a consistent order: host at least process, wall at least host, GC at most
  // process and wall, and user at most what process leaves after GC and at most wall. Example:
  // process 800, host 700, wall 750, GC 900, user 100 ms give host 800 and wall 800 (raised from
  // 750). GC becomes 800, the budget is 0 and user is 0.
  ZRA_CpuFigures out;
  ACE_UINT64 process = i_readings.process_ms;
  ACE_UINT64 host = std::max(i_readings.host_ms, process);
  ACE_UINT64 wall = i_readings.wall_ms;
  if (wall < host) {
    out.wall_raised = true;
    out.wall_before = wall;
    wall = host;
  }

  float gc = 0;
  float gcWall = 0;
  ACE_INT64 budget = static_cast<ACE_INT64>(process);
  if (i_readings.gc_updated) {
    gc = static_cast<float>(std::min(i_readings.gc_ms, process));
    gcWall = static_cast<float>(wall);
    if (gc > gcWall) {
      out.gc_cut = true;
      out.gc_before = gc;
      out.gc_wall = gcWall;
      gc = gcWall;
    }
    // When GC was not updated, budget stays equal to process.
    budget = static_cast<ACE_INT64>(static_cast<double>(process) - gc);
  }

  ACE_INT64 user = 0;
  ACE_UINT64 userWall = 0;
  if (i_readings.user_updated) {
    user = std::min(static_cast<ACE_INT64>(i_readings.user_ms), budget);
    // gcWall and userWall stay 0 when their monitor did not update, apart from the collection time
    // added below.
    userWall = wall;
    if (static_cast<ACE_INT64>(wall) < user) {
      out.user_cut = true;
      out.user_before = user;
      out.user_wall = wall;
      user = static_cast<ACE_INT64>(wall);
    }
  }

  // The collection's own time belongs to the interval. A failed read of the
  // clock gives 0: subtracting it would add the whole time since start-up.
  nanoseconds start = i_readings.collection_start;
  nanoseconds end = i_readings.collection_end;
  if (start.count() > 0 && end > start) {
    ACE_UINT64 elapsed = static_cast<ACE_UINT64>(duration_cast<milliseconds>(end - start).count());
    // A collection shorter than one millisecond adds nothing.
    if (elapsed >= 1) {
      wall += elapsed;
      gcWall += static_cast<float>(elapsed);
      userWall += elapsed;
    }
  }

  out.cpu = {process, host, i_readings.core_limit_prc, wall};
  out.gc = {gc, gcWall};
  out.user = {static_cast<ACE_UINT64>(user), userWall};
  return out;
}

void ZRA_logCpuCorrections(const ZRA_CpuFigures& i_figures, ZRA_CpuCollectionLog& io_log) {
  ACE_UINT64 seen = 0;
  // Each correction kind has its own limiter in io_log; seen can be reused because every due call
  // is given it afresh.
  if (i_figures.wall_raised && io_log.wall.due(seen)) {
    ZRA_LOG_ERROR("WARNING : cpu_metric.wall_clock_ms < cpu_metric.cpu_time_host_ms "
                  << i_figures.wall_before << "<" << i_figures.cpu.cpu_time_host_ms << " , going to correct "
                  << ZRA_LogRate::times(seen));
  }
  if (i_figures.gc_cut && io_log.gc.due(seen)) {
    ZRA_LOG_ERROR("WARNING : gc_cpu_metric.cpu_time_ms > gc_cpu_metric.wall_clock_ms "
                  << i_figures.gc_wall << "<" << i_figures.gc_before << ", going to correct "
                  << ZRA_LogRate::times(seen));
  }
  if (i_figures.user_cut && io_log.user.due(seen)) {
    ZRA_LOG_ERROR("WARNING : user_threads_cpu_metric.cpu_time_ms > user_threads_cpu_metric.wall_clock_ms "
                  << i_figures.user_before << ">" << i_figures.user_wall << ", going to correct "
                  << ZRA_LogRate::times(seen));
  }
}

bool ZRA_collectCpuTelemetry(ZRA_TelemetryCollectorBase& io_collector, ZRA_CPU_Monitor& io_cpu,
                             ZRA_GC_CPU_Monitor& io_gc, ZRA_UserThreads_CPU_Monitor& io_user, bool i_gc_active,
                             ZRA_CpuCollectionLog& io_log) {
  ZRA_CpuReadings readings;
  // The start stamp comes before any read, so the time spent reading is added to the interval.
  readings.collection_start = ZRA_OS::wall_clock();
  // A failed CPU update adds nothing to the collector, not even the GC or exception zeros.
  if (!io_cpu.update()) {
    ACE_UINT64 seen = 0;
    if (io_log.failed.due(seen)) {
      ZRA_LOG_ERROR("Failed to write CPU data skiping the cpu telemetry cycle " << ZRA_LogRate::times(seen));
    }
    return false;
  }
  readings.process_ms = static_cast<ACE_UINT64>(io_cpu.process_cpu_time_from_last().count());
  readings.host_ms = static_cast<ACE_UINT64>(io_cpu.host_cpu_time_from_last().count());
  readings.wall_ms = static_cast<ACE_UINT64>(io_cpu.wall_clock_from_last().count());
  readings.core_limit_prc = io_cpu.cpu_core_limit();
  readings.gc_updated = io_gc.update();
  readings.gc_ms = static_cast<ACE_UINT64>(io_gc.gc_cpu_time_from_last().count());
  readings.user_updated = io_user.update();
  readings.user_ms = static_cast<ACE_UINT64>(io_user.user_threads_cpu_time_from_last().count());

  // A zero GC metric is added only when i_gc_active is false; the exception metric is always added
  // as zeros.
  if (!i_gc_active) io_collector.add(TD::GC_METRIC{0, 0, 0.0f});
  io_collector.add(TD::EXCEPTION_METRIC{0, 0});

  // Taken after the GC and user updates and the two adds, so their cost counts as collection time.
  readings.collection_end = ZRA_OS::wall_clock();
  ZRA_CpuFigures figures = ZRA_correctCpuFigures(readings);
  ZRA_logCpuCorrections(figures, io_log);
  io_collector.add(figures.cpu);
  io_collector.add(figures.gc);
  io_collector.add(figures.user);
  return true;
}
