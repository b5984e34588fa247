// The common core of the telemetry collectors: turns sampling ticks into a
// list of samples on the grid of the sampling interval, fills missed buckets
// by each metric's gap-fill rule, files time-stamped records into the sample
// of their bucket, and hands full bulks to the session-control task as
// telemetry reports (code 101).
//
// collect_report and both add run on the owning collector's thread only and
// take no lock. The bucket size may be set from any thread (a refresh); it
// sits in its own atomic. The collector derived from this base schedules the
// ticks.
#ifndef ZRA_TELEMETRY_COLLECTOR_H
#define ZRA_TELEMETRY_COLLECTOR_H

#include <ace/Atomic_Op.h>
#include <ace/Basic_Types.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <chrono>

#include "ZRA_TelemetryData.h"

class ZRA_TelemetryCollectorBase {
 public:
  ZRA_TelemetryCollectorBase();
  // Frees the pending samples, unsent.
  virtual ~ZRA_TelemetryCollectorBase();
  ZRA_TelemetryCollectorBase(const ZRA_TelemetryCollectorBase&) = delete;
  ZRA_TelemetryCollectorBase& operator=(const ZRA_TelemetryCollectorBase&) = delete;

  // Takes one set of readings and folds them into m_data (add); false when
  // the readings failed.
  virtual bool doCollection() = 0;
  // Pending samples that may be held before a hand-off.
  virtual ACE_UINT32 getBulkSize() const = 0;
  // The tick period, which is also the bucket width; positive.
  virtual std::chrono::milliseconds getSamplingInterval() const = 0;

  // One tick at i_identifier, the wall-clock time in milliseconds since the
  // epoch. The first successful collection only sets the baselines and is
  // not reported.
  void collect_report(ACE_UINT64 i_identifier);
  // Folds the record into the sample of the current tick.
  void add(ZRA_TelemetryData::MetricType&& i_val);
  // Folds a record that belongs to i_time into the sample of its bucket: a
  // pending one, a new one at the front of the pending list, or, when the
  // bucket lies more than one tick ahead, the sample of the next tick.
  void add(ZRA_TelemetryData::MetricType&& i_val, const ACE_Time_Value& i_time);

  // The spacing of gap samples. A size of 0 or less is refused with an ERROR
  // line and the current size is kept. Any thread.
  bool setBucketSize(std::chrono::milliseconds i_size);
  std::chrono::milliseconds getBucketSize() const { return m_bucket_size.value(); }

 protected:
  // The sample being filled for the current tick.
  ZRA_TelemetryData m_data;
  // Collects records stamped too far ahead; becomes m_data after the tick.
  ZRA_TelemetryData m_next_data;
  // Pending samples with their bucket times, oldest first except for the
  // samples that time-stamped records created at the front.
  ZRA_TelemetryData::TelemetryDataList m_telemetry_data_bulk;
  // Successful collections so far.
  ACE_UINT64 m_collection_cycle;
  // The bucket of the most recent tick, successful or not.
  ACE_Time_Value m_last_bucket_time;
  mutable ACE_Atomic_Op<ACE_Thread_Mutex, std::chrono::milliseconds> m_bucket_size;

 private:
  void fillGap(const ZRA_TelemetryData::MetricTimePair& i_new, ACE_INT64 i_bucket_time);
  // Moves the pending list to the control task once it holds more than a bulk.
  void handOffWhenFull();
};

#endif
