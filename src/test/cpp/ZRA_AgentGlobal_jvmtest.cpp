// The access layer inside a real JVM: start-up, JVMTI error names, the ELF
// symbol reader on this machine's libjvm.so, the event switches, heap
// sampling and further environments.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "AgentGlobalTestAccess.h"
#include "JvmFacts.h"
#include "JvmHarness.h"
#include "TestUtil.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_ElfParser.h"
#include "ZRA_Logger.h"
#include "ZRA_VMStructs.h"

namespace facts = zra_test::facts;

namespace {

// Where libjvm sits in this process: the path and load base come from the dynamic linker's link
// map, and the handle from dlopen. If libjvm is not loaded, the path stays empty, the base 0 and
// the handle null.
struct Library {
  std::string path;
  uintptr_t base = 0;
  void* handle = nullptr;
};

Library libjvm() {
  Library lib;
  // RTLD_NOLOAD only looks up an already loaded libjvm.so and never loads it, so a null handle
  // means the JVM library is not mapped in this process.
  lib.handle = dlopen("libjvm.so", RTLD_LAZY | RTLD_NOLOAD);
  struct link_map* map = nullptr;
  // The path and base are filled only if dlinfo returns the link map; otherwise the caller sees an
  // empty path, which the tests assert against.
  if (lib.handle != nullptr && dlinfo(lib.handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    lib.path = map->l_name;
    lib.base = map->l_addr;
  }
  return lib;
}

// .symtab of a file as readelf lists it: name and value of every symbol.
std::vector<std::pair<std::string, uintptr_t>> readelfSymtab(const std::string& path) {
  std::vector<std::pair<std::string, uintptr_t>> out;
  // -W keeps long symbol names from being truncated, the quotes keep a path with spaces in one
  // argument, and stderr is dropped, so a missing readelf yields empty text and an empty list.
  const std::string text = zra_test::commandOutput("readelf -sW '" + path + "' 2>/dev/null");
  bool inSymtab = false;
  for (const std::string& line : zra_test::lines(text)) {
    // Each section's listing begins with a "Symbol table '" header. Only the .symtab one switches
    // inSymtab on, so rows from .dynsym and other tables that follow are skipped.
    if (line.rfind("Symbol table '", 0) == 0) {
      inSymtab = line.find("'.symtab'") != std::string::npos;
      continue;
    }
    if (!inSymtab) continue;
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    // Rows need seven leading fields, a first field ending in ':' and a lowercase-hex value. The
    // column header "Num: Value Size ..." passes the colon test, but "Value" fails the hex test,
    // so it is dropped.
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx) || num.back() != ':' ||
        value.find_first_not_of("0123456789abcdef") != std::string::npos) {
      continue;
    }
    // The name is read apart from the other fields because unnamed symbols have none; it then
    // stays empty and later matches no entry in wantedField.
    fields >> name;
    // The value is the symbol's offset in the file; the caller adds the load base to turn it into
    // an address in this process.
    out.emplace_back(name, static_cast<uintptr_t>(std::stoull(value, nullptr, 16)));
  }
  return out;
}

// Which VMGlobals field a symbol name sets, by the reader's rule.
const char* wantedField(const std::string& name) {
  // Each row pairs a text searched for inside a symbol name with the VMGlobals field key it sets.
  // Order matters because the first match wins: a name containing
  // "send_allocation_in_new_tlab_event" also contains "send_allocation_in_new_tlab", and only its
  // earlier row sends it to the _event field.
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
    // This is a substring search, not equality, so any symbol name that contains the text matches.
    if (name.find(t[0]) != std::string::npos) return t[1];
  }
  return nullptr;
}

// A snapshot of the VMGlobals pointers, keyed by the second column of wantedField's table, so
// expected and found maps can be compared key by key. GetStackTrace is a function pointer and
// needs the cast to const void*.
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
  // JVMTI_ERROR_NONE gives 0 and logs nothing, as the check for "quiet" below confirms; any other
  // code gives -1 and one line of the form "message JVMTI error code N [NAME]".
  EXPECT_EQ(handle_jvmti_error(JVMTI_ERROR_NONE, "quiet"), 0);
  EXPECT_EQ(handle_jvmti_error(JVMTI_ERROR_INVALID_THREAD, "Failed to do it"), -1);
  // An unknown code still logs its number, with an empty name in the brackets.
  EXPECT_EQ(handle_jvmti_error(static_cast<jvmtiError>(9999), "Unknown one"), -1);
  // The marker line is logged last, so once waitFor sees "] done", the earlier lines must already
  // be in the file.
  ZRA_LOG_INFO("done");
  std::string log = zra_test::waitForLog(logs.path(), "] done");
  EXPECT_NE(log.find("] Failed to do it JVMTI error code 10 [JVMTI_ERROR_INVALID_THREAD]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Unknown one JVMTI error code 9999 []\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("quiet"), std::string::npos) << log;
}

// The symbol reader's result is checked against an independent listing from readelf of the same
// file, plus a few fixed facts about the JVM under test.
TEST(AgentGlobalJvm, LibJvmSymbolsFindTheInternalFunctionsThisJvmHas) {
  Library lib = libjvm();
  ASSERT_FALSE(lib.path.empty());
  ACE_DLL dll;
  ASSERT_EQ(dll.open("libjvm", RTLD_LAZY | RTLD_GLOBAL, true), 0);
  ASSERT_TRUE(ZRA_AgentGlobalTestAccess::loadLibJvmDebugSymbols(dll));

  // The expectation from readelf's listing, by the same first-match rule.
  std::map<std::string, const void*> expected;
  // Every field starts out null, so a field whose symbol is missing from .symtab is expected to
  // stay null in VMGlobals.
  for (const auto& field : fieldValues()) expected[field.first] = nullptr;
  for (const auto& symbol : readelfSymtab(lib.path)) {
    const char* field = wantedField(symbol.first);
    // Symbols with value 0 have no address and are skipped. If several symbols match one field,
    // the later readelf row overwrites the earlier one in this map.
    if (field != nullptr && symbol.second != 0) {
      // For example, a load base of 0x7f0000000000 and a symbol value of 0x1000 give the expected
      // address 0x7f0000001000.
      expected[field] = reinterpret_cast<const void*>(lib.base + symbol.second);
    }
  }
  // Without readelf the listing is empty, and every null expectation would pass by default; this
  // guard fails the test instead.
  ASSERT_NE(expected["send_allocation_in_new_tlab"], nullptr) << "readelf found nothing: is binutils there?";

  std::map<std::string, const void*> found = fieldValues();
  for (const auto& want : expected) {
    EXPECT_EQ(found[want.first], want.second) << want.first;
    // This prints a per-field report for the reader of the test output; only the EXPECT_EQ above
    // decides the test.
    std::printf("%-36s %s\n", want.first.c_str(), want.second != nullptr ? "present" : "absent in this JVM");
  }
  // What this JDK 17 carries, and what it lacks.
  EXPECT_NE(found["send_allocation_outside_tlab"], nullptr);
  EXPECT_NE(found["checked_resolve_jmethod_id"], nullptr);
  EXPECT_EQ(found["send_allocation_in_new_tlab_event"], nullptr);
  EXPECT_EQ(found["GetStackTrace"], nullptr) << "JDK 17 mangles the frame-info type differently";

  // dladdr must attribute the resolved address to the same file the link map names, so the pointer
  // lands inside libjvm and not in some other library.
  Dl_info info;
  ASSERT_NE(dladdr(found["checked_resolve_jmethod_id"], &info), 0);
  EXPECT_EQ(std::string(info.dli_fname), lib.path);
}

TEST(AgentGlobalJvm, ExportedFunctionsAreWhereDlsymFindsThem) {
  Library lib = libjvm();
  ASSERT_NE(lib.handle, nullptr);
  std::map<std::string, const void*> reported;
  // The parser reports each symbol it finds through the lambda; a later report for the same name
  // overwrites the earlier one in the map.
  ElfParser outer(reinterpret_cast<const char*>(lib.base), nullptr, 0,
                  [&reported](const void* address, const char* name, int) { reported[name] = address; });
  ASSERT_TRUE(outer.parseFile(reinterpret_cast<const char*>(lib.base), lib.path.c_str(), true));

  for (const char* name : {"JNI_CreateJavaVM", "JVM_GetManagement", "AsyncGetCallTrace", "JVM_handle_linux_signal",
                           "JVM_FreeMemory", "gHotSpotVMStructs", "gHotSpotVMTypes"}) {
    void* address = dlsym(lib.handle, name);
    ASSERT_NE(address, nullptr) << name;
    // A name that was never reported reads as null through operator[], so the comparison fails
    // rather than crashing.
    EXPECT_EQ(reported[name], address) << name;
  }
}

// ---- start-up, as the harness ran it (init without options) ----

TEST(AgentGlobalJvm, InitRecordedThisJvm) {
  // These checks read the state that the harness's init left behind when it started this JVM
  // without options.
  const auto& g = ZRA_AgentGlobal::VMGlobals;
  EXPECT_EQ(g.java_vm, zra_test::jvm());
  EXPECT_EQ(ZRA_AgentGlobal::jvm_version(), JVM_VERSION_17);
  EXPECT_EQ(ZRA_AgentGlobal::jvm_updateVersion(), 0) << "17.0.x reads 0 from index 3";
  EXPECT_EQ(ZRA_AgentGlobal::jvm_type(), OpenJDK);
  // sudo_enabled must match whether the process runs with effective uid 0.
  EXPECT_EQ(g.sudo_enabled, geteuid() == 0);

  Library lib = libjvm();
  ASSERT_NE(lib.handle, nullptr);
  // Each cached entry point must equal what dlsym returns for the exported name in the loaded
  // libjvm.
  EXPECT_EQ(reinterpret_cast<void*>(g.jvm_get_management), dlsym(lib.handle, "JVM_GetManagement"));
  EXPECT_EQ(reinterpret_cast<void*>(g.async_GetStackTrace), dlsym(lib.handle, "AsyncGetCallTrace"));
  EXPECT_EQ(reinterpret_cast<void*>(g.jvm_handle_linux_signal), dlsym(lib.handle, "JVM_handle_linux_signal"));
  EXPECT_EQ(reinterpret_cast<void*>(JNIMethods::freeMemory), dlsym(lib.handle, "JVM_FreeMemory"));
  EXPECT_EQ(reinterpret_cast<void*>(JNIMethods::maxMemory), dlsym(lib.handle, "JVM_MaxMemory"));
  EXPECT_EQ(reinterpret_cast<void*>(JNIMethods::totalMemory), dlsym(lib.handle, "JVM_TotalMemory"));
  EXPECT_NE(g.checked_resolve_jmethod_id, nullptr) << "the symbol tables were read";

  // The HotSpot tables were read.
  EXPECT_EQ(VMCollectedHeap::offsets.HeapWordSize, 8);
  EXPECT_NE(VMCollectedHeap::collected_heap(), nullptr);
  EXPECT_NE(VMFlag::find("UseSerialGC"), nullptr);
  // Without the option ZRA no flag was read or written.
  EXPECT_FALSE(g.UseSerialGC || g.UseParallelGC || g.UseG1GC);
}

// ---- the event switches ----

namespace {

// The JVM delivers events on its own threads, so the counters are atomic. Tests reset them before
// provoking events and read them afterwards.
std::atomic<int> g_gcStarts{0};
std::atomic<int> g_threadStarts{0};

std::atomic<int> g_sampledAllocs{0};
std::atomic<int> g_vmObjectAllocs{0};
std::atomic<int> g_objectFrees{0};

void JNICALL onGcStart(jvmtiEnv*) { ++g_gcStarts; }
void JNICALL onThreadStart(jvmtiEnv*, JNIEnv*, jthread) { ++g_threadStarts; }
void JNICALL onSampledAlloc(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong) { ++g_sampledAllocs; }
void JNICALL onVmObjectAlloc(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong) { ++g_vmObjectAllocs; }
void JNICALL onObjectFree(jvmtiEnv*, jlong) { ++g_objectFrees; }

// For one test, the main environment is one from new_jvmti with these
// capabilities and counting callbacks.
class CapableEnv {
 public:
  // The current main environment is saved first, so the destructor can put it back whatever
  // happens during construction.
  explicit CapableEnv(const jvmtiCapabilities& caps) : m_saved(ZRA_AgentGlobal::VMGlobals.jvmti_env) {
    m_env = ZRA_AgentGlobal::new_jvmti(caps);
    EXPECT_NE(m_env, nullptr);
    // On failure the saved environment stays in place and ok() is false; callers ASSERT on ok()
    // before using get().
    if (m_env == nullptr) return;
    jvmtiEventCallbacks callbacks = {};
    callbacks.GarbageCollectionStart = &onGcStart;
    callbacks.ThreadStart = &onThreadStart;
    callbacks.SampledObjectAlloc = &onSampledAlloc;
    callbacks.VMObjectAlloc = &onVmObjectAlloc;
    callbacks.ObjectFree = &onObjectFree;
    // This only installs the counting callbacks: no event arrives until a ZRA_AgentGlobal switch
    // sets its notification mode on this environment.
    EXPECT_EQ(m_env->SetEventCallbacks(&callbacks, sizeof(callbacks)), JVMTI_ERROR_NONE);
    // The switch happens last, so ZRA_AgentGlobal's switches act on this environment only once its
    // callbacks are in place.
    ZRA_AgentGlobal::VMGlobals.jvmti_env = m_env;
  }
  ~CapableEnv() {
    // The main environment is restored before this one is disposed, so VMGlobals never points at a
    // disposed environment.
    ZRA_AgentGlobal::VMGlobals.jvmti_env = m_saved;
    if (m_env != nullptr) m_env->DisposeEnvironment();
  }
  bool ok() const { return m_env != nullptr; }
  jvmtiEnv* get() const { return m_env; }

 private:
  jvmtiEnv* m_saved;
  jvmtiEnv* m_env = nullptr;
};

std::string logTo(zra_test::TempDir& logs) {
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
  return logs.path();
}

}  // namespace

TEST(AgentGlobalJvm, SwitchesTurnTheirEventsOnAndOff) {
  zra_test::TempDir logs;
  logTo(logs);
  jvmtiCapabilities caps = {};
  caps.can_generate_garbage_collection_events = 1;
  caps.can_generate_monitor_events = 1;
  CapableEnv env(caps);
  ASSERT_TRUE(env.ok());

  struct Case {
    const char* label;
    int (*toggle)(bool);
    // For the mutex monitor the counter is null: no contended enter or wait is provoked, and only
    // its return codes and log lines are checked.
    std::atomic<int>* events;  // counted by the callbacks; null: not observed
    void (*provoke)();
  } cases[] = {
      {"Thread start/stop monitor ", &ZRA_AgentGlobal::threadMonitor, &g_threadStarts, &facts::runThread},
      {"GC activity monitor ", &ZRA_AgentGlobal::gcMonitor, &g_gcStarts, &facts::gc},
      {"Thread Mutex monitor ", &ZRA_AgentGlobal::mutexLockMonitor, nullptr, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each switch is turned on, shown to deliver events by provoking some, then turned off and
    // shown to deliver none.
    EXPECT_EQ(c.toggle(true), 0);
    if (c.events != nullptr) {
      *c.events = 0;
      c.provoke();
      EXPECT_GT(*c.events, 0);
    }
    // The counter is reset after switching off, so events delivered while the switch was still on
    // are not counted.
    EXPECT_EQ(c.toggle(false), 0);
    if (c.events != nullptr) {
      *c.events = 0;
      c.provoke();
      EXPECT_EQ(*c.events, 0);
    }
  }
  // Exception events can be had only while the JVM loads; switching them off
  // needs no capability.
  EXPECT_EQ(ZRA_AgentGlobal::exceptionsMonitor(false), 0);
  ZRA_LOG_INFO("end");
  std::string log = zra_test::waitForLog(logs.path(), "] end");
  EXPECT_EQ(zra_test::occurrences(log, "] Exceptions monitor disabled\n"), 1u) << log;
  for (const Case& c : cases) {
    // Each label must log exactly one "enabled" line and one "disabled" line, so a toggle that
    // logs twice fails.
    EXPECT_EQ(zra_test::occurrences(log, std::string("] ") + c.label + "enabled\n"), 1u) << c.label << "\n" << log;
    EXPECT_EQ(zra_test::occurrences(log, std::string("] ") + c.label + "disabled\n"), 1u) << c.label << "\n" << log;
  }
  // The whole run must leave no error line in the log.
  EXPECT_TRUE(zra_test::errorLines(log).empty()) << log;
}

TEST(AgentGlobalJvm, SwitchFailuresAreReportedOnce) {
  zra_test::TempDir logs;
  logTo(logs);
  // The main environment has none of these events' capabilities.
  struct Case {
    int (*toggle)(bool);
    const char* failure;
    const char* label;
  } cases[] = {
      {&ZRA_AgentGlobal::gcMonitor,
       "Failed to enable gc monitor JVMTI_EVENT_GARBAGE_COLLECTION_START/JVMTI_EVENT_GARBAGE_COLLECTION_FINISH",
       "GC activity monitor "},
      {&ZRA_AgentGlobal::exceptionsMonitor, "Failed to enable exception monitor JVMTI_EVENT_EXCEPTION",
       "Exceptions monitor "},
      {&ZRA_AgentGlobal::mutexLockMonitor,
       "Failed to enable mutex monitor JVMTI_EVENT_MONITOR_CONTENDED_ENTER/JVMTI_EVENT_MONITOR_WAIT",
       "Thread Mutex monitor "},
  };
  // Each switch fails with -1 because the main environment was created without the capability for
  // its event.
  for (const Case& c : cases) EXPECT_EQ(c.toggle(true), -1) << c.failure;
  ZRA_LOG_INFO("end");
  std::string log = zra_test::waitForLog(logs.path(), "] end");
  for (const Case& c : cases) {
    // The failure is logged once per switch with JVMTI code 99, and no "enabled" line follows it.
    EXPECT_EQ(zra_test::occurrences(
                  log, std::string("] ") + c.failure + " JVMTI error code 99 [JVMTI_ERROR_MUST_POSSESS_CAPABILITY]\n"),
              1u)
        << log;
    EXPECT_EQ(zra_test::occurrences(log, std::string("] ") + c.label + "enabled"), 0u) << log;
  }
}

// ---- heap sampling ----

TEST(AgentGlobalJvm, AllocationMonitorTakesOnlyIntervalsJvmtiAccepts) {
  // The variable must be unset here: it is read once per process and, if present, would replace
  // the intervals this test passes.
  ASSERT_EQ(std::getenv("ZRA_HEAP_SAMPLE_EVERY_KB"), nullptr);
  zra_test::TempDir logs;
  logTo(logs);
  auto& shared = ZRA_AgentGlobal::VMGlobals.shared_heap_sampling_interval;
  {
    jvmtiCapabilities caps = {};
    caps.can_generate_sampled_object_alloc_events = 1;
    caps.can_generate_vm_object_alloc_events = 1;
    caps.can_generate_object_free_events = 1;
    CapableEnv env(caps);
    ASSERT_TRUE(env.ok());

    ACE_UINT32 interval = 65536;
    EXPECT_EQ(ZRA_AgentGlobal::allocationMonitor(true, interval), 0);
    // An accepted interval is left as it was passed and is also stored in the shared value.
    EXPECT_EQ(interval, 65536u);
    EXPECT_EQ(shared.value(), 65536u);

    // JVMTI takes a jint: above it the monitor is not enabled, and says so.
    ACE_UINT32 tooLarge = 3000000000u;
    // 3000000000 is above the jint maximum of 2147483647, so the call returns -1, leaves the
    // shared value at 65536 and logs no "enabled" line for it.
    EXPECT_EQ(ZRA_AgentGlobal::allocationMonitor(true, tooLarge), -1);
    EXPECT_EQ(shared.value(), 65536u);

    // Switching off logs the interval stored at enabling time, 65536, as the log checks below
    // show.
    EXPECT_EQ(ZRA_AgentGlobal::allocationMonitor(false, interval), 0);
  }
  // Without the capability the sampled-allocation event fails first.
  ACE_UINT32 interval = 1024;
  // The capable environment is gone by now, so the main environment is back in use and lacks the
  // capability. Enabling fails before any interval is logged, so no 1024 appears.
  EXPECT_EQ(ZRA_AgentGlobal::allocationMonitor(true, interval), -1);

  ZRA_LOG_INFO("end");
  std::string log = zra_test::waitForLog(logs.path(), "] end");
  EXPECT_EQ(zra_test::occurrences(log, "] Going to enable memory monitor , sampling_interval 65536 bytes\n"), 1u)
      << log;
  EXPECT_EQ(zra_test::occurrences(log, "] HEAP monitor enabled sampling interval = 65536\n"), 1u) << log;
  EXPECT_EQ(zra_test::occurrences(
                log, "] Failed to enable memory monitor : sampling interval 3000000000 bytes is above 2147483647\n"),
            1u)
      << log;
  EXPECT_EQ(zra_test::occurrences(log, "sampling interval = 3000000000"), 0u) << log;
  EXPECT_EQ(zra_test::occurrences(log, "] Going to disable memory monitor , sampling_interval 65536 bytes\n"), 1u)
      << log;
  EXPECT_EQ(zra_test::occurrences(log, "] HEAP monitor disabled sampling interval = 65536\n"), 1u) << log;
  EXPECT_EQ(
      zra_test::occurrences(log,
                            "] Failed to enable memory monitor JVMTI_EVENT_SAMPLED_OBJECT_ALLOC JVMTI error code 99 "
                            "[JVMTI_ERROR_MUST_POSSESS_CAPABILITY]\n"),
      1u)
      << log;
  EXPECT_EQ(zra_test::occurrences(log, "sampling interval = 1024"), 0u) << log;
}

// The variable is read once per process: this test needs its own (as every
// test has under ctest).
TEST(AgentGlobalJvm, HeapSampleEveryKbIsReadOnce) {
  // 64 KB is 64 × 1024 = 65536 bytes, and this value replaces the 5120 passed in.
  setenv("ZRA_HEAP_SAMPLE_EVERY_KB", "64", 1);
  jvmtiCapabilities caps = {};
  caps.can_generate_sampled_object_alloc_events = 1;
  CapableEnv env(caps);
  ASSERT_TRUE(env.ok());
  ACE_UINT32 interval = 5120;
  EXPECT_EQ(ZRA_AgentGlobal::allocationMonitor(true, interval), 0);
  EXPECT_EQ(interval, 65536u);
  // The new value of 128 would give 131072 bytes, but the value read at the first call stays in
  // force.
  setenv("ZRA_HEAP_SAMPLE_EVERY_KB", "128", 1);
  interval = 5120;
  EXPECT_EQ(ZRA_AgentGlobal::allocationMonitor(false, interval), 0);
  EXPECT_EQ(interval, 65536u) << "the first text stays";
  // The variable is removed so later code in this process does not see it.
  unsetenv("ZRA_HEAP_SAMPLE_EVERY_KB");
}

namespace {

// Allocations on this thread: the sampled and the VM-object allocation events,
// when on, are delivered before each call returns. Reflection's arrays are
// allocated by the VM itself.
void allocate(JNIEnv* env) {
  zra_test::LocalRef arrayClass(env, env->FindClass("java/lang/reflect/Array"));
  ASSERT_FALSE(zra_test::exceptionCleared(env));
  jmethodID newInstance =
      env->GetStaticMethodID(arrayClass.as<jclass>(), "newInstance", "(Ljava/lang/Class;I)Ljava/lang/Object;");
  ASSERT_FALSE(zra_test::exceptionCleared(env));
  zra_test::LocalRef objectClass(env, env->FindClass("java/lang/Object"));
  ASSERT_FALSE(zra_test::exceptionCleared(env));
  // 2000 arrays of 512 references, each at least 512 × 4 = 2048 bytes, make at least 4 MB in all,
  // far above the 1024-byte sampling interval used in the tests.
  for (int i = 0; i < 2000; ++i) {
    // The LocalRef frees each array's local reference at the end of its iteration, so the local
    // reference table does not grow over the loop.
    zra_test::LocalRef array(env, env->CallStaticObjectMethod(arrayClass.as<jclass>(), newInstance,
                                                              objectClass.get(), static_cast<jint>(512)));
    ASSERT_FALSE(zra_test::exceptionCleared(env));
  }
}

// Objects tagged in the environment and dropped, then a full collection.
void tagAndDrop(jvmtiEnv* jvmti, JNIEnv* env, int count) {
  zra_test::LocalRef objectClass(env, env->FindClass("java/lang/Object"));
  ASSERT_FALSE(zra_test::exceptionCleared(env));
  // Tags start at 1 because JVMTI treats tag 0 as untagged, and only tagged objects raise
  // ObjectFree.
  for (int i = 1; i <= count; ++i) {
    // Each object's only reference is dropped at the end of its iteration, so the collection in
    // facts::gc can free all of them.
    zra_test::LocalRef object(env, env->AllocObject(objectClass.as<jclass>()));
    ASSERT_FALSE(zra_test::exceptionCleared(env));
    ASSERT_EQ(jvmti->SetTag(object.get(), i), JVMTI_ERROR_NONE);
  }
  facts::gc();
}

}  // namespace

// Switched off, the monitor must really stop the JVM's events, not only say so.
TEST(AgentGlobalJvm, AllocationMonitorSwitchedOffStopsItsEvents) {
  ASSERT_EQ(std::getenv("ZRA_HEAP_SAMPLE_EVERY_KB"), nullptr);
  zra_test::TempDir logs;
  logTo(logs);
  jvmtiCapabilities caps = {};
  caps.can_generate_sampled_object_alloc_events = 1;
  caps.can_generate_vm_object_alloc_events = 1;
  caps.can_generate_object_free_events = 1;
  caps.can_tag_objects = 1;
  CapableEnv jvmti(caps);
  ASSERT_TRUE(jvmti.ok());
  JNIEnv* env = zra_test::env();
  // The free counter must reach exactly this count: one ObjectFree for each tagged object.
  const int tagged = 50;

  ACE_UINT32 interval = 1024;
  // The interval of 1024 bytes samples often enough that allocate() surely raises sampled events
  // while the monitor is on.
  ASSERT_EQ(ZRA_AgentGlobal::allocationMonitor(true, interval), 0);
  g_sampledAllocs = 0;
  g_vmObjectAllocs = 0;
  g_objectFrees = 0;
  allocate(env);
  EXPECT_GT(g_sampledAllocs.load(), 0);
  EXPECT_GT(g_vmObjectAllocs.load(), 0);
  tagAndDrop(jvmti.get(), env, tagged);
  // The JVM's service thread reports the freed objects after the collection.
  EXPECT_TRUE(zra_test::waitFor([&] { return g_objectFrees == tagged; })) << g_objectFrees.load();

  // After switching off, the same allocations and frees must raise no events at all, not merely go
  // unlogged.
  ASSERT_EQ(ZRA_AgentGlobal::allocationMonitor(false, interval), 0);
  g_sampledAllocs = 0;
  g_vmObjectAllocs = 0;
  g_objectFrees = 0;
  allocate(env);
  EXPECT_EQ(g_sampledAllocs.load(), 0);
  EXPECT_EQ(g_vmObjectAllocs.load(), 0);
  tagAndDrop(jvmti.get(), env, tagged);
  // Switching the free event on first reports, under the mode until then,
  // what was freed before: with the event off, nothing.
  ASSERT_EQ(jvmti.get()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr), JVMTI_ERROR_NONE);
  EXPECT_EQ(g_objectFrees.load(), 0);
  // The free event is switched off again so it does not outlive this test in the environment.
  EXPECT_EQ(jvmti.get()->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_OBJECT_FREE, nullptr), JVMTI_ERROR_NONE);
}

// ---- further environments, native methods ----

TEST(AgentGlobalJvm, NewJvmtiAddsCapabilitiesOrGivesNull) {
  jvmtiCapabilities caps = {};
  caps.can_tag_objects = 1;
  jvmtiEnv* env = ZRA_AgentGlobal::new_jvmti(caps);
  ASSERT_NE(env, nullptr);
  // The new environment is distinct from the main one and holds the requested capability; it is
  // disposed here because nothing else owns it.
  EXPECT_NE(env, ZRA_AgentGlobal::jvmti());
  jvmtiCapabilities has = {};
  ASSERT_EQ(env->GetCapabilities(&has), JVMTI_ERROR_NONE);
  EXPECT_EQ(has.can_tag_objects, 1u);
  env->DisposeEnvironment();

  // Only available while the JVM loads.
  jvmtiCapabilities early = {};
  early.can_generate_early_vmstart = 1;
  // can_generate_early_vmstart can only be added while the JVM loads; now that it runs, new_jvmti
  // gives null.
  EXPECT_EQ(ZRA_AgentGlobal::new_jvmti(early), nullptr);
}

TEST(AgentGlobalJvm, IsNative) {
  JNIEnv* env = zra_test::env();
  zra_test::LocalRef object(env, env->FindClass("java/lang/Object"));
  ASSERT_FALSE(zra_test::exceptionCleared(env));
  jmethodID hashCode = env->GetMethodID(object.as<jclass>(), "hashCode", "()I");
  jmethodID toString = env->GetMethodID(object.as<jclass>(), "toString", "()Ljava/lang/String;");
  ASSERT_FALSE(zra_test::exceptionCleared(env));
  // Object.hashCode is declared native in Java and toString is not, so the two give opposite
  // answers.
  EXPECT_TRUE(is_native(hashCode));
  EXPECT_FALSE(is_native(toString));
}
