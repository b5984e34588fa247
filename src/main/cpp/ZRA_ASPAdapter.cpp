#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "ZRA_APMBridge.h"
#include "ZRA_ASPAgent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_OS.h"
#include "ZRA_ProfileOperation.h"
#include "ZRA_Utils.h"
#include "ZRA_jniAPI.h"

typedef ZRA_ASPAgent::ZRA_ASP_Adapter Adapter;

namespace {

const char DEFAULT_TIME_INTERVAL[] = "50";   // ms, CPU and wall-clock sampling
const char DEFAULT_DATA_INTERVAL[] = "512";  // KiB between allocation samples
const int JSTACK_DEPTH = 100;
// JDK 8 up to this update gets DWARF native stack walking.
const ACE_INT32 LAST_JDK8_UPDATE_WITH_DWARF = 351;
const ACE_INT32 FIRST_VERSION_WITH_LIVE = 11;
const char DUMPS_FOLDER[] = "/dumps/";
const char DEFAULT_WORK_FOLDER[] = "/tmp";
const char WORK_FOLDER_OPTION[] = "work_folder";
const char JFR_SUFFIX[] = ".jfr";
const jlong NANOS_PER_MILLI = 1000000;

// An interval text as it may go into the command line: a whole positive
// decimal number, digits only (no sign, blank, exponent, fraction or NUL).
bool wholePositive(const std::string& text, double& value) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && value > 0;
}

// The calling thread's JNI environment, or null when it has none.
JNIEnv* callerEnv() {
  JavaVM* vm = ZRA_AgentGlobal::VMGlobals.java_vm;
  void* env = nullptr;
  if (vm == nullptr || vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) return nullptr;
  return static_cast<JNIEnv*>(env);
}

void clearPending(JNIEnv* env) {
  if (env->ExceptionCheck()) env->ExceptionClear();
}

// Wall-clock milliseconds since the epoch.
ACE_UINT64 wallClockMs() {
  ACE_Time_Value now = ACE_OS::gettimeofday();
  return static_cast<ACE_UINT64>(now.sec()) * 1000 + static_cast<ACE_UINT64>(now.usec()) / 1000;
}

void removeFile(const std::string& path) {
  if (path.empty()) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ZRA_LOG_ERROR("Failed to delete " << path << ZRA_errno(errno));
  }
}

}  // namespace

Adapter::ZRA_ASP_Adapter(ASP_Execute start, ASP_Stop stop, ASP_GetInterval interval)
    : asp_start(start),
      asp_stop(stop),
      asp_getInterval(interval),
      m_collection_interval(DEFAULT_POLL_INTERVAL()),
      m_start_time(0),
      m_end_time(0) {}

Adapter::~ZRA_ASP_Adapter() {
  ZRA_LOG_INFO("");
  // The expiries use this class's members: the thread ends first.
  stop();
}

bool Adapter::doPreStart() {
  ZRA_LOG_INFO("Wait for JVM to become ready");
  setThrName("ZRA_ASP_Adapter");
  ZRA_AgentTask<ZRA_TimerTask>::doPreStart();
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_intervalLock, true);
  rearmTimer();
  return true;
}

void Adapter::rearmTimer() {
  std::chrono::milliseconds length = collectionInterval();
  // False before the reactor exists or once the loop ended: nothing to re-arm.
  setInterval(static_cast<ACE_UINT32>(length.count()));
}

bool Adapter::doHandle(ZRA_Message::Type) {
  JNIEnv* env = jni_env();
  if (env == nullptr) return true;
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, true);
  if (m_file_prefix.empty()) return true;

  // Ends the running recording; when none runs async-profiler raises an
  // exception, as on the first step of a session.
  if (asp_stop != nullptr) asp_stop(env, nullptr);
  m_end_time = ZRA_OS::nanotime();
  clearPending(env);
  jlong interval = asp_getInterval != nullptr ? asp_getInterval(env, nullptr) : 0;
  clearPending(env);

  if (!m_last_file_name.empty()) {
    std::string finished = m_last_file_name;
    ZRA_Message::Type message = ZRA_Message::build(ZRA_ProfileOperation::_JFR);
    message->setPayload(ZRA_ProfileOperation::JFRPayload(
        finished, std::to_string(static_cast<long long>(interval / NANOS_PER_MILLI)), m_start_time, m_end_time));
    ZRA_ProfileOperation* control = ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>();
    if (control == nullptr || !control->handle(message)) {
      // Nobody will send or delete it.
      ZRA_LOG_ERROR("Failed to post JFR file " << finished << " to the profile operation, deleting it");
      removeFile(finished);
    }
  }

  m_last_file_name = m_file_prefix + std::to_string(static_cast<unsigned long long>(wallClockMs())) + JFR_SUFFIX;
  std::string command = m_command + ",file=" + m_last_file_name;
  {
    // This thread never returns to Java: its references stay until released.
    ZRA_LocalRef jcommand(env, env->NewStringUTF(command.c_str()));
    m_start_time = ZRA_OS::nanotime();
    if (jcommand.get() != nullptr && asp_start != nullptr) {
      ZRA_LocalRef answer(env, asp_start(env, nullptr, jcommand.as<jstring>()));
    }
  }
  if (!env->ExceptionCheck()) return true;

  reportStartFailure(env, command);
  // No more recordings until the next session start sets a prefix again.
  m_file_prefix.clear();
  return true;
}

void Adapter::reportStartFailure(JNIEnv* env, const std::string& command) {
  ZRA_LOG_ERROR("Failed to execute '" << command << "'");
  ZRA_LOG_ERROR("Failed to start Async-Profiler collector");
  ZRA_LocalRef thrown(env, env->ExceptionOccurred());
  env->ExceptionClear();
  if (thrown.get() == nullptr) return;
  ZRA_LocalRef throwable(env, env->FindClass("java/lang/Throwable"));
  clearPending(env);
  jmethodID getMessage = throwable.get() != nullptr
                             ? env->GetMethodID(throwable.as<jclass>(), "getMessage", "()Ljava/lang/String;")
                             : nullptr;
  clearPending(env);
  if (getMessage == nullptr) return;
  ZRA_LocalRef text(env, env->CallObjectMethod(thrown.get(), getMessage));
  // A null message has no characters to ask for.
  if (env->ExceptionCheck() || text.get() == nullptr) {
    clearPending(env);
    return;
  }
  const char* chars = env->GetStringUTFChars(text.as<jstring>(), nullptr);
  if (chars == nullptr) {
    clearPending(env);
    return;
  }
  ZRA_LOG_ERROR(chars);
  env->ReleaseStringUTFChars(text.as<jstring>(), chars);
}

bool Adapter::refresh() {
  std::chrono::seconds length(0);
  ZRA_PropsObserver::instance()->valueof(CYCLE_PROPERTY, length, std::chrono::seconds(DEFAULT_COLLECTION_INTERVAL()));
  updateInterval(length);
  return true;
}

void Adapter::updateInterval(std::chrono::milliseconds length) {
  ACE_GUARD(ACE_Thread_Mutex, serial, m_intervalLock);
  {
    ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
    if (length.count() <= 0 || m_collection_interval.count() == 0 || m_collection_interval == length) return;
    m_collection_interval = length;
  }
  // Outside m_lock: the reactor thread may be dispatching an expiry that
  // waits for it, and the reactor call waits for that dispatch.
  rearmTimer();
}

bool Adapter::cmdStartProfiling(const ZRA_ProfilingModes& modes, const std::string& timeIntvl,
                                const std::string& dataIntvl) {
  if (modes.value() == 0) {
    ZRA_LOG_ERROR("failed to start profiling. The collection item must not be empty");
    return false;
  }
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, false);
  double time = 0;
  double data = 0;
  if ((!timeIntvl.empty() &&
       (!wholePositive(timeIntvl, time) || time > static_cast<double>(m_collection_interval.count()))) ||
      (!dataIntvl.empty() && !wholePositive(dataIntvl, data))) {
    ZRA_LOG_ERROR("failed to start profiling. Invalid interval");
    return false;
  }

  const std::string& timeText = timeIntvl.empty() ? std::string(DEFAULT_TIME_INTERVAL) : timeIntvl;
  const std::string& dataText = dataIntvl.empty() ? std::string(DEFAULT_DATA_INTERVAL) : dataIntvl;
  ACE_INT32 version = ZRA_AgentGlobal::jvm_version();
  bool live = modes.isOn(ZRA_ProfilingModes::LIVEOBJECT) && version >= FIRST_VERSION_WITH_LIVE;

  std::string command = "start,jfr=7";
  command += ",jstackdepth=" + std::to_string(JSTACK_DEPTH);
  command += ",threads=true,safemode=0x40";
  if (version == JVM_VERSION_8 && ZRA_AgentGlobal::jvm_updateVersion() <= LAST_JDK8_UPDATE_WITH_DWARF) {
    command += ",cstack=dwarf";
  }
  if (modes.isOn(ZRA_ProfilingModes::CPU)) command += ",event=cpu,interval=" + timeText + "ms";
  if (modes.isOn(ZRA_ProfilingModes::MEMORY) || live) command += ",alloc=" + dataText + "k";
  if (modes.isOn(ZRA_ProfilingModes::LATENCY)) command += ",wall=" + timeText + "ms" + ",filter=RANDOM";
  if (live) command += ",live";

  if (command == m_command) return false;
  m_command = std::move(command);
  ZRA_LOG_INFO("Async-Profiler command line: " << m_command);
  return true;
}

void Adapter::setFilePrefix(const std::string& sessionId) {
  std::string folder;
  boost::optional<std::string> option = ZRA_AgentGlobal::data()->getConfParam(WORK_FOLDER_OPTION);
  if (option) {
    folder = *option;
  } else if (!ZRA_APMBridge::workFolder.empty()) {
    folder = ZRA_APMBridge::workFolder;
  } else {
    folder = DEFAULT_WORK_FOLDER;
  }
  std::string dumps = folder + DUMPS_FOLDER;
  ZRA_Utils::checkPath(dumps);
  ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
  m_file_prefix = sessionId.empty() ? std::string() : dumps + sessionId;
}

void Adapter::clearFile() {
  ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
  m_command.clear();
  m_file_prefix.clear();
  JNIEnv* env = callerEnv();
  if (env != nullptr && asp_stop != nullptr) {
    asp_stop(env, nullptr);
    clearPending(env);
  }
  removeFile(m_last_file_name);
  m_last_file_name.clear();
}

bool Adapter::isSafeSessionId(const std::string& sessionId) {
  if (sessionId == "." || sessionId == "..") return false;
  for (char c : sessionId) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string Adapter::command() const {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, std::string());
  return m_command;
}

std::string Adapter::filePrefix() const {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, std::string());
  return m_file_prefix;
}

std::string Adapter::lastFileName() const {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, std::string());
  return m_last_file_name;
}

std::chrono::milliseconds Adapter::collectionInterval() const {
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, std::chrono::milliseconds(0));
  return m_collection_interval;
}
