// The async-profiler adapter without a JVM: the command line it builds for
// the modes, the interval texts and the JVM version, the session ids it lets
// into a file name, the file prefix with its private dumps folder and the
// cycle length.
#include "ZRA_ASPAgent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "TestUtil.h"
#include "ZRA_APMBridge.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_PropsObserver.h"

using std::chrono::milliseconds;
using std::chrono::seconds;
using zra_test::TempDir;
// Every adapter below is built with three null arguments, so no JVM or async-profiler is involved
// and only the command text, the interval checks and the file prefix are exercised.
typedef ZRA_ASPAgent::ZRA_ASP_Adapter Adapter;

namespace {

// Every command the adapter stores begins with this fixed prefix, so each case's expected text is
// only the suffix that its modes, intervals and JVM version add.
const std::string BASE = "start,jfr=7,jstackdepth=100,threads=true,safemode=0x40";

// Each profiling mode becomes one bit at its mode index, and the cases OR these bits into the mask
// that is passed to ZRA_ProfilingModes.
enum : ACE_UINT64 {
  LAT = 1 << ZRA_ProfilingModes::LATENCY,
  CPU = 1 << ZRA_ProfilingModes::CPU,
  MEM = 1 << ZRA_ProfilingModes::MEMORY,
  TEL = 1 << ZRA_ProfilingModes::TELEMETRY,
  API = 1 << ZRA_ProfilingModes::API,
  EXC = 1 << ZRA_ProfilingModes::EXCEPTIONS,
  IO = 1 << ZRA_ProfilingModes::IO,
  LIVE = 1 << ZRA_ProfilingModes::LIVEOBJECT,
};

// The JVM version lives in process-wide globals that command building reads, so each test sets it
// first and does not depend on what an earlier test left there.
void setJvm(ACE_INT32 version, ACE_INT32 update) {
  ZRA_AgentGlobal::VMGlobals.jvm_version = version;
  ZRA_AgentGlobal::VMGlobals.jvm_updateVersion = update;
}

// Logs to a fresh folder; log() waits for everything logged before it.
class LogFolder {
 public:
  // The environment variable must point at the temporary folder before setLogPath runs, so that
  // the lines logged during the test land in a file that log() can read.
  LogFolder() {
    setenv("ZRA_LOG_FILE_PATH", m_dir.path().c_str(), 1);
    ZRA_Logger::setLogPath("x");
  }
  // Logs a marker and waits until the file holds it; the logger writes in order, so the returned
  // text contains every line logged before this call.
  std::string log() {
    ZRA_LOG_INFO("end of test");
    return zra_test::waitForLog(m_dir.path(), "] end of test");
  }

 private:
  TempDir m_dir;
};

// stat follows symbolic links, so a link that points to a folder also counts as a folder here.
bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One row of the command table: the mode bits, the JVM major and update version, the two interval
// texts (empty means the default), and the expected text after BASE.
struct CommandCase {
  const char* name;
  ACE_UINT64 modes;
  ACE_INT32 version;
  ACE_INT32 update;
  std::string timeIntvl;
  std::string dataIntvl;
  std::string expected;  // after BASE
};

// Makes gtest print only the case name when a case fails, instead of a byte dump of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class ASPCommandLine : public ::testing::TestWithParam<CommandCase> {};

}  // namespace

// cmdStartProfiling returns true here because a new adapter starts with an empty command, so any
// built command counts as a change.
TEST_P(ASPCommandLine, IsBuiltForTheModesAndTheJvm) {
  const CommandCase& c = GetParam();
  setJvm(c.version, c.update);
  Adapter adapter(nullptr, nullptr, nullptr);
  ASSERT_TRUE(adapter.cmdStartProfiling(ZRA_ProfilingModes(c.modes), c.timeIntvl, c.dataIntvl));
  EXPECT_EQ(adapter.command(), BASE + c.expected);
}

// Worked examples: CPU with an empty time interval gives interval=50ms, and LAT gives
// wall=50ms,filter=RANDOM; a data interval of 256 gives alloc=256k, and the default is 512k. live
// is kept only from JDK 11 on, and unknown version -1 drops it. cstack=dwarf is added on JDK 8 up
// to update 351 and is absent at 352.
INSTANTIATE_TEST_SUITE_P(
    Cases, ASPCommandLine,
    ::testing::Values(
        CommandCase{"CpuAndLatencyDefaults", CPU | LAT, 11, 0, "", "", ",event=cpu,interval=50ms,wall=50ms,filter=RANDOM"},
        CommandCase{"MemoryAndLiveOnJdk17", MEM | LIVE, 17, 0, "", "256", ",alloc=256k,live"},
        CommandCase{"LiveAloneOnJdk8u292", LIVE, 8, 292, "", "", ",cstack=dwarf"},
        CommandCase{"LiveAloneOnJdk9", LIVE, 9, 0, "", "", ""},
        CommandCase{"LiveAloneOnJdk11", LIVE, 11, 0, "", "", ",alloc=512k,live"},
        CommandCase{"LiveOnUnknownJvm", LIVE, -1, 0, "", "", ""},
        CommandCase{"TelemetryOnlyJdk11", TEL, 11, 0, "", "", ""},
        CommandCase{"Jdk8u351HasDwarf", TEL, 8, 351, "", "", ",cstack=dwarf"},
        CommandCase{"Jdk8u352HasNoDwarf", TEL, 8, 352, "", "", ""},
        CommandCase{"Jdk11u400HasNoDwarf", TEL, 11, 400, "", "", ""},
        CommandCase{"OtherBitsAddNothing", TEL | API | EXC | IO, 17, 0, "", "", ""},
        CommandCase{"CpuWithTimeInterval", CPU, 17, 0, "20", "", ",event=cpu,interval=20ms"},
        CommandCase{"LatencyWithTimeInterval", LAT, 17, 0, "7", "", ",wall=7ms,filter=RANDOM"},
        CommandCase{"TimeIntervalEqualToIdleCycle", CPU, 17, 0, "5000", "", ",event=cpu,interval=5000ms"},
        CommandCase{"MemoryWithDataInterval", MEM, 8, 352, "", "1024", ",alloc=1024k"},
        CommandCase{"DataIntervalIgnoredWithoutMemory", CPU, 17, 0, "", "64", ",event=cpu,interval=50ms"},
        CommandCase{"MemoryAndLiveOnJdk8", MEM | LIVE, 8, 400, "", "", ",alloc=512k"},
        CommandCase{"EveryModeInBitOrder", LAT | CPU | MEM | TEL | API | EXC | IO | LIVE, 17, 0, "10", "64",
                    ",event=cpu,interval=10ms,alloc=64k,wall=10ms,filter=RANDOM,live"},
        CommandCase{"EveryModeOnJdk8u100", LAT | CPU | MEM | LIVE, 8, 100, "", "",
                    ",cstack=dwarf,event=cpu,interval=50ms,alloc=512k,wall=50ms,filter=RANDOM"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

namespace {

// A pair of interval texts in which at least one is malformed; the other is either empty or valid.
struct BadIntervalCase {
  const char* name;
  std::string timeIntvl;
  std::string dataIntvl;
};

void PrintTo(const BadIntervalCase& c, std::ostream* os) { *os << c.name; }

class ASPBadInterval : public ::testing::TestWithParam<BadIntervalCase> {};

}  // namespace

// Interval texts go into the command as they are: only whole positive
// decimal numbers pass, the time interval no longer than the cycle.
TEST_P(ASPBadInterval, IsRefusedAndKeepsTheStoredCommand) {
  const BadIntervalCase& c = GetParam();
  setJvm(17, 0);
  Adapter adapter(nullptr, nullptr, nullptr);
  // A valid command is stored first, so the test can show that a refused call leaves it untouched.
  ASSERT_TRUE(adapter.cmdStartProfiling(ZRA_ProfilingModes(CPU), "", ""));
  std::string stored = adapter.command();
  EXPECT_FALSE(adapter.cmdStartProfiling(ZRA_ProfilingModes(CPU | MEM | LAT), c.timeIntvl, c.dataIntvl));
  EXPECT_EQ(adapter.command(), stored);
}

// The embedded-NUL strings are built with explicit lengths (14 and 4), so the text after the NUL
// is part of the value; a check on c_str() alone would see only "5" or "64". TimeAboveIdleCycle
// uses 6000 because a new adapter's cycle is 5000 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, ASPBadInterval,
    ::testing::Values(BadIntervalCase{"TimeLetters", "abc", ""}, BadIntervalCase{"TimeWithUnit", "5s", ""},
                      BadIntervalCase{"TimeAboveIdleCycle", "6000", ""},
                      BadIntervalCase{"TimeFraction", "10.5", ""}, BadIntervalCase{"TimeExponent", "1e3", ""},
                      BadIntervalCase{"TimeHex", "0x10", ""}, BadIntervalCase{"TimeNegative", "-5", ""},
                      BadIntervalCase{"TimePlusSign", "+5", ""}, BadIntervalCase{"TimeLeadingBlank", " 5", ""},
                      BadIntervalCase{"TimeZero", "0", ""}, BadIntervalCase{"TimeInfinite", "inf", ""},
                      BadIntervalCase{"TimeNan", "nan", ""},
                      BadIntervalCase{"TimeEmbeddedNul", std::string("5\0,file=/etc/x", 14), ""},
                      BadIntervalCase{"TimeCommaOption", "5,file=/etc/x", ""},
                      BadIntervalCase{"DataWithUnit", "", "1k"}, BadIntervalCase{"DataFraction", "", "2.5"},
                      BadIntervalCase{"DataNegative", "", "-1"}, BadIntervalCase{"DataZero", "", "0"},
                      BadIntervalCase{"DataEmbeddedNul", "", std::string("64\0k", 4)},
                      BadIntervalCase{"GoodTimeBadData", "20", "x"}, BadIntervalCase{"BadTimeGoodData", "x", "20"}),
    [](const ::testing::TestParamInfo<BadIntervalCase>& info) { return std::string(info.param.name); });

// storeCommand reports one of three outcomes. An empty mode set and a non-numeric interval are
// each refused with exactly one error line, and neither refusal logs a command line.
TEST(ASPAdapter, RefusalsLogTheirErrorLines) {
  LogFolder logs;
  setJvm(17, 0);
  Adapter adapter(nullptr, nullptr, nullptr);
  EXPECT_EQ(adapter.storeCommand(ZRA_ProfilingModes(), "", ""), Adapter::Command::Refused);
  EXPECT_EQ(adapter.storeCommand(ZRA_ProfilingModes(CPU), "abc", ""), Adapter::Command::Refused);
  EXPECT_EQ(adapter.command(), "");
  std::string log = logs.log();
  EXPECT_EQ(zra_test::occurrences(log, "] failed to start profiling. The collection item must not be empty\n"), 1U)
      << log;
  EXPECT_EQ(zra_test::occurrences(log, "] failed to start profiling. Invalid interval\n"), 1U) << log;
  EXPECT_EQ(zra_test::occurrences(log, "Async-Profiler command line"), 0U) << log;
}

// cmdStartProfiling is true only when the stored command changes, so repeating the same CPU start
// returns false.
TEST(ASPAdapter, StoresAChangedCommandOnlyAndLogsIt) {
  LogFolder logs;
  setJvm(11, 0);
  Adapter adapter(nullptr, nullptr, nullptr);
  EXPECT_TRUE(adapter.cmdStartProfiling(ZRA_ProfilingModes(CPU), "", ""));
  EXPECT_FALSE(adapter.cmdStartProfiling(ZRA_ProfilingModes(CPU), "", ""));
  // The default written out is the same command: unchanged, not refused.
  EXPECT_EQ(adapter.storeCommand(ZRA_ProfilingModes(CPU), "50", ""), Adapter::Command::Unchanged);
  // A refusal keeps the stored command.
  EXPECT_EQ(adapter.storeCommand(ZRA_ProfilingModes(CPU), "10.5", ""), Adapter::Command::Refused);
  EXPECT_EQ(adapter.command(), BASE + ",event=cpu,interval=50ms");
  // Adding LAT changes the command, so the call reports a change.
  EXPECT_TRUE(adapter.cmdStartProfiling(ZRA_ProfilingModes(CPU | LAT), "", ""));
  // A stop empties the command, so the same start builds it again.
  adapter.clearFile();
  EXPECT_EQ(adapter.command(), "");
  EXPECT_TRUE(adapter.cmdStartProfiling(ZRA_ProfilingModes(CPU | LAT), "", ""));
  // The CPU command is logged once. The CPU|LAT command is logged twice, once before clearFile and
  // once after, because clearFile emptied the stored command.
  std::string log = logs.log();
  EXPECT_EQ(zra_test::occurrences(log, "] Async-Profiler command line: " + BASE + ",event=cpu,interval=50ms\n"), 1U)
      << log;
  EXPECT_EQ(zra_test::occurrences(
                log, "] Async-Profiler command line: " + BASE + ",event=cpu,interval=50ms,wall=50ms,filter=RANDOM\n"),
            2U)
      << log;
}

// A new adapter's cycle is 5000 ms, while DEFAULT_COLLECTION_INTERVAL is 60000 ms. So 5001 is
// refused, then 6000 passes once the cycle is raised, and 60001 is refused again.
TEST(ASPAdapter, TimeIntervalIsBoundedByTheCycleAtTheTimeOfTheCall) {
  setJvm(17, 0);
  Adapter adapter(nullptr, nullptr, nullptr);
  EXPECT_EQ(adapter.collectionInterval(), milliseconds(5000));
  EXPECT_FALSE(adapter.cmdStartProfiling(ZRA_ProfilingModes(CPU), "5001", ""));
  adapter.updateInterval(Adapter::DEFAULT_COLLECTION_INTERVAL());
  EXPECT_TRUE(adapter.cmdStartProfiling(ZRA_ProfilingModes(CPU), "6000", ""));
  EXPECT_EQ(adapter.command(), BASE + ",event=cpu,interval=6000ms");
  EXPECT_FALSE(adapter.cmdStartProfiling(ZRA_ProfilingModes(CPU), "60001", ""));
}

// Zero and negative lengths leave the cycle unchanged; positive lengths of any size are taken as
// given.
TEST(ASPAdapter, UpdateIntervalIgnoresLengthsThatAreNotPositive) {
  Adapter adapter(nullptr, nullptr, nullptr);
  adapter.updateInterval(milliseconds(0));
  EXPECT_EQ(adapter.collectionInterval(), milliseconds(5000));
  adapter.updateInterval(milliseconds(-1000));
  EXPECT_EQ(adapter.collectionInterval(), milliseconds(5000));
  adapter.updateInterval(seconds(60));
  EXPECT_EQ(adapter.collectionInterval(), milliseconds(60000));
  adapter.updateInterval(milliseconds(250));
  EXPECT_EQ(adapter.collectionInterval(), milliseconds(250));
}

TEST(ASPAdapter, RefreshTakesTheCycleFromTheProperties) {
  TempDir dir;
  {
    std::ofstream out(dir.path() + "/native-agent-props");
    // The property is given in seconds, so 7 here becomes a 7000 ms cycle.
    out << "[native-agent-props]\nasp.collection.cycle.duration.sec=7\n";
  }
  Adapter adapter(nullptr, nullptr, nullptr);
  // Before the properties file is opened the default holds.
  EXPECT_TRUE(adapter.refresh());
  // With no properties file open, refresh sets the 60000 ms default, not the 5000 ms value a new
  // adapter starts with.
  EXPECT_EQ(adapter.collectionInterval(), milliseconds(60000));
  ASSERT_EQ(ZRA_PropsObserver::instance()->open(dir.path().c_str(), "native-agent-props"),
            zra::utils::Constants::SUCCESS);
  EXPECT_TRUE(adapter.refresh());
  EXPECT_EQ(adapter.collectionInterval(), milliseconds(7000));
  // The observer is a process-wide singleton, so it is closed here to keep later tests from
  // reading these properties.
  ZRA_PropsObserver::instance()->close();
}

namespace {
// A candidate session id, and whether isSafeSessionId must accept it as part of a file name.
struct SessionIdCase {
  std::string id;
  bool safe;
};
}  // namespace

TEST(ASPAdapter, SessionIdsThatMayBecomeFileNames) {
  // The accepted ids use only ASCII letters, digits, '-', '_' and '.'. "." and ".." are refused
  // while "..." is accepted. Separators, ',', '=', blanks, control bytes, NUL, non-ASCII bytes and
  // backslashes are all refused.
  const SessionIdCase cases[] = {
      {"s1", true},
      {"abc-DEF_0.9", true},
      {"...", true},
      {".hidden", true},
      {"", true},  // records nothing
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"/abs", false},
      {"a,file=/etc/x", false},
      {"a b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a=b", false},
      {"caf\xc3\xa9", false},
      {"a\\b", false},
  };
  for (const SessionIdCase& c : cases) {
    EXPECT_EQ(Adapter::isSafeSessionId(c.id), c.safe) << "'" << c.id << "'";
  }
}

TEST(ASPAdapter, FilePrefixUsesTheWorkFolderOption) {
  TempDir work;
  ZRA_AgentGlobal::data()->m_argv_map["work_folder"] = work.path();
  // The host folder is set to a path that does not exist, so a prefix that used it would not
  // match, which shows the work_folder option wins.
  ZRA_APMBridge::workFolder = "/nonexistent-host-folder/";
  Adapter adapter(nullptr, nullptr, nullptr);
  EXPECT_TRUE(adapter.setFilePrefix("s1"));
  EXPECT_EQ(adapter.filePrefix(), work.path() + "/dumps/s1");
  EXPECT_TRUE(isFolder(work.path() + "/dumps"));
  // An empty id clears the prefix instead of refusing it.
  EXPECT_TRUE(adapter.setFilePrefix(""));
  EXPECT_EQ(adapter.filePrefix(), "");
}

TEST(ASPAdapter, FilePrefixFallsBackToTheHostAgentsWorkFolder) {
  TempDir work;
  ZRA_AgentGlobal::data()->m_argv_map.erase("work_folder");
  // The host folder is given without a trailing slash, and the prefix still gains a "/" before
  // "dumps".
  ZRA_APMBridge::workFolder = work.path() + "/host";
  Adapter adapter(nullptr, nullptr, nullptr);
  EXPECT_TRUE(adapter.setFilePrefix("s2"));
  EXPECT_EQ(adapter.filePrefix(), work.path() + "/host/dumps/s2");
  EXPECT_TRUE(isFolder(work.path() + "/host/dumps"));
}

namespace {

// Uses lstat so that a link reports its own mode. Keeps the permission, setuid and sticky bits,
// and returns 0 when the path is missing.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// Without a work folder the recordings go to a folder of this process in
// /tmp, never to /tmp itself.
TEST(ASPAdapter, FilePrefixFallsBackToAPrivateFolderInTmp) {
  ZRA_AgentGlobal::data()->m_argv_map.erase("work_folder");
  ZRA_APMBridge::workFolder.clear();
  bool sharedDumpsBefore = isFolder("/tmp/dumps");
  Adapter adapter(nullptr, nullptr, nullptr);
  ASSERT_TRUE(adapter.setFilePrefix("s3"));
  std::string prefix = adapter.filePrefix();
  ASSERT_EQ(prefix.rfind("/tmp/zra-", 0), 0U) << prefix;
  // The private folder is everything before the first '/' after index 5, which is past "/tmp/";
  // for example "/tmp/zra-N/dumps/s3" gives "/tmp/zra-N".
  std::string own = prefix.substr(0, prefix.find('/', 5));
  // Removes what the fallback made, whatever the checks below find.
  struct Remove {
    std::string path;
    // The destructor runs at scope exit even when an ASSERT below returns early, so the private
    // folder is removed in every outcome.
    ~Remove() { std::system(("rm -rf '" + path + "'").c_str()); }
  } remove{own};
  EXPECT_EQ(prefix, own + "/dumps/s3");
  EXPECT_EQ(modeOf(own), 0700U);
  EXPECT_EQ(modeOf(own + "/dumps"), 0700U);
  // The fallback must not create a shared /tmp/dumps, so whether it exists is compared with the
  // state before the test.
  EXPECT_EQ(isFolder("/tmp/dumps"), sharedDumpsBefore);
  // Made once per process.
  Adapter other(nullptr, nullptr, nullptr);
  // A second adapter gets the same private folder, so the folder is made once per process and not
  // once per adapter.
  ASSERT_TRUE(other.setFilePrefix("s4"));
  EXPECT_EQ(other.filePrefix(), own + "/dumps/s4");
}

namespace {

// The owner given to the folder in the OtherUsers case; chown to it needs root.
const uid_t OTHER_UID = 4321;

struct DumpsFolderCase {
  const char* name;
  // Makes "<work>/dumps" as the case needs it.
  void (*prepare)(const std::string& work);
  // A null reason means the folder is accepted; otherwise it is the text that must end the logged
  // error line.
  const char* why;  // the end of the ERROR line; null: accepted
  bool chownsToOther = false;  // makes another user's folder: root only
};

void PrintTo(const DumpsFolderCase& c, std::ostream* os) { *os << c.name; }

class ASPDumpsFolder : public ::testing::TestWithParam<DumpsFolderCase> {};

}  // namespace

TEST_P(ASPDumpsFolder, IsPrivateToThisUserOrRefused) {
  const DumpsFolderCase& c = GetParam();
  // Only the chown case needs root; every other case runs as any user.
  if (c.chownsToOther && ::geteuid() != 0) GTEST_SKIP() << "makes another user's folder with chown: needs root";
  LogFolder logs;
  TempDir work;
  ZRA_AgentGlobal::data()->m_argv_map["work_folder"] = work.path() + "/w";
  ASSERT_EQ(::mkdir((work.path() + "/w").c_str(), 0755), 0);
  c.prepare(work.path() + "/w");
  // A umask of 022 would still leave group and other bits on new folders, so a resulting mode of
  // 0700 comes from the adapter and not from the umask.
  mode_t umaskBefore = ::umask(022);
  Adapter adapter(nullptr, nullptr, nullptr);
  // A prefix is set first in another folder with the two-argument form, so a refusal can be shown
  // to keep it.
  adapter.setFilePrefix(work.path() + "/before/", "s0");
  bool accepted = adapter.setFilePrefix("s1");
  ::umask(umaskBefore);
  const std::string dumps = work.path() + "/w/dumps";
  std::string log = logs.log();
  if (c.why == nullptr) {
    EXPECT_TRUE(accepted);
    EXPECT_EQ(adapter.filePrefix(), dumps + "/s1");
    struct stat st;
    ASSERT_EQ(::lstat(dumps.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Folders that already existed at 0775 or 01777 must end up at exactly 0700, so the adapter
    // tightens an existing folder instead of only creating new ones.
    EXPECT_EQ(st.st_mode & 07777, 0700U);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(zra_test::errorLines(log).empty()) << log;
  } else {
    EXPECT_FALSE(accepted);
    // A refused folder leaves the earlier prefix in place and logs the reason together with the
    // full dumps path.
    EXPECT_EQ(adapter.filePrefix(), work.path() + "/before/s0");
    EXPECT_NE(log.find("] failed to start profiling. Dumps folder " + dumps + c.why + "\n"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ASPDumpsFolder,
    ::testing::Values(
        DumpsFolderCase{"Missing", [](const std::string&) {}, nullptr},
        // As earlier builds made it.
        DumpsFolderCase{"OwnOpenToTheGroup", [](const std::string& w) { ::mkdir((w + "/dumps").c_str(), 0775); },
                        nullptr},
        DumpsFolderCase{"OwnOpenToAll", [](const std::string& w) {
                          ::mkdir((w + "/dumps").c_str(), 0700);
                          ::chmod((w + "/dumps").c_str(), 01777);
                        }, nullptr},
        DumpsFolderCase{"OtherUsers",
                        [](const std::string& w) {
                          ::mkdir((w + "/dumps").c_str(), 0700);
                          // ASSERT works in this lambda because the lambda returns void.
                          ASSERT_EQ(::chown((w + "/dumps").c_str(), OTHER_UID, OTHER_UID), 0);
                        },
                        " is owned by another user", true},
        DumpsFolderCase{"LinkToOwnFolder",
                        [](const std::string& w) {
                          ::mkdir((w + "/elsewhere").c_str(), 0700);
                          // A link to a folder of this user is still refused, because the check
                          // looks at the link itself.
                          ASSERT_EQ(::symlink((w + "/elsewhere").c_str(), (w + "/dumps").c_str()), 0);
                        },
                        " is not a folder"},
        DumpsFolderCase{"RegularFile",
                        [](const std::string& w) { std::ofstream((w + "/dumps").c_str()) << "x"; },
                        " is not a folder"}),
    [](const ::testing::TestParamInfo<DumpsFolderCase>& info) { return std::string(info.param.name); });

TEST(ASPAdapter, ClearFileWithoutAJvmEmptiesTheSessionState) {
  TempDir work;
  ZRA_AgentGlobal::data()->m_argv_map["work_folder"] = work.path();
  setJvm(17, 0);
  Adapter adapter(nullptr, nullptr, nullptr);
  ASSERT_TRUE(adapter.cmdStartProfiling(ZRA_ProfilingModes(CPU), "", ""));
  adapter.setFilePrefix("s4");
  // The cycle is changed before clearFile, so the test can show that clearFile does not reset it.
  adapter.updateInterval(Adapter::DEFAULT_COLLECTION_INTERVAL());
  adapter.clearFile();
  EXPECT_EQ(adapter.command(), "");
  EXPECT_EQ(adapter.filePrefix(), "");
  EXPECT_EQ(adapter.lastFileName(), "");
  // The cycle length is the agent's to reset.
  EXPECT_EQ(adapter.collectionInterval(), milliseconds(60000));
}

// An agent whose async-profiler did not load cannot record: a start is
// refused, never taken as started.
TEST(ASPAgent, StartWithoutAsyncProfilerIsRefused) {
  LogFolder logs;
  ZRA_ASPAgent agent;
  ZRA_Agent::SessionParams params;
  params.sessionId = "s1";
  // A default-built agent has no async-profiler loaded, so the start returns false, is not treated
  // as started, and logs the reason.
  EXPECT_FALSE(agent.startProfiling(ZRA_ProfilingModes(CPU), nullptr, params));
  std::string log = logs.log();
  EXPECT_NE(log.find("] failed to start profiling. Async-Profiler is not loaded\n"), std::string::npos) << log;
}
