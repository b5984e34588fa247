// The session-control task in a real JVM with the host agent's stand-in
// classes and the companion scanner on the bootstrap path: a start request
// handed to the real stream gives a session-started answer whose discovery
// agrees with the JVM; an expired session ends the process with status 0
// three minutes later; a late attach hands every live thread to the agent
// and switches the thread and GC events on.
#include <ace/OS_NS_sys_time.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostFixtures.h"
#include "SessionFixtures.h"
#include "JvmHarness.h"
#include "TaskTestUtil.h"
#include "ZRA_Agent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_MavenDependenciesScanner.h"
#include "ZRA_NativeAgentBridge.h"
#include "ZRA_OS.h"
#include "ZRA_ProfileOperation.h"
#include "ZRA_Stream.h"
#include "qor-protocol.pb.h"

extern char** environ;

using com::trelvo::ostrel::profiler::qor::v1::PControlRequest;
using com::trelvo::ostrel::profiler::qor::v1::PControlResponse;
using zra_test::HostCall;
using zra_test::ProfilerServiceFixture;
using zra_test::openStream;

namespace {

std::string startRequest(const std::string& sessionId, const char* duration) {
  PControlRequest request;
  request.mutable_metadata()->set_session_id(sessionId);
  request.mutable_metadata()->set_process_id("4711");
  if (duration != nullptr) (*request.mutable_metadata()->mutable_additional_params())["sessionDurationSeconds"] = duration;
  request.mutable_payload()->mutable_start_profiling_session();
  return request.SerializeAsString();
}

std::string systemProperty(const char* name) {
  char* value = nullptr;
  if (zra_test::jvmti()->GetSystemProperty(name, &value) != JVMTI_ERROR_NONE) return "<none>";
  std::string out = value;
  zra_test::jvmti()->Deallocate(reinterpret_cast<unsigned char*>(value));
  return out;
}

}  // namespace

TEST(SessionJvm, StartedAnswerCarriesTheDiscoveryOfThisJvm) {
  if (systemProperty("zra.test.userPackages") == "<none>") GTEST_SKIP() << "needs the options of jvm.Session.Discovery";
  zra_test::LogDir log;
  JNIEnv* env = zra_test::env();
  ProfilerServiceFixture service(env);
  ZRA_APM_Stream* stream = openStream(service, log.path() + "/");
  ASSERT_NE(stream, nullptr);
  const std::string request = startRequest("s-jvm", nullptr);
  ASSERT_EQ(stream->gw_to_native(request.data(), request.size()), 1);

  std::vector<HostCall> delivered;
  ASSERT_TRUE(zra_test::waitFor([&] {
    delivered = service.deliveries();
    return !delivered.empty();
  }, std::chrono::seconds(20)));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].call, "sendControlResponse:ProfilingSessionStarted");
  PControlResponse response;
  ASSERT_TRUE(response.ParseFromString(delivered[0].bytes));
  const auto& started = response.payload().profiling_session_started();

  std::vector<std::string> names;
  std::map<std::string, std::map<std::string, std::string>> elements;
  for (const auto& e : started.data()) {
    names.push_back(e.name());
    elements[e.name()] = std::map<std::string, std::string>(e.values().begin(), e.values().end());
  }
  std::vector<std::string> expected = {"JavaSystemProperties", "EnvironmentVariables", "ProcessInformation",
                                       "HostInformation",      ".hidden",              "Dependencies",
                                       "UserPackages"};
  if (ZRA_OS::b_isContainer) expected.push_back("ContainerInformation");
  EXPECT_EQ(names, expected);

  auto& properties = elements["JavaSystemProperties"];
  for (const char* name : {"java.vm.name", "java.vm.version", "java.home", "zra.test.dependencies"}) {
    EXPECT_EQ(properties[name], systemProperty(name)) << name;
  }
  // The options in command-line order: the harness passes -Xcheck:jni first
  // and this entry's options last.
  std::vector<std::string> options;
  for (size_t i = 0; properties.count("java.opt." + std::to_string(i)) > 0; ++i) {
    options.push_back(properties["java.opt." + std::to_string(i)]);
  }
  size_t optionKeys = 0;
  for (auto& p : properties) optionKeys += p.first.rfind("java.opt.", 0) == 0 ? 1 : 0;
  EXPECT_EQ(optionKeys, options.size()) << "numbered from 0 without gaps";
  ASSERT_GE(options.size(), 3u);
  EXPECT_EQ(options.front(), "-Xcheck:jni");
  EXPECT_EQ(options[options.size() - 3], "-XX:+UseG1GC");
  EXPECT_EQ(options[options.size() - 2], "-Xmx64m");
  EXPECT_EQ(options.back(), "-Dzra.test.userPackages=com.b,com.a");

  auto& process = elements["ProcessInformation"];
  EXPECT_EQ(process["JVM_MAX_HEAP"], "67108864");
  EXPECT_EQ(process["JVM_NAME_VERSION"], "Open JDK 17");
  auto& hidden = elements[".hidden"];
  EXPECT_EQ(hidden["VERSION"], "17");
  EXPECT_EQ(hidden["VENDOR"], "openjdk");
  EXPECT_EQ(hidden["FLAG_UseG1GC"], "1");
  EXPECT_EQ(hidden["FLAG_UseSerialGC"], "0");
  EXPECT_EQ(hidden["FLAG_UseParallelGC"], "0");
  EXPECT_EQ(hidden["FLAG_MaxHeapSize"], "67108864");
  EXPECT_EQ(hidden.count("FLAG_UseConcMarkSweepGC"), 0u) << "JDK 17 has no such flag";
  EXPECT_EQ(hidden.count("FLAG_G1HeapRegionSize"), 1u);
  const std::string& freeCpu = hidden["averageFreeCPU"];
  EXPECT_EQ(freeCpu.size(), 8u) << freeCpu;
  EXPECT_EQ(elements["Dependencies"], (std::map<std::string, std::string>{{"1", "a.jar"}, {"2", "b.jar"}}));
  EXPECT_EQ(elements["UserPackages"], (std::map<std::string, std::string>{{"1", "com.a"}, {"2", "com.b"}}));
  std::string content = log.waitFor("] Sending ProfilingSessionStarted session : s-jvm\n");
  EXPECT_NE(content.find("] UseG1GC 1\n"), std::string::npos);
  EXPECT_FALSE(env->ExceptionCheck());
}

// Run by the slow entry below in a process of its own: starts a session of
// one second and waits for the end of the process.
TEST(SessionJvm, DISABLED_ExpiredSessionEndsTheProcess) {
  const char* dir = std::getenv("ZRA_TEST_EXIT_LOG_DIR");
  ASSERT_NE(dir, nullptr);
  setenv("ZRA_LOG_FILE_PATH", dir, 1);
  ZRA_Logger::setLogPath("x");
  JNIEnv* env = zra_test::env();
  ProfilerServiceFixture service(env);
  ZRA_APM_Stream* stream = openStream(service, std::string(dir) + "/");
  ASSERT_NE(stream, nullptr);
  const std::string request = startRequest("s-exit", "1");
  ASSERT_EQ(stream->gw_to_native(request.data(), request.size()), 1);
  // When the session began, on the clock the parent reads too: a JVM's start
  // on a loaded machine takes no part of the session's time.
  std::ofstream(std::string(dir) + "/posted")
      << std::chrono::steady_clock::now().time_since_epoch().count() << std::endl;
  // The agent threads run on while the process ends.
  std::this_thread::sleep_for(std::chrono::seconds(240));
  FAIL() << "the process did not end";
}

TEST(SessionJvmSlow, DISABLED_ExpiredSessionEndsTheJvmWithStatusZeroAfter180Seconds) {
  zra_test::TempDir dir;
  std::string filter = "--gtest_filter=SessionJvm.DISABLED_ExpiredSessionEndsTheProcess";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string self = "/proc/self/exe";
  char* argv[] = {&self[0], &filter[0], &disabled[0], nullptr};
  setenv("ZRA_TEST_EXIT_LOG_DIR", dir.path().c_str(), 1);
  auto begin = std::chrono::steady_clock::now();
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  auto end = std::chrono::steady_clock::now();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  long long postedTicks = 0;
  std::ifstream(dir.path() + "/posted") >> postedTicks;
  ASSERT_GT(postedTicks, 0) << "the session was not posted";
  std::chrono::steady_clock::time_point posted{std::chrono::steady_clock::duration(postedTicks)};
  ASSERT_GE(posted, begin);
  // One second of session, then 180 s.
  EXPECT_GE(std::chrono::duration<double>(end - posted).count(), 181.0);
  EXPECT_LE(std::chrono::duration<double>(end - posted).count(), 200.0);
  // The stop was answered and logged before the end, and the log was written out.
  std::string content = zra_test::readFile(dir.path() + "/" + [&] {
    for (auto& name : zra_test::listDir(dir.path())) {
      if (name.rfind("ZRA_" + std::to_string(child) + "_", 0) == 0 && name.find("_0.log") != std::string::npos) return name;
    }
    return std::string("none");
  }());
  EXPECT_NE(content.find("] Going to invoke session expiration flow\n"), std::string::npos) << content;
  EXPECT_NE(content.find("] Got StopProfilingSession for session : s-exit\n"), std::string::npos) << content;
  EXPECT_NE(content.find("] agent stopped\n"), std::string::npos) << content;
}

namespace {

// Counts the threads a late attach hands over and looks for the calling one.
class ThreadsAgent : public ZRA_Agent {
 public:
  ThreadsAgent() : ZRA_Agent(0) {}
  void onAddJVMThread_CB(JNIEnv* jni, jthread thread) override {
    ++threads;
    if (jni != zra_test::env()) wrongEnv = true;
    if (jni != nullptr && thread != nullptr && jni->IsSameObject(thread, current)) sawCurrent = true;
  }
  jthread current = nullptr;
  int threads = 0;
  bool sawCurrent = false;
  bool wrongEnv = false;
};

struct ThreadsAgentBuilder : ZRA_AgentBuilder {
  ZRA_Agent* build() override { return new ThreadsAgent(); }
};

}  // namespace

TEST(SessionJvm, LateAttachHandsEveryLiveThreadToTheAgentAndSwitchesTheEventsOn) {
  zra_test::LogDir log;
  ZRA_AgentFactory::instance()->setBuilder<ThreadsAgentBuilder>();
  ThreadsAgent* agent = dynamic_cast<ThreadsAgent*>(ZRA_Agent::instance());
  ASSERT_NE(agent, nullptr);
  // More live threads than the local references a thread may hold
  // unannounced (-Xcheck:jni warns past them): native threads attached to the
  // JVM for the test.
  const int extra = 40;
  std::mutex lock;
  std::condition_variable changed;
  int attached = 0;
  bool release = false;
  std::vector<std::thread> natives;
  for (int i = 0; i < extra; ++i) {
    natives.emplace_back([&] {
      static char name[] = "zra-attached";
      JavaVMAttachArgs args = {JNI_VERSION_1_6, name, nullptr};
      JNIEnv* env = nullptr;
      bool ok = zra_test::jvm()->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) == JNI_OK;
      std::unique_lock<std::mutex> guard(lock);
      ++attached;
      changed.notify_all();
      changed.wait(guard, [&] { return release; });
      guard.unlock();
      if (ok) zra_test::jvm()->DetachCurrentThread();
    });
  }
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return attached == extra; });
  }
  ASSERT_EQ(zra_test::jvmti()->GetCurrentThread(&agent->current), JVMTI_ERROR_NONE);
  BrevNativeAgentBridgeWrapper::m_enabled.store(false);

  {
    ZRA_ProfileOperation task;
    // Again and again: references left behind would add up past the capacity.
    for (int i = 0; i < 3; ++i) {
      agent->threads = 0;
      agent->sawCurrent = false;
      EXPECT_TRUE(task.doHandle(ZRA_Message::build(ZRA_ProfileOperation::_DoAttachOperations)));
      EXPECT_GT(agent->threads, extra);
      EXPECT_TRUE(agent->sawCurrent);
    }
  }
  EXPECT_FALSE(agent->wrongEnv);
  EXPECT_TRUE(BrevNativeAgentBridgeWrapper::m_enabled.load());
  ZRA_LOG_INFO("late attach done");
  std::string content = log.waitFor("] late attach done\n");
  EXPECT_NE(content.find("] Thread start/stop monitor enabled\n"), std::string::npos) << content;
  // GC events need a capability that only the OnLoad phase grants: this JVM
  // refuses them, and the switch says so.
  jvmtiCapabilities caps = {};
  ASSERT_EQ(zra_test::jvmti()->GetCapabilities(&caps), JVMTI_ERROR_NONE);
  EXPECT_NE(content.find(caps.can_generate_garbage_collection_events ? "] GC activity monitor enabled\n"
                                                                     : "] Failed to enable gc monitor "),
            std::string::npos)
      << content;
  EXPECT_EQ(content.find("Failed to init JVM structs callbacks"), std::string::npos) << content;
  EXPECT_EQ(content.find("Failed to read all threads"), std::string::npos) << content;

  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();
  for (std::thread& t : natives) t.join();
  ZRA_AgentGlobal::threadMonitor(false);
  ZRA_AgentGlobal::gcMonitor(false);
  zra_test::env()->DeleteLocalRef(agent->current);
  EXPECT_FALSE(zra_test::env()->ExceptionCheck());
}
