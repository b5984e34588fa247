// Cost of a log statement on the calling thread: one below the logger's level
// (DEBUG, never written) and one that is queued for the file sink.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "ZRA_Logger.h"
#include "ZRA_LoggerSink.h"

namespace {

void useTempLogFolder() {
  static std::string folder;
  if (folder.empty()) {
    char templ[] = "/tmp/zra-bench-XXXXXX";
    folder = mkdtemp(templ);
    setenv("ZRA_LOG_FILE_PATH", folder.c_str(), 1);
    ZRA_Logger::setLogPath(folder);
    std::atexit([] { std::system(("rm -rf '" + folder + "'").c_str()); });
  }
}

size_t waiting() { return ZRA_Logger::instance(ZRA_Logger::LG_FILE)->sink()->msg_queue()->message_count(); }

void BM_SuppressedDebugStatement(benchmark::State& state) {
  useTempLogFolder();
  int value = 42;
  std::string text = "some text";
  for (auto _ : state) {
    ZRA_LOG_DEBUG("value " << value << " text " << text << " more " << 3.5);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SuppressedDebugStatement);

void BM_WrittenInfoStatement(benchmark::State& state) {
  useTempLogFolder();
  int value = 42;
  std::string text = "some text";
  int sinceDrain = 0;
  while (waiting() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  for (auto _ : state) {
    ZRA_LOG_INFO("value " << value << " text " << text << " more " << 3.5);
    // Stay below the throttle: let the sink thread catch up, untimed.
    if (++sinceDrain == 100) {
      state.PauseTiming();
      while (waiting() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      sinceDrain = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_WrittenInfoStatement);

}  // namespace
