#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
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
const char DUMPS_FOLDER[] = "/dumps";
// The process's own folder inside the shared temporary folder.
const char PRIVATE_TMP_TEMPLATE[] = "/tmp/zra-XXXXXX";
const char WORK_FOLDER_OPTION[] = "work_folder";
const char JFR_SUFFIX[] = ".jfr";
const mode_t PRIVATE_FOLDER_MODE = 0700;
// Local references one call into async-profiler may leave: it leaves about
// a thousand per start with jfr.
const jint ASP_LOCAL_CAPACITY = 4096;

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

// A JNI local frame for the calls into async-profiler: every local
// reference made inside it goes at the end of the scope.
class AsyncProfilerFrame {
 public:
  explicit AsyncProfilerFrame(JNIEnv* env) : m_env(env), m_pushed(env->PushLocalFrame(ASP_LOCAL_CAPACITY) == 0) {
    if (!m_pushed) {
      clearPending(env);  // the OutOfMemoryError of a frame that could not be had
      ZRA_LOG_ERROR("Failed to reserve JNI local references for Async-Profiler");
    }
  }
  ~AsyncProfilerFrame() {
    if (m_pushed) m_env->PopLocalFrame(nullptr);
  }
  AsyncProfilerFrame(const AsyncProfilerFrame&) = delete;
  AsyncProfilerFrame& operator=(const AsyncProfilerFrame&) = delete;
  bool pushed() const { return m_pushed; }

 private:
  JNIEnv* m_env;
  bool m_pushed;
};

// " error : <text of the code>", as a log line shows an errno.
std::string errorText(int code) {
  char text[128];
  return std::string(" error : ") + strerror_r(code, text, sizeof(text));
}

// Makes `path` a folder that only this process's user can use: created with
// mode 0700, or an existing one of that user set to 0700. False, with the
// reason, for a folder of another user or anything that is not a folder.
bool makePrivateFolder(const std::string& path, std::string& o_why) {
  int made = ::mkdir(path.c_str(), PRIVATE_FOLDER_MODE);
  if (made != 0 && errno == ENOENT) {
    std::string parent = path.substr(0, path.rfind('/'));
    if (!parent.empty()) ZRA_Utils::checkPath(parent);
    made = ::mkdir(path.c_str(), PRIVATE_FOLDER_MODE);
  }
  if (made != 0 && errno != EEXIST) {
    o_why = " cannot be made ," + errorText(errno);
    return false;
  }
  // Opened, not looked up by name again: what is checked is what is changed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) {
    int error = errno;
    o_why = error == ELOOP || error == ENOTDIR ? " is not a folder" : " cannot be opened ," + errorText(error);
    return false;
  }
  struct stat info;
  bool ok = false;
  if (::fstat(fd, &info) != 0) {
    o_why = " cannot be read ," + errorText(errno);
  } else if (info.st_uid != ::geteuid()) {
    o_why = " is owned by another user";
  } else if ((info.st_mode & 07777) != PRIVATE_FOLDER_MODE && ::fchmod(fd, PRIVATE_FOLDER_MODE) != 0) {
    o_why = " cannot be made private ," + errorText(errno);
  } else {
    ok = true;
  }
  ::close(fd);
  return ok;
}

// A folder of this process inside /tmp, made on first use; false when it
// cannot be made (a later call tries again).
bool privateTmpFolder(std::string& o_folder, int& o_error) {
  static std::mutex lock;
  static std::string* made = new std::string();  // never destroyed: no exit-time order to mind
  std::lock_guard<std::mutex> guard(lock);
  if (made->empty()) {
    char folder[sizeof(PRIVATE_TMP_TEMPLATE)];
    std::memcpy(folder, PRIVATE_TMP_TEMPLATE, sizeof(folder));
    if (::mkdtemp(folder) == nullptr) {
      o_error = errno;
      return false;
    }
    *made = folder;
  }
  o_folder = *made;
  return true;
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
      m_command_interval_ms(0),
      m_start_time(0),
      m_end_time(0),
      m_recording_interval_ms(0) {}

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
  std::string failedSession;
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, true);
    if (m_file_prefix.empty()) return true;
    // This thread never returns to Java: what async-profiler leaves goes
    // with the frame.
    AsyncProfilerFrame frame(env);
    if (!frame.pushed() || cycleStep(env)) return true;
    // Nothing more records until a new start sets a prefix again.
    m_file_prefix.clear();
    failedSession = m_session_id;
  }
  // The session cannot record: the session-control task ends it.
  ZRA_Message::Type failed = ZRA_Message::build(ZRA_ProfileOperation::_ProfilerStartFailed);
  failed->setPayload(failedSession);
  ZRA_ProfileOperation* control = ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>();
  if (control == nullptr || !control->handle(failed)) {
    ZRA_LOG_ERROR("Failed to post the failed start of session " << failedSession << " to the profile operation");
  }
  return true;
}

bool Adapter::cycleStep(JNIEnv* env) {
  // Ends the running recording; when none runs async-profiler raises an
  // exception, as on the first step of a session.
  if (asp_stop != nullptr) asp_stop(env, nullptr);
  m_end_time = ZRA_OS::nanotime();
  clearPending(env);
  jlong intervalMs = m_recording_interval_ms;
  if (asp_getInterval != nullptr) {
    intervalMs = asp_getInterval(env, nullptr) / zra::utils::NANOS_PER_MILLI;
    clearPending(env);
  }

  if (!m_last_file_name.empty()) {
    std::string finished = m_last_file_name;
    ZRA_Message::Type message = ZRA_Message::build(ZRA_ProfileOperation::_JFR);
    message->setPayload(ZRA_ProfileOperation::JFRPayload(finished, std::to_string(static_cast<long long>(intervalMs)),
                                                         m_start_time, m_end_time));
    ZRA_ProfileOperation* control = ZRA_GlobalTasks::instance()->get<ZRA_ProfileOperation>();
    if (control == nullptr || !control->handle(message)) {
      // Nobody will send or delete it.
      ZRA_LOG_ERROR("Failed to post JFR file " << finished << " to the profile operation, deleting it");
      removeFile(finished);
    }
  }

  m_last_file_name =
      m_file_prefix + std::to_string(static_cast<unsigned long long>(zra::utils::wallClockMs())) + JFR_SUFFIX;
  std::string command = m_command + ",file=" + m_last_file_name;
  {
    ZRA_LocalRef jcommand(env, env->NewStringUTF(command.c_str()));
    m_start_time = ZRA_OS::nanotime();
    m_recording_interval_ms = m_command_interval_ms;
    if (jcommand.get() != nullptr && asp_start != nullptr) {
      ZRA_LocalRef answer(env, asp_start(env, nullptr, jcommand.as<jstring>()));
    }
  }
  if (!env->ExceptionCheck()) return true;
  reportStartFailure(env, command);
  return false;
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
  return storeCommand(modes, timeIntvl, dataIntvl) == Command::Changed;
}

Adapter::Command Adapter::storeCommand(const ZRA_ProfilingModes& modes, const std::string& timeIntvl,
                                       const std::string& dataIntvl) {
  if (modes.value() == 0) {
    ZRA_LOG_ERROR("failed to start profiling. The collection item must not be empty");
    return Command::Refused;
  }
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_lock, Command::Refused);
  double time = 0;
  double data = 0;
  if ((!timeIntvl.empty() &&
       (!wholePositive(timeIntvl, time) || time > static_cast<double>(m_collection_interval.count()))) ||
      (!dataIntvl.empty() && !wholePositive(dataIntvl, data))) {
    ZRA_LOG_ERROR("failed to start profiling. Invalid interval");
    return Command::Refused;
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

  if (command == m_command) return Command::Unchanged;
  m_command = std::move(command);
  // The cpu and wall events sample at the same time interval.
  double timeMs = 0;
  bool timed = (modes.isOn(ZRA_ProfilingModes::CPU) || modes.isOn(ZRA_ProfilingModes::LATENCY)) &&
               wholePositive(timeText, timeMs);
  m_command_interval_ms = timed ? static_cast<jlong>(timeMs) : 0;
  ZRA_LOG_INFO("Async-Profiler command line: " << m_command);
  return Command::Changed;
}

bool Adapter::dumpsFolder(std::string& o_dumps) const {
  std::string folder;
  boost::optional<std::string> option = ZRA_AgentGlobal::data()->getConfParam(WORK_FOLDER_OPTION);
  if (option) {
    folder = *option;
  } else if (!ZRA_APMBridge::workFolder.empty()) {
    folder = ZRA_APMBridge::workFolder;
  } else {
    // Never the shared temporary folder itself: others could plant files or
    // links there.
    int error = 0;
    if (!privateTmpFolder(folder, error)) {
      ZRA_LOG_ERROR("failed to start profiling. Cannot make a private folder in /tmp" << ZRA_errno(error));
      return false;
    }
  }
  std::string dumps = folder + DUMPS_FOLDER;
  std::string why;
  if (!makePrivateFolder(dumps, why)) {
    ZRA_LOG_ERROR("failed to start profiling. Dumps folder " << dumps << why);
    return false;
  }
  o_dumps = dumps + "/";
  return true;
}

void Adapter::setFilePrefix(const std::string& dumps, const std::string& sessionId) {
  ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
  m_session_id = sessionId;
  m_file_prefix = sessionId.empty() ? std::string() : dumps + sessionId;
}

bool Adapter::setFilePrefix(const std::string& sessionId) {
  std::string dumps;
  if (!dumpsFolder(dumps)) return false;
  setFilePrefix(dumps, sessionId);
  return true;
}

void Adapter::clearFile() {
  ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
  m_command.clear();
  m_file_prefix.clear();
  m_session_id.clear();
  JNIEnv* env = callerEnv();
  if (env != nullptr && asp_stop != nullptr) {
    // The session-control thread never returns to Java either.
    AsyncProfilerFrame frame(env);
    if (frame.pushed()) asp_stop(env, nullptr);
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
