// Small JNI and JVMTI operations several parts of the agent share: thread ids,
// loaded classes by name, class signatures, method names, line numbers, the
// heap figures of java.lang.Runtime, toString(), and the CPU time of JVM
// threads whose names match a pattern.
//
// Threads: any thread attached to the JVM, with its own JNI environment; the
// JVMTI calls use the main environment of ZRA_AgentGlobal::VMGlobals. The
// one-time lookups are thread-safe. Every operation leaves no Java exception
// pending and no local reference or JVMTI allocation behind.
#ifndef ZRA_JNI_API_H
#define ZRA_JNI_API_H

#include <ace/Basic_Types.h>
#include <jni.h>
#include <jvmti.h>

#include <boost/noncopyable.hpp>
#include <chrono>
#include <string>

#include "ZRA_AgentGlobal.h"
#include "ZRA_Utils.h"

class ZRA_JVM_Symbol;

// Holds one JVMTI-allocated result and releases it with Deallocate on the
// main environment when it goes out of scope.
template <typename T>
class JvmtiDeallocator : private boost::noncopyable {
 public:
  JvmtiDeallocator() : m_ptr(nullptr) {}
  ~JvmtiDeallocator() {
    jvmtiEnv* env = ZRA_AgentGlobal::VMGlobals.jvmti_env;
    if (m_ptr != nullptr && env != nullptr) env->Deallocate(reinterpret_cast<unsigned char*>(m_ptr));
  }
  T* get_addr() { return &m_ptr; }
  T get() const { return m_ptr; }

 private:
  T m_ptr;
};

// Deletes a local reference when the scope ends: threads that never return to
// Java would otherwise pile their references up.
class ZRA_LocalRef : private boost::noncopyable {
 public:
  ZRA_LocalRef(JNIEnv* env, jobject ref) : m_env(env), m_ref(ref) {}
  ~ZRA_LocalRef() {
    if (m_ref != nullptr) m_env->DeleteLocalRef(m_ref);
  }
  jobject get() const { return m_ref; }
  template <typename T>
  T as() const {
    return static_cast<T>(m_ref);
  }

 private:
  JNIEnv* m_env;
  jobject m_ref;
};

class ZRA_jniAPI : public nonconstructible_::nonconstructible {
 public:
  // The JNI environment of the calling thread, or null when it is not
  // attached (or no JVM is known yet).
  static JNIEnv* envOfThisThread();
  // True when an exception was pending; it is cleared.
  static bool exceptionCleared(JNIEnv* env);
  // thread.getId(), or -1.
  static jlong getThreadId(JNIEnv* env, jthread thread);
  // A new global reference to the loaded class of that internal name
  // ("java/lang/String"), or null. The caller owns the reference.
  static jclass classForName(JNIEnv* env, const std::string& name);
  // "Ljava/lang/String;", or "UNDEF".
  static std::string getClassSignature(jclass clazz);
  static std::string getClassSignature(JNIEnv* env, jobject obj);
  // Runtime's figures: used = total - free. False, outputs -1, when they
  // cannot be had.
  static bool getHeapUsage(JNIEnv* env, jlong& o_used, jlong& o_total);
  // Runtime's free, total and max; a figure whose method is missing is -1.
  static bool getHeapUsage(JNIEnv* env, jlong& o_free, jlong& o_total, jlong& o_max);
  // Runtime.maxMemory(), or -1.
  static jlong getMaxHeapCfg(JNIEnv* env);
  // obj.toString(), or "" (also when it throws).
  static std::string toString(JNIEnv* env, jobject obj);
  // Class signature, and method name followed by the method signature.
  static bool methodId2Symbol(jmethodID id, std::string& o_class_name, std::string& o_method_name);
  // The cached symbol of the method, or ZRA_JVM_Symbol::sEmpty.
  static const ZRA_JVM_Symbol* methodId2Symbol(jmethodID id);
  // Line of the last entry not starting after `location` in a table sorted by
  // start location; 0 when there is none.
  static ACE_INT32 getLineNumber(jlocation location, jvmtiLineNumberEntry* table, ACE_INT32 count);
  // Line of the method's entry whose range holds `location`; lineBefore when
  // the method has no line table.
  static ACE_INT32 getLineNumber(jlocation location, jmethodID method, ACE_INT32 lineBefore);
  static jmethodID getMethodId(JNIEnv* env, const char* clazz, const char* method, const char* signature);
  static jmethodID getStaticMethodId(JNIEnv* env, const char* clazz, const char* method, const char* signature);
  // Sum of times[i] over the names[i] that contain `pattern`.
  static std::chrono::nanoseconds getInternalThreadCPUTime(JNIEnv* env, jobjectArray names, jlongArray times,
                                                           const char* pattern);
};

// Heap figures from java.lang.Runtime for collectors the HotSpot readers do
// not read. They call Java: not inside a garbage-collection event.
class ZRA_UnSupportedGC : public nonconstructible_::nonconstructible {
 public:
  // 0 when env is null or the figures cannot be had.
  static ACE_UINT64 getTotalMemory(JNIEnv* env);
  static ACE_UINT64 getUsedMemory(JNIEnv* env);
  static ACE_UINT64 getOldRegionUsedMemory(JNIEnv*) { return 0; }
  static ACE_UINT64 getOldRegionTotalMemory(JNIEnv*) { return 0; }
};

#endif
