// libjvm's internal functions, found in its symbol tables.
#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ZRA_AgentGlobal.h"
#include "ZRA_ElfParser.h"
#include "ZRA_Logger.h"

// Maps the whole libjvm file read-only and hands it to ElfParser, which reports symbols to
// handleSymbol. Returns false only when the file could not be named, opened, sized or mapped.
bool ZRA_AgentGlobal::loadLibJvmDebugSymbols(ACE_DLL& jvm) {
  // The dynamic loader's record of a library starts with its load address.
  void* handle = jvm.get_handle();
  // base is also the address that dladdr turns into the library's file path.
  const char* base = handle != nullptr ? *static_cast<char* const*>(handle) : nullptr;

  Dl_info info;
  FILE* file = nullptr;
  long size = -1;
  void* image = MAP_FAILED;
  // Cleared so that the code logged on failure comes from this sequence of calls.
  errno = 0;
  if (dladdr(base, &info) != 0 && info.dli_fname != nullptr && (file = std::fopen(info.dli_fname, "r")) != nullptr &&
      std::fseek(file, 0, SEEK_END) == 0 && (size = std::ftell(file)) >= 0) {
    image = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fileno(file), 0);
  }
  if (image == MAP_FAILED) {
    // Saved before fclose, which may change errno.
    int err = errno;
    if (file != nullptr) std::fclose(file);
    ZRA_LOG_ERROR("Failed to load libjvm.so " << ZRA_errno(err));
    return false;
  }

  // The mapping and the open file last only for the duration of loadSymbols; both are released
  // right after it.
  ElfParser parser(base, image, static_cast<size_t>(size), &ZRA_AgentGlobal::handleSymbol, info.dli_fname);
  parser.loadSymbols(true);

  std::fclose(file);
  ::munmap(image, static_cast<size_t>(size));
  return true;
}

// Matches by substring, so any mangled or decorated symbol containing one of the texts is taken.
// If several symbols match one text, the last one reported wins. Only recognised symbols reach the
// log line, and written counts them.
void ZRA_AgentGlobal::handleSymbol(const void* address, const char* name, int size) {
  static int written = 0;
  if (name == nullptr) return;
  void* target = const_cast<void*>(address);
  // The texts ending in _event come before the shorter texts they begin with.
  if (std::strstr(name, "send_allocation_in_new_tlab_event") != nullptr) {
    VMGlobals.send_allocation_in_new_tlab_event = target;
  } else if (std::strstr(name, "send_allocation_outside_tlab_event") != nullptr) {
    VMGlobals.send_allocation_outside_tlab_event = target;
  } else if (std::strstr(name, "send_allocation_in_new_tlab") != nullptr) {
    VMGlobals.send_allocation_in_new_tlab = target;
  } else if (std::strstr(name, "send_allocation_outside_tlab") != nullptr) {
    VMGlobals.send_allocation_outside_tlab = target;
  } else if (std::strstr(name, "ZN8JvmtiEnv13GetStackTraceEP10JavaThreadiiP15_jvmtiFrameInfoPi") != nullptr) {
    VMGlobals.GetStackTrace = reinterpret_cast<JvmtiEnv_GetStackTrace_t>(target);
  } else if (std::strstr(name, "_ZN16GenCollectedHeap33check_for_non_bad_heap_word_value") != nullptr) {
    VMGlobals.check_for_non_bad_heap_word_value = target;
  } else if (std::strstr(name, "post_allocation_notify") != nullptr) {
    VMGlobals.post_allocation_notify = target;
  } else if (std::strstr(name, "_ZN6Method26checked_resolve_jmethod_idEP10_jmethodID") != nullptr) {
    VMGlobals.checked_resolve_jmethod_id = target;
    // The symbol's size is kept only for this function; a non-positive size is stored as 0.
    VMGlobals.checked_resolve_jmethod_id_size = size > 0 ? static_cast<size_t>(size) : 0;
  } else {
    return;
  }
  ZRA_LOG_INFO(written++ << " " << true << address << " " << name);
}
