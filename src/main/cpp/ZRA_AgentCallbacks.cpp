// The base agent's JVMTI event callbacks. Each runs on the JVM thread that
// reports its event and lets no C++ exception out: the JVM would abort.
#include <cstring>
#include <exception>

#include "ZRA_APIProfillingMonitor.h"
#include "ZRA_APMBridge.h"
#include "ZRA_Agent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_ClassData.h"
#include "ZRA_LogRate.h"
#include "ZRA_MavenDependenciesScanner.h"
#include "ZRA_NativeAgentBridge.h"
#include "ZRA_ProfileOperation.h"
#include "ZRA_ProfiledThreadContext.h"
#include "ZRA_TelemetryCollectors.h"
#include "ZRA_VMStructs.h"
#include "ZRA_jniAPI.h"

using zra::utils::Constants;

std::atomic<bool> ZRA_Agent::APIProfilingDataAggregator_Found{false};
std::atomic<bool> ZRA_Agent::BrevNativeAgentBridge_Found{false};
std::atomic<bool> ZRA_Agent::ProfilerService_Found{false};
std::atomic<bool> ZRA_Agent::NativeAgentBridge_Found{false};

namespace {

// Every class load, class prepare and collection reads the storage, and
// the JVM may raise an exhausted resource again and again: each line at most
// every two minutes.
ZRA_LogRate g_noAgent("rate_limit_callback_els");
ZRA_LogRate g_exhausted("rate_limit_resource_exhausted");

// The agent stored as the environment's local storage; null (logged) when it
// cannot be read.
ZRA_Agent* agentOf(jvmtiEnv* jvmti) {
  void* data = nullptr;
  jvmtiError rc = jvmti != nullptr ? jvmti->GetEnvironmentLocalStorage(&data) : JVMTI_ERROR_INVALID_ENVIRONMENT;
  if (rc != JVMTI_ERROR_NONE || data == nullptr) {
    ACE_UINT64 seen = 0;
    if (g_noAgent.due(seen)) {
      try {
        const std::string message = "Failed to get ELS " + ZRA_LogRate::times(seen);
        handle_jvmti_error(rc != JVMTI_ERROR_NONE ? rc : JVMTI_ERROR_INVALID_ENVIRONMENT, message.c_str());
      } catch (...) {
        // Callers outside a guarded block: the JVM would abort.
      }
    }
    return nullptr;
  }
  return static_cast<ZRA_Agent*>(data);
}

// Runs a callback's work; an exception is logged and stays inside.
template <class WORK>
void guarded(const char* callback, WORK work) {
  try {
    work();
  } catch (const std::exception& e) {
    ZRA_LOG_ERROR(callback << " failed: " << e.what());
  } catch (...) {
    ZRA_LOG_ERROR(callback << " failed");
  }
}

// Local frame of the JVM-ready step's walks over all threads and all classes;
// the JVM grows it as needed.
constexpr jint READY_STEP_REFS_FRAME = 64;

void enableEvent(jvmtiEnv* jvmti, jvmtiEvent event, const char* name) {
  handle_jvmti_error(jvmti->SetEventNotificationMode(JVMTI_ENABLE, event, nullptr), name);
}

struct HeapFigures {
  VMHeapFigure used, total, oldUsed, oldTotal;
};

// Read while the JVM is stopped for the collection: memory reads only. No
// Java may run inside a collection's events, so a collector the readers do
// not know (every one without the option ZRA) leaves its figures unread.
HeapFigures heapFigures() {
  HeapFigures figures;
  if (VMCollectedHeap* heap = VMCollectedHeap::collected_heap()) {
    figures.total = heap->totalMemory(nullptr);
    figures.used = heap->usedMemory(nullptr);
    figures.oldUsed = heap->oldRegionUsedMemory();
    figures.oldTotal = heap->oldRegionTotalMemory();
  }
  return figures;
}

void JNICALL onVMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
  guarded("VM init", [&] {
    ZRA_Agent* agent = agentOf(jvmti);
    if (agent != nullptr) agent->onJVMReady_CB(jvmti, jni, thread);
    // The reference per class goes with a frame of its own, as the threads'
    // do. Asked after onJVMReady_CB switched the class-load event on: a class
    // loaded meanwhile is in the answer, in an event, or in both.
    if (jni->PushLocalFrame(READY_STEP_REFS_FRAME) != JNI_OK) {
      jni->ExceptionClear();
      ZRA_LOG_ERROR("Failed to read the loaded classes: no local frame for them");
      return;
    }
    jint count = 0;
    JvmtiDeallocator<jclass*> classes;
    if (jvmti->GetLoadedClasses(&count, classes.get_addr()) == JVMTI_ERROR_NONE) {
      if (agent != nullptr) agent->loadedClassCount.preloaded(jvmti, classes.get(), count);
      for (jint i = 0; i < count; ++i) ZRA_Agent::loadMethodIds(classes.get()[i]);
    }
    jni->PopLocalFrame(nullptr);
  });
  // Opened whatever failed above: the agent's threads wait for it.
  ZRA_AgentGlobal::data()->notify_jvm_is_ready();
  ZRA_CONSOLE_INFO("---- JVM is READY ----");
}

void JNICALL onVMDeath(jvmtiEnv*, JNIEnv*) {
  ZRA_AgentGlobal::data()->reset_jvm_is_ready();
  BrevNativeAgentBridgeWrapper::m_enabled.store(false);
  ZRA_CONSOLE_INFO("---- JVM is going DOWN ---- ");
}

void JNICALL onThreadStart(jvmtiEnv* jvmti, JNIEnv*, jthread thread) {
  if (ZRA_ProfiledThreadContext* context = ZRA_ProfiledThreadContext::instance()) {
    jvmti->SetThreadLocalStorage(thread, context);
  }
}

void JNICALL onThreadEnd(jvmtiEnv*, JNIEnv*, jthread) {}

void JNICALL onClassLoad(jvmtiEnv* jvmti, JNIEnv*, jthread, jclass klass) {
  guarded("Class load", [&] {
    if (ZRA_Agent* agent = agentOf(jvmti)) agent->loadedClassCount.loaded(jvmti, klass);
  });
  ZRA_Agent::loadMethodIds(klass);
}

void JNICALL onClassPrepare(jvmtiEnv* jvmti, JNIEnv* jni, jthread, jclass klass) {
  guarded("Class prepare", [&] {
    if (ZRA_Agent* agent = agentOf(jvmti)) agent->openBREVAgent(jvmti, jni, klass);
  });
  ZRA_Agent::loadMethodIds(klass);
}

void JNICALL onGCStart(jvmtiEnv* jvmti) {
  if (ZRA_Agent* agent = agentOf(jvmti)) agent->onGCStart_CB();
}

void JNICALL onGCFinish(jvmtiEnv* jvmti) {
  if (ZRA_Agent* agent = agentOf(jvmti)) agent->onGCEnd_CB();
}

void JNICALL onResourceExhausted(jvmtiEnv*, JNIEnv*, jint, const void*, const char*) {
  guarded("Resource exhausted", [] {
    // Nothing switches the allocation events on again: the first event
    // switches them off, later ones find them off.
    ZRA_Agent* agent = ZRA_Agent::instance();
    if (agent == nullptr || !agent->oom_exception.exchange(true)) {
      ACE_UINT32 interval = 0;
      ZRA_AgentGlobal::allocationMonitor(false, interval);
    }
    ACE_UINT64 seen = 0;
    if (g_exhausted.due(seen)) {
      ZRA_LOG_ERROR("ResourceExhausted event arrived - heap montioring was disabled " << ZRA_LogRate::times(seen));
    }
  });
}

void JNICALL onClassFileLoad(jvmtiEnv* jvmti, JNIEnv*, jclass redefined, jobject, const char* name, jobject,
                             jint len, const unsigned char* data, jint*, unsigned char**) {
  guarded("Class file load", [&] {
    if (ZRA_Agent* agent = agentOf(jvmti)) agent->onClassFileLoad_CB(name, len, data);
  });
  ZRA_Agent::loadMethodIds(redefined);
}

void JNICALL onException(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID method, jlocation location,
                          jobject exception, jmethodID catchMethod, jlocation catchLocation) {
  if (ZRA_Agent* agent = agentOf(jvmti)) {
    agent->onException_CB(jni, thread, method, location, exception, catchMethod, catchLocation);
  }
}

void JNICALL onMonitorWait(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jlong) {
  if (ZRA_Agent* agent = agentOf(jvmti)) agent->onMutexWaitStart_CB(jni, thread, object);
}

void JNICALL onMonitorContendedEnter(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object) {
  if (ZRA_Agent* agent = agentOf(jvmti)) agent->onMutexWaitStart_CB(jni, thread, object);
}

void JNICALL onObjectFree(jvmtiEnv* jvmti, jlong tag) {
  if (ZRA_Agent* agent = agentOf(jvmti)) agent->onObjectRelease_CB(reinterpret_cast<void*>(static_cast<intptr_t>(tag)));
}

void JNICALL onObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass, jlong size) {
  if (ZRA_Agent* agent = agentOf(jvmti)) agent->onObjectAlloc_CB(jni, thread, object, klass, size, 0);
}

void JNICALL onCompiledMethodLoad(jvmtiEnv*, jmethodID, jint, const void*, jint, const jvmtiAddrLocationMap*,
                                  const void*) {}
void JNICALL onDynamicCodeGenerated(jvmtiEnv*, const char*, const void*, jint) {}

}  // namespace

void ZRA_Agent::registerCallbacks(jvmtiEventCallbacks& callbacks) {
  ZRA_LOG_INFO("");
  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  jvmti->SetEnvironmentLocalStorage(this);
  callbacks.VMInit = &onVMInit;
  callbacks.VMDeath = &onVMDeath;
  callbacks.ThreadStart = &onThreadStart;
  callbacks.ThreadEnd = &onThreadEnd;
  callbacks.ClassLoad = &onClassLoad;
  callbacks.ClassPrepare = &onClassPrepare;
  callbacks.CompiledMethodLoad = &onCompiledMethodLoad;
  callbacks.DynamicCodeGenerated = &onDynamicCodeGenerated;
  callbacks.ResourceExhausted = &onResourceExhausted;
  callbacks.GarbageCollectionStart = &onGCStart;
  callbacks.GarbageCollectionFinish = &onGCFinish;
  callbacks.ClassFileLoadHook = &onClassFileLoad;
  callbacks.Exception = &onException;
  callbacks.MonitorWait = &onMonitorWait;
  callbacks.MonitorContendedEnter = &onMonitorContendedEnter;
  callbacks.ObjectFree = &onObjectFree;
  callbacks.VMObjectAlloc = &onObjectAlloc;
  if (ZRA_AgentGlobal::VMGlobals.jvm_version > 10) callbacks.SampledObjectAlloc = &onObjectAlloc;
  enableEvent(jvmti, JVMTI_EVENT_VM_INIT, "JVMTI_EVENT_VM_INIT");
  enableEvent(jvmti, JVMTI_EVENT_VM_DEATH, "JVMTI_EVENT_VM_DEATH");
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_RESOURCE_EXHAUSTED, nullptr);
  enableEvent(jvmti, JVMTI_EVENT_CLASS_PREPARE, "JVMTI_EVENT_CLASS_PREPARE");
  enableEvent(jvmti, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, "JVMTI_EVENT_CLASS_FILE_LOAD_HOOK");
}

void ZRA_Agent::onJVMReady_CB(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
  ZRA_AgentGlobal::loadVMStructs(jvmti, jni, thread);
  addNativeCallBacksJar(jvmti, jni);
  if (enable_dependency_scaner) ZRA_MavenDependenciesScanner::init(jvmti, jni);
  enableEvent(jvmti, JVMTI_EVENT_COMPILED_METHOD_LOAD, "JVMTI_EVENT_COMPILED_METHOD_LOAD");
  enableEvent(jvmti, JVMTI_EVENT_CLASS_LOAD, "JVMTI_EVENT_CLASS_LOAD");
  enableEvent(jvmti, JVMTI_EVENT_DYNAMIC_CODE_GENERATED, "JVMTI_EVENT_DYNAMIC_CODE_GENERATED");
  enableInstrumentation(jvmti, jni);
  // The reference per thread that GetAllThreads makes goes with a frame of
  // its own: a caller that never returns to Java would keep them all.
  if (jni->PushLocalFrame(READY_STEP_REFS_FRAME) == JNI_OK) {
    jint count = 0;
    JvmtiDeallocator<jthread*> threads;
    if (handle_jvmti_error(jvmti->GetAllThreads(&count, threads.get_addr()), "Failed to read all threads") ==
        Constants::SUCCESS) {
      for (jint i = 0; i < count; ++i) onAddJVMThread_CB(jni, threads.get()[i]);
    }
    jni->PopLocalFrame(nullptr);
  } else {
    jni->ExceptionClear();
    ZRA_LOG_ERROR("Failed to read all threads: no local frame for them");
  }
  threadAndGCeventsAfterJVMReady();
}

void ZRA_Agent::openBREVAgent(jvmtiEnv*, JNIEnv* jni, jclass klass) {
  // enable_api_profiling only ever becomes true here, and is true already.
  if (!enable_api_profiling || (APIProfilingDataAggregator_Found && BrevNativeAgentBridge_Found)) return;
  const std::string signature = ZRA_jniAPI::getClassSignature(klass);
  if (signature.find("APIProfilingDataAggregator") != std::string::npos) {
    APIProfilingDataAggregator_Found = true;
    jclass global = static_cast<jclass>(jni->NewGlobalRef(klass));
    bool queued = false;
    // Only a running monitor ever deletes what waits in its queue.
    if (global != nullptr && m_api_profilling_monitor && m_api_profilling_monitor->thr_count() > 0) {
      ZRA_Message::Type message = ZRA_Message::build(ZRA_APIProfillingMonitor::_Start);
      message->setPayload(global);
      queued = m_api_profilling_monitor->handle(message);
    }
    if (!queued && global != nullptr) jni->DeleteGlobalRef(global);
    ZRA_LOG_INFO("API profiling integration enabled");
  }
  if (signature.find("BrevNativeAgentBridge") != std::string::npos) {
    BrevNativeAgentBridge_Found = true;
    BrevNativeAgentBridgeWrapper::init(klass);
  }
}

void ZRA_Agent::initAPMBridge(jvmtiEnv*, JNIEnv*, jclass klass) {
  if (ProfilerService_Found && NativeAgentBridge_Found) return;
  const std::string signature = ZRA_jniAPI::getClassSignature(klass);
  if (signature.find("ProfilerService") != std::string::npos) {
    ProfilerService_Found = true;
    ZRA_APMBridge::init(klass);
  } else if (signature.find("NativeAgentBridge") != std::string::npos) {
    NativeAgentBridge_Found = true;
    ApmNativeBridgeWrapper::init(klass);
  }
}

void ZRA_Agent::loadMethodIds(jclass klass) {
  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  if (klass == nullptr || jvmti == nullptr) return;
  jint count = 0;
  JvmtiDeallocator<jmethodID*> methods;
  jvmti->GetClassMethods(klass, &count, methods.get_addr());
}

void ZRA_Agent::onGCStart_CB() {
  // A bool's exchange is its compare-and-swap: one start acts per collection.
  if (gcActive.exchange(true)) return;
  m_hrTimer.reset();
  m_hrTimer.start();
  HeapFigures heap = heapFigures();
  if (m_fast_telemetry_collector) {
    ZRA_Message::Type message = ZRA_Message::build(ZRA_FastTelemetryCollectorImpl::_GC_Start);
    message->setPayload(ZRA_FastTelemetryCollectorImpl::GCStartPayload{heap.used, heap.total, heap.oldUsed, heap.oldTotal});
    m_fast_telemetry_collector->handle(message);
  }
  if (VMCollectedHeap* collected = VMCollectedHeap::collected_heap()) {
    prev_gc_TotalCollectionsCount = static_cast<ACE_INT32>(collected->getTotalCollections());
    prev_gc_FullCollectionsCount = static_cast<ACE_INT32>(collected->getTotalFullCollections());
  }
}

void ZRA_Agent::onGCEnd_CB() {
  if (!gcActive.exchange(false)) return;
  m_hrTimer.stop();
  ACE_Time_Value pause;
  m_hrTimer.elapsed_time(pause);
  gcTotalMicro += static_cast<ACE_UINT64>(pause.sec()) * 1000000 + static_cast<ACE_UINT64>(pause.usec());
  gcCount++;
  VMCollectedHeap* collected = VMCollectedHeap::collected_heap();
  bool full = collected != nullptr &&
              static_cast<ACE_INT32>(collected->getTotalFullCollections()) - prev_gc_FullCollectionsCount > 0;
  HeapFigures heap = heapFigures();
  ZRA_Message::Type message = ZRA_Message::build(ZRA_FastTelemetryCollectorImpl::_GC_End);
  message->setPayload(
      ZRA_FastTelemetryCollectorImpl::GCEndPayload{heap.used, heap.total, pause, full, heap.oldUsed, heap.oldTotal});
  ACE_Time_Value created = message->getCreationTime();
  gcEnd = static_cast<ACE_UINT64>(created.sec()) * 1000 + static_cast<ACE_UINT64>(created.usec()) / 1000;
  if (m_fast_telemetry_collector) m_fast_telemetry_collector->handle(message);
}

void ZRA_Agent::onClassFileLoad_CB(const char* class_name, jint class_data_len, const unsigned char* class_data) {
  if (gcActive.value() || class_data_len <= 0 || class_name == nullptr || class_data == nullptr) return;
  bool pending = false;
  bool requested = false;
  {
    // Tested under the lock: the session-control thread inserts concurrently.
    ACE_GUARD(ACE_Thread_Mutex, guard, loadClassRequestsLock);
    pending = !loadClassRequests.empty();
    requested = pending && loadClassRequests.count(class_name) > 0;
  }
  if (requested) {
    ZRA_LOG_INFO("Loaded class by request " << class_name);
    std::shared_ptr<char[]> bytes(new char[static_cast<size_t>(class_data_len)]);
    std::memcpy(bytes.get(), class_data, static_cast<size_t>(class_data_len));
    ZRA_Message::Type message = ZRA_Message::build(ZRA_ProfileOperation::_ClassByteCode);
    message->setPayload(ZRA_ProfileOperation::ClassByteCodePayload(bytes, class_data_len, class_name));
    ZRA_ProfileOperation* control = ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>();
    // Left in the set when refused: the requester then answers with the error.
    if (control != nullptr && control->handle(message)) {
      ACE_GUARD(ACE_Thread_Mutex, guard, loadClassRequestsLock);
      loadClassRequests.erase(class_name);
    }
  }
  if (pending || !enable_instrumentation) return;
  if ((useTraps() || ZRA_AgentGlobal::VMGlobals.jvm_version > 10) && std::strcmp(class_name, "java/lang/Object") == 0) {
    ZRA_LOG_INFO("Not instrumenting Object " << class_name);
    return;
  }
  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  if (enterCriticalSection(jvmti) != Constants::SUCCESS) return;
  // The validating image only; the monitor is held for its walk alone.
  try {
    ZRA_ClassData image(class_data, static_cast<unsigned int>(class_data_len));
    (void)image.Parsed();
  } catch (...) {
  }
  exitCriticalSection(jvmti);
}

bool ZRA_Agent::getClassByteCodeAsync(JNIEnv* jni, const std::string& class_name) {
  ZRA_LOG_INFO("Searching for [" << class_name << "]");
  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  jclass klass = jni != nullptr ? ZRA_jniAPI::classForName(jni, class_name) : nullptr;
  if (klass == nullptr || jvmti == nullptr) {
    ZRA_LOG_ERROR("Class [" << class_name << "] not found");
    if (klass != nullptr) jni->DeleteGlobalRef(klass);
    return false;
  }
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, loadClassRequestsLock, false);
    loadClassRequests.insert(class_name);
  }
  bool retransformed = handle_jvmti_error(jvmti->RetransformClasses(1, &klass), "General error") == Constants::SUCCESS;
  jni->DeleteGlobalRef(klass);
  bool posted = false;
  {
    // Still there: the hook skipped the class or its post was refused.
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, loadClassRequestsLock, false);
    posted = loadClassRequests.erase(class_name) == 0;
  }
  if (!retransformed) {
    ZRA_LOG_ERROR("Failed to initiate retransform of class " << class_name);
    return false;
  }
  if (!posted) ZRA_LOG_ERROR("No bytes of class " << class_name << " came from its retransformation");
  return posted;
}
