/*
 * Runs deferred method requests on a thread of its own, one ACE reactor per task, each request
 * carried as the act of a one-shot timer. The constructor activates the thread and, when
 * activation succeeded, waits on m_setUpDone until svc has installed its reactor under m_lock.
 * schedule hands a request to that reactor. handle_timeout runs the request and deletes it.
 * endLoopAndJoin ends the loop and joins the thread, after which svc deletes whatever requests are
 * still queued.
 */
#include "ZRA_DeferTask.h"

#include <pthread.h>

#include <ace/Guard_T.h>
#include <ace/Reactor.h>
#include <ace/Timer_Queue.h>

#include <vector>

#include "ZRA_Utils.h"

namespace {

// The act passed to schedule_timer is the request itself, so this cast recovers it.
ACE_Method_Request* requestOf(const void* act) {
  return static_cast<ACE_Method_Request*>(const_cast<void*>(act));
}

// Deletes the requests whose time had not come when the loop ended.
void dropPending(ACE_Reactor& loop, ACE_Event_Handler* task) {
  ACE_Timer_Queue* timers = loop.timer_queue();
  if (timers == nullptr) return;
  std::vector<ACE_Method_Request*> pending;
  for (ACE_Timer_Queue::ITERATOR& it = timers->iter(); !it.isdone(); it.next()) {
    pending.push_back(requestOf(it.item()->get_act()));
  }
  // The acts are gathered before cancel_timer because cancelling removes the timer nodes that hold
  // them; each pending request is then deleted once.
  loop.cancel_timer(task);
  for (ACE_Method_Request* request : pending) delete request;
}

}  // namespace

ZRA_DeferTask::ZRA_DeferTask() : m_setUpDone(m_lock), m_setUp(false) {
  if (activate() == 0) {
    ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
    while (!m_setUp) m_setUpDone.wait();
  }
  ZRA_GlobalTasks::instance()->add<ZRA_DeferTask>(this);
}

ZRA_DeferTask::~ZRA_DeferTask() {
  ZRA_GlobalTasks::instance()->remove<ZRA_DeferTask>(this);
  endLoopAndJoin();
}

bool ZRA_DeferTask::schedule(ACE_Method_Request* request, const ACE_Time_Value& delay) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, false);
  if (reactor() == nullptr) return false;
  // On success the request belongs to the timer until handle_timeout or dropPending deletes it; on
  // failure it stays with the caller.
  return reactor()->schedule_timer(this, request, delay, ACE_Time_Value::zero) != -1;
}

bool ZRA_DeferTask::stop() { return endLoopAndJoin(); }

bool ZRA_DeferTask::endLoopAndJoin() {
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, false);
    if (reactor() != nullptr) reactor()->end_reactor_event_loop();
  }
  // Outside the lock: the thread takes it to clear its reactor.
  return wait() == 0;
}

int ZRA_DeferTask::svc() {
  pthread_setname_np(pthread_self(), "ZRA_DeferTask");
  ACE_Reactor loop;
  loop.restart(true);
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, zra::utils::Constants::ERROR);
    reactor(&loop);
    m_setUp = true;
    m_setUpDone.broadcast();
  }
  loop.run_reactor_event_loop();
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, zra::utils::Constants::ERROR);
    // Cleared under the lock, so a later schedule returns false instead of queueing a timer no
    // loop will run.
    reactor(nullptr);
  }
  dropPending(loop, this);
  ZRA_CONSOLE_INFO("ZRA_DeferTask is exiting");
  return zra::utils::Constants::SUCCESS;
}

int ZRA_DeferTask::handle_timeout(const ACE_Time_Value&, const void* act) {
  ACE_Method_Request* request = requestOf(act);
  guarded("deferred call", [request] {
    request->call();
    return true;
  });
  delete request;
  return 0;
}
