// The bootstrap class-path addition in a real JVM. The "agent library" is a
// stand-in named libzra-native-agent.so in the build's companion folder,
// beside the companion jar packed from the fixtures; the test loads it by
// its full path, as the JVM loads the agent.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "JvmHarness.h"
#include "TestUtil.h"
#include "ZRA_AgentGlobal.h"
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
class SharedLogFolder {
 public:
  SharedLogFolder() : m_start("start of test " + std::to_string(++s_tests)) {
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

int SharedLogFolder::s_tests = 0;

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
  SharedLogFolder logs;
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
  SharedLogFolder logs;
  ASSERT_FALSE(onBootstrapPath(env));

  ASSERT_TRUE(ZRA_InstrumentationsApis::addBootstrap(zra::utils::Constants::JAVA_NATIVE_CALLBAKS_JAR));
  EXPECT_TRUE(onBootstrapPath(env));
  std::string log = logs.log();
  EXPECT_NE(log.find("] Final bootstrap path loader " + COMPANION_DIR + "/ostrel-profiler-native-agent.jar\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(zra_test::errorLines(log).empty()) << log;

  // What the attached agent does next: the scanner finds the companion.
  ZRA_MavenDependenciesScanner::enabled = false;
  ZRA_MavenDependenciesScanner::init(zra_test::jvmti(), env);
  EXPECT_TRUE(ZRA_MavenDependenciesScanner::enabled);
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST(AddBootstrap, RefusedPathIsReported) {
  loadAgentStandIn();
  SharedLogFolder logs;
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
  SharedLogFolder logs;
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

// ---- The companion natives ----

namespace {

typedef ZRA_InstrumentationsApis Apis;

const char COMPANION[] = "com/trelvo/ostrel/profiler/NativeAgentInstrumentation";

// The companion fixture's class, or null (skip) when this JVM's lacks `native`.
jclass companionWith(JNIEnv* env, const char* native, const char* signature) {
  jclass klass = env->FindClass(COMPANION);
  exceptionCleared(env);
  if (klass == nullptr) return nullptr;
  jmethodID method = env->GetStaticMethodID(klass, native, signature);
  exceptionCleared(env);
  if (method == nullptr) {
    env->DeleteLocalRef(klass);
    return nullptr;
  }
  return klass;
}

// The I/O natives read descriptors only with the JVM ready and sampling on.
struct IoSamplingOn {
  IoSamplingOn() {
    ZRA_AgentGlobal::data()->notify_jvm_is_ready();
    Apis::m_IOEnabled = true;
  }
  ~IoSamplingOn() {
    Apis::m_IOEnabled = false;
    ACE_Guard<ACE_Thread_Mutex> guard(ZRA_AgentGlobal::data()->jvm_is_ready_lock);
    ZRA_AgentGlobal::VMGlobals.jvm_is_ready = false;
  }
};

jobject newFileInputStream(JNIEnv* env, const char* className, const std::string& path) {
  LocalRef klass(env, env->FindClass(className));
  LocalRef fileClass(env, env->FindClass("java/io/File"));
  EXPECT_FALSE(exceptionCleared(env));
  LocalRef name(env, env->NewStringUTF(path.c_str()));
  LocalRef file(
      env, env->NewObject(fileClass.as<jclass>(),
                          env->GetMethodID(fileClass.as<jclass>(), "<init>", "(Ljava/lang/String;)V"), name.get()));
  EXPECT_FALSE(exceptionCleared(env));
  jobject stream = env->NewObject(klass.as<jclass>(),
                                  env->GetMethodID(klass.as<jclass>(), "<init>", "(Ljava/io/File;)V"), file.get());
  EXPECT_FALSE(exceptionCleared(env));
  return stream;
}

}  // namespace

// Registered on the companion fixture, every native answers a Java call and
// hands back its count: -1 (end of stream) and a long past 32 bits included.
TEST(InstrumentationNatives, AllSeventeenAreBoundAndHandBackTheirCounts) {
  JNIEnv* env = zra_test::env();
  SharedLogFolder logs;
  jclass found = companionWith(env, "recordFileReadSample", "(ILjava/lang/Object;)I");
  ASSERT_NE(nullptr, found);
  LocalRef klass(env, found);
  ASSERT_TRUE(Apis::InitialiseProfilerClass(env));
  EXPECT_FALSE(env->ExceptionCheck());

  const jlong big = (static_cast<jlong>(1) << 40) + 3;
  struct Case {
    const char* name;
    const char* signature;
  } cases[] = {
      {"startHrTimer", "()V"},
      {"recordFileReadSample", "(ILjava/lang/Object;)I"},
      {"recordRandomAccessFileReadSample", "(ILjava/lang/Object;)I"},
      {"recordSocketReadSample", "(ILjava/lang/Object;)I"},
      {"recordRandomAccessFileWriteSample", "(Ljava/lang/Object;I)V"},
      {"recordFileWriteSample", "(Ljava/lang/Object;I)V"},
      {"recordSocketWriteSample", "(Ljava/lang/Object;I)V"},
      {"recordFileWriteSampleNoFD", "(ILjava/lang/Object;Ljava/io/FileDescriptor;)I"},
      {"recordFileReadSampleNoFD", "(ILjava/lang/Object;Ljava/io/FileDescriptor;)I"},
      {"recordSocketWriteSampleNoFD", "(ILjava/lang/Object;Ljava/io/FileDescriptor;)I"},
      {"recordSocketReadSampleNoFD", "(ILjava/lang/Object;Ljava/io/FileDescriptor;)I"},
      {"recordFileWriteLongSampleNoFD", "(JLjava/lang/Object;Ljava/io/FileDescriptor;)J"},
      {"recordFileReadLongSampleNoFD", "(JLjava/lang/Object;Ljava/io/FileDescriptor;)J"},
      {"recordSocketWriteLongSampleNoFD", "(JLjava/lang/Object;Ljava/io/FileDescriptor;)J"},
      {"recordSocketReadLongSampleNoFD", "(JLjava/lang/Object;Ljava/io/FileDescriptor;)J"},
      {"_newObj", "(Ljava/lang/Object;)V"},
      {"_newArr", "(Ljava/lang/Object;)V"},
  };
  ASSERT_EQ(static_cast<size_t>(Apis::NATIVE_METHODS_COUNT), sizeof(cases) / sizeof(cases[0]));
  jclass k = klass.as<jclass>();
  for (const Case& c : cases) {
    jmethodID method = env->GetStaticMethodID(k, c.name, c.signature);
    ASSERT_NE(nullptr, method) << c.name;
    std::string sig = c.signature;
    if (sig == "()V") {
      env->CallStaticVoidMethod(k, method);
    } else if (sig[1] == 'I') {
      for (jint count : {-1, 0, 7, 2147483647}) {
        jint got = sig.find("FileDescriptor") != std::string::npos
                       ? env->CallStaticIntMethod(k, method, count, k, nullptr)
                       : env->CallStaticIntMethod(k, method, count, k);
        EXPECT_FALSE(exceptionCleared(env)) << c.name;
        EXPECT_EQ(count, got) << c.name;
      }
    } else if (sig[1] == 'J') {
      for (jlong count : {static_cast<jlong>(-1), big, static_cast<jlong>(-big)}) {
        jlong got = env->CallStaticLongMethod(k, method, count, k, nullptr);
        EXPECT_FALSE(exceptionCleared(env)) << c.name;
        EXPECT_EQ(count, got) << c.name;
      }
    } else if (sig == "(Ljava/lang/Object;I)V") {
      env->CallStaticVoidMethod(k, method, k, 3);
    } else {
      env->CallStaticVoidMethod(k, method, k);
      EXPECT_FALSE(exceptionCleared(env)) << c.name;
      env->CallStaticVoidMethod(k, method, nullptr);
    }
    EXPECT_FALSE(exceptionCleared(env)) << c.name;
  }
  std::string log = logs.log();
  EXPECT_NE(log.find("] Done registering native methods\n"), std::string::npos) << log;
  EXPECT_TRUE(zra_test::errorLines(log).empty()) << log;
}

// The fd field is the one FileInputStream declares: a subclass that declares
// its own (left null) neither hides the stream's descriptor nor leaves its id
// for the next stream; an object that is no stream is not read at all.
TEST(InstrumentationNatives, DescriptorIsReadThroughTheDeclaringClass) {
  JNIEnv* env = zra_test::env();
  zra_test::TempDir dir;
  std::string path = dir.path() + "/data";
  { std::ofstream(path) << "x"; }
  SharedLogFolder logs;
  IoSamplingOn on;
  LocalRef shadow(env, newFileInputStream(env, "zra/fixtures/IoRoundTrips$ShadowFd", path));
  LocalRef plain(env, newFileInputStream(env, "java/io/FileInputStream", path));
  LocalRef text(env, env->NewStringUTF("no stream"));
  ASSERT_NE(nullptr, shadow.get());
  ASSERT_NE(nullptr, plain.get());

  EXPECT_EQ(5, Apis::onFileInputStreamApiCall(env, nullptr, 5, shadow.get()));
  EXPECT_EQ(6, Apis::onFileInputStreamApiCall(env, nullptr, 6, plain.get()));
  EXPECT_FALSE(env->ExceptionCheck());
  std::string streams = logs.log();
  EXPECT_EQ(streams.find("Error taking fd value"), std::string::npos) << streams;

  SharedLogFolder other;
  EXPECT_EQ(7, Apis::onFileInputStreamApiCall(env, nullptr, 7, text.get()));
  EXPECT_EQ(8, Apis::onSocketInputStreamApiCall(env, nullptr, 8, plain.get()));
  EXPECT_EQ(9, Apis::onStreamApiCall(env, plain.get(), static_cast<jfieldID>(nullptr), Apis::_file, Apis::_read, 9,
                                     ThreadSpecificIOData::_read_and_file));
  EXPECT_FALSE(env->ExceptionCheck());
  std::string log = other.log();
  // No descriptor to take from any: not an instance of the declaring class, no field id.
  size_t lines = 0;
  for (size_t at = log.find("] Error taking fd value\n"); at != std::string::npos;
       at = log.find("] Error taking fd value\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(3u, lines) << log;
}

// A class without the field, or no class at all: null, nothing pending.
TEST(InstrumentationNatives, MissingFieldOrClassLeavesNoException) {
  JNIEnv* env = zra_test::env();
  SharedLogFolder logs;
  struct Case {
    const char* className;
    const char* line;
  } cases[] = {
      {"zra/fixtures/Hello",
       "] Failed to find field id for zra/fixtures/Hello.fd - the fd of its streams is not read\n"},
      {"java/net/NoSuchStream", "] Failed to find class java/net/NoSuchStream - the fd of its streams is not read\n"},
  };
  std::string log;
  for (const Case& c : cases) {
    jclass klass = reinterpret_cast<jclass>(1);
    EXPECT_EQ(nullptr, Apis::declaredFdField(env, c.className, klass)) << c.className;
    EXPECT_EQ(nullptr, klass);
    EXPECT_FALSE(exceptionCleared(env)) << c.className;
  }
  log = logs.log();
  for (const Case& c : cases) EXPECT_NE(log.find(c.line), std::string::npos) << log;
}

// A companion class lacking a native: the failure line, no retransformation,
// and the JDK's I/O untouched.
TEST(InstrumentationMissingNative, RegistrationFailsAndNothingIsRetransformed) {
  JNIEnv* env = zra_test::env();
  jclass complete = companionWith(env, "recordFileReadSample", "(ILjava/lang/Object;)I");
  if (complete != nullptr) {
    env->DeleteLocalRef(complete);
    GTEST_SKIP() << "this JVM's companion class has every native";
  }
  SharedLogFolder logs;
  EXPECT_FALSE(Apis::InitialiseProfilerClass(env));
  EXPECT_FALSE(exceptionCleared(env));
  Apis::RetransformJavaIoObjects(env);
  Apis::RetransformJavaObjectClass(env);
  EXPECT_FALSE(exceptionCleared(env));
  std::string log = logs.log();
  EXPECT_NE(log.find("] Could not register native method  class - cannot continue with instrumentation.Will continue "
                     "without. 17\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] Natives of NativeAgentInstrumentation not registered - JDK I/O classes are not "
                     "retransformed\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Searching for class"), std::string::npos) << log;
}

TEST(InstrumentationNoCompanion, RegistrationFailsWithItsLine) {
  JNIEnv* env = zra_test::env();
  jclass present = env->FindClass(COMPANION);
  exceptionCleared(env);
  if (present != nullptr) {
    env->DeleteLocalRef(present);
    GTEST_SKIP() << "the companion class is on this JVM's class path";
  }
  SharedLogFolder logs;
  EXPECT_FALSE(Apis::InitialiseProfilerClass(env));
  EXPECT_FALSE(exceptionCleared(env));
  std::string log = logs.log();
  EXPECT_NE(log.find("] Failed to find class NativeAgentInstrumentation - cannot continue with instrumentation , "
                     "will continue without.\n"),
            std::string::npos)
      << log;
}
