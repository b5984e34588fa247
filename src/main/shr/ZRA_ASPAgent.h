// The agent variant built when the library is attached to a running JVM (or
// loaded through JNI): instead of JVMTI callbacks and collectors it drives
// async-profiler, loaded from "<agent folder>/async-profiler/lib", through
// three of its JNI entry points, and keeps it recording JFR files in cycles
// while a session is active. The cycle runs on the thread of its adapter.
#ifndef ZRA_ASP_AGENT_H
#define ZRA_ASP_AGENT_H

#include <ace/Basic_Types.h>
#include <ace/Thread_Mutex.h>
#include <jni.h>

#include <chrono>
#include <memory>
#include <string>

#include "ZRA_Agent.h"
#include "ZRA_AgentTask.h"
#include "ZRA_PropsObserver.h"
#include "ZRA_TimerTask.h"

// Threads: open, activate and close on the entry point's thread;
// startProfiling and stopProfiling on the session-control thread (and
// stopProfiling on the unloading thread through close).
class ZRA_ASPAgent : public ZRA_Agent {
 public:
  // async-profiler's entry points. execute0 answers with a Java string (a
  // local reference the caller deletes); failures are a pending exception.
  typedef jint(JNICALL* ASP_OnLoad)(JavaVM* vm, char* options, void* reserved);
  typedef jstring(JNICALL* ASP_Execute)(JNIEnv* env, jobject unused, jstring command);
  typedef void(JNICALL* ASP_Stop)(JNIEnv* env, jobject unused);
  typedef jlong(JNICALL* ASP_GetInterval)(JNIEnv* env, jobject unused);

  static constexpr const char* ASP_LIB_SUFFIX = "/async-profiler/lib/libasyncProfiler.so";
  static constexpr const char* ASP_EXECUTE = "Java_one_profiler_AsyncProfiler_execute0";
  static constexpr const char* ASP_STOP = "Java_one_profiler_AsyncProfiler_stop0";
  static constexpr const char* ASP_GET_INTERVAL = "Java_one_profiler_AsyncProfiler_getActualInterval0";

  // The recording cycle. Each expiry of its timer, while a session is
  // active, stops async-profiler, posts the finished file to the
  // session-control task (code 113) and starts recording the next file.
  //
  // Threads: its own JVM-attached timer thread ("ZRA_ASP_Adapter") runs
  // doPreStart and doHandle with its own JNI environment; refresh runs on the
  // thread that reloaded the properties. cmdStartProfiling, setFilePrefix,
  // clearFile and updateInterval run on the session-control thread (clearFile
  // also on the unloading thread, with that thread's JNI environment). The
  // command, the prefix, the current file name and the cycle length are read
  // and written under m_lock only, which doHandle and clearFile hold across
  // their calls into async-profiler, so a stop never overlaps a cycle step.
  class ZRA_ASP_Adapter : public ZRA_AgentTask<ZRA_TimerTask>, public ZRA_Refreshable {
   public:
    static constexpr const char* CYCLE_PROPERTY = "asp.collection.cycle.duration.sec";

    // Cycle length outside a session and within one.
    static constexpr std::chrono::seconds DEFAULT_POLL_INTERVAL() { return std::chrono::seconds(5); }
    static constexpr std::chrono::seconds DEFAULT_COLLECTION_INTERVAL() { return std::chrono::seconds(60); }

    // Any entry point may be null (the adapter then skips its calls).
    ZRA_ASP_Adapter(ASP_Execute start, ASP_Stop stop, ASP_GetInterval interval);
    ~ZRA_ASP_Adapter() override;

    // Names the thread, waits for the JVM, attaches, and sets the timer's
    // period to the cycle length.
    bool doPreStart() override;
    // One cycle step per expiry; always true.
    bool doHandle(ZRA_Message::Type message) override;
    // The cycle length from the properties (default 60 s).
    bool refresh() override;

    // Builds the command line for the modes and interval texts and stores it
    // when it differs from the stored one. False (after an ERROR line) for
    // empty modes or a bad interval text, and (silently) when unchanged.
    bool cmdStartProfiling(const ZRA_ProfilingModes& modes, const std::string& timeIntvl,
                           const std::string& dataIntvl);
    // "<work folder>/dumps/<sessionId>", creating the dumps folder; empty for
    // an empty session id.
    void setFilePrefix(const std::string& sessionId);
    // Ends the session's recording: clears the command and the prefix, stops
    // async-profiler and deletes the unfinished file.
    void clearFile();
    // Sets the cycle length; the expiry already scheduled keeps its time and
    // the new period applies from the next one. A length that is not
    // positive, or equal to the current one, changes nothing.
    void updateInterval(std::chrono::milliseconds length);

    // A session id that may go into a file name and a command line:
    // [A-Za-z0-9._-] only, neither "." nor "..". The empty id is allowed (it
    // records nothing).
    static bool isSafeSessionId(const std::string& sessionId);

    // Snapshots, under m_lock.
    std::string command() const;
    std::string filePrefix() const;
    std::string lastFileName() const;
    std::chrono::milliseconds collectionInterval() const;

   private:
    // Sets the timer's period to the cycle length; under m_intervalLock.
    void rearmTimer();
    // Logs what a failed start left pending and clears it.
    void reportStartFailure(JNIEnv* env, const std::string& command);

    ASP_Execute asp_start;
    ASP_Stop asp_stop;
    ASP_GetInterval asp_getInterval;

    mutable ACE_Thread_Mutex m_lock;
    std::string m_last_file_name;  // file being recorded; empty when none
    std::string m_file_prefix;     // empty when no session is active
    std::string m_command;         // without the ",file=" argument
    std::chrono::milliseconds m_collection_interval;

    // Serialises a change of the cycle length with the timer's re-arming.
    // Never held together with m_lock across a reactor call: the reactor
    // thread takes m_lock while it dispatches an expiry.
    ACE_Thread_Mutex m_intervalLock;

    // The current recording's start and end, realtime nanoseconds; adapter
    // thread only.
    ACE_UINT64 m_start_time;
    ACE_UINT64 m_end_time;
  };

  ZRA_ASPAgent();
  ~ZRA_ASPAgent() override;

  // Loads async-profiler, builds and subscribes the adapter, reads the
  // thread layout and puts the companion jar on the bootstrap class path.
  // ERROR when async-profiler or one of its entry points is missing, or the
  // calling thread has no JNI environment.
  int open() override;
  // Starts the adapter's thread.
  int activate() override;
  // Stops profiling; the adapter's thread keeps running.
  int close() override;

  // A new command line, the file prefix and the 60 s cycle, then the session
  // id to the stream reporter (READY). Refused with an ERROR line for an
  // unsafe session id, empty modes or bad interval texts; nothing happens
  // when the command is unchanged.
  void startProfiling(const ZRA_ProfilingModes& modes, ZRA_Message::Type message, SessionParams params) override;
  // Back to idle: recording stopped, unfinished file deleted, 5 s cycle.
  void stopProfiling() override;

  std::shared_ptr<ZRA_ASP_Adapter> adapter() const { return m_asp_adapter; }

 private:
  // Fills VMThread's layout from the calling thread; ERROR on a JVMTI or
  // JNI failure.
  int loadThreadLayout(JNIEnv* env);

  ASP_OnLoad asp_Agent_OnLoad;  // never used
  std::shared_ptr<ZRA_ASP_Adapter> m_asp_adapter;
};

#endif
