/*
 * Drives a fake telemetry collector through ticks at chosen times and checks where each sample
 * ends up: in the pending list of bucket-stamped samples, in the next sample, or in a bulk handed
 * to the control task. FakeCollector's tick sets the time and result that doCollection then uses,
 * and calls collect_report. That call collects and routes the sample. A FakeControl in scope
 * receives the bulks and their message codes. Tables of cases run each case on a fresh collector
 * and control, and a LogDir in each test captures the log lines that the checks wait for.
 */
#include "ZRA_TelemetryCollector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TelemetryTestUtil.h"
#include "TaskTestUtil.h"
#include "ZRA_ProfileOperation.h"

using std::chrono::milliseconds;
using zra_test::LogDir;
typedef ZRA_TelemetryData TD;
using zra_test::FakeControl;
using zra_test::Times;

namespace {

// Folds the loaded-class count of each tick time into the tick's sample; a
// tick listed as failing returns false.
class FakeCollector : public ZRA_TelemetryCollectorBase {
 public:
  FakeCollector(ACE_INT64 i_interval, ACE_UINT32 i_bulk) : m_interval(i_interval), m_bulk(i_bulk) {}

  // i_ok set to false makes doCollection report failure for this tick; the tick time also serves
  // as the sample id passed to collect_report.
  void tick(ACE_INT64 i_time, bool i_ok = true) {
    m_now = i_time;
    m_ok = i_ok;
    collect_report(static_cast<ACE_UINT64>(i_time));
  }

  // Without a reading for the tick time, adds a loaded-class count equal to that time, so each
  // sample's value shows which tick produced it.
  bool doCollection() override {
    auto readings = m_readings.find(m_now);
    if (readings != m_readings.end()) {
      for (TD::MetricType record : readings->second) add(std::move(record));
    } else {
      add(TD::LOADED_CLASSES_METRIC(static_cast<ACE_UINT32>(m_now)));
    }
    return m_ok;
  }
  ACE_UINT32 getBulkSize() const override { return m_bulk; }
  milliseconds getSamplingInterval() const override { return milliseconds(m_interval); }

  // Times of the pending samples in list order, which is not always time order (see kStamped).
  Times pendingTimes() const {
    Times times;
    for (const auto& pair : m_telemetry_data_bulk) times.push_back(std::get<1>(pair).count());
    return times;
  }
  const TD::TelemetryDataList& pending() const { return m_telemetry_data_bulk; }
  const TD& next() const { return m_next_data; }

  // Records to add at a given tick time, filled by a test before it ticks.
  std::map<ACE_INT64, std::vector<TD::MetricType>> m_readings;

 private:
  ACE_INT64 m_interval;
  ACE_UINT32 m_bulk;
  ACE_INT64 m_now = 0;
  bool m_ok = true;
};

struct Tick {
  ACE_INT64 time;
  bool ok;
};

// handedOff holds one list of sample times per bulk in hand-off order; pending holds the samples
// left after the last tick.
struct RoutingCase {
  const char* name;
  ACE_INT64 interval;
  ACE_INT64 bucketSize;
  ACE_UINT32 bulk;
  std::vector<Tick> ticks;
  std::vector<Times> handedOff;
  Times pending;
};

// One day in milliseconds, used for the forward jump that counts as a break rather than a gap.
const ACE_INT64 DAY_MS = 86400000;

// The first successful tick is never kept. In the first case, 850 is dropped and 900 and 1000 stay
// pending with no filler between them, because only one sample was pending. 1112 then falls in
// bucket 1100, so one gap sample at 1050 goes before it. On the wider grid, fillers step by the
// bucket size: 1150 and 1250 come before 1400. With bulk 3, the gap 1050 to 1250 needs three
// fillers and is filled, but 1300 would need four and is a break.
const RoutingCase kRouting[] = {
    {"one gap sample before the new bucket", 50, 50, 100, {{850, true}, {900, true}, {1000, true}, {1112, true}},
     {}, {900, 1000, 1050, 1100}},
    {"two gap samples", 50, 50, 100, {{900, true}, {950, true}, {1000, true}, {1180, true}}, {},
     {950, 1000, 1050, 1100, 1150}},
    {"one pending sample is not filled after", 50, 50, 100, {{900, true}, {1000, true}, {1300, true}}, {},
     {1000, 1300}},
    {"a failed first tick is not counted", 50, 50, 100, {{900, false}, {950, true}, {1000, true}, {1050, true}},
     {}, {1000, 1050}},
    {"a failed tick adds nothing", 50, 50, 100, {{900, true}, {950, true}, {1000, false}, {1050, true}}, {},
     {950, 1050}},
    {"gap samples on a wider bucket grid", 50, 100, 100, {{900, true}, {1000, true}, {1050, true}, {1400, true}},
     {}, {1000, 1050, 1150, 1250, 1400}},
    {"a backward step appends without gap samples", 50, 50, 100,
     {{900, true}, {1000, true}, {1050, true}, {500, true}, {550, true}}, {}, {1000, 1050, 500, 550}},
    {"a one-day forward jump is a break", 50, 50, 100, {{900, true}, {1000, true}, {1050, true}, {1050 + DAY_MS, true}},
     {}, {1000, 1050, 1050 + DAY_MS}},
    {"a gap of one bulk is filled", 50, 50, 3, {{900, true}, {1000, true}, {1050, true}, {1250, true}},
     {{1000, 1050, 1100, 1150, 1200, 1250}}, {}},
    {"a gap of more than one bulk is a break", 50, 50, 3, {{900, true}, {1000, true}, {1050, true}, {1300, true}},
     {}, {1000, 1050, 1300}},
    {"a full bulk is handed off with one sample more", 50, 50, 2,
     {{900, true}, {950, true}, {1000, true}, {1050, true}, {1100, true}}, {{950, 1000, 1050}}, {1100}},
    {"bulk size 1 hands off every second tick", 60000, 50, 1,
     {{0, true}, {60000, true}, {120000, true}, {180000, true}, {240000, true}},
     {{60000, 120000}, {180000, 240000}}, {}},
    {"an interval of 0 neither divides nor reports", 0, 50, 100, {{900, true}, {1000, true}, {1100, true}}, {}, {}},
    {"a negative interval neither divides nor reports", -50, 50, 100, {{900, true}, {1000, true}}, {}, {}},
};

}  // namespace

TEST(TelemetryCollector, TicksRouteIntoBucketsGapsAndBulks) {
  LogDir log;
  for (const RoutingCase& c : kRouting) {
    SCOPED_TRACE(c.name);
    FakeControl control;
    FakeCollector collector(c.interval, c.bulk);
    // Each case must accept its bucket size before ticking, or its routing would use another grid.
    ASSERT_TRUE(collector.setBucketSize(milliseconds(c.bucketSize)));
    for (const Tick& tick : c.ticks) collector.tick(tick.time, tick.ok);
    EXPECT_EQ(control.bulkTimes(), c.handedOff);
    // Every bulk reaches the control task as a telemetry report message.
    for (int code : control.codes) EXPECT_EQ(code, ZRA_ProfileOperation::_TelemetryReport);
    EXPECT_EQ(collector.pendingTimes(), c.pending);
  }
}

TEST(TelemetryCollector, GapSamplesFollowEachMetricsRule) {
  LogDir log;
  FakeControl control;
  FakeCollector collector(50, 100);
  // One record of each kind, so the test can see which rule each metric follows in a gap sample.
  auto reading = [](ACE_UINT32 classes, ACE_UINT64 used) {
    return std::vector<TD::MetricType>{TD::LOADED_CLASSES_METRIC(classes), TD::MEMORY_METRIC{0, 10000, used, 0, 0},
                                       TD::EXCEPTION_METRIC{2, 0}, TD::GC_METRIC{1, 1, 1.0f}};
  };
  collector.m_readings[950] = reading(5, 500);
  collector.m_readings[1000] = reading(6, 1000);
  collector.m_readings[1180] = reading(9, 2000);
  for (ACE_INT64 time : {900, 950, 1000, 1180}) collector.tick(time);
  ASSERT_EQ(collector.pendingTimes(), (Times{950, 1000, 1050, 1100, 1150}));
  // The gap sample at 1050 keeps the class count 6 of the sample before it and resets the
  // exception count to 0. It leaves the full-collection count unset (NaN), and moves heap use
  // linearly from 1000 toward 2000 across the 150 ms to bucket 1150: 1000 + 1000 * 50 / 150 =
  // 1333.33.
  struct Expected {
    float classes, used, exceptions, fullCollections;
  } expected[] = {
      {5, 500, 2, 1}, {6, 1000, 2, 1}, {6, 1000 + 1000 * 50.0f / 150, 0, TD::NaN},
      // From the gap sample before: 1333.33 + (2000 - 1333.33) * 50 / 100.
      {6, 1000 + 1000 * 50.0f / 150 + (2000 - (1000 + 1000 * 50.0f / 150)) * 50 / 100, 0, TD::NaN}, {9, 2000, 2, 1}};
  size_t i = 0;
  for (const auto& pair : collector.pending()) {
    SCOPED_TRACE(std::get<1>(pair).count());
    const TD& sample = std::get<0>(pair);
    EXPECT_FLOAT_EQ(sample[TD::LOADED_CLASSES_COUNT], expected[i].classes);
    EXPECT_FLOAT_EQ(sample[TD::HEAP_USED_BYTES], expected[i].used);
    EXPECT_FLOAT_EQ(sample[TD::EXCEPTION_COUNT], expected[i].exceptions);
    EXPECT_FLOAT_EQ(sample[TD::GC_FULL_COUNT], expected[i].fullCollections);
    ++i;
  }
}

namespace {

enum class Lands { Pending, Next };

struct StampedCase {
  const char* name;
  ACE_INT64 stamp;
  Lands lands;
  // Zero when the record lands in the next sample instead.
  Times pending;  // after the record, the first tick at 9900 discarded
  ACE_INT64 holder;  // time of the pending sample that holds the record
};

// After the ticks at 9900, 9950 and 10000, 9950 and 10000 are pending. A stamp of 10149 maps to
// bucket 10100, which is not yet pending, so a new sample for it goes to the front. A stamp of
// 10150 maps to bucket 10150, more than two ticks past 10000, so it goes into the next sample and
// is logged.
const StampedCase kStamped[] = {
    {"the current bucket", 10020, Lands::Pending, {9950, 10000}, 10000},
    {"an older pending bucket", 9960, Lands::Pending, {9950, 10000}, 9950},
    {"two ticks ahead gets a new sample at the front", 10100, Lands::Pending, {10100, 9950, 10000}, 10100},
    {"its bucket, not its time, decides", 10149, Lands::Pending, {10100, 9950, 10000}, 10100},
    {"a bucket before every pending one goes to the front", 9000, Lands::Pending, {9000, 9950, 10000}, 9000},
    {"more than two ticks ahead waits for the next tick", 10150, Lands::Next, {9950, 10000}, 0},
};

}  // namespace

TEST(TelemetryCollector, StampedRecordsGoToTheSampleOfTheirBucket) {
  LogDir log;
  for (const StampedCase& c : kStamped) {
    SCOPED_TRACE(c.name);
    FakeControl control;
    FakeCollector collector(50, 100);
    for (ACE_INT64 time : {9900, 9950, 10000}) collector.tick(time);
    // The stamp in milliseconds splits into seconds and microseconds, for example 10020 ms becomes
    // 10 s and 20000 µs.
    collector.add(TD::GC_METRIC{1, 0, 2.0f}, ACE_Time_Value(c.stamp / 1000, (c.stamp % 1000) * 1000));
    EXPECT_EQ(collector.pendingTimes(), c.pending);
    for (const auto& pair : collector.pending()) {
      // Only the holder sample carries the total collection count of 1; every other pending sample
      // must leave it unset.
      float want = c.lands == Lands::Pending && std::get<1>(pair).count() == c.holder ? 1.0f : TD::NaN;
      EXPECT_FLOAT_EQ(std::get<0>(pair)[TD::GC_TOTAL_COUNT], want) << std::get<1>(pair).count();
    }
    EXPECT_FLOAT_EQ(collector.next()[TD::GC_TOTAL_COUNT], c.lands == Lands::Next ? 1.0f : TD::NaN);
  }
  // Only the 10150 case logs this line.
  EXPECT_NE(log.waitFor("Future metric , correcting sequence 10150 mapped bucket 10150 last bucket 10000").find("Future metric , correcting sequence 10150 mapped bucket 10150 last bucket 10000"), std::string::npos);
}

TEST(TelemetryCollector, StampedRecordBeforeTheFirstTickWaitsForTheNextTick) {
  LogDir log;
  FakeCollector collector(50, 100);
  collector.add(TD::LIVE_OBJECTS_METRIC(4), ACE_Time_Value(10, 0));
  // Without a tick yet there is no bucket to map to, so the record goes into the next sample.
  EXPECT_FLOAT_EQ(collector.next()[TD::LIVE_OBJECTS_COUNT], 4.0f);
  // Becomes the sample of the tick after the next one: the first tick
  // (9900) only rotates it in, the second reports it.
  FakeControl control;
  for (ACE_INT64 time : {9900, 9950, 10000}) collector.tick(time);
  ASSERT_EQ(collector.pendingTimes(), (Times{9950, 10000}));
  EXPECT_FLOAT_EQ(std::get<0>(collector.pending().front())[TD::LIVE_OBJECTS_COUNT], 4.0f);
  EXPECT_FLOAT_EQ(std::get<0>(collector.pending().back())[TD::LIVE_OBJECTS_COUNT], TD::NaN);
}

TEST(TelemetryCollector, TwoSamplesMayShareABucket) {
  LogDir log;
  FakeControl control;
  FakeCollector collector(50, 100);
  for (ACE_INT64 time : {9900, 9950, 10000}) collector.tick(time);
  // Stamped 10050 ms, one tick past the last bucket 10000, so it gets its own sample at the front;
  // the tick at 10050 then appends a second sample with the same time.
  collector.add(TD::GC_METRIC{1, 0, 2.0f}, ACE_Time_Value(10, 50000));
  collector.tick(10050);
  EXPECT_EQ(collector.pendingTimes(), (Times{10050, 9950, 10000, 10050}));
}

TEST(TelemetryCollector, BucketSizeOfZeroOrLessIsRefused) {
  LogDir log;
  FakeCollector collector(50, 100);
  ASSERT_TRUE(collector.setBucketSize(milliseconds(100)));
  EXPECT_FALSE(collector.setBucketSize(milliseconds(0)));
  EXPECT_FALSE(collector.setBucketSize(milliseconds(-5)));
  // A refused size leaves the earlier size in force.
  EXPECT_EQ(collector.getBucketSize(), milliseconds(100));
  EXPECT_NE(log.waitFor("Bad bucket size 0 ms , keeping 100 ms").find("Bad bucket size 0 ms , keeping 100 ms"), std::string::npos);
  EXPECT_NE(log.waitFor("Bad bucket size -5 ms , keeping 100 ms").find("Bad bucket size -5 ms , keeping 100 ms"), std::string::npos);
}

TEST(TelemetryCollector, RefusedBulkIsDropped) {
  LogDir log;
  FakeControl control;
  control.accept = false;
  FakeCollector collector(50, 2);
  for (ACE_INT64 time : {900, 950, 1000, 1050}) collector.tick(time);
  // With bulk 2, the first hand-off holds three samples, as in kRouting.
  EXPECT_EQ(control.bulkTimes(), (std::vector<Times>{{950, 1000, 1050}}));
  // A refused bulk is not kept pending for a later retry.
  EXPECT_TRUE(collector.pending().empty());
}

TEST(TelemetryCollector, BulkWithoutControlTaskIsDropped) {
  LogDir log;
  // Needs a registry with no control task; any test that registers one must remove it first.
  ASSERT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>(), nullptr);
  FakeCollector collector(50, 2);
  for (ACE_INT64 time : {900, 950, 1000, 1050, 1100}) collector.tick(time);
  // The bulk of 950, 1000 and 1050 is gone, and only the sample after it remains.
  EXPECT_EQ(collector.pendingTimes(), (Times{1100}));
  EXPECT_NE(log.waitFor("Telemetry bulk dropped , no control task").find("Telemetry bulk dropped , no control task"), std::string::npos);
}

TEST(TelemetryCollector, StampedRecordsStayBoundedWhileCollectionFails) {
  LogDir log;
  FakeControl control;
  FakeCollector collector(50, 5);
  collector.tick(10000);
  const int records = 20;
  for (int i = 1; i <= records; ++i) {
    ACE_INT64 time = 10000 + 50 * i;
    // The failed tick adds no sample of its own; the record stamped at its time is then added to
    // the sample of its bucket.
    collector.tick(time, false);
    collector.add(TD::GC_METRIC{1, 0, 1.0f}, ACE_Time_Value(time / 1000, (time % 1000) * 1000));
    // The pending list never grows beyond the bulk size of 5, even though no collection succeeds.
    EXPECT_LE(collector.pending().size(), 5u);
  }
  size_t handedOff = 0;
  for (const Times& bulk : control.bulkTimes()) handedOff += bulk.size();
  // Every record ends up in exactly one sample, either handed off or still pending, so none is
  // lost or counted twice.
  EXPECT_EQ(handedOff + collector.pending().size(), static_cast<size_t>(records));
}

TEST(TelemetryCollector, BucketSizeSetFromAnotherThreadWhileTicking) {
  LogDir log;
  FakeControl control;
  FakeCollector collector(50, 10);
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    // Alternates the bucket size between 50 and 25 ms as fast as it can while ticks route samples.
    for (int i = 0; !done; ++i) collector.setBucketSize(milliseconds(i % 2 == 0 ? 50 : 25));
  });
  // The steps vary with time % 3: from 1000 the step is 100 (1000 % 3 = 1), then 150 (1100 % 3 =
  // 2), so gaps of different widths occur.
  for (ACE_INT64 time = 1000; time < 1000 + 50 * 200; time += 50 * (1 + time % 3)) collector.tick(time);
  done = true;
  refresher.join();
  EXPECT_GT(control.bulkTimes().size(), 0u);
}

TEST(TelemetryCollector, StampedRecordWithoutAPositiveIntervalWaitsForTheNextTick) {
  LogDir log;
  FakeCollector collector(0, 100);
  collector.add(TD::GC_METRIC{1, 0, 1.0f}, ACE_Time_Value(10, 0));
  // Without a positive interval the record cannot be mapped to a bucket and waits in the next
  // sample.
  EXPECT_FLOAT_EQ(collector.next()[TD::GC_TOTAL_COUNT], 1.0f);
  EXPECT_TRUE(collector.pending().empty());
}

// A collection that fails on every tick, records stamped ahead of ticks that
// lag, a bad interval or a missing control task would each write a line per
// tick or record: a thousand give one line, counting the first.
TEST(TelemetryCollector, RepeatedLinesAreWrittenOnceWithTheirCount) {
  struct Case {
    const char* name;
    ACE_INT64 interval;
    ACE_UINT32 bulk;
    // Causes one occurrence of the repeated line; i keeps the tick times moving forward.
    void (*occur)(FakeCollector&, ACE_INT64 i);
    // Must match exactly one line in the whole log text.
    const char* kind;  // the part every such line has
    const char* line;  // the whole first line
  } cases[] = {
      {"collection fails", 50, 100, [](FakeCollector& c, ACE_INT64 i) { c.tick(10000 + 50 * i, false); },
       "] Error during telemetry collection , sample id ",
       "] Error during telemetry collection , sample id 10000 skiped (1 times since the last such line)\n"},
      {"record stamped ahead", 50, 100,
       [](FakeCollector& c, ACE_INT64) { c.add(TD::GC_METRIC{1, 0, 1.0f}, ACE_Time_Value(20, 0)); },
       "] Future metric , correcting sequence ",
       "] Future metric , correcting sequence 20000 mapped bucket 20000 last bucket 0 (1 times since the last such "
       "line)\n"},
      {"interval of 0", 0, 100, [](FakeCollector& c, ACE_INT64 i) { c.tick(30000 + 50 * i); },
       "] Bad sampling interval ",
       "] Bad sampling interval 0 ms , sample id 30000 skiped (1 times since the last such line)\n"},
      {"no control task", 50, 1, [](FakeCollector& c, ACE_INT64 i) { c.tick(40000 + 50 * i); },
       "] Telemetry bulk dropped , no control task",
       "] Telemetry bulk dropped , no control task (1 times since the last such line)\n"},
  };
  LogDir log;
  // The no-control-task case needs an empty registry for this key.
  ASSERT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCollector collector(c.interval, c.bulk);
    for (ACE_INT64 i = 0; i < 1000; ++i) c.occur(collector, i);
    // A marker line that follows the case's lines, so waiting for it returns text that covers all
    // of them.
    ZRA_LOG_INFO("done: " << c.name);
    std::string text = log.waitFor(std::string("done: ") + c.name + "\n");
    // A thousand occurrences produce only the first line, with a count of 1.
    EXPECT_EQ(zra_test::occurrences(text, c.kind), 1u) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}
