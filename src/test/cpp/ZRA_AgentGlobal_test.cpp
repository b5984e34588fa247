// Agent options, apm.config, the folders named after the application, the
// globals record and JVMTI error reporting, without a JVM.
#include "ZRA_AgentGlobal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ace/Guard_T.h>

#include <atomic>
#include <boost/optional/optional_io.hpp>
#include <thread>
#include <vector>
#include <fstream>
#include <map>
#include <sstream>

#include "AgentGlobalTestAccess.h"
#include "TestUtil.h"
#include "ZRA_Logger.h"
#include "ZRA_LoggerSink.h"
#include "ZRA_Utils.h"

using zra_test::TempDir;
using zra_test::writeFile;

namespace {

std::string fileLoggerPath() {
  return static_cast<ZRA_LoggerFile_Sink&>(*ZRA_Logger::instance(ZRA_Logger::LG_FILE)->sink()).loggerPath();
}

// Standard output, where the console logger writes, captured into a file
// until the object goes away.
class StdoutCapture {
 public:
  StdoutCapture() : m_file(m_dir.path() + "/stdout") {
    std::fflush(stdout);
    m_saved = dup(STDOUT_FILENO);
    int fd = open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
  }
  // Waits until the text was written; returns all that was.
  std::string waitFor(const std::string& text) {
    std::string content;
    zra_test::waitFor([&] {
      content = zra_test::readFile(m_file);
      return content.find(text) != std::string::npos;
    });
    return content;
  }

 private:
  TempDir m_dir;
  std::string m_file;
  int m_saved;
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

TEST(AgentOptions, OptionStrings) {
  typedef std::map<std::string, std::string> Map;
  struct Case {
    const char* options;
    Map expected;
  } cases[] = {
      {"appName=shop,instanceName=eu1", {{"appName", "shop"}, {"instanceName", "eu1"}}},
      {"ZRA", {}},
      {"ZRA=1", {{"ZRA", "1"}}},
      {"ZRA=", {{"ZRA", ""}}},
      {"a=1,a=2", {{"a", "2"}}},
      {"a=1=2", {}},
      {"k=a=b", {}},
      {",,", {}},
      {"", {}},
      {",a=1,", {{"a", "1"}}},
      {" appName=x", {{" appName", "x"}}},
      {"x = y ", {{"x ", " y "}}},
      {"=b", {{"", "b"}}},
      {"a=\"1,2\"", {{"a", "\"1"}}},  // no unquoting: the comma splits the value
      {"work_folder=/w,ZRA=on,other=1", {{"work_folder", "/w"}, {"ZRA", "on"}, {"other", "1"}}},
  };
  for (const Case& c : cases) {
    auto global = ZRA_AgentGlobalTestAccess::fresh();
    global->read_argv(c.options);
    EXPECT_EQ(global->m_argv_map, c.expected) << "[" << c.options << "]";
  }
  auto global = ZRA_AgentGlobalTestAccess::fresh();
  global->read_argv(nullptr);
  EXPECT_TRUE(global->m_argv_map.empty());
}

TEST(AgentOptions, GetConfParam) {
  auto global = ZRA_AgentGlobalTestAccess::fresh();
  global->read_argv("ZRA=,appName=shop");
  EXPECT_EQ(global->getConfParam("ZRA"), boost::optional<std::string>(""));
  EXPECT_EQ(global->getConfParam("appName"), boost::optional<std::string>("shop"));
  EXPECT_FALSE(global->getConfParam("instanceName"));
  EXPECT_FALSE(global->getConfParam(nullptr));
  // Later options add to the map and replace earlier values.
  global->read_argv("appName=other,x=1");
  EXPECT_EQ(global->getConfParam("appName"), boost::optional<std::string>("other"));
  EXPECT_EQ(global->getConfParam("ZRA"), boost::optional<std::string>(""));
}

TEST(AgentOptions, SingletonIsOneInstance) {
  ZRA_AgentGlobal* first = ZRA_AgentGlobal::data();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ZRA_AgentGlobal::data(), first);
}

TEST(ConfigFile, Texts) {
  typedef std::map<std::string, std::string> Map;
  struct Case {
    const char* name;
    std::string text;
    Map expected;
    std::vector<std::string> absent;
  } cases[] = {
      {"plain", "k=v\n", {{"k", "v"}}, {}},
      {"last line without newline", "a=1\nk=v", {{"a", "1"}, {"k", "v"}}, {}},
      {"comment after value", "log.path = /opt/apm # shared\n", {{"log.path", "/opt/apm"}}, {}},
      {"comment inside value", "k=v#c\n", {{"k", "v"}}, {}},
      {"comment-only line", "# note\nk=v\n", {{"k", "v"}}, {"# note"}},
      {"first = only", "k=a=b\n", {{"k", "a=b"}}, {}},
      {"blanks trimmed", " \tspaced key = spaced value \f\n", {{"spaced key", "spaced value"}}, {}},
      {"empty value", "k=\n", {{"k", ""}}, {}},
      {"empty key", "=v\n", {{"", "v"}}, {}},
      {"line without =", "novalue\nk=v\n", {{"k", "v"}}, {"novalue"}},
      {"later wins", "k=1\nk=2\n", {{"k", "2"}}, {}},
      {"continuation", "k=one\n  two\n", {{"k", "one\n  two"}}, {}},
      {"continuation then pair", "k=one\n  two\nx=y\n", {{"k", "one\n  two"}, {"x", "y"}}, {}},
      {"continuation to the end", "k=one\n two\n three", {{"k", "one\n two\n three"}}, {}},
      {"continuation comment cut", "k=one\n  two # c\n", {{"k", "one\n  two"}}, {}},
      {"blank line ends continuation", "k=one\n\n  two\n", {{"k", "one"}}, {"two"}},
      {"whitespace line ends continuation", "k=one\n \t\n  two\nx=y\n", {{"k", "one"}, {"x", "y"}}, {}},
      {"comment line inside continuation", "k=one\n# note\n  two\n", {{"k", "one\n  two"}}, {}},
      {"pair after continuation keeps its comment cut", "k=one\nx=y # c\n", {{"k", "one"}, {"x", "y"}}, {}},
      {"CRLF", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}, {}},
      {"CRLF last line without newline", "a=1\r\nb=2", {{"a", "1"}, {"b", "2"}}, {}},
      // A continued value keeps the inner carriage returns: only its ends are trimmed.
      {"CRLF continuation", "k=one\r\n two\r\nx=y\r\n", {{"k", "one\r\n two"}, {"x", "y"}}, {}},
      {"CRLF blank line ends continuation", "k=one\r\n\r\n two\r\n", {{"k", "one"}}, {}},
      {"empty text", "", {}, {""}},
      {"only newlines", "\n\n\n", {}, {""}},
  };
  for (const Case& c : cases) {
    ConfigReader reader;
    std::istringstream in(c.text);
    in >> reader;
    for (const auto& kv : c.expected) {
      EXPECT_EQ(reader.getConfigFileParam(kv.first.c_str()), boost::optional<std::string>(kv.second))
          << c.name << ": key [" << kv.first << "]";
    }
    for (const std::string& key : c.absent) {
      EXPECT_FALSE(reader.getConfigFileParam(key.c_str())) << c.name << ": key [" << key << "]";
    }
  }
}

TEST(ConfigFile, Trim) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""}, {" \n\t\v\r\f", ""}, {"a", "a"}, {"  a b  ", "a b"}, {"\r\na\tb\f\v", "a\tb"}, {"x\n", "x"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    ConfigReader::Trim(text);
    EXPECT_EQ(text, c.out);
  }
}

TEST(ConfigFile, ReadsAFileAndReportsAMissingOne) {
  TempDir dir;
  writeFile(dir.path() + "/apm.config", "appName = shop\r\nlog.path=/x # c\r\n");
  ConfigReader reader(dir.path() + "/apm.config");
  EXPECT_EQ(reader.getConfigFileParam("appName"), boost::optional<std::string>("shop"));
  EXPECT_EQ(reader.getConfigFileParam("log.path"), boost::optional<std::string>("/x"));

  StdoutCapture out;
  ConfigReader missing(dir.path() + "/none.config");
  EXPECT_FALSE(missing.getConfigFileParam("appName"));
  std::string text = out.waitFor("config file not found.");
  EXPECT_NE(text.find("] config file not found.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO]"), std::string::npos) << text;
}

namespace {

// A config that names the application and its log base, padded with a
// comment line to exactly `size` bytes.
std::string paddedConfig(const std::string& logBase, size_t size) {
  std::string text = "appName=shop\nlog.path=" + logBase + "\n#";
  text.append(size - text.size() - 1, 'x');
  return text + "\n";
}

std::string oversizedLine(const std::string& path, ACE_UINT64 size) {
  return "] config file [" + path + "] of " + std::to_string(size) +
         " bytes is larger than 1048576 bytes , not read.\n";
}

// The bytes this process has read so far.
ACE_UINT64 bytesReadByThisProcess() {
  std::istringstream io(zra_test::readFile("/proc/self/io"));
  std::string key;
  ACE_UINT64 value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace

// A file above 1 MiB is not read: one INFO line on the console names it and
// its size, and nothing of it is taken. One at the bound is read.
TEST(ConfigFile, AFileLargerThanOneMebibyteIsNotRead) {
  struct Case {
    const char* name;
    size_t size;
    bool read;
  } cases[] = {
      {"exactly 1 MiB", 1048576, true},
      {"one byte more", 1048577, false},
      {"2 MiB", 2097152, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.path() + "/apm.config";
    writeFile(path, paddedConfig("/x", c.size));
    StdoutCapture out;
    ConfigReader reader(path);
    EXPECT_EQ(reader.getConfigFileParam("appName"), c.read ? boost::optional<std::string>("shop") : boost::none)
        << c.name;
    // The console writes in order: once the marker is out, so is any line before it.
    ZRA_CONSOLE_INFO("marker " << c.name);
    std::string text = out.waitFor("marker " + std::string(c.name));
    if (c.read) {
      EXPECT_EQ(text.find("config file"), std::string::npos) << c.name << ": " << text;
    } else {
      EXPECT_NE(text.find(oversizedLine(path, c.size)), std::string::npos) << c.name << ": " << text;
      EXPECT_NE(text.find("[INFO]"), std::string::npos) << text;
      EXPECT_EQ(text.find("config file not found."), std::string::npos) << text;
    }
  }
}

// The defaults hold when the file is refused: its application name and log
// base name no folder.
TEST(ConfigFile, AnOversizedFileLeavesTheDefaults) {
  TempDir root;
  std::string sentinel = root.path() + "/sentinel";
  unsetenv("ZRA_LOG_FILE_PATH");
  unsetenv("appName");
  ZRA_Logger::setLogPath(sentinel);
  writeFile(root.path() + "/apm.config", paddedConfig(root.path() + "/lp", 2097152));
  auto global = ZRA_AgentGlobalTestAccess::fresh();
  global->read_conf(root.path() + "/apm.config");
  EXPECT_EQ(fileLoggerPath(), sentinel);
  EXPECT_FALSE(global->getConfParam("work_folder"));
}

// The size is taken from the open file, and a file may grow after that: the
// read still stops past the bound. /proc/kallsyms says 0 bytes and holds
// megabytes.
TEST(ConfigFile, AFileLargerThanItsSizeSaysIsReadNoFurtherThanTheBound) {
  const std::string path = "/proc/kallsyms";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size != 0 || zra_test::readFile(path).size() < 2097152) {
    GTEST_SKIP() << path << " is not a file of 2 MiB or more that says 0 bytes here";
  }
  StdoutCapture out;
  ACE_UINT64 before = bytesReadByThisProcess();
  ConfigReader reader(path);
  ACE_UINT64 read = bytesReadByThisProcess() - before;
  EXPECT_LE(read, 1048577U + 65536U) << "bytes read";
  std::string text = out.waitFor(" bytes is larger than 1048576 bytes , not read.\n");
  EXPECT_NE(text.find("] config file [" + path + "] of "), std::string::npos) << text;
}

// Precedence of the options, apm.config and the environment for the log
// folder, the work folder and the two names. "$T" is a fresh folder.
TEST(ConfigFile, FoldersAndNamesPrecedence) {
  struct Case {
    const char* name;
    const char* options;
    const char* config;  // null: no file
    const char* home;    // null: unset
    const char* envApp;
    const char* envInstance;
    const char* logFolder;   // null: untouched
    const char* workFolder;  // null: absent
  } cases[] = {
      {"options and HOME", "appName=shop,instanceName=eu1", nullptr, "$T/home", nullptr, nullptr,
       "$T/home/apm/instances/shop-eu1/logs/profiler", "$T/home/apm"},
      {"log.path beats HOME", "appName=shop", "log.path = $T/lp # shared\n", "$T/home", nullptr, nullptr,
       "$T/lp/apm/instances/shop-default/logs/profiler", "$T/lp/apm"},
      {"option beats file and environment", "appName=opt,instanceName=i1", "appName=file\ninstanceName=i2\n",
       "$T/h", "env", "i3", "$T/h/apm/instances/opt-i1/logs/profiler", "$T/h/apm"},
      {"file beats environment", nullptr, "appName=file\ninstanceName=i2\n", "$T/h", "env", "i3",
       "$T/h/apm/instances/file-i2/logs/profiler", "$T/h/apm"},
      {"environment last", nullptr, "other=1\n", "$T/h", "env", "i3", "$T/h/apm/instances/env-i3/logs/profiler",
       "$T/h/apm"},
      {"instance defaults", nullptr, nullptr, "$T/h", "env", nullptr, "$T/h/apm/instances/env-default/logs/profiler",
       "$T/h/apm"},
      {"mixed sources", "instanceName=i1", "appName=file\n", "$T/h", "env", "i3",
       "$T/h/apm/instances/file-i1/logs/profiler", "$T/h/apm"},
      {"CRLF file", nullptr, "appName=shop\r\ninstanceName=eu1\r\nlog.path=$T/lp\r\n", nullptr, nullptr, nullptr,
       "$T/lp/apm/instances/shop-eu1/logs/profiler", "$T/lp/apm"},
      {"no application name: work_folder option survives", "work_folder=/w", "instanceName=i2\n", "$T/h", nullptr,
       "i3", nullptr, "/w"},
      {"application name: work_folder option replaced", "work_folder=/w,appName=a", nullptr, "$T/h", nullptr, nullptr,
       "$T/h/apm/instances/a-default/logs/profiler", "$T/h/apm"},
      // An option present but empty is the name, and so no folder is set.
      {"empty option beats the file", "appName=", "appName=file\n", "$T/h", nullptr, nullptr, nullptr, nullptr},
      {"empty instance option", "appName=a,instanceName=", nullptr, "$T/h", nullptr, nullptr, nullptr, nullptr},
      {"empty environment name", nullptr, nullptr, "$T/h", "", nullptr, nullptr, nullptr},
      {"a name may start with dots", "appName=..x", nullptr, "$T/h", nullptr, nullptr,
       "$T/h/apm/instances/..x-default/logs/profiler", "$T/h/apm"},
  };
  unsetenv("ZRA_LOG_FILE_PATH");
  for (const Case& c : cases) {
    TempDir root;
    auto expand = [&root](const char* text) { return replaceAll(text, "$T", root.path()); };
    std::string sentinel = root.path() + "/sentinel";
    ZRA_Logger::setLogPath(sentinel);
    ASSERT_EQ(fileLoggerPath(), sentinel);

    auto setOrUnset = [&](const char* name, const char* value) {
      if (value != nullptr) {
        setenv(name, expand(value).c_str(), 1);
      } else {
        unsetenv(name);
      }
    };
    setOrUnset("HOME", c.home);
    setOrUnset("appName", c.envApp);
    setOrUnset("instanceName", c.envInstance);
    std::string config = root.path() + "/apm.config";
    if (c.config != nullptr) writeFile(config, expand(c.config));

    auto global = ZRA_AgentGlobalTestAccess::fresh();
    global->read_argv(c.options);
    global->read_conf(config);

    EXPECT_EQ(fileLoggerPath(), c.logFolder != nullptr ? expand(c.logFolder) : sentinel) << c.name;
    if (c.workFolder != nullptr) {
      EXPECT_EQ(global->getConfParam("work_folder"), boost::optional<std::string>(expand(c.workFolder))) << c.name;
    } else {
      EXPECT_FALSE(global->getConfParam("work_folder")) << c.name;
    }
    if (c.logFolder != nullptr) {
      struct stat st;
      EXPECT_EQ(stat(expand(c.logFolder).c_str(), &st), 0) << c.name << ": the folder is made";
    }
  }
}

TEST(ConfigFile, LogBaseWithoutLogPathOrHomeIsSlashApm) {
  TempDir forced;
  // The forced folder keeps the file logger out of /apm; work_folder shows the base.
  setenv("ZRA_LOG_FILE_PATH", forced.path().c_str(), 1);
  unsetenv("HOME");
  unsetenv("instanceName");
  auto global = ZRA_AgentGlobalTestAccess::fresh();
  global->read_argv("appName=shop");
  global->read_conf(forced.path() + "/no.config");
  EXPECT_EQ(global->getConfParam("work_folder"), boost::optional<std::string>("/apm"));
  EXPECT_EQ(fileLoggerPath(), forced.path());
}

// Names become a folder under the log base: a "/" or ".." would move the log
// folder out of it. Such a name is refused and the default used.
TEST(ConfigFile, NamesThatWouldLeaveTheLogBaseAreRefused) {
  struct Case {
    const char* options;
    const char* config;
    const char* envApp;
    const char* logFolder;  // null: untouched
    const char* refusal;
  } cases[] = {
      {"appName=../../etc", nullptr, nullptr, nullptr, "Refusing application name [../../etc]"},
      {"appName=..", nullptr, nullptr, nullptr, "Refusing application name [..]"},
      {nullptr, "appName = a/b\n", nullptr, nullptr, "Refusing application name [a/b]"},
      {nullptr, nullptr, "/abs", nullptr, "Refusing application name [/abs]"},
      {"appName=shop,instanceName=../../../x", nullptr, nullptr, "$T/h/apm/instances/shop-default/logs/profiler",
       "Refusing instance name [../../../x]"},
      {"appName=shop,instanceName=..", nullptr, nullptr, "$T/h/apm/instances/shop-default/logs/profiler",
       "Refusing instance name [..]"},
  };
  unsetenv("ZRA_LOG_FILE_PATH");
  unsetenv("instanceName");
  for (const Case& c : cases) {
    TempDir root;
    std::string sentinel = root.path() + "/sentinel";
    ZRA_Logger::setLogPath(sentinel);
    setenv("HOME", (root.path() + "/h").c_str(), 1);
    if (c.envApp != nullptr) {
      setenv("appName", c.envApp, 1);
    } else {
      unsetenv("appName");
    }
    std::string config = root.path() + "/apm.config";
    if (c.config != nullptr) writeFile(config, c.config);

    StdoutCapture out;
    auto global = ZRA_AgentGlobalTestAccess::fresh();
    global->read_argv(c.options);
    global->read_conf(config);
    std::string text = out.waitFor(c.refusal);
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    EXPECT_NE(text.find("[ERROR]"), std::string::npos) << text;

    std::string expected = c.logFolder != nullptr ? replaceAll(c.logFolder, "$T", root.path()) : sentinel;
    EXPECT_EQ(fileLoggerPath(), expected) << c.refusal;
    EXPECT_EQ(zra_test::listDir(root.path() + "/h/apm/instances").size(), c.logFolder != nullptr ? 1u : 0u);
  }
}

TEST(VMGlobals, ValuesBeforeStartUp) {
  const auto& g = ZRA_AgentGlobal::VMGlobals;
  EXPECT_EQ(g.java_vm, nullptr);
  EXPECT_EQ(g.jvmti_env, nullptr);
  EXPECT_EQ(g.jvm_version, -1);
  EXPECT_EQ(g.jvm_updateVersion, 0);
  EXPECT_EQ(g.jvm_type, Undefined);
  EXPECT_EQ(ZRA_AgentGlobal::jvm_version(), -1);
  EXPECT_EQ(ZRA_AgentGlobal::jvm_type(), Undefined);
  EXPECT_EQ(ZRA_AgentGlobal::jvm(), nullptr);
  EXPECT_EQ(ZRA_AgentGlobal::jvmti(), nullptr);
  EXPECT_EQ(g.jvm_get_management, nullptr);
  EXPECT_EQ(g.GetStackTrace, nullptr);
  EXPECT_EQ(g.send_allocation_in_new_tlab, nullptr);
  EXPECT_EQ(g.checked_resolve_jmethod_id, nullptr);
  EXPECT_EQ(g.shared_heap_sampling_interval.value(), 5120u);
  EXPECT_FALSE(g.UseSerialGC || g.UseG1GC || g.UseParallelGC || g.UseZGC || g.sudo_enabled || g.jvm_is_ready ||
               g.is_suspended);
  EXPECT_EQ(OpenJDK, 0);
  EXPECT_EQ(OracleJDK, 1);
  EXPECT_EQ(Undefined, 2);
  EXPECT_EQ(JVM_VERSION_17, 17);
}

TEST(VMGlobals, JvmtiErrorBeforeStartUpHasNoName) {
  TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
  ASSERT_EQ(ZRA_AgentGlobal::VMGlobals.jvmti_env, nullptr);
  EXPECT_EQ(handle_jvmti_error(JVMTI_ERROR_NONE, "all well"), 0);
  EXPECT_EQ(handle_jvmti_error(JVMTI_ERROR_INVALID_THREAD, "Failed early"), -1);
  ZRA_LOG_INFO("end");
  std::string log = zra_test::waitForLog(logs.path(), "] end");
  EXPECT_NE(log.find("] Failed early JVMTI error code 10 []\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_EQ(log.find("all well"), std::string::npos) << log;
}

// The log checks that forbid ERROR lines let the start-up's superuser ERROR
// through for a user other than root, and only that line.
TEST(VMGlobals, OnlyTheSuperuserErrorPassesTheLogChecksAndOnlyForAnotherUser) {
  TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
  ZRA_LOG_INFO("Process has superuser priveleges");
  ZRA_LOG_ERROR("Process has no superuser priveleges");
  ZRA_LOG_ERROR("Process has no superuser priveleges [again]");
  ZRA_LOG_ERROR("another fault");
  ZRA_LOG_INFO("end");
  std::string log = zra_test::waitForLog(logs.path(), "] end");
  struct Case {
    uid_t euid;
    std::vector<std::string> errors;  // the lines' messages
  } cases[] = {
      {0, {"Process has no superuser priveleges", "Process has no superuser priveleges [again]", "another fault"}},
      {1000, {"Process has no superuser priveleges [again]", "another fault"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> errors;
    for (const std::string& line : zra_test::errorLines(log, c.euid)) {
      errors.push_back(line.substr(line.find("] ", line.find("):[")) + 2));
    }
    EXPECT_EQ(errors, c.errors) << "euid " << c.euid << "\n" << log;
  }
}

TEST(VMGlobals, SymbolCallbackKeepsTheWantedFunctions) {
  TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
  auto& g = ZRA_AgentGlobal::VMGlobals;
  auto at = [](uintptr_t a) { return reinterpret_cast<const void*>(a); };

  ZRA_AgentGlobalTestAccess::handleSymbol(at(0x1000), "_ZN11AllocTracer33send_allocation_in_new_tlab_eventEv", 10);
  EXPECT_EQ(g.send_allocation_in_new_tlab_event, at(0x1000));
  EXPECT_EQ(g.send_allocation_in_new_tlab, nullptr) << "the _event text is tested first";
  ZRA_AgentGlobalTestAccess::handleSymbol(at(0x2000), "_ZN11AllocTracer27send_allocation_in_new_tlabEv", 10);
  ZRA_AgentGlobalTestAccess::handleSymbol(at(0x3000), "send_allocation_outside_tlab_event", 1);
  ZRA_AgentGlobalTestAccess::handleSymbol(at(0x4000), "x_send_allocation_outside_tlab", 1);
  ZRA_AgentGlobalTestAccess::handleSymbol(
      at(0x5000), "_ZN8JvmtiEnv13GetStackTraceEP10JavaThreadiiP15_jvmtiFrameInfoPi", 1);
  ZRA_AgentGlobalTestAccess::handleSymbol(at(0x6000), "_ZN16GenCollectedHeap33check_for_non_bad_heap_word_valueEPv", 1);
  ZRA_AgentGlobalTestAccess::handleSymbol(at(0x7000), "post_allocation_notify", 1);
  ZRA_AgentGlobalTestAccess::handleSymbol(at(0x8000), "_ZN6Method26checked_resolve_jmethod_idEP10_jmethodID", 1);
  ZRA_AgentGlobalTestAccess::handleSymbol(at(0x9000), "unrelated_function", 1);
  // The last one reported wins.
  ZRA_AgentGlobalTestAccess::handleSymbol(at(0xa000), "_ZN6Method26checked_resolve_jmethod_idEP10_jmethodID.plt", 16);

  EXPECT_EQ(g.send_allocation_in_new_tlab, at(0x2000));
  EXPECT_EQ(g.send_allocation_outside_tlab_event, at(0x3000));
  EXPECT_EQ(g.send_allocation_outside_tlab, at(0x4000));
  EXPECT_EQ(reinterpret_cast<const void*>(g.GetStackTrace), at(0x5000));
  EXPECT_EQ(g.check_for_non_bad_heap_word_value, at(0x6000));
  EXPECT_EQ(g.post_allocation_notify, at(0x7000));
  EXPECT_EQ(g.checked_resolve_jmethod_id, at(0xa000));
  EXPECT_EQ(g.checked_resolve_jmethod_id_size, 16u) << "the size goes with the address";

  ZRA_LOG_INFO("end");
  std::string log = zra_test::waitForLog(logs.path(), "] end");
  EXPECT_NE(log.find("] 0 true0x1000 _ZN11AllocTracer33send_allocation_in_new_tlab_eventEv\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("] 8 true0xa000 _ZN6Method26checked_resolve_jmethod_idEP10_jmethodID.plt\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("unrelated_function"), std::string::npos) << log;
}

// java.vm.version of the JDKs the agent may meet. JDK 20 and 25 begin like
// JDK 6 and 8 do in HotSpot's own form, and must not be taken for them.
TEST(VMVersion, RecognitionTable) {
  TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
  struct Case {
    const char* value;
    ACE_INT32 version;
    ACE_INT32 update;
    bool invalidUpdate;  // "Invalid jvm_updateVersion" logged
  } cases[] = {
      {"20.45-b01", 6, 45, false},                // JDK 6
      {"25.351-b10", 8, 351, false},              // JDK 8u351
      {"25.352-b08", 8, 352, false},              // JDK 8u352
      {"25.71-b15-debug", 8, 71, false},          // JDK 8, a build with a suffix
      {"9+181", 9, 81, false},                    // JDK 9 (the update is read from index 3)
      {"9.0.4+11", -1, 0, true},                  // a JDK 9 update release is not recognised
      {"11.0.16+8", 11, 0, false},                // JDK 11
      {"17.0.5+8", 17, 0, false},                 // JDK 17
      {"17.0.15+6-Debian-1deb12u1", 17, 0, false},
      {"20.0.2+9", -1, 0, false},                 // JDK 20, not JDK 6
      {"20+36", -1, 36, false},
      {"21.0.1+12", -1, 0, false},                // JDK 21
      {"25.0.3+9-LTS", -1, 0, false},             // JDK 25, not JDK 8
      {"25+36-LTS", -1, 36, false},
      {"25.352", -1, 352, false},                 // no build: not HotSpot's form
      {"25.-b08", -1, 0, true},
      {"9", -1, 0, true},
      {"", -1, 0, true},
      {"11.x", 11, 0, true},
      {"17. -5", 17, -5, false},                  // read the way std::stoi reads
  };
  for (const Case& c : cases) {
    ZRA_AgentGlobal::VMGlobals.jvm_version = 99;
    ZRA_AgentGlobal::VMGlobals.jvm_updateVersion = 99;
    ZRA_LOG_INFO("case [" << c.value << "]");
    ZRA_AgentGlobalTestAccess::readVMVersion(c.value);
    EXPECT_EQ(ZRA_AgentGlobal::jvm_version(), c.version) << c.value;
    EXPECT_EQ(ZRA_AgentGlobal::jvm_updateVersion(), c.update) << c.value;
  }
  ZRA_LOG_INFO("end");
  std::string log = zra_test::waitForLog(logs.path(), "] end");

  // The lines each case logged, between its marker and the next.
  std::map<std::string, std::string> logged;
  std::string current;
  bool inCase = false;
  for (const std::string& line : zra_test::lines(log)) {
    size_t at = line.find("] case [");
    if (at != std::string::npos) {
      current = line.substr(at + 8, line.size() - at - 9);
      inCase = true;
    } else if (inCase) {
      logged[current] += line + "\n";
    }
  }
  for (const Case& c : cases) {
    const std::string& lines = logged[c.value];
    EXPECT_NE(lines.find(std::string("] JVM java.vm.version ") + c.value + "\n"), std::string::npos) << lines;
    std::string untested =
        std::string("] UnTested java version found , the profiling session can unexpectadly fail [") + c.value + "]\n";
    EXPECT_EQ(lines.find(untested) != std::string::npos, c.version == -1) << c.value << "\n" << lines;
    EXPECT_EQ(lines.find("] Invalid jvm_updateVersion\n") != std::string::npos, c.invalidUpdate)
        << c.value << "\n" << lines;
  }
  ZRA_AgentGlobal::VMGlobals.jvm_version = -1;
  ZRA_AgentGlobal::VMGlobals.jvm_updateVersion = 0;
}

TEST(VMVersion, Vendor) {
  struct Case {
    const char* name;
    JVM_Type type;
  } cases[] = {
      {"OpenJDK 64-Bit Server VM", OpenJDK},
      {"Java HotSpot(TM) 64-Bit Server VM", OracleJDK},
      {"Java HotSpot 64-Bit Server VM", Undefined},
      {"Eclipse OpenJ9 VM", Undefined},
      {"", Undefined},
  };
  for (const Case& c : cases) {
    ZRA_AgentGlobal::VMGlobals.jvm_type = Undefined;
    ZRA_AgentGlobalTestAccess::readVMVendor(c.name);
    EXPECT_EQ(ZRA_AgentGlobal::jvm_type(), c.type) << c.name;
  }
  ZRA_AgentGlobal::VMGlobals.jvm_type = Undefined;
}

namespace {

// A JavaVM whose JVMTI environments record what is done with them: each
// GetEnv hands out the next one; system properties cannot be read, so init
// fails right after taking an environment; AddCapabilities answers `grant`.
struct FakeJvm {
  static FakeJvm* current;

  FakeJvm() {
    invoke.GetEnv = [](JavaVM*, void** penv, jint) -> jint {
      FakeEnv& env = current->envs[current->taken++ % 2];
      *penv = &env.env;
      return JNI_OK;
    };
    vm.functions = &invoke;
    jvmti.DisposeEnvironment = [](jvmtiEnv* env) {
      current->disposed.push_back(env);
      return JVMTI_ERROR_NONE;
    };
    jvmti.AddCapabilities = [](jvmtiEnv*, const jvmtiCapabilities*) { return current->grant; };
    jvmti.GetSystemProperty = [](jvmtiEnv*, const char*, char**) { return JVMTI_ERROR_NOT_AVAILABLE; };
    jvmti.GetErrorName = [](jvmtiEnv*, jvmtiError, char**) { return JVMTI_ERROR_NOT_AVAILABLE; };
    for (FakeEnv& e : envs) e.env.functions = &jvmti;
    current = this;
  }
  ~FakeJvm() {
    current = nullptr;
    ZRA_AgentGlobal::VMGlobals.jvmti_env = nullptr;
    ZRA_AgentGlobal::VMGlobals.java_vm = nullptr;
  }
  jvmtiEnv* env(int i) { return &envs[i].env; }

  struct FakeEnv {
    jvmtiEnv env;
  };
  JNIInvokeInterface_ invoke = {};
  JavaVM vm;
  jvmtiInterface_1_ jvmti = {};
  FakeEnv envs[2];
  int taken = 0;
  jvmtiError grant = JVMTI_ERROR_NONE;
  std::vector<jvmtiEnv*> disposed;
};
FakeJvm* FakeJvm::current = nullptr;

}  // namespace

// A retry after a failed start keeps nothing of the failed attempt: not its
// options, not its JVMTI environment.
TEST(VMGlobals, RetryStartsFromCleanOptionsAndGivesTheEarlierEnvironmentBack) {
  FakeJvm jvm;
  auto global = ZRA_AgentGlobalTestAccess::fresh();
  EXPECT_FALSE(global->init(&jvm.vm, "ZRA=1,x=1"));
  EXPECT_TRUE(global->getConfParam("ZRA"));
  EXPECT_EQ(ZRA_AgentGlobal::jvmti(), jvm.env(0));
  EXPECT_TRUE(jvm.disposed.empty());

  EXPECT_FALSE(global->init(&jvm.vm, nullptr));
  EXPECT_FALSE(global->getConfParam("ZRA"));
  EXPECT_FALSE(global->getConfParam("x"));
  EXPECT_EQ(ZRA_AgentGlobal::jvmti(), jvm.env(1));
  EXPECT_EQ(jvm.disposed, std::vector<jvmtiEnv*>{jvm.env(0)});
}

TEST(VMGlobals, FurtherEnvironmentWhoseCapabilitiesAreRefusedIsGivenBack) {
  FakeJvm jvm;
  ZRA_AgentGlobal::VMGlobals.java_vm = &jvm.vm;
  jvmtiCapabilities caps = {};
  caps.can_suspend = 1;
  EXPECT_EQ(ZRA_AgentGlobal::new_jvmti(caps), jvm.env(0));
  EXPECT_TRUE(jvm.disposed.empty());
  jvm.grant = JVMTI_ERROR_NOT_AVAILABLE;
  EXPECT_EQ(ZRA_AgentGlobal::new_jvmti(caps), nullptr);
  EXPECT_EQ(jvm.disposed, std::vector<jvmtiEnv*>{jvm.env(1)});
}

TEST(VMGlobals, InitWithoutAJvmFailsAfterReadingTheOptions) {
  auto global = ZRA_AgentGlobalTestAccess::fresh();
  EXPECT_FALSE(global->init(nullptr, "appName=,x=1"));
  EXPECT_EQ(global->getConfParam("x").value_or(""), "1");
  EXPECT_EQ(ZRA_AgentGlobal::VMGlobals.jvmti_env, nullptr);
  EXPECT_EQ(ZRA_AgentGlobal::VMGlobals.java_vm, nullptr);
}

// The interval ZRA_HEAP_SAMPLE_EVERY_KB asks for, computed in 64 bits: a
// count of kilobytes that wraps at 2^32 bytes must not turn into a small
// interval.
TEST(HeapSampling, IntervalFromKilobytes) {
  TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
  struct Case {
    const char* text;
    ACE_UINT64 interval;  // with the caller's interval 5120
    bool badCast;
  } cases[] = {
      {"64", 65536, false},
      {"+64", 65536, false},
      {"0", 0, false},
      {"4194304", 4294967296ull, false},          // 4 GiB, not 0
      {"4194305", 4294968320ull, false},          // not 1024
      {"-1", 4294967295ull * 1024, false},        // a lexical cast negates modulo 2^32
      {"4294967296", 5120, true},                 // above 32 bits
      {"abc", 5120, true},
      {" 64", 5120, true},
      {"64kb", 5120, true},
      {"", 5120, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZRA_AgentGlobalTestAccess::sampleIntervalFrom(c.text, 5120), c.interval) << "[" << c.text << "]";
  }
  ZRA_LOG_INFO("end");
  std::string log = zra_test::waitForLog(logs.path(), "] end");
  size_t badCasts = 0;
  for (const std::string& line : zra_test::lines(log)) {
    if (line.find("] Bad casting for parameter : ZRA_SAMPLING_INTERVAL , will use param 5120") != std::string::npos &&
        line.find("[ERROR]") != std::string::npos) {
      ++badCasts;
    }
  }
  EXPECT_EQ(badCasts, 5u) << log;
}

// The JVM-ready gate. Its flag is VMGlobals.jvm_is_ready; a fresh instance
// brings its own mutex and condition.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override { ZRA_AgentGlobal::VMGlobals.jvm_is_ready = false; }
  void TearDown() override { ZRA_AgentGlobal::VMGlobals.jvm_is_ready = false; }

  // Closes the gate as the VM-death callback does.
  void close(ZRA_AgentGlobal& global) { global.reset_jvm_is_ready(); }
};

TEST_F(Gate, WaitersBlockUntilOpenedThenAllPass) {
  auto global = ZRA_AgentGlobalTestAccess::fresh();
  std::atomic<int> waiting{0}, passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      ++waiting;
      global->wait_jvm_is_ready();
      ++passed;
    });
  }
  ASSERT_TRUE(zra_test::waitFor([&] { return waiting == 3; }));
  // They stay at the closed gate.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(passed, 0);
  global->notify_jvm_is_ready();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(passed, 3);
  EXPECT_TRUE(ZRA_AgentGlobal::VMGlobals.jvm_is_ready);
}

TEST_F(Gate, AnOpeningBeforeTheWaitIsNotLost) {
  auto global = ZRA_AgentGlobalTestAccess::fresh();
  global->notify_jvm_is_ready();
  std::thread late([&] { global->wait_jvm_is_ready(); });
  late.join();  // returns: the flag stayed set
  SUCCEED();
}

TEST_F(Gate, ClosingMakesLaterWaitsBlockUntilOpenedAgain) {
  auto global = ZRA_AgentGlobalTestAccess::fresh();
  global->notify_jvm_is_ready();
  close(*global);
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    global->wait_jvm_is_ready();
    passed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(passed);
  global->notify_jvm_is_ready();
  waiter.join();
  EXPECT_TRUE(passed);
}

namespace {

// True when the thread sits in a futex wait (a blocked pthread_mutex_lock);
// false otherwise, or when /proc does not tell.
bool inFutexWait(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(file >> number) && number == SYS_futex;
}

}  // namespace

// Closing takes the gate's lock: a thread holding it (a waiter that has just
// seen the gate open) keeps what it saw until it lets go. The closer either
// finishes at once (no lock) or blocks in the lock, a state /proc shows.
TEST_F(Gate, ClosingWaitsForAHolderOfTheGateLock) {
  auto global = ZRA_AgentGlobalTestAccess::fresh();
  global->notify_jvm_is_ready();
  global->jvm_is_ready_lock.acquire();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    close(*global);
    closed = true;
  });
  bool settled = zra_test::waitFor([&] { return closed || (tid != 0 && inFutexWait(tid)); }, std::chrono::seconds(30));
  bool open = ZRA_AgentGlobal::VMGlobals.jvm_is_ready;
  global->jvm_is_ready_lock.release();
  closer.join();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(open) << "the gate was closed under a holder of its lock";
  EXPECT_FALSE(ZRA_AgentGlobal::VMGlobals.jvm_is_ready);
}

// The session-control thread and JVMTI callbacks switch allocation events
// until the process ends, also while its exit handlers run: the text of
// ZRA_HEAP_SAMPLE_EVERY_KB, read once, stays. 4194304 KiB is above what JVMTI
// takes, so enabling fails before any JVMTI call (there is no JVM here).
TEST(HeapSampling, EnvironmentTextOutlivesTheExitHandlers) {
  setenv("ZRA_HEAP_SAMPLE_EVERY_KB", "4194304", 1);
  ACE_UINT32 interval = 5120;
  ASSERT_EQ(ZRA_AgentGlobal::allocationMonitor(true, interval), zra::utils::Constants::ERROR);
  int status = zra_test::statusAfterExitHandlers([] {
    ACE_UINT32 again = 5120;
    return ZRA_AgentGlobal::allocationMonitor(true, again) == zra::utils::Constants::ERROR && again == 5120;
  });
  EXPECT_EQ(status, 0);
}
