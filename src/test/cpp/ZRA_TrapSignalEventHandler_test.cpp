// The trap handler: int3 breakpoints on a function of this binary, the
// instruction-pointer rules of a trap, planting failures, the masks the
// signals are taken with, a SIGTRAP that cannot be taken, and the crash
// signals written and passed on to the disposition found before, in forked
// children.
#include "ZRA_TrapSignalEventHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <algorithm>
#include <bitset>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "SignalTestUtil.h"
#include "TestUtil.h"
#include "ZRA_Agent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_Message.h"
#include "ZRA_Utils.h"

using zra_test::handlerOf;
using zra_test::TempDir;
typedef ZRA_TrapSignalEventHandler Trap;

namespace {

std::atomic<int> g_bodyRuns{0};

// The breakpoint site: kept whole and opaque to the optimiser, so that every
// call really enters it.
__attribute__((noinline, noipa)) long trapTarget(long a, long b, long c, long d) {
  g_bodyRuns.fetch_add(1);
  return a + b + c + d;
}
long (*volatile g_target)(long, long, long, long) = &trapTarget;

__attribute__((noinline, noipa)) long otherTrapTarget(long a, long b, long c, long d) {
  g_bodyRuns.fetch_add(1);
  return a * b * c * d;
}
long (*volatile g_otherTarget)(long, long, long, long) = &otherTrapTarget;

uintptr_t targetAddress() { return reinterpret_cast<uintptr_t>(&trapTarget); }
unsigned char byteAt(uintptr_t address) { return *reinterpret_cast<const volatile unsigned char*>(address); }

// What an action saw, written in signal context: no allocation.
struct Seen {
  std::atomic<int> calls{0};
  uintptr_t args[4] = {0, 0, 0, 0};
};

Trap::Action recorder(Seen& seen) {
  return [&seen](ucontext_t* context) {
    seen.args[0] = Trap::arg0(context);
    seen.args[1] = Trap::arg1(context);
    seen.args[2] = Trap::arg2(context);
    seen.args[3] = Trap::arg3(context);
    seen.calls.fetch_add(1);
  };
}

// A disposition that was there before the agent: counts, then returns.
std::atomic<int> g_previousCalls{0};
void countingSignalHandler(int, siginfo_t*, void*) { g_previousCalls.fetch_add(1); }

void install(int signum, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(signum, &action, nullptr);
}

void installPlain(int signum, void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signum, &action, nullptr);
}

// Runs `body` in a forked child without core dumps; its exit code, 128 + the
// signal that ended it, or -1 when it had not ended within `limit` (then it
// is killed). With `progress`, a counter the child advances in shared memory,
// `limit` counts from its last change: a child slowed by a busy machine is
// waited for, one that stopped is not.
int inChild(const std::function<void()>& body, std::chrono::seconds limit = std::chrono::seconds(20),
            const std::atomic<int>* progress = nullptr) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    zra_test::noLeakCheck() = true;
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    body();
    _exit(0);
  }
  if (child < 0) return -1;
  int status = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  int seen = progress != nullptr ? progress->load() : 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (progress != nullptr && progress->load() != seen) {
      seen = progress->load();
      end = std::chrono::steady_clock::now() + limit;
    }
    if (std::chrono::steady_clock::now() > end) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(TrapBreakpoint, DisabledReturnsAtOnceEnabledSeesTheArgumentsRemovedRunsTheBodyAgain) {
  Trap handler;
  ASSERT_TRUE(handler.registerSignal(SIGTRAP));
  const uintptr_t entry = targetAddress();
  const unsigned char original = byteAt(entry);
  ASSERT_NE(Trap::BREAKPOINT, original);
  Seen seen;
  ASSERT_TRUE(handler.setup_breakpoint(entry, recorder(seen), "trapTarget"));
  EXPECT_EQ(Trap::BREAKPOINT, byteAt(entry));

  g_bodyRuns = 0;
  g_target(1, 2, 3, 4);
  EXPECT_EQ(0, g_bodyRuns.load()) << "a disabled breakpoint returns before the body";
  EXPECT_EQ(0, seen.calls.load()) << "a disabled breakpoint runs no action";

  EXPECT_TRUE(handler.doHandle(ZRA_Message::build(1)));
  g_target(11, 22, 33, 44);
  EXPECT_EQ(0, g_bodyRuns.load());
  ASSERT_EQ(1, seen.calls.load());
  EXPECT_EQ(11U, seen.args[0]);
  EXPECT_EQ(22U, seen.args[1]);
  EXPECT_EQ(33U, seen.args[2]);
  EXPECT_EQ(44U, seen.args[3]);

  EXPECT_TRUE(handler.delete_breakpoint(entry));
  EXPECT_EQ(original, byteAt(entry));
  EXPECT_EQ(10, g_target(1, 2, 3, 4));
  EXPECT_EQ(1, g_bodyRuns.load());
  EXPECT_EQ(1, seen.calls.load());
  EXPECT_FALSE(handler.delete_breakpoint(entry)) << "removed once";
}

TEST(TrapBreakpoint, TheTaskThreadEnablesOnAnyMessage) {
  Trap handler;
  ASSERT_TRUE(handler.registerSignal(SIGTRAP));
  Seen seen;
  ASSERT_TRUE(handler.setup_breakpoint(targetAddress(), recorder(seen), "trapTarget"));
  ASSERT_EQ(0, handler.activate());
  ASSERT_TRUE(handler.handle(ZRA_Message::build(7)));
  // The queue is empty once the thread has taken the message; the flag is
  // set inside doHandle, so keep calling until the action has run.
  EXPECT_TRUE(zra_test::waitFor([&] {
    g_target(5, 6, 7, 8);
    return seen.calls.load() > 0;
  }));
  EXPECT_EQ(5U, seen.args[0]);
  EXPECT_TRUE(handler.delete_all());
  handler.stop();
}

// Threads keep calling the function while its breakpoint is planted and
// removed again and again: a thread that trapped just before its byte came
// back resumes at the restored instruction, and no trap is ever left over
// for the default disposition, which would end the process.
TEST(TrapBreakpoint, CallsRacingWithPlantingAndRemovalAllComeBack) {
  EXPECT_EQ(0, inChild([] {
    installPlain(SIGTRAP, SIG_DFL);
    Trap* handler = new Trap();
    if (!handler->registerSignal(SIGTRAP)) _exit(2);
    static std::atomic<int> traps{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&done] {
        while (!done.load()) g_target(1, 2, 3, 4);
      });
    }
    for (size_t round = 0; round < Trap::MAX_BREAKPOINTS; ++round) {
      int before = traps.load();
      if (!handler->setup_breakpoint(targetAddress(), [](ucontext_t*) { traps.fetch_add(1); }, "trapTarget")) {
        _exit(3);
      }
      handler->doHandle(ZRA_Message::build(1));
      while (traps.load() < before + 20) std::this_thread::yield();
      if (!handler->delete_breakpoint(targetAddress())) _exit(4);
    }
    done = true;
    for (std::thread& caller : callers) caller.join();
    _exit(0);
  }));
}

// The rules of one SIGTRAP, on contexts made by the test: which traps belong
// to a breakpoint, where the thread then resumes, and which are passed on.
TEST(TrapSignal, OnlyAnInt3JustBeforeTheInstructionPointerIsABreakpointsTrap) {
  install(SIGTRAP, &countingSignalHandler);
  Trap handler;
  ASSERT_TRUE(handler.registerSignal(SIGTRAP));
  const uintptr_t entry = targetAddress();
  const uintptr_t returnAddress = 0x1234;

  struct Case {
    const char* name;
    bool removed;       // the breakpoint was removed before the trap
    int code;           // si_code
    uintptr_t rip;      // at the trap
    uintptr_t ripThen;  // after the handler; 0: the word on the stack
    bool returned;      // RSP grew by 8
    int actions;
    int passedOn;
  } cases[] = {
      {"executed int3", false, SI_KERNEL, entry + 1, 0, true, 1, 0},
      {"sent with raise at the byte after", false, SI_TKILL, entry + 1, entry + 1, false, 0, 1},
      {"sent with kill at the byte after", false, SI_USER, entry + 1, entry + 1, false, 0, 1},
      {"int3 whose byte is the instruction pointer", false, SI_KERNEL, entry, entry, false, 0, 1},
      {"int3 elsewhere", false, SI_KERNEL, entry + 17, entry + 17, false, 0, 1},
      {"int3 of a breakpoint removed meanwhile", true, SI_KERNEL, entry + 1, entry, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    ASSERT_TRUE(handler.setup_breakpoint(entry, recorder(seen), "trapTarget"));
    handler.doHandle(ZRA_Message::build(1));
    if (c.removed) {
      ASSERT_TRUE(handler.delete_breakpoint(entry));
    }
    g_previousCalls = 0;

    uintptr_t stack[2] = {returnAddress, 0};
    ucontext_t context;
    std::memset(&context, 0, sizeof(context));
    context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(c.rip);
    context.uc_mcontext.gregs[REG_RSP] = reinterpret_cast<greg_t>(&stack[0]);
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    info.si_signo = SIGTRAP;
    info.si_code = c.code;

    EXPECT_EQ(0, handler.handle_signal(SIGTRAP, &info, &context));
    EXPECT_EQ(c.ripThen != 0 ? c.ripThen : returnAddress, Trap::pc(&context));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&stack[0]) + (c.returned ? 8 : 0), Trap::sp(&context));
    EXPECT_EQ(c.actions, seen.calls.load());
    EXPECT_EQ(c.passedOn, g_previousCalls.load());
    handler.delete_breakpoint(entry);
  }
}

// raise(SIGTRAP) matches no breakpoint: it goes to the disposition found
// before, and the agent's handler stays installed for the next trap.
TEST(TrapSignal, AnUnmatchedTrapIsPassedOnAndTheHandlerStays) {
  struct Case {
    const char* name;
    void (*before)();
    int status;
    int previousCalls;
  } cases[] = {
      {"a handler that returns", [] { install(SIGTRAP, &countingSignalHandler); }, 0, 2},
      {"ignored", [] { installPlain(SIGTRAP, SIG_IGN); }, 0, 0},
      {"the default, which ends the process", [] { installPlain(SIGTRAP, SIG_DFL); }, 128 + SIGTRAP, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = inChild([&c] {
      c.before();
      Trap* handler = new Trap();
      if (!handler->registerSignal(SIGTRAP)) _exit(2);
      void* ours = handlerOf(SIGTRAP);
      g_previousCalls = 0;
      raise(SIGTRAP);
      raise(SIGTRAP);
      _exit(handlerOf(SIGTRAP) == ours && g_previousCalls.load() == c.previousCalls ? 0 : 3);
    });
    EXPECT_EQ(c.status, status);
  }
}

// The disposition found at registration comes back when the handler lets go
// of a signal, and a second handler object never takes the first one's
// dispatcher for the disposition to pass on to.
TEST(TrapSignal, TheDispositionFoundBeforeIsTheOneSignalsGoToAndComeBackTo) {
  struct Case {
    const char* name;
    void (*run)();
  } cases[] = {
      {"removeSignal",
       [] {
         Trap* handler = new Trap();
         if (!handler->registerSignal(SIGTRAP) || !handler->removeSignal(SIGTRAP)) _exit(2);
         if (handlerOf(SIGTRAP) != reinterpret_cast<void*>(&countingSignalHandler)) _exit(3);
         raise(SIGTRAP);
         _exit(g_previousCalls.load() == 1 ? 0 : 4);
       }},
      {"the destructor",
       [] {
         { Trap handler; }
         if (handlerOf(SIGQUIT) != reinterpret_cast<void*>(&countingSignalHandler)) _exit(3);
         raise(SIGQUIT);
         _exit(g_previousCalls.load() == 1 ? 0 : 4);
       }},
      {"a second handler object",
       [] {
         new Trap();
         new Trap();
         raise(SIGQUIT);
         _exit(g_previousCalls.load() == 1 ? 0 : 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, inChild([&c] {
      g_previousCalls = 0;
      install(SIGTRAP, &countingSignalHandler);
      install(SIGQUIT, &countingSignalHandler);
      c.run();
    }));
  }
}

// The handler found before runs from the agent's, so the agent's must block
// what that handler was installed to block (HotSpot's: every signal but the
// error ones), also when a second handler object finds the first one's
// dispatcher. Each case blocks a set no other case has.
TEST(TrapSignal, EachSignalIsTakenWithTheMaskOfTheHandlerFoundBefore) {
  struct Case {
    int signum;
    std::vector<int> blocked;
  } cases[] = {
      {SIGABRT, {SIGUSR1, SIGHUP}},
      {SIGILL, {SIGUSR2, SIGPIPE, SIGALRM}},
      {SIGQUIT, {SIGTERM, SIGCHLD, SIGWINCH, SIGRTMIN + 3}},
      {SIGTRAP, {SIGINT, SIGURG, SIGPROF}},
  };
  for (const Case& c : cases) {
    struct sigaction previous;
    std::memset(&previous, 0, sizeof(previous));
    previous.sa_sigaction = &countingSignalHandler;
    previous.sa_flags = SA_SIGINFO;
    sigemptyset(&previous.sa_mask);
    for (int s : c.blocked) sigaddset(&previous.sa_mask, s);
    ASSERT_EQ(0, sigaction(c.signum, &previous, nullptr));
  }
  auto expectMasks = [&cases](const char* when) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(strsignal(c.signum)) + ", " + when);
      std::bitset<NSIG> want;
      for (int s : c.blocked) want[s] = true;
      EXPECT_NE(reinterpret_cast<void*>(&countingSignalHandler), handlerOf(c.signum)) << "not taken";
      EXPECT_EQ(want, zra_test::blockedDuring(c.signum));
    }
  };
  {
    Trap first;
    ASSERT_TRUE(first.registerSignal(SIGTRAP));
    expectMasks("registered once");
    Trap second;
    ASSERT_TRUE(second.registerSignal(SIGTRAP));
    expectMasks("registered again over the first");
  }
  for (const Case& c : cases) installPlain(c.signum, SIG_DFL);
}

// A thread dump request must not fail the system call it interrupts, as the
// JVM's own handler (SA_RESTART) does not.
TEST(TrapSignal, AnInterruptedBlockingReadGoesOn) {
  EXPECT_EQ(0, inChild([] {
    install(SIGQUIT, &countingSignalHandler);
    new Trap();
    int pipes[2];
    if (pipe(pipes) != 0) _exit(2);
    std::atomic<ssize_t> got{-2};
    std::atomic<int> error{0};
    std::thread reader([&] {
      char byte = 0;
      ssize_t n = read(pipes[0], &byte, 1);
      error = errno;
      got = n;
    });
    // A signal sent before the read began is harmless either way; the ones
    // after it are the test.
    for (int i = 1; i <= 20; ++i) {
      pthread_kill(reader.native_handle(), SIGQUIT);
      while (g_previousCalls.load() < i && got.load() == -2) std::this_thread::yield();
      if (got.load() != -2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (write(pipes[1], "x", 1) != 1) _exit(3);
    reader.join();
    _exit(got.load() == 1 ? 0 : 10 + error.load());
  }));
}

TEST(TrapBreakpoint, PlantingThatCannotWriteTheCodePlantsNothingAndSaysSo) {
  TempDir dir;
  Trap handler;
  const long page = sysconf(_SC_PAGESIZE);

  // A file mapped shared from a read-only descriptor: never writable.
  std::string path = dir.path() + "/code";
  {
    std::string bytes(page, '\x90');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    close(fd);
  }
  int fd = open(path.c_str(), O_RDONLY);
  void* shared = mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(MAP_FAILED, shared);
  // A page that is no longer mapped (unmapped last, so that nothing takes it).
  void* gone = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, gone);
  munmap(gone, page);

  struct Case {
    const char* name;
    uintptr_t address;
  } cases[] = {
      {"unmapped page", reinterpret_cast<uintptr_t>(gone) + 16},
      {"read-only shared file page", reinterpret_cast<uintptr_t>(shared) + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(handler.setup_breakpoint(c.address, [](ucontext_t*) {}, c.name));
    EXPECT_FALSE(handler.delete_breakpoint(c.address)) << "nothing was recorded";
  }
  EXPECT_EQ(0x90, byteAt(reinterpret_cast<uintptr_t>(shared) + 16));
  EXPECT_TRUE(handler.setup_breakpoint(0, [](ucontext_t*) {}, "not found")) << "a missing symbol is no failure";
  EXPECT_FALSE(handler.delete_breakpoint(0));
  munmap(shared, page);
}

TEST(TrapBreakpoint, ASecondBreakpointAtTheSameAddressIsRefused) {
  Trap handler;
  const uintptr_t entry = targetAddress();
  const unsigned char original = byteAt(entry);
  ASSERT_TRUE(handler.setup_breakpoint(entry, [](ucontext_t*) {}, "first"));
  // Planted again it would keep int3 as the byte to restore.
  EXPECT_FALSE(handler.setup_breakpoint(entry, [](ucontext_t*) {}, "second"));
  EXPECT_TRUE(handler.delete_all());
  EXPECT_EQ(original, byteAt(entry));
  // Removed, the address can take a breakpoint again.
  ASSERT_TRUE(handler.setup_breakpoint(entry, [](ucontext_t*) {}, "third"));
  EXPECT_TRUE(handler.delete_breakpoint(entry));
  EXPECT_EQ(original, byteAt(entry));
}

TEST(TrapBreakpoint, AFullTableRefusesAndEveryPlantedByteComesBack) {
  Trap handler;
  const long page = sysconf(_SC_PAGESIZE);
  char* code = static_cast<char*>(mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(code));
  for (size_t i = 0; i <= Trap::MAX_BREAKPOINTS; ++i) code[i] = static_cast<char>(i + 1);
  for (size_t i = 0; i < Trap::MAX_BREAKPOINTS; ++i) {
    ASSERT_TRUE(handler.setup_breakpoint(reinterpret_cast<uintptr_t>(code + i), [](ucontext_t*) {}, "slot"));
  }
  EXPECT_FALSE(handler.setup_breakpoint(reinterpret_cast<uintptr_t>(code + Trap::MAX_BREAKPOINTS),
                                        [](ucontext_t*) {}, "one too many"));
  EXPECT_EQ(static_cast<char>(Trap::MAX_BREAKPOINTS + 1), code[Trap::MAX_BREAKPOINTS]);
  EXPECT_TRUE(handler.delete_all());
  for (size_t i = 0; i < Trap::MAX_BREAKPOINTS; ++i) ASSERT_EQ(static_cast<char>(i + 1), code[i]) << i;
  munmap(code, page);
}

namespace {

// The file logger writing into a fresh folder, its file open: the alert
// descriptor that forked children inherit.
class CrashSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZRA_LOG_FILE_PATH", m_dir.path().c_str(), 1);
    ZRA_Logger::setLogPath("x");
    ZRA_LOG_INFO("crash signal test");
    m_log = zra_test::waitForLog(m_dir.path(), "crash signal test");
    ASSERT_FALSE(m_log.empty());
  }

  // What the log gained since the last call.
  std::string logged() {
    std::string all = zra_test::readFile(zra_test::currentLogFile(m_dir.path()));
    std::string added = all.substr(std::min(all.size(), m_seen));
    m_seen = all.size();
    return added;
  }

  TempDir m_dir;
  std::string m_log;
  size_t m_seen = 0;
};

void illegalInstruction() { asm volatile("ud2"); }

void exitWithSignal(int signum, siginfo_t*, void*) { _exit(40 + signum); }

// Lines "<module>(<symbol>+<offset>) [<address>]" as glibc writes them.
size_t frameLinesAfter(const std::string& text, const std::string& alert) {
  size_t at = text.find(alert);
  if (at == std::string::npos) return 0;
  size_t frames = 0;
  static const std::regex frame(R"(^\S*(\(.*\))? ?\[0x[0-9a-f]+\]$)");
  for (const std::string& line : zra_test::lines(text.substr(at + alert.size()))) {
    if (!std::regex_match(line, frame)) break;
    ++frames;
  }
  return frames;
}

}  // namespace

TEST_F(CrashSignal, TheAlertLineAndFramesAreWrittenThenTheSignalGoesWhereItWentBefore) {
  logged();
  struct Case {
    const char* name;
    std::function<void()> run;
    int status;
    const char* alert;
    int alerts;
  } cases[] = {
      {"abort with the default disposition",
       [] {
         installPlain(SIGABRT, SIG_DFL);
         new Trap();
         std::abort();
       },
       128 + SIGABRT, "Application failed core dump : 6\n", 1},
      {"an illegal instruction under a handler that ends the process",
       [] {
         install(SIGILL, &exitWithSignal);
         new Trap();
         illegalInstruction();
       },
       40 + SIGILL, "Application failed core dump : 4\n", 1},
      {"SIGQUIT twice under a handler that returns",
       [] {
         g_previousCalls = 0;
         install(SIGQUIT, &countingSignalHandler);
         new Trap();
         raise(SIGQUIT);
         raise(SIGQUIT);
         _exit(g_previousCalls.load() == 2 ? 0 : 1);
       },
       0, "Application failed core dump : 3\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, inChild(c.run));
    std::string text = logged();
    size_t count = 0;
    for (size_t at = text.find(c.alert); at != std::string::npos; at = text.find(c.alert, at + 1)) ++count;
    EXPECT_EQ(static_cast<size_t>(c.alerts), count) << text;
    EXPECT_GE(frameLinesAfter(text, c.alert), 3U) << text;
    // "zra_unit_tests(+0x..)" from a position-independent binary, "zra_unit_tests[0x..]" from the
    // sanitizer builds' fixed-address one.
    EXPECT_TRUE(text.find("zra_unit_tests(") != std::string::npos || text.find("zra_unit_tests[") != std::string::npos)
        << "frames of this binary\n" << text;
  }
}

// A signal that lands while its thread holds the allocator's lock: a handler
// that allocated (or used stdio) would wait for that lock forever. Such a
// handler hangs on the first or second signal; the count leaves a wide margin.
TEST_F(CrashSignal, ASignalInsideTheAllocatorNeverDeadlocks) {
  logged();
  const int signals = 500;
  // The signals handled so far, seen by this process while the child runs.
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, shared);
  std::atomic<int>* handled = new (shared) std::atomic<int>(0);
  int status = inChild(
      [handled] {
        g_previousCalls = 0;
        install(SIGQUIT, &countingSignalHandler);
        new Trap();
        std::atomic<bool> done{false};
        std::thread worker([&done] {
          // Blocks too large for the thread cache and too small for mmap, of
          // mixed sizes freed out of order: the arena's lock is held most of
          // the time, searching fragmented bins.
          void* blocks[256] = {};
          unsigned next = 1;
          while (!done.load()) {
            next = next * 1103515245U + 12345U;
            unsigned slot = (next >> 8) % 256;
            std::free(blocks[slot]);
            blocks[slot] = std::malloc(2048 + (next >> 4) % (60 * 1024));
            static_cast<volatile char*>(blocks[slot])[0] = 1;
          }
          for (void* block : blocks) std::free(block);
        });
        for (int i = 0; i < signals; ++i) {
          pthread_kill(worker.native_handle(), SIGQUIT);
          // Sleeping, not spinning: on a busy machine the worker needs the core.
          while (g_previousCalls.load() <= i) std::this_thread::sleep_for(std::chrono::microseconds(50));
          handled->store(i + 1);
        }
        done = true;
        worker.join();
        _exit(0);
      },
      // A deadlocked child handles no further signal. On a loaded machine
      // one signal takes tens of milliseconds: 30 s without one is a hang.
      std::chrono::seconds(30), handled);
  EXPECT_EQ(0, status) << (status == -1 ? "the child hung after " + std::to_string(handled->load()) + " signals"
                                        : std::string("the child failed"));
  munmap(shared, sizeof(std::atomic<int>));
  std::string text = logged();
  size_t count = 0;
  for (size_t at = text.find("Application failed core dump : 3\n"); at != std::string::npos;
       at = text.find("Application failed core dump : 3\n", at + 1)) {
    ++count;
  }
  EXPECT_EQ(static_cast<size_t>(signals), count);
}

// The agent's side, without a JVM: nothing is planted unless asked for, and
// a libjvm without the allocation senders is refused with its two lines.
TEST(TrapHeapMonitor, SetUpNeedsTheVariableAndTheAllocationSenders) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
  ZRA_Agent agent(0);
  agent.m_trap_handler = std::make_shared<Trap>();

  unsetenv("USE_TRAPS_FOR_HEAP_MONITOR");
  EXPECT_EQ(zra::utils::Constants::ERROR, agent.setUpTrapHandler());

  setenv("USE_TRAPS_FOR_HEAP_MONITOR", "", 1);
  zra_test::FdCapture console(STDOUT_FILENO);
  EXPECT_EQ(zra::utils::Constants::ERROR, agent.setUpTrapHandler());
  console.waitFor("Unable to monitor heap due to missing symbols : install symbols ");
  EXPECT_NE(std::string::npos,
            console.text().find("] Unable to monitor heap due to missing symbols : install symbols "));
  std::string log = zra_test::waitForLog(dir.path(), "Missing required symbols to perform heap monitor");
  EXPECT_NE(std::string::npos, log.find("] Missing required symbols to perform heap monitor JVMTI error code 101"));
  EXPECT_EQ(std::string::npos, log.find("Set breakpoint at ")) << log;
  EXPECT_EQ(std::string::npos, log.find("Memory monitor via trap enabled")) << log;
  EXPECT_EQ(reinterpret_cast<void*>(SIG_DFL), handlerOf(SIGTRAP)) << "SIGTRAP is not taken";
  unsetenv("USE_TRAPS_FOR_HEAP_MONITOR");
}

// This binary's two functions stand for libjvm's allocation senders while
// the object lives.
struct StandInSenders {
  StandInSenders() {
    ZRA_AgentGlobal::VMGlobals.send_allocation_in_new_tlab = reinterpret_cast<void*>(&trapTarget);
    ZRA_AgentGlobal::VMGlobals.send_allocation_outside_tlab = reinterpret_cast<void*>(&otherTrapTarget);
  }
  ~StandInSenders() {
    ZRA_AgentGlobal::VMGlobals.send_allocation_in_new_tlab = nullptr;
    ZRA_AgentGlobal::VMGlobals.send_allocation_outside_tlab = nullptr;
  }
  const uintptr_t sites[2] = {targetAddress(), reinterpret_cast<uintptr_t>(&otherTrapTarget)};
  const unsigned char originals[2] = {byteAt(sites[0]), byteAt(sites[1])};
};

// A SIGTRAP that cannot be made the handler's plants nothing: a breakpoint's
// trap would reach the disposition found, here the default, which ends the
// process. The registration is refused on the thread that sets up.
TEST(TrapHeapMonitor, ARefusedSigtrapPlantsNothing) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
  installPlain(SIGTRAP, SIG_DFL);
  StandInSenders senders;
  setenv("USE_TRAPS_FOR_HEAP_MONITOR", "1", 1);

  struct Case {
    const char* name;
    int error;  // of sigaction; 0: reports success, installs nothing
  } cases[] = {
      {"sigaction fails", EPERM},
      {"sigaction succeeds without installing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZRA_Agent agent(0);
    agent.m_trap_handler = std::make_shared<Trap>();
    int result = zra::utils::Constants::SUCCESS;
    ASSERT_TRUE(zra_test::withSigactionRefused(SIGTRAP, c.error, [&] { result = agent.setUpTrapHandler(); }));
    EXPECT_EQ(zra::utils::Constants::ERROR, result);
    EXPECT_EQ(reinterpret_cast<void*>(SIG_DFL), handlerOf(SIGTRAP));
    // Asserted: a planted int3 would end this process at the calls below.
    ASSERT_EQ(senders.originals[0], byteAt(senders.sites[0]));
    ASSERT_EQ(senders.originals[1], byteAt(senders.sites[1]));
    g_bodyRuns = 0;
    EXPECT_EQ(10, g_target(1, 2, 3, 4));
    EXPECT_EQ(24, g_otherTarget(1, 2, 3, 4));
    EXPECT_EQ(2, g_bodyRuns.load());
  }
  unsetenv("USE_TRAPS_FOR_HEAP_MONITOR");

  ZRA_LOG_INFO("refused sigtrap test done");
  std::string log = zra_test::waitForLog(dir.path(), "refused sigtrap test done", std::chrono::seconds(60));
  EXPECT_EQ(2U, zra_test::occurrences(log, "] Unable to monitor heap : SIGTRAP handler not installed\n")) << log;
  EXPECT_EQ(0U, zra_test::occurrences(log, "Set breakpoint at ")) << log;
  EXPECT_EQ(0U, zra_test::occurrences(log, "Memory monitor via trap enabled")) << log;
}

// The agent's set-up and removal over two functions of this binary standing
// for libjvm's senders. Removal restores the code but keeps SIGTRAP: a trap
// taken just before a byte came back may be delivered after removal, and the
// disposition found before would then end the process.
TEST(TrapHeapMonitor, RemovalRestoresTheCodeAndKeepsSigtrapPassingOtherTrapsOn) {
  install(SIGTRAP, &countingSignalHandler);
  StandInSenders senders;
  const auto& sites = senders.sites;
  const auto& originals = senders.originals;

  setenv("USE_TRAPS_FOR_HEAP_MONITOR", "1", 1);
  ZRA_Agent agent(0);
  agent.m_trap_handler = std::make_shared<Trap>();
  ASSERT_EQ(zra::utils::Constants::SUCCESS, agent.setUpTrapHandler());
  agent.profile_heap_via_traps_only = true;
  unsetenv("USE_TRAPS_FOR_HEAP_MONITOR");
  void* ours = handlerOf(SIGTRAP);
  EXPECT_NE(reinterpret_cast<void*>(&countingSignalHandler), ours);
  for (uintptr_t site : sites) EXPECT_EQ(Trap::BREAKPOINT, byteAt(site));

  g_bodyRuns = 0;
  agent.m_trap_handler->doHandle(ZRA_Message::build(1));
  g_target(1, 2, 3, 4);
  g_otherTarget(1, 2, 3, 4);
  EXPECT_EQ(0, g_bodyRuns.load()) << "the senders return at once";

  EXPECT_EQ(zra::utils::Constants::SUCCESS, agent.removeTrapHandler());
  EXPECT_EQ(originals[0], byteAt(sites[0]));
  EXPECT_EQ(originals[1], byteAt(sites[1]));
  EXPECT_EQ(10, g_target(1, 2, 3, 4));
  EXPECT_EQ(24, g_otherTarget(1, 2, 3, 4));
  EXPECT_EQ(ours, handlerOf(SIGTRAP)) << "SIGTRAP stays with the handler";
  g_previousCalls = 0;
  raise(SIGTRAP);
  EXPECT_EQ(1, g_previousCalls.load()) << "a trap that is no breakpoint's goes where it went before";
}
