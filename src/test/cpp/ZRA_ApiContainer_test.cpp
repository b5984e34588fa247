#include "ZRA_ApiContainer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ApiContainerTestAccess.h"
#include "TaskTestUtil.h"
#include "ZRA_OS.h"
#include "ZRA_Utils.h"

using Access = ApiContainerTestAccess;

namespace {

int idOf(const std::string& name) {
  return static_cast<int>(ZRA_Utils::murmurhash3(name.data(), static_cast<ACE_UINT32>(name.size()), 0));
}

class ApiContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { Access::clear(); }
  void TearDown() override { Access::clear(); }
  ApiContainer& container = *ApiContainer::instance();
};

}  // namespace

TEST_F(ApiContainerTest, CallsLandUnderTheKernelThreadIdInStartOrder) {
  ACE_UINT64 before = ZRA_OS::nanotime();
  container.callStart("GET /a");
  container.callEnd();
  container.callStart("GET /b");
  ACE_UINT64 after = ZRA_OS::nanotime();

  Access::Calls calls = Access::calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<ApiContainer::ApiInfo>& mine = calls.at(zra_test::currentTid());
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].apiId, idOf("GET /a"));
  EXPECT_EQ(mine[1].apiId, idOf("GET /b"));
  EXPECT_GE(mine[0].startTime, before);
  EXPECT_GE(mine[0].endTime, mine[0].startTime);
  EXPECT_LE(mine[0].endTime, mine[1].startTime);
  EXPECT_LE(mine[1].startTime, after);
  EXPECT_EQ(mine[1].endTime, 0u);  // still open

  Access::Symbols symbols = Access::symbols();
  EXPECT_EQ(symbols.at(idOf("GET /a")).apiName, "GET /a");
  EXPECT_EQ(symbols.at(idOf("GET /a")).total, 1);
  EXPECT_EQ(symbols.at(idOf("GET /a")).samples, 0);
  EXPECT_EQ(symbols.at(idOf("GET /a")).reserve, 0);
}

TEST_F(ApiContainerTest, EndAlwaysClosesTheLastCall) {
  // start A, start B, end, end: both ends land on B, A stays open.
  container.callStart("A");
  container.callStart("B");
  container.callEnd();
  std::vector<ApiContainer::ApiInfo> first = Access::calls().at(zra_test::currentTid());
  container.callEnd();
  std::vector<ApiContainer::ApiInfo> second = Access::calls().at(zra_test::currentTid());

  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].endTime, 0u);
  EXPECT_NE(first[1].endTime, 0u);
  EXPECT_GE(second[1].endTime, first[1].endTime);  // the second end's time
}

TEST_F(ApiContainerTest, EndWithoutACallRecordsNothing) {
  container.callEnd();
  EXPECT_TRUE(Access::calls().empty());
  EXPECT_TRUE(Access::symbols().empty());
}

TEST_F(ApiContainerTest, NamesWithEqualHashesShareOneSymbol) {
  ASSERT_EQ(idOf("api-56492"), idOf("api-80710"));
  container.callStart("api-56492");
  container.callStart("api-80710");

  Access::Symbols symbols = Access::symbols();
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols.at(idOf("api-56492")).total, 2);
  EXPECT_EQ(symbols.at(idOf("api-56492")).apiName, "api-80710");  // the name started last
}

TEST_F(ApiContainerTest, ThreadsAtOnceEachKeepTheirOwnCalls) {
  const int threads = 8;
  const int callsEach = 500;
  std::vector<pid_t> tids(threads);
  std::vector<std::thread> workers;
  zra_test::Gate go;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      tids[t] = zra_test::currentTid();
      go.pass();
      for (int c = 0; c < callsEach; ++c) {
        container.callStart("api-" + std::to_string(t));
        container.callEnd();
      }
    });
  }
  go.open();
  for (auto& w : workers) w.join();

  Access::Calls calls = Access::calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(threads));
  Access::Symbols symbols = Access::symbols();
  for (int t = 0; t < threads; ++t) {
    const std::vector<ApiContainer::ApiInfo>& mine = calls.at(tids[t]);
    ASSERT_EQ(mine.size(), static_cast<size_t>(callsEach));
    for (const ApiContainer::ApiInfo& info : mine) {
      ASSERT_EQ(info.apiId, idOf("api-" + std::to_string(t)));
      ASSERT_NE(info.endTime, 0u);
    }
    EXPECT_EQ(symbols.at(idOf("api-" + std::to_string(t))).total, callsEach);
  }
}

TEST_F(ApiContainerTest, UndrainedEndedCallsAreDroppedAtTheBound) {
  const size_t max = ApiContainer::MAX_RECORDED_CALLS;
  // A thread that has ended and left only ended calls behind.
  std::thread([&] {
    container.callStart("gone");
    container.callEnd();
  }).join();
  for (size_t i = 1; i < max; ++i) {
    container.callStart("ended");
    container.callEnd();
  }
  EXPECT_EQ(Access::held(), max);
  container.callStart("open");  // one over the bound

  Access::Calls calls = Access::calls();
  ASSERT_EQ(calls.size(), 1u);  // the gone thread's entry went with its calls
  const std::vector<ApiContainer::ApiInfo>& mine = calls.at(zra_test::currentTid());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].apiId, idOf("open"));
  EXPECT_EQ(mine[0].endTime, 0u);
  // Symbols keep their counts for a later report.
  EXPECT_EQ(Access::symbols().at(idOf("ended")).total, static_cast<int>(max - 1));
}

TEST_F(ApiContainerTest, UndrainedOpenCallsKeepTheNewerHalf) {
  const size_t max = ApiContainer::MAX_RECORDED_CALLS;
  // Nested calls that are never all closed pile up as open calls.
  for (size_t i = 0; i < max; ++i) container.callStart("nested");
  container.callStart("newest");

  std::vector<ApiContainer::ApiInfo> mine = Access::calls().at(zra_test::currentTid());
  EXPECT_EQ(mine.size(), max / 2);
  EXPECT_EQ(mine.back().apiId, idOf("newest"));
  for (size_t i = 1; i < mine.size(); ++i) ASSERT_LE(mine[i - 1].startTime, mine[i].startTime);

  // The bound holds however long nothing drains it.
  for (size_t i = 0; i < max; ++i) container.callStart("nested");
  EXPECT_LE(Access::held(), max);
  container.callEnd();
  EXPECT_NE(Access::calls().at(zra_test::currentTid()).back().endTime, 0u);
}
