/*
 * Holds the base JVMTI agent's life cycle and the small types it shares with its variants. open
 * adds capabilities, creates the raw monitor that guards critical sections, installs the
 * callbacks, and may plant allocation breakpoints and patch the JDK 8 method-id resolver. activate
 * then starts the telemetry threads, and close removes the breakpoints and stops those threads
 * together. Profiling modes are an atomic 64-bit flag set whose bits gate the isXxxEnabled
 * queries. instance builds one agent lazily through the factory's installed builder; an agent
 * built by the int constructor has no collectors or trap handler, so each use tests them for null.
 */
#include "ZRA_Agent.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "ZRA_APIProfillingMonitor.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_NativeAgentBridge.h"
#include "ZRA_OS.h"
#include "ZRA_PropsObserver.h"
#include "ZRA_TablePrinter.h"
#include "ZRA_TelemetryCollectors.h"
#include "ZRA_TrapSignalEventHandler.h"
#include "ZRA_Utils.h"

using zra::utils::Constants;

namespace {

// Indexed by Flag value, so its order must match the Flag enumeration; name() returns an empty
// string for an index past the end.
const char* const FLAG_NAMES[ZRA_ProfilingModes::FLAG_COUNT] = {"LATENCY", "CPU",        "MEMORY", "TELEMETRY",
                                                                "API",     "EXCEPTIONS", "IO",     "LIVEOBJECT"};

// The replacement resolver, (void** mid) -> void*, as machine code: a null
// id or a stored pointer below 4096 gives null. Relative jumps only, no call
// and no data, so that it runs wherever it is copied.
#if defined(__x86_64__)
const unsigned char RESOLVE_METHOD_ID[] = {
    0x48, 0x85, 0xff,                    // test %rdi,%rdi
    0x74, 0x0c,                          // je   none
    0x48, 0x8b, 0x07,                    // mov  (%rdi),%rax
    0x48, 0x3d, 0x00, 0x10, 0x00, 0x00,  // cmp  $0x1000,%rax
    0x72, 0x01,                          // jb   none
    0xc3,                                // ret
    0x31, 0xc0,                          // none: xor %eax,%eax
    0xc3,                                // ret
};
#endif

}  // namespace

// Each bit is changed by an atomic read-modify-write, so concurrent calls on different bits never
// lose each other's change. For example, bit 2 gives mask 0x4: setting ORs it in, and clearing
// ANDs with a mask that keeps every other bit. A bit of 64 or more is ignored, because shifting a
// 64-bit one that far is undefined.
void ZRA_ProfilingModes::set(unsigned bit, bool on) {
  if (bit >= 64) return;
  ACE_UINT64 mask = ACE_UINT64(1) << bit;
  if (on) {
    m_value.fetch_or(mask);
  } else {
    m_value.fetch_and(~mask);
  }
}

const char* ZRA_ProfilingModes::name(Flag flag) { return flag < FLAG_COUNT ? FLAG_NAMES[flag] : ""; }

// Renders one row per flag, FLAG_COUNT rows in all, each marked on or off, and appends the printed
// table to the log item as a single string.
ZRA_LogItem& operator<<(ZRA_LogItem& item, const ZRA_ProfilingModes& modes) {
  zra::utils::VariadicTable<std::string, std::string> table({"Mode", "Status"}, "Profiling modes", 10, 1);
  for (unsigned bit = 0; bit < ZRA_ProfilingModes::FLAG_COUNT; ++bit) {
    ZRA_ProfilingModes::Flag flag = static_cast<ZRA_ProfilingModes::Flag>(bit);
    table.addRow(ZRA_ProfilingModes::name(flag), modes.isOn(flag) ? "on" : "off");
  }
  std::stringstream out;
  table.print(out);
  return item << out.str();
}

void ZRA_LoadedClassCount::loaded(jvmtiEnv* jvmti, jclass klass) { countOnce(jvmti, klass); }

// Array classes are skipped. When IsArrayClass fails, array keeps its JNI_TRUE start value, so
// that class is skipped too.
void ZRA_LoadedClassCount::preloaded(jvmtiEnv* jvmti, const jclass* classes, jint count) {
  for (jint i = 0; i < count; ++i) {
    jboolean array = JNI_TRUE;
    if (jvmti->IsArrayClass(classes[i], &array) == JVMTI_ERROR_NONE && !array) countOnce(jvmti, classes[i]);
  }
}

// The tag marks a class as counted, so a class reported both in the preloaded list and by a load
// event counts once. The lock keeps the tag test and the tag set together, so two threads cannot
// both pass the test for the same class.
void ZRA_LoadedClassCount::countOnce(jvmtiEnv* jvmti, jclass klass) {
  std::lock_guard<std::mutex> guard(m_lock);
  jlong tag = 0;
  if (jvmti->GetTag(klass, &tag) == JVMTI_ERROR_NONE && tag == COUNTED_TAG) return;
  // Counted also when the tag cannot be set: a class missing from the count
  // is the worse error.
  jvmti->SetTag(klass, COUNTED_TAG);
  m_count.fetch_add(1, std::memory_order_relaxed);
}

// Builds the four telemetry collectors and subscribes them to the observer. The observer holds
// only weak references, so these members alone keep the collectors alive. The API monitor and the
// trap handler are built but not subscribed.
ZRA_Agent::ZRA_Agent() : ZRA_Agent(0) {
  m_fast_telemetry_collector = std::make_shared<ZRA_FastTelemetryCollectorImpl>();
  m_slow_telemetry_collector = std::make_shared<ZRA_SlowTelemetryCollectorImpl>();
  m_os_telemetry_collector = std::make_shared<ZRA_NonJVMTelemetryCollectorImpl>();
  m_single_telemetry_collector = std::make_shared<ZRA_SingleJVMTelemetryCollectorImpl>();
  m_api_profilling_monitor = std::make_shared<ZRA_APIProfillingMonitor>();
  ZRA_PropsObserver* props = ZRA_PropsObserver::instance();
  props->subscribe(std::weak_ptr<ZRA_Refreshable>(m_fast_telemetry_collector));
  props->subscribe(std::weak_ptr<ZRA_Refreshable>(m_slow_telemetry_collector));
  props->subscribe(std::weak_ptr<ZRA_Refreshable>(m_os_telemetry_collector));
  props->subscribe(std::weak_ptr<ZRA_Refreshable>(m_single_telemetry_collector));
  m_trap_handler = std::make_shared<ZRA_TrapSignalEventHandler>();
}

// Sets flags and counters only. The collectors, the API monitor and the trap handler stay empty,
// which is why activate, close and setUpTrapHandler test them before use.
ZRA_Agent::ZRA_Agent(int)
    : prev_gc_TotalCollectionsCount(0),
      prev_gc_FullCollectionsCount(0),
      enable_dependency_scaner(false),
      enable_instrumentation(false),
      enable_api_profiling(false),
      enable_heap_profiling(false),
      gcTotalMicro(0),
      gcCount(0),
      gcActive(false),
      gcStart(0),
      gcEnd(0),
      sampledLiveObjectsCount(0),
      oom_exception(false),
      skipedObjects(0),
      skipedSize(0),
      profile_heap_via_traps_only(false),
      rawMontorlock(nullptr),
      m_profiling_modes() {}

ZRA_Agent::~ZRA_Agent() = default;

// Each step needs the one before it: capabilities must be held before registerCallbacks enables
// events that need them, and the raw monitor must exist before a callback can enter a critical
// section. Any failure returns early and leaves the later steps undone.
int ZRA_Agent::open() {
  ZRA_LOG_INFO("");
  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  if (jvmti == nullptr) return Constants::ERROR;
  if (handle_jvmti_error(setCapabilities(), "Failed to set JVMTI capabilities") != Constants::SUCCESS) {
    return Constants::ERROR;
  }
  if (handle_jvmti_error(jvmti->CreateRawMonitor("agent data", &rawMontorlock), "Cannot create raw monitor") !=
      Constants::SUCCESS) {
    return Constants::ERROR;
  }
  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  registerCallbacks(callbacks);
  if (handle_jvmti_error(jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof(callbacks))),
                         "Failed to set JVMTI callbacks") != Constants::SUCCESS) {
    return Constants::ERROR;
  }
  // Traps are used only when setUpTrapHandler succeeds in full. The result of the resolver patch
  // has no effect on what open returns.
  profile_heap_via_traps_only = setUpTrapHandler() == Constants::SUCCESS;
  if (profile_heap_via_traps_only) ZRA_LOG_ERROR("Heap profiling via jfr traps is an experimental feature");
  correctMethodIdResolver();
  return Constants::SUCCESS;
}

bool ZRA_Agent::correctMethodIdResolver() {
  const ZRA_AgentGlobal::VMGlobalsRecord& vm = ZRA_AgentGlobal::VMGlobals;
  // jvm_version is 8 only for HotSpot's "25.<n>-b<m>": a JDK 20 or 25 is never taken for it.
  if (vm.jvm_version != JVM_VERSION_8 || vm.jvm_type != OpenJDK || vm.checked_resolve_jmethod_id == nullptr) {
    return false;
  }
#if defined(__x86_64__)
  const size_t length = sizeof(RESOLVE_METHOD_ID);
  // The replacement is copied over the start of the symbol, so the symbol must be at least that
  // long; otherwise the copy would run into the code that follows it.
  if (vm.checked_resolve_jmethod_id_size < length) {
    ZRA_LOG_ERROR("Method id resolver not corrected: its symbol has " << vm.checked_resolve_jmethod_id_size
                                                                       << " bytes, the correction needs " << length);
    return false;
  }
  uintptr_t target = reinterpret_cast<uintptr_t>(vm.checked_resolve_jmethod_id);
  // mprotect works on whole pages, so the range is widened out to page edges. For example, with a
  // mask of 0xfff, a target at 0x7000ff0 and a length of 20, first is 0x7000000 and end is
  // 0x7002000, which spans two pages.
  uintptr_t first = target & ~static_cast<uintptr_t>(ZRA_OS::page_mask);
  uintptr_t end = (target + length + ZRA_OS::page_mask) & ~static_cast<uintptr_t>(ZRA_OS::page_mask);
  void* range = reinterpret_cast<void*>(first);
  if (::mprotect(range, end - first, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return false;
  ZRA_LOG_ERROR("Trying to correct JDK-8185348");
  std::memcpy(vm.checked_resolve_jmethod_id, RESOLVE_METHOD_ID, length);
  // Makes the processor drop any stale copy of the old instructions before the routine next runs.
  __builtin___clear_cache(reinterpret_cast<char*>(target), reinterpret_cast<char*>(target + length));
  ::mprotect(range, end - first, PROT_READ | PROT_EXEC);
  return true;
#else
  return false;  // no routine for this processor
#endif
}

// An agent built by the int constructor has null collectors, so each one is tested. The trap
// handler starts only when open enabled traps.
int ZRA_Agent::activate() {
  ZRA_LOG_INFO("Start all agent threads");
  if (m_os_telemetry_collector) m_os_telemetry_collector->activate();
  if (m_fast_telemetry_collector) m_fast_telemetry_collector->activate();
  if (m_slow_telemetry_collector) m_slow_telemetry_collector->activate();
  if (m_single_telemetry_collector) m_single_telemetry_collector->activate();
  if (useTraps() && m_trap_handler) m_trap_handler->activate();
  return Constants::SUCCESS;
}

// Breakpoints are removed before the threads are stopped. A thread that outlives the limit is
// logged and left running, and close still reports success.
int ZRA_Agent::close() {
  ZRA_LOG_INFO("");
  removeTrapHandler();
  m_hrTimer.stop();
  if (!ZRA_Task::stopTogether(m_os_telemetry_collector, m_fast_telemetry_collector, m_slow_telemetry_collector,
                              m_single_telemetry_collector, m_api_profilling_monitor)) {
    ZRA_LOG_ERROR("Agent threads did not end within " << ZRA_Task::UNLOAD_STOP_LIMIT.count() << " ms, left running");
  }
  return Constants::SUCCESS;
}

// Only closes the agent; nothing is kept to resume from.
int ZRA_Agent::suspend() {
  ZRA_LOG_ERROR("there is no suspend operation on restart agent - use preload state...");
  close();
  return Constants::SUCCESS;
}

// The stored modes are copied once, and that copy is what gets logged.
bool ZRA_Agent::startProfiling(const ZRA_ProfilingModes& modes, ZRA_Message::Type, SessionParams) {
  ZRA_LOG_INFO("");
  m_profiling_modes = modes;
  ZRA_ProfilingModes stored(m_profiling_modes);
  ZRA_LOG_INFO(stored);
  return true;
}

// Switches off the GC, exception and allocation monitors and the Brev bridge. The profiling modes
// are left unchanged, so the isXxxEnabled queries still read the last session's bits.
void ZRA_Agent::stopProfiling() {
  ZRA_AgentGlobal::gcMonitor(false);
  ZRA_AgentGlobal::exceptionsMonitor(false);
  ACE_UINT32 interval = 0;
  ZRA_AgentGlobal::allocationMonitor(false, interval);
  BrevNativeAgentBridgeWrapper::m_enabled.store(false);
}

void ZRA_Agent::threadAndGCeventsAfterJVMReady() {
  ZRA_AgentGlobal::threadMonitor(true);
  ZRA_AgentGlobal::gcMonitor(true);
  // Without the option the collector in use is not read (ZRA_AgentGlobal::init),
  // and another collector's figures need Java, which GC events may not run.
  static std::atomic<bool> told{false};
  // The exchange lets only the first call without the option write the log line, however many
  // times this step runs.
  if (!ZRA_AgentGlobal::data()->getConfParam("ZRA") && !told.exchange(true)) {
    ZRA_LOG_INFO("Heap figures at GC need the ZRA option, left empty");
  }
}

bool ZRA_Agent::isHeapMonitorEnabled() const {
  // Needs both the flag set in setCapabilities and the session's MEMORY bit.
  return enable_heap_profiling && m_profiling_modes.isOn(ZRA_ProfilingModes::MEMORY);
}

bool ZRA_Agent::isArrInstrumentationEnabled() const {
  // Array instrumentation applies to JDK 8 only, and only while heap monitoring is on.
  return ZRA_AgentGlobal::VMGlobals.jvm_version == JVM_VERSION_8 && isHeapMonitorEnabled();
}

bool ZRA_Agent::isIOMonitorEnabled() const { return enable_instrumentation; }

bool ZRA_Agent::isExceptionMonitorEnabled() const { return m_profiling_modes.isOn(ZRA_ProfilingModes::EXCEPTIONS); }

bool ZRA_Agent::isAPIMonitorEnabled() const {
  return enable_api_profiling && m_profiling_modes.isOn(ZRA_ProfilingModes::API);
}

bool ZRA_Agent::isCPUMonitorEnabled() const { return m_profiling_modes.isOn(ZRA_ProfilingModes::CPU); }

int ZRA_Agent::setUpTrapHandler() {
  // Traps are opt-in: the variable only needs to be present.
  if (std::getenv("USE_TRAPS_FOR_HEAP_MONITOR") == nullptr) return Constants::ERROR;
  const ZRA_AgentGlobal::VMGlobalsRecord& vm = ZRA_AgentGlobal::VMGlobals;
  // Each allocation path, inside a new TLAB and outside one, needs at least one of its two senders
  // resolved.
  if ((vm.send_allocation_in_new_tlab == nullptr && vm.send_allocation_in_new_tlab_event == nullptr) ||
      (vm.send_allocation_outside_tlab == nullptr && vm.send_allocation_outside_tlab_event == nullptr)) {
    ZRA_CONSOLE_ERROR("Unable to monitor heap due to missing symbols : install symbols ");
    handle_jvmti_error(JVMTI_ERROR_ABSENT_INFORMATION, "Missing required symbols to perform heap monitor");
    return Constants::ERROR;
  }
  if (!m_trap_handler) return Constants::ERROR;
  typedef ZRA_TrapSignalEventHandler Trap;
  // A breakpoint's trap that reaches any other disposition ends the JVM (the
  // default's action): nothing is planted unless SIGTRAP is ours.
  if (!m_trap_handler->registerSignal(SIGTRAP)) {
    ZRA_LOG_ERROR("Unable to monitor heap : SIGTRAP handler not installed");
    return Constants::ERROR;
  }
  // The senders differ in which argument register holds the size.
  auto plant = [this](void* function, const char* name, uintptr_t (*size)(const ucontext_t*)) {
    m_trap_handler->setup_breakpoint(
        reinterpret_cast<uintptr_t>(function),
        [this, size](ucontext_t* uc) { onObjectAlloc_CB_8(Trap::arg0(uc), static_cast<jlong>(size(uc)), 0, false); },
        name);
  };
  // A breakpoint goes in for each of the four senders. Each callback reads the object from arg0
  // and the size from that sender's register, and passes 0 and false as the last two arguments.
  plant(vm.send_allocation_in_new_tlab_event, "send_allocation_in_new_tlab_event", &Trap::arg1);
  plant(vm.send_allocation_outside_tlab_event, "send_allocation_outside_tlab_event", &Trap::arg1);
  plant(vm.send_allocation_in_new_tlab, "send_allocation_in_new_tlab", &Trap::arg3);
  plant(vm.send_allocation_outside_tlab, "send_allocation_outside_tlab", &Trap::arg2);
  // Only on OracleJDK does post_allocation_notify also get a breakpoint; it passes arg1 as the
  // third argument and true as the fourth.
  if (vm.jvm_type == OracleJDK) {
    m_trap_handler->setup_breakpoint(
        reinterpret_cast<uintptr_t>(vm.post_allocation_notify),
        [this](ucontext_t* uc) {
          onObjectAlloc_CB_8(Trap::arg0(uc), static_cast<jlong>(Trap::arg2(uc)), Trap::arg1(uc), true);
        },
        "post_allocation_notify");
  }
  // Gives back the allocation and free capabilities added in setCapabilities, since traps take
  // over those events. As there, the sampled capability is included only above version 10.
  if (vm.jvmti_env != nullptr) {
    jvmtiCapabilities unused;
    std::memset(&unused, 0, sizeof(unused));
    unused.can_generate_vm_object_alloc_events = 1;
    unused.can_generate_object_free_events = 1;
    if (vm.jvm_version > 10) unused.can_generate_sampled_object_alloc_events = 1;
    vm.jvmti_env->RelinquishCapabilities(&unused);
  }
  ZRA_LOG_INFO("Memory monitor via trap enabled");
  return Constants::SUCCESS;
}

int ZRA_Agent::removeTrapHandler() {
  ZRA_LOG_INFO("");
  // There is nothing to undo when traps were never enabled or no handler exists.
  if (!useTraps() || !m_trap_handler) return Constants::SUCCESS;
  m_trap_handler->stop();
  m_trap_handler->delete_all();
  // SIGTRAP stays with the handler: a thread that trapped just before its
  // byte came back may get the signal only now, and the disposition found
  // before (the default) would end the JVM. Other traps are passed on to it.
  return Constants::SUCCESS;
}

jvmtiError ZRA_Agent::setCapabilities() {
  ZRA_LOG_INFO("");
  // The enable flags are set before the environment is checked, so they stay true even when
  // capabilities cannot be added.
  enable_heap_profiling = true;
  enable_dependency_scaner = true;
  enable_instrumentation = true;
  enable_api_profiling = true;
  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  if (jvmti == nullptr) return JVMTI_ERROR_INVALID_ENVIRONMENT;
  jvmtiCapabilities caps;
  std::memset(&caps, 0, sizeof(caps));
  caps.can_tag_objects = 1;
  caps.can_redefine_classes = 1;
  caps.can_get_line_numbers = 1;
  caps.can_generate_exception_events = 1;
  caps.can_redefine_any_class = 1;
  caps.can_generate_compiled_method_load_events = 1;
  caps.can_generate_vm_object_alloc_events = 1;
  caps.can_generate_garbage_collection_events = 1;
  caps.can_generate_object_free_events = 1;
  caps.can_retransform_classes = 1;
  caps.can_retransform_any_class = 1;
  // JVMTI offers sampled allocation events from JDK 11 on.
  if (ZRA_AgentGlobal::VMGlobals.jvm_version > 10) caps.can_generate_sampled_object_alloc_events = 1;
  return jvmti->AddCapabilities(&caps);
}

// Nothing to do in the base agent; variants may add their instrumentation.
void ZRA_Agent::enableInstrumentation(jvmtiEnv*, JNIEnv*) {}

void ZRA_Agent::addNativeCallBacksJar(jvmtiEnv*, JNIEnv*) {}

bool ZRA_Agent::useTraps() const { return profile_heap_via_traps_only; }

int ZRA_Agent::enterCriticalSection(jvmtiEnv* jvmti) {
  // Returns ERROR when open stopped before the raw monitor was created. Each successful enter must
  // be matched by exitCriticalSection on the same environment.
  if (jvmti == nullptr || rawMontorlock == nullptr) return Constants::ERROR;
  return handle_jvmti_error(jvmti->RawMonitorEnter(rawMontorlock), "Cannot enter with raw monitor");
}

int ZRA_Agent::exitCriticalSection(jvmtiEnv* jvmti) {
  if (jvmti == nullptr || rawMontorlock == nullptr) return Constants::ERROR;
  return handle_jvmti_error(jvmti->RawMonitorExit(rawMontorlock), "Cannot exit with raw monitor");
}

ZRA_Agent* ZRA_Agent::instance() {
  // Built once; a call before any builder is installed builds nothing and
  // leaves the next call free to build.
  static std::atomic<ZRA_Agent*> agent{nullptr};
  static std::mutex lock;
  // Double-checked locking: the acquire load skips the lock once an agent is stored, and the
  // reload under the lock sees any store made by the thread that built the agent first.
  ZRA_Agent* built = agent.load(std::memory_order_acquire);
  if (built != nullptr) return built;
  std::lock_guard<std::mutex> guard(lock);
  built = agent.load(std::memory_order_relaxed);
  if (built == nullptr) {
    // Runs under the lock. A null from a missing builder is stored, and the next call sees null
    // and tries again.
    built = ZRA_AgentFactory::instance()->buildAgent();
    agent.store(built, std::memory_order_release);
  }
  return built;
}

// One factory per process, created under an ACE mutex on first use.
ZRA_AgentFactory* ZRA_AgentFactory::instance() { return ACE_Singleton<ZRA_AgentFactory, ACE_Thread_Mutex>::instance(); }

// Returns null when no builder is installed; otherwise each call returns a new agent.
ZRA_Agent* ZRA_AgentFactory::buildAgent() { return builder ? builder->build() : nullptr; }
