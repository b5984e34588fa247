#include "ZRA_AgentGlobal.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "ZRA_Logger.h"
#include "ZRA_OS.h"
#include "ZRA_Utils.h"
#include "ZRA_VMStructs.h"
#include "ZRA_jniAPI.h"

ZRA_AgentGlobal::VMGlobalsRecord ZRA_AgentGlobal::VMGlobals;

JNIMethods::Figure_t JNIMethods::freeMemory = nullptr;
JNIMethods::Figure_t JNIMethods::maxMemory = nullptr;
JNIMethods::Figure_t JNIMethods::totalMemory = nullptr;

namespace {

using zra::utils::Constants;

// java.vm.version prefixes and the major version they stand for. JDK 6 and 8
// count only in HotSpot's own form ("25.352-b08"): JDK 20 and 25 begin the
// same way ("25.0.3+9-LTS"), and taking them for 6 or 8 would make the agent
// patch libjvm with the wrong assumptions.
struct VersionPrefix {
  const char* prefix;
  bool hotSpotForm;
  ACE_INT32 version;
};

const VersionPrefix kVersionPrefixes[] = {
    {"20.", true, JVM_VERSION_6},   {"25.", true, JVM_VERSION_8},   {"9+", false, JVM_VERSION_9},
    {"11.", false, JVM_VERSION_11}, {"17.", false, JVM_VERSION_17},
};

bool digitAt(const std::string& text, size_t at) {
  return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0;
}

// "<major>.<update>-b<build>" after the prefix "<major>.": digits, "-b", digits.
bool isHotSpotForm(const std::string& value, size_t prefixLength) {
  size_t at = prefixLength;
  if (!digitAt(value, at)) return false;
  while (digitAt(value, at)) ++at;
  if (value.compare(at, 2, "-b") != 0) return false;
  return digitAt(value, at + 2);
}

// The number at the start of `text` the way std::stoi reads it (blanks, an
// optional sign, digits up to the first non-digit); false when there is none.
bool leadingNumber(const std::string& text, ACE_INT32& o_value) {
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (!digitAt(text, at)) return false;
  ACE_INT32 value = 0;
  while (digitAt(text, at)) value = value * 10 + (text[at++] - '0');
  o_value = negative ? -value : value;
  return true;
}

constexpr size_t UPDATE_AT = 3;
constexpr size_t UPDATE_DIGITS = 3;

// libjvm as this process has loaded it, found by an address inside it: a
// lookup by name could take another library from the search path.
bool openLoadedLibJvm(JavaVM* vm, ACE_DLL& o_dll) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(vm->functions->GetEnv), &info) == 0 || info.dli_fname == nullptr) return false;
  void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_GLOBAL | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  if (o_dll.set_handle(handle, true) != 0) {
    dlclose(handle);
    return false;
  }
  return true;
}

template <typename T>
T symbolOf(ACE_DLL& dll, const char* name) {
  return reinterpret_cast<T>(dll.symbol(name, 1));
}

// Gives back what an environment holds: its capabilities, its callbacks and
// the events it asked for.
void clearEnvironment(jvmtiEnv* jvmti) {
  jvmtiCapabilities held = {};
  if (jvmti->GetCapabilities(&held) == JVMTI_ERROR_NONE) jvmti->RelinquishCapabilities(&held);
  for (int event = JVMTI_MIN_EVENT_TYPE_VAL; event <= JVMTI_MAX_EVENT_TYPE_VAL; ++event) {
    jvmti->SetEventNotificationMode(JVMTI_DISABLE, static_cast<jvmtiEvent>(event), nullptr);
  }
  jvmti->SetEventCallbacks(nullptr, 0);
}

bool fileLoggerAtDebug() { return ZRA_Logger::ref(ZRA_Logger::LG_FILE).isFor(ZRA_Logger::LL_DEBUG); }

}  // namespace

ZRA_AgentGlobal* ZRA_AgentGlobal::data() {
  // The entry point creates it before any agent thread exists; the lock only
  // guards first uses that race elsewhere (two waiters at the gate would
  // otherwise each build an instance and one would never be woken).
  // Never destroyed: agent threads may use it while the process exits.
  static ZRA_AgentGlobal* const instance = new ZRA_AgentGlobal();
  return instance;
}

boost::optional<std::string> ZRA_AgentGlobal::getConfParam(const char* key) const {
  if (key == nullptr) return boost::none;
  auto it = m_argv_map.find(key);
  if (it == m_argv_map.end()) return boost::none;
  return it->second;
}

bool ZRA_AgentGlobal::init(JavaVM* vm, const char* options) {
  m_argv_map.clear();
  read_argv(options);
  read_conf();
  if (vm == nullptr) return false;

  jvmtiEnv* jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK || jvmti == nullptr) {
    ZRA_LOG_FATAL("Unable to access JVMTI version " << static_cast<ACE_INT32>(JVMTI_VERSION_1_2));
    return false;
  }
  // A retry after a failed start: the earlier attempt's environment goes back
  // to the JVM (it may hold capabilities that only one environment can have).
  // The record is never left without one, since the failed attempt's threads
  // may still run.
  jvmtiEnv* earlier = VMGlobals.jvmti_env;
  bool gateOpen = false;
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, jvm_is_ready_lock, false);
    gateOpen = VMGlobals.jvm_is_ready;
  }
  if (earlier != nullptr && gateOpen) {
    // A failed attach opened the gate: the stream's threads past it may be
    // using that environment, so it stays, emptied of what the attempt took.
    clearEnvironment(earlier);
    jvmti->DisposeEnvironment();
  } else {
    VMGlobals.jvmti_env = jvmti;
    if (earlier != nullptr) earlier->DisposeEnvironment();
  }
  VMGlobals.java_vm = vm;

  if (geteuid() != 0) {
    ZRA_LOG_ERROR("Process has no superuser priveleges");
  } else {
    ZRA_LOG_INFO("Process has superuser priveleges");
    VMGlobals.sudo_enabled = true;
  }

  struct stat io;
  if (stat("/proc/self/io", &io) != 0) {
    ZRA_LOG_ERROR("Error to read /proc/self/io");
  } else if (!S_ISREG(io.st_mode)) {
    ZRA_LOG_ERROR("I/O accounting support (CONFIG_TASKSTATS, CONFIG_TASK_DELAY_ACCT, CONFIG_TASK_IO_ACCOUNTING)");
  }

  if (!initVMSpecificationVersion()) {
    ZRA_LOG_ERROR("Failed to init agent");
    return false;
  }

  ACE_DLL libjvm;
  errno = 0;
  if (!openLoadedLibJvm(vm, libjvm)) {
    ZRA_LOG_ERROR("Failed to load libjvm.so " << ZRA_errno(errno));
    return false;
  }

  VMGlobals.jvm_get_management = symbolOf<JVM_GetManagement_t>(libjvm, "JVM_GetManagement");
  ZRA_LOG_INFO("VMGlobals.jvm_get_management " << reinterpret_cast<const void*>(VMGlobals.jvm_get_management));
  VMGlobals.async_GetStackTrace = symbolOf<AsyncGetCallTrace_t>(libjvm, "AsyncGetCallTrace");
  ZRA_LOG_INFO("VMGlobals.async_GetStackTrace " << reinterpret_cast<const void*>(VMGlobals.async_GetStackTrace));
  VMGlobals.jvm_handle_linux_signal = symbolOf<JVM_handle_linux_signal_t>(libjvm, "JVM_handle_linux_signal");
  ZRA_LOG_INFO("VMGlobals.jvm_handle_linux_signal "
               << reinterpret_cast<const void*>(VMGlobals.jvm_handle_linux_signal));
  JNIMethods::freeMemory = symbolOf<JNIMethods::Figure_t>(libjvm, "JVM_FreeMemory");
  JNIMethods::maxMemory = symbolOf<JNIMethods::Figure_t>(libjvm, "JVM_MaxMemory");
  JNIMethods::totalMemory = symbolOf<JNIMethods::Figure_t>(libjvm, "JVM_TotalMemory");

  VMSymbolLookup lookup = [&libjvm](const char* name) -> const void* { return libjvm.symbol(name, 1); };
  VMStructs::initVMIntConstants(lookup);
  VMStructs::initVMTypes(lookup);
  VMStructs::initVMStructsOffsets(lookup);

  if (!loadLibJvmDebugSymbols(libjvm)) {
    ZRA_LOG_ERROR("Failed to load libjvm.so " << ZRA_errno(errno));
    return false;
  }

  ZRA_OS::init();

  if (getConfParam("ZRA")) updateJVMFlags();
  return true;
}

bool ZRA_AgentGlobal::initVMSpecificationVersion() {
  jvmtiEnv* jvmti = VMGlobals.jvmti_env;
  {
    JvmtiDeallocator<char*> value;
    if (handle_jvmti_error(jvmti->GetSystemProperty("java.vm.version", value.get_addr()),
                           "Failed to fetch property java.vm.version") != Constants::SUCCESS) {
      return false;
    }
    readVMVersion(value.get() != nullptr ? value.get() : "");
  }
  JvmtiDeallocator<char*> name;
  if (handle_jvmti_error(jvmti->GetSystemProperty("java.vm.name", name.get_addr()),
                         "Failed to fetch property java.vm.name") != Constants::SUCCESS) {
    return false;
  }
  readVMVendor(name.get() != nullptr ? name.get() : "");
  ZRA_LOG_INFO("JVM version " << VMGlobals.jvm_version << " " << static_cast<ACE_INT32>(VMGlobals.jvm_type));
  return true;
}

void ZRA_AgentGlobal::readVMVersion(const std::string& value) {
  ZRA_LOG_INFO("JVM java.vm.version " << value);
  VMGlobals.jvm_version = -1;
  for (const VersionPrefix& p : kVersionPrefixes) {
    size_t length = std::strlen(p.prefix);
    if (value.compare(0, length, p.prefix) == 0 && (!p.hotSpotForm || isHotSpotForm(value, length))) {
      VMGlobals.jvm_version = p.version;
      break;
    }
  }
  if (VMGlobals.jvm_version == -1) {
    ZRA_LOG_ERROR("UnTested java version found , the profiling session can unexpectadly fail [" << value << "]");
  }

  ACE_INT32 update = 0;
  if (value.size() <= UPDATE_AT || !leadingNumber(value.substr(UPDATE_AT, UPDATE_DIGITS), update)) {
    ZRA_LOG_INFO("Invalid jvm_updateVersion");
    update = 0;
  }
  VMGlobals.jvm_updateVersion = update;
}

void ZRA_AgentGlobal::readVMVendor(const std::string& name) {
  ZRA_LOG_INFO("JVM java.vm.name " << name);
  if (name.find("OpenJDK") != std::string::npos) {
    VMGlobals.jvm_type = OpenJDK;
  } else if (name.find("Java HotSpot(TM)") != std::string::npos) {
    VMGlobals.jvm_type = OracleJDK;
  }
}

void ZRA_AgentGlobal::updateJVMFlags() {
  for (const char* name : {"UnlockDiagnosticVMOptions", "PreserveFramePointer"}) {
    if (VMFlag* flag = VMFlag::find(name)) flag->set(true);
  }
  if (VMFlag* flag = VMFlag::find("DebugNonSafepoints")) {
    bool check = fileLoggerAtDebug();
    bool before = check && flag->get<bool>();
    flag->set(true);
    if (check) {
      bool after = flag->get<bool>();
      if (!(false == before)) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) file %N, line %l assertion failed for '%C'.\n"), "false == before"));
      }
      if (!(true == after)) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%P|%t) file %N, line %l assertion failed for '%C'.\n"), "true == after"));
      }
    }
  }
  if (VMFlag* flag = VMFlag::find("AllowJNIEnvProxy")) flag->set(true);

  if (VMFlag* flag = VMFlag::find("UseSerialGC")) VMGlobals.UseSerialGC = flag->get<bool>();
  ZRA_LOG_INFO("UseSerialGC =" << VMGlobals.UseSerialGC);
  if (VMFlag* flag = VMFlag::find("UseG1GC")) VMGlobals.UseG1GC = flag->get<bool>();
  ZRA_LOG_INFO("UseG1GC =" << VMGlobals.UseG1GC);
  if (VMFlag* flag = VMFlag::find("UseParallelGC")) VMGlobals.UseParallelGC = flag->get<bool>();
  ZRA_LOG_INFO(" UseParallelGC =" << VMGlobals.UseParallelGC);
}

void ZRA_AgentGlobal::wait_jvm_is_ready() {
  ACE_GUARD(ACE_Thread_Mutex, guard, jvm_is_ready_lock);
  while (!VMGlobals.jvm_is_ready) jvm_is_ready_cond.wait();
}

void ZRA_AgentGlobal::notify_jvm_is_ready() {
  {
    ACE_GUARD(ACE_Thread_Mutex, guard, jvm_is_ready_lock);
    VMGlobals.jvm_is_ready = true;
    jvm_is_ready_cond.broadcast();
  }
  // Without an application name no folder may ever be named.
  ZRA_Logger::startFileLogBy();
}

void ZRA_AgentGlobal::reset_jvm_is_ready() {
  ACE_GUARD(ACE_Thread_Mutex, guard, jvm_is_ready_lock);
  VMGlobals.jvm_is_ready = false;
}

jvmtiEnv* ZRA_AgentGlobal::new_jvmti(const jvmtiCapabilities& caps) {
  JavaVM* vm = VMGlobals.java_vm;
  jvmtiEnv* env = nullptr;
  if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JVMTI_VERSION_1_2) != JNI_OK || env == nullptr) {
    return nullptr;
  }
  if (env->AddCapabilities(&caps) != JVMTI_ERROR_NONE) {
    env->DisposeEnvironment();
    return nullptr;
  }
  return env;
}

int handle_jvmti_error(jvmtiError rc, const char* message) {
  if (rc == JVMTI_ERROR_NONE) return zra::utils::Constants::SUCCESS;
  // Before start-up there is no environment to name the error.
  jvmtiEnv* env = ZRA_AgentGlobal::VMGlobals.jvmti_env;
  char* name = nullptr;
  if (env != nullptr && env->GetErrorName(rc, &name) != JVMTI_ERROR_NONE) name = nullptr;
  ZRA_LOG_ERROR(message << " JVMTI error code " << static_cast<ACE_INT32>(rc) << " [" << name << "]");
  if (name != nullptr) env->Deallocate(reinterpret_cast<unsigned char*>(name));
  return zra::utils::Constants::ERROR;
}

bool is_native(jmethodID method) {
  jboolean native = JNI_FALSE;
  return ZRA_AgentGlobal::VMGlobals.jvmti_env->IsMethodNative(method, &native) == JVMTI_ERROR_NONE && native;
}
