#include "ZRA_Agent.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "ZRA_AgentGlobal.h"
#include "ZRA_TablePrinter.h"
#include "ZRA_TrapSignalEventHandler.h"
#include "ZRA_Utils.h"

using zra::utils::Constants;

namespace {

const char* const FLAG_NAMES[ZRA_ProfilingModes::FLAG_COUNT] = {"LATENCY", "CPU",        "MEMORY", "TELEMETRY",
                                                                "API",     "EXCEPTIONS", "IO",     "LIVEOBJECT"};

// The JVMTI-based lifecycle of the base agent is not in this library yet.
const char NOT_BUILT[] = "base agent not built yet";

}  // namespace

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

ZRA_Agent::ZRA_Agent() : ZRA_Agent(0) { ZRA_LOG_ERROR(NOT_BUILT); }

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
      loadedClassCount(0),
      sampledLiveObjectsCount(0),
      oom_exception(false),
      skipedObjects(0),
      skipedSize(0),
      profile_heap_via_traps_only(false),
      rawMontorlock(nullptr),
      m_profiling_modes() {}

ZRA_Agent::~ZRA_Agent() = default;

int ZRA_Agent::open() {
  ZRA_LOG_ERROR(NOT_BUILT);
  return Constants::ERROR;
}

int ZRA_Agent::activate() {
  ZRA_LOG_ERROR(NOT_BUILT);
  return Constants::ERROR;
}

int ZRA_Agent::close() {
  ZRA_LOG_ERROR(NOT_BUILT);
  return Constants::ERROR;
}

int ZRA_Agent::suspend() {
  ZRA_LOG_ERROR(NOT_BUILT);
  return Constants::ERROR;
}

bool ZRA_Agent::startProfiling(const ZRA_ProfilingModes& modes, ZRA_Message::Type, SessionParams) {
  ZRA_LOG_INFO("");
  m_profiling_modes = modes;
  ZRA_ProfilingModes stored(m_profiling_modes);
  ZRA_LOG_INFO(stored);
  return true;
}

void ZRA_Agent::stopProfiling() { ZRA_LOG_ERROR(NOT_BUILT); }

void ZRA_Agent::threadAndGCeventsAfterJVMReady() { ZRA_LOG_ERROR(NOT_BUILT); }

bool ZRA_Agent::isHeapMonitorEnabled() const {
  return enable_heap_profiling && m_profiling_modes.isOn(ZRA_ProfilingModes::MEMORY);
}

bool ZRA_Agent::isArrInstrumentationEnabled() const {
  return ZRA_AgentGlobal::VMGlobals.jvm_version == JVM_VERSION_8 && isHeapMonitorEnabled();
}

bool ZRA_Agent::isIOMonitorEnabled() const { return enable_instrumentation; }

bool ZRA_Agent::isExceptionMonitorEnabled() const { return m_profiling_modes.isOn(ZRA_ProfilingModes::EXCEPTIONS); }

bool ZRA_Agent::isAPIMonitorEnabled() const {
  return enable_api_profiling && m_profiling_modes.isOn(ZRA_ProfilingModes::API);
}

bool ZRA_Agent::isCPUMonitorEnabled() const { return m_profiling_modes.isOn(ZRA_ProfilingModes::CPU); }

int ZRA_Agent::setUpTrapHandler() {
  if (std::getenv("USE_TRAPS_FOR_HEAP_MONITOR") == nullptr) return Constants::ERROR;
  const ZRA_AgentGlobal::VMGlobalsRecord& vm = ZRA_AgentGlobal::VMGlobals;
  if ((vm.send_allocation_in_new_tlab == nullptr && vm.send_allocation_in_new_tlab_event == nullptr) ||
      (vm.send_allocation_outside_tlab == nullptr && vm.send_allocation_outside_tlab_event == nullptr)) {
    ZRA_CONSOLE_ERROR("Unable to monitor heap due to missing symbols : install symbols ");
    handle_jvmti_error(JVMTI_ERROR_ABSENT_INFORMATION, "Missing required symbols to perform heap monitor");
    return Constants::ERROR;
  }
  if (!m_trap_handler) {
    ZRA_LOG_ERROR(NOT_BUILT);
    return Constants::ERROR;
  }
  typedef ZRA_TrapSignalEventHandler Trap;
  m_trap_handler->registerSignal(SIGTRAP);
  // The senders differ in which argument register holds the size.
  auto plant = [this](void* function, const char* name, uintptr_t (*size)(const ucontext_t*)) {
    m_trap_handler->setup_breakpoint(
        reinterpret_cast<uintptr_t>(function),
        [this, size](ucontext_t* uc) { onObjectAlloc_CB_8(Trap::arg0(uc), static_cast<jlong>(size(uc)), 0, false); },
        name);
  };
  plant(vm.send_allocation_in_new_tlab_event, "send_allocation_in_new_tlab_event", &Trap::arg1);
  plant(vm.send_allocation_outside_tlab_event, "send_allocation_outside_tlab_event", &Trap::arg1);
  plant(vm.send_allocation_in_new_tlab, "send_allocation_in_new_tlab", &Trap::arg3);
  plant(vm.send_allocation_outside_tlab, "send_allocation_outside_tlab", &Trap::arg2);
  if (vm.jvm_type == OracleJDK) {
    m_trap_handler->setup_breakpoint(
        reinterpret_cast<uintptr_t>(vm.post_allocation_notify),
        [this](ucontext_t* uc) {
          onObjectAlloc_CB_8(Trap::arg0(uc), static_cast<jlong>(Trap::arg2(uc)), Trap::arg1(uc), true);
        },
        "post_allocation_notify");
  }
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
  if (!useTraps() || !m_trap_handler) return Constants::SUCCESS;
  m_trap_handler->stop();
  m_trap_handler->delete_all();
  // SIGTRAP stays with the handler: a thread that trapped just before its
  // byte came back may get the signal only now, and the disposition found
  // before (the default) would end the JVM. Other traps are passed on to it.
  return Constants::SUCCESS;
}

jvmtiError ZRA_Agent::setCapabilities() {
  ZRA_LOG_ERROR(NOT_BUILT);
  return JVMTI_ERROR_NOT_AVAILABLE;
}

void ZRA_Agent::registerCallbacks(jvmtiEventCallbacks&) { ZRA_LOG_ERROR(NOT_BUILT); }

// Nothing to do in the base agent; variants may add their instrumentation.
void ZRA_Agent::enableInstrumentation(jvmtiEnv*, JNIEnv*) {}

void ZRA_Agent::addNativeCallBacksJar(jvmtiEnv*, JNIEnv*) {}

bool ZRA_Agent::useTraps() const { return profile_heap_via_traps_only; }

int ZRA_Agent::enterCriticalSection(jvmtiEnv*) {
  ZRA_LOG_ERROR(NOT_BUILT);
  return Constants::ERROR;
}

int ZRA_Agent::exitCriticalSection(jvmtiEnv*) {
  ZRA_LOG_ERROR(NOT_BUILT);
  return Constants::ERROR;
}

ZRA_Agent* ZRA_Agent::instance() {
  // Built once; a call before any builder is installed builds nothing and
  // leaves the next call free to build.
  static std::atomic<ZRA_Agent*> agent{nullptr};
  static std::mutex lock;
  ZRA_Agent* built = agent.load(std::memory_order_acquire);
  if (built != nullptr) return built;
  std::lock_guard<std::mutex> guard(lock);
  built = agent.load(std::memory_order_relaxed);
  if (built == nullptr) {
    built = ZRA_AgentFactory::instance()->buildAgent();
    agent.store(built, std::memory_order_release);
  }
  return built;
}

ZRA_AgentFactory* ZRA_AgentFactory::instance() { return ACE_Singleton<ZRA_AgentFactory, ACE_Thread_Mutex>::instance(); }

ZRA_Agent* ZRA_AgentFactory::buildAgent() { return builder ? builder->build() : nullptr; }
