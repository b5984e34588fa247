#include "ZRA_InstrumentationsApis.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "securec.h"

namespace {

// Closes the handle of the agent library when the function returns.
struct DlHandle {
  explicit DlHandle(void* h) : handle(h) {}
  ~DlHandle() {
    if (handle != nullptr) dlclose(handle);
  }
  DlHandle(const DlHandle&) = delete;
  DlHandle& operator=(const DlHandle&) = delete;
  void* handle;
};

}  // namespace

bool ZRA_InstrumentationsApis::addBootstrap(const char* jarName) {
  DlHandle lib(dlopen(AGENT_LIB_NAME, RTLD_LAZY));
  if (lib.handle == nullptr) {
    if (const char* error = dlerror()) {
      ZRA_LOG_ERROR("an error occured on dlopen cannot continue with instrumentation.Will continue without.  "
                    << error);
    } else {
      ZRA_LOG_ERROR("an error occured on dlopen cannot continue with instrumentation.Will continue without.");
    }
    return false;
  }

  struct link_map* entry = nullptr;
  if (dlinfo(lib.handle, RTLD_DI_LINKMAP, &entry) != 0 || entry == nullptr) {
    ZRA_LOG_ERROR("an error occured on dlinfo : cannot continue with instrumentation.Will continue without ");
    return false;
  }

  const char* libPath = entry->l_name != nullptr ? entry->l_name : "";
  const char* slash = std::strrchr(libPath, '/');
  if (slash == nullptr) {
    ZRA_LOG_ERROR("an error occured on strrchr : cannot continue with instrumentation.Will continue without.");
    return false;
  }

  char* folder = strndup(libPath, static_cast<size_t>(slash - libPath));
  if (folder == nullptr) {
    ZRA_LOG_ERROR("an error occured on strndup : cannot continue with instrumentation.Will continue without.");
    return false;
  }

  char path[BOOTSTRAP_PATH_MAX];
  int written = snprintf_s(path, sizeof(path), sizeof(path), "%s/%s", folder, jarName);
  std::free(folder);
  // A path that does not fit is refused: a cut one would name another file.
  if (written < 0) {
    ZRA_LOG_ERROR("an error occured on snprintf_s : cannot continue with instrumentation.Will continue without.");
    return false;
  }

  ZRA_LOG_INFO("Final bootstrap path loader " << path);

  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  if (jvmti == nullptr || jvmti->AddToBootstrapClassLoaderSearch(path) != JVMTI_ERROR_NONE) {
    ZRA_LOG_ERROR("We have issue in AddToBootstrapClassLoaderSearch - cannot continue with instrumentation.Will continue without.");
    return false;
  }
  return true;
}
