// The API profiling monitor: once a second it asks the Java API aggregator (a
// class of another Java agent in this JVM) for a snapshot of the API data
// since the last poll and hands each snapshot to the session-control task as
// code 109. APIProfilingDataAggregator is the JNI binding of the aggregator's
// singleton and its two methods.
#ifndef ZRA_API_PROFILLING_MONITOR_H
#define ZRA_API_PROFILLING_MONITOR_H

#include <ace/Atomic_Op.h>
#include <ace/Basic_Types.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>
#include <jni.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "ZRA_AgentTask.h"
#include "ZRA_MQTask.h"
#include "ZRA_PropsObserver.h"

// Threads: init and the calls run on the monitor's thread, which also reads
// the binding; the binding is static and lives as long as the process.
class APIProfilingDataAggregator {
 public:
  struct Binding {
    jmethodID _setSessionMetadata = nullptr;
    jmethodID _apiDataSnapshot = nullptr;
    jobject _this = nullptr;  // global reference to the aggregator's singleton
  };
  static Binding jni_bridge;

  // Binds the singleton of `cls` and its methods; true at once when the
  // singleton was bound before. Leaves no Java exception pending.
  static bool init(jclass cls);
  static bool is_ready();

  // setSessionMetadata(session, process, host, group session, backend, tenant).
  static void setSessionMetadata(JNIEnv* env, const std::string& session_id, const std::string& group_session_id,
                                 const std::string& backend_id, const std::string& tenanat_id,
                                 const std::string& process_id, const std::string& host_name);
  // ApiDataSnapshot(start, end): a local reference the caller deletes, or
  // null (also when it threw; the exception is cleared).
  static jbyteArray apiDataSnapshot(JNIEnv* env, ACE_UINT64 start, ACE_UINT64 end);
};

// Threads: built and stopped on the owner's thread; `handle` on any thread;
// doPreStart and doHandle on the monitor's own thread ("ZRA_APIProfillingMonitor"),
// which alone touches m_last_report_time, m_timeDelay and the kept session
// info. refresh() may run on the properties watcher's thread: m_bucket_size
// has its own lock.
class ZRA_APIProfillingMonitor : public ZRA_AgentTask<ZRA_PendingMQTask>, public ZRA_Refreshable {
 public:
  enum MsgCode : ACE_UINT8 { _Start = 0, _SessionInfo = 1, _Last = 2 };

  // Code _Start carries a global reference to the aggregator's class (jclass),
  // which the monitor deletes. Code _SessionInfo: session id, group session
  // id, backend id, tenant id, time delay in milliseconds.
  typedef std::tuple<std::string, std::string, std::string, std::string, ACE_UINT64> SessionInfoPayload;

  static constexpr std::chrono::milliseconds DEFAULT_BUCKET_SIZE{50};

  // The window a poll asks for, milliseconds since the epoch.
  struct Window {
    ACE_UINT64 start;
    ACE_UINT64 end;
  };
  // From the last poll, aligned down to the bucket, to the grid point after
  // now, both shifted by the delay.
  static Window pollWindow(ACE_UINT64 last_ms, ACE_UINT64 now_ms, ACE_UINT64 delay_ms, ACE_UINT32 bucket_ms);

  // Registers itself unless a monitor is registered.
  ZRA_APIProfillingMonitor();
  ~ZRA_APIProfillingMonitor() override;

  bool doPreStart() override;
  bool doHandle(ZRA_Message::Type message) override;
  bool refresh() override;

  // Stops the thread, then deletes the class references of the _Start
  // messages still queued, through the calling thread's JNI environment
  // (none: they are left to the JVM, which is then going down).
  bool stop() override;
  // stop() in two halves (ZRA_AgentTask); the references go once the thread
  // was joined.
  bool finishStop(std::chrono::steady_clock::time_point deadline);

 private:
  bool onStart(ZRA_Message& message);
  bool onSessionInfo(const SessionInfoPayload& info);
  bool onTick();
  void releaseQueuedReferences();

  ACE_Time_Value m_last_report_time;
  ACE_Atomic_Op<ACE_Thread_Mutex, std::chrono::milliseconds> m_bucket_size;
  ACE_UINT64 m_timeDelay;
  APIProfilingDataAggregator api_profiling_data_aggregator;
  // Session info that came before the aggregator was bound; applied once it is.
  std::optional<SessionInfoPayload> m_waitingSessionInfo;
};

#endif
