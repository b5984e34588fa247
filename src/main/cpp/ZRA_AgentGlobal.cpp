#include "ZRA_AgentGlobal.h"

#include "ZRA_Logger.h"
#include "ZRA_Utils.h"

ZRA_AgentGlobal::VMGlobalsRecord ZRA_AgentGlobal::VMGlobals;

ZRA_AgentGlobal* ZRA_AgentGlobal::data() {
  // No lock around the creation: the first use is on the entry point's thread
  // before any agent thread exists.
  return ACE_Unmanaged_Singleton<ZRA_AgentGlobal, ACE_Null_Mutex>::instance();
}

boost::optional<std::string> ZRA_AgentGlobal::getConfParam(const char* key) const {
  if (key == nullptr) return boost::none;
  auto it = m_argv_map.find(key);
  if (it == m_argv_map.end()) return boost::none;
  return it->second;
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
