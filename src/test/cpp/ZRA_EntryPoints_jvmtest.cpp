// The entry points in the test's JVM, with stand-ins for the agent and the
// stream. Both are built once per process, by whoever asks first: the test
// builds the stand-ins before calling an entry point, which then uses them.
#include <ace/Guard_T.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jvmti.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "JvmHarness.h"
#include "TaskTestUtil.h"
#include "TestUtil.h"
#include "ZRA_Agent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_InstrumentationsApis.h"
#include "ZRA_Logger.h"
#include "ZRA_LoggerSink.h"
#include "ZRA_PropsObserver.h"
#include "ZRA_Stream.h"

using zra::utils::Constants;
using zra_test::TempDir;

namespace {

// What the stand-ins did, in order (entry point's thread only).
std::vector<std::string> g_journal;

// How the stand-in agent behaves in the next start.
struct Behaviour {
  bool streamOpenSucceeds = true;
  bool openSucceeds = true;
  bool activateSucceeds = true;
  // Takes a capability that only one JVMTI environment can hold at a time,
  // as an agent that switches on sampled allocations does.
  bool takesSoloCapability = false;
  int linesLoggedByOpen = 0;
  std::function<void()> duringOpen;
} g_behaviour;

class StandInAgent : public ZRA_Agent {
 public:
  StandInAgent() : ZRA_Agent(0) {}
  int open() override {
    for (int i = 0; i < g_behaviour.linesLoggedByOpen; ++i) ZRA_LOG_INFO("opening, step " << i);
    if (g_behaviour.duringOpen) g_behaviour.duringOpen();
    if (g_behaviour.takesSoloCapability) {
      jvmtiCapabilities caps = {};
      caps.can_suspend = 1;
      jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
      if (jvmti == nullptr || jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) {
        g_journal.push_back("capability refused");
        return Constants::ERROR;
      }
    }
    g_journal.push_back("agent opened");
    return g_behaviour.openSucceeds ? Constants::SUCCESS : Constants::ERROR;
  }
  int activate() override {
    g_journal.push_back("agent activated");
    return g_behaviour.activateSucceeds ? Constants::SUCCESS : Constants::ERROR;
  }
  int close() override {
    size_t watchers = ZRA_PropsObserver::instance()->thr_count();
    g_journal.push_back("agent closed, watcher threads " + std::to_string(watchers));
    return Constants::SUCCESS;
  }
};

class StandInStream : public ZRA_Stream {
 public:
  int open() override { return g_behaviour.streamOpenSucceeds ? Constants::SUCCESS : Constants::ERROR; }
  using ZRA_Stream::send;
  int send(const std::string&, const std::string&, ACE_UINT32, char) override { return 0; }
  int close() override {
    g_journal.push_back("stream closed");
    return Constants::SUCCESS;
  }
  void beginClose() override { g_journal.push_back("stream closing"); }
};

struct StandInAgentBuilder : ZRA_AgentBuilder {
  ZRA_Agent* build() override { return new StandInAgent(); }
};
struct StandInStreamBuilder : ZRA_StreamBuilder {
  ZRA_Stream* build() override { return new StandInStream(); }
};

void buildStandIns() {
  ZRA_AgentFactory::instance()->setBuilder<StandInAgentBuilder>();
  ZRA_StreamFactory::instance()->setBuilder<StandInStreamBuilder>();
  ASSERT_NE(dynamic_cast<StandInAgent*>(ZRA_Agent::instance()), nullptr);
  ASSERT_NE(dynamic_cast<StandInStream*>(ZRA_Stream::instance()), nullptr);
}

bool gateOpen() {
  ZRA_AgentGlobal* global = ZRA_AgentGlobal::data();
  ACE_Guard<ACE_Thread_Mutex> guard(global->jvm_is_ready_lock);
  return ZRA_AgentGlobal::VMGlobals.jvm_is_ready;
}

jint attach(const char* options) {
  std::string text = options != nullptr ? options : "";
  return Agent_OnAttach(zra_test::jvm(), options != nullptr ? &text[0] : nullptr, nullptr);
}

size_t consoleQueued() { return ZRA_Logger::instance(ZRA_Logger::LG_CONSOLE)->sink()->msg_queue()->message_count(); }

// Holds standard output on a thread of its own, so that the console sink stops
// at its next line, until `until` holds or the object goes away.
class ConsoleHold {
 public:
  explicit ConsoleHold(std::function<bool()> until) {
    std::promise<void> locked;
    std::future<void> isLocked = locked.get_future();
    m_thread = std::thread([this, &locked, until] {
      flockfile(stdout);
      locked.set_value();
      zra_test::waitFor([&] { return m_gone.load() || until(); });
      funlockfile(stdout);
    });
    isLocked.wait();
  }
  ~ConsoleHold() {
    m_gone = true;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_gone{false};
  std::thread m_thread;
};

struct GateCase {
  const char* name;
  bool streamOpenSucceeds;
  bool openSucceeds;
  bool activateSucceeds;
  jint result;
  bool gateOpen;
};

// The case's name, in place of its bytes, in the names of the tests.
void PrintTo(const GateCase& c, std::ostream* out) { *out << c.name; }

class EntryGate : public ::testing::TestWithParam<GateCase> {};

}  // namespace

// The attached agent's threads and the stream's wait at the JVM-ready gate:
// the entry point opens it once the agent has opened and is active, and also
// once the stream opened when the agent then fails, so that the stream's
// threads answer what the host agent sends; never when the stream failed.
TEST_P(EntryGate, OpensOnceTheStreamOpened) {
  // Opening the gate starts the file log's deadline: the lines go to a folder
  // of the test's own, not to /tmp at the exit.
  zra_test::LogDir logs;
  const GateCase& c = GetParam();
  buildStandIns();
  g_behaviour.streamOpenSucceeds = c.streamOpenSucceeds;
  g_behaviour.openSucceeds = c.openSucceeds;
  g_behaviour.activateSucceeds = c.activateSucceeds;
  ASSERT_FALSE(gateOpen());
  EXPECT_EQ(attach(nullptr), c.result);
  EXPECT_EQ(gateOpen(), c.gateOpen);
}

INSTANTIATE_TEST_SUITE_P(Attach, EntryGate,
                         ::testing::Values(GateCase{"StreamFailsToOpen", false, true, true, JNI_ERR, false},
                                           GateCase{"AgentFailsToOpen", true, false, true, JNI_ERR, true},
                                           GateCase{"AgentFailsToActivate", true, true, false, JNI_ERR, true},
                                           GateCase{"AgentStarts", true, true, true, 0, true}),
                         [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

// The stream's threads are told to end before the agent closes: their ends
// overlap the agent's close.
TEST(EntryPoints, UnloadStopsTheWatcherThenClosesTheAgentThenTheStream) {
  TempDir dir;
  buildStandIns();
  ASSERT_EQ(ZRA_PropsObserver::instance()->open(dir.path().c_str(), "native-agent-props"), Constants::SUCCESS);
  ASSERT_EQ(ZRA_PropsObserver::instance()->thr_count(), 1u);
  Agent_OnUnload(zra_test::jvm());
  EXPECT_EQ(g_journal,
            (std::vector<std::string>{"stream closing", "agent closed, watcher threads 0", "stream closed"}));
}

// A first attach with ZRA=1 fails after the agent took a capability that only
// one environment can hold; the retry without options must neither change
// JVM flags again nor find the capability taken. The failed attach opened the
// gate: the environment that the stream's threads past it hold stays valid.
TEST(EntryPoints, RetryAfterAFailedAttachStartsClean) {
  TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("");
  buildStandIns();
  const std::string flagLine = "] Enable UnlockDiagnosticVMOptions";

  g_behaviour.openSucceeds = false;
  g_behaviour.takesSoloCapability = true;
  g_behaviour.linesLoggedByOpen = 200;
  EXPECT_EQ(attach("ZRA=1"), JNI_ERR);
  // Written before the entry point returned: the JVM may exit right after.
  std::string log = zra_test::readFile(zra_test::currentLogFile(logs.path()));
  EXPECT_NE(log.find("[FATAL]: "), std::string::npos);
  EXPECT_NE(log.find("] Failed to init agent, exiting"), std::string::npos);
  EXPECT_EQ(zra_test::occurrences(log, flagLine), 1u);
  ASSERT_TRUE(gateOpen());
  jvmtiEnv* held = ZRA_AgentGlobal::jvmti();

  g_behaviour.openSucceeds = true;
  g_behaviour.linesLoggedByOpen = 0;
  EXPECT_EQ(attach(nullptr), 0);
  jvmtiPhase phase = JVMTI_PHASE_DEAD;
  EXPECT_EQ(held->GetPhase(&phase), JVMTI_ERROR_NONE);
  EXPECT_EQ(phase, JVMTI_PHASE_LIVE);
  EXPECT_EQ(g_journal, (std::vector<std::string>{"agent opened", "agent opened", "agent activated"}));
  EXPECT_FALSE(ZRA_AgentGlobal::data()->getConfParam("ZRA"));
  ZRA_Logger::drain();
  log = zra_test::readFile(zra_test::currentLogFile(logs.path()));
  EXPECT_NE(log.find("] Agent has been injected successfuly"), std::string::npos);
  EXPECT_EQ(zra_test::occurrences(log, flagLine), 1u);
}

// The environment that a failed attach leaves to the stream's threads stays,
// but a retry takes nothing over from the failed attempt: a capability that
// only one environment can hold is free again for any other.
TEST(EntryPoints, RetryGivesBackWhatTheFailedAttachTook) {
  TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("");
  buildStandIns();
  g_behaviour.openSucceeds = false;
  g_behaviour.takesSoloCapability = true;
  EXPECT_EQ(attach(nullptr), JNI_ERR);
  ASSERT_EQ(g_journal, std::vector<std::string>{"agent opened"});

  g_behaviour.openSucceeds = true;
  g_behaviour.takesSoloCapability = false;
  EXPECT_EQ(attach(nullptr), 0);
  jvmtiEnv* other = nullptr;
  ASSERT_EQ(zra_test::jvm()->GetEnv(reinterpret_cast<void**>(&other), JVMTI_VERSION_1_2), JNI_OK);
  jvmtiCapabilities caps = {};
  caps.can_suspend = 1;
  EXPECT_EQ(other->AddCapabilities(&caps), JVMTI_ERROR_NONE);
  other->DisposeEnvironment();
}

// Before any log folder is known the file log keeps its records waiting: the
// reason of a failed start is shown on the console as well, and written before
// the entry point returns.
TEST(EntryPoints, FailedStartWithoutLogFolderTellsTheConsole) {
  unsetenv("ZRA_LOG_FILE_PATH");
  ASSERT_FALSE(ZRA_Logger::instance(ZRA_Logger::LG_FILE)->sink()->started());
  buildStandIns();
  zra_test::FdCapture stdoutCapture(STDOUT_FILENO);
  std::unique_ptr<ConsoleHold> hold;
  g_behaviour.openSucceeds = false;
  g_behaviour.duringOpen = [&hold] {
    // The console sink is stopped at a line of its own; it goes on only once
    // the reason and a drain waiting behind it are queued.
    ASSERT_TRUE(zra_test::waitFor([] { return consoleQueued() == 0; }));
    hold.reset(new ConsoleHold([] { return consoleQueued() >= 2; }));
    ZRA_LOG(LG_CONSOLE, LL_INFO, "console held");
    ASSERT_TRUE(zra_test::waitFor([] { return consoleQueued() == 0; }));
  };
  EXPECT_EQ(attach(nullptr), JNI_ERR);
  std::string out = stdoutCapture.text();
  hold.reset();
  EXPECT_EQ(zra_test::occurrences(out, "[FATAL]: "), 1u) << out;
  EXPECT_EQ(zra_test::occurrences(out, "] Failed to init agent, exiting"), 1u) << out;

  // What waits goes to a folder of the test's own, not to the fallback in /tmp
  // at the exit.
  TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("");
  ZRA_Logger::drain();
}

namespace {

// The names of the agent's threads in this process (the JVM harness's own
// loggers among them), sorted.
std::vector<std::string> agentThreads() {
  std::vector<std::string> names;
  for (const std::string& tid : zra_test::listDir("/proc/self/task")) {
    std::string name = zra_test::threadNameOf(std::stoi(tid));
    if (name.compare(0, 3, "ZRA") == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One entry point called by a case, and the result it must give.
struct EntryCase {
  const char* name;
  std::function<jint()> enter;
  jint result;
};

// Calls the case's entry point and returns what it wrote on standard output.
// The result is compared once standard output is back: gtest writes its
// failures there.
std::string enterCapturing(const EntryCase& c) {
  std::string out;
  jint result;
  {
    zra_test::FdCapture stdoutCapture(STDOUT_FILENO);
    result = c.enter();
    out = stdoutCapture.text();
  }
  EXPECT_EQ(result, c.result) << out;
  return out;
}

}  // namespace

// A copy of the library loaded after another one (a renamed file, or one in
// another folder) refuses at every entry point, with one FATAL console line
// naming the copy loaded first written before it returns, and starts nothing:
// no logger thread, log file or agent of its own. Named at the JVM's start it
// lets the JVM start with the first copy's agent.
TEST(EntryPoints, EveryEntryOfALaterCopyRefuses) {
  TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  TempDir dir;
  const std::string first = dir.path() + "/" + ZRA_InstrumentationsApis::AGENT_LIB_NAME;
  const std::string later = dir.path() + "/renamed-agent.so";
  for (const std::string& path : {first, later}) {
    std::ofstream(path, std::ios::binary) << zra_test::readFile(ZRA_AGENT_LIB);
  }
  // Kept loaded, as the JVM keeps an agent.
  ASSERT_NE(dlopen(first.c_str(), RTLD_NOW), nullptr) << dlerror();
  void* copy = dlopen(later.c_str(), RTLD_NOW);
  ASSERT_NE(copy, nullptr) << dlerror();
  auto onLoad = reinterpret_cast<decltype(&Agent_OnLoad)>(dlsym(copy, "Agent_OnLoad"));
  auto onAttach = reinterpret_cast<decltype(&Agent_OnAttach)>(dlsym(copy, "Agent_OnAttach"));
  auto jniOnLoad = reinterpret_cast<decltype(&JNI_OnLoad)>(dlsym(copy, "JNI_OnLoad"));
  ASSERT_TRUE(onLoad != nullptr && onAttach != nullptr && jniOnLoad != nullptr);
  const std::vector<std::string> threadsBefore = agentThreads();
  const EntryCase cases[] = {
      {"Agent_OnLoad", [onLoad] { return onLoad(zra_test::jvm(), nullptr, nullptr); }, JNI_OK},
      {"Agent_OnAttach",
       [onAttach] {
         char options[] = "test.a=1";
         return onAttach(zra_test::jvm(), options, nullptr);
       },
       JNI_ERR},
      {"JNI_OnLoad", [jniOnLoad] { return jniOnLoad(zra_test::jvm(), nullptr); }, 0},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = enterCapturing(c);
    EXPECT_EQ(zra_test::occurrences(
                  out, "] Another copy of the agent is already loaded from " + first + ", not starting this one\n"),
              1u)
        << out;
    EXPECT_EQ(zra_test::occurrences(out, "[FATAL]: "), 1u) << out;
  }
  EXPECT_EQ(agentThreads(), threadsBefore);
  EXPECT_TRUE(zra_test::listDir(logs.path()).empty());
}

// Another object named libzra-native-agent.so loaded after this image, as a
// refused copy stays mapped (-z nodelete), leaves this image's entry points
// free: the agent starts, and a later entry answers as after any start.
TEST(EntryPoints, ACopyLoadedLaterLeavesThisOneFree) {
  zra_test::LogDir logs;
  std::string copy = std::string(ZRA_COMPANION_DIR) + "/" + ZRA_InstrumentationsApis::AGENT_LIB_NAME;
  ASSERT_NE(dlopen(copy.c_str(), RTLD_NOW), nullptr) << dlerror();
  buildStandIns();
  const EntryCase cases[] = {
      {"Agent_OnAttach", [] { return attach("test.a=1"); }, 0},
      {"Agent_OnLoad", [] { return Agent_OnLoad(zra_test::jvm(), nullptr, nullptr); }, 0},
      {"JNI_OnLoad", [] { return JNI_OnLoad(zra_test::jvm(), nullptr); }, JNI_VERSION_1_6},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = enterCapturing(c);
    EXPECT_EQ(out.find("Another copy of the agent"), std::string::npos) << out;
  }
  EXPECT_EQ(g_journal, (std::vector<std::string>{"agent opened", "agent activated"}));
  ZRA_Logger::drain();
  std::string log = zra_test::readFile(zra_test::currentLogFile(logs.path()));
  EXPECT_EQ(zra_test::occurrences(log, "] Agent already injected\n"), 2u) << log;
}
