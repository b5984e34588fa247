// The one agent of the process and the base of its variants: the profiling
// modes of a session, the session values handed over when a session starts,
// the agent's record of counters and flags, its virtual operations and the
// predicates with which the rest of the agent asks what is being profiled.
// Also the factory through which the entry points choose the variant that
// ZRA_Agent::instance() builds.
//
// Threads: open, activate and close run on the entry point's thread;
// startProfiling and stopProfiling on the session-control thread. The
// predicates and counters are read from any thread (collectors, the
// session-control thread, JVMTI event threads, Java threads in the
// instrumentation callbacks): the modes are one atomic value, the counters
// are atomics, the enable flags are written only while the agent opens.
#ifndef ZRA_AGENT_H
#define ZRA_AGENT_H

#include <ace/Atomic_Op.h>
#include <ace/Basic_Types.h>
#include <ace/High_Res_Timer.h>
#include <ace/Singleton.h>
#include <ace/Thread_Mutex.h>
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ZRA_Logger.h"
#include "ZRA_Message.h"

class ZRA_FastTelemetryCollectorImpl;
class ZRA_SlowTelemetryCollectorImpl;
class ZRA_NonJVMTelemetryCollectorImpl;
class ZRA_SingleJVMTelemetryCollectorImpl;
class ZRA_TrapSignalEventHandler;
class ZRA_APIProfillingMonitor;

// What a session profiles: a 64-bit mask of one-bit flags, lowest bit first.
// The value is atomic, so a reader on another thread sees either the old or
// the new modes whole.
class ZRA_ProfilingModes {
 public:
  // Bit numbers of the flags.
  enum Flag : unsigned {
    LATENCY = 0,
    CPU = 1,
    MEMORY = 2,
    TELEMETRY = 3,
    API = 4,
    EXCEPTIONS = 5,
    IO = 6,
    LIVEOBJECT = 7
  };
  static constexpr unsigned FLAG_COUNT = 8;

  ZRA_ProfilingModes() : m_value(0) {}
  explicit ZRA_ProfilingModes(ACE_UINT64 value) : m_value(value) {}
  ZRA_ProfilingModes(const ZRA_ProfilingModes& other) : m_value(other.value()) {}
  ZRA_ProfilingModes& operator=(const ZRA_ProfilingModes& other) {
    m_value.store(other.value());
    return *this;
  }

  // One bit by its number (0 to 63; a larger number changes nothing).
  void set(unsigned bit, bool on);
  // The whole value.
  void set(ACE_UINT64 value) { m_value.store(value); }
  // Adds the bits of `value` to the ones already set.
  void add(ACE_UINT64 value) { m_value.fetch_or(value); }

  bool isOn(Flag flag) const { return (value() >> flag) & 1U; }
  ACE_UINT64 value() const { return m_value.load(); }

  // Name of a flag ("LATENCY" ... "LIVEOBJECT").
  static const char* name(Flag flag);

 private:
  std::atomic<ACE_UINT64> m_value;
};

// Appends the "Profiling modes" table: one row per flag, in bit order, with
// "on" or "off".
ZRA_LogItem& operator<<(ZRA_LogItem& item, const ZRA_ProfilingModes& modes);

// The number of classes the JVM loaded, arrays left out as the JVM's own
// count leaves them: the classes it already had at the JVM-ready step
// (GetLoadedClasses) and those of the class-load events. A class counts once:
// the event is switched on before that step asks, so a class may be both in
// the answer and in an event, and the JVM sends the event again for each
// further loader that the class is loaded through. A counted class carries
// COUNTED_TAG, a JVMTI tag of the environment given (the main one, which
// tags nothing else). Classes unloaded later are not taken off.
//
// Threads: loaded() on the threads that load classes, preloaded() on the
// VM-init thread, value() on any thread; a tag is read and set under m_lock.
class ZRA_LoadedClassCount : private boost::noncopyable {
 public:
  static constexpr jlong COUNTED_TAG = 0x5A5241;

  // A class-load event.
  void loaded(jvmtiEnv* jvmti, jclass klass);
  // The classes the JVM had (GetLoadedClasses' answer).
  void preloaded(jvmtiEnv* jvmti, const jclass* classes, jint count);
  ACE_UINT32 value() const { return m_count.load(std::memory_order_relaxed); }

 private:
  void countOnce(jvmtiEnv* jvmti, jclass klass);

  std::mutex m_lock;
  std::atomic<ACE_UINT32> m_count{0};
};

class ZRA_Agent : private boost::noncopyable {
 public:
  // The values of a session handed to startProfiling.
  struct SessionParams {
    std::string sessionId;
    std::string groupSessionId;
    std::string backendServiceId;
    std::string tenantId;
    ACE_UINT64 gatewayDelay = 0;          // milliseconds
    std::string profilingIntervalInTime;  // empty when the request has none
    std::string profilingIntervalInData;  // empty when the request has none
  };

  // The JVMTI-based base agent with its collectors, trap handler and API
  // profiling monitor.
  ZRA_Agent();
  // An agent with the same zeroed record but no collector, monitor or trap
  // handler, subscribed to nothing: the base of the async-profiler variant,
  // which overrides every operation that would need them.
  explicit ZRA_Agent(int);
  virtual ~ZRA_Agent();

  // SUCCESS or ERROR. Entry point's thread.
  virtual int open();
  virtual int activate();
  virtual int close();
  virtual int suspend();

  // Session-control thread. True when the agent records for the session
  // (started, or already recording with the same settings); false when it
  // refused the start, after logging why, with nothing changed. The base
  // agent stores the modes, logs their table and returns true; the message
  // and the session values are not used.
  virtual bool startProfiling(const ZRA_ProfilingModes& modes, ZRA_Message::Type message, SessionParams params);
  virtual void stopProfiling();
  virtual void threadAndGCeventsAfterJVMReady();

  // What is profiled now. Any thread.
  virtual bool isHeapMonitorEnabled() const;         // heap profiling wanted and MEMORY on
  virtual bool isArrInstrumentationEnabled() const;  // JVM 8 and isHeapMonitorEnabled()
  virtual bool isIOMonitorEnabled() const;           // instrumentation wanted (the IO bit is not consulted)
  virtual bool isExceptionMonitorEnabled() const;    // EXCEPTIONS on
  virtual bool isAPIMonitorEnabled() const;          // API profiling wanted and API on
  virtual bool isCPUMonitorEnabled() const;          // CPU on

  // With USE_TRAPS_FOR_HEAP_MONITOR in the environment: SIGTRAP on the trap
  // handler and disabled breakpoints at libjvm's allocation-event senders;
  // ERROR with nothing planted when SIGTRAP could not be made the handler's.
  // SUCCESS or ERROR. Entry point's thread, while the agent opens.
  virtual int setUpTrapHandler();
  // Stops the trap handler's thread and restores the code bytes; SIGTRAP
  // stays with the handler. Entry point's thread, while the agent closes.
  virtual int removeTrapHandler();
  virtual jvmtiError setCapabilities();
  // OpenJDK 8 resolves a stale method id to a freed Method (JDK-8185348):
  // the start of HotSpot's checked_resolve_jmethod_id (found in VMGlobals)
  // is overwritten with a fixed, position-independent resolver that gives
  // null for a null id and for a stored pointer below 4096, else that pointer.
  // Only on an OpenJDK 8 in HotSpot's own version form, only when the routine
  // fits within the function's symbol; the pages go back to read and execute.
  // True when patched. Entry point's thread, while the agent opens.
  static bool correctMethodIdResolver();
  virtual void registerCallbacks(jvmtiEventCallbacks& callbacks);
  virtual void enableInstrumentation(jvmtiEnv* jvmti, JNIEnv* env);
  virtual void addNativeCallBacksJar(jvmtiEnv* jvmti, JNIEnv* env);
  // Heap profiling through the allocation breakpoints.
  virtual bool useTraps() const;
  // Session-control thread: retransforms the loaded class of that internal
  // name, during which the class-file-load hook posts its bytes (code 111)
  // to the session-control task. False, after logging, when the class is not
  // loaded, the retransformation failed, or the hook posted nothing (it
  // skipped the class or the task refused): the caller answers with the error
  // answer then.
  virtual bool getClassByteCodeAsync(JNIEnv* jni, const std::string& class_name);

  // Target of the allocation breakpoints' actions; empty. Signal context.
  void onObjectAlloc_CB_8(uintptr_t klass, jlong size, uintptr_t thread, bool fromNotify) {
    (void)klass, (void)size, (void)thread, (void)fromNotify;
  }
  // Handlers of event slots the base agent fills; empty. The exception, monitor,
  // object-free and allocation events are never switched on by it.
  void onException_CB(JNIEnv*, jthread, jmethodID, jlocation, jobject, jmethodID, jlocation) {}
  void onMutexWaitStart_CB(JNIEnv*, jthread, jobject) {}
  void onObjectRelease_CB(void*) {}
  void onObjectAlloc_CB(JNIEnv*, jthread, jobject, jclass, jlong, int) {}
  void onRemoveJVMThread_CB(JNIEnv*, jthread) {}

  // Class-prepare work, on the thread that prepares the class, while API
  // profiling is wanted and not both classes were found: a class named
  // ...APIProfilingDataAggregator... goes to the API profiling monitor (code
  // _Start with a global reference to it), one named ...BrevNativeAgentBridge...
  // gets the Brev bridge's natives. The monitor is handed the reference only
  // while its thread runs; otherwise (the base agent never starts it) the
  // reference is deleted at once, as it is when the monitor refuses it.
  void openBREVAgent(jvmtiEnv* jvmti, JNIEnv* jni, jclass klass);
  // Binds the host agent's ProfilerService or NativeAgentBridge class until
  // both were found. Nothing calls it: the stream binds them itself.
  void initAPMBridge(jvmtiEnv* jvmti, JNIEnv* jni, jclass klass);
  // Discovery flags, process-wide: false at start, set once, never cleared.
  static std::atomic<bool> APIProfilingDataAggregator_Found;
  static std::atomic<bool> BrevNativeAgentBridge_Found;
  static std::atomic<bool> ProfilerService_Found;
  static std::atomic<bool> NativeAgentBridge_Found;

  int enterCriticalSection(jvmtiEnv* jvmti);
  int exitCriticalSection(jvmtiEnv* jvmti);

  // Event work of the base agent's callbacks (ZRA_AgentCallbacks.cpp), on
  // the JVM threads that report the events. The GC pair runs while the JVM
  // is stopped: no JNI, no JVMTI but the environment-local storage.
  void onJVMReady_CB(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
  void onGCStart_CB();
  void onGCEnd_CB();
  // A live JVM thread, found at the JVM-ready step or by a late attach; the
  // variants here need nothing of it.
  virtual void onAddJVMThread_CB(JNIEnv* jni, jthread thread) { (void)jni, (void)thread; }
  // The class-file-load hook's work: the bytes of a requested class go to the
  // session-control task; with no request pending, the instrumentation pass
  // validates the image under the raw monitor. Never changes the bytes.
  void onClassFileLoad_CB(const char* class_name, jint class_data_len, const unsigned char* class_data);
  // Makes the JVM create the ids of the class's methods; nothing for null.
  static void loadMethodIds(jclass klass);

  // The agent of the process, built on the first call by the builder
  // installed in ZRA_AgentFactory and never deleted. Null, and nothing built,
  // while no builder is installed. Any thread.
  static ZRA_Agent* instance();

  // The record. Counters are written by the event callbacks and read by the
  // collectors; the enable flags are written while the agent opens (and
  // enable_api_profiling by the class-prepare callback).
  ACE_High_Res_Timer m_hrTimer;  // GC pause: started at GC start, stopped at GC finish
  std::shared_ptr<ZRA_FastTelemetryCollectorImpl> m_fast_telemetry_collector;
  std::shared_ptr<ZRA_SlowTelemetryCollectorImpl> m_slow_telemetry_collector;
  std::shared_ptr<ZRA_NonJVMTelemetryCollectorImpl> m_os_telemetry_collector;
  std::shared_ptr<ZRA_SingleJVMTelemetryCollectorImpl> m_single_telemetry_collector;
  std::shared_ptr<ZRA_TrapSignalEventHandler> m_trap_handler;
  std::shared_ptr<ZRA_APIProfillingMonitor> m_api_profilling_monitor;
  ACE_INT32 prev_gc_TotalCollectionsCount;
  ACE_INT32 prev_gc_FullCollectionsCount;
  bool enable_dependency_scaner;
  bool enable_instrumentation;
  bool enable_api_profiling;
  bool enable_heap_profiling;
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT64> gcTotalMicro;  // sum of GC pauses, microseconds
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT64> gcCount;       // GC finish events
  ACE_Atomic_Op<ACE_Thread_Mutex, bool> gcActive;            // between a GC start and its finish
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT64> gcStart;
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT64> gcEnd;  // last GC finish, milliseconds since the epoch
  ZRA_LoadedClassCount loadedClassCount;
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT32> sampledLiveObjectsCount;
  ACE_Atomic_Op<ACE_Thread_Mutex, bool> oom_exception;
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT32> skipedObjects;
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT64> skipedSize;
  bool profile_heap_via_traps_only;
  ACE_Thread_Mutex loadClassRequestsLock;
  std::set<std::string> loadClassRequests;  // internal names whose bytes were asked for; under loadClassRequestsLock
  jrawMonitorID rawMontorlock;              // "agent data"
  ZRA_ProfilingModes m_profiling_modes;     // modes of the current session; 0 until a session starts
};

// Builds the agent variant of the process; ownership of the result passes to
// the caller.
class ZRA_AgentBuilder {
 public:
  virtual ~ZRA_AgentBuilder() = default;
  virtual ZRA_Agent* build() = 0;
};

// Holds the builder the entry point installs. Built on first use, destroyed
// at exit; setBuilder is called only from the entry points.
class ZRA_AgentFactory : private boost::noncopyable {
 public:
  static ZRA_AgentFactory* instance();

  // Replaces the held builder by a new T.
  template <class T>
  void setBuilder() {
    builder.reset(new T());
  }

  // A new agent from the held builder; null when none is installed.
  ZRA_Agent* buildAgent();

 private:
  friend class ACE_Singleton<ZRA_AgentFactory, ACE_Thread_Mutex>;
  ZRA_AgentFactory() = default;
  ~ZRA_AgentFactory() = default;

  boost::scoped_ptr<ZRA_AgentBuilder> builder;
};

#endif
