// A JavaVM made of a function table, for task tests without a JVM: its
// attach succeeds or fails on request, and it counts attaches and detaches.
#ifndef ZRA_FAKE_JAVA_VM_H
#define ZRA_FAKE_JAVA_VM_H

#include <jni.h>

#include <atomic>

namespace zra_test {

inline std::atomic<jint> g_attachResult{JNI_OK};
inline std::atomic<int> g_attaches{0};
inline std::atomic<int> g_detaches{0};
inline char g_fakeEnv;

inline jint JNICALL fakeAttachAsDaemon(JavaVM*, void** env, void*) {
  ++g_attaches;
  *env = g_attachResult == JNI_OK ? static_cast<void*>(&g_fakeEnv) : nullptr;
  return g_attachResult;
}

inline jint JNICALL fakeDetach(JavaVM*) {
  ++g_detaches;
  return JNI_OK;
}

inline JNIInvokeInterface_ makeFakeInvokeTable() {
  JNIInvokeInterface_ table = {};
  table.AttachCurrentThreadAsDaemon = &fakeAttachAsDaemon;
  table.DetachCurrentThread = &fakeDetach;
  return table;
}

inline const JNIInvokeInterface_ g_fakeInvokeTable = makeFakeInvokeTable();
inline JavaVM g_fakeVm = {&g_fakeInvokeTable};

}  // namespace zra_test

#endif
