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

#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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
using zra_test::TempDir;
typedef ZRA_ASPAgent::ZRA_ASP_Adapter Adapter;
typedef ZRA_ProfileOperation::JFRPayload JFRPayload;

namespace {

const char STANDIN[] = ZRA_ASPROF_STANDIN;
const char NOSTOP_STANDIN[] = ZRA_ASPROF_NOSTOP_STANDIN;
const std::string BASE = "start,jfr=7,jstackdepth=100,threads=true,safemode=0x40";

enum : ACE_UINT64 {
  LAT = 1 << ZRA_ProfilingModes::LATENCY,
  CPU = 1 << ZRA_ProfilingModes::CPU,
  MEM = 1 << ZRA_ProfilingModes::MEMORY,
  LIVE = 1 << ZRA_ProfilingModes::LIVEOBJECT,
};

std::string agentFolder() {
  std::string folder;
  ZRA_Utils::getAgentLibPath(folder);
  return folder;
}

// "<agent folder>/async-profiler", held exclusively (across processes) from
// construction to destruction, and removed at both ends.
class AsyncProfilerFolder {
 public:
  AsyncProfilerFolder() : m_root(agentFolder() + "/async-profiler"), m_lib(m_root + "/lib") {
    m_lockFd = ::open((agentFolder() + "/async-profiler.lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (m_lockFd >= 0) ::flock(m_lockFd, LOCK_EX);
    remove();
  }
  ~AsyncProfilerFolder() {
    remove();
    if (m_lockFd >= 0) ::close(m_lockFd);  // releases the lock
  }

  // Copies a stand-in in as libasyncProfiler.so (through a rename, never
  // rewriting a mapped file).
  void install(const char* standin) {
    std::system(("mkdir -p '" + m_lib + "'").c_str());
    std::string temp = m_lib + "/.libasyncProfiler.so.new";
    std::system(("cp '" + std::string(standin) + "' '" + temp + "'").c_str());
    ASSERT_EQ(::rename(temp.c_str(), (m_lib + "/libasyncProfiler.so").c_str()), 0);
  }
  void control(const std::string& text) {
    std::system(("mkdir -p '" + m_lib + "'").c_str());
    FILE* f = std::fopen((m_lib + "/asprof-control").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::vector<std::string> calls() const { return zra_test::lines(zra_test::readFile(m_lib + "/asprof-calls.log")); }
  // The ",file=" arguments of the execute0 calls, in order.
  std::vector<std::string> startedFiles() const {
    std::vector<std::string> files;
    for (const std::string& line : calls()) {
      size_t at = line.find(",file=");
      if (line.rfind("execute0 ", 0) == 0 && at != std::string::npos) files.push_back(line.substr(at + 6));
    }
    return files;
  }
  bool waitForStarts(size_t count, milliseconds limit = milliseconds(10000)) const {
    return zra_test::waitFor([&] { return startedFiles().size() >= count; }, limit);
  }

 private:
  void remove() { std::system(("rm -rf '" + m_root + "'").c_str()); }

  std::string m_root;
  std::string m_lib;
  int m_lockFd;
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
// to it, or refuses it. Never started.
class ControlProbe : public ZRA_ProfileOperation {
 public:
  bool handle(ZRA_Message::Type message) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_accept) return false;
    m_codes.push_back(message->getMessageCode());
    m_jfr.push_back(message->getPayload<JFRPayload>());
    return true;
  }
  std::vector<JFRPayload> jfr() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_jfr;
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

  // Opens the agent over the stand-in and starts its adapter with a short
  // cycle.
  void openAndActivate(milliseconds cycle) {
    m_folder.install(STANDIN);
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
  EXPECT_NE(log.find("] Failed to load asyncProfiler.so  error : "), std::string::npos) << log;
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
  EXPECT_NE(log.find("] failed to init ASP_Adapter\n"), std::string::npos) << log;
  EXPECT_TRUE(m_folder.calls().empty());
}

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

TEST_F(ASPAgentJvm, TheSameStartAgainChangesNothing) {
  openAndActivate(milliseconds(100));
  m_agent.startProfiling(ZRA_ProfilingModes(CPU), nullptr, session("s1"));
  ASSERT_TRUE(m_folder.waitForStarts(1));
  std::string recording = m_agent.adapter()->lastFileName();
  m_agent.startProfiling(ZRA_ProfilingModes(CPU), nullptr, session("s1"));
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
  const char* error;
};

void PrintTo(const RefusedStartCase& c, std::ostream* os) { *os << c.name; }

class ASPRefusedStart : public ASPAgentJvm, public ::testing::WithParamInterface<RefusedStartCase> {};

}  // namespace

TEST_P(ASPRefusedStart, StoresNothingAndSendsNoReady) {
  const RefusedStartCase& c = GetParam();
  openAndActivate(milliseconds(50));
  m_agent.startProfiling(ZRA_ProfilingModes(c.modes), nullptr, session(c.sessionId, c.timeIntvl));
  EXPECT_TRUE(m_reporter.ready().empty());
  EXPECT_EQ(m_agent.adapter()->command(), "");
  EXPECT_EQ(m_agent.adapter()->filePrefix(), "");
  EXPECT_EQ(m_agent.adapter()->collectionInterval(), milliseconds(50));
  std::string log = m_logs.log();
  EXPECT_NE(log.find(std::string("] ") + c.error + "\n"), std::string::npos) << log;
  EXPECT_TRUE(m_folder.startedFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ASPRefusedStart,
    ::testing::Values(
        RefusedStartCase{"ParentFolderId", CPU, "../evil", "", "failed to start profiling. Invalid session id"},
        RefusedStartCase{"DotDotId", CPU, "..", "", "failed to start profiling. Invalid session id"},
        RefusedStartCase{"OptionInId", CPU, "a,file=/tmp/x", "", "failed to start profiling. Invalid session id"},
        RefusedStartCase{"NoModes", 0, "s1", "", "failed to start profiling. The collection item must not be empty"},
        RefusedStartCase{"IntervalAboveCycle", CPU, "s1", "51", "failed to start profiling. Invalid interval"},
        RefusedStartCase{"IntervalWithUnit", CPU, "s1", "5s", "failed to start profiling. Invalid interval"}),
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
  // Later expiries do nothing until the next start.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(m_folder.startedFiles().size(), 1U);
  EXPECT_TRUE(m_control.jfr().empty());

  log = m_logs.log();
  size_t at = log.find("] Failed to start Async-Profiler collector\n");
  ASSERT_NE(at, std::string::npos) << log;
  std::string next = log.substr(log.find('\n', at) + 1);
  if (c.message != nullptr) {
    EXPECT_NE(next.find(std::string("] ") + c.message + "\n"), std::string::npos) << log;
  } else {
    EXPECT_EQ(next.find("[ERROR]"), std::string::npos) << log;
  }
  m_agent.stopProfiling();
}

INSTANTIATE_TEST_SUITE_P(Cases, ASPFailedStart,
                         ::testing::Values(FailedStartCase{"WithMessage", "fail-start", "stand-in refused to start"},
                                           FailedStartCase{"WithoutMessage", "fail-start-nomessage", nullptr}),
                         [](const ::testing::TestParamInfo<FailedStartCase>& info) {
                           return std::string(info.param.name);
                         });
