// The way out to the host Java agent: ZRA_APMBridge binds its profiler-service
// object and the three methods that take the agent's answers, data and
// session ids; ZRA_APMStreamReporter is the thread that calls them, so that
// no JNI call into the host agent runs on the session-control thread or on a
// JVM thread.
#ifndef ZRA_APM_BRIDGE_H
#define ZRA_APM_BRIDGE_H

#include <jni.h>

#include <atomic>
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
  // failed binding leaves nothing bound, so a later init tries again.
  static bool init(jclass cls);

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
// taking anything reaches. Every refusal is logged.
//
// Threads: built and started by the outbound stream; its thread waits at the
// JVM-ready gate, attaches to the JVM and runs doHandle for each message.
// handle runs on the producers' threads and never waits. Until the bridge is
// bound each message is posted back after one second.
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

  bool doPreStart() override;
  bool doHandle(ZRA_Message::Type message) override;

 private:
  ZRA_APMBridge profilerServiceBridge;
};

#endif
