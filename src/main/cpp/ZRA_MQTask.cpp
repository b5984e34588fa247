#include "ZRA_MQTask.h"

#include <pthread.h>

#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_sys_time.h>

#include "ZRA_Utils.h"

namespace {

// A deadline that has passed, so that a full queue refuses at once instead
// of waiting for room: the message's creation time on a queue that waits on
// the wall clock, the epoch of the monotonic clock otherwise.
ACE_Time_Value pastDeadline(const ZRA_Message& message, const ACE_System_Time_Policy&) {
  return message.getCreationTime();
}
ACE_Time_Value pastDeadline(const ZRA_Message&, const ACE_Monotonic_Time_Policy&) { return ACE_Time_Value::zero; }

template <class TIME_POLICY>
bool postClone(ACE_Task<ACE_MT_SYNCH, TIME_POLICY>& task, ZRA_Message& message) {
  ACE_Time_Value deadline = pastDeadline(message, TIME_POLICY());
  ZRA_Message* copy = message.clone();
  if (task.putq(copy, &deadline) != -1) return true;
  message.swapPayload(*copy);  // a retry must still carry the payload
  copy->release();
  return false;
}

ZRA_Message::Type own(ACE_Message_Block* block) { return ZRA_Message::Type(static_cast<ZRA_Message*>(block)); }

ACE_Time_Value monotonicNow() { return ACE_Monotonic_Time_Policy()(); }

// After a tick that ended at `end` (monotonic), past its deadline: the
// monotonic time of the next multiple of the period on the wall clock `wallEnd`
// (to within the sub-millisecond part of `wallEnd`). A period under 1 ms has
// no grid: the next tick is one period after `end`.
ACE_Time_Value snapToGrid(const ACE_Time_Value& end, const ACE_Time_Value& wallEnd, const ACE_Time_Value& period) {
  ACE_INT64 periodMs = zra::utils::toMillis(period);
  if (periodMs <= 0) return end + period;
  ACE_UINT64 rest = static_cast<ACE_UINT64>(zra::utils::toMillis(wallEnd)) % static_cast<ACE_UINT64>(periodMs);
  ACE_UINT64 waitMs = static_cast<ACE_UINT64>(periodMs) - rest;
  return end + zra::utils::fromMillis(static_cast<ACE_INT64>(waitMs));
}

}  // namespace

ZRA_BlockingMQTask::ZRA_BlockingMQTask() = default;

ZRA_BlockingMQTask::~ZRA_BlockingMQTask() { closeAndJoin(); }

bool ZRA_BlockingMQTask::handle(ZRA_Message::Type message) { return postClone(*this, *message); }

bool ZRA_BlockingMQTask::stop() { return closeAndJoin(); }

bool ZRA_BlockingMQTask::closeAndJoin() {
  beginStop();
  return settleStop([this] { return wait() == 0; });
}

void ZRA_BlockingMQTask::beginStop() {
  requestStop([this] { msg_queue()->deactivate(); });
}

bool ZRA_BlockingMQTask::finishStop(std::chrono::steady_clock::time_point deadline) {
  return settleStop([this, deadline] { return joinBy(*this, deadline); });
}

int ZRA_BlockingMQTask::svc() {
  pthread_setname_np(pthread_self(), "ZRA_BlockingMQ");
  // It may have been deactivated by an earlier stop.
  openUnlessStopped([this] { msg_queue()->activate(); });
  guarded("doPreStart", [this] { return doPreStart(); });
  ACE_Message_Block* block = nullptr;
  while (getq(block) != -1) {
    ZRA_Message::Type message = own(block);
    guarded("doHandle", [this, &message] { return doHandle(std::move(message)); });
  }
  guarded("doPreStop", [this] { return doPreStop(); });
  return zra::utils::Constants::SUCCESS;
}

ZRA_PendingMQTask::ZRA_PendingMQTask(const ACE_Time_Value& period)
    : m_delay(period), m_owner(ACE_thread_t()) {}

ZRA_PendingMQTask::~ZRA_PendingMQTask() { closeAndJoin(); }

bool ZRA_PendingMQTask::handle(ZRA_Message::Type message) { return postClone(*this, *message); }

bool ZRA_PendingMQTask::stop() { return closeAndJoin(); }

bool ZRA_PendingMQTask::closeAndJoin() {
  beginStop();
  return settleStop([this] { return wait() == 0; });
}

void ZRA_PendingMQTask::beginStop() {
  requestStop([this] { msg_queue()->deactivate(); });
}

bool ZRA_PendingMQTask::finishStop(std::chrono::steady_clock::time_point deadline) {
  return settleStop([this, deadline] { return joinBy(*this, deadline); });
}

bool ZRA_PendingMQTask::setTimeOut(const ACE_Time_Value& period) {
  if (!ACE_OS::thr_equal(m_owner.load(), ACE_OS::thr_self())) {
    ZRA_LOG_ERROR("Only owner can access m_delay");
    return false;
  }
  m_delay = period;
  return true;
}

int ZRA_PendingMQTask::svc() {
  pthread_setname_np(pthread_self(), "ZRA_PendingMQ");
  m_owner = ACE_OS::thr_self();
  // On the monotonic clock, as the queue waits.
  ACE_Time_Value deadline = ACE_Time_Value::zero;
  openUnlessStopped([this] { msg_queue()->activate(); });
  guarded("doPreStart", [this] { return doPreStart(); });
  // Ends when the take fails because stop deactivated the queue.
  for (;;) {
    ACE_Message_Block* block = nullptr;
    if (getq(block, &deadline) != -1) {
      ZRA_Message::Type message = own(block);
      guarded("doHandle", [this, &message] { return doHandle(std::move(message)); });
    } else if (ACE_OS::last_error() == EWOULDBLOCK) {
      deadline = monotonicNow() + m_delay;
      guarded("doHandle", [this] { return doHandle(ZRA_Message::Type()); });
      ACE_Time_Value end = monotonicNow();
      if (end > deadline) deadline = snapToGrid(end, ACE_OS::gettimeofday(), m_delay);
    } else {
      break;
    }
  }
  guarded("doPreStop", [this] { return doPreStop(); });
  return zra::utils::Constants::SUCCESS;
}
