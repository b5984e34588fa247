/*
 * Wraps the JNI and JVMTI calls the agent uses so that most of them clear any pending exception
 * and return a fallback (null, -1, 0, an empty string or "UNDEF") rather than leave it to the
 * caller. java.lang.Runtime's class, methods and instance are resolved once per process into
 * global references shared by the heap-usage queries. Method-to-symbol lookups go through the
 * process-wide symbol cache. JVMTI out-parameters are held in JvmtiDeallocator wrappers, and local
 * references handed back by JVMTI are deleted through the calling thread's own environment.
 */
#include "ZRA_jniAPI.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "ZRA_LogRate.h"
#include "ZRA_Logger.h"
#include "ZRA_SymbolCache.h"

namespace {

// Returned by getClassSignature for a null class or a failed JVMTI call.
const char UNDEF[] = "UNDEF";
// Extra local-reference room on top of the one reference per loaded class that classForName plans
// for.
constexpr jint LOCAL_REF_SLACK = 16;

// The GC CPU monitor asks for the GC threads' time every telemetry tick.
ZRA_LogRate g_noPatternThreads("rate_limit_no_pattern_threads");

// Finds the class, then the static or instance method. Any exception is cleared and turns into
// null, and the class's local reference is released before returning.
jmethodID lookupMethod(JNIEnv* env, const char* clazz, const char* method, const char* signature, bool isStatic) {
  jclass klass = env->FindClass(clazz);
  if (ZRA_jniAPI::exceptionCleared(env) || klass == nullptr) return nullptr;
  jmethodID id = isStatic ? env->GetStaticMethodID(klass, method, signature) : env->GetMethodID(klass, method, signature);
  if (ZRA_jniAPI::exceptionCleared(env)) id = nullptr;
  env->DeleteLocalRef(klass);
  return id;
}

// java.lang.Runtime, its methods and the Runtime object, looked up once per
// process; a lookup that fails stays null.
struct RuntimeRefs {
  jclass clazz = nullptr;  // global reference
  jmethodID getRuntime = nullptr;
  jmethodID freeMemory = nullptr;
  jmethodID totalMemory = nullptr;
  jmethodID maxMemory = nullptr;
  jobject runtime = nullptr;  // global reference
};

// Everything is resolved under std::call_once with whatever environment the first caller passes.
// Later callers get the same stored result, even after a failed first attempt, with no retry. Each
// missing method stays null independently, and the Runtime object is fetched only when getRuntime
// resolved.
const RuntimeRefs& runtimeRefs(JNIEnv* env) {
  static RuntimeRefs refs;
  static std::once_flag once;
  std::call_once(once, [env] {
    jclass klass = env->FindClass("java/lang/Runtime");
    if (ZRA_jniAPI::exceptionCleared(env) || klass == nullptr) return;
    // Promoted to a global reference before the local one is deleted, because the result is kept
    // past this call and used from other threads.
    refs.clazz = static_cast<jclass>(env->NewGlobalRef(klass));
    env->DeleteLocalRef(klass);
    if (refs.clazz == nullptr) return;
    refs.getRuntime = env->GetStaticMethodID(refs.clazz, "getRuntime", "()Ljava/lang/Runtime;");
    if (ZRA_jniAPI::exceptionCleared(env)) refs.getRuntime = nullptr;
    refs.freeMemory = env->GetMethodID(refs.clazz, "freeMemory", "()J");
    if (ZRA_jniAPI::exceptionCleared(env)) refs.freeMemory = nullptr;
    refs.totalMemory = env->GetMethodID(refs.clazz, "totalMemory", "()J");
    if (ZRA_jniAPI::exceptionCleared(env)) refs.totalMemory = nullptr;
    refs.maxMemory = env->GetMethodID(refs.clazz, "maxMemory", "()J");
    if (ZRA_jniAPI::exceptionCleared(env)) refs.maxMemory = nullptr;
    if (refs.getRuntime == nullptr) return;
    jobject runtime = env->CallStaticObjectMethod(refs.clazz, refs.getRuntime);
    if (ZRA_jniAPI::exceptionCleared(env) || runtime == nullptr) return;
    refs.runtime = env->NewGlobalRef(runtime);
    env->DeleteLocalRef(runtime);
  });
  return refs;
}

// A long-valued method of the Runtime object; false when it threw.
bool callLong(JNIEnv* env, jobject runtime, jmethodID method, jlong& o_value) {
  // o_value is written only when no exception was raised, so a failure leaves the caller's preset
  // -1 in place.
  jlong value = env->CallLongMethod(runtime, method);
  if (ZRA_jniAPI::exceptionCleared(env)) return false;
  o_value = value;
  return true;
}

// The environment of the calling thread, to delete the local references that
// JVMTI hands out.
JNIEnv* currentEnv() {
  // Reads the VM pointer from VMGlobals directly. On a thread not attached to the VM it returns
  // null, and deleteLocal then does nothing.
  JavaVM* vm = ZRA_AgentGlobal::VMGlobals.java_vm;
  void* env = nullptr;
  if (vm == nullptr || vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) return nullptr;
  return static_cast<JNIEnv*>(env);
}

void deleteLocal(jobject ref) {
  if (ref == nullptr) return;
  if (JNIEnv* env = currentEnv()) env->DeleteLocalRef(ref);
}

}  // namespace

// Returns null when no VM is known yet or when the calling thread is not attached.
JNIEnv* ZRA_jniAPI::envOfThisThread() {
  JavaVM* vm = ZRA_AgentGlobal::jvm();
  JNIEnv* env = nullptr;
  if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return nullptr;
  return env;
}

// Returns true when an exception was pending, and clears it so the caller can go on making JNI
// calls.
bool ZRA_jniAPI::exceptionCleared(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

jlong ZRA_jniAPI::getThreadId(JNIEnv* env, jthread thread) {
  // The method id is looked up on the first call only and kept for the process. If that lookup
  // fails, every later call returns -1 with no retry.
  static jmethodID getId = lookupMethod(env, "java/lang/Thread", "getId", "()J", false);
  if (getId == nullptr) return -1;
  jlong id = env->CallLongMethod(thread, getId);
  return ZRA_jniAPI::exceptionCleared(env) ? -1 : id;
}

// Matches the name against loaded classes' JVM signatures. For the name "java/lang/String", the
// signature "Ljava/lang/String;" loses its leading L to leave 17 characters, one more than the
// name's 16, and the first 16 match. Array signatures and signatures of three characters or fewer
// are skipped. The result is a new global reference owned by the caller, or null.
jclass ZRA_jniAPI::classForName(JNIEnv* env, const std::string& name) {
  ZRA_LOG_INFO("Searching for class by signature [" << name << "]");
  jvmtiEnv* jvmti = ZRA_AgentGlobal::VMGlobals.jvmti_env;
  jint count = 0;
  JvmtiDeallocator<jclass*> classes;
  if (jvmti->GetLoadedClasses(&count, classes.get_addr()) != JVMTI_ERROR_NONE || classes.get() == nullptr) {
    return nullptr;
  }
  // JVMTI made a local reference per class: tell checked JNI they are planned.
  env->EnsureLocalCapacity(std::min<jint>(count, std::numeric_limits<jint>::max() - LOCAL_REF_SLACK) + LOCAL_REF_SLACK);
  // A failed capacity request is not fatal; its exception is cleared and the scan goes on.
  ZRA_jniAPI::exceptionCleared(env);

  jclass found = nullptr;
  for (jint i = 0; i < count; ++i) {
    jclass klass = classes.get()[i];
    // After a match no more signatures are fetched, but the loop keeps running so that every local
    // reference JVMTI returned is deleted.
    if (found == nullptr) {
      JvmtiDeallocator<char*> signature;
      if (jvmti->GetClassSignature(klass, signature.get_addr(), nullptr) == JVMTI_ERROR_NONE &&
          signature.get() != nullptr) {
        const char* sig = signature.get();
        size_t length = std::strlen(sig);
        if (length > 3 && sig[0] != '[') {
          const char* rest = sig[0] == 'L' ? sig + 1 : sig;
          size_t restLength = std::strlen(rest);
          if (restLength == name.size() + 1 && std::strncmp(rest, name.c_str(), name.size()) == 0) {
            ZRA_LOG_INFO("Found class " << sig);
            found = static_cast<jclass>(env->NewGlobalRef(klass));
          }
        }
      }
    }
    env->DeleteLocalRef(klass);
  }
  return found;
}

// The JVMTI-allocated signature is copied into a std::string before its deallocator frees it.
std::string ZRA_jniAPI::getClassSignature(jclass clazz) {
  if (clazz == nullptr) return UNDEF;
  JvmtiDeallocator<char*> signature;
  jvmtiEnv* jvmti = ZRA_AgentGlobal::VMGlobals.jvmti_env;
  if (jvmti->GetClassSignature(clazz, signature.get_addr(), nullptr) != JVMTI_ERROR_NONE || signature.get() == nullptr) {
    return UNDEF;
  }
  return signature.get();
}

std::string ZRA_jniAPI::getClassSignature(JNIEnv* env, jobject obj) {
  jclass klass = env->GetObjectClass(obj);
  std::string signature = getClassSignature(klass);
  // Only the class's local reference is released; obj stays with the caller.
  if (klass != nullptr) env->DeleteLocalRef(klass);
  return signature;
}

bool ZRA_jniAPI::getHeapUsage(JNIEnv* env, jlong& o_used, jlong& o_total) {
  const RuntimeRefs& refs = runtimeRefs(env);
  // The outputs are set to -1 first, so every failure path leaves them at -1.
  o_used = -1;
  o_total = -1;
  if (refs.clazz == nullptr || refs.getRuntime == nullptr || refs.freeMemory == nullptr ||
      refs.totalMemory == nullptr) {
    return false;
  }
  // A fresh local Runtime object is fetched on each call. used is total minus free: 512 MiB total
  // with 200 MiB free gives 312 MiB.
  jobject runtime = env->CallStaticObjectMethod(refs.clazz, refs.getRuntime);
  if (ZRA_jniAPI::exceptionCleared(env) || runtime == nullptr) {
    if (runtime != nullptr) env->DeleteLocalRef(runtime);
    return false;
  }
  jlong free = 0;
  jlong total = 0;
  // The && stops after a failed freeMemory, so totalMemory is never called right after an
  // exception was cleared.
  bool ok = callLong(env, runtime, refs.freeMemory, free) && callLong(env, runtime, refs.totalMemory, total);
  env->DeleteLocalRef(runtime);
  if (!ok) return false;
  o_total = total;
  o_used = total - free;
  return true;
}

bool ZRA_jniAPI::getHeapUsage(JNIEnv* env, jlong& o_free, jlong& o_total, jlong& o_max) {
  const RuntimeRefs& refs = runtimeRefs(env);
  // Uses the cached global Runtime object. A method that failed to resolve leaves its output at -1
  // while the call still returns true. A call that throws returns false and leaves the outputs
  // untouched.
  if (refs.clazz == nullptr || refs.getRuntime == nullptr || refs.runtime == nullptr) return false;
  jlong free = -1;
  jlong total = -1;
  jlong max = -1;
  if ((refs.freeMemory != nullptr && !callLong(env, refs.runtime, refs.freeMemory, free)) ||
      (refs.totalMemory != nullptr && !callLong(env, refs.runtime, refs.totalMemory, total)) ||
      (refs.maxMemory != nullptr && !callLong(env, refs.runtime, refs.maxMemory, max))) {
    return false;
  }
  o_free = free;
  o_total = total;
  o_max = max;
  return true;
}

jlong ZRA_jniAPI::getMaxHeapCfg(JNIEnv* env) {
  const RuntimeRefs& refs = runtimeRefs(env);
  // Returns -1 when any reference is missing or when maxMemory throws.
  jlong max = -1;
  if (refs.clazz == nullptr || refs.getRuntime == nullptr || refs.runtime == nullptr || refs.maxMemory == nullptr ||
      !callLong(env, refs.runtime, refs.maxMemory, max)) {
    return -1;
  }
  return max;
}

std::string ZRA_jniAPI::toString(JNIEnv* env, jobject obj) {
  if (obj == nullptr) return std::string();
  jclass klass = env->GetObjectClass(obj);
  // toString is resolved on the object's runtime class, so an override or an inherited version is
  // found.
  jmethodID method = env->GetMethodID(klass, "toString", "()Ljava/lang/String;");
  if (ZRA_jniAPI::exceptionCleared(env)) method = nullptr;
  env->DeleteLocalRef(klass);
  if (method == nullptr) return std::string();

  jstring text = static_cast<jstring>(env->CallObjectMethod(obj, method));
  std::string result;
  if (!ZRA_jniAPI::exceptionCleared(env) && text != nullptr) {
    // The modified UTF-8 characters are copied into result before they are released.
    const char* chars = env->GetStringUTFChars(text, nullptr);
    if (!ZRA_jniAPI::exceptionCleared(env) && chars != nullptr) result = chars;
    if (chars != nullptr) env->ReleaseStringUTFChars(text, chars);
  }
  if (text != nullptr) env->DeleteLocalRef(text);
  return result;
}

// The class name is the JVM signature, e.g. "Ljava/lang/String;". The method name is the name and
// signature joined, e.g. "length()I". Both outputs are written only on success.
bool ZRA_jniAPI::methodId2Symbol(jmethodID id, std::string& o_class_name, std::string& o_method_name) {
  jvmtiEnv* jvmti = ZRA_AgentGlobal::VMGlobals.jvmti_env;
  JvmtiDeallocator<char*> name;
  JvmtiDeallocator<char*> signature;
  if (handle_jvmti_error(jvmti->GetMethodName(id, name.get_addr(), signature.get_addr(), nullptr),
                         "Failed to get method name") != zra::utils::Constants::SUCCESS) {
    return false;
  }
  jclass klass = nullptr;
  if (handle_jvmti_error(jvmti->GetMethodDeclaringClass(id, &klass), "Failed to get method declaring class") !=
      zra::utils::Constants::SUCCESS) {
    return false;
  }
  JvmtiDeallocator<char*> classSignature;
  jvmtiError rc = jvmti->GetClassSignature(klass, classSignature.get_addr(), nullptr);
  // The declaring class's local reference is released before the error check, so it is freed on
  // both paths.
  deleteLocal(klass);
  if (handle_jvmti_error(rc, "Failed to get class siganture") != zra::utils::Constants::SUCCESS) return false;
  o_class_name = classSignature.get() != nullptr ? classSignature.get() : "";
  o_method_name = std::string(name.get() != nullptr ? name.get() : "") + (signature.get() != nullptr ? signature.get() : "");
  return true;
}

const ZRA_JVM_Symbol* ZRA_jniAPI::methodId2Symbol(jmethodID id) {
  // The jmethodID value itself is the cache key. A hit returns the stored symbol without any JVMTI
  // calls.
  ACE_UINT64 key = reinterpret_cast<ACE_UINT64>(id);
  ZRA_SymbolCache* cache = ZRA_SymbolCache::instance();
  if (auto hit = cache->find(key)) return *hit;

  jvmtiEnv* jvmti = ZRA_AgentGlobal::VMGlobals.jvmti_env;
  JvmtiDeallocator<char*> name;
  JvmtiDeallocator<char*> signature;
  if (handle_jvmti_error(jvmti->GetMethodName(id, name.get_addr(), signature.get_addr(), nullptr),
                         "Failed to get method name") != zra::utils::Constants::SUCCESS) {
    ZRA_LOG_ERROR("Method ID " << static_cast<const void*>(id) << " not found ");
    // Failures return the shared empty symbol and are not cached, so the next call for the same id
    // tries JVMTI again.
    return &ZRA_JVM_Symbol::sEmpty;
  }
  ZRA_JVM_Symbol symbol(key, ZRA_JVM_Symbol::MAX_READ_ATTEMPTS());
  symbol.name(name.get());
  symbol.signature(signature.get());

  jclass klass = nullptr;
  if (handle_jvmti_error(jvmti->GetMethodDeclaringClass(id, &klass), "Failed to get method declaring class") !=
      zra::utils::Constants::SUCCESS) {
    return &ZRA_JVM_Symbol::sEmpty;
  }
  JvmtiDeallocator<char*> classSignature;
  jvmtiError rc = jvmti->GetClassSignature(klass, classSignature.get_addr(), nullptr);
  deleteLocal(klass);
  if (handle_jvmti_error(rc, "Failed to get class siganture") != zra::utils::Constants::SUCCESS) {
    return &ZRA_JVM_Symbol::sEmpty;
  }
  symbol.class_name(classSignature.get());
  // Only a symbol with name, signature and class name all resolved reaches the cache.
  return cache->add(std::move(symbol));
}

ACE_INT32 ZRA_jniAPI::getLineNumber(jlocation location, jvmtiLineNumberEntry* table, ACE_INT32 count) {
  // The entries must be sorted by ascending start_location. A null or empty table, or a location
  // before the first entry, gives 0.
  if (table == nullptr || count <= 0 || location < table[0].start_location) return 0;
  ACE_INT32 at = 0;
  // Halving steps, then forward while the next entry still starts in time.
  for (ACE_INT32 step = count / 2; step > 0; step /= 2) {
    // Trace with starts {0, 5, 12} and location 7: the single step of 1 moves at to 1 because 5 <=
    // 7. The forward loop then stops because 12 > 7, giving entry 1's line.
    if (at + step < count && table[at + step].start_location <= location) at += step;
  }
  while (at + 1 < count && table[at + 1].start_location <= location) ++at;
  return table[at].line_number;
}

ACE_INT32 ZRA_jniAPI::getLineNumber(jlocation location, jmethodID method, ACE_INT32 lineBefore) {
  jvmtiEnv* jvmti = ZRA_AgentGlobal::VMGlobals.jvmti_env;
  jint count = 0;
  JvmtiDeallocator<jvmtiLineNumberEntry*> table;
  // A JVMTI failure or an empty table returns lineBefore unchanged.
  if (jvmti->GetLineNumberTable(method, &count, table.get_addr()) != JVMTI_ERROR_NONE || count <= 0 ||
      table.get() == nullptr) {
    return lineBefore;
  }
  const jvmtiLineNumberEntry* entries = table.get();
  // A single entry gives its line whatever the location.
  if (count == 1) return entries[0].line_number;
  // Linear scan for the entry whose range holds location. The last entry's range is open-ended,
  // and a location before the first entry falls through to 0.
  for (jint i = 0; i < count; ++i) {
    bool started = entries[i].start_location <= location;
    bool ended = i + 1 < count && location >= entries[i + 1].start_location;
    if (started && !ended) return entries[i].line_number;
  }
  return 0;
}

jmethodID ZRA_jniAPI::getMethodId(JNIEnv* env, const char* clazz, const char* method, const char* signature) {
  return lookupMethod(env, clazz, method, signature, false);
}

jmethodID ZRA_jniAPI::getStaticMethodId(JNIEnv* env, const char* clazz, const char* method, const char* signature) {
  return lookupMethod(env, clazz, method, signature, true);
}

std::chrono::nanoseconds ZRA_jniAPI::getInternalThreadCPUTime(JNIEnv* env, jobjectArray names, jlongArray times,
                                                               const char* pattern) {
  // The two arrays come from different calls: only indexes both have count.
  jsize count = std::min(env->GetArrayLength(names), env->GetArrayLength(times));
  // Releasing with JNI_ABORT discards the elements without copying them back, since they are only
  // read.
  jlong* cpu = env->GetLongArrayElements(times, nullptr);
  if (ZRA_jniAPI::exceptionCleared(env) || cpu == nullptr) return std::chrono::nanoseconds(0);
  jlong sum = 0;
  bool matched = false;
  for (jsize i = 0; i < count; ++i) {
    jstring name = static_cast<jstring>(env->GetObjectArrayElement(names, i));
    if (ZRA_jniAPI::exceptionCleared(env) || name == nullptr) continue;
    const char* chars = env->GetStringUTFChars(name, nullptr);
    // A name matches when pattern occurs anywhere in it. Matched times are summed as given and
    // returned as nanoseconds.
    if (!ZRA_jniAPI::exceptionCleared(env) && chars != nullptr && std::strstr(chars, pattern) != nullptr) {
      sum += cpu[i];
      matched = true;
    }
    if (chars != nullptr) env->ReleaseStringUTFChars(name, chars);
    env->DeleteLocalRef(name);
  }
  env->ReleaseLongArrayElements(times, cpu, JNI_ABORT);
  if (!matched) {
    ACE_UINT64 seen = 0;
    // The rate limiter decides whether this occurrence is logged, because the same miss can recur
    // on every telemetry tick.
    if (g_noPatternThreads.due(seen)) {
      ZRA_LOG_ERROR("No threads with pattern " << pattern << " found " << ZRA_LogRate::times(seen));
    }
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::nanoseconds(sum);
}

ACE_UINT64 ZRA_UnSupportedGC::getTotalMemory(JNIEnv* env) {
  jlong used = -1;
  jlong total = -1;
  // Returns 0 when there is no environment or the Runtime query fails. Otherwise the total has
  // replaced the -1 placeholder.
  if (env == nullptr || !ZRA_jniAPI::getHeapUsage(env, used, total)) return 0;
  return static_cast<ACE_UINT64>(total);
}

ACE_UINT64 ZRA_UnSupportedGC::getUsedMemory(JNIEnv* env) {
  jlong used = -1;
  jlong total = -1;
  // Same query as getTotalMemory, but it returns total minus free.
  if (env == nullptr || !ZRA_jniAPI::getHeapUsage(env, used, total)) return 0;
  return static_cast<ACE_UINT64>(used);
}
