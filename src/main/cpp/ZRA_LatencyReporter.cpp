/*
 * Collects latency samples under named points in a process-wide singleton. A timer task logs a
 * table of each point's average in milliseconds every REPORT_PERIOD_MS. add and report hold the
 * same mutex, so a report never reads a half-appended list.
 */
#include "ZRA_LatencyReporter.h"

#include <pthread.h>

#include <ace/Guard_T.h>

#include <sstream>

#include "ZRA_Logger.h"
#include "ZRA_TablePrinter.h"

namespace zra {
namespace utils {

LatencyReporter& LatencyReporter::get() {
  static LatencyReporter reporter;
  return reporter;
}

// The timer must not fire into the map and lock destroyed before the base.
LatencyReporter::~LatencyReporter() { stop(); }

void LatencyReporter::add(const std::string& point, std::chrono::microseconds sample) {
  ACE_GUARD(ACE_Thread_Mutex, guard, lock);
  m_probes[point].push_back(sample);
}

bool LatencyReporter::doPreStart() {
  pthread_setname_np(pthread_self(), "ZRA_LatencyRep");
  setInterval(REPORT_PERIOD_MS);
  register_to_handler(&LatencyReporter::report);
  return true;
}

void LatencyReporter::report(ZRA_TimerTask*) {
  LatencyReporter& reporter = get();
  ACE_GUARD(ACE_Thread_Mutex, guard, reporter.lock);
  VariadicTable<std::string, double> table({"point", "average time"}, "LatencyReport", 30, 1);
  for (const auto& probe : reporter.m_probes) {
    std::chrono::microseconds total(0);
    for (const std::chrono::microseconds& sample : probe.second) total += sample;
    // Whole milliseconds are taken before averaging: samples of 1500 and 2700 microseconds sum to
    // 4200, become 4, and average 2.0. Every point holds at least one sample, since add creates it
    // with one.
    double averageMs = static_cast<double>(total.count() / 1000) / static_cast<double>(probe.second.size());
    table.addRow(probe.first, averageMs);
  }
  std::ostringstream out;
  table.print(out);
  ZRA_LOG_INFO("\n" << out.str());
}

}  // namespace utils
}  // namespace zra
