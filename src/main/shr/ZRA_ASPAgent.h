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

#include <atomic>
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
  // session-control task (code 113) and starts recording the next file. When
  // async-profiler refuses that start, the session's recording ends and the
  // session-control task is told (code 114, the session id), so that it ends
  // the session.
  //
  // Threads: its own JVM-attached timer thread ("ZRA_ASP_Adapter") runs
  // doPreStart and doHandle with its own JNI environment; refresh runs on the
  // thread that reloaded the properties. cmdStartProfiling, setFilePrefix,
  // clearFile and updateInterval run on the session-control thread (clearFile
  // also on the unloading thread, with that thread's JNI environment). The
  // command, the prefix, the current file name and the cycle length are read
  // and written under m_lock only, which doHandle and clearFile hold across
  // their calls into async-profiler, so a stop never overlaps a cycle step.
  // Every call into async-profiler runs inside a JNI local frame of its own:
  // async-profiler leaves local references on the calling thread (about a
  // thousand per start), and the agent's threads never return to Java.
  class ZRA_ASP_Adapter : public ZRA_AgentTask<ZRA_TimerTask>, public ZRA_Refreshable {
   public:
    static constexpr const char* CYCLE_PROPERTY = "asp.collection.cycle.duration.sec";

    // Cycle length outside a session and within one.
    static constexpr std::chrono::seconds DEFAULT_POLL_INTERVAL() { return std::chrono::seconds(5); }
    static constexpr std::chrono::seconds DEFAULT_COLLECTION_INTERVAL() { return std::chrono::seconds(60); }

    // What a start request did to the stored command line.
    enum class Command { Refused, Unchanged, Changed };

    // Any entry point may be null (the adapter then skips its calls). Without
    // getActualInterval0 each recording reports the interval of the command
    // line it was started with.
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
    // when it differs from the stored one. Refused (after an ERROR line) for
    // empty modes or a bad interval text; the stored command is kept then.
    Command storeCommand(const ZRA_ProfilingModes& modes, const std::string& timeIntvl,
                         const std::string& dataIntvl);
    // True when storeCommand changed the command.
    bool cmdStartProfiling(const ZRA_ProfilingModes& modes, const std::string& timeIntvl,
                           const std::string& dataIntvl);
    // The folder recordings go to, "<work folder>/dumps/", made private to
    // this process's user: created with mode 0700, or an existing one of this
    // user set to 0700. The work folder is the option "work_folder", else the
    // host agent's, else a folder made once per process inside /tmp. False,
    // after an ERROR line saying why, for a folder of another user, anything
    // that is not a folder (a symbolic link included) or one that cannot be
    // made.
    bool dumpsFolder(std::string& o_dumps) const;
    // The prefix "<dumps folder><sessionId>"; empty for an empty session id.
    void setFilePrefix(const std::string& dumps, const std::string& sessionId);
    // Both steps above; false, prefix unchanged, when the folder is refused.
    bool setFilePrefix(const std::string& sessionId);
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
    // Stop, post the finished file, start the next one; false when
    // async-profiler refused the start (logged, the exception cleared).
    // Under m_lock, inside a local frame.
    bool cycleStep(JNIEnv* env);
    // Logs what a failed start left pending and clears it.
    void reportStartFailure(JNIEnv* env, const std::string& command);

    ASP_Execute asp_start;
    ASP_Stop asp_stop;
    ASP_GetInterval asp_getInterval;

    mutable ACE_Thread_Mutex m_lock;
    std::string m_last_file_name;  // file being recorded; empty when none
    std::string m_file_prefix;     // empty when no session is active
    std::string m_command;         // without the ",file=" argument
    std::string m_session_id;      // of the prefix
    std::chrono::milliseconds m_collection_interval;
    // The sampling interval the command line asks for, in ms: that of its
    // cpu or wall event, 0 when it has neither. Reported when async-profiler
    // cannot tell the actual one.
    jlong m_command_interval_ms;

    // Serialises a change of the cycle length with the timer's re-arming.
    // Never held together with m_lock across a reactor call: the reactor
    // thread takes m_lock while it dispatches an expiry.
    ACE_Thread_Mutex m_intervalLock;

    // The current recording's start and end, realtime nanoseconds, and the
    // interval of its command line; adapter thread only.
    ACE_UINT64 m_start_time;
    ACE_UINT64 m_end_time;
    jlong m_recording_interval_ms;
  };

  ZRA_ASPAgent();
  ~ZRA_ASPAgent() override;

  // Loads async-profiler, reads the thread layout, builds and subscribes the
  // adapter and puts the companion jar on the bootstrap class path. ERROR
  // when async-profiler or its execute0 or stop0 is missing, or the calling
  // thread has no JNI environment; async-profiler is closed again then, and
  // no adapter is left. Public builds of async-profiler lack
  // getActualInterval0: that one is optional.
  int open() override;
  // Starts the adapter's thread; from then on the agent is active.
  int activate() override;
  // Ends the adapter's thread (it detaches from the JVM), then stops
  // profiling on the calling thread.
  int close() override;

  // A new command line, the file prefix and the 60 s cycle, then the session
  // id to the stream reporter (READY); true. True, nothing changed, when the
  // command is unchanged. False, with an ERROR line and nothing changed, for
  // an unsafe session id, a refused dumps folder, empty modes or bad
  // interval texts, or when the agent is not active (its open failed).
  bool startProfiling(const ZRA_ProfilingModes& modes, ZRA_Message::Type message, SessionParams params) override;
  // Back to idle: recording stopped, unfinished file deleted, 5 s cycle.
  void stopProfiling() override;

  std::shared_ptr<ZRA_ASP_Adapter> adapter() const { return m_asp_adapter; }

 private:
  // Fills VMThread's layout from the calling thread; ERROR on a JVMTI or
  // JNI failure.
  int loadThreadLayout(JNIEnv* env);

  ASP_OnLoad asp_Agent_OnLoad;  // never used
  std::shared_ptr<ZRA_ASP_Adapter> m_asp_adapter;
  // Set by activate, after open wrote the adapter: startProfiling reads the
  // adapter only once it is set.
  std::atomic<bool> m_active{false};
};

#endif
