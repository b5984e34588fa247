#include "ZRA_APMBridge.h"

#include <ace/Message_Queue_T.h>
#include <errno.h>
#include <pthread.h>

#include <boost/any.hpp>

#include "ZRA_AgentGlobal.h"
#include "ZRA_LogRate.h"
#include "ZRA_Logger.h"
#include "ZRA_TimerTask.h"
#include "ZRA_jniAPI.h"

namespace {

constexpr std::chrono::seconds UNBOUND_RETRY_DELAY(1);
const char* const SERVICE_CLASS = "com/quillmet/apm/bootstrap/profiler/ProfilerService";

// Tells a failed binding's caller, when it asks, what was not found.
void reportMissing(std::string* o_missing, const std::string& what) {
  if (o_missing != nullptr) *o_missing = what;
}

std::string missingMethod(const char* name, const char* signature) {
  return std::string("method ") + SERVICE_CLASS + "." + name + signature + " not found";
}

typedef ACE_Message_Queue<ACE_MT_SYNCH, ACE_System_Time_Policy> Queue;

bool isData(const ACE_Message_Block& block) {
  return static_cast<const ZRA_Message&>(block).getMessageCode() == ZRA_Message::DATA;
}

// The reporter's queue. ACE's high-water mark applies to the bytes of data
// reports alone; answers and session ids have the hard cap. ACE calls both
// hooks with the queue's lock held, which guards the two counts.
class ReporterQueue : public Queue {
 protected:
  // Nobody waits for room: enqueue_tail_i decides for each message.
  bool is_full_i() override { return false; }

  int enqueue_tail_i(ACE_Message_Block* block) override {
    const bool data = isData(*block);
    const size_t cost = costOf(*block, data);
    size_t& waiting = data ? m_dataBytes : m_answerBytes;
    if (data ? waiting >= high_water_mark_ : waiting + cost > ZRA_APMStreamReporter::ANSWER_HARD_CAP) {
      errno = EWOULDBLOCK;
      return -1;
    }
    const int count = Queue::enqueue_tail_i(block);
    if (count != -1) waiting += cost;
    return count;
  }

  int dequeue_head_i(ACE_Message_Block*& block) override {
    const int count = Queue::dequeue_head_i(block);
    if (count != -1) {
      const bool data = isData(*block);
      (data ? m_dataBytes : m_answerBytes) -= costOf(*block, data);
    }
    return count;
  }

 private:
  static size_t costOf(const ACE_Message_Block& block, bool data) {
    return block.total_size() + (data ? 0 : ZRA_APMStreamReporter::MESSAGE_OVERHEAD);
  }

  size_t m_dataBytes = 0;
  size_t m_answerBytes = 0;
};

// Every bulk of every collector comes as one telemetry report per metric:
// while the queue is full, each would log. Answers, session ids and
// recordings come per request or per minute and are logged each.
const char TELEMETRY_REPORT[] = "TelemetryGenericDataBulk";
ZRA_LogRate g_telemetryLost("rate_limit_telemetry_report_lost");

// What a refused message was, for its log line.
void logRefused(ZRA_Message& message, bool stopped) {
  const char* kind = "Message";
  switch (message.getMessageCode()) {
    case ZRA_Message::DATA:
      kind = "Data report";
      break;
    case ZRA_Message::CONTROL:
      kind = "Answer";
      break;
    case ZRA_Message::READY:
      kind = "Session id";
      break;
    default:
      break;
  }
  std::string name;
  try {
    name = message.getPayload<std::string>();
  } catch (const boost::bad_any_cast&) {
    name = std::to_string(message.getMessageCode());
  }
  std::string seenText;
  if (message.getMessageCode() == ZRA_Message::DATA && name == TELEMETRY_REPORT) {
    ACE_UINT64 seen = 0;
    if (!g_telemetryLost.due(seen)) return;
    seenText = " " + ZRA_LogRate::times(seen);
  }
  ZRA_LOG_ERROR(kind << " " << name << " of " << static_cast<ACE_UINT64>(message.length()) << " bytes lost: "
                     << (stopped ? "the stream reporter is stopped" : "the stream reporter queue is full") << seenText);
}

// True when the lookup or call just made failed; a pending exception is cleared.
bool failed(JNIEnv* env, const void* result) {
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return true;
  }
  return result == nullptr;
}

// Copies a Java string's UTF-8 characters; false when there are none to copy.
bool copyString(JNIEnv* env, jstring text, std::string& o_out) {
  if (text == nullptr) return false;
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (failed(env, chars)) return false;
  o_out = chars;
  env->ReleaseStringUTFChars(text, chars);
  return true;
}

// Calls a void method of the bound instance with a string and, when `bytes`,
// a byte array of the len bytes at buf. The reporter's thread never returns
// to Java: every local reference is deleted and no exception stays pending.
void callHost(JNIEnv* jni, jmethodID method, const std::string& text, bool bytes, const char* buf, int len) {
  if (jni == nullptr) return;
  jstring jtext = jni->NewStringUTF(text.c_str());
  if (failed(jni, jtext)) return;
  jbyteArray array = nullptr;
  if (bytes) {
    array = jni->NewByteArray(len);
    if (failed(jni, array)) {
      jni->DeleteLocalRef(jtext);
      return;
    }
    jni->SetByteArrayRegion(array, 0, len, reinterpret_cast<const jbyte*>(buf));
    if (failed(jni, array)) {
      jni->DeleteLocalRef(array);
      jni->DeleteLocalRef(jtext);
      return;
    }
    jni->CallVoidMethod(ZRA_APMBridge::bridgeWrapper._this, method, jtext, array);
  } else {
    jni->CallVoidMethod(ZRA_APMBridge::bridgeWrapper._this, method, jtext);
  }
  // The message counts as delivered whatever the host did with it.
  if (jni->ExceptionCheck()) jni->ExceptionClear();
  if (array != nullptr) jni->DeleteLocalRef(array);
  jni->DeleteLocalRef(jtext);
}

}  // namespace

ZRA_APMBridge::BridgeRecord ZRA_APMBridge::bridgeWrapper;
// Never destroyed: the async-profiler agent may read it while the process exits.
std::string& ZRA_APMBridge::workFolder = *new std::string();

bool ZRA_APMBridge::init(jclass cls, bool quiet, std::string* o_missing) {
  if (!quiet) ZRA_LOG_INFO("");
  if (bridgeWrapper.ready()) return true;
  JNIEnv* env = ZRA_jniAPI::envOfThisThread();
  if (env == nullptr || cls == nullptr) {
    reportMissing(o_missing, env == nullptr ? std::string("no JNI environment on this thread")
                                            : std::string("class ") + SERVICE_CLASS + " not found");
    return false;
  }

  const char* const workPathSignature = "()Ljava/lang/String;";
  jmethodID getWorkPath = env->GetStaticMethodID(cls, "getWorkPath", workPathSignature);
  if (failed(env, getWorkPath)) {
    reportMissing(o_missing, missingMethod("getWorkPath", workPathSignature));
    if (quiet) return false;
    ZRA_LOG_ERROR("Failed to get find ProfilerService::getWorkPath method");
    ZRA_Logger::setLogPath("");
    return false;
  }
  jstring path = static_cast<jstring>(env->CallStaticObjectMethod(cls, getWorkPath));
  bool gotPath = !failed(env, path) && copyString(env, path, workFolder);
  if (path != nullptr) env->DeleteLocalRef(path);
  if (!gotPath) {
    reportMissing(o_missing, "no work path from ProfilerService.getWorkPath");
    if (quiet) return false;
    ZRA_LOG_ERROR("Failed to get the work path from ProfilerService::getWorkPath");
    ZRA_Logger::setLogPath("");
    return false;
  }
  // A retry moves the log folder only once bound: a failing one would set it
  // again every second.
  if (!quiet) ZRA_Logger::setLogPath(workFolder + "logs/profiler/");

  const char* const instanceSignature = "()Lcom/quillmet/apm/bootstrap/profiler/ProfilerService;";
  jmethodID getInstance = env->GetStaticMethodID(cls, "getInstance", instanceSignature);
  if (failed(env, getInstance)) {
    reportMissing(o_missing, missingMethod("getInstance", instanceSignature));
    if (!quiet) ZRA_LOG_ERROR("Failed to find ProfilerService::getInstance method");
    return false;
  }
  jobject instance = env->CallStaticObjectMethod(cls, getInstance);
  jobject global = failed(env, instance) ? nullptr : env->NewGlobalRef(instance);
  if (instance != nullptr) env->DeleteLocalRef(instance);
  if (global == nullptr) {
    reportMissing(o_missing, "no instance from ProfilerService.getInstance");
    if (!quiet) ZRA_LOG_ERROR("Failed to get instance of com.quillmet.apm.bootstrap.profiler.ProfilerService");
    return false;
  }

  struct Method {
    jmethodID* id;
    const char* name;
    const char* signature;
    const char* error;
  };
  BridgeRecord& record = bridgeWrapper;
  const Method methods[] = {
      {&record._setSessionInfo, "setSessionInfo", "(Ljava/lang/String;)V",
       "Failed to get find ProfilerService::setSessionInfo method"},
      {&record._sendControlAck, "sendControlResponse", "(Ljava/lang/String;[B)V",
       "Failed to get find ProfilerService::sendControlResponse method"},
      {&record._sendProfileData, "sendProfileData", "(Ljava/lang/String;[B)V",
       "Failed to get find ProfilerService::sendProfileData method"},
  };
  for (const Method& m : methods) {
    *m.id = env->GetMethodID(cls, m.name, m.signature);
    if (failed(env, *m.id)) {
      reportMissing(o_missing, missingMethod(m.name, m.signature));
      if (!quiet) ZRA_LOG_ERROR(m.error);
      env->DeleteGlobalRef(global);
      record._setSessionInfo = record._sendControlAck = record._sendProfileData = nullptr;
      return false;
    }
  }
  record._this = global;
  record.m_bound.store(true, std::memory_order_release);
  if (quiet) ZRA_Logger::setLogPath(workFolder + "logs/profiler/");
  ZRA_LOG_INFO("APMBridge is ready");
  return true;
}

void ZRA_APMBridge::setSessionInfo(JNIEnv* jni, const std::string& id) {
  callHost(jni, bridgeWrapper._setSessionInfo, id, false, nullptr, 0);
}

void ZRA_APMBridge::sendControlAck(JNIEnv* jni, const std::string& controlType, char* buf, int len) {
  callHost(jni, bridgeWrapper._sendControlAck, controlType, true, buf, len);
}

void ZRA_APMBridge::sendProfileData(JNIEnv* jni, const std::string& dataType, char* buf, int len) {
  callHost(jni, bridgeWrapper._sendProfileData, dataType, true, buf, len);
}

// ---- ZRA_APMStreamReporter ----

// Posts a bind attempt to the reporter on each expiry but the first, which
// comes at once, right after the reporter's own failed attempt.
class ZRA_APMStreamReporter::BindRetryTimer : public ZRA_TimerTask {
 public:
  explicit BindRetryTimer(ZRA_APMStreamReporter& reporter) : m_reporter(reporter) {}
  ~BindRetryTimer() override { stop(); }

  bool doPreStart() override {
    pthread_setname_np(pthread_self(), "ZRA_BindRetry");
    return true;
  }

  bool doHandle(ZRA_Message::Type) override {
    // Past the reporter's logging handle: a stopped reporter refuses quietly.
    if (m_ticks++ > 0) m_reporter.ZRA_AgentTask<ZRA_BlockingMQTask>::handle(ZRA_Message::build(BIND));
    return true;
  }

 private:
  ZRA_APMStreamReporter& m_reporter;
  unsigned m_ticks = 0;  // timer's thread
};

ZRA_APMStreamReporter::ZRA_APMStreamReporter() {
  msg_queue(new ReporterQueue());
  delete_msg_queue_ = true;  // the ACE task frees it, after the blocking task's destructor used it
  ZRA_GlobalTasks::instance()->add<ZRA_APMStreamReporter>(this);
}

ZRA_APMStreamReporter::~ZRA_APMStreamReporter() {
  if (m_bindRetry) m_bindRetry->stop();
  ZRA_GlobalTasks::instance()->remove<ZRA_APMStreamReporter>(this);
  stop();
}

bool ZRA_APMStreamReporter::handle(ZRA_Message::Type message) {
  if (ZRA_AgentTask<ZRA_BlockingMQTask>::handle(message)) return true;
  bool stopped = false;
  {
    // The queue's state is the thread's to change (at its start), under this lock.
    ACE_Guard<ACE_Thread_Mutex> guard(msg_queue()->lock());
    stopped = msg_queue()->deactivated() != 0;
  }
  logRefused(*message, stopped);
  return false;
}

bool ZRA_APMStreamReporter::stop() {
  beginStop();
  if (m_bindRetry) m_bindRetry->stop();
  bool stopped = ZRA_AgentTask<ZRA_BlockingMQTask>::stop();
  if (stopped) setStopping(false);
  return stopped;
}

// The queue closes before the unbound wait is cut short: the message the wait
// gives back is then refused, and logged as lost, not left in a closed queue.
void ZRA_APMStreamReporter::beginStop() {
  ZRA_AgentTask<ZRA_BlockingMQTask>::beginStop();
  setStopping(true);
  if (m_bindRetry) m_bindRetry->beginStop();
}

bool ZRA_APMStreamReporter::finishStop(std::chrono::steady_clock::time_point deadline) {
  bool timer = !m_bindRetry || m_bindRetry->finishStop(deadline);
  if (!ZRA_AgentTask<ZRA_BlockingMQTask>::finishStop(deadline)) return false;
  setStopping(false);
  return timer;
}

void ZRA_APMStreamReporter::setStopping(bool stopping) {
  {
    std::lock_guard<std::mutex> guard(m_stopLock);
    m_stopping = stopping;
  }
  m_stopCond.notify_all();
  if (stopping && m_afterStopWake) m_afterStopWake();
}

bool ZRA_APMStreamReporter::waitToRetry() {
  // A stop must not wait out the delay: the unload would take a second more.
  std::unique_lock<std::mutex> guard(m_stopLock);
  return m_stopCond.wait_for(guard, UNBOUND_RETRY_DELAY, [this] { return m_stopping; });
}

void ZRA_APMStreamReporter::bindOnOwnThread(Binder bind) {
  m_bind = bind;
  if (!m_bindRetry) m_bindRetry.reset(new BindRetryTimer(*this));
}

bool ZRA_APMStreamReporter::bindHost() {
  if (m_bound || m_bind == nullptr) return m_bound;
  const bool first = m_bindAttempts++ == 0;
  std::string missing;
  if (m_bind(!first, &missing) != zra::utils::Constants::SUCCESS) {
    if (first) {
      ZRA_LOG_ERROR("Host agent classes not bound yet, trying again every second"
                    << (missing.empty() ? std::string() : ": " + missing));
    }
    return false;
  }
  m_bound = true;
  ZRA_LOG_INFO("Host agent classes bound at attempt " << m_bindAttempts);
  return true;
}

bool ZRA_APMStreamReporter::doPreStart() {
  setThrName("ZRA_APMStreamReporter");
  bool attached = ZRA_AgentTask<ZRA_BlockingMQTask>::doPreStart();
  if (attached && m_bind != nullptr && !bindHost()) m_bindRetry->activate();
  return true;
}

bool ZRA_APMStreamReporter::doHandle(ZRA_Message::Type message) {
  if (!message) return true;
  if (message->getMessageCode() == BIND) {
    // The timer's thread cannot stop itself: this one does.
    if (bindHost()) m_bindRetry->stop();
    return true;
  }
  if (!ZRA_APMBridge::bridgeWrapper.ready()) {
    // Not bound yet: back to the end of the queue, where an answer always
    // finds room and a data report meets the same mark as when it came.
    const bool stopping = waitToRetry();
    handle(message);
    if (stopping && m_afterStopPostBack) m_afterStopPostBack();
    return true;
  }
  JNIEnv* env = jni_env();
  if (env == nullptr) return true;  // the attach failed: nothing can be delivered
  int length = static_cast<int>(message->length());
  switch (message->getMessageCode()) {
    case ZRA_Message::DATA:
      ZRA_APMBridge::sendProfileData(env, message->getPayload<std::string>(), message->rd_ptr(), length);
      break;
    case ZRA_Message::CONTROL:
      ZRA_APMBridge::sendControlAck(env, message->getPayload<std::string>(), message->rd_ptr(), length);
      break;
    case ZRA_Message::READY:
      ZRA_APMBridge::setSessionInfo(env, message->getPayload<std::string>());
      break;
    default:
      break;
  }
  return true;
}
