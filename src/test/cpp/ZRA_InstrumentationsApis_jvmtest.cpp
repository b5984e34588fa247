// The bootstrap class-path addition in a real JVM. The "agent library" is a
// stand-in named libzra-native-agent.so in the build's companion folder,
// beside the companion jar packed from the fixtures; the test loads it by
// its full path, as the JVM loads the agent.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "JvmHarness.h"
#include "TestUtil.h"
#include "ZRA_InstrumentationsApis.h"
#include "ZRA_Logger.h"
#include "ZRA_MavenDependenciesScanner.h"
#include "ZRA_Utils.h"

using zra_test::exceptionCleared;
using zra_test::LocalRef;

namespace {

const std::string COMPANION_DIR = ZRA_COMPANION_DIR;
const char SCANNER_NAME[] = "com.trelvo.ostrel.profiler.ArtifactsScanner";

void loadAgentStandIn() {
  std::string path = COMPANION_DIR + "/" + ZRA_InstrumentationsApis::AGENT_LIB_NAME;
  // Kept open for the life of the process, as the JVM keeps the agent.
  ASSERT_NE(dlopen(path.c_str(), RTLD_NOW), nullptr) << dlerror();
}

// The file log of this test: everything logged from its start to log().
// One folder for the process (the file logger keeps the first folder it
// writes to), so the tests also pass when run in one process.
class LogFolder {
 public:
  LogFolder() : m_start("start of test " + std::to_string(++s_tests)) {
    static zra_test::TempDir dir;
    m_dir = dir.path();
    setenv("ZRA_LOG_FILE_PATH", m_dir.c_str(), 1);
    ZRA_Logger::setLogPath("x");
    ZRA_LOG_INFO(m_start);
  }
  std::string log() {
    std::string end = "end of t" + m_start.substr(10);
    ZRA_LOG_INFO(end);
    std::string content = zra_test::waitForLog(m_dir, "] " + end + "\n");
    size_t from = content.find("] " + m_start + "\n");
    return from == std::string::npos ? std::string() : content.substr(from);
  }

 private:
  static int s_tests;
  std::string m_dir;
  std::string m_start;
};

int LogFolder::s_tests = 0;

// Class.forName(name, false, null): found only by the bootstrap loader.
bool onBootstrapPath(JNIEnv* env) {
  LocalRef classClass(env, env->FindClass("java/lang/Class"));
  jmethodID forName = env->GetStaticMethodID(classClass.as<jclass>(), "forName",
                                             "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
  EXPECT_FALSE(exceptionCleared(env));
  LocalRef name(env, env->NewStringUTF(SCANNER_NAME));
  LocalRef found(env, env->CallStaticObjectMethod(classClass.as<jclass>(), forName, name.get(), JNI_FALSE, nullptr));
  bool thrown = env->ExceptionCheck();
  env->ExceptionClear();
  return !thrown && found.get() != nullptr;
}

}  // namespace

TEST(AddBootstrap, WithoutTheAgentLibraryFailsOnDlopen) {
  if (void* loaded = dlopen(ZRA_InstrumentationsApis::AGENT_LIB_NAME, RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(loaded);
    GTEST_SKIP() << "a library of that name is already loaded in this process";
  }
  LogFolder logs;
  EXPECT_FALSE(ZRA_InstrumentationsApis::addBootstrap(zra::utils::Constants::JAVA_NATIVE_CALLBAKS_JAR));
  std::string log = logs.log();
  EXPECT_NE(log.find("] an error occured on dlopen cannot continue with instrumentation.Will continue without.  "
                     "libzra-native-agent.so: cannot open shared object file: No such file or directory\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Final bootstrap path loader"), std::string::npos) << log;
}

TEST(AddBootstrap, PutsTheCompanionJarOnTheBootstrapPath) {
  JNIEnv* env = zra_test::env();
  loadAgentStandIn();
  LogFolder logs;
  ASSERT_FALSE(onBootstrapPath(env));

  ASSERT_TRUE(ZRA_InstrumentationsApis::addBootstrap(zra::utils::Constants::JAVA_NATIVE_CALLBAKS_JAR));
  EXPECT_TRUE(onBootstrapPath(env));
  std::string log = logs.log();
  EXPECT_NE(log.find("] Final bootstrap path loader " + COMPANION_DIR + "/ostrel-profiler-native-agent.jar\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;

  // What the attached agent does next: the scanner finds the companion.
  ZRA_MavenDependenciesScanner::enabled = false;
  ZRA_MavenDependenciesScanner::init(zra_test::jvmti(), env);
  EXPECT_TRUE(ZRA_MavenDependenciesScanner::enabled);
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST(AddBootstrap, RefusedPathIsReported) {
  loadAgentStandIn();
  LogFolder logs;
  EXPECT_FALSE(ZRA_InstrumentationsApis::addBootstrap("no-such-companion.jar"));
  std::string log = logs.log();
  EXPECT_NE(log.find("] Final bootstrap path loader " + COMPANION_DIR + "/no-such-companion.jar\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("] We have issue in AddToBootstrapClassLoaderSearch - cannot continue with "
                     "instrumentation.Will continue without.\n"),
            std::string::npos)
      << log;
}

TEST(AddBootstrap, PathLongerThanItsBufferIsRefusedNotCut) {
  loadAgentStandIn();
  LogFolder logs;
  // The folder and "/" leave room for all but the last character of the name.
  size_t room = ZRA_InstrumentationsApis::BOOTSTRAP_PATH_MAX - 1 - COMPANION_DIR.size() - 1;
  std::string name(room + 1, 'x');
  EXPECT_FALSE(ZRA_InstrumentationsApis::addBootstrap(name.c_str()));
  // One character less fits exactly, and goes on to JVMTI (which refuses it).
  std::string fits = COMPANION_DIR + "/" + std::string(room, 'y');
  EXPECT_EQ(fits.size(), ZRA_InstrumentationsApis::BOOTSTRAP_PATH_MAX - 1);
  EXPECT_FALSE(ZRA_InstrumentationsApis::addBootstrap(std::string(room, 'y').c_str()));

  std::string log = logs.log();
  EXPECT_NE(log.find("] an error occured on snprintf_s : cannot continue with instrumentation.Will continue "
                     "without.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Final bootstrap path loader " + COMPANION_DIR + "/x"), std::string::npos) << log;
  EXPECT_NE(log.find("Final bootstrap path loader " + fits + "\n"), std::string::npos);
}
