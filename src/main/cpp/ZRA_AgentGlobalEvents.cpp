// Switches of groups of JVMTI events.
#include <boost/lexical_cast.hpp>
#include <cstdlib>
#include <limits>
#include <string>

#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_Utils.h"

namespace {

using zra::utils::Constants;

// Word used in the info logs for a monitor's new state.
const char* onOff(bool enable) { return enable ? "enabled" : "disabled"; }

// Sets the events' mode for all threads in order; the first failure is
// reported with the message of that direction.
int switchEvents(bool enable, std::initializer_list<jvmtiEvent> events, const char* enableFailure,
                 const char* disableFailure) {
  // Every listed event is switched even after one fails, so a partial failure still leaves the
  // later events in the requested mode. Only the first non-success code reaches
  // handle_jvmti_error, and its result is what callers compare against Constants::SUCCESS.
  jvmtiEnv* jvmti = ZRA_AgentGlobal::VMGlobals.jvmti_env;
  jvmtiError first = JVMTI_ERROR_NONE;
  for (jvmtiEvent event : events) {
    jvmtiError rc = jvmti->SetEventNotificationMode(enable ? JVMTI_ENABLE : JVMTI_DISABLE, event, nullptr);
    if (first == JVMTI_ERROR_NONE) first = rc;
  }
  return handle_jvmti_error(first, enable ? enableFailure : disableFailure);
}

// Single-event form of switchEvents: it returns the raw JVMTI code, so each caller picks the
// message and decides whether a failure aborts.
jvmtiError switchEvent(bool enable, jvmtiEvent event) {
  return ZRA_AgentGlobal::VMGlobals.jvmti_env->SetEventNotificationMode(enable ? JVMTI_ENABLE : JVMTI_DISABLE, event,
                                                                        nullptr);
}

// JVMTI takes the heap sampling interval as a jint.
constexpr ACE_UINT64 MAX_SAMPLING_INTERVAL = static_cast<ACE_UINT64>(std::numeric_limits<jint>::max());
// Turns the kilobyte count read from the environment into a byte interval.
constexpr ACE_UINT64 BYTES_PER_KB = 1024;

}  // namespace

// Both thread lifecycle events are switched together, and the info line is logged only when every
// switch succeeded; the other monitors below follow the same pattern.
int ZRA_AgentGlobal::threadMonitor(bool enable) {
  int rc = switchEvents(enable, {JVMTI_EVENT_THREAD_START, JVMTI_EVENT_THREAD_END},
                        "Failed to enable thread monitor JVMTI_EVENT_THREAD_START/JVMTI_EVENT_THREAD_END",
                        "Failed to disable thread monitor JVMTI_EVENT_THREAD_START/JVMTI_EVENT_THREAD_END");
  if (rc == Constants::SUCCESS) ZRA_LOG_INFO("Thread start/stop monitor " << onOff(enable));
  return rc;
}

int ZRA_AgentGlobal::gcMonitor(bool enable) {
  int rc = switchEvents(
      enable, {JVMTI_EVENT_GARBAGE_COLLECTION_START, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH},
      "Failed to enable gc monitor JVMTI_EVENT_GARBAGE_COLLECTION_START/JVMTI_EVENT_GARBAGE_COLLECTION_FINISH",
      "Failed to disable gc monitor JVMTI_EVENT_GARBAGE_COLLECTION_START/JVMTI_EVENT_GARBAGE_COLLECTION_FINISH");
  if (rc == Constants::SUCCESS) ZRA_LOG_INFO("GC activity monitor " << onOff(enable));
  return rc;
}

int ZRA_AgentGlobal::exceptionsMonitor(bool enable) {
  int rc = switchEvents(enable, {JVMTI_EVENT_EXCEPTION}, "Failed to enable exception monitor JVMTI_EVENT_EXCEPTION",
                        "Failed to disable exception monitor JVMTI_EVENT_EXCEPTION");
  if (rc == Constants::SUCCESS) ZRA_LOG_INFO("Exceptions monitor " << onOff(enable));
  return rc;
}

int ZRA_AgentGlobal::mutexLockMonitor(bool enable) {
  int rc = switchEvents(enable, {JVMTI_EVENT_MONITOR_CONTENDED_ENTER, JVMTI_EVENT_MONITOR_WAIT},
                        "Failed to enable mutex monitor JVMTI_EVENT_MONITOR_CONTENDED_ENTER/JVMTI_EVENT_MONITOR_WAIT",
                        "Failed to disable mutex monitor JVMTI_EVENT_MONITOR_CONTENDED_ENTER/JVMTI_EVENT_MONITOR_WAIT");
  if (rc == Constants::SUCCESS) ZRA_LOG_INFO("Thread Mutex monitor " << onOff(enable));
  return rc;
}

// Parses kbText as an unsigned 32-bit kilobyte count and returns it in bytes. Example: "512" gives
// 524288. Text that does not parse gives fallback unchanged, and fallback is already in bytes.
ACE_UINT64 ZRA_AgentGlobal::sampleIntervalFrom(const char* kbText, ACE_UINT32 fallback) {
  try {
    // In 64 bits: a large count of kilobytes must not wrap into a small interval.
    return static_cast<ACE_UINT64>(boost::lexical_cast<ACE_UINT32>(kbText)) * BYTES_PER_KB;
  } catch (const boost::bad_lexical_cast&) {
    ZRA_LOG_ERROR("Bad casting for parameter : ZRA_SAMPLING_INTERVAL , will use param " << fallback);
  }
  return fallback;
}

int ZRA_AgentGlobal::allocationMonitor(bool enable, ACE_UINT32& io_sampling_interval) {
  ZRA_LOG_INFO("Going to " << (enable ? "enable" : "disable") << " memory monitor , sampling_interval "
                           << io_sampling_interval << " bytes");
  // Read once per process and never destroyed: the session-control thread and
  // JVMTI callbacks may get here while the process exits.
  static const std::string* const kbText = []() -> const std::string* {
    const char* text = std::getenv("ZRA_HEAP_SAMPLE_EVERY_KB");
    return text != nullptr ? new std::string(text) : nullptr;
  }();

  // When the environment variable is set, it overrides the caller's interval, and the caller's
  // value becomes the fallback for text that does not parse.
  ACE_UINT64 interval = io_sampling_interval;
  if (kbText != nullptr) interval = sampleIntervalFrom(kbText->c_str(), io_sampling_interval);
  // Example: 3000000 KB is 3072000000 bytes, above the jint limit of 2147483647. Enabling then
  // fails and io_sampling_interval keeps its old value. When disabling, the oversized value only
  // appears in the final log line and the events are still switched off.
  if (interval <= MAX_SAMPLING_INTERVAL) {
    io_sampling_interval = static_cast<ACE_UINT32>(interval);
  } else if (enable) {
    ZRA_LOG_ERROR("Failed to enable memory monitor : sampling interval " << interval << " bytes is above "
                                                                         << MAX_SAMPLING_INTERVAL);
    return Constants::ERROR;
  }

  jvmtiEnv* jvmti = VMGlobals.jvmti_env;
  if (enable) {
    // Recorded for every JVM version, though only versions above 10 get the sampled allocation
    // event and SetHeapSamplingInterval.
    VMGlobals.shared_heap_sampling_interval = static_cast<unsigned int>(interval);
    if (VMGlobals.jvm_version > 10) {
      // The sampled event is enabled before the interval is set. A failure of either returns ERROR
      // before the two events below, and a sampled event already enabled stays on.
      if (handle_jvmti_error(switchEvent(true, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC),
                             "Failed to enable memory monitor JVMTI_EVENT_SAMPLED_OBJECT_ALLOC") !=
          Constants::SUCCESS) {
        return Constants::ERROR;
      }
      if (handle_jvmti_error(jvmti->SetHeapSamplingInterval(static_cast<jint>(interval)),
                             "Failed to enable memory monitor SetHeapSamplingInterval") != Constants::SUCCESS) {
        return Constants::ERROR;
      }
    }
    // Failures of these two events are logged through handle_jvmti_error but do not change the
    // SUCCESS result.
    handle_jvmti_error(switchEvent(true, JVMTI_EVENT_VM_OBJECT_ALLOC),
                       "Failed to enable memory monitor JVMTI_EVENT_VM_OBJECT_ALLOC");
    handle_jvmti_error(switchEvent(true, JVMTI_EVENT_OBJECT_FREE),
                       "Failed to enable memory monitor JVMTI_EVENT_OBJECT_FREE");
  } else {
    // Only a failure of the sampled event aborts the disable; the VM allocation and free events
    // are then left as they were.
    if (VMGlobals.jvm_version > 10 &&
        handle_jvmti_error(switchEvent(false, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC),
                           "Failed to disable memory monitor JVMTI_EVENT_SAMPLED_OBJECT_ALLOC") != Constants::SUCCESS) {
      return Constants::ERROR;
    }
    handle_jvmti_error(switchEvent(false, JVMTI_EVENT_VM_OBJECT_ALLOC),
                       "Failed to disable memory monitor JVMTI_EVENT_VM_OBJECT_ALLOC");
    handle_jvmti_error(switchEvent(false, JVMTI_EVENT_OBJECT_FREE),
                       "Failed to disable memory monitor JVMTI_EVENT_OBJECT_FREE");
  }
  ZRA_LOG_INFO("HEAP monitor " << onOff(enable) << " sampling interval = " << interval);
  return Constants::SUCCESS;
}
