/*
 * Checks ZRA_PropsObserver, which loads the native-agent-props section of a properties file in a
 * given folder, writing an all-commented template when the file is missing, and answers typed
 * lookups, falling back to the caller's default whenever a key is absent or its value is rejected.
 * open loads the file once, notifies every subscribed refreshable and starts a watcher thread that
 * reloads on inotify events and logs what it does. The tests make file changes and then wait for
 * log lines or refresh counts. Because a load is refused within the wall-clock second of the
 * previous one, nextSecond runs before each change that must reload.
 */
#include "ZRA_PropsObserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ace/OS_NS_sys_time.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>

#include "TaskTestUtil.h"
#include "ZRA_Utils.h"

using namespace std::chrono;
using zra::utils::Constants;
using zra_test::TempDir;
using zra_test::writeFile;

namespace {

// This string is both the file's name and its section header, as TEMPLATE and the hand-written
// files show.
const char FILE_NAME[] = "native-agent-props";

// An observer of its own per test (the process-wide one is never destroyed);
// the destructor joins its watcher.
class Observer : public ZRA_PropsObserver {
 public:
  ~Observer() override { close(); }  // before the watcher could see a half-destroyed object
  using ZRA_PropsObserver::m_last_load_time;
  using ZRA_PropsObserver::m_lifeId;
};

// Counts refresh calls. When given an observer, it also reads telemetry.bulk_size from inside
// refresh, so the test can see which values are visible at notification time.
class Counter : public ZRA_Refreshable {
 public:
  explicit Counter(const Observer* observer = nullptr) : m_observer(observer) {}
  bool refresh() override {
    // Looking values up from refresh must not deadlock.
    if (m_observer != nullptr) m_observer->valueof("telemetry.bulk_size", m_seen, 0U);
    ++calls;
    return true;
  }
  // The counter is atomic because the watcher thread increments it while the test thread polls it.
  std::atomic<int> calls{0};
  const Observer* m_observer;
  unsigned int m_seen = 0;
};

// Waits until the wall clock is in another second than `second`, so that a
// load is not refused as a second one within the same second.
void nextSecond(unsigned long second) {
  // The wait compares whole gettimeofday seconds with the last load's second and gives up after 3
  // s. A timeout is not reported here; the caller's later checks catch it.
  zra_test::waitFor([second] { return static_cast<unsigned long>(ACE_OS::gettimeofday().sec()) != second; },
                    seconds(3));
}

// This is the exact text that open writes for a missing file. Every key is commented out with '#',
// so none of them is defined after loading it.
const char TEMPLATE[] =
    "[native-agent-props]\n"
    "#persist.telemetry=false\n"
    "#sanity.outgoing=false\n"
    "#heap.generate.histogram=false\n"
    "#heap.report.every.sec=1\n"
    "#heap.sample.every.kb=100\n"
    "#slow.telemetry.sampling.interval.ms=2000\n"
    "#telemetry.bulk_size=100\n"
    "#slow.telemetry.bulk_size=100\n"
    "#stack.sampling.interval.ms=50\n"
    "#telemetry.sampling.interval.ms=50\n"
    "#bucket.size.ms=50\n"
    "#thread.enable.agct.api=true\n"
    "#thread.in.io.state.events.threashold=50\n"
    "#thread.in.io.state.latency.threashold=2000\n"
    "#thread.in.io.state.bytes.threashold=1000\n";

}  // namespace

TEST(PropsObserver, WithoutOpenEveryLookupGivesTheDefault) {
  ZRA_PropsObserver* observer = ZRA_PropsObserver::instance();
  EXPECT_EQ(observer, ZRA_PropsObserver::instance());
  unsigned int count = 1;
  milliseconds period(1);
  seconds cycle(1);
  std::string textValue;
  // Each output variable starts at a value other than its default, so the checks below prove that
  // valueof wrote the default while returning false.
  EXPECT_FALSE(observer->valueof("telemetry.bulk_size", count, 100U));
  EXPECT_FALSE(observer->valueof("bucket.size.ms", period, milliseconds(50)));
  EXPECT_FALSE(observer->valueof("asp.collection.cycle.duration.sec", cycle, seconds(60)));
  EXPECT_FALSE(observer->valueof("persist.telemetry", textValue, "false"));
  EXPECT_EQ(count, 100U);
  EXPECT_EQ(period, milliseconds(50));
  EXPECT_EQ(cycle, seconds(60));
  EXPECT_EQ(textValue, "false");
  EXPECT_EQ(observer->getLiveId(), 0);
  // close on an observer that was never opened still returns SUCCESS.
  EXPECT_EQ(observer->close(), Constants::SUCCESS) << "nothing to close";
}

TEST(PropsObserver, MissingFileGetsTheTemplateWhichDefinesNothing) {
  zra_test::LogDir log;
  TempDir dir;
  Observer observer;
  ASSERT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::SUCCESS);
  EXPECT_EQ(zra_test::readFile(dir.path() + "/" + FILE_NAME), TEMPLATE);
  // The live id is 1 after the first load: 0 is reported only while nothing has been loaded.
  EXPECT_EQ(observer.getLiveId(), 1);
  unsigned int bulk = 0;
  milliseconds bucket(0);
  EXPECT_FALSE(observer.valueof("telemetry.bulk_size", bulk, 100U));
  EXPECT_FALSE(observer.valueof("bucket.size.ms", bucket, milliseconds(50)));
  EXPECT_EQ(bulk, 100U);
  EXPECT_EQ(bucket, milliseconds(50));
  // waitFor polls the log file until the text appears.
  log.waitFor("New Configuration loaded");
  // A second open on an observer that already holds a loaded configuration is refused with ERROR.
  EXPECT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::ERROR) << "already loaded";
}

TEST(PropsObserver, ExistingFileIsKeptAndTypedLookupsConvert) {
  zra_test::LogDir log;
  TempDir dir;
  writeFile(dir.path() + "/" + FILE_NAME,
            "[native-agent-props]\n"
            "telemetry.bulk_size=250\n"
            "slow.telemetry.bulk_size=0\n"
            "heap.sample.every.kb=-5\n"
            "bucket.size.ms=abc\n"
            "telemetry.sampling.interval.ms=0\n"
            "slow.telemetry.sampling.interval.ms=-20\n"
            "stack.sampling.interval.ms=75\n"
            "asp.collection.cycle.duration.sec=30\n"
            "persist.telemetry=true\n"
            "[other]\n"
            "heap.report.every.sec=7\n");
  Observer observer;
  ASSERT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::SUCCESS);

  struct UnsignedCase {
    const char* key;
    bool found;
    unsigned int value;
  } unsignedCases[] = {
      {"telemetry.bulk_size", true, 250},
      {"slow.telemetry.bulk_size", true, 0},  // a count, not a divisor
      {"heap.sample.every.kb", false, 77},    // negative: never wrapped
      {"heap.report.every.sec", false, 77},   // only in another section
      {"thread.in.io.state.events.threashold", false, 77},
  };
  for (auto& c : unsignedCases) {
    // Starting at 1 makes a missing write visible: every case expects either the parsed value or
    // the default 77.
    unsigned int value = 1;
    EXPECT_EQ(observer.valueof(c.key, value, 77U), c.found) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }

  struct PeriodCase {
    const char* key;
    bool found;
    milliseconds value;
  } periodCases[] = {
      {"stack.sampling.interval.ms", true, milliseconds(75)},
      {"bucket.size.ms", false, milliseconds(50)},                       // not a number
      {"telemetry.sampling.interval.ms", false, milliseconds(50)},       // zero would divide
      {"slow.telemetry.sampling.interval.ms", false, milliseconds(50)},  // negative
  };
  // Period lookups reject non-numeric, zero and negative values; each rejected lookup returns
  // false and leaves the default in the output.
  for (auto& c : periodCases) {
    milliseconds value(1);
    EXPECT_EQ(observer.valueof(c.key, value, milliseconds(50)), c.found) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }

  seconds cycle(0);
  EXPECT_TRUE(observer.valueof("asp.collection.cycle.duration.sec", cycle, seconds(60)));
  EXPECT_EQ(cycle, seconds(30));
  std::string textValue;
  EXPECT_TRUE(observer.valueof("persist.telemetry", textValue, "false"));
  EXPECT_EQ(textValue, "true");

  // The slow.telemetry key is the last rejected lookup made above, so once its line appears all
  // four rejections are in the log. Keys that are only absent log no bad-casting line.
  std::string content = log.waitFor(" Bad casting for parameter : slow.telemetry.sampling.interval.ms");
  for (const char* key : {"heap.sample.every.kb", "bucket.size.ms", "telemetry.sampling.interval.ms",
                          "slow.telemetry.sampling.interval.ms"}) {
    EXPECT_NE(content.find(std::string("]  Bad casting for parameter : ") + key), std::string::npos) << key;
  }
  EXPECT_EQ(content.find("Bad casting for parameter : heap.report.every.sec"), std::string::npos);
  EXPECT_EQ(content.find("Bad casting for parameter : thread.in.io"), std::string::npos);
  // The written file had no '#', so finding none afterwards shows that open does not replace an
  // existing file with the template.
  EXPECT_EQ(zra_test::readFile(dir.path() + "/" + FILE_NAME).find("#"), std::string::npos) << "not rewritten";
}

TEST(PropsObserver, SaveReloadsTellsSubscribersAndLogs) {
  zra_test::LogDir log;
  TempDir dir;
  std::string path = dir.path() + "/" + FILE_NAME;
  Observer observer;
  // counter reads through the observer inside refresh; gone carries no observer.
  auto counter = std::make_shared<Counter>(&observer);
  auto gone = std::make_shared<Counter>();
  observer.subscribe(counter);
  observer.subscribe(counter);  // once only
  // gone's only outside owner is released before open. The loads below must still notify counter
  // and succeed.
  observer.subscribe(gone);
  gone.reset();

  ASSERT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::SUCCESS);
  // One call, not two: the duplicate subscribe did not add a second entry.
  EXPECT_EQ(counter->calls, 1);
  // Changes are seen only after the watcher's loop has started, so the write waits for that log
  // line.
  log.waitFor("Started reactor run event loop");
  nextSecond(observer.m_last_load_time.value());

  std::string edited = TEMPLATE;
  // The 24 characters replaced are exactly "#telemetry.bulk_size=100". The key becomes defined
  // with 250.
  edited.replace(edited.find("#telemetry.bulk_size=100"), 24, "telemetry.bulk_size=250");
  writeFile(path, edited);
  ASSERT_TRUE(zra_test::waitFor([&] { return counter->calls == 2; }));
  // m_seen was read inside refresh, which shows that subscribers are notified after the new values
  // are in place.
  EXPECT_EQ(counter->m_seen, 250U) << "refresh sees the new values";
  unsigned int bulk = 0;
  EXPECT_TRUE(observer.valueof("telemetry.bulk_size", bulk, 100U));
  EXPECT_EQ(bulk, 250U);
  EXPECT_EQ(observer.getLiveId(), 2);

  // The reload log names the new fd and the event's mask. The last "New Configuration loaded" must
  // be followed by the version-2 title, whose format the dump test pins down, and by the key from
  // the table.
  std::string content = log.waitFor("Configuration file reload new fd ");
  size_t loaded = content.rfind("New Configuration loaded\n");
  ASSERT_NE(loaded, std::string::npos) << content;
  EXPECT_NE(content.find("Version 2-", loaded), std::string::npos) << content;
  EXPECT_NE(content.find("event->mask 8"), std::string::npos) << content;  // IN_CLOSE_WRITE
  EXPECT_NE(content.find("telemetry.bulk_size"), std::string::npos) << content;
}

TEST(PropsObserver, AtMostOneLoadPerWallClockSecond) {
  TempDir dir;
  Observer observer;
  ASSERT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::SUCCESS);
  for (int attempt = 0; attempt < 3; ++attempt) {
    nextSecond(observer.m_last_load_time.value());
    // Calling load_configuration directly bypasses the watcher. If the second ticks over between
    // the wait and this call, the attempt is retried.
    if (observer.load_configuration() != Constants::SUCCESS) continue;  // raced a second change
    ACE_UINT16 version = observer.getLiveId();
    // The same-second refusal can only be checked when the second has not changed since the load;
    // otherwise the loop tries again, up to three attempts.
    if (static_cast<unsigned long>(ACE_OS::gettimeofday().sec()) != observer.m_last_load_time.value()) continue;
    EXPECT_EQ(observer.load_configuration(), Constants::ERROR);
    EXPECT_EQ(observer.getLiveId(), version);
    return;
  }
  FAIL() << "no two loads within one second";
}

TEST(PropsObserver, RenameOverTheFileIsWatchedAgain) {
  zra_test::LogDir log;
  TempDir dir;
  std::string path = dir.path() + "/" + FILE_NAME;
  Observer observer;
  auto counter = std::make_shared<Counter>();
  observer.subscribe(counter);
  ASSERT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::SUCCESS);
  log.waitFor("Started reactor run event loop");

  // A rename swaps in a new file under the same name. The second value, 400, is seen only if the
  // watcher re-watches the name after the first replacement.
  for (unsigned int value : {300U, 400U}) {
    int calls = counter->calls;
    nextSecond(observer.m_last_load_time.value());
    writeFile(path + ".new", "[native-agent-props]\ntelemetry.bulk_size=" + std::to_string(value) + "\n");
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    ASSERT_TRUE(zra_test::waitFor([&] { return counter->calls > calls; })) << value;
    unsigned int bulk = 0;
    EXPECT_TRUE(observer.valueof("telemetry.bulk_size", bulk, 100U));
    EXPECT_EQ(bulk, value);
  }
}

namespace {

// A watcher's line for an event that made it watch the file's name again
// (IN_DELETE_SELF, IN_MOVE_SELF or IN_IGNORED); it is written once the new
// watch is in place.
bool replacementEventLogged(const std::string& content) {
  // In inotify, mask 1024 is IN_DELETE_SELF, 2048 is IN_MOVE_SELF and 32768 is IN_IGNORED.
  static const std::regex line("Configuration file reload new fd [0-9]+ event->mask (1024|2048|32768)\n");
  return std::regex_search(content, line);
}

std::string waitForReplacementEvent(const zra_test::LogDir& log) {
  std::string content;
  zra_test::waitFor(
      [&] {
        // The current log file is re-read on every poll for up to 30 s. On timeout the last
        // content read is returned, and the caller's assert reports it.
        content = zra_test::readFile(zra_test::currentLogFile(log.path()));
        return replacementEventLogged(content);
      },
      seconds(30));
  return content;
}

// Holds the watcher thread inside its first refresh, so that the next
// changes reach it together in one read.
class Holding : public ZRA_Refreshable {
 public:
  bool refresh() override {
    // The first call comes from open's own load, so the second is the watcher's first refresh.
    // pass holds that thread until the test opens the gate.
    if (++calls == 2) gate.pass();
    return true;
  }
  std::atomic<int> calls{0};
  zra_test::Gate gate;
};

}  // namespace

TEST(PropsObserver, EveryEventOfAReadIsExamined) {
  zra_test::LogDir log;
  TempDir dir;
  std::string path = dir.path() + "/" + FILE_NAME;
  Observer observer;
  auto holding = std::make_shared<Holding>();
  observer.subscribe(holding);
  ASSERT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::SUCCESS);
  // The watcher thread adds its watch after open returned.
  log.waitFor("Started reactor run event loop");
  nextSecond(observer.m_last_load_time.value());

  writeFile(path, "[native-agent-props]\ntelemetry.bulk_size=1\n");
  // Once the watcher is held, the next save, write and rename queue up as events that it reads
  // together after the gate opens.
  ASSERT_TRUE(holding->gate.waitHeld(seconds(30)));
  // A save and then a replacement: one read sees IN_CLOSE_WRITE first.
  writeFile(path, "[native-agent-props]\ntelemetry.bulk_size=2\n");
  writeFile(path + ".new", "[native-agent-props]\ntelemetry.bulk_size=3\n");
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  holding->gate.open();

  // Only a watch on the new file sees this save: the watcher logs the
  // replacement's event once it watches the new file.
  std::string content = waitForReplacementEvent(log);
  ASSERT_TRUE(replacementEventLogged(content)) << content;
  // Another second must pass before the save of the new file can load; the refresh count then
  // shows that the new file's events reach the watcher.
  nextSecond(observer.m_last_load_time.value());
  int calls = holding->calls;
  writeFile(path, "[native-agent-props]\ntelemetry.bulk_size=4\n");
  ASSERT_TRUE(zra_test::waitFor([&] { return holding->calls > calls; }, seconds(30)));
  unsigned int bulk = 0;
  EXPECT_TRUE(observer.valueof("telemetry.bulk_size", bulk, 100U));
  EXPECT_EQ(bulk, 4U);
}

TEST(PropsObserver, DeletedFileStopsTheWatchAndKeepsTheValues) {
  zra_test::LogDir log;
  TempDir dir;
  std::string path = dir.path() + "/" + FILE_NAME;
  writeFile(path, "[native-agent-props]\ntelemetry.bulk_size=250\n");
  Observer observer;
  auto counter = std::make_shared<Counter>();
  observer.subscribe(counter);
  ASSERT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::SUCCESS);
  log.waitFor("Started reactor run event loop");

  // Removing the file makes re-adding the watch fail with ENOENT, which ends the watcher's loop.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  // The line that ends the watching comes last: the reason was logged before it.
  std::string content = log.waitFor("Failed to initilialize inotify_add_watch\n", seconds(30));
  EXPECT_NE(content.find("Failed to initilialize inotify_add_watch No such file or directory"), std::string::npos)
      << content;

  nextSecond(observer.m_last_load_time.value());
  writeFile(path, "[native-agent-props]\ntelemetry.bulk_size=999\n");
  // The test sleeps a fixed 300 ms because there is no event to wait for; a stopped watcher should
  // produce no refresh.
  std::this_thread::sleep_for(milliseconds(300));
  // The single call is open's load; the recreated file's write did not trigger a reload.
  EXPECT_EQ(counter->calls, 1) << "change events have stopped";
  unsigned int bulk = 0;
  EXPECT_TRUE(observer.valueof("telemetry.bulk_size", bulk, 100U));
  // After the deletion, lookups still answer from the last loaded values.
  EXPECT_EQ(bulk, 250U);
}

TEST(PropsObserver, UnwritableFolderLeavesTheObserverEmpty) {
  zra_test::LogDir log;
  TempDir dir;
  // A regular file passed as the folder stops the template from being written and makes the watch
  // fail with ENOTDIR.
  std::string blocker = dir.path() + "/plain-file";
  writeFile(blocker, "x");
  Observer observer;
  // open still returns SUCCESS because the watcher thread started, even though nothing was loaded.
  EXPECT_EQ(observer.open(blocker.c_str(), FILE_NAME), Constants::SUCCESS) << "the watcher started";
  std::string content = log.waitFor("Failed to initilialize inotify_add_watch\n");
  EXPECT_NE(content.find("Failed to open a properties file [native-agent-props] , check folder [" + blocker +
                         "] for permitions"),
            std::string::npos)
      << content;
  // The log text runs straight into the file's path without a separator, so the expected string
  // does the same.
  EXPECT_NE(content.find("Failed to load new configuration , skip load_configuration" + blocker + "/" + FILE_NAME),
            std::string::npos)
      << content;
  EXPECT_NE(content.find("Failed to initilialize inotify_add_watch Not a directory"), std::string::npos) << content;
  // With no load, the live id stays 0 and lookups fall back to defaults.
  EXPECT_EQ(observer.getLiveId(), 0);
  unsigned int bulk = 0;
  EXPECT_FALSE(observer.valueof("telemetry.bulk_size", bulk, 100U));
  EXPECT_EQ(bulk, 100U);
}

TEST(PropsObserver, CloseEndsTheWatcher) {
  zra_test::LogDir log;
  TempDir dir;
  Observer observer;
  auto counter = std::make_shared<Counter>();
  observer.subscribe(counter);
  ASSERT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::SUCCESS);
  log.waitFor("Started reactor run event loop");
  // close joins the watcher: the thread count is 0 as soon as it returns.
  EXPECT_EQ(observer.close(), Constants::SUCCESS);
  EXPECT_EQ(observer.thr_count(), 0U);
  log.waitFor("End reactor event loop");

  nextSecond(observer.m_last_load_time.value());
  writeFile(dir.path() + "/" + FILE_NAME, "[native-agent-props]\ntelemetry.bulk_size=5\n");
  std::this_thread::sleep_for(milliseconds(300));
  // Only open's load refreshed the counter; the write after close had no watcher to see it.
  EXPECT_EQ(counter->calls, 1);
  EXPECT_EQ(observer.getLiveId(), 1) << "the loaded values stay readable";
}

TEST(PropsObserver, CloseWhileTheWatcherStarts) {
  // Twenty rounds of open followed at once by close try to hit the moment when the watcher thread
  // is still starting. mustReturnWithin fails the test if close blocks for more than 10 s.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    Observer observer;
    ASSERT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::SUCCESS);
    zra_test::mustReturnWithin(seconds(10), "close", [&] { EXPECT_EQ(observer.close(), Constants::SUCCESS); });
    EXPECT_EQ(observer.thr_count(), 0U);
  }
}

TEST(PropsObserver, VersionCounterSkipsNeverLoadedWhenItWraps) {
  TempDir dir;
  writeFile(dir.path() + "/" + FILE_NAME, "[native-agent-props]\ntelemetry.bulk_size=250\n");
  Observer observer;
  ASSERT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::SUCCESS);
  // 65535 is the largest ACE_UINT16. The last load time is reset so the same-second rule does not
  // refuse the next load.
  observer.m_lifeId = 65535;
  observer.m_last_load_time = 0UL;
  ASSERT_EQ(observer.load_configuration(), Constants::SUCCESS);
  // The counter wraps from 65535 to 1, skipping 0, which stands for never loaded.
  EXPECT_EQ(observer.getLiveId(), 1);
  unsigned int bulk = 0;
  EXPECT_TRUE(observer.valueof("telemetry.bulk_size", bulk, 100U));
  EXPECT_EQ(bulk, 250U);
  EXPECT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::ERROR);
}

TEST(PropsObserver, DumpPrintsTheSectionAsATable) {
  TempDir dir;
  writeFile(dir.path() + "/" + FILE_NAME, "[native-agent-props]\nbucket.size.ms=40\n");
  Observer observer;
  ASSERT_EQ(observer.open(dir.path().c_str(), FILE_NAME), Constants::SUCCESS);
  std::string table = observer.dump();
  // The title is "Version", the live id, a dash and the wall-clock second of the last load.
  std::string title = "Version 1-" + std::to_string(observer.m_last_load_time.value());
  EXPECT_EQ(table.front(), '\n');
  EXPECT_NE(table.find(title + "\n"), std::string::npos) << table;
  std::vector<std::string> lines = zra_test::lines(table);
  // Seven lines for a one-key section: a blank line, the title, then three rules framing the
  // header and the single row.
  ASSERT_EQ(lines.size(), 7U) << table;  // blank, title, rule, header, rule, row, rule
  EXPECT_NE(lines[3].find("id"), std::string::npos);
  EXPECT_NE(lines[3].find("name"), std::string::npos);
  EXPECT_NE(lines[3].find("value"), std::string::npos);
  EXPECT_EQ(lines[5], "|  0 | bucket.size.ms | 40    |") << table;
}
