// What the agent keeps for each thread it profiles: the API transaction type
// last reported for the thread, a rate limiter, two reserved message batches
// and whether an I/O timer is open on the thread. One context per OS thread,
// made on first use in thread-specific storage and deleted when the thread
// ends. The thread-start callback also hangs it on the Java thread as its
// JVMTI thread-local storage.
#ifndef ZRA_PROFILED_THREAD_CONTEXT_H
#define ZRA_PROFILED_THREAD_CONTEXT_H

#include <ace/Atomic_Op.h>
#include <ace/Basic_Types.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <boost/noncopyable.hpp>
#include <string>
#include <vector>

#include "ZRA_Message.h"

// A double-buffered string with one writer: `set` writes the slot that is not
// current and then publishes it. Readers on other threads get a copy taken
// under the slot lock, so a slot the writer reuses two sets later is never
// read while it is written.
class ZRA_AtomicString : private boost::noncopyable {
 public:
  ZRA_AtomicString();

  // The owning thread only.
  bool set(const std::string& text);
  // A copy of the text last set ("" before the first set). Any thread.
  std::string get() const;

 private:
  std::string m_data[2];
  // Number of sets so far; its lowest bit selects the slot the next set writes.
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT8> m_counter;
  ACE_Atomic_Op<ACE_Thread_Mutex, const std::string*> current;
  // Held while a slot is written and while the current one is copied.
  mutable ACE_Thread_Mutex m_slotLock;
};

// A sliding-window rate limiter on the monotonic clock: an event passes when
// the previous window's count, weighted by the share of that window still in
// view, plus this window's count stays below the rate. Owning thread only.
class ZRA_Throttler {
 public:
  ZRA_Throttler();
  ZRA_Throttler(ACE_INT64 rate, const ACE_Time_Value& window);
  // `start` opens the first window; tests give their own.
  ZRA_Throttler(ACE_INT64 rate, ACE_UINT64 window_ms, const ACE_Time_Value& start = now());

  // True when the event at `now` (the monotonic clock, see now()) is dropped.
  bool is_throtteled(const ACE_Time_Value& now);

  ACE_UINT64 passed() const { return statistics.m_pass; }
  ACE_UINT64 droped() const { return statistics.m_drop; }
  const ACE_Time_Value& windowStart() const { return m_last; }

  // The monotonic clock; -1 s when it cannot be read.
  static ACE_Time_Value now();

 private:
  ACE_Time_Value m_last;
  ACE_UINT64 count = 0;
  ACE_UINT64 pre_count = 0;
  ACE_INT64 m_max_rate = 0;
  ACE_UINT64 m_window_size = 0;
  struct {
    ACE_UINT64 m_pass = 0;
    ACE_UINT64 m_drop = 0;
  } statistics;
};

// Threads: each context is written by its own thread only (the thread-start
// callback, the Brev natives, the I/O natives); getAPItxType may be called
// from any thread.
class ZRA_ProfiledThreadContext : private boost::noncopyable {
 public:
  static constexpr ACE_INT64 THROTTLE_RATE = 250;
  static constexpr ACE_UINT64 THROTTLE_WINDOW_MS = 1000;
  static constexpr size_t BATCH_CAPACITY = 100;

  ZRA_ProfiledThreadContext();
  ~ZRA_ProfiledThreadContext() = default;

  // The calling thread's context, made on its first call on the thread;
  // null when thread-specific storage cannot be had.
  static ZRA_ProfiledThreadContext* instance();

  bool setAPItxType(const std::string& type) { return m_api_tx_type.set(type); }
  std::string getAPItxType() const { return m_api_tx_type.get(); }
  // `now` on the monotonic clock (ZRA_Throttler::now()).
  bool is_throtteled(const ACE_Time_Value& now) { return throttler.is_throtteled(now); }

  ZRA_AtomicString m_api_tx_type;
  ZRA_Throttler throttler;
  std::vector<ZRA_Message::Type> release_batch;
  std::vector<ZRA_Message::Type> alloc_batch;
  bool m_IOTimerIsOpen = false;
};

#endif
