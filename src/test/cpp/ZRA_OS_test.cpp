/*
 * Tests the ZRA_OS probes in three ways: pure parsers fed real-format text, readers pointed at
 * fixture roots in temporary folders, and live calls compared with what the kernel itself reports
 * through /proc, sysconf, uname and the POSIX clocks. ZRA_OSTestAccess reaches the private steps
 * of init and the CPU baselines. SavedStatics snapshots the statics a test changes and restores
 * them when it goes out of scope, so it is declared before init or any direct assignment. LogFile
 * settles one log folder per process and polls this process's first log file for an exact message.
 * Tests that need namespaces, bind mounts, seteuid or a process with no baselines yet run either
 * in a forked child (runInChild, reporting text through a pipe) or in a re-executed copy of this
 * binary limited to one disabled test (runDisabledTest, reporting its exit status).
 */
#include "ZRA_OS.h"

#include <ace/FILE_Addr.h>
#include <ace/INET_Addr.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "ZRA_Logger.h"

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Reaches the steps of ZRA_OS::init and the host CPU baseline.
struct ZRA_OSTestAccess {
  // Each forwarder hands the reader a root folder; the fixture tests write files such as
  // proc/self/cpuset under a TempTree and pass its path, so the reader sees them in place of the
  // system's files.
  static bool setIsContainerFlag(const std::string& root) { return ZRA_OS::setIsContainerFlag(root); }
  static void setContainerCPUs(const std::string& root) { ZRA_OS::setContainerCPUs(root); }
  static void setEphemeralPorts(const std::string& root) { ZRA_OS::setEphemeralPorts(root); }
  static void getContainerMemoryInfo(ZRA_OS::InfoMap& io_map, const std::string& root) {
    ZRA_OS::getContainerMemoryInfo(io_map, root);
  }
  static void getIpAddress(ZRA_OS::InfoMap& io_map, const std::string& key, const ACE_INET_Addr* addrs,
                           size_t count) {
    ZRA_OS::getIpAddress(io_map, key, addrs, count);
  }
  // After this the next successful host_cpu_time read takes a new baseline and reports zero, which
  // is what HostCpuTimeCountsBusyTicksFromTheFirstGoodRead relies on between its two halves.
  static void resetHostBaseline() { ZRA_OS::initial_host_cpu_time = ZRA_OS::NO_HOST_BASELINE; }
  // Returned by reference so a test can move the wall-clock baseline ahead to force failed
  // readings and then put the saved value back.
  static std::chrono::milliseconds& wallBaseline() { return ZRA_OS::initial_wc_time; }
};

namespace {

namespace fs = std::filesystem;

// ---- helpers ----

class TempTree {
 public:
  // mkdtemp rewrites the XXXXXX in the buffer; when it fails m_path stays empty and the destructor
  // removes nothing.
  TempTree() {
    char name[] = "/tmp/zra_os.XXXXXX";
    const char* made = mkdtemp(name);
    if (made != nullptr) m_path = made;
  }
  ~TempTree() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when the folder is already gone
    // or partly unremovable.
    if (!m_path.empty()) fs::remove_all(m_path, ignored);
  }
  const std::string& path() const { return m_path; }
  // Writes text at root-relative path, creating its folders.
  std::string write(const std::string& relative, const std::string& text) const {
    std::string full = m_path + "/" + relative;
    // Creating the parent folders lets a test name deep system-like paths such as
    // sys/fs/cgroup/cpu/cpu.cfs_quota_us in one call.
    fs::create_directories(fs::path(full).parent_path());
    // Truncation makes a second write of the same relative path replace the old fixture text
    // rather than append to it.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << text;
    return full;
  }

 private:
  std::string m_path;
};

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string because
// the stream buffer yields no characters.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file log of this process, in a folder of its own.
class LogFile {
 public:
  // An open log file may still be written after this: it is only unlinked.
  // What still waits is written first: the file of a short test may not exist
  // yet, and a missing folder sends the log to the fallback in /tmp.
  static void removeOwnFolder() {
    // Draining first makes the logger open and write its file before the folder goes, so a short
    // test run still ends with the folder removed.
    ZRA_Logger::drain();
    std::error_code ignored;
    fs::remove_all(ownFolder, ignored);
  }
  // A plain char array holds the path because the atexit handler may run after function-local
  // static strings such as the folder in dir() have been destroyed.
  static char ownFolder[64];  // outlives the static strings at exit

  static const std::string& dir() {
    // The lambda runs once per process; a later call returns the same folder, so every test and
    // the logger agree on it.
    static const std::string folder = [] {
      std::string path;
      const char* given = std::getenv("ZRA_LOG_FILE_PATH");
      // A folder given in the environment is used as is and never removed here; runDisabledTest
      // passes one to re-executed children this way.
      if (given != nullptr && given[0] != '\0') {
        path = given;
      } else {
        char name[] = "/tmp/zra_os_log.XXXXXX";
        const char* made = mkdtemp(name);
        path = made != nullptr ? made : "/tmp";
        // Exported before the logger is pointed anywhere, so the logger and any re-executed child
        // see the same folder.
        setenv("ZRA_LOG_FILE_PATH", path.c_str(), 1);
        if (made != nullptr) {
          // The array starts zeroed and at most size - 1 bytes are copied, so the path stays
          // terminated even when it is long.
          std::strncpy(ownFolder, made, sizeof(ownFolder) - 1);
          std::atexit(removeOwnFolder);
        }
      }
      ZRA_Logger::setLogPath("x");
      return path;
    }();
    return folder;
  }

  // True once a line whose message is exactly `message` was written.
  static bool waitFor(const std::string& message, std::chrono::milliseconds timeout = 5000ms) {
    // The leading "] " and trailing newline pin the whole message: waiting for "readings done"
    // matches "... ] readings done\n" but not a line where that text is only part of the message.
    const std::string needle = "] " + message + "\n";
    // Only files named ZRA_<pid>_..._0.log are searched, for example ZRA_4242_..._0.log for pid
    // 4242, so log files of other processes sharing the folder are ignored.
    const std::string prefix = "ZRA_" + std::to_string(getpid()) + "_";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      std::error_code ec;
      // The error_code form lets a folder that does not exist yet end this scan quietly; the loop
      // then sleeps and tries again until the deadline.
      for (const auto& entry : fs::directory_iterator(dir(), ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || name.size() < 6 || name.compare(name.size() - 6, 6, "_0.log") != 0) {
          continue;
        }
        if (readFile(entry.path().string()).find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
};

char LogFile::ownFolder[64] = {};

// Runs body in a forked child; its text (empty for success) comes back
// through a pipe. A text starting with "SKIP:" asks the caller to skip.
std::string runInChild(const std::function<std::string()>& body) {
  int fds[2];
  // A failure to create the pipe or fork is returned as text, which the caller's check against an
  // empty string reports as a failure.
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(fds[0]);
    std::string result = body();
    // Nothing is written for success, so the parent sees end of file with an empty result; a
    // failed write ends the child with status 2, which the parent appends to the result.
    if (!result.empty() && write(fds[1], result.data(), result.size()) < 0) _exit(2);
    // _exit skips atexit handlers and static destructors in the child, so the child never runs
    // LogFile::removeOwnFolder on the folder the parent still uses.
    _exit(0);
  }
  // The parent must close its own write end or read would never see end of file after the child
  // exits.
  close(fds[1]);
  std::string result;
  char chunk[256];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof(chunk))) > 0) result.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // An abnormal end or non-zero exit adds the raw wait status to the text, so the check fails even
  // when the child wrote nothing.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (child status " + std::to_string(status) + ")";
  return result;
}

// A result starting with "SKIP:" skips the calling test with the child's text as the reason; any
// other non-empty text fails the expectation.
#define EXPECT_CHILD_OK(...)                                                 \
  do {                                                                       \
    std::string child_result_ = runInChild(__VA_ARGS__);                     \
    if (child_result_.rfind("SKIP:", 0) == 0) GTEST_SKIP() << child_result_; \
    EXPECT_EQ(child_result_, "");                                            \
  } while (0)

const char CHILD_ENV[] = "ZRA_OS_TEST_CHILD";

// CHILD_ENV is set only by runDisabledTest before exec, so a disabled test run by hand with
// --gtest_also_run_disabled_tests skips instead of acting on the real system.
bool runByParent() { return std::getenv(CHILD_ENV) != nullptr; }

// Runs one disabled test of this binary in a fresh process, after prepare()
// ran in the forked child (a non-zero result of prepare is the exit code).
// The wait status of the child.
int runDisabledTest(const std::string& name, const std::function<int()>& prepare,
                    const std::string& logDir = std::string()) {
  std::string filter = "--gtest_filter=" + name;
  pid_t child = fork();
  if (child < 0) return -1;
  // prepare runs after the fork and before exec, so namespaces and mounts it sets up belong to the
  // process that exec turns into the test run.
  if (child == 0) {
    int code = prepare();
    // A non-zero code from prepare becomes the child's exit status without exec, letting the
    // caller tell which step failed.
    if (code != 0) _exit(code);
    setenv(CHILD_ENV, "1", 1);
    if (!logDir.empty()) setenv("ZRA_LOG_FILE_PATH", logDir.c_str(), 1);
    // Re-running the same binary through /proc/self/exe with a filter and the disabled-tests flag
    // runs exactly the one named test in a process whose statics and baselines are fresh.
    execl("/proc/self/exe", "zra_unit_tests", filter.c_str(), "--gtest_also_run_disabled_tests",
          static_cast<char*>(nullptr));
    // Reached only when execl fails; exit code 99 marks that case for the caller.
    _exit(99);
  }
  int status = 0;
  // Returns -1 for a failed fork or wait, otherwise the raw wait status for the caller to decode
  // with WIFEXITED and WEXITSTATUS.
  if (waitpid(child, &status, 0) != child) return -1;
  return status;
}

// Field n (1-based) of a status record, counted after the command name.
std::string statField(const std::string& record, int n) {
  // The last ')' ends the command name even when the name holds spaces or parentheses, so field 3
  // (the state) is always the first word after it.
  size_t close = record.rfind(')');
  std::istringstream fields(record.substr(close + 1));
  std::string field;
  // Reads n - 2 words: for n = 22 it reads twenty words and keeps the last, the start time; for n
  // below 3 nothing is read and the result is empty.
  for (int i = 3; i <= n; ++i) fields >> field;
  return field;
}

long ticksPerSecond() { return sysconf(_SC_CLK_TCK); }

// Value `index` (0 the real id, 1 the effective one) of an id line ("Uid:",
// "Gid:") of /proc/self/status.
std::string statusId(const std::string& key, int index) {
  // A line such as "Uid:\t1000\t1001\t1001\t1001" yields "1000" for index 0 and "1001" for index
  // 1; no matching line gives an empty string.
  for (const std::string& line : zra_test::lines(readFile("/proc/self/status"))) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream ids(line.substr(key.size()));
    std::string id;
    for (int i = 0; i <= index; ++i) ids >> id;
    return id;
  }
  return "";
}

// The name of an id in a database of getent ("passwd", "group"); "" when the
// id has no entry.
std::string nameInDatabase(const std::string& database, const std::string& id) {
  std::string entry = zra_test::commandOutput("getent " + database + " " + id);
  // getent prints "name:x:..." for a hit and nothing for a miss; find then gives npos and the
  // substring of an empty string stays empty.
  return entry.substr(0, entry.find(':'));
}

milliseconds clockMs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  // Whole milliseconds only: the nanoseconds are truncated, which is why several checks allow one
  // extra millisecond.
  return milliseconds(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

void burnCpu(clockid_t clock, milliseconds amount) {
  milliseconds end = clockMs(clock) + amount;
  // The volatile sink keeps the compiler from removing the busy loop, so the chosen clock really
  // advances by about the amount asked.
  volatile unsigned long sink = 0;
  while (clockMs(clock) < end) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned long>(i);
  }
}

// A thread that optionally names itself and burns CPU, then waits until the
// object is destroyed. The constructor returns once it is parked.
class ParkedThread {
 public:
  explicit ParkedThread(const char* name = nullptr, milliseconds burn = 0ms) {
    // The thread names itself and burns its CPU before it publishes its tid, so once the
    // constructor returns the name is visible and the thread's CPU time no longer grows.
    m_thread = std::thread([this, name, burn] {
      if (name != nullptr) pthread_setname_np(pthread_self(), name);
      if (burn > 0ms) burnCpu(CLOCK_THREAD_CPUTIME_ID, burn);
      std::unique_lock<std::mutex> lock(m_lock);
      // The tid is stored under the lock before m_ready is set, so tid() read after the
      // constructor returns sees it.
      m_tid = ZRA_OS::gettid();
      m_ready = true;
      m_cond.notify_all();
      // The thread stays blocked here until the destructor sets m_release, which gives tests a
      // stable sleeping thread to inspect.
      m_cond.wait(lock, [this] { return m_release; });
    });
    std::unique_lock<std::mutex> lock(m_lock);
    // The constructor blocks until the thread has set m_ready, guarding against a spurious wake-up
    // by the predicate.
    m_cond.wait(lock, [this] { return m_ready; });
  }
  ~ParkedThread() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // m_release is set under the lock so the parked thread cannot miss it between checking the
      // predicate and waiting.
      m_release = true;
    }
    m_cond.notify_all();
    // Joining before the members are destroyed keeps the mutex and condition variable alive while
    // the thread still uses them.
    m_thread.join();
  }
  pid_t tid() const { return m_tid; }
  pthread_t handle() { return m_thread.native_handle(); }

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  bool m_ready = false;
  bool m_release = false;
  pid_t m_tid = 0;
  std::thread m_thread;
};

// Restores the statics that a test changes.
class SavedStatics {
 public:
  SavedStatics()
      : m_container(ZRA_OS::b_isContainer),
        m_cores(ZRA_OS::cpu_container_cores_limit),
        m_hostCores(ZRA_OS::host_cpu_cores),
        m_percent(ZRA_OS::cpu_core_limit_prc),
        m_ports(ZRA_OS::EphemeralPorts),
        m_loadPath(ZRA_OS::host_avg_cpu_path) {
    // The two fixed-size character buffers are copied whole, so any text a test writes into them,
    // terminator included, is undone.
    std::memcpy(m_id, ZRA_OS::container_id_str, sizeof(m_id));
    std::memcpy(m_stat, ZRA_OS::proc_pid_stat, sizeof(m_stat));
  }
  ~SavedStatics() {
    ZRA_OS::b_isContainer = m_container;
    ZRA_OS::cpu_container_cores_limit = m_cores;
    ZRA_OS::host_cpu_cores = m_hostCores;
    ZRA_OS::cpu_core_limit_prc = m_percent;
    ZRA_OS::EphemeralPorts = m_ports;
    ZRA_OS::host_avg_cpu_path = m_loadPath;
    std::memcpy(ZRA_OS::container_id_str, m_id, sizeof(m_id));
    std::memcpy(ZRA_OS::proc_pid_stat, m_stat, sizeof(m_stat));
  }

 private:
  bool m_container;
  ACE_UINT32 m_cores;
  ACE_UINT32 m_hostCores;
  float m_percent;
  ZRA_OS::Ports m_ports;
  std::string m_loadPath;
  char m_id[sizeof(ZRA_OS::container_id_str)];
  char m_stat[sizeof(ZRA_OS::proc_pid_stat)];
};

// Real-format records. The stat line is fields 1 to 52 of a JVM's main thread.
std::string statLine(const std::string& comm, const std::string& utime = "1500", const std::string& stime = "300",
                     const std::string& cutime = "700", const std::string& cstime = "900",
                     const std::string& rsslim = "18446744073709551615") {
  // Field positions used by the tests: utime is field 14, stime 15, cutime 16, cstime 17, start
  // time 22 (987654), resident pages 24 (51234) and the RSS limit 25; the default limit is the
  // largest unsigned 64-bit value, which parses as -1.
  return "12345 (" + comm + ") S 1 12340 12340 0 -1 4194560 123456 0 12 0 " + utime + " " + stime + " " + cutime +
         " " + cstime + " 20 0 45 0 987654 5368709120 51234 " + rsslim +
         " 94440884981760 94440885001641 140732313518816 0 0 0 16902 0 0 0 17 4 0 0 0 0 0 94440885017648 "
         "94440885019264 94440885223424 140732313520779 140732313520799 140732313520799 140732313522155 0\n";
}

}  // namespace

// ==== parsers ====

TEST(ZRA_OSParse, ProcessStatReadsAllSixFieldsOrNone) {
  // Each case gives the record text and the values every field must hold after the call, zero and
  // empty strings where parsing must fail.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    int pid, ppid, pgrp;
    const char* comm;
    ACE_UINT64 start;
    ACE_INT64 rsslim;
  } cases[] = {
      {"unlimited rss", statLine("java"), true, 12345, 1, 12340, "(java)", 987654, -1},
      {"finite rss", statLine("java", "1", "2", "3", "4", "4294967296"), true, 12345, 1, 12340, "(java)", 987654,
       4294967296LL},
      {"space in name", statLine("Web Content"), false, 0, 0, 0, "", 0, 0},
      {"short file", "12345 (java) S 1 12340", false, 0, 0, 0, "", 0, 0},
      {"empty", "", false, 0, 0, 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zra::os::ProcessStat stat;
    // Filling the struct with 0x5a first makes a failed parse visible: the expected zeros and
    // empty name hold only if the parser clears every field itself.
    std::memset(&stat, 0x5a, sizeof(stat));
    EXPECT_EQ(zra::os::parseProcessStat(c.text.c_str(), stat), c.ok);
    EXPECT_EQ(stat.pid, c.pid);
    EXPECT_EQ(stat.ppid, c.ppid);
    EXPECT_EQ(stat.pgrp, c.pgrp);
    EXPECT_STREQ(stat.comm, c.comm);
    EXPECT_EQ(stat.start_ticks, c.start);
    EXPECT_EQ(stat.rss_limit, c.rsslim);
  }
}

TEST(ZRA_OSParse, ProcessStatCommandNameOfMaxLengthIsKeptLongerFails) {
  zra::os::ProcessStat stat;
  std::string fits(zra::os::ProcessStat::COMM_SIZE - 3, 'x');  // with "()" 4095 characters
  // This name plus its two parentheses is COMM_SIZE - 1 characters, exactly what fits with the
  // terminator.
  ASSERT_TRUE(zra::os::parseProcessStat(statLine(fits).c_str(), stat));
  EXPECT_EQ(std::string(stat.comm), "(" + fits + ")");
  std::string tooLong(zra::os::ProcessStat::COMM_SIZE - 2, 'x');
  // One character more no longer fits, so the parse fails and the command name is left empty.
  EXPECT_FALSE(zra::os::parseProcessStat(statLine(tooLong).c_str(), stat));
  EXPECT_STREQ(stat.comm, "");
}

TEST(ZRA_OSParse, ThreadTicksAreUtimePlusStimeWithoutReapedChildren) {
  // Ticks are utime plus stime only: the default record gives 1500 + 300 = 1800, and its cutime
  // 700 and cstime 900 are never added.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    ACE_UINT64 ticks;
  } cases[] = {
      {"children not counted", statLine("GC Thread#0"), true, 1800},
      {"one tick", statLine("java", "1", "0", "0", "0"), true, 1},
      {"idle thread", statLine("VM Thread", "0", "0", "5000", "5000"), true, 0},
      {"short file", "4242 (java) S 1 4242 4242 0 -1 4194560 12 0 0 0 15", false, 0},
      {"closing parenthesis in name", statLine("a)b"), false, 0},
      {"empty", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACE_UINT64 ticks = 77;
    EXPECT_EQ(zra::os::parseThreadStatTicks(c.text.c_str(), ticks), c.ok);
    // On failure the output keeps the 77 it held before the call.
    EXPECT_EQ(ticks, c.ok ? c.ticks : 77U);
  }
}

TEST(ZRA_OSParse, HostBusyTicksSkipIdleAndNeedAllTenValues) {
  // Busy ticks are the sum of all ten values on the first cpu line except the fourth, idle: 100 +
  // 0 + 50 + 10 + 0 + 5 + 0 + 0 + 0 = 165, and the per-CPU cpu0 line is not read.
  struct Case {
    const char* text;
    bool ok;
    ACE_UINT64 busy;
  } cases[] = {
      {"cpu  100 0 50 9000 10 0 5 0 0 0\ncpu0 50 0 25 4500 5 0 3 0 0 0\n", true, 165},
      {"cpu  12536 0 4159 677396 360 0 143 38 0 0", true, 12536 + 4159 + 360 + 143 + 38},
      {"cpu  1 2 3 4 5 6 7 8 9 10", true, 1 + 2 + 3 + 5 + 6 + 7 + 8 + 9 + 10},
      {"cpu  100 0 50 9000 10 0 5", false, 0},
      {"cpu", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ACE_UINT64 busy = 77;
    EXPECT_EQ(zra::os::parseHostCpuBusyTicks(c.text, busy), c.ok);
    // A line with fewer than ten values, a bare "cpu" or empty text fails and leaves the 77 in
    // place.
    EXPECT_EQ(busy, c.ok ? c.busy : 77U);
  }
}

TEST(ZRA_OSParse, ResidentPagesAreField24EvenWithSpacesInTheName) {
  // The resident page count is field 24, counted after the command name, so names with spaces or
  // parentheses still give 51234; text without a parenthesised name fails.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    ACE_INT64 pages;
  } cases[] = {
      {"plain name", statLine("java"), true, 51234},
      {"space in name", statLine("Web Content"), true, 51234},
      {"parenthesis in name", statLine("a) b (c"), true, 51234},
      {"short file", "12345 (java) S 1 12340 12340 0 -1", false, 0},
      {"no name", "12345 java S 1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACE_INT64 pages = 77;
    EXPECT_EQ(zra::os::parseProcessRssPages(c.text.c_str(), pages), c.ok);
    EXPECT_EQ(pages, c.ok ? c.pages : 77);
  }
}

TEST(ZRA_OSParse, CpusetLineNamesTheContainer) {
  // Only "/docker/<id>" and kubepods paths name a container, and the id is the last path segment;
  // a systemd scope, a trailing slash or a bare word do not match and leave the id empty.
  struct Case {
    const char* line;
    bool matches;
    const char* id;
  } cases[] = {
      {"/", false, ""},
      {"/docker/3f2a", true, "3f2a"},
      {"/system.slice/docker-3f2a.scope", false, ""},
      {"/kubepods/besteffort/pod6d2f/0b5c_e1a9", true, "0b5c_e1a9"},
      {"/docker/", false, ""},
      {"docker", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string id;
    EXPECT_EQ(zra::os::parseContainerId(c.line, id), c.matches);
    EXPECT_EQ(id, c.id);
  }
}

TEST(ZRA_OSParse, FirstLineNumberOfCgroupFiles) {
  // Only the first line's number is taken; a line starting with text such as "max" and an empty
  // file both give 0.
  struct Case {
    const char* text;
    ACE_INT64 value;
  } cases[] = {
      {"-1\n", -1},
      {"250000\n", 250000},
      {"100000\n50000\n", 100000},
      {"9223372036854771712\n", 9223372036854771712LL},
      {"max 100000\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zra::os::parseFirstLineNumber(c.text), c.value);
  }
}

TEST(ZRA_OSParse, ContainerCpuLimitFromQuotaAndPeriod) {
  // cores is quota / period in whole CPUs and percent is cores * 100 / host: 250000 / 100000 on 8
  // CPUs gives 2 and 25%, 400000 / 100000 on 2 CPUs gives 4 and 200%.
  struct Case {
    ACE_INT64 quota, period;
    ACE_UINT32 host;
    bool changed;
    ACE_UINT32 cores;
    float percent;
  } cases[] = {
      {-1, 100000, 8, true, 8, 100.0f},  // unlimited: all CPUs, percentage kept
      {50000, 100000, 8, true, 0, 0.0f},
      {250000, 100000, 8, true, 2, 25.0f},
      {400000, 100000, 2, true, 4, 200.0f},
      // A fractional share counts its whole CPUs only; the percentage is of
      // those, not a whole number.
      {150000, 100000, 8, true, 1, 12.5f},
      {75000, 50000, 3, true, 1, 100.0f / 3.0f},
      {350000, 100000, 8, true, 3, 37.5f},
      {50000, 100000, 3, true, 0, 0.0f},
      {100000, -1, 4, true, 4, 100.0f},
      {0, 100000, 8, false, 99, 100.0f},
      {250000, 0, 8, false, 99, 100.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.quota) + "/" + std::to_string(c.period));
    ACE_UINT32 cores = 99;
    float percent = 100.0f;
    EXPECT_EQ(zra::os::containerCpuLimit(c.quota, c.period, c.host, cores, percent), c.changed);
    EXPECT_EQ(cores, c.cores);
    EXPECT_FLOAT_EQ(percent, c.percent);
  }
}

TEST(ZRA_OSParse, ContainerMemoryLimitShowsUsedRamWhenUnlimited) {
  // A real limit is shown as is; the cgroup v1 no-limit value or -1 is replaced by the host's used
  // RAM, 1234567 here, while one below the no-limit value is still taken as a limit.
  struct Case {
    ACE_INT64 limit;
    ACE_INT64 shown;
  } cases[] = {
      {536870912, 536870912},
      {9223372036854771712LL, 1234567},  // cgroup v1 "no limit": the host's used RAM
      {-1, 1234567},
      {0, 0},  // missing file
      {9223372036854771711LL, 9223372036854771711LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(zra::os::containerMemoryLimit(c.limit, 1234567), c.shown);
  }
}

TEST(ZRA_OSParse, OsNameFromPrettyName) {
  // The cases pin how the PRETTY_NAME value is cut: its first and last characters are dropped, the
  // last PRETTY_NAME line wins, runs of '=' count as one separator, and a value holding another
  // '=' or no value gives "undefined".
  struct Case {
    const char* name;
    const char* text;
    const char* osName;
  } cases[] = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"ubuntu", "NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 22.04 LTS\"\nID=ubuntu\n", "Ubuntu 22.04 LTS"},
      {"unquoted", "PRETTY_NAME=Ubuntu\n", "bunt"},
      {"one letter", "PRETTY_NAME=U\n", ""},
      {"empty value", "PRETTY_NAME=\nNAME=x\n", "undefined"},
      {"no pretty name", "NAME=\"Alpine Linux\"\nID=alpine\n", "undefined"},
      {"later line wins", "PRETTY_NAME=\"Old\"\nPRETTY_NAME=\"New\"\n", "New"},
      {"value holding '='", "PRETTY_NAME=\"a=b\"\n", "undefined"},
      {"merged separators", "PRETTY_NAME==\"Arch Linux\"\n", "Arch Linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zra::os::parseOsName(c.text), c.osName);
  }
}

TEST(ZRA_OSParse, EnvironmentKeepsNameValuePairsOnly) {
  // Adjacent '=' count as one separator, so "C==d" keeps C with value d, while "A=b=c", an empty
  // value and an entry without '=' are dropped; the later D replaces the earlier one.
  const char* entries[] = {"PATH=/usr/bin:/bin", "A=b=c", "B=", "C==d", "JAVA_OPTS=-Xmx1g", "D=first", "D=second",
                           "NOVALUE", nullptr};
  auto vars = zra::os::parseEnvironment(const_cast<char* const*>(entries));
  ZRA_OS::InfoMap expected = {{"C", "d"}, {"D", "second"}, {"JAVA_OPTS", "-Xmx1g"}, {"PATH", "/usr/bin:/bin"}};
  EXPECT_EQ(vars, expected);
  // A null environment pointer gives an empty map rather than a crash.
  EXPECT_TRUE(zra::os::parseEnvironment(nullptr).empty());
}

TEST(ZRA_OSParse, CmdlineWordsEndWithASpace) {
  // The length is passed explicitly because cmdline data holds NUL bytes; each NUL becomes a
  // space, so an argument list ending in NUL ends in a space.
  struct Case {
    std::string data;
    const char* command;
  } cases[] = {
      {std::string("java\0-jar\0app.jar\0", 18), "java -jar app.jar "},
      {std::string("java\0-Dx=a\nb\0", 13), "java -Dx=a"},
      {std::string("kworker", 7), "kworker"},
      {std::string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(zra::os::parseCmdline(c.data.data(), c.data.size()), c.command);
  }
}

TEST(ZRA_OSParse, LoadAverageLineNeedsThreeNumbers) {
  // The first three numbers are required; the fourth field and the pid that follow are ignored,
  // and a failure leaves all outputs at -1.
  struct Case {
    const char* line;
    bool ok;
    float one, five, fifteen;
  } cases[] = {
      {"0.52 0.58 0.59 1/467 12345", true, 0.52f, 0.58f, 0.59f},
      {"1.00  2.50   3.25", true, 1.0f, 2.5f, 3.25f},
      {"0.52 0.58", false, -1, -1, -1},
      {"0.52 x 0.59", false, -1, -1, -1},
      {"", false, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    float one = -1, five = -1, fifteen = -1;
    EXPECT_EQ(zra::os::parseLoadAverage(c.line, one, five, fifteen), c.ok);
    EXPECT_FLOAT_EQ(one, c.one);
    EXPECT_FLOAT_EQ(five, c.five);
    EXPECT_FLOAT_EQ(fifteen, c.fifteen);
  }
}

TEST(ZRA_OSParse, PortRangeKeepsSixteenBits) {
  // The result counts the values read the way sscanf does: 2 for a full range, 1 when only the
  // minimum is present, EOF for empty text and 0 for text that is not a number; unread outputs
  // keep their 7.
  struct Case {
    const char* text;
    int result;
    ACE_UINT16 min, max;
  } cases[] = {
      {"32768\t60999\n", 2, 32768, 60999},
      {"1024 65535", 2, 1024, 65535},
      {"40000", 1, 40000, 7},
      {"", EOF, 7, 7},
      {"x y", 0, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ACE_UINT16 min = 7, max = 7;
    EXPECT_EQ(zra::os::parsePortRange(c.text, min, max), c.result);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(max, c.max);
  }
}

TEST(ZRA_OSParse, ReadFirstLineStopsAtNewlineAndBufferSize) {
  TempTree dir;
  std::string path = dir.write("f", "first line\nsecond\n");
  char buf[64];
  // The count excludes the newline and the buffer is terminated, so "first line" gives 10.
  EXPECT_EQ(zra::os::readFirstLine(path.c_str(), buf, sizeof(buf)), 10);
  EXPECT_STREQ(buf, "first line");
  char small[6];
  // A six-byte buffer holds five characters plus the terminator, so the line is cut to "first" and
  // the count is 5.
  EXPECT_EQ(zra::os::readFirstLine(path.c_str(), small, sizeof(small)), 5);
  EXPECT_STREQ(small, "first");
  EXPECT_EQ(zra::os::readFirstLine((dir.path() + "/missing").c_str(), buf, sizeof(buf)), -1);
}

// ==== readers over fixture roots ====

TEST(ZRA_OSFixtures, ContainerDetectionFromCpuset) {
  // The log folder is settled before init so init's log lines land where waitFor looks.
  LogFile::dir();
  SavedStatics saved;
  // init sets process_id_str, which the expected "PID:" log line of the non-container case uses.
  ZRA_OS::init();
  std::string longId(200, 'a');
  // The id is cut to 127 characters: index 126 ('b') is kept and index 127 ('c') is the first one
  // dropped, so the markers show exactly where the cut falls.
  longId[126] = 'b';
  longId[127] = 'c';
  struct Case {
    const char* name;
    std::string cpuset;  // empty: no file
    bool container;
    std::string id;
    std::string log;
  } cases[] = {
      {"root cpuset", "/\n", false, "", std::string("PID: ") + ZRA_OS::process_id_str},
      {"docker", "/docker/3f2a\n", true, "3f2a", "Container ID: 3f2a"},
      {"systemd scope", "/system.slice/docker-3f2a.scope\n", false, "", ""},
      {"long id", "/docker/" + longId + "\n", true, longId.substr(0, 127), "Container ID: " + longId.substr(0, 127)},
      {"no file", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree root;
    if (!c.cpuset.empty()) root.write("proc/self/cpuset", c.cpuset);
    // Both statics are cleared before each case so a container found in an earlier case cannot
    // carry over into the next.
    ZRA_OS::b_isContainer = false;
    ZRA_OS::container_id_str[0] = '\0';
    EXPECT_EQ(ZRA_OSTestAccess::setIsContainerFlag(root.path()), c.container);
    EXPECT_EQ(ZRA_OS::isContainer(), c.container);
    EXPECT_EQ(std::string(ZRA_OS::container_id_str), c.id);
    // Only cases with an expected line are checked; the others log nothing that can be waited for.
    if (!c.log.empty()) {
      EXPECT_TRUE(LogFile::waitFor(c.log)) << c.log;
    }
  }
}

TEST(ZRA_OSFixtures, ContainerCpusFromQuotaFiles) {
  LogFile::dir();
  SavedStatics saved;
  struct Case {
    // A missing quota file or one starting with "max" parses to no usable quota, so the outputs
    // keep the 99 and 42 set before the call.
    const char* quota;  // nullptr: no file
    const char* period;
    ACE_UINT32 cores;
    float percent;
    const char* log;
  } cases[] = {
      {"-1\n", "100000\n", 8, 100.0f, "cpu container core limits:8(100.000000%)"},
      {"50000\n", "100000\n", 0, 0.0f, "cpu container core limits:0(0.000000%)"},
      {"250000\n", "100000\n", 2, 25.0f, "cpu container core limits:2(25.000000%)"},
      {"150000\n", "100000\n", 1, 12.5f, "cpu container core limits:1(12.500000%)"},
      {nullptr, "100000\n", 99, 42.0f, nullptr},
      {"max\n", "100000\n", 99, 42.0f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quota != nullptr ? c.quota : "no quota file");
    TempTree root;
    if (c.quota != nullptr) root.write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", c.quota);
    root.write("sys/fs/cgroup/cpu/cpu.cfs_period_us", c.period);
    // The host count is fixed at 8 so the expected cores and percentages hold on any machine.
    ZRA_OS::host_cpu_cores = 8;
    ZRA_OS::cpu_container_cores_limit = 99;
    // The unlimited case keeps the percentage it finds, so it is preset to 100; the other cases
    // preset 42 so an untouched value shows nothing was written.
    ZRA_OS::cpu_core_limit_prc = c.quota != nullptr && std::string(c.quota) == "-1\n" ? 100.0f : 42.0f;
    ZRA_OSTestAccess::setContainerCPUs(root.path());
    EXPECT_EQ(ZRA_OS::cpu_container_cores_limit, c.cores);
    EXPECT_FLOAT_EQ(ZRA_OS::cpu_core_limit_prc, c.percent);
    if (c.log != nullptr) {
      EXPECT_TRUE(LogFile::waitFor(c.log)) << c.log;
    }
  }
}

TEST(ZRA_OSFixtures, ContainerMemoryLimitFromLimitFile) {
  TempTree limited;
  limited.write("sys/fs/cgroup/memory/memory.limit_in_bytes", "536870912\n");
  TempTree unlimited;
  unlimited.write("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  TempTree missing;

  ZRA_OS::InfoMap info;
  ZRA_OSTestAccess::getContainerMemoryInfo(info, limited.path());
  EXPECT_EQ(info["CONTAINER_MEMORY_LIMIT"], "536870912");
  info.clear();
  ZRA_OSTestAccess::getContainerMemoryInfo(info, missing.path());
  // A root without the limit file shows 0.
  EXPECT_EQ(info["CONTAINER_MEMORY_LIMIT"], "0");

  info.clear();
  ACE_UINT64 before = 0, after = 0, free = 0, swap = 0;
  // Used RAM is read before and after because the unlimited case shows the host's used RAM at the
  // moment of the call, which can move between readings.
  ZRA_OS::getHostRam(before, free, swap);
  ZRA_OSTestAccess::getContainerMemoryInfo(info, unlimited.path());
  ZRA_OS::getHostRam(after, free, swap);
  struct sysinfo system;
  sysinfo(&system);
  ACE_UINT64 shown = std::stoull(info["CONTAINER_MEMORY_LIMIT"]);
  ACE_UINT64 slack = 64ULL << 20;  // other processes allocate meanwhile
  // The 64 MiB slack on both sides absorbs memory other processes allocate between the three
  // readings.
  EXPECT_GE(shown + slack, std::min(before, after));
  EXPECT_LE(shown, std::max(before, after) + slack);
  // Staying below total RAM shows the value is the used amount, not the machine's total.
  EXPECT_LT(shown, static_cast<ACE_UINT64>(system.totalram) * system.mem_unit);  // used, not total
}

TEST(ZRA_OSFixtures, EphemeralPortRangeIsReadAndLogged) {
  LogFile::dir();
  SavedStatics saved;
  struct Case {
    const char* text;  // nullptr: no file
    ACE_UINT16 min, max;
    const char* log;
  } cases[] = {
      {"1024\t65535\n", 1024, 65535, "Ephemeral ports :1024 - 65535"},
      {"", 0, 0, "Ephemeral ports :0 - 0"},  // end of file is logged too
      {nullptr, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "no file");
    TempTree root;
    if (c.text != nullptr) root.write("proc/sys/net/ipv4/ip_local_port_range", c.text);
    ZRA_OS::EphemeralPorts = {0, 0};
    ZRA_OSTestAccess::setEphemeralPorts(root.path());
    EXPECT_EQ(ZRA_OS::EphemeralPorts.min, c.min);
    EXPECT_EQ(ZRA_OS::EphemeralPorts.max, c.max);
    if (c.log != nullptr) {
      EXPECT_TRUE(LogFile::waitFor(c.log)) << c.log;
    }
  }
  ZRA_OS::EphemeralPorts = {32768, 60999};
  // is_oneof includes both ends of the range: 32768 and 60999 match, 32767 and 61000 do not.
  EXPECT_TRUE(ZRA_OS::EphemeralPorts.is_oneof(32768));
  EXPECT_TRUE(ZRA_OS::EphemeralPorts.is_oneof(60999));
  EXPECT_FALSE(ZRA_OS::EphemeralPorts.is_oneof(32767));
  EXPECT_FALSE(ZRA_OS::EphemeralPorts.is_oneof(61000));
}

TEST(ZRA_OSFixtures, HostInformationWithOsRelease) {
  SavedStatics saved;
  ZRA_OS::init();
  ZRA_OS::b_isContainer = true;  // no interface lookups: they may reach a name server
  TempTree ubuntu;
  ubuntu.write("etc/os-release", "NAME=\"Ubuntu\"\nVERSION=\"22.04 LTS (Jammy Jellyfish)\"\nID=ubuntu\n"
                                 "PRETTY_NAME=\"Ubuntu 22.04 LTS\"\nVERSION_ID=\"22.04\"\n");
  TempTree none;

  // OS_NAME comes from the fixture's etc/os-release while CPU, RAM and swap figures come from the
  // live system.
  ZRA_OS::InfoMap info = ZRA_OS::getHostInformation(ubuntu.path());
  EXPECT_EQ(info["OS_NAME"], "Ubuntu 22.04 LTS");
  EXPECT_EQ(info["CPU_COUNT"], std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(info["TOTAL_RAM_BYTES"], std::to_string(sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE)));
  struct sysinfo system;
  sysinfo(&system);
  EXPECT_EQ(info["TOTAL_SWAP_BYTES"], std::to_string(system.totalswap * system.mem_unit));
  // With the container flag set, the host map leaves out Host IP and NODE_NAME.
  EXPECT_EQ(info.count("Host IP"), 0U);
  EXPECT_EQ(info.count("NODE_NAME"), 0U);

  info = ZRA_OS::getHostInformation(none.path());
  // Without os-release the OS name is left out, but the other host keys such as CPU_COUNT are
  // still present.
  EXPECT_EQ(info.count("OS_NAME"), 0U);
  EXPECT_EQ(info.count("CPU_COUNT"), 1U);
}

TEST(ZRA_OSFixtures, MountListFromMountTable) {
  TempTree dir;
  std::string mounts = dir.write("mounts",
                                 "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
                                 "/dev/vda1 / ext4 rw,relatime 0 0\n"
                                 "tmpfs /dev/shm tmpfs rw,nosuid,nodev 0 0\n");
  // Each mount line becomes CONTAINER_MOUNT_<n>, numbered from 1 in file order, with the device
  // and mount point joined by " -> ".
  ZRA_OS::InfoMap expected = {{"CONTAINER_MOUNT_1", "proc -> /proc"},
                              {"CONTAINER_MOUNT_2", "/dev/vda1 -> /"},
                              {"CONTAINER_MOUNT_3", "tmpfs -> /dev/shm"}};
  EXPECT_EQ(ZRA_OS::getContainerMountList(mounts.c_str()), expected);
  EXPECT_TRUE(ZRA_OS::getContainerMountList((dir.path() + "/missing").c_str()).empty());
  // With no argument the real mount table is read, which is never empty on a running system.
  EXPECT_FALSE(ZRA_OS::getContainerMountList().empty());
}

TEST(ZRA_OSFixtures, RemoteHostLoadAverage) {
  SavedStatics saved;
  TempTree dir;
  float one = -1, five = -1, fifteen = -1;
  ZRA_OS::host_avg_cpu_path = dir.path() + "/missing";
  // A missing file returns false and leaves the outputs at -1.
  EXPECT_FALSE(ZRA_OS::getRemoteHostLoadAverage(one, five, fifteen));
  EXPECT_FLOAT_EQ(one, -1);
  ZRA_OS::host_avg_cpu_path = dir.write("loadavg", "0.52 0.58 0.59 1/467 12345\n");
  EXPECT_TRUE(ZRA_OS::getRemoteHostLoadAverage(one, five, fifteen));
  EXPECT_FLOAT_EQ(one, 0.52f);
  EXPECT_FLOAT_EQ(five, 0.58f);
  EXPECT_FLOAT_EQ(fifteen, 0.59f);
}

TEST(ZRA_OSFixtures, ProcessInfoStopsAtAnUnreadableStatusRecord) {
  SavedStatics saved;
  TempTree dir;
  struct Case {
    const char* name;
    std::string record;  // empty: no file
  } cases[] = {{"space in name", statLine("Web Content")}, {"short file", "12345 (java) S 1"}, {"no file", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path() + "/stat";
    std::remove(path.c_str());
    if (!c.record.empty()) dir.write("stat", c.record);
    // The fixture path plus its terminator must fit in proc_pid_stat before strcpy copies it
    // there.
    ASSERT_LT(path.size(), sizeof(ZRA_OS::proc_pid_stat));
    std::strcpy(ZRA_OS::proc_pid_stat, path.c_str());
    // Whether the record has a space in the name, is cut short or is missing, the map keeps only
    // the user and group keys: process fields are added only from a record that parses.
    ZRA_OS::InfoMap info = ZRA_OS::getProcessSystemInfo();
    EXPECT_EQ(info.count("USER_NAME"), 1U);
    EXPECT_EQ(info.count("GROUP_NAME_ID"), 1U);
    EXPECT_EQ(info.size(), 2U);
  }
}

// ==== live: information ====

TEST(ZRA_OSLive, InitDescribesThisProcess) {
  LogFile::dir();
  SavedStatics saved;
  ZRA_OS::init();
  // init renders the pid as text and builds the path of this process's stat record from it.
  EXPECT_EQ(std::string(ZRA_OS::process_id_str), std::to_string(getpid()));
  EXPECT_EQ(std::string(ZRA_OS::proc_pid_stat), "/proc/" + std::to_string(getpid()) + "/stat");
  utsname uts;
  ASSERT_EQ(uname(&uts), 0);
  // The host name is kept to its first 63 characters.
  EXPECT_EQ(std::string(ZRA_OS::process_hostname), std::string(uts.nodename).substr(0, 63));
  EXPECT_EQ(ZRA_OS::host_cpu_cores, static_cast<ACE_UINT32>(sysconf(_SC_NPROCESSORS_ONLN)));

  unsigned low = 0, high = 0;
  std::istringstream(readFile("/proc/sys/net/ipv4/ip_local_port_range")) >> low >> high;
  EXPECT_EQ(ZRA_OS::EphemeralPorts.min, low);
  EXPECT_EQ(ZRA_OS::EphemeralPorts.max, high);
  EXPECT_TRUE(LogFile::waitFor("Ephemeral ports :" + std::to_string(low) + " - " + std::to_string(high)));

  std::string cpuset = readFile("/proc/self/cpuset");
  std::string id;
  // The expectation comes from the same parser applied to the first line of the live cpuset file,
  // so it holds whether or not the tests run in a container.
  bool container = zra::os::parseContainerId(cpuset.substr(0, cpuset.find('\n')), id);
  EXPECT_EQ(ZRA_OS::isContainer(), container);
  if (!container) {
    EXPECT_TRUE(LogFile::waitFor(std::string("PID: ") + ZRA_OS::process_id_str));
  }
}

TEST(ZRA_OSLive, ProcessInformationAgreesWithTheKernel) {
  SavedStatics saved;
  ZRA_OS::init();
  ZRA_OS::InfoMap info = ZRA_OS::getProcessSystemInfo();

  // The kernel's ids, named by the user and group databases. A user name over
  // 8 characters, or an id without an entry, gives no key.
  const std::string uid = statusId("Uid:", 1);
  // The user comes from the effective uid (index 1) and the group from the real gid (index 0),
  // matching what the map reports.
  const std::string gid = statusId("Gid:", 0);
  ASSERT_FALSE(uid.empty() || gid.empty()) << readFile("/proc/self/status");
  const std::string user = nameInDatabase("passwd", uid);
  const std::string group = nameInDatabase("group", gid);
  auto valueOf = [&info](const char* key) { return info.count(key) != 0 ? info[key] : std::string("<no key>"); };
  // A user name longer than eight characters or a uid without a passwd entry gives no USER_NAME
  // key at all; the group key joins name and id, as "staff(50)".
  EXPECT_EQ(valueOf("USER_NAME"), user.empty() || user.size() > 8 ? "<no key>" : user) << "uid " << uid;
  EXPECT_EQ(valueOf("GROUP_NAME_ID"), group.empty() ? "<no key>" : group + "(" + gid + ")") << "gid " << gid;
  EXPECT_EQ(info["PID"], std::to_string(getpid()));
  EXPECT_EQ(info["PPID"], std::to_string(getppid()));
  EXPECT_EQ(info["GROUP_ID"], std::to_string(getpgrp()));
  std::string comm = readFile("/proc/self/comm");
  // EXE is the kernel's command name wrapped in parentheses, as it appears in the stat record.
  EXPECT_EQ(info["EXE"], "(" + comm.substr(0, comm.find('\n')) + ")");

  rlimit rss;
  getrlimit(RLIMIT_RSS, &rss);
  // An infinite RSS limit is shown as "unlimited", any other as its number.
  EXPECT_EQ(info["RSS_LIMIT"], rss.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(rss.rlim_cur));

  std::string cmdline = readFile("/proc/self/cmdline");
  // NUL separators become spaces, including the final one, so COMMAND always ends with a space.
  for (char& c : cmdline) c = c == '\0' ? ' ' : c;
  EXPECT_EQ(info["COMMAND"], cmdline);
  EXPECT_EQ(info["COMMAND"].back(), ' ');

  long startTicks = std::stol(statField(readFile("/proc/self/stat"), 22));
  double uptime = 0;
  std::istringstream(readFile("/proc/uptime")) >> uptime;
  // Age in seconds is system uptime minus the start ticks turned into seconds: uptime 1000 s and a
  // start at 50000 ticks with 100 ticks per second give 500 s.
  long age = static_cast<long>(uptime) - startTicks / ticksPerSecond();
  // Two seconds of tolerance cover the whole-second truncation on both sides and the time between
  // the readings.
  EXPECT_NEAR(std::stol(info["UPTIME_SEC"]), age, 2);
  // START_TIME is the epoch second the process started, now minus its age.
  EXPECT_NEAR(std::stol(info["START_TIME"]), static_cast<long>(time(nullptr)) - age, 2);
}

TEST(ZRA_OSLive, UserNamesOverEightCharactersAreDropped) {
  TempTree dir;
  std::string passwd = dir.write("passwd",
                                 "root:x:0:0:root:/root:/bin/bash\n"
                                 "eightch8:x:4243:4243::/tmp:/bin/sh\n"
                                 "longuser9:x:4242:4242::/tmp:/bin/sh\n");
  // Bind-mounting over /etc/passwd and switching the effective uid need root; the work runs in a
  // child so the mount and uid changes never reach the test process.
  EXPECT_CHILD_OK([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return "SKIP: unshare(CLONE_NEWNS) refused";
    // Making / private first keeps the bind mount from propagating back to the host's mount
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making / private failed";
    if (mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return "bind over /etc/passwd failed";
    struct Case {
      uid_t uid;
      const char* user;  // nullptr: no key
    } cases[] = {{4243, "eightch8"}, {4242, nullptr}, {4299, nullptr}};
    for (const Case& c : cases) {
      if (seteuid(c.uid) != 0) return "seteuid failed";
      ZRA_OS::InfoMap info = ZRA_OS::getProcessSystemInfo();
      // The uid is switched back to 0 before checking, so the next case can seteuid again.
      if (seteuid(0) != 0) return "seteuid back failed";
      auto found = info.find("USER_NAME");
      if (c.user == nullptr && found != info.end()) return "uid " + std::to_string(c.uid) + " gave " + found->second;
      if (c.user != nullptr && (found == info.end() || found->second != c.user)) {
        return "uid " + std::to_string(c.uid) + " lost its name";
      }
    }
    return "";
  });
}

TEST(ZRA_OSLive, EnvironmentVariables) {
  setenv("ZRA_OS_TEST_VAR", "value=with=equals", 1);
  setenv("ZRA_OS_TEST_PLAIN", "plain", 1);
  setenv("ZRA_OS_TEST_EMPTY", "", 1);
  ZRA_OS::InfoMap vars = ZRA_OS::getEnvVariables();
  EXPECT_EQ(vars["ZRA_OS_TEST_PLAIN"], "plain");
  // Like parseEnvironment, a value holding '=' and an empty value are left out of the map.
  EXPECT_EQ(vars.count("ZRA_OS_TEST_VAR"), 0U);
  EXPECT_EQ(vars.count("ZRA_OS_TEST_EMPTY"), 0U);
  unsetenv("ZRA_OS_TEST_VAR");
  unsetenv("ZRA_OS_TEST_PLAIN");
  unsetenv("ZRA_OS_TEST_EMPTY");
}

TEST(ZRA_OSLive, InterfaceWalkSkipsLocalhost) {
  ACE_INET_Addr loopbacks[2];
  loopbacks[0].set(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_LOOPBACK));
  loopbacks[1].set(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_LOOPBACK));
  ZRA_OS::InfoMap info;
  // Loopback addresses are skipped, so a list holding only them adds no key.
  ZRA_OSTestAccess::getIpAddress(info, "Host IP", loopbacks, 2);
  EXPECT_TRUE(info.empty());

  // Names of other addresses would be asked of a name server: only where
  // nothing can reach one.
  EXPECT_CHILD_OK([]() -> std::string {
    // A fresh network namespace has only a down loopback, so any name lookup for the other
    // addresses fails at once instead of reaching a name server.
    if (unshare(CLONE_NEWNET) != 0) return "SKIP: unshare(CLONE_NEWNET) refused";
    ACE_INET_Addr addrs[3];
    addrs[0].set(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_LOOPBACK));
    addrs[1].set(static_cast<u_short>(0), static_cast<ACE_UINT32>(0xC000024D));  // 192.0.2.77
    addrs[2].set(static_cast<u_short>(0), static_cast<ACE_UINT32>(0xC000024E));
    ZRA_OS::InfoMap found;
    ZRA_OSTestAccess::getIpAddress(found, "Host IP", addrs, 3);
    // Loopback is skipped and the first other address is taken under the key; the third address is
    // not added.
    if (found.size() != 1 || found["Host IP"] != "192.0.2.77") return "walk did not take 192.0.2.77";

    // With the container flag cleared the host map does the interface and name work itself and
    // adds NODE_NAME and ARCH from uname.
    ZRA_OS::b_isContainer = false;
    ZRA_OS::InfoMap host = ZRA_OS::getHostInformation();
    utsname uts;
    uname(&uts);
    if (host["NODE_NAME"] != uts.nodename) return "NODE_NAME " + host["NODE_NAME"];
    if (host["ARCH"] != uts.machine) return "ARCH " + host["ARCH"];
    return "";
  });
}

// ==== live: threads ====

TEST(ZRA_OSLive, ThreadCountFollowsThreadsStartedAndEnded) {
  // Reads the kernel's thread count from the Threads: line of /proc/self/status, or -1 when that
  // line is missing.
  auto kernelThreads = [] {
    std::istringstream status(readFile("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  };
  // Retries until the kernel count is the same before and after thr_count, so no thread starting
  // or ending raced the probe; thr_count must then be one less than the kernel's count.
  auto stableCount = [&] {
    for (int attempt = 0; attempt < 20; ++attempt) {
      int before = kernelThreads();
      ACE_INT32 count = ZRA_OS::thr_count();
      if (kernelThreads() == before) {
        EXPECT_EQ(count, before - 1);
        return count;
      }
    }
    ADD_FAILURE() << "thread count never settled";
    return -1;
  };
  LogFile::dir();  // the logger's own threads exist before counting
  ACE_INT32 base = stableCount();
  {
    // Three parked threads raise the count by exactly three; leaving the scope joins them and the
    // count returns to the base.
    ParkedThread a, b, c;
    EXPECT_EQ(stableCount(), base + 3);
  }
  EXPECT_EQ(stableCount(), base);
}

TEST(ZRA_OSLive, ThreadsByNamePattern) {
  ParkedThread first("ZraProbe#1");
  ParkedThread second("ZraProbe#2");
  ParkedThread other("OtherThread");
  // Only the two threads whose names contain the pattern are found; the order is not fixed, so
  // both lists are sorted before comparing.
  std::vector<pid_t> found = ZRA_OS::system_threads_by_pattern("ZraProbe#");
  std::sort(found.begin(), found.end());
  std::vector<pid_t> expected = {first.tid(), second.tid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(ZRA_OS::system_threads_by_pattern("NoSuchThreadName").empty());
  EXPECT_EQ(ZRA_OS::thr_name(first.tid()), "ZraProbe#1");
  // An invalid tid gives an empty name.
  EXPECT_EQ(ZRA_OS::thr_name(-1), "");
}

TEST(ZRA_OSLive, ThreadStateAliveAndSignals) {
  // Static and atomic because a handler stored in sa_handler cannot capture, and it writes from
  // the signalled thread while the test thread reads.
  static std::atomic<pid_t> signalledOn{0};
  struct sigaction action = {};
  // The handler records which thread ran it, showing that signal_thread delivered to the chosen
  // thread and not to any thread of the process.
  action.sa_handler = [](int) { signalledOn = ZRA_OS::gettid(); };
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  {
    ParkedThread parked;
    EXPECT_EQ(ZRA_OS::gettid(), static_cast<pid_t>(syscall(SYS_gettid)));
    char state = 0;
    auto until = std::chrono::steady_clock::now() + 5s;
    while ((state = ZRA_OS::get_thr_state(parked.tid())) != 'S' && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);  // still on its way into the wait
    }
    EXPECT_EQ(state, 'S');
    // The calling thread is running while it reads its own record, so its state is 'R'.
    EXPECT_EQ(ZRA_OS::get_thr_state(ZRA_OS::gettid()), 'R');
    // An unreadable record gives the state 0xFF as a char.
    EXPECT_EQ(ZRA_OS::get_thr_state(-1), static_cast<char>(0xFF));
    EXPECT_TRUE(ZRA_OS::is_thread_alive(parked.tid()));
    EXPECT_FALSE(ZRA_OS::is_thread_alive(static_cast<pid_t>(-1)));

    // Signal 0 only tests that the thread exists, so it succeeds for the parked thread and fails
    // for an invalid tid.
    EXPECT_TRUE(ZRA_OS::signal_thread(parked.tid(), 0));
    EXPECT_FALSE(ZRA_OS::signal_thread(-5, 0));
    EXPECT_TRUE(ZRA_OS::signal_thread(parked.tid(), SIGUSR1));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (signalledOn == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(signalledOn.load(), parked.tid());
  }
  // The previous handler is restored after the parked thread is gone, so no other test sees this
  // handler.
  sigaction(SIGUSR1, &previous, nullptr);

  // A thread that ended is joined by the probe.
  static std::atomic<bool> release{false};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr,
                           [](void*) -> void* {
                             while (!release) std::this_thread::sleep_for(1ms);
                             return nullptr;
                           },
                           nullptr),
            0);
  // This overload takes a pthread handle, not a kernel tid; the thread is never joined by the
  // test, so only the probe can end its life as a handle.
  EXPECT_TRUE(ZRA_OS::is_thread_alive(static_cast<ACE_thread_t>(thread)));
  release = true;
  bool alive = true;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (alive && std::chrono::steady_clock::now() < deadline) alive = ZRA_OS::is_thread_alive(thread);
  EXPECT_FALSE(alive);
}

TEST(ZRA_OSLive, ThreadCpuTimeOfABurningThreadMatchesItsClock) {
  // One tick in milliseconds: 10 ms at 100 ticks per second.
  const milliseconds tick(1000 / ticksPerSecond());
  ParkedThread burner("ZraBurner", 300ms);
  clockid_t clock;
  ASSERT_EQ(pthread_getcpuclockid(burner.handle(), &clock), 0);
  // The thread's own CPU clock gives the precise figure; the thread is parked, so the figure no
  // longer grows.
  milliseconds precise = clockMs(clock);
  ASSERT_GE(precise, 300ms);

  // The record counts whole ticks of the same time, its user and its system
  // part each rounded down: up to two ticks less.
  milliseconds fromRecord = ZRA_OS::get_thr_cpu_time(burner.tid());
  // The record can never exceed the clock; one millisecond covers clockMs truncating the precise
  // value.
  EXPECT_LE(fromRecord, precise + 1ms);
  EXPECT_GE(fromRecord, precise - 2 * tick - 1ms);
  // The value is a whole number of ticks, so with 10 ms ticks it is a multiple of 10 ms.
  EXPECT_EQ(fromRecord.count() % tick.count(), 0);

  // The handle overload reads the thread's CPU clock and matches the precise value to within a
  // millisecond.
  milliseconds fromClock = ZRA_OS::get_thr_cpu_time(static_cast<ACE_thread_t>(burner.handle()));
  EXPECT_NEAR(static_cast<double>(fromClock.count()), static_cast<double>(precise.count()), 1.0);

  // An invalid tid gives zero.
  EXPECT_EQ(ZRA_OS::get_thr_cpu_time(static_cast<pid_t>(-1)), 0ms);
}

TEST(ZRA_OSLive, ThreadCpuTimeLeavesOutReapedChildProcesses) {
  // cutime plus cstime of the process record, fields 16 and 17, in ticks.
  auto children = [] {
    std::string stat = readFile("/proc/self/stat");
    return std::stol(statField(stat, 16)) + std::stol(statField(stat, 17));
  };
  // A parked thread with several ticks of its own (the one-tick rule does not
  // apply, and a thread that is not running has its time fully accounted).
  ParkedThread worker("ZraWorker", milliseconds(5000 / ticksPerSecond()));
  long childTicksBefore = children();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child burns 250 ms of its own CPU, which becomes the parent's cutime once it is reaped.
    burnCpu(CLOCK_PROCESS_CPUTIME_ID, 250ms);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The reaped child's time is in the process's cutime, which every task's
  // record repeats.
  ASSERT_GE(children() - childTicksBefore, 200 * ticksPerSecond() / 1000);

  clockid_t clock;
  ASSERT_EQ(pthread_getcpuclockid(worker.handle(), &clock), 0);
  milliseconds own = clockMs(clock);
  milliseconds reported = ZRA_OS::get_thr_cpu_time(worker.tid());
  EXPECT_LE(reported, own + 1ms);
  // Staying within the worker's own clock shows the reaped child's ticks in the record were left
  // out.
  EXPECT_GE(reported, own - 2 * milliseconds(1000 / ticksPerSecond()) - 1ms);  // user and system rounded down
}

// A real thread's record cannot be held at a given tick count: the child shows
// a fixture record in place of its own thread's, in a mount namespace of its own.
TEST(ZRA_OSLive, ThreadCpuTimeOfExactlyOneTickIsZero) {
  TempTree dir;
  std::string fixture = dir.write("stat", statLine("java"));
  EXPECT_CHILD_OK([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return "SKIP: unshare(CLONE_NEWNS) refused";
    // Private propagation keeps the bind over the thread's stat record inside this child's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making / private failed";
    pid_t tid = ZRA_OS::gettid();
    std::string record = "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(tid) + "/stat";
    // The fixture is bound over this thread's own record, so get_thr_cpu_time(tid) reads the
    // fixture's utime and stime.
    if (mount(fixture.c_str(), record.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind over " + record + " failed";
    const long tick = 1000 / ticksPerSecond();
    struct Case {
      const char* utime;
      const char* stime;
      long ms;
    } cases[] = {
        {"1", "0", 0}, {"0", "1", 0}, {"0", "0", 0}, {"2", "0", 2 * tick}, {"1", "1", 2 * tick}, {"3", "4", 7 * tick},
    };
    std::string failures;
    // Every case runs and failures are collected as text, so one run reports all mismatching
    // cases.
    for (const Case& c : cases) {
      // Rewritten in place: the bind shows the same file.
      std::ofstream(fixture, std::ios::binary | std::ios::trunc) << statLine("java", c.utime, c.stime, "700", "900");
      long ms = static_cast<long>(ZRA_OS::get_thr_cpu_time(tid).count());
      if (ms != c.ms) {
        failures += std::string("utime ") + c.utime + " stime " + c.stime + ": " + std::to_string(ms) + " ms, not " +
                    std::to_string(c.ms) + "; ";
      }
    }
    return failures;
  });
}

TEST(ZRA_OSLive, CurrentThreadCpuTime) {
  // The kernel brings a running thread's total up to date at each tick.
  const milliseconds tick(1000 / ticksPerSecond());
  milliseconds before = ZRA_OS::current_thr_cpu_time();
  burnCpu(CLOCK_THREAD_CPUTIME_ID, 100ms);
  milliseconds precise = clockMs(CLOCK_THREAD_CPUTIME_ID);
  milliseconds after = ZRA_OS::current_thr_cpu_time();
  // The total is brought up to date only at ticks, so the gain can be up to one tick short of the
  // 100 ms burned.
  EXPECT_GE(after - before, 100ms - tick - 1ms);
  EXPECT_LE(after, precise + 1ms);
  // The reading lies within one tick below the precise clock and never more than a millisecond
  // above it.
  EXPECT_GE(after, precise - tick - 1ms);
}

TEST(ZRA_OSLive, InvalidThreadHandleIsLogged) {
  LogFile::dir();
  // A zero thread handle gives zero time and logs the failure, which the next line waits for.
  EXPECT_EQ(ZRA_OS::get_thr_cpu_time(static_cast<ACE_thread_t>(0)), 0ms);
  EXPECT_TRUE(LogFile::waitFor("Failed to get thread cpu time , invalid thread"));
}

// ==== live: CPU times ====

TEST(ZRA_OSLive, WallClockIsElapsedTimeTimesOnlineCpus) {
  SavedStatics saved;
  ZRA_OS::init();
  ASSERT_EQ(ZRA_OS::host_cpu_cores, static_cast<ACE_UINT32>(sysconf(_SC_NPROCESSORS_ONLN)));
  // Run once with the real count and once with 4, showing that wall_clock follows the
  // host_cpu_cores static, not the machine.
  for (ACE_UINT32 cores : {ZRA_OS::host_cpu_cores, 4U}) {
    SCOPED_TRACE(cores);
    ZRA_OS::host_cpu_cores = cores;
    milliseconds start = clockMs(CLOCK_MONOTONIC);
    nanoseconds first = ZRA_OS::wall_clock();
    std::this_thread::sleep_for(100ms);
    nanoseconds second = ZRA_OS::wall_clock();
    milliseconds end = clockMs(CLOCK_MONOTONIC);
    // Dividing by cores gives the elapsed time; 100 ms on 4 cores should read as about 400 ms in
    // total.
    nanoseconds perCore = (second - first) / cores;
    // The total is a whole number of milliseconds times the core count, so it divides evenly by
    // cores milliseconds.
    EXPECT_EQ((second - first) % (milliseconds(1) * cores), nanoseconds(0));
    EXPECT_GE(perCore, 100ms - 1ms);
    EXPECT_LE(perCore, end - start + 1ms);
  }
}

// The fast collector reads the clocks on every tick: a clock behind its
// baseline fails each reading, and the line says so once with its count.
TEST(ZRA_OSLive, ClockBehindItsBaselineIsLoggedOnceWithItsCount) {
  LogFile::dir();
  nanoseconds wall{0};
  nanoseconds process{0};
  // A first successful call sets the baselines that the next readings compare against.
  ASSERT_TRUE(ZRA_OS::cpu_times(wall, process));  // the baselines are set
  milliseconds baseline = ZRA_OSTestAccess::wallBaseline();
  // A wall baseline an hour ahead makes every later reading see time running backwards, so each of
  // the 1000 calls fails.
  ZRA_OSTestAccess::wallBaseline() = baseline + std::chrono::hours(1);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(ZRA_OS::cpu_times(wall, process));
  ZRA_OSTestAccess::wallBaseline() = baseline;
  ZRA_LOG_INFO("readings done");
  // The marker is logged after the failures and waited for, so by the time the file is read every
  // earlier line is in it.
  ASSERT_TRUE(LogFile::waitFor("readings done"));
  std::string text = readFile(zra_test::currentLogFile(LogFile::dir()));
  // Exactly one failure line may appear for the 1000 failed readings, and the count text must be
  // in the file.
  EXPECT_EQ(zra_test::occurrences(text, "] Failed to get cpu_times wc_time "), 1u) << text;
  EXPECT_NE(text.find(" (1 times since the last such line)\n"), std::string::npos) << text;
}

TEST(ZRA_OSLive, ProcessCpuTimeCountsFromInit) {
  SavedStatics saved;
  ZRA_OS::init();
  nanoseconds before = ZRA_OS::process_cpu_time();
  milliseconds preciseBefore = clockMs(CLOCK_PROCESS_CPUTIME_ID);
  burnCpu(CLOCK_THREAD_CPUTIME_ID, 100ms);
  nanoseconds after = ZRA_OS::process_cpu_time();
  milliseconds preciseAfter = clockMs(CLOCK_PROCESS_CPUTIME_ID);
  // A 100 ms burn read through whole-millisecond clocks must show at least 99 ms.
  EXPECT_GE(after - before, 99ms);
  // The gain cannot exceed what the process clock itself saw, plus two milliseconds of truncation.
  EXPECT_LE(after - before, preciseAfter - preciseBefore + 2ms);
  float usage = ZRA_OS::process_cpu_usage_precentage();
  EXPECT_GT(usage, 0.0f);
  EXPECT_LE(usage, 100.0f);
}

TEST(ZRA_OSLive, HostCpuTimeCountsBusyTicksFromTheFirstGoodRead) {
  TempTree dir;
  // Only the aggregate cpu line counts; the cpu0 line repeats the figures and is ignored.
  std::string first = dir.write("stat1", "cpu  100 0 50 9000 10 0 5 0 0 0\ncpu0 100 0 50 9000 10 0 5 0 0 0\n");
  std::string second = dir.write("stat2", "cpu  101 0 50 9500 10 0 5 0 0 0\n");
  std::string shortLine = dir.write("stat3", "cpu  200 0 50\n");
  std::string missing = dir.path() + "/missing";
  // One tick in nanoseconds, 10000000 ns at 100 ticks per second.
  const nanoseconds tick(1000000000 / ticksPerSecond());

  ZRA_OSTestAccess::resetHostBaseline();
  nanoseconds host(-1);
  // A failed read returns false, leaves the output at -1 and takes no baseline.
  EXPECT_FALSE(ZRA_OS::host_cpu_time(host, missing.c_str()));  // no baseline from a failed read
  EXPECT_EQ(host, nanoseconds(-1));
  EXPECT_TRUE(ZRA_OS::host_cpu_time(host, first.c_str()));
  // The first good read becomes the baseline and reports zero.
  EXPECT_EQ(host, nanoseconds(0));
  EXPECT_TRUE(ZRA_OS::host_cpu_time(host, second.c_str()));
  // From the baseline only user rose by one tick; idle went from 9000 to 9500 and is not counted.
  EXPECT_EQ(host, tick);  // idle 9500 not counted
  host = nanoseconds(-1);
  EXPECT_FALSE(ZRA_OS::host_cpu_time(host, missing.c_str()));
  EXPECT_FALSE(ZRA_OS::host_cpu_time(host, shortLine.c_str()));
  // A missing file and a line with three values both fail and leave the output untouched.
  EXPECT_EQ(host, nanoseconds(-1));
  EXPECT_TRUE(ZRA_OS::host_cpu_time(host, second.c_str()));
  // The baseline survived the failures, so the second file still reads as one tick.
  EXPECT_EQ(host, tick);

  ZRA_OSTestAccess::resetHostBaseline();
  nanoseconds live0(0), live1(0);
  EXPECT_TRUE(ZRA_OS::host_cpu_time(live0));
  burnCpu(CLOCK_THREAD_CPUTIME_ID, 60ms);
  EXPECT_TRUE(ZRA_OS::host_cpu_time(live1));
  EXPECT_EQ(live0, nanoseconds(0));
  // 60 ms of burned CPU must show at least 40 ms, leaving room for tick granularity in the
  // kernel's counters.
  EXPECT_GE(live1, 40ms);
}

// Runs in a fresh process: the first reading of the process fails.
TEST(ZRA_OSFreshProcess, DISABLED_UnreadableProcStat) {
  if (!runByParent()) GTEST_SKIP() << "run by ZRA_OSLive.UnreadableProcStatFailsTheReadingAndKeepsTheBaseline";
  std::vector<int> spare;
  // Lowering the descriptor limit to 256 and duplicating stdin until dup fails leaves no
  // descriptor free, so opening any /proc file fails.
  auto exhaust = [&spare] {
    rlimit limit = {256, 256};
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd; (fd = dup(0)) >= 0;) spare.push_back(fd);
  };
  // Closing the spare descriptors makes file reads work again for the next call.
  auto restore = [&spare] {
    for (int fd : spare) close(fd);
    spare.clear();
  };
  nanoseconds wall(0), process(0);

  // A failed first read takes no baseline (a sum of zero ticks would make the
  // next reading the host's whole busy time since boot).
  nanoseconds failed(-7);
  exhaust();
  bool read = ZRA_OS::cpu_times(wall, process, failed);
  restore();
  EXPECT_FALSE(read);
  // The failed reading leaves the output at -7.
  EXPECT_EQ(failed, nanoseconds(-7));
  nanoseconds first(-7);
  ASSERT_TRUE(ZRA_OS::cpu_times(wall, process, first));
  // The first reading that succeeds takes the baseline and reports zero.
  EXPECT_EQ(first, nanoseconds(0));

  burnCpu(CLOCK_THREAD_CPUTIME_ID, 30ms);
  nanoseconds before(-7);
  ASSERT_TRUE(ZRA_OS::cpu_times(wall, process, before));
  exhaust();
  read = ZRA_OS::cpu_times(wall, process, failed);
  restore();
  EXPECT_FALSE(read);
  EXPECT_EQ(failed, nanoseconds(-7));
  nanoseconds after(-7);
  ASSERT_TRUE(ZRA_OS::cpu_times(wall, process, after));
  EXPECT_GE(after, before);
  // A failure between two good readings leaves the baseline alone: after never falls below before
  // and stays within ten seconds of it.
  EXPECT_LT(after, before + 10s);
}

TEST(ZRA_OSLive, UnreadableProcStatFailsTheReadingAndKeepsTheBaseline) {
  // The child needs no setup; a zero exit means every check in the re-executed test passed.
  int status = runDisabledTest("ZRA_OSFreshProcess.DISABLED_UnreadableProcStat", [] { return 0; });
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ==== live: descriptors and sockets ====

namespace {

// Open descriptors, counted independently of the probe.
int openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  // Three entries are not the process's own descriptors: "." and ".." and the descriptor opendir
  // holds for the listing.
  return count - 3;
}

// Like the thread count, retries until the independent count is the same before and after the
// probe, so a descriptor opened or closed by another thread did not race it.
ACE_INT32 settledFDCount() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int before = openDescriptors();
    ACE_INT32 count = ZRA_OS::getOpenFDCount();
    if (openDescriptors() == before) {
      EXPECT_EQ(count, before);
      return count;
    }
  }
  ADD_FAILURE() << "descriptor count never settled";
  return -1;
}

// The loopback address of a family with a port; its length.
socklen_t loopback(int family, u_short port, sockaddr_storage& o_addr) {
  // The storage is zeroed so unused bytes such as sin_zero and the IPv6 flow info are zero.
  o_addr = {};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&o_addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(*in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&o_addr);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_addr = in6addr_loopback;
  return sizeof(*in6);
}

// A TCP socket bound to a free loopback port below the ephemeral range, and
// listening when asked.
int bindBelowEphemeral(int family, bool listening, u_short& o_port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // SO_REUSEADDR lets a port left in TIME_WAIT by an earlier run be bound again.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The search starts just below the ephemeral minimum, or below 1100 when that minimum is lower:
  // with the range starting at 32768 the first port tried is 32767.
  u_short top = ZRA_OS::EphemeralPorts.min > 1100 ? ZRA_OS::EphemeralPorts.min : 1100;
  // Ports 1024 and below are never tried.
  for (u_short port = top - 1; port > 1024; --port) {
    sockaddr_storage addr;
    socklen_t length = loopback(family, port, addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 && (!listening || listen(fd, 4) == 0)) {
      o_port = port;
      return fd;
    }
    // Only a port already in use moves the search to the next port; any other error ends it and
    // the socket is closed.
    if (errno != EADDRINUSE) break;
  }
  close(fd);
  return -1;
}

int listenBelowEphemeral(int family, u_short& o_port) { return bindBelowEphemeral(family, true, o_port); }

// A connected pair over loopback: the client (an ephemeral local port unless
// io_client is a socket already bound) and the accepted end (the service port).
bool connectPair(int family, u_short port, int& io_client, int& o_accepted, int listener) {
  // A client passed in already bound keeps its local port; otherwise a new socket gets an
  // ephemeral one at connect.
  if (io_client < 0) io_client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr;
  socklen_t length = loopback(family, port, addr);
  if (io_client < 0 || connect(io_client, reinterpret_cast<sockaddr*>(&addr), length) != 0) return false;
  // Over loopback the connection completes into the listener's backlog, so accept returns at once.
  o_accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return o_accepted >= 0;
}

}  // namespace

TEST(ZRA_OSLive, DescriptorCountFollowsOpenedFiles) {
  LogFile::dir();
  ZRA_LOG_INFO("descriptor count test");
  ASSERT_TRUE(LogFile::waitFor("descriptor count test"));  // the log file is open before counting
  ACE_INT32 base = settledFDCount();
  std::vector<int> files;
  for (int i = 0; i < 5; ++i) files.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(settledFDCount(), base + 5);
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(settledFDCount(), base + 6);
  // A socket is recognised, while a file descriptor and -1 are not.
  EXPECT_TRUE(ZRA_OS::is_socket(sock));
  EXPECT_FALSE(ZRA_OS::is_socket(files[0]));
  EXPECT_FALSE(ZRA_OS::is_socket(-1));
  close(sock);
  for (int fd : files) close(fd);
  EXPECT_EQ(settledFDCount(), base);
}

TEST(ZRA_OSLive, SocketsAreClassifiedByListeningStateAndLocalPort) {
  SavedStatics saved;
  LogFile::dir();
  ZRA_OS::init();
  // Sockets the process already holds are counted first, and only the changes are checked.
  ACE_INT32 total0, listening0, incoming0, outgoing0;
  ASSERT_TRUE(ZRA_OS::getOpenSocketCount(total0, listening0, incoming0, outgoing0));

  std::vector<int> opened;
  int expectedTotal = 0, expectedPairs = 0;
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    u_short port = 0;
    int listener = listenBelowEphemeral(family, port);
    // A machine without IPv6 loopback skips that family; IPv4 must work.
    if (listener < 0 && family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_GE(listener, 0);
    int client = -1, accepted = -1;
    ASSERT_TRUE(connectPair(family, port, client, accepted, listener));
    // Each family adds three sockets: one listening, one accepted end whose local port is the
    // service port (incoming) and one client on an ephemeral port (outgoing).
    opened.insert(opened.end(), {listener, client, accepted});
    expectedTotal += 3;
    ++expectedPairs;

    // The client's own port is ephemeral: it is named by its peer.
    auto clientAddr = ZRA_OS::resolveFD(client);
    ASSERT_TRUE(clientAddr.has_value());
    auto* peer = dynamic_cast<ACE_INET_Addr*>(clientAddr->get());
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->get_port_number(), port);
    auto acceptedAddr = ZRA_OS::resolveFD(accepted);
    ASSERT_TRUE(acceptedAddr.has_value());
    auto* local = dynamic_cast<ACE_INET_Addr*>(acceptedAddr->get());
    ASSERT_NE(local, nullptr);
    // For the accepted end the local address is given, on loopback at the service port.
    EXPECT_EQ(local->get_port_number(), port);
    EXPECT_TRUE(local->is_loopback());
  }
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  opened.insert(opened.end(), {pair[0], pair[1]});
  // The Unix pair adds to the total only: neither listening, incoming nor outgoing.
  expectedTotal += 2;

  ACE_INT32 total, listening, incoming, outgoing;
  ASSERT_TRUE(ZRA_OS::getOpenSocketCount(total, listening, incoming, outgoing));
  EXPECT_EQ(total - total0, expectedTotal);
  EXPECT_EQ(listening - listening0, expectedPairs);
  EXPECT_EQ(incoming - incoming0, expectedPairs);
  EXPECT_EQ(outgoing - outgoing0, expectedPairs);

  // A Unix socket has no internet address to show.
  EXPECT_FALSE(ZRA_OS::resolveFD(pair[0]).has_value());
  // The failed lookup is logged with the descriptor number.
  EXPECT_TRUE(LogFile::waitFor("Failed to resolve FD " + std::to_string(pair[0])));
  for (int fd : opened) close(fd);
}

// The local port decides, not who connected: a client that bound a service
// port first counts as incoming like every accepted end.
TEST(ZRA_OSLive, IncomingAndOutgoingFollowTheLocalPort) {
  SavedStatics saved;
  LogFile::dir();
  ZRA_OS::init();
  ACE_INT32 total0, listening0, incoming0, outgoing0;
  ASSERT_TRUE(ZRA_OS::getOpenSocketCount(total0, listening0, incoming0, outgoing0));

  u_short service = 0;
  int listener = listenBelowEphemeral(AF_INET, service);
  ASSERT_GE(listener, 0);
  int ephemeralClient = -1, acceptedFromEphemeral = -1;
  ASSERT_TRUE(connectPair(AF_INET, service, ephemeralClient, acceptedFromEphemeral, listener));
  u_short own = 0;
  // The second client binds a port below the ephemeral range before connecting, so its local port
  // looks like a service port.
  int boundClient = bindBelowEphemeral(AF_INET, false, own);
  ASSERT_GE(boundClient, 0);
  int acceptedFromBound = -1;
  ASSERT_TRUE(connectPair(AF_INET, service, boundClient, acceptedFromBound, listener));

  ACE_INT32 total, listening, incoming, outgoing;
  ASSERT_TRUE(ZRA_OS::getOpenSocketCount(total, listening, incoming, outgoing));
  // Five sockets: the listener, two clients and two accepted ends.
  EXPECT_EQ(total - total0, 5);
  EXPECT_EQ(listening - listening0, 1);
  EXPECT_EQ(incoming - incoming0, 3) << "the bound client and both accepted ends";
  EXPECT_EQ(outgoing - outgoing0, 1) << "the client on an ephemeral port";
  for (int fd : {listener, ephemeralClient, acceptedFromEphemeral, boundClient, acceptedFromBound}) close(fd);
}

TEST(ZRA_OSLive, ResolveFDNamesFilesAndNothingForClosedDescriptors) {
  TempTree dir;
  // The file name holds a space, so the resolved path is checked with it intact.
  std::string path = dir.write("named file", "x");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto named = ZRA_OS::resolveFD(fd);
  ASSERT_TRUE(named.has_value());
  auto* file = dynamic_cast<ACE_FILE_Addr*>(named->get());
  ASSERT_NE(file, nullptr);
  EXPECT_STREQ(file->get_path_name(), path.c_str());
  close(fd);
  // A closed descriptor resolves to nothing.
  EXPECT_FALSE(ZRA_OS::resolveFD(fd).has_value());
}

// ==== live: memory, load, clock ====

TEST(ZRA_OSLive, HostAndProcessRam) {
  ACE_UINT64 used = 0, free = 0, swap = 0;
  ZRA_OS::getHostRam(used, free, swap);
  struct sysinfo system;
  sysinfo(&system);
  ACE_UINT64 total = static_cast<ACE_UINT64>(system.totalram) * system.mem_unit;
  // Used plus free is the total RAM in bytes, mem_unit times totalram.
  EXPECT_EQ(used + free, total);
  EXPECT_GT(used, 0U);
  EXPECT_LE(swap, static_cast<ACE_UINT64>(system.totalswap) * system.mem_unit);

  ACE_UINT64 rss = 0;
  // RSS is the record's resident page count times page_size, compared with statm's resident pages
  // within 4 MiB.
  ZRA_OS::getProcessRam("/proc/self/stat", rss);
  std::string statm = readFile("/proc/self/statm");
  long pages = std::stol(statm.substr(statm.find(' ') + 1));
  EXPECT_NEAR(static_cast<double>(rss), static_cast<double>(pages) * static_cast<double>(ZRA_OS::page_size),
              4.0 * 1024 * 1024);
  EXPECT_EQ(ZRA_OS::page_size, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  // The page size is a power of two, so the mask is one less than it.
  EXPECT_EQ(ZRA_OS::page_mask, ZRA_OS::page_size - 1);

  ACE_UINT64 untouched = 12345;
  ZRA_OS::getProcessRam("/proc/self/no-such-file", untouched);
  // A record that cannot be read leaves the output unchanged.
  EXPECT_EQ(untouched, 12345U);
}

TEST(ZRA_OSLive, HostLoadAverageIsLogged) {
  LogFile::dir();
  float one = -1, five = -1, fifteen = -1;
  ASSERT_TRUE(ZRA_OS::getHostLoadAverage(one, five, fifteen));
  double loads[3];
  ASSERT_EQ(getloadavg(loads, 3), 3);
  // The one-minute load must be within 0.5 of getloadavg's reading taken just after.
  EXPECT_NEAR(one, loads[0], 0.5);
  EXPECT_GE(five, 0.0f);
  EXPECT_GE(fifteen, 0.0f);
  char line[160];
  // The expected line is built with %f, six decimals, the same way the probe formats it.
  snprintf(line, sizeof(line), "getHostLoadAverage: _1: %f, _5: %f, _15: %f", static_cast<double>(one),
           static_cast<double>(five), static_cast<double>(fifteen));
  EXPECT_TRUE(LogFile::waitFor(line)) << line;
}

TEST(ZRA_OSLive, NanotimeIsTheRealtimeClock) {
  timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  ACE_UINT64 now = ZRA_OS::nanotime();
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(now, static_cast<ACE_UINT64>(before.tv_sec) * 1000000000ULL + static_cast<ACE_UINT64>(before.tv_nsec));
  EXPECT_LE(now, static_cast<ACE_UINT64>(after.tv_sec) * 1000000000ULL + static_cast<ACE_UINT64>(after.tv_nsec));
  // SOCKET_LINK_PREFIX equals the eight bytes of "socket:[" loaded as one 64-bit integer in host
  // byte order.
  EXPECT_EQ(ZRA_OS::SOCKET_LINK_PREFIX, [] {
    ACE_UINT64 prefix;
    std::memcpy(&prefix, "socket:[", sizeof(prefix));
    return prefix;
  }());
}

// ==== container ====

namespace {

const char CONTAINER_ID[] = "3f2a9c41d0e8";
// 536870912 bytes is 512 MiB, a finite limit shown as is.
const char CONTAINER_MEMORY[] = "536870912";

// Binds a fixture over a system file; where the target does not exist (no
// cgroup v1 hierarchy), the folder gets a tmpfs holding the fixture instead.
bool bindOver(const std::string& fixture, const std::string& target) {
  // Any error but a missing target means the fixture cannot be shown and the caller fails with its
  // step's code.
  if (mount(fixture.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) return true;
  if (errno != ENOENT) return false;
  std::string folder = fs::path(target).parent_path().string();
  std::error_code ec;
  if (!fs::exists(folder, ec) || !fs::exists(target, ec)) {
    // A tmpfs is laid over the folder, or the folder is created first if mounting fails, and the
    // fixture is then written as a plain file inside it.
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, nullptr) != 0 &&
        (!fs::create_directories(folder, ec) || mount("tmpfs", folder.c_str(), "tmpfs", 0, nullptr) != 0)) {
      return false;
    }
  }
  // The fixture's text is copied into the new file, which lives only in this mount namespace.
  std::ofstream(target) << readFile(fixture);
  return true;
}

}  // namespace

// Runs in the child of ContainerIsDetectedFromCgroupFiles, inside the mount
// namespace that shows the fixtures.
TEST(ZRA_OSContainer, DISABLED_InsideContainer) {
  if (!runByParent()) GTEST_SKIP() << "run by ZRA_OSContainer.IsDetectedFromCgroupFiles";
  LogFile::dir();
  ZRA_OS::init();
  // Every check below needs the fixture cpuset to have been seen.
  ASSERT_TRUE(ZRA_OS::isContainer());
  EXPECT_STREQ(ZRA_OS::container_id_str, CONTAINER_ID);
  ACE_UINT32 host = static_cast<ACE_UINT32>(sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(ZRA_OS::cpu_container_cores_limit, 2U);
  // The fixture quota 250000 over period 100000 gives 2 CPUs, so the percentage is 200 / host: 25%
  // on 8 CPUs.
  EXPECT_FLOAT_EQ(ZRA_OS::cpu_core_limit_prc, 200.0f / static_cast<float>(host));

  ZRA_OS::InfoMap info = ZRA_OS::getContainerInformation();
  EXPECT_EQ(info["CONTAINER_ID"], CONTAINER_ID);
  EXPECT_EQ(info["CONTAINER_CPUS"], "2");
  // The fixture limit is finite, so it is shown as written.
  EXPECT_EQ(info["CONTAINER_MEMORY_LIMIT"], CONTAINER_MEMORY);
  utsname uts;
  uname(&uts);
  // CONTAINER_NAME is the host name reported by uname.
  EXPECT_EQ(info["CONTAINER_NAME"], uts.nodename);
  EXPECT_EQ(info["ARCH"], uts.machine);

  // In a container the host map leaves the interfaces to the container map.
  ZRA_OS::InfoMap host_info = ZRA_OS::getHostInformation();
  EXPECT_EQ(host_info.count("Host IP"), 0U);
  EXPECT_EQ(host_info.count("NODE_NAME"), 0U);

  EXPECT_TRUE(LogFile::waitFor(std::string("Container ID: ") + CONTAINER_ID));
  char limits[80];
  // The log line prints the percentage with %f, so it is built the same way for the exact match.
  snprintf(limits, sizeof(limits), "cpu container core limits:2(%f%%)", 200.0 / host);
  EXPECT_TRUE(LogFile::waitFor(limits)) << limits;
}

TEST(ZRA_OSContainer, IsDetectedFromCgroupFiles) {
  // Exit codes from the setup: 77 and 78 mean the kernel refused a namespace and the test is
  // skipped; 80 to 84 name the step that failed.
  enum { NO_MOUNT_NS = 77, NO_NET_NS = 78, MOUNT_FAILED = 80 };
  TempTree fixtures;
  TempTree logs;
  std::string cpuset = fixtures.write("cpuset", std::string("/docker/") + CONTAINER_ID + "\n");
  std::string quota = fixtures.write("cpu.cfs_quota_us", "250000\n");
  std::string period = fixtures.write("cpu.cfs_period_us", "100000\n");
  std::string limit = fixtures.write("memory.limit_in_bytes", std::string(CONTAINER_MEMORY) + "\n");

  int status = runDisabledTest(
      "ZRA_OSContainer.DISABLED_InsideContainer",
      [&]() -> int {
        // The mount namespace keeps every bind and tmpfs private to the child and its exec'd test.
        if (unshare(CLONE_NEWNS) != 0) return NO_MOUNT_NS;
        // A network namespace of its own: the interface lookups reach no name server.
        if (unshare(CLONE_NEWNET) != 0) return NO_NET_NS;
        // Private propagation keeps the mounts below from reaching the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return MOUNT_FAILED;
        // The pid stays the same across exec, so /proc/self/cpuset is this file.
        if (!bindOver(cpuset, "/proc/" + std::to_string(getpid()) + "/cpuset")) return MOUNT_FAILED + 1;
        if (!bindOver(quota, "/sys/fs/cgroup/cpu/cpu.cfs_quota_us")) return MOUNT_FAILED + 2;
        if (!bindOver(period, "/sys/fs/cgroup/cpu/cpu.cfs_period_us")) return MOUNT_FAILED + 3;
        if (!bindOver(limit, "/sys/fs/cgroup/memory/memory.limit_in_bytes")) return MOUNT_FAILED + 4;
        return 0;
      },
      logs.path());
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  if (WEXITSTATUS(status) == NO_MOUNT_NS) GTEST_SKIP() << "unshare(CLONE_NEWNS) refused";
  if (WEXITSTATUS(status) == NO_NET_NS) GTEST_SKIP() << "unshare(CLONE_NEWNET) refused";
  // 0 means the re-executed test passed; 1 is the test binary's own failure status.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "80-84: a fixture could not be mounted, 99: exec failed, 1: a check failed";
}
