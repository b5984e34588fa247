/*
 * Checks securec's bounded copies, formatted writes and scans by their return codes and by what
 * they leave in the destination. The scans take a buffer size after each string or character
 * argument. Each copy and print case first fills the buffer with 'Q', so a byte written at index
 * destMax shows as an overrun. Failing copy and print cases are expected to leave an empty string.
 */
#include "securec.h"

#include <gtest/gtest.h>

#include <cstring>

// "abc" needs 4 bytes with its terminator, so destMax 3 fails and resets the buffer. strncpy_s
// copies at most count characters and fails when count is not below destMax, as count 4 into 4
// does.
TEST(Securec, CopiesTruncateOrResetAndAlwaysTerminate) {
  struct Case {
    const char* what;
    size_t destMax;
    const char* src;
    size_t count;  // 0: strcpy_s
    errno_t rc;
    const char* result;
  } cases[] = {
      {"fits", 8, "abc", 0, EOK, "abc"},
      {"exactly fits", 4, "abc", 0, EOK, "abc"},
      {"one too long", 3, "abc", 0, ERANGE_AND_RESET, ""},
      {"null source", 8, nullptr, 0, EINVAL_AND_RESET, ""},
      {"n: fewer than count", 8, "abcdef", 3, EOK, "abc"},
      {"n: count past source", 8, "ab", 5, EOK, "ab"},
      {"n: count fills dest", 4, "abcdef", 3, EOK, "abc"},
      {"n: count too large", 4, "abcdef", 4, ERANGE_AND_RESET, ""},
  };
  for (auto& c : cases) {
    char buf[16];
    std::memset(buf, 'Q', sizeof(buf));
    // A count of 0 selects strcpy_s, so every strncpy_s row uses a count above zero.
    errno_t rc = c.count == 0 ? strcpy_s(buf, c.destMax, c.src) : strncpy_s(buf, c.destMax, c.src, c.count);
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_STREQ(buf, c.result) << c.what;
    // buf holds 16 bytes and no destMax exceeds 8, so index destMax stays inside the buffer.
    EXPECT_EQ(buf[c.destMax], 'Q') << c.what << ": wrote past destMax";
  }
  char buf[4];
  EXPECT_NE(strcpy_s(buf, 0, "a"), EOK);
  EXPECT_NE(strcpy_s(nullptr, 4, "a"), EOK);
}

// snprintf_s gives -1 when count cuts the 11-character output and keeps the first count characters
// ("hello" for 5). When count is at least destMax, only destMax bounds it: 11 characters fit in 12
// but not in 8, which is reset. sprintf_s needs 12 bytes, 11 characters plus the terminator.
TEST(Securec, PrintfForms) {
  struct Case {
    const char* what;
    size_t destMax;
    size_t count;  // 0: sprintf_s
    int rc;
    const char* result;
  } cases[] = {
      {"snprintf fits", 16, 15, 11, "hello world"},
      {"snprintf cut at count", 16, 5, -1, "hello"},
      {"snprintf count >= destMax, too long", 8, 8, -1, ""},
      {"snprintf count >= destMax, fits", 12, 100, 11, "hello world"},
      {"sprintf fits", 12, 0, 11, "hello world"},
      {"sprintf too long", 11, 0, -1, ""},
  };
  for (auto& c : cases) {
    char buf[32];
    std::memset(buf, 'Q', sizeof(buf));
    int rc = c.count == 0 ? sprintf_s(buf, c.destMax, "%s %s", "hello", "world")
                          : snprintf_s(buf, c.destMax, c.count, "%s %s", "hello", "world");
    EXPECT_EQ(rc, c.rc) << c.what;
    EXPECT_STREQ(buf, c.result) << c.what;
    EXPECT_EQ(buf[c.destMax], 'Q') << c.what << ": wrote past destMax";
  }
}

TEST(Securec, ScanfFormsTakeBufferSizes) {
  char name[8];
  char state = 0;
  int pid = 0;
  long utime = 0;
  // The sizes 8 and 1 follow the buffers they bound. %7[^)] leaves room for the terminator in 8
  // bytes, and the result 4 counts pid, name, state and utime.
  EXPECT_EQ(sscanf_s("1234 (java) S 99", "%d (%7[^)]) %c %ld", &pid, name, 8u, &state, 1u, &utime), 4);
  EXPECT_EQ(pid, 1234);
  EXPECT_STREQ(name, "java");
  EXPECT_EQ(state, 'S');
  EXPECT_EQ(utime, 99);

  // A word that does not fit fails its conversion and the ones after it.
  char small[4];
  int after = -1;
  // "toolong" needs 8 bytes but small has 4, so only %d converts, the result is 1 and small is
  // left empty; "abc" fits in 4 with its terminator.
  EXPECT_EQ(sscanf_s("7 toolong 5", "%d %s %d", &pid, small, 4u, &after), 1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(sscanf_s("7 abc 5", "%d %s %d", &pid, small, 4u, &after), 3);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(after, 5);

  // A %c wider than its buffer ends the scan there.
  char two[2];
  // %3c wants 3 characters but two holds 2, so only pid is counted.
  EXPECT_EQ(sscanf_s("1 xyz", "%d %3c", &pid, two, 2u), 1);

  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  fputs("cpu  10 20 30\n", f);
  rewind(f);
  char label[8];
  long a = 0, b = 0, c = 0;
  EXPECT_EQ(fscanf_s(f, "%s %ld %ld %ld", label, 8u, &a, &b, &c), 4);
  EXPECT_STREQ(label, "cpu");
  EXPECT_EQ(a + b + c, 60);
  fclose(f);
  // Input that ends before any conversion gives EOF, not 0.
  EXPECT_EQ(sscanf_s("", "%d", &pid), EOF);
}
