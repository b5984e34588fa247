// The task interface every worker of the agent implements, the synchronous
// task, and the process-wide registry through which producers find the tasks
// they post to.
#ifndef ZRA_TASK_H
#define ZRA_TASK_H

#include <ace/RW_Mutex.h>
#include <ace/Singleton.h>
#include <ace/Task.h>
#include <ace/Thread_Manager.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <boost/any.hpp>
#include <boost/noncopyable.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>

#include "ZRA_Logger.h"
#include "ZRA_Message.h"

// A worker. `handle` is called by producers on their own threads; the hooks
// run where the thread model says: ZRA_TimerTask and ZRA_DeferTask
// (ZRA_TimerTask.h, ZRA_DeferTask.h), ZRA_BlockingMQTask and
// ZRA_PendingMQTask (ZRA_MQTask.h), or the caller's thread for ZRA_SynchTask.
class ZRA_Task : private boost::noncopyable {
 public:
  virtual ~ZRA_Task() = default;

  // Posts a message to the task; true when the task accepted it. Any thread.
  virtual bool handle(ZRA_Message::Type message) = 0;
  // Ends the task's work.
  virtual bool stop() { return true; }
  // The first thing the task's thread runs.
  virtual bool doPreStart() { return true; }
  // One message, or a tick when the message is empty.
  virtual bool doHandle(ZRA_Message::Type) { return true; }
  // The last thing the task's thread runs.
  virtual bool doPreStop() { return true; }

  // How long the agent's unload waits for a group of its threads to end. A
  // thread still busy then, in a call that does not return (into the host
  // agent, into async-profiler), is left running: the JVM's exit must not
  // wait for it.
  static constexpr std::chrono::milliseconds UNLOAD_STOP_LIMIT{2000};

  // Joins the task's thread once it has left its loop, if it does by
  // `deadline`; false, with the thread left running, otherwise. The owner's
  // thread, after the loop was told to end.
  static bool joinBy(ACE_Task_Base& task, std::chrono::steady_clock::time_point deadline) {
    // The thread manager's count, not thr_count(): that takes the task's
    // lock, which a timer task holds while an expiry runs.
    ACE_Thread_Manager* threads = task.thr_mgr();
    while (threads != nullptr && threads->num_threads_in_task(&task) > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Past its loop the thread only returns: the join is short.
    return task.wait() == 0;
  }

  // Stops tasks together at unload: ends every task's loop (beginStop), then
  // joins each thread that leaves within UNLOAD_STOP_LIMIT (finishStop), so
  // that the threads' ends and detaches overlap, which counts on a starved
  // CPU. Each task is a pointer, shared or plain, and null is skipped. True
  // when every thread was joined.
  template <class... TASKS>
  static bool stopTogether(const TASKS&... tasks) {
    (beginStopOf(tasks), ...);
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + UNLOAD_STOP_LIMIT;
    bool joined = true;
    ((joined = finishStopOf(tasks, deadline) && joined), ...);
    return joined;
  }

 protected:
  // Runs one hook on a task's thread: an exception it raises is logged and
  // ends only this call, never the thread.
  template <class Hook>
  static bool guarded(const char* name, Hook&& hook) noexcept {
    try {
      return hook();
    } catch (const std::exception& e) {
      ZRA_LOG_ERROR("Exception in " << name << " : " << e.what());
    } catch (...) {
      ZRA_LOG_ERROR("Unknown exception in " << name);
    }
    return false;
  }

 private:
  template <class POINTER>
  static void beginStopOf(const POINTER& task) {
    if (task) task->beginStop();
  }
  template <class POINTER>
  static bool finishStopOf(const POINTER& task, std::chrono::steady_clock::time_point deadline) {
    return !task || task->finishStop(deadline);
  }
};

// An ACE task whose owner starts its thread with activate and stops it (the
// thread models ZRA_BlockingMQTask, ZRA_PendingMQTask and ZRA_TimerTask). A
// stop that no thread has seen yet is pending: a thread that starts then ends
// at once, and activate starts none and returns -1. Joining a thread that ran
// spends the stop, so the task may be started again; the stop of a task whose
// thread never ran stays pending for good, so that a start coming after it
// (a task that another task's thread starts while the owner stops both)
// starts nothing.
//
// Threads: activate, requestStop and settleStop on the owner's thread;
// openUnlessStopped on the task's thread as it starts; stopPending on any.
template <class ACE_TASK>
class ZRA_StoppableTask : public ACE_TASK {
 public:
  int activate(long flags = THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, int n_threads = 1, int force_active = 0,
               long priority = ACE_DEFAULT_THREAD_PRIORITY, int grp_id = -1, ACE_Task_Base* task = nullptr,
               ACE_hthread_t thread_handles[] = nullptr, void* stack[] = nullptr, size_t stack_size[] = nullptr,
               ACE_thread_t thread_ids[] = nullptr, const char* thr_name[] = nullptr) override {
    // Under the lock while ACE starts the thread: a stop settled meanwhile
    // would not see the thread it has to join.
    std::lock_guard<std::mutex> guard(m_stopLock);
    if (m_stopPending) return -1;
    int started = ACE_TASK::activate(flags, n_threads, force_active, priority, grp_id, task, thread_handles, stack,
                                     stack_size, thread_ids, thr_name);
    if (started == 0) m_ran = true;
    return started;
  }

 protected:
  // Records the stop; `then` runs under the same lock, so that a thread
  // opening meanwhile sees both or neither.
  template <class Then>
  void requestStop(Then&& then) {
    std::lock_guard<std::mutex> guard(m_stopLock);
    m_stopPending = true;
    then();
  }
  void requestStop() {
    requestStop([] {});
  }

  // Runs `open` unless a stop is pending.
  template <class Open>
  void openUnlessStopped(Open&& open) {
    std::lock_guard<std::mutex> guard(m_stopLock);
    if (!m_stopPending) open();
  }

  bool stopPending() const { return m_stopPending; }

  // After requestStop: `join` (true when it joined) for a thread that ran,
  // which spends the stop; true at once when none ran, the stop then staying
  // pending. False when the join failed.
  template <class Join>
  bool settleStop(Join&& join) {
    {
      std::lock_guard<std::mutex> guard(m_stopLock);
      if (!m_ran) return true;
    }
    // Outside the lock: the thread takes it as it starts.
    if (!join()) return false;
    std::lock_guard<std::mutex> guard(m_stopLock);
    m_stopPending = false;
    m_ran = false;
    return true;
  }

 private:
  std::mutex m_stopLock;
  // Written under m_stopLock; read without it by the thread's loop.
  std::atomic<bool> m_stopPending{false};
  // A thread was started since the last settled stop; under m_stopLock.
  bool m_ran = false;
};

// A task without a thread: `handle` runs doHandle at once on the caller's
// thread and returns its result.
class ZRA_SynchTask : public ZRA_Task {
 public:
  bool handle(ZRA_Message::Type message) override { return doHandle(std::move(message)); }
};

// Tasks entered by the run-time type name of their class, so that a lookup
// finds exactly the object registered under the same class. The registry does
// not own the tasks; a task that registered itself removes its entry when it
// is destroyed. All operations are safe on any thread. The registry is never
// destroyed: task threads look tasks up until the process ends, also while
// its exit handlers (ACE's among them) run.
class ZRA_GlobalTasks : private boost::noncopyable {
 public:
  static ZRA_GlobalTasks* instance() {
    return ACE_Unmanaged_Singleton<ZRA_GlobalTasks, ACE_Thread_Mutex>::instance();
  }

  // The first registration of a class wins.
  template <class T>
  void add(T* task) {
    ACE_WRITE_GUARD(ACE_RW_Mutex, guard, m_lock);
    m_container.emplace(typeid(T).name(), boost::any(task));
  }

  // The registered T, or null.
  template <class T>
  T* get() const {
    ACE_READ_GUARD_RETURN(ACE_RW_Mutex, guard, m_lock, nullptr);
    auto entry = m_container.find(typeid(T).name());
    if (entry == m_container.end()) return nullptr;
    try {
      return boost::any_cast<T*>(entry->second);
    } catch (const boost::bad_any_cast& e) {
      ZRA_LOG_FATAL("task not found for key " << entry->first << " " << e.what());
    }
    return nullptr;
  }

  template <class T>
  void remove() {
    ACE_WRITE_GUARD(ACE_RW_Mutex, guard, m_lock);
    m_container.erase(typeid(T).name());
  }

  // Erases T's entry only when it holds `task`: a task leaving the registry
  // never removes another object of its class.
  template <class T>
  void remove(T* task) {
    ACE_WRITE_GUARD(ACE_RW_Mutex, guard, m_lock);
    auto entry = m_container.find(typeid(T).name());
    if (entry == m_container.end()) return;
    T* const* registered = boost::any_cast<T*>(&entry->second);
    if (registered != nullptr && *registered == task) m_container.erase(entry);
  }

 private:
  // The unmanaged singleton derives from the managed one.
  friend class ACE_Singleton<ZRA_GlobalTasks, ACE_Thread_Mutex>;
  friend class ACE_Unmanaged_Singleton<ZRA_GlobalTasks, ACE_Thread_Mutex>;
  ZRA_GlobalTasks() = default;
  ~ZRA_GlobalTasks() = default;

  mutable ACE_RW_Mutex m_lock;
  std::map<std::string, boost::any> m_container;
};

#endif
