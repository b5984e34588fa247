// The library's exported entry points: loading at JVM start, attaching to a
// running JVM, loading through JNI, and unloading.
#include <ace/OS_NS_unistd.h>
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "ZRA_AgentBuilders.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_InstrumentationsApis.h"
#include "ZRA_Logger.h"
#include "ZRA_LoggerSink.h"
#include "ZRA_PropsObserver.h"
#include "ZRA_Stream.h"
#include "ZRA_Utils.h"

using zra::utils::Constants;

namespace {

// Serialises the start sequences (a jcmd attach may meet a System.load) and
// remembers whether one of them completed: a later entry then changes nothing.
std::mutex g_startLock;
std::atomic<bool> g_started{false};

// Pauses so that a debugger can be attached.
void debugHook() {
  const char* value = std::getenv("ZRA_DEBUG_SLEEP_SEC");
  if (value == nullptr) return;
  ZRA_CONSOLE_ERROR("DEBUG enabled !! Going to wait for " << value << " sec");
  long seconds = std::strtol(value, nullptr, 10);
  if (seconds > 0) ACE_OS::sleep(static_cast<u_int>(seconds));
}

enum class Variant { LOAD_TIME, ATTACHED };

// Another copy of this library (a renamed file, or one from another folder)
// has statics of its own: started beside the first agent it would run a
// second set of threads and loggers and register the host bridge's natives
// again. It starts nothing, not even a logger: the file log would open a file
// of its own in the first agent's log folder. The refusal is written on the
// console at once, by a sink that runs no thread, in the loggers' layout.
// Only a copy loaded before this one counts: the first copy loaded is the one
// whose entry point ran first. A refused copy stays mapped (-z nodelete) and
// must not block the first copy's later entries.
bool refusedBesideCopy() {
  std::string other;
  if (!ZRA_Utils::findCopyLoadedBefore(ZRA_InstrumentationsApis::AGENT_LIB_NAME, other)) return false;
  try {
    ZRA_LogItem item(ZRA_Logger::LL_FATAL);
    item << __PRETTY_FUNCTION__ << ":[" << static_cast<int>(__LINE__) << "] "
         << "Another copy of the agent is already loaded from " << other << ", not starting this one";
    ZRA_LoggerConsole_Sink().write(item);
  } catch (...) {
    // Refused all the same.
  }
  return true;
}

// Gives up a start: the reason goes to the file log, and to the console too
// while no log folder is known (the file log would keep it waiting); what
// waits in the logs is written, since the JVM may exit right after.
// `detail`, when given, follows the reason after ": ".
jint failStart(const char* reason, const std::string& detail = std::string()) {
  const std::string why = detail.empty() ? std::string(reason) : reason + (": " + detail);
  ZRA_LOG_FATAL(why);
  const ZRA_Logger::LoggerSink& fileSink = ZRA_Logger::ref(ZRA_Logger::LG_FILE).sink();
  if (!fileSink || !fileSink->started()) ZRA_CONSOLE_FATAL(why);
  ZRA_Logger::drain();
  return JNI_ERR;
}

// Opens the JVM-ready gate (the attach path's; at load time the VM-init
// callback opens it).
void openGate(ZRA_AgentGlobal& global) {
  bool locked = global.jvm_is_ready_lock.acquire() == 0;
  ZRA_AgentGlobal::VMGlobals.jvm_is_ready = true;
  global.jvm_is_ready_cond.broadcast();
  if (locked) global.jvm_is_ready_lock.release();
  ZRA_Logger::startFileLogBy();
}

bool gateIsOpen(ZRA_AgentGlobal& global) {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, global.jvm_is_ready_lock, false);
  return ZRA_AgentGlobal::VMGlobals.jvm_is_ready;
}

void JNICALL onDeathCloseStream(jvmtiEnv*, JNIEnv*) {
  if (ZRA_Stream* stream = ZRA_Stream::instance()) {
    stream->beginClose();
    stream->close();
  }
}

// After a failed attach no unload comes: the stream's threads, attached past
// the gate, leave the JVM as it dies, else HotSpot's exit waits for them. A
// later attach starts by clearing the environment, this callback included.
void closeStreamAtDeath() {
  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  if (jvmti == nullptr) return;
  jvmtiEventCallbacks callbacks = {};
  callbacks.VMDeath = &onDeathCloseStream;
  if (jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof(callbacks))) != JVMTI_ERROR_NONE ||
      jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr) != JVMTI_ERROR_NONE) {
    ZRA_LOG_ERROR("Failed to have the stream closed at JVM exit, the exit may wait for its threads");
  }
}

// Access layer, builders, stream, agent; the gate only when attached.
jint startOnce(JavaVM* vm, const char* options, Variant variant) {
  ZRA_AgentGlobal* global = ZRA_AgentGlobal::data();
  if (!global->init(vm, options)) return failStart("Unable to initialize agent");

  if (variant == Variant::LOAD_TIME) {
    ZRA_AgentFactory::instance()->setBuilder<ZRA_APMCompAgentBuilder>();
  } else {
    ZRA_AgentFactory::instance()->setBuilder<ZRA_ASPAgentBuilder>();
  }
  ZRA_StreamFactory::instance()->setBuilder<ZRA_APMStreamBuilder>();

  ZRA_Stream* stream = ZRA_Stream::instance();
  // At load time this thread has no JNI environment: the reporter binds the
  // host agent's classes once the VM-init callback has opened the gate.
  int streamOpened = stream == nullptr ? Constants::ERROR
                                       : (variant == Variant::LOAD_TIME ? stream->openDeferred() : stream->open());
  if (streamOpened != Constants::SUCCESS) {
    return failStart("Failed to init agent, exiting", stream != nullptr ? stream->openFailure() : std::string());
  }
  ZRA_Agent* agent = ZRA_Agent::instance();
  const char* failure = nullptr;
  if (agent == nullptr || agent->open() != Constants::SUCCESS) {
    failure = "Failed to init agent, exiting";
  } else if (agent->activate() != Constants::SUCCESS) {
    failure =
        variant == Variant::LOAD_TIME ? "Failed to start agent, exiting" : "Failed to start agent threads, exiting";
  }
  jint result = failure != nullptr ? failStart(failure) : 0;
  // The JVM is running already: the gate opens for the agent's threads, and
  // for the stream's even when the agent did not start. The host agent
  // reaches the session-control task since the stream opened: a start is
  // then answered as refused (the agent is not active), never held for ever.
  if (variant == Variant::ATTACHED) openGate(*global);
  if (result != 0) return result;

  g_started.store(true);
  ZRA_LOG_INFO("Agent has been injected successfuly");
  return 0;
}

// The start sequence after the first log line, once: a later entry after a
// success changes nothing.
jint start(JavaVM* vm, const char* options, Variant variant) {
  std::lock_guard<std::mutex> guard(g_startLock);
  if (g_started.load()) {
    ZRA_LOG_INFO("Agent already injected");
    return 0;
  }
  jint result = startOnce(vm, options, variant);
  if (result != 0 && variant == Variant::ATTACHED && gateIsOpen(*ZRA_AgentGlobal::data())) closeStreamAtDeath();
  return result;
}

// Closes the agent, then the stream; builds neither when no builder was
// installed. The stream's threads are told to end first: their ends overlap
// the agent's close, which counts on a starved CPU.
void closeAll() {
  ZRA_Stream* stream = ZRA_Stream::instance();
  if (stream != nullptr) stream->beginClose();
  if (ZRA_Agent* agent = ZRA_Agent::instance()) agent->close();
  if (stream != nullptr) stream->close();
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  // The JVM starts with the first copy's agent: a failure would stop it.
  if (refusedBesideCopy()) return JNI_OK;
  ZRA_CONSOLE_INFO("ZRA agent injected to PID " << ACE_OS::getpid());
  debugHook();
  return start(vm, options, Variant::LOAD_TIME);
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void*) {
  if (refusedBesideCopy()) return JNI_ERR;
  ZRA_LOG_INFO("ZRA agent attached to PID " << ACE_OS::getpid() << " opt " << (options != nullptr ? options : ""));
  debugHook();
  return start(vm, options, Variant::ATTACHED);
}

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  return Agent_OnAttach(vm, nullptr, nullptr) == 0 ? JNI_VERSION_1_6 : 0;
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {
  ZRA_PropsObserver::instance()->close();
  closeAll();
}

}  // extern "C"

// Not the JNI unload hook (note the capital L): nothing calls it.
JNIEXPORT void JNICALL JNI_OnUnLoad(JavaVM*, void*) { closeAll(); }
