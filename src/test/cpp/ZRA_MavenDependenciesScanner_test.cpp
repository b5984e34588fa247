// The dependency scanner without a JVM: its cached user-package text.
#include "ZRA_MavenDependenciesScanner.h"

#include <gtest/gtest.h>

#include "TestUtil.h"

// The session-control thread reads the cache until the process ends, also
// while its exit handlers run.
TEST(DependenciesScanner, UserPackagesOutliveTheExitHandlers) {
  const std::string packages = "com.example.orders;com.example.billing;org.example.shared";
  ZRA_MavenDependenciesScanner::strUserPackages = packages;
  int status = zra_test::statusAfterExitHandlers(
      [&] { return ZRA_MavenDependenciesScanner::getStrUserPackages(nullptr) == packages; });
  EXPECT_EQ(status, 0);
}
