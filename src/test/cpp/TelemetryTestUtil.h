// Helpers of the telemetry tests: a stand-in for the session-control task, and
// the check that a collector stops in time.
#ifndef ZRA_TELEMETRY_TEST_UTIL_H
#define ZRA_TELEMETRY_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "TaskTestUtil.h"
#include "ZRA_ProfileOperation.h"
#include "ZRA_TelemetryCollectors.h"
#include "ZRA_TelemetryData.h"

namespace zra_test {

typedef std::vector<ACE_INT64> Times;

// The session-control task as the collectors find it in the registry; keeps
// the bulks it is handed instead of reporting them.
class FakeControl : public ZRA_ProfileOperation {
 public:
  bool handle(ZRA_Message::Type message) override {
    std::lock_guard<std::mutex> guard(m_lock);
    codes.push_back(message->getMessageCode());
    bulks.push_back(message->getPayload<ZRA_TelemetryData::TelemetryDataList>());
    return accept;
  }

  std::vector<Times> bulkTimes() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Times> result;
    for (const auto& bulk : bulks) {
      Times times;
      for (const auto& pair : bulk) times.push_back(std::get<1>(pair).count());
      result.push_back(times);
    }
    return result;
  }

  size_t bulkCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return bulks.size();
  }

  std::mutex m_lock;
  std::vector<int> codes;
  std::vector<ZRA_TelemetryData::TelemetryDataList> bulks;
  bool accept = true;
};

// Starts a collector of type C, waits for its thread, named threadName, and
// stops it: the stop must return within a second, wherever the thread is
// (at the JVM-ready gate, in its loop).
template <class C>
void stopsWithinASecond(const char* threadName) {
  SCOPED_TRACE(threadName);
  C collector;
  ASSERT_EQ(collector.activate(), 0);
  ASSERT_TRUE(zra_test::waitFor([&] { return zra_test::threadNamed(threadName); }));
  zra_test::mustReturnWithin(std::chrono::milliseconds(1000), threadName, [&] { EXPECT_TRUE(collector.stop()); });
  EXPECT_TRUE(zra_test::waitFor([&] { return !zra_test::threadNamed(threadName); }, std::chrono::seconds(2)));
}

// The four collectors, one after the other.
inline void everyCollectorStopsWithinASecond() {
  stopsWithinASecond<ZRA_NonJVMTelemetryCollectorImpl>("ZRA_NonJVMTelem");
  stopsWithinASecond<ZRA_FastTelemetryCollectorImpl>("ZRA_FastTelemet");
  stopsWithinASecond<ZRA_SlowTelemetryCollectorImpl>("ZRA_SlowTelemet");
  stopsWithinASecond<ZRA_SingleJVMTelemetryCollectorImpl>("ZRA_SingleJVMTe");
}

}  // namespace zra_test

#endif
