#include "ZRA_ProfileOperation.h"

#include "ZRA_Task.h"

namespace {

// Water marks of the queue once the thread runs.
const size_t QUEUE_HIGH_WATER_MARK = 0x80000;
const size_t QUEUE_LOW_WATER_MARK = 0x10000;

}  // namespace

ZRA_ProfileOperation::ZRA_ProfileOperation() : m_output_stream(new ZRA_ZLIB_OutputStream()), counter(0) {
  ZRA_GlobalTasks::instance()->add<ZRA_ProfileOperation>(this);
  m_defered_task_handler = std::make_shared<ZRA_DeferTask>();
}

ZRA_ProfileOperation::~ZRA_ProfileOperation() {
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
  bool attached = ZRA_AgentTask<ZRA_BlockingMQTask>::doPreStart();
  msg_queue()->high_water_mark(QUEUE_HIGH_WATER_MARK);
  msg_queue()->low_water_mark(QUEUE_LOW_WATER_MARK);
  ZRA_LOG_INFO("ProfileOperation thread has started to handle messages");
  return attached;
}

bool ZRA_ProfileOperation::doHandle(ZRA_Message::Type message) {
  if (!message) return true;
  const ACE_UINT32 code = message->getMessageCode();
  switch (code) {
    case EMC_StartProfilingSession:
    case 116:
      onStartProfilingSession(message);
      break;
    case EMC_ProfilingSessionStarted:
      ZRA_LOG_ERROR("not implemented: older session-started answer");
      break;
    case EMC_StopProfilingSession:
      onStopProfilingSession(message);
      break;
    case EMC_ProfilingSessionStarted_NEW:
      onProfilingSessionStarted();
      break;
    case EMC_ControlRequest:
      onControlRequestMessage(message);
      break;
    case EMC_MessageAckDelta:
      ZRA_LOG_INFO("Server Ready has been sent to hostagent succesfully");
      break;
    case 51:
      ZRA_LOG_INFO("SessionStarted has been sent back to server succesfully");
      break;
    case 53:
      ZRA_LOG_ERROR("not implemented: delayed exit without a session");
      break;
    case 55:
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
    default:
      ZRA_LOG_ERROR("Message code not implemented " << code);
      break;
  }
  return true;
}

ZRA_LogItem& operator<<(ZRA_LogItem& item, const ZRA_ProfileOperation::SessionData& session) {
  return item << " SessionID " << session.sessionId << " Start " << session.creationTime << " End "
              << session.expirationTime << " GroupSessionID " << session.groupSessionId << " TenantId "
              << session.tenantId << " ServiceId " << session.backendServiceId << " GatewayDelayTime "
              << session.gatewayDelay << " RealProcessId " << session.realProcessId << " ProfilingIntervalInTime "
              << session.profilingIntervalInTime << " ProfilingIntervalInData " << session.profilingIntervalInData
              << " ProfilingDataTypes " << session.profilingDataTypes;
}

// ---- handlers still to come: each logs and changes nothing ----

bool ZRA_ProfileOperation::onControlRequestMessage(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return false;
}

bool ZRA_ProfileOperation::onProfilingSessionStarted() {
  ZRA_LOG_ERROR("not implemented");
  return false;
}

bool ZRA_ProfileOperation::onSessionExpiration(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return false;
}

bool ZRA_ProfileOperation::onClassFileLoadResponse(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return false;
}

bool ZRA_ProfileOperation::onStartProfilingSession(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return false;
}

bool ZRA_ProfileOperation::onStopProfilingSession(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return false;
}

bool ZRA_ProfileOperation::onSessionExpiration_OLD(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return false;
}

bool ZRA_ProfileOperation::onStaticInfoReport(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return false;
}

bool ZRA_ProfileOperation::onDoAttachOperation() {
  ZRA_LOG_ERROR("not implemented");
  return false;
}

bool ZRA_ProfileOperation::onTelemetryReport(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return true;
}

bool ZRA_ProfileOperation::onJFR(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return true;
}

void ZRA_ProfileOperation::sendDictionary(void*, ACE_UINT64, const char*) { ZRA_LOG_ERROR("not implemented"); }

bool ZRA_ProfileOperation::onThreadInfoReport(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return true;
}

bool ZRA_ProfileOperation::onMemoryInfoReport(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return true;
}

bool ZRA_ProfileOperation::onExceptionInfoReport(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return true;
}

bool ZRA_ProfileOperation::onAPIInfoReport(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return true;
}

bool ZRA_ProfileOperation::onIOInfoReport(ZRA_Message::Type) {
  ZRA_LOG_ERROR("not implemented");
  return true;
}
