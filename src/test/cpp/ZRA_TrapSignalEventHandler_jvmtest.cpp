// The trap handler inside a real JVM 17: breakpoints at libjvm's allocation
// senders while Java allocates (and none where SIGTRAP cannot be taken), the
// JVM's own SIGQUIT use (thread dumps, jcmd's attach) with the handler built
// after the JVM started, and the masks of the agent started at load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "JvmHarness.h"
#include "SignalTestUtil.h"
#include "TestUtil.h"
#include "ZRA_Agent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_TrapSignalEventHandler.h"
#include "ZRA_Utils.h"

extern char** environ;

using zra::utils::Constants;
using zra_test::LocalRef;
using zra_test::handlerOf;
using zra_test::TempDir;
typedef ZRA_TrapSignalEventHandler Trap;

namespace {

const int ROUNDS = 20000;
const int LARGE = 16 * 1024 * 1024;  // never in a thread-local buffer

// What zra.fixtures.Allocations.churn returns.
long long expectedChurn(int rounds, int large) {
  long long sum = 0;
  for (int i = 0; i < rounds; ++i) {
    int length = 64 + i % 64;
    sum += length + static_cast<signed char>(i);
    if (i % 1000 == 0) sum += large + static_cast<signed char>(i / 1000);
  }
  return sum;
}

long long churn(int rounds, int large) {
  JNIEnv* env = zra_test::env();
  LocalRef cls(env, env->FindClass("zra/fixtures/Allocations"));
  if (zra_test::exceptionCleared(env) || cls.get() == nullptr) return -1;
  jmethodID method = env->GetStaticMethodID(cls.as<jclass>(), "churn", "(II)J");
  if (zra_test::exceptionCleared(env) || method == nullptr) return -1;
  jlong sum = env->CallStaticLongMethod(cls.as<jclass>(), method, rounds, large);
  return zra_test::exceptionCleared(env) ? -1 : sum;
}

unsigned char byteAt(uintptr_t address) { return *reinterpret_cast<const volatile unsigned char*>(address); }

std::string hex(uintptr_t address) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(address));
  return text;
}

class TrapJvm : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRA_LOG_FILE_PATH", m_dir.path().c_str(), 1);
    ZRA_Logger::setLogPath("x");
    const ZRA_AgentGlobal::VMGlobalsRecord& vm = ZRA_AgentGlobal::VMGlobals;
    m_inNewTlab = reinterpret_cast<uintptr_t>(vm.send_allocation_in_new_tlab);
    m_outsideTlab = reinterpret_cast<uintptr_t>(vm.send_allocation_outside_tlab);
    ASSERT_NE(0U, m_inNewTlab) << "libjvm's send_allocation_in_new_tlab";
    ASSERT_NE(0U, m_outsideTlab) << "libjvm's send_allocation_outside_tlab";
  }

  TempDir m_dir;
  uintptr_t m_inNewTlab = 0;
  uintptr_t m_outsideTlab = 0;
};

}  // namespace

TEST_F(TrapJvm, HeapMonitorByTrapsPlantsAtBothSendersTheJvmComputesAndCloseRestoresTheCode) {
  const unsigned char inNewTlab = byteAt(m_inNewTlab);
  const unsigned char outsideTlab = byteAt(m_outsideTlab);
  void* trapBefore = handlerOf(SIGTRAP);
  const long long expected = expectedChurn(ROUNDS, LARGE);

  setenv("USE_TRAPS_FOR_HEAP_MONITOR", "", 1);
  ZRA_Agent agent(0);
  agent.m_trap_handler = std::make_shared<Trap>();
  ASSERT_EQ(Constants::SUCCESS, agent.setUpTrapHandler());
  agent.profile_heap_via_traps_only = true;  // what open does with that result
  unsetenv("USE_TRAPS_FOR_HEAP_MONITOR");
  EXPECT_EQ(Trap::BREAKPOINT, byteAt(m_inNewTlab));
  EXPECT_EQ(Trap::BREAKPOINT, byteAt(m_outsideTlab));
  void* trapAgent = handlerOf(SIGTRAP);
  EXPECT_NE(trapBefore, trapAgent);
  std::string log = zra_test::waitForLog(m_dir.path(), "Memory monitor via trap enabled");
  EXPECT_NE(std::string::npos, log.find("] Set breakpoint at " + hex(m_inNewTlab) + "\n")) << log;
  EXPECT_NE(std::string::npos, log.find("] Set breakpoint at " + hex(m_outsideTlab) + "\n")) << log;
  EXPECT_EQ(2U, zra_test::occurrences(log, "] Set breakpoint at ")) << "this JDK has no _event senders\n" << log;
  EXPECT_NE(std::string::npos, log.find("] Memory monitor via trap enabled\n")) << log;

  // Disabled: the senders return at once.
  EXPECT_EQ(expected, churn(ROUNDS, LARGE));

  // Enabled by a message to the handler's thread: the actions run on each trap.
  ASSERT_EQ(0, agent.m_trap_handler->activate());
  ASSERT_TRUE(agent.m_trap_handler->handle(ZRA_Message::build(1)));
  log = zra_test::waitForLog(m_dir.path(), "] Enabled send_allocation_outside_tlab\n");
  EXPECT_NE(std::string::npos, log.find("] Enabled send_allocation_in_new_tlab\n")) << log;
  EXPECT_EQ(expected, churn(ROUNDS, LARGE));

  EXPECT_EQ(Constants::SUCCESS, agent.removeTrapHandler());
  EXPECT_EQ(inNewTlab, byteAt(m_inNewTlab));
  EXPECT_EQ(outsideTlab, byteAt(m_outsideTlab));
  // A trap taken just before a byte came back may still be on its way.
  EXPECT_EQ(trapAgent, handlerOf(SIGTRAP)) << "SIGTRAP stays with the handler";
  log = zra_test::waitForLog(m_dir.path(), "] Remove breakpoint at " + hex(m_outsideTlab) + "\n");
  EXPECT_NE(std::string::npos, log.find("] Remove breakpoint at " + hex(m_inNewTlab) + "\n")) << log;
  EXPECT_EQ(expected, churn(ROUNDS, LARGE));
}

// Where SIGTRAP cannot be made the handler's, HotSpot's allocation senders
// keep their code: with an int3 planted, the first allocation that refills a
// thread-local buffer would end the JVM.
TEST_F(TrapJvm, ARefusedSigtrapLeavesTheSendersAloneAndTheJvmAllocates) {
  const unsigned char inNewTlab = byteAt(m_inNewTlab);
  const unsigned char outsideTlab = byteAt(m_outsideTlab);
  void* trapBefore = handlerOf(SIGTRAP);

  setenv("USE_TRAPS_FOR_HEAP_MONITOR", "", 1);
  ZRA_Agent agent(0);
  agent.m_trap_handler = std::make_shared<Trap>();
  int result = Constants::SUCCESS;
  // sigaction reports success and installs nothing.
  ASSERT_TRUE(zra_test::withSigactionRefused(SIGTRAP, 0, [&] { result = agent.setUpTrapHandler(); }));
  unsetenv("USE_TRAPS_FOR_HEAP_MONITOR");
  EXPECT_EQ(Constants::ERROR, result);
  EXPECT_EQ(trapBefore, handlerOf(SIGTRAP));
  ASSERT_EQ(inNewTlab, byteAt(m_inNewTlab));
  ASSERT_EQ(outsideTlab, byteAt(m_outsideTlab));
  EXPECT_EQ(expectedChurn(ROUNDS, LARGE), churn(ROUNDS, LARGE));
  std::string log = zra_test::waitForLog(m_dir.path(), "Unable to monitor heap", std::chrono::seconds(60));
  EXPECT_NE(std::string::npos, log.find("] Unable to monitor heap : SIGTRAP handler not installed\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("Set breakpoint at ")) << log;
}

namespace {

std::atomic<int> g_outsideCalls{0};
std::atomic<int> g_withoutKlass{0};
std::atomic<uintptr_t> g_largest{0};

}  // namespace

TEST_F(TrapJvm, AnEnabledBreakpointReadsTheSendersArgumentRegisters) {
  Trap handler;
  ASSERT_TRUE(handler.registerSignal(SIGTRAP));
  // send_allocation_outside_tlab(Klass*, HeapWord*, size_t alloc_size, JavaThread*)
  ASSERT_TRUE(handler.setup_breakpoint(
      m_outsideTlab,
      [](ucontext_t* context) {
        g_outsideCalls.fetch_add(1);
        if (Trap::arg0(context) == 0) g_withoutKlass.fetch_add(1);
        uintptr_t size = Trap::arg2(context);
        uintptr_t seen = g_largest.load();
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
      },
      "send_allocation_outside_tlab"));
  handler.doHandle(ZRA_Message::build(1));

  EXPECT_EQ(expectedChurn(ROUNDS, LARGE), churn(ROUNDS, LARGE));
  EXPECT_GE(g_outsideCalls.load(), ROUNDS / 1000);
  EXPECT_EQ(0, g_withoutKlass.load());
  // The array's size in bytes: its length and a header.
  EXPECT_GE(g_largest.load(), static_cast<uintptr_t>(LARGE));
  EXPECT_LT(g_largest.load(), static_cast<uintptr_t>(LARGE) + 64);
  EXPECT_TRUE(handler.delete_all());
  EXPECT_TRUE(handler.removeSignal(SIGTRAP));
}

namespace {

// Runs jcmd against this process; its exit code (-1 when it could not run),
// its output in `out`.
int jcmd(const std::string& command, const std::string& outFile, std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string pid = std::to_string(getpid());
  const char* argv[] = {ZRA_JCMD, "-J-XX:+PerfDisableSharedMem", pid.c_str(), command.c_str(), nullptr};
  pid_t child = -1;
  int rc = posix_spawn(&child, ZRA_JCMD, &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  out = zra_test::readFile(outFile);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// HotSpot installs its SIGQUIT handler after the agents' OnLoad; a handler
// built later replaces it, and must pass the signal on.
TEST_F(TrapJvm, AfterStartUpJcmdAndThreadDumpsStillWorkAndTheJvmLives) {
  Trap handler;
  ASSERT_NE(nullptr, handlerOf(SIGQUIT));
  const std::string alert = "Application failed core dump : 3\n";

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("jcmd Thread.print " + std::to_string(i + 1));
    std::string out;
    EXPECT_EQ(0, jcmd("Thread.print", m_dir.path() + "/jcmd.out", out)) << out;
    EXPECT_NE(std::string::npos, out.find("Full thread dump ")) << out;
  }
  // The first attach signals the JVM; the second finds its listener.
  std::string log = zra_test::waitForLog(m_dir.path(), alert);
  EXPECT_GE(zra_test::occurrences(log, alert), 1U) << log;

  const size_t before = zra_test::occurrences(zra_test::readFile(zra_test::currentLogFile(m_dir.path())), alert);
  {
    zra_test::FdCapture out(STDOUT_FILENO);
    for (int i = 1; i <= 2; ++i) {
      SCOPED_TRACE("kill -3 number " + std::to_string(i));
      ASSERT_EQ(0, kill(getpid(), SIGQUIT));
      EXPECT_TRUE(zra_test::waitFor(
          [&] { return zra_test::occurrences(out.text(), "Full thread dump ") >= static_cast<size_t>(i); },
          std::chrono::seconds(30)))
          << out.text();
    }
  }
  EXPECT_TRUE(zra_test::waitFor([&] {
    log = zra_test::readFile(zra_test::currentLogFile(m_dir.path()));
    return zra_test::occurrences(log, alert) >= before + 2;
  })) << log;
  // Alive and working.
  EXPECT_EQ(expectedChurn(2000, 1024), churn(2000, 1024));
}

// The agent started at load (the entry jvm.AtLoad.Agent, -agentlib:zraload)
// takes SIGILL and SIGQUIT from HotSpot, whose handlers are in place before
// any agent's OnLoad, and SIGABRT from the default. HotSpot gives its
// handlers one mask (every signal but the error ones), read here from its
// SIGSEGV handler, which the agent leaves alone.
TEST(AgentAtLoadSignals, TheAgentsHandlersBlockWhatTheHandlersFoundBlock) {
  const char* options = std::getenv("ZRA_TEST_JVM_OPTIONS");
  if (options == nullptr || std::strstr(options, "-agentlib:zraload") == nullptr) {
    GTEST_SKIP() << "runs in the entry jvm.AtLoad.Agent";
  }
  void* hotspot = handlerOf(SIGSEGV);
  const std::bitset<NSIG> hotspotMask = zra_test::blockedDuring(SIGSEGV);
  ASSERT_GT(hotspotMask.count(), 20U) << "HotSpot's SIGSEGV handler";
  struct Case {
    int signum;
    std::bitset<NSIG> blocked;
  } cases[] = {
      {SIGILL, hotspotMask},
      {SIGQUIT, hotspotMask},
      {SIGABRT, std::bitset<NSIG>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signum));
    void* handler = handlerOf(c.signum);
    EXPECT_NE(hotspot, handler) << "the agent's";
    EXPECT_NE(reinterpret_cast<void*>(SIG_DFL), handler) << "the agent's";
    EXPECT_EQ(c.blocked, zra_test::blockedDuring(c.signum));
  }
}
