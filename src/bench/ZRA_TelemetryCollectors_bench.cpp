// What the telemetry collectors cost in an idle JVM created in this process:
// the CPU time of their four threads over 20 s, as a share of one core (the
// same share per minute), and the time of one fast tick (CPU, GC and
// user-thread readings folded into a sample) on the calling thread.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZRA_AgentGlobal.h"
#include "ZRA_CPUMonitors.h"
#include "ZRA_OS.h"
#include "ZRA_TelemetryCollectors.h"

namespace {

typedef jint(JNICALL* CreateJavaVM)(JavaVM**, void**, void*);

// The process's JVM, made on first use with the agent's start-up run in it
// and the JVM-ready gate open; null when it cannot be made.
JNIEnv* benchJvm() {
  static JNIEnv* env = []() -> JNIEnv* {
    void* library = dlopen(ZRA_BENCH_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) return nullptr;
    auto create = reinterpret_cast<CreateJavaVM>(dlsym(library, "JNI_CreateJavaVM"));
    if (create == nullptr) return nullptr;
    JavaVMOption options[] = {{const_cast<char*>("-XX:+PerfDisableSharedMem"), nullptr},
                              {const_cast<char*>("-Xmx256m"), nullptr}};
    JavaVMInitArgs args;
    args.version = JNI_VERSION_10;
    args.nOptions = 2;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    JNIEnv* made = nullptr;
    if (create(&vm, reinterpret_cast<void**>(&made), &args) != JNI_OK) return nullptr;
    if (!ZRA_AgentGlobal::data()->init(vm, "")) return nullptr;
    jthread self = nullptr;
    ZRA_AgentGlobal::jvmti()->GetCurrentThread(&self);
    ZRA_AgentGlobal::loadVMStructs(ZRA_AgentGlobal::jvmti(), made, self);
    made->DeleteLocalRef(self);
    ZRA_OS::init();
    ZRA_AgentGlobal::data()->notify_jvm_is_ready();
    return made;
  }();
  return env;
}

// Kernel ids of the threads of this process that carry the name.
std::vector<pid_t> threadsNamed(const std::string& name) {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  closedir(dir);
  return found;
}

// CPU time of the named threads from the scheduler's own count (the first
// figure of schedstat, nanoseconds): utime and stime are sampled per clock
// tick, too coarse for threads that run a fraction of a millisecond at a time.
std::chrono::nanoseconds cpuOfThread(pid_t tid) {
  std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  long long ns = 0;
  schedstat >> ns;
  return std::chrono::nanoseconds(ns);
}

std::chrono::nanoseconds cpuOf(const std::string& name) {
  std::chrono::nanoseconds total(0);
  for (pid_t tid : threadsNamed(name)) total += cpuOfThread(tid);
  return total;
}

class FastProbe : public ZRA_FastTelemetryCollectorImpl {
 public:
  ACE_UINT64 cycles() const { return m_collection_cycle; }
  // The monitors as the collector's own thread makes them, here on the caller's.
  void makeMonitors(JNIEnv* env) {
    m_cpu_monitor.reset(new ZRA_CPU_Monitor());
    m_gc_cpu_monitor.reset(new ZRA_GC_CPU_Monitor(env));
    m_user_threads_cpu_monitor.reset(new ZRA_UserThreads_CPU_Monitor());
    m_cpu_monitor->init();
    m_gc_cpu_monitor->init();
    m_user_threads_cpu_monitor->init();
  }
  void dropMonitors() {
    m_cpu_monitor.reset();
    m_gc_cpu_monitor.reset();
    m_user_threads_cpu_monitor.reset();
  }
  void tick() { doHandle(ZRA_Message::Type()); }
};

const char* const THREADS[] = {"ZRA_FastTelemet", "ZRA_SlowTelemet", "ZRA_NonJVMTelem", "ZRA_SingleJVMTe"};
const int WINDOW_SECONDS = 20;

void BM_IdleJvmCollectorsCpuShare(benchmark::State& state) {
  if (benchJvm() == nullptr) {
    state.SkipWithError("no JVM");
    return;
  }
  for (auto _ : state) {
    auto fast = std::make_shared<FastProbe>();
    auto slow = std::make_shared<ZRA_SlowTelemetryCollectorImpl>();
    auto os = std::make_shared<ZRA_NonJVMTelemetryCollectorImpl>();
    auto single = std::make_shared<ZRA_SingleJVMTelemetryCollectorImpl>();
    fast->activate();
    slow->activate();
    os->activate();
    single->activate();
    // The first ticks set up their readers.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::chrono::nanoseconds before[4];
    for (int i = 0; i < 4; ++i) before[i] = cpuOf(THREADS[i]);
    ACE_UINT64 cyclesBefore = fast->cycles();
    std::this_thread::sleep_for(std::chrono::seconds(WINDOW_SECONDS));
    double total = 0;
    for (int i = 0; i < 4; ++i) {
      double share = static_cast<double>((cpuOf(THREADS[i]) - before[i]).count()) / (WINDOW_SECONDS * 1e9) * 100;
      state.counters[std::string(THREADS[i]) + "_pct"] = share;
      total += share;
    }
    ACE_UINT64 ticks = fast->cycles() - cyclesBefore;
    double fastCpuNs = state.counters["ZRA_FastTelemet_pct"] / 100 * WINDOW_SECONDS * 1e9;
    state.counters["all_four_pct_of_a_core"] = total;
    state.counters["fast_ticks"] = static_cast<double>(ticks);
    state.counters["fast_cpu_ns_per_tick"] = ticks > 0 ? fastCpuNs / static_cast<double>(ticks) : 0;
    fast->stop();
    slow->stop();
    os->stop();
    single->stop();
  }
}
BENCHMARK(BM_IdleJvmCollectorsCpuShare)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FastCollectorTick(benchmark::State& state) {
  JNIEnv* env = benchJvm();
  if (env == nullptr) {
    state.SkipWithError("no JVM");
    return;
  }
  FastProbe fast;
  fast.makeMonitors(env);
  for (auto _ : state) fast.tick();
  fast.dropMonitors();
}
BENCHMARK(BM_FastCollectorTick)->Unit(benchmark::kNanosecond);

// One fast tick as the collector's thread sees it, 50 ms after the last:
// the thread's own CPU time across the tick alone, without the wake-up.
void BM_FastCollectorTickEvery50ms(benchmark::State& state) {
  JNIEnv* env = benchJvm();
  if (env == nullptr) {
    state.SkipWithError("no JVM");
    return;
  }
  FastProbe fast;
  fast.makeMonitors(env);
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
    fast.tick();
  }
  fast.dropMonitors();
}
BENCHMARK(BM_FastCollectorTickEvery50ms)->Iterations(100)->Unit(benchmark::kMicrosecond);

// What waking a thread 20 times a second costs here, with no work at all:
// the floor under each collector's share.
void BM_BareWakeupsEvery50ms(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<pid_t> tid(0);
    std::thread sleeper([&tid] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    while (tid == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::chrono::nanoseconds before = cpuOfThread(tid);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::chrono::nanoseconds after = cpuOfThread(tid);
    sleeper.join();
    state.counters["pct_of_a_core"] = static_cast<double>((after - before).count()) / 4e9 * 100;
  }
}
BENCHMARK(BM_BareWakeupsEvery50ms)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
