#include "ZRA_ProfiledThreadContext.h"

#include <ace/Guard_T.h>
#include <ace/Singleton.h>
#include <ace/Synch_Traits.h>
#include <time.h>

#include <algorithm>

#include "ZRA_Utils.h"

namespace {

// Never destroyed: threads make and read their contexts until the process
// ends, also while the exit handlers run.
typedef ACE_Unmanaged_TSS_Singleton<ZRA_ProfiledThreadContext, ACE_SYNCH_MUTEX> ContextTSS;

}  // namespace

// ---- ZRA_AtomicString ----

ZRA_AtomicString::ZRA_AtomicString() : m_counter(0), current(&m_data[1]) {}

bool ZRA_AtomicString::set(const std::string& text) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_slotLock, false);
  std::string& slot = m_data[m_counter.value() & 1U];
  slot = text;
  current = &slot;
  ++m_counter;
  return true;
}

std::string ZRA_AtomicString::get() const {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_slotLock, std::string());
  return *current.value();
}

// ---- ZRA_Throttler ----

ZRA_Throttler::ZRA_Throttler() : m_last(now()) {}

ZRA_Throttler::ZRA_Throttler(ACE_INT64 rate, const ACE_Time_Value& window)
    : ZRA_Throttler(rate, static_cast<ACE_UINT64>(zra::utils::toMillis(window))) {}

ZRA_Throttler::ZRA_Throttler(ACE_INT64 rate, ACE_UINT64 window_ms, const ACE_Time_Value& start)
    : m_last(start), m_max_rate(rate), m_window_size(window_ms) {}

ACE_Time_Value ZRA_Throttler::now() {
  // Monotonic: a wall clock set back would hold a window open for as long.
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return ACE_Time_Value(-1);
  return ACE_Time_Value(ts);
}

bool ZRA_Throttler::is_throtteled(const ACE_Time_Value& now) {
  // A time before the window's start counts as its start.
  ACE_INT64 elapsed = std::max<ACE_INT64>(zra::utils::toMillis(now - m_last), 0);
  if (elapsed > static_cast<ACE_INT64>(m_window_size)) {
    pre_count = count;
    count = 0;
    m_last = now;
    // The call that opens a window always passes: weighed against the full
    // previous window it would be dropped whenever that one was full.
    ++statistics.m_pass;
    ++count;
    return false;
  }
  ACE_UINT64 estimate = count;
  if (m_window_size > 0) {
    double share = static_cast<double>(static_cast<ACE_INT64>(m_window_size) - elapsed) /
                   static_cast<double>(m_window_size);
    estimate = static_cast<ACE_UINT64>(static_cast<double>(pre_count) * share) + count;
  }
  if (static_cast<ACE_INT64>(estimate) < m_max_rate) {
    ++statistics.m_pass;
    ++count;
    return false;
  }
  ++statistics.m_drop;
  return true;
}

// ---- ZRA_ProfiledThreadContext ----

ZRA_ProfiledThreadContext::ZRA_ProfiledThreadContext() : throttler(THROTTLE_RATE, THROTTLE_WINDOW_MS) {
  release_batch.reserve(BATCH_CAPACITY);
  alloc_batch.reserve(BATCH_CAPACITY);
}

ZRA_ProfiledThreadContext* ZRA_ProfiledThreadContext::instance() { return ContextTSS::instance(); }
