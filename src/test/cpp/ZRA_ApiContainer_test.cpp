#include "ZRA_ApiContainer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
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

TEST_F(ApiContainerTest, AtTheBoundACallTakesThePlaceOfItsOwnThreadsOldest) {
  const size_t max = ApiContainer::MAX_RECORDED_CALLS;
  pid_t gone = 0;
  std::thread([&] {
    gone = zra_test::currentTid();
    container.callStart("gone");
    container.callEnd();
  }).join();
  container.callStart("first");
  for (size_t i = 2; i < max; ++i) container.callStart("nested");
  ASSERT_EQ(Access::held(), max);
  container.callStart("newest");

  Access::Calls calls = Access::calls();
  EXPECT_EQ(Access::held(), max);
  const std::vector<ApiContainer::ApiInfo>& mine = calls.at(zra_test::currentTid());
  ASSERT_EQ(mine.size(), max - 1);
  EXPECT_EQ(mine.front().apiId, idOf("nested"));  // "first" made room
  EXPECT_EQ(mine.back().apiId, idOf("newest"));
  ASSERT_EQ(calls.at(gone).size(), 1u);  // other threads' calls stay
  EXPECT_EQ(calls.at(gone)[0].apiId, idOf("gone"));

  // A thread holding no call records none, and its end closes nothing.
  pid_t stranger = 0;
  std::thread([&] {
    stranger = zra_test::currentTid();
    container.callStart("stranger");
    container.callEnd();
  }).join();
  calls = Access::calls();
  EXPECT_EQ(calls.count(stranger), 0u);
  EXPECT_EQ(calls.at(zra_test::currentTid()).back().endTime, 0u);
  EXPECT_EQ(Access::held(), max);
}

TEST(ApiContainerCalls, KeepStartOrderWhenTheNewestTakesTheOldestsSlot) {
  ApiContainer::Calls calls;
  for (int id = 1; id <= 3; ++id) calls.append({id, 0, 0});
  calls.replaceOldest({4, 0, 0});
  calls.replaceOldest({5, 0, 0});
  calls.append({6, 0, 0});  // after the ring turned
  calls.newest().endTime = 9;
  std::vector<int> order;
  for (size_t i = 0; i < calls.size(); ++i) order.push_back(calls[i].apiId);
  EXPECT_EQ(order, std::vector<int>({3, 4, 5, 6}));
  EXPECT_EQ(calls[3].endTime, 9u);
  calls.replaceOldest({7, 0, 0});
  EXPECT_EQ(calls[0].apiId, 4);
  EXPECT_EQ(calls.newest().apiId, 7);
}

TEST_F(ApiContainerTest, AtTheBoundNoCallStartStallsItsThread) {
  const size_t max = ApiContainer::MAX_RECORDED_CALLS;
  auto cpuNow = [] {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  };
  // The first calls past the bound, each timed in this thread's CPU time at
  // its best of several fillings: this machine adds spikes of milliseconds
  // now and then, never to the same call every time. A trim of the whole
  // container, which the first of them ran, took 20 ms and more.
  const size_t measured = 1000;
  std::vector<long long> best(measured, LLONG_MAX);
  for (int filling = 0; filling < 5; ++filling) {
    Access::clear();
    // Nested calls never all closed: what made the bound cost most.
    for (size_t i = 0; i < max; ++i) container.callStart("nested");
    for (size_t i = 0; i < measured; ++i) {
      long long before = cpuNow();
      container.callStart("nested");
      best[i] = std::min(best[i], cpuNow() - before);
    }
    ASSERT_EQ(Access::held(), max);
  }
  auto worst = std::max_element(best.begin(), best.end());
  EXPECT_LT(*worst, 250000) << "ns, call " << worst - best.begin() << " past the bound";
}

// Host threads record calls while the process exits: the container outlives
// the static destructors. The check runs in a fresh process, so that its exit
// handler is registered before the container is built and so runs after any
// destructor the container would have.
TEST(ApiContainerAtExit, StillRecordsAfterTheStaticDestructorsRan) {
  if (std::getenv("ZRA_TEST_CONTAINER_AT_EXIT") != nullptr) {
    std::atexit([] {
      ApiContainer::instance()->callStart("after exit");
      std::_Exit(Access::held() == 2 ? 0 : 3);
    });
    ApiContainer::instance()->callStart("before exit");
    std::exit(0);
  }
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    setenv("ZRA_TEST_CONTAINER_AT_EXIT", "1", 1);
    execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=ApiContainerAtExit.*", static_cast<char*>(nullptr));
    std::_Exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
