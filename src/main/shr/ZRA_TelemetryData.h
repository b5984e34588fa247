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
#include <boost/operators.hpp>
#include <boost/variant/static_visitor.hpp>
#include <boost/variant/variant.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <tuple>

#include "ZRA_Logger.h"

class ZRA_TelemetryDescriptor;

// A record of one value (a count, a load average); Tag only keeps the records
// apart as variant alternatives.
template <class T, int Tag>
struct ZRA_SingleValueMetric : boost::totally_ordered<ZRA_SingleValueMetric<T, Tag>>,
                               boost::totally_ordered<ZRA_SingleValueMetric<T, Tag>, T> {
  ZRA_SingleValueMetric() : t() {}
  ZRA_SingleValueMetric(T i_value) : t(i_value) {}  // NOLINT: built from its value
  ZRA_SingleValueMetric& operator=(T i_value) {
    t = i_value;
    return *this;
  }
  operator T&() { return t; }
  operator const T&() const { return t; }
  bool operator==(const ZRA_SingleValueMetric& other) const { return t == other.t; }
  bool operator<(const ZRA_SingleValueMetric& other) const { return t < other.t; }
  bool operator==(const T& value) const { return t == value; }
  bool operator<(const T& value) const { return t < value; }
  bool operator>(const T& value) const { return t > value; }

  T t;
};

// A static visitor so that the sample itself folds metric records into its
// slots: collectors build records and the collector base applies them to the
// sample of their bucket (boost::apply_visitor(sample, record)).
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

  // Metric records, one kind per source; plain values.
  struct THREADS_METRIC {
    ACE_UINT16 blocked, waiting, timed_waiting, running, iowait, gc;
  };
  struct GC_METRIC {
    ACE_INT16 total_collections, full_collections;
    float stop_ms;
  };
  struct CPU_METRIC {
    ACE_UINT64 cpu_time_process_ms, cpu_time_host_ms;
    // Percent of the host's CPUs granted to the container.
    float cpu_time_container_reserved;
    ACE_UINT64 wall_clock_ms;
  };
  // A figure that was not read is none: its slot, and a slot derived from
  // it, stays empty.
  struct MEMORY_METRIC {
    std::optional<ACE_UINT64> free_heap, total_heap, used_heap, allocated_bytes, released_bytes;
  };
  struct USER_THREADS_METRIC {
    ACE_UINT64 cpu_time_ms, wall_clock_ms;
  };
  typedef ZRA_SingleValueMetric<ACE_UINT32, 5> LIVE_OBJECTS_METRIC;
  typedef ZRA_SingleValueMetric<ACE_UINT32, 6> LOADED_CLASSES_METRIC;
  struct EXCEPTION_METRIC {
    ACE_INT32 caught, uncaught;
  };
  struct FILE_DESCRIPTOR_METRIC {
    ACE_INT32 fd, socket, listening, in, out;
  };
  struct OS_MEMORY_METRIC {
    ACE_UINT64 host_used_swap, host_used_ram, host_free_ram, process_used_ram;
  };
  struct GC_CPU_METRIC {
    float cpu_time_ms, wall_clock_ms;
  };
  typedef ZRA_SingleValueMetric<float, 11> HOST_LOAD_AVG_METRIC;
  // A figure the agent could not read is none and leaves its slot alone.
  struct BEFORE_GC_MEMORY_METRIC {
    std::optional<ACE_UINT64> total_heap, used_heap, old_region_used, old_region_total;
  };
  struct AFTER_GC_MEMORY_METRIC : BEFORE_GC_MEMORY_METRIC {};

  // The alternatives' order is the variant's index.
  typedef boost::variant<THREADS_METRIC, GC_METRIC, CPU_METRIC, MEMORY_METRIC, USER_THREADS_METRIC,
                         LIVE_OBJECTS_METRIC, LOADED_CLASSES_METRIC, EXCEPTION_METRIC, FILE_DESCRIPTOR_METRIC,
                         OS_MEMORY_METRIC, GC_CPU_METRIC, HOST_LOAD_AVG_METRIC, BEFORE_GC_MEMORY_METRIC,
                         AFTER_GC_MEMORY_METRIC>
      MetricType;

  // The metrics ordered by id (slot order 0 to LAST - 1); looked up by id.
  // Never destroyed.
  static const std::set<ZRA_TelemetryDescriptor, std::less<void>>& telemetry_dictionary;

  // Every slot empty.
  ZRA_TelemetryData() { clean(); }

  void clean() { metrics.fill(NaN); }

  // The index must be a TELE_METRIC below LAST.
  Type& operator[](ACE_INT32 i_index) { return metrics[i_index]; }
  Type operator[](ACE_INT32 i_index) const { return metrics[i_index]; }

  // Folding: each record sets, or adds to, only its own slots. Adding to an
  // empty slot sets it.
  void operator()(const THREADS_METRIC& i_val);
  void operator()(const GC_METRIC& i_val);
  void operator()(const CPU_METRIC& i_val);
  void operator()(const MEMORY_METRIC& i_val);
  void operator()(const USER_THREADS_METRIC& i_val);
  void operator()(const LIVE_OBJECTS_METRIC& i_val);
  void operator()(const LOADED_CLASSES_METRIC& i_val);
  void operator()(const EXCEPTION_METRIC& i_val);
  void operator()(const FILE_DESCRIPTOR_METRIC& i_val);
  void operator()(const OS_MEMORY_METRIC& i_val);
  void operator()(const GC_CPU_METRIC& i_val);
  void operator()(const HOST_LOAD_AVG_METRIC& i_val);
  void operator()(const BEFORE_GC_MEMORY_METRIC& i_val);
  void operator()(const AFTER_GC_MEMORY_METRIC& i_val);

  // Logs at INFO on the logger, as one entry, "Telemetry report " and a table
  // of the non-empty slots (wire name, value) in id order.
  void dump(ZRA_Logger_t i_logger) const;

 private:
  void addTo(TELE_METRIC i_slot, Type i_value);
  void setIfRead(ACE_INT32 i_slot, const std::optional<ACE_UINT64>& i_bytes);
  void setGcHeap(TELE_METRIC i_first, const BEFORE_GC_MEMORY_METRIC& i_val);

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
