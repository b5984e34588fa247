// Tasks that own an ACE message queue and one thread taking the posted
// messages off it. ZRA_BlockingMQTask waits for messages without limit;
// ZRA_PendingMQTask waits only until a deadline and then ticks. Posting never
// waits: a full queue refuses at once.
#ifndef ZRA_MQ_TASK_H
#define ZRA_MQ_TASK_H

#include <ace/Monotonic_Time_Policy.h>
#include <ace/Task_T.h>
#include <ace/Thread.h>
#include <ace/Time_Policy.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>

#include "ZRA_Task.h"

// Threads: producers call `handle` on their own threads; the owner starts the
// task with `activate()` and stops it with `stop()`. The task's thread
// ("ZRA_BlockingMQ") runs doPreStart, then doHandle for each message in order,
// then doPreStop, so handlers never run concurrently. Messages posted before
// the thread starts wait in the queue. A subclass whose hooks use its own
// members calls stop() in its destructor.
class ZRA_BlockingMQTask : public ZRA_Task,
                           public ZRA_StoppableTask<ACE_Task<ACE_MT_SYNCH, ACE_System_Time_Policy>> {
 public:
  ZRA_BlockingMQTask();
  ~ZRA_BlockingMQTask() override;

  // Queues a clone of the message (same data block, the payload moves to it)
  // when the queue has room now; otherwise, or after stop, false, and the
  // message keeps its payload. The message must not be empty.
  bool handle(ZRA_Message::Type message) override;

  // Closes the queue (what waits in it is not handled) and joins the thread,
  // which runs doPreStop. A stop before the thread has started holds: the
  // thread then ends at once, and a stop before activate holds for good
  // (ZRA_StoppableTask). Not from the task's own thread.
  bool stop() override;

  // stop() in two halves, so that an owner can end several tasks' loops
  // before it waits for their threads: beginStop closes the queue;
  // finishStop joins the thread if it leaves its loop by `deadline`, and
  // otherwise returns false and leaves it running.
  void beginStop();
  bool finishStop(std::chrono::steady_clock::time_point deadline);

  size_t qsize() { return msg_queue()->message_count(); }

  int svc() override;

 private:
  bool closeAndJoin();
};

// Threads: as ZRA_BlockingMQTask, the thread named "ZRA_PendingMQ". When no
// message comes before the deadline the thread calls doHandle with an empty
// message (a tick) and sets the next deadline one period after the tick began;
// a tick that ran past that deadline is followed by the next multiple of the
// period on the wall clock. m_delay belongs to the task's thread.
//
// Deadlines are kept on the monotonic clock (the queue waits on it): a step
// of the wall clock neither stalls the ticks nor crowds them.
class ZRA_PendingMQTask : public ZRA_Task,
                          public ZRA_StoppableTask<ACE_Task<ACE_MT_SYNCH, ACE_Monotonic_Time_Policy>> {
 public:
  explicit ZRA_PendingMQTask(const ACE_Time_Value& period);
  ~ZRA_PendingMQTask() override;

  bool handle(ZRA_Message::Type message) override;
  bool stop() override;
  void beginStop();
  bool finishStop(std::chrono::steady_clock::time_point deadline);

  size_t qsize() { return msg_queue()->message_count(); }

  // Task's thread only (a hook): the new period applies from the next tick.
  // On another thread it logs an error and returns false.
  bool setTimeOut(const ACE_Time_Value& period);

  int svc() override;

 private:
  bool closeAndJoin();

  ACE_Time_Value m_delay;
  std::atomic<ACE_thread_t> m_owner;
};

#endif
