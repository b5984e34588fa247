// Cost of the operating-system probes that the collectors run every 50 ms.
//
// BM_FastTick is what one fast-collector tick asks of the system: the wall
// clock around the collection, the CPU reading ("/proc/stat" and the process
// and monotonic clocks), the task listing and one status record per GC
// thread (argument: the number of GC threads). BM_NonJvmTick is the non-JVM
// collector's tick while the descriptor count stays the same; the socket
// classification it adds when the count changes is BM_SocketClassification.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZRA_OS.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Parked threads named like HotSpot's GC workers.
class GcThreads {
 public:
  explicit GcThreads(int count) {
    for (int i = 0; i < count; ++i) {
      m_threads.emplace_back([this, i] {
        std::string name = "GC Thread#" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_ready;
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return m_release; });
      });
    }
    std::unique_lock<std::mutex> lock(m_lock);
    m_cond.wait(lock, [this, count] { return m_ready == count; });
  }
  ~GcThreads() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_release = true;
    }
    m_cond.notify_all();
    for (auto& thread : m_threads) thread.join();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  int m_ready = 0;
  bool m_release = false;
  std::vector<std::thread> m_threads;
};

void initOnce() {
  static bool done = [] {
    ZRA_OS::init();
    return true;
  }();
  (void)done;
}

void BM_ProcStatRead(benchmark::State& state) {
  initOnce();
  for (auto _ : state) {
    nanoseconds wall, process, host;
    benchmark::DoNotOptimize(ZRA_OS::cpu_times(wall, process, host));
  }
}
BENCHMARK(BM_ProcStatRead);

void BM_TaskListing(benchmark::State& state) {
  initOnce();
  GcThreads gc(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ZRA_OS::thr_count());
}
BENCHMARK(BM_TaskListing)->Arg(8)->Arg(64);

void BM_ThreadStatRead(benchmark::State& state) {
  initOnce();
  pid_t self = ZRA_OS::gettid();
  for (auto _ : state) benchmark::DoNotOptimize(ZRA_OS::get_thr_cpu_time(self));
}
BENCHMARK(BM_ThreadStatRead);

// The parse alone: the rest of a record read is the kernel's.
void BM_ThreadStatParse(benchmark::State& state) {
  const char record[] =
      "12345 (GC Thread#0) S 1 12340 12340 0 -1 4194560 123456 0 12 0 1500 300 700 900 20 0 45 0 987654 "
      "5368709120 51234 18446744073709551615 94440884981760 94440885001641 140732313518816 0 0 0 16902 0 0 0 17 4 "
      "0 0 0 0 0\n";
  for (auto _ : state) {
    ACE_UINT64 ticks = 0;
    benchmark::DoNotOptimize(zra::os::parseThreadStatTicks(record, ticks));
    benchmark::DoNotOptimize(ticks);
  }
}
BENCHMARK(BM_ThreadStatParse);

void BM_FastTick(benchmark::State& state) {
  initOnce();
  GcThreads gc(static_cast<int>(state.range(0)));
  std::vector<pid_t> gcThreads = ZRA_OS::system_threads_by_pattern("GC ");
  if (gcThreads.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("GC threads not found");
  for (auto _ : state) {
    nanoseconds start = ZRA_OS::wall_clock();
    nanoseconds wall, process, host;
    benchmark::DoNotOptimize(ZRA_OS::cpu_times(wall, process, host));
    benchmark::DoNotOptimize(ZRA_OS::thr_count());
    milliseconds gcCpu(0);
    for (pid_t id : gcThreads) gcCpu += ZRA_OS::get_thr_cpu_time(id);
    benchmark::DoNotOptimize(gcCpu);
    benchmark::DoNotOptimize(ZRA_OS::wall_clock() - start);
  }
}
BENCHMARK(BM_FastTick)->Arg(1)->Arg(4)->Arg(8)->Arg(16);

// The GC thread listing, repeated only when the thread count changed.
void BM_GcThreadListing(benchmark::State& state) {
  initOnce();
  GcThreads gc(8);
  for (auto _ : state) benchmark::DoNotOptimize(ZRA_OS::system_threads_by_pattern("GC "));
}
BENCHMARK(BM_GcThreadListing);

void BM_NonJvmTick(benchmark::State& state) {
  initOnce();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZRA_OS::getOpenFDCount());
    ACE_UINT64 used = 0, free = 0, swap = 0, rss = 0;
    ZRA_OS::getHostRam(used, free, swap);
    ZRA_OS::getProcessRam("/proc/self/stat", rss);
    benchmark::DoNotOptimize(used + free + swap + rss);
  }
}
BENCHMARK(BM_NonJvmTick);

// Argument: sockets open besides the process's other descriptors.
void BM_SocketClassification(benchmark::State& state) {
  initOnce();
  std::vector<int> sockets;
  for (int i = 0; i < state.range(0); ++i) sockets.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  for (auto _ : state) {
    ACE_INT32 total, listening, incoming, outgoing;
    benchmark::DoNotOptimize(ZRA_OS::getOpenSocketCount(total, listening, incoming, outgoing));
  }
  for (int fd : sockets) close(fd);
}
BENCHMARK(BM_SocketClassification)->Arg(8)->Arg(64);

}  // namespace
