/*
 * Builds each collector's bulk of time-bucketed telemetry samples and hands it to the control
 * task. A tick floors its timestamp to the sampling interval, runs the subclass's doCollection()
 * into m_data and appends that data as the bucket's sample, first filling skipped buckets with
 * interpolated samples. When the bulk outgrows the bulk size it moves into a _TelemetryReport
 * message. Time-stamped metrics join their bucket's sample; those with no grid or too far ahead go
 * to m_next_data, which replaces m_data when a tick ends.
 */
#include "ZRA_TelemetryCollector.h"

#include <algorithm>
#include <utility>

#include "ZRA_LogRate.h"
#include "ZRA_Message.h"
#include "ZRA_ProfileOperation.h"
#include "ZRA_Task.h"
#include "ZRA_Utils.h"

namespace {

typedef ZRA_TelemetryData TD;

constexpr std::chrono::milliseconds DEFAULT_BUCKET_SIZE(50);
// One dump of a handed-off sample every two minutes, for all collectors together.
constexpr ACE_UINT32 DUMP_RATE_SECONDS = 120;
const char* const DUMP_RATE_ID = "rate_limit_203";

// Lines a tick or a time-stamped record may repeat, for all collectors
// together.
ZRA_LogRate g_badInterval("rate_limit_bad_interval");
ZRA_LogRate g_collectionFailed("rate_limit_collection_failed");
ZRA_LogRate g_futureMetric("rate_limit_future_metric");
ZRA_LogRate g_noControlTask("rate_limit_no_control_task");

}  // namespace

// Until the first tick sets m_last_bucket_time, any current time-stamped metric lies more than two
// intervals past it and goes to m_next_data.
ZRA_TelemetryCollectorBase::ZRA_TelemetryCollectorBase()
    : m_collection_cycle(0), m_last_bucket_time(ACE_Time_Value::zero), m_bucket_size(DEFAULT_BUCKET_SIZE) {}

ZRA_TelemetryCollectorBase::~ZRA_TelemetryCollectorBase() = default;

// Zero or negative sizes are refused and the old one kept, e.g. 0 ms logs and returns false.
bool ZRA_TelemetryCollectorBase::setBucketSize(std::chrono::milliseconds i_size) {
  if (i_size.count() <= 0) {
    ZRA_LOG_ERROR("Bad bucket size " << static_cast<long long>(i_size.count()) << " ms , keeping "
                                     << static_cast<long long>(getBucketSize().count()) << " ms");
    return false;
  }
  m_bucket_size = i_size;
  return true;
}

void ZRA_TelemetryCollectorBase::add(ZRA_TelemetryData::MetricType&& i_val) { boost::apply_visitor(m_data, i_val); }

// E.g. interval 1000 ms and a metric at 12,345 ms: bucket 12,000, accepted while the last tick's
// bucket is at least 10,000, since 12,000 > 10,000 + 2,000 then fails.
void ZRA_TelemetryCollectorBase::add(ZRA_TelemetryData::MetricType&& i_val, const ACE_Time_Value& i_time) {
  ACE_INT64 interval = getSamplingInterval().count();
  if (interval <= 0) {
    // No grid to file it on: the next tick reports it.
    boost::apply_visitor(m_next_data, i_val);
    return;
  }
  ACE_INT64 metricTime = zra::utils::toMillis(i_time);
  ACE_INT64 bucket = metricTime - metricTime % interval;
  ACE_INT64 lastBucket = zra::utils::toMillis(m_last_bucket_time);
  if (bucket > lastBucket + 2 * interval) {
    ACE_UINT64 seen = 0;
    if (g_futureMetric.due(seen)) {
      ZRA_LOG_ERROR("Future metric , correcting sequence " << metricTime << " mapped bucket " << bucket
                                                           << " last bucket " << lastBucket << " "
                                                           << ZRA_LogRate::times(seen));
    }
    boost::apply_visitor(m_next_data, i_val);
    return;
  }
  std::chrono::milliseconds bucketTime(bucket);
  // Searched from the newest sample back; the bucket time must match exactly.
  for (auto it = m_telemetry_data_bulk.rbegin(); it != m_telemetry_data_bulk.rend(); ++it) {
    if (std::get<1>(*it) == bucketTime) {
      boost::apply_visitor(std::get<0>(*it), i_val);
      return;
    }
  }
  m_telemetry_data_bulk.emplace_front(ZRA_TelemetryData(), bucketTime);
  boost::apply_visitor(std::get<0>(m_telemetry_data_bulk.front()), i_val);
  // Ticks that keep failing append nothing and so never hand off: these
  // front samples must not pile up meanwhile.
  handOffWhenFull();
}

void ZRA_TelemetryCollectorBase::collect_report(ACE_UINT64 i_identifier) {
  ACE_INT64 interval = getSamplingInterval().count();
  ACE_INT64 identifier = static_cast<ACE_INT64>(i_identifier);
  // E.g. interval 1000 and identifier 5,432 ms give bucket 5,000; with no valid interval the
  // identifier stays unfloored.
  ACE_INT64 bucketTime = interval > 0 ? identifier - identifier % interval : identifier;

  // The end of every tick, however it ends.
  struct EndOfTick {
    ZRA_TelemetryCollectorBase& self;
    ACE_INT64 bucketTime;
    // Runs on every return, so a skipped or failed tick still discards m_data for m_next_data and
    // moves the last bucket time forward.
    ~EndOfTick() {
      self.m_data = self.m_next_data;
      self.m_next_data.clean();
      self.m_last_bucket_time = zra::utils::fromMillis(bucketTime);
    }
  } endOfTick{*this, bucketTime};

  ACE_UINT64 seen = 0;
  if (interval <= 0) {
    if (g_badInterval.due(seen)) {
      ZRA_LOG_ERROR("Bad sampling interval " << interval << " ms , sample id " << i_identifier << " skiped "
                                             << ZRA_LogRate::times(seen));
    }
    return;
  }
  if (!doCollection()) {
    if (g_collectionFailed.due(seen)) {
      ZRA_LOG_ERROR("Error during telemetry collection , sample id " << i_identifier << " skiped "
                                                                     << ZRA_LogRate::times(seen));
    }
    return;
  }
  // The first successful collection only primes the counter; its data is replaced when the tick
  // ends.
  if (m_collection_cycle++ == 0) return;

  ZRA_TelemetryData::MetricTimePair sample(m_data, std::chrono::milliseconds(bucketTime));
  if (m_telemetry_data_bulk.size() >= 2) fillGap(sample, bucketTime);
  m_telemetry_data_bulk.push_back(std::move(sample));
  handOffWhenFull();
}

void ZRA_TelemetryCollectorBase::fillGap(const ZRA_TelemetryData::MetricTimePair& i_new, ACE_INT64 i_bucket_time) {
  ACE_INT64 bucketSize = getBucketSize().count();
  if (bucketSize <= 0) return;
  ACE_INT64 half = bucketSize / 2;
  ACE_INT64 last = std::get<1>(m_telemetry_data_bulk.back()).count();
  // Gap samples at last + k * size while they lie before bucket - half.
  ACE_INT64 distance = i_bucket_time - half - last;
  // E.g. size 50, last 1000, new bucket 1200: distance 1200 - 25 - 1000 = 175, missing 174 / 50 =
  // 3, giving 1050, 1100 and 1150; a new bucket of 1050 gives distance 25 and none.
  ACE_INT64 missing = distance > 0 ? (distance - 1) / bucketSize : 0;
  // A clock jump (resume, migration, a stepped clock) is a break, not a gap:
  // a day of 50 ms buckets would be 1.7 million samples.
  ACE_INT64 limit = std::max<ACE_INT64>(getBulkSize(), 1);
  // A gap larger than the bulk size, taken as at least 1, is logged and left unfilled.
  if (missing > limit) {
    ZRA_LOG_ERROR("Telemetry gap of " << missing << " samples after " << last << " not filled , bucket "
                                      << i_bucket_time);
    return;
  }
  for (ACE_INT64 k = 1; k <= missing; ++k) {
    ZRA_TelemetryData gap;
    for (const ZRA_TelemetryDescriptor& descriptor : TD::telemetry_dictionary) {
      // Each descriptor's interpolate member reads the bulk, which already holds the gap samples
      // added earlier in this loop, and the new sample.
      gap[descriptor] = (descriptor.*descriptor.interpolate)(m_telemetry_data_bulk, i_new);
    }
    m_telemetry_data_bulk.emplace_back(std::move(gap), std::chrono::milliseconds(last + k * bucketSize));
  }
}

void ZRA_TelemetryCollectorBase::handOffWhenFull() {
  // Hands off only past the bulk size: with 10, the eleventh sample sends all eleven.
  if (m_telemetry_data_bulk.size() <= getBulkSize()) return;
  ZRA_Logger_t fileLogger = ZRA_Logger::instance(ZRA_Logger::LG_FILE);
  if (fileLogger && fileLogger->checkRate(DUMP_RATE_SECONDS, DUMP_RATE_ID)) {
    std::get<0>(m_telemetry_data_bulk.back()).dump(fileLogger);
  }
  ZRA_Message::Type message = ZRA_Message::build(ZRA_ProfileOperation::_TelemetryReport);
  message->setPayload(std::move(m_telemetry_data_bulk));
  // A moved-from container is in a valid but unspecified state; clear() makes the bulk empty for
  // the next ticks.
  m_telemetry_data_bulk.clear();
  ZRA_ProfileOperation* control = ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>();
  if (control == nullptr) {
    ACE_UINT64 seen = 0;
    if (g_noControlTask.due(seen)) {
      ZRA_LOG_ERROR("Telemetry bulk dropped , no control task " << ZRA_LogRate::times(seen));
    }
    return;
  }
  // A refused bulk is dropped.
  control->handle(message);
}
