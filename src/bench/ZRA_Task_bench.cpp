// Message-queue task figures: the time from a producer's post to the start of
// doHandle on a blocking-queue task (one message in flight), and how many
// posts per second one producer can make before the queue refuses one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ZRA_MQTask.h"

namespace {

typedef std::chrono::steady_clock Clock;

const ACE_UINT8 CODE_PING = 1;

// Records the latency of each message from the time the producer put into it.
class Echo : public ZRA_BlockingMQTask {
 public:
  ~Echo() override { stop(); }
  bool doHandle(ZRA_Message::Type message) override {
    Clock::time_point sent = message->getPayload<Clock::time_point>();
    latenciesNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent).count());
    handled.store(handled.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    return true;
  }
  std::vector<long long> latenciesNs;  // task's thread; read after stop
  std::atomic<long long> handled{0};
};

class Sink : public ZRA_BlockingMQTask {
 public:
  ~Sink() override { stop(); }
  bool doHandle(ZRA_Message::Type) override {
    handled.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<long long> handled{0};
};

double percentileUs(std::vector<long long> samples, double fraction) {
  if (samples.empty()) return 0;
  size_t index = std::min(samples.size() - 1, static_cast<size_t>(fraction * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(index), samples.end());
  return static_cast<double>(samples[index]) / 1000.0;
}

void BM_BlockingMQ_PostToHandleLatency(benchmark::State& state) {
  Echo task;
  task.latenciesNs.reserve(1 << 20);
  task.activate();
  long long posted = 0;
  for (auto _ : state) {
    ZRA_Message::Type message = ZRA_Message::build(CODE_PING);
    message->setPayload(Clock::now());
    if (!task.handle(message)) state.SkipWithError("post refused");
    ++posted;
    while (task.handled.load(std::memory_order_acquire) != posted) std::this_thread::yield();
  }
  task.stop();
  state.counters["median_us"] = percentileUs(task.latenciesNs, 0.50);
  state.counters["p99_us"] = percentileUs(task.latenciesNs, 0.99);
}
BENCHMARK(BM_BlockingMQ_PostToHandleLatency)->UseRealTime()->Iterations(100000);

// One producer posting at a fixed rate (posts per second; 0: back to back)
// for half a second: the refusals show whether the task keeps up.
void BM_BlockingMQ_PostRate(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto window = std::chrono::milliseconds(500);
  long long accepted = 0, refused = 0;
  double seconds = 0;
  for (auto _ : state) {
    Sink task;
    task.activate();
    Clock::time_point start = Clock::now();
    Clock::time_point end = start + window;
    for (long long i = 0;; ++i) {
      Clock::time_point now = Clock::now();
      if (now >= end) break;
      if (rate > 0) {
        Clock::time_point due = start + std::chrono::nanoseconds(static_cast<long long>(1e9 * i / rate));
        while (Clock::now() < due) {
        }
      }
      ZRA_Message::Type message = ZRA_Message::build(CODE_PING);
      if (task.handle(message)) {
        ++accepted;
      } else {
        ++refused;
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["accepted_per_s"] = static_cast<double>(accepted) / seconds;
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_BlockingMQ_PostRate)
    ->UseRealTime()
    ->Iterations(3)
    ->Arg(100000)
    ->Arg(150000)
    ->Arg(250000)
    ->Arg(500000)
    ->Arg(1000000)
    ->Arg(2000000)
    ->Arg(0);

}  // namespace
