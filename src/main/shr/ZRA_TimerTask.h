// A task that runs one repeating timer on a private reactor in a thread of its
// own. Each expiry calls the registered handler, or doHandle with an empty
// message when there is none.
#ifndef ZRA_TIMER_TASK_H
#define ZRA_TIMER_TASK_H

#include <ace/Basic_Types.h>
#include <ace/Task_T.h>
#include <ace/RW_Thread_Mutex.h>
#include <ace/Time_Policy.h>

#include <atomic>
#include <chrono>

#include "ZRA_Task.h"

// Threads: the owner starts the task with `activate()`. The task's thread
// ("ZRA_TimerTask") schedules the timer (first expiry at once, then every
// second), runs doPreStart (a subclass sets its period there with
// setInterval), then the expiries, and after its loop doPreStop. Expiries run
// under the ACE task's lock, which register_to_handler takes too (so a handler
// must not call it). setInterval may be called from any thread, handlers
// included; stop from any thread but the task's own. A subclass whose hooks
// use its own members calls stop() in its destructor. The timer runs on the
// monotonic clock: a step of the wall clock does not move the expiries.
class ZRA_TimerTask : public ZRA_Task, public ZRA_StoppableTask<ACE_Task<ACE_MT_SYNCH, ACE_System_Time_Policy>> {
 public:
  typedef void (*Handler)(ZRA_TimerTask*);

  static constexpr ACE_UINT32 DEFAULT_PERIOD_SEC = 1;

  ZRA_TimerTask();
  ~ZRA_TimerTask() override;

  // Replaces the function each expiry calls.
  ZRA_TimerTask* register_to_handler(Handler handler);

  // Resets the period (milliseconds times 1000 as a 32-bit count of
  // microseconds) from the next rescheduling. False before the thread has set
  // up its reactor or after its loop ended, or when the reactor refuses.
  bool setInterval(ACE_UINT32 periodMs);

  // A timer task takes no messages.
  bool handle(ZRA_Message::Type) override { return false; }

  // Ends the loop and joins the thread; a stop while the thread is still
  // starting ends it before its first expiry, and a stop before activate
  // holds for good (ZRA_StoppableTask). True at once when no thread runs.
  bool stop() override;
  // stop() in two halves, as ZRA_BlockingMQTask has them: beginStop ends the
  // loop; finishStop joins the thread if it leaves by `deadline`, else
  // returns false and leaves it running.
  void beginStop();
  bool finishStop(std::chrono::steady_clock::time_point deadline);

  int svc() override;
  int handle_timeout(const ACE_Time_Value& current_time, const void* act) override;

 private:
  bool endLoopAndJoin();

  std::atomic<ACE_INT64> m_timerId;
  Handler m_handler;
  // The reactor lives on the thread's stack: the thread publishes and clears
  // it under the write lock; setInterval and stop use it under the read lock,
  // which a handler calling setInterval still gets while another caller holds
  // it and waits for the reactor, busy with that handler.
  ACE_RW_Thread_Mutex m_reactorLock;
};

#endif
