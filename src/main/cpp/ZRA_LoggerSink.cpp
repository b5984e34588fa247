#include "ZRA_LoggerSink.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "securec.h"

namespace {

const char LOG_FILE_PREFIX[] = "ZRA";

// "<prefix>_<pid>_<dd>-<mm>-<yyyy>_<HH>-<MM>-<SS>" in local time.
std::string stampedName(const char* format, const char* dir) {
  time_t now = std::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[4096];
  int n;
  if (dir != nullptr) {
    n = snprintf_s(buf, sizeof(buf), sizeof(buf) - 1, format, dir, LOG_FILE_PREFIX, static_cast<unsigned>(getpid()),
                   static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_mon + 1),
                   static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_hour),
                   static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
  } else {
    n = snprintf_s(buf, sizeof(buf), sizeof(buf) - 1, format, LOG_FILE_PREFIX, static_cast<unsigned>(getpid()),
                   static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_mon + 1),
                   static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_hour),
                   static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
  }
  return n < 0 ? std::string() : std::string(buf);
}

// Queued behind the records that a drain waits for; reaching it tells the
// drain they are written.
class DrainMark : public ACE_Message_Block {
 public:
  explicit DrainMark(ACE_UINT64 seq) : ACE_Message_Block(static_cast<size_t>(0)), m_seq(seq) {}
  ACE_UINT64 seq() const { return m_seq; }

 private:
  ACE_UINT64 m_seq;
};

void writeAll(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

ZRA_LoggerBase_Sink::ZRA_LoggerBase_Sink(const char* name, bool start)
    : m_start(start),
      m_close(false),
      m_running(false),
      m_left(false),
      m_drainSeq(0),
      m_drained(0),
      m_pid(::getpid()),
      m_failing(false) {
  m_messageBuffer[0] = '\0';
  strcpy_s(m_name, sizeof(m_name), name);
}

ZRA_LoggerBase_Sink::~ZRA_LoggerBase_Sink() = default;

void ZRA_LoggerBase_Sink::write(const char*) {}

const char* ZRA_LoggerBase_Sink::formatMessage(const ZRA_LogItem& item) {
  time_t t = item.time();
  struct tm tm;
  gmtime_r(&t, &tm);
  snprintf_s(m_messageBuffer, sizeof(m_messageBuffer), LINE_MAX_CHARS, "(%ld) [%02d/%02d/%04d %02d:%02d:%02d] [%s]: %s",
             static_cast<long>(item.threadNum()), tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec, item.severityName(), item.msgBuff());
  return m_messageBuffer;
}

int ZRA_LoggerBase_Sink::close(u_long) {
  msg_queue()->close();
  m_close = true;
  m_gateCond.notify_all();
  return 0;
}

void ZRA_LoggerBase_Sink::startGate() {
  std::unique_lock<std::mutex> lock(m_gateLock);
  while (!m_start && !m_close) m_gateCond.wait_for(lock, std::chrono::seconds(1));
}

bool ZRA_LoggerBase_Sink::waitRunning(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_gateLock);
  return m_gateCond.wait_for(lock, limit, [this] { return m_running.load(); });
}

void ZRA_LoggerBase_Sink::closeAndJoin(std::chrono::milliseconds limit) {
  // A forked child has no sink thread, and the queue's lock may have been
  // held by it when the parent forked.
  if (m_pid != ::getpid()) return;
  close();
  {
    std::unique_lock<std::mutex> lock(m_gateLock);
    if (!m_gateCond.wait_for(lock, limit, [this] { return m_left.load() || !m_running.load(); })) return;
  }
  // The thread has left its loop (or never ran): joining takes no time now.
  if (m_running) wait();
}

bool ZRA_LoggerBase_Sink::drain(std::chrono::steady_clock::time_point deadline) {
  if (!m_start || m_close || !m_running || m_left || m_pid != ::getpid()) return false;
  ACE_UINT64 seq = m_drainSeq.fetch_add(1) + 1;
  try {
    DrainMark* mark = new DrainMark(seq);
    ACE_Time_Value noWait(ACE_Time_Value::zero);
    if (putq(mark, &noWait) == -1) {
      mark->release();
      return false;
    }
  } catch (...) {
    return false;
  }
  std::unique_lock<std::mutex> lock(m_gateLock);
  return m_gateCond.wait_until(lock, deadline, [this, seq] { return m_drained >= seq || m_left; }) &&
         m_drained >= seq;
}

bool ZRA_LoggerBase_Sink::firstFailure() {
  bool first = !m_failing;
  m_failing = true;
  return first;
}

int ZRA_LoggerBase_Sink::svc() {
  pthread_setname_np(pthread_self(), m_name);
  {
    std::lock_guard<std::mutex> lock(m_gateLock);
    m_running = true;
  }
  m_gateCond.notify_all();
  for (;;) {
    startGate();
    if (m_close) break;
    ACE_Message_Block* mb = nullptr;
    if (getq(mb) == -1) break;
    if (m_close) {
      mb->release();
      break;
    }
    try {
      if (ZRA_LogItem* item = dynamic_cast<ZRA_LogItem*>(mb)) {
        write(*item);
      } else if (DrainMark* mark = dynamic_cast<DrainMark*>(mb)) {
        {
          std::lock_guard<std::mutex> lock(m_gateLock);
          m_drained = std::max(m_drained, mark->seq());
        }
        m_gateCond.notify_all();
      }
    } catch (...) {
      // A failed write must never end the sink thread.
    }
    mb->release();
  }
  {
    std::lock_guard<std::mutex> lock(m_gateLock);
    m_left = true;
  }
  m_gateCond.notify_all();
  return 0;
}

FILE* ZRA_LoggerBase_Sink::openLogFile(const std::string& path, bool truncate) {
  // No symbolic link is followed, a FIFO does not block, and a file that is
  // not ours is neither emptied nor written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EPERM;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  if (truncate && ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return file;
}

void ZRA_LoggerConsole_Sink::write(const ZRA_LogItem& item) {
  std::fputs(formatMessage(item), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ZRA_LoggerConsole_Sink::write(const char* text) { writeAll(STDERR_FILENO, text); }

ZRA_LoggerFile_Sink::ZRA_LoggerFile_Sink(void*)
    : ZRA_LoggerBase_Sink("ZRALoggerF", false),
      m_pFileDesc(nullptr),
      m_alertFd(-1),
      m_fileName(stampedName("%s_%u_%02u-%02u-%04u_%02u-%02u-%02u", nullptr)),
      m_size(0),
      m_index(0),
      m_reopen(false) {}

ZRA_LoggerFile_Sink::~ZRA_LoggerFile_Sink() { forgetFile(); }

void ZRA_LoggerFile_Sink::setLoggerPath(const std::string& folder) {
  {
    std::lock_guard<std::mutex> guard(m_pathLock);
    m_loggerPath = folder;
  }
  {
    std::lock_guard<std::mutex> gate(m_gateLock);
    m_start = true;
  }
  m_gateCond.notify_all();
}

std::string ZRA_LoggerFile_Sink::loggerPath() {
  std::lock_guard<std::mutex> guard(m_pathLock);
  return m_loggerPath;
}

std::string ZRA_LoggerFile_Sink::filePath(unsigned index) {
  return loggerPath() + "/" + m_fileName + "_" + std::to_string(index) + ".log";
}

void ZRA_LoggerFile_Sink::forgetFile() {
  m_alertFd = -1;
  if (m_pFileDesc != nullptr) {
    std::fclose(m_pFileDesc);
    m_pFileDesc = nullptr;
  }
}

void ZRA_LoggerFile_Sink::write(const ZRA_LogItem& item) {
  std::string path = filePath(m_index);
  if (m_pFileDesc == nullptr) {
    // The first open empties the file; a reopen after a failed write appends.
    m_pFileDesc = openLogFile(path, !m_reopen);
    if (m_pFileDesc == nullptr) {
      int err = errno;
      if (firstFailure()) {
        ZRA_LOG(LG_CONSOLE, LL_FATAL,
                "Failed to open file [" << path << "] for writing , error " << std::strerror(err));
      }
      return;
    }
    m_size = 0;
    m_reopen = false;
    m_alertFd = fileno(m_pFileDesc);
  }
  int printed = std::fprintf(m_pFileDesc, "%s\n", formatMessage(item));
  // The data reaches the file at the flush: a full disk or a size limit shows there.
  if (printed < 0 || std::fflush(m_pFileDesc) != 0) {
    int err = errno;
    if (firstFailure()) {
      ZRA_LOG(LG_CONSOLE, LL_FATAL, "Failed to write to file [" << path << "] , error " << std::strerror(err));
    }
    forgetFile();
    m_reopen = true;
    return;
  }
  written();
  m_size += static_cast<ACE_UINT64>(printed);
  if (m_size > ROTATE_SIZE) rotate();
}

void ZRA_LoggerFile_Sink::rotate() {
  forgetFile();
  for (unsigned index = CLOSED_FILES - 1; index >= 1; --index) {
    std::rename(filePath(index).c_str(), filePath(index + 1).c_str());
  }
  // A current file that cannot become index 1 still holds the log: the next
  // record appends to it, and the rotation is tried again ROTATE_SIZE bytes on.
  if (std::rename(filePath(m_index).c_str(), filePath(1).c_str()) != 0) m_reopen = true;
}

void ZRA_LoggerFile_Sink::write(const char* text) {
  int fd = m_alertFd.load(std::memory_order_acquire);
  if (fd >= 0) writeAll(fd, text);
}

ZRA_RawFileWriter_Sink::ZRA_RawFileWriter_Sink(void*)
    : ZRA_LoggerBase_Sink("ZRALoggerR", true),
      m_pFileDesc(nullptr),
      m_fileName(stampedName("%s/%s_%u_%02u-%02u-%04u_%02u-%02u-%02u.data", "/tmp")),
      m_reopen(false) {}

ZRA_RawFileWriter_Sink::~ZRA_RawFileWriter_Sink() {
  if (m_pFileDesc != nullptr) std::fclose(m_pFileDesc);
}

void ZRA_RawFileWriter_Sink::write(const ZRA_LogItem& item) {
  if (m_pFileDesc == nullptr) {
    m_pFileDesc = openLogFile(m_fileName, !m_reopen);
    if (m_pFileDesc == nullptr) {
      int err = errno;
      if (firstFailure()) {
        ZRA_LOG(LG_CONSOLE, LL_FATAL,
                "Failed to open file [" << m_fileName << "] for writing , error " << ZRA_errno(err));
      }
      return;
    }
    m_reopen = false;
  }
  if (std::fprintf(m_pFileDesc, "%s\n", item.msgBuff()) < 0 || std::fflush(m_pFileDesc) != 0) {
    int err = errno;
    if (firstFailure()) {
      ZRA_LOG(LG_CONSOLE, LL_FATAL, "Failed to write to file [" << m_fileName << "] , error " << ZRA_errno(err));
    }
    std::fclose(m_pFileDesc);
    m_pFileDesc = nullptr;
    m_reopen = true;
    return;
  }
  written();
}
