/*
 * Watches one INI properties file, keeps its parsed contents and notifies subscribers after each
 * reload. open builds the path, writes a commented template if the file is missing, loads it once,
 * then activates a thread whose svc watches the file with inotify through a reactor of its own.
 * handle_input reloads when a writer closes the file and re-arms the watch when the file is
 * deleted, moved or replaced. load_configuration parses into a fresh heap, swaps it in under the
 * write lock, bumps the version and calls refresh on each live subscriber outside the lock.
 * valueof reads under the read lock and falls back to a default, and close stops the loop under
 * lock_ and joins the thread.
 */
#include "ZRA_PropsObserver.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <ace/Configuration_Import_Export.h>
#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Reactor.h>
#include <ace/Singleton.h>

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "ZRA_Logger.h"
#include "ZRA_TablePrinter.h"
#include "ZRA_Utils.h"
#include "securec.h"

namespace {

typedef zra::utils::Constants Constants;

struct TemplateLine {
  const char* key;
  const char* format;
};

// The commented lines of a fresh file, in this order.
const TemplateLine TEMPLATE_LINES[] = {
    {Constants::PERSIST_TELEMETRY_PARAM_NAME, "#%s=false\n"},
    {Constants::SANITY_CHECK_OUTGOING_MSG_NAME, "#%s=false\n"},
    {Constants::HEAP_GENERATE_HISTOGRAM_PARAM_NAME, "#%s=false\n"},
    {Constants::HEAP_REPORT_PERIOD_PARAM_NAME, "#%s=1\n"},
    {Constants::HEAP_SAMPLING_INTERVAL_PARAM_NAME, "#%s=100\n"},
    {Constants::SLOW_TELEMETRY_SAMPLING_PERIOD_PARAM_NAME, "#%s=2000\n"},
    {Constants::TELEMETRY_SAMPLED_BULK_SIZE_PARAM_NAME, "#%s=100\n"},
    {Constants::SLOW_TELEMETRY_SAMPLED_BULK_SIZE_PARAM_NAME, "#%s=100\n"},
    {Constants::STACK_SAMPLING_PERIOD_PARAM_NAME, "#%s=50\n"},
    {Constants::TELEMETRY_SAMPLING_PERIOD_PARAM_NAME, "#%s=50\n"},
    {Constants::BUCKET_SIZE_MS_PARAM_NAME, "#%s=50\n"},
    {Constants::ENABLE_AGCT_API_PARAM_NAME, "#%s=true\n"},
    {Constants::THREAD_STATE_IO_COUNTER_THRESHOLD, "#%s=50\n"},
    {Constants::THREAD_STATE_IO_LATENCY_THRESHOLD, "#%s=2000\n"},
    {Constants::THREAD_STATE_IO_BYTES_THRESHOLD, "#%s=1000\n"},
};

// Room for one event header plus a name of up to 4096 bytes and one more byte.
const size_t EVENT_BUFFER_SIZE = sizeof(struct inotify_event) + 4096 + 1;

// A sign would wrap into a huge unsigned value: refused.
bool convert(const std::string& text, unsigned int& o_value) {
  // "-5" is refused here. Any other bad text makes lexical_cast throw, and valueof catches that.
  if (text.find('-') != std::string::npos) return false;
  o_value = boost::lexical_cast<unsigned int>(text);
  return true;
}

// Periods and bucket lengths divide later: only a positive count is one.
template <class Duration>
bool convertPeriod(const std::string& text, Duration& o_value) {
  // "0" and "-3" return false, so valueof logs the name and uses the default.
  long count = boost::lexical_cast<long>(text);
  if (count <= 0) return false;
  o_value = Duration(count);
  return true;
}

// These overloads are picked by the convert(text, o_value) call in valueof, by the type of
// o_value.
bool convert(const std::string& text, std::chrono::milliseconds& o_value) { return convertPeriod(text, o_value); }
bool convert(const std::string& text, std::chrono::seconds& o_value) { return convertPeriod(text, o_value); }

}  // namespace

// Created on the first call under ACE_Thread_Mutex; being unmanaged, ACE does not destroy it at
// exit.
ZRA_PropsObserver* ZRA_PropsObserver::instance() {
  return ACE_Unmanaged_Singleton<ZRA_PropsObserver, ACE_Thread_Mutex>::instance();
}

// m_lifeId 0 means nothing is loaded yet, so valueof_impl reports every key as absent.
ZRA_PropsObserver::ZRA_PropsObserver()
    : m_lifeId(0),
      m_wd(-1),
      m_fd(-1),
      monitor_flags(MONITOR_FLAGS),
      m_last_load_time(0UL),
      m_watcher(nullptr),
      m_stopRequested(false) {
  m_props_full_name[0] = '\0';
}

// close joins the watcher thread before the subscriber set is cleared.
ZRA_PropsObserver::~ZRA_PropsObserver() {
  close();
  m_observables.clear();
}

int ZRA_PropsObserver::open(const char* i_props_path, const char* i_props_file_name) {
  // Refused once a load has succeeded. If the first load failed, m_lifeId is still 0 and open can
  // be called again.
  if (m_lifeId.value() != 0) return Constants::ERROR;
  std::string fullName = (boost::format("%1%/%2%") % i_props_path % i_props_file_name).str();
  // The name must fit with its terminator, so a buffer of N bytes takes at most N-1 characters.
  if (fullName.size() >= sizeof(m_props_full_name)) {
    ZRA_LOG_ERROR("Properties file name too long : " << fullName);
    return Constants::ERROR;
  }
  strcpy_s(m_props_full_name, sizeof(m_props_full_name), fullName.c_str());
  // The template is written only when the file is absent. The load's result is not checked: open
  // can succeed with nothing loaded, and values stay at their defaults until a later reload.
  if (::access(m_props_full_name, F_OK) != 0) writeTemplate(i_props_path, i_props_file_name);
  load_configuration();
  return activate() == 0 ? Constants::SUCCESS : Constants::ERROR;
}

// Writes the section header, then each key commented out with its default value, in TEMPLATE_LINES
// order.
void ZRA_PropsObserver::writeTemplate(const char* i_props_path, const char* i_props_file_name) {
  // With "a+", a file that appears between the access check and this call keeps its content, and
  // the template goes after it.
  FILE* file = std::fopen(m_props_full_name, "a+");
  if (file == nullptr) {
    ZRA_LOG_ERROR("Failed to open a properties file [" << i_props_file_name << "] , check folder [" << i_props_path
                                                        << "] for permitions");
    return;
  }
  std::fprintf(file, "[%s]\n", SECTION_NAME);
  for (const TemplateLine& line : TEMPLATE_LINES) std::fprintf(file, line.format, line.key);
  std::fclose(file);
}

int ZRA_PropsObserver::close() {
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, lock_, Constants::ERROR);
    m_stopRequested = true;
    // Under lock_, svc either sees m_stopRequested before its loop starts or has its published
    // loop ended here.
    if (m_watcher != nullptr) m_watcher->end_reactor_event_loop();
  }
  // Outside the lock: ACE takes it when the thread leaves.
  int joined = wait();
  ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, lock_, Constants::ERROR);
  // The flag is cleared only after a successful join, so a failed join leaves any later svc
  // stopping at once.
  if (joined == 0) m_stopRequested = false;
  return joined == 0 ? Constants::SUCCESS : Constants::ERROR;
}

// Observers are held weakly. Expired ones stay in the set and are skipped when a reload runs.
void ZRA_PropsObserver::subscribe(const std::weak_ptr<ZRA_Refreshable>& observer) {
  ACE_WRITE_GUARD(ACE_RW_Mutex, guard, m_mutex);
  m_observables.insert(observer);
}

template <class T>
bool ZRA_PropsObserver::valueof(const char* i_name, T& o_value, const T& i_default) const {
  std::string text;
  if (valueof_impl(i_name, text)) {
    try {
      // A missing key or an unloaded configuration returns false with no log. Bad text such as
      // "abc" for unsigned int is logged, and the default is used.
      if (convert(text, o_value)) return true;
    } catch (const boost::bad_lexical_cast&) {
    }
    ZRA_LOG_ERROR(" Bad casting for parameter : " << i_name);
  }
  o_value = i_default;
  return false;
}

// The template body lives in this file, so only these three types can be used from other files.
template bool ZRA_PropsObserver::valueof<unsigned int>(const char*, unsigned int&, const unsigned int&) const;
template bool ZRA_PropsObserver::valueof<std::chrono::milliseconds>(const char*, std::chrono::milliseconds&,
                                                                    const std::chrono::milliseconds&) const;
template bool ZRA_PropsObserver::valueof<std::chrono::seconds>(const char*, std::chrono::seconds&,
                                                               const std::chrono::seconds&) const;

bool ZRA_PropsObserver::valueof(const char* i_name, std::string& o_value, const char* i_default) const {
  if (valueof_impl(i_name, o_value)) return true;
  o_value = i_default;
  return false;
}

bool ZRA_PropsObserver::valueof_impl(const char* i_name, std::string& o_value) const {
  ACE_READ_GUARD_RETURN(ACE_RW_Mutex, guard, m_mutex, false);
  if (m_lifeId.value() == 0 || !m_pConfiguration) return false;
  ACE_Configuration_Section_Key section;
  // create is false, so a missing section is not added; the key then counts as absent.
  if (m_pConfiguration->open_section(m_pConfiguration->root_section(), SECTION_NAME, false, section) != 0) return false;
  ACE_TString value;
  if (m_pConfiguration->get_string_value(section, i_name, value) != 0) return false;
  o_value = value.c_str();
  return true;
}

std::string ZRA_PropsObserver::dump() const {
  ACE_READ_GUARD_RETURN(ACE_RW_Mutex, guard, m_mutex, "ERROR failed to generate debug print");
  // The title is the version and the load second, e.g. "Version 3-<seconds>".
  std::string title = "Version " + std::to_string(m_lifeId.value()) + "-" + std::to_string(m_last_load_time.value());
  zra::utils::VariadicTable<int, std::string, std::string> table({"id", "name", "value"}, title, 20, 1);
  ACE_Configuration_Section_Key section;
  if (m_pConfiguration &&
      m_pConfiguration->open_section(m_pConfiguration->root_section(), SECTION_NAME, false, section) == 0) {
    ACE_TString name;
    ACE_Configuration::VALUETYPE type;
    // enumerate_values returns nonzero past the last index, which ends the loop.
    for (int index = 0; m_pConfiguration->enumerate_values(section, index, name, type) == 0; ++index) {
      ACE_TString value;
      m_pConfiguration->get_string_value(section, name.c_str(), value);
      table.addRow(index, name.c_str(), value.c_str());
    }
  }
  std::ostringstream out;
  table.print(out);
  return out.str();
}

int ZRA_PropsObserver::load_configuration() {
  // At most one load per wall-clock second. A second event in the same second returns ERROR and is
  // dropped, so a write that lands in that second is seen only on a later event.
  if (static_cast<unsigned long>(ACE_OS::gettimeofday().sec()) == m_last_load_time.value()) return Constants::ERROR;

  // Parsing happens outside the lock, so readers are not held up by file I/O. A parse failure
  // keeps the current configuration.
  std::unique_ptr<ACE_Configuration_Heap> loaded(new ACE_Configuration_Heap());
  ACE_Ini_ImpExp importer(*loaded);
  if (loaded->open() != 0 || importer.import_config(m_props_full_name) != 0) {
    ZRA_LOG_ERROR("Failed to load new configuration , skip load_configuration" << m_props_full_name);
    return Constants::ERROR;
  }

  Observers observers;
  {
    ACE_WRITE_GUARD_RETURN(ACE_RW_Mutex, guard, m_mutex, Constants::ERROR);
    // After the swap, loaded owns the old heap, which is freed at the reset below once the lock is
    // released.
    m_pConfiguration.swap(loaded);
    // 0 means "never loaded": the counter skips it when it wraps.
    if (++m_lifeId == 0) ++m_lifeId;
    m_last_load_time = static_cast<unsigned long>(ACE_OS::gettimeofday().sec());
    // Subscribers are copied so that refresh runs without m_mutex held, and a refresh handler can
    // still call valueof, which takes the read lock.
    observers = m_observables;
  }
  loaded.reset();

  for (const std::weak_ptr<ZRA_Refreshable>& observer : observers) {
    if (std::shared_ptr<ZRA_Refreshable> live = observer.lock()) {
      try {
        // An exception from one subscriber is logged, and the remaining subscribers still refresh.
        live->refresh();
      } catch (const std::exception& e) {
        ZRA_LOG_ERROR("Exception in refresh : " << e.what());
      } catch (...) {
        ZRA_LOG_ERROR("Unknown exception in refresh");
      }
    }
  }
  ZRA_LOG_INFO("New Configuration loaded" << dump());
  return Constants::SUCCESS;
}

int ZRA_PropsObserver::startWatching() {
  // Nonblocking, so the read loop in handle_input ends on a failed read once the queue is empty
  // instead of blocking the reactor thread.
  m_fd = inotify_init1(IN_NONBLOCK);
  if (m_fd < 0) {
    int error = errno;
    ZRA_LOG_ERROR("Failed to initilialize inotify_init " << std::strerror(error));
    m_fd = -1;
    return Constants::ERROR;
  }
  // The watch follows the file's inode, not its name, which is why handle_input re-arms it after a
  // replace.
  m_wd = inotify_add_watch(m_fd, m_props_full_name, static_cast<uint32_t>(monitor_flags));
  if (m_wd < 0) {
    int error = errno;
    ZRA_LOG_ERROR("Failed to initilialize inotify_add_watch " << std::strerror(error));
    stopWatching();
    return Constants::ERROR;
  }
  return Constants::SUCCESS;
}

// A second call finds m_fd at -1 and only resets the two fields.
void ZRA_PropsObserver::stopWatching() {
  if (m_fd >= 0) {
    if (m_wd >= 0) inotify_rm_watch(m_fd, m_wd);
    ::close(m_fd);
  }
  m_fd = -1;
  m_wd = -1;
}

int ZRA_PropsObserver::svc() {
  if (startWatching() != Constants::SUCCESS) {
    ZRA_LOG_ERROR("Failed to initilialize inotify_add_watch");
    return Constants::ERROR;
  }
  // The reactor lives on this thread's stack, so m_watcher is cleared under lock_ before it goes
  // out of scope.
  ACE_Reactor watcher;
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, lock_, Constants::ERROR);
    reactor(&watcher);
    m_watcher = &watcher;
    // close ran before the reactor was published: end the loop now so that it returns at once.
    if (m_stopRequested) watcher.end_reactor_event_loop();
  }
  int result = Constants::SUCCESS;
  // On failure the loop is skipped, but the cleanup below still runs.
  if (watcher.register_handler(m_fd, this, ACE_Event_Handler::READ_MASK) != 0) {
    int error = errno;
    ZRA_LOG_ERROR("Failed to add handler to inotify " << std::strerror(error));
    result = Constants::ERROR;
  } else {
    ZRA_LOG_INFO("Started reactor run event loop");
    watcher.restart(true);
    watcher.run_reactor_event_loop();
    ZRA_LOG_ERROR("End reactor event loop");
  }
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, lock_, Constants::ERROR);
    m_watcher = nullptr;
  }
  reactor(nullptr);
  // DONT_CALL keeps the reactor from calling handle_close on this object.
  if (m_fd >= 0) watcher.remove_handler(m_fd, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
  stopWatching();
  return result;
}

// Drains every queued event until read returns 0 or fails, reloading at most once per call however
// many events arrive.
int ZRA_PropsObserver::handle_input(ACE_HANDLE) {
  bool loaded = false;
  alignas(struct inotify_event) char buffer[EVENT_BUFFER_SIZE];
  for (;;) {
    std::memset(buffer, 0, sizeof(buffer));
    ssize_t length = ::read(m_fd, buffer, sizeof(buffer));
    if (length <= 0) break;
    size_t offset = 0;
    // Steps by header plus event->len. A header cut short at the end of the read ends the walk.
    while (offset + sizeof(struct inotify_event) <= static_cast<size_t>(length)) {
      const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
      offset += sizeof(struct inotify_event) + event->len;
      ACE_UINT32 mask = event->mask;
      if ((mask & IN_CLOSE_WRITE) != 0 && !loaded) {
        load_configuration();
        loaded = true;
      }
      // IN_IGNORED arrives once a watch is removed, and it is handled the same as a delete or
      // move.
      bool replaced = (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
      if (replaced) {
        // The file was removed, moved or replaced: watch the name again. The
        // rest of this read belongs to the old descriptor.
        reactor()->remove_handler(m_fd, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
        stopWatching();
        if (startWatching() != Constants::SUCCESS) {
          ZRA_LOG_ERROR("Failed to initilialize inotify_add_watch");
          return Constants::ERROR;
        }
        if (reactor()->register_handler(m_fd, this, ACE_Event_Handler::READ_MASK) != 0) {
          int error = errno;
          ZRA_LOG_ERROR("Failed to add handler to inotify " << std::strerror(error));
          stopWatching();
          return Constants::ERROR;
        }
        // Loads the new file's contents, because writes to it raised no event on the old watch.
        // The one-load-per-second check can still drop this load.
        if (!loaded) {
          load_configuration();
          loaded = true;
        }
      }
      ZRA_LOG_INFO("Configuration file reload new fd " << m_fd << " event->mask " << mask);
      // Events left in this buffer came from the old descriptor and are dropped; the outer loop
      // goes on reading the new one.
      if (replaced) break;
    }
  }
  return Constants::SUCCESS;
}
