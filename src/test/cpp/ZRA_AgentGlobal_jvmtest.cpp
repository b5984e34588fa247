// The access layer inside a real JVM: JVMTI error names, and the ELF symbol
// reader on this machine's libjvm.so.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "AgentGlobalTestAccess.h"
#include "JvmHarness.h"
#include "TestUtil.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_ElfParser.h"
#include "ZRA_Logger.h"

namespace {

struct Library {
  std::string path;
  uintptr_t base = 0;
  void* handle = nullptr;
};

Library libjvm() {
  Library lib;
  lib.handle = dlopen("libjvm.so", RTLD_LAZY | RTLD_NOLOAD);
  struct link_map* map = nullptr;
  if (lib.handle != nullptr && dlinfo(lib.handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    lib.path = map->l_name;
    lib.base = map->l_addr;
  }
  return lib;
}

// .symtab of a file as readelf lists it: name and value of every symbol.
std::vector<std::pair<std::string, uintptr_t>> readelfSymtab(const std::string& path) {
  std::vector<std::pair<std::string, uintptr_t>> out;
  std::string command = "readelf -sW '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
  pclose(pipe);

  bool inSymtab = false;
  for (const std::string& line : zra_test::lines(text)) {
    if (line.rfind("Symbol table '", 0) == 0) {
      inSymtab = line.find("'.symtab'") != std::string::npos;
      continue;
    }
    if (!inSymtab) continue;
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx) || num.back() != ':' ||
        value.find_first_not_of("0123456789abcdef") != std::string::npos) {
      continue;
    }
    fields >> name;
    out.emplace_back(name, static_cast<uintptr_t>(std::stoull(value, nullptr, 16)));
  }
  return out;
}

// Which VMGlobals field a symbol name sets, by the reader's rule.
const char* wantedField(const std::string& name) {
  static const char* const texts[][2] = {
      {"send_allocation_in_new_tlab_event", "send_allocation_in_new_tlab_event"},
      {"send_allocation_outside_tlab_event", "send_allocation_outside_tlab_event"},
      {"send_allocation_in_new_tlab", "send_allocation_in_new_tlab"},
      {"send_allocation_outside_tlab", "send_allocation_outside_tlab"},
      {"ZN8JvmtiEnv13GetStackTraceEP10JavaThreadiiP15_jvmtiFrameInfoPi", "GetStackTrace"},
      {"_ZN16GenCollectedHeap33check_for_non_bad_heap_word_value", "check_for_non_bad_heap_word_value"},
      {"post_allocation_notify", "post_allocation_notify"},
      {"_ZN6Method26checked_resolve_jmethod_idEP10_jmethodID", "checked_resolve_jmethod_id"},
  };
  for (auto& t : texts) {
    if (name.find(t[0]) != std::string::npos) return t[1];
  }
  return nullptr;
}

std::map<std::string, const void*> fieldValues() {
  const auto& g = ZRA_AgentGlobal::VMGlobals;
  return {
      {"send_allocation_in_new_tlab_event", g.send_allocation_in_new_tlab_event},
      {"send_allocation_outside_tlab_event", g.send_allocation_outside_tlab_event},
      {"send_allocation_in_new_tlab", g.send_allocation_in_new_tlab},
      {"send_allocation_outside_tlab", g.send_allocation_outside_tlab},
      {"GetStackTrace", reinterpret_cast<const void*>(g.GetStackTrace)},
      {"check_for_non_bad_heap_word_value", g.check_for_non_bad_heap_word_value},
      {"post_allocation_notify", g.post_allocation_notify},
      {"checked_resolve_jmethod_id", g.checked_resolve_jmethod_id},
  };
}

}  // namespace

TEST(AgentGlobalJvm, JvmtiErrorIsLoggedWithItsName) {
  zra_test::TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
  EXPECT_EQ(handle_jvmti_error(JVMTI_ERROR_NONE, "quiet"), 0);
  EXPECT_EQ(handle_jvmti_error(JVMTI_ERROR_INVALID_THREAD, "Failed to do it"), -1);
  EXPECT_EQ(handle_jvmti_error(static_cast<jvmtiError>(9999), "Unknown one"), -1);
  ZRA_LOG_INFO("done");
  std::string log = zra_test::waitForLog(logs.path(), "] done");
  EXPECT_NE(log.find("] Failed to do it JVMTI error code 10 [JVMTI_ERROR_INVALID_THREAD]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Unknown one JVMTI error code 9999 []\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("quiet"), std::string::npos) << log;
}

TEST(AgentGlobalJvm, LibJvmSymbolsFindTheInternalFunctionsThisJvmHas) {
  Library lib = libjvm();
  ASSERT_FALSE(lib.path.empty());
  ACE_DLL dll;
  ASSERT_EQ(dll.open("libjvm", RTLD_LAZY | RTLD_GLOBAL, true), 0);
  ASSERT_TRUE(ZRA_AgentGlobalTestAccess::loadLibJvmDebugSymbols(dll));

  // The expectation from readelf's listing, by the same first-match rule.
  std::map<std::string, const void*> expected;
  for (const auto& field : fieldValues()) expected[field.first] = nullptr;
  for (const auto& symbol : readelfSymtab(lib.path)) {
    const char* field = wantedField(symbol.first);
    if (field != nullptr && symbol.second != 0) {
      expected[field] = reinterpret_cast<const void*>(lib.base + symbol.second);
    }
  }
  ASSERT_NE(expected["send_allocation_in_new_tlab"], nullptr) << "readelf found nothing: is binutils there?";

  std::map<std::string, const void*> found = fieldValues();
  for (const auto& want : expected) {
    EXPECT_EQ(found[want.first], want.second) << want.first;
    std::printf("%-36s %s\n", want.first.c_str(), want.second != nullptr ? "present" : "absent in this JVM");
  }
  // What this JDK 17 carries, and what it lacks.
  EXPECT_NE(found["send_allocation_outside_tlab"], nullptr);
  EXPECT_NE(found["checked_resolve_jmethod_id"], nullptr);
  EXPECT_EQ(found["send_allocation_in_new_tlab_event"], nullptr);
  EXPECT_EQ(found["GetStackTrace"], nullptr) << "JDK 17 mangles the frame-info type differently";

  Dl_info info;
  ASSERT_NE(dladdr(found["checked_resolve_jmethod_id"], &info), 0);
  EXPECT_EQ(std::string(info.dli_fname), lib.path);
}

TEST(AgentGlobalJvm, ExportedFunctionsAreWhereDlsymFindsThem) {
  Library lib = libjvm();
  ASSERT_NE(lib.handle, nullptr);
  std::map<std::string, const void*> reported;
  ElfParser outer(reinterpret_cast<const char*>(lib.base), nullptr, 0,
                  [&reported](const void* address, const char* name, int) { reported[name] = address; });
  ASSERT_TRUE(outer.parseFile(reinterpret_cast<const char*>(lib.base), lib.path.c_str(), true));

  for (const char* name : {"JNI_CreateJavaVM", "JVM_GetManagement", "AsyncGetCallTrace", "JVM_handle_linux_signal",
                           "JVM_FreeMemory", "gHotSpotVMStructs", "gHotSpotVMTypes"}) {
    void* address = dlsym(lib.handle, name);
    ASSERT_NE(address, nullptr) << name;
    EXPECT_EQ(reported[name], address) << name;
  }
}
