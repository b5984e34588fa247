// The outbound stream without a JVM: open builds and registers both tasks
// (their threads wait at the closed JVM-ready gate, so every message stays in
// the queue where the test takes it), then fails to bind the host classes.
#include "ZRA_Stream.h"

#include <ace/OS_NS_sys_time.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TaskTestUtil.h"
#include "ZRA_APMBridge.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_ProfileOperation.h"
#include "ZRA_Task.h"

namespace {

const size_t REPORTER_HIGH_WATER_MARK = 16384;

// Takes the next message off a task's queue; empty when none comes soon.
template <class TASK>
ZRA_Message::Type take(TASK* task) {
  ACE_Message_Block* block = nullptr;
  ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(1);
  if (task->msg_queue()->dequeue_head(block, &deadline) == -1) return ZRA_Message::Type();
  return ZRA_Message::Type(static_cast<ZRA_Message*>(block));
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As at start-up: the access layer exists before any task thread asks for it.
    ZRA_AgentGlobal::data();
    ASSERT_EQ(stream.open(), zra::utils::Constants::ERROR);  // no JVM to bind
    reporter = ZRA_GlobalTasks::instance()->get<ZRA_APMStreamReporter>();
    control = ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>();
    ASSERT_NE(reporter, nullptr);
    ASSERT_NE(control, nullptr);
  }

  ZRA_APM_Stream stream;
  ZRA_APMStreamReporter* reporter = nullptr;
  ZRA_ProfileOperation* control = nullptr;
};

}  // namespace

TEST_F(StreamTest, SendQueuesACopyWithTheTypeNameOfTheContext) {
  struct Case {
    std::string data;
    std::string context;
    ACE_UINT32 type;
    std::string typeName;
  } cases[] = {
      {"answer", "session-1#4242#ProfilingSessionStarted", ZRA_Message::CONTROL, "ProfilingSessionStarted"},
      {std::string("gz\0ip", 5), "s#p#JFR", ZRA_Message::DATA, "JFR"},
      {"x", "TelemetryGenericDataBulk", ZRA_Message::DATA, "TelemetryGenericDataBulk"},  // no '#'
      {"x", "s#p#", ZRA_Message::DATA, ""},                                              // ends with '#'
      {"", "s#p#MethodDictionary", ZRA_Message::DATA, "MethodDictionary"},               // empty data
      {"y", "s#p#CompiledClassFile", 0x102, "CompiledClassFile"},                        // low 8 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    std::string data = c.data;
    ACE_Time_Value before = ACE_OS::gettimeofday();
    ASSERT_EQ(stream.send(data, c.context, c.type, -1), 1);
    data.assign(data.size(), '#');  // the queued bytes are a copy

    ZRA_Message::Type message = take(reporter);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->getMessageCode(), static_cast<ACE_UINT8>(c.type));
    EXPECT_EQ(std::string(message->rd_ptr(), message->length()), c.data);
    EXPECT_EQ(message->total_size(), c.data.size());  // what the queue counts
    EXPECT_EQ(message->getPayload<std::string>(), c.typeName);
    EXPECT_GE(message->getCreationTime(), before);
    EXPECT_LE(message->getCreationTime(), ACE_OS::gettimeofday());
  }
}

TEST_F(StreamTest, DataIsRefusedOnceTheReporterQueueHoldsItsMarkOfDataButAnswersAreNot) {
  const std::string context = "s#p#JFR";
  EXPECT_EQ(stream.send(std::string(REPORTER_HIGH_WATER_MARK - 1, 'a'), context, ZRA_Message::DATA, -1), 1);
  EXPECT_EQ(stream.send("b", context, ZRA_Message::DATA, -1), 1);  // 16,384 bytes of data wait now
  EXPECT_EQ(stream.send("c", context, ZRA_Message::DATA, -1), 0);
  EXPECT_EQ(stream.send("", "s#p#ProfilingSessionStopped", ZRA_Message::CONTROL, -1), 1);
  EXPECT_EQ(reporter->qsize(), 3u);

  ASSERT_TRUE(take(reporter));
  EXPECT_EQ(stream.send("d", context, ZRA_Message::DATA, -1), 1);  // room again

  // One waiting report of the whole mark refuses the data after it.
  ASSERT_TRUE(take(reporter));
  ASSERT_TRUE(take(reporter));
  ASSERT_TRUE(take(reporter));
  EXPECT_EQ(stream.send(std::string(REPORTER_HIGH_WATER_MARK + 100, 'z'), context, ZRA_Message::DATA, -1), 1);
  EXPECT_EQ(stream.send("e", context, ZRA_Message::DATA, -1), 0);
  EXPECT_EQ(stream.send("answer", "s#p#ProfilingSessionStarted", ZRA_Message::CONTROL, -1), 1);
}

TEST_F(StreamTest, SendQuietQueuesAsSendButLeavesARefusalUnlogged) {
  zra_test::LogDir log;
  const std::string context = "s#p#CompiledClassFile";
  ASSERT_EQ(stream.sendQuiet("answer", context, ZRA_Message::CONTROL), 1);
  ZRA_Message::Type message = take(reporter);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->getMessageCode(), ZRA_Message::CONTROL);
  EXPECT_EQ(std::string(message->rd_ptr(), message->length()), "answer");
  EXPECT_EQ(message->getPayload<std::string>(), "CompiledClassFile");

  // Up to the hard cap of waiting answers, then refused: logged by send only.
  const std::string big(1 << 20, 'b');
  size_t queued = 0;
  while (queued < 100 && stream.sendQuiet(big, context, ZRA_Message::CONTROL) == 1) ++queued;
  EXPECT_EQ(queued, ZRA_APMStreamReporter::ANSWER_HARD_CAP / (big.size() + ZRA_APMStreamReporter::MESSAGE_OVERHEAD));
  EXPECT_EQ(stream.sendQuiet(big, context, ZRA_Message::CONTROL), 0);
  EXPECT_EQ(stream.send(big, context, ZRA_Message::CONTROL, -1), 0);
  ZRA_LOG_INFO("quiet sends done");
  std::string text = log.waitFor("] quiet sends done\n");
  const std::string lost = "] Answer CompiledClassFile of 1048576 bytes lost: the stream reporter queue is full\n";
  std::string::size_type first = text.find(lost);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(lost, first + 1), std::string::npos) << text;
}

TEST_F(StreamTest, ControlRequestsGoToTheControlTaskAsCode48) {
  const std::string request("\x0a\x05\x0a\x03s-1\x0a\x00", 10);
  ASSERT_EQ(stream.gw_to_native(request.data(), request.size()), 1);
  ASSERT_EQ(stream.gw_to_native(request.data(), 0), 1);

  ZRA_Message::Type first = take(control);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getMessageCode(), ZRA_ProfileOperation::EMC_ControlRequest);
  EXPECT_EQ(std::string(first->rd_ptr(), first->length()), request);
  EXPECT_EQ(first->getPayload<int>(), 0);  // no payload of its own
  ZRA_Message::Type empty = take(control);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->getMessageCode(), ZRA_ProfileOperation::EMC_ControlRequest);
  EXPECT_EQ(empty->length(), 0u);
}

TEST_F(StreamTest, AControlRequestTheControlQueueRefusesIsLogged) {
  zra_test::LogDir log;
  // The control task's thread waits at the gate: its queue keeps ACE's 16 KiB.
  const std::string big(control->msg_queue()->high_water_mark(), 'r');
  ASSERT_EQ(stream.gw_to_native(big.data(), big.size()), 1);
  EXPECT_EQ(stream.gw_to_native("\x0a\x00", 2), 0);
  const char* line = "] Control request of 2 bytes lost: the session-control queue is full\n";
  std::string text = log.waitFor(line);
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
}

TEST_F(StreamTest, SecondOpenKeepsTheRunningTasks) {
  EXPECT_EQ(stream.open(), zra::utils::Constants::ERROR);
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_APMStreamReporter>(), reporter);
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>(), control);
  ASSERT_EQ(stream.send("still", "JFR", ZRA_Message::DATA, -1), 1);
  EXPECT_EQ(reporter->qsize(), 1u);
}

TEST_F(StreamTest, OlderSendDiscardsAndCloseStopsBothTasks) {
  ZRA_Stream& base = stream;
  EXPECT_EQ(base.send('\x01', std::string("data"), std::string("s#p#ProfilingSessionStarted"), 1),
            zra::utils::Constants::SUCCESS);
  EXPECT_EQ(reporter->qsize(), 0u);

  // Both threads have ended: one left attached to the JVM holds its exit back.
  EXPECT_EQ(stream.close(), zra::utils::Constants::SUCCESS);
  EXPECT_EQ(reporter->thr_count(), 0u);
  EXPECT_EQ(control->thr_count(), 0u);
  EXPECT_EQ(stream.send("after close", "JFR", ZRA_Message::DATA, -1), 0);
  EXPECT_EQ(stream.gw_to_native("r", 1), 0);
}

TEST(StreamFactory, InstanceIsBuiltOnceByTheInstalledBuilder) {
  ZRA_StreamFactory::instance()->setBuilder<ZRA_APMStreamBuilder>();
  ZRA_Stream* stream = ZRA_Stream::instance();
  ASSERT_NE(stream, nullptr);
  EXPECT_NE(dynamic_cast<ZRA_APM_Stream*>(stream), nullptr);
  ZRA_StreamFactory::instance()->setBuilder<ZRA_APMStreamBuilder>();  // a new builder builds no new stream
  EXPECT_EQ(ZRA_Stream::instance(), stream);
  // Built but not opened: nothing to post to.
  EXPECT_EQ(stream->send("x", "JFR", ZRA_Message::DATA, -1), 0);

  std::unique_ptr<ZRA_Stream> other(ZRA_StreamFactory::instance()->buildStream());
  EXPECT_NE(other.get(), stream);
}
