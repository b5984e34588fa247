// Sessions of the attached agent in a real JVM, from the request to the
// answers: the real stream and session-control task, the host agent's
// ProfilerService fixture, the async-profiler agent and its stand-in (built
// without getActualInterval0, as public async-profiler builds are). A start
// that the agent refuses, or that async-profiler rejects, is answered as
// stopped, never as started, and leaves no recording behind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "AsyncProfilerFolder.h"
#include "ControlRequests.h"
#include "HostFixtures.h"
#include "JvmHarness.h"
#include "TaskTestUtil.h"
#include "ZRA_ASPAgent.h"
#include "ZRA_AgentBuilders.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_OS.h"
#include "ZRA_Stream.h"
#include "qor-protocol.pb.h"

using com::trelvo::ostrel::profiler::qor::v1::PControlRequest;
using com::trelvo::ostrel::profiler::qor::v1::PControlResponse;
using std::chrono::milliseconds;
using zra::utils::Constants;
using zra_test::HostCall;
using zra_test::nowMs;
using zra_test::stopRequest;

namespace {

const char STARTED[] = "sendControlResponse:ProfilingSessionStarted";
const char STOPPED[] = "sendControlResponse:ProfilingSessionStopped";

// A CPU session, with a time interval unless it is empty.
std::string startRequest(const std::string& sessionId, const std::string& timeIntvl) {
  zra_test::Params params;
  if (!timeIntvl.empty()) params.push_back({"profilingIntervalInTime", timeIntvl});
  return zra_test::startRequest(sessionId, params, 0, {{PControlRequest::CPU, 1}});
}

// The process's agent and stream opened as an attach opens them, over the
// stand-in, with a work folder of the test's own and a short idle cycle.
class ASPSessionJvm : public ::testing::Test {
 protected:
  void SetUp() override {
    ZRA_AgentGlobal::data()->m_argv_map.erase("work_folder");
    ZRA_OS::init();
    m_folder.install(ZRA_ASPROF_NOINTERVAL_STANDIN);
    m_service.setWorkPath(m_work.path() + "/");
    ZRA_AgentFactory::instance()->setBuilder<ZRA_ASPAgentBuilder>();
    ZRA_StreamFactory::instance()->setBuilder<ZRA_APMStreamBuilder>();
    m_stream = dynamic_cast<ZRA_APM_Stream*>(ZRA_Stream::instance());
    ASSERT_NE(m_stream, nullptr);
    ASSERT_EQ(m_stream->open(), Constants::SUCCESS);
    m_agent = dynamic_cast<ZRA_ASPAgent*>(ZRA_Agent::instance());
    ASSERT_NE(m_agent, nullptr);
    ASSERT_EQ(m_agent->open(), Constants::SUCCESS);
    m_agent->adapter()->updateInterval(milliseconds(100));
    ASSERT_EQ(m_agent->activate(), Constants::SUCCESS);
    ZRA_AgentGlobal::data()->notify_jvm_is_ready();
  }

  // The host agent's work folder ends with "/", and the folder name follows it.
  std::string dumps() const { return m_work.path() + "//dumps"; }

  // Hands the request over and waits for the answer it brings.
  HostCall answerTo(const std::string& request) {
    size_t before = answers().size();
    EXPECT_EQ(m_stream->gw_to_native(request.data(), request.size()), 1);
    return nextAnswer(before);
  }
  HostCall nextAnswer(size_t before) {
    std::vector<HostCall> all;
    EXPECT_TRUE(zra_test::waitFor([&] {
      all = answers();
      return all.size() > before;
    }, milliseconds(20000)));
    return all.size() > before ? all[before] : HostCall{"none", "", false};
  }
  std::vector<HostCall> answers() {
    std::vector<HostCall> out;
    for (HostCall& call : m_service.deliveries()) {
      if (call.call.rfind("sendControlResponse:", 0) == 0) out.push_back(call);
    }
    return out;
  }
  bool delivered(const std::string& call) {
    for (const HostCall& c : m_service.deliveries()) {
      if (c.call == call) return true;
    }
    return false;
  }

  zra_test::LogDir m_logs;
  zra_test::AsyncProfilerFolder m_folder;
  zra_test::TempDir m_work;
  zra_test::ProfilerServiceFixture m_service{zra_test::env()};
  ZRA_APM_Stream* m_stream = nullptr;
  ZRA_ASPAgent* m_agent = nullptr;
};

}  // namespace

TEST_F(ASPSessionJvm, ARefusedStartIsAnsweredAsStoppedLeavesNothingAndAValidStartWorks) {
  struct Case {
    const char* sessionId;
    const char* timeIntvl;
    const char* why;
  } cases[] = {{"../x", "", "] failed to start profiling. Invalid session id\n"},
               {"s1", "10.5", "] failed to start profiling. Invalid interval\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessionId);
    ACE_INT64 before = nowMs();
    HostCall answer = answerTo(startRequest(c.sessionId, c.timeIntvl));
    ASSERT_EQ(answer.call, STOPPED);
    PControlResponse response;
    ASSERT_TRUE(response.ParseFromString(answer.bytes));
    EXPECT_EQ(response.metadata().session_id(), c.sessionId);
    EXPECT_GE(response.payload().profiling_session_stopped().timestamp(), before);
    EXPECT_LE(response.payload().profiling_session_stopped().timestamp(), nowMs());
    // Each case's own reason: the answer's line is in the log since the first case.
    std::string log = m_logs.waitFor(c.why);
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    EXPECT_TRUE(zra_test::listDir(dumps()).empty());
  }
  EXPECT_FALSE(delivered(STARTED));
  EXPECT_TRUE(m_folder.startedFiles().empty());

  // Nothing of them stayed: the next start is a session of its own.
  HostCall started = answerTo(startRequest("s2", ""));
  EXPECT_EQ(started.call, STARTED);
  ASSERT_TRUE(zra_test::waitFor([&] { return delivered("setSessionInfo:s2"); }));
  ASSERT_TRUE(m_folder.waitForStarts(1));
  EXPECT_EQ(m_folder.startedFiles()[0].rfind(dumps() + "/s2", 0), 0U) << m_folder.startedFiles()[0];
  EXPECT_EQ(answerTo(stopRequest("s2")).call, STOPPED);
  // The adapter deletes the unfinished recording after its stop, which may
  // come after the answer.
  EXPECT_TRUE(zra_test::waitFor([&] { return zra_test::listDir(dumps()).empty(); }));
  EXPECT_EQ(answers().size(), 4U);
}

// async-profiler rejecting the start shows only on the adapter's thread, at
// the first cycle: the session is ended, as stopped. The started answer is
// queued behind what already waits, so a rejection posted first leaves the
// stopped answer alone.
TEST_F(ASPSessionJvm, AsyncProfilerRejectingTheStartEndsTheSession) {
  m_folder.control("fail-start\n");
  size_t before = answers().size();
  HostCall first = answerTo(startRequest("s3", ""));
  const size_t s3Answers = first.call == STARTED ? 2 : 1;
  HostCall stopped = s3Answers == 2 ? nextAnswer(before + 1) : first;
  ASSERT_EQ(stopped.call, STOPPED);
  PControlResponse response;
  ASSERT_TRUE(response.ParseFromString(stopped.bytes));
  EXPECT_EQ(response.metadata().session_id(), "s3");
  std::string log = m_logs.waitFor("] Session s3 cannot record, answering ProfilingSessionStopped\n");
  EXPECT_NE(log.find("] Failed to start Async-Profiler collector\n"), std::string::npos) << log;
  // The agent was stopped: nothing recorded, nothing left.
  ASSERT_TRUE(zra_test::waitFor([&] { return m_agent->adapter()->command().empty(); }));
  EXPECT_EQ(m_agent->adapter()->filePrefix(), "");
  EXPECT_TRUE(zra_test::listDir(dumps()).empty());

  // The session is gone: a stop for it is not answered, a new start is.
  m_folder.control("");
  EXPECT_EQ(m_stream->gw_to_native(stopRequest("s3").data(), stopRequest("s3").size()), 1);
  EXPECT_EQ(answerTo(startRequest("s4", "")).call, STARTED);
  EXPECT_EQ(answers().size(), before + s3Answers + 1);
  // The started answer may leave before the recording starts.
  EXPECT_TRUE(zra_test::waitFor([&] { return m_agent->adapter()->filePrefix() == dumps() + "/s4"; }));
  EXPECT_EQ(answerTo(stopRequest("s4")).call, STOPPED);
}
