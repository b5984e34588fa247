// The agent's logger front end: three process-wide loggers (console, file,
// raw), each feeding one sink thread (ZRA_LoggerSink.h) through a bounded
// queue. Log statements use the ZRA_LOG macros below, which test the level
// before anything is built or formatted.
#ifndef ZRA_LOGGER_H
#define ZRA_LOGGER_H

#include <ace/Basic_Types.h>
#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <boost/container/flat_map.hpp>
#include <boost/noncopyable.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class ZRA_LoggerBase_Sink;
class ZRA_LogItem;
class ZRA_Logger;

typedef std::shared_ptr<ZRA_Logger> ZRA_Logger_t;

class ZRA_Logger : private boost::noncopyable {
 public:
  enum Type { LG_CONSOLE = 0, LG_FILE = 1, LG_RAW = 2, LG_END = 3 };
  enum LogLevel { LL_DEBUG = 0, LL_INFO = 1, LL_ERROR = 2, LL_FATAL = 3, LL_END = 4 };

  typedef std::shared_ptr<ZRA_LoggerBase_Sink> LoggerSink;

  static const char ms_logLevelNames[LL_END][6];
  static constexpr LogLevel ms_defaultLevel = LL_INFO;
  static constexpr size_t HIGH_WATER_MARK = 300;
  // A backlog of dropped records ends once no more than BACKLOG_END_MARK
  // wait and none was dropped for BACKLOG_QUIET: a sink that catches up
  // between two time slices of a burst does not end it.
  static constexpr size_t BACKLOG_END_MARK = HIGH_WATER_MARK / 2;
  static constexpr std::chrono::milliseconds BACKLOG_QUIET{1000};
  // How long writing what waits may hold up a failed start or the process exit.
  static constexpr std::chrono::milliseconds DRAIN_LIMIT{1000};
  // How long the file log keeps its records waiting for a folder once the JVM
  // is ready.
  static constexpr std::chrono::milliseconds FOLDER_LIMIT{5000};

  // The logger of a type, created with its running sink on first use; any type
  // other than LG_CONSOLE and LG_FILE gives the raw logger. Any thread. The
  // pointer owns nothing: loggers are never destroyed, so threads that still
  // log while the process exits find them.
  static ZRA_Logger_t instance(Type type);

  // Same logger without a reference-count round trip: the hot path of the log
  // macros. Loggers live until the process ends, so the reference stays valid.
  static ZRA_Logger& ref(Type type) {
    unsigned slot = type == LG_CONSOLE || type == LG_FILE ? type : LG_RAW;
    ZRA_Logger* logger = ms_published[slot].load(std::memory_order_acquire);
    return logger != nullptr ? *logger : *instance(static_cast<Type>(slot));
  }

  bool isFor(LogLevel level) const { return m_loggerLevel <= level; }

  // Queues a copy of the item for the sink thread, or drops it when
  // HIGH_WATER_MARK items already wait. The first item dropped in a backlog
  // writes one notice on standard error; the first item queued once the
  // backlog is over comes after a line that counts the items dropped in it.
  // Any thread; no lock beyond the queue's while no backlog is open.
  void logMessage(const ZRA_LogItem& item);

  // Writes the text at once with write(2): no queue, lock, allocation or
  // formatting, so it is safe in a signal handler.
  void alertMessage(const char* text);

  // True at most once per `seconds` for one id. Any thread.
  bool checkRate(ACE_UINT32 seconds, const std::string& id);

  // Gives the file logger its folder (ZRA_LOG_FILE_PATH wins, and holds from
  // the file logger's creation even if this is never called; an unusable
  // folder falls back to "/tmp" with a console line) and lets its sink start
  // writing. Any thread.
  static void setLogPath(std::string folder);

  // The file log starts writing within `limit`: in "/tmp" when no folder was
  // given by then. Called when the JVM-ready gate opens; the first call
  // counts. Any thread.
  static void startFileLogBy(std::chrono::milliseconds limit = FOLDER_LIMIT);

  // Waits until the records queued so far are written, by every sink that
  // can write them (the file sink only once it has its folder, or its
  // startFileLogBy deadline falls within `limit`), for at most
  // `limit` in all. Any thread but a sink's; a failed start and the process
  // exit call it, so that their last lines survive.
  static void drain(std::chrono::milliseconds limit = DRAIN_LIMIT);

  const LoggerSink& sink() const { return m_sinkSP; }

 private:
  // At process exit: drains (the file log falls back at once if its
  // startFileLogBy deadline is still ahead), then ends and joins the sink
  // threads.
  struct AtExit {
    ~AtExit();
  };

  ZRA_Logger(LogLevel level, ACE_INT16 highWaterMark);
  ~ZRA_Logger() = default;

  // Ends an open backlog with the line that counts the items dropped in it,
  // queued behind what waits: once no more than BACKLOG_END_MARK wait and
  // none was dropped for BACKLOG_QUIET, or at once when `force`. Any thread;
  // only the one that ends it queues the line.
  void endBacklog(bool force);
  // When endBacklog may next end the backlog open now; max() when none is.
  std::chrono::steady_clock::time_point backlogDue() const;

  LoggerSink m_sinkSP;
  size_t m_highWaterMark;
  LogLevel m_loggerLevel;
  boost::container::flat_map<std::string, ACE_Time_Value> m_rate_limit;
  std::mutex m_rate_lock;
  // Items dropped in the current backlog; 0 while there is none.
  std::atomic<ACE_UINT64> m_dropped;
  // When an item was last dropped, in steady-clock ticks.
  std::atomic<std::chrono::steady_clock::rep> m_lastDrop;
  // Held while a backlog ends: a thread that finds one open queues its item
  // only once the count is queued.
  std::mutex m_backlogLock;

  // The loggers, each set once its sink runs; never reset or freed.
  static std::atomic<ZRA_Logger*> ms_published[LG_END];
  static std::mutex m_lock[LG_END];
  static AtExit ms_atExit;
};

// Wraps an errno value; streamed into an item it appends " error : " and the
// system's text.
struct ZRA_errno {
  explicit ZRA_errno(int c) : code(c) {}
  int code;
};

// One log record: level, pthread id, time in seconds and text.
class ZRA_LogItem : public ACE_Message_Block {
 public:
  typedef std::pair<ACE_UINT64, const void*> Bytes;  // length and bytes, printed as signed values

  explicit ZRA_LogItem(ZRA_Logger::LogLevel severity);
  // A record of the given time, in seconds since the epoch.
  ZRA_LogItem(ZRA_Logger::LogLevel severity, time_t when);
  ZRA_LogItem(const ZRA_LogItem& other);
  ZRA_LogItem& operator=(const ZRA_LogItem&) = delete;
  ~ZRA_LogItem() override = default;

  const char* msgBuff() const { return m_buffer.c_str(); }
  const std::string& text() const { return m_buffer; }
  ZRA_Logger::LogLevel severity() const { return m_severity; }
  const char* severityName() const { return ZRA_Logger::ms_logLevelNames[m_severity]; }
  ACE_UINT64 threadNum() const { return m_threadNum; }
  time_t time() const { return m_curTime; }

  ZRA_LogItem& operator<<(const char* text);
  ZRA_LogItem& operator<<(const std::string& text);
  ZRA_LogItem& operator<<(bool value);
  ZRA_LogItem& operator<<(ACE_INT32 value);
  ZRA_LogItem& operator<<(ACE_INT16 value);
  ZRA_LogItem& operator<<(ACE_INT64 value);
  ZRA_LogItem& operator<<(long long value);
  ZRA_LogItem& operator<<(ACE_UINT32 value);
  ZRA_LogItem& operator<<(ACE_UINT16 value);
  ZRA_LogItem& operator<<(ACE_UINT64 value);
  ZRA_LogItem& operator<<(unsigned long long value);
  ZRA_LogItem& operator<<(double value);
  ZRA_LogItem& operator<<(const void* pointer);
  ZRA_LogItem& operator<<(const ACE_Time_Value& value);
  ZRA_LogItem& operator<<(const ACE_INET_Addr& addr);
  ZRA_LogItem& operator<<(const ZRA_errno& err);
  ZRA_LogItem& operator<<(const ZRA_LogItem& other);
  ZRA_LogItem& operator<<(const Bytes& bytes);

 private:
  ZRA_Logger::LogLevel m_severity;
  ACE_UINT64 m_threadNum;
  time_t m_curTime;
  std::string m_buffer;
};

// A log statement: the level is tested first; only then is the item built with
// the function's signature, ":[line] " and the message parts.
//   ZRA_LOG(LG_FILE, LL_INFO, "opened " << path);
#define ZRA_LOG(TYPE, LEVEL, PARTS)                                                    \
  do {                                                                                 \
    ZRA_Logger& zra_logger_ = ZRA_Logger::ref(ZRA_Logger::TYPE);                       \
    if (zra_logger_.isFor(ZRA_Logger::LEVEL)) {                                        \
      try {                                                                            \
        ZRA_LogItem zra_item_(ZRA_Logger::LEVEL);                                      \
        zra_item_ << __PRETTY_FUNCTION__ << ":[" << static_cast<int>(__LINE__) << "] " \
                  << PARTS;                                                            \
        zra_logger_.logMessage(zra_item_);                                             \
      } catch (...) {                                                                  \
      }                                                                                \
    }                                                                                  \
  } while (0)

#define ZRA_LOG_DEBUG(PARTS) ZRA_LOG(LG_FILE, LL_DEBUG, PARTS)
#define ZRA_LOG_INFO(PARTS) ZRA_LOG(LG_FILE, LL_INFO, PARTS)
#define ZRA_LOG_ERROR(PARTS) ZRA_LOG(LG_FILE, LL_ERROR, PARTS)
#define ZRA_LOG_FATAL(PARTS) ZRA_LOG(LG_FILE, LL_FATAL, PARTS)
#define ZRA_CONSOLE_INFO(PARTS) ZRA_LOG(LG_CONSOLE, LL_INFO, PARTS)
#define ZRA_CONSOLE_ERROR(PARTS) ZRA_LOG(LG_CONSOLE, LL_ERROR, PARTS)
#define ZRA_CONSOLE_FATAL(PARTS) ZRA_LOG(LG_CONSOLE, LL_FATAL, PARTS)

#endif
