// The task interface every worker of the agent implements, the synchronous
// task, and the process-wide registry through which producers find the tasks
// they post to.
#ifndef ZRA_TASK_H
#define ZRA_TASK_H

#include <ace/RW_Mutex.h>
#include <ace/Singleton.h>
#include <ace/Thread_Mutex.h>

#include <boost/any.hpp>
#include <boost/noncopyable.hpp>
#include <exception>
#include <map>
#include <string>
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
