// The JVM of the JVM test binary: one per process, created before the first
// test with -Xcheck:jni and the fixture classes on its class path, from JDK
// 17's libjvm or the one that ZRA_TEST_LIBJVM names (every test is skipped
// when that file is missing). The agent's
// start-up (ZRA_AgentGlobal::init, without options) has run in it, and
// loadVMStructs on the test thread; its main JVMTI environment is
// ZRA_AgentGlobal::VMGlobals.jvmti_env. The JVM-ready gate is closed. Tests
// run on the thread that created the JVM, which stays attached. With the
// agent started at load (-agentlib:zraload) its own start-up stands instead.
#ifndef ZRA_JVM_HARNESS_H
#define ZRA_JVM_HARNESS_H

#include <jni.h>
#include <jvmti.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "TestUtil.h"

namespace zra_test {

JavaVM* jvm();
JNIEnv* env();
jvmtiEnv* jvmti();

// True, after clearing it, when a Java exception is pending: the test's own
// check after every JNI call that may throw (-Xcheck:jni wants one).
bool exceptionCleared(JNIEnv* env);

// Deletes a local reference when the scope ends: the test thread never
// returns to Java, so its local references would pile up.
class LocalRef {
 public:
  LocalRef(JNIEnv* env, jobject ref) : m_env(env), m_ref(ref) {}
  ~LocalRef() {
    if (m_ref != nullptr) m_env->DeleteLocalRef(m_ref);
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  jobject get() const { return m_ref; }
  template <typename T>
  T as() const {
    return static_cast<T>(m_ref);
  }

 private:
  JNIEnv* m_env;
  jobject m_ref;
};

// UTF-8 characters of a Java string ("" for null).
std::string javaString(JNIEnv* env, jstring text);

// Standard output, where -Xcheck:jni writes its warnings, captured for the
// test and written out again at its end, for ctest's check as well.
class JniWarnings {
 public:
  JniWarnings() : m_capture(new FdCapture(STDOUT_FILENO)) {}
  ~JniWarnings() {
    std::string seen = m_capture->text();
    m_capture.reset();
    std::fputs(seen.c_str(), stdout);
    std::fflush(stdout);
  }
  std::string text() const { return m_capture->text(); }

 private:
  std::unique_ptr<FdCapture> m_capture;
};

}  // namespace zra_test

#endif
