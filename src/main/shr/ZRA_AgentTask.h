// A task whose thread calls into the JVM through JNI. Before the thread
// model's loop its thread waits at the JVM-ready gate (ZRA_AgentGlobal) and
// attaches itself to the JVM as a daemon; after the loop it detaches. TASK is
// the thread model: ZRA_TimerTask, ZRA_BlockingMQTask or ZRA_PendingMQTask.
//
// Threads: doPreStart and doPreStop run on the task's thread; a subclass's
// doPreStart first names the thread with setThrName, then calls this one, so
// the attach line carries the name. The accessors may be read from other
// threads once the thread has attached. stop() and the destructor run on the
// owner's thread; they also release a thread still waiting at the gate, so
// that stopping never hangs on a JVM that never becomes ready.
//
// A thread that could not attach, or was stopped at the gate, ends the
// model's loop before it starts: the subclass's doHandle never runs without a
// JNI environment.
#ifndef ZRA_AGENT_TASK_H
#define ZRA_AGENT_TASK_H

#include <ace/Guard_T.h>
#include <ace/Reactor.h>
#include <ace/Time_Value.h>
#include <jni.h>
#include <jvmti.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <type_traits>

#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_MQTask.h"
#include "ZRA_TimerTask.h"
#include "ZRA_jniAPI.h"

// A task thread's wait at the JVM-ready gate (ZRA_AgentGlobal) that its owner
// can end: a stop must never hang on a JVM that never becomes ready.
class ZRA_ReadyGateWait {
 public:
  // Task's thread: waits until the JVM is ready; false when released by a
  // stop meanwhile (or before).
  bool pass() {
    ZRA_AgentGlobal* global = ZRA_AgentGlobal::data();
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, global->jvm_is_ready_lock, false);
    while (!ZRA_AgentGlobal::VMGlobals.jvm_is_ready && !m_stopping) global->jvm_is_ready_cond.wait();
    return !m_stopping;
  }

  // Owner's thread: true around the stop that joins the task's thread.
  void setStopping(bool stopping) {
    ZRA_AgentGlobal* global = ZRA_AgentGlobal::data();
    ACE_GUARD(ACE_Thread_Mutex, guard, global->jvm_is_ready_lock);
    m_stopping = stopping;
    // Every waiter wakes; the others find their own flags unchanged.
    if (stopping) global->jvm_is_ready_cond.broadcast();
  }

 private:
  // Under the gate's lock.
  bool m_stopping = false;
};

template <class TASK>
class ZRA_AgentTask : public TASK {
 public:
  // Over ZRA_PendingMQTask the period is 1 second.
  ZRA_AgentTask() : ZRA_AgentTask(std::is_base_of<ZRA_PendingMQTask, TASK>()) {}

  ~ZRA_AgentTask() override { ZRA_AgentTask::stop(); }

  JNIEnv* jni_env() const { return m_pEnv; }
  jlong jthreadId() const { return m_jthread_id; }
  ACE_thread_t sthreadId() const { return m_sthread_id; }
  pid_t osthreadId() const { return m_osthread_id; }

  // Keeps the name and names the calling thread with its first 15
  // characters (the system's limit). Nothing for null. Task's thread.
  void setThrName(const char* name) {
    if (name == nullptr) return;
    m_thr_name = name;
    pthread_setname_np(pthread_self(), m_thr_name.substr(0, MAX_THREAD_NAME).c_str());
  }

  // Releases the thread if it waits at the gate, then stops the model (ends
  // its loop and joins the thread).
  bool stop() override {
    m_gate.setStopping(true);
    bool stopped = TASK::stop();
    m_gate.setStopping(false);
    return stopped;
  }

  // stop() in the model's two halves; a thread left running keeps the gate
  // released.
  void beginStop() {
    m_gate.setStopping(true);
    TASK::beginStop();
  }
  bool finishStop(std::chrono::steady_clock::time_point deadline) {
    if (!TASK::finishStop(deadline)) return false;
    m_gate.setStopping(false);
    return true;
  }

  // Waits at the gate, attaches as a daemon and records the thread's ids.
  // False when stopped at the gate or when the attach failed; the loop then
  // does not run.
  bool doPreStart() override {
    ZRA_LOG_INFO("Wait for JVM to become ready");
    if (!m_gate.pass()) {
      endLoop(*this);
      return false;
    }
    JavaVM* vm = ZRA_AgentGlobal::VMGlobals.java_vm;
    void* env = nullptr;
    jint rc = vm != nullptr ? vm->AttachCurrentThreadAsDaemon(&env, nullptr) : JNI_ERR;
    if (rc != JNI_OK || env == nullptr) {
      ZRA_LOG_FATAL("Failed to attach the thread " << static_cast<ACE_UINT64>(pthread_self()) << " to JVM "
                                                   << static_cast<ACE_INT32>(rc));
      endLoop(*this);
      return false;
    }
    m_pEnv = static_cast<JNIEnv*>(env);

    jvmtiEnv* jvmti = ZRA_AgentGlobal::VMGlobals.jvmti_env;
    jthread thread = nullptr;
    if (jvmti != nullptr && jvmti->GetCurrentThread(&thread) == JVMTI_ERROR_NONE && thread != nullptr) {
      m_jthread_id = ZRA_jniAPI::getThreadId(m_pEnv, thread);
      // The thread never returns to Java: its local references stay until it detaches.
      m_pEnv->DeleteLocalRef(thread);
    }
    m_sthread_id = pthread_self();
    m_osthread_id = static_cast<pid_t>(syscall(SYS_gettid));
    ZRA_LOG_INFO("Thread [" << m_thr_name << "] PTHREAD_ID " << static_cast<ACE_INT64>(m_sthread_id) << " JVM_ID "
                            << static_cast<ACE_INT64>(m_jthread_id) << " OS_ID "
                            << static_cast<ACE_INT32>(m_osthread_id) << " attached to JVM");
    return true;
  }

  // Detaches the thread (also after a failed attach); true when the JVM
  // accepted.
  bool doPreStop() override {
    ZRA_LOG_INFO("Detach thread " << static_cast<ACE_INT64>(m_sthread_id) << " from JVM "
                                  << static_cast<ACE_INT64>(m_jthread_id));
    JavaVM* vm = ZRA_AgentGlobal::VMGlobals.java_vm;
    return vm != nullptr && vm->DetachCurrentThread() == JNI_OK;
  }

 private:
  static constexpr size_t MAX_THREAD_NAME = 15;

  explicit ZRA_AgentTask(std::true_type) : TASK(ACE_Time_Value(1)) {}
  explicit ZRA_AgentTask(std::false_type) : TASK() {}

  // Ends the model's loop from the task's own thread before the loop starts,
  // as the model's stop would without joining: the thread goes on to
  // doPreStop.
  static void endLoop(ZRA_TimerTask& task) {
    if (ACE_Reactor* loop = task.reactor()) loop->end_reactor_event_loop();
  }
  static void endLoop(ZRA_BlockingMQTask& task) { task.msg_queue()->deactivate(); }
  static void endLoop(ZRA_PendingMQTask& task) { task.msg_queue()->deactivate(); }

  JNIEnv* m_pEnv = nullptr;
  jlong m_jthread_id = 0;
  ACE_thread_t m_sthread_id = 0;
  pid_t m_osthread_id = 0;
  std::string m_thr_name;
  ZRA_ReadyGateWait m_gate;
};

#endif
