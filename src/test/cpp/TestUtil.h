// Small helpers shared by the unit tests: fresh folders, file reading and
// waiting for the asynchronous log sink.
#ifndef ZRA_TEST_UTIL_H
#define ZRA_TEST_UTIL_H

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// What exit() runs first: every handler registered with atexit and every
// static destructor, of every loaded image.
extern "C" void __cxa_finalize(void* dso);

namespace zra_test {

// Set in the child of statusAfterExitHandlers, which lacks its parent's
// threads: what only their stacks held would be reported as leaked.
inline std::atomic<bool>& noLeakCheck() {
  static std::atomic<bool> off{false};
  return off;
}

}  // namespace zra_test

// LeakSanitizer asks this before its check at exit (ignored without it).
extern "C" __attribute__((weak, used)) int __lsan_is_turned_off() { return zra_test::noLeakCheck().load(); }

namespace zra_test {

// The bytes of one complete gzip member, inflated.
inline bool gunzip(const std::string& in, std::string& out) {
  z_stream z = {};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buffer[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - z.avail_out);
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

// A new empty folder under /tmp, removed with its files by the destructor.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/zra-test-XXXXXX";
    char* made = mkdtemp(templ);
    m_path = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    if (m_path != "/tmp") std::system(("rm -rf '" + m_path + "'").c_str());
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when `path` names anything, a dangling link included.
inline bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// How many times `part` occurs in `text`, overlaps included.
inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Writes `text` as the whole file at `path`.
inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// What a shell command prints on its standard output.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// The log's ERROR lines. A process whose effective user is not 0 logs one
// ERROR at start for that alone, which is not a fault: that line is left out,
// and only for such a user (`euid`, this process's by default).
inline std::vector<std::string> errorLines(const std::string& log, uid_t euid = geteuid()) {
  static const std::string NOT_SUPERUSER = "] Process has no superuser priveleges";
  std::vector<std::string> out;
  for (const std::string& line : lines(log)) {
    if (line.find("[ERROR]") == std::string::npos) continue;
    bool notSuperuser = line.size() >= NOT_SUPERUSER.size() &&
                        line.compare(line.size() - NOT_SUPERUSER.size(), NOT_SUPERUSER.size(), NOT_SUPERUSER) == 0;
    if (notSuperuser && euid != 0) continue;
    out.push_back(line);
  }
  return out;
}

inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
  }
  return out;
}

// Polls until the predicate holds or the time runs out.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The current file logger file in `dir` ("ZRA_<pid>_..._0.log"), or "".
inline std::string currentLogFile(const std::string& dir) {
  std::string prefix = "ZRA_" + std::to_string(getpid()) + "_";
  for (auto& name : listDir(dir)) {
    if (name.rfind(prefix, 0) == 0 && name.size() > 6 && name.compare(name.size() - 6, 6, "_0.log") == 0) {
      return dir + "/" + name;
    }
  }
  return "";
}

// Waits until the current log file in `dir` contains `text`; returns the file's content.
inline std::string waitForLog(const std::string& dir, const std::string& text,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string content;
  waitFor(
      [&] {
        std::string file = currentLogFile(dir);
        if (file.empty()) return false;
        content = readFile(file);
        return content.find(text) != std::string::npos;
      },
      limit);
  return content;
}

// Sends a descriptor (standard output, say) into a fresh file until destroyed,
// so that what another thread writes there can be polled without gaps.
class FdCapture {
 public:
  explicit FdCapture(int fd) : m_fd(fd), m_path(m_dir.path() + "/captured") {
    int file = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fflush(nullptr);
    m_saved = dup(fd);
    dup2(file, fd);
    close(file);
  }
  ~FdCapture() {
    fflush(nullptr);
    dup2(m_saved, m_fd);
    close(m_saved);
  }
  std::string text() const { return readFile(m_path); }
  // Waits until the captured text contains `expected`; returns the text.
  std::string waitFor(const std::string& expected, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::string out;
    zra_test::waitFor(
        [&] {
          out = text();
          return out.find(expected) != std::string::npos;
        },
        limit);
    return out;
  }

 private:
  TempDir m_dir;
  int m_fd;
  int m_saved;
  std::string m_path;
};

// Waits up to 10 s for the child to exit, killing it after that; true when
// it exited in time.
inline bool exitsInTime(pid_t child, int& status) {
  bool exited = waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(10));
  if (!exited) kill(child, SIGKILL), waitpid(child, &status, 0);
  return exited;
}

// Forks a child that runs the process's exit handlers and static destructors
// (as exit() does while agent threads still run), then `check`, as such a
// thread would. The child's exit status: 0 when the check held; 1 when not,
// or when ASan caught a use after destruction; 128 + the signal of a crash.
inline int statusAfterExitHandlers(const std::function<bool()>& check) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    noLeakCheck() = true;
    __cxa_finalize(nullptr);
    _exit(check() ? 0 : 1);
  }
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A chain of `links` symbolic links in `dir` that ends at its folder "end":
// link<n> leads to link<n-1>, link1 to "end". The last link's path.
inline std::string linkChainIn(const std::string& dir, int links) {
  mkdir((dir + "/end").c_str(), 0700);
  std::string to = "end";
  for (int i = 1; i <= links; ++i) {
    const std::string name = "link" + std::to_string(i);
    if (symlink(to.c_str(), (dir + "/" + name).c_str()) != 0) return std::string();
    to = name;
  }
  return dir + "/" + to;
}

// While it lives, file modes hold for the thread that made it even when that
// runs as root: the capabilities that pass them by are left out of the
// thread's effective set (capabilities are per thread), and put back after.
class ModesHold {
 public:
  ModesHold() {
    m_held = syscall(SYS_capget, &m_header, m_saved) == 0;
    if (!m_held) return;
    __user_cap_data_struct less[2] = {m_saved[0], m_saved[1]};
    less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    m_held = syscall(SYS_capset, &m_header, less) == 0;
  }
  ~ModesHold() {
    if (m_held) syscall(SYS_capset, &m_header, m_saved);
  }
  ModesHold(const ModesHold&) = delete;
  ModesHold& operator=(const ModesHold&) = delete;

 private:
  __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct m_saved[2]{};
  bool m_held;
};

// Exit statuses of childWithPrivateTmp's child when it could not set up.
enum { NO_MOUNT_NS = 77, NO_PRIVATE_TMP = 78 };

// Forks a child with a /tmp of its own (a tmpfs mounted with `options`, in a
// mount namespace of its own) that runs `check`. The child's exit status: 0
// when the check held, 1 when not, NO_MOUNT_NS or NO_PRIVATE_TMP when the
// namespace or the tmpfs was refused; 128 + the signal of a crash.
inline int childWithPrivateTmp(const char* options, const std::function<bool()>& check) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(NO_MOUNT_NS);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, options) != 0) {
      _exit(NO_PRIVATE_TMP);
    }
    _exit(check() ? 0 : 1);
  }
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zra_test

#endif
