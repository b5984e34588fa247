// Helpers of the task tests: thread names as the OS reports them, a journal
// of what a task's thread did, a gate that holds a handler, and a fresh
// folder for the file log.
#ifndef ZRA_TASK_TEST_UTIL_H
#define ZRA_TASK_TEST_UTIL_H

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "ZRA_Logger.h"

namespace zra_test {

inline pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The name of a thread of this process as /proc reports it; "" once it ended.
inline std::string threadNameOf(pid_t tid) {
  std::string name = readFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// True once the thread's /proc entry is gone. A joined thread has exited, but
// the kernel may keep its entry for a moment longer: wait a little for it.
inline bool threadGone(pid_t tid) {
  std::string entry = "/proc/self/task/" + std::to_string(tid);
  return waitFor([&] { return access(entry.c_str(), F_OK) != 0; }, std::chrono::seconds(2));
}

// True while a thread of this process carries the name.
inline bool threadNamed(const std::string& name) {
  for (const std::string& tid : listDir("/proc/self/task")) {
    if (tid[0] != '.' && threadNameOf(std::stoi(tid)) == name) return true;
  }
  return false;
}

typedef std::chrono::steady_clock Clock;

// Runs `work`; when it has not returned within `limit` the process ends with
// a failure at once: a hang must fail the test, not stall the run.
inline void mustReturnWithin(std::chrono::milliseconds limit, const char* what, const std::function<void()>& work) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  if (returned.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within %lld ms\n", what, static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  worker.join();
}

// What a task's thread did, in order, with the time of each entry.
class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_entries.push_back(entry);
    m_times.push_back(Clock::now());
    m_changed.notify_all();
  }

  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries;
  }

  std::vector<Clock::time_point> times() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_times;
  }

  size_t count(const std::string& entry) const {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t n = 0;
    for (auto& e : m_entries) n += e == entry ? 1 : 0;
    return n;
  }

  // Waits until `entry` was added `n` times.
  bool waitCount(const std::string& entry, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, limit, [&] {
      size_t seen = 0;
      for (auto& e : m_entries) seen += e == entry ? 1 : 0;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<std::string> m_entries;
  std::vector<Clock::time_point> m_times;
};

// Holds the threads that pass it until it is opened.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> guard(m_lock);
    ++m_waiting;
    m_changed.notify_all();
    m_changed.wait(guard, [this] { return m_open; });
  }

  void open() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_open = true;
    m_changed.notify_all();
  }

  // Waits until a thread is held at the gate.
  bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, limit, [this] { return m_waiting > 0; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_open = false;
  int m_waiting = 0;
};

// A fresh folder that receives the file log of this process.
class LogDir {
 public:
  LogDir() {
    setenv("ZRA_LOG_FILE_PATH", m_dir.path().c_str(), 1);
    ZRA_Logger::setLogPath("x");
  }
  const std::string& path() const { return m_dir.path(); }
  std::string waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return waitForLog(m_dir.path(), text, limit);
  }

 private:
  TempDir m_dir;
};

}  // namespace zra_test

#endif
