// The four telemetry collectors, each a collector base (ZRA_TelemetryCollector.h)
// on a thread of its own that hands its bulks to the session-control task:
// - fast: CPU of the process, the host, the GC threads and the profiled
//   threads every 50 ms, and the figures the agent posts to its queue;
// - slow: the host's load average every minute, and the trim of the
//   method-symbol cache;
// - single-JVM: heap use, allocated and released bytes, live objects;
// - non-JVM: loaded classes, descriptors and sockets, host and process RAM.
//
// Threads: the agent builds, starts (activate) and stops them on its own
// thread; refresh() runs on the properties watcher's thread. Ticks, messages
// and collections run on each collector's own thread. Ticks are scheduled on
// the monotonic clock and stamped with the wall clock (milliseconds since the
// epoch). The interval, the bulk size and the bucket size are atomics: a
// refresh writes them while ticks read them.
#ifndef ZRA_TELEMETRY_COLLECTORS_H
#define ZRA_TELEMETRY_COLLECTORS_H

#include <ace/Atomic_Op.h>
#include <ace/Basic_Types.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>
#include <jvmti.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ZRA_AgentTask.h"
#include "ZRA_MQTask.h"
#include "ZRA_PropsObserver.h"
#include "ZRA_TelemetryCollector.h"
#include "ZRA_TimerTask.h"
#include "ZRA_VMStructs.h"

class ZRA_CPU_Monitor;
class ZRA_GC_CPU_Monitor;
class ZRA_UserThreads_CPU_Monitor;

// How the collectors read their settings from the properties file.
class ZRA_TelemetrySettings {
 public:
  // Periods a ZRA_TimerTask represents exactly (milliseconds times 1000 in
  // 32 bits).
  static constexpr ACE_INT64 MAX_SAMPLING_INTERVAL_MS = 4294967;
  static constexpr std::chrono::milliseconds DEFAULT_BUCKET_SIZE{50};

  // The interval under i_key, i_default when unset. When it differs from
  // io_interval: logs it, stores it and returns true (the caller sets its
  // clock). A text that is not a whole number from 1 to
  // MAX_SAMPLING_INTERVAL_MS is refused with an ERROR line.
  static bool updateInterval(const ZRA_PropsObserver& i_props, const char* i_key, std::chrono::milliseconds i_default,
                             std::atomic<std::chrono::milliseconds>& io_interval);
  // Stores the bulk size under i_key (i_default when unset or refused) and
  // logs it; with i_only_changed only a value unlike the current one.
  static void updateBulkSize(const ZRA_PropsObserver& i_props, const char* i_key, ACE_UINT32 i_default,
                             bool i_only_changed, ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT32>& io_size);
  // The bucket size under i_key, or i_default when unset, handed to the
  // base's setBucketSize (which refuses 0 or less and keeps its own).
  static void applyBucketSize(const ZRA_PropsObserver& i_props, const char* i_key, std::chrono::milliseconds i_default,
                              ZRA_TelemetryCollectorBase& io_collector);
};

// The fast collector: a queue read with a deadline (the tick), attached to the
// JVM. Producers on any thread post the codes below with handle(); a full
// queue refuses at once. It enters itself in ZRA_GlobalTasks when built and
// leaves when destroyed. The CPU monitors belong to its thread: made in
// doPreStart, released in doPreStop before the thread detaches.
class ZRA_FastTelemetryCollectorImpl : public ZRA_TelemetryCollectorBase,
                                       public ZRA_AgentTask<ZRA_PendingMQTask>,
                                       public ZRA_Refreshable {
 public:
  enum MsgCode : ACE_UINT8 {
    _Refresh = 0,
    _ThreadInfo = 1,
    _HeapStats = 2,
    _AddThreadInfo = 3,
    _RemoveThreadInfo = 4,  // payload: the Java thread id (jlong)
    _GC_Start = 5,
    _GC_End = 6,
    _ExceptionStats = 7,
    _Last = 8
  };

  struct ThreadInfoPayload {
    ACE_UINT16 blocked, waiting, timed_waiting, running, iowait, gc;
  };
  struct HeapStatsPayload {
    ACE_UINT32 allocated, released;
    ACE_INT64 live_objects;
  };
  struct AddThreadInfoPayload {
    jlong java_thread_id;
    int os_thread_id;
  };
  // Heap figures in bytes, none when the agent could not read them: their
  // slots then stay empty (0 is a figure).
  struct GCStartPayload {
    std::optional<ACE_UINT64> used_heap, total_heap, old_region_used, old_region_total;
  };
  struct GCEndPayload {
    std::optional<ACE_UINT64> used_heap, total_heap;
    ACE_Time_Value pause;
    bool full;
    std::optional<ACE_UINT64> old_region_used, old_region_total;
  };
  struct ExceptionStatsPayload {
    ACE_Time_Value time;
    int count;
  };

  static constexpr std::chrono::milliseconds DEFAULT_SAMPLING_INTERVAL() { return std::chrono::milliseconds(50); }
  static constexpr ACE_UINT32 DEFAULT_BULK_SIZE() { return 100; }

  ZRA_FastTelemetryCollectorImpl();
  // Stops the thread and leaves the registry.
  ~ZRA_FastTelemetryCollectorImpl() override;

  // Posts _Refresh: the settings are read on the collector's thread. False
  // when the queue refused it.
  bool refresh() override;

  bool doCollection() override;
  ACE_UINT32 getBulkSize() const override { return m_sampled_bulk_size.value(); }
  std::chrono::milliseconds getSamplingInterval() const override { return m_sampling_interval.load(); }

  // Collector's thread.
  bool doPreStart() override;
  bool doHandle(ZRA_Message::Type message) override;
  bool doPreStop() override;

 protected:
  // One message, its records filed by i_created (doHandle passes the
  // message's creation time). A payload of the wrong type is logged and
  // dropped.
  void handleMessage(ZRA_Message& message, const ACE_Time_Value& i_created);
  // Reads the settings; the new interval sets the queue's deadline when
  // called on the collector's thread.
  void applySettings(const ZRA_PropsObserver& i_props);

  // Folds into m_data when i_time lies in the current tick's bucket,
  // otherwise into the sample of its own bucket.
  void file(ZRA_TelemetryData::MetricType&& i_record, const ACE_Time_Value& i_time);

  std::unique_ptr<ZRA_CPU_Monitor> m_cpu_monitor;
  std::unique_ptr<ZRA_GC_CPU_Monitor> m_gc_cpu_monitor;
  std::unique_ptr<ZRA_UserThreads_CPU_Monitor> m_user_threads_cpu_monitor;
  ZRA_TelemetryData::LIVE_OBJECTS_METRIC m_live_objects_metric;
  std::atomic<std::chrono::milliseconds> m_sampling_interval;
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT32> m_sampled_bulk_size;

 private:
  void releaseMonitors();
};

// The slow collector: a repeating timer whose ticks reach doHandle, attached
// to the JVM, with a JVMTI environment of its own (_jvmti) for its thread.
class ZRA_SlowTelemetryCollectorImpl : public ZRA_TelemetryCollectorBase,
                                       public ZRA_AgentTask<ZRA_TimerTask>,
                                       public ZRA_Refreshable {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_SAMPLING_INTERVAL() { return std::chrono::milliseconds(60000); }
  static constexpr ACE_UINT32 DEFAULT_BULK_SIZE() { return 1; }

  ZRA_SlowTelemetryCollectorImpl();
  ~ZRA_SlowTelemetryCollectorImpl() override;

  // Reads the settings on the calling thread.
  bool refresh() override;

  bool doCollection() override;
  ACE_UINT32 getBulkSize() const override { return m_sampled_bulk_size.value(); }
  std::chrono::milliseconds getSamplingInterval() const override { return m_sampling_interval.load(); }

  // Collector's thread.
  bool doPreStart() override;
  bool doHandle(ZRA_Message::Type message) override;
  bool doPreStop() override;

 protected:
  bool refreshFrom(const ZRA_PropsObserver& i_props);

  std::atomic<std::chrono::milliseconds> m_sampling_interval;
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT32> m_sampled_bulk_size;
  jvmtiEnv* _jvmti;
};

// The single-JVM collector: a repeating timer with a registered handler,
// attached to the JVM; reads the heap of the collector in use.
class ZRA_SingleJVMTelemetryCollectorImpl : public ZRA_TelemetryCollectorBase,
                                            public ZRA_AgentTask<ZRA_TimerTask>,
                                            public ZRA_Refreshable {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_SAMPLING_INTERVAL() { return std::chrono::milliseconds(50); }
  static constexpr ACE_UINT32 DEFAULT_BULK_SIZE() { return 100; }

  ZRA_SingleJVMTelemetryCollectorImpl();
  ~ZRA_SingleJVMTelemetryCollectorImpl() override;

  bool refresh() override;

  bool doCollection() override;
  ACE_UINT32 getBulkSize() const override { return m_sampled_bulk_size.value(); }
  std::chrono::milliseconds getSamplingInterval() const override { return m_sampling_interval.load(); }

  bool doPreStart() override;

  // The heap record of one tick from the readings (i_used, i_total; none
  // when unreadable) and the last figures read, kept in io_last: outside a
  // collection the difference of the used bytes from the last reading of
  // them, signed, counts as allocated or released; during one the last
  // figures repeat with nothing allocated or released. A figure not read
  // stays none in the record, and so do the allocated and released bytes when
  // used was not read.
  static ZRA_TelemetryData::MEMORY_METRIC heapStep(ZRA_TelemetryData::MEMORY_METRIC& io_last, bool i_gc_active,
                                                   VMHeapFigure i_used, VMHeapFigure i_total);

 protected:
  bool refreshFrom(const ZRA_PropsObserver& i_props);

  std::atomic<std::chrono::milliseconds> m_sampling_interval;
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT32> m_sampled_bulk_size;

 private:
  // Collector's thread.
  ZRA_TelemetryData::MEMORY_METRIC m_last_heap;
};

// The non-JVM collector: a repeating timer with a registered handler, never
// attached to the JVM; it waits at the JVM-ready gate all the same, and a
// stop releases that wait.
class ZRA_NonJVMTelemetryCollectorImpl : public ZRA_TelemetryCollectorBase,
                                         public ZRA_TimerTask,
                                         public ZRA_Refreshable {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_SAMPLING_INTERVAL() { return std::chrono::milliseconds(50); }
  static constexpr ACE_UINT32 DEFAULT_BULK_SIZE() { return 100; }

  ZRA_NonJVMTelemetryCollectorImpl();
  ~ZRA_NonJVMTelemetryCollectorImpl() override;

  bool refresh() override;
  bool stop() override;
  // stop() in two halves (ZRA_TimerTask), the gate released in between.
  void beginStop();
  bool finishStop(std::chrono::steady_clock::time_point deadline);

  bool doCollection() override;
  ACE_UINT32 getBulkSize() const override { return m_sampled_bulk_size.value(); }
  std::chrono::milliseconds getSamplingInterval() const override { return m_sampling_interval.load(); }

  bool doPreStart() override;

  // The descriptor record after a count of i_fd descriptors (-1: unreadable):
  // the socket counts are read with i_read_sockets only when the count
  // changed. False, with io_last unchanged, for an unreadable count.
  typedef std::function<void(ZRA_TelemetryData::FILE_DESCRIPTOR_METRIC&)> SocketReader;
  static bool descriptorStep(ZRA_TelemetryData::FILE_DESCRIPTOR_METRIC& io_last, ACE_INT32 i_fd,
                             const SocketReader& i_read_sockets);

 protected:
  bool refreshFrom(const ZRA_PropsObserver& i_props);

  std::atomic<std::chrono::milliseconds> m_sampling_interval;
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT32> m_sampled_bulk_size;

 private:
  ZRA_ReadyGateWait m_gate;
  // Collector's thread.
  ZRA_TelemetryData::FILE_DESCRIPTOR_METRIC m_last_descriptors;
};

#endif
