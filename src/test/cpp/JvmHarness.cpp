// Creates the test binary's JVM in a gtest Environment and runs the agent's
// start-up in it: SetUp is not run when ctest only lists the tests, so
// discovery starts no JVM.
#include "JvmHarness.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "ZRA_AgentGlobal.h"

namespace zra_test {

namespace {

JavaVM* g_vm = nullptr;
JNIEnv* g_env = nullptr;
jvmtiEnv* g_jvmti = nullptr;

typedef jint(JNICALL* CreateJavaVM)(JavaVM**, void**, void*);

// The JVM's libjvm, loaded by path as the java launcher loads it, so that one
// binary runs on any installed JDK: ZRA_TEST_LIBJVM names another JDK's (the
// entries of a second JDK), JDK 17's otherwise.
class JvmEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* libjvm = std::getenv("ZRA_TEST_LIBJVM");
    if (libjvm == nullptr || *libjvm == '\0') libjvm = ZRA_TEST_LIBJVM_DEFAULT;
    if (access(libjvm, R_OK) != 0) GTEST_SKIP() << "JDK not installed: " << libjvm;
    void* library = dlopen(libjvm, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto createJavaVM = reinterpret_cast<CreateJavaVM>(dlsym(library, "JNI_CreateJavaVM"));
    ASSERT_NE(createJavaVM, nullptr) << libjvm;

    // The performance data stays in the heap: the JVM is never destroyed, so a
    // file in /tmp/hsperfdata_<user> would outlive the test.
    std::vector<std::string> texts = {"-Xcheck:jni", "-XX:+PerfDisableSharedMem",
                                      std::string("-Djava.class.path=") + ZRA_TEST_CLASSES};
    // Entries that need another JVM set-up (another collector...) pass it here.
    if (const char* extra = std::getenv("ZRA_TEST_JVM_OPTIONS")) {
      std::istringstream words(extra);
      std::string word;
      while (words >> word) texts.push_back(word);
    }
    std::vector<JavaVMOption> options(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      options[i].optionString = const_cast<char*>(texts[i].c_str());
      options[i].extraInfo = nullptr;
    }
    JavaVMInitArgs args;
    args.version = JNI_VERSION_10;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    args.ignoreUnrecognized = JNI_FALSE;
    jint rc = createJavaVM(&g_vm, reinterpret_cast<void**>(&g_env), &args);
    ASSERT_EQ(rc, JNI_OK) << "JNI_CreateJavaVM";

    // An agent started at load (-agentlib:zraload) has run the start-up and
    // the VM init itself: its environment is the main one, the gate is open.
    if (ZRA_AgentGlobal::VMGlobals.jvmti_env != nullptr) {
      g_jvmti = ZRA_AgentGlobal::jvmti();
      return;
    }

    // The agent's start-up, as an entry point runs it (without the option
    // ZRA: no JVM flag is changed), then the JVM-ready step of the VM-init
    // callback on this thread. The JVM-ready gate stays closed.
    ASSERT_TRUE(ZRA_AgentGlobal::data()->init(g_vm, ""));
    g_jvmti = ZRA_AgentGlobal::jvmti();
    ASSERT_NE(g_jvmti, nullptr);
    jvmtiCapabilities caps = {};
    caps.can_get_line_numbers = 1;
    ASSERT_EQ(g_jvmti->AddCapabilities(&caps), JVMTI_ERROR_NONE);

    jthread self = nullptr;
    ASSERT_EQ(g_jvmti->GetCurrentThread(&self), JVMTI_ERROR_NONE);
    ZRA_AgentGlobal::loadVMStructs(g_jvmti, g_env, self);
    g_env->DeleteLocalRef(self);
  }
  // The JVM stays until the process ends: DestroyJavaVM would wait for its
  // non-daemon threads and cannot be followed by another JVM anyway.
};

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new JvmEnvironment);

}  // namespace

JavaVM* jvm() { return g_vm; }
JNIEnv* env() { return g_env; }
jvmtiEnv* jvmti() { return g_jvmti; }

bool exceptionCleared(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

std::string javaString(JNIEnv* env, jstring text) {
  if (text == nullptr) return std::string();
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (exceptionCleared(env) || chars == nullptr) return std::string();
  std::string out(chars);
  env->ReleaseStringUTFChars(text, chars);
  return out;
}

}  // namespace zra_test
