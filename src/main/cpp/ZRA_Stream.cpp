#include "ZRA_Stream.h"

#include <ace/Message_Block.h>
#include <ace/OS_Memory.h>
#include <ace/Singleton.h>
#include <ace/Thread_Mutex.h>
#include <errno.h>
#include <jni.h>

#include "ZRA_APMBridge.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_LogRate.h"
#include "ZRA_Logger.h"
#include "ZRA_NativeAgentBridge.h"
#include "ZRA_ProfileOperation.h"
#include "ZRA_jniAPI.h"

namespace {

const char* const PROFILER_SERVICE_CLASS = "com/quillmet/apm/bootstrap/profiler/ProfilerService";
const char* const NATIVE_AGENT_BRIDGE_CLASS = "com/quillmet/apm/bootstrap/profiler/NativeAgentBridge";

// Every answer and data report is queued here: without memory, each would
// log.
ZRA_LogRate g_noMemory("rate_limit_no_memory_to_queue");

struct BlockRelease {
  void operator()(ACE_Message_Block* block) const { block->release(); }
};

// A message with that code (and payload, when given) over a new block holding
// a copy of `size` bytes; null without memory, logged, errno ENOMEM.
ZRA_Message::Type copyOf(const char* data, size_t size, ACE_UINT8 code, const std::string* payload) {
  ACE_Message_Block* raw = nullptr;
  ACE_NEW_NORETURN(raw, ACE_Message_Block(size));
  std::unique_ptr<ACE_Message_Block, BlockRelease> block(raw);
  if (!block || (size > 0 && block->base() == nullptr)) {
    ACE_UINT64 seen = 0;
    if (g_noMemory.due(seen)) {
      ZRA_LOG_ERROR("No memory to queue a message of " << static_cast<ACE_UINT64>(size) << " bytes "
                                                       << ZRA_LogRate::times(seen));
    }
    errno = ENOMEM;
    return ZRA_Message::Type();
  }
  if (size > 0) block->copy(data, size);
  ZRA_Message::Type message = ZRA_Message::build(code, *block);
  if (payload != nullptr) message->setPayload(*payload);
  return message;
}

// Posts a copy of `size` bytes to `task` (see copyOf): 1 queued, 0 refused,
// ERROR without memory.
template <class TASK>
int post(TASK& task, const char* data, size_t size, ACE_UINT8 code, const std::string* payload) {
  ZRA_Message::Type message = copyOf(data, size, code, payload);
  if (!message) return zra::utils::Constants::ERROR;
  return task.handle(message) ? 1 : 0;
}

// The part of the context after its last '#', or all of it.
std::string typeName(const std::string& context) {
  std::string::size_type hash = context.rfind('#');
  return hash == std::string::npos ? context : context.substr(hash + 1);
}

class LocalClass {
 public:
  LocalClass(JNIEnv* env, const char* name) : m_env(env), m_cls(env->FindClass(name)) {
    if (env->ExceptionCheck()) env->ExceptionClear();  // not found: m_cls is null
  }
  ~LocalClass() {
    if (m_cls != nullptr) m_env->DeleteLocalRef(m_cls);
  }
  LocalClass(const LocalClass&) = delete;
  LocalClass& operator=(const LocalClass&) = delete;
  jclass get() const { return m_cls; }

 private:
  JNIEnv* m_env;
  jclass m_cls;
};

}  // namespace

ZRA_Stream* ZRA_Stream::instance() {
  static ZRA_Stream* stream = ZRA_StreamFactory::instance()->buildStream();
  return stream;
}

ZRA_Stream* ZRA_APMStreamBuilder::build() { return new ZRA_APM_Stream(); }

ZRA_StreamFactory* ZRA_StreamFactory::instance() {
  return ACE_Singleton<ZRA_StreamFactory, ACE_Thread_Mutex>::instance();
}

ZRA_Stream* ZRA_StreamFactory::buildStream() { return builder ? builder->build() : nullptr; }

ZRA_APM_Stream::~ZRA_APM_Stream() = default;

void ZRA_APM_Stream::startTasks(bool bindOnReporter) {
  // A second open (a second attach) keeps the running tasks and their
  // session: new ones could not register, and the old ones' leaving would
  // empty the registry.
  if (m_profiling_operation) return;
  m_profiling_operation = std::make_shared<ZRA_ProfileOperation>();
  m_apm_stream_reporter = std::make_shared<ZRA_APMStreamReporter>();
  if (bindOnReporter) m_apm_stream_reporter->bindOnOwnThread(&ZRA_APM_Stream::initBridge);
  m_profiling_operation->activate();
  m_apm_stream_reporter->activate();
}

int ZRA_APM_Stream::open() {
  startTasks(false);
  m_openFailure.clear();
  return initBridge(false, &m_openFailure);
}

int ZRA_APM_Stream::openDeferred() {
  startTasks(true);
  return zra::utils::Constants::SUCCESS;
}

int ZRA_APM_Stream::send(const std::string& i_data, const std::string& i_context, ACE_UINT32 i_type, char) {
  if (!m_apm_stream_reporter) return 0;
  std::string type = typeName(i_context);
  return post(*m_apm_stream_reporter, i_data.data(), i_data.size(), static_cast<ACE_UINT8>(i_type), &type);
}

int ZRA_APM_Stream::sendQuiet(const std::string& i_data, const std::string& i_context, ACE_UINT32 i_type) {
  if (!m_apm_stream_reporter) return 0;
  std::string type = typeName(i_context);
  ZRA_Message::Type message = copyOf(i_data.data(), i_data.size(), static_cast<ACE_UINT8>(i_type), &type);
  if (!message) return zra::utils::Constants::ERROR;
  // Past the reporter's own handle, which would log the refusal.
  return m_apm_stream_reporter->ZRA_AgentTask<ZRA_BlockingMQTask>::handle(message) ? 1 : 0;
}

int ZRA_APM_Stream::gw_to_native(const char* i_payload, ACE_UINT64 i_size) {
  if (!m_profiling_operation) return 0;
  int posted = post(*m_profiling_operation, i_payload, static_cast<size_t>(i_size),
                    ZRA_ProfileOperation::EMC_ControlRequest, nullptr);
  if (posted == 0) {
    ZRA_LOG_ERROR("Control request of " << i_size << " bytes lost: the session-control queue is full");
  }
  return posted;
}

void ZRA_APM_Stream::beginClose() {
  if (m_profiling_operation) m_profiling_operation->beginStop();
  if (m_apm_stream_reporter) m_apm_stream_reporter->beginStop();
}

int ZRA_APM_Stream::close() {
  // Stopped, not left running: both threads stay attached to the JVM, and
  // HotSpot's exit waits some 300 ms for attached threads in native code.
  // Both end together: what the control task sends while it ends is lost.
  if (!ZRA_Task::stopTogether(m_profiling_operation, m_apm_stream_reporter)) {
    ZRA_LOG_ERROR("Stream threads did not end within " << ZRA_Task::UNLOAD_STOP_LIMIT.count()
                                                      << " ms, left running");
  }
  return zra::utils::Constants::SUCCESS;
}

int ZRA_APM_Stream::initBridge(bool quiet, std::string* o_missing) {
  if (!quiet) ZRA_LOG_INFO("");
  JNIEnv* env = ZRA_jniAPI::envOfThisThread();
  if (env == nullptr) {
    if (o_missing != nullptr) *o_missing = "no JNI environment on this thread";
    return zra::utils::Constants::ERROR;
  }
  {
    LocalClass service(env, PROFILER_SERVICE_CLASS);
    if (!ZRA_APMBridge::init(service.get(), quiet, o_missing)) return zra::utils::Constants::ERROR;
  }
  LocalClass bridge(env, NATIVE_AGENT_BRIDGE_CLASS);
  if (!ApmNativeBridgeWrapper::init(bridge.get(), quiet, o_missing)) return zra::utils::Constants::ERROR;
  return zra::utils::Constants::SUCCESS;
}
