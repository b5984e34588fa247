#include "ZRA_TimerTask.h"

#include <pthread.h>

#include <ace/Event_Handler_Handle_Timeout_Upcall.h>
#include <ace/Guard_T.h>
#include <ace/Monotonic_Time_Policy.h>
#include <ace/Reactor.h>
#include <ace/Timer_Heap_T.h>

#include "ZRA_Utils.h"

namespace {

// ACE's default timer queue reads the wall clock: a step back of the clock
// would hold the next expiry back by the length of the step.
typedef ACE_Timer_Heap_T<ACE_Event_Handler*, ACE_Event_Handler_Handle_Timeout_Upcall, ACE_SYNCH_RECURSIVE_MUTEX,
                         ACE_Monotonic_Time_Policy>
    MonotonicTimers;

}  // namespace

ZRA_TimerTask::ZRA_TimerTask() : m_timerId(-1), m_handler(nullptr) {}

ZRA_TimerTask::~ZRA_TimerTask() { endLoopAndJoin(); }

ZRA_TimerTask* ZRA_TimerTask::register_to_handler(Handler handler) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, lock_, this);
  m_handler = handler;
  return this;
}

bool ZRA_TimerTask::setInterval(ACE_UINT32 periodMs) {
  ACE_READ_GUARD_RETURN(ACE_RW_Thread_Mutex, guard, m_reactorLock, false);
  ACE_Reactor* loop = reactor();
  ACE_INT64 timerId = m_timerId;
  if (loop == nullptr || timerId == -1) return false;
  ACE_UINT32 periodUs = periodMs * 1000U;
  ACE_Time_Value interval(periodUs / ACE_ONE_SECOND_IN_USECS, periodUs % ACE_ONE_SECOND_IN_USECS);
  return loop->reset_timer_interval(static_cast<long>(timerId), interval) == 0;
}

bool ZRA_TimerTask::stop() { return endLoopAndJoin(); }

void ZRA_TimerTask::beginStop() {
  ACE_READ_GUARD(ACE_RW_Thread_Mutex, guard, m_reactorLock);
  requestStop();
  // A wake-up that the loop checks the request after: ending the reactor's
  // loop takes its token, which an expiry holds while it runs, and so would
  // wait for the expiry.
  if (reactor() != nullptr) reactor()->notify();
}

bool ZRA_TimerTask::finishStop(std::chrono::steady_clock::time_point deadline) {
  return settleStop([this, deadline] { return joinBy(*this, deadline); });
}

bool ZRA_TimerTask::endLoopAndJoin() {
  beginStop();
  return settleStop([this] { return wait() == 0; });
}

int ZRA_TimerTask::svc() {
  pthread_setname_np(pthread_self(), "ZRA_TimerTask");
  // Destroyed in reverse order: the reactor before its timers. ACE builds the
  // reactor itself; it only takes the timers.
  MonotonicTimers timers;
  ACE_Reactor loop;
  loop.timer_queue(&timers);
  loop.restart(true);
  {
    ACE_WRITE_GUARD_RETURN(ACE_RW_Thread_Mutex, guard, m_reactorLock, zra::utils::Constants::ERROR);
    // Scheduling also makes `loop` the task's reactor.
    m_timerId = loop.schedule_timer(this, nullptr, ACE_Time_Value::zero, ACE_Time_Value(DEFAULT_PERIOD_SEC));
    if (m_timerId <= 0) {
      reactor(nullptr);
      return zra::utils::Constants::ERROR;
    }
    reactor(&loop);
    if (stopPending()) loop.end_reactor_event_loop();
  }
  guarded("doPreStart", [this] { return doPreStart(); });
  // Until a stop (its wake-up returns from the wait) or the reactor's end.
  while (!stopPending() && loop.handle_events() != -1) {
  }
  guarded("doPreStop", [this] { return doPreStop(); });
  ACE_WRITE_GUARD_RETURN(ACE_RW_Thread_Mutex, guard, m_reactorLock, zra::utils::Constants::ERROR);
  reactor(nullptr);
  return zra::utils::Constants::SUCCESS;
}

int ZRA_TimerTask::handle_timeout(const ACE_Time_Value&, const void*) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, lock_, 0);
  if (m_handler != nullptr) {
    Handler handler = m_handler;
    guarded("timer handler", [this, handler] {
      handler(this);
      return true;
    });
  } else {
    guarded("doHandle", [this] { return doHandle(ZRA_Message::Type()); });
  }
  return 0;
}
