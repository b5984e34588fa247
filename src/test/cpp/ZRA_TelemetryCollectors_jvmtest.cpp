// The four telemetry collectors in a real JVM (one entry per garbage
// collector): their threads, the GC figures posted to the fast collector, and
// their bulks leaving through the real session-control task and stream as
// telemetry reports; a run under thread churn; stopping in time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ControlRequests.h"
#include "HostFixtures.h"
#include "JvmHarness.h"
#include "SessionFixtures.h"
#include "TaskTestUtil.h"
#include "TelemetryTestUtil.h"
#include "ZRA_Agent.h"
#include "ZRA_PropsObserver.h"
#include "ZRA_TelemetryCollectors.h"
#include "ZRA_VMStructs.h"
#include "profile-data.pb.h"

using com::trelvo::ostrel::profiler::qor::v1::PData;
using zra_test::HostCall;
using zra_test::ProfilerServiceFixture;
typedef ZRA_TelemetryData TD;
typedef ZRA_FastTelemetryCollectorImpl Fast;

namespace {

// The four as the agent holds them.
struct Collectors {
  // The collectors are held in shared pointers, because the agent's collector members take them
  // that way in the close test.
  std::shared_ptr<Fast> fast = std::make_shared<Fast>();
  std::shared_ptr<ZRA_SlowTelemetryCollectorImpl> slow = std::make_shared<ZRA_SlowTelemetryCollectorImpl>();
  std::shared_ptr<ZRA_NonJVMTelemetryCollectorImpl> os = std::make_shared<ZRA_NonJVMTelemetryCollectorImpl>();
  std::shared_ptr<ZRA_SingleJVMTelemetryCollectorImpl> single = std::make_shared<ZRA_SingleJVMTelemetryCollectorImpl>();

  // The name of each task's thread as threadNamed finds it, paired with the task to stop.
  std::vector<std::pair<const char*, ZRA_Task*>> tasks() {
    return {{"ZRA_FastTelemet", fast.get()},
            {"ZRA_SlowTelemet", slow.get()},
            {"ZRA_NonJVMTelem", os.get()},
            {"ZRA_SingleJVMTe", single.get()}};
  }
  // Only the fast collector's refresh returns a result that is checked.
  void refresh() {
    EXPECT_TRUE(fast->refresh());
    slow->refresh();
    os->refresh();
    single->refresh();
  }
  // A failed ASSERT returns from this helper only, so the calling test goes on past it.
  void start() {
    ASSERT_EQ(fast->activate(), 0);
    ASSERT_EQ(slow->activate(), 0);
    ASSERT_EQ(os->activate(), 0);
    ASSERT_EQ(single->activate(), 0);
  }
  // Stops the tasks in turn: fast, slow, OS, single. Each stop must succeed and return within 1000
  // ms.
  void stopEachWithinASecond() {
    for (auto& task : tasks()) {
      zra_test::mustReturnWithin(std::chrono::milliseconds(1000), task.first,
                                 [&] { EXPECT_TRUE(task.second->stop()); });
    }
  }
};

// The process's properties file, with short periods and small bulks.
void useSettings(const std::string& dir, const std::string& lines) {
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before open reads it.
  std::ofstream(dir + "/native-agent-props") << "[native-agent-props]\n" << lines;
  ASSERT_EQ(ZRA_PropsObserver::instance()->open(dir.c_str(), "native-agent-props"), zra::utils::Constants::SUCCESS);
}

// The heap now, as the agent's GC-start callback reads it.
Fast::GCStartPayload heapNow() {
  VMCollectedHeap* heap = VMCollectedHeap::collected_heap();
  // Without a collected heap, every figure is 0.
  if (heap == nullptr) return Fast::GCStartPayload{0, 0, 0, 0};
  return Fast::GCStartPayload{heap->getUsedMemory(), heap->getTotalMemory(), heap->getOldRegionUsedMemory(),
                              heap->getOldRegionTotalMemory()};
}

// What the agent's GC callbacks post: the figures at the start, a real
// collection, the figures at its end with its pause.
void postCollection(Fast& fast, JNIEnv* env) {
  // Carries the heap figures taken before the collection starts.
  ZRA_Message::Type start = ZRA_Message::build(Fast::_GC_Start);
  start->setPayload(heapNow());
  EXPECT_TRUE(fast.handle(start));
  zra_test::Clock::time_point began = zra_test::Clock::now();
  zra_test::systemGc(env);
  // The pause is the wall time around the collection, in microseconds, and goes into the end
  // payload as an ACE_Time_Value of 0 s plus those microseconds.
  auto pause = std::chrono::duration_cast<std::chrono::microseconds>(zra_test::Clock::now() - began);
  Fast::GCStartPayload after = heapNow();
  ZRA_Message::Type end = ZRA_Message::build(Fast::_GC_End);
  end->setPayload(Fast::GCEndPayload{after.used_heap, after.total_heap,
                                     ACE_Time_Value(0, static_cast<suseconds_t>(pause.count())), true,
                                     after.old_region_used, after.old_region_total});
  EXPECT_TRUE(fast.handle(end));
}

// Each metric name maps to its reported values in delivery order, each value paired with its
// collect time.
typedef std::map<std::string, std::vector<std::pair<ACE_UINT64, float>>> Reported;  // name: (collect time, value)

// Every telemetry report delivered so far, checked one by one.
Reported decodeReports(const std::vector<HostCall>& delivered, ACE_INT64 since, ACE_INT64 until) {
  std::set<std::string> names;
  for (const ZRA_TelemetryDescriptor& d : TD::telemetry_dictionary) names.insert(d.name());
  Reported reported;
  for (const HostCall& call : delivered) {
    // Skips control responses and every other call the service received.
    if (call.call != "sendProfileData:TelemetryGenericDataBulk") continue;
    std::string plain;
    EXPECT_TRUE(zra_test::gunzip(call.bytes, plain));
    PData data;
    EXPECT_TRUE(data.ParseFromString(plain));
    EXPECT_TRUE(data.payload().has_telemetry_generic_data_bulk());
    const auto& bulk = data.payload().telemetry_generic_data_bulk();
    EXPECT_EQ(names.count(bulk.name()), 1u) << bulk.name();
    EXPECT_GT(bulk.metrics_values_size(), 0) << bulk.name();
    for (const auto& value : bulk.metrics_values()) {
      EXPECT_GE(value.collect_time(), bulk.bulk_start_timestamp()) << bulk.name();
      EXPECT_LE(value.collect_time(), bulk.bulk_end_timestamp()) << bulk.name();
      EXPECT_GE(static_cast<ACE_INT64>(value.collect_time()), since) << bulk.name();
      EXPECT_LE(static_cast<ACE_INT64>(value.collect_time()), until) << bulk.name();
      EXPECT_NE(value.value(), -1.0f) << bulk.name();
      reported[bulk.name()].emplace_back(value.collect_time(), value.value());
    }
  }
  return reported;
}

// Each used figure has a total of the same sample at least as large.
void expectUsedWithinTotal(const Reported& reported, const char* used, const char* total) {
  auto usedValues = reported.find(used);
  auto totalValues = reported.find(total);
  ASSERT_NE(usedValues, reported.end()) << used;
  ASSERT_NE(totalValues, reported.end()) << total;
  // Both figures need the same number of samples, taken pairwise at the same collect times, or the
  // comparison below pairs the wrong samples.
  ASSERT_EQ(usedValues->second.size(), totalValues->second.size()) << used;
  for (size_t i = 0; i < usedValues->second.size(); ++i) {
    EXPECT_EQ(usedValues->second[i].first, totalValues->second[i].first) << used;
    EXPECT_GT(usedValues->second[i].second, 0.0f) << used;
    EXPECT_LE(usedValues->second[i].second, totalValues->second[i].second) << used;
  }
}

// True only when the JVM options name a collector, as the per-collector entries set them.
bool explicitCollector() {
  const char* options = std::getenv("ZRA_TEST_JVM_OPTIONS");
  return options != nullptr && std::string(options).find("GC") != std::string::npos;
}

}  // namespace

TEST(CollectorsJvm, FourCollectorsReportThroughTheControlTaskAsTelemetryBulks) {
  if (!explicitCollector()) GTEST_SKIP() << "runs in the entries jvm.<gc>GC.Collectors";
  zra_test::LogDir log;
  JNIEnv* env = zra_test::env();
  ProfilerServiceFixture service(env);
  ZRA_APM_Stream* stream = zra_test::openStream(service, log.path() + "/");
  ASSERT_NE(stream, nullptr);
  ACE_INT64 since = zra_test::nowMs();
  // Opens a profiling session, which lets bulks leave through the stream. Its first delivery must
  // be the session-started response.
  const std::string request = zra_test::startRequest("s-tele", zra_test::Params{{"sessionGroupId", "g-1"}}, since);
  ASSERT_EQ(stream->gw_to_native(request.data(), request.size()), 1);
  ASSERT_TRUE(zra_test::waitFor([&] { return !service.deliveries().empty(); }, std::chrono::seconds(20)));
  ASSERT_EQ(service.deliveries()[0].call, "sendControlResponse:ProfilingSessionStarted");

  // Bulks of 5 samples and a 100 ms slow interval make bulks leave within the wait below.
  useSettings(log.path(), "telemetry.bulk_size=5\nslow.telemetry.sampling.interval.ms=100\n");
  Collectors collectors;
  // Refreshed after the properties file is open.
  collectors.refresh();
  collectors.start();
  for (auto& task : collectors.tasks()) {
    EXPECT_TRUE(zra_test::waitFor([&] { return zra_test::threadNamed(task.first); })) << task.first;
  }
  // Posted while the fast collector ticks, some ticks apart.
  for (int i = 0; i < 5; ++i) {
    // Five collections 120 ms apart, so they fall on different ticks of the fast collector.
    postCollection(*collectors.fast, env);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }

  // Every collector's metrics, the GC figures among them, have left.
  const char* expected[] = {"HEAP_USED_BYTES_BEFORE",
                            "HEAP_USED_BYTES_AFTER",
                            "GC_COUNT",
                            "GC_STOP_MS",
                            "USED_HEAP_BYTES",
                            "TOTAL_HEAP_BYTES",
                            "LIVE_OBJECTS_COUNT",
                            "FILE_DESCRIPTOR_COUNT",
                            "LOADED_CLASSES_COUNT",
                            "PROCESS_RAM_USED_BYTES",
                            "HOST_LOAD_AVG_1_MIN",
                            "USER_THREADS_CPU_WALL_CLOCK"};
  Reported reported;
  bool all = zra_test::waitFor(
      [&] {
        std::vector<HostCall> delivered = service.deliveries();
        // Decodes every delivery again on each poll, with 100 ms of slack on both sides of the
        // time window.
        reported = decodeReports(delivered, since - 100, zra_test::nowMs() + 100);
        for (const char* name : expected) {
          if (reported.count(name) == 0) return false;
        }
        // Each bulk holds one metric: a used figure's bulk may leave before
        // the bulk of its total.
        return reported["HEAP_USED_BYTES_BEFORE"].size() == reported["HEAP_TOTAL_BYTES_BEFORE"].size() &&
               reported["HEAP_USED_BYTES_AFTER"].size() == reported["HEAP_TOTAL_BYTES_AFTER"].size();
      },
      std::chrono::seconds(30));
  // Reports any expected metric that never arrived, before the assert stops the test.
  for (const char* name : expected) EXPECT_EQ(reported.count(name), 1u) << name;
  ASSERT_TRUE(all);
  expectUsedWithinTotal(reported, "HEAP_USED_BYTES_BEFORE", "HEAP_TOTAL_BYTES_BEFORE");
  expectUsedWithinTotal(reported, "HEAP_USED_BYTES_AFTER", "HEAP_TOTAL_BYTES_AFTER");
  float collections = 0;
  for (auto& value : reported["GC_COUNT"]) collections += value.second;
  // The posted collections must show up as at least one counted collection.
  EXPECT_GE(collections, 1.0f);

  collectors.stopEachWithinASecond();
  for (auto& task : collectors.tasks()) {
    EXPECT_TRUE(zra_test::waitFor([&] { return !zra_test::threadNamed(task.first); })) << task.first;
  }
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST(CollectorsJvm, EveryCollectorStopsWithinASecondWhileTheGateIsClosed) {
  zra_test::LogDir log;
  // Runs with the JVM-ready gate still closed, which the stop has to get past.
  ASSERT_FALSE(ZRA_AgentGlobal::VMGlobals.jvm_is_ready);
  zra_test::everyCollectorStopsWithinASecond();
}

// The close at unload ends the thread of every collector the agent started:
// HotSpot's exit waits for attached threads in native code.
TEST(CollectorsJvm, AgentCloseEndsEveryCollectorsThread) {
  zra_test::LogDir log;
  // Opens the gate so that the JVM-attached collectors start ticking.
  ZRA_AgentGlobal::data()->notify_jvm_is_ready();
  Collectors collectors;
  ZRA_Agent agent(0);
  // Injects the test's collectors, so that the test can watch the threads that the agent's close
  // has to end.
  agent.m_fast_telemetry_collector = collectors.fast;
  agent.m_slow_telemetry_collector = collectors.slow;
  agent.m_os_telemetry_collector = collectors.os;
  agent.m_single_telemetry_collector = collectors.single;
  ASSERT_EQ(agent.activate(), zra::utils::Constants::SUCCESS);
  for (auto& task : collectors.tasks()) {
    ASSERT_TRUE(zra_test::waitFor([&] { return zra_test::threadNamed(task.first); }, std::chrono::seconds(30)))
        << task.first;
  }
  EXPECT_EQ(agent.close(), zra::utils::Constants::SUCCESS);
  for (auto& task : collectors.tasks()) {
    EXPECT_TRUE(zra_test::waitFor([&] { return !zra_test::threadNamed(task.first); })) << task.first;
  }
  // The ACE thread counts of the fast and OS collectors are back to 0 once close returns.
  EXPECT_EQ(collectors.fast->thr_count(), 0U);
  EXPECT_EQ(collectors.os->thr_count(), 0U);
  // A marker, so the log read below covers everything the close wrote.
  ZRA_LOG_INFO("closed");
  std::string content = log.waitFor("] closed\n");
  EXPECT_EQ(content.find("did not end within"), std::string::npos) << content;
}

// Thirty seconds of threads started and ended without pause while the four
// collectors tick: -Xcheck:jni reports any local reference they leave.
TEST(CollectorsJvmChurn, ThreadChurnLeavesNoLocalReferenceBehind) {
  zra_test::LogDir log;
  JNIEnv* env = zra_test::env();
  zra_test::FakeControl control;
  // Opens the gate so that every collector ticks during the churn.
  ZRA_AgentGlobal::data()->notify_jvm_is_ready();
  Collectors collectors;
  collectors.start();

  jclass cls = zra_test::findClass(env, "zra/fixtures/ThreadChurn");
  // Owns the class reference and deletes it when the test ends.
  zra_test::LocalRef owner(env, cls);
  jmethodID start = env->GetStaticMethodID(cls, "start", "(J)V");
  jmethodID await = env->GetStaticMethodID(cls, "await", "()J");
  ASSERT_FALSE(zra_test::exceptionCleared(env));
  // Starts 30000 ms of threads being started and ended.
  env->CallStaticVoidMethod(cls, start, static_cast<jlong>(30000));
  ASSERT_FALSE(zra_test::exceptionCleared(env));
  // Waits for the churn to end and returns how many threads it started.
  jlong threads = env->CallStaticLongMethod(cls, await);
  ASSERT_FALSE(zra_test::exceptionCleared(env));
  EXPECT_GT(threads, 1000);

  // 30 s of 50 ms ticks with bulks of 100: a dozen bulks at least.
  EXPECT_GE(control.bulkCount(), 12u);
  collectors.stopEachWithinASecond();
  // With -Xcheck:jni, a reference left behind would appear in the log as an exception line.
  std::string content = zra_test::readFile(zra_test::currentLogFile(log.path()));
  EXPECT_EQ(content.find("Exception in "), std::string::npos);
}
