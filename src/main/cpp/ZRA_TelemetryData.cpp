/*
 * Names every telemetry slot for reports and ties each slot to a rule that fills a sample where
 * none was read. The dictionary is built once and never freed. Each entry pairs a slot id with its
 * printed name and a pointer to one of the descriptor's member functions. dump walks the
 * dictionary to print this sample's slots. Each of the four rules below takes the samples
 * collected so far plus the newest one, reads only the descriptor's own slot (m_id), and returns
 * the value for the gap.
 */
#include "ZRA_TelemetryData.h"

#include <sstream>
#include <string>

#include "ZRA_TablePrinter.h"

namespace {

// Short aliases that keep each dictionary entry on one line.
typedef ZRA_TelemetryData TD;
typedef ZRA_TelemetryDescriptor Desc;

// Gap samples are spaced by the default bucket size, whatever the collector's
// bucket size is.
constexpr double LINEAR_STEP_MS = 50.0;

}  // namespace

// Never destroyed: the control task and the collectors read it until the
// process ends, also while its exit handlers run.
const std::set<ZRA_TelemetryDescriptor, std::less<void>>& ZRA_TelemetryData::telemetry_dictionary =
    *new std::set<ZRA_TelemetryDescriptor, std::less<void>>{
    {TD::THREAD_RUNNING_COUNT, "THREAD_RUNNING_COUNT", &Desc::nearest_neighbor},
    {TD::THREAD_WAITING_COUNT, "THREAD_WAITING_COUNT", &Desc::nearest_neighbor},
    {TD::THREAD_TIMED_WAITING_COUNT, "THREAD_TIMED_WAITING_COUNT", &Desc::nearest_neighbor},
    {TD::THREAD_BLOCKED_COUNT, "THREAD_BLOCKED_COUNT", &Desc::nearest_neighbor},
    {TD::THREAD_IOWAIT_COUNT, "THREAD_IOWAIT_COUNT", &Desc::nearest_neighbor},
    {TD::THREAD_GC_COUNT, "THREAD_GC_COUNT", &Desc::nearest_neighbor},
    {TD::GC_CPU_TIME_MS, "GC_SPENT_MS", &Desc::zero},
    {TD::GC_TOTAL_COUNT, "GC_COUNT", &Desc::zero},
    {TD::GC_FULL_COUNT, "GC_FULL_COUNT", &Desc::no_interpolate},
    {TD::GC_STOP_MS, "GC_STOP_MS", &Desc::zero},
    {TD::GC_CPU_USAGE, "GC_CPU_USAGE", &Desc::linear_interpolation},
    {TD::PROCESS_CPU_USAGE, "PROCESS_CPU_USAGE", &Desc::linear_interpolation},
    {TD::HOST_CPU_USAGE, "HOST_CPU_USAGE", &Desc::linear_interpolation},
    {TD::CONTAINER_RESERVED_CPU_LIMIT, "CONTAINER_RESERVED_CPU_LIMIT", &Desc::linear_interpolation},
    {TD::USER_THREADS_CPU_USAGE, "USER_THREADS_CPU_USAGE", &Desc::linear_interpolation},
    {TD::USER_THREADS_CPU_USAGE_MS, "USER_THREADS_CPU_TIME", &Desc::linear_interpolation},
    {TD::USER_THREADS_CPU_WALL_CLOCK, "USER_THREADS_CPU_WALL_CLOCK", &Desc::linear_interpolation},
    {TD::HEAP_USED_BYTES, "USED_HEAP_BYTES", &Desc::linear_interpolation},
    {TD::HEAP_FREE_BYTES, "FREE_HEAP_BYTES", &Desc::linear_interpolation},
    {TD::HEAP_TOTAL_BYTES, "TOTAL_HEAP_BYTES", &Desc::linear_interpolation},
    {TD::HEAP_ALLOCATED_BYTES, "HEAP_ALLOCATION_BYTES", &Desc::linear_interpolation},
    {TD::HEAP_RELEASED_BYTES, "HEAP_RELEASE_BYTES", &Desc::linear_interpolation},
    {TD::LOADED_CLASSES_COUNT, "LOADED_CLASSES_COUNT", &Desc::nearest_neighbor},
    {TD::LIVE_OBJECTS_COUNT, "LIVE_OBJECTS_COUNT", &Desc::nearest_neighbor},
    {TD::EXCEPTION_COUNT, "EXCEPTION_COUNT", &Desc::zero},
    {TD::FILE_DESCRIPTOR_COUNT, "FILE_DESCRIPTOR_COUNT", &Desc::linear_interpolation},
    {TD::HOST_RAM_USED_BYTES, "HOST_RAM_USED_BYTES", &Desc::linear_interpolation},
    {TD::HOST_SWAP_USED_BYTES, "HOST_SWAP_USED_BYTES", &Desc::linear_interpolation},
    {TD::HOST_CPU_USAGE_MS, "HOST_CPU_TIME", &Desc::linear_interpolation},
    {TD::PROCESS_CPU_USAGE_MS, "PROCESS_CPU_TIME", &Desc::linear_interpolation},
    {TD::PROCESS_RAM_USED_BYTES, "PROCESS_RAM_USED_BYTES", &Desc::linear_interpolation},
    {TD::WALL_CLOCK_MS, "CPU_WALL_CLOCK", &Desc::linear_interpolation},
    {TD::HOST_LOAD_AVG_1, "HOST_LOAD_AVG_1_MIN", &Desc::nearest_neighbor},
    {TD::GC_START_HEAP_USED_BYTES, "HEAP_USED_BYTES_BEFORE", &Desc::no_interpolate},
    {TD::GC_START_HEAP_TOTAL_BYTES, "HEAP_TOTAL_BYTES_BEFORE", &Desc::no_interpolate},
    {TD::GC_START_OLD_USED_BYTES, "HEAP_OLD_REGION_USED_BYTES_BEFORE", &Desc::no_interpolate},
    {TD::GC_START_OLD_TOTAL_BYTES, "HEAP_OLD_REGION_TOTAL_BYTES_BEFORE", &Desc::no_interpolate},
    {TD::GC_END_HEAP_USED_BYTES, "HEAP_USED_BYTES_AFTER", &Desc::no_interpolate},
    {TD::GC_END_HEAP_TOTAL_BYTES, "HEAP_TOTAL_BYTES_AFTER", &Desc::no_interpolate},
    {TD::GC_END_OLD_USED_BYTES, "HEAP_OLD_REGION_USED_BYTES_AFTER", &Desc::no_interpolate},
    {TD::GC_END_OLD_TOTAL_BYTES, "HEAP_OLD_REGION_TOTAL_BYTES_AFTER", &Desc::no_interpolate},
    {TD::UNCAUGHT_EXCEPTION_COUNT, "UNCAUGHT_EXCEPTION_COUNT", &Desc::zero},
    {TD::CAUGHT_EXCEPTION_COUNT, "CAUGHT_EXCEPTION_COUNT", &Desc::zero},
    {TD::OTHER_PROCESSES_CPU_USAGE, "OTHER_PROCESSES_CPU_USAGE", &Desc::linear_interpolation},
    {TD::SOCKET_LISTEN_COUNT, "SOCKET_LISTEN_COUNT", &Desc::nearest_neighbor},
    {TD::SOCKET_INCOMING_COUNT, "SOCKET_IN_CONNECTION_COUNT", &Desc::nearest_neighbor},
    {TD::SOCKET_OUTGOING_COUNT, "SOCKET_OUT_CONNECTION_COUNT", &Desc::nearest_neighbor},
    };

// Logs one INFO item holding a Name/Value table of this sample's slots.
void ZRA_TelemetryData::dump(ZRA_Logger_t i_logger) const {
  // Returns before any table is built when there is no logger or INFO is off, so a disabled report
  // costs no formatting work.
  if (!i_logger || !i_logger->isFor(ZRA_Logger::LL_INFO)) return;
  zra::utils::VariadicTable<std::string, Type> table({"Name", "Value"}, "Telemetry", 20, 1);
  // Rows follow the dictionary's iteration order, not the order of the slot numbers.
  for (const ZRA_TelemetryDescriptor& descriptor : telemetry_dictionary) {
    Type value = metrics[descriptor];
    if (value != NaN) table.addRow(descriptor.name(), value);
  }
  // The table is rendered into a string first, so that a single log item carries the whole report.
  std::stringstream out;
  table.print(out);
  // Any exception from building or sending the item is swallowed, so dump never throws to its
  // caller.
  try {
    ZRA_LogItem item(ZRA_Logger::LL_INFO);
    // The function signature and line number come first, so the report can be traced to where it
    // was logged.
    item << __PRETTY_FUNCTION__ << ":[" << static_cast<int>(__LINE__) << "] " << "Telemetry report " << out.str();
    i_logger->logMessage(item);
  } catch (...) {
  }
}

// Leaves the gap empty: the slot has no value to carry over.
ZRA_TelemetryData::Type ZRA_TelemetryDescriptor::no_interpolate(const ZRA_TelemetryData::TelemetryDataList&,
                                                                const ZRA_TelemetryData::MetricTimePair&) const {
  return ZRA_TelemetryData::NaN;
}

// Fills the gap with 0, whatever was collected before.
ZRA_TelemetryData::Type ZRA_TelemetryDescriptor::zero(const ZRA_TelemetryData::TelemetryDataList&,
                                                      const ZRA_TelemetryData::MetricTimePair&) const {
  return 0.0f;
}

// Carries the last collected value forward.
ZRA_TelemetryData::Type ZRA_TelemetryDescriptor::nearest_neighbor(
    const ZRA_TelemetryData::TelemetryDataList& i_collected, const ZRA_TelemetryData::MetricTimePair& i_new) const {
  // With nothing collected yet, this takes the new sample's value instead.
  if (i_collected.empty()) return std::get<0>(i_new)[m_id];
  return std::get<0>(i_collected.back())[m_id];
}

// Places the gap value one LINEAR_STEP_MS step after the last collected sample, on the straight
// line toward the new one.
ZRA_TelemetryData::Type ZRA_TelemetryDescriptor::linear_interpolation(
    const ZRA_TelemetryData::TelemetryDataList& i_collected, const ZRA_TelemetryData::MetricTimePair& i_new) const {
  // Without an earlier sample there is no line to draw, so the gap stays empty.
  if (i_collected.empty()) return ZRA_TelemetryData::NaN;
  const ZRA_TelemetryData::MetricTimePair& last = i_collected.back();
  std::chrono::milliseconds lastTime = std::get<1>(last);
  std::chrono::milliseconds newTime = std::get<1>(i_new);
  // Equal or reversed times would give a zero or negative distance; the gap stays empty instead of
  // dividing by it.
  if (lastTime >= newTime) return ZRA_TelemetryData::NaN;
  ZRA_TelemetryData::Type lastValue = std::get<0>(last)[m_id];
  ZRA_TelemetryData::Type newValue = std::get<0>(i_new)[m_id];
  if (lastValue == ZRA_TelemetryData::NaN || newValue == ZRA_TelemetryData::NaN) return ZRA_TelemetryData::NaN;
  ZRA_TelemetryData::Type difference = newValue - lastValue;
  // Elapsed milliseconds between the two samples, as a double for the division.
  double distance = static_cast<double>((newTime - lastTime).count());
  // For example, last 100 at 1000 ms and new 300 at 1200 ms give difference 200 and distance 200,
  // so the result is 100 + 200 × 50 / 200 = 150.
  return static_cast<ZRA_TelemetryData::Type>(lastValue + difference * LINEAR_STEP_MS / distance);
}
