#include "ZRA_ASPAgent.h"

#include <dlfcn.h>

#include <string>

#include "ZRA_APMBridge.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_InstrumentationsApis.h"
#include "ZRA_Logger.h"
#include "ZRA_MavenDependenciesScanner.h"
#include "ZRA_Utils.h"
#include "ZRA_VMStructs.h"
#include "ZRA_jniAPI.h"

using zra::utils::Constants;

ZRA_ASPAgent::ZRA_ASPAgent() : ZRA_Agent(0), asp_Agent_OnLoad(nullptr) { ZRA_LOG_INFO(""); }

ZRA_ASPAgent::~ZRA_ASPAgent() = default;

namespace {

// Closes a library that the agent will not use, so that a library put right
// in its place loads on the next attach: the loader hands back an object
// still open under the same path.
void closeLibrary(void* library) {
  if (dlclose(library) != 0) {
    const char* why = dlerror();
    ZRA_LOG_ERROR("Failed to close asyncProfiler.so " << (why != nullptr ? why : ""));
  }
}

}  // namespace

int ZRA_ASPAgent::open() {
  std::string path;
  ZRA_Utils::getAgentLibPath(path);
  path += ASP_LIB_SUFFIX;
  void* library = dlopen(path.c_str(), RTLD_LAZY);
  if (library == nullptr) {
    // The loader reports through dlerror(); errno after dlopen is unrelated.
    const char* why = dlerror();
    ZRA_LOG_ERROR("Failed to load asyncProfiler.so " << path << " : " << (why != nullptr ? why : ""));
    return Constants::ERROR;
  }

  void* getInterval = dlsym(library, ASP_GET_INTERVAL);
  void* stop = dlsym(library, ASP_STOP);
  void* execute = dlsym(library, ASP_EXECUTE);
  ZRA_LOG_INFO(ASP_EXECUTE << static_cast<const void*>(execute));
  ZRA_LOG_INFO(ASP_STOP << static_cast<const void*>(stop));
  ZRA_LOG_INFO(ASP_GET_INTERVAL << static_cast<const void*>(getInterval));
  if (execute == nullptr || stop == nullptr) {
    std::string missing = execute == nullptr ? ASP_EXECUTE : "";
    if (stop == nullptr) missing += std::string(missing.empty() ? "" : ", ") + ASP_STOP;
    ZRA_LOG_ERROR("failed to init ASP_Adapter: " << path << " lacks " << missing);
    closeLibrary(library);
    return Constants::ERROR;
  }
  // Public builds of async-profiler do not export it.
  if (getInterval == nullptr) {
    ZRA_LOG_INFO(ASP_GET_INTERVAL << " not found, recordings report the interval of the command line");
  }

  JavaVM* vm = ZRA_AgentGlobal::VMGlobals.java_vm;
  void* env = nullptr;
  if (vm == nullptr || vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK || env == nullptr) {
    ZRA_LOG_ERROR("No JNI environment on the calling thread");
    closeLibrary(library);
    return Constants::ERROR;
  }
  JNIEnv* jni = static_cast<JNIEnv*>(env);
  if (loadThreadLayout(jni) != Constants::SUCCESS) {
    closeLibrary(library);
    return Constants::ERROR;
  }

  // Built once nothing can fail: a failed open leaves no adapter, and no
  // subscription, behind.
  m_asp_adapter = std::make_shared<ZRA_ASP_Adapter>(reinterpret_cast<ASP_Execute>(execute),
                                                    reinterpret_cast<ASP_Stop>(stop),
                                                    reinterpret_cast<ASP_GetInterval>(getInterval));
  ZRA_PropsObserver::instance()->subscribe(std::weak_ptr<ZRA_Refreshable>(m_asp_adapter));

  const char* jar = Constants::JAVA_NATIVE_CALLBAKS_JAR;
  if (ZRA_InstrumentationsApis::addBootstrap(jar)) {
    ZRA_MavenDependenciesScanner::init(ZRA_AgentGlobal::VMGlobals.jvmti_env, jni);
  } else {
    ZRA_LOG_ERROR("Failed to add profiler jar "
                  << jar << " to jvm classpath , instrumentation and part of other functionality will be disabled");
  }
  return Constants::SUCCESS;
}

int ZRA_ASPAgent::loadThreadLayout(JNIEnv* env) {
  jvmtiEnv* jvmti = ZRA_AgentGlobal::VMGlobals.jvmti_env;
  jthread thread = nullptr;
  jvmtiError rc = jvmti != nullptr ? jvmti->GetCurrentThread(&thread) : JVMTI_ERROR_INVALID_ENVIRONMENT;
  if (handle_jvmti_error(rc, "Failed to init JVM structs callbacks") != Constants::SUCCESS) return Constants::ERROR;
  if (thread == nullptr) return Constants::ERROR;

  ZRA_LocalRef threadRef(env, thread);
  ZRA_LocalRef threadClass(env, env->GetObjectClass(thread));
  jclass cls = threadClass.as<jclass>();
  jfieldID eetop = env->GetFieldID(cls, "eetop", "J");
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    eetop = nullptr;
  }
  jfieldID tid = env->GetFieldID(cls, "tid", "J");
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    tid = nullptr;
  }
  // The calling thread's own class: an override of run is what it resolves.
  jmethodID run = env->GetMethodID(cls, "run", "()V");
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    run = nullptr;
  }
  VMThread::Offsets& layout = VMThread::offsets;
  layout._eetop = eetop;
  layout._tid = tid;
  layout._java_lang_Thread_run_method_id = run;
  if (eetop != nullptr) {
    // eetop holds the address of the JavaThread, inside which the JNI environment lives.
    jlong javaThread = env->GetLongField(thread, eetop);
    layout._env_offset = reinterpret_cast<intptr_t>(env) - static_cast<intptr_t>(javaThread);
  }
  return Constants::SUCCESS;
}

int ZRA_ASPAgent::activate() {
  ZRA_LOG_INFO("");
  if (!m_asp_adapter) return Constants::ERROR;
  m_asp_adapter->activate();
  m_active.store(true, std::memory_order_release);
  return Constants::SUCCESS;
}

int ZRA_ASPAgent::close() {
  ZRA_LOG_INFO("");
  // The adapter's thread ends first and leaves the JVM: HotSpot's exit waits
  // some 300 ms for an attached thread in native code. The stop below then
  // re-arms no timer, which would be a round trip to that thread.
  if (!ZRA_Task::stopTogether(m_asp_adapter)) {
    // It may still hold the adapter's lock, inside async-profiler.
    ZRA_LOG_ERROR("Async-Profiler adapter thread did not end within " << ZRA_Task::UNLOAD_STOP_LIMIT.count()
                                                                      << " ms, left running");
    return Constants::SUCCESS;
  }
  stopProfiling();
  return Constants::SUCCESS;
}

bool ZRA_ASPAgent::startProfiling(const ZRA_ProfilingModes& modes, ZRA_Message::Type, SessionParams params) {
  ZRA_LOG_INFO("");
  // After a failed attach the session-control task runs while a later attach
  // may be opening this agent: nothing is touched before it is active.
  if (!m_active.load(std::memory_order_acquire)) {
    ZRA_LOG_ERROR("failed to start profiling. Async-Profiler is not loaded");
    return false;
  }
  // The id becomes part of a file path and of async-profiler's command line.
  if (!ZRA_ASP_Adapter::isSafeSessionId(params.sessionId)) {
    ZRA_LOG_ERROR("failed to start profiling. Invalid session id");
    return false;
  }
  // Checked before the command is stored: a refused start changes nothing.
  std::string dumps;
  if (!m_asp_adapter->dumpsFolder(dumps)) return false;
  switch (m_asp_adapter->storeCommand(modes, params.profilingIntervalInTime, params.profilingIntervalInData)) {
    case ZRA_ASP_Adapter::Command::Refused:
      return false;
    case ZRA_ASP_Adapter::Command::Unchanged:
      return true;
    case ZRA_ASP_Adapter::Command::Changed:
      break;
  }
  m_asp_adapter->setFilePrefix(dumps, params.sessionId);
  m_asp_adapter->updateInterval(ZRA_ASP_Adapter::DEFAULT_COLLECTION_INTERVAL());

  ZRA_Message::Type ready = ZRA_Message::build(ZRA_Message::READY);
  ready->setPayload(params.sessionId);
  if (ZRA_APMStreamReporter* reporter = ZRA_GlobalTasks::instance()->get<ZRA_APMStreamReporter>()) {
    reporter->handle(ready);
  }
  ZRA_LOG_INFO(modes);
  return true;
}

void ZRA_ASPAgent::stopProfiling() {
  ZRA_LOG_INFO("");
  if (!m_asp_adapter) return;
  m_asp_adapter->clearFile();
  m_asp_adapter->updateInterval(ZRA_ASP_Adapter::DEFAULT_POLL_INTERVAL());
}
