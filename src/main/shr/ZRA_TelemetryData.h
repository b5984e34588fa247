// One telemetry sample: a float slot per metric, each a value or empty (-1.0),
// and the metric dictionary that gives every slot its id, its wire name and
// the rule that fills it in a sample created for a missed time bucket.
//
// A sample is a plain value owned by one thread at a time; collectors hand
// lists of samples to the control task by moving them into a message. The
// dictionary is built by the library's static initialisation, never changes
// and may be read from any thread.
#ifndef ZRA_TELEMETRY_DATA_H
#define ZRA_TELEMETRY_DATA_H

#include <ace/Basic_Types.h>

#include <array>
#include <boost/container/list.hpp>
#include <boost/variant/static_visitor.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <tuple>

#include "ZRA_Logger.h"

class ZRA_TelemetryDescriptor;

// A static visitor so that the sample itself folds metric records into its slots.
class ZRA_TelemetryData : public boost::static_visitor<void> {
 public:
  typedef float Type;

  // Slot indexes; LAST is the number of slots.
  enum TELE_METRIC {
    THREAD_RUNNING_COUNT = 0,
    THREAD_WAITING_COUNT,
    THREAD_TIMED_WAITING_COUNT,
    THREAD_BLOCKED_COUNT,
    THREAD_IOWAIT_COUNT,
    THREAD_GC_COUNT,
    GC_CPU_TIME_MS,
    GC_TOTAL_COUNT,
    GC_FULL_COUNT,
    GC_STOP_MS,
    GC_CPU_USAGE,
    PROCESS_CPU_USAGE,
    HOST_CPU_USAGE,
    CONTAINER_RESERVED_CPU_LIMIT,
    USER_THREADS_CPU_USAGE,
    USER_THREADS_CPU_USAGE_MS,
    USER_THREADS_CPU_WALL_CLOCK,
    HEAP_USED_BYTES,
    HEAP_FREE_BYTES,
    HEAP_TOTAL_BYTES,
    HEAP_ALLOCATED_BYTES,
    HEAP_RELEASED_BYTES,
    LOADED_CLASSES_COUNT,
    LIVE_OBJECTS_COUNT,
    EXCEPTION_COUNT,
    FILE_DESCRIPTOR_COUNT,
    HOST_RAM_USED_BYTES,
    HOST_SWAP_USED_BYTES,
    HOST_CPU_USAGE_MS,
    PROCESS_CPU_USAGE_MS,
    PROCESS_RAM_USED_BYTES,
    WALL_CLOCK_MS,
    HOST_LOAD_AVG_1,
    GC_START_HEAP_USED_BYTES,
    GC_START_HEAP_TOTAL_BYTES,
    GC_START_OLD_USED_BYTES,
    GC_START_OLD_TOTAL_BYTES,
    GC_END_HEAP_USED_BYTES,
    GC_END_HEAP_TOTAL_BYTES,
    GC_END_OLD_USED_BYTES,
    GC_END_OLD_TOTAL_BYTES,
    UNCAUGHT_EXCEPTION_COUNT,
    CAUGHT_EXCEPTION_COUNT,
    OTHER_PROCESSES_CPU_USAGE,
    SOCKET_LISTEN_COUNT,
    SOCKET_INCOMING_COUNT,
    SOCKET_OUTGOING_COUNT,
    LAST
  };

  // An empty slot. A slot holding -1.0 as a real value reads as empty too.
  static constexpr Type NaN = -1.0f;

  // A sample and the start of its time bucket, in milliseconds since the epoch.
  typedef std::tuple<ZRA_TelemetryData, std::chrono::milliseconds> MetricTimePair;
  // Oldest first; constant-time size. A collector's pending bulk and the
  // payload of the telemetry report.
  typedef boost::container::list<MetricTimePair> TelemetryDataList;

  // The metrics ordered by id (slot order 0 to LAST - 1); looked up by id.
  // Never destroyed.
  static const std::set<ZRA_TelemetryDescriptor, std::less<void>>& telemetry_dictionary;

  // Every slot empty.
  ZRA_TelemetryData() { clean(); }

  void clean() { metrics.fill(NaN); }

  // The index must be a TELE_METRIC below LAST.
  Type& operator[](ACE_INT32 i_index) { return metrics[i_index]; }
  Type operator[](ACE_INT32 i_index) const { return metrics[i_index]; }

  // Logs at INFO on the logger, as one entry, "Telemetry report " and a table
  // of the non-empty slots (wire name, value) in id order.
  void dump(ZRA_Logger_t i_logger) const;

 private:
  std::array<Type, LAST> metrics;
};

// One metric of the dictionary: its slot, its wire name and its gap-fill rule.
// Converts to its id, so that descriptors order, and are found, by id.
class ZRA_TelemetryDescriptor {
 public:
  // Value of the descriptor's slot for a sample created between the last
  // pending sample of i_collected and i_new (whose time is the new bucket).
  typedef ZRA_TelemetryData::Type (ZRA_TelemetryDescriptor::*InterapolationFunction)(
      const ZRA_TelemetryData::TelemetryDataList& i_collected, const ZRA_TelemetryData::MetricTimePair& i_new) const;

  ZRA_TelemetryDescriptor(ACE_INT32 i_id, const char* i_pName, InterapolationFunction i_interpolate)
      : interpolate(i_interpolate), m_id(i_id), m_pName(i_pName) {}

  const char* name() const { return m_pName; }
  operator ACE_INT32() const { return m_id; }

  // Leaves the slot empty.
  ZRA_TelemetryData::Type no_interpolate(const ZRA_TelemetryData::TelemetryDataList& i_collected,
                                         const ZRA_TelemetryData::MetricTimePair& i_new) const;
  // 0.0: counts and times of events that did not happen in the gap.
  ZRA_TelemetryData::Type zero(const ZRA_TelemetryData::TelemetryDataList& i_collected,
                               const ZRA_TelemetryData::MetricTimePair& i_new) const;
  // The last pending value (even when empty), or i_new's when nothing is pending.
  ZRA_TelemetryData::Type nearest_neighbor(const ZRA_TelemetryData::TelemetryDataList& i_collected,
                                           const ZRA_TelemetryData::MetricTimePair& i_new) const;
  // One fixed 50 ms step from the last pending value towards i_new's; empty
  // when either value is empty, nothing is pending or time does not advance.
  ZRA_TelemetryData::Type linear_interpolation(const ZRA_TelemetryData::TelemetryDataList& i_collected,
                                               const ZRA_TelemetryData::MetricTimePair& i_new) const;
  // Not implemented.
  ZRA_TelemetryData::Type polynomial(const ZRA_TelemetryData::TelemetryDataList& i_collected,
                                     const ZRA_TelemetryData::MetricTimePair& i_new) const;

  InterapolationFunction interpolate;
  ACE_INT32 m_id;
  const char* m_pName;
};

#endif
