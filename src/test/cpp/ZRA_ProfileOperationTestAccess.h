// Reaches the session-control task's private parts from tests: the expiry
// that the active session would accept, and the method dictionary report.
#ifndef ZRA_PROFILE_OPERATION_TEST_ACCESS_H
#define ZRA_PROFILE_OPERATION_TEST_ACCESS_H

#include "ZRA_ProfileOperation.h"

struct ZRA_ProfileOperationTestAccess {
  // The latest expiry the active session scheduled; 0 for none or no session.
  static ACE_UINT64 expiryId(const ZRA_ProfileOperation& task) {
    return task.m_session_data ? task.m_session_data->expiryId : 0;
  }
  static void sendDictionary(ZRA_ProfileOperation& task, void* methodDictData, ACE_UINT64 starttime,
                             const char* method) {
    task.sendDictionary(methodDictData, starttime, method);
  }
};

#endif
