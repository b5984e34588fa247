// The four telemetry collectors without a JVM: where the fast collector files
// each message, how the collectors read their settings, the heap and
// descriptor steps, the registry entry, and stopping at a closed gate.
#include "ZRA_TelemetryCollectors.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TelemetryTestUtil.h"
#include "TaskTestUtil.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_CPUMonitors.h"
#include "ZRA_OS.h"
#include "ZRA_Task.h"
#include "ZRA_VMStructs.h"

using std::chrono::milliseconds;
using zra_test::FakeControl;
using zra_test::LogDir;
using zra_test::Times;
typedef ZRA_TelemetryData TD;
typedef ZRA_FastTelemetryCollectorImpl Fast;

namespace {

// Splits a millisecond count into seconds and microseconds, so 1070 gives 1 s and 70000 µs. The
// fast collector's bucket arithmetic in these tests works from values built this way.
ACE_Time_Value at(ACE_INT64 ms) {
  return ACE_Time_Value(static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000);
}

// Opens the fast collector's protected state to the tests. setUp seeds the last bucket and the
// pending samples, and the reader methods let a case see where a message ended up.
class FastAccess : public Fast {
 public:
  using Fast::applySettings;
  using Fast::handleMessage;
  using Fast::m_data;
  using Fast::m_next_data;
  using Fast::m_telemetry_data_bulk;
  using Fast::m_user_threads_cpu_monitor;

  // Each pending time becomes an empty sample, stored in the order given. The tests pass {1000},
  // so one sample waits at 1000 while the last bucket is also 1000.
  void setUp(ACE_INT64 i_last_bucket, const Times& i_pending) {
    m_last_bucket_time = at(i_last_bucket);
    for (ACE_INT64 time : i_pending) m_telemetry_data_bulk.emplace_back(TD(), milliseconds(time));
  }
  Times pendingTimes() const {
    Times times;
    for (const auto& pair : m_telemetry_data_bulk) times.push_back(std::get<1>(pair).count());
    return times;
  }
  // Returns the first pending sample whose time matches, or nullptr if there is none. The caller
  // must check before reading through it.
  const TD* pendingAt(ACE_INT64 i_time) const {
    for (const auto& pair : m_telemetry_data_bulk) {
      if (std::get<1>(pair).count() == i_time) return &std::get<0>(pair);
    }
    return nullptr;
  }
  // Counts filled slots across the current sample, the next sample and every pending sample. A
  // case compares this count with its own slot list to show that the message touched nothing
  // beyond the slots it names.
  size_t filledSlots() const {
    size_t filled = count(m_data) + count(m_next_data);
    for (const auto& pair : m_telemetry_data_bulk) filled += count(std::get<0>(pair));
    return filled;
  }

 private:
  // A slot counts as filled when it holds anything other than TD::NaN. A value equal to NaN is
  // therefore counted as empty.
  static size_t count(const TD& sample) {
    size_t filled = 0;
    for (ACE_INT32 slot = 0; slot < TD::LAST; ++slot) filled += sample[slot] != TD::NaN ? 1 : 0;
    return filled;
  }
};

// Where a case expects the message to land: the current sample, a pending sample picked by time,
// the next sample, or nowhere when the message is dropped or ignored.
enum Where { CURRENT, PENDING, NEXT, NOWHERE };

struct MessageCase {
  const char* name;
  ACE_UINT8 code;
  boost::any payload;
  ACE_INT64 created;  // with the last bucket at 1000, interval 50, one sample pending at 1000
  Where where;
  ACE_INT64 sampleTime;  // PENDING: the sample's time
  std::vector<std::pair<TD::TELE_METRIC, float>> slots;
  Times pendingAfter;
  const char* log;  // a line the case writes, or null
};

// All message cases start from this last bucket. With the 50 ms default interval, a time of 1070
// falls past 1050 and goes to the current sample.
const ACE_INT64 LAST_BUCKET = 1000;

// A full collection: heap 300 of 1000 used after it, old region 100 of 600, and a pause of 1 s
// plus 500000 µs, which the cases expect as GC_STOP_MS 1500.
const Fast::GCEndPayload FULL_GC_END{300, 1000, ACE_Time_Value(1, 500000), true, 100, 600};
// A young collection whose pause of 20999 µs is expected as 20 ms. The 0.999 ms fraction is
// dropped, not rounded up.
const Fast::GCEndPayload YOUNG_GC_END{200, 900, ACE_Time_Value(0, 20999), false, 50, 500};
const Fast::GCStartPayload GC_START{700, 1000, 400, 600};
// As the callbacks post them without the option ZRA: no heap figure read.
const Fast::GCEndPayload UNREAD_GC_END{std::nullopt, std::nullopt, ACE_Time_Value(0, 20999), false, std::nullopt,
                                       std::nullopt};
// The four slots a GC_START payload fills. Several cases reuse this list.
const std::vector<std::pair<TD::TELE_METRIC, float>> GC_START_SLOTS{{TD::GC_START_HEAP_USED_BYTES, 700},
                                                                    {TD::GC_START_HEAP_TOTAL_BYTES, 1000},
                                                                    {TD::GC_START_OLD_USED_BYTES, 400},
                                                                    {TD::GC_START_OLD_TOTAL_BYTES, 600}};

const char WRONG_PAYLOAD_5[] = "Telemetry message of code 5 dropped , its payload is not the one of its code";

// The cases run against the state set up in the test: last bucket 1000, one pending sample at
// 1000. A time of 1020 lands in pending 1000 and 1070 lands in the current sample. A time of
// exactly 1050 gets a new pending sample at the front. A time of 1160 maps to bucket 1150, beyond
// the next tick, so it lands in the next sample and is logged. A wrong payload type or an unknown
// code is dropped with its own log line.
const MessageCase kMessages[] = {
    {"GC end with a pause of 1.5 s adds 1500 ms and counts a full collection",
     Fast::_GC_End,
     FULL_GC_END,
     1070,
     CURRENT,
     0,
     {{TD::GC_TOTAL_COUNT, 1},
      {TD::GC_FULL_COUNT, 1},
      {TD::GC_STOP_MS, 1500},
      {TD::GC_END_HEAP_USED_BYTES, 300},
      {TD::GC_END_HEAP_TOTAL_BYTES, 1000},
      {TD::GC_END_OLD_USED_BYTES, 100},
      {TD::GC_END_OLD_TOTAL_BYTES, 600}},
     {1000},
     nullptr},
    {"GC end of a young collection: whole milliseconds, no full count",
     Fast::_GC_End,
     YOUNG_GC_END,
     1100,
     CURRENT,
     0,
     {{TD::GC_TOTAL_COUNT, 1},
      {TD::GC_STOP_MS, 20},
      {TD::GC_END_HEAP_USED_BYTES, 200},
      {TD::GC_END_HEAP_TOTAL_BYTES, 900},
      {TD::GC_END_OLD_USED_BYTES, 50},
      {TD::GC_END_OLD_TOTAL_BYTES, 500}},
     {1000},
     nullptr},
    {"GC end whose heap figures were not read fills the count and the pause alone",
     Fast::_GC_End,
     UNREAD_GC_END,
     1070,
     CURRENT,
     0,
     {{TD::GC_TOTAL_COUNT, 1}, {TD::GC_STOP_MS, 20}},
     {1000},
     nullptr},
    {"GC start with an empty old region: 0 is a figure, the total not read stays out",
     Fast::_GC_Start,
     Fast::GCStartPayload{700, std::nullopt, 0, 600},
     1070,
     CURRENT,
     0,
     {{TD::GC_START_HEAP_USED_BYTES, 700}, {TD::GC_START_OLD_USED_BYTES, 0}, {TD::GC_START_OLD_TOTAL_BYTES, 600}},
     {1000},
     nullptr},
    {"GC start at 1020 goes into the pending sample 1000",
     Fast::_GC_Start,
     GC_START,
     1020,
     PENDING,
     1000,
     GC_START_SLOTS,
     {1000},
     nullptr},
    {"GC start at 1070 goes into the current sample",
     Fast::_GC_Start,
     GC_START,
     1070,
     CURRENT,
     0,
     GC_START_SLOTS,
     {1000},
     nullptr},
    {"GC start at exactly 1050 gets a new sample at the front",
     Fast::_GC_Start,
     GC_START,
     1050,
     PENDING,
     1050,
     GC_START_SLOTS,
     {1050, 1000},
     nullptr},
    {"GC start more than a tick ahead waits for the next tick",
     Fast::_GC_Start,
     GC_START,
     1160,
     NEXT,
     0,
     GC_START_SLOTS,
     {1000},
     "Future metric , correcting sequence 1160 mapped bucket 1150 last bucket 1000"},
    {"thread counts in their order",
     Fast::_ThreadInfo,
     Fast::ThreadInfoPayload{1, 2, 3, 4, 5, 6},
     1070,
     CURRENT,
     0,
     {{TD::THREAD_BLOCKED_COUNT, 1},
      {TD::THREAD_WAITING_COUNT, 2},
      {TD::THREAD_TIMED_WAITING_COUNT, 3},
      {TD::THREAD_RUNNING_COUNT, 4},
      {TD::THREAD_IOWAIT_COUNT, 5},
      {TD::THREAD_GC_COUNT, 6}},
     {1000},
     nullptr},
    {"heap stats: allocated, released and live objects, heap sizes left alone",
     Fast::_HeapStats,
     Fast::HeapStatsPayload{4096, 1024, 77},
     1070,
     CURRENT,
     0,
     {{TD::HEAP_ALLOCATED_BYTES, 4096}, {TD::HEAP_RELEASED_BYTES, 1024}, {TD::LIVE_OBJECTS_COUNT, 77}},
     {1000},
     nullptr},
    {"exceptions are filed by their own time, not the message's",
     Fast::_ExceptionStats,
     Fast::ExceptionStatsPayload{at(1020), 3},
     1070,
     PENDING,
     1000,
     {{TD::EXCEPTION_COUNT, 3}, {TD::CAUGHT_EXCEPTION_COUNT, 3}, {TD::UNCAUGHT_EXCEPTION_COUNT, 0}},
     {1000},
     nullptr},
    {"a thread added before the monitors exist changes nothing",
     Fast::_AddThreadInfo,
     Fast::AddThreadInfoPayload{42, 4242},
     1070,
     NOWHERE,
     0,
     {},
     {1000},
     nullptr},
    {"a GC start with a payload of another type is dropped",
     Fast::_GC_Start,
     7,
     1070,
     NOWHERE,
     0,
     {},
     {1000},
     WRONG_PAYLOAD_5},
    {"a GC end carrying a GC start's payload is dropped",
     Fast::_GC_End,
     GC_START,
     1070,
     NOWHERE,
     0,
     {},
     {1000},
     "Telemetry message of code 6 dropped , its payload is not the one of its code"},
    {"a thread removal with an int for the id is dropped",
     Fast::_RemoveThreadInfo,
     42,
     1070,
     NOWHERE,
     0,
     {},
     {1000},
     "Telemetry message of code 4 dropped , its payload is not the one of its code"},
    {"an unknown code is dropped",
     9,
     GC_START,
     1070,
     NOWHERE,
     0,
     {},
     {1000},
     "Telemetry message of unknown code 9 dropped"},
};

}  // namespace

// Every case gets a new collector with the same starting state, so no case can see the samples of
// an earlier one.
TEST(CollectorsFastMessages, EachCodeIsFiledIntoTheSampleOfItsTime) {
  LogDir log;
  for (const MessageCase& c : kMessages) {
    SCOPED_TRACE(c.name);
    FastAccess fast;
    fast.setUp(LAST_BUCKET, {1000});
    ZRA_Message::Type message = ZRA_Message::build(c.code);
    message->setPayload(c.payload);
    // The message is handled at the case's creation time, not the real clock. This keeps the
    // bucket choice deterministic.
    fast.handleMessage(*message, at(c.created));

    EXPECT_EQ(fast.pendingTimes(), c.pendingAfter);
    const TD* sample = nullptr;
    if (c.where == CURRENT) sample = &fast.m_data;
    if (c.where == NEXT) sample = &fast.m_next_data;
    if (c.where == PENDING) sample = fast.pendingAt(c.sampleTime);
    // A failed assertion here ends the test before the null sample is read. For NOWHERE cases the
    // slot list is empty, so the loop below never reads through the null pointer.
    if (c.where != NOWHERE) {
      ASSERT_NE(sample, nullptr);
    }
    for (const auto& slot : c.slots) EXPECT_EQ((*sample)[slot.first], slot.second) << "slot " << slot.first;
    // Nothing lands anywhere else.
    EXPECT_EQ(fast.filledSlots(), c.slots.size());
    // waitFor is used because the log may reach the file after handleMessage returns.
    if (c.log != nullptr) {
      EXPECT_NE(log.waitFor(c.log).find(c.log), std::string::npos);
    }
  }
}

// Both GC ends arrive at 1020 and so land in pending sample 1000. The counts add up to 1 + 1 = 2
// in total and 1 + 0 = 1 full. The pauses add up to 1500 + 20 = 1520 ms. The heap-after slot keeps
// the second figure, 200, in place of 300.
TEST(CollectorsFastMessages, RecordsOfOneGcEndAreFiledTogether) {
  LogDir log;
  FastAccess fast;
  fast.setUp(LAST_BUCKET, {1000});
  // Two collections in one bucket add up; the figures after are the last.
  for (const Fast::GCEndPayload& payload : {FULL_GC_END, YOUNG_GC_END}) {
    ZRA_Message::Type message = ZRA_Message::build(Fast::_GC_End);
    message->setPayload(payload);
    fast.handleMessage(*message, at(1020));
  }
  const TD* sample = fast.pendingAt(1000);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ((*sample)[TD::GC_TOTAL_COUNT], 2);
  EXPECT_EQ((*sample)[TD::GC_FULL_COUNT], 1);
  EXPECT_EQ((*sample)[TD::GC_STOP_MS], 1520);
  EXPECT_EQ((*sample)[TD::GC_END_HEAP_USED_BYTES], 200);
}

namespace {

// An add carries the Java id together with the kernel thread id. A remove carries the bare Java
// id, so the kernel id argument is unused for code 4. The message is handled at its own creation
// time.
void postThread(FastAccess& fast, ACE_UINT8 code, jlong javaId, pid_t kernelId) {
  ZRA_Message::Type message = ZRA_Message::build(code);
  if (code == Fast::_AddThreadInfo) {
    message->setPayload(Fast::AddThreadInfoPayload{javaId, kernelId});
  } else {
    message->setPayload(javaId);
  }
  fast.handleMessage(*message, message->getCreationTime());
}

// Spins until the calling thread's own CPU time has grown by at least the given amount. The
// volatile sink keeps the loop from being optimised away.
void burnCpu(std::chrono::milliseconds cpu) {
  std::chrono::milliseconds start = ZRA_OS::current_thr_cpu_time();
  volatile unsigned long sink = 0;
  while (ZRA_OS::current_thr_cpu_time() - start < cpu) sink = sink + 1;
}

}  // namespace

// Codes 3 and 4 reach the profiled-threads monitor: a second add of the same
// Java thread keeps the first entry (its kernel thread and starting CPU time).
TEST(CollectorsFastMessages, ThreadsAddedAndRemovedReachTheUserThreadsMonitor) {
  // The test thread is added first under Java id 17. The second add, with the idle thread's id, is
  // expected to change nothing. The idle thread only waits and so uses almost no CPU. A reading of
  // at least 150 ms after 200 ms of burning therefore shows that the first entry, the test thread,
  // is still the one being measured.
  LogDir log;
  FastAccess fast;
  // The monitor has to exist before the adds; a message case above shows an add without it changes
  // nothing.
  fast.m_user_threads_cpu_monitor.reset(new ZRA_UserThreads_CPU_Monitor());
  std::promise<void> release;
  std::promise<pid_t> idleTid;
  // The idle thread stays alive, blocked on the promise, until the end of the test. This keeps its
  // kernel thread id valid while the monitor may read it.
  std::thread idle([&] {
    idleTid.set_value(zra_test::currentTid());
    release.get_future().wait();
  });
  const jlong JAVA_ID = 17;
  postThread(fast, Fast::_AddThreadInfo, JAVA_ID, zra_test::currentTid());
  postThread(fast, Fast::_AddThreadInfo, JAVA_ID, idleTid.get_future().get());
  burnCpu(milliseconds(200));
  ASSERT_TRUE(fast.m_user_threads_cpu_monitor->update());
  EXPECT_GE(fast.m_user_threads_cpu_monitor->user_threads_cpu_time_from_last().count(), 150);

  // After the removal, 50 ms more of burning on the test thread is expected to be counted as 0.
  // This shows the entry is gone.
  postThread(fast, Fast::_RemoveThreadInfo, JAVA_ID, 0);
  burnCpu(milliseconds(50));
  ASSERT_TRUE(fast.m_user_threads_cpu_monitor->update());
  EXPECT_EQ(fast.m_user_threads_cpu_monitor->user_threads_cpu_time_from_last().count(), 0);
  release.set_value();
  idle.join();
}

// ---- settings

namespace {

const char PROPS_FILE[] = "native-agent-props";

// A properties reader of its own over one file content.
class Props : public ZRA_PropsObserver {
 public:
  // Writes the section header and the given lines into a file in this object's own temporary
  // directory, then opens it. Each Props has a separate file, so two of them can exist at once.
  // The destructor closes the file.
  explicit Props(const std::string& i_lines) {
    std::ofstream(m_dir.path() + "/" + PROPS_FILE) << "[native-agent-props]\n" << i_lines;
    open(m_dir.path().c_str(), PROPS_FILE);
  }
  ~Props() override { close(); }

 private:
  zra_test::TempDir m_dir;
};

class SlowAccess : public ZRA_SlowTelemetryCollectorImpl {
 public:
  using ZRA_SlowTelemetryCollectorImpl::refreshFrom;
};
class SingleAccess : public ZRA_SingleJVMTelemetryCollectorImpl {
 public:
  using ZRA_SingleJVMTelemetryCollectorImpl::m_data;
  using ZRA_SingleJVMTelemetryCollectorImpl::refreshFrom;
};
class NonJvmAccess : public ZRA_NonJVMTelemetryCollectorImpl {
 public:
  using ZRA_NonJVMTelemetryCollectorImpl::refreshFrom;
};

enum Kind { FAST, SLOW, SINGLE, NONJVM };

// The three settings a collector reports: sampling interval in ms, bulk size, bucket size in ms.
// Equality and printing let EXPECT_EQ compare two of them and show them on failure.
struct Settings {
  ACE_INT64 interval;
  ACE_UINT32 bulk;
  ACE_INT64 bucket;
  bool operator==(const Settings& o) const { return interval == o.interval && bulk == o.bulk && bucket == o.bucket; }
};

std::ostream& operator<<(std::ostream& out, const Settings& s) {
  return out << "{" << s.interval << ", " << s.bulk << ", " << s.bucket << "}";
}

template <class C>
Settings settingsOf(const C& collector) {
  return Settings{collector.getSamplingInterval().count(), collector.getBulkSize(), collector.getBucketSize().count()};
}

// Refreshes a fresh collector of the kind from each file content in turn.
Settings refreshed(Kind kind, const std::vector<std::string>& files) {
  std::vector<std::unique_ptr<Props>> props;
  for (const std::string& lines : files) props.emplace_back(new Props(lines));
  switch (kind) {
    case FAST: {
      FastAccess c;
      for (auto& p : props) c.applySettings(*p);
      return settingsOf(c);
    }
    case SLOW: {
      SlowAccess c;
      for (auto& p : props) c.refreshFrom(*p);
      return settingsOf(c);
    }
    case SINGLE: {
      SingleAccess c;
      for (auto& p : props) c.refreshFrom(*p);
      return settingsOf(c);
    }
    case NONJVM: {
      NonJvmAccess c;
      for (auto& p : props) c.refreshFrom(*p);
      return settingsOf(c);
    }
  }
  return Settings{};
}

struct SettingsCase {
  const char* name;
  Kind kind;
  std::vector<std::string> files;
  Settings expected;
  const char* log;
};

// Sets all three generic keys. The slow collector reads only bucket.size.ms from these, because
// its interval and bulk keys carry the slow prefix.
const char SET_ALL[] = "telemetry.sampling.interval.ms=200\ntelemetry.bulk_size=7\nbucket.size.ms=100\n";

// Two files show what an unset key does on the second read. Single-JVM returns to the default
// interval but keeps bulk 7 and bucket 100. Non-JVM returns all three to defaults. A refused value
// keeps the current one, while the other keys still follow the second file. The interval limit
// follows from the 32-bit microsecond timer: 4294967 ms is 4294967000 µs, which is below 2^32 =
// 4294967296, while 4294968 ms is above it.
const SettingsCase kSettings[] = {
    {"fast defaults", FAST, {""}, {50, 100, 50}, nullptr},
    {"slow defaults", SLOW, {""}, {60000, 1, 50}, nullptr},
    {"single-JVM defaults", SINGLE, {""}, {50, 100, 50}, nullptr},
    {"non-JVM defaults", NONJVM, {""}, {50, 100, 50}, nullptr},
    {"fast reads all three", FAST, {SET_ALL}, {200, 7, 100}, "Handle refresh message , new sampling period  200 ms"},
    {"non-JVM reads all three", NONJVM, {SET_ALL}, {200, 7, 100}, "Handle refresh message , new bulk size  7"},
    {"slow reads its own keys",
     SLOW,
     {"slow.telemetry.sampling.interval.ms=120000\nslow.telemetry.bulk_size=3\nbucket.size.ms=100\n"
      "telemetry.sampling.interval.ms=200\n"},
     {120000, 3, 100},
     "Handle refresh message , new sampling period  120000 ms"},
    {"single-JVM keeps bulk and bucket when they are unset again", SINGLE, {SET_ALL, ""}, {50, 7, 100}, nullptr},
    {"non-JVM goes back to the defaults when unset again", NONJVM, {SET_ALL, ""}, {50, 100, 50}, nullptr},
    {"an interval of 0 is refused and the current one kept",
     NONJVM,
     {SET_ALL, "telemetry.sampling.interval.ms=0\n"},
     {200, 100, 50},
     "Bad sampling interval 0 ms for telemetry.sampling.interval.ms , the timer holds 1 to 4294967 ms , keeping 200 "
     "ms"},
    {"a negative interval is refused",
     SINGLE,
     {SET_ALL, "telemetry.sampling.interval.ms=-5\n"},
     {200, 7, 100},
     "Bad sampling interval -5 ms"},
    {"an interval beyond the 32-bit microsecond timer is refused",
     FAST,
     {"telemetry.sampling.interval.ms=4294968\n"},
     {50, 100, 50},
     "Bad sampling interval 4294968 ms"},
    {"the longest interval the timer holds is taken",
     SLOW,
     {"slow.telemetry.sampling.interval.ms=4294967\n"},
     {4294967, 1, 50},
     nullptr},
    {"an interval that is not a number is refused",
     NONJVM,
     {"telemetry.sampling.interval.ms=fast\n"},
     {50, 100, 50},
     "Bad sampling interval fast ms"},
    {"a bucket size of 0 is refused and the current one kept",
     FAST,
     {SET_ALL, "bucket.size.ms=0\n"},
     {50, 100, 100},
     "Bad bucket size 0 ms , keeping 100 ms"},
    {"a negative bucket size is refused",
     SLOW,
     {"bucket.size.ms=100\n", "bucket.size.ms=-3\n"},
     {60000, 1, 100},
     "Bad bucket size -3 ms , keeping 100 ms"},
};

}  // namespace

TEST(CollectorsSettings, RefreshReadsIntervalBulkAndBucketOrKeepsWhatIsRefused) {
  LogDir log;
  for (const SettingsCase& c : kSettings) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refreshed(c.kind, c.files), c.expected);
    if (c.log != nullptr) {
      EXPECT_NE(log.waitFor(c.log).find(c.log), std::string::npos);
    }
  }
}

// refresh on the fast collector only queues a message. The settings take effect when the collector
// handles that message on its own thread.
TEST(CollectorsSettings, FastRefreshIsAMessageToItsOwnQueue) {
  LogDir log;
  FastAccess fast;
  ASSERT_TRUE(fast.refresh());
  EXPECT_EQ(fast.qsize(), 1U);
}

// ---- the heap and descriptor steps

TEST(CollectorsSingleJvm, HeapDifferencesAreSignedAndRepeatDuringACollection) {
  struct Step {
    const char* name;
    bool gcActive;
    ACE_UINT64 used, total;
    TD::MEMORY_METRIC expected;  // free (not read), total, used, allocated, released
    float freeSlot;
  } steps[] = {
      {"the first reading counts the whole used heap as allocated", false, 1000, 4000,
       {std::nullopt, 4000, 1000, 1000, 0}, 3000},
      {"growth is allocated", false, 1500, 4000, {std::nullopt, 4000, 1500, 500, 0}, 2500},
      {"shrinking is released", false, 400, 4200, {std::nullopt, 4200, 400, 0, 1100}, 3800},
      {"during a collection the last figures repeat with nothing moved", true, 9999, 1,
       {std::nullopt, 4200, 400, 0, 0}, 3800},
      {"an unchanged heap moves nothing", false, 400, 4200, {std::nullopt, 4200, 400, 0, 0}, 3800},
      {"used above total, read without a safepoint, leaves free at 0", false, 5000, 4200,
       {std::nullopt, 4200, 5000, 4600, 0}, 0},
  };
  // Starts from a zeroed record, so the first reading counts all 1000 used bytes as allocated.
  // Each step's record becomes the last for the next step.
  TD::MEMORY_METRIC last = {};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    TD::MEMORY_METRIC record =
        ZRA_SingleJVMTelemetryCollectorImpl::heapStep(last, step.gcActive, step.used, step.total);
    EXPECT_EQ(record.free_heap, step.expected.free_heap);
    EXPECT_EQ(record.total_heap, step.expected.total_heap);
    EXPECT_EQ(record.used_heap, step.expected.used_heap);
    EXPECT_EQ(record.allocated_bytes, step.expected.allocated_bytes);
    EXPECT_EQ(record.released_bytes, step.expected.released_bytes);
    TD sample;
    // Folding the record into a sample derives the free slot as total minus used. For example 4000
    // − 1000 = 3000, while the record itself leaves free unread. When used is 5000 above a total
    // of 4200, the slot is held at 0 instead of going negative.
    TD::MetricType folded = record;
    boost::apply_visitor(sample, folded);
    EXPECT_EQ(sample[TD::HEAP_FREE_BYTES], step.freeSlot);
  }
}

namespace {

// G1's heap as the single-JVM collector reads it: the used bytes in the
// allocator's summary, none while the allocator pointer is null; the total in
// the monitoring support's committed sizes, none without that object.
class G1HeapFigures {
 public:
  // Builds three small fake objects (a heap, an allocator, a monitoring support) as 128-word
  // buffers and points the collected-heap address at the heap. It sets the byte offsets the
  // collector reads and turns UseG1GC on. The destructor zeroes the offsets and clears the flag,
  // so later tests do not read into these buffers.
  G1HeapFigures() : m_heap(128), m_allocator(128), m_monitoring(128), m_heapPointer(m_heap.data()) {
    auto& heap = VMCollectedHeap::offsets;
    heap._collected_heap_addr = &m_heapPointer;
    heap._summary_bytes_used = SUMMARY;
    heap._allocator = ALLOCATOR;
    heap._g1mm = G1MM;
    VMG1MonitoringSupport::offsets = {EDEN, 8, SURVIVOR, 24, OLD, 40};
    ZRA_AgentGlobal::VMGlobals.UseG1GC = true;
  }
  ~G1HeapFigures() {
    VMCollectedHeap::offsets = {};
    VMG1MonitoringSupport::offsets = {};
    ZRA_AgentGlobal::VMGlobals.UseG1GC = false;
  }

  // What the next reading finds; none: that figure cannot be read.
  void set(std::optional<size_t> used, std::optional<size_t> total) {
    put(m_heap, ALLOCATOR, used ? m_allocator.data() : nullptr);
    put(m_allocator, SUMMARY, used.value_or(0));
    put(m_heap, G1MM, total ? m_monitoring.data() : nullptr);
    // Eden, survivor and old committed add up to the total.
    put(m_monitoring, EDEN, total.value_or(0) / 2);
    put(m_monitoring, SURVIVOR, total.value_or(0) / 4);
    put(m_monitoring, OLD, total.value_or(0) - total.value_or(0) / 2 - total.value_or(0) / 4);
  }

 private:
  // Byte offsets. ALLOCATOR and G1MM are read in the heap buffer, SUMMARY in the allocator buffer,
  // and EDEN, SURVIVOR and OLD in the monitoring buffer. Equal numbers in different buffers do not
  // overlap.
  static constexpr ACE_INT32 ALLOCATOR = 32, SUMMARY = 48, G1MM = 64, EDEN = 0, SURVIVOR = 16, OLD = 32;

  template <typename T>
  static void put(std::vector<uint64_t>& object, ACE_INT32 offset, T value) {
    std::memcpy(reinterpret_cast<char*>(object.data()) + offset, &value, sizeof(T));
  }

  std::vector<uint64_t> m_heap, m_allocator, m_monitoring;
  void* m_heapPointer;
};

}  // namespace

// A heap figure that cannot be read leaves its slot empty, and so do the
// slots derived from it (free is total less used; allocated and released
// come from the change of used); a true 0 is sent. The change of used counts
// from the last reading of it.
TEST(CollectorsSingleJvm, AnUnreadableHeapFigureLeavesItsSlotsEmpty) {
  // The ticks run in order against one collector, so each change of used is measured from the last
  // tick where used was read. Tick 3 compares 1500 with tick 1's 1000, giving 500 allocated,
  // because tick 2 did not read used. Tick 4 gives 1500 − 1200 = 300 released. The last tick gives
  // 1200 released down to a true 0.
  const float E = TD::NaN;
  struct Tick {
    const char* name;
    std::optional<size_t> used, total;
    float totalSlot, usedSlot, freeSlot, allocatedSlot, releasedSlot;
  } ticks[] = {
      {"both read: the first counts the whole used heap as allocated", 1000, 4000, 4000, 1000, 3000, 1000, 0},
      {"used unread", std::nullopt, 4000, 4000, E, E, E, E},
      {"used read again: its change since the last reading", 1500, 4000, 4000, 1500, 2500, 500, 0},
      {"total unread", 1200, std::nullopt, E, 1200, E, 0, 300},
      {"neither read", std::nullopt, std::nullopt, E, E, E, E, E},
      {"used truly 0", 0, 4000, 4000, 0, 4000, 0, 1200},
  };
  G1HeapFigures g1;
  SingleAccess collector;
  for (const Tick& tick : ticks) {
    SCOPED_TRACE(tick.name);
    g1.set(tick.used, tick.total);
    // Cleared before each collection so that an empty slot shows the figure was not read, not a
    // value left over from the tick before.
    collector.m_data.clean();
    EXPECT_TRUE(collector.doCollection());
    const TD& sample = collector.m_data;
    EXPECT_EQ(sample[TD::HEAP_TOTAL_BYTES], tick.totalSlot);
    EXPECT_EQ(sample[TD::HEAP_USED_BYTES], tick.usedSlot);
    EXPECT_EQ(sample[TD::HEAP_FREE_BYTES], tick.freeSlot);
    EXPECT_EQ(sample[TD::HEAP_ALLOCATED_BYTES], tick.allocatedSlot);
    EXPECT_EQ(sample[TD::HEAP_RELEASED_BYTES], tick.releasedSlot);
  }
}

TEST(CollectorsNonJvm, AnUnreadableDescriptorCountIsNoData) {
  struct Step {
    const char* name;
    ACE_INT32 fd;
    bool folded;
    int socketReads;  // so far
    float descriptorSlot;
  } steps[] = {
      {"a first count reads the sockets", 10, true, 1, 10 - 1},
      {"an unchanged count repeats the last sockets", 10, true, 1, 10 - 1},
      {"an unreadable count is skipped", -1, false, 1, TD::NaN},
      {"the count before it still stands", 10, true, 1, 10 - 1},
      {"a change reads the sockets again", 12, true, 2, 12 - 2},
  };
  // The descriptor count expected in the slot is fd minus the socket count. The fake socket reader
  // sets that count to the number of reads so far. The first tick gives 10 − 1 = 9; fd 12 after a
  // second read gives 12 − 2 = 10. An fd of -1 is not folded and leaves last alone, so the next 10
  // matches it and the sockets are not read again.
  TD::FILE_DESCRIPTOR_METRIC last = {};
  int reads = 0;
  auto readSockets = [&reads](TD::FILE_DESCRIPTOR_METRIC& record) {
    ++reads;
    record.socket = reads;
    record.listening = 0;
    record.in = 0;
    record.out = 0;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    bool folded = ZRA_NonJVMTelemetryCollectorImpl::descriptorStep(last, step.fd, readSockets);
    EXPECT_EQ(folded, step.folded);
    EXPECT_EQ(reads, step.socketReads);
    TD sample;
    // Only a folded step writes into the sample; otherwise the slot keeps NaN.
    if (folded) {
      TD::MetricType record = last;
      boost::apply_visitor(sample, record);
    }
    EXPECT_EQ(sample[TD::FILE_DESCRIPTOR_COUNT], step.descriptorSlot);
  }
}

// ---- the period of the bulks

namespace {

// A collector of type C ticked by the test at the times it gives, as its
// timer would tick it: what a tick collects does not matter here.
template <class C>
class Clocked : public C {
 public:
  // Each tick adds one metric so that every tick yields a sample. The bulks then depend only on
  // the tick times and the settings.
  bool doCollection() override {
    this->add(TD::LOADED_CLASSES_METRIC(1));
    return true;
  }
};

template <class C>
std::unique_ptr<ZRA_TelemetryCollectorBase> clocked() {
  return std::unique_ptr<ZRA_TelemetryCollectorBase>(new Clocked<C>());
}

// A bulk's times in short: "<count> samples <first>..<last> every <step> ms",
// or "uneven" for the step when they are not evenly spaced.
std::string summary(const Times& times) {
  std::string step = times.size() > 1 ? std::to_string(times[1] - times[0]) : "0";
  for (size_t i = 1; i < times.size(); ++i) {
    if (std::to_string(times[i] - times[i - 1]) != step) step = "uneven";
  }
  return std::to_string(times.size()) + " samples " + (times.empty() ? "" : std::to_string(times.front())) + ".." +
         (times.empty() ? "" : std::to_string(times.back())) + " every " + step + " ms";
}

}  // namespace

// Each sampling collector, left at its defaults and ticked once each 50 ms of
// its clock, hands off a bulk of 101 samples 50 ms apart: 5 s of telemetry,
// the next bulk going on one tick later. The slow one hands off two samples
// of its 60 s ticks. The clock is the test's: however late the ticks come on
// a busy machine, the times in the samples are those of the collector's clock.
TEST(CollectorsPeriod, DefaultsHandOffABulkEachFiveSecondsOfTheCollectorsClock) {
  // Ticks 0 through bulks × samples make bulks × samples + 1 calls. For the fast collector that is
  // 304, the first only setting baselines, which leaves 3 full bulks of 101. The expected times
  // lie on the grid without the 7 ms of lateness. The first fast bulk runs from start + 50 to
  // start + 5050, and the first slow bulk holds start + 60000 and start + 120000.
  LogDir log;
  struct Case {
    const char* name;
    std::unique_ptr<ZRA_TelemetryCollectorBase> (*make)();
    ACE_INT64 tickMs;
    ACE_INT64 samples;  // per bulk
  } cases[] = {
      {"fast", &clocked<Fast>, 50, 101},
      {"single-JVM", &clocked<ZRA_SingleJVMTelemetryCollectorImpl>, 50, 101},
      {"non-JVM", &clocked<ZRA_NonJVMTelemetryCollectorImpl>, 50, 101},
      {"slow", &clocked<ZRA_SlowTelemetryCollectorImpl>, 60000, 2},
  };
  // On the grid of every interval; each tick a little past its bucket.
  const ACE_INT64 start = 1700000040000;
  const ACE_INT64 late = 7;
  const int bulks = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControl control;
    std::unique_ptr<ZRA_TelemetryCollectorBase> collector = c.make();
    // The first tick only sets the baselines.
    for (ACE_INT64 tick = 0; tick <= bulks * c.samples; ++tick) {
      // The time is passed in as milliseconds of the test's clock, so the real scheduling of the
      // test does not matter.
      collector->collect_report(static_cast<ACE_UINT64>(start + tick * c.tickMs + late));
    }
    std::vector<std::string> expected;
    for (int bulk = 0; bulk < bulks; ++bulk) {
      Times times;
      for (ACE_INT64 i = 1; i <= c.samples; ++i) times.push_back(start + (bulk * c.samples + i) * c.tickMs);
      expected.push_back(summary(times));
    }
    std::vector<std::string> handedOff;
    // FakeControl records the sample times of each bulk it received, in the order they arrived.
    for (const Times& times : control.bulkTimes()) handedOff.push_back(summary(times));
    EXPECT_EQ(handedOff, expected);
  }
}

// ---- registry and stopping

TEST(CollectorsRegistry, TheFastCollectorLeavesTheRegistryWhenDestroyed) {
  LogDir log;
  {
    FastAccess first;
    // Building a fast collector registers it in the global tasks. The next check shows destruction
    // removes it, so a second collector takes the free place instead of finding a stale pointer.
    EXPECT_EQ(ZRA_GlobalTasks::instance()->get<Fast>(), static_cast<Fast*>(&first));
  }
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<Fast>(), nullptr);
  FastAccess second;
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<Fast>(), static_cast<Fast*>(&second));
}

TEST(CollectorStop, EveryCollectorStopsWithinASecondWhileTheGateIsClosed) {
  LogDir log;
  // Requires the readiness gate to be closed when this test starts. The helper then checks that
  // every collector stops within a second.
  ASSERT_FALSE(ZRA_AgentGlobal::VMGlobals.jvm_is_ready);
  zra_test::everyCollectorStopsWithinASecond();
}

// The settings change from another thread while the collector ticks on its
// own: interval, bulk size and bucket size are read by every tick.
TEST(CollectorRefresh, RefreshRacesTheTicksOfARunningCollector) {
  LogDir log;
  FakeControl control;
  // Two files with different interval, bulk and bucket values. The loop alternates between them so
  // that each refresh changes all three values while the collector's thread reads them.
  Props one("telemetry.sampling.interval.ms=1\ntelemetry.bulk_size=2\nbucket.size.ms=1\n");
  Props two("telemetry.sampling.interval.ms=2\ntelemetry.bulk_size=3\nbucket.size.ms=2\n");
  // The JVM is marked ready before the collector is activated.
  ZRA_AgentGlobal::data()->notify_jvm_is_ready();
  NonJvmAccess collector;
  collector.refreshFrom(one);
  ASSERT_EQ(collector.activate(), 0);
  int refreshes = 0;
  zra_test::Clock::time_point end = zra_test::Clock::now() + std::chrono::seconds(20);
  // Runs until at least 20 bulks have been handed off and 200 refreshes made, or 20 s have passed.
  // The check after the loop fails if the deadline stopped it before 20 bulks.
  while ((control.bulkCount() < 20 || refreshes < 200) && zra_test::Clock::now() < end) {
    collector.refreshFrom(refreshes % 2 == 0 ? two : one);
    ++refreshes;
    std::this_thread::yield();
  }
  EXPECT_GE(control.bulkCount(), 20U);
  // stop has to return true within a second, even with the last refresh just made.
  zra_test::mustReturnWithin(milliseconds(1000), "stop", [&] { EXPECT_TRUE(collector.stop()); });
}
