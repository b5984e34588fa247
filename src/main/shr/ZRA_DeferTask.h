// One-shot delayed calls run on a private reactor in a thread of its own: the
// session-control task schedules session expiry and the delayed end of the
// process here.
#ifndef ZRA_DEFER_TASK_H
#define ZRA_DEFER_TASK_H

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Method_Request.h>
#include <ace/Task.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <boost/function.hpp>

#include "ZRA_Task.h"

// A delayed call: `call()` runs the action; an empty action raises
// boost::bad_function_call.
class ZRA_Defer : public ACE_Method_Request {
 public:
  typedef boost::function<void()> Action;

  explicit ZRA_Defer(const Action& action) : ACE_Method_Request(0), action_fun(action) {}

  int call() override {
    action_fun();
    return 0;
  }

 private:
  Action action_fun;
};

// Threads: the constructor starts the task's thread ("ZRA_DeferTask") and
// returns once that thread has set up its reactor, so a request can be
// scheduled at once. Requests run on that thread, without m_lock, in the order
// of their due times; the thread runs neither doPreStart nor doPreStop.
// `schedule` and `stop` may be called from any thread but the task's own (a
// deferred call must not schedule on its own task). Messages posted to it are
// accepted and ignored. The owner holds it in a shared pointer; it enters
// itself in ZRA_GlobalTasks and leaves the registry when destroyed.
class ZRA_DeferTask : public ZRA_SynchTask, public ACE_Task_Base {
 public:
  ZRA_DeferTask();
  ~ZRA_DeferTask() override;

  // Runs `request` once, `delay` from now. On true the task owns the request
  // and deletes it after its call (or when the task ends before it is due);
  // on false (the loop has ended, or the reactor refused) it is the caller's.
  bool schedule(ACE_Method_Request* request, const ACE_Time_Value& delay);

  // Ends the loop, dropping the requests not yet due, and joins the thread.
  bool stop() override;

  int svc() override;
  int handle_timeout(const ACE_Time_Value& current_time, const void* act) override;

 private:
  bool endLoopAndJoin();

  // Guards the task's reactor pointer and m_setUp.
  ACE_Thread_Mutex m_lock;
  ACE_Condition_Thread_Mutex m_setUpDone;
  bool m_setUp;
};

#endif
