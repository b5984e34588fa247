// The stream reporter without a JVM: its queue's rules (data refused at the
// data mark, answers and session ids only at the hard cap, every refusal
// logged), and while the profiler-service bridge is not bound, each message
// goes back to the end of the queue one second later. The hooks run on the
// test thread; the task's own thread is started only where the bind retry is
// concerned, with a JavaVM of a function table (FakeJavaVM.h).
#include "ZRA_APMBridge.h"

#include <ace/OS_NS_sys_time.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "FakeJavaVM.h"
#include "TestUtil.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_Task.h"
#include "TaskTestUtil.h"

namespace {

ZRA_Message::Type ready(const std::string& sessionId) {
  ZRA_Message::Type message = ZRA_Message::build(ZRA_Message::READY);
  message->setPayload(std::string(sessionId));
  return message;
}

ZRA_Message::Type withBytes(ACE_UINT8 code, size_t size, const std::string& type) {
  ACE_Message_Block block(size);
  block.wr_ptr(size);
  ZRA_Message::Type message = ZRA_Message::build(code, block);
  message->setPayload(std::string(type));
  return message;
}

ZRA_Message::Type data(size_t size, const std::string& type) { return withBytes(ZRA_Message::DATA, size, type); }

ZRA_Message::Type answer(size_t size, const std::string& type) {
  return withBytes(ZRA_Message::CONTROL, size, type);
}

const size_t DATA_MARK = 16384;

ZRA_Message::Type take(ZRA_APMStreamReporter& reporter) {
  ACE_Message_Block* block = nullptr;
  ACE_Time_Value noWait = ACE_OS::gettimeofday();
  if (reporter.msg_queue()->dequeue_head(block, &noWait) == -1) return ZRA_Message::Type();
  return ZRA_Message::Type(static_cast<ZRA_Message*>(block));
}

}  // namespace

TEST(StreamReporter, RegistersItselfOnceAndLeavesWithItsOwnEntry) {
  auto first = std::make_shared<ZRA_APMStreamReporter>();
  auto second = std::make_shared<ZRA_APMStreamReporter>();
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_APMStreamReporter>(), first.get());
  second.reset();
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_APMStreamReporter>(), first.get());
  first.reset();
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_APMStreamReporter>(), nullptr);
}

TEST(StreamReporter, UnboundMessageGoesBackBehindThoseQueuedMeanwhileAfterOneSecond) {
  ASSERT_FALSE(ZRA_APMBridge::bridgeWrapper.ready());
  ZRA_APMStreamReporter reporter;
  ZRA_Message::Type first = ready("first");
  ACE_Time_Value created = first->getCreationTime();
  ASSERT_TRUE(reporter.handle(ready("second")));  // waits while the first is handled

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(reporter.doHandle(first));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 0.99);
  EXPECT_LT(waited, 3.0);

  ZRA_Message::Type head = take(reporter);
  ZRA_Message::Type back = take(reporter);
  ASSERT_TRUE(head && back);
  EXPECT_EQ(head->getPayload<std::string>(), "second");
  EXPECT_EQ(back->getPayload<std::string>(), "first");
  EXPECT_EQ(back->getMessageCode(), ZRA_Message::READY);
  EXPECT_EQ(back->getCreationTime(), created);  // still its first creation time
}

TEST(StreamReporter, DataIsRefusedAtTheDataMarkWhileAnswersAndSessionIdsStillGetIn) {
  zra_test::LogDir log;
  ZRA_APMStreamReporter reporter;
  ASSERT_TRUE(reporter.handle(data(DATA_MARK - 1, "JFR")));
  ASSERT_TRUE(reporter.handle(data(1, "TelemetryGenericDataBulk")));  // the mark is reached
  EXPECT_FALSE(reporter.handle(data(0, "MethodDictionary")));
  EXPECT_TRUE(reporter.handle(answer(1 << 20, "ProfilingSessionStopped")));
  EXPECT_TRUE(reporter.handle(answer(0, "ProfilingSessionStarted")));
  EXPECT_TRUE(reporter.handle(ready("s-1")));
  EXPECT_FALSE(reporter.handle(data(10, "JFR")));
  EXPECT_EQ(reporter.qsize(), 5u);

  ZRA_Message::Type head = take(reporter);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->length(), DATA_MARK - 1);
  EXPECT_TRUE(reporter.handle(data(1 << 20, "JFR")));  // 1 byte of data waits now: room
  EXPECT_FALSE(reporter.handle(data(1, "JFR")));

  std::string text = log.waitFor("] Data report JFR of 10 bytes lost");
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("] Data report MethodDictionary of 0 bytes lost: the stream reporter queue is full\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] Data report JFR of 10 bytes lost: the stream reporter queue is full\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Answer"), std::string::npos) << text;
  EXPECT_EQ(text.find("Session id"), std::string::npos) << text;

  reporter.stop();
  EXPECT_FALSE(reporter.handle(answer(3, "ProfilingSessionStopped")));
  EXPECT_NE(log.waitFor("] Answer ProfilingSessionStopped of 3 bytes lost: the stream reporter is stopped\n")
                .find("] Answer ProfilingSessionStopped of 3 bytes lost: the stream reporter is stopped\n"),
            std::string::npos);
}

TEST(StreamReporter, AnswersAndSessionIdsAreRefusedOnlyAtTheHardCap) {
  struct Case {
    const char* name;
    ZRA_Message::Type (*make)();
    size_t blockSize;  // what the queue counts besides the message's own overhead
    const char* line;
  } cases[] = {
      {"large answers", [] { return answer(1 << 20, "ProfilingSessionStarted"); }, 1 << 20,
       "] Answer ProfilingSessionStarted of 1048576 bytes lost: the stream reporter queue is full\n"},
      {"empty answers", [] { return answer(0, "ProfilingSessionStopped"); }, 0,
       "] Answer ProfilingSessionStopped of 0 bytes lost: the stream reporter queue is full\n"},
      {"session ids", [] { return ready("s-9"); }, 8, "] Session id s-9 of 0 bytes lost: the stream reporter queue is full\n"},
  };
  zra_test::LogDir log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZRA_APMStreamReporter reporter;
    const size_t fits = ZRA_APMStreamReporter::ANSWER_HARD_CAP / (c.blockSize + ZRA_APMStreamReporter::MESSAGE_OVERHEAD);
    size_t accepted = 0;
    while (accepted <= fits && reporter.handle(c.make())) ++accepted;
    EXPECT_EQ(accepted, fits);
    EXPECT_TRUE(reporter.handle(data(DATA_MARK, "JFR")));  // data has its own mark
    EXPECT_NE(log.waitFor(c.line).find(c.line), std::string::npos);

    ASSERT_TRUE(take(reporter));
    EXPECT_TRUE(reporter.handle(c.make()));  // one left: one gets in
    EXPECT_FALSE(reporter.handle(c.make()));
  }
}

TEST(StreamReporter, UnboundAnswerOrSessionIdGoesBackEvenBehindTheDataMark) {
  struct Case {
    const char* name;
    ZRA_Message::Type message;
  } cases[] = {
      {"answer", answer(10, "ProfilingSessionStopped")},
      {"session id", ready("s-1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZRA_APMStreamReporter reporter;
    ASSERT_TRUE(reporter.handle(data(DATA_MARK, "JFR")));
    EXPECT_TRUE(reporter.doHandle(c.message));
    ASSERT_EQ(reporter.qsize(), 2u);
    ZRA_Message::Type waiting = take(reporter);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->length(), DATA_MARK);
    ZRA_Message::Type back = take(reporter);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getMessageCode(), c.message->getMessageCode());
  }
}

TEST(StreamReporter, UnboundMessageMeetingAFullQueueIsDropped) {
  zra_test::LogDir log;
  ZRA_APMStreamReporter reporter;
  ASSERT_TRUE(reporter.handle(data(16384, "JFR")));
  EXPECT_FALSE(reporter.handle(data(0, "JFR")));  // the queue refuses at 16 KiB

  EXPECT_TRUE(reporter.doHandle(data(10, "TelemetryGenericDataBulk")));
  const char* lost =
      "] Data report TelemetryGenericDataBulk of 10 bytes lost: the stream reporter queue is full (1 times since the "
      "last such line)\n";
  EXPECT_NE(log.waitFor(lost).find(lost), std::string::npos);
  EXPECT_EQ(reporter.qsize(), 1u);
  ZRA_Message::Type waiting = take(reporter);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->length(), 16384u);
}

// Each bulk of each collector comes as one telemetry report per metric: while
// the queue is full their loss is told once per window, with its count.
// Recordings come once a minute and each loss is told.
TEST(StreamReporter, LostTelemetryReportsAreToldOnceWithTheirCountRecordingsEachTime) {
  zra_test::LogDir log;
  ZRA_APMStreamReporter reporter;
  ASSERT_TRUE(reporter.handle(data(DATA_MARK, "JFR")));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(reporter.handle(data(10, "TelemetryGenericDataBulk")));
  EXPECT_FALSE(reporter.handle(data(20, "JFR")));
  EXPECT_FALSE(reporter.handle(data(30, "JFR")));

  const char* lastJfr = "] Data report JFR of 30 bytes lost: the stream reporter queue is full\n";
  std::string text = log.waitFor(lastJfr);
  EXPECT_EQ(zra_test::occurrences(text, "Data report TelemetryGenericDataBulk"), 1u) << text;
  EXPECT_NE(text.find("] Data report TelemetryGenericDataBulk of 10 bytes lost: the stream reporter queue is full "
                      "(1 times since the last such line)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] Data report JFR of 20 bytes lost: the stream reporter queue is full\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(lastJfr), std::string::npos) << text;
}

namespace {

// Holds the reporter's thread in its first bind until opened, then fails.
zra_test::Gate* g_bindHeld = nullptr;

int heldFailingBind(bool, std::string* o_missing) {
  if (g_bindHeld != nullptr) g_bindHeld->pass();
  if (o_missing != nullptr) *o_missing = "com/example/Host";
  return zra::utils::Constants::ERROR;
}

}  // namespace

// The unload stops the reporter while its thread, past the JVM-ready gate, is
// still in its first bind: the bind retry that the thread starts after that
// failed bind was stopped before it ran, and so starts no thread. Otherwise
// the retry would post refused binds every second, and the stop, waiting
// for its thread, would not end.
TEST(StreamReporter, StoppedWhileBindingItStartsNoBindRetry) {
  zra_test::LogDir log;
  ZRA_AgentGlobal::data()->notify_jvm_is_ready();
  ZRA_AgentGlobal::VMGlobals.java_vm = &zra_test::g_fakeVm;
  zra_test::Gate bind;
  g_bindHeld = &bind;
  {
    ZRA_APMStreamReporter reporter;
    reporter.bindOnOwnThread(&heldFailingBind);
    ASSERT_EQ(reporter.activate(), 0);
    ASSERT_TRUE(bind.waitHeld(std::chrono::seconds(30)));
    reporter.beginStop();
    EXPECT_FALSE(reporter.finishStop(std::chrono::steady_clock::now())) << "its thread is still binding";
    bind.open();
    // Its thread detaches after the start that follows the failed bind.
    ASSERT_TRUE(zra_test::waitFor([] { return zra_test::g_detaches == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(reporter.finishStop(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(reporter.thr_count(), 0U);
  }
  g_bindHeld = nullptr;
  ZRA_AgentGlobal::VMGlobals.java_vm = nullptr;
  ZRA_AgentGlobal::data()->reset_jvm_is_ready();
}

// The async-profiler agent reads the work folder until the process ends, also
// while its exit handlers run.
TEST(APMBridge, WorkFolderOutlivesTheExitHandlers) {
  ZRA_APMBridge::workFolder = "/opt/host-agent/work/folder/of/this/process/";
  int status = zra_test::statusAfterExitHandlers(
      [] { return ZRA_APMBridge::workFolder == "/opt/host-agent/work/folder/of/this/process/"; });
  EXPECT_EQ(status, 0);
  ZRA_APMBridge::workFolder.clear();
}
