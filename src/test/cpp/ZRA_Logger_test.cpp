#include "ZRA_Logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "TestUtil.h"
#include "ZRA_LoggerSink.h"

using zra_test::TempDir;

namespace {

ZRA_LoggerFile_Sink& fileSink() {
  return static_cast<ZRA_LoggerFile_Sink&>(*ZRA_Logger::instance(ZRA_Logger::LG_FILE)->sink());
}

size_t queued(ZRA_Logger::Type type) { return ZRA_Logger::instance(type)->sink()->msg_queue()->message_count(); }

std::string streamed(const std::function<void(ZRA_LogItem&)>& fill) {
  ZRA_LogItem item(ZRA_Logger::LL_INFO);
  fill(item);
  return item.text();
}

// Makes the file sink fall back into a folder of the test's own rather than
// "/tmp"; returns the fallback file's path.
std::string fallbackFileIn(const TempDir& dir) {
  std::string folder = dir.path() + "/fallback";
  mkdir(folder.c_str(), 0700);
  fileSink().setFallbackFolder(folder);
  return folder + "/" + fileSink().fileName() + "_0.log";
}

// A folder others can write in and that keeps their names apart, as /tmp:
// world-writable and sticky.
std::string sharedFolderIn(const std::string& dir) {
  std::string folder = dir + "/shared";
  mkdir(folder.c_str(), 0700);
  chmod(folder.c_str(), 01777);
  return folder;
}

// Another local user, as far as ownership goes.
constexpr uid_t OTHER_USER = 65534;

std::string threadNames() {
  std::string names;
  for (auto& tid : zra_test::listDir("/proc/self/task")) names += zra_test::readFile("/proc/self/task/" + tid + "/comm");
  return names;
}

}  // namespace

TEST(LogItem, StreamedForms) {
  struct Case {
    const char* what;
    std::function<void(ZRA_LogItem&)> fill;
    std::string expected;
  } cases[] = {
      {"text", [](ZRA_LogItem& i) { i << "abc" << std::string("def"); }, "abcdef"},
      {"null text", [](ZRA_LogItem& i) { i << static_cast<const char*>(nullptr); }, ""},
      {"bool", [](ZRA_LogItem& i) { i << true << "," << false; }, "true,false"},
      {"int", [](ZRA_LogItem& i) { i << static_cast<ACE_INT32>(-42); }, "-42"},
      {"short", [](ZRA_LogItem& i) { i << static_cast<ACE_INT16>(-32768); }, "-32768"},
      {"int64", [](ZRA_LogItem& i) { i << static_cast<ACE_INT64>(INT64_MIN); }, "-9223372036854775808"},
      {"uint32", [](ZRA_LogItem& i) { i << static_cast<ACE_UINT32>(4294967295U); }, "4294967295"},
      {"uint16", [](ZRA_LogItem& i) { i << static_cast<ACE_UINT16>(65535); }, "65535"},
      {"uint64", [](ZRA_LogItem& i) { i << static_cast<ACE_UINT64>(UINT64_MAX); }, "18446744073709551615"},
      {"double", [](ZRA_LogItem& i) { i << 1.5 << " " << -0.0000004; }, "1.500000 -0.000000"},
      {"pointer", [](ZRA_LogItem& i) { i << reinterpret_cast<const void*>(0xdeadbeefULL); }, "0xdeadbeef"},
      {"null pointer", [](ZRA_LogItem& i) { i << static_cast<const void*>(nullptr); }, "0x0"},
      {"time value", [](ZRA_LogItem& i) { i << ACE_Time_Value(0, 999999); }, "01/01/1970 00:00:00"},
      {"time value date", [](ZRA_LogItem& i) { i << ACE_Time_Value(1700000000, 5); }, "14/11/2023 22:13:20"},
      {"inet addr", [](ZRA_LogItem& i) { i << ACE_INET_Addr(static_cast<u_short>(8080), "127.0.0.1"); },
       "127.0.0.1:8080"},
      {"errno", [](ZRA_LogItem& i) { i << ZRA_errno(ENOENT); }, " error : No such file or directory"},
      {"item", [](ZRA_LogItem& i) {
         ZRA_LogItem other(ZRA_Logger::LL_ERROR);
         other << "inner";
         i << "<" << other << ">";
       },
       "<inner>"},
      {"bytes", [](ZRA_LogItem& i) {
         static const unsigned char bytes[] = {1, 255, 128};
         i << ZRA_LogItem::Bytes(3, bytes);
       },
       "[1,-1,-128]"},
      {"no bytes", [](ZRA_LogItem& i) { i << ZRA_LogItem::Bytes(0, "x"); }, "[]"},
  };
  for (auto& c : cases) EXPECT_EQ(streamed(c.fill), c.expected) << c.what;
}

TEST(LogItem, CopyKeepsAllFields) {
  ZRA_LogItem item(ZRA_Logger::LL_FATAL);
  item << "text";
  ZRA_LogItem copy(item);
  EXPECT_EQ(copy.severity(), ZRA_Logger::LL_FATAL);
  EXPECT_STREQ(copy.severityName(), "FATAL");
  EXPECT_EQ(copy.threadNum(), static_cast<ACE_UINT64>(pthread_self()));
  EXPECT_EQ(copy.time(), item.time());
  EXPECT_STREQ(copy.msgBuff(), "text");
  EXPECT_EQ(copy.length(), 0u);  // a 0-byte block: counts nothing against a queue's byte limit
}

TEST(LogLine, DayThenMonthThenYearInUtc) {
  // Days above 12 so that a day and a month cannot be mistaken for each other.
  struct Case {
    time_t when;
    const char* stamp;
  } cases[] = {
      {1711375509, "[25/03/2024 14:05:09]"},
      {1956527998, "[31/12/2031 23:59:58]"},
      {951808081, "[29/02/2000 07:08:01]"},
      {0, "[01/01/1970 00:00:00]"},
  };
  ZRA_LoggerConsole_Sink sink;
  for (const Case& c : cases) {
    ZRA_LogItem item(ZRA_Logger::LL_ERROR, c.when);
    item << "text";
    std::string expected = "(" + std::to_string(static_cast<long>(pthread_self())) + ") " + c.stamp + " [ERROR]: text";
    EXPECT_EQ(sink.formatMessage(item), expected);
  }
}

TEST(Logger, InstanceGivesOneLoggerPerTypeAndRawForOthers) {
  EXPECT_EQ(ZRA_Logger::instance(static_cast<ZRA_Logger::Type>(7)).get(),
            ZRA_Logger::instance(ZRA_Logger::LG_RAW).get());
  EXPECT_NE(ZRA_Logger::instance(ZRA_Logger::LG_FILE).get(), ZRA_Logger::instance(ZRA_Logger::LG_CONSOLE).get());
  EXPECT_TRUE(ZRA_Logger::instance(ZRA_Logger::LG_FILE)->isFor(ZRA_Logger::LL_INFO));
  EXPECT_FALSE(ZRA_Logger::instance(ZRA_Logger::LG_FILE)->isFor(ZRA_Logger::LL_DEBUG));
}

TEST(Logger, ConcurrentFirstCallersGetOneFullyBuiltLogger) {
  std::atomic<bool> go{false};
  std::vector<ZRA_Logger*> seen(8, nullptr);
  bool hadSink[8] = {};  // one byte per thread (a vector<bool> packs them into shared words)
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) {
      }
      ZRA_Logger& logger = ZRA_Logger::ref(ZRA_Logger::LG_CONSOLE);
      seen[i] = &logger;
      hadSink[i] = logger.sink() != nullptr;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_TRUE(hadSink[i]);
  }
}

TEST(Logger, SinkThreadsCarryTheirNames) {
  ZRA_Logger::instance(ZRA_Logger::LG_CONSOLE);
  ZRA_Logger::instance(ZRA_Logger::LG_FILE);
  EXPECT_TRUE(zra_test::waitFor([] {
    std::string names = threadNames();
    return names.find("ZRALoggerC\n") != std::string::npos && names.find("ZRALoggerF\n") != std::string::npos;
  }));
}

TEST(FileLogger, WritesNamedFileWithFormattedUtcLinesAndNoDebug) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  time_t before = time(nullptr);
  ZRA_Logger::setLogPath("/nonexistent-ignored");
  ZRA_LOG_DEBUG("never written");
  ZRA_LOG_INFO("hello " << 42);
  ZRA_LOG_ERROR("an error");
  ZRA_LOG_FATAL("the end");
  std::string content = zra_test::waitForLog(dir.path(), "the end");
  EXPECT_EQ(content.find("never written"), std::string::npos);

  // ZRA_<pid>_<dd>-<mm>-<yyyy>_<HH>-<MM>-<SS>_0.log in local time, stamped when the sink was built.
  std::string file = zra_test::currentLogFile(dir.path());
  std::string base = file.substr(dir.path().size() + 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(base, m, std::regex(R"(ZRA_(\d+)_(\d\d)-(\d\d)-(\d{4})_(\d\d)-(\d\d)-(\d\d)_0\.log)")))
      << base;
  EXPECT_EQ(std::stoi(m[1]), getpid());
  struct tm local;
  localtime_r(&before, &local);
  EXPECT_EQ(std::stoi(m[4]), local.tm_year + 1900);
  EXPECT_EQ(std::stoi(m[3]), local.tm_mon + 1);

  auto lines = zra_test::lines(content);
  ASSERT_EQ(lines.size(), 3u) << content;
  const char* levels[] = {"INFO", "ERROR", "FATAL"};
  const char* texts[] = {"hello 42", "an error", "the end"};
  for (int i = 0; i < 3; ++i) {
    std::smatch lm;
    ASSERT_TRUE(std::regex_match(
        lines[i], lm,
        std::regex(R"(\((-?\d+)\) \[(\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d)\] \[(\w+)\]: (.*):\[(\d+)\] (.*))")))
        << lines[i];
    EXPECT_EQ(std::stoull(lm[1]), static_cast<unsigned long long>(pthread_self()));
    struct tm utc;
    gmtime_r(&before, &utc);
    EXPECT_EQ(std::stoi(lm[4]), utc.tm_year + 1900);
    EXPECT_LE(std::abs(std::stoi(lm[5]) * 3600 + std::stoi(lm[6]) * 60 + std::stoi(lm[7]) -
                       (utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec)),
              5);
    EXPECT_EQ(lm[8], levels[i]);
    EXPECT_EQ(lm[9], "virtual void FileLogger_WritesNamedFileWithFormattedUtcLinesAndNoDebug_Test::TestBody()");
    EXPECT_EQ(lm[11], texts[i]);
  }
}

namespace {

// The text of the record that ends a backlog of `dropped` records; a line
// adds the prefix that the sink formats.
std::string droppedCount(size_t dropped) {
  return R"(void ZRA_Logger::endBacklog\(bool\):\[\d+\] Logger dropped )" + std::to_string(dropped) +
         " messages while throttled";
}
const std::string LINE_PREFIX = R"(\(\d+\) \[[^\]]+\] \[INFO\]: )";

}  // namespace

TEST(FileLogger, RecordsBeforeSetLogPathWaitAndThrottleAt300) {
  TempDir dir;
  ZRA_Logger& logger = ZRA_Logger::ref(ZRA_Logger::LG_FILE);
  for (int i = 0; i < 300; ++i) ZRA_LOG_INFO("early " << i);
  EXPECT_EQ(queued(ZRA_Logger::LG_FILE), 300u);

  std::string err;
  std::chrono::steady_clock::time_point dropped;
  {
    zra_test::FdCapture stderrCapture(2);
    ZRA_LOG_INFO("lost");
    dropped = std::chrono::steady_clock::now();
    err = stderrCapture.text();
  }
  EXPECT_EQ(err, " Logger has been throttled , ignoring the message\n");
  EXPECT_EQ(queued(ZRA_Logger::LG_FILE), 300u);

  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  ZRA_Logger::setLogPath("");
  std::string content = zra_test::waitForLog(dir.path(), "early 299");
  ASSERT_TRUE(zra_test::waitFor([] { return queued(ZRA_Logger::LG_FILE) == 0; }));
  // The backlog is over once nothing was dropped for a while: the next
  // record comes after the count of those lost.
  std::this_thread::sleep_until(dropped + ZRA_Logger::BACKLOG_QUIET);
  ZRA_LOG_INFO("after drain");
  content = zra_test::waitForLog(dir.path(), "after drain");

  auto lines = zra_test::lines(content);
  ASSERT_EQ(lines.size(), 302u);
  for (int i = 0; i < 300; ++i) {
    std::string suffix = "] early " + std::to_string(i);
    EXPECT_EQ(lines[i].compare(lines[i].size() - suffix.size(), suffix.size(), suffix), 0) << lines[i];
  }
  EXPECT_TRUE(std::regex_match(lines[300], std::regex(LINE_PREFIX + droppedCount(1)))) << lines[300];
  EXPECT_EQ(content.find("lost"), std::string::npos);
  (void)logger;
}

TEST(FileLogger, LongLineIsCutTo8190Characters) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  ZRA_Logger::setLogPath("");
  ZRA_LOG_INFO(std::string(9000, 'x'));
  ZRA_LOG_INFO("next");
  auto lines = zra_test::lines(zra_test::waitForLog(dir.path(), "] next"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 8190u);
}

TEST(FileLogger, EnvironmentPathWinsAndLaterCallsKeepIt) {
  TempDir forced, other;
  setenv("ZRA_LOG_FILE_PATH", forced.path().c_str(), 1);
  ZRA_Logger::setLogPath(other.path());
  ZRA_LOG_INFO("where am I");
  zra_test::waitForLog(forced.path(), "where am I");
  EXPECT_TRUE(zra_test::listDir(other.path()).empty());
  EXPECT_EQ(fileSink().loggerPath(), forced.path());
}

// The forced folder needs no setLogPath: a process that never names a folder
// still logs there from its first record.
TEST(FileLogger, ForcedFolderHoldsFromTheFirstRecord) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", (dir.path() + "/made").c_str(), 1);
  ZRA_LOG_INFO("first record");
  std::string content = zra_test::waitForLog(dir.path() + "/made", "] first record");
  EXPECT_NE(content.find("] first record"), std::string::npos);
}

// The fallback folder is the system's "/tmp": the test runs in a child that
// has a /tmp of its own (a private tmpfs in its own mount namespace).
TEST(FileLogger, FolderThatCannotBeMadeFallsBackToTmp) {
  int status = zra_test::childWithPrivateTmp(nullptr, [] {
    TempDir dir;
    unsetenv("ZRA_LOG_FILE_PATH");
    std::string blocker = dir.path() + "/file";
    { std::ofstream(blocker) << "x"; }
    ZRA_Logger::setLogPath(blocker + "/logs");
    EXPECT_EQ(fileSink().loggerPath(), "/tmp");
    ZRA_LOG_INFO("fallback line");
    std::string content = zra_test::waitForLog("/tmp", "fallback line");
    EXPECT_NE(content.find("fallback line"), std::string::npos);
    return !testing::Test::HasFailure();
  });
  if (status == zra_test::NO_MOUNT_NS) GTEST_SKIP() << "unshare(CLONE_NEWNS) refused";
  EXPECT_EQ(status, 0) << "1: a check failed in the child (above), 78: no private /tmp";
}

TEST(FileLogger, PlantedSymlinkIsNotFollowed) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  std::string target = dir.path() + "/victim";
  { std::ofstream(target) << "precious"; }
  std::string planted = dir.path() + "/" + fileSink().fileName() + "_0.log";
  ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
  fallbackFileIn(dir);

  zra_test::FdCapture stdoutCapture(STDOUT_FILENO);
  ZRA_Logger::setLogPath("");
  ZRA_LOG_INFO("not through the link");
  std::string expected = "Failed to open file [" + planted + "] for writing , error Too many levels of symbolic links";
  std::string out = stdoutCapture.waitFor(expected);
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  EXPECT_NE(out.find("[FATAL]: "), std::string::npos);
  EXPECT_EQ(zra_test::readFile(target), "precious");
}

TEST(FileLogger, SomeoneElsesFileIsNeitherEmptiedNorWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the file is given to another user with chown";
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  std::string path = dir.path() + "/" + fileSink().fileName() + "_0.log";
  { std::ofstream(path) << "theirs\n"; }
  ASSERT_EQ(chown(path.c_str(), 54321, 54321), 0);
  fallbackFileIn(dir);

  zra_test::FdCapture stdoutCapture(STDOUT_FILENO);
  ZRA_Logger::setLogPath("");
  ZRA_LOG_INFO("mine");
  std::string expected = "Failed to open file [" + path + "] for writing , error Operation not permitted";
  std::string out = stdoutCapture.waitFor(expected);
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  EXPECT_EQ(zra_test::readFile(path), "theirs\n");
}

TEST(FileLogger, ReopenAfterFailedWriteAppends) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  signal(SIGXFSZ, SIG_IGN);
  ZRA_Logger::setLogPath("");
  // The size limit is per process: it also holds for the file that captures
  // standard output, so the log is made longer than the FATAL line first.
  ZRA_LOG_INFO("first line " << std::string(2000, 'x'));
  std::string content = zra_test::waitForLog(dir.path(), "first line");
  std::string path = zra_test::currentLogFile(dir.path());

  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = content.size() + 100;
  std::string expected = "Failed to write to file [" + path + "] , error File too large";
  std::string out;
  {
    zra_test::FdCapture stdoutCapture(STDOUT_FILENO);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ZRA_LOG_INFO(std::string(500, 'y'));
    out = stdoutCapture.waitFor(expected);
    setrlimit(RLIMIT_FSIZE, &old);
  }
  EXPECT_NE(out.find(expected), std::string::npos) << out;

  ZRA_LOG_INFO("after the failure");
  content = zra_test::waitForLog(dir.path(), "after the failure");
  EXPECT_NE(content.find("first line"), std::string::npos) << "reopen emptied the log";
}

TEST(FileLogger, RotationKeepsCurrentAndThreeClosedFiles) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  ZRA_Logger::setLogPath("");
  // Lines of ~8 KiB: 20 MiB is about 2600 lines; four rotations and a bit.
  const std::string pad(8000, 'z');
  const int total = 4 * 2600 + 300;
  for (int i = 0; i < total; ++i) {
    while (queued(ZRA_Logger::LG_FILE) > 200) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ZRA_LOG_INFO("seq " << i << " " << pad);
  }
  ZRA_LOG_INFO("last line");
  zra_test::waitForLog(dir.path(), "last line", std::chrono::seconds(60));

  auto names = zra_test::listDir(dir.path());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 4u);
  std::string base = fileSink().fileName();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(names[i], base + "_" + std::to_string(i) + ".log");

  auto firstSeq = [&](int index) {
    std::string text = zra_test::readFile(dir.path() + "/" + base + "_" + std::to_string(index) + ".log");
    size_t at = text.find("] seq ");
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 6));
  };
  struct stat st;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(stat((dir.path() + "/" + base + "_" + std::to_string(i) + ".log").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 20971520);
    EXPECT_LT(st.st_size, 20971520 + 8192);
  }
  // Index 1 is the newest closed file, index 3 the oldest; the first file is gone.
  EXPECT_GT(firstSeq(1), firstSeq(2));
  EXPECT_GT(firstSeq(2), firstSeq(3));
  EXPECT_GT(firstSeq(3), 0);
  EXPECT_GT(firstSeq(0), firstSeq(1));
}

TEST(Logger, AlertMessageWritesAtOnceToTheOpenFile) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  ZRA_Logger::setLogPath("");
  ZRA_LOG_INFO("opened");
  zra_test::waitForLog(dir.path(), "opened");
  ZRA_Logger::instance(ZRA_Logger::LG_FILE)->alertMessage("Application failed core dump : 11\n");
  EXPECT_NE(zra_test::readFile(zra_test::currentLogFile(dir.path())).find("\nApplication failed core dump : 11\n"),
            std::string::npos);

  std::string alert;
  {
    zra_test::FdCapture stderrCapture(2);
    ZRA_Logger::instance(ZRA_Logger::LG_CONSOLE)->alertMessage("raw alert");
    alert = stderrCapture.text();
  }
  EXPECT_EQ(alert, "raw alert");
}

TEST(Logger, CheckRate) {
  ZRA_Logger& logger = ZRA_Logger::ref(ZRA_Logger::LG_FILE);
  EXPECT_TRUE(logger.checkRate(120, "rate_limit_203"));
  EXPECT_FALSE(logger.checkRate(120, "rate_limit_203"));
  EXPECT_TRUE(logger.checkRate(120, "another"));
  EXPECT_TRUE(logger.checkRate(0, "zero"));
  EXPECT_TRUE(logger.checkRate(0, "zero"));

  EXPECT_TRUE(logger.checkRate(1, "short"));
  EXPECT_FALSE(logger.checkRate(1, "short"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  EXPECT_TRUE(logger.checkRate(1, "short"));
  EXPECT_FALSE(logger.checkRate(1, "short"));
}

TEST(Logger, ProcessExitsPromptlyWithLoggersRunning) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file sink still waits at its start gate; the console sink waits on its queue.
    ZRA_LOG_INFO("queued, never written");
    ZRA_LOG(LG_CONSOLE, LL_INFO, "to the console");
    std::exit(0);
  }
  int status = -1;
  bool exited = zra_test::exitsInTime(child, status);
  EXPECT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Logger, ExitWritesWhatStillWaits) {
  TempDir dir;
  const std::string out = dir.path() + "/stdout";
  const int count = 50;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
    ZRA_Logger::setLogPath("");
    // Holding standard output stops the console sink at its first line, so
    // that every later line still waits when exit() begins. The lock is
    // given back by the exit handler registered last, which runs first.
    flockfile(stdout);
    for (int i = 0; i < count; ++i) {
      ZRA_LOG(LG_CONSOLE, LL_INFO, "console " << i);
      ZRA_LOG_INFO("file " << i);
    }
    std::atexit([] { funlockfile(stdout); });
    std::exit(0);
  }
  int status = -1;
  bool exited = zra_test::exitsInTime(child, status);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto console = zra_test::lines(zra_test::readFile(out));
  ASSERT_EQ(console.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_NE(console[i].find("] console " + std::to_string(i)), std::string::npos);
  std::string log;
  for (auto& name : zra_test::listDir(dir.path())) {
    if (name.compare(0, 4, "ZRA_") == 0) log = zra_test::readFile(dir.path() + "/" + name);
  }
  auto written = zra_test::lines(log);
  ASSERT_EQ(written.size(), static_cast<size_t>(count));
  EXPECT_NE(written.back().find("] file " + std::to_string(count - 1)), std::string::npos);
}

TEST(Logger, DrainReturnsOnceWhatWaitsIsWritten) {
  TempDir dir;
  // Without a folder the file sink cannot write: the drain does not wait for it.
  ZRA_LOG_INFO("waits for its folder");
  auto start = std::chrono::steady_clock::now();
  ZRA_Logger::drain();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  ZRA_Logger::setLogPath("");
  const std::string pad(4000, 'p');
  for (int i = 0; i < 250; ++i) ZRA_LOG_INFO("line " << i << " " << pad);
  ZRA_Logger::drain();
  auto written = zra_test::lines(zra_test::readFile(zra_test::currentLogFile(dir.path())));
  ASSERT_EQ(written.size(), 251u);
  EXPECT_NE(written.front().find("] waits for its folder"), std::string::npos);
  EXPECT_NE(written.back().find("] line 249 "), std::string::npos);
}

TEST(Logger, LoggersOutliveTheExitHandlers) {
  ZRA_Logger* file = &ZRA_Logger::ref(ZRA_Logger::LG_FILE);
  ZRA_Logger* console = &ZRA_Logger::ref(ZRA_Logger::LG_CONSOLE);
  int status = zra_test::statusAfterExitHandlers([&] {
    // A JVM thread still logging while the process exits.
    ZRA_LOG_INFO("late line");
    ZRA_Logger_t again = ZRA_Logger::instance(ZRA_Logger::LG_FILE);
    return again.get() == file && ZRA_Logger::instance(ZRA_Logger::LG_CONSOLE).get() == console;
  });
  EXPECT_EQ(status, 0);
}

TEST(FileLogger, FailedRenameOfTheCurrentFileKeepsItsLines) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  // Non-empty folders in the places of the closed files: every rename of the
  // rotation fails, also the current file's to index 1.
  std::string base = dir.path() + "/" + fileSink().fileName();
  for (int i = 1; i <= 3; ++i) {
    std::string blocker = base + "_" + std::to_string(i) + ".log";
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    std::ofstream(blocker + "/keep") << "x";
  }
  ZRA_Logger::setLogPath("");
  const std::string pad(8000, 'r');
  const int total = 2700;  // past 20 MiB
  for (int i = 0; i < total; ++i) {
    while (queued(ZRA_Logger::LG_FILE) > 200) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ZRA_LOG_INFO("seq " << i << " " << pad);
  }
  ZRA_LOG_INFO("after the rotation");
  ZRA_Logger::drain(std::chrono::seconds(60));

  std::string current = zra_test::readFile(base + "_0.log");
  EXPECT_NE(current.find("] seq 0 "), std::string::npos) << "the current file was emptied";
  EXPECT_NE(current.find("] after the rotation"), std::string::npos);
  EXPECT_EQ(zra_test::lines(current).size(), static_cast<size_t>(total + 1));
}

TEST(Sinks, FailedOpenIsReportedOncePerEpisode) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  std::string target = dir.path() + "/victim";
  struct Case {
    ZRA_Logger::Type type;
    std::string planted;
  } cases[] = {
      {ZRA_Logger::LG_FILE, dir.path() + "/" + fileSink().fileName() + "_0.log"},
      // The raw sink's data file is under /tmp by design; the link is removed below.
      {ZRA_Logger::LG_RAW,
       static_cast<ZRA_RawFileWriter_Sink&>(*ZRA_Logger::instance(ZRA_Logger::LG_RAW)->sink()).fileName()},
  };
  fallbackFileIn(dir);
  zra_test::FdCapture stdoutCapture(STDOUT_FILENO);
  ZRA_Logger::setLogPath("");
  for (const Case& c : cases) {
    ASSERT_EQ(symlink(target.c_str(), c.planted.c_str()), 0) << c.planted;
    for (int i = 0; i < 3; ++i) ZRA_Logger::ref(c.type).logMessage(ZRA_LogItem(ZRA_Logger::LL_INFO) << "lost");
    ZRA_Logger::drain();
    unlink(c.planted.c_str());
    std::string out = stdoutCapture.text();
    std::string expected = "Failed to open file [" + c.planted + "] for writing , error ";
    size_t first = out.find(expected);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(expected, first + 1), std::string::npos) << "reported more than once: " << out;
  }
}

TEST(FileLogger, FailedWriteIsReportedOncePerEpisode) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  signal(SIGXFSZ, SIG_IGN);
  ZRA_Logger::setLogPath("");
  // The size limit holds for the file that captures standard output as well:
  // the log is made longer than the FATAL lines first.
  ZRA_LOG_INFO("first line " << std::string(4000, 'x'));
  ZRA_Logger::drain();
  std::string path = zra_test::currentLogFile(dir.path());
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = zra_test::readFile(path).size() + 100;

  const std::string expected = "Failed to write to file [" + path + "] , error File too large";
  auto reports = [&](const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find(expected); at != std::string::npos; at = out.find(expected, at + 1)) ++n;
    return n;
  };
  zra_test::FdCapture stdoutCapture(STDOUT_FILENO);
  for (int episode = 1; episode <= 2; ++episode) {
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 3; ++i) ZRA_LOG_INFO(std::string(500, 'y'));
    ZRA_Logger::drain();
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(reports(stdoutCapture.text()), static_cast<size_t>(episode)) << stdoutCapture.text();
    // A written record ends the episode.
    ZRA_LOG_INFO("written " << episode);
    ZRA_Logger::drain();
    EXPECT_NE(zra_test::readFile(path).find("] written " + std::to_string(episode)), std::string::npos);
  }
}

// A folder named that cannot be used sends the log to the fallback folder
// with one console line that says where, however often it is named again.
struct FallbackCase {
  const char* name;
  // The folder named, given the test's folder.
  std::string (*folder)(const std::string& dir);
  // The console line, given the folder named, the fallback file and the log
  // files' base name.
  std::string (*line)(const std::string& named, const std::string& fallbackFile, const std::string& base);
  // Why the case skips when not root (it makes another user's folder), or null.
  const char* needsRoot = nullptr;
  // Under the test's folder: nothing may be made there, or null.
  const char* notMade = nullptr;
};

namespace {

constexpr char CHOWN_NEEDS_ROOT[] = "needs root: makes another user's folder or link with chown";

std::string refusedFolderLine(const std::string& named, const std::string& fallbackFile, const std::string&) {
  return "] Log folder [" + named + "] cannot be used , logging to [" + fallbackFile + "] instead";
}

// A folder of another user in a shared folder; needs root.
std::string othersFolderIn(const std::string& dir, mode_t mode) {
  std::string theirs = sharedFolderIn(dir) + "/theirs";
  mkdir(theirs.c_str(), mode);
  EXPECT_EQ(chown(theirs.c_str(), OTHER_USER, OTHER_USER), 0) << strerror(errno);
  return theirs;
}

// A link of another user in a shared folder to a folder of this user; needs
// root.
std::string othersLinkToOwnFolderIn(const std::string& dir) {
  std::string own = dir + "/own";
  mkdir(own.c_str(), 0700);
  std::string link = sharedFolderIn(dir) + "/link";
  EXPECT_EQ(symlink(own.c_str(), link.c_str()), 0) << strerror(errno);
  EXPECT_EQ(lchown(link.c_str(), OTHER_USER, OTHER_USER), 0) << strerror(errno);
  return link;
}

}  // namespace

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class FolderFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FolderFallback, OneConsoleLineAndTheRecordsInTheFallbackFile) {
  const FallbackCase& c = GetParam();
  if (c.needsRoot != nullptr && geteuid() != 0) GTEST_SKIP() << c.needsRoot;
  TempDir dir;
  unsetenv("ZRA_LOG_FILE_PATH");
  const std::string fallbackFile = fallbackFileIn(dir);
  const std::string named = c.folder(dir.path());
  if (HasFailure()) return;  // the set-up said what failed
  std::string console;
  {
    zra_test::FdCapture capture(STDOUT_FILENO);
    ZRA_Logger::setLogPath(named);
    ZRA_LOG_INFO("first");
    ZRA_Logger::drain();
    ZRA_Logger::setLogPath(named);
    ZRA_LOG_INFO("second");
    ZRA_Logger::drain();
    console = capture.text();
  }

  auto written = zra_test::lines(zra_test::readFile(fallbackFile));
  ASSERT_EQ(written.size(), 2u) << fallbackFile;
  EXPECT_NE(written[0].find("] first"), std::string::npos);
  EXPECT_NE(written[1].find("] second"), std::string::npos);
  auto said = zra_test::lines(console);
  ASSERT_EQ(said.size(), 1u) << console;
  const std::string expected = c.line(named, fallbackFile, fileSink().fileName());
  EXPECT_EQ(said[0].substr(said[0].size() - std::min(said[0].size(), expected.size())), expected) << said[0];
  if (c.notMade != nullptr) {
    EXPECT_FALSE(zra_test::pathExists(dir.path() + "/" + c.notMade)) << c.notMade << " was made";
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileLogger, FolderFallback,
    ::testing::Values(
        // Root may create files anywhere but in /proc.
        FallbackCase{"ExistingFolderThatTakesNoFile", [](const std::string&) { return std::string("/proc"); },
                     [](const std::string&, const std::string& fallbackFile, const std::string& base) {
                       return "] Failed to open file [/proc/" + base +
                              "_0.log] for writing , error No such file or directory , logging to [" + fallbackFile +
                              "] instead";
                     }},
        FallbackCase{"PathThroughAFile",
                     [](const std::string& dir) {
                       zra_test::writeFile(dir + "/file", "x");
                       return dir + "/file/logs";
                     },
                     &refusedFolderLine},
        FallbackCase{"EmptyPath", [](const std::string&) { return std::string(); }, &refusedFolderLine},
        // Inside a shared folder only folders and links of this user or root
        // are used: another who made one could send the log elsewhere.
        // Nothing is made before that is known.
        FallbackCase{"OthersFolderInASharedFolder", [](const std::string& dir) { return othersFolderIn(dir, 0755); },
                     &refusedFolderLine, CHOWN_NEEDS_ROOT},
        FallbackCase{"OwnFolderInOthersFolderInASharedFolder",
                     [](const std::string& dir) {
                       std::string mine = othersFolderIn(dir, 0777) + "/mine";
                       EXPECT_EQ(mkdir(mine.c_str(), 0700), 0) << strerror(errno);
                       return mine;
                     },
                     &refusedFolderLine, CHOWN_NEEDS_ROOT},
        FallbackCase{"MissingFolderInOthersFolderInASharedFolder",
                     [](const std::string& dir) { return othersFolderIn(dir, 0777) + "/sub"; }, &refusedFolderLine,
                     CHOWN_NEEDS_ROOT, "shared/theirs/sub"},
        FallbackCase{"OthersLinkInASharedFolder", &othersLinkToOwnFolderIn, &refusedFolderLine,
                     CHOWN_NEEDS_ROOT},
        // Anyone may rename a folder away from a world-writable folder without
        // the sticky bit and put a link of their own in its place.
        FallbackCase{"OwnFolderInAWorldWritableFolder",
                     [](const std::string& dir) {
                       std::string open = dir + "/open";
                       mkdir(open.c_str(), 0700);
                       chmod(open.c_str(), 0777);
                       EXPECT_EQ(mkdir((open + "/mine").c_str(), 0700), 0) << strerror(errno);
                       return open + "/mine/logs";
                     },
                     &refusedFolderLine, nullptr, "open/mine/logs"},
        // The walk follows at most 40 links, as the kernel does.
        FallbackCase{"LinkToItself",
                     [](const std::string& dir) {
                       EXPECT_EQ(symlink("loop", (dir + "/loop").c_str()), 0) << strerror(errno);
                       return dir + "/loop/logs";
                     },
                     &refusedFolderLine},
        FallbackCase{"ChainOf41Links",
                     [](const std::string& dir) { return zra_test::linkChainIn(dir, 41) + "/logs"; },
                     &refusedFolderLine, nullptr, "end/logs"},
        FallbackCase{"MissingFolderBehindOthersLinkInASharedFolder",
                     [](const std::string& dir) { return othersLinkToOwnFolderIn(dir) + "/sub"; }, &refusedFolderLine,
                     CHOWN_NEEDS_ROOT, "own/sub"}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

// With no folder named, the records wait until the deadline set when the JVM
// is ready, then go to the fallback folder without a word; a folder named
// later takes over from the next record and the fallback file is closed. A
// file in a folder named is not moved by a later one.
TEST(FileLogger, WithoutAFolderTheLogFallsBackAtItsDeadlineUntilOneIsNamed) {
  TempDir dir, named, later;
  unsetenv("ZRA_LOG_FILE_PATH");
  const std::string fallbackFile = fallbackFileIn(dir);
  std::string console;
  std::string content;
  {
    zra_test::FdCapture capture(STDOUT_FILENO);
    ZRA_LOG_INFO("waiting for a folder");
    EXPECT_FALSE(fileSink().started());
    ZRA_Logger::startFileLogBy(std::chrono::milliseconds(200));
    content = zra_test::waitForLog(dir.path() + "/fallback", "] waiting for a folder");
    ZRA_Logger::drain();
    console = capture.text();
  }
  ASSERT_NE(content.find("] waiting for a folder"), std::string::npos);
  EXPECT_EQ(console, "") << "the fallback without a folder named is silent";

  ZRA_Logger::setLogPath(named.path());
  ZRA_LOG_INFO("in the folder named");
  ZRA_Logger::drain();
  EXPECT_NE(zra_test::readFile(zra_test::currentLogFile(named.path())).find("] in the folder named"),
            std::string::npos);
  EXPECT_EQ(zra_test::lines(zra_test::readFile(fallbackFile)).size(), 1u);
  for (const std::string& fd : zra_test::listDir("/proc/self/fd")) {
    char target[4096];
    ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof(target) - 1);
    if (n > 0) {
      EXPECT_NE(std::string(target, static_cast<size_t>(n)), fallbackFile) << "descriptor " << fd;
    }
  }

  ZRA_Logger::setLogPath(later.path());
  ZRA_LOG_INFO("still in the first folder");
  ZRA_Logger::drain();
  EXPECT_NE(zra_test::readFile(zra_test::currentLogFile(named.path())).find("] still in the first folder"),
            std::string::npos);
  EXPECT_TRUE(zra_test::listDir(later.path()).empty());
}

// One throttle notice per backlog, a line of its own however many threads
// drop records together; once the backlog is over, the next record comes
// after a line that counts exactly the records dropped. The console sink is
// held at a record of its own (standard output locked) so that its queue
// fills; it writes the count on standard output.
TEST(Logger, OneThrottleNoticePerBacklogThenTheCountOfTheDropped) {
  const std::string notice = " Logger has been throttled , ignoring the message\n";
  const int THREADS = 4, EACH = 250;
  std::vector<size_t> notices;      // after each backlog
  std::vector<size_t> dropped;      // records dropped in each backlog
  std::vector<std::string> counts;  // the line before the record that ended it
  bool held = true, written = true;
  std::string errors;
  {
    zra_test::FdCapture console(STDOUT_FILENO);
    zra_test::FdCapture capture(STDERR_FILENO);
    for (int backlog = 1; backlog <= 2 && held && written; ++backlog) {
      flockfile(stdout);
      ZRA_LOG(LG_CONSOLE, LL_INFO, "holds the sink");
      held = zra_test::waitFor([] { return queued(ZRA_Logger::LG_CONSOLE) == 0; });
      std::atomic<int> ready{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
          ++ready;
          while (!go) {
          }
          for (int i = 0; i < EACH; ++i) ZRA_LOG(LG_CONSOLE, LL_INFO, "pushed " << t << " " << i);
        });
      }
      while (ready < THREADS) std::this_thread::yield();
      go = true;
      for (auto& t : threads) t.join();
      auto lastDrop = std::chrono::steady_clock::now();
      // Several threads may pass the test at 300 together: what was not
      // queued was dropped.
      dropped.push_back(THREADS * EACH - queued(ZRA_Logger::LG_CONSOLE));
      notices.push_back(zra_test::occurrences(capture.text(), notice));
      funlockfile(stdout);
      // The backlog is over once the sink has caught up and nothing was
      // dropped for a while.
      written = zra_test::waitFor([] { return queued(ZRA_Logger::LG_CONSOLE) == 0; });
      std::this_thread::sleep_until(lastDrop + ZRA_Logger::BACKLOG_QUIET);
      std::string after = "after backlog " + std::to_string(backlog);
      ZRA_LOG(LG_CONSOLE, LL_INFO, after);
      auto lines = zra_test::lines(console.waitFor("] " + after + "\n"));
      written = written && lines.size() >= 2 && lines.back().find("] " + after) != std::string::npos;
      if (written) counts.push_back(lines[lines.size() - 2]);
    }
    errors = capture.text();
  }
  ASSERT_TRUE(held && written);
  EXPECT_EQ(notices, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(errors, notice + notice);
  ASSERT_EQ(counts.size(), 2u);
  for (size_t i = 0; i < counts.size(); ++i) {
    EXPECT_TRUE(std::regex_match(counts[i], std::regex(LINE_PREFIX + droppedCount(dropped[i])))) << counts[i];
  }
}

// A backlog lasts while more than half the queue waits, and until nothing was
// dropped for BACKLOG_QUIET: a record queued before both hold ends nothing,
// and the next record dropped writes no second notice. The console sink is
// held as above, and the test takes records off its queue itself, so that
// the queue holds exactly what each step needs.
TEST(Logger, BacklogEndsOnceHalfTheQueueIsFreeAndNothingWasDroppedForAWhile) {
  struct Step {
    const char* what;
    size_t waiting;  // records left in the queue before the probe
    bool quiet;      // BACKLOG_QUIET has passed since the last drop
    bool ends;
  } steps[] = {
      {"one slot free", ZRA_Logger::HIGH_WATER_MARK - 1, true, false},
      {"half free, a record dropped just now", ZRA_Logger::BACKLOG_END_MARK, false, false},
      {"one more than half waiting", ZRA_Logger::BACKLOG_END_MARK + 1, true, false},
      {"half free", ZRA_Logger::BACKLOG_END_MARK, true, true},
  };
  const std::string notice = " Logger has been throttled , ignoring the message\n";
  ACE_Message_Queue<ACE_MT_SYNCH, ACE_System_Time_Policy>& queue =
      *ZRA_Logger::instance(ZRA_Logger::LG_CONSOLE)->sink()->msg_queue();
  auto takeTo = [&queue](size_t n) {
    ACE_Time_Value noWait(ACE_Time_Value::zero);
    ACE_Message_Block* mb = nullptr;
    while (queue.message_count() > n && queue.dequeue_head(mb, &noWait) != -1) mb->release();
  };
  std::chrono::steady_clock::time_point lastDrop;
  auto fillAndDrop = [&] {
    for (int i = 0; queue.message_count() < ZRA_Logger::HIGH_WATER_MARK; ++i) {
      ZRA_LOG(LG_CONSOLE, LL_INFO, "waits " << i);
    }
    ZRA_LOG(LG_CONSOLE, LL_INFO, "lost");
    lastDrop = std::chrono::steady_clock::now();
  };
  struct Seen {
    size_t waiting;  // after the probe
    size_t notices;  // after the next drop
  };
  std::vector<Seen> seen;
  size_t drops = 0;
  bool held = false, stalled = false;
  std::string errors;
  std::vector<std::string> tail;  // the texts of the last two records queued
  {
    // Failures are reported once standard output is back.
    zra_test::FdCapture console(STDOUT_FILENO);
    zra_test::FdCapture capture(STDERR_FILENO);
    flockfile(stdout);
    ZRA_LOG(LG_CONSOLE, LL_INFO, "holds the sink");
    held = zra_test::waitFor([] { return queued(ZRA_Logger::LG_CONSOLE) == 0; });
    if (held) {
      fillAndDrop();
      ++drops;
    }
    for (const Step& step : steps) {
      if (!held) break;
      if (step.quiet) std::this_thread::sleep_until(lastDrop + ZRA_Logger::BACKLOG_QUIET);
      takeTo(step.waiting);
      ZRA_LOG(LG_CONSOLE, LL_INFO, "probe");
      if (!step.quiet && std::chrono::steady_clock::now() - lastDrop >= ZRA_Logger::BACKLOG_QUIET) {
        stalled = true;
        break;
      }
      seen.push_back({queue.message_count(), 0});
      if (!step.ends) {
        fillAndDrop();
        ++drops;
        seen.back().notices = zra_test::occurrences(capture.text(), notice);
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        ACE_Time_Value noWait(ACE_Time_Value::zero);
        ACE_Message_Block* mb = nullptr;
        if (queue.dequeue_tail(mb, &noWait) == -1) break;
        ZRA_LogItem* item = dynamic_cast<ZRA_LogItem*>(mb);
        tail.insert(tail.begin(), item != nullptr ? item->text() : "not a record");
        mb->release();
      }
    }
    funlockfile(stdout);
    zra_test::waitFor([] { return queued(ZRA_Logger::LG_CONSOLE) == 0; });
    errors = capture.text();
  }
  ASSERT_TRUE(held);
  if (stalled) {
    GTEST_SKIP() << "the machine held this thread for " << ZRA_Logger::BACKLOG_QUIET.count()
                 << " ms or more between a drop and the next record: the step could not be tried";
  }
  ASSERT_EQ(seen.size(), sizeof(steps) / sizeof(steps[0]));
  for (size_t i = 0; i < seen.size(); ++i) {
    const Step& step = steps[i];
    EXPECT_EQ(seen[i].waiting, step.waiting + (step.ends ? 2 : 1)) << step.what << ": the records after the probe";
    if (!step.ends) {
      EXPECT_EQ(seen[i].notices, 1u) << step.what << ": throttle notices after the next drop";
    }
  }
  EXPECT_EQ(errors, notice);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_TRUE(std::regex_match(tail[0], std::regex(droppedCount(drops)))) << tail[0];
  EXPECT_NE(tail[1].find("] probe"), std::string::npos) << tail[1];
}

// A backlog after which nothing more is logged is counted all the same, once
// nothing was dropped for a while: the sink's own thread writes the count.
// The console sink is held as above while four threads fill its queue.
TEST(Logger, TheCountComesAfterABurstWhenNothingMoreIsLogged) {
  const int THREADS = 4, EACH = 250;
  size_t dropped = 0;
  std::string console;
  bool held = false;
  {
    zra_test::FdCapture out(STDOUT_FILENO);
    zra_test::FdCapture err(STDERR_FILENO);
    flockfile(stdout);
    ZRA_LOG(LG_CONSOLE, LL_INFO, "holds the sink");
    held = zra_test::waitFor([] { return queued(ZRA_Logger::LG_CONSOLE) == 0; });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS && held; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < EACH; ++i) ZRA_LOG(LG_CONSOLE, LL_INFO, "pushed " << t << " " << i);
      });
    }
    for (auto& t : threads) t.join();
    if (held) dropped = THREADS * EACH - queued(ZRA_Logger::LG_CONSOLE);
    funlockfile(stdout);
    console = out.waitFor(" messages while throttled\n", std::chrono::seconds(30));
  }
  ASSERT_TRUE(held);
  ASSERT_GT(dropped, 0u);
  std::vector<std::string> counts;
  for (const std::string& line : zra_test::lines(console)) {
    if (line.find("Logger dropped ") != std::string::npos) counts.push_back(line);
  }
  ASSERT_EQ(counts.size(), 1u) << "no line counts the dropped records";
  EXPECT_TRUE(std::regex_match(counts[0], std::regex(LINE_PREFIX + droppedCount(dropped)))) << counts[0];
  EXPECT_NE(zra_test::lines(console).back().find("Logger dropped "), std::string::npos) << "not the last line";
}

// Records dropped while the file log waited for its folder are counted at
// the latest when what waits is written at a drain, or at the process's
// exit: here both come before nothing was dropped for a second.
TEST(Logger, TheCountIsWrittenAtTheDrainAndAtExit) {
  const int THREADS = 8, EACH = 500;
  for (const char* end : {"drain", "exit"}) {
    SCOPED_TRACE(end);
    TempDir dir;
    const std::string folder = dir.path() + "/logs";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      unsetenv("ZRA_LOG_FILE_PATH");
      mkdir(folder.c_str(), 0700);
      std::vector<std::thread> threads;
      for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
          for (int i = 0; i < EACH; ++i) ZRA_LOG_INFO("pushed " << t << " " << i);
        });
      }
      for (auto& t : threads) t.join();
      ZRA_Logger::setLogPath(folder);
      if (std::strcmp(end, "drain") == 0) {
        ZRA_Logger::drain(std::chrono::seconds(30));
        _exit(0);
      }
      std::exit(0);
    }
    int status = -1;
    ASSERT_TRUE(zra_test::exitsInTime(child, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto names = zra_test::listDir(folder);
    ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
    auto written = zra_test::lines(zra_test::readFile(folder + "/" + names[0]));
    ASSERT_FALSE(written.empty());
    size_t counted = 0, counts = 0;
    for (const std::string& line : written) {
      const size_t at = line.find("] Logger dropped ");
      if (at == std::string::npos) continue;
      ++counts;
      counted = std::stoul(line.substr(at + std::strlen("] Logger dropped ")));
      EXPECT_TRUE(std::regex_match(line, std::regex(LINE_PREFIX + droppedCount(counted)))) << line;
    }
    EXPECT_EQ(counts, 1u) << "lines that count the dropped records";
    EXPECT_EQ(written.size() - counts + counted, static_cast<size_t>(THREADS * EACH))
        << "records written and counted dropped";
    EXPECT_NE(written.back().find("] Logger dropped "), std::string::npos) << written.back();
  }
}

// A child forked without exec has no sink thread, and a lock that another
// thread held at the fork stays held in the child for good. One that logs
// and exits while a backlog is open must neither take the queue's lock to
// count the backlog at its exit (another thread of the parent holds it here)
// nor write into the parent's log.
TEST(Logger, AForkedChildThatLogsAndExitsInABacklogLeavesThemAlone) {
  TempDir dir;
  setenv("ZRA_LOG_FILE_PATH", dir.path().c_str(), 1);
  ZRA_Logger::setLogPath("");
  ZRA_LOG_INFO("before the fork");
  ZRA_Logger::drain();
  ZRA_LoggerBase_Sink& console = *ZRA_Logger::instance(ZRA_Logger::LG_CONSOLE)->sink();
  bool held = false, backlog = false, exited = false;
  int status = -1;
  {
    zra_test::FdCapture out(STDOUT_FILENO);
    zra_test::FdCapture err(STDERR_FILENO);
    flockfile(stdout);
    ZRA_LOG(LG_CONSOLE, LL_INFO, "holds the sink");
    held = zra_test::waitFor([] { return queued(ZRA_Logger::LG_CONSOLE) == 0; });
    for (int i = 0; i < 400 && held; ++i) ZRA_LOG(LG_CONSOLE, LL_INFO, "pushed " << i);
    backlog = queued(ZRA_Logger::LG_CONSOLE) < 400;
    std::mutex gate;
    std::condition_variable changed;
    bool locked = false, forked = false;
    std::thread holder([&] {
      console.msg_queue()->lock().acquire();
      std::unique_lock<std::mutex> lock(gate);
      locked = true;
      changed.notify_all();
      changed.wait(lock, [&] { return forked; });
      console.msg_queue()->lock().release();
    });
    pid_t child;
    {
      std::unique_lock<std::mutex> lock(gate);
      changed.wait(lock, [&] { return locked; });
      child = fork();
      if (child == 0) {
        // What only the parent's threads held is not a leak of the child's.
        zra_test::noLeakCheck() = true;
        ZRA_LOG_INFO("from the child");
        std::exit(0);
      }
      forked = true;
    }
    changed.notify_all();
    holder.join();
    if (child > 0) exited = zra_test::exitsInTime(child, status);
    funlockfile(stdout);
  }
  ASSERT_TRUE(held);
  ASSERT_TRUE(backlog) << "no record was dropped";
  EXPECT_TRUE(exited) << "the child hung at its exit";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ZRA_LOG_INFO("after the child");
  std::string log = zra_test::waitForLog(dir.path(), "] after the child");
  EXPECT_NE(log.find("] after the child"), std::string::npos);
  EXPECT_EQ(log.find("from the child"), std::string::npos) << log;
}

// Alert texts written while the log rotates (a sink that rotates every few
// records) land in log files only, never in another file that took a freed
// descriptor number: other threads open and close files all the while.
TEST(FileLogger, AlertTextsDuringRotationsLandOnlyInLogFiles) {
  TempDir logs, others;
  ZRA_LoggerFile_Sink sink(nullptr, 4096);
  sink.setLoggerPath(logs.path());
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> alerts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        sink.write("alert text\n");
        ++alerts;
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      std::vector<std::string> paths;
      for (int k = 0; k < 4; ++k) {
        paths.push_back(others.path() + "/other_" + std::to_string(i) + "_" + std::to_string(k));
      }
      while (!stop) {
        int fds[4];
        for (int k = 0; k < 4; ++k) fds[k] = ::open(paths[k].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        for (int fd : fds) {
          if (fd >= 0) ::close(fd);
        }
      }
    });
  }
  ZRA_LogItem item(ZRA_Logger::LL_INFO);
  item << std::string(1000, 'r');
  // The sink's thread: this one.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) sink.write(item);
  stop = true;
  for (auto& t : threads) t.join();
  // The alert threads may not have run during the last rotations: one more
  // alert after them lands in the current file, which the check reads.
  sink.write("alert text\n");

  EXPECT_GT(alerts.load(), 0u);
  auto names = zra_test::listDir(others.path());
  EXPECT_EQ(names.size(), 8u);
  for (const std::string& name : names) {
    EXPECT_EQ(zra_test::readFile(others.path() + "/" + name), "") << name;
  }
  std::string logged;
  for (const std::string& name : zra_test::listDir(logs.path())) logged += zra_test::readFile(logs.path() + "/" + name);
  EXPECT_NE(logged.find("alert text\n"), std::string::npos);
}

// Something put at the log file's name in a folder others can write (as
// /tmp, where the fallback file's name can be foreseen) costs no line: the
// log goes on under a base name of our own in the same folder, said once on
// the console, and later rotations keep that name. The sink meets the name at
// its first open, when it reopens the name after a failed write, or when it
// opens the next file after a rotation. A folder without the sticky bit is
// opened to others only just before the plant: the sink decides at each
// open, not once.
struct Plant {
  const char* name;
  bool needsRoot;  // gives what it puts there to another user
  // Puts something at `path`; `victim` is a file of ours elsewhere.
  bool (*plant)(const std::string& path, const std::string& victim);
};

void PrintTo(const Plant& p, std::ostream* os) { *os << p.name; }

const Plant PLANTS[] = {
    {"OthersFile", true,
     [](const std::string& path, const std::string&) {
       zra_test::writeFile(path, "theirs\n");
       return chown(path.c_str(), OTHER_USER, OTHER_USER) == 0;
     }},
    {"OthersFifo", true,
     [](const std::string& path, const std::string&) {
       return mkfifo(path.c_str(), 0666) == 0 && chown(path.c_str(), OTHER_USER, OTHER_USER) == 0;
     }},
    {"OthersFolder", true,
     [](const std::string& path, const std::string&) {
       return mkdir(path.c_str(), 0777) == 0 && chown(path.c_str(), OTHER_USER, OTHER_USER) == 0;
     }},
    // Ours, with one link, but not made by the sink.
    {"OwnUsersFile", false,
     [](const std::string& path, const std::string&) {
       zra_test::writeFile(path, "mine, not the log's\n");
       return true;
     }},
    {"LinkToOurFile", false,
     [](const std::string& path, const std::string& victim) { return symlink(victim.c_str(), path.c_str()) == 0; }},
    // What fs.protected_hardlinks=0 lets anyone make, and anyone who can
    // write the folder when the file is ours.
    {"HardLinkToOurFile", false,
     [](const std::string& path, const std::string& victim) { return link(victim.c_str(), path.c_str()) == 0; }},
};

enum class Moment { FIRST_OPEN, REOPEN, AFTER_ROTATION };

const char* const MOMENTS[] = {"AtTheFirstOpen", "AtAReopen", "AfterARotation"};

void PrintTo(Moment m, std::ostream* os) { *os << MOMENTS[static_cast<int>(m)]; }

struct TakenFolder {
  const char* name;  // row name suffix
  mode_t mode;
  bool fromTheStart;  // else private until just before the plant
};

void PrintTo(const TakenFolder& f, std::ostream* os) { *os << std::oct << f.mode << std::dec; }

const TakenFolder TAKEN_FOLDERS[] = {
    {"", 01777, true},
    {"InAWorldWritableFolder", 0777, false},
    {"InAGroupWritableFolder", 0775, false},
};

// The sink's next record cannot be written (a file size limit): the record
// after it reopens the current file.
void failOneWrite(ZRA_LoggerFile_Sink& sink) {
  signal(SIGXFSZ, SIG_IGN);
  struct stat st;
  ASSERT_EQ(stat(sink.filePath(0).c_str(), &st), 0);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = static_cast<rlim_t>(st.st_size) + 100;
  ZRA_LogItem big(ZRA_Logger::LL_INFO);
  big << std::string(1000, 'b');
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  sink.write(big);
  setrlimit(RLIMIT_FSIZE, &old);
}

class TakenName : public ::testing::TestWithParam<std::tuple<Plant, Moment, TakenFolder>> {};

std::string takenNameRow(const ::testing::TestParamInfo<TakenName::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + MOMENTS[static_cast<int>(std::get<1>(info.param))] +
         std::get<2>(info.param).name;
}

TEST_P(TakenName, TheLogGoesOnInAFileOfOurOwn) {
  const Plant& plant = std::get<0>(GetParam());
  const Moment moment = std::get<1>(GetParam());
  const TakenFolder& kind = std::get<2>(GetParam());
  if (plant.needsRoot && geteuid() != 0) {
    GTEST_SKIP() << "needs root: what is planted is given to another user with chown";
  }
  TempDir dir;
  const std::string shared = dir.path() + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  if (kind.fromTheStart) {
    ASSERT_EQ(chmod(shared.c_str(), kind.mode), 0);
  }
  const std::string victim = dir.path() + "/victim";
  zra_test::writeFile(victim, "precious");
  ZRA_LoggerFile_Sink sink(nullptr, 4096);
  sink.setFallbackFolder(shared);
  const std::string base = sink.fileName();
  const std::string planted = shared + "/" + base + "_0.log";
  ZRA_LogItem filler(ZRA_Logger::LL_INFO);
  filler << std::string(1000, 'f');
  ZRA_LogItem marker(ZRA_Logger::LL_INFO);
  marker << "after the plant";

  struct stat plantedBefore;
  std::string console;
  bool planting = false;
  {
    // Failures are printed after the capture ends.
    zra_test::FdCapture capture(STDOUT_FILENO);
    sink.setLoggerPath("", false);
    if (moment == Moment::AFTER_ROTATION) {
      // The first file rotates away: its name is free until the next record.
      for (int i = 0; i < 10 && !zra_test::pathExists(shared + "/" + base + "_1.log"); ++i) sink.write(filler);
    } else if (moment == Moment::REOPEN) {
      sink.write(filler);
      failOneWrite(sink);
      // Whoever may write the folder takes the name away.
      unlink(planted.c_str());
    }
    planting = !zra_test::pathExists(planted) && chmod(shared.c_str(), kind.mode) == 0 && plant.plant(planted, victim) &&
               lstat(planted.c_str(), &plantedBefore) == 0;
    if (planting) sink.write(marker);
    ZRA_Logger::drain();
    console = capture.text();
  }
  ASSERT_TRUE(planting) << strerror(errno) << "; files in the folder: "
                        << testing::PrintToString(zra_test::listDir(shared));
  if (moment == Moment::AFTER_ROTATION) {
    ASSERT_TRUE(zra_test::pathExists(shared + "/" + base + "_1.log"));
  }
  if (moment == Moment::REOPEN) {
    ASSERT_NE(console.find("Failed to write to file [" + planted + "] , error File too large"), std::string::npos)
        << console;
  }

  std::vector<std::string> own;
  const std::regex ownName(base + "_[A-Za-z0-9]{6}_0\\.log");
  for (const std::string& name : zra_test::listDir(shared)) {
    if (std::regex_match(name, ownName)) own.push_back(shared + "/" + name);
  }
  ASSERT_EQ(own.size(), 1u) << "files in the folder: " << testing::PrintToString(zra_test::listDir(shared));
  struct stat st;
  ASSERT_EQ(lstat(own[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_NE(zra_test::readFile(own[0]).find("]: after the plant\n"), std::string::npos);
  const std::string said = "Log file [" + planted + "] is taken , logging to [" + own[0] + "] instead";
  EXPECT_EQ(zra_test::occurrences(console, said), 1u) << console;

  struct stat plantedAfter;
  ASSERT_EQ(lstat(planted.c_str(), &plantedAfter), 0);
  EXPECT_EQ(plantedAfter.st_ino, plantedBefore.st_ino);
  EXPECT_EQ(plantedAfter.st_size, plantedBefore.st_size);
  EXPECT_EQ(zra_test::readFile(victim), "precious");

  // The next rotation there goes on under our own name, and a file closed
  // before comes along: no more than four files of ours.
  const std::string ownBase = own[0].substr(0, own[0].size() - std::strlen("_0.log"));
  for (int i = 0; i < 10 && !zra_test::pathExists(ownBase + "_1.log"); ++i) sink.write(filler);
  EXPECT_NE(zra_test::readFile(ownBase + "_1.log").find("]: after the plant\n"), std::string::npos);
  EXPECT_EQ(sink.filePath(0), own[0]);
  if (moment == Moment::AFTER_ROTATION) {
    EXPECT_FALSE(zra_test::pathExists(shared + "/" + base + "_1.log"));
    EXPECT_TRUE(zra_test::pathExists(ownBase + "_2.log"));
  }
  EXPECT_EQ(zra_test::readFile(victim), "precious");
}

INSTANTIATE_TEST_SUITE_P(
    FileLogger, TakenName,
    ::testing::Combine(::testing::ValuesIn(PLANTS),
                       ::testing::Values(Moment::FIRST_OPEN, Moment::REOPEN, Moment::AFTER_ROTATION),
                       ::testing::ValuesIn(TAKEN_FOLDERS)),
    takenNameRow);

// What the file system of the log folder offers for moving a file without
// replacing what is at the new name.
enum class FileSystem { FULL, NO_NOREPLACE, NO_LINKS };

// A file sink without RENAME_NOREPLACE (as on a kernel without renameat2,
// which says ENOSYS whatever the names), and without hard links as well for
// NO_LINKS, answering as the kernel does for a file system without them: a
// name that exists is EEXIST before the call is refused.
class FileSystemSink : public ZRA_LoggerFile_Sink {
 public:
  FileSystemSink(ACE_UINT64 rotateSize, FileSystem fs) : ZRA_LoggerFile_Sink(nullptr, rotateSize), m_fs(fs) {}

 protected:
  int renameNoReplace(int dir, const char* from, const char* to) override {
    if (m_fs == FileSystem::FULL) return ZRA_LoggerFile_Sink::renameNoReplace(dir, from, to);
    errno = ENOSYS;
    return -1;
  }
  int linkNoReplace(int dir, const char* from, const char* to) override {
    if (m_fs != FileSystem::NO_LINKS) return ZRA_LoggerFile_Sink::linkNoReplace(dir, from, to);
    return refuse(dir, to, EPERM);
  }

 private:
  static int refuse(int dir, const char* to, int err) {
    struct stat st;
    errno = fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : err;
    return -1;
  }
  FileSystem m_fs;
};

// The log files in `folder` but `planted`, oldest first by the records they
// hold, with what they hold.
struct OwnLogFile {
  std::string name;
  std::string text;
  int firstSeq;
};

OwnLogFile logFileOf(const std::string& name, const std::string& text) {
  OwnLogFile f{name, text, -1};
  const size_t seqAt = f.text.find("]: seq ");
  if (seqAt != std::string::npos) f.firstSeq = std::stoi(f.text.substr(seqAt + 7));
  return f;
}

std::vector<OwnLogFile> ownLogFiles(const std::string& folder, const std::vector<std::string>& planted) {
  std::vector<OwnLogFile> files;
  for (const std::string& name : zra_test::listDir(folder)) {
    if (std::find(planted.begin(), planted.end(), name) != planted.end()) continue;
    files.push_back(logFileOf(name, zra_test::readFile(folder + "/" + name)));
  }
  std::sort(files.begin(), files.end(),
            [](const OwnLogFile& a, const OwnLogFile& b) { return a.firstSeq < b.firstSeq; });
  return files;
}

// Files that the sink did not make at the names of the closed files (indexes
// 1 to 3). In a folder others can write, the first rotation that meets one
// moves the log to a base name of our own, with one console line, and the
// files made so far come along: at most four files of ours, none past the
// rotation size by more than a line, and nothing planted changed or gone. A
// file system without non-replacing renames moves by link and unlink; one
// without hard links either moves nothing: each file after the first takes a
// new name of our own, with one console line in all. In a folder only this
// user can write, the rotation replaces them.
struct RotationCase {
  const char* name;
  mode_t mode;
  bool othersFiles;  // planted files given to another user
  ACE_UINT64 rotateSize;
  size_t lineChars;
  ACE_UINT64 bytes;  // written in all
  FileSystem fs;
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class PlantedRotationNames : public ::testing::TestWithParam<RotationCase> {};

TEST_P(PlantedRotationNames, TheLogStaysWithinFourFilesOfItsOwn) {
  const RotationCase& c = GetParam();
  if (c.othersFiles && geteuid() != 0) {
    GTEST_SKIP() << "needs root: the planted files are given to another user with chown";
  }
  const bool othersCanWrite = (c.mode & (S_IWGRP | S_IWOTH)) != 0;
  TempDir dir;
  const std::string folder = dir.path() + "/logs";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
  FileSystemSink sink(c.rotateSize, c.fs);
  const std::string base = sink.fileName();
  struct Planted {
    std::string name;
    std::string text;
    struct stat st;
  };
  std::vector<Planted> planted;
  std::vector<std::string> plantedNames;
  for (int i = 1; i <= 3; ++i) {
    Planted p{base + "_" + std::to_string(i) + ".log", "planted " + std::to_string(i) + "\n", {}};
    const std::string path = folder + "/" + p.name;
    zra_test::writeFile(path, p.text);
    if (c.othersFiles) {
      ASSERT_EQ(chown(path.c_str(), OTHER_USER, OTHER_USER), 0) << strerror(errno);
    }
    ASSERT_EQ(lstat(path.c_str(), &p.st), 0);
    planted.push_back(p);
    if (othersCanWrite) plantedNames.push_back(p.name);
  }

  const std::string pad(c.lineChars, 'p');
  int records = 0;
  std::string console;
  {
    zra_test::FdCapture capture(STDOUT_FILENO);
    sink.setLoggerPath(folder);
    for (ACE_UINT64 bytes = 0; bytes < c.bytes; bytes += c.lineChars) {
      ZRA_LogItem item(ZRA_Logger::LL_INFO);
      item << "seq " << records++ << " " << pad;
      sink.write(item);
    }
    ZRA_Logger::drain();
    console = capture.text();
  }

  std::vector<std::string> expected;  // the names of our files, when known
  if (othersCanWrite) {
    for (const Planted& p : planted) {
      const std::string path = folder + "/" + p.name;
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << p.name << " is gone";
      EXPECT_EQ(st.st_ino, p.st.st_ino) << p.name;
      EXPECT_EQ(st.st_uid, p.st.st_uid) << p.name;
      EXPECT_EQ(zra_test::readFile(path).substr(0, 100), p.text) << p.name;
    }
    auto said = zra_test::lines(console);
    ASSERT_EQ(said.size(), 1u) << console;
    const std::string head = c.fs == FileSystem::NO_LINKS
                                 ? "] Log file [" + folder + "/" + base + "_0.log] cannot be renamed safely , logging to [" +
                                       folder + "/"
                                 : "] Log file [" + folder + "/" + base + "_1.log] is taken , logging to [" + folder + "/";
    const std::string tail = "_0.log] instead";
    const size_t at = said[0].find(head);
    ASSERT_NE(at, std::string::npos) << said[0];
    ASSERT_GT(said[0].size(), at + head.size() + tail.size());
    EXPECT_EQ(said[0].substr(said[0].size() - tail.size()), tail) << said[0];
    const std::string ownBase = said[0].substr(at + head.size(), said[0].size() - tail.size() - at - head.size());
    EXPECT_TRUE(std::regex_match(ownBase, std::regex(base + "_[A-Za-z0-9]{6}"))) << ownBase;
    if (c.fs != FileSystem::NO_LINKS) {
      for (int i = 0; i < 4; ++i) expected.push_back(ownBase + "_" + std::to_string(i) + ".log");
    }
  } else {
    EXPECT_EQ(console, "");
    for (int i = 0; i < 4; ++i) expected.push_back(base + "_" + std::to_string(i) + ".log");
  }

  const std::vector<OwnLogFile> own = ownLogFiles(folder, plantedNames);
  std::vector<std::string> names;
  for (const OwnLogFile& f : own) names.push_back(f.name);
  if (expected.empty()) {
    // Each file under a name of its own.
    ASSERT_EQ(names.size(), 4u) << testing::PrintToString(names);
    for (const std::string& name : names) {
      EXPECT_TRUE(std::regex_match(name, std::regex(base + "(_[A-Za-z0-9]{6})?_0\\.log"))) << name;
    }
  } else {
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, expected);
  }

  // Oldest first: the records run on without a gap to the last one.
  int next = -1;
  for (const OwnLogFile& f : own) {
    const std::string path = folder + "/" + f.name;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, geteuid()) << path;
    EXPECT_EQ(st.st_nlink, 1u) << path;
    if (othersCanWrite) {
      EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
    EXPECT_LE(static_cast<ACE_UINT64>(st.st_size), c.rotateSize + c.lineChars + 200) << path;
    for (const std::string& line : zra_test::lines(f.text)) {
      const size_t seqAt = line.find("]: seq ");
      ASSERT_NE(seqAt, std::string::npos) << path << ": " << line.substr(0, 100);
      const int seq = std::stoi(line.substr(seqAt + 7));
      if (next >= 0) {
        ASSERT_EQ(seq, next) << path;
      }
      next = seq + 1;
    }
  }
  EXPECT_EQ(next, records);
}

INSTANTIATE_TEST_SUITE_P(
    FileLogger, PlantedRotationNames,
    // Four records of 1000 characters pass 4096 bytes, three do not: 38
    // records make nine rotations and leave two in the current file.
    ::testing::Values(
        RotationCase{"OthersFilesInAStickyFolder", 01777, true, 4096, 1000, 38000, FileSystem::FULL},
        RotationCase{"OthersFilesInAWorldWritableFolder", 0777, true, 4096, 1000, 38000, FileSystem::FULL},
        RotationCase{"OwnUsersFilesInAStickyFolder", 01777, false, 4096, 1000, 38000, FileSystem::FULL},
        RotationCase{"OwnUsersFilesInAWorldWritableFolder", 0777, false, 4096, 1000, 38000, FileSystem::FULL},
        RotationCase{"OwnUsersFilesInAGroupWritableFolder", 0775, false, 4096, 1000, 38000, FileSystem::FULL},
        // The real bound, and a burst past three times it.
        RotationCase{"OthersFilesPast60MiB", 01777, true, ZRA_LoggerFile_Sink::ROTATE_SIZE, 8000, 64ULL << 20,
                     FileSystem::FULL},
        RotationCase{"OwnUsersFilesPast60MiB", 01777, false, ZRA_LoggerFile_Sink::ROTATE_SIZE, 8000, 64ULL << 20,
                     FileSystem::FULL},
        // Only this user can write the folder: the plain rotation.
        RotationCase{"OwnUsersFilesInAPrivateFolderAreReplaced", 0700, false, 4096, 1000, 38000, FileSystem::FULL},
        // Moves by link and unlink.
        RotationCase{"OthersFilesInAStickyFolderWithoutNoReplace", 01777, true, 4096, 1000, 38000,
                     FileSystem::NO_NOREPLACE},
        RotationCase{"OwnUsersFilesInAStickyFolderWithoutNoReplace", 01777, false, 4096, 1000, 38000,
                     FileSystem::NO_NOREPLACE},
        RotationCase{"OwnUsersFilesInAWorldWritableFolderWithoutNoReplace", 0777, false, 4096, 1000, 38000,
                     FileSystem::NO_NOREPLACE},
        RotationCase{"OwnUsersFilesInAGroupWritableFolderWithoutNoReplace", 0775, false, 4096, 1000, 38000,
                     FileSystem::NO_NOREPLACE},
        // No move at all.
        RotationCase{"OthersFilesInAStickyFolderWithoutLinks", 01777, true, 4096, 1000, 38000, FileSystem::NO_LINKS},
        RotationCase{"OwnUsersFilesInAStickyFolderWithoutLinks", 01777, false, 4096, 1000, 38000,
                     FileSystem::NO_LINKS},
        RotationCase{"OwnUsersFilesInAWorldWritableFolderWithoutLinks", 0777, false, 4096, 1000, 38000,
                     FileSystem::NO_LINKS},
        RotationCase{"OwnUsersFilesInAGroupWritableFolderWithoutLinks", 0775, false, 4096, 1000, 38000,
                     FileSystem::NO_LINKS},
        RotationCase{"OwnUsersFilesPast60MiBWithoutLinks", 01777, false, ZRA_LoggerFile_Sink::ROTATE_SIZE, 8000,
                     64ULL << 20, FileSystem::NO_LINKS}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

// Records of 1000 characters, four of which pass a rotation size of 4096.
class RecordWriter {
 public:
  explicit RecordWriter(ZRA_LoggerFile_Sink& sink) : m_sink(sink), m_pad(1000, 'p') {}
  void write(int n) {
    for (int i = 0; i < n; ++i) {
      ZRA_LogItem item(ZRA_Logger::LL_INFO);
      item << "seq " << m_records++ << " " << m_pad;
      m_sink.write(item);
    }
  }
  int records() const { return m_records; }
  // The most a file of a rotation size of `size` holds: one record past it.
  static size_t most(size_t size) { return size + 1200; }

 private:
  ZRA_LoggerFile_Sink& m_sink;
  const std::string m_pad;
  int m_records = 0;
};

// Checks that the files hold every record from the first one's on to
// `records`, none missing, none twice, and that none holds more than `most`.
void expectContinuous(std::vector<OwnLogFile> files, int records, size_t most) {
  std::sort(files.begin(), files.end(),
            [](const OwnLogFile& a, const OwnLogFile& b) { return a.firstSeq < b.firstSeq; });
  int next = -1;
  for (const OwnLogFile& f : files) {
    EXPECT_LE(f.text.size(), most) << f.name;
    for (const std::string& line : zra_test::lines(f.text)) {
      const size_t at = line.find("]: seq ");
      ASSERT_NE(at, std::string::npos) << f.name << ": " << line.substr(0, 100);
      const int seq = std::stoi(line.substr(at + 7));
      if (next >= 0) {
        ASSERT_EQ(seq, next) << f.name;
      }
      next = seq + 1;
    }
  }
  EXPECT_EQ(next, records);
}

// Gives the folder its mode back when the test leaves.
struct ModeBack {
  std::string path;
  mode_t mode;
  ~ModeBack() { chmod(path.c_str(), mode); }
};

// While it lives no descriptor is free: the limit on them is the lowest free
// one.
class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    getrlimit(RLIMIT_NOFILE, &m_old);
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) return;
    close(lowest);
    struct rlimit none = m_old;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    m_set = setrlimit(RLIMIT_NOFILE, &none) == 0;
  }
  ~NoFreeDescriptor() {
    if (m_set) setrlimit(RLIMIT_NOFILE, &m_old);
  }
  // An open fails now for want of a descriptor.
  bool holds() const {
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const bool refused = probe == -1 && errno == EMFILE;
    if (probe >= 0) close(probe);
    return m_set && refused;
  }

 private:
  struct rlimit m_old;
  bool m_set = false;
};

// A rotation whose folder cannot be opened (no descriptor is left) goes on
// writing the current file and keeps its record of the files it made: the
// next record rotates, and later rotations move those files on as before,
// with no console line. The file written meanwhile holds one record more.
TEST(FileLogger, AFailedFolderOpenAtARotationKeepsTheSinksOwnFiles) {
  for (mode_t mode : {01777, 0775, 0700}) {
    SCOPED_TRACE(testing::Message() << "folder mode " << std::oct << mode);
    TempDir dir;
    const std::string folder = dir.path() + "/logs";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    ZRA_LoggerFile_Sink sink(nullptr, 4096);
    const std::string base = sink.fileName();
    RecordWriter records(sink);
    bool refused = false;
    std::string console;
    {
      zra_test::FdCapture capture(STDOUT_FILENO);
      sink.setLoggerPath(folder);
      // Two rotations, and three records short of the third (four records
      // pass 4096 bytes).
      records.write(11);
      {
        NoFreeDescriptor none;
        records.write(1);
        refused = none.holds();
      }
      const auto kept = zra_test::lines(zra_test::readFile(folder + "/" + base + "_0.log"));
      EXPECT_EQ(kept.size(), 4u) << "the record that passed the size under the limit is in the current file";
      EXPECT_FALSE(zra_test::pathExists(folder + "/" + base + "_3.log"));
      // The next record rotates, and six more rotations follow.
      records.write(26);
      ZRA_Logger::drain();
      console = capture.text();
    }
    ASSERT_TRUE(refused) << "the folder could still be opened";
    EXPECT_EQ(console, "");

    const std::vector<OwnLogFile> own = ownLogFiles(folder, {});
    std::vector<std::string> names;
    for (const OwnLogFile& f : own) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i) expected.push_back(base + "_" + std::to_string(i) + ".log");
    EXPECT_EQ(names, expected);
    expectContinuous(own, records.records(), RecordWriter::most(4096) + 1200);
  }
}

// How a log folder goes away while the log runs.
enum class Gone { REMOVED, MOVED_AWAY, SHUT };

struct GoneCase {
  const char* name;
  mode_t mode;  // of the log folder
  Gone how;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

// A log folder that goes away while the log runs (removed, moved away, or
// shut to this user by its parent's mode) does not come back by itself: the
// rotation that finds it gone sends the log to the fallback folder with one
// console line that says where, and the log goes on there within the bound.
// The current file, which the sink keeps open until then, holds the records
// up to that rotation.
class FolderGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(FolderGone, TheLogGoesOnInTheFallbackFolderWithinTheBound) {
  const GoneCase& c = GetParam();
  TempDir dir;
  const std::string parent = dir.path() + "/parent";
  const std::string folder = parent + "/logs";
  const std::string fallback = dir.path() + "/fallback";
  ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
  ModeBack parentMode{parent, 0700};
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
  ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
  ZRA_LoggerFile_Sink sink(nullptr, 4096);
  sink.setFallbackFolder(fallback);
  const std::string base = sink.fileName();
  RecordWriter records(sink);
  std::string console;
  std::string heldText;  // the current file when the folder went away
  std::string left;      // where the folder's files are afterwards; "" when gone
  int err = 0;
  {
    zra_test::FdCapture capture(STDOUT_FILENO);
    sink.setLoggerPath(folder);
    // Two rotations, and two records in the current file.
    records.write(10);
    const int held = open((folder + "/" + base + "_0.log").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    switch (c.how) {
      case Gone::REMOVED:
        ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
        err = ENOENT;
        break;
      case Gone::MOVED_AWAY:
        left = folder + ".away";
        ASSERT_EQ(rename(folder.c_str(), left.c_str()), 0);
        err = ENOENT;
        break;
      case Gone::SHUT:
        left = folder;
        ASSERT_EQ(chmod(parent.c_str(), 0), 0);
        err = EACCES;
        break;
    }
    {
      // The parent's mode holds for root as well.
      zra_test::ModesHold modes;
      // Two records to the rotation that finds the folder gone, then three
      // rotations in the fallback folder.
      records.write(14);
    }
    chmod(parent.c_str(), 0700);
    ZRA_Logger::drain();
    console = capture.text();
    // Through the descriptor: a removed file has no other name.
    heldText = zra_test::readFile("/proc/self/fd/" + std::to_string(held));
    close(held);
  }

  const std::string line = "] Failed to open file [" + folder + "/" + base + "_0.log] for writing , error " +
                           std::strerror(err) + " , logging to [" + fallback + "/" + base + "_0.log] instead";
  auto said = zra_test::lines(console);
  ASSERT_EQ(said.size(), 1u) << console;
  EXPECT_EQ(said[0].substr(said[0].size() - std::min(said[0].size(), line.size())), line) << said[0];

  std::vector<OwnLogFile> files = ownLogFiles(fallback, {});
  EXPECT_EQ(files.size(), 3u) << "files in the fallback folder";
  if (c.how != Gone::SHUT) {
    EXPECT_FALSE(zra_test::pathExists(folder)) << "made again";
  }
  // The records run on from the first of the files left; those of the
  // closed files that went with a removed folder are gone with them.
  int first = 0;
  if (left.empty()) {
    files.push_back(logFileOf("the current file", heldText));
    first = 8;
  } else {
    const std::vector<OwnLogFile> there = ownLogFiles(left, {});
    std::vector<std::string> names;
    for (const OwnLogFile& f : there) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{base + "_0.log", base + "_1.log", base + "_2.log"}));
    EXPECT_EQ(there.back().text, heldText) << "the current file was moved or written after the fallback";
    files.insert(files.end(), there.begin(), there.end());
  }
  EXPECT_EQ(std::min_element(files.begin(), files.end(),
                             [](const OwnLogFile& a, const OwnLogFile& b) { return a.firstSeq < b.firstSeq; })
                ->firstSeq,
            first);
  expectContinuous(files, records.records(), RecordWriter::most(4096));
}

INSTANTIATE_TEST_SUITE_P(
    FileLogger, FolderGone,
    ::testing::Values(GoneCase{"RemovedPrivateFolder", 0700, Gone::REMOVED},
                      GoneCase{"RemovedSharedFolder", 01777, Gone::REMOVED},
                      GoneCase{"MovedAwayPrivateFolder", 0700, Gone::MOVED_AWAY},
                      GoneCase{"MovedAwaySharedFolder", 01777, Gone::MOVED_AWAY},
                      GoneCase{"ShutPrivateFolder", 0700, Gone::SHUT},
                      GoneCase{"ShutSharedFolder", 01777, Gone::SHUT}),
    [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

// Without a descriptor for the folder at a rotation, the current file goes
// on, but no further than twice the rotation size (and a line): then the log
// falls back as after any failed open, with the console line that says
// where. The fallback file cannot be opened either while no descriptor is
// free: its failure is said once, and the records meanwhile are lost. Once
// descriptors are free again the log goes on in the fallback file. The
// files the sink made in the folder named stay as they were, and the sink
// knows them still: named again, the folder takes the log back into the
// current file it left there, which then rotates with the others, with no
// console line.
TEST(FileLogger, WithoutDescriptorsTheCurrentFileGoesOnUpToTwiceTheRotationSize) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's check of a dynamic type reads memory through a pipe: with no
  // descriptor free it finds none and stops the process.
  GTEST_SKIP() << "the sanitizers need a free descriptor for their own checks of the console lines logged";
#endif
  for (mode_t mode : {0700, 01777}) {
    SCOPED_TRACE(testing::Message() << "folder mode " << std::oct << mode);
    TempDir dir;
    const std::string folder = dir.path() + "/logs";
    const std::string fallback = dir.path() + "/fallback";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
    ZRA_LoggerFile_Sink sink(nullptr, 4096);
    sink.setFallbackFolder(fallback);
    const std::string base = sink.fileName();
    RecordWriter records(sink);
    bool refused = false;
    int lost = 0;
    std::string console;
    {
      zra_test::FdCapture capture(STDOUT_FILENO);
      sink.setLoggerPath(folder);
      // Two rotations, and three records in the current file.
      records.write(11);
      {
        NoFreeDescriptor none;
        // Five records to twice the rotation size, then seven that find no
        // file open.
        records.write(12);
        refused = none.holds();
      }
      lost = 7;
      records.write(5);
      ZRA_Logger::drain();
      console = capture.text();
    }
    ASSERT_TRUE(refused) << "the folder could still be opened";
    const std::string named = folder + "/" + base + "_0.log";
    const std::string fallbackFile = fallback + "/" + base + "_0.log";
    const std::string tooMany = std::strerror(EMFILE);
    const std::vector<std::string> expected = {
        "] Failed to open file [" + named + "] for writing , error " + tooMany + " , logging to [" + fallbackFile +
            "] instead",
        "] Failed to open file [" + fallbackFile + "] for writing , error " + tooMany};
    auto said = zra_test::lines(console);
    ASSERT_EQ(said.size(), expected.size()) << console;
    for (size_t i = 0; i < said.size(); ++i) {
      EXPECT_EQ(said[i].substr(said[i].size() - std::min(said[i].size(), expected[i].size())), expected[i]);
    }

    std::vector<OwnLogFile> there = ownLogFiles(folder, {});
    std::vector<std::string> names;
    for (const OwnLogFile& f : there) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{base + "_0.log", base + "_1.log", base + "_2.log"}));
    const std::string current = zra_test::readFile(named);
    EXPECT_GT(current.size(), 2 * 4096u) << "the current file was not kept up to twice the rotation size";
    EXPECT_LE(current.size(), RecordWriter::most(2 * 4096)) << "the current file went past twice the rotation size";
    expectContinuous(there, records.records() - 5 - lost, RecordWriter::most(2 * 4096));
    // The records once descriptors are free again: one rotation in the
    // fallback folder, and one record in its current file.
    const std::vector<OwnLogFile> after = ownLogFiles(fallback, {});
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.front().firstSeq, records.records() - 5);
    expectContinuous(after, records.records(), RecordWriter::most(4096));

    // Named again: one record into the file left (then past the rotation
    // size), and two rotations more.
    const int back = records.records();
    {
      zra_test::FdCapture capture(STDOUT_FILENO);
      sink.setLoggerPath(folder);
      records.write(9);
      ZRA_Logger::drain();
      console = capture.text();
    }
    EXPECT_EQ(console, "");
    there = ownLogFiles(folder, {});
    names.clear();
    for (const OwnLogFile& f : there) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{base + "_1.log", base + "_2.log", base + "_3.log"}));
    ASSERT_FALSE(there.empty());
    const std::vector<std::string> left = zra_test::lines(there.front().text);
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(there.front().text.substr(0, current.size()), current) << "the file left was emptied";
    EXPECT_NE(left.back().find("]: seq " + std::to_string(back) + " "), std::string::npos) << left.back();
    expectContinuous({there.begin() + 1, there.end()}, records.records(), RecordWriter::most(4096));
    EXPECT_EQ(there[1].firstSeq, back + 1);
  }
}

// Files of another user put at the names of a closed file and of the current
// file between two rotations, in a folder where anyone may rename over ours:
// the sink knows its files by device and inode, so theirs are neither moved
// nor removed, and the log goes on under a name of its own.
TEST(FileLogger, RotationLeavesFilesPutInPlaceOfItsOwnAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the files put in place are another user's, made with chown";
  for (mode_t mode : {0777, 0775}) {
    SCOPED_TRACE(testing::Message() << "folder mode " << std::oct << mode);
    TempDir dir;
    const std::string folder = dir.path() + "/logs";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    ZRA_LoggerFile_Sink sink(nullptr, 4096);
    const std::string base = sink.fileName();
    ZRA_LogItem kilobyte(ZRA_Logger::LL_INFO);
    kilobyte << std::string(1000, 'k');
    struct Theirs {
      std::string name;
      struct stat st;
    };
    std::vector<Theirs> theirs;
    std::string console;
    {
      zra_test::FdCapture capture(STDOUT_FILENO);
      sink.setLoggerPath(folder);
      // Four rotations: the current file and three closed ones.
      for (int i = 0; i < 18; ++i) sink.write(kilobyte);
      ASSERT_TRUE(zra_test::pathExists(folder + "/" + base + "_3.log"));
      for (const char* index : {"3", "0"}) {
        Theirs t{base + "_" + index + ".log", {}};
        const std::string made = folder + "/theirs-" + index;
        zra_test::writeFile(made, std::string("theirs ") + index + "\n");
        ASSERT_EQ(chown(made.c_str(), OTHER_USER, OTHER_USER), 0) << strerror(errno);
        ASSERT_EQ(rename(made.c_str(), (folder + "/" + t.name).c_str()), 0);
        ASSERT_EQ(lstat((folder + "/" + t.name).c_str(), &t.st), 0);
        theirs.push_back(t);
      }
      for (int i = 0; i < 16; ++i) sink.write(kilobyte);
      ZRA_Logger::drain();
      console = capture.text();
    }
    std::vector<std::string> theirNames;
    for (const Theirs& t : theirs) {
      struct stat st;
      const std::string path = folder + "/" + t.name;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << t.name << " is gone";
      EXPECT_EQ(st.st_ino, t.st.st_ino) << t.name;
      EXPECT_EQ(st.st_uid, OTHER_USER) << t.name;
      EXPECT_EQ(zra_test::readFile(path).rfind("theirs ", 0), 0u) << t.name;
      theirNames.push_back(t.name);
    }
    const std::vector<OwnLogFile> own = ownLogFiles(folder, theirNames);
    EXPECT_LE(own.size(), 4u);
    for (const OwnLogFile& f : own) {
      struct stat st;
      ASSERT_EQ(lstat((folder + "/" + f.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << f.name;
    }
    EXPECT_EQ(zra_test::lines(console).size(), 1u) << console;
  }
}

// A file the log appends to again after a failed write holds bytes already:
// they count toward the rotation, so the first record that carries the file
// past the size rotates it.
TEST(FileLogger, RotationCountsWhatAReopenedFileHolds) {
  signal(SIGXFSZ, SIG_IGN);
  TempDir dir;
  ZRA_LoggerFile_Sink sink(nullptr, 4096);
  sink.setLoggerPath(dir.path());
  ZRA_LogItem kilobyte(ZRA_Logger::LL_INFO);
  kilobyte << std::string(1000, 'k');
  for (int i = 0; i < 3; ++i) sink.write(kilobyte);
  struct stat st;
  ASSERT_EQ(stat(sink.filePath(0).c_str(), &st), 0);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = static_cast<rlim_t>(st.st_size) + 100;
  {
    // The size limit holds for the file that captures the console's FATAL
    // line too: a fresh one is far below it.
    zra_test::FdCapture console(STDOUT_FILENO);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    sink.write(kilobyte);
    setrlimit(RLIMIT_FSIZE, &old);
    ZRA_Logger::drain();
    ASSERT_NE(console.text().find("Failed to write to file [" + sink.filePath(0) + "] , error File too large"),
              std::string::npos)
        << console.text();
  }
  ASSERT_FALSE(zra_test::pathExists(sink.filePath(1)));

  ZRA_LogItem next(ZRA_Logger::LL_INFO);
  next << "next " << std::string(1000, 'n');
  sink.write(next);
  EXPECT_NE(zra_test::readFile(sink.filePath(1)).find("]: next "), std::string::npos) << "no rotation";
  EXPECT_FALSE(zra_test::pathExists(sink.filePath(0)));
}

// With no folder named, records wait for the deadline set when the JVM became
// ready; a process that exits before it writes them into the fallback file.
TEST(Logger, ExitWritesWhatWaitsForAFolderIntoTheFallbackFile) {
  TempDir dir;
  const std::string folder = dir.path() + "/fallback";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("ZRA_LOG_FILE_PATH");
    mkdir(folder.c_str(), 0700);
    fileSink().setFallbackFolder(folder);
    for (int i = 0; i < 20; ++i) ZRA_LOG_INFO("waits " << i);
    ZRA_Logger::startFileLogBy(std::chrono::minutes(1));
    std::exit(0);
  }
  int status = -1;
  bool exited = zra_test::exitsInTime(child, status);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto names = zra_test::listDir(folder);
  ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
  auto written = zra_test::lines(zra_test::readFile(folder + "/" + names[0]));
  ASSERT_EQ(written.size(), 20u);
  EXPECT_NE(written.back().find("] waits 19"), std::string::npos);
}
