/*
 * Checks that folding telemetry records into a fresh ZRA_TelemetryData sample sets exactly the
 * expected slots. Each record is a MetricType variant, and the sample itself is the visitor passed
 * to boost::apply_visitor. After that, every slot from 0 up to TD::LAST is read back by index. The
 * other tests pin the variant's alternative positions and check how the one-value records compare,
 * assign and convert to ACE_UINT32.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ZRA_TelemetryData.h"

typedef ZRA_TelemetryData TD;

namespace {

// One table row: a trace name, the records folded in order into one sample, and the slot values
// that fold must leave behind.
struct FoldCase {
  const char* name;
  // Records of the same kind can repeat, so a row can show whether a figure is summed or
  // overwritten.
  std::vector<TD::MetricType> records;
  // Every slot not named here must stay empty.
  std::map<TD::TELE_METRIC, float> expected;
};

std::vector<FoldCase> foldCases() {
  // Worked numbers: two GC_METRIC records give GC_TOTAL_COUNT 1+2=3 and GC_STOP_MS 2.5+1.0=3.5.
  // The two MEMORY_METRIC records sum allocations 7+3=10 and releases 9+1=10.
  // EXCEPTION_METRIC{3,1} and {5,2} give EXCEPTION_COUNT 3+1+5+2=11, while the caught and uncaught
  // counts take the last record's 5 and 2. The descriptor count is 40 minus the 2+3+7 sockets,
  // that is 28. GC_CPU_USAGE is 5 over 50 as a percentage, that is 10. A zero wall clock yields
  // usages of 0.
  return {
      {"threads", {TD::THREADS_METRIC{1, 2, 3, 4, 5, 6}},
       {{TD::THREAD_BLOCKED_COUNT, 1}, {TD::THREAD_WAITING_COUNT, 2}, {TD::THREAD_TIMED_WAITING_COUNT, 3},
        {TD::THREAD_RUNNING_COUNT, 4}, {TD::THREAD_IOWAIT_COUNT, 5}, {TD::THREAD_GC_COUNT, 6}}},
      {"two collections add up, no full one", {TD::GC_METRIC{1, 0, 2.5f}, TD::GC_METRIC{2, 0, 1.0f}},
       {{TD::GC_TOTAL_COUNT, 3}, {TD::GC_STOP_MS, 3.5f}}},
      {"a full collection", {TD::GC_METRIC{1, 1, 1500.0f}},
       {{TD::GC_TOTAL_COUNT, 1}, {TD::GC_FULL_COUNT, 1}, {TD::GC_STOP_MS, 1500}}},
      {"cpu in a container", {TD::CPU_METRIC{30, 80, 50.0f, 100}},
       {{TD::PROCESS_CPU_USAGE_MS, 30}, {TD::HOST_CPU_USAGE_MS, 80}, {TD::WALL_CLOCK_MS, 100},
        {TD::PROCESS_CPU_USAGE, 30}, {TD::HOST_CPU_USAGE, 80}, {TD::CONTAINER_RESERVED_CPU_LIMIT, 20},
        {TD::OTHER_PROCESSES_CPU_USAGE, 50}}},
      {"cpu with no container limit", {TD::CPU_METRIC{30, 80, 100.0f, 100}},
       {{TD::PROCESS_CPU_USAGE_MS, 30}, {TD::HOST_CPU_USAGE_MS, 80}, {TD::WALL_CLOCK_MS, 100},
        {TD::PROCESS_CPU_USAGE, 30}, {TD::HOST_CPU_USAGE, 80}, {TD::OTHER_PROCESSES_CPU_USAGE, 50}}},
      {"process cpu above the wall clock is capped", {TD::CPU_METRIC{150, 80, 0.0f, 100}},
       {{TD::PROCESS_CPU_USAGE_MS, 100}, {TD::HOST_CPU_USAGE_MS, 80}, {TD::WALL_CLOCK_MS, 100},
        {TD::PROCESS_CPU_USAGE, 100}, {TD::HOST_CPU_USAGE, 80}, {TD::OTHER_PROCESSES_CPU_USAGE, -20}}},
      {"cpu without wall clock changes nothing", {TD::CPU_METRIC{30, 80, 50.0f, 0}}, {}},
      {"heap total 0 only adds allocations", {TD::MEMORY_METRIC{0, 0, 0, 7, 9}, TD::MEMORY_METRIC{0, 0, 0, 3, 1}},
       {{TD::HEAP_ALLOCATED_BYTES, 10}, {TD::HEAP_RELEASED_BYTES, 10}}},
      {"heap free and used derived from total", {TD::MEMORY_METRIC{0, 100, 0, 0, 0}},
       {{TD::HEAP_TOTAL_BYTES, 100}, {TD::HEAP_FREE_BYTES, 100}, {TD::HEAP_USED_BYTES, 100},
        {TD::HEAP_ALLOCATED_BYTES, 0}, {TD::HEAP_RELEASED_BYTES, 0}}},
      {"heap figures as read", {TD::MEMORY_METRIC{10, 100, 60, 5, 0}},
       {{TD::HEAP_TOTAL_BYTES, 100}, {TD::HEAP_FREE_BYTES, 10}, {TD::HEAP_USED_BYTES, 60},
        {TD::HEAP_ALLOCATED_BYTES, 5}, {TD::HEAP_RELEASED_BYTES, 0}}},
      {"used above total gives no free bytes, not a wrapped count", {TD::MEMORY_METRIC{0, 100, 120, 0, 0}},
       {{TD::HEAP_TOTAL_BYTES, 100}, {TD::HEAP_FREE_BYTES, 0}, {TD::HEAP_USED_BYTES, 120},
        {TD::HEAP_ALLOCATED_BYTES, 0}, {TD::HEAP_RELEASED_BYTES, 0}}},
      {"free above total gives no used bytes", {TD::MEMORY_METRIC{130, 100, 0, 0, 0}},
       {{TD::HEAP_TOTAL_BYTES, 100}, {TD::HEAP_FREE_BYTES, 130}, {TD::HEAP_USED_BYTES, 0},
        {TD::HEAP_ALLOCATED_BYTES, 0}, {TD::HEAP_RELEASED_BYTES, 0}}},
      {"heap figures not read leave their slots and those derived from them empty",
       {TD::MEMORY_METRIC{std::nullopt, 100, std::nullopt, std::nullopt, std::nullopt}},
       {{TD::HEAP_TOTAL_BYTES, 100}}},
      {"heap total not read leaves total and free empty",
       {TD::MEMORY_METRIC{std::nullopt, std::nullopt, 60, 5, 0}},
       {{TD::HEAP_USED_BYTES, 60}, {TD::HEAP_ALLOCATED_BYTES, 5}, {TD::HEAP_RELEASED_BYTES, 0}}},
      {"heap free not read: derived from used and total, a used of 0 is sent",
       {TD::MEMORY_METRIC{std::nullopt, 100, 0, 0, 0}},
       {{TD::HEAP_TOTAL_BYTES, 100}, {TD::HEAP_FREE_BYTES, 100}, {TD::HEAP_USED_BYTES, 0},
        {TD::HEAP_ALLOCATED_BYTES, 0}, {TD::HEAP_RELEASED_BYTES, 0}}},
      {"nothing read sets nothing", {TD::MEMORY_METRIC{}}, {}},
      {"user threads", {TD::USER_THREADS_METRIC{25, 50}},
       {{TD::USER_THREADS_CPU_USAGE, 50}, {TD::USER_THREADS_CPU_USAGE_MS, 25}, {TD::USER_THREADS_CPU_WALL_CLOCK, 50}}},
      {"user threads without wall clock", {TD::USER_THREADS_METRIC{25, 0}},
       {{TD::USER_THREADS_CPU_USAGE, 0}, {TD::USER_THREADS_CPU_USAGE_MS, 25}, {TD::USER_THREADS_CPU_WALL_CLOCK, 0}}},
      {"live objects", {TD::LIVE_OBJECTS_METRIC(42)}, {{TD::LIVE_OBJECTS_COUNT, 42}}},
      {"loaded classes", {TD::LOADED_CLASSES_METRIC(7)}, {{TD::LOADED_CLASSES_COUNT, 7}}},
      {"exceptions twice", {TD::EXCEPTION_METRIC{3, 1}, TD::EXCEPTION_METRIC{5, 2}},
       {{TD::EXCEPTION_COUNT, 11}, {TD::CAUGHT_EXCEPTION_COUNT, 5}, {TD::UNCAUGHT_EXCEPTION_COUNT, 2}}},
      {"descriptors that are not sockets", {TD::FILE_DESCRIPTOR_METRIC{40, 12, 2, 3, 7}},
       {{TD::FILE_DESCRIPTOR_COUNT, 28}, {TD::SOCKET_LISTEN_COUNT, 2}, {TD::SOCKET_INCOMING_COUNT, 3},
        {TD::SOCKET_OUTGOING_COUNT, 7}}},
      {"os memory", {TD::OS_MEMORY_METRIC{1, 2, 3, 4}},
       {{TD::HOST_SWAP_USED_BYTES, 1}, {TD::HOST_RAM_USED_BYTES, 2}, {TD::PROCESS_RAM_USED_BYTES, 4}}},
      {"gc cpu", {TD::GC_CPU_METRIC{5.0f, 50.0f}}, {{TD::GC_CPU_TIME_MS, 5}, {TD::GC_CPU_USAGE, 10}}},
      {"gc cpu without wall clock", {TD::GC_CPU_METRIC{5.0f, 0.0f}}, {{TD::GC_CPU_TIME_MS, 5}, {TD::GC_CPU_USAGE, 0}}},
      {"load average", {TD::HOST_LOAD_AVG_METRIC(1.5f)}, {{TD::HOST_LOAD_AVG_1, 1.5f}}},
      {"heap before a collection", {TD::BEFORE_GC_MEMORY_METRIC{100, 60, 30, 80}},
       {{TD::GC_START_HEAP_TOTAL_BYTES, 100}, {TD::GC_START_HEAP_USED_BYTES, 60}, {TD::GC_START_OLD_USED_BYTES, 30},
        {TD::GC_START_OLD_TOTAL_BYTES, 80}}},
      {"heap after a collection", {TD::AFTER_GC_MEMORY_METRIC{{100, 40, 20, 80}}},
       {{TD::GC_END_HEAP_TOTAL_BYTES, 100}, {TD::GC_END_HEAP_USED_BYTES, 40}, {TD::GC_END_OLD_USED_BYTES, 20},
        {TD::GC_END_OLD_TOTAL_BYTES, 80}}},
      {"heap figures not read leave their slots empty, a figure of 0 is set",
       {TD::BEFORE_GC_MEMORY_METRIC{std::nullopt, 60, 0, std::nullopt},
        TD::AFTER_GC_MEMORY_METRIC{{0, std::nullopt, std::nullopt, 80}}},
       {{TD::GC_START_HEAP_USED_BYTES, 60}, {TD::GC_START_OLD_USED_BYTES, 0}, {TD::GC_END_HEAP_TOTAL_BYTES, 0},
        {TD::GC_END_OLD_TOTAL_BYTES, 80}}},
  };
}

}  // namespace

TEST(TelemetryMetrics, EveryRecordSetsOnlyItsOwnSlots) {
  // SCOPED_TRACE tags each failure with the case name, so a failing row can be found without a
  // per-row test.
  for (const FoldCase& c : foldCases()) {
    SCOPED_TRACE(c.name);
    // A new sample per case keeps one row's slots from leaking into the next row's checks.
    TD sample;
    // Records are applied in their listed order, so summing and last-value rows see every record.
    for (TD::MetricType record : c.records) boost::apply_visitor(sample, record);
    // Walking every slot, not just the expected ones, catches a record that writes a slot it does
    // not own.
    for (int slot = 0; slot < TD::LAST; ++slot) {
      auto expected = c.expected.find(static_cast<TD::TELE_METRIC>(slot));
      // A slot not named in the row is expected to hold TD::NaN, which the test takes as the empty
      // value.
      float want = expected == c.expected.end() ? TD::NaN : expected->second;
      EXPECT_FLOAT_EQ(sample[slot], want) << "slot " << slot;
    }
  }
}

// which() returns an alternative's zero-based position in MetricType's declared type list. These
// checks therefore fail if the record types are reordered or one is inserted before them.
TEST(TelemetryMetrics, VariantIndexFollowsTheRecordOrder) {
  EXPECT_EQ(TD::MetricType(TD::THREADS_METRIC{}).which(), 0);
  EXPECT_EQ(TD::MetricType(TD::GC_METRIC{}).which(), 1);
  EXPECT_EQ(TD::MetricType(TD::LIVE_OBJECTS_METRIC(1)).which(), 5);
  EXPECT_EQ(TD::MetricType(TD::LOADED_CLASSES_METRIC(1)).which(), 6);
  EXPECT_EQ(TD::MetricType(TD::HOST_LOAD_AVG_METRIC(1.0f)).which(), 11);
  EXPECT_EQ(TD::MetricType(TD::BEFORE_GC_MEMORY_METRIC{}).which(), 12);
  EXPECT_EQ(TD::MetricType(TD::AFTER_GC_MEMORY_METRIC{}).which(), 13);
}

// LIVE_OBJECTS_METRIC wraps a single ACE_UINT32 in t. It can be default-built, built or assigned
// from the raw value, and compared with either another record or a raw value on either side.
TEST(TelemetryMetrics, OneValueRecordsCompareWithEachOtherAndTheirValue) {
  TD::LIVE_OBJECTS_METRIC none;
  // A default-built record starts at 0.
  EXPECT_EQ(none.t, 0u);
  TD::LIVE_OBJECTS_METRIC three(3);
  // Assigning a raw value goes through to t, so none now holds 5 and orders above three.
  none = 5;
  EXPECT_TRUE(three < none);
  EXPECT_TRUE(none >= three);
  EXPECT_TRUE(three == 3u);
  // The raw value on the left-hand side must compile and agree with the right-hand form.
  EXPECT_TRUE(3u == three);
  EXPECT_TRUE(2u < three);
  EXPECT_TRUE(three <= 4u);
  ACE_UINT32& value = three;
  value = 9;
  EXPECT_EQ(three.t, 9u);
}
