// The fast telemetry collector: CPU every tick, and the figures posted to its
// queue filed into the samples of their buckets.
#include "ZRA_TelemetryCollectors.h"

#include <ace/OS_NS_sys_time.h>

#include <boost/any.hpp>

#include "ZRA_Agent.h"
#include "ZRA_CPUMonitors.h"
#include "ZRA_Logger.h"
#include "ZRA_Task.h"
#include "ZRA_Utils.h"

namespace {

typedef zra::utils::Constants Constants;
typedef ZRA_TelemetryData TD;

// The GC messages that may wait: a full queue refuses at once.
const size_t QUEUE_WATER_MARK = 16384;

// The CPU collection's lines, rate-limited for the process: there is one
// fast collector.
ZRA_CpuCollectionLog g_cpuLog;

}  // namespace

// Registers itself with the global tasks as soon as it is built, with live objects at 0 and the
// default interval and bulk size.
ZRA_FastTelemetryCollectorImpl::ZRA_FastTelemetryCollectorImpl()
    : m_live_objects_metric(0),
      m_sampling_interval(DEFAULT_SAMPLING_INTERVAL()),
      m_sampled_bulk_size(DEFAULT_BULK_SIZE()) {
  ZRA_GlobalTasks::instance()->add<ZRA_FastTelemetryCollectorImpl>(this);
}

ZRA_FastTelemetryCollectorImpl::~ZRA_FastTelemetryCollectorImpl() {
  // No producer may find a collector that is going away.
  ZRA_GlobalTasks::instance()->remove<ZRA_FastTelemetryCollectorImpl>(this);
  stop();
  // Made on a thread that never reached its stop hook (none normally).
  releaseMonitors();
}

// Only posts a message: settings are applied on the collector's own thread, in handleMessage.
bool ZRA_FastTelemetryCollectorImpl::refresh() { return handle(ZRA_Message::build(_Refresh)); }

bool ZRA_FastTelemetryCollectorImpl::doPreStart() {
  setThrName("ZRA_FastTelemetryCollectorImpl");
  bool attached = ZRA_AgentTask<ZRA_PendingMQTask>::doPreStart();
  // The tick period is the sampling interval, in milliseconds.
  setTimeOut(zra::utils::fromMillis(m_sampling_interval.load().count()));
  msg_queue()->low_water_mark(QUEUE_WATER_MARK);
  msg_queue()->high_water_mark(QUEUE_WATER_MARK);
  // The GC monitor keeps global references through this thread's
  // environment: only an attached thread makes the monitors.
  if (attached) {
    m_cpu_monitor.reset(new ZRA_CPU_Monitor());
    m_gc_cpu_monitor.reset(new ZRA_GC_CPU_Monitor(jni_env()));
    m_user_threads_cpu_monitor.reset(new ZRA_UserThreads_CPU_Monitor());
    m_cpu_monitor->init();
    m_gc_cpu_monitor->init();
    m_user_threads_cpu_monitor->init();
  }
  // When the thread is not attached, no monitor exists and doCollection returns false on every
  // tick.
  return attached;
}

bool ZRA_FastTelemetryCollectorImpl::doPreStop() {
  // Before the detach: the GC monitor releases its references through this
  // thread's environment.
  releaseMonitors();
  return ZRA_AgentTask<ZRA_PendingMQTask>::doPreStop();
}

void ZRA_FastTelemetryCollectorImpl::releaseMonitors() {
  m_cpu_monitor.reset();
  m_gc_cpu_monitor.reset();
  m_user_threads_cpu_monitor.reset();
}

bool ZRA_FastTelemetryCollectorImpl::doCollection() {
  // Fails whenever a monitor is missing: the thread never attached, or doPreStop has already
  // released the monitors.
  if (!m_cpu_monitor || !m_gc_cpu_monitor || !m_user_threads_cpu_monitor) return false;
  ZRA_Agent* agent = ZRA_Agent::instance();
  // With no agent, or with gcActive false, the collection runs with collecting false.
  bool collecting = agent != nullptr && agent->gcActive.value();
  return ZRA_collectCpuTelemetry(*this, *m_cpu_monitor, *m_gc_cpu_monitor, *m_user_threads_cpu_monitor, collecting,
                                 g_cpuLog);
}

bool ZRA_FastTelemetryCollectorImpl::doHandle(ZRA_Message::Type message) {
  // A null message is the tick timeout: a report is collected at the current wall-clock
  // milliseconds. Any other message is filed by its creation time.
  if (!message) {
    ACE_Time_Value now = ACE_OS::gettimeofday();
    collect_report(static_cast<ACE_UINT64>(zra::utils::toMillis(now)));
  } else {
    handleMessage(*message, message->getCreationTime());
  }
  return true;
}

void ZRA_FastTelemetryCollectorImpl::file(TD::MetricType&& i_record, const ACE_Time_Value& i_time) {
  ACE_Time_Value interval = zra::utils::fromMillis(getSamplingInterval().count());
  ACE_Time_Value current = m_last_bucket_time + interval;
  // With an interval of 1000 ms and the last bucket at 10000, a record at 11500 lies in (11000,
  // 12000] and joins the current sample; one at 10500 is added with its own time.
  if (i_time > current && i_time <= current + interval) {
    add(std::move(i_record));
  } else {
    add(std::move(i_record), i_time);
  }
}

void ZRA_FastTelemetryCollectorImpl::handleMessage(ZRA_Message& message, const ACE_Time_Value& i_created) {
  ACE_UINT8 code = message.getMessageCode();
  try {
    switch (code) {
      case _Refresh:
        applySettings(*ZRA_PropsObserver::instance());
        break;
      case _ThreadInfo: {
        const ThreadInfoPayload& p = message.getPayload<ThreadInfoPayload>();
        file(TD::THREADS_METRIC{p.blocked, p.waiting, p.timed_waiting, p.running, p.iowait, p.gc}, i_created);
        break;
      }
      case _HeapStats: {
        const HeapStatsPayload& p = message.getPayload<HeapStatsPayload>();
        // The live-object count is cut to 32 bits, kept in the member, and filed as a metric of
        // its own.
        m_live_objects_metric = static_cast<ACE_UINT32>(p.live_objects);
        // Only the allocated and released fields come from the payload; the first three are 0.
        file(TD::MEMORY_METRIC{0, 0, 0, p.allocated, p.released}, i_created);
        file(m_live_objects_metric, i_created);
        break;
      }
      case _AddThreadInfo: {
        const AddThreadInfoPayload& p = message.getPayload<AddThreadInfoPayload>();
        if (m_user_threads_cpu_monitor) m_user_threads_cpu_monitor->add(p.java_thread_id, p.os_thread_id);
        break;
      }
      case _RemoveThreadInfo: {
        jlong id = message.getPayload<jlong>();
        if (m_user_threads_cpu_monitor) m_user_threads_cpu_monitor->remove(id);
        break;
      }
      case _GC_Start: {
        const GCStartPayload& p = message.getPayload<GCStartPayload>();
        file(TD::BEFORE_GC_MEMORY_METRIC{p.total_heap, p.used_heap, p.old_region_used, p.old_region_total}, i_created);
        break;
      }
      case _GC_End: {
        const GCEndPayload& p = message.getPayload<GCEndPayload>();
        float pauseMs = static_cast<float>(zra::utils::toMillis(p.pause));
        // Each GC end counts 1, with the full flag 1 or 0 and the pause in milliseconds as a
        // float.
        file(TD::GC_METRIC{1, static_cast<ACE_INT16>(p.full ? 1 : 0), pauseMs}, i_created);
        TD::AFTER_GC_MEMORY_METRIC after;
        after.total_heap = p.total_heap;
        after.used_heap = p.used_heap;
        after.old_region_used = p.old_region_used;
        after.old_region_total = p.old_region_total;
        file(after, i_created);
        break;
      }
      case _ExceptionStats: {
        const ExceptionStatsPayload& p = message.getPayload<ExceptionStatsPayload>();
        // Exception figures are filed at the payload's own time, not the message's creation time.
        file(TD::EXCEPTION_METRIC{p.count, 0}, p.time);
        break;
      }
      default:
        ZRA_LOG_ERROR("Telemetry message of unknown code " << static_cast<int>(code) << " dropped");
        break;
    }
  } catch (const boost::bad_any_cast&) {
    ZRA_LOG_ERROR("Telemetry message of code " << static_cast<int>(code)
                                               << " dropped , its payload is not the one of its code");
  }
}

void ZRA_FastTelemetryCollectorImpl::applySettings(const ZRA_PropsObserver& i_props) {
  if (ZRA_TelemetrySettings::updateInterval(i_props, Constants::TELEMETRY_SAMPLING_PERIOD_PARAM_NAME,
                                            DEFAULT_SAMPLING_INTERVAL(), m_sampling_interval)) {
    setTimeOut(zra::utils::fromMillis(m_sampling_interval.load().count()));
  }
  ZRA_TelemetrySettings::updateBulkSize(i_props, Constants::TELEMETRY_SAMPLED_BULK_SIZE_PARAM_NAME, DEFAULT_BULK_SIZE(),
                                        false, m_sampled_bulk_size);
  ZRA_TelemetrySettings::applyBucketSize(i_props, Constants::BUCKET_SIZE_MS_PARAM_NAME,
                                         ZRA_TelemetrySettings::DEFAULT_BUCKET_SIZE, *this);
}
