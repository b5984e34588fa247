// A diagnostic timer task that every 2 seconds logs the average time measured
// at each named measuring point since the start.
#ifndef ZRA_LATENCY_REPORTER_H
#define ZRA_LATENCY_REPORTER_H

#include <ace/Thread_Mutex.h>

#include <chrono>
#include <list>
#include <map>
#include <string>

#include "ZRA_TimerTask.h"

namespace zra {
namespace utils {

// Threads: the owner starts it with `activate()`; the report runs on its own
// thread ("ZRA_LatencyRep") under `lock`, which `add` takes too.
class LatencyReporter : public ZRA_TimerTask {
 public:
  static constexpr ACE_UINT32 REPORT_PERIOD_MS = 2000;

  static LatencyReporter& get();

  LatencyReporter() = default;
  ~LatencyReporter() override;

  // Records one sample of a point. Any thread.
  void add(const std::string& point, std::chrono::microseconds sample);

  bool doPreStart() override;

 private:
  static void report(ZRA_TimerTask*);

  ACE_Thread_Mutex lock;
  std::map<std::string, std::list<std::chrono::microseconds>> m_probes;
};

}  // namespace utils
}  // namespace zra

#endif
