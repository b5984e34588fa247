#include "ZRA_Logger.h"

#include <ace/OS_NS_sys_time.h>
#include <ace/Thread_Manager.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "ZRA_LoggerSink.h"
#include "ZRA_Utils.h"

const char ZRA_Logger::ms_logLevelNames[ZRA_Logger::LL_END][6] = {"DEBUG", "INFO", "ERROR", "FATAL"};

std::atomic<ZRA_Logger*> ZRA_Logger::ms_published[ZRA_Logger::LG_END];
std::mutex ZRA_Logger::m_lock[ZRA_Logger::LG_END];
ZRA_Logger::AtExit ZRA_Logger::ms_atExit;

namespace {

const char THROTTLE_NOTICE[] = " Logger has been throttled , ignoring the message\n";

constexpr std::chrono::milliseconds SINK_START_LIMIT(5000);
constexpr std::chrono::milliseconds SINK_EXIT_LIMIT(1000);

// ZRA_LOG_FILE_PATH, when set, wins over any folder given. Below a folder
// that others can write, such as /tmp, only a folder of our own, reached
// through no link, is used: another user could otherwise send the log
// elsewhere (checkPath).
void giveFolder(ZRA_LoggerFile_Sink& sink, std::string folder) {
  if (const char* forced = std::getenv("ZRA_LOG_FILE_PATH")) folder = forced;
  bool usable = ZRA_Utils::checkPath(folder);
  sink.setLoggerPath(folder, usable);
}

typedef std::chrono::steady_clock::duration Ticks;

Ticks::rep nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// One write(2), so that notices of several threads never run together.
void writeThrottleNotice() {
  while (::write(STDERR_FILENO, THROTTLE_NOTICE, sizeof(THROTTLE_NOTICE) - 1) == -1 && errno == EINTR) {
  }
}

// Never waits: items carry no bytes, so only a closed queue refuses one.
void append(ZRA_LoggerBase_Sink& sink, const ZRA_LogItem& item) {
  ZRA_LogItem* copy = new ZRA_LogItem(item);
  ACE_Time_Value noWait(ACE_Time_Value::zero);
  if (sink.putq(copy, &noWait) == -1) copy->release();
}

template <typename T>
void appendNumber(std::string& out, T value, int base = 10) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, base);
  out.append(buf, res.ptr);
}

}  // namespace

ZRA_Logger::ZRA_Logger(LogLevel level, ACE_INT16 highWaterMark)
    : m_highWaterMark(static_cast<size_t>(highWaterMark)), m_loggerLevel(level), m_dropped(0), m_lastDrop(0) {}

ZRA_Logger_t ZRA_Logger::instance(Type type) {
  unsigned slot = type == LG_CONSOLE || type == LG_FILE ? type : LG_RAW;
  ZRA_Logger* published = ms_published[slot].load(std::memory_order_acquire);
  if (published != nullptr) return ZRA_Logger_t(ZRA_Logger_t(), published);

  std::lock_guard<std::mutex> guard(m_lock[slot]);
  published = ms_published[slot].load(std::memory_order_relaxed);
  if (published == nullptr) {
    // Task threads of this library run until the process ends; ACE must not
    // wait for them when its object manager is torn down at exit.
    ACE_Thread_Manager::instance()->wait_on_exit(0);

    ZRA_Logger* logger = new ZRA_Logger(ms_defaultLevel, static_cast<ACE_INT16>(HIGH_WATER_MARK));
    logger->m_highWaterMark = HIGH_WATER_MARK;
    switch (slot) {
      case LG_CONSOLE:
        logger->m_sinkSP = std::make_shared<ZRA_LoggerConsole_Sink>(nullptr);
        break;
      case LG_FILE:
        logger->m_sinkSP = std::make_shared<ZRA_LoggerFile_Sink>(nullptr);
        break;
      default:
        logger->m_sinkSP = std::make_shared<ZRA_RawFileWriter_Sink>(nullptr);
        break;
    }
    logger->m_sinkSP->init();
    // A backlog after which nothing is logged is counted by the sink thread.
    logger->m_sinkSP->setBacklogCheck([logger] {
      logger->endBacklog(false);
      return logger->backlogDue();
    });
    // The forced folder holds from the first record, whether or not anyone
    // ever names one.
    if (slot == LG_FILE && std::getenv("ZRA_LOG_FILE_PATH") != nullptr) {
      giveFolder(static_cast<ZRA_LoggerFile_Sink&>(*logger->m_sinkSP), std::string());
    }
    if (logger->m_sinkSP->activate() == -1 || !logger->m_sinkSP->waitRunning(SINK_START_LIMIT)) {
      std::cerr << "ZRA: could not start the logger thread " << logger->m_sinkSP->name() << std::endl;
    }
    // Published only once the sink exists and runs.
    ms_published[slot].store(logger, std::memory_order_release);
    published = logger;
  }
  return ZRA_Logger_t(ZRA_Logger_t(), published);
}

void ZRA_Logger::drain(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The file and raw sinks report their own failures on the console: it goes last.
  for (unsigned slot : {LG_RAW, LG_FILE, LG_CONSOLE}) {
    ZRA_Logger* logger = ms_published[slot].load(std::memory_order_acquire);
    if (logger == nullptr) continue;
    // A forked child has no sink thread, and may not take the queue's lock.
    if (!logger->m_sinkSP->inOwnProcess()) continue;
    // A backlog not over yet is counted now, behind what waits.
    logger->endBacklog(true);
    logger->m_sinkSP->drain(deadline);
  }
}

// What still waits is written first; then the sink threads leave their loops,
// all at once, and each is joined before ACE's own objects are torn down (a
// thread still running ACE code then would crash the exit). The loggers and
// sinks stay: JVM threads may still log while the process exits, and their
// records are dropped.
ZRA_Logger::AtExit::~AtExit() {
  // Records that wait for a folder until the deadline set when the JVM became
  // ready go to the fallback folder now, as they would have then.
  ZRA_Logger* file = ms_published[LG_FILE].load(std::memory_order_acquire);
  if (file != nullptr) file->m_sinkSP->startDueNow();
  drain(DRAIN_LIMIT);
  for (auto& published : ms_published) {
    ZRA_Logger* logger = published.load(std::memory_order_acquire);
    if (logger != nullptr) logger->m_sinkSP->closeAtExit();
  }
  for (auto& published : ms_published) {
    ZRA_Logger* logger = published.load(std::memory_order_acquire);
    if (logger != nullptr) logger->m_sinkSP->joinAtExit(SINK_EXIT_LIMIT);
  }
}

void ZRA_Logger::logMessage(const ZRA_LogItem& item) {
  try {
    size_t waiting = m_sinkSP->msg_queue()->message_count();
    if (waiting >= m_highWaterMark) {
      m_lastDrop.store(nowTicks(), std::memory_order_relaxed);
      // Released: a thread that sees the count sees this drop's time.
      if (m_dropped.fetch_add(1, std::memory_order_release) == 0) writeThrottleNotice();
      return;
    }
    // A backlog that is over is counted ahead of this item.
    if (m_dropped.load(std::memory_order_acquire) != 0) endBacklog(false);
    append(*m_sinkSP, item);
  } catch (...) {
    // A log statement never throws into its caller.
  }
}

void ZRA_Logger::endBacklog(bool force) {
  try {
    if (m_dropped.load(std::memory_order_acquire) == 0) return;
    // The clock first: while records are still being dropped, no caller
    // takes the queue's lock to count what waits.
    if (!force && (Ticks(nowTicks() - m_lastDrop.load(std::memory_order_relaxed)) < BACKLOG_QUIET ||
                   m_sinkSP->msg_queue()->message_count() > BACKLOG_END_MARK)) {
      return;
    }
    std::lock_guard<std::mutex> guard(m_backlogLock);
    ACE_UINT64 dropped = m_dropped.load(std::memory_order_acquire);
    if (dropped == 0) return;
    ZRA_LogItem count(LL_INFO);
    count << __PRETTY_FUNCTION__ << ":[" << static_cast<int>(__LINE__) << "] Logger dropped " << dropped
          << " messages while throttled";
    append(*m_sinkSP, count);
    // Only now: a thread that finds none open queues its item after the
    // count. Items dropped meanwhile stay for the next count.
    m_dropped.fetch_sub(dropped, std::memory_order_release);
  } catch (...) {
    // Never throws into a log statement.
  }
}

std::chrono::steady_clock::time_point ZRA_Logger::backlogDue() const {
  if (m_dropped.load(std::memory_order_acquire) == 0) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(Ticks(m_lastDrop.load(std::memory_order_relaxed))) + BACKLOG_QUIET;
}

void ZRA_Logger::alertMessage(const char* text) {
  if (text != nullptr) m_sinkSP->write(text);
}

bool ZRA_Logger::checkRate(ACE_UINT32 seconds, const std::string& id) {
  std::lock_guard<std::mutex> guard(m_rate_lock);
  ACE_Time_Value now = ACE_OS::gettimeofday();
  auto it = m_rate_limit.find(id);
  if (it != m_rate_limit.end()) {
    ACE_Time_Value elapsed = now - it->second;
    if (elapsed.sec() < static_cast<time_t>(seconds)) return false;
    it->second = now;
    return true;
  }
  m_rate_limit.emplace(id, now);
  return true;
}

void ZRA_Logger::setLogPath(std::string folder) {
  giveFolder(static_cast<ZRA_LoggerFile_Sink&>(*ref(LG_FILE).m_sinkSP), std::move(folder));
}

void ZRA_Logger::startFileLogBy(std::chrono::milliseconds limit) {
  ref(LG_FILE).m_sinkSP->startBy(std::chrono::steady_clock::now() + limit);
}

ZRA_LogItem::ZRA_LogItem(ZRA_Logger::LogLevel severity) : ZRA_LogItem(severity, std::time(nullptr)) {}

ZRA_LogItem::ZRA_LogItem(ZRA_Logger::LogLevel severity, time_t when)
    : ACE_Message_Block(static_cast<size_t>(0)),
      m_severity(severity),
      m_threadNum(static_cast<ACE_UINT64>(pthread_self())),
      m_curTime(when) {}

ZRA_LogItem::ZRA_LogItem(const ZRA_LogItem& other)
    : ACE_Message_Block(static_cast<size_t>(0)),
      m_severity(other.m_severity),
      m_threadNum(other.m_threadNum),
      m_curTime(other.m_curTime),
      m_buffer(other.m_buffer) {}

ZRA_LogItem& ZRA_LogItem::operator<<(const char* text) {
  if (text != nullptr) m_buffer.append(text);
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(const std::string& text) {
  m_buffer.append(text);
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(bool value) {
  m_buffer.append(value ? "true" : "false");
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(ACE_INT32 value) {
  appendNumber(m_buffer, value);
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(ACE_INT16 value) {
  appendNumber(m_buffer, static_cast<int>(value));
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(ACE_INT64 value) {
  appendNumber(m_buffer, value);
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(long long value) {
  appendNumber(m_buffer, value);
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(ACE_UINT32 value) {
  appendNumber(m_buffer, value);
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(ACE_UINT16 value) {
  appendNumber(m_buffer, static_cast<unsigned>(value));
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(ACE_UINT64 value) {
  appendNumber(m_buffer, value);
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(unsigned long long value) {
  appendNumber(m_buffer, value);
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(double value) {
  char buf[400];  // "%f" of the largest double is 316 characters
  int n = std::snprintf(buf, sizeof(buf), "%f", value);
  if (n > 0) m_buffer.append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(const void* pointer) {
  m_buffer.append("0x");
  appendNumber(m_buffer, reinterpret_cast<uintptr_t>(pointer), 16);
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(const ACE_Time_Value& value) {
  time_t secs = value.sec();
  struct tm tm;
  char buf[20];
  if (gmtime_r(&secs, &tm) != nullptr && std::strftime(buf, sizeof(buf), "%d/%m/%Y %H:%M:%S", &tm) > 0) {
    m_buffer.append(buf);
  }
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(const ACE_INET_Addr& addr) {
  char host[64];
  if (addr.get_host_addr(host, sizeof(host)) != nullptr) m_buffer.append(host);
  m_buffer.append(":");
  appendNumber(m_buffer, static_cast<unsigned>(addr.get_port_number()));
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(const ZRA_errno& err) {
  char buf[128];
  m_buffer.append(" error : ");
  m_buffer.append(strerror_r(err.code, buf, sizeof(buf)));
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(const ZRA_LogItem& other) {
  m_buffer.append(other.m_buffer);
  return *this;
}

ZRA_LogItem& ZRA_LogItem::operator<<(const Bytes& bytes) {
  const signed char* p = static_cast<const signed char*>(bytes.second);
  m_buffer.append("[");
  for (ACE_UINT64 i = 0; p != nullptr && i < bytes.first; ++i) {
    if (i != 0) m_buffer.append(",");
    appendNumber(m_buffer, static_cast<int>(p[i]));
  }
  m_buffer.append("]");
  return *this;
}
