/*
 * Binds a Java aggregator singleton through JNI and runs a queue task that pulls API profiling
 * snapshots from it and forwards the bytes to ZRA_ProfileOperation. A _Start message carries a
 * global class reference; onStart looks up getInstance, setSessionMetadata and ApiDataSnapshot
 * into the static jni_bridge shared by every instance. Session info is applied once the bridge is
 * ready, or held until onStart replays it. An empty message runs onTick, which turns the time
 * since the last report, shifted by the session delay, into a bucket-aligned window, fetches that
 * snapshot and posts a copy. Both stop paths delete the class references still queued and flush
 * the queue.
 */
#include "ZRA_APIProfillingMonitor.h"

#include <ace/Message_Queue_T.h>
#include <ace/OS_NS_sys_time.h>

#include <memory>
#include <new>

#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_OS.h"
#include "ZRA_ProfileOperation.h"
#include "ZRA_Task.h"
#include "ZRA_Utils.h"
#include "ZRA_jniAPI.h"

namespace {

const char* const AGGREGATOR_INSTANCE_SIGNATURE = "()Lcom/trelvo/apm/kpi/profiler/APIProfilingDataAggregator;";
const char* const SET_SESSION_METADATA_SIGNATURE =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/"
    "String;)V";
const char* const API_DATA_SNAPSHOT_SIGNATURE = "(JJ)[B";
const char* const THREAD_NAME = "ZRA_APIProfillingMonitor";
const ACE_Time_Value POLL_PERIOD(1);

}  // namespace

// ---- APIProfilingDataAggregator ----

APIProfilingDataAggregator::Binding APIProfilingDataAggregator::jni_bridge;

bool APIProfilingDataAggregator::init(jclass cls) {
  // Once _this is set this returns true at once; is_ready, not this result, tells whether all
  // three bridge members are bound.
  if (jni_bridge._this != nullptr) return true;
  JNIEnv* env = ZRA_jniAPI::envOfThisThread();
  if (env == nullptr || cls == nullptr) return false;
  jmethodID getInstance = env->GetStaticMethodID(cls, "getInstance", AGGREGATOR_INSTANCE_SIGNATURE);
  if (ZRA_jniAPI::exceptionCleared(env) || getInstance == nullptr) {
    ZRA_LOG_ERROR("Failed to find APIProfilingDataAggregator::getInstance method");
    return false;
  }
  ZRA_LocalRef instance(env, env->CallStaticObjectMethod(cls, getInstance));
  if (ZRA_jniAPI::exceptionCleared(env) || instance.get() == nullptr) {
    ZRA_LOG_ERROR("Failed to get instance of com_trelvo_apm_kpi_profiler_APIProfilingDataAggregator");
    return false;
  }
  // Only this global reference and the two method ids outlive the call; the local instance
  // reference is scoped to this frame.
  jni_bridge._this = env->NewGlobalRef(instance.get());
  if (jni_bridge._this == nullptr) {
    ZRA_jniAPI::exceptionCleared(env);
    return false;
  }
  jni_bridge._setSessionMetadata = env->GetMethodID(cls, "setSessionMetadata", SET_SESSION_METADATA_SIGNATURE);
  if (ZRA_jniAPI::exceptionCleared(env) || jni_bridge._setSessionMetadata == nullptr) {
    ZRA_LOG_ERROR("Failed to get find APIProfilingDataAggregator::setSessionMetadata method");
    return false;
  }
  jni_bridge._apiDataSnapshot = env->GetMethodID(cls, "ApiDataSnapshot", API_DATA_SNAPSHOT_SIGNATURE);
  if (ZRA_jniAPI::exceptionCleared(env) || jni_bridge._apiDataSnapshot == nullptr) {
    ZRA_LOG_ERROR("Failed to get find APIProfilingDataAggregator::ApiDataSnapshot method");
    return false;
  }
  return true;
}

bool APIProfilingDataAggregator::is_ready() {
  return jni_bridge._this != nullptr && jni_bridge._setSessionMetadata != nullptr &&
         jni_bridge._apiDataSnapshot != nullptr;
}

void APIProfilingDataAggregator::setSessionMetadata(JNIEnv* env, const std::string& session_id,
                                                    const std::string& group_session_id,
                                                    const std::string& backend_id, const std::string& tenanat_id,
                                                    const std::string& process_id, const std::string& host_name) {
  if (env == nullptr || !is_ready()) return;
  // In the order the Java method takes them.
  const std::string* texts[] = {&session_id, &process_id, &host_name, &group_session_id, &backend_id, &tenanat_id};
  // Zero-filled so the cleanup loop below deletes only the strings actually made; the loop stops
  // at the first failure.
  jstring strings[6] = {};
  bool made = true;
  for (size_t i = 0; i < 6 && made; ++i) {
    strings[i] = env->NewStringUTF(texts[i]->c_str());
    made = !ZRA_jniAPI::exceptionCleared(env) && strings[i] != nullptr;
  }
  if (made) {
    env->CallVoidMethod(jni_bridge._this, jni_bridge._setSessionMetadata, strings[0], strings[1], strings[2],
                        strings[3], strings[4], strings[5]);
    if (ZRA_jniAPI::exceptionCleared(env))
      ZRA_LOG_ERROR("APIProfilingDataAggregator::setSessionMetadata threw, session " << session_id);
  } else {
    ZRA_LOG_ERROR("No memory for the session metadata of " << session_id);
  }
  for (jstring s : strings) {
    if (s != nullptr) env->DeleteLocalRef(s);
  }
}

// The caller owns the returned local reference; the result is null when the bridge is not ready,
// when Java threw, or when Java returned null.
jbyteArray APIProfilingDataAggregator::apiDataSnapshot(JNIEnv* env, ACE_UINT64 start, ACE_UINT64 end) {
  if (env == nullptr || !is_ready()) return nullptr;
  jobject bytes = env->CallObjectMethod(jni_bridge._this, jni_bridge._apiDataSnapshot, static_cast<jlong>(start),
                                        static_cast<jlong>(end));
  if (ZRA_jniAPI::exceptionCleared(env)) {
    ZRA_LOG_ERROR("APIProfilingDataAggregator::ApiDataSnapshot threw, no snapshot from " << start << " to " << end);
    // A reference returned alongside an exception is released here, because the caller only sees
    // null.
    if (bytes != nullptr) env->DeleteLocalRef(bytes);
    return nullptr;
  }
  return static_cast<jbyteArray>(bytes);
}

// ---- ZRA_APIProfillingMonitor ----

ZRA_APIProfillingMonitor::ZRA_APIProfillingMonitor() : m_bucket_size(DEFAULT_BUCKET_SIZE), m_timeDelay(0) {
  ZRA_GlobalTasks::instance()->add<ZRA_APIProfillingMonitor>(this);
}

ZRA_APIProfillingMonitor::~ZRA_APIProfillingMonitor() {
  ZRA_GlobalTasks::instance()->remove<ZRA_APIProfillingMonitor>(this);
  stop();
}

// Example: last 10000 ms, now 11000 ms, delay 500 ms and bucket 1000 ms give epochToBucket(10500,
// 1000, false) to epochToBucket(11500, 1000, true).
ZRA_APIProfillingMonitor::Window ZRA_APIProfillingMonitor::pollWindow(ACE_UINT64 last_ms, ACE_UINT64 now_ms,
                                                                      ACE_UINT64 delay_ms, ACE_UINT32 bucket_ms) {
  // A bucket of 0 would divide by zero: every millisecond is a grid point then.
  ACE_UINT32 bucket = bucket_ms > 0 ? bucket_ms : 1;
  return Window{zra::utils::epochToBucket(last_ms + delay_ms, bucket, false),
                zra::utils::epochToBucket(now_ms + delay_ms, bucket, true)};
}

bool ZRA_APIProfillingMonitor::doPreStart() {
  setThrName(THREAD_NAME);
  // The timeout is set only if the base start-up succeeded; a failure to set it is just logged,
  // and start-up still reports success.
  if (ZRA_AgentTask<ZRA_PendingMQTask>::doPreStart() && !setTimeOut(POLL_PERIOD)) {
    ZRA_LOG_ERROR("Failed to update Api profiling polling interval , it wil remain default");
  }
  // Starting from the current time makes the first window cover only what happened since start-up,
  // not everything since the epoch.
  m_last_report_time = msg_queue() != nullptr ? ACE_OS::gettimeofday() : ACE_Time_Value::zero;
  return true;
}

bool ZRA_APIProfillingMonitor::doHandle(ZRA_Message::Type message) {
  // An empty message is the periodic tick; codes other than the two handled ones are accepted and
  // ignored.
  if (!message) return onTick();
  switch (message->getMessageCode()) {
    case _Start:
      return onStart(*message);
    case _SessionInfo:
      return onSessionInfo(message->getPayload<SessionInfoPayload>());
    default:
      return true;
  }
}

bool ZRA_APIProfillingMonitor::onStart(ZRA_Message& message) {
  jclass cls = message.getPayload<jclass>();
  message.setPayload(jclass());  // deleted below whatever happens
  if (api_profiling_data_aggregator.init(cls)) {
    ZRA_LOG_INFO("Start processed , all API identified"
                 << " apiDataSnapshot method_id "
                 << reinterpret_cast<ACE_UINT64>(APIProfilingDataAggregator::jni_bridge._apiDataSnapshot)
                 << " setSessionMetadata method_id "
                 << reinterpret_cast<ACE_UINT64>(APIProfilingDataAggregator::jni_bridge._setSessionMetadata));
  }
  // The bridge keeps the instance and the method ids, not the class, so its reference is dropped
  // even when init succeeded.
  if (cls != nullptr && jni_env() != nullptr) jni_env()->DeleteGlobalRef(cls);
  if (m_waitingSessionInfo && api_profiling_data_aggregator.is_ready()) {
    // Copied before the reset because onSessionInfo may store it again if the bridge is somehow
    // still not ready.
    SessionInfoPayload info = *m_waitingSessionInfo;
    m_waitingSessionInfo.reset();
    onSessionInfo(info);
  }
  return true;
}

bool ZRA_APIProfillingMonitor::onSessionInfo(const SessionInfoPayload& info) {
  const std::string& sessionId = std::get<0>(info);
  if (!api_profiling_data_aggregator.is_ready()) {
    // Posted back it would come round again at once and spin this thread
    // until the aggregator is bound: kept, the latest one wins.
    m_waitingSessionInfo = info;
    ZRA_LOG_INFO("setSessionMetadata waits for the API aggregator , session " << sessionId);
    return true;
  }
  api_profiling_data_aggregator.setSessionMetadata(jni_env(), sessionId, std::get<1>(info), std::get<2>(info),
                                                   std::get<3>(info), ZRA_OS::process_id_str,
                                                   ZRA_OS::process_hostname);
  // The fifth element is added to both ends of every later poll window.
  m_timeDelay = std::get<4>(info);
  ZRA_LOG_INFO("setSessionMetadata done " << sessionId);
  return true;
}

bool ZRA_APIProfillingMonitor::onTick() {
  // Until onStart binds the aggregator, every tick returns false without polling.
  if (!api_profiling_data_aggregator.is_ready()) return false;
  JNIEnv* env = jni_env();
  ACE_Time_Value now = ACE_OS::gettimeofday();
  ACE_UINT32 bucket = static_cast<ACE_UINT32>(m_bucket_size.value().count());
  Window window = pollWindow(zra::utils::toMillis(m_last_report_time), zra::utils::toMillis(now), m_timeDelay, bucket);
  // Every path lets go of the array, the empty one too.
  ZRA_LocalRef bytes(env, api_profiling_data_aggregator.apiDataSnapshot(env, window.start, window.end));
  // Advanced even when no snapshot comes back, so that period is never asked for a second time.
  m_last_report_time = now;
  if (bytes.get() == nullptr) return true;
  jsize length = env->GetArrayLength(bytes.as<jbyteArray>());
  if (length <= 0) {
    ZRA_LOG_ERROR("Got buffer of size " << static_cast<ACE_INT32>(length));
    return true;
  }
  // The nothrow new makes an oversized array a logged drop, not an exception on the task thread;
  // shared_ptr<char[]> frees the buffer with delete[].
  std::shared_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(length)]);
  if (!buffer) {
    ZRA_LOG_ERROR("No memory for an API snapshot of " << static_cast<ACE_INT32>(length) << " bytes");
    return true;
  }
  env->GetByteArrayRegion(bytes.as<jbyteArray>(), 0, length, reinterpret_cast<jbyte*>(buffer.get()));
  // After a failed copy the buffer contents are undefined, so that snapshot is dropped.
  if (ZRA_jniAPI::exceptionCleared(env)) return true;
  ZRA_ProfileOperation* control = ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>();
  // With no ZRA_ProfileOperation registered, the snapshot is discarded, although its window has
  // already been passed.
  if (control == nullptr) return true;
  ZRA_Message::Type report = ZRA_Message::build(ZRA_ProfileOperation::_APIProfillingReport);
  report->setPayload(ZRA_ProfileOperation::APIProfillingReportPayload(buffer, static_cast<ACE_INT32>(length)));
  control->handle(report);
  return true;
}

bool ZRA_APIProfillingMonitor::refresh() {
  std::chrono::milliseconds bucket = m_bucket_size.value();
  // The current size is passed as both the target and the default, so it is kept when the property
  // is absent.
  ZRA_PropsObserver::instance()->valueof(zra::utils::Constants::BUCKET_SIZE_MS_PARAM_NAME, bucket, bucket);
  m_bucket_size = bucket;
  return true;
}

bool ZRA_APIProfillingMonitor::stop() {
  bool stopped = ZRA_AgentTask<ZRA_PendingMQTask>::stop();
  // Deletes the class references of any _Start messages the stopped task never handled.
  releaseQueuedReferences();
  return stopped;
}

bool ZRA_APIProfillingMonitor::finishStop(std::chrono::steady_clock::time_point deadline) {
  // A thread still running may yet take them off the queue.
  if (!ZRA_AgentTask<ZRA_PendingMQTask>::finishStop(deadline)) return false;
  releaseQueuedReferences();
  return true;
}

void ZRA_APIProfillingMonitor::releaseQueuedReferences() {
  ACE_Message_Queue<ACE_MT_SYNCH, ACE_Monotonic_Time_Policy>* queue = msg_queue();
  // A missing or empty queue holds no references, so the call then never looks up an environment.
  if (queue == nullptr || queue->is_empty()) return;
  // No attaching here: a thread without an environment is the VM's own at
  // exit, or one that attaching could block while the JVM goes down.
  JNIEnv* env = ZRA_jniAPI::envOfThisThread();
  // The thread has ended and the closed queue takes no more: nothing else
  // touches it. The iterator takes the queue's lock for each step.
  ACE_Message_Block* block = nullptr;
  for (ACE_Message_Queue_Iterator<ACE_MT_SYNCH, ACE_Monotonic_Time_Policy> it(*queue); it.next(block); it.advance()) {
    ZRA_Message* message = static_cast<ZRA_Message*>(block);
    // Only _Start messages carry a jclass payload.
    if (message->getMessageCode() != _Start) continue;
    try {
      jclass& cls = message->getPayload<jclass>();
      // With no environment the reference is only cleared from the payload, not deleted.
      if (cls != nullptr && env != nullptr) env->DeleteGlobalRef(cls);
      cls = nullptr;
    } catch (const boost::bad_any_cast&) {
    }
  }
  // Flushing discards every remaining message, so none can be handled after its reference was
  // deleted.
  queue->flush();
}
