// The session-control task's construction, registration and dispatch, with
// the hooks run on the test thread (the task's own thread needs a JVM); its
// session state machine driven with a recording agent and a stream that keeps
// what it is given: start, refresh, refusal, stop, expiry, the answers'
// contexts, metadata and payloads, the agent calls and the log lines; the
// same for the older protocol, whose answers the stream's older send keeps.
#include "ZRA_ProfileOperation.h"

#include <ace/OS_NS_sys_time.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <cmath>
#include <fstream>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ApiContainerTestAccess.h"
#include "ControlRequests.h"
#include "TaskTestUtil.h"
#include "ZRA_Agent.h"
#include "ZRA_NativeAgentBridge.h"
#include "ZRA_ProfileOperationTestAccess.h"
#include "ZRA_OS.h"
#include "ZRA_Stream.h"
#include "ZRA_Task.h"
#include "ZRA_TelemetryData.h"
#include "control.pb.h"
#include "profile-data.pb.h"
#include "qor-protocol.pb.h"

using zra_test::LogDir;

namespace {

ZRA_Message::Type message(ACE_UINT8 code) { return ZRA_Message::build(code); }

}  // namespace

// The task registers itself in ZRA_GlobalTasks when it is built and unregisters when it is
// destroyed, together with its deferred-call task. A shared_ptr lets the test end the task partway
// through and then check that both registry slots come back null.
TEST(ProfileOperation, RegistersItselfAndItsDeferredCallTaskUntilDestroyed) {
  LogDir log;
  auto task = std::make_shared<ZRA_ProfileOperation>();
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>(), task.get());
  ZRA_DeferTask* defer = ZRA_GlobalTasks::instance()->get<ZRA_DeferTask>();
  ASSERT_NE(defer, nullptr);
  pid_t deferThread = 0;
  // Each entry of /proc/self/task is a thread id of this process. The loop keeps the id of the
  // thread named ZRA_DeferTask, and 0 means no such thread was running.
  for (const std::string& name : zra_test::listDir("/proc/self/task")) {
    if (zra_test::threadNameOf(std::stoi(name)) == "ZRA_DeferTask") deferThread = std::stoi(name);
  }
  EXPECT_NE(deferThread, 0) << "the deferred-call thread runs from construction on";

  // Destroying the task must also remove the deferred-call task from the registry and write the
  // close line, which the test waits for in the log file.
  task.reset();
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>(), nullptr);
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_DeferTask>(), nullptr);
  EXPECT_NE(log.waitFor("] Profile operation was closed").find("Profile operation was closed"), std::string::npos);
}

// All rows run in table order on one task, so earlier rows shape the state that later rows see.
// Each row is handled on the test thread with no pump, so only the handler's own log line is
// checked, never what it posts to itself.
TEST(ProfileOperation, DispatchesEachCodeToItsHandler) {
  LogDir log;
  ZRA_ProfileOperation task;
  struct Case {
    ACE_UINT8 code;
    const char* line;  // what the handling writes to the log
  } cases[] = {
      {53, "] !!!!!!!!!! Going to stop the profiling session  !!!!!!!!!!!!!!\n"},
      {0, "] Got invalid StartProfilingSession request size 0\n"},
      {48, "onControlRequestMessage(ZRA_Message::Type):["},
      {50, "] Server Ready has been sent to hostagent succesfully"},
      {51, "] SessionStarted has been sent back to server succesfully"},
      {55, "] Sesion started has been sent back to server succesfully"},
      {106, "onSessionExpiration(ZRA_Message::Type):["},
      {107, "onSessionExpiration_OLD(ZRA_Message::Type):["},
      {111, "onClassFileLoadResponse(ZRA_Message::Type):["},
      {112, "] Failed to init JVM structs callbacks JVMTI error code "},  // no JVM here
      {3, "] Message code not implemented 3\n"},
      {4, "] Message code not implemented 4\n"},
      {49, "] Message code not implemented 49\n"},
      {105, "] Message code not implemented 105\n"},
      {255, "] Message code not implemented 255\n"},
      // A session from here on: the older stop and discovery need one.
      {116, "] StartProfilingSession : session  SessionID default-123456789 "},
      {2, "] Got StopProfilingSession for session : \n"},
      {102, "] Failed to serialize Discovery message session : default-123456789\n"},  // no stream here
  };
  // The cast makes the trace print the code as a number, since an ACE_UINT8 would otherwise print
  // as a character.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // doHandle answers true for every code in the table, known or not. An unknown code only gets
    // its not-implemented line.
    EXPECT_TRUE(task.doHandle(message(c.code)));
    // waitFor blocks until the line reaches the log file, because the sink can write after the
    // logging call has returned.
    std::string content = log.waitFor(c.line);
    EXPECT_NE(content.find(c.line), std::string::npos) << content;
  }
  EXPECT_TRUE(task.doHandle(ZRA_Message::Type()));  // an empty message changes nothing
}

// The record's stream operator is checked against one exact string: fields in a fixed order with
// single spaces, and times formatted the way ZRA_LogItem formats an ACE_Time_Value.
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
  // wallInterval and blocking_requests are filled so that their absence from the expected text
  // shows the printer leaves them out.
  session.wallInterval = "not printed";
  session.blocking_requests["java/lang/String"].push_back("c-1");

  // The start and end times go through a ZRA_LogItem so their text matches the logger's own
  // formatting. expirationTime keeps its default value.
  ZRA_LogItem expectedTimes(ZRA_Logger::LL_INFO);
  expectedTimes << " Start " << session.creationTime << " End " << session.expirationTime << " ";
  ZRA_LOG_INFO("record:" << session);
  // There is no space between "s-1" and the times, because expectedTimes already begins with "
  // Start ".
  std::string expected = std::string("record: SessionID s-1") + expectedTimes.text() +
                         "GroupSessionID g-1 TenantId t-1 ServiceId b-1 GatewayDelayTime -2450 RealProcessId 4242 "
                         "ProfilingIntervalInTime 60 ProfilingIntervalInData 10 ProfilingDataTypes CPU,LIVEOBJECT\n";
  std::string content = log.waitFor("ProfilingDataTypes");
  EXPECT_NE(content.find(expected), std::string::npos) << content;
}

using com::trelvo::ostrel::profiler::qor::v1::Metadata;
using com::trelvo::ostrel::profiler::qor::v1::PControlRequest;
using com::trelvo::ostrel::profiler::qor::v1::PControlResponse;
using com::trelvo::ostrel::profiler::qor::v1::StoppedReason;

namespace {

// One send as FakeStream saw it: the bytes, the routing context, the message type and the char
// code. c is -1 for sendQuiet, which takes no code.
struct Sent {
  std::string data;
  std::string context;
  ACE_UINT32 type;
  int c;
  int result = 1;      // what the send answered
  bool quiet = false;  // given to sendQuiet
};

// A ZRA_Stream that keeps every send in memory instead of transmitting it. One instance serves as
// the stream singleton for the whole process, so the fixture drains it before each test.
class FakeStream : public ZRA_Stream {
 public:
  // open and close do nothing and report 0.
  int open() override { return 0; }
  int close() override { return 0; }
  // Every send is kept, refused ones too; each answers as answerWith said,
  // 1 (queued) once those are used up.
  int send(const std::string& data, const std::string& context, ACE_UINT32 type, char c) override {
    return keep({data, context, type, static_cast<int>(c)});
  }
  int sendQuiet(const std::string& data, const std::string& context, ACE_UINT32 type) override {
    // Quiet sends go into the same list as plain ones but are marked, so a test can tell which
    // path carried an answer.
    Sent quiet{data, context, type, -1};
    quiet.quiet = true;
    return keep(quiet);
  }
  // The older protocol's send: kept apart, with its code in `c`.
  int send(const char& code, const std::string& data, const std::string& context, ACE_UINT32 type) override {
    // Older-protocol sends go into their own list and answer olderResult, not the scripted
    // results, so the two protocols' sends never mix.
    std::lock_guard<std::mutex> guard(lock);
    older.push_back({data, context, type, static_cast<int>(code)});
    return olderResult;
  }
  // Hands over everything sent so far and leaves the list empty. Each test step calls it so it
  // sees only its own sends.
  std::vector<Sent> take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Sent> out;
    out.swap(sent);
    return out;
  }
  std::vector<Sent> takeOlder() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Sent> out;
    out.swap(older);
    return out;
  }
  // What every older-protocol send returns. A test sets it to ERROR to drive the failed-discovery
  // branch.
  int olderResult = zra::utils::Constants::SUCCESS;
  // The answers of the next sends, in order.
  void answerWith(std::vector<int> next) {
    std::lock_guard<std::mutex> guard(lock);
    // Replaces any scripted answers still left from an earlier call.
    results = std::move(next);
  }

 private:
  // Takes the next scripted answer if one is left, otherwise keeps the default 1. For example,
  // answerWith({0, 1}) makes the first send return 0, the second 1, and every later send 1.
  int keep(Sent one) {
    std::lock_guard<std::mutex> guard(lock);
    if (!results.empty()) {
      one.result = results.front();
      results.erase(results.begin());
    }
    sent.push_back(one);
    return one.result;
  }

  std::mutex lock;
  std::vector<int> results;
  std::vector<Sent> sent;
  std::vector<Sent> older;
};

// Installed in the stream factory so that ZRA_Stream::instance() yields a FakeStream.
struct FakeStreamBuilder : ZRA_StreamBuilder {
  ZRA_Stream* build() override { return new FakeStream(); }
};

// An agent that writes each call it gets as one line in calls, so tests compare what the task
// asked of the agent with an exact list.
class RecordingAgent : public ZRA_Agent {
 public:
  RecordingAgent() : ZRA_Agent(0) {}
  // The line holds the session id, group, tenant, backend service, gateway delay and the two
  // intervals. For example, "start A g-1 default-123456789 be-1 0 [60|]" has a time interval of 60
  // and no data interval. The modes and the message code are kept in fields of their own.
  bool startProfiling(const ZRA_ProfilingModes& modes, ZRA_Message::Type message, SessionParams params) override {
    calls.push_back("start " + params.sessionId + " " + params.groupSessionId + " " + params.tenantId + " " +
                    params.backendServiceId + " " + std::to_string(static_cast<ACE_INT64>(params.gatewayDelay)) +
                    " [" + params.profilingIntervalInTime + "|" + params.profilingIntervalInData + "]");
    lastModes = modes.value();
    // -1 marks a start that handed no message, as the older protocol's start does.
    lastMessageCode = message ? message->getMessageCode() : -1;
    // refuse turns every start into a refusal, which drives the stopped-answer path and the
    // unchanged-refresh path.
    return !refuse;
  }
  void stopProfiling() override { calls.push_back("stop"); }
  // As the class-file-load hook would during the retransformation: the bytes
  // of a class in `classes` go to the control task; any other is not loaded.
  bool getClassByteCodeAsync(JNIEnv*, const std::string& name) override {
    // Each request is recorded whether or not the class is loaded, so a test can count how many
    // fetches the task made.
    calls.push_back("bytes " + name);
    auto found = classes.find(name);
    if (found == classes.end()) return false;
    // The bytes are copied into a buffer the payload shares, so the payload does not depend on the
    // map entry.
    std::shared_ptr<char[]> bytes(new char[found->second.size()]);
    std::memcpy(bytes.get(), found->second.data(), found->second.size());
    ZRA_Message::Type message = ZRA_Message::build(ZRA_ProfileOperation::_ClassByteCode);
    message->setPayload(ZRA_ProfileOperation::ClassByteCodePayload(
        bytes, static_cast<ACE_INT32>(found->second.size()), name));
    // The bytes go in through the task's handle, not doHandle, so they wait in its queue until the
    // fixture pumps it. That lets a second request arrive before the bytes do.
    return ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>()->handle(message);
  }
  // Class name to class bytes. A class missing from this map is treated as not loaded.
  std::map<std::string, std::string> classes;
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  std::vector<std::string> calls;
  ACE_UINT64 lastModes = 0;
  int lastMessageCode = 0;
  bool refuse = false;  // answer every start as refused
};

struct RecordingAgentBuilder : ZRA_AgentBuilder {
  ZRA_Agent* build() override { return new RecordingAgent(); }
};

using zra_test::Details;
using zra_test::nowMs;
using zra_test::Params;
using zra_test::startRequest;
using zra_test::stopRequest;
using zra_test::classBytesRequest;

// Wraps serialized request bytes as an EMC_ControlRequest message. The block is one byte larger
// than the bytes, so an empty request still gets a block. copy advances the write pointer, so the
// message length equals the request's size.
ZRA_Message::Type controlMessage(const std::string& bytes) {
  ACE_Message_Block block(bytes.size() + 1);
  block.copy(bytes.data(), bytes.size());
  return ZRA_Message::build(ZRA_ProfileOperation::EMC_ControlRequest, block);
}

// The task of a test, its stream and agent, and the log.
class Session : public ::testing::Test {
 protected:
  // Both builders are set before instance() is used. The stream and agent singletons live for the
  // whole process, so anything an earlier test left in them is drained, and the scripted answers
  // cleared, before a fresh task is built.
  void SetUp() override {
    ZRA_OS::init();
    ZRA_StreamFactory::instance()->setBuilder<FakeStreamBuilder>();
    ZRA_AgentFactory::instance()->setBuilder<RecordingAgentBuilder>();
    stream = dynamic_cast<FakeStream*>(ZRA_Stream::instance());
    agent = dynamic_cast<RecordingAgent*>(ZRA_Agent::instance());
    ASSERT_NE(stream, nullptr);
    ASSERT_NE(agent, nullptr) << "another agent builder came first in this process";
    stream->take();
    stream->takeOlder();
    stream->answerWith({});
    agent->take();
    // The task is built last, once the stream and agent are ready. Tests that need a clean state
    // build it again.
    task.reset(new ZRA_ProfileOperation());
  }
  void TearDown() override { task.reset(); }

  // Hands a message to the task, then what the task posted to itself.
  void run(ZRA_Message::Type message) {
    // doHandle runs the handler on the test thread. pump then handles, in queue order, every
    // message the handler posted to the task's own queue, such as the started answer.
    task->doHandle(message);
    pump();
  }
  // Loops with zero wait until the queue is empty. A message posted while the loop is pumping is
  // handled in the same loop.
  void pump() {
    while (ZRA_Message::Type next = takeQueued(ACE_Time_Value::zero)) task->doHandle(next);
  }
  // dequeue_head takes an absolute deadline, so the wait is added to now; with zero wait it
  // returns at once. A return of -1, for an empty queue or a timeout, gives an empty Type, and
  // that ends the pump loop.
  ZRA_Message::Type takeQueued(const ACE_Time_Value& wait) {
    ACE_Message_Block* block = nullptr;
    ACE_Time_Value deadline = ACE_OS::gettimeofday() + wait;
    if (task->msg_queue()->dequeue_head(block, &deadline) == -1) return ZRA_Message::Type();
    return ZRA_Message::Type(static_cast<ZRA_Message*>(block));
  }
  // The log written since the last call: a marker line proves the sink got
  // everything before it.
  std::string logSince() {
    // Each call logs a numbered marker and waits until it appears. The text between the previous
    // marker and this one is what the log got since the last call. On the first call, or when the
    // previous marker is not found, the text starts at the top of the file.
    std::string marker = "marker " + std::to_string(++markers) + "\n";
    // The marker is logged without its newline, and the wait still looks for the marker followed
    // by a newline.
    ZRA_LOG_INFO(marker.substr(0, marker.size() - 1));
    std::string content = log.waitFor(marker);
    std::string::size_type from = content.find("marker " + std::to_string(markers - 1) + "\n");
    from = from == std::string::npos || markers == 1 ? 0 : from;
    std::string::size_type to = content.find(marker);
    return content.substr(from, to - from);
  }

  // The expiry that the active session accepts now, as its timer would post it.
  ZRA_Message::Type expiryMessage() {
    // The expiry carries the task's current expiry id, so the task takes it as the active
    // session's own expiry and not as a stale one. With no session the id is 0.
    ZRA_Message::Type expiry = ZRA_Message::build(ZRA_ProfileOperation::_SessionExpiration);
    expiry->setPayload(ZRA_ProfileOperation::SessionExpirationPayload(ZRA_ProfileOperationTestAccess::expiryId(*task)));
    return expiry;
  }

  LogDir log;
  FakeStream* stream = nullptr;
  RecordingAgent* agent = nullptr;
  std::unique_ptr<ZRA_ProfileOperation> task;
  int markers = 0;
};

// Checks the metadata every current-protocol answer carries: session, host and process as ZRA_OS
// holds them, no conversation, and exactly the seven listed parameters plus UserPackages when
// asked. The size check fails on any extra key.
void expectMetadata(const Metadata& md, const std::string& sessionId, const std::string& group,
                    const std::string& dataTypes, bool userPackages) {
  EXPECT_EQ(md.session_id(), sessionId);
  EXPECT_EQ(md.host_id(), std::string(ZRA_OS::process_hostname));
  EXPECT_EQ(md.process_id(), std::string(ZRA_OS::process_id_str));
  EXPECT_TRUE(md.conversation_id().empty());
  const auto& params = md.additional_params();
  // profilingIntervalInData and wallProfilingInterval are expected to be empty because
  // START_PARAMS sets neither, yet both keys must still be present.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"tenantId", "default-123456789"},  {"backendServiceId", "be-1"}, {"sessionGroupId", group},
      {"profilingIntervalInTime", "60"}, {"profilingIntervalInData", ""}, {"wallProfilingInterval", ""},
      {"profilingDataTypes", dataTypes}};
  for (auto& e : expected) {
    auto found = params.find(e.first);
    ASSERT_NE(found, params.end()) << e.first;
    EXPECT_EQ(found->second, e.second) << e.first;
  }
  EXPECT_EQ(params.count("UserPackages"), userPackages ? 1u : 0u);
  EXPECT_EQ(params.size(), expected.size() + (userPackages ? 1 : 0));
}

// Tests index this list: [0] is the group and [2] is the time interval, so its order must stay as
// it is.
const Params START_PARAMS = {{"sessionGroupId", "g-1"}, {"backendServiceId", "be-1"}, {"profilingIntervalInTime", "60"}};

}  // namespace

// One row: a request, what goes out, what the agent is told, what is logged.
struct Step {
  // STARTED hands the task its own started answer, and EXPIRE hands it an expiry with the current
  // id. START and STOP build control requests.
  enum Kind { START, STOP, EXPIRE, STARTED } kind;
  std::string session;
  std::string group;  // start only; "" leaves the key out
  std::vector<std::string> answers;  // contexts, in order
  std::vector<std::string> agentCalls;
  std::vector<std::string> logs;
  std::vector<std::string> absent;
};

// Each sequence gets a new task and a clean stream, agent and log, then runs its steps in order.
// Every step checks the contexts and payloads of the sends, the agent's calls, and the log lines
// that must and must not appear between two markers.
TEST_F(Session, TableOfRequestSequences) {
  // The agent line that every accepted start of A yields: tenant default-123456789, gateway delay
  // 0, time interval 60, no data interval.
  const std::string AG = "start A g-1 default-123456789 be-1 0 [60|]";
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
  } sequences[] = {
      {"new start",
       {{Step::START, "A", "g-1", {"A#77#ProfilingSessionStarted"}, {AG},
         {"] Handling control request message\n", "] Handling START profiling message (new)\n",
          "] Sending ProfilingSessionStarted session : A\n", "] StartProfilingSession : SessionID A Start ",
          "] Schedule task for session expiration to "},
         {}}}},
      {"refresh",
       {{Step::START, "A", "g-1", {"A#77#ProfilingSessionStarted"}, {AG}, {}, {}},
        {Step::START, "A", "g-1", {}, {AG}, {"] StartProfilingSession : SessionID A"}, {"Sending ProfilingSessionStarted"}}}},
      {"start for another session while one is active",
       {{Step::START, "A", "g-1", {"A#77#ProfilingSessionStarted"}, {AG}, {}, {}},
        {Step::START, "B", "g-1", {}, {}, {"ERROR", "] Failed to attach session B already attached by session  SessionID A "}, {}},
        {Step::START, "A", "g-2", {}, {}, {"] Failed to attach session A already attached by session  SessionID A "}, {}}}},
      {"stop for the wrong and then the right id",
       {{Step::START, "A", "g-1", {"A#77#ProfilingSessionStarted"}, {AG}, {}, {}},
        {Step::STOP, "B", "", {"B#77#ProfilingSessionStopped"}, {},
         {"] Handling STOP profiling message (new)\n", "] Got StopProfilingSession for session : B\n",
          "] Wrong session data provided B current attached session A\n"}, {}},
        {Step::STOP, "A", "", {"A#77#ProfilingSessionStopped"}, {"stop"}, {"] Got StopProfilingSession for session : A\n"},
         {"Wrong session data"}},
        {Step::STOP, "A", "", {}, {}, {}, {"Handling STOP"}}}},
      {"stop with no session",
       {{Step::STOP, "A", "", {}, {}, {"] Handling control request message\n"}, {"Handling STOP", "ERROR"}}}},
      {"started answer with no session", {{Step::STARTED, "", "", {}, {}, {}, {"Sending"}}}},
      {"expiry with no session",
       {{Step::EXPIRE, "", "", {}, {}, {"] Handling session expiration message (new protocol)\n"}, {"Handling STOP"}}}},
      {"expiry with a session",
       {{Step::START, "A", "g-1", {"A#77#ProfilingSessionStarted"}, {AG}, {}, {}},
        {Step::EXPIRE, "", "", {"A#77#ProfilingSessionStopped"}, {"stop"},
         {"] Handling session expiration message (new protocol)\n", "] Got StopProfilingSession for session : A\n"},
         {"Wrong session"}},
        {Step::EXPIRE, "", "", {}, {}, {}, {"Handling STOP"}}}},
  };

  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    task.reset(new ZRA_ProfileOperation());
    stream->take();
    agent->take();
    logSince();
    // Only the first metadata fill of a task carries UserPackages, so this count decides
    // expectMetadata's last argument. Started answers carry no metadata and do not count.
    int fills = 0;  // metadata fills of this task
    for (size_t i = 0; i < sequence.steps.size(); ++i) {
      const Step& step = sequence.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // The clock is read around the step to bound the answers' timestamps.
      ACE_INT64 before = nowMs();
      switch (step.kind) {
        case Step::START: {
          Params params = START_PARAMS;
          // A start step sets the group from the row, and B in g-1 versus A in g-2 shows that both
          // another id and another group are refused.
          params[0].second = step.group;
          params.push_back({"sessionDurationSeconds", "3600"});  // a timer that does not fire here
          run(controlMessage(startRequest(step.session, params)));
          // Every start goes in as a control request, and the agent also receives that message.
          // Code 48 is the one the dispatch table routes to onControlRequestMessage.
          EXPECT_EQ(agent->lastMessageCode, 48);
          break;
        }
        case Step::STOP:
          run(controlMessage(stopRequest(step.session)));
          break;
        case Step::EXPIRE:
          run(expiryMessage());
          break;
        case Step::STARTED:
          run(ZRA_ProfileOperationTestAccess::startedAnswer(*task));
          break;
      }
      ACE_INT64 after = nowMs();
      std::vector<Sent> sent = stream->take();
      ASSERT_EQ(sent.size(), step.answers.size());
      // An expiry that ends a session first posts a stop request with filled metadata, and then
      // the stopped answer fills again, so the count moves twice.
      if (step.kind == Step::EXPIRE && !sent.empty()) ++fills;  // the expiry's own stop request
      for (size_t a = 0; a < sent.size(); ++a) {
        EXPECT_EQ(sent[a].context, step.answers[a]);
        EXPECT_EQ(sent[a].type, static_cast<ACE_UINT32>(ZRA_Message::CONTROL));
        PControlResponse response;
        ASSERT_TRUE(response.ParseFromString(sent[a].data));
        if (step.answers[a].find("#ProfilingSessionStarted") != std::string::npos) {
          EXPECT_EQ(sent[a].c, -1);
          EXPECT_FALSE(response.has_metadata());
          ASSERT_TRUE(response.payload().has_profiling_session_started());
          ACE_INT64 ts = response.payload().profiling_session_started().start_profiling_timestamp();
          // The started timestamp is floored to a multiple of 50 ms, so it can fall up to 50 ms
          // before the step began.
          EXPECT_EQ(ts % 50, 0);
          EXPECT_GE(ts, before - 50);
          EXPECT_LE(ts, after);
          const auto& data = response.payload().profiling_session_started().data();
          std::vector<std::string> names;
          for (const auto& e : data) names.push_back(e.name());
          std::vector<std::string> expected = {"JavaSystemProperties", "EnvironmentVariables", "ProcessInformation",
                                               "HostInformation",      ".hidden",              "Dependencies",
                                               "UserPackages"};
          if (ZRA_OS::b_isContainer) expected.push_back("ContainerInformation");
          EXPECT_EQ(names, expected);
        } else {
          // A stopped answer's char code reads back as 3, a started answer's as -1.
          EXPECT_EQ(sent[a].c, 3);
          ASSERT_TRUE(response.payload().has_profiling_session_stopped());
          const auto& stopped = response.payload().profiling_session_stopped();
          EXPECT_EQ(stopped.stop(), com::trelvo::ostrel::profiler::qor::v1::NORMAL);
          // Unlike the started stamp, the stopped stamp is not floored, so it lies inside the
          // step's clock window.
          EXPECT_GE(stopped.timestamp(), before);
          EXPECT_LE(stopped.timestamp(), after);
          // The metadata names the active session, whatever the request said.
          expectMetadata(response.metadata(), "A", "g-1", "", ++fills == 1);
        }
      }
      // agent->take also clears the calls, so the next step sees only its own.
      EXPECT_EQ(agent->take(), step.agentCalls);
      std::string text = logSince();
      for (const std::string& line : step.logs) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
      for (const std::string& line : step.absent) EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
    }
  }
}

// The expiry is handled without a pump, so the stop request it posts stays in the queue for the
// test to parse. The final check that the queue is empty shows exactly one request was posted.
TEST_F(Session, ExpiryPostsAStopRequestForTheActiveSessionWithReasonExpiration) {
  Params withDuration = START_PARAMS;
  withDuration.push_back({"sessionDurationSeconds", "3600"});
  run(controlMessage(startRequest("A", withDuration)));
  stream->take();
  task->doHandle(expiryMessage());
  ZRA_Message::Type posted = takeQueued(ACE_Time_Value::zero);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->getMessageCode(), 48);
  PControlRequest request;
  // The posted message holds a serialized PControlRequest, read from rd_ptr for length bytes.
  ASSERT_TRUE(request.ParseFromArray(posted->rd_ptr(), static_cast<int>(posted->length())));
  EXPECT_EQ(request.payload().stop_profiling_session().reason(), "Expiration");
  // The first fill of this task: it carries the user packages.
  expectMetadata(request.metadata(), "A", "g-1", "", true);
  EXPECT_FALSE(takeQueued(ACE_Time_Value::zero));
}

// Each stop for a wrong id still gets an answer with filled metadata, so every pass is one fill.
// The packages come on fills 1, 61 and 121, that is, whenever the fill number minus one is a
// multiple of 60.
TEST_F(Session, UserPackagesOnTheFirstAndEverySixtiethFill) {
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  for (int fill = 1; fill <= 122; ++fill) {
    run(controlMessage(stopRequest("other")));
    std::vector<Sent> sent = stream->take();
    ASSERT_EQ(sent.size(), 1u);
    PControlResponse response;
    ASSERT_TRUE(response.ParseFromString(sent[0].data));
    bool expected = fill == 1 || fill == 61 || fill == 121;
    EXPECT_EQ(response.metadata().additional_params().count("UserPackages"), expected ? 1u : 0u) << fill;
  }
}

// With no parameters, the group, tenant and backend service all default to default-123456789, and
// both intervals are empty.
TEST_F(Session, DefaultIdentifiersAndRefreshWithoutGroup) {
  run(controlMessage(startRequest("A", {})));
  EXPECT_EQ(agent->take(),
            std::vector<std::string>({"start A default-123456789 default-123456789 default-123456789 0 [|]"}));
  EXPECT_EQ(stream->take().size(), 1u);
  run(controlMessage(startRequest("A", {{"tenantId", "t-2"}})));  // same id, no group: a refresh
  // Tenant, backend service and process stay as they were.
  EXPECT_EQ(agent->take(),
            std::vector<std::string>({"start A default-123456789 default-123456789 default-123456789 0 [|]"}));
  // A refresh never gets an answer of its own.
  EXPECT_TRUE(stream->take().empty());
}

// A second start of the active session with other modes and intervals hands
// them all to the agent, and the session carries them from then on.
TEST_F(Session, ARefreshHandsTheNewModesAndIntervalsToTheAgent) {
  // The third argument is the gateway time and the fourth the mode details as key and value pairs;
  // here only key 2 is set.
  run(controlMessage(startRequest("A", START_PARAMS, 0, {{2, 1}})));
  ASSERT_EQ(stream->take().size(), 1u);
  agent->take();
  Params other = START_PARAMS;
  other[2].second = "30";
  other.push_back({"profilingIntervalInData", "128"});
  // Keys 2, 1 and 3 set bits 1, 0 and 2, which gives the 0x7 checked below.
  run(controlMessage(startRequest("A", other, 0, {{2, 1}, {1, 1}, {3, 1}})));
  EXPECT_TRUE(stream->take().empty());
  EXPECT_EQ(agent->take(), std::vector<std::string>({"start A g-1 default-123456789 be-1 0 [30|128]"}));
  EXPECT_EQ(agent->lastModes, 0x7u);
  // The stop's metadata shows that the session itself now holds the refreshed intervals and data
  // types.
  run(controlMessage(stopRequest("A")));
  std::vector<Sent> sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  PControlResponse response;
  ASSERT_TRUE(response.ParseFromString(sent[0].data));
  const auto& params = response.metadata().additional_params();
  EXPECT_EQ(params.at("profilingIntervalInTime"), "30");
  EXPECT_EQ(params.at("profilingIntervalInData"), "128");
  EXPECT_EQ(params.at("profilingDataTypes"), "CPU,MEMORY,LATENCY");
}

// A key k with any nonzero value, negative too, sets bit (k - 1) mod 64, so key 0 wraps to bit 63
// and key 70 to bit 5 (0x20). A zero value sets nothing and does not clear a bit set earlier, as
// the 0x4 row with key 3 given twice shows. Data types come out in the fixed order CPU, MEMORY,
// LATENCY whatever the key order, and some keys add no type.
TEST_F(Session, ProfilingModesAndDataTypes) {
  struct Case {
    Details details;
    ACE_UINT64 modes;
    const char* types;
  } cases[] = {
      {{{2, 1}, {3, 0}, {8, 5}}, 0x82, "CPU,LIVEOBJECT"},
      {{{7, 1}}, 0x40, ""},
      {{}, 0, ""},
      {{{0, 1}}, ACE_UINT64(1) << 63, ""},
      {{{1, 1}, {3, 2}, {2, -3}}, 0x7, "CPU,MEMORY,LATENCY"},
      {{{3, 1}, {3, 0}}, 0x4, "MEMORY"},
      {{{4, 1}, {5, 1}, {6, 1}}, 0x38, ""},
      {{{70, 1}}, 0x20, ""},  // a key this side does not know wraps modulo 64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    // A new task for each case, so no case's start is a refresh of the one before it.
    task.reset(new ZRA_ProfileOperation());
    run(controlMessage(startRequest("A", START_PARAMS, 0, c.details)));
    EXPECT_EQ(agent->lastModes, c.modes);
    stream->take();
    run(controlMessage(stopRequest("A")));
    std::vector<Sent> sent = stream->take();
    ASSERT_EQ(sent.size(), 1u);
    PControlResponse response;
    ASSERT_TRUE(response.ParseFromString(sent[0].data));
    // The data types are read from the stop's metadata, which is where the session's record shows
    // them.
    EXPECT_EQ(response.metadata().additional_params().at("profilingDataTypes"), c.types);
  }
}

// As in the parsing test below, zero and negative values give the 3600 s default and a huge value
// is capped at 100 years. Text that does not parse logs a bad cast and schedules nothing. A
// missing key also schedules nothing, but without that line.
TEST_F(Session, SessionDurations) {
  struct Case {
    const char* value;  // null: no key
    ACE_INT64 seconds;  // -1: nothing scheduled
    bool bad;
  } cases[] = {
      {"120", 120, false},
      {"0", 3600, false},
      {"-5", 3600, false},
      {"-0", 3600, false},
      {"+30", 30, false},
      {"", -1, true},
      {"abc", -1, true},
      {"12s", -1, true},
      {" 12", -1, true},
      {"9223372036854775808", -1, true},
      {"9223372036854775807", 100LL * 365 * 24 * 3600, false},
      {nullptr, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(no key)");
    task.reset(new ZRA_ProfileOperation());
    logSince();
    Params params = START_PARAMS;
    if (c.value != nullptr) params.push_back({"sessionDurationSeconds", c.value});
    // The scheduled time is compared with now-before and now-after plus the duration, each
    // formatted through ZRA_LogItem as the task's own line is. A match with either one is
    // accepted.
    ACE_Time_Value before = ACE_OS::gettimeofday();
    run(controlMessage(startRequest("A", params)));
    ACE_Time_Value after = ACE_OS::gettimeofday();
    // Whatever the duration's fate, the start is answered as started.
    EXPECT_EQ(stream->take().size(), 1u) << "the session starts either way";
    std::string text = logSince();
    EXPECT_EQ(text.find("] Bad casting for parameter : SESSION_DURATION_SECONDS\n") != std::string::npos, c.bad) << text;
    if (c.seconds < 0) {
      EXPECT_EQ(text.find("Schedule task"), std::string::npos) << text;
      continue;
    }
    ZRA_LogItem early(ZRA_Logger::LL_INFO);
    early << "] Schedule task for session expiration to " << before + ACE_Time_Value(c.seconds) << "\n";
    ZRA_LogItem late(ZRA_Logger::LL_INFO);
    late << "] Schedule task for session expiration to " << after + ACE_Time_Value(c.seconds) << "\n";
    EXPECT_TRUE(text.find(early.text()) != std::string::npos || text.find(late.text()) != std::string::npos)
        << early.text() << text;
  }
}

// parseDuration accepts only an optional sign followed by decimal digits within int64 range. Zero
// and negative values become 3600. Anything above 100 * 365 * 24 * 3600 = 3,153,600,000 s is
// capped, so 3153600001 and INT64_MAX both give the cap. "-9223372036854775808" is INT64_MIN,
// which is in range, so it parses and becomes the default.
TEST(SessionMath, DurationParsing) {
  struct Case {
    const char* text;
    bool ok;
    ACE_INT64 seconds;
  } cases[] = {
      {"120", true, 120},   {"0", true, 3600},    {"-5", true, 3600},  {"-0", true, 3600},
      {"+30", true, 30},    {"", false, 0},       {"abc", false, 0},   {"12s", false, 0},
      {" 12", false, 0},    {"12 ", false, 0},    {"+", false, 0},     {"-", false, 0},
      {"1.5", false, 0},    {"9223372036854775807", true, 100LL * 365 * 24 * 3600},
      {"9223372036854775808", false, 0},          {"-9223372036854775808", true, 3600},
      {"-9223372036854775809", false, 0},         {"3153600001", true, 3153600000LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The -7 start value shows that the output is written whenever the parse succeeds.
    ACE_INT64 seconds = -7;
    EXPECT_EQ(ZRA_ProfileOperation::parseDuration(c.text, seconds), c.ok);
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

// gatewayDelayOf takes the gateway time minus the creation time in ms and truncates toward zero to
// a multiple of bucket. Against created, 10,000,537 ms, a gateway time of 10,003,000 is 2,463 ms
// ahead: bucket 50 gives 2,450, bucket 7 gives 351 * 7 = 2,457, and bucket 1 keeps 2,463. A
// difference of at most 1,000 ms either way keeps the delay it had, as the -300 row shows.
TEST(SessionMath, GatewayDelay) {
  const ACE_Time_Value created(10000, 537000);  // 10,000,537 ms
  struct Case {
    ACE_Time_Value creation;
    ACE_INT64 gateway;
    ACE_UINT32 bucket;
    ACE_INT64 before;
    bool ok;
    ACE_INT64 delay;
  } cases[] = {
      {created, 0, 50, 0, true, 0},
      {created, 10003000, 50, 0, true, 2450},
      {ACE_Time_Value(10003, 0), 10000537, 50, 0, true, -2450},
      {created, 10001537, 50, 0, true, 0},   // exactly 1000 ms
      {created, 9999537, 50, 0, true, 0},    // exactly 1000 ms the other way
      {created, 10001000, 50, 0, true, 0},   // within 1000 ms
      {created, 9999536, 50, 0, true, -1000},  // 1001 ms
      {created, 10003000, 1, 0, true, 2463},
      {created, 10003000, 7, 0, true, 2457},
      {created, 10000900, 50, -300, true, -300},  // a refresh within 1000 ms keeps the delay
      {ACE_Time_Value(10000, 537900), 10001537, 50, 0, true, 0},  // 1000.9 ms: truncated
      {created, INT64_MAX, 50, 0, false, 0},
      {created, INT64_MIN, 50, 0, false, 0},
      {created, -1, 50, 0, true, -10000500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gateway);
    // The delay starts from each case's prior value. INT64_MAX and INT64_MIN are refused and leave
    // it at 0. 9,999,536 is 1,001 ms behind, past the threshold, so it truncates to -1,000.
    // Gateway -1 is 10,000,538 ms behind and truncates to -10,000,500.
    ACE_INT64 delay = c.before;
    EXPECT_EQ(ZRA_ProfileOperation::gatewayDelayOf(c.creation, c.gateway, c.bucket, delay), c.ok);
    EXPECT_EQ(delay, c.delay);
  }
}

// The free share is 1 minus load5 over the processor count, kept between 0 and 1 and printed with
// six decimals: 1.0 over 4 gives 0.750000, while 6.0 and 4.0 over 4 give 0. A processor count of
// zero or below, or a load that was not read, gives 0.000000.
TEST(SessionMath, AverageFreeCpu) {
  struct Case {
    bool read;
    float load5;
    long processors;
    const char* text;
  } cases[] = {
      {true, 1.0f, 4, "0.750000"}, {true, 6.0f, 4, "0.000000"}, {true, 4.0f, 4, "0.000000"},
      {true, 0.0f, 2, "1.000000"}, {true, 1.0f, 0, "0.000000"}, {true, 1.0f, -1, "0.000000"},
      {false, 0.0f, 4, "0.000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZRA_ProfileOperation::averageFreeCPU(c.read, c.load5, c.processors), c.text)
        << c.load5 << "/" << c.processors;
  }
}

// The refused gateway time leaves the delay at 0, so the started stamp stays in the local clock
// window and the diff line shows 0.
TEST_F(Session, GatewayTimeBeyondAnyClockIsRefusedAndLeavesTheDelayAtZero) {
  ACE_INT64 before = nowMs();
  run(controlMessage(startRequest("A", START_PARAMS, INT64_MAX)));
  ACE_INT64 after = nowMs();
  std::vector<Sent> sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  PControlResponse response;
  ASSERT_TRUE(response.ParseFromString(sent[0].data));
  ACE_INT64 ts = response.payload().profiling_session_started().start_profiling_timestamp();
  EXPECT_GE(ts, before - 50);
  EXPECT_LE(ts, after);
  std::string text = logSince();
  // The refusal is logged with the raw value, and the diff line that follows still reports the
  // delay as 0.
  EXPECT_NE(text.find("] Bad value for parameter : gateway_time 9223372036854775807\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" gateway time : 9223372036854775807 diff in ms : 0\n"), std::string::npos) << text;
}

// The started and stopped stamps are both local time plus the delay. The 100 ms slack below allows
// for the 50 ms flooring of the delay and of the started stamp.
TEST_F(Session, GatewayDelayShiftsTheAnswersTimestamps) {
  // The gateway runs an hour ahead: its time is ours plus 3,600,000 ms.
  ACE_INT64 before = nowMs();
  run(controlMessage(startRequest("A", START_PARAMS, before + 3600000)));
  std::vector<std::string> calls = agent->take();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<Sent> sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  PControlResponse started;
  ASSERT_TRUE(started.ParseFromString(sent[0].data));
  ACE_INT64 ts = started.payload().profiling_session_started().start_profiling_timestamp();
  EXPECT_GE(ts, before + 3600000 - 100);
  EXPECT_LE(ts, nowMs() + 3600000);
  run(controlMessage(stopRequest("A")));
  sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  PControlResponse stopped;
  ASSERT_TRUE(stopped.ParseFromString(sent[0].data));
  EXPECT_GE(stopped.payload().profiling_session_stopped().timestamp(), before + 3600000 - 100);
  EXPECT_LE(stopped.payload().profiling_session_stopped().timestamp(), nowMs() + 3600000);
}

// Its own name: the deferred-call thread posts to the task, which the
// ThreadSanitizer run covers for the ProfileOperation tests.
class ProfileOperationExpiry : public Session {
 protected:
  // As run(), but a timer's expiry found among what the task posted is kept
  // in `expiry` for the test to hand over, not handled: on a busy machine a
  // 1 s timer can fire before the test's last request is in.
  void runHoldingExpiry(ZRA_Message::Type message, ZRA_Message::Type& expiry) {
    // Handles the message, then drains the queue as pump does, except that an expiry is held
    // instead of handled.
    task->doHandle(message);
    while (ZRA_Message::Type next = takeQueued(ACE_Time_Value::zero)) {
      if (next->getMessageCode() != ZRA_ProfileOperation::_SessionExpiration) {
        task->doHandle(next);
        continue;
      }
      EXPECT_FALSE(expiry) << "one timer fires";
      expiry = next;
    }
  }
};

// Only the timer the active session scheduled last can end it. A refresh without a duration keeps
// the 1 s timer. A refresh with a duration replaces the id, so the 1 s expiry becomes stale. A
// stop followed by a start, even of the same id A, gives a new session that never scheduled the
// expiry.
TEST_F(ProfileOperationExpiry, AnExpiryEndsOnlyTheSessionThatScheduledItLast) {
  Params oneSecond = START_PARAMS;
  oneSecond.push_back({"sessionDurationSeconds", "1"});
  Params anHour = START_PARAMS;
  anHour.push_back({"sessionDurationSeconds", "3600"});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Params>> starts;  // session id and parameters; "" stops A
    const char* ended;  // the session the 1 s timer ends, or null
  } cases[] = {
      {"its own timer", {{"A", oneSecond}}, "A"},
      {"a refresh without a duration keeps the timer", {{"A", oneSecond}, {"A", START_PARAMS}}, "A"},
      {"a refresh with a duration replaces it", {{"A", oneSecond}, {"A", anHour}}, nullptr},
      {"an earlier session's timer", {{"A", oneSecond}, {"", {}}, {"B", START_PARAMS}}, nullptr},
      {"the same id started again", {{"A", oneSecond}, {"", {}}, {"A", START_PARAMS}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task.reset();  // the expiry finds the task through the registry: one at a time
    task.reset(new ZRA_ProfileOperation());
    // From here on: the timer's line may come while the requests are handled.
    logSince();
    // The 1 s timer's expiry comes from the deferred-call thread, and is
    // handed to the task after the last request, whenever it came.
    ZRA_Message::Type expiry;
    for (const auto& start : c.starts) {
      runHoldingExpiry(controlMessage(start.first.empty() ? stopRequest("A") : startRequest(start.first, start.second)),
                       expiry);
    }
    // The last entry of every case is a start, so this names the session that the stale line must
    // mention.
    const std::string active = c.starts.back().first;
    stream->take();
    agent->take();
    // If the timer did not fire while the requests ran, the test waits up to 30 s for it in the
    // task's queue.
    if (!expiry) expiry = takeQueued(ACE_Time_Value(30));
    ASSERT_TRUE(expiry);
    EXPECT_EQ(expiry->getMessageCode(), ZRA_ProfileOperation::_SessionExpiration);
    // run, not doHandle: the expiry posts a stop request that must be pumped before the stopped
    // answer goes out.
    run(expiry);
    std::vector<Sent> sent = stream->take();
    std::string text = logSince();
    EXPECT_NE(text.find("] Going to invoke session expiration flow\n"), std::string::npos) << text;
    if (c.ended != nullptr) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].context, std::string(c.ended) + "#77#ProfilingSessionStopped");
      EXPECT_EQ(agent->take(), std::vector<std::string>({"stop"}));
      // A session's own timer ends it without a stale line.
      EXPECT_EQ(text.find("stale"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(agent->take().empty());
      // The stale line names the active session, which did not schedule the expiry, and nothing is
      // sent or stopped.
      EXPECT_NE(text.find("] Session expiration is stale, session " + active + " did not schedule it\n"),
                std::string::npos)
          << text;
      // The session goes on: its own stop still ends it.
      run(controlMessage(stopRequest(active)));
      EXPECT_EQ(agent->take(), std::vector<std::string>({"stop"}));
    }
  }
}

namespace {

// The stopped answer of a session that the agent does not record: the
// session's metadata, now plus the gateway delay, CONTROL, code 3.
void expectStoppedAnswer(const Sent& sent, const std::string& context, const std::string& sessionId,
                         ACE_INT64 from, ACE_INT64 to) {
  EXPECT_EQ(sent.context, context);
  EXPECT_EQ(sent.type, static_cast<ACE_UINT32>(ZRA_Message::CONTROL));
  EXPECT_EQ(sent.c, 3);
  PControlResponse response;
  ASSERT_TRUE(response.ParseFromString(sent.data));
  ASSERT_TRUE(response.payload().has_profiling_session_stopped());
  EXPECT_EQ(response.metadata().session_id(), sessionId);
  EXPECT_EQ(response.metadata().process_id(), std::string(ZRA_OS::process_id_str));
  EXPECT_GE(response.payload().profiling_session_stopped().timestamp(), from);
  EXPECT_LE(response.payload().profiling_session_stopped().timestamp(), to);
}

// The failed-recording report names its session by id as a string payload, so the task can ignore
// reports for any session other than the active one.
ZRA_Message::Type startFailed(const std::string& sessionId) {
  ZRA_Message::Type m = ZRA_Message::build(ZRA_ProfileOperation::_ProfilerStartFailed);
  m->setPayload(sessionId);
  return m;
}

}  // namespace

// A start the agent refuses is never answered as started: the service would
// wait for data that never comes. It gets the stopped answer and is not kept.
TEST_F(Session, ARefusedStartIsAnsweredAsStoppedAndNotKept) {
  agent->refuse = true;
  const ACE_INT64 ahead = 3600 * 1000;
  ACE_INT64 before = nowMs();
  // The gateway is set an hour ahead, which shows that a start that is not kept still has its
  // stopped stamp shifted by the delay.
  run(controlMessage(startRequest("../x", START_PARAMS, before + ahead)));
  ACE_INT64 after = nowMs();
  std::vector<Sent> sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  // The stamp is now plus the delay, so the window is the step's clock moved an hour ahead, with
  // one second of slack below.
  expectStoppedAnswer(sent[0], "../x#77#ProfilingSessionStopped", "../x", before + ahead - 1000, after + ahead);
  // The agent is asked once and refuses. No stop call follows, since no session was kept.
  EXPECT_EQ(agent->take().size(), 1u);
  std::string text = logSince();
  EXPECT_NE(text.find("] Profiling session not started, answering ProfilingSessionStopped\n"), std::string::npos)
      << text;
  // The refused id may be anything: it is not logged.
  EXPECT_EQ(text.find("../x"), std::string::npos) << text;

  // Nothing kept: a stop finds no session, a new start is a new session.
  run(controlMessage(stopRequest("../x")));
  // A stop that finds no session sends nothing.
  EXPECT_TRUE(stream->take().empty());
  agent->refuse = false;
  run(controlMessage(startRequest("B", START_PARAMS)));
  sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].context, "B#77#ProfilingSessionStarted");
}

// A refresh the agent refuses leaves the running session as it was, and
// gets no answer, as refreshes never do.
TEST_F(Session, ARefusedRefreshKeepsTheSessionAsItWas) {
  // The refused refresh passes "10.5" as its time interval, and the agent gets that text as given.
  // The later stop's metadata still shows the 60 the session started with.
  run(controlMessage(startRequest("A", START_PARAMS)));
  ASSERT_EQ(stream->take().size(), 1u);
  agent->take();
  agent->refuse = true;
  Params other = START_PARAMS;
  other[2].second = "10.5";
  run(controlMessage(startRequest("A", other, 0, {{1, 1}})));
  EXPECT_TRUE(stream->take().empty());
  EXPECT_EQ(agent->take(), std::vector<std::string>({"start A g-1 default-123456789 be-1 0 [10.5|]"}));
  std::string text = logSince();
  EXPECT_NE(text.find("] Profiling session not refreshed, it goes on as it was\n"), std::string::npos) << text;
  agent->refuse = false;

  // Its intervals and data types are still the ones it records with.
  run(controlMessage(stopRequest("A")));
  std::vector<Sent> sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  PControlResponse response;
  ASSERT_TRUE(response.ParseFromString(sent[0].data));
  // The last argument is true because this is the task's first fill: the refused refresh got no
  // answer.
  expectMetadata(response.metadata(), "A", "g-1", "", true);
  EXPECT_EQ(agent->take(), std::vector<std::string>({"stop"}));
}

// async-profiler refusing to start the recording, seen later on the
// adapter's thread, ends the session as a stop does.
TEST_F(Session, AFailedRecordingStartEndsTheActiveSessionOnly) {
  // Each report runs with a pump, so any stop it causes is answered in the same step. A report
  // with no session, or for another id, sends nothing and calls no agent method.
  run(ZRA_Message::Type(startFailed("A")));  // no session
  EXPECT_TRUE(stream->take().empty());
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  agent->take();
  run(startFailed("B"));  // not the active session
  EXPECT_TRUE(stream->take().empty());
  EXPECT_TRUE(agent->take().empty());

  ACE_INT64 before = nowMs();
  run(startFailed("A"));
  ACE_INT64 after = nowMs();
  std::vector<Sent> sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  // The start had no gateway time, so the stopped stamp lies in the plain clock window.
  expectStoppedAnswer(sent[0], "A#77#ProfilingSessionStopped", "A", before, after);
  EXPECT_EQ(agent->take(), std::vector<std::string>({"stop"}));
  std::string text = logSince();
  // The line names the session that cannot record.
  EXPECT_NE(text.find("] Session A cannot record, answering ProfilingSessionStopped\n"), std::string::npos) << text;
  // The session is gone: a second report changes nothing.
  run(startFailed("A"));
  EXPECT_TRUE(stream->take().empty());
  // A later start of the same id is a new session and is answered as started again.
  run(controlMessage(startRequest("A", START_PARAMS)));
  ASSERT_EQ(stream->take().size(), 1u);
}

// The started answer is queued behind what already waits: a stop and a new
// start there (from the host, or a failed recording start and a start) must
// not answer the new session twice.
TEST_F(Session, AStartedAnswerLeftByAnEndedSessionIsNotSentForTheNextOne) {
  struct Case {
    const char* next;
    bool failedRecording;  // ended by the adapter's report, not by a stop
  } cases[] = {{"B", false}, {"A", false}, {"B", true}};
  // The three cases are a new id after a stop, the same id after a stop, and a new id after a
  // failed recording. In each, the first started answer stays in the queue until the pump.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.next) + (c.failedRecording ? " after a failed recording" : " after a stop"));
    // doHandle without a pump leaves A's started answer queued behind the messages that follow.
    task->doHandle(controlMessage(startRequest("A", START_PARAMS)));  // its answer stays queued
    task->doHandle(c.failedRecording ? startFailed("A") : controlMessage(stopRequest("A")));
    task->doHandle(controlMessage(startRequest(c.next, START_PARAMS)));
    pump();
    std::vector<Sent> sent = stream->take();
    // Only two sends go out: A's stopped answer and the next session's started answer. A's queued
    // answer is dropped even when the next session reuses the id A.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].context, "A#77#ProfilingSessionStopped");
    EXPECT_EQ(sent[1].context, std::string(c.next) + "#77#ProfilingSessionStarted");
    // The drop line names the new session, so the task told the old answer apart by its start
    // record, not by the id.
    EXPECT_NE(logSince().find("] Started answer of an ended session dropped, session " + std::string(c.next) +
                              " is answered by its own\n"),
              std::string::npos);
    // The next session is stopped so the following case begins with no session.
    run(controlMessage(stopRequest(c.next)));
    stream->take();
    agent->take();
  }
}

// None of the three requests reaches the agent or the stream. The bytes that do not parse log an
// ERROR, and the unhandled payload and the empty request each log the not-implemented line with
// their own code.
TEST_F(Session, UnparsableAndUnhandledRequests) {
  run(controlMessage(std::string("\xff\xff\xff", 3)));
  EXPECT_TRUE(stream->take().empty());
  PControlRequest request;
  request.mutable_payload()->mutable_get_running_processes();
  run(controlMessage(request.SerializeAsString()));
  run(controlMessage(""));
  std::string text = logSince();
  EXPECT_NE(text.find("ERROR"), std::string::npos);
  EXPECT_NE(text.find("] message code not implemented 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] message code not implemented 0\n"), std::string::npos) << text;
  EXPECT_TRUE(stream->take().empty());
  EXPECT_TRUE(agent->take().empty());
}

// ---- data reports ----

using com::trelvo::ostrel::profiler::qor::v1::PData;

namespace {

// Data sends are gzip-compressed PData messages, and each one is unpacked and parsed here. A
// failure is reported but still leaves an entry, so the indexes match the sends.
std::vector<PData> decode(const std::vector<Sent>& sent) {
  std::vector<PData> out;
  for (const Sent& s : sent) {
    std::string plain;
    EXPECT_TRUE(zra_test::gunzip(s.data, plain));
    out.emplace_back();
    EXPECT_TRUE(out.back().ParseFromString(plain));
  }
  return out;
}

typedef ZRA_TelemetryData TD;

ZRA_Message::Type telemetryMessage(TD::TelemetryDataList list) {
  ZRA_Message::Type m = ZRA_Message::build(ZRA_ProfileOperation::_TelemetryReport);
  m->setPayload(std::move(list));
  return m;
}

// "10" is the wall interval the recording carries, and it appears as the wallProfilingInterval
// parameter in the report's metadata.
ZRA_Message::Type jfrMessage(const std::string& path, ACE_UINT64 start, ACE_UINT64 end) {
  ZRA_Message::Type m = ZRA_Message::build(ZRA_ProfileOperation::_JFR);
  m->setPayload(ZRA_ProfileOperation::JFRPayload(path, "10", start, end));
  return m;
}

// Looks up the name the telemetry dictionary gives an id. The ids used in these tests are expected
// to be present.
std::string nameOf(ACE_INT32 id) { return TD::telemetry_dictionary.find(id)->name(); }

// stat follows links, so a dangling link reads as absent. The link test uses lstat to look at the
// link itself.
bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The content cycles through a to z, so a read-back can be compared with the file byte for byte.
std::string writeFile(const std::string& dir, const std::string& name, size_t size, char fill = 'x') {
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  std::string chunk(size, fill);
  for (size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>('a' + i % 26);
  out << chunk;
  return path;
}

typedef ApiContainerTestAccess CallsAccess;

}  // namespace

// The first slot holds heap and a NaN CPU value; the second holds heap, running threads and a zero
// class count. That makes four metrics, so four messages go out, one per metric, each with its
// values in list order. Empty slots add nothing.
TEST_F(Session, TelemetryReportSendsOneGzipMessagePerMetricSkippingEmptySlots) {
  // The host's clock an hour ahead: every collect time moves by the same delay.
  run(controlMessage(startRequest("A", START_PARAMS, nowMs() + 3600 * 1000)));
  stream->take();
  logSince();

  TD::TelemetryDataList list;
  TD first;
  first[TD::HEAP_USED_BYTES] = 5.0f;
  // NaN still counts as a value and is sent, unlike a slot that was never set.
  first[TD::PROCESS_CPU_USAGE] = std::nanf("");
  TD second;
  second[TD::HEAP_USED_BYTES] = 7.5f;
  second[TD::THREAD_RUNNING_COUNT] = 3.0f;
  second[TD::LOADED_CLASSES_COUNT] = 0.0f;
  // Each collect time is the slot's own time plus the gateway delay, which the test recovers from
  // the first message.
  list.emplace_back(first, std::chrono::milliseconds(2000));
  list.emplace_back(second, std::chrono::milliseconds(1000));
  run(telemetryMessage(std::move(list)));

  std::vector<Sent> sent = stream->take();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<PData> data = decode(sent);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.context, "A#77#TelemetryGenericDataBulk");
    EXPECT_EQ(s.type, static_cast<ACE_UINT32>(ZRA_Message::DATA));
    EXPECT_EQ(s.c, -1);
  }
  struct Expected {
    ACE_INT32 id;
    std::vector<std::pair<ACE_INT64, float>> values;  // bucket time, value
  } expected[] = {{TD::THREAD_RUNNING_COUNT, {{1000, 3.0f}}},
                  {TD::PROCESS_CPU_USAGE, {{2000, NAN}}},
                  {TD::HEAP_USED_BYTES, {{2000, 5.0f}, {1000, 7.5f}}},
                  {TD::LOADED_CLASSES_COUNT, {{1000, 0.0f}}}};
  ACE_INT64 delay = 0;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The task's first fill carries the user packages.
    expectMetadata(data[i].metadata(), "A", "g-1", "", i == 0);
    ASSERT_TRUE(data[i].payload().has_telemetry_generic_data_bulk());
    const auto& bulk = data[i].payload().telemetry_generic_data_bulk();
    EXPECT_EQ(bulk.name(), nameOf(expected[i].id));
    EXPECT_EQ(bulk.tags_size(), 0);
    ASSERT_EQ(bulk.metrics_values_size(), static_cast<int>(expected[i].values.size()));
    // The first message is THREAD_RUNNING_COUNT at 1000, so its collect time minus 1000 is the
    // delay.
    if (i == 0) delay = static_cast<ACE_INT64>(bulk.metrics_values(0).collect_time()) - 1000;
    // The bulk's start and end must be the smallest and largest collect times, whatever order the
    // values come in; heap lists 2000 before 1000.
    ACE_UINT64 low = ~ACE_UINT64(0), high = 0;
    for (int v = 0; v < bulk.metrics_values_size(); ++v) {
      const auto& value = bulk.metrics_values(v);
      EXPECT_EQ(static_cast<ACE_INT64>(value.collect_time()), expected[i].values[v].first + delay);
      if (std::isnan(expected[i].values[v].second)) {
        EXPECT_TRUE(std::isnan(value.value()));
      } else {
        EXPECT_EQ(value.value(), expected[i].values[v].second);
      }
      low = std::min<ACE_UINT64>(low, value.collect_time());
      high = std::max<ACE_UINT64>(high, value.collect_time());
    }
    EXPECT_EQ(bulk.bulk_start_timestamp(), low);
    EXPECT_EQ(bulk.bulk_end_timestamp(), high);
  }
  // The delay should be close to one hour. The 1.1 s slack covers the time between the test's
  // clock read and the session's creation, plus the delay's rounding.
  EXPECT_NEAR(static_cast<double>(delay), 3600.0 * 1000, 1100.0);
  EXPECT_NE(logSince().find("] Sending telemetry message bulk of size 4\n"), std::string::npos);

  // Nothing but empty slots: the size 0 is logged, nothing goes out.
  TD::TelemetryDataList empty;
  empty.emplace_back(TD(), std::chrono::milliseconds(1000));
  empty.emplace_back(TD(), std::chrono::milliseconds(1050));
  // Two empty slots make a report of size 0, which is still logged.
  run(telemetryMessage(std::move(empty)));
  EXPECT_TRUE(stream->take().empty());
  EXPECT_NE(logSince().find("] Sending telemetry message bulk of size 0\n"), std::string::npos);

  // After the stop the report is dropped without a line.
  run(controlMessage(stopRequest("A")));
  stream->take();
  TD::TelemetryDataList late;
  late.emplace_back(second, std::chrono::milliseconds(1000));
  // With the session stopped, even a report with real values is dropped.
  run(telemetryMessage(std::move(late)));
  EXPECT_TRUE(stream->take().empty());
  EXPECT_EQ(logSince().find("Sending telemetry"), std::string::npos);
}

// The window is 1000 to 2000, with symbol totals of 3 and 0. api.one's rate is its reported calls
// over its total: 2 of 3. After the report, only the calls still open or ending after the window
// stay held, and the counts change as checked below.
TEST_F(Session, JfrReportCarriesTheRecordingAndTheApiSampleAndDeletesTheFile) {
  ApiContainerTestAccess::clear();
  CallsAccess::symbol(1, "api.one", 3);
  CallsAccess::symbol(2, "api.two", 0);
  // Window [1000, 2000].
  CallsAccess::put(11, {{1, 100, 999},     // ended before the window: dropped
                        {1, 100, 1000},    // ended at the window's start: reported with start clamped
                        {1, 1500, 2000},   // ended at the window's end: reported, not kept
                        {2, 1900, 0},      // open: reported up to the end, kept
                        {2, 1950, 2500}});  // ends after the window: reported up to the end, kept
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  zra_test::TempDir files;
  // 3000 bytes is logged as about 2.9 KiB, since 3000 / 1024 = 2.93.
  const std::string path = writeFile(files.path(), "rec.jfr", 3000);
  std::string content;
  {
    // The file is read before the report runs, because the report deletes it.
    std::ifstream in(path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  logSince();
  run(jfrMessage(path, 1000, 2000));

  std::vector<Sent> sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].context, "A#77#JFR");
  EXPECT_EQ(sent[0].type, static_cast<ACE_UINT32>(ZRA_Message::DATA));
  EXPECT_EQ(sent[0].c, -1);
  PData data = decode(sent)[0];
  ASSERT_TRUE(data.payload().has_jfr());
  const auto& jfr = data.payload().jfr();
  EXPECT_EQ(jfr.data(), content);
  EXPECT_TRUE(jfr.error_msg().empty());
  // The wall interval given in jfrMessage comes back as this metadata parameter.
  EXPECT_EQ(data.metadata().additional_params().at("wallProfilingInterval"), "10");

  std::vector<std::vector<ACE_UINT64>> tokens;
  for (const auto& t : jfr.api_bulk().api_token()) {
    tokens.push_back({static_cast<ACE_UINT64>(t.thread_id()), static_cast<ACE_UINT64>(t.api_id()), t.start_time(),
                      t.end_time()});
  }
  std::vector<std::vector<ACE_UINT64>> expectedTokens = {
      {11, 1, 1000, 1000}, {11, 1, 1500, 2000}, {11, 2, 1900, 2000}, {11, 2, 1950, 2000}};
  EXPECT_EQ(tokens, expectedTokens);
  const auto& dictionary = jfr.api_bulk().api_dictionary();
  ASSERT_EQ(dictionary.size(), 2u);
  EXPECT_EQ(dictionary.at(1).api_name(), "api.one");
  EXPECT_FLOAT_EQ(dictionary.at(1).rate(), 2.0f / 3.0f);
  // A count that cannot give a fraction still leaves a report.
  EXPECT_EQ(dictionary.at(2).api_name(), "api.two");
  EXPECT_TRUE(std::isfinite(dictionary.at(2).rate()));

  auto calls = ApiContainerTestAccess::calls();
  ASSERT_EQ(calls[11].size(), 2u);
  EXPECT_EQ(calls[11][0].startTime, 1900u);
  EXPECT_EQ(calls[11][1].endTime, 2500u);
  auto symbols = ApiContainerTestAccess::symbols();
  // api.one's count is used up. api.two keeps 2, one for each of its calls still held.
  EXPECT_EQ(symbols[1].total, 0);
  EXPECT_EQ(symbols[2].total, 2);
  EXPECT_EQ(symbols[2].reserve, 0);
  EXPECT_EQ(symbols[2].samples, 0);

  EXPECT_FALSE(exists(path));
  std::string logged = logSince();
  EXPECT_NE(logged.find("] Got file " + path + " size 2.9"), std::string::npos) << logged;
  ApiContainerTestAccess::clear();
}

// The 10 MiB limit is inclusive: exactly LIMIT bytes are sent, while one byte more gives an empty
// report with the error text and no API sample.
TEST_F(Session, JfrSizeLimitMissingFileAndNoSession) {
  ApiContainerTestAccess::clear();
  CallsAccess::symbol(1, "api.one", 0);
  CallsAccess::put(5, {{1, 1500, 1600}});
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  zra_test::TempDir files;
  const size_t LIMIT = 10 * 1024 * 1024;

  struct Case {
    size_t size;
    bool sent;
  } cases[] = {{LIMIT, true}, {LIMIT + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The calls are put back for each case, since a sent report takes them.
    CallsAccess::put(5, {{1, 1500, 1600}});
    const std::string path = writeFile(files.path(), "big.jfr", c.size);
    logSince();
    run(jfrMessage(path, 1000, 2000));
    std::vector<Sent> sent = stream->take();
    ASSERT_EQ(sent.size(), 1u);
    const PData report = decode(sent)[0];
    const auto& jfr = report.payload().jfr();
    EXPECT_EQ(jfr.data().size(), c.sent ? c.size : 0u);
    EXPECT_EQ(jfr.has_api_bulk(), c.sent);
    EXPECT_EQ(jfr.error_msg(), c.sent ? "" : "JFR file size exceeds the limit 10m.");
    // An oversized recording leaves the calls for the next report.
    EXPECT_EQ(ApiContainerTestAccess::held(), c.sent ? 0u : 1u);
    EXPECT_EQ(logSince().find("] JFR file size exceeds the limit 10m.\n") != std::string::npos, !c.sent);
    // The file is deleted whether it was sent or refused.
    EXPECT_FALSE(exists(path));
  }

  // A recording that is not there: empty data, the sample still taken.
  const std::string missing = files.path() + "/missing.jfr";
  // The missing file still gets a report: no error text, and the one held call is sampled.
  run(jfrMessage(missing, 1000, 2000));
  std::vector<Sent> sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  const PData report = decode(sent)[0];
  const auto& jfr = report.payload().jfr();
  EXPECT_TRUE(jfr.data().empty());
  EXPECT_TRUE(jfr.error_msg().empty());
  EXPECT_EQ(jfr.api_bulk().api_token_size(), 1);
  EXPECT_FALSE(exists(missing));

  // A session gone before the recording is handled (a cycle that ended as
  // the stop came): nothing sent, and the file goes all the same.
  run(controlMessage(stopRequest("A")));
  stream->take();
  const std::string late = writeFile(files.path(), "late.jfr", 10);
  logSince();
  // With no session left, the report sends nothing and deletes the file, and a line names the
  // recording.
  run(jfrMessage(late, 1000, 2000));
  EXPECT_TRUE(stream->take().empty());
  EXPECT_FALSE(exists(late));
  EXPECT_NE(logSince().find("] Recording " + late + " came after its session ended, deleting it\n"), std::string::npos);
  ApiContainerTestAccess::clear();
}

// A link in place of a recording is not followed: nothing it points to is
// read, created or sent, and the link itself goes.
TEST_F(Session, JfrReportDoesNotFollowALinkInPlaceOfTheRecording) {
  // Two links stand in for the recording: one to a real file whose content must stay unsent, and
  // one dangling link whose target must not be created.
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  zra_test::TempDir files;
  const std::string secret = writeFile(files.path(), "secret", 64);
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {{"to a file", secret}, {"dangling", files.path() + "/created"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = files.path() + "/A1.jfr";
    // symlink fails if the name already exists, so this assert also proves the previous case's
    // link was deleted.
    ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
    run(jfrMessage(link, 1000, 2000));
    std::vector<Sent> sent = stream->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(decode(sent)[0].payload().jfr().data().empty());
    struct stat info;
    // lstat looks at the link itself, so a failure here shows the link is gone and not merely its
    // target.
    EXPECT_NE(::lstat(link.c_str(), &info), 0) << "the link is deleted";
  }
  // The file the link pointed to still has its 64 bytes.
  EXPECT_EQ(zra_test::readFile(secret).size(), 64u);
  EXPECT_FALSE(exists(files.path() + "/created"));
  ApiContainerTestAccess::clear();
}

// Up to 5000 calls are all sent. Beyond that, 5000 are sampled from across the whole list.
TEST_F(Session, ApiSampleKeepsAtMostFiveThousandTokens) {
  ApiContainerTestAccess::clear();
  CallsAccess::symbol(1, "api.one", 0);
  std::vector<ApiContainer::ApiInfo> many;
  // 5000 closed calls inside the window, with a symbol total of 0.
  for (int i = 0; i < 5000; ++i) many.push_back({1, 1000, 1100});
  CallsAccess::put(1, many);
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  zra_test::TempDir files;
  run(jfrMessage(files.path() + "/a.jfr", 1000, 2000));
  PData exact = decode(stream->take())[0];
  EXPECT_EQ(exact.payload().jfr().api_bulk().api_token_size(), 5000);

  // Twice as many calls: still 5000, and the later ones get in too.
  many.clear();
  CallsAccess::symbol(1, "api.one", 10000);
  // 10000 calls ending at 1000 to 10999, with a total of 10000. Those from index 5000 on end at
  // 6000 or later, so an even sample holds about 2500 of them, and the checks allow 1500 to 3500.
  // The rate is 5000 of 10000, which is 0.5.
  for (int i = 0; i < 10000; ++i) many.push_back({1, 1000, 1000 + static_cast<unsigned long long>(i)});
  CallsAccess::put(1, many);
  run(jfrMessage(files.path() + "/b.jfr", 1000, 20000));
  PData over = decode(stream->take())[0];
  const auto& bulk = over.payload().jfr().api_bulk();
  ASSERT_EQ(bulk.api_token_size(), 5000);
  int late = 0;
  for (const auto& t : bulk.api_token()) late += t.end_time() >= 6000 ? 1 : 0;
  EXPECT_GT(late, 1500);
  EXPECT_LT(late, 3500);
  EXPECT_FLOAT_EQ(bulk.api_dictionary().at(1).rate(), 0.5f);
  ApiContainerTestAccess::clear();
}

// With a session active, codes whose handlers find nothing in an empty message send nothing.
TEST_F(Session, ReportsWithNothingToSend) {
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  for (ACE_UINT8 code : {103, 104, 108, 109, 110}) EXPECT_TRUE(task->doHandle(message(code)));
  EXPECT_TRUE(stream->take().empty());
}

// The first window ends at 2000. The call open since 2100 and the one at 2200 to 2300 start after
// it, so only 1500 to 1600 is sent and the other two stay held. The second window, 2000 to 3000,
// ends the open call at 3000 and reports 2 of 2.
TEST_F(Session, ApiCallStartedAfterTheRecordingWaitsForTheNextReport) {
  ApiContainerTestAccess::clear();
  CallsAccess::symbol(1, "api.one", 3);
  // Recorded before the report runs, two of them after the recording's end.
  CallsAccess::put(11, {{1, 1500, 1600}, {1, 2100, 0}, {1, 2200, 2300}});
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  zra_test::TempDir files;

  run(jfrMessage(files.path() + "/first.jfr", 1000, 2000));
  const auto first = decode(stream->take())[0].payload().jfr().api_bulk();
  ASSERT_EQ(first.api_token_size(), 1);
  EXPECT_EQ(first.api_token(0).start_time(), 1500u);
  EXPECT_EQ(first.api_token(0).end_time(), 1600u);
  // The later calls count toward the report that carries them.
  EXPECT_FLOAT_EQ(first.api_dictionary().at(1).rate(), 1.0f);
  // Both later calls stay held for the next report.
  ASSERT_EQ(CallsAccess::calls().at(11).size(), 2u);

  run(jfrMessage(files.path() + "/second.jfr", 2000, 3000));
  const auto second = decode(stream->take())[0].payload().jfr().api_bulk();
  std::vector<std::pair<ACE_UINT64, ACE_UINT64>> tokens;
  for (const auto& t : second.api_token()) tokens.emplace_back(t.start_time(), t.end_time());
  EXPECT_EQ(tokens, (std::vector<std::pair<ACE_UINT64, ACE_UINT64>>{{2100, 3000}, {2200, 2300}}));
  EXPECT_FLOAT_EQ(second.api_dictionary().at(1).rate(), 1.0f);
  ApiContainerTestAccess::clear();
}

// Symbol 7 has a count of 4 and a reserve of 1 but no call in the first window. It is left out of
// the first dictionary and its counts stay as they were. In the second window its two calls give 2
// of 4.
TEST_F(Session, UnsampledSymbolsKeepTheirCountsForALaterRate) {
  ApiContainerTestAccess::clear();
  CallsAccess::symbol(7, "api.quiet", 4, 1);  // counted, but no call in the first window
  CallsAccess::symbol(1, "api.one", 1);
  CallsAccess::put(11, {{1, 1500, 1600}});
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  zra_test::TempDir files;

  run(jfrMessage(files.path() + "/first.jfr", 1000, 2000));
  const auto first = decode(stream->take())[0].payload().jfr().api_bulk();
  EXPECT_EQ(first.api_dictionary().count(7), 0u);
  EXPECT_EQ(first.api_dictionary().count(1), 1u);
  ApiContainer::ApiSymbol quiet = CallsAccess::symbols().at(7);
  EXPECT_EQ(quiet.total, 4);
  EXPECT_EQ(quiet.reserve, 1);
  EXPECT_EQ(quiet.samples, 0);

  CallsAccess::put(11, {{7, 2100, 2200}, {7, 2300, 2400}});
  run(jfrMessage(files.path() + "/second.jfr", 2000, 3000));
  const auto second = decode(stream->take())[0].payload().jfr().api_bulk();
  EXPECT_FLOAT_EQ(second.api_dictionary().at(7).rate(), 0.5f);  // 2 of the 4 counted
  quiet = CallsAccess::symbols().at(7);
  EXPECT_EQ(quiet.total, 1);  // what it carried
  EXPECT_EQ(quiet.reserve, 0);
  ApiContainerTestAccess::clear();
}

// round is two fifths of the bound, so three rounds together hold 6/5 of it. Each report must take
// every held call, or the third round would pass the bound and drop calls.
TEST_F(Session, ReportsDrainTheContainerSoThatLaterCallsAreNeverDropped) {
  ApiContainerTestAccess::clear();
  ApiContainer& container = *ApiContainer::instance();
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  zra_test::TempDir files;
  // Three rounds pass the bound together, none alone.
  const size_t round = ApiContainer::MAX_RECORDED_CALLS * 2 / 5;
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    const ACE_UINT64 from = ZRA_OS::nanotime();
    for (size_t i = 0; i < round; ++i) {
      // callStart and callEnd on the test thread add one closed call per pass.
      container.callStart("api.round");
      container.callEnd();
    }
    const ACE_UINT64 to = ZRA_OS::nanotime();
    // held equals one round, so nothing from an earlier round was left behind.
    EXPECT_EQ(CallsAccess::held(), round);
    run(jfrMessage(files.path() + "/round.jfr", from, to));
    EXPECT_EQ(stream->take().size(), 1u);
    EXPECT_TRUE(CallsAccess::calls().empty());  // no thread entry stays behind with nothing in it
  }
  EXPECT_EQ(logSince().find("API call container is full"), std::string::npos);
  ApiContainerTestAccess::clear();
}

// Five calls past MAX_RECORDED_CALLS are left open, and the bound drops those five. The next
// report, on the task, logs the count, and only once.
TEST_F(Session, TheReportLogsHowManyCallsTheBoundDropped) {
  ApiContainerTestAccess::clear();
  ApiContainer& container = *ApiContainer::instance();
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  zra_test::TempDir files;
  const ACE_UINT64 from = ZRA_OS::nanotime();
  for (size_t i = 0; i < ApiContainer::MAX_RECORDED_CALLS + 5; ++i) container.callStart("api.open");
  EXPECT_EQ(logSince().find("API call container is full"), std::string::npos);  // not on the host's thread

  run(jfrMessage(files.path() + "/first.jfr", from, ZRA_OS::nanotime()));
  stream->take();
  std::string text = logSince();
  // The count in the line is the calls past the bound: MAX_RECORDED_CALLS + 5 starts, minus the
  // bound, is 5.
  EXPECT_NE(text.find("] API call container is full, dropped 5 recorded calls\n"), std::string::npos) << text;
  run(jfrMessage(files.path() + "/second.jfr", from, ZRA_OS::nanotime()));
  stream->take();
  EXPECT_EQ(logSince().find("API call container is full"), std::string::npos);  // counted once
  ApiContainerTestAccess::clear();
}

// The ids 42 and 1 << 40 check that 64-bit method ids survive the map. A dictionary goes out only
// when there is a session and at least one entry.
TEST_F(Session, MethodDictionaryIsSentOnlyWithASessionAndEntries) {
  typedef google::protobuf::Map<google::protobuf::uint64, PData::Method> Dictionary;
  Dictionary dictionary;
  const struct {
    ACE_UINT64 id;
    const char* cls;
    const char* method;
  } methods[] = {{42, "Lcom/acme/Foo;", "bar()V"}, {ACE_UINT64(1) << 40, "Lcom/acme/Baz;", "qux(I)J"}};
  for (const auto& m : methods) {
    PData::Method& entry = dictionary[m.id];
    entry.set_method_id(m.id);
    entry.set_class_signature(m.cls);
    entry.set_method_signature(m.method);
  }
  Dictionary empty;
  logSince();

  // With no session yet, nothing is sent.
  ZRA_ProfileOperationTestAccess::sendDictionary(*task, &dictionary, 1234567, "no session");
  EXPECT_TRUE(stream->take().empty());
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  // With an empty dictionary nothing is sent, and no sending line is written either.
  ZRA_ProfileOperationTestAccess::sendDictionary(*task, &empty, 1234567, "empty");
  EXPECT_TRUE(stream->take().empty());
  std::string text = logSince();
  EXPECT_EQ(text.find("Sending dictionary data"), std::string::npos) << text;

  // The method text given here is what the sending line names.
  ZRA_ProfileOperationTestAccess::sendDictionary(*task, &dictionary, 1234567, "com.acme.Foo");
  std::vector<Sent> sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].context, "A#77#MethodDictionary");
  EXPECT_EQ(sent[0].type, static_cast<ACE_UINT32>(ZRA_Message::DATA));
  PData data = decode(sent)[0];
  EXPECT_EQ(data.metadata().session_id(), "A");
  ASSERT_TRUE(data.payload().has_method_dict());
  const auto& dict = data.payload().method_dict();
  EXPECT_EQ(dict.timestamp(), 1234567u);
  ASSERT_EQ(dict.method_dictionary().size(), 2u);
  for (const auto& m : methods) {
    SCOPED_TRACE(m.id);
    const PData::Method& entry = dict.method_dictionary().at(m.id);
    EXPECT_EQ(entry.method_id(), m.id);
    EXPECT_EQ(entry.class_signature(), m.cls);
    EXPECT_EQ(entry.method_signature(), m.method);
  }
  text = logSince();
  EXPECT_NE(text.find("] Sending dictionary data com.acme.Foo\n"), std::string::npos) << text;
}

// Class-bytes requests: each waiting conversation is answered exactly once,
// also when a second one joins before the bytes came; a class that is not
// loaded gets the empty answer with its conversation id.
TEST_F(Session, ClassBytesRequestsAreEachAnsweredOnce) {
  const std::string big(20 * 1024, 'x');  // over the reporter's 16 KiB mark
  agent->classes["x/Big"] = big;
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();
  agent->take();

  // b arrives before the bytes asked for a.
  task->doHandle(controlMessage(classBytesRequest("A", "a", "x/Big")));
  task->doHandle(controlMessage(classBytesRequest("A", "b", "x/Big")));
  pump();
  run(controlMessage(classBytesRequest("A", "c", "x/Big")));
  run(controlMessage(classBytesRequest("A", "d", "x/Missing")));
  run(controlMessage(classBytesRequest("A", "", "x/Big")));

  EXPECT_EQ(agent->take(), (std::vector<std::string>{"bytes x/Big", "bytes x/Big", "bytes x/Missing"}));
  struct Want {
    const char* conversation;
    std::string bytes;
  } wants[] = {{"a", big}, {"b", big}, {"c", big}, {"d", ""}};
  std::vector<Sent> sent = stream->take();
  // Four answers, in the order the conversations asked.
  ASSERT_EQ(sent.size(), sizeof(wants) / sizeof(wants[0]));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(wants[i].conversation);
    EXPECT_EQ(sent[i].context, "A#77#CompiledClassFile");
    EXPECT_EQ(sent[i].type, static_cast<ACE_UINT32>(ZRA_Message::CONTROL));
    PControlResponse response;
    ASSERT_TRUE(response.ParseFromString(sent[i].data));
    EXPECT_EQ(response.metadata().conversation_id(), wants[i].conversation);
    EXPECT_EQ(response.metadata().session_id(), "A");
    ASSERT_TRUE(response.payload().has_compiled_class_file());
    EXPECT_EQ(response.payload().compiled_class_file().compiledclassfile(), wants[i].bytes);
  }
  std::string logged = logSince();
  EXPECT_NE(logged.find("] Error response for class load request class x/Missing\n"), std::string::npos);
  EXPECT_NE(logged.find("] Missing conversation id field , droping the message\n"), std::string::npos);
  EXPECT_NE(logged.find("] Sending CompiledClassFile session : A conversation_id b\n"), std::string::npos);
  EXPECT_EQ(logged.find("did not asked for it"), std::string::npos);

  // The task's own queue refuses the empty answer's message: answered at once.
  task->msg_queue()->deactivate();
  task->doHandle(controlMessage(classBytesRequest("A", "e", "x/Gone")));
  sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  PControlResponse response;
  ASSERT_TRUE(response.ParseFromString(sent[0].data));
  EXPECT_EQ(response.metadata().conversation_id(), "e");
  EXPECT_TRUE(response.payload().compiled_class_file().compiledclassfile().empty());
}

// A class-bytes answer the stream refuses is never logged as sent: its
// conversation gets the error answer in its place or, that refused too, one
// ERROR naming it. Each conversation has one line of its own, and a refusal
// for one does not change what the next gets.
TEST_F(Session, RefusedClassBytesAnswersFallBackToTheErrorAnswerOrAreLoggedLost) {
  const std::string bytes(3000, 'k');
  agent->classes["x/K"] = bytes;
  run(controlMessage(startRequest("A", START_PARAMS)));
  stream->take();

  const std::string SENT_C = "] Sending CompiledClassFile session : A conversation_id c\n";
  const std::string SENT_D = "] Sending CompiledClassFile session : A conversation_id d\n";
  const std::string ERROR_C =
      "] Sending error response for class load request class x/K in place of 3000 refused bytes session : A "
      "conversation_id c\n";
  const std::string LOST_C = "] Answer for class load request class x/K lost: the stream refused it session : A "
                             "conversation_id c\n";
  struct Case {
    const char* name;
    const char* cls;                     // x/K is loaded, x/None is not
    std::vector<const char*> waiting;    // conversations, all asking before the bytes come
    std::vector<int> results;            // of the stream's sends, in order
    std::vector<std::string> attempts;   // "<conversation> bytes|empty" per send
    std::vector<std::string> lines;      // the one line of each conversation, in order
  } cases[] = {
      {"answer accepted", "x/K", {"c"}, {1}, {"c bytes"}, {SENT_C}},
      {"answer refused, error answer accepted", "x/K", {"c"}, {0, 1}, {"c bytes", "c empty"}, {ERROR_C}},
      {"no memory for the answer, error answer accepted", "x/K", {"c"}, {-1, 1}, {"c bytes", "c empty"}, {ERROR_C}},
      {"both refused", "x/K", {"c"}, {0, 0}, {"c bytes", "c empty"}, {LOST_C}},
      {"the error answer of a class not loaded refused", "x/None", {"c"}, {0}, {"c empty"},
       {"] Answer for class load request class x/None lost: the stream refused it session : A conversation_id c\n"}},
      {"one conversation lost, the next answered", "x/K", {"c", "d"}, {0, 0, 1}, {"c bytes", "c empty", "d bytes"},
       {LOST_C, SENT_D}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logSince();
    // The scripted results follow the order of sends. 0 and -1 both count as refusals, and any
    // send past the list answers 1.
    stream->answerWith(c.results);
    for (const char* conversation : c.waiting) {
      task->doHandle(controlMessage(classBytesRequest("A", conversation, c.cls)));
    }
    // The pump handles the bytes message the agent posted, which sends the answers.
    pump();

    std::vector<std::string> attempts;
    for (const Sent& sent : stream->take()) {
      EXPECT_TRUE(sent.quiet) << "the refusal is logged here, not by the stream";
      EXPECT_EQ(sent.context, "A#77#CompiledClassFile");
      EXPECT_EQ(sent.type, static_cast<ACE_UINT32>(ZRA_Message::CONTROL));
      PControlResponse response;
      ASSERT_TRUE(response.ParseFromString(sent.data));
      ASSERT_TRUE(response.payload().has_compiled_class_file());
      const std::string& file = response.payload().compiled_class_file().compiledclassfile();
      EXPECT_TRUE(file.empty() || file == bytes);
      attempts.push_back(response.metadata().conversation_id() + (file.empty() ? " empty" : " bytes"));
    }
    EXPECT_EQ(attempts, c.attempts);

    std::string logged = logSince();
    std::vector<std::string> lines;
    // Each log line that holds "conversation_id " is cut from the "] " before it up to its
    // newline, which collects every conversation's line in order.
    for (std::string::size_type at = logged.find("conversation_id "); at != std::string::npos;
         at = logged.find("conversation_id ", at + 1)) {
      std::string::size_type begin = logged.rfind("] ", at);
      lines.push_back(logged.substr(begin, logged.find('\n', at) + 1 - begin));
    }
    EXPECT_EQ(lines, c.lines) << logged;
    const bool loaded = std::string(c.cls) == "x/K";
    // The not-loaded line appears only for x/None.
    EXPECT_EQ(logged.find("] Error response for class load request class x/None\n") != std::string::npos, !loaded);
  }
}

// ---- older protocol ----

namespace {

namespace oldwire = com::trelvo::ostrel::profiler::protocol;
using zra_test::olderStartRequest;
using zra_test::olderStopRequest;

// The same block layout as controlMessage, under whatever message code an older test needs.
ZRA_Message::Type olderMessage(ACE_UINT8 code, const std::string& bytes) {
  ACE_Message_Block block(bytes.size() + 1);
  block.copy(bytes.data(), bytes.size());
  return ZRA_Message::build(code, block);
}

// The older start's agent line: on this path the tenant and backend service default to
// default-123456, not the current protocol's default-123456789.
const char OLD_AGENT_A[] = "start A g-1 default-123456 default-123456 0 [|]";
// Code 116 with no usable request starts a session whose id and group are both default-123456789.
const char OLD_AGENT_DEFAULT[] = "start default-123456789 default-123456789 default-123456 default-123456 0 [|]";
const std::string GARBAGE = "\xff\xff\xff";

// One row: a message, the older answers ("<code>|<type>|<context>"), the
// current-protocol answers (contexts), the agent's calls, the log.
struct OldStep {
  ACE_UINT8 code;
  std::string data;
  std::vector<std::string> older;
  std::vector<std::string> answers;
  std::vector<std::string> agentCalls;
  std::vector<std::string> logs;
  std::vector<std::string> absent;
};

// The session id is the context up to its first '#', so "A##ProfilingSessionStarted" gives "A".
std::string contextSession(const std::string& context) { return context.substr(0, context.find('#')); }

template <class ELEMENTS>
std::vector<std::string> elementNames(const ELEMENTS& data) {
  std::vector<std::string> names;
  for (const auto& e : data) names.push_back(e.name());
  return names;
}

// The discovery element names in the order the task sends them, with ContainerInformation added
// last only inside a container.
std::vector<std::string> discoveryNames() {
  std::vector<std::string> expected = {"JavaSystemProperties", "EnvironmentVariables", "ProcessInformation",
                                       "HostInformation",      ".hidden",              "Dependencies",
                                       "UserPackages"};
  if (ZRA_OS::b_isContainer) expected.push_back("ContainerInformation");
  return expected;
}

// The payload of an older answer agrees with its code, type and context,
// and its times with the clock read around the step.
void expectOlderPayload(const Sent& sent, const std::string& group, ACE_INT64 before, ACE_INT64 after) {
  // Type 2 is the discovery. Among the other sends, code 1 is the started answer and any other
  // code is the stopped one. Each branch checks that the session matches the context and the group
  // matches the sequence's group.
  const std::string session = contextSession(sent.context);
  if (sent.type == 2) {
    oldwire::data::Discovery discovery;
    ASSERT_TRUE(discovery.ParseFromString(sent.data));
    EXPECT_EQ(discovery.metadata().session_id().session_id(), session);
    EXPECT_EQ(discovery.metadata().group_session_id().session_id(), group);
    // The discovery's bulk start falls within the step's clock window, and its end equals its
    // start.
    EXPECT_GE(discovery.metadata().bulk_start_timestamp(), before);
    EXPECT_LE(discovery.metadata().bulk_start_timestamp(), after);
    EXPECT_EQ(discovery.metadata().bulk_end_timestamp(), discovery.metadata().bulk_start_timestamp());
    EXPECT_EQ(elementNames(discovery.data()), discoveryNames());
  } else if (sent.c == 1) {
    oldwire::control::ProfilingSessionStarted started;
    ASSERT_TRUE(started.ParseFromString(sent.data));
    EXPECT_EQ(started.session_id().session_id(), session);
    EXPECT_EQ(started.group_session_id().session_id(), group);
    // The session's creation, down to its bucket: at or before this step.
    EXPECT_EQ(started.start_profiling_timestamp() % 50, 0);
    EXPECT_LE(started.start_profiling_timestamp(), after);
    EXPECT_EQ(elementNames(started.data()), discoveryNames());
  } else {
    oldwire::control::ProfilingSessionStopped stopped;
    ASSERT_TRUE(stopped.ParseFromString(sent.data));
    EXPECT_EQ(stopped.session_id().session_id(), session);
    EXPECT_EQ(stopped.group_session_id().session_id(), group);
    // The next bucket boundary after now.
    EXPECT_EQ(stopped.stop_profiling_timestamp() % 50, 0);
    EXPECT_GT(stopped.stop_profiling_timestamp(), before);
    EXPECT_LE(stopped.stop_profiling_timestamp(), after + 50);
  }
}

}  // namespace

// Each step goes through run, and the older sends are shown as "code|type|context" strings such as
// "1|1|A##ProfilingSessionStarted". Current-protocol contexts, agent calls and log lines are
// checked as in the current-protocol table.
TEST_F(Session, OlderProtocolTableOfRequestSequences) {
  const std::string START_A = olderStartRequest("A", "g-1");
  const std::vector<std::string> START_A_LOGS = {
      "] Handling START profiling message (old)\n",
      "] StartProfilingSession : session  SessionID A Start ",
      " GroupSessionID g-1 TenantId default-123456 ServiceId default-123456 GatewayDelayTime 0 RealProcessId  ",
      "] StartProfilingSession : schedule task for finish session\n",
      "] Sending ProfilingSessionStarted session : A\n"};
  // Sends the older started answer, calls the agent once and writes START_A_LOGS with no ERROR. It
  // is the first step of most sequences.
  const OldStep startA = {0, START_A, {"1|1|A##ProfilingSessionStarted"}, {}, {OLD_AGENT_A}, START_A_LOGS, {"ERROR"}};
  // Proves whether a session is active: only then is a discovery sent.
  const OldStep noSession = {102, "", {}, {}, {}, {}, {"Discovery"}};
  const OldStep sessionA = {102, "", {"1|2|A##Discovery"}, {}, {}, {"] Sending Discovery message session : A\n"}, {}};
  struct Sequence {
    const char* name;
    const char* group;  // of the answers
    std::vector<OldStep> steps;
  } sequences[] = {
      {"116 with no request starts a session of default ids",
       "default-123456789",
       {{116, "", {"1|1|default-123456789##ProfilingSessionStarted"}, {}, {OLD_AGENT_DEFAULT},
         {"] StartProfilingSession : session  SessionID default-123456789 Start ",
          " GroupSessionID default-123456789 TenantId default-123456 ServiceId default-123456 ",
          "] Sending ProfilingSessionStarted session : default-123456789\n"},
         {"ERROR"}}}},
      {"116 with bytes that do not parse goes on as parsed",
       "default-123456789",
       {{116, GARBAGE, {"1|1|default-123456789##ProfilingSessionStarted"}, {}, {OLD_AGENT_DEFAULT}, {}, {"ERROR"}}}},
      {"0 with no request or bytes that do not parse is refused",
       "",
       {{0, "", {}, {}, {}, {"] Handling START profiling message (old)\n",
                             "] Got invalid StartProfilingSession request size 0\n"}, {"StartProfilingSession : session"}},
        {0, GARBAGE, {}, {}, {}, {"] Got invalid StartProfilingSession request size 3\n"}, {}},
        noSession}},
      {"start, then a stop with both ids ends the session and the agent's profiling",
       "g-1",
       {startA,
        {2, olderStopRequest("A", "g-1"), {"3|1|A##ProfilingSessionStopped"}, {}, {"stop"},
         {"] Got StopProfilingSession for session : A\n"}, {"ERROR"}},
        noSession,
        {2, olderStopRequest("A", "g-1"), {}, {}, {}, {}, {"StopProfilingSession"}}}},
      {"a stop with no session", "", {{2, olderStopRequest("A", "g-1"), {}, {}, {}, {}, {"StopProfilingSession"}}}},
      {"a second start with the same ids is answered again",
       "g-1",
       {startA,
        {0, START_A, {"1|1|A##ProfilingSessionStarted"}, {}, {},
         {"] Duplicated StartProfilingSession  SessionID A Start ", "] Sending ProfilingSessionStarted session : A\n"},
         {"schedule task"}}}},
      {"a start with other ids leaves the session as it is",
       "g-1",
       {startA,
        {0, olderStartRequest("B", "g-1"), {}, {}, {},
         {"] Failed to attach session B already attached by session A from "}, {"Duplicated", "Sending"}},
        {116, olderStartRequest("A", nullptr), {}, {}, {},
         {"] Failed to attach session A already attached by session A from "}, {}},
        sessionA}},
      {"a stop with another id or group, or that does not parse, keeps the session",
       "g-1",
       {startA,
        {2, olderStopRequest("B", "g-1"), {"3|1|B##ProfilingSessionStopped"}, {}, {},
         {"] Got StopProfilingSession for session : B\n", "] Wrong session data provided B current attached session A\n"},
         {}},
        {2, GARBAGE, {}, {}, {}, {"] Failed to parse stop profiling message\n"}, {"Got StopProfilingSession"}},
        sessionA}},
      {"the older expiry stops the session through the older stop",
       "g-1",
       {startA,
        {107, "", {"3|1|A##ProfilingSessionStopped"}, {}, {"stop"},
         {"] Handling session expiration message\n", "] Got StopProfilingSession for session : A\n"}, {"ERROR"}},
        noSession,
        {107, "", {}, {}, {}, {"] Handling session expiration message\n"}, {"StopProfilingSession"}}}},
      {"the session's own expiry goes through the current stop",
       "g-1",
       {startA,
        {106, "", {}, {"A##ProfilingSessionStopped"}, {"stop"},
         {"] Handling session expiration message (new protocol)\n", "] Got StopProfilingSession for session : A\n"},
         {"ERROR"}},
        noSession}},
      {"discovery only with a session", "g-1", {noSession, startA, sessionA}},
      {"codes that only log, and a started answer with no session",
       "g-1",
       {{50, "", {}, {}, {}, {"] Server Ready has been sent to hostagent succesfully\n"}, {}},
        {51, "", {}, {}, {}, {"] SessionStarted has been sent back to server succesfully\n"}, {}},
        {55, "", {}, {}, {}, {"] Sesion started has been sent back to server succesfully\n"}, {}},
        {1, "", {}, {}, {}, {}, {"Sending"}},
        startA,
        {53, "", {}, {}, {}, {}, {"Going to stop"}}}},
      {"late attach without a JVM stops at the current thread",
       "",
       {{112, "", {}, {}, {}, {"] Failed to init JVM structs callbacks JVMTI error code "},
         {"monitor", "Failed to read all threads"}}}},
  };

  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    task.reset(new ZRA_ProfileOperation());
    stream->take();
    stream->takeOlder();
    agent->take();
    logSince();
    for (size_t i = 0; i < sequence.steps.size(); ++i) {
      const OldStep& step = sequence.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " code " + std::to_string(step.code));
      const ACE_INT64 before = nowMs();
      // The current expiry must carry the task's expiry id, so code 106 is built by expiryMessage
      // and not from the step's bytes.
      run(step.code == ZRA_ProfileOperation::_SessionExpiration ? expiryMessage() : olderMessage(step.code, step.data));
      const ACE_INT64 after = nowMs();
      std::vector<Sent> older = stream->takeOlder();
      std::vector<std::string> olderSeen;
      for (const Sent& sent : older) {
        olderSeen.push_back(std::to_string(sent.c) + "|" + std::to_string(sent.type) + "|" + sent.context);
        expectOlderPayload(sent, sequence.group, before, after);
      }
      EXPECT_EQ(olderSeen, step.older);
      std::vector<std::string> contexts;
      for (const Sent& sent : stream->take()) contexts.push_back(sent.context);
      EXPECT_EQ(contexts, step.answers);
      EXPECT_EQ(agent->take(), step.agentCalls);
      std::string text = logSince();
      for (const std::string& line : step.logs) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
      for (const std::string& line : step.absent) EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
    }
  }
  // The one late attach in the table ran without a JVM, so the bridge flag is still off at the
  // end.
  EXPECT_FALSE(BrevNativeAgentBridgeWrapper::m_enabled.load()) << "a late attach that failed enables nothing";
}

// The older request carries the duration: 0 and -5 give the 3600 s default. The modes come from
// ZRA_PROFILING_MODES: unset gives 127, a number gives its value, "12abc" gives its leading 12,
// and text with no leading digits, or an empty value, gives 0.
TEST_F(Session, OlderStartDurationsAndModes) {
  struct Case {
    int duration;
    ACE_INT64 seconds;
    const char* modes;  // ZRA_PROFILING_MODES; null: not set
    ACE_UINT64 value;
  } cases[] = {
      {0, 3600, nullptr, 127}, {-5, 3600, "6", 0x6}, {1, 1, "abc", 0}, {90, 90, "12abc", 12}, {3600, 3600, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    if (c.modes != nullptr) {
      setenv("ZRA_PROFILING_MODES", c.modes, 1);
    } else {
      unsetenv("ZRA_PROFILING_MODES");
    }
    task.reset();  // with its timers, before a 1 s one could fire
    task.reset(new ZRA_ProfileOperation());
    agent->take();
    run(olderMessage(ZRA_ProfileOperation::EMC_StartProfilingSession, olderStartRequest("A", "g-1", c.duration)));
    // sessionLength is the record's expiration minus its creation, so it equals the duration the
    // task settled on.
    EXPECT_EQ(ZRA_ProfileOperationTestAccess::sessionLength(*task), ACE_Time_Value(c.seconds));
    EXPECT_EQ(agent->take(), std::vector<std::string>({OLD_AGENT_A}));
    EXPECT_EQ(agent->lastModes, c.value);
    EXPECT_EQ(agent->lastMessageCode, -1) << "the older start hands the agent no message";
  }
  // The variable is removed so that later tests see the default modes.
  unsetenv("ZRA_PROFILING_MODES");
}

// The older start's own timer: its expiry comes from the deferred-call thread
// and ends the session through the current stop.
TEST_F(ProfileOperationExpiry, AnOlderSessionExpiresAfterItsDuration) {
  // A 1 s session whose expiry is awaited for up to 10 s. The stop answer goes through the current
  // send but keeps the older context form "A##".
  run(olderMessage(ZRA_ProfileOperation::EMC_StartProfilingSession, olderStartRequest("A", "g-1", 1)));
  ASSERT_EQ(stream->takeOlder().size(), 1u);
  agent->take();
  logSince();
  ZRA_Message::Type expiry = takeQueued(ACE_Time_Value(10));
  ASSERT_TRUE(expiry);
  EXPECT_EQ(expiry->getMessageCode(), ZRA_ProfileOperation::_SessionExpiration);
  run(expiry);
  std::vector<Sent> sent = stream->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].context, "A##ProfilingSessionStopped");
  EXPECT_EQ(agent->take(), std::vector<std::string>({"stop"}));
  std::string text = logSince();
  EXPECT_NE(text.find("] Going to handle session experation flow\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("stale"), std::string::npos) << text;
}

// With the older send answering ERROR, the discovery is still sent once, and the task logs the
// failure line instead of the sending line.
TEST_F(Session, OlderDiscoveryLogsWhatTheOlderSendAnswered) {
  run(olderMessage(ZRA_ProfileOperation::EMC_StartProfilingSession, olderStartRequest("A", "g-1")));
  stream->takeOlder();
  logSince();
  stream->olderResult = zra::utils::Constants::ERROR;
  run(ZRA_Message::build(ZRA_ProfileOperation::_StaticInfoReport));
  EXPECT_EQ(stream->takeOlder().size(), 1u);
  std::string text = logSince();
  EXPECT_NE(text.find("] Failed to serialize Discovery message session : A\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Sending Discovery"), std::string::npos) << text;
}
