// Test-only agent: puts the array-allocation hook of ZRA_InstrumentationsApis
// into every class whose name starts with the prefix given as its options
// ("zra/arr/"), in the class-file-load hook as the classes load, and hands
// the JVM the new bytes; an abandoned class loads with its own bytes. The
// companion class with _newArr must be on the bootstrap class path.
//
// One line per class on standard error: "newarr <class> instrumented",
// "newarr <class> as loaded" or "newarr <class> skipped". The engine logs
// to the file logger's folder, ZRA_LOG_FILE_PATH.
#include <jni.h>
#include <jvmti.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ZRA_ClassData.h"
#include "ZRA_InstrumentationsApis.h"
#include "ZRA_Logger.h"

namespace {

std::string g_prefix;

void report(const char* name, const char* what) { std::fprintf(stderr, "newarr %s %s\n", name, what); }

void JNICALL onClassFileLoad(jvmtiEnv* jvmti, JNIEnv*, jclass, jobject, const char* name, jobject, jint length,
                             const unsigned char* data, jint* newLength, unsigned char** newData) {
  if (name == nullptr || std::strncmp(name, g_prefix.c_str(), g_prefix.size()) != 0) return;
  ZRA_ClassData image(data, static_cast<unsigned int>(length));
  if (!image.Parsed() || ZRA_InstrumentationsApis::skipClasses(name, image.AccessFlags())) {
    report(name, "skipped");
    return;
  }
  bool wasInstrumented = false;
  ZRA_InstrumentationsApis::newArrInstrumentation(image, wasInstrumented, name);
  unsigned char* bytes = nullptr;
  if (!wasInstrumented || jvmti->Allocate(image.Length(), &bytes) != JVMTI_ERROR_NONE) {
    report(name, "as loaded");
    return;
  }
  std::memcpy(bytes, image.Data().data(), image.Length());
  *newLength = static_cast<jint>(image.Length());
  *newData = bytes;
  report(name, "instrumented");
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  g_prefix = options != nullptr ? options : "";
  ZRA_Logger::setLogPath("x");
  jvmtiEnv* jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK) return -1;
  jvmtiCapabilities caps;
  std::memset(&caps, 0, sizeof(caps));
  caps.can_retransform_classes = 1;
  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  callbacks.ClassFileLoadHook = &onClassFileLoad;
  if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE ||
      jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)) != JVMTI_ERROR_NONE ||
      jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr) != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "newarr agent: JVMTI set-up failed\n");
    return -1;
  }
  return JNI_OK;
}
