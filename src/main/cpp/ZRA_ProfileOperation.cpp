/*
 * Runs profiling sessions for the agent as a queued task: control requests in the new
 * PControlRequest form and in an older protocol arrive as messages, doHandle dispatches them by
 * code on the task's thread, and at most one session is held in m_session_data. Starting a session
 * asks ZRA_Agent to record and queues a started answer; a stop, an expiry or an agent failure
 * answers ProfilingSessionStopped and drops the record. Timers from the deferred-call handler come
 * back as queued messages through expireSession, and startId and expiryId let handlers tell their
 * own session from a later one. Telemetry, JFR recordings with their API calls, method
 * dictionaries and discovery data are stamped by fillMetadata and sent through ZRA_Stream;
 * telemetry and session answers are shifted by the gateway delay.
 */
#include "ZRA_ProfileOperation.h"

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ZRA_Agent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_ApiContainer.h"
#include "ZRA_MavenDependenciesScanner.h"
#include "ZRA_NativeAgentBridge.h"
#include "ZRA_OS.h"
#include "ZRA_PropsObserver.h"
#include "ZRA_Stream.h"
#include "ZRA_Task.h"
#include "ZRA_TelemetryData.h"
#include "ZRA_Utils.h"
#include "ZRA_VMStructs.h"
#include "ZRA_jniAPI.h"
#include "control.pb.h"
#include "profile-data.pb.h"
#include "qor-protocol.pb.h"
#include "securec.h"

using com::trelvo::ostrel::profiler::qor::v1::Metadata;
using com::trelvo::ostrel::profiler::qor::v1::PControlRequest;
using com::trelvo::ostrel::profiler::qor::v1::PControlResponse;
using com::trelvo::ostrel::profiler::qor::v1::PData;
using zra::utils::Constants;

// Messages of the older protocol.
namespace older {
using com::trelvo::ostrel::profiler::protocol::control::ProfilingSessionStarted;
using com::trelvo::ostrel::profiler::protocol::control::ProfilingSessionStopped;
using com::trelvo::ostrel::profiler::protocol::control::StartProfilingSession;
using com::trelvo::ostrel::profiler::protocol::control::StopProfilingSession;
using com::trelvo::ostrel::profiler::protocol::data::Discovery;
}  // namespace older

namespace {

// A signed 128-bit integer; __extension__ keeps pedantic builds quiet about the GNU type. It holds
// the microsecond product of any 64-bit gateway time without overflow.
__extension__ typedef __int128 Wide;

// Water marks of the queue once the thread runs.
const size_t QUEUE_HIGH_WATER_MARK = 0x80000;
const size_t QUEUE_LOW_WATER_MARK = 0x10000;

// Used for any session, group, tenant or service id that new-protocol metadata does not carry, and
// for absent ids in the older protocol.
const char DEFAULT_ID[] = "default-123456789";
// Bucket size when bucket.size.ms is unset or 0; bucketSize() never returns less than 1.
const ACE_UINT32 DEFAULT_BUCKET_MS = 50;
// Session length used when a new-protocol duration is 0 or negative, and when an older request
// asks for less than one second.
const ACE_INT64 DEFAULT_SESSION_SECONDS = 3600;
// A longer duration is taken as this one: the end stays a printable date and
// the timer arithmetic cannot overflow.
const ACE_INT64 MAX_SESSION_SECONDS = 100LL * 365 * 24 * 3600;
// A larger clock difference is no clock at all: timestamps corrected by it
// would overflow.
const ACE_INT64 MAX_GATEWAY_DIFF_MS = ACE_INT64(1) << 62;
// Delay between an expiration and endProcess; it leaves the stop request posted at expiry time to
// be handled and answered before the process ends.
const ACE_INT64 EXIT_DELAY_SECONDS = 180;

// The older protocol's defaults and codes.
const char OLD_DEFAULT_TENANT_ID[] = "default-123456";
// Message codes matched in doHandle beside the EMC_ codes: the first may start an older session
// from an empty body, the others only log or, without a session, schedule an exit.
const ACE_UINT8 OLD_START_EMPTY_ALLOWED = 116;
const ACE_UINT8 OLD_SESSION_STARTED_SENT = 51;
const ACE_UINT8 OLD_EXIT_WITHOUT_SESSION = 53;
const ACE_UINT8 OLD_SESSION_STARTED_SENT_AGAIN = 55;
// Exit delay when OLD_EXIT_WITHOUT_SESSION arrives with no session attached.
const ACE_INT64 OLD_EXIT_WITHOUT_SESSION_SECONDS = 30;
// Type passed to ZRA_Stream::send with older-protocol control answers and with the older discovery
// data.
const ACE_UINT32 OLD_TYPE_CONTROL = 1;
const ACE_UINT32 OLD_TYPE_DATA = 2;
// Every mode, when ZRA_PROFILING_MODES is not set.
const ACE_UINT64 OLD_DEFAULT_MODES = 127;
// A larger recording is replaced by an error text.
const size_t MAX_JFR_BYTES = 10 * 1024 * 1024;
// API calls reported per recording at most.
const ACE_UINT32 MAX_API_TOKENS = 5000;

// Flags of the discovery's hidden element; some names repeat.
const char* const DISCOVERY_FLAGS[] = {
    "ParallelGCBufferWastePct", "ParallelGCThreads", "SurvivorRatio", "TargetSurvivorRatio",
    "TenuredGenerationSizeIncrement", "TenuredGenerationSizeSupplement", "TenuredGenerationSizeSupplementDecay",
    "UseParallelGC", "UseParallelOldGC", "UseSerialGC", "UseG1GC", "UseConcMarkSweepGC", "UseShenandoahGC",
    "YoungGenerationSizeIncrement", "YoungGenerationSizeSupplementDecay", "MinSurvivorRatio",
    "MaxGCMinorPauseMillis", "MaxGCPauseMillis", "MinHeapFreeRatio", "MaxHeapFreeRatio", "MaxHeapSize",
    "InitialSurvivorRatio", "InitialTenuringThreshold", "InitiatingHeapOccupancyPercent", "InitialHeapSize",
    "G1HeapRegionSize", "G1HeapWastePercent", "G1MixedGCCountTarget", "GCPauseIntervalMillis", "GCTimeLimit",
    "GCTimeRatio", "DisableExplicitGC", "ConcGCThreads", "NewRatio", "NewSize", "NeverTenure", "MaxNewSize",
    "G1HeapRegionSize", "G1HeapWastePercent", "InitialHeapSize"};

// "bucket.size.ms", never 0.
ACE_UINT32 bucketSize() {
  // Read on every call, so a changed property takes effect at the next report. A configured 0
  // comes back as 50: bucket.size.ms=0 yields 50, 200 yields 200.
  unsigned int bucket = DEFAULT_BUCKET_MS;
  ZRA_PropsObserver::instance()->valueof<unsigned int>(Constants::BUCKET_SIZE_MS_PARAM_NAME, bucket,
                                                       DEFAULT_BUCKET_MS);
  return bucket >= 1 ? static_cast<ACE_UINT32>(bucket) : DEFAULT_BUCKET_MS;
}

// Looks the key up in additional_params; a key that is present returns its value even when empty,
// and only an absent key falls back.
std::string paramOr(const Metadata& metadata, const char* key, const char* fallback) {
  auto found = metadata.additional_params().find(key);
  return found != metadata.additional_params().end() ? found->second : std::string(fallback);
}

// map insert keeps an existing entry, so the first value given for a key wins: params already in a
// message keep their values, and a repeated DISCOVERY_FLAGS name adds nothing.
template <class MAP>
void insertKeep(MAP& map, const std::string& key, const std::string& value) {
  map.insert(typename MAP::value_type(key, value));
}

template <class MAP>
void insertAll(MAP& map, const ZRA_OS::InfoMap& entries) {
  // Copies every entry of a ZRA_OS info map through insertKeep, so a repeated key keeps its first
  // value.
  for (const auto& entry : entries) insertKeep(map, entry.first, entry.second);
}

// Runs on the deferred-call thread when a session's time is up; the id lets
// the task tell whether the session it finds is the one that scheduled it.
void expireSession(ACE_UINT64 expiryId, const char* line) {
  // The task is looked up again rather than held: once the destructor removed it from the global
  // tasks, a late timer only logs. The expiry is queued through handle and judged by
  // onSessionExpiration against the session as it is then.
  ZRA_LOG_INFO(line);
  ZRA_ProfileOperation* task = ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>();
  if (task == nullptr) return;
  ZRA_Message::Type expiry = ZRA_Message::build(ZRA_ProfileOperation::_SessionExpiration);
  expiry->setPayload(ZRA_ProfileOperation::SessionExpirationPayload(expiryId));
  task->handle(expiry);
}

// Ends the process with status 0 once the log sinks wrote what they hold.
// No exit handlers or static destructors run: agent threads still use them.
void endProcess() {
  // Flushes the logger and every C stdio output stream first, since _exit discards whatever is
  // still buffered.
  ZRA_Logger::drain();
  std::fflush(nullptr);
  ::_exit(0);
}

// The session's start on the bucket grid, in the gateway's time.
ACE_INT64 startTimestamp(const ZRA_ProfileOperation::SessionData& session) {
  // Creation time in epoch milliseconds, placed on the bucket grid with the current bucket size,
  // then shifted by gatewayDelay so the answer reads in the gateway's clock; a delay of -2000
  // gives a start two seconds before the local grid point.
  const ACE_UINT64 created = static_cast<ACE_UINT64>(zra::utils::toMillis(session.creationTime));
  return static_cast<ACE_INT64>(zra::utils::epochToBucket(created, bucketSize(), false)) + session.gatewayDelay;
}

// What the agent is told of a session.
ZRA_Agent::SessionParams paramsOf(const ZRA_ProfileOperation::SessionData& session) {
  // Copies the session's ids, gateway delay and interval strings; creation and expiry times, modes
  // and data types are not part of it.
  ZRA_Agent::SessionParams params;
  params.sessionId = session.sessionId;
  params.groupSessionId = session.groupSessionId;
  params.backendServiceId = session.backendServiceId;
  params.tenantId = session.tenantId;
  params.gatewayDelay = static_cast<ACE_UINT64>(session.gatewayDelay);
  params.profilingIntervalInTime = session.profilingIntervalInTime;
  params.profilingIntervalInData = session.profilingIntervalInData;
  return params;
}

// The text of an older id message, or the default when it is absent.
std::string idOr(bool present, const std::string& id) { return present ? id : std::string(DEFAULT_ID); }

// ZRA_PROFILING_MODES as a decimal number (its leading digits; 0 without any).
ACE_UINT64 olderModes() {
  // Read again at each older start: unset yields OLD_DEFAULT_MODES, and "12" gives modes 12.
  const char* text = std::getenv("ZRA_PROFILING_MODES");
  if (text == nullptr) return OLD_DEFAULT_MODES;
  return static_cast<ACE_UINT64>(std::strtoll(text, nullptr, 10));
}

// Serializes one message into a gzip member and sends it as data; false,
// nothing sent, when it does not serialize.
bool sendReport(ZRA_ZLIB_OutputStream& out, const google::protobuf::MessageLite& data, const std::string& context) {
  // The message is serialized into the gzip stream and str() hands its bytes on. With no
  // ZRA_Stream instance the report is serialized and dropped yet still returns true. Every report
  // caller passes the same m_output_stream.
  if (!data.SerializeToZeroCopyStream(out.get())) return false;
  if (ZRA_Stream* stream = ZRA_Stream::instance()) stream->send(out.str(), context, ZRA_Message::DATA, -1);
  return true;
}

}  // namespace

// Accepts an optional sign and decimal digits only; empty text, a lone sign, spaces or any other
// character fail and leave o_seconds untouched. Examples: "-5" and "0" give 3600, "7200" gives
// 7200, "9999999999" is clamped to 3153600000, and "99999999999999999999" fails on overflow.
bool ZRA_ProfileOperation::parseDuration(const std::string& text, ACE_INT64& o_seconds) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  // The bound is 2^63-1 for a positive number and 2^63 for a negative one, the range of ACE_INT64.
  const ACE_UINT64 limit = negative ? ACE_UINT64(1) << 63 : (ACE_UINT64(1) << 63) - 1;
  ACE_UINT64 magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    ACE_UINT64 digit = static_cast<ACE_UINT64>(text[i] - '0');
    // Rejects the digit that would pass limit: magnitude*10+digit stays within limit exactly when
    // magnitude <= (limit-digit)/10 in integer division.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // A negative or zero duration means the default, not an immediate expiry.
  if (negative || magnitude == 0) {
    o_seconds = DEFAULT_SESSION_SECONDS;
  } else {
    o_seconds = magnitude > static_cast<ACE_UINT64>(MAX_SESSION_SECONDS) ? MAX_SESSION_SECONDS
                                                                         : static_cast<ACE_INT64>(magnitude);
  }
  return true;
}

// Changes io_delay only when the clocks differ by more than a second; otherwise the caller's value
// stands, 0 for a fresh session and the earlier delay on a refresh. Returns false, io_delay
// untouched, when the difference exceeds 2^62 ms.
bool ZRA_ProfileOperation::gatewayDelayOf(const ACE_Time_Value& creationTime, ACE_INT64 gatewayTime,
                                          ACE_UINT32 bucket, ACE_INT64& io_delay) {
  // A gateway time of 0 means none was sent.
  if (gatewayTime == 0) return true;
  // In microseconds, wide enough for any gateway time; then whole
  // milliseconds, truncated toward zero.
  Wide created = static_cast<Wide>(creationTime.sec()) * 1000000 + creationTime.usec();
  // Local minus gateway time in milliseconds: created at 10,005,000 ms against a gateway
  // 10,000,000 gives 5000; at 10,000,400 it gives 400.
  Wide diff = (created - static_cast<Wide>(gatewayTime) * 1000) / 1000;
  Wide magnitude = diff < 0 ? -diff : diff;
  if (magnitude > MAX_GATEWAY_DIFF_MS) return false;
  // Skew up to one second, such as the 400 above, leaves the delay as it was.
  if (magnitude > 1000) {
    // The magnitude goes through epochToBucket with the bucket size, at least 1, so the delay
    // follows the bucket grid.
    ACE_UINT64 rounded = zra::utils::epochToBucket(static_cast<ACE_UINT64>(magnitude), bucket >= 1 ? bucket : 1, false);
    // The sign makes local time plus delay read as gateway time: a local clock ahead, diff
    // positive, gets a negative delay.
    io_delay = diff >= 0 ? -static_cast<ACE_INT64>(rounded) : static_cast<ACE_INT64>(rounded);
  }
  return true;
}

// Free CPU as 1 minus the five-minute load per processor, floored at 0 and printed with %f: load5
// 2.0 on 4 processors gives "0.500000", 6.0 on 4 gives "0.000000", and an unread load or no
// processor count gives "0.000000".
std::string ZRA_ProfileOperation::averageFreeCPU(bool loadRead, float load5, long processors) {
  float free = 0.0f;
  if (loadRead && processors > 0) {
    float quotient = load5 / static_cast<float>(processors);
    free = quotient < 1.0f ? 1.0f - quotient : 0.0f;
  }
  char text[64];
  snprintf_s(text, sizeof(text), sizeof(text) - 1, "%f", static_cast<double>(free));
  return text;
}

// Registers itself in the global tasks so expireSession can find it, and creates the deferred-call
// handler used by scheduleExpiry and scheduleExit; counter starts at 0, so the first fillMetadata
// adds user packages.
ZRA_ProfileOperation::ZRA_ProfileOperation() : m_output_stream(new ZRA_ZLIB_OutputStream()), counter(0) {
  ZRA_GlobalTasks::instance()->add<ZRA_ProfileOperation>(this);
  m_defered_task_handler = std::make_shared<ZRA_DeferTask>();
}

ZRA_ProfileOperation::~ZRA_ProfileOperation() {
  // Deregistered first, so a timer that fires from here on finds no task and does nothing more
  // than log.
  ZRA_GlobalTasks::instance()->remove<ZRA_ProfileOperation>(this);
  ZRA_GlobalTasks::instance()->remove<ZRA_DeferTask>(m_defered_task_handler.get());
  ZRA_LOG_INFO("Profile operation was closed");
  // The handlers use the members below: the thread ends first.
  stop();
  m_defered_task_handler.reset();
  m_output_stream.reset();
  m_session_data.reset();
}

bool ZRA_ProfileOperation::doPreStart() {
  setThrName("ZRA_ProfileOperation");
  // The base class starts the queue before the water marks are set on it; its result is what this
  // returns.
  bool attached = ZRA_AgentTask<ZRA_BlockingMQTask>::doPreStart();
  msg_queue()->high_water_mark(QUEUE_HIGH_WATER_MARK);
  msg_queue()->low_water_mark(QUEUE_LOW_WATER_MARK);
  ZRA_LOG_INFO("ProfileOperation thread has started to handle messages");
  return attached;
}

bool ZRA_ProfileOperation::doHandle(ZRA_Message::Type message) {
  // An empty message is ignored. Every path returns true whether the handler succeeded, failed or
  // the code was unknown; handler results are not passed on.
  if (!message) return true;
  const ACE_UINT32 code = message->getMessageCode();
  switch (code) {
    // OLD_START_EMPTY_ALLOWED takes the same older path; the start handler only differs for it
    // when the body is empty or does not parse.
    case EMC_StartProfilingSession:
    case OLD_START_EMPTY_ALLOWED:
      onStartProfilingSession(message);
      break;
    // EMC_ProfilingSessionStarted is the older answer, reached when the older start requeues its
    // own message; EMC_ProfilingSessionStarted_NEW carries the startId of a freshly created
    // session.
    case EMC_ProfilingSessionStarted:
      onProfilingSessionStarted_OLD();
      break;
    case EMC_StopProfilingSession:
      onStopProfilingSession(message);
      break;
    case EMC_ProfilingSessionStarted_NEW:
      onProfilingSessionStarted(message);
      break;
    case EMC_ControlRequest:
      onControlRequestMessage(message);
      break;
    case EMC_MessageAckDelta:
      ZRA_LOG_INFO("Server Ready has been sent to hostagent succesfully");
      break;
    case OLD_SESSION_STARTED_SENT:
      ZRA_LOG_INFO("SessionStarted has been sent back to server succesfully");
      break;
    case OLD_EXIT_WITHOUT_SESSION:
      // Only without an attached session is the exit scheduled; with one the code is ignored.
      if (!m_session_data) {
        ZRA_LOG_ERROR("!!!!!!!!!! Going to stop the profiling session  !!!!!!!!!!!!!!");
        scheduleExit(OLD_EXIT_WITHOUT_SESSION_SECONDS);
      }
      break;
    case OLD_SESSION_STARTED_SENT_AGAIN:
      ZRA_LOG_INFO("Sesion started has been sent back to server succesfully");
      break;
    case _TelemetryReport:
      onTelemetryReport(message);
      break;
    case _StaticInfoReport:
      onStaticInfoReport(message);
      break;
    case _ThreadInfoReport:
      onThreadInfoReport(message);
      break;
    case _MemoryInfoReport:
      onMemoryInfoReport(message);
      break;
    case _SessionExpiration:
      onSessionExpiration(message);
      break;
    case _SessionExpiration_OLD:
      onSessionExpiration_OLD(message);
      break;
    case _ExceptionInfoReport:
      onExceptionInfoReport(message);
      break;
    case _APIProfillingReport:
      onAPIInfoReport(message);
      break;
    case _IOInfoReport:
      onIOInfoReport(message);
      break;
    case _ClassByteCode:
      onClassFileLoadResponse(message);
      break;
    case _DoAttachOperations:
      onDoAttachOperation();
      break;
    case _JFR:
      onJFR(message);
      break;
    case _ProfilerStartFailed:
      onProfilerStartFailed(message);
      break;
    default:
      ZRA_LOG_ERROR("Message code not implemented " << code);
      break;
  }
  return true;
}

// Writes every SessionData field on one log line.
ZRA_LogItem& operator<<(ZRA_LogItem& item, const ZRA_ProfileOperation::SessionData& session) {
  return item << " SessionID " << session.sessionId << " Start " << session.creationTime << " End "
              << session.expirationTime << " GroupSessionID " << session.groupSessionId << " TenantId "
              << session.tenantId << " ServiceId " << session.backendServiceId << " GatewayDelayTime "
              << session.gatewayDelay << " RealProcessId " << session.realProcessId << " ProfilingIntervalInTime "
              << session.profilingIntervalInTime << " ProfilingIntervalInData " << session.profilingIntervalInData
              << " ProfilingDataTypes " << session.profilingDataTypes;
}

// ---- session start, stop and expiry ----

bool ZRA_ProfileOperation::onControlRequestMessage(ZRA_Message::Type message) {
  // Parses the whole body as a PControlRequest and dispatches on its payload case; an unparsable
  // body or an unhandled case returns false with nothing answered.
  ZRA_LOG_INFO("Handling control request message");
  PControlRequest request;
  if (!request.ParseFromArray(message->rd_ptr(), static_cast<int>(message->length()))) return false;
  switch (request.payload().data_case()) {
    case PControlRequest::Payload::kStopProfilingSession:
      return onStopProfilingSession(request, message);
    case PControlRequest::Payload::kGetCompiledFile:
      return onClassFileLoadRequest(request);
    case PControlRequest::Payload::kStartProfilingSession:
      return onStartProfilingSession(request, message);
    default:
      ZRA_LOG_ERROR("message code not implemented " << static_cast<ACE_INT32>(request.payload().data_case()));
      return false;
  }
}

template <class REQUEST>
bool ZRA_ProfileOperation::onStartProfilingSession(const REQUEST& request, ZRA_Message::Type message) {
  ZRA_LOG_INFO("Handling START profiling message (new)");
  const Metadata& metadata = request.metadata();
  const std::string& sessionId = metadata.session_id();
  const std::string groupSessionId = paramOr(metadata, Constants::SESSION_GROUP_ID, DEFAULT_ID);
  const auto& start = request.payload().start_profiling_session();
  const ACE_INT64 gatewayTime = start.gateway_time();

  // fresh marks a record created by this request: only it is answered as started, and only it is
  // dropped when the agent refuses.
  bool fresh = false;
  // A refresh that the agent refuses leaves the session as it was.
  std::unique_ptr<SessionData> previous;
  if (m_session_data) {
    if (m_session_data->sessionId != sessionId || m_session_data->groupSessionId != groupSessionId) {
      ZRA_LOG_ERROR("Failed to attach session " << sessionId << " already attached by session " << *m_session_data);
      return false;
    }
    // A copy of the record as it was, restored below if the agent refuses the refresh.
    previous.reset(new SessionData(*m_session_data));
  } else {
    m_session_data.reset(new SessionData());
    m_session_data->creationTime = ACE_OS::gettimeofday();
    m_session_data->sessionId = sessionId;
    m_session_data->groupSessionId = groupSessionId;
    m_session_data->backendServiceId = paramOr(metadata, Constants::BACKEND_SERVICE_ID, DEFAULT_ID);
    m_session_data->tenantId = paramOr(metadata, Constants::TENANT_ID, DEFAULT_ID);
    m_session_data->realProcessId = metadata.process_id();
    m_session_data->gatewayDelay = 0;
    // startId numbers creations from 1; the queued started answer carries it, so
    // onProfilingSessionStarted can tell this session from a later one.
    m_session_data->startId = ++m_lastStartId;
    fresh = true;
  }
  SessionData& session = *m_session_data;

  // A bad gateway time is only logged: the delay keeps its value and the start goes on.
  if (gatewayTime != 0 && !gatewayDelayOf(session.creationTime, gatewayTime, bucketSize(), session.gatewayDelay)) {
    ZRA_LOG_ERROR("Bad value for parameter : gateway_time " << gatewayTime);
  }
  ZRA_LOG_INFO("Session start time :" << zra::utils::toMillis(session.creationTime) << " gateway time : " << gatewayTime
                                      << " diff in ms : " << session.gatewayDelay);

  // Absent interval params become empty strings, overwriting earlier values on a refresh.
  session.profilingIntervalInTime = paramOr(metadata, Constants::PROFILING_INTERVAL_IN_TIME, "");
  session.profilingIntervalInData = paramOr(metadata, Constants::PROFILING_INTERVAL_IN_DATA, "");

  // Without SESSION_DURATION_SECONDS no expiry is scheduled and the session lasts until stopped;
  // an unparsable value is only logged.
  auto duration = metadata.additional_params().find(Constants::SESSION_DURATION_SECONDS);
  if (duration != metadata.additional_params().end()) {
    ACE_INT64 seconds = 0;
    if (!parseDuration(duration->second, seconds)) {
      ZRA_LOG_ERROR("Bad casting for parameter : SESSION_DURATION_SECONDS");
    } else {
      // Whole seconds from parseDuration, already between 1 and MAX_SESSION_SECONDS.
      ACE_Time_Value delay(static_cast<time_t>(seconds));
      ZRA_LOG_INFO("Schedule task for session expiration to " << session.creationTime + delay);
      const ACE_UINT64 expiryId = scheduleExpiry(delay, "Going to invoke session expiration flow");
      // An earlier timer of this session no longer ends it.
      if (expiryId != 0) session.expiryId = expiryId;
    }
  }

  // Each profile_details entry with a nonzero value sets one bit, key k giving bit (k-1) mod 64
  // made non-negative: key 1 sets bit 0, key 3 bit 2, key 65 bit 0 again, and key 0 bit 63.
  ACE_UINT64 modes = 0;
  for (const auto& entry : start.profile_details()) {
    if (entry.value() == 0) continue;
    ACE_INT64 bit = (static_cast<ACE_INT64>(entry.key()) - 1) % 64;
    if (bit < 0) bit += 64;
    modes |= ACE_UINT64(1) << bit;
  }
  // Only these four modes are named in profilingDataTypes, comma-joined in this order: with the
  // CPU and LATENCY bits set it reads "CPU,LATENCY", and other bits add nothing to the text.
  static const struct {
    unsigned bit;
    const char* name;
  } DATA_TYPES[] = {{ZRA_ProfilingModes::CPU, "CPU"},
                    {ZRA_ProfilingModes::MEMORY, "MEMORY"},
                    {ZRA_ProfilingModes::LATENCY, "LATENCY"},
                    {ZRA_ProfilingModes::LIVEOBJECT, "LIVEOBJECT"}};
  // Rebuilt from scratch on each request, so a refresh replaces the earlier list.
  session.profilingDataTypes.clear();
  for (const auto& type : DATA_TYPES) {
    if ((modes >> type.bit) & 1U) {
      if (!session.profilingDataTypes.empty()) session.profilingDataTypes += ",";
      session.profilingDataTypes += type.name;
    }
  }

  // Without an agent instance the session counts as recording.
  bool recording = true;
  if (ZRA_Agent* agent = ZRA_Agent::instance()) {
    recording = agent->startProfiling(ZRA_ProfilingModes(modes), message, paramsOf(session));
  }
  // The agent logged why. The record is not logged: its id may be what was refused.
  if (!recording && fresh) {
    // Never answered as started: the service would wait for data that never comes.
    ZRA_LOG_ERROR("Profiling session not started, answering ProfilingSessionStopped");
    sendSessionStopped(session.sessionId);
    m_session_data.reset();
    return false;
  }
  if (!recording) {
    ZRA_LOG_ERROR("Profiling session not refreshed, it goes on as it was");
    // Restoring previous also discards the expiryId set above, so a timer scheduled by the refused
    // refresh is later treated as stale.
    m_session_data = std::move(previous);
    return false;
  }
  ZRA_LOG_INFO("StartProfilingSession :" << session);

  // Queued through handle rather than sent here, so the answer is built after requests already
  // waiting in the queue, and only if this session is still the attached one.
  if (fresh) {
    ZRA_Message::Type started = ZRA_Message::build(EMC_ProfilingSessionStarted_NEW);
    started->setPayload(SessionStartedPayload(session.startId));
    handle(started);
  }
  return true;
}

template <class REQUEST>
bool ZRA_ProfileOperation::onStopProfilingSession(REQUEST& request, ZRA_Message::Type) {
  if (!m_session_data) return false;
  ZRA_LOG_INFO("Handling STOP profiling message (new)");
  const std::string& requested = request.metadata().session_id();
  ZRA_LOG_INFO("Got StopProfilingSession for session : " << requested);
  sendSessionStopped(requested);
  if (requested != m_session_data->sessionId) {
    ZRA_LOG_ERROR("Wrong session data provided " << requested << " current attached session "
                                                 << m_session_data->sessionId);
  } else {
    m_session_data.reset();
    if (ZRA_Agent* agent = ZRA_Agent::instance()) agent->stopProfiling();
  }
  return true;
}

// Requires m_session_data: the timestamp is now plus its gateway delay and the context names its
// real process id, while contextSessionId names the session. Callers therefore send before they
// reset the record.
void ZRA_ProfileOperation::sendSessionStopped(const std::string& contextSessionId) {
  PControlResponse response;
  fillMetadata(response, ConversationID());
  auto* stopped = response.mutable_payload()->mutable_profiling_session_stopped();
  stopped->set_timestamp(zra::utils::toMillis(ACE_OS::gettimeofday()) + m_session_data->gatewayDelay);
  if (ZRA_Stream* stream = ZRA_Stream::instance()) {
    stream->send(response.SerializeAsString(),
                 contextSessionId + "#" + m_session_data->realProcessId + "#ProfilingSessionStopped",
                 ZRA_Message::CONTROL, 3);
  }
}

// Ends the attached session when the agent reports that it cannot record; the payload is the id of
// the session it gave up on.
bool ZRA_ProfileOperation::onProfilerStartFailed(ZRA_Message::Type message) {
  if (!m_session_data) return false;
  const std::string& sessionId = message->getPayload<std::string>();
  // A session that ended or changed meanwhile is not this one's to end.
  if (m_session_data->sessionId != sessionId) return false;
  ZRA_LOG_ERROR("Session " << sessionId << " cannot record, answering ProfilingSessionStopped");
  // Sent before the reset, because sendSessionStopped reads the record.
  sendSessionStopped(sessionId);
  m_session_data.reset();
  if (ZRA_Agent* agent = ZRA_Agent::instance()) agent->stopProfiling();
  return true;
}

// Answers a fresh new-protocol start with its start time on the bucket grid and the discovery
// data, as a control message; nothing is sent without a session or for an outdated startId.
bool ZRA_ProfileOperation::onProfilingSessionStarted(ZRA_Message::Type message) {
  if (!m_session_data) return false;
  // Requests queued before the answer may have ended its session and started
  // another, which is answered by its own.
  if (message->getPayload<SessionStartedPayload>() != m_session_data->startId) {
    ZRA_LOG_INFO("Started answer of an ended session dropped, session " << m_session_data->sessionId
                                                                        << " is answered by its own");
    return false;
  }
  PControlResponse response;
  auto* started = response.mutable_payload()->mutable_profiling_session_started();
  started->set_start_profiling_timestamp(startTimestamp(*m_session_data));
  fillDiscoveryInfo(*started);
  if (ZRA_Stream* stream = ZRA_Stream::instance()) {
    stream->send(response.SerializeAsString(),
                 m_session_data->sessionId + "#" + m_session_data->realProcessId + "#ProfilingSessionStarted",
                 ZRA_Message::CONTROL, -1);
  }
  ZRA_LOG_INFO("Sending ProfilingSessionStarted session : " << m_session_data->sessionId);
  return true;
}

// Turns a current timer into a stop request handled like one from the service, then schedules the
// process exit.
bool ZRA_ProfileOperation::onSessionExpiration(ZRA_Message::Type message) {
  ZRA_LOG_INFO("Handling session expiration message (new protocol)");
  if (!m_session_data) return false;
  // Timers are never cancelled: one of an earlier session, or one that a
  // later refresh replaced, must not cut this session short.
  const SessionExpirationPayload expiryId = message->getPayload<SessionExpirationPayload>();
  // 0 is what scheduleExpiry returns on failure, so it never matches a timer that was actually
  // scheduled.
  if (expiryId == 0 || expiryId != m_session_data->expiryId) {
    ZRA_LOG_INFO("Session expiration is stale, session " << m_session_data->sessionId << " did not schedule it");
    return false;
  }
  PControlRequest request;
  fillMetadata(request, ConversationID());
  request.mutable_payload()->mutable_stop_profiling_session()->set_reason("Expiration");
  // Posted to this task's own queue, so the stop goes through onControlRequestMessage and answers
  // ProfilingSessionStopped as a service stop would.
  postSelf(EMC_ControlRequest, request.SerializeAsString());
  // Scheduled while the stop is still queued; no code here cancels it, so the process ends
  // EXIT_DELAY_SECONDS later whatever happens meanwhile.
  scheduleExit(EXIT_DELAY_SECONDS);
  return true;
}

// Issues a new id, counting from 1, for each attempt and schedules a call that reports it through
// expireSession; with no handler or a refused schedule the call is deleted and 0 returned. line is
// captured as a pointer, so it must outlive the timer; both callers pass string literals.
ACE_UINT64 ZRA_ProfileOperation::scheduleExpiry(const ACE_Time_Value& delay, const char* line) {
  const ACE_UINT64 expiryId = ++m_lastExpiryId;
  ZRA_Defer* expiry = new ZRA_Defer([expiryId, line] { expireSession(expiryId, line); });
  if (!m_defered_task_handler || !m_defered_task_handler->schedule(expiry, delay)) {
    delete expiry;
    ZRA_LOG_ERROR("Failed to schedule session expiration");
    return 0;
  }
  return expiryId;
}

// Schedules endProcess after the given seconds; a refused schedule deletes the call and the
// process keeps running. Each call adds another timer, with no id to tell them apart.
void ZRA_ProfileOperation::scheduleExit(ACE_INT64 seconds) {
  ZRA_Defer* exit = new ZRA_Defer(&endProcess);
  if (!m_defered_task_handler ||
      !m_defered_task_handler->schedule(exit, ACE_Time_Value(static_cast<time_t>(seconds)))) {
    delete exit;
  }
}

// Copies the bytes into a block of exactly their size and queues them under code to this task;
// empty bytes give an empty block.
void ZRA_ProfileOperation::postSelf(ACE_UINT8 code, const std::string& bytes) {
  ACE_Message_Block block(bytes.size());
  if (!bytes.empty()) block.copy(bytes.data(), bytes.size());
  handle(ZRA_Message::build(code, block));
}

// ---- metadata and discovery ----

template <class T>
void ZRA_ProfileOperation::fillMetadata(T& message, const ConversationID& conversation_id) {
  // Requires an attached session. Fills host, process and session ids and the session's params,
  // and insertKeep leaves any param the message already has. counter advances on every call
  // whatever the message, so USER_PACKAGES is added on the first call and then on every
  // REPORT_PERIOD-th one.
  Metadata* metadata = message.mutable_metadata();
  metadata->set_host_id(ZRA_OS::process_hostname);
  metadata->set_process_id(ZRA_OS::process_id_str);
  metadata->set_session_id(m_session_data->sessionId);
  if (!conversation_id.empty()) metadata->set_conversation_id(conversation_id);
  auto& params = *metadata->mutable_additional_params();
  insertKeep(params, Constants::TENANT_ID, m_session_data->tenantId);
  insertKeep(params, Constants::BACKEND_SERVICE_ID, m_session_data->backendServiceId);
  insertKeep(params, Constants::SESSION_GROUP_ID, m_session_data->groupSessionId);
  insertKeep(params, Constants::PROFILING_INTERVAL_IN_TIME, m_session_data->profilingIntervalInTime);
  insertKeep(params, Constants::PROFILING_INTERVAL_IN_DATA, m_session_data->profilingIntervalInData);
  insertKeep(params, Constants::WALL_PROFILING_INTERVAL, m_session_data->wallInterval);
  insertKeep(params, Constants::PROFILING_DATA_TYPES, m_session_data->profilingDataTypes);
  if (counter == 0) {
    insertKeep(params, Constants::USER_PACKAGES, ZRA_MavenDependenciesScanner::getStrUserPackages(jni_env()));
  }
  counter = (counter + 1) % REPORT_PERIOD;
}

template <class T>
bool ZRA_ProfileOperation::fillDiscoveryInfo(T& message) {
  // Adds a named data entry to the message and returns its values map; each call appends a new
  // entry, even for a name already present.
  auto element = [&message](const char* name) {
    auto* added = message.add_data();
    added->set_name(name);
    return added->mutable_values();
  };
  // One scratch buffer for every number formatted below; snprintf_s bounds each write to 127
  // characters.
  char text[128];

  auto* properties = element(Constants::JAVA_SYSTEM_PROPERTIES);
  // With no JVMTI environment the properties element holds only the JVM options.
  if (jvmtiEnv* jvmti = ZRA_AgentGlobal::VMGlobals.jvmti_env) {
    jint count = 0;
    char** names = nullptr;
    if (handle_jvmti_error(jvmti->GetSystemProperties(&count, &names), "Failed to get properties") ==
        Constants::SUCCESS) {
      // Every name is deallocated whether or not its value was fetched, then the array itself; a
      // fetched null value is recorded as empty.
      for (jint i = 0; i < count; ++i) {
        char* value = nullptr;
        if (handle_jvmti_error(jvmti->GetSystemProperty(names[i], &value), "Failed to fetch property") ==
            Constants::SUCCESS) {
          insertKeep(*properties, names[i], value != nullptr ? value : "");
          if (value != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(value));
        }
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(names[i]));
      }
      if (names != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(names));
    }
  }
  std::vector<std::string> options = VMArguments::getArguments();
  // JVM options are keyed from 0: java.opt.0, java.opt.1 and so on.
  for (size_t i = 0; i < options.size(); ++i) insertKeep(*properties, "java.opt." + std::to_string(i), options[i]);

  insertAll(*element(Constants::ENVIROMENT_VARIABLES), ZRA_OS::getEnvVariables());

  auto* process = element(Constants::PROCESS_INFORMATION);
  insertAll(*process, ZRA_OS::getProcessSystemInfo());
  VMCollectedHeap* heap = VMCollectedHeap::collected_heap();
  // Without a collected heap the maximum heap is reported as 0.
  unsigned long maxHeap = heap != nullptr ? static_cast<unsigned long>(heap->getMaxMemory()) : 0UL;
  snprintf_s(text, sizeof(text), sizeof(text) - 1, "%lu", maxHeap);
  insertKeep(*process, "JVM_MAX_HEAP", text);
  const JVM_Type type = ZRA_AgentGlobal::VMGlobals.jvm_type;
  const int version = static_cast<int>(ZRA_AgentGlobal::VMGlobals.jvm_version);
  // Only OpenJDK and OracleJDK are named; an OpenJDK of version 17 gives "Open JDK 17", any other
  // type "Not hotspot " and its version.
  const char* vmName = type == OpenJDK ? "Open JDK " : type == OracleJDK ? "Oracle " : "Not hotspot ";
  snprintf_s(text, sizeof(text), sizeof(text) - 1, "%s%d", vmName, version);
  insertKeep(*process, "JVM_NAME_VERSION", text);

  insertAll(*element(Constants::HOST_INFORMATION), ZRA_OS::getHostInformation());

  auto* hidden = element(Constants::HIDDEN);
  snprintf_s(text, sizeof(text), sizeof(text) - 1, "%d", version);
  insertKeep(*hidden, "VERSION", text);
  insertKeep(*hidden, "VENDOR", type == OpenJDK ? "openjdk" : type == OracleJDK ? "oraclejdk" : "uknown");
  float load1 = 0.0f;
  float load5 = 0.0f;
  float load15 = 0.0f;
  // A failed load read makes averageFreeCPU report "0.000000".
  bool loadRead = ZRA_OS::getHostLoadAverage(load1, load5, load15);
  insertKeep(*hidden, "averageFreeCPU", averageFreeCPU(loadRead, load5, ACE_OS::num_processors_online()));
  // Flags the VM does not know are skipped; each found flag is read as a long and stored as
  // FLAG_<name>, and a repeated name keeps its first value.
  for (const char* name : DISCOVERY_FLAGS) {
    VMFlag* flag = VMFlag::find(name);
    if (flag == nullptr) continue;
    long value = flag->get<long>();
    snprintf_s(text, sizeof(text), sizeof(text) - 1, "%ld", value);
    insertKeep(*hidden, std::string("FLAG_") + name, text);
    ZRA_LOG_INFO(name << " " << static_cast<ACE_INT64>(value));
  }

  // Dependencies and user packages are keyed by their position, counting from 1.
  auto* dependencies = element(Constants::DEPENDENCIES);
  size_t n = 0;
  for (const std::string& dependency : ZRA_MavenDependenciesScanner::scan4Dependencies(jni_env())) {
    insertKeep(*dependencies, std::to_string(++n), dependency);
  }
  auto* packages = element(Constants::USER_PACKAGES);
  n = 0;
  for (const std::string& package : ZRA_MavenDependenciesScanner::scan4userPackages(jni_env())) {
    insertKeep(*packages, std::to_string(++n), package);
  }

  // Container information is added only inside a container; the function returns true in every
  // case.
  if (ZRA_OS::b_isContainer) insertAll(*element(Constants::CONTAINER_INFORMATION), ZRA_OS::getContainerInformation());
  return true;
}

// ---- class-bytes requests ----

template <class REQUEST>
bool ZRA_ProfileOperation::onClassFileLoadRequest(REQUEST& request) {
  // Groups conversations per class name: the first one for a class starts the asynchronous fetch,
  // later ones wait for the same bytes. A request without conversation id is dropped, an empty
  // class name is accepted without an answer, and with no session the request is refused after
  // those checks.
  ZRA_LOG_INFO("");
  const ConversationID& conversation = request.metadata().conversation_id();
  if (conversation.empty()) {
    ZRA_LOG_ERROR("Missing conversation id field , droping the message");
    return false;
  }
  const std::string& name = request.payload().get_compiled_file().fullyqualifiedclassname();
  if (name.empty()) return true;
  if (!m_session_data) return false;
  // operator[] creates the list on the first request for a class.
  std::list<ConversationID>& waiting = m_session_data->blocking_requests[name];
  waiting.push_back(conversation);
  // A conversation that joins a class already asked for is answered with the
  // bytes on their way: asking again would answer the first one twice.
  if (waiting.size() > 1) return true;
  ZRA_Agent* agent = ZRA_Agent::instance();
  if (agent != nullptr && agent->getClassByteCodeAsync(jni_env(), name)) return true;
  // With no agent, or an agent that refuses, an empty payload for the class is queued, which
  // answers every waiting conversation with the error answer.
  ZRA_Message::Type none = ZRA_Message::build(_ClassByteCode);
  none->setPayload(ClassByteCodePayload(std::shared_ptr<char[]>(), 0, name));
  // Refused by a full queue: answered now, nobody waits forever.
  if (!handle(none)) onClassFileLoadResponse(none);
  return false;
}

// Answers each conversation waiting on the class named in the payload, with its bytes or with an
// empty file as the error; a class nobody asked for, or one arriving with no session attached, is
// dropped.
bool ZRA_ProfileOperation::onClassFileLoadResponse(ZRA_Message::Type message) {
  ZRA_LOG_INFO("");
  if (!m_session_data) return false;
  const ClassByteCodePayload& payload = message->getPayload<ClassByteCodePayload>();
  const std::string& name = std::get<2>(payload);
  const ACE_INT32 length = std::get<1>(payload);
  auto entry = m_session_data->blocking_requests.find(name);
  if (entry == m_session_data->blocking_requests.end()) {
    ZRA_LOG_ERROR("Got class , but did not asked for it" << name << " Size " << length);
    return false;
  }
  // Taken out before answering: each conversation gets exactly one answer.
  std::list<ConversationID> waiting;
  waiting.swap(entry->second);
  m_session_data->blocking_requests.erase(entry);
  const std::string context = m_session_data->sessionId + "#" + m_session_data->realProcessId + "#CompiledClassFile";
  ZRA_Stream* stream = ZRA_Stream::instance();
  // Sent quietly: a refusal is logged here, once per conversation and naming
  // it, rather than by the reporter for every message it refuses.
  auto queued = [&](const PControlResponse& response) {
    return stream != nullptr &&
           stream->sendQuiet(response.SerializeAsString(), context, ZRA_Message::CONTROL) == 1;
  };
  // Bytes go out only with a positive length and a buffer; a length of 0, as in the empty payload
  // from onClassFileLoadRequest, is logged as an error for each conversation.
  const bool withBytes = length > 0 && std::get<0>(payload);
  for (const ConversationID& conversation : waiting) {
    PControlResponse response;
    // Each answer carries its own conversation id in the metadata.
    fillMetadata(response, conversation);
    if (length == 0) ZRA_LOG_ERROR("Error response for class load request class " << name);
    auto* file = response.mutable_payload()->mutable_compiled_class_file();
    if (withBytes) {
      file->set_compiledclassfile(std::get<0>(payload).get(), static_cast<size_t>(length));
    } else {
      file->set_compiledclassfile(std::string());
    }
    const std::string& sessionId = response.metadata().session_id();
    if (queued(response)) {
      ZRA_LOG_INFO("Sending CompiledClassFile session : " << sessionId << " conversation_id " << conversation);
      continue;
    }
    // The bytes refused (the reporter holds its cap of answers): the small
    // error answer may still fit, and tells the requester not to wait.
    if (withBytes) {
      file->clear_compiledclassfile();
      if (queued(response)) {
        ZRA_LOG_ERROR("Sending error response for class load request class "
                      << name << " in place of " << length << " refused bytes session : " << sessionId
                      << " conversation_id " << conversation);
        continue;
      }
    }
    // Neither the bytes nor the error answer was queued: this conversation gets no answer and only
    // this log records it.
    ZRA_LOG_ERROR("Answer for class load request class " << name << " lost: the stream refused it session : "
                                                          << sessionId << " conversation_id " << conversation);
  }
  return true;
}

// ---- older protocol ----

bool ZRA_ProfileOperation::onStartProfilingSession(ZRA_Message::Type message) {
  // Parses the older StartProfilingSession; an empty or unparsable body is accepted only under
  // OLD_START_EMPTY_ALLOWED, and then ids default to DEFAULT_ID. A repeat of the attached session
  // is answered as started again; any other request while one is attached is refused but returns
  // true. A new session is answered before the agent starts, and an expiry timer is scheduled for
  // it.
  ZRA_LOG_INFO("Handling START profiling message (old)");
  older::StartProfilingSession request;
  const int length = static_cast<int>(message->length());
  const bool parsed = length > 0 && request.ParseFromArray(message->rd_ptr(), length);
  if (!parsed && message->getMessageCode() != OLD_START_EMPTY_ALLOWED) {
    ZRA_LOG_ERROR("Got invalid StartProfilingSession request size " << length);
    return false;
  }
  const std::string sessionId = idOr(request.has_session_id(), request.session_id().session_id());
  const std::string groupSessionId = idOr(request.has_group_session_id(), request.group_session_id().session_id());

  if (m_session_data) {
    if (m_session_data->sessionId == sessionId && m_session_data->groupSessionId == groupSessionId) {
      ZRA_LOG_ERROR("Duplicated StartProfilingSession " << *m_session_data);
      // The same message is reused: its code becomes EMC_ProfilingSessionStarted and it is queued
      // again, so the started answer goes out once more for the attached session.
      message->setMessageCode(EMC_ProfilingSessionStarted);
      handle(message);
      return true;
    }
    ZRA_LOG_ERROR("Failed to attach session " << sessionId << " already attached by session "
                                               << m_session_data->sessionId << " from "
                                               << m_session_data->creationTime);
    return true;
  }

  // A duration below one second, including the 0 of an absent field, becomes
  // DEFAULT_SESSION_SECONDS; 600 lasts ten minutes.
  const ACE_INT32 requested = request.profile_details().profile_session_duration_sec();
  const ACE_Time_Value duration(static_cast<time_t>(requested >= 1 ? requested : DEFAULT_SESSION_SECONDS));
  m_session_data.reset(new SessionData());
  SessionData& session = *m_session_data;
  session.creationTime = ACE_OS::gettimeofday();
  session.expirationTime = session.creationTime + duration;
  session.sessionId = sessionId;
  session.groupSessionId = groupSessionId;
  // The older protocol carries no tenant or service id; both get OLD_DEFAULT_TENANT_ID.
  session.tenantId = OLD_DEFAULT_TENANT_ID;
  session.backendServiceId = OLD_DEFAULT_TENANT_ID;
  ZRA_LOG_INFO("StartProfilingSession : session " << session);
  // The started answer is queued before the agent is asked to start and goes out whatever
  // startProfiling returns.
  message->setMessageCode(EMC_ProfilingSessionStarted);
  handle(message);

  if (ZRA_Agent* agent = ZRA_Agent::instance()) {
    // The older protocol passes no message to the agent and takes its modes from
    // ZRA_PROFILING_MODES.
    agent->startProfiling(ZRA_ProfilingModes(olderModes()), ZRA_Message::Type(), paramsOf(session));
  }

  ZRA_LOG_INFO("StartProfilingSession : schedule task for finish session");
  const ACE_UINT64 expiryId = scheduleExpiry(duration, "Going to handle session experation flow");
  if (expiryId != 0) session.expiryId = expiryId;
  return true;
}

// Sends the older started answer for the attached session, with its start on the bucket grid and
// the discovery data, tagged with EMC_ProfilingSessionStarted and OLD_TYPE_CONTROL.
bool ZRA_ProfileOperation::onProfilingSessionStarted_OLD() {
  if (!m_session_data) return false;
  older::ProfilingSessionStarted answer;
  answer.mutable_session_id()->set_session_id(m_session_data->sessionId);
  answer.mutable_group_session_id()->set_session_id(m_session_data->groupSessionId);
  answer.set_start_profiling_timestamp(startTimestamp(*m_session_data));
  fillDiscoveryInfo(answer);
  if (ZRA_Stream* stream = ZRA_Stream::instance()) {
    stream->send(static_cast<char>(EMC_ProfilingSessionStarted), answer.SerializeAsString(),
                 m_session_data->sessionId + "#" + m_session_data->realProcessId + "#ProfilingSessionStarted",
                 OLD_TYPE_CONTROL);
  }
  ZRA_LOG_INFO("Sending ProfilingSessionStarted session : " << answer.session_id().session_id());
  return true;
}

bool ZRA_ProfileOperation::onStopProfilingSession(ZRA_Message::Type message) {
  if (!m_session_data) return false;
  older::StopProfilingSession request;
  // A stop that does not parse is logged and left unanswered, and the session stays.
  if (!request.ParseFromArray(message->rd_ptr(), static_cast<int>(message->length()))) {
    ZRA_LOG_ERROR("Failed to parse stop profiling message");
    return true;
  }
  older::ProfilingSessionStopped answer;
  if (request.has_session_id()) *answer.mutable_session_id() = request.session_id();
  if (request.has_group_session_id()) *answer.mutable_group_session_id() = request.group_session_id();
  // The stop time is placed on the bucket grid with the flag true; no gateway delay is added here,
  // as it is in the new protocol.
  const ACE_UINT64 now = static_cast<ACE_UINT64>(zra::utils::toMillis(ACE_OS::gettimeofday()));
  answer.set_stop_profiling_timestamp(static_cast<ACE_INT64>(zra::utils::epochToBucket(now, bucketSize(), true)));
  const std::string& requested = request.session_id().session_id();
  ZRA_LOG_INFO("Got StopProfilingSession for session : " << requested);
  if (ZRA_Stream* stream = ZRA_Stream::instance()) {
    stream->send(static_cast<char>(EMC_ProfilingSessionStopped), answer.SerializeAsString(),
                 requested + "#" + m_session_data->realProcessId + "#ProfilingSessionStopped", OLD_TYPE_CONTROL);
  }
  // Both session id and group id must match before the session ends; otherwise the answer has
  // still gone out and only the log records the mismatch.
  if (requested == m_session_data->sessionId &&
      request.group_session_id().session_id() == m_session_data->groupSessionId) {
    m_session_data.reset();
    // Without it the agent goes on recording for nobody, and its files pile up.
    if (ZRA_Agent* agent = ZRA_Agent::instance()) agent->stopProfiling();
  } else {
    ZRA_LOG_ERROR("Wrong session data provided " << requested << " current attached session "
                                                 << m_session_data->sessionId);
  }
  return true;
}

// Checks no timer id, unlike onSessionExpiration: it stops whatever session is attached, through a
// StopProfilingSession with that session's ids queued to itself, and schedules the exit.
bool ZRA_ProfileOperation::onSessionExpiration_OLD(ZRA_Message::Type) {
  ZRA_LOG_INFO("Handling session expiration message");
  if (!m_session_data) return false;
  older::StopProfilingSession request;
  request.mutable_session_id()->set_session_id(m_session_data->sessionId);
  request.mutable_group_session_id()->set_session_id(m_session_data->groupSessionId);
  request.set_reason("Expiration");
  postSelf(EMC_StopProfilingSession, request.SerializeAsString());
  scheduleExit(EXIT_DELAY_SECONDS);
  return true;
}

// Sends a discovery snapshot of the attached session, with start and end both now in gateway time;
// any result other than SUCCESS, including no stream, is logged as a serialization failure.
bool ZRA_ProfileOperation::onStaticInfoReport(ZRA_Message::Type) {
  if (!m_session_data) return false;
  older::Discovery discovery;
  auto* metadata = discovery.mutable_metadata();
  metadata->mutable_session_id()->set_session_id(m_session_data->sessionId);
  metadata->mutable_group_session_id()->set_session_id(m_session_data->groupSessionId);
  const ACE_INT64 now = zra::utils::toMillis(ACE_OS::gettimeofday()) + m_session_data->gatewayDelay;
  metadata->set_bulk_start_timestamp(now);
  metadata->set_bulk_end_timestamp(now);
  fillDiscoveryInfo(discovery);
  const std::string& sessionId = metadata->session_id().session_id();
  ZRA_Stream* stream = ZRA_Stream::instance();
  const int sent = stream != nullptr ? stream->send(static_cast<char>(EMC_Discovery), discovery.SerializeAsString(),
                                                    sessionId + "#" + m_session_data->realProcessId + "#Discovery",
                                                    OLD_TYPE_DATA)
                                     : Constants::ERROR;
  if (sent == Constants::SUCCESS) {
    ZRA_LOG_INFO("Sending Discovery message session : " << sessionId);
  } else {
    ZRA_LOG_ERROR("Failed to serialize Discovery message session : " << sessionId);
  }
  return true;
}

bool ZRA_ProfileOperation::onDoAttachOperation() {
  // Registers every live JVM thread with the agent, then turns on thread and GC monitoring and the
  // native bridge. GetCurrentThread only confirms that JVMTI answers on this thread before
  // anything else is done.
  JNIEnv* jni = ZRA_jniAPI::envOfThisThread();
  jvmtiEnv* jvmti = ZRA_AgentGlobal::VMGlobals.jvmti_env;
  jthread current = nullptr;
  // Without a JVM there is nothing to attach to.
  const jvmtiError found = jvmti != nullptr ? jvmti->GetCurrentThread(&current) : JVMTI_ERROR_INVALID_ENVIRONMENT;
  if (handle_jvmti_error(found, "Failed to init JVM structs callbacks") != Constants::SUCCESS) return false;
  // The current thread's reference is not needed, only the call's success.
  if (jni != nullptr && current != nullptr) jni->DeleteLocalRef(current);

  jint count = 0;
  JvmtiDeallocator<jthread*> threads;
  // A failed listing counts as no threads; monitoring is still turned on below.
  if (handle_jvmti_error(jvmti->GetAllThreads(&count, threads.get_addr()), "Failed to read all threads") !=
      Constants::SUCCESS) {
    count = 0;
  }
  // The array's references are locals of this thread, which never returns
  // to Java: each is deleted once used.
  if (jni != nullptr && count > 0 && jni->EnsureLocalCapacity(count) != JNI_OK) jni->ExceptionClear();
  ZRA_Agent* agent = ZRA_Agent::instance();
  for (jint i = 0; i < count; ++i) {
    // Each thread is handed to the agent before its local reference is deleted; with no agent only
    // the references are freed.
    if (agent != nullptr) agent->onAddJVMThread_CB(jni, threads.get()[i]);
    if (jni != nullptr) jni->DeleteLocalRef(threads.get()[i]);
  }
  // Switched on only after the existing threads were handed to the agent.
  ZRA_AgentGlobal::threadMonitor(true);
  ZRA_AgentGlobal::gcMonitor(true);
  BrevNativeAgentBridgeWrapper::m_enabled.store(true);
  return true;
}

// ---- data reports ----

bool ZRA_ProfileOperation::onTelemetryReport(ZRA_Message::Type message) {
  // With no session attached the samples are dropped and true returned.
  if (!m_session_data) return true;
  ZRA_TelemetryData::TelemetryDataList& list = message->getPayload<ZRA_TelemetryData::TelemetryDataList>();

  // Regroups the list by metric: each sample is read for every dictionary metric, NaN readings are
  // skipped, and each metric collects its (time, value) pairs in list order.
  typedef std::vector<std::pair<ACE_INT64, ZRA_TelemetryData::Type>> Values;
  std::map<ACE_INT32, Values> byMetric;
  for (const ZRA_TelemetryData::MetricTimePair& pair : list) {
    const ZRA_TelemetryData& sample = std::get<0>(pair);
    const ACE_INT64 time = static_cast<ACE_INT64>(std::get<1>(pair).count());
    for (const ZRA_TelemetryDescriptor& metric : ZRA_TelemetryData::telemetry_dictionary) {
      ZRA_TelemetryData::Type value = sample[metric];
      if (value == ZRA_TelemetryData::NaN) continue;
      byMetric[metric].emplace_back(time, value);
    }
  }
  ZRA_LOG_INFO("Sending telemetry message bulk of size " << byMetric.size());

  const std::string context =
      m_session_data->sessionId + "#" + m_session_data->realProcessId + "#TelemetryGenericDataBulk";
  // One PData per metric with its own metadata; only metrics with at least one value are in the
  // map, so none is sent empty.
  for (const auto& metric : byMetric) {
    PData data;
    fillMetadata(data, ConversationID());
    auto* bulk = data.mutable_payload()->mutable_telemetry_generic_data_bulk();
    auto found = ZRA_TelemetryData::telemetry_dictionary.find(metric.first);
    if (found != ZRA_TelemetryData::telemetry_dictionary.end()) bulk->set_name(found->name());
    // first starts at the largest value and last at 0 so the loop finds the minimum and maximum;
    // times 1000 and 1050 with a delay of -200 give collect times 800 and 850, start 800 and end
    // 850.
    ACE_UINT64 first = ~ACE_UINT64(0);
    ACE_UINT64 last = 0;
    for (const auto& value : metric.second) {
      const ACE_UINT64 collectTime = static_cast<ACE_UINT64>(value.first + m_session_data->gatewayDelay);
      auto* added = bulk->add_metrics_values();
      added->set_collect_time(collectTime);
      added->set_value(value.second);
      first = std::min(first, collectTime);
      last = std::max(last, collectTime);
    }
    bulk->set_bulk_start_timestamp(first);
    bulk->set_bulk_end_timestamp(last);
    if (!sendReport(*m_output_stream, data, context)) ZRA_LOG_ERROR("Failed to serialize telemetry data " << context);
  }
  return true;
}

bool ZRA_ProfileOperation::onJFR(ZRA_Message::Type message) {
  // Sends one recording, the file's bytes up to MAX_JFR_BYTES and the API calls of its collection
  // window, then deletes the file in every case.
  const JFRPayload& payload = message->getPayload<JFRPayload>();
  const std::string& path = std::get<0>(payload);
  if (!m_session_data) {
    // A cycle that ended as its session stopped: nobody else deletes it.
    ZRA_LOG_INFO("Recording " << path << " came after its session ended, deleting it");
    ::unlink(path.c_str());
    return true;
  }
  // Stored before fillMetadata, so this report and later ones carry the recording's wall interval.
  m_session_data->wallInterval = std::get<1>(payload);

  // A link planted in the dumps folder is not followed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  size_t length = 0;
  void* mapped = MAP_FAILED;
  struct stat info;
  if (fd != -1 && ::fstat(fd, &info) == 0 && info.st_size > 0) {
    length = static_cast<size_t>(info.st_size);
    mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  }
  // A failed open, stat or map leaves length 0, and the report then carries API calls but no
  // recording.
  if (mapped == MAP_FAILED) length = 0;
  ZRA_LOG_INFO("Got file " << path << " size " << static_cast<double>(length) / 1024 << " Kb");

  PData data;
  fillMetadata(data, ConversationID());
  auto* jfr = data.mutable_payload()->mutable_jfr();
  // Above 10 MiB only the error text goes out; the API container is not read, so its calls wait
  // for the next recording.
  if (length > MAX_JFR_BYTES) {
    ZRA_LOG_ERROR("JFR file size exceeds the limit 10m.");
    jfr->set_error_msg("JFR file size exceeds the limit 10m.");
  } else {
    if (length > 0) jfr->set_data(static_cast<const char*>(mapped), length);
    // The window is the recording's collection start and end, taken from the payload.
    fillApiBulk(jfr->mutable_api_bulk(), std::get<2>(payload), std::get<3>(payload));
  }

  const std::string context = m_session_data->sessionId + "#" + m_session_data->realProcessId + "#JFR";
  if (!sendReport(*m_output_stream, data, context)) ZRA_LOG_ERROR("Failed to serialize JFR data " << context);

  // Unmapped and closed after sending, then unlinked whether or not the send worked.
  if (mapped != MAP_FAILED) ::munmap(mapped, length);
  if (fd != -1) ::close(fd);
  ::unlink(path.c_str());
  return true;
}

template <class API_BULK>
void ZRA_ProfileOperation::fillApiBulk(API_BULK apiBulk, ACE_UINT64 collectStartTime, ACE_UINT64 collectEndTime) {
  // A call clipped to the window, with the id of the thread that made it.
  struct Token {
    int threadId;
    int apiId;
    unsigned long long start;
    unsigned long long end;
  };
  ApiContainer& container = *ApiContainer::instance();
  ACE_Guard<ACE_Thread_Mutex> guard(container.m_lock);

  // Reservoir sampling: the first MAX_API_TOKENS calls are kept, and the k-th after that replaces
  // a random slot with probability MAX_API_TOKENS/k, so each offered call is equally likely to end
  // up in the bulk.
  std::vector<Token> reservoir;
  reservoir.reserve(MAX_API_TOKENS);
  ACE_UINT32 offered = 0;
  size_t held = 0;
  for (auto thread = container.apiInfoMap.begin(); thread != container.apiInfoMap.end();) {
    const ApiContainer::Calls& calls = thread->second;
    ApiContainer::Calls keep;
    for (size_t i = 0; i < calls.size(); ++i) {
      const ApiContainer::ApiInfo& call = calls[i];
      // A call that ended before the window is dropped; endTime 0 means it is still running.
      if (call.endTime != 0 && call.endTime < collectStartTime) continue;
      if (call.startTime > collectEndTime) {
        // Started after the recording ended (before this report): it and
        // its count belong to the next report.
        keep.append(call);
        // The call counts in the next report instead: moved from this report's total to reserve,
        // total never going below 0.
        ApiContainer::ApiSymbol& symbol = container.apiContainer[call.apiId];
        if (symbol.total > 0) symbol.total -= 1;
        symbol.reserve += 1;
        continue;
      }
      // Clipped to the window: a call from 900 to 2500 in the window 1000..2000 is reported as
      // 1000..2000 and kept for the next report.
      const unsigned long long start = std::max<unsigned long long>(call.startTime, collectStartTime);
      unsigned long long end = call.endTime;
      if (call.endTime == 0 || call.endTime > collectEndTime) {
        keep.append(call);
        // Kept calls are counted again in the next report through reserve.
        container.apiContainer[call.apiId].reserve += 1;
        end = collectEndTime;
      }
      const Token token = {thread->first, call.apiId, start, end};
      ++offered;
      if (offered <= MAX_API_TOKENS) {
        reservoir.push_back(token);
      } else {
        // For the 5001st call n falls in 0..5000, so it replaces one slot unless n is 5000.
        const ACE_UINT32 n = static_cast<ACE_UINT32>(rand()) % offered;
        if (n < MAX_API_TOKENS) reservoir[n] = token;
      }
    }
    // held counts the calls left in the container for the next report.
    held += keep.size();
    // An empty entry still holds memory; threads come and go.
    if (keep.empty()) {
      // erase returns the next entry, so the loop goes on with a valid iterator.
      thread = container.apiInfoMap.erase(thread);
    } else {
      thread->second = std::move(keep);
      ++thread;
    }
  }
  // Set under the lock; dropped is copied so it can be logged after the lock is released.
  container.m_held = held;
  const ACE_UINT64 dropped = container.m_dropped;
  container.m_dropped = 0;

  // Each sampled token raises its API's sample count, which sets the rates below.
  for (const Token& token : reservoir) {
    auto* added = apiBulk->add_api_token();
    added->set_api_id(token.apiId);
    added->set_thread_id(token.threadId);
    added->set_start_time(token.start);
    added->set_end_time(token.end);
    container.apiContainer[token.apiId].samples += 1;
  }

  auto& dictionary = *apiBulk->mutable_api_dictionary();
  for (auto& entry : container.apiContainer) {
    ApiContainer::ApiSymbol& symbol = entry.second;
    // APIs not sampled in this bulk stay out of the dictionary and keep their total and reserve
    // unchanged.
    if (symbol.samples == 0) continue;
    if (dictionary.find(entry.first) == dictionary.end()) {
      // A key already in the bulk's dictionary keeps its entry; rate is samples over total, so 40
      // samples of 100 counted calls give 0.4.
      PData::ApiBulk::ApiSymbol& out = dictionary[entry.first];
      out.set_api_name(symbol.apiName);
      // A count that wrapped leaves no fraction to give: every call counts as sampled.
      out.set_rate(symbol.total > 0 ? static_cast<float>(symbol.samples) / static_cast<float>(symbol.total) : 1.0f);
    }
    // Calls carried into the next report become its starting total: 3 kept calls give total 3 and
    // reserve 0.
    symbol.total = symbol.reserve;
    symbol.reserve = 0;
    symbol.samples = 0;
  }
  // Released before logging, so the log write happens without the lock.
  guard.release();
  // Counted at the bound by the host's threads, logged here off their path.
  if (dropped > 0) ZRA_LOG_INFO("API call container is full, dropped " << dropped << " recorded calls");
}

// Explicit instantiation for PData::ApiBulk*, making this definition available to other
// translation units.
template void ZRA_ProfileOperation::fillApiBulk<PData::ApiBulk*>(PData::ApiBulk*, ACE_UINT64, ACE_UINT64);

// Sends a method dictionary handed over as an untyped pointer to a protobuf Map with uint64 keys;
// nothing is sent for a null or empty map or without a session. Entries are copied into the
// report, starttime is used as given without gateway delay, and method only names the caller in
// the log.
void ZRA_ProfileOperation::sendDictionary(void* methodDictData, ACE_UINT64 starttime, const char* method) {
  typedef google::protobuf::Map<google::protobuf::uint64, PData::Method> Dictionary;
  const Dictionary* dictionary = static_cast<const Dictionary*>(methodDictData);
  if (dictionary == nullptr || dictionary->empty() || !m_session_data) return;
  PData data;
  fillMetadata(data, ConversationID());
  auto* dict = data.mutable_payload()->mutable_method_dict();
  dict->set_timestamp(starttime);
  auto& out = *dict->mutable_method_dictionary();
  for (const auto& entry : *dictionary) out[entry.first] = entry.second;
  ZRA_LOG_INFO("Sending dictionary data " << (method != nullptr ? method : ""));
  const std::string context = m_session_data->sessionId + "#" + m_session_data->realProcessId + "#MethodDictionary";
  if (!sendReport(*m_output_stream, data, context)) {
    ZRA_LOG_ERROR("Failed to serialize Dictionary Bulk data for session " << data.metadata().session_id());
  }
}

// Accepted and dropped: these report handlers send nothing and return true.
bool ZRA_ProfileOperation::onThreadInfoReport(ZRA_Message::Type) { return true; }

bool ZRA_ProfileOperation::onMemoryInfoReport(ZRA_Message::Type) { return true; }

bool ZRA_ProfileOperation::onExceptionInfoReport(ZRA_Message::Type) { return true; }

// Drops the API monitor's snapshot.
bool ZRA_ProfileOperation::onAPIInfoReport(ZRA_Message::Type) { return true; }

bool ZRA_ProfileOperation::onIOInfoReport(ZRA_Message::Type) { return true; }
