/*
 * Checks the metric dictionary of ZRA_TelemetryData, its gap-fill rules, the value behaviour of a
 * sample, and the log table that dump writes. kMetrics lists all 47 slots in id order, each with
 * its wire name and rule. The dictionary tests walk it against that table. The gap-fill tests call
 * each descriptor's rule through its member pointer, passing a list of pending samples and the
 * newly collected pair, and read back the value the rule gives for the gap. The dump tests capture
 * the log through LogDir and compare the whole entry.
 */
#include "ZRA_TelemetryData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "TaskTestUtil.h"

using std::chrono::milliseconds;
typedef ZRA_TelemetryData TD;
typedef ZRA_TelemetryDescriptor Desc;

namespace {

// The four gap-fill rules. ruleName gives the matching function's name for failure messages, and
// functionOf the member pointer to compare with the descriptor's.
enum class Rule { None, Zero, Nearest, Linear };

const char* ruleName(Rule rule) {
  switch (rule) {
    case Rule::None:
      return "no_interpolate";
    case Rule::Zero:
      return "zero";
    case Rule::Nearest:
      return "nearest_neighbor";
    case Rule::Linear:
      return "linear_interpolation";
  }
  return "?";
}

Desc::InterapolationFunction functionOf(Rule rule) {
  switch (rule) {
    case Rule::None:
      return &Desc::no_interpolate;
    case Rule::Zero:
      return &Desc::zero;
    case Rule::Nearest:
      return &Desc::nearest_neighbor;
    case Rule::Linear:
      return &Desc::linear_interpolation;
  }
  return nullptr;
}

struct MetricCase {
  ACE_INT32 id;
  TD::TELE_METRIC slot;
  const char* wireName;
  Rule rule;
};

// Listed in id order, which must also be enumerator order. The wire name can differ from the slot
// name: GC_CPU_TIME_MS goes out as GC_SPENT_MS, and WALL_CLOCK_MS as CPU_WALL_CLOCK.
const MetricCase kMetrics[] = {
    {0, TD::THREAD_RUNNING_COUNT, "THREAD_RUNNING_COUNT", Rule::Nearest},
    {1, TD::THREAD_WAITING_COUNT, "THREAD_WAITING_COUNT", Rule::Nearest},
    {2, TD::THREAD_TIMED_WAITING_COUNT, "THREAD_TIMED_WAITING_COUNT", Rule::Nearest},
    {3, TD::THREAD_BLOCKED_COUNT, "THREAD_BLOCKED_COUNT", Rule::Nearest},
    {4, TD::THREAD_IOWAIT_COUNT, "THREAD_IOWAIT_COUNT", Rule::Nearest},
    {5, TD::THREAD_GC_COUNT, "THREAD_GC_COUNT", Rule::Nearest},
    {6, TD::GC_CPU_TIME_MS, "GC_SPENT_MS", Rule::Zero},
    {7, TD::GC_TOTAL_COUNT, "GC_COUNT", Rule::Zero},
    {8, TD::GC_FULL_COUNT, "GC_FULL_COUNT", Rule::None},
    {9, TD::GC_STOP_MS, "GC_STOP_MS", Rule::Zero},
    {10, TD::GC_CPU_USAGE, "GC_CPU_USAGE", Rule::Linear},
    {11, TD::PROCESS_CPU_USAGE, "PROCESS_CPU_USAGE", Rule::Linear},
    {12, TD::HOST_CPU_USAGE, "HOST_CPU_USAGE", Rule::Linear},
    {13, TD::CONTAINER_RESERVED_CPU_LIMIT, "CONTAINER_RESERVED_CPU_LIMIT", Rule::Linear},
    {14, TD::USER_THREADS_CPU_USAGE, "USER_THREADS_CPU_USAGE", Rule::Linear},
    {15, TD::USER_THREADS_CPU_USAGE_MS, "USER_THREADS_CPU_TIME", Rule::Linear},
    {16, TD::USER_THREADS_CPU_WALL_CLOCK, "USER_THREADS_CPU_WALL_CLOCK", Rule::Linear},
    {17, TD::HEAP_USED_BYTES, "USED_HEAP_BYTES", Rule::Linear},
    {18, TD::HEAP_FREE_BYTES, "FREE_HEAP_BYTES", Rule::Linear},
    {19, TD::HEAP_TOTAL_BYTES, "TOTAL_HEAP_BYTES", Rule::Linear},
    {20, TD::HEAP_ALLOCATED_BYTES, "HEAP_ALLOCATION_BYTES", Rule::Linear},
    {21, TD::HEAP_RELEASED_BYTES, "HEAP_RELEASE_BYTES", Rule::Linear},
    {22, TD::LOADED_CLASSES_COUNT, "LOADED_CLASSES_COUNT", Rule::Nearest},
    {23, TD::LIVE_OBJECTS_COUNT, "LIVE_OBJECTS_COUNT", Rule::Nearest},
    {24, TD::EXCEPTION_COUNT, "EXCEPTION_COUNT", Rule::Zero},
    {25, TD::FILE_DESCRIPTOR_COUNT, "FILE_DESCRIPTOR_COUNT", Rule::Linear},
    {26, TD::HOST_RAM_USED_BYTES, "HOST_RAM_USED_BYTES", Rule::Linear},
    {27, TD::HOST_SWAP_USED_BYTES, "HOST_SWAP_USED_BYTES", Rule::Linear},
    {28, TD::HOST_CPU_USAGE_MS, "HOST_CPU_TIME", Rule::Linear},
    {29, TD::PROCESS_CPU_USAGE_MS, "PROCESS_CPU_TIME", Rule::Linear},
    {30, TD::PROCESS_RAM_USED_BYTES, "PROCESS_RAM_USED_BYTES", Rule::Linear},
    {31, TD::WALL_CLOCK_MS, "CPU_WALL_CLOCK", Rule::Linear},
    {32, TD::HOST_LOAD_AVG_1, "HOST_LOAD_AVG_1_MIN", Rule::Nearest},
    {33, TD::GC_START_HEAP_USED_BYTES, "HEAP_USED_BYTES_BEFORE", Rule::None},
    {34, TD::GC_START_HEAP_TOTAL_BYTES, "HEAP_TOTAL_BYTES_BEFORE", Rule::None},
    {35, TD::GC_START_OLD_USED_BYTES, "HEAP_OLD_REGION_USED_BYTES_BEFORE", Rule::None},
    {36, TD::GC_START_OLD_TOTAL_BYTES, "HEAP_OLD_REGION_TOTAL_BYTES_BEFORE", Rule::None},
    {37, TD::GC_END_HEAP_USED_BYTES, "HEAP_USED_BYTES_AFTER", Rule::None},
    {38, TD::GC_END_HEAP_TOTAL_BYTES, "HEAP_TOTAL_BYTES_AFTER", Rule::None},
    {39, TD::GC_END_OLD_USED_BYTES, "HEAP_OLD_REGION_USED_BYTES_AFTER", Rule::None},
    {40, TD::GC_END_OLD_TOTAL_BYTES, "HEAP_OLD_REGION_TOTAL_BYTES_AFTER", Rule::None},
    {41, TD::UNCAUGHT_EXCEPTION_COUNT, "UNCAUGHT_EXCEPTION_COUNT", Rule::Zero},
    {42, TD::CAUGHT_EXCEPTION_COUNT, "CAUGHT_EXCEPTION_COUNT", Rule::Zero},
    {43, TD::OTHER_PROCESSES_CPU_USAGE, "OTHER_PROCESSES_CPU_USAGE", Rule::Linear},
    {44, TD::SOCKET_LISTEN_COUNT, "SOCKET_LISTEN_COUNT", Rule::Nearest},
    {45, TD::SOCKET_INCOMING_COUNT, "SOCKET_IN_CONNECTION_COUNT", Rule::Nearest},
    {46, TD::SOCKET_OUTGOING_COUNT, "SOCKET_OUT_CONNECTION_COUNT", Rule::Nearest},
};

// The descriptor's rule applied to one pending sample and the new pair.
TD::Type fill(const Desc& descriptor, const TD::TelemetryDataList& collected, const TD::MetricTimePair& next) {
  // Calls the descriptor's rule through its pointer-to-member. The result is the value for the
  // descriptor's own slot in a gap sample between the pending list and the new pair.
  return (descriptor.*descriptor.interpolate)(collected, next);
}

TD::MetricTimePair pairOf(ACE_INT32 slot, TD::Type value, long long timeMs) {
  // A sample with only the given slot set, every other slot empty. Rules that read other slots
  // would therefore see empty values.
  TD sample;
  sample[slot] = value;
  return TD::MetricTimePair(sample, milliseconds(timeMs));
}

const Desc& descriptorOf(ACE_INT32 id) {
  auto found = TD::telemetry_dictionary.find(id);
  EXPECT_NE(found, TD::telemetry_dictionary.end()) << id;
  return *found;
}

}  // namespace

// The static_assert pins the case count when the test is compiled. The runtime checks pin the
// enumerator count and the dictionary size. Comparing addresses shows that a lookup by id returns
// the same element as the walk, not a copy.
TEST(TelemetryDictionary, EveryMetricHasItsIdWireNameAndGapFillRule) {
  static_assert(sizeof(kMetrics) / sizeof(kMetrics[0]) == 47, "one case per slot");
  ASSERT_EQ(TD::LAST, 47);
  ASSERT_EQ(TD::telemetry_dictionary.size(), 47U);

  // The dictionary walks in slot order, so a walk meets the cases one by one.
  auto it = TD::telemetry_dictionary.begin();
  for (const MetricCase& c : kMetrics) {
    SCOPED_TRACE(c.wireName);
    EXPECT_EQ(static_cast<ACE_INT32>(c.slot), c.id) << "enumerator order";
    ASSERT_NE(it, TD::telemetry_dictionary.end());
    const Desc& d = *it++;
    EXPECT_EQ(static_cast<ACE_INT32>(d), c.id);
    EXPECT_EQ(d.m_id, c.id);
    ASSERT_NE(d.name(), nullptr);
    EXPECT_STREQ(d.name(), c.wireName);
    EXPECT_TRUE(d.interpolate == functionOf(c.rule)) << "expected " << ruleName(c.rule);

    auto byId = TD::telemetry_dictionary.find(c.id);
    ASSERT_NE(byId, TD::telemetry_dictionary.end());
    EXPECT_EQ(&*byId, &d);
  }
  EXPECT_EQ(TD::telemetry_dictionary.find(TD::LAST), TD::telemetry_dictionary.end());
  EXPECT_EQ(TD::telemetry_dictionary.find(-1), TD::telemetry_dictionary.end());
}

// Every slot pending at 10 + id (time 1000) and new at 20 + id (time 1200): the
// rule decides the gap value, and each rule reads its own slot only.
TEST(TelemetryDictionary, GapFillOfEverySlotFollowsItsRule) {
  // The linear rule fills a gap 50 ms after the pending sample. The value rises by 10 over 200 ms,
  // so each step adds 10 × 50 / 200 = 2.5, giving 12.5 + id. The rules give -1 for None, 0 for
  // Zero and the pending value 10 + id for Nearest.
  TD last, next;
  for (ACE_INT32 i = 0; i < TD::LAST; ++i) {
    last[i] = 10.0f + static_cast<float>(i);
    next[i] = 20.0f + static_cast<float>(i);
  }
  TD::TelemetryDataList collected;
  collected.emplace_back(last, milliseconds(1000));
  TD::MetricTimePair newPair(next, milliseconds(1200));

  for (const MetricCase& c : kMetrics) {
    SCOPED_TRACE(c.wireName);
    float expected = 0.0f;
    switch (c.rule) {
      case Rule::None:
        expected = -1.0f;
        break;
      case Rule::Zero:
        expected = 0.0f;
        break;
      case Rule::Nearest:
        expected = 10.0f + static_cast<float>(c.id);
        break;
      case Rule::Linear:
        expected = 12.5f + static_cast<float>(c.id);  // one 50 ms step of 10 over 200 ms
        break;
    }
    EXPECT_EQ(fill(descriptorOf(c.id), collected, newPair), expected);
  }
}

TEST(TelemetryData, NewSampleHasEverySlotEmpty) {
  TD sample;
  // The second check ties the empty marker to -1.0, so a sample can never hold a real -1.0 apart
  // from an empty slot.
  for (ACE_INT32 i = 0; i < TD::LAST; ++i) EXPECT_EQ(sample[i], -1.0f) << i;
  EXPECT_EQ(TD::NaN, -1.0f);
}

TEST(TelemetryData, CleanEmptiesEverySlot) {
  TD sample;
  for (ACE_INT32 i = 0; i < TD::LAST; ++i) sample[i] = static_cast<float>(i);
  // Reading back slot 46 shows the fill loop reached the last slot before clean runs.
  EXPECT_EQ(sample[TD::SOCKET_OUTGOING_COUNT], 46.0f);
  sample.clean();
  for (ACE_INT32 i = 0; i < TD::LAST; ++i) EXPECT_EQ(sample[i], TD::NaN) << i;
}

TEST(TelemetryData, IsAPlainValue) {
  static_assert(std::is_nothrow_move_constructible<TD>::value, "movable");
  static_assert(std::is_copy_assignable<TD>::value, "copyable");
  TD a;
  a[TD::HEAP_USED_BYTES] = 100.0f;
  TD b = a;
  b[TD::HEAP_USED_BYTES] = 200.0f;
  EXPECT_EQ(a[TD::HEAP_USED_BYTES], 100.0f) << "a copy owns its slots";

  const TD& readOnly = b;
  // Indexing a const sample returns a value; indexing a mutable one returns a reference to the
  // slot.
  static_assert(std::is_same<decltype(readOnly[0]), TD::Type>::value, "a const sample gives copies");
  static_assert(std::is_same<decltype(b[0]), TD::Type&>::value, "a sample gives its slots");
  EXPECT_EQ(readOnly[TD::HEAP_USED_BYTES], 200.0f);

  // A list element pairs a sample with its time in milliseconds. The moved sample keeps its value,
  // 200, in the list.
  TD::TelemetryDataList list;
  list.emplace_back(std::move(b), milliseconds(50));
  EXPECT_EQ(list.size(), 1U);
  EXPECT_EQ(std::get<0>(list.back())[TD::HEAP_USED_BYTES], 200.0f);
  EXPECT_EQ(std::get<1>(list.back()), milliseconds(50));
}

TEST(TelemetryGapFill, LinearStepsFiftyMillisecondsFromTheSampleBefore) {
  const Desc& d = descriptorOf(TD::PROCESS_CPU_USAGE);
  TD::TelemetryDataList collected;
  collected.push_back(pairOf(TD::PROCESS_CPU_USAGE, 10.0f, 1000));
  TD::MetricTimePair next = pairOf(TD::PROCESS_CPU_USAGE, 20.0f, 1200);

  // From 10 at 1000 to 20 at 1200, the 50 ms step gives 10 + 10 × 50 / 200 = 12.5.
  TD::Type first = fill(d, collected, next);
  EXPECT_EQ(first, 12.5f);
  // The gap sample at 1050 is now the last pending one: 12.5 + 7.5 * 50 / 150.
  collected.push_back(pairOf(TD::PROCESS_CPU_USAGE, first, 1050));
  EXPECT_EQ(fill(d, collected, next), 15.0f);

  // Falling values step down the same way.
  TD::TelemetryDataList falling;
  falling.push_back(pairOf(TD::PROCESS_CPU_USAGE, 20.0f, 1000));
  // 20 at 1000 falling to 10 at 1100 gives 20 − 10 × 50 / 100 = 15.
  EXPECT_EQ(fill(d, falling, pairOf(TD::PROCESS_CPU_USAGE, 10.0f, 1100)), 15.0f);
}

// 5.55 rising to about 28.95 over 272 ms adds about 23.4 × 50 / 272 ≈ 4.301. The result must equal
// the single-precision value exactly.
TEST(TelemetryGapFill, LinearTakesTheDifferenceInSinglePrecision) {
  const Desc& d = descriptorOf(TD::HOST_CPU_USAGE);
  TD::TelemetryDataList collected;
  collected.push_back(pairOf(TD::HOST_CPU_USAGE, 5.55000019f, 1000));
  TD::MetricTimePair next = pairOf(TD::HOST_CPU_USAGE, 28.9499989f, 1272);
  // A difference taken in double precision would give 9.85147095.
  EXPECT_EQ(fill(d, collected, next), 9.85146999f);
}

// Each case makes the linear rule give -1.0: nothing pending, no time gap or a negative one,
// either end empty, or the new pair missing this slot.
TEST(TelemetryGapFill, LinearIsEmptyWithoutTwoValuesOrWithoutTimeAdvancing) {
  const Desc& d = descriptorOf(TD::HEAP_USED_BYTES);
  const TD::MetricTimePair next = pairOf(TD::HEAP_USED_BYTES, 20.0f, 1200);
  struct Case {
    const char* what;
    bool pending;
    TD::Type lastValue;
    long long lastTime;
    TD::MetricTimePair next;
  } cases[] = {
      {"nothing pending", false, 0.0f, 0, next},
      {"equal times", true, 10.0f, 1200, next},
      {"last time later", true, 10.0f, 1300, next},
      {"last value empty", true, -1.0f, 1000, next},
      {"new value empty", true, 10.0f, 1000, pairOf(TD::HEAP_USED_BYTES, -1.0f, 1200)},
      {"other slot set only", true, 10.0f, 1000, pairOf(TD::HEAP_FREE_BYTES, 20.0f, 1200)},
  };
  for (const Case& c : cases) {
    TD::TelemetryDataList collected;
    if (c.pending) collected.push_back(pairOf(TD::HEAP_USED_BYTES, c.lastValue, c.lastTime));
    EXPECT_EQ(fill(d, collected, c.next), -1.0f) << c.what;
  }
}

TEST(TelemetryGapFill, LinearReadsOnlyTheLastPendingSample) {
  const Desc& d = descriptorOf(TD::HEAP_USED_BYTES);
  TD::TelemetryDataList collected;
  collected.push_back(pairOf(TD::HEAP_USED_BYTES, 1000.0f, 0));
  collected.push_back(pairOf(TD::HEAP_USED_BYTES, 10.0f, 1000));
  // Only the last pending value, 10 at 1000, is used: 10 + 10 × 50 / 100 = 15. The sample at time
  // 0 with 1000 has no effect.
  EXPECT_EQ(fill(d, collected, pairOf(TD::HEAP_USED_BYTES, 20.0f, 1100)), 15.0f);
}

TEST(TelemetryGapFill, NearestNeighbourKeepsTheLastPendingValueEvenWhenEmpty) {
  const Desc& d = descriptorOf(TD::THREAD_RUNNING_COUNT);
  const TD::MetricTimePair next = pairOf(TD::THREAD_RUNNING_COUNT, 7.0f, 1200);

  TD::TelemetryDataList emptyLast;
  emptyLast.push_back(pairOf(TD::THREAD_RUNNING_COUNT, 3.0f, 900));
  emptyLast.push_back(pairOf(TD::THREAD_BLOCKED_COUNT, 4.0f, 1000));
  // The last pending sample lacks the slot, so the result is -1.0. The earlier 3 is not searched
  // for.
  EXPECT_EQ(fill(d, emptyLast, next), -1.0f);

  TD::TelemetryDataList valued;
  valued.push_back(pairOf(TD::THREAD_RUNNING_COUNT, 3.0f, 1000));
  EXPECT_EQ(fill(d, valued, next), 3.0f);

  EXPECT_EQ(fill(d, TD::TelemetryDataList(), next), 7.0f) << "nothing pending: the new value";
}

TEST(TelemetryGapFill, ZeroAndNoneIgnoreTheirNeighbours) {
  TD::TelemetryDataList collected;
  collected.push_back(pairOf(TD::GC_TOTAL_COUNT, 5.0f, 1000));
  TD::MetricTimePair next = pairOf(TD::GC_TOTAL_COUNT, 9.0f, 1200);
  // Zero gives 0 with or without pending samples, and None gives -1.0 whatever the neighbours
  // hold.
  EXPECT_EQ(fill(descriptorOf(TD::GC_TOTAL_COUNT), collected, next), 0.0f);
  EXPECT_EQ(fill(descriptorOf(TD::GC_TOTAL_COUNT), TD::TelemetryDataList(), next), 0.0f);
  EXPECT_EQ(fill(descriptorOf(TD::GC_FULL_COUNT), collected, pairOf(TD::GC_FULL_COUNT, 1.0f, 1200)), -1.0f);
}

// The whole log entry: the record prefix, then the table of the set slots in id
// order (not name order), -1.0 left out and 0.0 kept.
TEST(TelemetryDump, LogsOneInfoEntryWithTheSetSlotsInIdOrder) {
  zra_test::LogDir log;
  TD sample;
  sample[TD::GC_CPU_TIME_MS] = 12.5f;
  sample[TD::PROCESS_CPU_USAGE] = 0.0f;
  sample[TD::EXCEPTION_COUNT] = -1.0f;  // a real -1.0 reads as empty
  sample[TD::GC_START_OLD_TOTAL_BYTES] = 1048576.0f;
  sample[TD::SOCKET_OUTGOING_COUNT] = 3.0f;
  // A value of 0.0 counts as set, but -1.0 is taken as empty and left out of the table. The rows
  // come out in slot id order.
  sample.dump(ZRA_Logger::instance(ZRA_Logger::LG_FILE));

  // Name column 34 wide (the longest name), value column 20: 3 + 36 + 22 = 61.
  const std::string rule(61, '-');
  const std::string table =
      "\n"
      "                          Telemetry\n" +
      rule + "\n" +
      "|                Name                |         Value        |\n" + rule + "\n" +
      "| GC_SPENT_MS                        |                12.50 |\n"
      "| PROCESS_CPU_USAGE                  |                 0.00 |\n"
      "| HEAP_OLD_REGION_TOTAL_BYTES_BEFORE |           1048576.00 |\n"
      "| SOCKET_OUT_CONNECTION_COUNT        |                 3.00 |\n" +
      rule + "\n";
  const std::string message = "Telemetry report " + table;

  std::string content = log.waitFor("SOCKET_OUT_CONNECTION_COUNT");
  size_t at = content.find(message);
  ASSERT_NE(at, std::string::npos) << content;
  EXPECT_EQ(content.substr(at), message + "\n") << "the entry ends the file";
  // The entry's first line is located as the last newline followed by '(' before the message, or
  // the start of the file if there is none. The text between that point and the message is the
  // entry's prefix.
  size_t lineStart = content.rfind("\n(", at);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  std::string head = content.substr(lineStart, at - lineStart);
  // The prefix must name the INFO level and dump's signature. It must end in a space and contain
  // no newline, so prefix and table form one entry.
  EXPECT_NE(head.find("] [INFO]: void ZRA_TelemetryData::dump(ZRA_Logger_t) const:["), std::string::npos) << head;
  EXPECT_EQ(head.back(), ' ');
  EXPECT_EQ(head.find('\n'), std::string::npos) << "one entry";
  EXPECT_EQ(content.find("EXCEPTION_COUNT"), std::string::npos);
}

TEST(TelemetryDump, EmptySampleLogsTitleAndHeadersOnly) {
  zra_test::LogDir log;
  TD sample;
  // The only set value is -1.0, which counts as empty. Only the title and headers are written,
  // with the columns sized to their header words.
  sample[TD::HOST_CPU_USAGE] = -1.0f;
  sample.dump(ZRA_Logger::instance(ZRA_Logger::LG_FILE));
  // Widths 4 and 5 (no float cell): 3 + 6 + 7 = 16.
  const std::string message =
      "Telemetry report \n"
      "    Telemetry\n"
      "----------------\n"
      "| Name | Value |\n"
      "----------------\n"
      "----------------\n";
  std::string content = log.waitFor(message);
  EXPECT_NE(content.find(message), std::string::npos) << content;
}

TEST(TelemetryDump, NoLoggerLogsNothing) {
  TD sample;
  sample[TD::HOST_CPU_USAGE] = 1.0f;
  // A default logger handle is passed in. The test only requires that dump returns without
  // failing.
  sample.dump(ZRA_Logger_t());
}

// The control task and the collectors read the dictionary until the process
// ends, also while its exit handlers run.
TEST(TelemetryDictionary, OutlivesTheExitHandlers) {
  // The check runs through the helper. It returns false if the size or any id's wire name differs
  // from kMetrics, and the test expects a status of 0.
  int status = zra_test::statusAfterExitHandlers([] {
    if (TD::telemetry_dictionary.size() != 47) return false;
    for (const MetricCase& c : kMetrics) {
      auto found = TD::telemetry_dictionary.find(c.id);
      if (found == TD::telemetry_dictionary.end() || std::string(found->name()) != c.wireName) return false;
    }
    return true;
  });
  EXPECT_EQ(status, 0);
}
