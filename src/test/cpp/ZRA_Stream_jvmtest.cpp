// The outbound stream in a real JVM with the host agent's stand-in classes:
// opening binds them, the reporter delivers what the stream accepted once the
// JVM-ready gate opens, and control requests given to the host's bridge
// reach the session-control task.
#include <ace/OS_NS_sys_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostFixtures.h"
#include "JvmHarness.h"
#include "TaskTestUtil.h"
#include "ZRA_APMBridge.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_NativeAgentBridge.h"
#include "ZRA_ProfileOperation.h"
#include "ZRA_Stream.h"

using zra_test::exceptionCleared;
using zra_test::HostCall;
using zra_test::LocalRef;
using zra_test::ProfilerServiceFixture;

namespace {

const size_t REPORTER_HIGH_WATER_MARK = 16384;

void openGate() { ZRA_AgentGlobal::data()->notify_jvm_is_ready(); }

// The stream of these tests, opened with the host's work path in a fresh
// folder that also receives the file log.
class OpenStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // As at start-up: the access layer exists before any task thread asks for it.
    ZRA_AgentGlobal::data();
    service.setWorkPath(log.path() + "/");
    ZRA_StreamFactory::instance()->setBuilder<ZRA_APMStreamBuilder>();
    stream = dynamic_cast<ZRA_APM_Stream*>(ZRA_Stream::instance());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->open(), zra::utils::Constants::SUCCESS);
    reporter = ZRA_GlobalTasks::instance()->get<ZRA_APMStreamReporter>();
    control = ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>();
    ASSERT_NE(reporter, nullptr);
    ASSERT_NE(control, nullptr);
  }

  // The stream lives on, as in the agent; its threads end with the test.
  void TearDown() override {
    if (reporter != nullptr) reporter->stop();
    if (control != nullptr) control->stop();
  }

  JNIEnv* env = zra_test::env();
  zra_test::LogDir log;
  ProfilerServiceFixture service{env};
  // The process-wide stream, which the native sessionControl reaches.
  ZRA_APM_Stream* stream = nullptr;
  ZRA_APMStreamReporter* reporter = nullptr;
  ZRA_ProfileOperation* control = nullptr;
};

ZRA_Message::Type takeFrom(ZRA_ProfileOperation* task) {
  ACE_Message_Block* block = nullptr;
  ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(5);
  if (task->msg_queue()->dequeue_head(block, &deadline) == -1) return ZRA_Message::Type();
  return ZRA_Message::Type(static_cast<ZRA_Message*>(block));
}

jbyteArray byteArray(JNIEnv* env, const std::string& bytes) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
  EXPECT_FALSE(exceptionCleared(env));
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
  EXPECT_FALSE(exceptionCleared(env));
  return array;
}

ZRA_Message::Type readyMessage(const std::string& sessionId) {
  ZRA_Message::Type message = ZRA_Message::build(ZRA_Message::READY);
  message->setPayload(std::string(sessionId));
  return message;
}

}  // namespace

// A host agent whose call does not return must not hold the unload up: the
// close waits so long for the reporter's thread, then leaves it running.
TEST_F(OpenStream, CloseDoesNotWaitForAHostCallThatDoesNotReturn) {
  openGate();
  service.stallFor("JFR");
  EXPECT_EQ(stream->send("x", "s#1#JFR", ZRA_Message::DATA, -1), 1);
  ASSERT_TRUE(service.await(3, 30000));  // the binding's two calls, then the held one
  zra_test::mustReturnWithin(std::chrono::seconds(30), "close", [&] {
    EXPECT_EQ(stream->close(), zra::utils::Constants::SUCCESS);
  });
  const char* left = "] Stream threads did not end within 2000 ms, left running\n";
  EXPECT_NE(log.waitFor(left).find(left), std::string::npos);
  EXPECT_EQ(reporter->thr_count(), 1U);
  EXPECT_EQ(control->thr_count(), 0U) << "the control task's thread ended";

  service.stallFor(nullptr);
  EXPECT_TRUE(reporter->stop());
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST_F(OpenStream, BindsTheHostClassesAndLogsUnderTheWorkPath) {
  EXPECT_TRUE(ZRA_APMBridge::bridgeWrapper.ready());
  EXPECT_TRUE(ApmNativeBridgeWrapper::enabled);
  EXPECT_EQ(ZRA_APMBridge::workFolder, log.path() + "/");
  std::string content = log.waitFor("] APMNativeBridge is ready");
  EXPECT_NE(content.find("] APMBridge is ready"), std::string::npos);
  EXPECT_NE(content.find("] APMNativeBridge is ready"), std::string::npos);
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST_F(OpenStream, ReporterRefusesDataAtItsMarkAndDeliversWhatItTookInOrderOnceTheJvmIsReady) {
  const std::string big(10000, 'B');
  const std::string rest(REPORTER_HIGH_WATER_MARK - big.size(), 'r');
  EXPECT_EQ(stream->send(big, "s#1#JFR", ZRA_Message::DATA, -1), 1);
  EXPECT_EQ(stream->send("", "s#1#ProfilingSessionStopped", ZRA_Message::CONTROL, -1), 1);
  EXPECT_EQ(stream->send(rest, "s#1#TelemetryGenericDataBulk", ZRA_Message::DATA, -1), 1);
  // 16,384 bytes of data wait: more data is refused at once, answers and
  // session ids are not.
  EXPECT_EQ(stream->send("x", "s#1#JFR", ZRA_Message::DATA, -1), 0);
  EXPECT_EQ(stream->send("c", "s#1#CompiledClassFile", ZRA_Message::CONTROL, -1), 1);
  EXPECT_TRUE(reporter->handle(readyMessage("s-1")));
  EXPECT_EQ(service.deliveries().size(), 0u);  // the gate holds the reporter

  openGate();
  ASSERT_TRUE(service.await(2 + 5));
  std::vector<HostCall> delivered = service.deliveries();
  ASSERT_EQ(delivered.size(), 5u);
  EXPECT_EQ(delivered[0].call, "sendProfileData:JFR");
  EXPECT_EQ(delivered[0].bytes, big);
  EXPECT_EQ(delivered[1].call, "sendControlResponse:ProfilingSessionStopped");
  EXPECT_EQ(delivered[1].bytes, "");
  EXPECT_EQ(delivered[2].call, "sendProfileData:TelemetryGenericDataBulk");
  EXPECT_EQ(delivered[2].bytes, rest);
  EXPECT_EQ(delivered[3].call, "sendControlResponse:CompiledClassFile");
  EXPECT_EQ(delivered[3].bytes, "c");
  EXPECT_EQ(delivered[4].call, "setSessionInfo:s-1");
  for (const HostCall& c : delivered) EXPECT_TRUE(c.daemon) << c.call;

  // Drained: accepted again.
  EXPECT_TRUE(zra_test::waitFor([&] { return stream->send("y", "s#1#JFR", ZRA_Message::DATA, -1) == 1; }));
  EXPECT_TRUE(service.await(2 + 6));
}

TEST_F(OpenStream, EveryAnswerSentRightBehindAMegabyteDataReportArrivesInOrder) {
  service.keepBytesUpTo(64);
  const std::string report(1 << 20, 'D');
  const int pairs = 200;
  auto sendPairs = [&](int from) {
    for (int i = from; i < from + pairs; ++i) {
      stream->send(report, "s#1#JFR", ZRA_Message::DATA, -1);  // data may be refused
      ASSERT_EQ(stream->send("stop " + std::to_string(i), "s#1#ProfilingSessionStopped", ZRA_Message::CONTROL, 3), 1)
          << i;
    }
  };
  // First with the reporter held at the gate, so that a report waits for
  // each answer; then with the host taking what comes as it comes.
  ASSERT_NO_FATAL_FAILURE(sendPairs(0));
  openGate();
  ASSERT_NO_FATAL_FAILURE(sendPairs(pairs));

  std::vector<std::string> answers;
  size_t dataDelivered = 0;
  ASSERT_TRUE(zra_test::waitFor(
      [&] {
        answers.clear();
        dataDelivered = 0;
        for (const HostCall& c : service.deliveries()) {
          if (c.call == "sendControlResponse:ProfilingSessionStopped") answers.push_back(c.bytes);
          if (c.call == "sendProfileData:JFR") ++dataDelivered;
        }
        return answers.size() >= 2 * pairs;
      },
      std::chrono::seconds(60)))
      << answers.size();
  ASSERT_EQ(answers.size(), 2u * pairs);
  for (int i = 0; i < 2 * pairs; ++i) ASSERT_EQ(answers[i], "stop " + std::to_string(i));
  EXPECT_GE(dataDelivered, 1u);
  EXPECT_EQ(service.deliveries()[0].call, "sendProfileData:JFR");
  const char* lost = "] Data report JFR of 1048576 bytes lost: the stream reporter queue is full\n";
  EXPECT_NE(log.waitFor(lost).find(lost), std::string::npos);
}

TEST_F(OpenStream, ThousandsOfDeliveriesWithThrowingHostCallsAllArriveInOrder) {
  openGate();
  service.throwFor("Refused");
  const int total = 3000;
  std::vector<std::string> expected;
  for (int i = 0; i < total; ++i) {
    std::string n = std::to_string(i);
    bool accepted = false;
    std::string call;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepted && std::chrono::steady_clock::now() < end) {
      switch (i % 4) {
        case 0:
          accepted = stream->send("data " + n, "s#1#JFR", ZRA_Message::DATA, -1) == 1;
          call = "sendProfileData:JFR|data " + n;
          break;
        case 1:
          accepted = stream->send("answer " + n, "s#1#ProfilingSessionStarted", ZRA_Message::CONTROL, -1) == 1;
          call = "sendControlResponse:ProfilingSessionStarted|answer " + n;
          break;
        case 2:
          accepted = reporter->handle(readyMessage("session-" + n));
          call = "setSessionInfo:session-" + n + "|";
          break;
        default:  // the host throws on these
          accepted = stream->send("refused " + n, "s#1#Refused", ZRA_Message::DATA, -1) == 1;
          call = "sendProfileData:Refused|refused " + n;
          break;
      }
      if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(accepted) << i;
    expected.push_back(call);
  }
  ASSERT_TRUE(service.await(2 + total, 30000));
  std::vector<HostCall> delivered = service.deliveries();
  ASSERT_EQ(delivered.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(delivered[i].call + "|" + delivered[i].bytes, expected[i]) << i;
  }
}

TEST_F(OpenStream, ControlRequestsGivenToTheHostBridgeReachTheControlTaskAsCode48) {
  // A stop_profiling_session request for session "s-1", written by hand.
  const std::string request(
      "\x0a\x05\x0a\x03s-1\x12\x0e\x12\x0c\x0a\x0a"
      "Expiration",
      23);
  LocalRef calls(env, zra_test::findClass(env, "zra/fixtures/ApiCalls"));
  jmethodID onThread = env->GetStaticMethodID(calls.as<jclass>(), "sessionControlOnThread", "([B)V");
  ASSERT_FALSE(exceptionCleared(env));
  LocalRef bridge(env, zra_test::findClass(env, zra_test::NATIVE_AGENT_BRIDGE));
  jmethodID direct = env->GetStaticMethodID(bridge.as<jclass>(), "sessionControl", "([B)V");
  ASSERT_FALSE(exceptionCleared(env));

  {
    LocalRef bytes(env, byteArray(env, request));
    env->CallStaticVoidMethod(calls.as<jclass>(), onThread, bytes.get());  // from a Java thread
    ASSERT_FALSE(exceptionCleared(env));
  }
  {
    LocalRef empty(env, byteArray(env, ""));
    env->CallStaticVoidMethod(bridge.as<jclass>(), direct, empty.get());
    ASSERT_FALSE(exceptionCleared(env));
  }
  env->CallStaticVoidMethod(bridge.as<jclass>(), direct, nullptr);  // nothing to queue
  ASSERT_FALSE(exceptionCleared(env));

  // The gate is closed: the requests wait in the control task's queue.
  ZRA_Message::Type first = takeFrom(control);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getMessageCode(), 48);
  EXPECT_EQ(std::string(first->rd_ptr(), first->length()), request);
  ZRA_Message::Type second = takeFrom(control);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->getMessageCode(), 48);
  EXPECT_EQ(second->length(), 0u);
  EXPECT_EQ(control->qsize(), 0u);
}

TEST_F(OpenStream, TasksRunOnNamedAttachedThreadsOnceTheJvmIsReady) {
  openGate();
  log.waitFor("ProfileOperation thread has started to handle messages");
  ASSERT_TRUE(zra_test::waitFor([&] { return reporter->osthreadId() != 0 && control->osthreadId() != 0; }));
  EXPECT_EQ(zra_test::threadNameOf(control->osthreadId()), "ZRA_ProfileOper");
  EXPECT_EQ(zra_test::threadNameOf(reporter->osthreadId()), "ZRA_APMStreamRe");
  EXPECT_EQ(control->msg_queue()->high_water_mark(), 0x80000u);
  EXPECT_EQ(control->msg_queue()->low_water_mark(), 0x10000u);
  EXPECT_EQ(reporter->msg_queue()->high_water_mark(), REPORTER_HIGH_WATER_MARK);

  // A code 48 now reaches the control request handler on the task's thread.
  ASSERT_EQ(stream->gw_to_native("\x0a\x00", 2), 1);
  std::string content = log.waitFor("onControlRequestMessage(ZRA_Message::Type):[");
  EXPECT_NE(content.find("onControlRequestMessage(ZRA_Message::Type):["), std::string::npos);
  // The reporter's thread logs this itself, unordered with the control task's lines.
  content = log.waitFor("Thread [ZRA_APMStreamReporter] PTHREAD_ID ");
  EXPECT_NE(content.find("Thread [ZRA_APMStreamReporter] PTHREAD_ID "), std::string::npos);
}

// Sets the reporter's stop seams.
struct ZRA_APMStreamReporterTestAccess {
  static void setStopSeams(ZRA_APMStreamReporter& reporter, std::function<void()> afterWake,
                           std::function<void()> afterPostBack) {
    reporter.m_afterStopWake = std::move(afterWake);
    reporter.m_afterStopPostBack = std::move(afterPostBack);
  }
};

// The unload does not wait out the second an unbound reporter waits before
// it posts a message back: a stop cuts the wait short. The stop closes the
// queue before it wakes the wait, so the message given back is refused and
// said lost, never left in a closed queue. The seams hold the stop right
// after its wake until the woken thread has posted back, and hold that
// thread until the queue is closed: a wake before the close then always
// leaves the message in the closed queue.
TEST(StreamReporterJvm, StopCutsTheUnboundWaitShort) {
  zra_test::LogDir log;
  openGate();
  // Before the reporter: its destructor's stop runs the seams again.
  std::atomic<bool> postedBack(false);
  std::atomic<bool> heldUntilClosed(false);
  auto reporter = std::make_shared<ZRA_APMStreamReporter>();
  ZRA_APMStreamReporter* raw = reporter.get();
  ZRA_APMStreamReporterTestAccess::setStopSeams(
      *reporter, [&] { EXPECT_TRUE(zra_test::waitFor([&] { return postedBack.load(); })); },
      [&, raw] {
        postedBack = true;
        heldUntilClosed = zra_test::waitFor([raw] {
          ACE_Guard<ACE_Thread_Mutex> guard(raw->msg_queue()->lock());
          return raw->msg_queue()->deactivated() != 0;
        });
      });
  ASSERT_EQ(reporter->activate(), 0);
  ASSERT_TRUE(reporter->handle(readyMessage("s")));
  ASSERT_TRUE(zra_test::waitFor([&] { return reporter->qsize() == 0; }));  // taken, found unbound: it waits
  auto taken = std::chrono::steady_clock::now();
  EXPECT_TRUE(reporter->stop());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - taken);
  EXPECT_LT(took.count(), 700) << "the second's wait ran out";
  EXPECT_TRUE(heldUntilClosed.load());
  // Posted back to a stopped reporter, the message is lost, and said so.
  const char* lost = "] Session id s of 0 bytes lost: the stream reporter is stopped\n";
  EXPECT_NE(log.waitFor(lost).find(lost), std::string::npos);
  EXPECT_EQ(reporter->qsize(), 0u) << "left in the closed queue";
}

// At load time a timer of the reporter's retries the binding; the reporter's
// stop ends it too, so that no thread of the stream outlives the unload.
TEST(StreamReporterJvm, StopEndsTheBindRetries) {
  zra_test::LogDir log;
  openGate();
  auto reporter = std::make_shared<ZRA_APMStreamReporter>();
  reporter->bindOnOwnThread([](bool, std::string*) { return zra::utils::Constants::ERROR; });
  ASSERT_EQ(reporter->activate(), 0);
  ASSERT_TRUE(zra_test::waitFor([] { return zra_test::threadNamed("ZRA_BindRetry"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(reporter->stop());
  EXPECT_TRUE(zra_test::waitFor([] { return !zra_test::threadNamed("ZRA_BindRetry"); }));
}

TEST(StreamReporterJvm, UnboundBridgeDelaysDeliveryByOneSecondBehindLaterMessages) {
  JNIEnv* env = zra_test::env();
  zra_test::LogDir log;
  ProfilerServiceFixture service(env);
  service.setWorkPath(log.path() + "/");
  openGate();  // also builds the access layer before the task's thread asks for it
  auto reporter = std::make_shared<ZRA_APMStreamReporter>();
  ASSERT_EQ(reporter->activate(), 0);

  auto posted = std::chrono::steady_clock::now();
  ASSERT_TRUE(reporter->handle(readyMessage("first")));
  ASSERT_TRUE(zra_test::waitFor([&] { return reporter->qsize() == 0; }));  // taken, found unbound
  ASSERT_TRUE(reporter->handle(readyMessage("second")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(ZRA_APMBridge::init(service.cls()));

  ASSERT_TRUE(service.await(2 + 2));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - posted).count();
  std::vector<HostCall> delivered = service.deliveries();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].call, "setSessionInfo:second");
  EXPECT_EQ(delivered[1].call, "setSessionInfo:first");
  EXPECT_GE(waited, 0.95);
  EXPECT_LT(waited, 5.0);
  reporter.reset();
}
