// The process-wide gateway to the JVM the agent lives in: start-up (init), the
// record of what the agent knows about that JVM (VMGlobals), the agent options
// and the host installation's configuration file, the JVM-ready gate at which
// the agent's threads wait, the switches of groups of JVMTI events, and the
// common reporting of JVMTI errors.
//
// Threads: the singleton is built, and the options, the configuration and
// VMGlobals are written, on the entry point's thread before any agent thread
// exists; afterwards every thread reads them without a lock. Only the
// JVM-ready flag (atomic, written under jvm_is_ready_lock) and the heap
// sampling interval (atomic) change later. The switches and new_jvmti may be
// called from any JVM-attached thread.
#ifndef ZRA_AGENT_GLOBAL_H
#define ZRA_AGENT_GLOBAL_H

#include <ace/Atomic_Op.h>
#include <ace/Basic_Types.h>
#include <ace/Condition_Thread_Mutex.h>
#include <ace/DLL.h>
#include <ace/Null_Mutex.h>
#include <ace/Singleton.h>
#include <ace/Thread_Mutex.h>
#include <jni.h>
#include <jvmti.h>
#include <signal.h>

#include <atomic>
#include <boost/optional.hpp>
#include <iosfwd>
#include <map>
#include <string>

enum JVM_Type { OpenJDK = 0, OracleJDK = 1, Undefined = 2 };

enum JVM_VERSION {
  JVM_VERSION_6 = 6,
  JVM_VERSION_8 = 8,
  JVM_VERSION_9 = 9,
  JVM_VERSION_11 = 11,
  JVM_VERSION_17 = 17
};

// libjvm's functions the agent calls or records.
typedef void*(JNICALL* JVM_GetManagement_t)(jint version);
typedef void (*AsyncGetCallTrace_t)(void* trace, jint depth, void* ucontext);
typedef int (*JVM_handle_linux_signal_t)(int sig, siginfo_t* info, void* ucontext, int abort_if_unrecognized);
// JvmtiEnv::GetStackTrace(JavaThread*, jint, jint, jvmtiFrameInfo*, jint*), `self` being the JvmtiEnv.
typedef jvmtiError (*JvmtiEnv_GetStackTrace_t)(void* self, void* java_thread, jint start_depth, jint max_count,
                                               jvmtiFrameInfo* frame_buffer, jint* count_ptr);

// The JVM management interface (jmm) that JVM_GetManagement returns: the
// function tables of JDK 8 (interface version 0x20010000) and JDK 9 to 11
// (0x20020000), laid out as the JVM lays them out up to the last operation
// the agent calls. Slots the agent does not call are plain pointers; the rest
// of each table is the JVM's. JDK 14 and later answer another version only.
constexpr jint JMM_VERSION_8 = 0x20010000;
constexpr jint JMM_VERSION_11 = 0x20020000;
// GetLongAttribute's attribute for the number of the JVM's internal threads.
constexpr jint JVM_INTERNAL_THREAD_COUNT = 109;

typedef jlong(JNICALL* JMM_GetLongAttribute_t)(JNIEnv* env, jobject obj, jint attribute);
// Fills names (strings) and times (CPU nanoseconds) for the internal threads,
// at most the arrays' length; the number filled.
typedef jint(JNICALL* JMM_GetInternalThreadTimes_t)(JNIEnv* env, jobjectArray names, jlongArray times);

struct VMManagement_8 {
  void* reserved1;
  void* reserved2;
  void* GetVersion;
  void* GetOptionalSupport;
  void* GetInputArguments;
  void* GetThreadInfo;
  void* GetInputArgumentArray;
  void* GetMemoryPools;
  void* GetMemoryManagers;
  void* GetMemoryPoolUsage;
  void* GetPeakMemoryPoolUsage;
  void* GetThreadAllocatedMemory;
  void* GetMemoryUsage;
  JMM_GetLongAttribute_t GetLongAttribute;
  void* GetBoolAttribute;
  void* SetBoolAttribute;
  void* GetLongAttributes;
  void* FindCircularBlockedThreads;
  void* GetThreadCpuTime;
  void* GetVMGlobalNames;
  void* GetVMGlobals;
  JMM_GetInternalThreadTimes_t GetInternalThreadTimes;
};

// The later layout lacks the two input-argument slots.
struct VMManagement_11 {
  void* reserved1;
  void* reserved2;
  void* GetVersion;
  void* GetOptionalSupport;
  void* GetThreadInfo;
  void* GetMemoryPools;
  void* GetMemoryManagers;
  void* GetMemoryPoolUsage;
  void* GetPeakMemoryPoolUsage;
  void* GetThreadAllocatedMemory;
  void* GetMemoryUsage;
  JMM_GetLongAttribute_t GetLongAttribute;
  void* GetBoolAttribute;
  void* SetBoolAttribute;
  void* GetLongAttributes;
  void* FindCircularBlockedThreads;
  void* GetThreadCpuTime;
  void* GetVMGlobalNames;
  void* GetVMGlobals;
  JMM_GetInternalThreadTimes_t GetInternalThreadTimes;
};

// libjvm's heap functions, set by init; nothing reads them.
struct JNIMethods {
  typedef jlong(JNICALL* Figure_t)();
  static Figure_t freeMemory;
  static Figure_t maxMemory;
  static Figure_t totalMemory;
};

class ZRA_AgentGlobal {
 public:
  // What the agent learns about its JVM. Written during start-up only; later
  // just the JVM-ready flag (under the gate's mutex) and the heap sampling
  // interval (atomic) change.
  struct VMGlobalsRecord {
    JavaVM* java_vm = nullptr;
    jvmtiEnv* jvmti_env = nullptr;  // main environment, JVMTI 1.2
    JVM_Type jvm_type = Undefined;
    ACE_INT32 jvm_version = -1;  // a JVM_VERSION, or -1 when not recognised
    ACE_INT32 jvm_updateVersion = 0;
    JVM_GetManagement_t jvm_get_management = nullptr;
    JvmtiEnv_GetStackTrace_t GetStackTrace = nullptr;
    AsyncGetCallTrace_t async_GetStackTrace = nullptr;
    JVM_handle_linux_signal_t jvm_handle_linux_signal = nullptr;
    // Internal libjvm functions found by the ELF symbol reader; null when absent.
    void* send_allocation_in_new_tlab = nullptr;
    void* send_allocation_in_new_tlab_event = nullptr;
    void* send_allocation_outside_tlab = nullptr;
    void* send_allocation_outside_tlab_event = nullptr;
    void* check_for_non_bad_heap_word_value = nullptr;
    void* post_allocation_notify = nullptr;
    void* checked_resolve_jmethod_id = nullptr;
    size_t checked_resolve_jmethod_id_size = 0;  // bytes of its symbol
    bool UseSerialGC = false;
    bool UseG1GC = false;
    bool UseParallelGC = false;
    bool UseConcMarkSweepGC = false;
    bool UseShenandoahGC = false;
    bool UseZGC = false;
    bool UseEpsilonGC = false;
    ACE_Atomic_Op<ACE_Thread_Mutex, unsigned int> shared_heap_sampling_interval{5120};  // bytes
    bool sudo_enabled = false;
    // Written under the gate's mutex; atomic for the natives that read it
    // without the lock on any Java thread.
    std::atomic<bool> jvm_is_ready{false};
    bool is_suspended = false;
  };

  static VMGlobalsRecord VMGlobals;

  typedef std::map<std::string, std::string> ArgvMap;

  // The singleton, built on first use and never destroyed.
  static ZRA_AgentGlobal* data();

  // Start-up, the first thing every entry point does: the options and the
  // configuration file, the main JVMTI environment, the JVM's version and
  // vendor, libjvm's functions, the HotSpot tables and symbols, the OS probes
  // and, with the option ZRA, a few JVM flags. False when the agent cannot
  // work with this JVM (logged, except for a null vm). On the entry point's
  // thread, again for each retry after a failed start, which starts clean:
  // the option map keeps nothing of the earlier option string, and the
  // earlier main environment is given back once the new one is had; when
  // the failed attach opened the JVM-ready gate, the threads past it may use
  // that environment, so it stays, emptied of capabilities, callbacks and
  // events.
  bool init(JavaVM* vm, const char* options);

  // The JVM-ready step of the HotSpot readers (ZRA_VMStructs.h): the thread's
  // layout and the JNI ids, from the VM-init callback's thread and its
  // thread object. Leaves no Java exception pending.
  static void loadVMStructs(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);

  // The JVM-ready gate: waits until the JVM-ready flag is set.
  void wait_jvm_is_ready();
  // Opens the gate: sets the flag and wakes every waiter.
  void notify_jvm_is_ready();
  // Closes the gate (the JVM goes down) under its lock: a thread inside the
  // gate's lock keeps the state it read until it lets go.
  void reset_jvm_is_ready();

  // Event switches: the events for all threads, on or off. ERROR after the
  // first JVMTI failure (reported; what was switched stays switched),
  // otherwise INFO "<label>enabled|disabled" and SUCCESS.
  static int threadMonitor(bool enable);
  static int gcMonitor(bool enable);
  static int exceptionsMonitor(bool enable);
  static int mutexLockMonitor(bool enable);
  // Sampled allocations (JVM 11 and later), VM allocations and object frees.
  // The interval, in bytes, is io_sampling_interval, or what
  // ZRA_HEAP_SAMPLE_EVERY_KB asks for (read once per process), and is handed
  // back. ERROR when the sampled-allocation event fails or JVMTI does not take
  // the interval.
  static int allocationMonitor(bool enable, ACE_UINT32& io_sampling_interval);

  // A further JVMTI 1.2 environment with these capabilities added; null when
  // either step fails (an environment whose capabilities were refused is
  // given back).
  static jvmtiEnv* new_jvmti(const jvmtiCapabilities& caps);

  static JavaVM* jvm() { return VMGlobals.java_vm; }
  static jvmtiEnv* jvmti() { return VMGlobals.jvmti_env; }
  static ACE_INT32 jvm_version() { return VMGlobals.jvm_version; }
  static ACE_INT32 jvm_updateVersion() { return VMGlobals.jvm_updateVersion; }
  static JVM_Type jvm_type() { return VMGlobals.jvm_type; }

  // Splits "k=v,k2=v2" into m_argv_map; items without exactly one "=" are
  // dropped, nothing is trimmed. A null string does nothing.
  void read_argv(const char* options);

  // Reads apm.config two folders above the agent library, then settles the
  // log base, the application and instance names, and from them the file
  // logger's folder and the option work_folder.
  void read_conf();
  // The same with the configuration file at `file`.
  void read_conf(const std::string& file);

  // The option of that key, or none.
  boost::optional<std::string> getConfParam(const char* key) const;

  // The gate's mutex and condition; the flag is VMGlobals.jvm_is_ready. The
  // JVM-attached tasks wait with these three themselves.
  ACE_Thread_Mutex jvm_is_ready_lock;
  ACE_Condition<ACE_Thread_Mutex> jvm_is_ready_cond;

  // Options of the agent (and work_folder once read_conf set it). Written by
  // read_argv/read_conf during start-up only; read afterwards without a lock.
  ArgvMap m_argv_map;

 private:
  friend class ACE_Singleton<ZRA_AgentGlobal, ACE_Null_Mutex>;
  friend struct ZRA_AgentGlobalTestAccess;

  ZRA_AgentGlobal() : jvm_is_ready_cond(jvm_is_ready_lock) {}
  ~ZRA_AgentGlobal() = default;
  ZRA_AgentGlobal(const ZRA_AgentGlobal&) = delete;
  ZRA_AgentGlobal& operator=(const ZRA_AgentGlobal&) = delete;

  // The JVM's version, update and vendor from its system properties; false
  // when a property cannot be read.
  static bool initVMSpecificationVersion();
  // jvm_version and jvm_updateVersion from java.vm.version.
  static void readVMVersion(const std::string& value);
  // jvm_type from java.vm.name.
  static void readVMVendor(const std::string& name);
  // Sets the flags the profiling needs and reads the collector in use.
  static void updateJVMFlags();
  // The heap sampling interval in bytes that ZRA_HEAP_SAMPLE_EVERY_KB's text
  // asks for, or `fallback` (logged) when it is not a number.
  static ACE_UINT64 sampleIntervalFrom(const char* kbText, ACE_UINT32 fallback);

  // Runs the ELF symbol reader over libjvm's file, keeping the wanted
  // internal functions in VMGlobals. False when the file cannot be read.
  static bool loadLibJvmDebugSymbols(ACE_DLL& jvm);
  // The reader's callback: stores the address of a wanted function.
  static void handleSymbol(const void* address, const char* name, int size);
};

// Reader of one key=value text file ("#" starts a comment, lines without "="
// continue the previous value). Lives on the stack of read_conf.
class ConfigReader {
 public:
  ConfigReader();
  // Reads the whole file; INFO "config file not found." on the console when
  // it is missing, is not a regular file (a FIFO, a folder) or cannot be read,
  // and a line naming it and its size when it is larger than 1 MiB, which is
  // then not read.
  explicit ConfigReader(const std::string& fileName, const std::string& delimiter = "=",
                        const std::string& comment = "#");
  ~ConfigReader() = default;

  boost::optional<std::string> getConfigFileParam(const char* key) const;

  // Removes blanks, newlines, tabs, vertical tabs, carriage returns and form
  // feeds from both ends.
  static void Trim(std::string& text);

  friend std::istream& operator>>(std::istream& is, ConfigReader& reader);

 private:
  std::string m_Delimiter;
  std::string m_Comment;
  std::map<std::string, std::string> m_Contents;
};

std::istream& operator>>(std::istream& is, ConfigReader& reader);

// SUCCESS for JVMTI_ERROR_NONE; otherwise ERROR "<message> JVMTI error code
// <rc> [<name>]" on the file logger and ERROR. Any thread.
int handle_jvmti_error(jvmtiError rc, const char* message);

// IsMethodNative on the main environment; false when the call fails.
bool is_native(jmethodID method);

#endif
