// Signal dispositions as the tests read them, and a thread on which
// sigaction cannot change the disposition of one signal.
#ifndef ZRA_SIGNAL_TEST_UTIL_H
#define ZRA_SIGNAL_TEST_UTIL_H

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <bitset>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>

namespace zra_test {

inline struct sigaction dispositionOf(int signum) {
  struct sigaction current;
  std::memset(&current, 0, sizeof(current));
  sigaction(signum, nullptr, &current);
  return current;
}

// The handler installed for the signal (or SIG_DFL, SIG_IGN).
inline void* handlerOf(int signum) {
  struct sigaction current = dispositionOf(signum);
  return (current.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(current.sa_sigaction)
                                               : reinterpret_cast<void*>(current.sa_handler);
}

// The signals blocked while the signal's handler runs (its sa_mask).
inline std::bitset<NSIG> blockedDuring(int signum) {
  struct sigaction current = dispositionOf(signum);
  std::bitset<NSIG> members;
  for (int s = 1; s < NSIG; ++s) members[s] = sigismember(&current.sa_mask, s) == 1;
  return members;
}

// Runs `body` on a new thread where rt_sigaction with a new action for
// `signum` fails with `error`, or, for an error of 0, reports success and
// changes nothing, as under a container's seccomp filter or a library that
// interposes sigaction; reading the disposition stays allowed. The filter
// belongs to that thread alone and ends with it. False, without running
// `body`, when the filter could not be installed.
inline bool withSigactionRefused(int signum, int error, const std::function<void()>& body) {
  const unsigned low = offsetof(struct seccomp_data, args[1]);
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigaction, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(signum), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // A null new action (both halves of the pointer 0) only reads.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  bool installed = false;
  std::thread refusing([&] {
    // Both settings are the thread's own; without TSYNC no other thread
    // takes the filter.
    installed = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
    if (installed) body();
  });
  refusing.join();
  return installed;
}

}  // namespace zra_test

#endif
