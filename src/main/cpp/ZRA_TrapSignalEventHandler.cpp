#include "ZRA_TrapSignalEventHandler.h"

#include <ace/Reactor.h>
#include <ace/Signal.h>
#include <execinfo.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ZRA_Logger.h"
#include "ZRA_LoggerSink.h"
#include "ZRA_Task.h"

namespace {

const int CRASH_SIGNALS[] = {SIGABRT, SIGKILL, SIGILL, SIGQUIT};
const size_t MAX_FRAMES = 50;
const size_t ALERT_TEXT_SIZE = 128;
const char ALERT_TEXT[] = "Application failed core dump : ";

// The disposition each signal had before the agent took it, per process as
// dispositions are. Written before ACE installs its dispatcher for that
// signal, read in signal context afterwards.
struct sigaction g_previous[NSIG];
// ACE's dispatcher, once seen installed: a disposition that is already ours
// is never kept as the one to pass on to (that would call ourselves).
std::atomic<void*> g_dispatcher{nullptr};

void* handlerOf(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(action.sa_sigaction)
                                              : reinterpret_cast<void*>(action.sa_handler);
}

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void* pageOf(uintptr_t address) { return reinterpret_cast<void*>(address & ~(pageSize() - 1)); }

bool makeWritable(uintptr_t address) {
  return ::mprotect(pageOf(address), pageSize(), PROT_READ | PROT_WRITE | PROT_EXEC) == 0;
}

// Code bytes lie outside ThreadSanitizer's shadow memory: their accesses are
// left unchecked.
#define ZRA_CODE_ACCESS __attribute__((no_sanitize("thread")))

// Writes one code byte on a page made writable, then gives the page back its
// read and execute protection.
ZRA_CODE_ACCESS void patch(uintptr_t address, instruction_t byte) {
  volatile instruction_t* code = reinterpret_cast<volatile instruction_t*>(address);
  *code = byte;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  _mm_clflush(reinterpret_cast<const void*>(address));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (::mprotect(pageOf(address), pageSize(), PROT_READ | PROT_EXEC) != 0) {
    int err = errno;
    ZRA_LOG_ERROR("Code page of " << reinterpret_cast<const void*>(address) << " stays writable" << ZRA_errno(err));
  }
}

// Signal context from here on: no allocation, no stdio, no locks.

// "Application failed core dump : <signum>\n", formatted by hand.
void alertText(int signum, char (&text)[ALERT_TEXT_SIZE]) {
  size_t at = 0;
  for (const char* c = ALERT_TEXT; *c != '\0'; ++c) text[at++] = *c;
  char digits[12];
  size_t count = 0;
  unsigned value = signum < 0 ? 0U : static_cast<unsigned>(signum);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) text[at++] = digits[--count];
  text[at++] = '\n';
  text[at] = '\0';
}

// The frames of the signalled thread, written by glibc straight to the file
// logger's descriptor. backtrace was called once at registration, so the
// unwinder is loaded and this call does not allocate.
void naive_backtrace() {
  const ZRA_Logger::LoggerSink& sink = ZRA_Logger::ref(ZRA_Logger::LG_FILE).sink();
  int fd = static_cast<const ZRA_LoggerFile_Sink&>(*sink).alertFd();
  if (fd < 0) return;
  void* frames[MAX_FRAMES];
  int count = ::backtrace(frames, static_cast<int>(MAX_FRAMES));
  ::backtrace_symbols_fd(frames, count, fd);
}

void defaultAction(int signum) {
  switch (signum) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
      return;
    default:
      break;
  }
  // The signal is blocked while its handler runs: raised again with the
  // default disposition it takes effect as this handler returns.
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof(fallback));
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signum, &fallback, nullptr);
  ::raise(signum);
}

void passOn(int signum, siginfo_t* info, ucontext_t* context) {
  const struct sigaction& previous = g_previous[signum];
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signum, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    defaultAction(signum);
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signum);
  }
}

}  // namespace

ZRA_TrapSignalEventHandler::ZRA_TrapSignalEventHandler()
    : counter(0), accumulated_size(0), next_threshold_size(0), m_used(0) {
  registerSignals();
}

ZRA_TrapSignalEventHandler::~ZRA_TrapSignalEventHandler() {
  stop();
  for (int signum : CRASH_SIGNALS) removeSignal(signum);
  removeSignal(SIGTRAP);
  ZRA_GlobalTasks::instance()->remove(this);
}

bool ZRA_TrapSignalEventHandler::registerSignals() {
  // What the signal path uses must exist before the first signal: the file
  // logger, and the unwinder that backtrace loads (allocating) on first use.
  ZRA_Logger::instance(ZRA_Logger::LG_FILE);
  void* frame = nullptr;
  ::backtrace(&frame, 1);
  for (int signum : CRASH_SIGNALS) registerSignal(signum);
  ZRA_GlobalTasks::instance()->add(this);
  return true;
}

bool ZRA_TrapSignalEventHandler::registerSignal(int signum) {
  if (signum <= 0 || signum >= NSIG) return false;
  struct sigaction found;
  if (::sigaction(signum, nullptr, &found) != 0) return false;
  void* dispatcher = g_dispatcher.load();
  if (dispatcher == nullptr || handlerOf(found) != dispatcher) g_previous[signum] = found;
  // SA_RESTART as the JVM's own handlers: a thread dump must not fail the
  // system calls it interrupts. The handler found runs from ours, so ours
  // blocks what it blocks (HotSpot's: every signal but the error ones).
  sigset_t mask = found.sa_mask;
  ACE_Sig_Action disposition(static_cast<ACE_SignalHandler>(nullptr), &mask, SA_RESTART);
  if (ACE_Reactor::instance()->register_handler(signum, this, &disposition) == -1) return false;
  // ACE leaves its dispatcher in `disposition`. A sigaction that reported
  // success may still have installed nothing (a library interposing it, a
  // seccomp filter) or been overtaken by another thread's.
  void* ours = reinterpret_cast<void*>(disposition.handler());
  g_dispatcher.store(ours);
  struct sigaction installed;
  return ::sigaction(signum, nullptr, &installed) == 0 && handlerOf(installed) == ours;
}

bool ZRA_TrapSignalEventHandler::removeSignal(int signum) {
  if (signum <= 0 || signum >= NSIG) return false;
  ACE_Event_Handler* current = nullptr;
  if (ACE_Reactor::instance()->handler(signum, &current) == -1 || current != this) return false;
  ACE_Sig_Action previous;
  previous.set(&g_previous[signum]);
  return ACE_Reactor::instance()->remove_handler(signum, &previous) != -1;
}

bool ZRA_TrapSignalEventHandler::doHandle(ZRA_Message::Type) {
  size_t used = m_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    break_point_action& slot = m_bp_map[i];
    if (slot.state.load(std::memory_order_acquire) != break_point_action::PLANTED) continue;
    ZRA_LOG_INFO("Enabled " << slot.name);
    slot.enabled.store(true, std::memory_order_release);
  }
  return true;
}

bool ZRA_TrapSignalEventHandler::setup_breakpoint(uintptr_t address, Action action, const char* name) {
  if (address == 0) return true;
  const void* at = reinterpret_cast<const void*>(address);
  ZRA_LOG_INFO("Set breakpoint at " << at);
  size_t used = m_used.load(std::memory_order_relaxed);
  for (size_t i = 0; i < used; ++i) {
    if (m_bp_map[i].address == address && m_bp_map[i].state.load() == break_point_action::PLANTED) {
      ZRA_LOG_ERROR("Cannot set breakpoint at " << at << " : one is already there");
      return false;
    }
  }
  if (used == MAX_BREAKPOINTS) {
    ZRA_LOG_ERROR("Cannot set breakpoint at " << at << " : the breakpoint table is full");
    return false;
  }
  instruction_t recovery = 0;
  if (!setup_breakpoint_i(address, recovery)) return false;
  // The slot is published before the int3 is written: a thread may trap on
  // it at once.
  break_point_action& slot = m_bp_map[used];
  slot.address = address;
  slot.action = action;
  slot.name = name != nullptr ? name : "";
  slot.recovery = recovery;
  slot.enabled.store(false);
  slot.state.store(break_point_action::PLANTED);
  m_used.store(used + 1, std::memory_order_release);
  patch(address, BREAKPOINT);
  return true;
}

ZRA_CODE_ACCESS bool ZRA_TrapSignalEventHandler::setup_breakpoint_i(uintptr_t address, instruction_t& recovery) {
  // Made writable first: a page that is not mapped is never read.
  if (!makeWritable(address)) {
    int err = errno;
    ZRA_LOG_ERROR("Cannot set breakpoint at " << reinterpret_cast<const void*>(address)
                                              << " : its page cannot be made writable" << ZRA_errno(err));
    return false;
  }
  recovery = *reinterpret_cast<const volatile instruction_t*>(address);
  return true;
}

bool ZRA_TrapSignalEventHandler::delete_breakpoint_i(uintptr_t address, instruction_t recovery) {
  ZRA_LOG_INFO("Remove breakpoint at " << reinterpret_cast<const void*>(address));
  if (!makeWritable(address)) {
    int err = errno;
    ZRA_LOG_ERROR("Cannot remove breakpoint at " << reinterpret_cast<const void*>(address)
                                                 << " : its page cannot be made writable" << ZRA_errno(err));
    return false;
  }
  patch(address, recovery);
  return true;
}

bool ZRA_TrapSignalEventHandler::remove(break_point_action& slot) {
  if (!delete_breakpoint_i(slot.address, slot.recovery)) return false;
  // Marked only once the byte is back: a thread that trapped just before
  // then resumes at the restored instruction.
  slot.state.store(break_point_action::REMOVED, std::memory_order_release);
  return true;
}

bool ZRA_TrapSignalEventHandler::delete_breakpoint(uintptr_t address) {
  if (address == 0) return false;
  size_t used = m_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    break_point_action& slot = m_bp_map[i];
    if (slot.address == address && slot.state.load() == break_point_action::PLANTED) return remove(slot);
  }
  return false;
}

bool ZRA_TrapSignalEventHandler::delete_all() {
  bool all = true;
  size_t used = m_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    break_point_action& slot = m_bp_map[i];
    if (slot.state.load() == break_point_action::PLANTED && !remove(slot)) all = false;
  }
  return all;
}

int ZRA_TrapSignalEventHandler::handle_signal(int signum, siginfo_t* info, ucontext_t* context) {
  if (signum <= 0 || signum >= NSIG) return 0;
  if (signum == SIGTRAP) {
    if (context != nullptr && onTrap(info, context)) return 0;
  } else {
    char text[ALERT_TEXT_SIZE];
    alertText(signum, text);
    ZRA_Logger::ref(ZRA_Logger::LG_FILE).alertMessage(text);
    naive_backtrace();
  }
  passOn(signum, info, context);
  return 0;
}

bool ZRA_TrapSignalEventHandler::onTrap(const siginfo_t* info, ucontext_t* context) {
  // Only an executed int3 is a breakpoint's trap (the kernel sends it, RIP
  // just past the byte); a SIGTRAP sent with kill or raise is not, wherever
  // the thread happens to be.
  if (info == nullptr || info->si_code != SI_KERNEL) return false;
  const uintptr_t at = pc(context) - 1;
  bool restored = false;
  size_t used = m_used.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    break_point_action& slot = m_bp_map[i];
    if (slot.address != at) continue;
    int state = slot.state.load(std::memory_order_acquire);
    if (state == break_point_action::PLANTED) {
      if (slot.enabled.load(std::memory_order_acquire)) {
        try {
          slot.action(context);
        } catch (...) {
        }
      }
      ret(context);
      return true;
    }
    if (state == break_point_action::REMOVED) restored = true;
  }
  // Trapped just before the byte was restored: run the original instruction.
  if (restored) context->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(at);
  return restored;
}

uintptr_t ZRA_TrapSignalEventHandler::pc(const ucontext_t* context) {
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
}

uintptr_t ZRA_TrapSignalEventHandler::sp(const ucontext_t* context) {
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
}

void ZRA_TrapSignalEventHandler::ret(ucontext_t* context) {
  uintptr_t stack = sp(context);
  context->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(*reinterpret_cast<const uintptr_t*>(stack));
  context->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(stack + sizeof(uintptr_t));
}

uintptr_t ZRA_TrapSignalEventHandler::arg0(const ucontext_t* context) {
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RDI]);
}

uintptr_t ZRA_TrapSignalEventHandler::arg1(const ucontext_t* context) {
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSI]);
}

uintptr_t ZRA_TrapSignalEventHandler::arg2(const ucontext_t* context) {
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RDX]);
}

uintptr_t ZRA_TrapSignalEventHandler::arg3(const ucontext_t* context) {
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RCX]);
}
