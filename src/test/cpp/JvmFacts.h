// Calls into the fixture zra.fixtures.VmFacts: what Java itself reports about
// the test binary's JVM (flags, arguments, heap figures, threads).
#ifndef ZRA_JVM_FACTS_H
#define ZRA_JVM_FACTS_H

#include <gtest/gtest.h>
#include <jni.h>

#include <boost/optional.hpp>
#include <string>
#include <vector>

#include "JvmHarness.h"

namespace zra_test {
namespace facts {

// Calls a static method of VmFacts; `call` takes the class and the method id.
template <typename Call>
auto callStatic(const char* method, const char* signature, Call call) -> decltype(call(nullptr, nullptr)) {
  // Looks the class up on each call, and the local reference is freed when the call returns. A
  // missing class or method records a gtest failure, and call still runs with the null values.
  JNIEnv* env = zra_test::env();
  LocalRef klass(env, env->FindClass("zra/fixtures/VmFacts"));
  EXPECT_FALSE(exceptionCleared(env));
  jmethodID id = env->GetStaticMethodID(klass.as<jclass>(), method, signature);
  EXPECT_FALSE(exceptionCleared(env)) << method;
  // callStatic returns whatever call returns. The decltype only needs call to accept two null
  // pointers in an unevaluated context.
  return call(klass.as<jclass>(), id);
}

// Returns the long[] of the named no-argument method. A null result gives an empty vector.
inline std::vector<jlong> longs(const char* method) {
  JNIEnv* env = zra_test::env();
  return callStatic(method, "()[J", [env](jclass klass, jmethodID id) {
    LocalRef array(env, env->CallStaticObjectMethod(klass, id));
    EXPECT_FALSE(exceptionCleared(env));
    std::vector<jlong> out(array.get() != nullptr ? env->GetArrayLength(array.as<jlongArray>()) : 0);
    // The region copy is skipped for an empty array, so out.data() is never passed for zero
    // elements.
    if (!out.empty()) env->GetLongArrayRegion(array.as<jlongArray>(), 0, static_cast<jsize>(out.size()), out.data());
    return out;
  });
}

// HotSpotDiagnosticMXBean's value of the flag; none when the JVM lacks it.
inline boost::optional<std::string> flag(const char* name) {
  JNIEnv* env = zra_test::env();
  // The name is captured by pointer, so it must stay valid until the lambda has run, which happens
  // inside this call.
  return callStatic("flag", "(Ljava/lang/String;)Ljava/lang/String;", [env, name](jclass klass, jmethodID id) {
    LocalRef text(env, env->NewStringUTF(name));
    LocalRef value(env, env->CallStaticObjectMethod(klass, id, text.get()));
    EXPECT_FALSE(exceptionCleared(env));
    // Java null maps to an empty optional. Any other string is converted through javaString.
    return value.get() != nullptr ? boost::optional<std::string>(javaString(env, value.as<jstring>()))
                                  : boost::optional<std::string>();
  });
}

inline std::vector<std::string> inputArguments() {
  JNIEnv* env = zra_test::env();
  return callStatic("inputArguments", "()[Ljava/lang/String;", [env](jclass klass, jmethodID id) {
    LocalRef array(env, env->CallStaticObjectMethod(klass, id));
    EXPECT_FALSE(exceptionCleared(env));
    std::vector<std::string> out;
    jsize n = env->GetArrayLength(array.as<jobjectArray>());
    for (jsize i = 0; i < n; ++i) {
      // Each element's local reference is freed in the same iteration, so a long argument list
      // does not pile up references.
      LocalRef text(env, env->GetObjectArrayElement(array.as<jobjectArray>(), i));
      out.push_back(javaString(env, text.as<jstring>()));
    }
    return out;
  });
}

// ClassLoadingMXBean's count of the classes loaded now.
inline jint loadedClasses() {
  JNIEnv* env = zra_test::env();
  return callStatic("loadedClasses", "()I", [env](jclass klass, jmethodID id) {
    // When the call throws, count is whatever the JNI call returned and the failure is recorded.
    jint count = env->CallStaticIntMethod(klass, id);
    EXPECT_FALSE(exceptionCleared(env));
    return count;
  });
}

inline void gc() {
  JNIEnv* env = zra_test::env();
  callStatic("gc", "()V", [env](jclass klass, jmethodID id) {
    env->CallStaticVoidMethod(klass, id);
    EXPECT_FALSE(exceptionCleared(env));
  });
}

inline void runThread() {
  JNIEnv* env = zra_test::env();
  // Blocks until the Java method returns.
  callStatic("runThread", "()V", [env](jclass klass, jmethodID id) {
    env->CallStaticVoidMethod(klass, id);
    EXPECT_FALSE(exceptionCleared(env));
  });
}

// Whether a live Java thread has that id, and whether it is a daemon.
struct ThreadFacts {
  bool alive;
  bool daemon;
};

// The Java method returns a boolean[], where element 0 means alive and element 1 means daemon.
inline ThreadFacts thread(jlong javaId) {
  JNIEnv* env = zra_test::env();
  return callStatic("thread", "(J)[Z", [env, javaId](jclass klass, jmethodID id) {
    LocalRef array(env, env->CallStaticObjectMethod(klass, id, javaId));
    EXPECT_FALSE(exceptionCleared(env));
    // Both values start false, so they stay false if nothing is copied into them.
    jboolean values[2] = {JNI_FALSE, JNI_FALSE};
    env->GetBooleanArrayRegion(array.as<jbooleanArray>(), 0, 2, values);
    return ThreadFacts{values[0] == JNI_TRUE, values[1] == JNI_TRUE};
  });
}

}  // namespace facts
}  // namespace zra_test

#endif
