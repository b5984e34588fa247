// The agent's signal handlers, registered through ACE's process-wide
// reactor. Crash signals (SIGABRT, SIGILL, SIGQUIT) write an alert line and
// the backtrace through the file logger. SIGTRAP serves one-byte breakpoints
// (x86-64 int3) planted at the entry of functions: the trap runs the
// breakpoint's action when it is enabled, then returns from the trapped
// function as a `ret` would, so its body never runs.
//
// Every crash signal, and every SIGTRAP that is no breakpoint's, is then
// passed on to the disposition that was in place before the agent registered
// (the JVM's): thread dumps, `jcmd`'s attach and the JVM's crash report keep
// working. A trap at a breakpoint removed meanwhile resumes at the restored
// instruction. handle_signal never returns -1, which would make ACE reset
// the signal to its default.
//
// Threads: built, planted and removed on the agent's entry-point thread; the
// task's thread ("ZRA_BlockingMQ", not attached to the JVM) enables the
// breakpoints on any message; handle_signal runs in signal context on
// whatever thread trapped or received the signal. The breakpoint table is a
// fixed array of slots, each filled once and never freed or reused, with an
// atomic state: signal context reads it without locks while entries are
// planted or removed. Only the entry-point thread plants and removes.
#ifndef ZRA_TRAP_SIGNAL_EVENT_HANDLER_H
#define ZRA_TRAP_SIGNAL_EVENT_HANDLER_H

#include <signal.h>
#include <ucontext.h>

#include <array>
#include <atomic>
#include <boost/function.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "ZRA_MQTask.h"

typedef unsigned char instruction_t;

class ZRA_TrapSignalEventHandler : public ZRA_BlockingMQTask {
 public:
  typedef boost::function<void(ucontext_t*)> Action;

  // The int3 instruction.
  static constexpr instruction_t BREAKPOINT = 0xCC;
  // Planted breakpoints over the life of the process, removed ones included.
  static constexpr size_t MAX_BREAKPOINTS = 64;

  struct break_point_action {
    enum State : int { FREE = 0, PLANTED = 1, REMOVED = 2 };
    uintptr_t address = 0;  // the patched byte
    Action action;          // called with the interrupted context
    std::string name;       // the function's name
    instruction_t recovery = 0;  // the original byte
    std::atomic<bool> enabled{false};
    std::atomic<int> state{FREE};
  };

  // Registers the crash signals and the registry entry; no thread yet.
  ZRA_TrapSignalEventHandler();
  // Gives back the signals it still holds and its registry entry. Nothing
  // destroys the agent's handler while the process runs.
  ~ZRA_TrapSignalEventHandler() override;

  bool doPreStart() override { return true; }
  // Any message enables every planted breakpoint. Task's thread.
  bool doHandle(ZRA_Message::Type message) override;

  // Plants int3 at `address`, disabled. Address 0 plants nothing and
  // succeeds. False, with nothing planted, when the page cannot be made
  // writable, a breakpoint is already planted there, or the table is full.
  virtual bool setup_breakpoint(uintptr_t address, Action action, const char* name);
  // Restores the original byte. False for an address without a planted
  // breakpoint, or when the page cannot be made writable (it stays planted).
  virtual bool delete_breakpoint(uintptr_t address);
  // Restores every planted breakpoint; true when all were restored.
  virtual bool delete_all();
  // ACE's signal callback. Signal context; always 0.
  int handle_signal(int signum, siginfo_t* info, ucontext_t* context) override;

  // The crash signals, and the backtrace writer loaded ahead of any crash.
  bool registerSignals();
  // Makes this object ACE's handler of `signum`, keeping the disposition
  // found there as the one to pass the signal on to, and blocking while it
  // runs what that disposition blocks (its sa_mask). True only when ACE's
  // dispatcher is then the installed handler.
  bool registerSignal(int signum);
  // Puts back the disposition found by registerSignal; false when this
  // object is not the handler of `signum`.
  bool removeSignal(int signum);

  bool setup_breakpoint_i(uintptr_t address, instruction_t& recovery);
  bool delete_breakpoint_i(uintptr_t address, instruction_t recovery);

  // Registers of the interrupted context (x86-64 Linux).
  static uintptr_t pc(const ucontext_t* context);
  static uintptr_t sp(const ucontext_t* context);
  // Returns from the interrupted function: RIP takes the word at RSP, RSP
  // grows by 8.
  static void ret(ucontext_t* context);
  static uintptr_t arg0(const ucontext_t* context);
  static uintptr_t arg1(const ucontext_t* context);
  static uintptr_t arg2(const ucontext_t* context);
  static uintptr_t arg3(const ucontext_t* context);

 private:
  // True when a trap at one of the breakpoints was dealt with. Signal context.
  bool onTrap(const siginfo_t* info, ucontext_t* context);
  // Restores the byte of one planted slot and marks it removed on success.
  bool remove(break_point_action& slot);

  std::atomic<uint64_t> counter;
  std::atomic<uint64_t> accumulated_size;
  std::atomic<uint64_t> next_threshold_size;
  std::array<break_point_action, MAX_BREAKPOINTS> m_bp_map;
  std::atomic<size_t> m_used;  // slots filled, in planting order
  std::map<uint16_t, instruction_t> m_original;
};

#endif
