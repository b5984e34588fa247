// The async-profiler stand-in's folder for the JVM tests:
// "<agent folder>/async-profiler", the agent folder being the test binary's
// own. Every test process of the binary shares it, so it is held under a
// lock file from construction to destruction, and emptied at both ends.
#ifndef ZRA_ASYNC_PROFILER_FOLDER_H
#define ZRA_ASYNC_PROFILER_FOLDER_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "ZRA_Utils.h"

namespace zra_test {

inline std::string agentFolder() {
  std::string folder;
  ZRA_Utils::getAgentLibPath(folder);
  return folder;
}

// "<agent folder>/async-profiler", held exclusively (across processes) from
// construction to destruction, and removed at both ends.
class AsyncProfilerFolder {
 public:
  AsyncProfilerFolder() : m_root(agentFolder() + "/async-profiler"), m_lib(m_root + "/lib") {
    m_lockFd = ::open((agentFolder() + "/async-profiler.lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (m_lockFd >= 0) ::flock(m_lockFd, LOCK_EX);
    remove();
  }
  ~AsyncProfilerFolder() {
    remove();
    if (m_lockFd >= 0) ::close(m_lockFd);  // releases the lock
  }

  // Copies a stand-in in as libasyncProfiler.so (through a rename, never
  // rewriting a mapped file).
  void install(const char* standin) {
    std::system(("mkdir -p '" + m_lib + "'").c_str());
    std::string temp = m_lib + "/.libasyncProfiler.so.new";
    std::system(("cp '" + std::string(standin) + "' '" + temp + "'").c_str());
    ASSERT_EQ(::rename(temp.c_str(), (m_lib + "/libasyncProfiler.so").c_str()), 0);
  }
  void control(const std::string& text) {
    std::system(("mkdir -p '" + m_lib + "'").c_str());
    FILE* f = std::fopen((m_lib + "/asprof-control").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::vector<std::string> calls() const { return lines(readFile(m_lib + "/asprof-calls.log")); }
  // The ",file=" arguments of the execute0 calls, in order.
  std::vector<std::string> startedFiles() const { return starts(true); }
  // The commands of the execute0 calls before their ",file=", in order.
  std::vector<std::string> startedCommands() const { return starts(false); }
  bool waitForStarts(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    return waitFor([&] { return startedFiles().size() >= count; }, limit);
  }

 private:
  void remove() { std::system(("rm -rf '" + m_root + "'").c_str()); }
  std::vector<std::string> starts(bool file) const {
    const std::string execute = "execute0 ";
    std::vector<std::string> out;
    for (const std::string& line : calls()) {
      size_t at = line.find(",file=");
      if (line.rfind(execute, 0) != 0 || at == std::string::npos) continue;
      out.push_back(file ? line.substr(at + 6) : line.substr(execute.size(), at - execute.size()));
    }
    return out;
  }

  std::string m_root;
  std::string m_lib;
  int m_lockFd;
};

}  // namespace zra_test

#endif
