// The async-profiler agent in a real JVM, driving the async-profiler
// stand-in: loading it, the command line it receives, the recording cycle
// with its code-113 posts, stops, refusals and failures. The stand-in goes to
// "<agent folder>/async-profiler/lib", the agent folder being the test
// binary's own; every test process of this binary shares that folder, so a
// lock file serialises the tests that use it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncProfilerFolder.h"
#include "JvmHarness.h"
#include "TaskTestUtil.h"
#include "TestUtil.h"
#include "ZRA_APMBridge.h"
#include "ZRA_ASPAgent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_InstrumentationsApis.h"
#include "ZRA_Logger.h"
#include "ZRA_MavenDependenciesScanner.h"
#include "ZRA_ProfileOperation.h"
#include "ZRA_Utils.h"
#include "ZRA_VMStructs.h"

using std::chrono::milliseconds;
using zra::utils::Constants;
using zra_test::AsyncProfilerFolder;
using zra_test::TempDir;
typedef ZRA_ASPAgent::ZRA_ASP_Adapter Adapter;
typedef ZRA_ProfileOperation::JFRPayload JFRPayload;

namespace {

const char STANDIN[] = ZRA_ASPROF_STANDIN;
const char NOSTOP_STANDIN[] = ZRA_ASPROF_NOSTOP_STANDIN;
const char NOINTERVAL_STANDIN[] = ZRA_ASPROF_NOINTERVAL_STANDIN;
const std::string BASE = "start,jfr=7,jstackdepth=100,threads=true,safemode=0x40";

enum : ACE_UINT64 {
  LAT = 1 << ZRA_ProfilingModes::LATENCY,
  CPU = 1 << ZRA_ProfilingModes::CPU,
  MEM = 1 << ZRA_ProfilingModes::MEMORY,
  LIVE = 1 << ZRA_ProfilingModes::LIVEOBJECT,
};

// Logs to a fresh folder; log() waits for everything logged before it.
class LogFolder {
 public:
  LogFolder() {
    setenv("ZRA_LOG_FILE_PATH", m_dir.path().c_str(), 1);
    ZRA_Logger::setLogPath("x");
  }
  std::string log() {
    ZRA_LOG_INFO("end of test");
    return zra_test::waitForLog(m_dir.path(), "] end of test");
  }
  std::string waitFor(const std::string& text) { return zra_test::waitForLog(m_dir.path(), text); }

 private:
  TempDir m_dir;
};

// Stands in the registry for the session-control task: keeps what is posted
// to it (recordings, and the sessions whose start failed), or refuses it.
// Never started.
class ControlProbe : public ZRA_ProfileOperation {
 public:
  bool handle(ZRA_Message::Type message) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_accept) return false;
    m_codes.push_back(message->getMessageCode());
    if (message->getMessageCode() == ZRA_ProfileOperation::_ProfilerStartFailed) {
      m_failed.push_back(message->getPayload<std::string>());
    } else {
      m_jfr.push_back(message->getPayload<JFRPayload>());
    }
    return true;
  }
  std::vector<JFRPayload> jfr() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_jfr;
  }
  std::vector<std::string> failed() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_failed;
  }
  std::vector<ACE_UINT8> codes() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_codes;
  }
  bool waitForJfr(size_t count) {
    return zra_test::waitFor([&] { return jfr().size() >= count; }, milliseconds(20000));
  }
  void refuse() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_accept = false;
  }

 private:
  std::mutex m_mutex;
  bool m_accept = true;
  std::vector<ACE_UINT8> m_codes;
  std::vector<JFRPayload> m_jfr;
  std::vector<std::string> m_failed;
};

// Stands in the registry for the stream reporter: keeps the session ids of
// the READY messages. Never started.
class ReporterProbe : public ZRA_APMStreamReporter {
 public:
  bool handle(ZRA_Message::Type message) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (message->getMessageCode() == ZRA_Message::READY) m_ready.push_back(message->getPayload<std::string>());
    return true;
  }
  std::vector<std::string> ready() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_ready;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_ready;
};

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

ZRA_Agent::SessionParams session(const std::string& id, const std::string& timeIntvl = "",
                                 const std::string& dataIntvl = "") {
  ZRA_Agent::SessionParams params;
  params.sessionId = id;
  params.groupSessionId = "g";
  params.backendServiceId = "b";
  params.tenantId = "t";
  params.profilingIntervalInTime = timeIntvl;
  params.profilingIntervalInData = dataIntvl;
  return params;
}

size_t count(const std::vector<std::string>& lines, const std::string& line) {
  size_t n = 0;
  for (const std::string& l : lines) n += l == line ? 1 : 0;
  return n;
}

// The common set-up: the stand-in installed, the work folder, the two
// probes in the registry, the gate open. Members are destroyed in reverse:
// the agent (and the adapter's thread) before the probes.
class ASPAgentJvm : public ::testing::Test {
 protected:
  void SetUp() override {
    ZRA_AgentGlobal::data()->m_argv_map["work_folder"] = m_work.path();
    ZRA_AgentGlobal::data()->notify_jvm_is_ready();
  }
  std::string dumps() const { return m_work.path() + "/dumps/"; }

  // Opens the agent over a stand-in and starts its adapter with a short
  // cycle.
  void openAndActivate(milliseconds cycle, const char* standin = STANDIN) {
    m_folder.install(standin);
    ASSERT_EQ(m_agent.open(), Constants::SUCCESS);
    m_agent.adapter()->updateInterval(cycle);
    ASSERT_EQ(m_agent.activate(), Constants::SUCCESS);
  }

  LogFolder m_logs;
  AsyncProfilerFolder m_folder;
  TempDir m_work;
  ControlProbe m_control;
  ReporterProbe m_reporter;
  ZRA_ASPAgent m_agent;
};

}  // namespace

TEST_F(ASPAgentJvm, OpenFailsWithoutAsyncProfilerAndTheJvmGoesOn) {
  EXPECT_EQ(m_agent.open(), Constants::ERROR);
  EXPECT_EQ(m_agent.adapter(), nullptr);
  EXPECT_EQ(m_agent.close(), Constants::SUCCESS);
  JNIEnv* env = zra_test::env();
  zra_test::LocalRef cls(env, env->FindClass("java/lang/String"));
  EXPECT_NE(cls.get(), nullptr);
  EXPECT_FALSE(zra_test::exceptionCleared(env));
  std::string log = m_logs.log();
  // The path tried and the loader's own reason.
  std::string path = zra_test::agentFolder() + "/async-profiler/lib/libasyncProfiler.so";
  EXPECT_NE(log.find("] Failed to load asyncProfiler.so " + path + " : " + path +
                     ": cannot open shared object file: No such file or directory\n"),
            std::string::npos)
      << log;
}

TEST_F(ASPAgentJvm, OpenFailsWhenAnEntryPointIsMissing) {
  m_folder.install(NOSTOP_STANDIN);
  EXPECT_EQ(m_agent.open(), Constants::ERROR);
  // What an unload would do next finds nothing to stop.
  EXPECT_EQ(m_agent.close(), Constants::SUCCESS);
  JNIEnv* env = zra_test::env();
  zra_test::LocalRef cls(env, env->FindClass("java/lang/String"));
  EXPECT_NE(cls.get(), nullptr);
  EXPECT_FALSE(zra_test::exceptionCleared(env));
  std::string log = m_logs.log();
  EXPECT_NE(log.find("] Java_one_profiler_AsyncProfiler_stop00x0\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\\] Java_one_profiler_AsyncProfiler_execute00x[1-9a-f][0-9a-f]*\n")))
      << log;
  std::string path = zra_test::agentFolder() + "/async-profiler/lib/libasyncProfiler.so";
  EXPECT_NE(log.find("] failed to init ASP_Adapter: " + path + " lacks Java_one_profiler_AsyncProfiler_stop0\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(m_folder.calls().empty());
}

namespace {

// The zlib this process has loaded: a library without any of
// async-profiler's entry points.
std::string loadedZlib() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&zlibVersion), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

struct FailedOpenCase {
  const char* name;
  std::string (*library)();
  // Opens on a thread of its own that the JVM does not know.
  bool withoutJni;
  const char* error;  // "{path}" stands for the library's path
};

void PrintTo(const FailedOpenCase& c, std::ostream* os) { *os << c.name; }

class ASPFailedOpen : public ASPAgentJvm, public ::testing::WithParamInterface<FailedOpenCase> {};

}  // namespace

// Every failed open closes async-profiler again: the loader would hand the
// same object back for the same path, so a library put right in its place
// loads at the next open.
TEST_P(ASPFailedOpen, ClosesTheLibrarySoThatOneReplacingItLoads) {
  const FailedOpenCase& c = GetParam();
  std::string library = c.library();
  ASSERT_FALSE(library.empty());
  m_folder.install(library.c_str());
  int opened = Constants::SUCCESS;
  if (c.withoutJni) {
    std::thread([&] { opened = m_agent.open(); }).join();
  } else {
    opened = m_agent.open();
  }
  EXPECT_EQ(opened, Constants::ERROR);
  EXPECT_EQ(m_agent.adapter(), nullptr);
  std::string path = zra_test::agentFolder() + "/async-profiler/lib/libasyncProfiler.so";
  void* stillOpen = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_EQ(stillOpen, nullptr) << "the failed open left " << path << " loaded";
  if (stillOpen != nullptr) dlclose(stillOpen);
  std::string error = c.error;
  if (error.find("{path}") != std::string::npos) error.replace(error.find("{path}"), 6, path);
  std::string log = m_logs.log();
  EXPECT_NE(log.find("] " + error + "\n"), std::string::npos) << log;

  m_folder.install(STANDIN);
  ASSERT_EQ(m_agent.open(), Constants::SUCCESS);
  ASSERT_EQ(m_agent.activate(), Constants::SUCCESS);
  EXPECT_TRUE(m_agent.startProfiling(ZRA_ProfilingModes(CPU), nullptr, session("s1")));
  EXPECT_EQ(m_reporter.ready(), std::vector<std::string>{"s1"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ASPFailedOpen,
    ::testing::Values(
        FailedOpenCase{"WithoutStop", [] { return std::string(NOSTOP_STANDIN); }, false,
                       "failed to init ASP_Adapter: {path} lacks Java_one_profiler_AsyncProfiler_stop0"},
        FailedOpenCase{"ZlibInItsPlace", &loadedZlib, false,
                       "failed to init ASP_Adapter: {path} lacks Java_one_profiler_AsyncProfiler_execute0, "
                       "Java_one_profiler_AsyncProfiler_stop0"},
        FailedOpenCase{"NoJniEnvironment", [] { return std::string(STANDIN); }, true,
                       "No JNI environment on the calling thread"}),
    [](const ::testing::TestParamInfo<FailedOpenCase>& info) { return info.param.name; });

TEST_F(ASPAgentJvm, OpenFillsTheThreadLayoutAsTheJvmReadyStepDoes) {
  m_folder.install(STANDIN);
  VMThread::Offsets before = VMThread::offsets;
  VMThread::offsets._eetop = nullptr;
  VMThread::offsets._tid = nullptr;
  VMThread::offsets._java_lang_Thread_run_method_id = nullptr;
  VMThread::offsets._env_offset = -1;
  ASSERT_EQ(m_agent.open(), Constants::SUCCESS);
  EXPECT_NE(before._eetop, nullptr);
  EXPECT_EQ(VMThread::offsets._eetop, before._eetop);
  EXPECT_EQ(VMThread::offsets._tid, before._tid);
  EXPECT_EQ(VMThread::offsets._java_lang_Thread_run_method_id, before._java_lang_Thread_run_method_id);
  EXPECT_EQ(VMThread::offsets._env_offset, before._env_offset);
}

TEST_F(ASPAgentJvm, OpenWithoutTheCompanionJarLogsAndSucceeds) {
  if (void* loaded = dlopen(ZRA_InstrumentationsApis::AGENT_LIB_NAME, RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(loaded);
    GTEST_SKIP() << "a library of that name is already loaded in this process";
  }
  m_folder.install(STANDIN);
  EXPECT_EQ(m_agent.open(), Constants::SUCCESS);
  EXPECT_FALSE(ZRA_MavenDependenciesScanner::enabled.load());
  std::string log = m_logs.log();
  EXPECT_NE(log.find("] Failed to add profiler jar ostrel-profiler-native-agent.jar to jvm classpath , "
                     "instrumentation and part of other functionality will be disabled\n"),
            std::string::npos)
      << log;
}

TEST_F(ASPAgentJvm, OpenWithTheCompanionJarEnablesTheDependencyScanner) {
  std::string standin = std::string(ZRA_COMPANION_DIR) + "/" + ZRA_InstrumentationsApis::AGENT_LIB_NAME;
  // Kept open for the life of the process, as the JVM keeps the agent.
  ASSERT_NE(dlopen(standin.c_str(), RTLD_NOW), nullptr) << dlerror();
  m_folder.install(STANDIN);
  EXPECT_EQ(m_agent.open(), Constants::SUCCESS);
  EXPECT_TRUE(ZRA_MavenDependenciesScanner::enabled.load());
  std::string log = m_logs.log();
  EXPECT_EQ(log.find("Failed to add profiler jar"), std::string::npos) << log;
}

TEST_F(ASPAgentJvm, StartRecordsWithTheCommandLineOfTheModesAndStopDeletesTheFile) {
  ASSERT_EQ(ZRA_AgentGlobal::jvm_version(), 17);
  openAndActivate(milliseconds(100));
  std::shared_ptr<Adapter> adapter = m_agent.adapter();

  m_agent.startProfiling(ZRA_ProfilingModes(CPU | MEM | LAT | LIVE), nullptr, session("s1", "20", "256"));
  EXPECT_EQ(m_reporter.ready(), std::vector<std::string>{"s1"});
  EXPECT_EQ(adapter->collectionInterval(), milliseconds(60000));
  std::string command = BASE + ",event=cpu,interval=20ms,alloc=256k,wall=20ms,filter=RANDOM,live";
  EXPECT_EQ(adapter->command(), command);

  // The idle expiry already scheduled starts the first recording.
  ASSERT_TRUE(m_folder.waitForStarts(1));
  std::vector<std::string> calls = m_folder.calls();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0], "stop0");
  EXPECT_EQ(calls[1], "getActualInterval0");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(calls[2], match, std::regex("execute0 (.*),file=(.*/dumps/s1)([0-9]+)\\.jfr")))
      << calls[2];
  EXPECT_EQ(match[1].str(), command);
  EXPECT_EQ(match[2].str(), dumps() + "s1");
  std::string recording = m_folder.startedFiles()[0];
  EXPECT_EQ(adapter->lastFileName(), recording);
  EXPECT_EQ(zra_test::threadNameOf(adapter->osthreadId()), "ZRA_ASP_Adapter");

  m_agent.stopProfiling();
  calls = m_folder.calls();
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[3], "stop0");
  // The stand-in wrote the recording when stopped; the stop deleted it.
  EXPECT_FALSE(exists(recording));
  EXPECT_TRUE(zra_test::listDir(dumps()).empty());
  EXPECT_TRUE(m_control.jfr().empty());
  EXPECT_EQ(adapter->command(), "");
  EXPECT_EQ(adapter->filePrefix(), "");
  EXPECT_EQ(adapter->lastFileName(), "");
  EXPECT_EQ(adapter->collectionInterval(), milliseconds(5000));

  // A close stops again, with nothing recording: the stand-in's exception
  // must not stay pending on this thread.
  EXPECT_EQ(m_agent.close(), Constants::SUCCESS);
  JNIEnv* env = zra_test::env();
  EXPECT_FALSE(env->ExceptionCheck());
  zra_test::LocalRef cls(env, env->FindClass("java/lang/String"));
  EXPECT_NE(cls.get(), nullptr);

  std::string log = m_logs.log();
  EXPECT_NE(log.find("] Async-Profiler command line: " + command + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Profiling modes"), std::string::npos) << log;
}

// HotSpot's exit waits some 300 ms for a thread attached to the JVM that is
// in native code: the unload's close ends the adapter's thread, which
// detaches, and still stops the session's recording.
TEST_F(ASPAgentJvm, CloseEndsTheAdaptersThreadWhichLeavesTheJvm) {
  openAndActivate(milliseconds(100));
  std::shared_ptr<Adapter> adapter = m_agent.adapter();
  m_agent.startProfiling(ZRA_ProfilingModes(CPU), nullptr, session("s1"));
  ASSERT_TRUE(m_folder.waitForStarts(1));
  std::string recording = adapter->lastFileName();
  ASSERT_NE(adapter->osthreadId(), 0);
  const pid_t tid = adapter->osthreadId();
  const std::string detached = "] Detach thread " + std::to_string(static_cast<ACE_INT64>(adapter->sthreadId())) +
                               " from JVM " + std::to_string(static_cast<ACE_INT64>(adapter->jthreadId())) + "\n";

  EXPECT_EQ(m_agent.close(), Constants::SUCCESS);
  EXPECT_EQ(adapter->thr_count(), 0U) << "the adapter's thread was joined";
  EXPECT_TRUE(zra_test::threadGone(tid));
  EXPECT_EQ(m_folder.calls().back(), "stop0");
  EXPECT_FALSE(exists(recording));
  EXPECT_EQ(adapter->filePrefix(), "");
  std::string log = m_logs.log();
  EXPECT_NE(log.find(detached), std::string::npos) << detached << log;
}

// An async-profiler stop that does not return must not hold the unload up:
// the close waits so long for the adapter's thread, which holds the adapter's
// lock inside it, and then leaves it running.
TEST_F(ASPAgentJvm, CloseDoesNotWaitForAnAsyncProfilerStopThatDoesNotReturn) {
  m_folder.control("hold-stop\n");
  openAndActivate(milliseconds(100));
  std::shared_ptr<Adapter> adapter = m_agent.adapter();
  m_agent.startProfiling(ZRA_ProfilingModes(CPU), nullptr, session("s1"));
  // The cycle's first step stops async-profiler, which holds it there.
  ASSERT_TRUE(zra_test::waitFor([&] { return count(m_folder.calls(), "stop0") == 1; }, std::chrono::seconds(30)));
  zra_test::mustReturnWithin(std::chrono::seconds(30), "close", [&] { EXPECT_EQ(m_agent.close(), Constants::SUCCESS); });
  const std::string left = "] Async-Profiler adapter thread did not end within 2000 ms, left running\n";
  EXPECT_NE(m_logs.waitFor(left).find(left), std::string::npos);
  EXPECT_EQ(count(m_folder.calls(), "stop0"), 1U) << "the close did not stop async-profiler meanwhile";

  m_folder.control("");
  EXPECT_TRUE(adapter->stop());
  m_agent.stopProfiling();
}

TEST_F(ASPAgentJvm, TheSameStartAgainChangesNothing) {
  openAndActivate(milliseconds(100));
  m_agent.startProfiling(ZRA_ProfilingModes(CPU), nullptr, session("s1"));
  ASSERT_TRUE(m_folder.waitForStarts(1));
  std::string recording = m_agent.adapter()->lastFileName();
  // Still recording as asked: not a refusal.
  EXPECT_TRUE(m_agent.startProfiling(ZRA_ProfilingModes(CPU), nullptr, session("s1")));
  EXPECT_EQ(m_reporter.ready().size(), 1U);
  EXPECT_EQ(m_agent.adapter()->lastFileName(), recording);
  // Other modes are a new command, and a new READY.
  m_agent.startProfiling(ZRA_ProfilingModes(CPU | LAT), nullptr, session("s1"));
  EXPECT_EQ(m_reporter.ready().size(), 2U);
  m_agent.stopProfiling();
}

namespace {

struct RefusedStartCase {
  const char* name;
  ACE_UINT64 modes;
  std::string sessionId;
  std::string timeIntvl;
  const char* error;  // "{work}" stands for the work folder
  // Makes the work folder's "dumps" as the case needs it; may be null.
  void (*prepare)(const std::string& work);
  bool chownsToOther = false;  // makes another user's folder: root only
};

void PrintTo(const RefusedStartCase& c, std::ostream* os) { *os << c.name; }

class ASPRefusedStart : public ASPAgentJvm, public ::testing::WithParamInterface<RefusedStartCase> {};

void dumpsOfAnotherUser(const std::string& work) {
  ASSERT_EQ(::mkdir((work + "/dumps").c_str(), 0700), 0);
  ASSERT_EQ(::chown((work + "/dumps").c_str(), 4321, 4321), 0);
}

void dumpsALink(const std::string& work) {
  ASSERT_EQ(::mkdir((work + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((work + "/elsewhere").c_str(), (work + "/dumps").c_str()), 0);
}

}  // namespace

TEST_P(ASPRefusedStart, StoresNothingAndSendsNoReady) {
  const RefusedStartCase& c = GetParam();
  if (c.chownsToOther && ::geteuid() != 0) GTEST_SKIP() << "makes another user's folder with chown: needs root";
  if (c.prepare != nullptr) c.prepare(m_work.path());
  openAndActivate(milliseconds(50));
  EXPECT_FALSE(m_agent.startProfiling(ZRA_ProfilingModes(c.modes), nullptr, session(c.sessionId, c.timeIntvl)));
  EXPECT_TRUE(m_reporter.ready().empty());
  EXPECT_EQ(m_agent.adapter()->command(), "");
  EXPECT_EQ(m_agent.adapter()->filePrefix(), "");
  EXPECT_EQ(m_agent.adapter()->collectionInterval(), milliseconds(50));
  std::string error = c.error;
  if (error.find("{work}") != std::string::npos) error.replace(error.find("{work}"), 6, m_work.path());
  std::string log = m_logs.log();
  EXPECT_NE(log.find("] " + error + "\n"), std::string::npos) << log;
  EXPECT_TRUE(m_folder.startedFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ASPRefusedStart,
    ::testing::Values(
        RefusedStartCase{"ParentFolderId", CPU, "../evil", "", "failed to start profiling. Invalid session id", nullptr},
        RefusedStartCase{"DotDotId", CPU, "..", "", "failed to start profiling. Invalid session id", nullptr},
        RefusedStartCase{"OptionInId", CPU, "a,file=/tmp/x", "", "failed to start profiling. Invalid session id",
                         nullptr},
        RefusedStartCase{"NoModes", 0, "s1", "", "failed to start profiling. The collection item must not be empty",
                         nullptr},
        RefusedStartCase{"IntervalAboveCycle", CPU, "s1", "51", "failed to start profiling. Invalid interval", nullptr},
        RefusedStartCase{"IntervalWithUnit", CPU, "s1", "5s", "failed to start profiling. Invalid interval", nullptr},
        RefusedStartCase{"DumpsOfAnotherUser", CPU, "s1", "",
                         "failed to start profiling. Dumps folder {work}/dumps is owned by another user",
                         dumpsOfAnotherUser, true},
        RefusedStartCase{"DumpsALink", CPU, "s1", "", "failed to start profiling. Dumps folder {work}/dumps is not a folder",
                         dumpsALink}),
    [](const ::testing::TestParamInfo<RefusedStartCase>& info) { return std::string(info.param.name); });

// The cycle driven through the adapter alone, with a short period: each
// expiry posts the finished file and starts the next one.
TEST_F(ASPAgentJvm, EachCyclePostsTheFinishedRecordingAndStartsTheNext) {
  const size_t CYCLES = 40;  // above the JNI local capacity, so a leaked reference per cycle shows
  openAndActivate(milliseconds(20));
  std::shared_ptr<Adapter> adapter = m_agent.adapter();
  ASSERT_TRUE(adapter->cmdStartProfiling(ZRA_ProfilingModes(CPU), "", ""));
  adapter->setFilePrefix("cyc");
  ASSERT_TRUE(m_control.waitForJfr(CYCLES));
  m_agent.stopProfiling();

  std::vector<JFRPayload> posted = m_control.jfr();
  std::vector<std::string> started = m_folder.startedFiles();
  ASSERT_EQ(started.size(), posted.size() + 1);
  for (ACE_UINT8 code : m_control.codes()) EXPECT_EQ(code, ZRA_ProfileOperation::_JFR);
  for (size_t i = 0; i < posted.size(); ++i) {
    const std::string& file = std::get<0>(posted[i]);
    EXPECT_EQ(file, started[i]);
    EXPECT_EQ(file.rfind(dumps() + "cyc", 0), 0U) << file;
    EXPECT_EQ(std::get<1>(posted[i]), "10");  // the stand-in's 10,000,000 ns
    EXPECT_LT(std::get<2>(posted[i]), std::get<3>(posted[i]));
    if (i > 0) {
      EXPECT_LE(std::get<3>(posted[i - 1]), std::get<2>(posted[i]));
    }
  }
  // A finished recording is the stand-in's file, complete, left for the
  // session-control task to send and delete.
  std::string first = zra_test::readFile(std::get<0>(posted[0]));
  EXPECT_EQ(first.size(), 4096U);
  EXPECT_EQ(first.compare(0, 3, "FLR"), 0);
  // The recording running at the stop is gone, and nothing was posted for it.
  std::string unfinished = started[posted.size()];
  EXPECT_FALSE(exists(unfinished));
  EXPECT_EQ(m_control.jfr().size(), posted.size());

  std::vector<std::string> calls = m_folder.calls();
  EXPECT_EQ(calls.front(), "stop0");
  EXPECT_EQ(calls.back(), "stop0");
  EXPECT_EQ(count(calls, "getActualInterval0"), started.size());
}

namespace {

struct RefusedPostCase {
  const char* name;
  bool registered;
};

void PrintTo(const RefusedPostCase& c, std::ostream* os) { *os << c.name; }

class ASPRefusedPost : public ::testing::TestWithParam<RefusedPostCase> {};

}  // namespace

// A finished recording that nobody takes is not left in the dumps folder.
TEST_P(ASPRefusedPost, DeletesTheRecordingWithAnErrorLine) {
  LogFolder logs;
  AsyncProfilerFolder folder;
  TempDir work;
  ZRA_AgentGlobal::data()->m_argv_map["work_folder"] = work.path();
  ZRA_AgentGlobal::data()->notify_jvm_is_ready();
  std::unique_ptr<ControlProbe> control;
  if (GetParam().registered) {
    control.reset(new ControlProbe());
    control->refuse();
  }
  ZRA_ASPAgent agent;
  folder.install(STANDIN);
  ASSERT_EQ(agent.open(), Constants::SUCCESS);
  agent.adapter()->updateInterval(milliseconds(30));
  ASSERT_EQ(agent.activate(), Constants::SUCCESS);
  ASSERT_TRUE(agent.adapter()->cmdStartProfiling(ZRA_ProfilingModes(CPU), "", ""));
  agent.adapter()->setFilePrefix("r");
  ASSERT_TRUE(folder.waitForStarts(3));
  agent.stopProfiling();

  std::vector<std::string> started = folder.startedFiles();
  for (const std::string& file : started) EXPECT_FALSE(exists(file)) << file;
  EXPECT_TRUE(zra_test::listDir(work.path() + "/dumps").empty());
  std::string log = logs.log();
  EXPECT_NE(log.find("] Failed to post JFR file " + started[0] + " to the profile operation, deleting it\n"),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, ASPRefusedPost,
                         ::testing::Values(RefusedPostCase{"QueueRefuses", true},
                                           RefusedPostCase{"NoControlTask", false}),
                         [](const ::testing::TestParamInfo<RefusedPostCase>& info) {
                           return std::string(info.param.name);
                         });

// A stop that wrote nothing still hands the path over: the control task
// sends a missing recording with empty data.
TEST_F(ASPAgentJvm, AMissingRecordingIsStillPosted) {
  m_folder.control("fail-stop\n");
  openAndActivate(milliseconds(30));
  ASSERT_TRUE(m_agent.adapter()->cmdStartProfiling(ZRA_ProfilingModes(CPU), "", ""));
  m_agent.adapter()->setFilePrefix("m");
  ASSERT_TRUE(m_control.waitForJfr(2));
  m_agent.stopProfiling();
  std::vector<JFRPayload> posted = m_control.jfr();
  std::vector<std::string> started = m_folder.startedFiles();
  for (size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(std::get<0>(posted[i]), started[i]);
    EXPECT_FALSE(exists(std::get<0>(posted[i])));
  }
}

namespace {

struct FailedStartCase {
  const char* name;
  const char* control;
  const char* message;  // the exception's, or null
};

void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.name; }

class ASPFailedStart : public ASPAgentJvm, public ::testing::WithParamInterface<FailedStartCase> {};

}  // namespace

TEST_P(ASPFailedStart, EndsTheSessionsRecordingWithErrorLines) {
  const FailedStartCase& c = GetParam();
  m_folder.control(std::string(c.control) + "\n");
  openAndActivate(milliseconds(30));
  std::shared_ptr<Adapter> adapter = m_agent.adapter();
  ASSERT_TRUE(adapter->cmdStartProfiling(ZRA_ProfilingModes(CPU), "", ""));
  adapter->setFilePrefix("f");
  std::string log = m_logs.waitFor("Failed to start Async-Profiler collector");
  ASSERT_TRUE(m_folder.waitForStarts(1));
  std::string file = m_folder.startedFiles()[0];
  EXPECT_NE(log.find("] Failed to execute '" + BASE + ",event=cpu,interval=50ms,file=" + file + "'\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(adapter->filePrefix(), "");
  EXPECT_EQ(adapter->command(), BASE + ",event=cpu,interval=50ms");
  EXPECT_EQ(adapter->lastFileName(), file);
  // The session-control task is told, so that it ends the session.
  ASSERT_TRUE(zra_test::waitFor([&] { return !m_control.failed().empty(); }));
  EXPECT_EQ(m_control.failed(), std::vector<std::string>{"f"});
  // Later expiries do nothing until the next start.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(m_folder.startedFiles().size(), 1U);
  EXPECT_TRUE(m_control.jfr().empty());
  EXPECT_EQ(m_control.failed().size(), 1U);

  log = m_logs.log();
  size_t at = log.find("] Failed to start Async-Profiler collector\n");
  ASSERT_NE(at, std::string::npos) << log;
  std::string next = log.substr(log.find('\n', at) + 1);
  if (c.message != nullptr) {
    EXPECT_NE(next.find(std::string("] ") + c.message + "\n"), std::string::npos) << log;
  } else {
    EXPECT_TRUE(zra_test::errorLines(next).empty()) << log;
  }
  m_agent.stopProfiling();
}

INSTANTIATE_TEST_SUITE_P(Cases, ASPFailedStart,
                         ::testing::Values(FailedStartCase{"WithMessage", "fail-start", "stand-in refused to start"},
                                           FailedStartCase{"WithoutMessage", "fail-start-nomessage", nullptr}),
                         [](const ::testing::TestParamInfo<FailedStartCase>& info) {
                           return std::string(info.param.name);
                         });

// async-profiler leaves over a thousand local references per start on the
// calling thread; the adapter's thread never returns to Java, so without a
// frame of its own for each call they would pile up every cycle.
TEST_F(ASPAgentJvm, CyclesLeaveNoLocalReferencesOfAsyncProfilerBehind) {
  zra_test::JniWarnings warnings;
  openAndActivate(milliseconds(100), NOINTERVAL_STANDIN);
  std::shared_ptr<Adapter> adapter = m_agent.adapter();
  ASSERT_TRUE(adapter->cmdStartProfiling(ZRA_ProfilingModes(CPU), "", ""));
  ASSERT_TRUE(adapter->setFilePrefix("refs"));
  ASSERT_TRUE(m_control.waitForJfr(5));
  m_agent.stopProfiling();
  EXPECT_GE(m_folder.startedFiles().size(), 6U);
  std::string seen = warnings.text();
  EXPECT_EQ(seen.find("exceeds capacity"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("WARNING"), std::string::npos) << seen;
}

// A stop runs on the session-control thread (or the unloading one), which
// does not return to Java either.
TEST_F(ASPAgentJvm, StopsLeaveNoLocalReferencesOfAsyncProfilerBehind) {
  zra_test::JniWarnings warnings;
  m_folder.control("stop-refs=200\n");
  m_folder.install(STANDIN);
  ASSERT_EQ(m_agent.open(), Constants::SUCCESS);
  for (int i = 0; i < 5; ++i) m_agent.stopProfiling();
  EXPECT_EQ(count(m_folder.calls(), "stop0"), 5U);
  std::string seen = warnings.text();
  EXPECT_EQ(seen.find("exceeds capacity"), std::string::npos) << seen;
}

namespace {

struct ReportedIntervalCase {
  const char* name;
  ACE_UINT64 modes;
  std::string timeIntvl;
  const char* reported;
};

void PrintTo(const ReportedIntervalCase& c, std::ostream* os) { *os << c.name; }

class ASPWithoutIntervalEntry : public ASPAgentJvm, public ::testing::WithParamInterface<ReportedIntervalCase> {};

}  // namespace

// Public builds of async-profiler have no getActualInterval0: the agent
// opens all the same, and each recording reports the time interval of the
// command line (0 when it samples no time-based event).
TEST_P(ASPWithoutIntervalEntry, RecordingsReportTheIntervalOfTheCommandLine) {
  const ReportedIntervalCase& c = GetParam();
  openAndActivate(milliseconds(30), NOINTERVAL_STANDIN);
  std::shared_ptr<Adapter> adapter = m_agent.adapter();
  ASSERT_TRUE(adapter->cmdStartProfiling(ZRA_ProfilingModes(c.modes), c.timeIntvl, ""));
  ASSERT_TRUE(adapter->setFilePrefix("n"));
  ASSERT_TRUE(m_control.waitForJfr(2));
  m_agent.stopProfiling();
  for (const JFRPayload& posted : m_control.jfr()) EXPECT_EQ(std::get<1>(posted), c.reported);
  EXPECT_EQ(count(m_folder.calls(), "getActualInterval0"), 0U);

  std::string log = m_logs.log();
  EXPECT_TRUE(std::regex_search(log, std::regex("\\] Java_one_profiler_AsyncProfiler_execute00x[1-9a-f][0-9a-f]*\n")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\\] Java_one_profiler_AsyncProfiler_stop00x[1-9a-f][0-9a-f]*\n")))
      << log;
  EXPECT_NE(log.find("] Java_one_profiler_AsyncProfiler_getActualInterval00x0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Java_one_profiler_AsyncProfiler_getActualInterval0 not found, recordings report the "
                     "interval of the command line\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("failed to init ASP_Adapter"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, ASPWithoutIntervalEntry,
                         ::testing::Values(ReportedIntervalCase{"CpuGiven", CPU, "20", "20"},
                                           ReportedIntervalCase{"CpuDefault", CPU, "", "50"},
                                           ReportedIntervalCase{"WallGiven", LAT, "7", "7"},
                                           ReportedIntervalCase{"CpuAndWall", CPU | LAT, "15", "15"},
                                           ReportedIntervalCase{"AllocationOnly", MEM, "", "0"},
                                           ReportedIntervalCase{"LiveObjectsOnly", MEM | LIVE, "9", "0"}),
                         [](const ::testing::TestParamInfo<ReportedIntervalCase>& info) {
                           return std::string(info.param.name);
                         });

// A recording reports the interval it was started with, also when the
// command changed while it ran.
TEST_F(ASPAgentJvm, ARecordingReportsTheIntervalItWasStartedWith) {
  openAndActivate(milliseconds(30), NOINTERVAL_STANDIN);
  std::shared_ptr<Adapter> adapter = m_agent.adapter();
  ASSERT_TRUE(adapter->cmdStartProfiling(ZRA_ProfilingModes(CPU), "20", ""));
  ASSERT_TRUE(adapter->setFilePrefix("c"));
  ASSERT_TRUE(m_folder.waitForStarts(2));
  ASSERT_TRUE(adapter->cmdStartProfiling(ZRA_ProfilingModes(MEM), "", ""));
  ASSERT_TRUE(zra_test::waitFor([&] {
    std::vector<std::string> commands = m_folder.startedCommands();
    return commands.size() >= 2 && commands[commands.size() - 2] == BASE + ",alloc=512k";
  }));
  m_agent.stopProfiling();
  std::vector<std::string> files = m_folder.startedFiles();
  std::vector<std::string> commands = m_folder.startedCommands();
  std::vector<JFRPayload> posted = m_control.jfr();
  ASSERT_GE(posted.size(), 3U);
  for (size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(std::get<0>(posted[i]), files[i]);
    EXPECT_EQ(std::get<1>(posted[i]), commands[i] == BASE + ",event=cpu,interval=20ms" ? "20" : "0") << commands[i];
  }
  EXPECT_EQ(std::get<1>(posted.back()), "0");
}

// A second start of the session with other modes and intervals stores the
// new command, and the next cycle starts async-profiler with it.
TEST_F(ASPAgentJvm, ARefreshWithOtherModesAndIntervalsRecordsWithTheNewCommand) {
  openAndActivate(milliseconds(100));
  std::shared_ptr<Adapter> adapter = m_agent.adapter();
  // A session's cycle is 60 s; the test shortens it again at once. Should an
  // expiry fall in between, the next one is 60 s away: the waits allow that.
  const milliseconds LIMIT(70000);
  ASSERT_TRUE(m_agent.startProfiling(ZRA_ProfilingModes(CPU), nullptr, session("s1", "20")));
  adapter->updateInterval(milliseconds(100));
  const std::string first = BASE + ",event=cpu,interval=20ms";
  ASSERT_TRUE(m_folder.waitForStarts(1, LIMIT));

  ASSERT_TRUE(m_agent.startProfiling(ZRA_ProfilingModes(CPU | MEM | LAT), nullptr, session("s1", "30", "128")));
  adapter->updateInterval(milliseconds(100));
  const std::string second = BASE + ",event=cpu,interval=30ms,alloc=128k,wall=30ms,filter=RANDOM";
  ASSERT_EQ(adapter->command(), second);
  EXPECT_EQ(adapter->filePrefix(), dumps() + "s1");
  EXPECT_EQ(m_reporter.ready(), (std::vector<std::string>{"s1", "s1"}));
  ASSERT_TRUE(zra_test::waitFor([&] { return m_folder.startedCommands().back() == second; }, LIMIT));
  m_agent.stopProfiling();

  std::vector<std::string> commands = m_folder.startedCommands();
  size_t changed = 0;
  while (changed < commands.size() && commands[changed] == first) ++changed;
  EXPECT_GE(changed, 1U);
  for (size_t i = changed; i < commands.size(); ++i) EXPECT_EQ(commands[i], second) << i;
  for (const std::string& file : m_folder.startedFiles()) EXPECT_EQ(file.rfind(dumps() + "s1", 0), 0U) << file;
}
