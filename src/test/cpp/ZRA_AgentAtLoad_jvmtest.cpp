// The load-time agent in this binary's JVM: for -agentlib:zraload HotSpot
// finds Agent_OnLoad_zraload in the executable, which runs the real
// Agent_OnLoad at JVM start. Only the entry jvm.AtLoad.Agent starts the JVM
// that way; elsewhere these tests skip. What it shows: the capabilities read
// back from the agent's environment, the JVM-ready gate opened once by the VM
// init, the count of loaded classes, a session stop switching GC events off,
// and the error answers of class-bytes requests, each once with its
// conversation id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ControlRequests.h"
#include "HostFixtures.h"
#include "JvmFacts.h"
#include "JvmHarness.h"
#include "TestUtil.h"
#include "ZRA_Agent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_Stream.h"
#include "qor-protocol.pb.h"

using com::trelvo::ostrel::profiler::qor::v1::PControlResponse;
using zra_test::exceptionCleared;
using zra_test::HostCall;
using zra_test::LocalRef;
using zra_test::ProfilerServiceFixture;

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm);

namespace {

// What the start left for the tests, until the agent is unloaded at the end.
struct AtLoad {
  zra_test::TempDir logs;
  std::unique_ptr<zra_test::FdCapture> console;  // standard output since the start
  std::string consoleText;                       // once the capture has ended
  jint result = JNI_ERR;
  bool gateOpenAfterOnLoad = false;
};
AtLoad* g_atLoad = nullptr;

const char* const READY_LINE = "---- JVM is READY ----";

// Standard output from the start up to a line logged now: the console
// logger writes in order, so everything the VM init logged is in it.
const std::string& consoleSinceStart() {
  if (g_atLoad->console) {
    ZRA_CONSOLE_INFO("at-load console mark");
    g_atLoad->consoleText = g_atLoad->console->waitFor("at-load console mark");
    g_atLoad->console.reset();
    std::fputs(g_atLoad->consoleText.c_str(), stdout);
    std::fflush(stdout);
  }
  return g_atLoad->consoleText;
}

// Stops the agent and the stream as the JVM's unload would, before exit.
class UnloadAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_atLoad == nullptr) return;
    consoleSinceStart();
    Agent_OnUnload(zra_test::jvm());
    delete g_atLoad;  // and its log folder
    g_atLoad = nullptr;
  }
};
::testing::Environment* const g_unload = ::testing::AddGlobalTestEnvironment(new UnloadAtEnd);

// The real stream of the agent, with the host's classes bound by its
// reporter, and the answers the host received.
class AgentAtLoadSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_atLoad == nullptr) GTEST_SKIP() << "runs in the entry jvm.AtLoad.Agent";
    m_stream = dynamic_cast<ZRA_APM_Stream*>(ZRA_Stream::instance());
    ASSERT_NE(m_stream, nullptr);
    ASSERT_TRUE(zra_test::waitFor([&] { return !calls("getInstance").empty(); }, std::chrono::seconds(30)))
        << "the reporter did not bind the host's classes";
    m_since = m_service.count();
  }

  // The host's calls of that name since the test began.
  std::vector<HostCall> calls(const std::string& call) {
    std::vector<HostCall> out;
    std::vector<HostCall> all = m_service.calls();
    for (size_t i = m_since; i < all.size(); ++i) {
      if (all[i].call == call) out.push_back(all[i]);
    }
    return out;
  }
  // Hands a request over as the host does and waits for one more answer of that type.
  void request(const std::string& bytes, const std::string& answer) {
    const std::string call = "sendControlResponse:" + answer;
    size_t before = calls(call).size();
    ASSERT_EQ(m_stream->gw_to_native(bytes.data(), bytes.size()), 1);
    ASSERT_TRUE(zra_test::waitFor([&] { return calls(call).size() > before; }, std::chrono::seconds(30))) << answer;
  }
  void start(const std::string& session) { request(zra_test::startRequest(session, {}), "ProfilingSessionStarted"); }
  void stop(const std::string& session) { request(zra_test::stopRequest(session), "ProfilingSessionStopped"); }

  JNIEnv* m_env = zra_test::env();
  ProfilerServiceFixture m_service{m_env};
  ZRA_APM_Stream* m_stream = nullptr;
  size_t m_since = 0;
};

}  // namespace

// HotSpot looks for an agent linked into the executable under this name.
extern "C" JNIEXPORT jint JNICALL Agent_OnLoad_zraload(JavaVM* vm, char* options, void* reserved) {
  g_atLoad = new AtLoad();
  setenv("ZRA_LOG_FILE_PATH", g_atLoad->logs.path().c_str(), 1);
  g_atLoad->console.reset(new zra_test::FdCapture(STDOUT_FILENO));
  g_atLoad->result = Agent_OnLoad(vm, options, reserved);
  g_atLoad->gateOpenAfterOnLoad = ZRA_AgentGlobal::VMGlobals.jvm_is_ready;
  return g_atLoad->result;
}

// The capabilities of the agent's environment are exactly those the base
// agent adds; JDK 17 has sampled allocations.
TEST(AgentAtLoad, CapabilitiesReadBackAsTheAgentSetsThem) {
  if (g_atLoad == nullptr) GTEST_SKIP() << "runs in the entry jvm.AtLoad.Agent";
  jvmtiCapabilities has;
  std::memset(&has, 0, sizeof(has));
  ASSERT_EQ(ZRA_AgentGlobal::VMGlobals.jvmti_env->GetCapabilities(&has), JVMTI_ERROR_NONE);
  jvmtiCapabilities want;
  std::memset(&want, 0, sizeof(want));
  want.can_tag_objects = 1;
  want.can_redefine_classes = 1;
  want.can_get_line_numbers = 1;
  want.can_generate_exception_events = 1;
  want.can_redefine_any_class = 1;
  want.can_generate_compiled_method_load_events = 1;
  want.can_generate_vm_object_alloc_events = 1;
  want.can_generate_garbage_collection_events = 1;
  want.can_generate_object_free_events = 1;
  want.can_retransform_classes = 1;
  want.can_retransform_any_class = 1;
  want.can_generate_sampled_object_alloc_events = 1;
  const unsigned char* a = reinterpret_cast<const unsigned char*>(&has);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&want);
  for (size_t i = 0; i < sizeof(has); ++i) {
    EXPECT_EQ(static_cast<unsigned>(a[i]), static_cast<unsigned>(b[i])) << "byte " << i << " of jvmtiCapabilities";
  }
}

// The start leaves the gate closed; the VM init opens it, once.
TEST(AgentAtLoad, JvmReadyGateOpensOnceAtVmInit) {
  if (g_atLoad == nullptr) GTEST_SKIP() << "runs in the entry jvm.AtLoad.Agent";
  EXPECT_EQ(g_atLoad->result, JNI_OK);
  EXPECT_FALSE(g_atLoad->gateOpenAfterOnLoad) << "Agent_OnLoad opened the gate";
  EXPECT_TRUE(ZRA_AgentGlobal::VMGlobals.jvm_is_ready);
  const std::string& console = consoleSinceStart();
  EXPECT_EQ(zra_test::occurrences(console, READY_LINE), 1u) << console;
}

// The agent's count of loaded classes is the JVM's own within 2 %: the
// classes the JVM had at the VM init, and those loaded since, each once.
TEST(AgentAtLoad, LoadedClassCountIsTheJvmsOwn) {
  if (g_atLoad == nullptr) GTEST_SKIP() << "runs in the entry jvm.AtLoad.Agent";
  ZRA_Agent* agent = ZRA_Agent::instance();
  ASSERT_NE(agent, nullptr);
  // The question's own classes, loaded before the count.
  zra_test::facts::loadedClasses();
  jint before = zra_test::facts::loadedClasses();
  ACE_UINT32 counted = agent->loadedClassCount.value();
  jint after = zra_test::facts::loadedClasses();
  std::printf("loaded classes: JVM %d before, agent %u, JVM %d after\n", before, counted, after);
  EXPECT_GE(counted, before * 0.98);
  EXPECT_LE(counted, after * 1.02);
}

// Collections post their start and finish to the fast collector (counted by
// gcCount with each finish) until a session stop switches GC events off.
TEST_F(AgentAtLoadSession, SessionStopSwitchesGcEventsOff) {
  ZRA_Agent* agent = ZRA_Agent::instance();
  ASSERT_NE(agent, nullptr);
  start("s-gc");
  ACE_UINT64 before = agent->gcCount.value();
  zra_test::systemGc(m_env);
  EXPECT_GT(agent->gcCount.value(), before) << "no collection reached the agent before the stop";
  stop("s-gc");
  before = agent->gcCount.value();
  zra_test::systemGc(m_env);
  zra_test::systemGc(m_env);
  EXPECT_EQ(agent->gcCount.value(), before) << "collections still reach the agent after the stop";
  EXPECT_FALSE(agent->gcActive.value());
}

// Each conversation gets one answer with its own id: the error answer (no
// bytes) for a class not loaded or named in another form, the class file
// for a loaded class, also to a second conversation asking for it at once.
// The stop comes once all were answered: an answer still on its way would
// have come before the stop's.
TEST_F(AgentAtLoadSession, ClassBytesRequestsAreAnsweredOnceEachWithTheirConversation) {
  LocalRef hello(m_env, zra_test::findClass(m_env, "zra/fixtures/Hello"));
  start("s-bytes");
  struct Case {
    const char* conversation;
    const char* name;
    bool bytes;
  } cases[] = {
      {"c-missing", "zra/fixtures/NoSuchClass", false},
      {"c-dots", "zra.fixtures.Hello", false},
      {"c-loaded", "zra/fixtures/Hello", true},
      {"c-loaded-too", "zra/fixtures/Hello", true},
  };
  for (const Case& c : cases) {
    std::string bytes = zra_test::classBytesRequest("s-bytes", c.conversation, c.name);
    ASSERT_EQ(m_stream->gw_to_native(bytes.data(), bytes.size()), 1);
  }
  ASSERT_TRUE(zra_test::waitFor([&] { return calls("sendControlResponse:CompiledClassFile").size() >= 4; },
                                std::chrono::seconds(30)));
  stop("s-bytes");

  std::map<std::string, std::vector<std::string>> answers;
  for (const HostCall& call : calls("sendControlResponse:CompiledClassFile")) {
    PControlResponse response;
    ASSERT_TRUE(response.ParseFromString(call.bytes));
    EXPECT_EQ(response.metadata().session_id(), "s-bytes");
    answers[response.metadata().conversation_id()].push_back(response.payload().compiled_class_file().compiledclassfile());
  }
  EXPECT_EQ(answers.size(), sizeof(cases) / sizeof(cases[0]));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conversation);
    ASSERT_EQ(answers[c.conversation].size(), 1u);
    const std::string& file = answers[c.conversation][0];
    if (c.bytes) {
      ASSERT_GE(file.size(), 4u);
      EXPECT_EQ(file.substr(0, 4), std::string("\xCA\xFE\xBA\xBE", 4));
    } else {
      EXPECT_TRUE(file.empty());
    }
  }
  EXPECT_FALSE(m_env->ExceptionCheck());
}
