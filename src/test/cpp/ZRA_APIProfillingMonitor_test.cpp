// The API profiling monitor without a JVM: the window of each poll, and the
// registration of the first monitor.
#include <gtest/gtest.h>

#include "TaskTestUtil.h"
#include "ZRA_APIProfillingMonitor.h"
#include "ZRA_Task.h"

// Worked case: last 1000030 aligns down to 1000000, and now 1001020 rounds up to 1001050. With a
// delay of 7, the values are 1000037 and 1001027, which give the same ends. With 1 ms buckets, the
// end is now + 1, which is 1001021.
TEST(APIProfillingMonitorWindow, FromTheLastPollToTheGridPointAfterNow) {
  struct Case {
    ACE_UINT64 last;
    ACE_UINT64 now;
    ACE_UINT64 delay;
    ACE_UINT32 bucket;
    ACE_UINT64 start;
    ACE_UINT64 end;
    const char* why;
  } cases[] = {
      {1000030, 1001020, 0, 50, 1000000, 1001050, "both ends on the 50 ms grid"},
      {1000000, 1001000, 0, 50, 1000000, 1001050, "now on a grid point still asks up to the next one"},
      {1000030, 1001020, 7, 50, 1000000, 1001050, "the delay shifts both ends before aligning"},
      {1000030, 1001020, 3600000, 50, 4600000, 4601050, "an hour's delay"},
      {1000030, 1001020, 0, 1, 1000030, 1001021, "a 1 ms bucket"},
      {1000030, 1001020, 0, 0, 1000030, 1001021, "a bucket of 0 is taken as 1 ms instead of dividing by zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ZRA_APIProfillingMonitor::Window window = ZRA_APIProfillingMonitor::pollWindow(c.last, c.now, c.delay, c.bucket);
    EXPECT_EQ(window.start, c.start);
    EXPECT_EQ(window.end, c.end);
  }
}

// Only the first monitor built registers itself; a second one neither replaces nor removes that
// entry, and the entry is cleared when the first is destroyed.
TEST(APIProfillingMonitor, TheFirstMonitorRegistersUntilItIsDestroyed) {
  zra_test::LogDir log;
  {
    ZRA_APIProfillingMonitor first;
    EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_APIProfillingMonitor>(), &first);
    {
      ZRA_APIProfillingMonitor second;
      EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_APIProfillingMonitor>(), &first);
    }
    EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_APIProfillingMonitor>(), &first);
  }
  EXPECT_EQ(ZRA_GlobalTasks::instance()->get<ZRA_APIProfillingMonitor>(), nullptr);
}
