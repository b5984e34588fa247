// Binding the host agent's profiler service in a real JVM, and the reporter
// delivering to it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "HostFixtures.h"
#include "JvmHarness.h"
#include "TaskTestUtil.h"
#include "TestUtil.h"
#include "ZRA_APMBridge.h"
#include "ZRA_LoggerSink.h"

using zra_test::exceptionCleared;
using zra_test::HostCall;
using zra_test::LocalRef;
using zra_test::ProfilerServiceFixture;

// Every failing variant must leave nothing bound and no exception pending, report what is missing,
// and still allow a later successful bind.
TEST(APMBridge, FailedBindingsLeaveNothingBoundAndALaterOneBinds) {
  JNIEnv* env = zra_test::env();
  zra_test::LogDir log;
  ProfilerServiceFixture service(env);
  // A path under the test's log folder, so the value that init reads back can be compared below.
  std::string work = log.path() + "/work/";
  service.setWorkPath(work);

  // `missing`: what the failure tells its caller, for the lines that name it.
  struct Case {
    const char* cls;
    const char* line;
    const char* missing;
  } cases[] = {
      {"zra/fixtures/ServiceVariants$NoWorkPath", "] Failed to get find ProfilerService::getWorkPath method",
       "method com/quillmet/apm/bootstrap/profiler/ProfilerService.getWorkPath()Ljava/lang/String; not found"},
      {"zra/fixtures/ServiceVariants$NullWorkPath", "] Failed to get the work path from ProfilerService::getWorkPath",
       "no work path from ProfilerService.getWorkPath"},
      {"zra/fixtures/ServiceVariants$ThrowingWorkPath",
       "] Failed to get the work path from ProfilerService::getWorkPath",
       "no work path from ProfilerService.getWorkPath"},
      {"zra/fixtures/ServiceVariants$NullInstance",
       "] Failed to get instance of com.quillmet.apm.bootstrap.profiler.ProfilerService",
       "no instance from ProfilerService.getInstance"},
      {"zra/fixtures/ServiceVariants$NoSendProfileData", "] Failed to get find ProfilerService::sendProfileData method",
       "method com/quillmet/apm/bootstrap/profiler/ProfilerService.sendProfileData(Ljava/lang/String;[B)V not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    LocalRef cls(env, zra_test::findClass(env, c.cls));
    std::string missing;
    // Passing false and a string pointer asks init to fill in what is missing for its caller; the
    // expected text names the Java method or value involved.
    EXPECT_FALSE(ZRA_APMBridge::init(cls.as<jclass>(), false, &missing));
    EXPECT_EQ(missing, c.missing);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_FALSE(ZRA_APMBridge::bridgeWrapper.ready());
    // A failed bind does not keep the instance, unlike the aggregator cases where _this survived.
    EXPECT_EQ(ZRA_APMBridge::bridgeWrapper._this, nullptr);
    EXPECT_NE(log.waitFor(c.line).find(c.line), std::string::npos);
  }
  std::string missing;
  // A null class fails with the service class named as missing.
  EXPECT_FALSE(ZRA_APMBridge::init(nullptr, false, &missing));
  EXPECT_EQ(missing, "class com/quillmet/apm/bootstrap/profiler/ProfilerService not found");

  ASSERT_TRUE(ZRA_APMBridge::init(service.cls()));
  EXPECT_TRUE(ZRA_APMBridge::bridgeWrapper.ready());
  // After binding, workFolder holds exactly the work path returned by the host.
  EXPECT_EQ(ZRA_APMBridge::workFolder, work);
  EXPECT_NE(log.waitFor("] APMBridge is ready").find("] APMBridge is ready"), std::string::npos);
  jmethodID getInstance =
      env->GetStaticMethodID(service.cls(), "getInstance", "()Lcom/quillmet/apm/bootstrap/profiler/ProfilerService;");
  LocalRef instance(env, env->CallStaticObjectMethod(service.cls(), getInstance));
  ASSERT_FALSE(exceptionCleared(env));
  // The bound instance is the one that getInstance returns.
  EXPECT_TRUE(env->IsSameObject(instance.get(), ZRA_APMBridge::bridgeWrapper._this));

  // Bound: a second init makes no call into Java.
  int calls = service.count();
  // A second init on a bound bridge returns true without counting any call on the service fixture.
  EXPECT_TRUE(ZRA_APMBridge::init(service.cls()));
  EXPECT_EQ(service.count(), calls);
}

// The load-time reporter retries its binding every second: a retry logs no
// failure and leaves the log folder where it is.
TEST(APMBridge, QuietRetriesLogNoFailureAndKeepTheLogFolder) {
  JNIEnv* env = zra_test::env();
  zra_test::LogDir log;
  // Not forced any more: a reset would now move the log folder.
  unsetenv("ZRA_LOG_FILE_PATH");
  // The file logger's sink is cast so that its current folder can be compared across retries.
  auto& sink = static_cast<ZRA_LoggerFile_Sink&>(*ZRA_Logger::ref(ZRA_Logger::LG_FILE).sink());
  const std::string folder = sink.loggerPath();
  const char* variants[] = {"zra/fixtures/ServiceVariants$NoWorkPath", "zra/fixtures/ServiceVariants$NullWorkPath",
                            "zra/fixtures/ServiceVariants$NullInstance",
                            "zra/fixtures/ServiceVariants$NoSendProfileData"};
  for (const char* variant : variants) {
    SCOPED_TRACE(variant);
    LocalRef cls(env, zra_test::findClass(env, variant));
    // true marks a quiet retry; the failure must not move the log folder.
    EXPECT_FALSE(ZRA_APMBridge::init(cls.as<jclass>(), true));
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_FALSE(ZRA_APMBridge::bridgeWrapper.ready());
    EXPECT_EQ(sink.loggerPath(), folder);
  }
  // A marker line, so that waitFor returns only once everything logged before it is in the file.
  ZRA_LOG_INFO("quiet retries done");
  std::string content = log.waitFor("] quiet retries done");
  EXPECT_TRUE(zra_test::errorLines(content).empty()) << content;
  // No error lines and no mention of APMBridge::init may appear from the quiet retries.
  EXPECT_EQ(content.find("APMBridge::init"), std::string::npos) << content;
}

TEST(APMBridge, LogFolderIsTheWorkPathFollowedByLogsProfiler) {
  unsetenv("ZRA_LOG_FILE_PATH");
  JNIEnv* env = zra_test::env();
  zra_test::TempDir dir;
  ProfilerServiceFixture service(env);
  service.setWorkPath(dir.path() + "/app");  // no trailing separator
  ASSERT_TRUE(ZRA_APMBridge::init(service.cls()));
  // The folder is the work path with "logs/profiler" appended and no separator added; for example,
  // "<dir>/app" gives "<dir>/applogs/profiler".
  std::string content = zra_test::waitForLog(dir.path() + "/applogs/profiler", "] APMBridge is ready");
  EXPECT_NE(content.find("] APMBridge is ready"), std::string::npos);
}

TEST(APMBridge, CallsReachTheHostAndLeaveNoExceptionOrReferenceBehind) {
  JNIEnv* env = zra_test::env();
  zra_test::LogDir log;
  ProfilerServiceFixture service(env);
  service.setWorkPath(log.path() + "/");
  ASSERT_TRUE(ZRA_APMBridge::init(service.cls()));
  // From here on, the host throws for calls of type "refused", which sendControlAck uses below.
  service.throwFor("refused");

  // Contains a NUL byte, so the delivered bytes are checked with their length rather than as a C
  // string.
  char bytes[] = {'\x1f', '\x8b', '\0', 'z'};
  // More calls than a thread's sixteen local references: each deletes its own.
  for (int i = 0; i < 40; ++i) {
    ZRA_APMBridge::sendProfileData(env, "JFR", bytes, 4);
    ZRA_APMBridge::sendControlAck(env, "refused", bytes, 2);  // the host throws
    ZRA_APMBridge::setSessionInfo(env, "");
    // Even when the host throws, no exception is left pending after each round.
    ASSERT_FALSE(env->ExceptionCheck());
  }
  std::vector<HostCall> delivered = service.deliveries();
  // 40 rounds of three calls each give 120 deliveries, including the ones whose host call threw.
  ASSERT_EQ(delivered.size(), 120u);
  // Deliveries arrive in call order: data, control response, then session info, repeating up to
  // the last one at index 119.
  EXPECT_EQ(delivered[0].call, "sendProfileData:JFR");
  EXPECT_EQ(delivered[0].bytes, std::string(bytes, 4));
  EXPECT_EQ(delivered[1].call, "sendControlResponse:refused");
  EXPECT_EQ(delivered[1].bytes, std::string(bytes, 2));
  EXPECT_EQ(delivered[2].call, "setSessionInfo:");
  EXPECT_EQ(delivered[119].call, "setSessionInfo:");
}
