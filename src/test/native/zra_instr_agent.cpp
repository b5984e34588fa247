// Test-only agent of the I/O instrumentation, built from the agent's own
// objects: at VM init it registers the companion natives
// (InitialiseProfilerClass), wraps each one with a call counter, and
// retransforms the table's loaded JDK classes (RetransformJavaIoObjects); its
// class-file-load hook rewrites them with Instrument, at retransformation and,
// once the natives are bound, when a table class is first loaded. At VM death
// it prints "native <name> <calls>" for each native and "instrumented <class>"
// was printed for each class it rewrote.
//
// Options are the agent's own, plus "test.instrument=off" (nothing done: the
// uninstrumented baseline) and "test.io=on" (the natives read the streams'
// descriptors).
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "ZRA_AgentGlobal.h"
#include "ZRA_InstrumentationsApis.h"
#include "ZRA_Logger.h"

namespace {

typedef ZRA_InstrumentationsApis Apis;

// The primary template is only declared, so Counted<&f> compiles only for functions of the JNI
// native shape matched below.
template <auto F>
struct Counted;

// A native that counts its calls and hands over to the agent's.
template <typename R, typename... A, R (*F)(JNIEnv*, jclass, A...)>
struct Counted<F> {
  // Each wrapped function F instantiates its own Counted, so every native has a separate counter.
  static std::atomic<long> calls;
  static R JNICALL call(JNIEnv* jni, jclass klass, A... args) {
    // Relaxed order is enough because the counters are only read for the report in onVMDeath.
    calls.fetch_add(1, std::memory_order_relaxed);
    return F(jni, klass, args...);
  }
};

// Defines the static counter of every specialisation, starting at zero.
template <typename R, typename... A, R (*F)(JNIEnv*, jclass, A...)>
std::atomic<long> Counted<F>::calls{0};

// One row of the native table: the Java name and JNI signature to register, the counting wrapper
// bound in its place, and that wrapper's counter printed at VM death.
struct Wrapped {
  const char* name;
  const char* signature;
  void* function;
  std::atomic<long>* calls;
};

// Takes the wrapper and its counter from the same function, so a row cannot pair one native's
// calls with another's counter.
#define ZRA_COUNTED(NAME, SIGN, FUNCTION) \
  { NAME, SIGN, reinterpret_cast<void*>(&Counted<&FUNCTION>::call), &Counted<&FUNCTION>::calls }

// Rows are registered and reported in this order, 17 in all.
const Wrapped kNatives[] = {
    ZRA_COUNTED(Apis::START_HR_TIMER_API_INVOKE_NAME, Apis::START_HR_TIMER_API_INVOKE_SIGN, Apis::onStartHrTimer),
    ZRA_COUNTED(Apis::FILE_INPUTSTREAM_API_INVOKE_NAME, Apis::FILE_INPUTSTREAM_API_INVOKE_SIGN,
                Apis::onFileInputStreamApiCall),
    ZRA_COUNTED(Apis::RANDOM_ACCESS_FILE_READ_API_INVOKE_NAME, Apis::RANDOM_ACCESS_FILE_READ_API_INVOKE_SIGN,
                Apis::onRandomAccessFileReadApiCall),
    ZRA_COUNTED(Apis::RANDOM_ACCESS_FILE_WRITE_API_INVOKE_NAME, Apis::RANDOM_ACCESS_FILE_WRITE_API_INVOKE_SIGN,
                Apis::onRandomAccessFileWriteApiCall),
    ZRA_COUNTED(Apis::FILE_OUTPUTSTREAM_API_INVOKE_NAME, Apis::FILE_OUTPUTSTREAM_API_INVOKE_SIGN,
                Apis::onFileOutputStreamApiCall),
    ZRA_COUNTED(Apis::SOCKET_INPUTSTREAM_API_INVOKE_NAME, Apis::SOCKET_INPUTSTREAM_API_INVOKE_SIGN,
                Apis::onSocketInputStreamApiCall),
    ZRA_COUNTED(Apis::SOCKET_OUTPUTSTREAM_API_INVOKE_NAME, Apis::SOCKET_OUTPUTSTREAM_API_INVOKE_SIGN,
                Apis::onSocketOutputStreamApiCall),
    ZRA_COUNTED(Apis::FILE_WRITE_NO_FD_API_INVOKE_NAME, Apis::FILE_WRITE_NO_FD_API_INVOKE_SIGN,
                Apis::onFileOutputStreamNoFDApiCall),
    ZRA_COUNTED(Apis::FILE_READ_NO_FD_API_INVOKE_NAME, Apis::FILE_READ_NO_FD_API_INVOKE_SIGN,
                Apis::onFileInputStreamNoFDApiCall),
    ZRA_COUNTED(Apis::SOCKET_WRITE_NO_FD_API_INVOKE_NAME, Apis::SOCKET_WRITE_NO_FD_API_INVOKE_SIGN,
                Apis::onSocketOutputStreamNoFDApiCall),
    ZRA_COUNTED(Apis::SOCKET_READ_NO_FD_API_INVOKE_NAME, Apis::SOCKET_READ_NO_FD_API_INVOKE_SIGN,
                Apis::onSocketInputStreamNoFDApiCall),
    ZRA_COUNTED(Apis::FILE_WRITE_NO_FD_LONG_API_INVOKE_NAME, Apis::FILE_WRITE_NO_FD_LONG_API_INVOKE_SIGN,
                Apis::onFileOutputStreamNoFDLongApiCall),
    ZRA_COUNTED(Apis::FILE_READ_NO_FD_LONG_API_INVOKE_NAME, Apis::FILE_READ_NO_FD_LONG_API_INVOKE_SIGN,
                Apis::onFileInputStreamNoFDLongApiCall),
    ZRA_COUNTED(Apis::SOCKET_WRITE_NO_FD_LONG_API_INVOKE_NAME, Apis::SOCKET_WRITE_NO_FD_LONG_API_INVOKE_SIGN,
                Apis::onSocketOutputStreamNoFDLongApiCall),
    ZRA_COUNTED(Apis::SOCKET_READ_NO_FD_LONG_API_INVOKE_NAME, Apis::SOCKET_READ_NO_FD_LONG_API_INVOKE_SIGN,
                Apis::onSocketInputStreamNoFDLongApiCall),
    ZRA_COUNTED(Apis::NEW_OBJECT_API_INVOKE_NAME, Apis::NEW_OBJECT_API_INVOKE_SIGN, Apis::onObjectAllocation),
    ZRA_COUNTED(Apis::NEW_ARR_API_INVOKE_NAME, Apis::NEW_ARR_API_INVOKE_SIGN, Apis::onObjectArrAllocation),
};

// Set once wrapNatives succeeds in onVMInit. Until then the load hook rewrites only classes under
// retransformation. It is atomic because the hook runs on whichever thread loads a class.
std::atomic<bool> bound{false};
// Instrument writes the Methodref indexes into the table's rows.
std::mutex tableLock;

// Matches only an option set to exactly value; a missing option compares as the empty string.
bool option(const char* key, const char* value) {
  return ZRA_AgentGlobal::data()->getConfParam(key).value_or("") == value;
}

// Binds every kNatives row to the companion class in one RegisterNatives call. If the class is
// missing or registration fails, it clears the pending exception and returns false, so bound stays
// false.
bool wrapNatives(JNIEnv* jni) {
  jclass klass = jni->FindClass(Apis::NATIVE_INSTRUMENTATION_CLASS);
  if (klass == nullptr) {
    jni->ExceptionClear();
    return false;
  }
  JNINativeMethod methods[sizeof(kNatives) / sizeof(kNatives[0])];
  for (size_t i = 0; i < sizeof(kNatives) / sizeof(kNatives[0]); ++i) {
    // The casts only satisfy JNINativeMethod's non-const char fields.
    methods[i] = {const_cast<char*>(kNatives[i].name), const_cast<char*>(kNatives[i].signature), kNatives[i].function};
  }
  jint rc = jni->RegisterNatives(klass, methods, static_cast<jint>(sizeof(methods) / sizeof(methods[0])));
  jni->DeleteLocalRef(klass);
  if (rc != 0) jni->ExceptionClear();
  return rc == 0;
}

// Runs InitialiseProfilerClass before wrapNatives, so the counting wrappers replace the bindings
// it registered. It enables the load hook before RetransformJavaIoObjects so that retransformed
// classes pass through onClassFileLoad. With test.instrument=off none of this runs, giving the
// baseline.
void JNICALL onVMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread) {
  ZRA_AgentGlobal::data()->notify_jvm_is_ready();
  if (option("test.io", "on")) Apis::m_IOEnabled = true;
  if (!option("test.instrument", "off")) {
    if (Apis::InitialiseProfilerClass(jni)) bound = wrapNatives(jni);
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);
    // Refuses by itself when the natives are not bound.
    Apis::RetransformJavaIoObjects(jni);
  }
  ZRA_LOG_INFO("test agent VMInit done");
}

void JNICALL onClassFileLoad(jvmtiEnv* jvmti, JNIEnv*, jclass redefined, jobject, const char* name, jobject,
                             jint length, const unsigned char* data, jint* newLength, unsigned char** newData) {
  // redefined is non-null only during retransformation; a class on its first load is rewritten
  // only once bound is set.
  if (name == nullptr || (redefined == nullptr && !bound)) return;
  // Only classes named in instrumentationClasses are rewritten, and their entry goes to
  // Instrument.
  auto found = Apis::instrumentationClasses.find(name);
  if (found == Apis::instrumentationClasses.end()) return;
  // Held across Instrument, so two threads loading table classes at once do not fill the shared
  // rows together.
  std::lock_guard<std::mutex> guard(tableLock);
  ZRA_ClassData image(data, static_cast<unsigned int>(length));
  // On failure newData is left unset, so the class keeps its own bytes.
  if (!Apis::Instrument(image, name, found->second)) return;
  unsigned char* out = nullptr;
  // The new bytes must come from jvmti->Allocate to be handed to the JVM; if allocation fails, the
  // class loads unchanged.
  if (jvmti->Allocate(image.Length(), &out) != JVMTI_ERROR_NONE) return;
  std::memcpy(out, image.Data().data(), image.Length());
  *newData = out;
  *newLength = static_cast<jint>(image.Length());
  // The line is printed only after the new bytes are handed over, and it is flushed at once so the
  // lines keep the order of loading.
  std::printf("instrumented %s\n", name);
  std::fflush(stdout);
}

void JNICALL onVMDeath(jvmtiEnv*, JNIEnv*) {
  // Prints one line per row in kNatives order; a native never called, or never bound, shows 0.
  for (const Wrapped& native : kNatives) std::printf("native %s %ld\n", native.name, native.calls->load());
  std::fflush(stdout);
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  // A failed start-up stops loading with -1 before any JVMTI set-up.
  if (!ZRA_AgentGlobal::data()->init(vm, options)) return -1;
  // The folder that ZRA_LOG_FILE_PATH names.
  ZRA_Logger::setLogPath("");
  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  jvmtiCapabilities caps;
  std::memset(&caps, 0, sizeof(caps));
  // Retransformation needs this capability; RetransformJavaIoObjects and the hook's redefined
  // branch depend on it.
  caps.can_retransform_classes = 1;
  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  callbacks.VMInit = &onVMInit;
  callbacks.VMDeath = &onVMDeath;
  callbacks.ClassFileLoadHook = &onClassFileLoad;
  // Any failing step stops loading with -1. The class-file-load hook is enabled only in onVMInit,
  // so classes loaded before VM init are left as they are.
  if (handle_jvmti_error(jvmti->AddCapabilities(&caps), "test agent capabilities") != 0 ||
      handle_jvmti_error(jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)), "test agent callbacks") != 0 ||
      handle_jvmti_error(jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr),
                         "test agent VMInit") != 0 ||
      handle_jvmti_error(jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr),
                         "test agent VMDeath") != 0) {
    return -1;
  }
  return JNI_OK;
}
