// The JVM tests' view of the host agent's stand-in classes
// (src/test/java/com/quillmet/...): what ProfilerService recorded, its
// settings, and calls of Java fixture methods from the test thread.
#ifndef ZRA_HOST_FIXTURES_H
#define ZRA_HOST_FIXTURES_H

#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <vector>

#include "JvmHarness.h"

namespace zra_test {

// JNI internal class names, with slashes, as FindClass expects them.
const char* const PROFILER_SERVICE = "com/quillmet/apm/bootstrap/profiler/ProfilerService";
const char* const NATIVE_AGENT_BRIDGE = "com/quillmet/apm/bootstrap/profiler/NativeAgentBridge";
const char* const AGGREGATOR = "com/trelvo/apm/kpi/profiler/APIProfilingDataAggregator";
const char* const BREV_BRIDGE = "com/navercorp/pinpoint/bootstrap/profiler/BrevNativeAgentBridge";

// A local reference to the class, checked.
inline jclass findClass(JNIEnv* env, const char* name) {
  // The returned local reference belongs to the caller, who usually wraps it in a LocalRef. On
  // failure the pending error is cleared, gtest records a failure naming the class, and null is
  // returned.
  jclass cls = env->FindClass(name);
  EXPECT_FALSE(exceptionCleared(env)) << name;
  EXPECT_NE(cls, nullptr) << name;
  return cls;
}

// System.gc() from the test thread.
inline void systemGc(JNIEnv* env) {
  LocalRef system(env, findClass(env, "java/lang/System"));
  jmethodID gc = env->GetStaticMethodID(system.as<jclass>(), "gc", "()V");
  // ASSERT_* returns from this void function, so the call is skipped when the method lookup
  // failed.
  ASSERT_FALSE(exceptionCleared(env));
  env->CallStaticVoidMethod(system.as<jclass>(), gc);
  ASSERT_FALSE(exceptionCleared(env));
}

// One recorded call of the host's ProfilerService: "sendProfileData:JFR",
// the bytes it received, and whether it ran on a daemon thread.
struct HostCall {
  std::string call;
  std::string bytes;
  bool daemon;
};

class ProfilerServiceFixture {
 public:
  // m_env is used for every later call, so the fixture may only be used on the thread that created
  // it. m_cls keeps the class reference alive until the fixture is destroyed.
  explicit ProfilerServiceFixture(JNIEnv* env) : m_env(env), m_cls(env, findClass(env, PROFILER_SERVICE)) {}

  jclass cls() const { return m_cls.as<jclass>(); }

  // Stores a string in a static String field of the class. A null value stores Java null. Each
  // ASSERT ends the setter early when the field is missing or the store throws.
  void setString(const char* field, const char* value) {
    jfieldID id = m_env->GetStaticFieldID(cls(), field, "Ljava/lang/String;");
    ASSERT_FALSE(exceptionCleared(m_env));
    LocalRef text(m_env, value != nullptr ? m_env->NewStringUTF(value) : nullptr);
    m_env->SetStaticObjectField(cls(), id, text.get());
    ASSERT_FALSE(exceptionCleared(m_env));
  }
  void setWorkPath(const std::string& path) { setString("workPath", path.c_str()); }
  void throwFor(const char* type) { setString("throwFor", type); }
  // Null lets the held calls return.
  void stallFor(const char* type) { setString("stallFor", type); }
  // Sets the static int field that the class reads under that name.
  void keepBytesUpTo(int length) {
    jfieldID id = m_env->GetStaticFieldID(cls(), "keepBytesUpTo", "I");
    ASSERT_FALSE(exceptionCleared(m_env));
    m_env->SetStaticIntField(cls(), id, static_cast<jint>(length));
    ASSERT_FALSE(exceptionCleared(m_env));
  }

  int count() { return static_cast<int>(callStatic("callCount", "()I").i); }

  // Asks the Java side to wait up to millis for n recorded calls. Returns false on timeout, and
  // also when the call threw, because an exception leaves done unset to true.
  bool await(int n, int millis = 10000) {
    jmethodID id = m_env->GetStaticMethodID(cls(), "awaitCalls", "(IJ)Z");
    EXPECT_FALSE(exceptionCleared(m_env));
    jboolean done = m_env->CallStaticBooleanMethod(cls(), id, static_cast<jint>(n), static_cast<jlong>(millis));
    EXPECT_FALSE(exceptionCleared(m_env));
    return done == JNI_TRUE;
  }

  // Reads the count once and then fetches each index, so calls recorded after count() are not
  // included.
  std::vector<HostCall> calls() {
    std::vector<HostCall> out;
    int n = count();
    jmethodID call = method("call", "(I)Ljava/lang/String;");
    jmethodID bytes = method("bytes", "(I)[B");
    jmethodID daemon = method("onDaemon", "(I)Z");
    for (int i = 0; i < n; ++i) {
      HostCall c;
      LocalRef text(m_env, m_env->CallStaticObjectMethod(cls(), call, static_cast<jint>(i)));
      EXPECT_FALSE(exceptionCleared(m_env));
      c.call = javaString(m_env, text.as<jstring>());
      LocalRef array(m_env, m_env->CallStaticObjectMethod(cls(), bytes, static_cast<jint>(i)));
      EXPECT_FALSE(exceptionCleared(m_env));
      // A null array leaves bytes empty. A zero-length array copies nothing.
      if (array.get() != nullptr) {
        jsize length = m_env->GetArrayLength(array.as<jbyteArray>());
        c.bytes.resize(static_cast<size_t>(length));
        // Copies straight into the string's buffer, which resize() has just sized.
        m_env->GetByteArrayRegion(array.as<jbyteArray>(), 0, length, reinterpret_cast<jbyte*>(&c.bytes[0]));
        EXPECT_FALSE(exceptionCleared(m_env));
      }
      c.daemon = m_env->CallStaticBooleanMethod(cls(), daemon, static_cast<jint>(i)) == JNI_TRUE;
      EXPECT_FALSE(exceptionCleared(m_env));
      out.push_back(c);
    }
    return out;
  }

  // The recorded calls without those of the binding (getWorkPath, getInstance).
  std::vector<HostCall> deliveries() {
    std::vector<HostCall> out;
    // Matches whole call names, so "sendProfileData:JFR" and similar entries are kept.
    for (HostCall& c : calls()) {
      if (c.call != "getWorkPath" && c.call != "getInstance") out.push_back(c);
    }
    return out;
  }

 private:
  jmethodID method(const char* name, const char* signature) {
    jmethodID id = m_env->GetStaticMethodID(cls(), name, signature);
    EXPECT_FALSE(exceptionCleared(m_env)) << name;
    return id;
  }
  // Always uses CallStaticIntMethod, so it suits only methods that return int.
  jvalue callStatic(const char* name, const char* signature) {
    jvalue v;
    v.i = m_env->CallStaticIntMethod(cls(), method(name, signature));
    EXPECT_FALSE(exceptionCleared(m_env));
    return v;
  }

  // Not owned; it must outlive the fixture.
  JNIEnv* m_env;
  LocalRef m_cls;
};

}  // namespace zra_test

#endif
