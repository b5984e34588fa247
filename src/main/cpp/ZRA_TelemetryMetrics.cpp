// Folding of the metric records into a sample.
#include <algorithm>

#include "ZRA_TelemetryData.h"

namespace {

constexpr float PERCENT = 100.0f;

// Free or used heap bytes: the figure itself unless it is 0, else the total
// less the other figure when both were read, else the figure as read (a true
// 0), else none. Used and total are read without a safepoint: used may pass
// total for a moment, and the difference must not wrap to a huge value.
std::optional<ACE_UINT64> heapPart(const std::optional<ACE_UINT64>& i_part, const std::optional<ACE_UINT64>& i_other,
                                   const std::optional<ACE_UINT64>& i_total) {
  if (i_part && *i_part != 0) return i_part;
  if (i_other && i_total) return *i_total > *i_other ? *i_total - *i_other : 0;
  return i_part;
}

}  // namespace

void ZRA_TelemetryData::addTo(TELE_METRIC i_slot, Type i_value) {
  Type& slot = metrics[i_slot];
  slot = slot == NaN ? i_value : slot + i_value;
}

void ZRA_TelemetryData::operator()(const THREADS_METRIC& i_val) {
  metrics[THREAD_RUNNING_COUNT] = i_val.running;
  metrics[THREAD_WAITING_COUNT] = i_val.waiting;
  metrics[THREAD_TIMED_WAITING_COUNT] = i_val.timed_waiting;
  metrics[THREAD_BLOCKED_COUNT] = i_val.blocked;
  metrics[THREAD_IOWAIT_COUNT] = i_val.iowait;
  metrics[THREAD_GC_COUNT] = i_val.gc;
}

void ZRA_TelemetryData::operator()(const GC_METRIC& i_val) {
  addTo(GC_TOTAL_COUNT, i_val.total_collections);
  if (i_val.full_collections != 0) addTo(GC_FULL_COUNT, i_val.full_collections);
  addTo(GC_STOP_MS, i_val.stop_ms);
}

void ZRA_TelemetryData::operator()(const CPU_METRIC& i_val) {
  if (i_val.wall_clock_ms == 0) return;
  Type wall = static_cast<Type>(i_val.wall_clock_ms);
  Type process = static_cast<Type>(std::min(i_val.cpu_time_process_ms, i_val.wall_clock_ms));
  Type host = static_cast<Type>(std::min(i_val.cpu_time_host_ms, i_val.wall_clock_ms));
  metrics[PROCESS_CPU_USAGE_MS] = process;
  metrics[HOST_CPU_USAGE_MS] = host;
  metrics[WALL_CLOCK_MS] = wall;
  metrics[PROCESS_CPU_USAGE] = std::min(process / wall * PERCENT, PERCENT);
  metrics[HOST_CPU_USAGE] = std::min(host / wall * PERCENT, PERCENT);
  // 0 and 100 percent both mean no container limit.
  long reserved = static_cast<long>(i_val.cpu_time_container_reserved);
  if (reserved != 0 && reserved != 100) {
    metrics[CONTAINER_RESERVED_CPU_LIMIT] = i_val.cpu_time_container_reserved - metrics[PROCESS_CPU_USAGE];
  }
  metrics[OTHER_PROCESSES_CPU_USAGE] = metrics[HOST_CPU_USAGE] - metrics[PROCESS_CPU_USAGE];
}

void ZRA_TelemetryData::operator()(const MEMORY_METRIC& i_val) {
  // A total of 0 is a record without heap figures (allocations only).
  if (i_val.total_heap != ACE_UINT64{0}) {
    setIfRead(HEAP_TOTAL_BYTES, i_val.total_heap);
    setIfRead(HEAP_FREE_BYTES, heapPart(i_val.free_heap, i_val.used_heap, i_val.total_heap));
    setIfRead(HEAP_USED_BYTES, heapPart(i_val.used_heap, i_val.free_heap, i_val.total_heap));
  }
  if (i_val.allocated_bytes) addTo(HEAP_ALLOCATED_BYTES, static_cast<Type>(*i_val.allocated_bytes));
  if (i_val.released_bytes) addTo(HEAP_RELEASED_BYTES, static_cast<Type>(*i_val.released_bytes));
}

void ZRA_TelemetryData::operator()(const USER_THREADS_METRIC& i_val) {
  double usage = i_val.wall_clock_ms == 0
                     ? 0.0
                     : static_cast<double>(i_val.cpu_time_ms) * 100.0 / static_cast<double>(i_val.wall_clock_ms);
  metrics[USER_THREADS_CPU_USAGE] = static_cast<Type>(usage);
  metrics[USER_THREADS_CPU_USAGE_MS] = static_cast<Type>(i_val.cpu_time_ms);
  metrics[USER_THREADS_CPU_WALL_CLOCK] = static_cast<Type>(i_val.wall_clock_ms);
}

void ZRA_TelemetryData::operator()(const LIVE_OBJECTS_METRIC& i_val) {
  metrics[LIVE_OBJECTS_COUNT] = static_cast<Type>(i_val.t);
}

void ZRA_TelemetryData::operator()(const LOADED_CLASSES_METRIC& i_val) {
  metrics[LOADED_CLASSES_COUNT] = static_cast<Type>(i_val.t);
}

void ZRA_TelemetryData::operator()(const EXCEPTION_METRIC& i_val) {
  // A 32-bit sum that wraps rather than overflows.
  ACE_INT32 sum = static_cast<ACE_INT32>(static_cast<ACE_UINT32>(i_val.caught) + static_cast<ACE_UINT32>(i_val.uncaught));
  addTo(EXCEPTION_COUNT, static_cast<Type>(sum));
  metrics[CAUGHT_EXCEPTION_COUNT] = static_cast<Type>(i_val.caught);
  metrics[UNCAUGHT_EXCEPTION_COUNT] = static_cast<Type>(i_val.uncaught);
}

void ZRA_TelemetryData::operator()(const FILE_DESCRIPTOR_METRIC& i_val) {
  metrics[FILE_DESCRIPTOR_COUNT] = static_cast<Type>(static_cast<ACE_INT64>(i_val.fd) - i_val.socket);
  metrics[SOCKET_LISTEN_COUNT] = static_cast<Type>(i_val.listening);
  metrics[SOCKET_INCOMING_COUNT] = static_cast<Type>(i_val.in);
  metrics[SOCKET_OUTGOING_COUNT] = static_cast<Type>(i_val.out);
}

void ZRA_TelemetryData::operator()(const OS_MEMORY_METRIC& i_val) {
  metrics[HOST_RAM_USED_BYTES] = static_cast<Type>(i_val.host_used_ram);
  metrics[HOST_SWAP_USED_BYTES] = static_cast<Type>(i_val.host_used_swap);
  metrics[PROCESS_RAM_USED_BYTES] = static_cast<Type>(i_val.process_used_ram);
}

void ZRA_TelemetryData::operator()(const GC_CPU_METRIC& i_val) {
  metrics[GC_CPU_TIME_MS] = i_val.cpu_time_ms;
  metrics[GC_CPU_USAGE] = i_val.wall_clock_ms == 0.0f ? 0.0f : i_val.cpu_time_ms / i_val.wall_clock_ms * PERCENT;
}

void ZRA_TelemetryData::operator()(const HOST_LOAD_AVG_METRIC& i_val) { metrics[HOST_LOAD_AVG_1] = i_val.t; }

void ZRA_TelemetryData::setIfRead(ACE_INT32 i_slot, const std::optional<ACE_UINT64>& i_bytes) {
  if (i_bytes) metrics[i_slot] = static_cast<Type>(*i_bytes);
}

// The four heap slots before and after a collection lie in the same order:
// used, total, old used, old total.
void ZRA_TelemetryData::setGcHeap(TELE_METRIC i_first, const BEFORE_GC_MEMORY_METRIC& i_val) {
  setIfRead(i_first, i_val.used_heap);
  setIfRead(i_first + 1, i_val.total_heap);
  setIfRead(i_first + 2, i_val.old_region_used);
  setIfRead(i_first + 3, i_val.old_region_total);
}

void ZRA_TelemetryData::operator()(const BEFORE_GC_MEMORY_METRIC& i_val) { setGcHeap(GC_START_HEAP_USED_BYTES, i_val); }

void ZRA_TelemetryData::operator()(const AFTER_GC_MEMORY_METRIC& i_val) { setGcHeap(GC_END_HEAP_USED_BYTES, i_val); }
