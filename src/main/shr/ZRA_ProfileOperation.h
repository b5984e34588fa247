// The session-control task: owns the one profiling session and is the only
// place where control requests are answered. Control requests (code 48),
// class bytes (111), telemetry bulks (101), JFR recordings (113), a recording
// that async-profiler refused to start (114), the session's expiry (106) and
// the codes of the older protocol reach it as messages on its queue.
//
// Threads: built by the outbound stream's open, whose thread also starts it.
// doPreStart, doHandle and every handler run on the task's own thread, one
// message at a time, so the session record, `counter` and the waiting lists
// take no lock. Other threads only post (handle). The deferred-call task runs
// the delayed actions (expiry, process exit) on its own thread.
#ifndef ZRA_PROFILE_OPERATION_H
#define ZRA_PROFILE_OPERATION_H

#include <ace/Basic_Types.h>
#include <ace/Time_Value.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "ZRA_AgentTask.h"
#include "ZRA_DeferTask.h"
#include "ZRA_Logger.h"
#include "ZRA_MQTask.h"
#include "ZRA_ZlibStream.h"

class ZRA_ProfileOperation : public ZRA_AgentTask<ZRA_BlockingMQTask> {
 public:
  typedef std::string ConversationID;

  // The active session; created zero-initialised when a session starts.
  struct SessionData {
    ACE_Time_Value creationTime;
    ACE_Time_Value expirationTime;  // set by the older start only
    ACE_INT64 gatewayDelay = 0;     // milliseconds added to agent timestamps
    std::string groupSessionId;
    std::string sessionId;
    std::string tenantId;
    std::string backendServiceId;
    std::string realProcessId;
    std::string profilingIntervalInTime;
    std::string profilingIntervalInData;
    std::string wallInterval;  // of the last JFR recording, in ms as text
    std::string profilingDataTypes;
    // The expiry that the latest start or refresh with a duration scheduled;
    // 0 when none did. Only that one ends the session.
    ACE_UINT64 expiryId = 0;
    // Set when the session starts; its own started answer (code 5) carries it.
    ACE_UINT64 startId = 0;
    // Class name to the conversation ids waiting for its bytes.
    std::map<std::string, std::list<std::string>> blocking_requests;
  };

  enum MsgCode : ACE_UINT32 {
    _TelemetryReport = 101,
    _StaticInfoReport = 102,
    _ThreadInfoReport = 103,
    _MemoryInfoReport = 104,
    _Refresh = 105,
    _SessionExpiration = 106,
    _SessionExpiration_OLD = 107,
    _ExceptionInfoReport = 108,
    _APIProfillingReport = 109,
    _IOInfoReport = 110,
    _ClassByteCode = 111,
    _DoAttachOperations = 112,
    _JFR = 113,
    // async-profiler refused to start the session's recording; the payload is
    // the session id (std::string).
    _ProfilerStartFailed = 114,
    _Last = 115
  };

  enum ExternalMessageCode : ACE_UINT8 {
    EMC_StartProfilingSession = 0,
    EMC_ProfilingSessionStarted = 1,
    EMC_StopProfilingSession = 2,
    EMC_ProfilingSessionStopped = 3,
    EMC_ProfilingSessionStarted_NEW = 5,
    EMC_ControlRequest = 48,
    EMC_ControlResponse = 49,
    EMC_MessageAckDelta = 50,
    EMC_Discovery = 1,
    EMC_LAST = 100
  };

  // Code 111: class-file bytes (null when they could not be had), their
  // length (0 then) and the fully qualified class name.
  typedef std::tuple<std::shared_ptr<char[]>, ACE_INT32, std::string> ClassByteCodePayload;
  // Code 113: recording file path, actual sampling interval in ms as text,
  // recording start and end (realtime nanoseconds).
  typedef std::tuple<std::string, std::string, ACE_UINT64, ACE_UINT64> JFRPayload;
  // Code 106: the id of the expiry that posted it (SessionData::expiryId).
  typedef ACE_UINT64 SessionExpirationPayload;
  // Code 5: the start that posted it (SessionData::startId).
  typedef ACE_UINT64 SessionStartedPayload;
  // Code 109: the API aggregator's bytes and their length.
  typedef std::tuple<std::shared_ptr<char[]>, ACE_INT32> APIProfillingReportPayload;

  ZRA_ProfileOperation();
  ~ZRA_ProfileOperation() override;
  ZRA_ProfileOperation(const ZRA_ProfileOperation&) = delete;
  ZRA_ProfileOperation& operator=(const ZRA_ProfileOperation&) = delete;

  // Names the thread, waits for the JVM and attaches, then lets the queue
  // hold 512 KiB.
  bool doPreStart() override;
  // Dispatches on the message code; always true.
  bool doHandle(ZRA_Message::Type message) override;

  // A session duration in seconds: an optional sign, then digits only. 0 and
  // negative values give 3600; a value beyond 100 years is taken as 100
  // years. False for anything else, an overflow included.
  static bool parseDuration(const std::string& text, ACE_INT64& o_seconds);
  // The gateway delay for a session created at creationTime: unchanged when
  // the clocks differ by 1000 ms or less, else the difference rounded down to
  // the bucket with the opposite sign. False, delay unchanged, when the
  // difference is beyond 2^62 ms.
  static bool gatewayDelayOf(const ACE_Time_Value& creationTime, ACE_INT64 gatewayTime, ACE_UINT32 bucket,
                             ACE_INT64& io_delay);
  // "%f" of 1 - load5 / processors, or 0 when that is not above 0, the load
  // was not read or the processor count is unknown.
  static std::string averageFreeCPU(bool loadRead, float load5, long processors);

 private:
  friend struct ZRA_ProfileOperationTestAccess;

  // ---- current protocol: session start, stop and expiry ----
  bool onControlRequestMessage(ZRA_Message::Type message);
  template <class REQUEST>
  bool onStartProfilingSession(const REQUEST& request, ZRA_Message::Type message);
  template <class REQUEST>
  bool onStopProfilingSession(REQUEST& request, ZRA_Message::Type message);
  bool onProfilingSessionStarted(ZRA_Message::Type message);
  bool onSessionExpiration(ZRA_Message::Type message);
  // Code 114: ends the session named by the payload when it is still the
  // active one, as a stop does, answering ProfilingSessionStopped.
  bool onProfilerStartFailed(ZRA_Message::Type message);
  // The stopped answer for the active session, sent with the context
  // "<contextSessionId>#<realProcessId>#ProfilingSessionStopped".
  void sendSessionStopped(const std::string& contextSessionId);
  // Schedules the expiry action after `delay`, which logs `line` and posts
  // code 106 with the returned id; 0, logged, when the deferred-call task
  // refuses it.
  ACE_UINT64 scheduleExpiry(const ACE_Time_Value& delay, const char* line);
  // Schedules the end of the process (status 0) after `seconds`.
  void scheduleExit(ACE_INT64 seconds);
  // Posts `bytes` to this task as a message with `code`; the result of the
  // post is not looked at.
  void postSelf(ACE_UINT8 code, const std::string& bytes);

  // ---- class-bytes requests ----
  template <class REQUEST>
  bool onClassFileLoadRequest(REQUEST& request);
  bool onClassFileLoadResponse(ZRA_Message::Type message);

  // ---- metadata and discovery ----
  template <class T>
  void fillMetadata(T& message, const ConversationID& conversation_id);
  template <class T>
  bool fillDiscoveryInfo(T& message);

  // ---- older protocol: its answers go to the stream's older send ----
  // Codes 0 and 116 (116 takes an empty request too).
  bool onStartProfilingSession(ZRA_Message::Type message);
  // Code 1, posted by the older start.
  bool onProfilingSessionStarted_OLD();
  // Code 2: ends the session when both ids match, as the current stop does.
  bool onStopProfilingSession(ZRA_Message::Type message);
  // Code 107: posts the older stop for the session (code 2) and ends the
  // process 180 s later.
  bool onSessionExpiration_OLD(ZRA_Message::Type message);
  // Code 102: the discovery of the active session.
  bool onStaticInfoReport(ZRA_Message::Type message);
  // Code 112: hands the JVM's live threads to the agent, switches the thread
  // and GC events on and enables the Brev bridge.
  bool onDoAttachOperation();

  // ---- data reports ----
  bool onTelemetryReport(ZRA_Message::Type message);
  bool onJFR(ZRA_Message::Type message);
  template <class API_BULK>
  void fillApiBulk(API_BULK apiBulk, ACE_UINT64 collectStartTime, ACE_UINT64 collectEndTime);
  void sendDictionary(void* methodDictData, ACE_UINT64 starttime, const char* method);
  bool onThreadInfoReport(ZRA_Message::Type message);
  bool onMemoryInfoReport(ZRA_Message::Type message);
  bool onExceptionInfoReport(ZRA_Message::Type message);
  bool onAPIInfoReport(ZRA_Message::Type message);
  bool onIOInfoReport(ZRA_Message::Type message);

  std::unique_ptr<SessionData> m_session_data;
  std::unique_ptr<ZRA_ZLIB_OutputStream> m_output_stream;
  std::shared_ptr<ZRA_DeferTask> m_defered_task_handler;
  ACE_INT32 counter;  // metadata fills, modulo REPORT_PERIOD
  ACE_UINT64 m_lastExpiryId = 0;  // the last expiry scheduled, by any session
  ACE_UINT64 m_lastStartId = 0;   // the last session started
  static constexpr ACE_INT32 REPORT_PERIOD = 60;
};

// " SessionID <id> Start <time> End <time> GroupSessionID ..." on one line.
ZRA_LogItem& operator<<(ZRA_LogItem& item, const ZRA_ProfileOperation::SessionData& session);

#endif
