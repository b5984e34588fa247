// The process-wide reader of the INI properties file "native-agent-props":
// typed lookups by key with a caller's default, a commented template written
// when the file is missing, and a watcher thread that reloads the file when it
// is rewritten or replaced and tells the subscribers.
#ifndef ZRA_PROPS_OBSERVER_H
#define ZRA_PROPS_OBSERVER_H

#include <ace/Atomic_Op.h>
#include <ace/Basic_Types.h>
#include <ace/Configuration.h>
#include <ace/RW_Mutex.h>
#include <ace/Singleton.h>
#include <ace/Task.h>
#include <ace/Thread_Mutex.h>

#include <boost/noncopyable.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>

// Told after each load, on the thread that loaded (outside the observer's
// lock, so it may look values up). Held by shared pointers; the observer
// keeps weak ones.
class ZRA_Refreshable {
 public:
  virtual bool refresh() = 0;

 protected:
  ~ZRA_Refreshable() = default;
};

// Threads: lookups, subscriptions and dump on any thread; `open` and `close`
// on the agent's entry-point threads; the watcher thread runs handle_input and
// reloads. Until `open` has loaded a file every lookup yields its default.
class ZRA_PropsObserver : public ACE_Task_Base, private boost::noncopyable {
 public:
  static constexpr const char* SECTION_NAME = "native-agent-props";
  static constexpr int MONITOR_FLAGS = 0xC08;  // IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF

  static ZRA_PropsObserver* instance();

  // Writes the template when `<i_props_path>/<i_props_file_name>` is missing,
  // loads it and starts the watcher thread. ERROR once a file was loaded.
  int open(const char* i_props_path, const char* i_props_file_name);

  // Ends the watcher's loop and joins its thread; the loaded values stay.
  int close();

  void subscribe(const std::weak_ptr<ZRA_Refreshable>& observer);

  // True when the key is set and its text converts: unsigned int (no sign),
  // std::chrono::milliseconds or seconds (a period: above 0). Otherwise false
  // with the default in o_value; a text that does not convert is logged.
  template <class T>
  bool valueof(const char* i_name, T& o_value, const T& i_default) const;
  bool valueof(const char* i_name, std::string& o_value, const char* i_default) const;

  bool valueof_impl(const char* i_name, std::string& o_value) const;

  ACE_UINT16 getLiveId() const { return m_lifeId.value(); }

  // The loaded values as a table.
  std::string dump() const;

  // Reloads the file (at most once per wall-clock second) and tells the
  // subscribers; the previous values stay when the file cannot be read.
  int load_configuration();

  int svc() override;
  int handle_input(ACE_HANDLE fd) override;

 protected:
  friend class ACE_Singleton<ZRA_PropsObserver, ACE_Thread_Mutex>;
  friend class ACE_Unmanaged_Singleton<ZRA_PropsObserver, ACE_Thread_Mutex>;
  ZRA_PropsObserver();
  ~ZRA_PropsObserver() override;

  typedef std::set<std::weak_ptr<ZRA_Refreshable>, std::owner_less<std::weak_ptr<ZRA_Refreshable>>> Observers;

  std::unique_ptr<ACE_Configuration_Heap> m_pConfiguration;
  mutable ACE_RW_Mutex m_mutex;
  ACE_Atomic_Op<ACE_Thread_Mutex, ACE_UINT16> m_lifeId;
  char m_props_full_name[4096];
  int m_wd;  // -1 when there is no watch
  int m_fd;  // -1 when there is no inotify descriptor
  int monitor_flags;
  Observers m_observables;
  ACE_Atomic_Op<ACE_Thread_Mutex, unsigned long> m_last_load_time;

 private:
  int startWatching();
  void stopWatching();
  void writeTemplate(const char* i_props_path, const char* i_props_file_name);

  // The watcher's reactor while its loop may run, and a close that came
  // before the loop was set up; both under the ACE task's lock.
  ACE_Reactor* m_watcher;
  bool m_stopRequested;
};

#endif
