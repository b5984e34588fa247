// The stream reporter without a JVM: while the profiler-service bridge is not
// bound, each message goes back to the end of the queue one second later.
// The hooks run on the test thread; the task's own thread is never started.
#include "ZRA_APMBridge.h"

#include <ace/OS_NS_sys_time.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "TestUtil.h"
#include "ZRA_Task.h"

namespace {

ZRA_Message::Type ready(const std::string& sessionId) {
  ZRA_Message::Type message = ZRA_Message::build(ZRA_Message::READY);
  message->setPayload(std::string(sessionId));
  return message;
}

ZRA_Message::Type data(size_t size, const std::string& type) {
  ACE_Message_Block block(size);
  block.wr_ptr(size);
  ZRA_Message::Type message = ZRA_Message::build(ZRA_Message::DATA, block);
  message->setPayload(std::string(type));
  return message;
}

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

TEST(StreamReporter, UnboundMessageMeetingAFullQueueIsDropped) {
  ZRA_APMStreamReporter reporter;
  ASSERT_TRUE(reporter.handle(data(16384, "JFR")));
  EXPECT_FALSE(reporter.handle(data(0, "JFR")));  // the queue refuses at 16 KiB

  EXPECT_TRUE(reporter.doHandle(data(10, "TelemetryGenericDataBulk")));
  EXPECT_EQ(reporter.qsize(), 1u);
  ZRA_Message::Type waiting = take(reporter);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->length(), 16384u);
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
