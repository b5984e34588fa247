// The session-control task's construction, registration and dispatch, with
// the hooks run on the test thread (the task's own thread needs a JVM).
#include "ZRA_ProfileOperation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TaskTestUtil.h"
#include "ZRA_Task.h"

using zra_test::LogDir;

namespace {

ZRA_Message::Type message(ACE_UINT8 code) { return ZRA_Message::build(code); }

}  // namespace

TEST(ProfileOperation, RegistersItselfAndItsDeferredCallTaskUntilDestroyed) {
  LogDir log;
  auto task = std::make_shared<ZRA_ProfileOperation>();
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>(), task.get());
  ZRA_DeferTask* defer = ZRA_GlobalTasks::instance()->get<ZRA_DeferTask>();
  ASSERT_NE(defer, nullptr);
  pid_t deferThread = 0;
  for (const std::string& name : zra_test::listDir("/proc/self/task")) {
    if (zra_test::threadNameOf(std::stoi(name)) == "ZRA_DeferTask") deferThread = std::stoi(name);
  }
  EXPECT_NE(deferThread, 0) << "the deferred-call thread runs from construction on";

  task.reset();
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>(), nullptr);
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_DeferTask>(), nullptr);
  EXPECT_NE(log.waitFor("] Profile operation was closed").find("Profile operation was closed"), std::string::npos);
}

TEST(ProfileOperation, DispatchesEachCodeToItsHandler) {
  LogDir log;
  ZRA_ProfileOperation task;
  struct Case {
    ACE_UINT8 code;
    const char* line;  // what the handling writes to the log
  } cases[] = {
      {0, "onStartProfilingSession(ZRA_Message::Type):["},
      {116, "onStartProfilingSession(ZRA_Message::Type):["},
      {1, "not implemented: older session-started answer"},
      {2, "onStopProfilingSession(ZRA_Message::Type):["},
      {5, "onProfilingSessionStarted():["},
      {48, "onControlRequestMessage(ZRA_Message::Type):["},
      {50, "] Server Ready has been sent to hostagent succesfully"},
      {51, "] SessionStarted has been sent back to server succesfully"},
      {53, "not implemented: delayed exit without a session"},
      {55, "] Sesion started has been sent back to server succesfully"},
      {101, "onTelemetryReport(ZRA_Message::Type):["},
      {102, "onStaticInfoReport(ZRA_Message::Type):["},
      {103, "onThreadInfoReport(ZRA_Message::Type):["},
      {104, "onMemoryInfoReport(ZRA_Message::Type):["},
      {106, "onSessionExpiration(ZRA_Message::Type):["},
      {107, "onSessionExpiration_OLD(ZRA_Message::Type):["},
      {108, "onExceptionInfoReport(ZRA_Message::Type):["},
      {109, "onAPIInfoReport(ZRA_Message::Type):["},
      {110, "onIOInfoReport(ZRA_Message::Type):["},
      {111, "onClassFileLoadResponse(ZRA_Message::Type):["},
      {112, "onDoAttachOperation():["},
      {113, "onJFR(ZRA_Message::Type):["},
      {3, "] Message code not implemented 3\n"},
      {4, "] Message code not implemented 4\n"},
      {49, "] Message code not implemented 49\n"},
      {105, "] Message code not implemented 105\n"},
      {255, "] Message code not implemented 255\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_TRUE(task.doHandle(message(c.code)));
    std::string content = log.waitFor(c.line);
    EXPECT_NE(content.find(c.line), std::string::npos) << content;
  }
  EXPECT_TRUE(task.doHandle(ZRA_Message::Type()));  // an empty message changes nothing
}

TEST(ProfileOperation, SessionPrinterWritesTheRecordInOrder) {
  LogDir log;
  ZRA_ProfileOperation::SessionData session;
  session.creationTime = ACE_Time_Value(1700000000, 5000);
  session.sessionId = "s-1";
  session.groupSessionId = "g-1";
  session.tenantId = "t-1";
  session.backendServiceId = "b-1";
  session.gatewayDelay = -2450;
  session.realProcessId = "4242";
  session.profilingIntervalInTime = "60";
  session.profilingIntervalInData = "10";
  session.profilingDataTypes = "CPU,LIVEOBJECT";
  session.wallInterval = "not printed";
  session.blocking_requests["java/lang/String"].push_back("c-1");

  ZRA_LogItem expectedTimes(ZRA_Logger::LL_INFO);
  expectedTimes << " Start " << session.creationTime << " End " << session.expirationTime << " ";
  ZRA_LOG_INFO("record:" << session);
  std::string expected = std::string("record: SessionID s-1") + expectedTimes.text() +
                         "GroupSessionID g-1 TenantId t-1 ServiceId b-1 GatewayDelayTime -2450 RealProcessId 4242 "
                         "ProfilingIntervalInTime 60 ProfilingIntervalInData 10 ProfilingDataTypes CPU,LIVEOBJECT\n";
  std::string content = log.waitFor("ProfilingDataTypes");
  EXPECT_NE(content.find(expected), std::string::npos) << content;
}
