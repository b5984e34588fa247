// Reaches the session-control task's private parts from tests: the expiry
// and started answer that the active session would accept, its length, and
// the method dictionary report.
#ifndef ZRA_PROFILE_OPERATION_TEST_ACCESS_H
#define ZRA_PROFILE_OPERATION_TEST_ACCESS_H

#include "ZRA_ProfileOperation.h"

struct ZRA_ProfileOperationTestAccess {
  // The latest expiry the active session scheduled; 0 for none or no session.
  static ACE_UINT64 expiryId(const ZRA_ProfileOperation& task) {
    return task.m_session_data ? task.m_session_data->expiryId : 0;
  }
  // The active session's own started answer, as its start posts it.
  static ZRA_Message::Type startedAnswer(const ZRA_ProfileOperation& task) {
    ZRA_Message::Type started = ZRA_Message::build(ZRA_ProfileOperation::EMC_ProfilingSessionStarted_NEW);
    const ACE_UINT64 startId = task.m_session_data ? task.m_session_data->startId : 0;
    started->setPayload(ZRA_ProfileOperation::SessionStartedPayload(startId));
    return started;
  }
  // How long the active session runs, by its record; zero without one.
  static ACE_Time_Value sessionLength(const ZRA_ProfileOperation& task) {
    return task.m_session_data ? task.m_session_data->expirationTime - task.m_session_data->creationTime
                               : ACE_Time_Value::zero;
  }
  static void sendDictionary(ZRA_ProfileOperation& task, void* methodDictData, ACE_UINT64 starttime,
                             const char* method) {
    task.sendDictionary(methodDictData, starttime, method);
  }
};

#endif
