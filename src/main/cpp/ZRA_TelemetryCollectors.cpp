// The settings every collector reads, and the slow, single-JVM and non-JVM
// collectors (the fast one is in ZRA_FastTelemetryCollector.cpp).
#include "ZRA_TelemetryCollectors.h"

#include <pthread.h>

#include <ace/OS_NS_sys_time.h>

#include <boost/lexical_cast.hpp>
#include <string>
#include <utility>

#include "ZRA_Agent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_OS.h"
#include "ZRA_SymbolCache.h"
#include "ZRA_Utils.h"
#include "ZRA_VMStructs.h"
#include "ZRA_jniAPI.h"

namespace {

typedef zra::utils::Constants Constants;
typedef ZRA_TelemetryData TD;

// Whole number or nothing; false for a text that is not one.
bool wholeNumber(const std::string& i_text, long long& o_value) {
  // Any text beyond a number, such as "50ms", fails; "-5" parses to -5, so callers check the
  // range.
  try {
    o_value = boost::lexical_cast<long long>(i_text);
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

// The counters the agent's callbacks keep; none before the agent exists.
bool gcActive() {
  ZRA_Agent* agent = ZRA_Agent::instance();
  return agent != nullptr && agent->gcActive.value();
}

}  // namespace

// True only when the interval changed, so callers reset the timer just then. A missing key falls
// back to the default, so removing it restores the default, and a text outside 1 to
// MAX_SAMPLING_INTERVAL_MS keeps the current value. E.g. with current 1000 ms, "250" stores 250
// and returns true, "0" logs and returns false, and "1000" returns false.
bool ZRA_TelemetrySettings::updateInterval(const ZRA_PropsObserver& i_props, const char* i_key,
                                           std::chrono::milliseconds i_default,
                                           std::atomic<std::chrono::milliseconds>& io_interval) {
  std::chrono::milliseconds current = io_interval.load();
  std::chrono::milliseconds interval = i_default;
  std::string text;
  if (i_props.valueof_impl(i_key, text)) {
    long long count = 0;
    if (!wholeNumber(text, count) || count < 1 || count > MAX_SAMPLING_INTERVAL_MS) {
      ZRA_LOG_ERROR("Bad sampling interval " << text << " ms for " << i_key << " , the timer holds 1 to "
                                             << MAX_SAMPLING_INTERVAL_MS << " ms , keeping "
                                             << static_cast<long long>(current.count()) << " ms");
      return false;
    }
    interval = std::chrono::milliseconds(count);
  }
  if (interval == current) return false;
  ZRA_LOG_INFO("Handle refresh message , new sampling period  " << static_cast<long long>(interval.count()) << " ms");
  io_interval = interval;
  return true;
}

// With i_only_changed an unchanged size is neither stored nor logged; without it each call stores
// and logs. The single-JVM collector passes its current size as the default, so a missing key
// keeps it, while the others pass their default, so a missing key restores that.
void ZRA_TelemetrySettings::updateBulkSize(const ZRA_PropsObserver& i_props, const char* i_key, ACE_UINT32 i_default,
                                           bool i_only_changed, ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT32>& io_size) {
  unsigned int size = i_default;
  i_props.valueof(i_key, size, static_cast<unsigned int>(i_default));
  if (i_only_changed && size == io_size.value()) return;
  io_size = size;
  ZRA_LOG_INFO("Handle refresh message , new bulk size  " << size);
}

// A missing key applies i_default; a text that is not a whole number is logged and changes
// nothing, and setBucketSize() still refuses zero or negative numbers. The single-JVM collector
// passes its current size as the default, so a missing key keeps it.
void ZRA_TelemetrySettings::applyBucketSize(const ZRA_PropsObserver& i_props, const char* i_key,
                                            std::chrono::milliseconds i_default,
                                            ZRA_TelemetryCollectorBase& io_collector) {
  std::chrono::milliseconds size = i_default;
  std::string text;
  if (i_props.valueof_impl(i_key, text)) {
    long long count = 0;
    if (!wholeNumber(text, count)) {
      ZRA_LOG_ERROR(" Bad casting for parameter : " << i_key);
      return;
    }
    size = std::chrono::milliseconds(count);
  }
  io_collector.setBucketSize(size);
}

// ---- slow collector

ZRA_SlowTelemetryCollectorImpl::ZRA_SlowTelemetryCollectorImpl()
    : m_sampling_interval(DEFAULT_SAMPLING_INTERVAL()), m_sampled_bulk_size(DEFAULT_BULK_SIZE()), _jvmti(nullptr) {}

// Stops the thread before the collector's members are destroyed.
ZRA_SlowTelemetryCollectorImpl::~ZRA_SlowTelemetryCollectorImpl() { stop(); }

bool ZRA_SlowTelemetryCollectorImpl::refresh() { return refreshFrom(*ZRA_PropsObserver::instance()); }

// The timer is reset only on a changed interval; bulk and bucket sizes are reapplied on every
// refresh, and the result is always true.
bool ZRA_SlowTelemetryCollectorImpl::refreshFrom(const ZRA_PropsObserver& i_props) {
  if (ZRA_TelemetrySettings::updateInterval(i_props, Constants::SLOW_TELEMETRY_SAMPLING_PERIOD_PARAM_NAME,
                                            DEFAULT_SAMPLING_INTERVAL(), m_sampling_interval)) {
    setInterval(static_cast<ACE_UINT32>(m_sampling_interval.load().count()));
  }
  ZRA_TelemetrySettings::updateBulkSize(i_props, Constants::SLOW_TELEMETRY_SAMPLED_BULK_SIZE_PARAM_NAME,
                                        DEFAULT_BULK_SIZE(), true, m_sampled_bulk_size);
  ZRA_TelemetrySettings::applyBucketSize(i_props, Constants::BUCKET_SIZE_MS_PARAM_NAME,
                                         ZRA_TelemetrySettings::DEFAULT_BUCKET_SIZE, *this);
  return true;
}

// The interval is set before the base start. The JVMTI environment, with object tagging only, is
// requested only when the base reports the thread attached, and that result is returned.
bool ZRA_SlowTelemetryCollectorImpl::doPreStart() {
  setThrName("ZRA_SlowTelemetryCollectorImpl");
  setInterval(static_cast<ACE_UINT32>(m_sampling_interval.load().count()));
  bool attached = ZRA_AgentTask<ZRA_TimerTask>::doPreStart();
  if (attached) {
    jvmtiCapabilities caps = {};
    caps.can_tag_objects = 1;
    _jvmti = ZRA_AgentGlobal::new_jvmti(caps);
  }
  return attached;
}

bool ZRA_SlowTelemetryCollectorImpl::doHandle(ZRA_Message::Type) {
  collect_report(zra::utils::wallClockMs());
  return true;
}

bool ZRA_SlowTelemetryCollectorImpl::doPreStop() {
  // The environment is given back before the base stop runs.
  if (_jvmti != nullptr) {
    _jvmti->DisposeEnvironment();
    _jvmti = nullptr;
  }
  return ZRA_AgentTask<ZRA_TimerTask>::doPreStop();
}

// Never reports failure, so every tick after the first hands its sample on; the symbol cache is
// trimmed on each tick, whatever the load reading gives.
bool ZRA_SlowTelemetryCollectorImpl::doCollection() {
  float one = 0;
  float five = 0;
  float fifteen = 0;
  // Without a reading the slot stays empty: nothing is reported for the tick.
  if (ZRA_OS::getHostLoadAverage(one, five, fifteen)) {
    ZRA_LOG_INFO("Load metrics 1min " << one << " 5min " << five << " 15min " << fifteen);
    add(TD::HOST_LOAD_AVG_METRIC(one));
  }
  ZRA_SymbolCache::instance()->manage_footprint();
  return true;
}

// ---- single-JVM collector

namespace {

// Timer handler registered in doPreStart(): the task passed in is this collector, and each tick is
// stamped with wall-clock milliseconds.
void singleJvmTick(ZRA_TimerTask* i_task) {
  static_cast<ZRA_SingleJVMTelemetryCollectorImpl*>(i_task)->collect_report(zra::utils::wallClockMs());
}

}  // namespace

ZRA_SingleJVMTelemetryCollectorImpl::ZRA_SingleJVMTelemetryCollectorImpl()
    : m_sampling_interval(DEFAULT_SAMPLING_INTERVAL()), m_sampled_bulk_size(DEFAULT_BULK_SIZE()), m_last_heap() {}

ZRA_SingleJVMTelemetryCollectorImpl::~ZRA_SingleJVMTelemetryCollectorImpl() { stop(); }

bool ZRA_SingleJVMTelemetryCollectorImpl::refresh() { return refreshFrom(*ZRA_PropsObserver::instance()); }

bool ZRA_SingleJVMTelemetryCollectorImpl::refreshFrom(const ZRA_PropsObserver& i_props) {
  if (ZRA_TelemetrySettings::updateInterval(i_props, Constants::TELEMETRY_SAMPLING_PERIOD_PARAM_NAME,
                                            DEFAULT_SAMPLING_INTERVAL(), m_sampling_interval)) {
    setInterval(static_cast<ACE_UINT32>(m_sampling_interval.load().count()));
  }
  ZRA_TelemetrySettings::updateBulkSize(i_props, Constants::TELEMETRY_SAMPLED_BULK_SIZE_PARAM_NAME,
                                        m_sampled_bulk_size.value(), false, m_sampled_bulk_size);
  ZRA_TelemetrySettings::applyBucketSize(i_props, Constants::BUCKET_SIZE_MS_PARAM_NAME, getBucketSize(), *this);
  return true;
}

// The base result is ignored: the collector registers its tick handler and starts either way.
bool ZRA_SingleJVMTelemetryCollectorImpl::doPreStart() {
  setThrName("ZRA_SingleJVMTelemetryCollectorImpl");
  setInterval(static_cast<ACE_UINT32>(m_sampling_interval.load().count()));
  ZRA_AgentTask<ZRA_TimerTask>::doPreStart();
  register_to_handler(&singleJvmTick);
  return true;
}

// During a collection the last figures repeat. Otherwise allocation comes from the signed change
// in used bytes: last used 100 and used 70 give released 30, allocated 0; used 130 then gives
// allocated 60. The first reading counts all used bytes as allocated, since the last is taken as
// 0; a missing used figure leaves both counts at the record's defaults and keeps the last reading.
TD::MEMORY_METRIC ZRA_SingleJVMTelemetryCollectorImpl::heapStep(TD::MEMORY_METRIC& io_last, bool i_gc_active,
                                                                VMHeapFigure i_used, VMHeapFigure i_total) {
  // Free is not read: the sample derives it from total and used.
  TD::MEMORY_METRIC record;
  if (i_gc_active) {
    // The last figures repeat, with nothing allocated or released.
    record.total_heap = io_last.total_heap;
    record.used_heap = io_last.used_heap;
    record.allocated_bytes = 0;
    record.released_bytes = 0;
    return record;
  }
  record.total_heap = i_total;
  record.used_heap = i_used;
  if (i_used) {
    // Signed, from the last reading of used: a heap that shrank released bytes.
    ACE_INT64 diff = static_cast<ACE_INT64>(*i_used) - static_cast<ACE_INT64>(io_last.used_heap.value_or(0));
    record.allocated_bytes = diff < 1 ? 0 : static_cast<ACE_UINT64>(diff);
    record.released_bytes = diff < 1 ? static_cast<ACE_UINT64>(-diff) : 0;
    io_last.used_heap = i_used;
  }
  if (i_total) io_last.total_heap = i_total;
  return record;
}

namespace {

// The heap's used and total bytes, each none when it cannot be read: from the
// reader of the collector in use, or from java.lang.Runtime through `jni`
// when the heap object is not known.
std::pair<VMHeapFigure, VMHeapFigure> readHeap(JNIEnv* jni) {
  if (VMCollectedHeap* heap = VMCollectedHeap::collected_heap()) return {heap->usedMemory(jni), heap->totalMemory(jni)};
  jlong used = -1;
  jlong total = -1;
  // Without a heap object or a JNI reading both figures are none.
  if (jni == nullptr || !ZRA_jniAPI::getHeapUsage(jni, used, total)) return {};
  return {static_cast<ACE_UINT64>(used), static_cast<ACE_UINT64>(total)};
}

}  // namespace

bool ZRA_SingleJVMTelemetryCollectorImpl::doCollection() {
  // While a collection runs the heap is not read and heapStep() repeats the last figures; the
  // live-object count is 0 without an agent.
  bool collecting = gcActive();
  std::pair<VMHeapFigure, VMHeapFigure> usedAndTotal;
  // Read without a safepoint: used and total may disagree a little.
  if (!collecting) usedAndTotal = readHeap(jni_env());
  add(heapStep(m_last_heap, collecting, usedAndTotal.first, usedAndTotal.second));
  ZRA_Agent* agent = ZRA_Agent::instance();
  add(TD::LIVE_OBJECTS_METRIC(agent != nullptr ? agent->sampledLiveObjectsCount.value() : 0));
  return true;
}

// ---- non-JVM collector

namespace {

// Same as the single-JVM tick, for this collector.
void nonJvmTick(ZRA_TimerTask* i_task) {
  static_cast<ZRA_NonJVMTelemetryCollectorImpl*>(i_task)->collect_report(zra::utils::wallClockMs());
}

// Fills the socket, listening, in and out counts of the record in place.
void readSockets(TD::FILE_DESCRIPTOR_METRIC& io_record) {
  ZRA_OS::getOpenSocketCount(io_record.socket, io_record.listening, io_record.in, io_record.out);
}

}  // namespace

ZRA_NonJVMTelemetryCollectorImpl::ZRA_NonJVMTelemetryCollectorImpl()
    : m_sampling_interval(DEFAULT_SAMPLING_INTERVAL()),
      m_sampled_bulk_size(DEFAULT_BULK_SIZE()),
      m_last_descriptors() {}

ZRA_NonJVMTelemetryCollectorImpl::~ZRA_NonJVMTelemetryCollectorImpl() { stop(); }

// The flag is cleared after the timer stop so the gate no longer refuses once the stop is done.
bool ZRA_NonJVMTelemetryCollectorImpl::stop() {
  // The thread may still wait at the gate, where the timer cannot reach it.
  m_gate.setStopping(true);
  bool stopped = ZRA_TimerTask::stop();
  m_gate.setStopping(false);
  return stopped;
}

// First half of a split stop: the gate refuses at once, so a thread waiting in pass() returns and
// ends.
void ZRA_NonJVMTelemetryCollectorImpl::beginStop() {
  m_gate.setStopping(true);
  ZRA_TimerTask::beginStop();
}

bool ZRA_NonJVMTelemetryCollectorImpl::finishStop(std::chrono::steady_clock::time_point deadline) {
  // The gate is reopened only when the thread ended by the deadline; otherwise it keeps refusing.
  if (!ZRA_TimerTask::finishStop(deadline)) return false;
  m_gate.setStopping(false);
  return true;
}

bool ZRA_NonJVMTelemetryCollectorImpl::refresh() { return refreshFrom(*ZRA_PropsObserver::instance()); }

bool ZRA_NonJVMTelemetryCollectorImpl::refreshFrom(const ZRA_PropsObserver& i_props) {
  if (ZRA_TelemetrySettings::updateInterval(i_props, Constants::TELEMETRY_SAMPLING_PERIOD_PARAM_NAME,
                                            DEFAULT_SAMPLING_INTERVAL(), m_sampling_interval)) {
    setInterval(static_cast<ACE_UINT32>(m_sampling_interval.load().count()));
  }
  ZRA_TelemetrySettings::updateBulkSize(i_props, Constants::TELEMETRY_SAMPLED_BULK_SIZE_PARAM_NAME, DEFAULT_BULK_SIZE(),
                                        false, m_sampled_bulk_size);
  ZRA_TelemetrySettings::applyBucketSize(i_props, Constants::BUCKET_SIZE_MS_PARAM_NAME,
                                         ZRA_TelemetrySettings::DEFAULT_BUCKET_SIZE, *this);
  return true;
}

// Blocks in the gate until it passes or a stop makes it refuse. On refusal the reactor loop is
// ended and false returned. The interval and tick handler are set only after passing, so no tick
// runs before.
bool ZRA_NonJVMTelemetryCollectorImpl::doPreStart() {
  ZRA_LOG_INFO("Wait for JVM to become ready");
  pthread_setname_np(pthread_self(), "ZRA_NonJVMTelem");
  if (!m_gate.pass()) {
    // Stopped at the gate: the loop ends before its first expiry.
    if (ACE_Reactor* loop = reactor()) loop->end_reactor_event_loop();
    return false;
  }
  setInterval(static_cast<ACE_UINT32>(m_sampling_interval.load().count()));
  register_to_handler(&nonJvmTick);
  return true;
}

// E.g. with a last count of 40: a reading of 40 reuses the stored socket counts, 42 rereads them,
// and -1 returns false so nothing is added this tick while 40 stays.
bool ZRA_NonJVMTelemetryCollectorImpl::descriptorStep(TD::FILE_DESCRIPTOR_METRIC& io_last, ACE_INT32 i_fd,
                                                      const SocketReader& i_read_sockets) {
  // An unlistable folder is no count: keep the last one for the next change.
  if (i_fd < 0) return false;
  // Classifying sockets reads every descriptor: only after a change.
  if (i_fd != io_last.fd) {
    io_last.fd = i_fd;
    i_read_sockets(io_last);
  }
  return true;
}

bool ZRA_NonJVMTelemetryCollectorImpl::doCollection() {
  ZRA_Agent* agent = ZRA_Agent::instance();
  // Loaded classes read as 0 when there is no agent.
  add(TD::LOADED_CLASSES_METRIC(agent != nullptr ? agent->loadedClassCount.value() : 0));
  // The record added is m_last_descriptors itself, holding the latest counts.
  if (descriptorStep(m_last_descriptors, ZRA_OS::getOpenFDCount(), &readSockets)) add(m_last_descriptors);
  // Zero-initialised, so any field the OS readers do not fill reads 0.
  TD::OS_MEMORY_METRIC memory = {};
  ZRA_OS::getHostRam(memory.host_used_ram, memory.host_free_ram, memory.host_used_swap);
  ZRA_OS::getProcessRam("/proc/self/stat", memory.process_used_ram);
  add(memory);
  return true;
}
