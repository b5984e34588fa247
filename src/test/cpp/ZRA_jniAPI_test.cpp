// The JNI helpers that need no JVM.
#include "ZRA_jniAPI.h"

#include <gtest/gtest.h>

// Entries are sorted by start location, and each location takes the line of the last entry
// starting at or before it. For example, 15 lies between starts 10 and 20 and gives 101, and
// 100000, past the last start, keeps 102.
TEST(JniApiNoJvm, LineNumberFromASortedTable) {
  jvmtiLineNumberEntry table[] = {{0, 100}, {10, 101}, {20, 102}};
  struct Case {
    jlocation location;
    ACE_INT32 line;
  } cases[] = {{0, 100}, {9, 100}, {10, 101}, {15, 101}, {19, 101}, {20, 102}, {25, 102}, {100000, 102}};
  for (const Case& c : cases) EXPECT_EQ(ZRA_jniAPI::getLineNumber(c.location, table, 3), c.line) << c.location;

  // A location before the first start, such as 2 against a first start of 5, has no line and gives
  // 0; an empty table and a null table give 0 too.
  jvmtiLineNumberEntry late[] = {{5, 7}, {8, 9}};
  EXPECT_EQ(ZRA_jniAPI::getLineNumber(2, late, 2), 0) << "before the first entry";
  EXPECT_EQ(ZRA_jniAPI::getLineNumber(5, late, 2), 7);
  EXPECT_EQ(ZRA_jniAPI::getLineNumber(5, late, 0), 0) << "empty table";
  EXPECT_EQ(ZRA_jniAPI::getLineNumber(5, static_cast<jvmtiLineNumberEntry*>(nullptr), 3), 0);

  // Every location of a long table, against a plain scan.
  std::vector<jvmtiLineNumberEntry> big;
  // The starts are 3*i plus 1 for odd i (0, 4, 6, 10, 12, ...), so gaps alternate between 4 and 2
  // and both kinds of boundary are checked. Locations run to 119, past the last start of 108.
  for (int i = 0; i < 37; ++i) big.push_back({static_cast<jlocation>(3 * i + (i % 2)), 1000 + i});
  for (jlocation loc = 0; loc < 120; ++loc) {
    ACE_INT32 expected = 0;
    for (auto& e : big) {
      if (e.start_location <= loc) expected = e.line_number;
    }
    EXPECT_EQ(ZRA_jniAPI::getLineNumber(loc, big.data(), static_cast<ACE_INT32>(big.size())), expected) << loc;
  }
}

// Each helper is expected to answer a null argument with its fallback: "UNDEF" for the signature
// and 0 for every memory figure.
TEST(JniApiNoJvm, NullArgumentsGiveTheirFallbacks) {
  EXPECT_EQ(ZRA_jniAPI::getClassSignature(nullptr), "UNDEF");
  EXPECT_EQ(ZRA_UnSupportedGC::getUsedMemory(nullptr), 0u);
  EXPECT_EQ(ZRA_UnSupportedGC::getTotalMemory(nullptr), 0u);
  EXPECT_EQ(ZRA_UnSupportedGC::getOldRegionUsedMemory(nullptr), 0u);
  EXPECT_EQ(ZRA_UnSupportedGC::getOldRegionTotalMemory(nullptr), 0u);
}
