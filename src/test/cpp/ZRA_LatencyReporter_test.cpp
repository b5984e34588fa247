#include "ZRA_LatencyReporter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "TaskTestUtil.h"

using namespace std::chrono;
using zra::utils::LatencyReporter;

namespace {

std::string nameOfThreadNamed(const std::string& name) {
  for (auto& tid : zra_test::listDir("/proc/self/task")) {
    if (zra_test::threadNameOf(std::stoi(tid)) == name) return name;
  }
  return "";
}

// Reports written so far to the log in `dir`.
size_t reportsLogged(const std::string& dir) {
  std::string content = zra_test::readFile(zra_test::currentLogFile(dir));
  size_t n = 0;
  for (size_t at = content.find("LatencyReport\n"); at != std::string::npos; at = content.find("LatencyReport\n", at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

TEST(LatencyReporter, ReportsTheAverageOfEachPointEveryTwoSeconds) {
  zra_test::LogDir log;
  LatencyReporter& reporter = LatencyReporter::get();
  EXPECT_EQ(&reporter, &LatencyReporter::get());
  ASSERT_EQ(reporter.activate(), 0);

  // The first report comes at once, with no points yet.
  std::string content = log.waitFor("LatencyReport\n");
  std::vector<std::string> first = zra_test::lines(content.substr(content.find("LatencyReport\n")));
  ASSERT_GE(first.size(), 6U) << content;
  EXPECT_NE(first[2].find("point"), std::string::npos) << content;
  EXPECT_NE(first[2].find("average time"), std::string::npos) << content;
  EXPECT_EQ(first[4], first[1]) << "the closing rule follows the header: no rows";
  EXPECT_EQ(nameOfThreadNamed("ZRA_LatencyRep"), "ZRA_LatencyRep");

  auto added = steady_clock::now();
  reporter.add("p1", microseconds(1500));
  reporter.add("p1", microseconds(2600));  // 4100 us: 4 whole ms over 2 samples
  reporter.add("a", microseconds(999));    // under a millisecond: 0
  content = log.waitFor("2.00 |", seconds(30));
  EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - added).count(), 500) << "two seconds after the first";
  std::string table = content.substr(content.rfind("LatencyReport\n"));
  std::vector<std::string> rows = zra_test::lines(table);
  ASSERT_GE(rows.size(), 7U) << table;
  EXPECT_EQ(rows[4], "| a     |                           0.00 |") << table;
  EXPECT_EQ(rows[5], "| p1    |                           2.00 |") << table;
  // Left running: its destruction at exit must stop it before its state goes.
}

TEST(LatencyReporter, DestroyedWhileRunningStopsFirst) {
  for (int round = 0; round < 10; ++round) {
    LatencyReporter reporter;
    reporter.add("x", microseconds(5));
    ASSERT_EQ(reporter.activate(), 0);
  }
}

TEST(LatencyReporter, ReportsEveryTwoSeconds) {
  zra_test::LogDir log;
  ASSERT_EQ(LatencyReporter::get().activate(), 0);
  // The first report comes at once, each further one a period later.
  std::vector<steady_clock::time_point> seen;
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(zra_test::waitFor([&] { return reportsLogged(log.path()) >= n; })) << "report " << n;
    seen.push_back(steady_clock::now());
  }
  // Two periods: 4 s, where 1 s or 3 s periods would give 2 s or 6 s.
  auto firstToThird = duration_cast<milliseconds>(seen[2] - seen[0]).count();
  EXPECT_GE(firstToThird, 3000);
  EXPECT_LE(firstToThird, 5500);
}

// At exit the reporter is destroyed while its timer may be reporting: the
// timer must stop before the points and the lock go. A child with many samples
// reports back to back and exits in the middle of a report.
TEST(LatencyReporter, ProcessExitWhileReportingEndsCleanly) {
  zra_test::TempDir logs;  // made here: the child leaves by exit, without unwinding
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
    ZRA_Logger::setLogPath("x");
    LatencyReporter& reporter = LatencyReporter::get();
    // Long lists: a report spends its time walking the samples (a quarter of
    // a million, which ThreadSanitizer on two busy cores adds in seconds).
    for (int i = 0; i < 250000; ++i) reporter.add("point" + std::to_string(i % 200), microseconds(i));
    if (reporter.activate() != 0) _exit(3);
    if (!zra_test::waitFor([&] { return reportsLogged(logs.path()) >= 1; })) _exit(4);
    if (!reporter.setInterval(1)) _exit(5);
    if (!zra_test::waitFor([&] { return reportsLogged(logs.path()) >= 4; })) _exit(6);
    std::exit(0);  // runs the static destructors, the reporter's among them
  }
  int status = 0;
  pid_t done = 0;
  if (!zra_test::waitFor([&] { return (done = waitpid(child, &status, WNOHANG)) != 0; }, seconds(60))) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child hangs at exit";
  }
  ASSERT_EQ(done, child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no start, 4: no first report, 5: no new interval, 6: no fourth report";
}
