// Test-only agent built from the agent's own objects: runs the agent's
// start-up (ZRA_AgentGlobal::init) at Agent_OnLoad / Agent_OnAttach, and a
// piece of the agent's code at VM init, inside a real java process. The
// end-to-end scripts under src/test/e2e check its log.
//
// Options are the agent's own ("appName=...,ZRA=..."), plus "test.case=<name>"
// choosing what runs at VM init (see kCases).
#include <jni.h>
#include <jvmti.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_TrapSignalEventHandler.h"
#include "ZRA_VMStructs.h"

namespace {

// Logs what the options and apm.config settled.
void confCase(jvmtiEnv*, JNIEnv*) {
  ZRA_AgentGlobal* global = ZRA_AgentGlobal::data();
  ZRA_LOG_INFO("test agent work_folder [" << global->getConfParam("work_folder").value_or("<none>") << "]");
}

// The JVM-ready step on the VM-init thread, and what the thread layout then
// reads for this very thread.
void vmCase(jvmtiEnv* jvmti, JNIEnv* jni) {
  jthread thread = nullptr;
  jvmti->GetCurrentThread(&thread);
  ZRA_AgentGlobal::loadVMStructs(jvmti, jni, thread);
  jni->DeleteLocalRef(thread);
  // Offsets this JVM's tables lack are never read through.
  const auto& t = VMThread::offsets;
  if (!vmOffsetKnown(t._thread_osthread_offset) || !vmOffsetKnown(t._osthread_id_offset)) {
    ZRA_LOG_INFO("test agent VM thread os id unknown");
    return;
  }
  VMThread* self = VMThread::current(jni);
  const char* osThread = nullptr;
  pid_t osId = 0;
  vmReadAt(self, t._thread_osthread_offset, osThread);
  vmReadAt(osThread, t._osthread_id_offset, osId);
  ZRA_LOG_INFO("test agent VM thread os id " << (osId == static_cast<pid_t>(syscall(SYS_gettid)) ? "matches" : "differs"));
}

// The crash-signal handlers, taken after the JVM installed its own; kept
// until the process ends, as the agent keeps its handler.
void trapsCase(jvmtiEnv*, JNIEnv*) {
  new ZRA_TrapSignalEventHandler();
  ZRA_LOG_INFO("test agent trap handler built");
}

struct Case {
  const char* name;
  void (*run)(jvmtiEnv*, JNIEnv*);
};

const Case kCases[] = {
    {"conf", &confCase},
    {"vm", &vmCase},
    {"traps", &trapsCase},
};

void JNICALL onVMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread) {
  std::string name = ZRA_AgentGlobal::data()->getConfParam("test.case").value_or("");
  for (const Case& c : kCases) {
    if (name == c.name) c.run(jvmti, jni);
  }
  // The JVM may exit right after: the logger writes what waits at exit.
  ZRA_LOG_INFO("test agent VMInit done [" << name << "]");
}

jint start(JavaVM* vm, char* options, const char* phase) {
  if (!ZRA_AgentGlobal::data()->init(vm, options)) {
    ZRA_LOG_FATAL("test agent: init failed");
    return -1;
  }
  ZRA_LOG_INFO("test agent " << phase << " options [" << (options != nullptr ? options : "") << "]");
  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();

  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  callbacks.VMInit = &onVMInit;
  if (handle_jvmti_error(jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)), "test agent callbacks") != 0 ||
      handle_jvmti_error(jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr),
                         "test agent VMInit") != 0) {
    return -1;
  }
  return JNI_OK;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  return start(vm, options, "Agent_OnLoad");
}

extern "C" JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void*) {
  // A live JVM sends no VMInit: run the case at once.
  jint rc = start(vm, options, "Agent_OnAttach");
  if (rc == JNI_OK) {
    JNIEnv* jni = nullptr;
    vm->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_6);
    onVMInit(ZRA_AgentGlobal::VMGlobals.jvmti_env, jni, nullptr);
  }
  return rc;
}

// Natives of zra.fixtures.Crash: HotSpot looks them up in agent libraries.
extern "C" JNIEXPORT void JNICALL Java_zra_fixtures_Crash_illegalInstruction(JNIEnv*, jclass) { asm volatile("ud2"); }

extern "C" JNIEXPORT void JNICALL Java_zra_fixtures_Crash_writeToAddressZero(JNIEnv*, jclass) {
  // Through a volatile, so that the compiler emits the store itself.
  volatile uintptr_t zero = 0;
  *reinterpret_cast<volatile int*>(zero) = 1;
}
