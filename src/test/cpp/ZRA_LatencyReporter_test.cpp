#include "ZRA_LatencyReporter.h"

#include <gtest/gtest.h>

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
  content = log.waitFor("2.00 |", seconds(5));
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
