// The way out to the host Java agent: ZRA_APMBridge binds its profiler-service
// object and the three methods that take the agent's answers, data and
// session ids; ZRA_APMStreamReporter is the thread that calls them, so that
// no JNI call into the host agent runs on the session-control thread or on a
// JVM thread.
#ifndef ZRA_APM_BRIDGE_H
#define ZRA_APM_BRIDGE_H

#include <jni.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ZRA_AgentTask.h"
#include "ZRA_MQTask.h"

// Static binding of com/quillmet/apm/bootstrap/profiler/ProfilerService.
//
// Threads: init on the thread that opens the stream; the three calls on the
// reporter's thread with its JNI environment. A binding becomes visible to
// the reporter only when it is complete.
class ZRA_APMBridge {
 public:
  struct BridgeRecord {
    jobject _this = nullptr;  // global reference to the profiler-service instance
    jmethodID _setSessionInfo = nullptr;
    jmethodID _sendControlAck = nullptr;
    jmethodID _sendProfileData = nullptr;
    // Set by init once the four members above are.
    std::atomic<bool> m_bound{false};

    bool ready() const {
      return m_bound.load(std::memory_order_acquire) && _this != nullptr && _setSessionInfo != nullptr &&
             _sendControlAck != nullptr && _sendProfileData != nullptr;
    }
  };

  static BridgeRecord bridgeWrapper;
  // The host agent's work path from getWorkPath; the log folder is under it.
  // Never destroyed.
  static std::string& workFolder;

  // Binds `cls`; true when bound, at once when it was bound before. A
  // failed binding leaves nothing bound, so a later init tries again, and
  // tells in o_missing, when given, what was not found. Quiet (a retry): no
  // failure is logged, and the log folder moves only once bound.
  static bool init(jclass cls, bool quiet = false, std::string* o_missing = nullptr);

  // Each makes the Java arguments, calls the method on the bound instance
  // and deletes its local references; an exception the call leaves is
  // cleared, and a message whose arguments cannot be made is dropped.
  static void setSessionInfo(JNIEnv* jni, const std::string& id);
  static void sendControlAck(JNIEnv* jni, const std::string& controlType, char* buf, int len);
  static void sendProfileData(JNIEnv* jni, const std::string& dataType, char* buf, int len);
};

// Delivers the stream's messages to the host agent: code CONTROL calls
// sendControlResponse, DATA sendProfileData (payload: the short type name,
// bytes: the message's data), READY setSessionInfo (payload: the session id).
//
// Its queue takes answers and session ids whatever data waits: a data report
// is refused while the queue's high-water mark (16 KiB) of data waits, so one
// large report refuses the data behind it but never the answers. Answers and
// session ids are refused only at ANSWER_HARD_CAP, which a host that stopped
// taking anything reaches. Every refusal through handle is logged (the
// stream's sendQuiet goes past it: its caller logs).
//
// Threads: built and started by the outbound stream; its thread waits at the
// JVM-ready gate, attaches to the JVM and runs doHandle for each message.
// handle runs on the producers' threads and never waits. Until the bridge is
// bound each message is posted back after one second, a wait that a stop cuts
// short.
//
// At load time (bindOnOwnThread) the reporter's thread binds the host agent's
// classes itself once past the gate. Nothing can reach its queue before that
// binding registers the natives, so a timer of its own, started after a failed
// attempt and stopped by the success, posts an attempt every second.
class ZRA_APMStreamReporter : public ZRA_AgentTask<ZRA_BlockingMQTask> {
 public:
  // Bytes of answers and session ids that may wait, each counted with
  // MESSAGE_OVERHEAD for the message itself so that empty ones count too.
  static constexpr size_t ANSWER_HARD_CAP = 16 * 1024 * 1024;
  static constexpr size_t MESSAGE_OVERHEAD = 256;

  ZRA_APMStreamReporter();
  ~ZRA_APMStreamReporter() override;

  // Queues the message as the class comment says; a refusal logs what was
  // lost and returns false.
  bool handle(ZRA_Message::Type message) override;

  // Binds the host agent's classes on the calling thread: SUCCESS when bound;
  // quiet asks for a retry that logs no failure; o_missing tells, on failure,
  // what was not found.
  typedef int (*Binder)(bool quiet, std::string* o_missing);
  // Makes this thread bind with `bind` once past the gate. Owner's thread,
  // before activate.
  void bindOnOwnThread(Binder bind);

  bool doPreStart() override;
  bool doHandle(ZRA_Message::Type message) override;

  // The stops (ZRA_AgentTask's) also end the bind retry timer and the
  // reporter's wait to post a message back. Owner's thread.
  bool stop() override;
  void beginStop();
  bool finishStop(std::chrono::steady_clock::time_point deadline);

 private:
  class BindRetryTimer;
  // The code of a bind attempt on the queue; not a ZRA_Message::MsgType.
  static constexpr ACE_UINT8 BIND = 4;

  // Reporter's thread: one attempt unless bound; logs the first failure, with
  // what was not found, and the success. True when bound.
  bool bindHost();
  // Reporter's thread: waits the retry delay, or until a stop; true when a
  // stop is under way.
  bool waitToRetry();
  void setStopping(bool stopping);

  ZRA_APMBridge profilerServiceBridge;
  Binder m_bind = nullptr;
  // Reporter's thread.
  bool m_bound = false;
  unsigned m_bindAttempts = 0;
  std::unique_ptr<BindRetryTimer> m_bindRetry;
  // A stop under way; under m_stopLock.
  std::mutex m_stopLock;
  std::condition_variable m_stopCond;
  bool m_stopping = false;

  // Test seams, empty in the agent, set before activate: m_afterStopWake runs
  // on the owner's thread right after a stop wakes the wait; m_afterStopPostBack
  // on the reporter's thread right after it posted back a message during a stop.
  friend struct ZRA_APMStreamReporterTestAccess;
  std::function<void()> m_afterStopWake;
  std::function<void()> m_afterStopPostBack;
};

#endif
