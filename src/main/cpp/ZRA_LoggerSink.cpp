#include "ZRA_LoggerSink.h"

#include <ace/OS_NS_sys_time.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "ZRA_Utils.h"
#include "securec.h"

namespace {

const char LOG_FILE_PREFIX[] = "ZRA";
const char RAW_FOLDER[] = "/tmp";
constexpr mode_t LOG_FILE_MODE = 0640;
constexpr mode_t SHARED_LOG_FILE_MODE = 0600;
// Names of our own tried when the log file's name in a shared folder is
// taken; each is taken only by chance, or by someone who saw it made.
constexpr int OWN_NAME_ATTEMPTS = 100;
constexpr size_t OWN_NAME_CHARS = 6;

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

// OWN_NAME_CHARS letters and digits that others cannot foresee.
std::string randomSuffix() {
  static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[OWN_NAME_CHARS];
  if (::getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
    // No entropy yet: the clock's nanoseconds still differ at each attempt.
    auto ticks = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(ticks);
      ticks = ticks * 6364136223846793005ULL + 1442695040888963407ULL;
      ticks ^= ticks >> 29;
    }
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += ALPHABET[b % (sizeof(ALPHABET) - 1)];
  return suffix;
}

// The file name in a path.
std::string nameAt(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// True when the folder `dir` has an entry `name` (a link is not followed).
bool entryExists(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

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
      m_startByArmed(false),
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
  while (!m_start && !m_close) {
    auto now = std::chrono::steady_clock::now();
    if (m_startByArmed && now >= m_startBy) {
      lock.unlock();
      startOverdue();
      lock.lock();
      // Disarmed only once the gate is open: a drain in between finds the one
      // or the other.
      m_startByArmed = false;
      continue;
    }
    auto wake = now + std::chrono::seconds(1);
    if (m_startByArmed) wake = std::min(wake, m_startBy);
    m_gateCond.wait_until(lock, wake);
  }
}

void ZRA_LoggerBase_Sink::openGate() {
  {
    std::lock_guard<std::mutex> gate(m_gateLock);
    m_start = true;
  }
  m_gateCond.notify_all();
}

void ZRA_LoggerBase_Sink::startBy(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> gate(m_gateLock);
    if (m_start || m_startByArmed) return;
    m_startByArmed = true;
    m_startBy = deadline;
  }
  m_gateCond.notify_all();
}

void ZRA_LoggerBase_Sink::startDueNow() {
  if (!inOwnProcess()) return;
  {
    std::lock_guard<std::mutex> gate(m_gateLock);
    if (m_start || !m_startByArmed) return;
    m_startBy = std::chrono::steady_clock::now();
  }
  m_gateCond.notify_all();
}

bool ZRA_LoggerBase_Sink::waitRunning(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_gateLock);
  return m_gateCond.wait_for(lock, limit, [this] { return m_running.load(); });
}

void ZRA_LoggerBase_Sink::closeAtExit() {
  // A forked child has no sink thread, and the queue's lock may have been
  // held by it when the parent forked.
  if (inOwnProcess()) close();
}

void ZRA_LoggerBase_Sink::joinAtExit(std::chrono::milliseconds limit) {
  if (!inOwnProcess()) return;
  {
    std::unique_lock<std::mutex> lock(m_gateLock);
    if (!m_gateCond.wait_for(lock, limit, [this] { return m_left.load() || !m_running.load(); })) return;
  }
  // The thread has left its loop (or never ran): joining takes no time now.
  if (m_running) wait();
}

bool ZRA_LoggerBase_Sink::drain(std::chrono::steady_clock::time_point deadline) {
  if (m_close || !m_running || m_left || !inOwnProcess()) return false;
  {
    std::lock_guard<std::mutex> gate(m_gateLock);
    if (!m_start && !(m_startByArmed && m_startBy <= deadline)) return false;
  }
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
    ACE_Time_Value until;
    ACE_Time_Value* timeout = nullptr;
    if (m_backlogCheck) {
      const auto due = m_backlogCheck();
      if (due != std::chrono::steady_clock::time_point::max()) {
        auto wait = std::chrono::duration_cast<std::chrono::microseconds>(due - std::chrono::steady_clock::now());
        wait = std::max(wait, std::chrono::microseconds(0));
        // The queue's deadlines are on the system clock.
        until = ACE_OS::gettimeofday() + ACE_Time_Value(static_cast<time_t>(wait.count() / 1000000),
                                                         static_cast<suseconds_t>(wait.count() % 1000000));
        timeout = &until;
      }
    }
    if (getq(mb, timeout) == -1) {
      // The backlog's check falls due; a closed queue ends the loop.
      if (errno == EWOULDBLOCK && !m_close) continue;
      break;
    }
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

ZRA_LoggerBase_Sink::FileId ZRA_LoggerBase_Sink::FileId::of(const struct stat& st) {
  FileId id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return id;
}

ZRA_LoggerBase_Sink::FileId ZRA_LoggerBase_Sink::FileId::at(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return FileId();
  return of(st);
}

ZRA_LoggerBase_Sink::Folder::Folder(const std::string& path) : m_fd(-1), m_error(0), m_othersCanWrite(false) {
  // O_PATH: a folder that may not be listed still takes names.
  m_fd = ::open(path.empty() ? "/" : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (m_fd >= 0 && ::fstat(m_fd, &st) != 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (m_fd < 0) {
    m_error = errno;
    return;
  }
  m_othersCanWrite = ZRA_Utils::othersCanWrite(st);
  m_id = FileId::of(st);
}

ZRA_LoggerBase_Sink::Folder::~Folder() {
  if (m_fd >= 0) ::close(m_fd);
}

FILE* ZRA_LoggerBase_Sink::openLogFile(const Folder& folder, const std::string& name, bool truncate,
                                       std::initializer_list<FileId> appendable, FileId& o_id) {
  if (folder.fd() < 0) {
    errno = folder.error();
    return nullptr;
  }
  // No symbolic link is followed, a FIFO does not block, a terminal does not
  // become the process's, and a file that is not ours is neither emptied nor
  // written.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int dir = folder.fd();
  int fd = -1;
  struct stat st;
  if (folder.othersCanWrite()) {
    // Others may have put anything at the name, a hard link to a file of ours
    // included: only a file made here now, or one this sink made that has no
    // other name, is written.
    auto made = [&](const struct stat& file) {
      if (!S_ISREG(file.st_mode) || file.st_uid != ::geteuid() || file.st_nlink != 1) return false;
      for (const FileId& own : appendable) {
        if (own == FileId::of(file)) return true;
      }
      return false;
    };
    if (!truncate && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && made(st)) {
      fd = ::openat(dir, name.c_str(), flags);
      // The name may have been given to another file in between.
      if (fd >= 0 && (::fstat(fd, &st) != 0 || !made(st))) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd < 0) fd = ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL, SHARED_LOG_FILE_MODE);
    if (fd < 0) return nullptr;
    truncate = false;
  } else {
    fd = ::openat(dir, name.c_str(), flags | O_CREAT, LOG_FILE_MODE);
    if (fd < 0) return nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      errno = EPERM;
      return nullptr;
    }
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  if ((truncate && ::ftruncate(fd, 0) != 0) || ::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  o_id = FileId::of(st);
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

ZRA_LoggerFile_Sink::ZRA_LoggerFile_Sink(void*, ACE_UINT64 rotateSize)
    : ZRA_LoggerBase_Sink("ZRALoggerF", false),
      m_fallbackFolder(FALLBACK_FOLDER),
      m_fallback(false),
      m_episode(false),
      m_named(0),
      m_pFileDesc(nullptr),
      m_fileFallback(false),
      m_fallbackOpened(false),
      m_alertFd(-1),
      m_fileName(stampedName("%s_%u_%02u-%02u-%04u_%02u-%02u-%02u", nullptr)),
      m_rotateSize(rotateSize),
      m_size(0),
      m_rotateAt(rotateSize),
      m_index(0),
      m_reopen(false),
      m_renameRefusedSaid(false) {}

ZRA_LoggerFile_Sink::~ZRA_LoggerFile_Sink() {
  forgetFile();
  int fd = m_alertFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void ZRA_LoggerFile_Sink::setLoggerPath(const std::string& folder, bool usable) {
  std::string fallbackFile;
  {
    std::lock_guard<std::mutex> guard(m_pathLock);
    ++m_named;
    if (usable) {
      m_loggerPath = folder;
      m_fallback = false;
      // The same folder named again may fail again: that is the same episode.
      if (folder != m_unusable) m_episode = false;
    } else {
      // Said once while the same folder stays unusable.
      if (!m_episode || m_unusable != folder) {
        fallbackFile = pathOf(m_fallbackFolder, baseIn(m_fallbackFolder), m_index);
      }
      m_loggerPath = m_fallbackFolder;
      m_fallback = true;
      m_episode = true;
      m_unusable = folder;
    }
  }
  openGate();
  if (!fallbackFile.empty()) {
    ZRA_LOG(LG_CONSOLE, LL_ERROR,
            "Log folder [" << folder << "] cannot be used , logging to [" << fallbackFile << "] instead");
  }
}

void ZRA_LoggerFile_Sink::setFallbackFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(m_pathLock);
  if (m_fallback) m_loggerPath = folder;
  m_fallbackFolder = folder;
}

void ZRA_LoggerFile_Sink::startOverdue() {
  {
    std::lock_guard<std::mutex> guard(m_pathLock);
    if (m_named == 0) {
      m_loggerPath = m_fallbackFolder;
      m_fallback = true;
    }
  }
  openGate();
}

ZRA_LoggerFile_Sink::Where ZRA_LoggerFile_Sink::where() {
  std::lock_guard<std::mutex> guard(m_pathLock);
  return Where{m_loggerPath, m_fallback, m_named};
}

std::string ZRA_LoggerFile_Sink::loggerPath() { return where().folder; }

const std::string& ZRA_LoggerFile_Sink::baseIn(const std::string& folder) const {
  return !m_ownName.empty() && folder == m_ownFolder ? m_ownName : m_fileName;
}

std::string ZRA_LoggerFile_Sink::nameOf(const std::string& base, unsigned index) {
  return base + "_" + std::to_string(index) + ".log";
}

std::string ZRA_LoggerFile_Sink::pathOf(const std::string& folder, const std::string& base, unsigned index) {
  return folder + "/" + nameOf(base, index);
}

std::string ZRA_LoggerFile_Sink::pathIn(const std::string& folder, unsigned index) {
  std::lock_guard<std::mutex> guard(m_pathLock);
  return pathOf(folder, baseIn(folder), index);
}

std::string ZRA_LoggerFile_Sink::filePath(unsigned index) { return pathIn(loggerPath(), index); }

bool ZRA_LoggerFile_Sink::fallBackFrom(const Where& failed) {
  std::lock_guard<std::mutex> guard(m_pathLock);
  if (m_named != failed.named || m_fallback) return false;
  m_loggerPath = m_fallbackFolder;
  m_fallback = true;
  bool report = !m_episode || m_unusable != failed.folder;
  m_episode = true;
  m_unusable = failed.folder;
  return report;
}

void ZRA_LoggerFile_Sink::endEpisode(const Where& opened) {
  std::lock_guard<std::mutex> guard(m_pathLock);
  if (m_named == opened.named) m_episode = false;
}

void ZRA_LoggerFile_Sink::forgetFile() {
  // m_alertFd stays on this file until the next one replaces it.
  if (m_pFileDesc != nullptr) {
    std::fclose(m_pFileDesc);
    m_pFileDesc = nullptr;
  }
}

bool ZRA_LoggerFile_Sink::openCurrent(Where& io_where, std::string& io_path) {
  // Bounded: each failure in a folder named falls back, unless yet another
  // folder was named meanwhile.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The folder is checked at each open: its mode and owner may change.
    Folder folder(io_where.folder);
    // Back in the folder a rotation left for the fallback: its files go on.
    const bool back = !io_where.fallback && m_left.currentFolder == folder.id();
    // The first open empties the file; a reopen after a failed write, and a
    // later fallback file, append.
    bool truncate = !back && !m_reopen && !(io_where.fallback && m_fallbackOpened);
    FileId id;
    m_pFileDesc = openLogFile(folder, nameAt(io_path), truncate,
                              {m_current.id, m_fallbackFile, back ? m_left.current.id : FileId()}, id);
    if (m_pFileDesc == nullptr && folder.othersCanWrite() && errno == EEXIST) {
      m_pFileDesc = openOwnName(folder, io_where, io_path, id);
    }
    if (m_pFileDesc != nullptr) {
      // A file appended to counts what it holds toward the rotation. Only a
      // reopen of the same file keeps a later rotation point (set when its
      // rotation failed).
      struct stat st;
      m_size = ::fstat(fileno(m_pFileDesc), &st) == 0 ? static_cast<ACE_UINT64>(st.st_size) : 0;
      if (!m_reopen || id != m_current.id) m_rotateAt = m_rotateSize;
      m_reopen = false;
      m_current = OwnFile{nameAt(io_path), id};
      m_currentFolder = folder.id();
      if (back) {
        m_closed = m_left.closed;
        m_closedFolder = m_left.closedFolder;
      }
      if (!io_where.fallback) m_left = Left();
      if (io_where.fallback) m_fallbackFile = id;
      m_fileFallback = io_where.fallback;
      m_fallbackOpened = m_fallbackOpened || io_where.fallback;
      if (!io_where.fallback) endEpisode(io_where);
      int fd = fileno(m_pFileDesc);
      int alert = m_alertFd.load(std::memory_order_relaxed);
      if (alert < 0) {
        m_alertFd.store(::fcntl(fd, F_DUPFD_CLOEXEC, 0), std::memory_order_release);
      } else {
        // In one step: a writer finds the old file or the new one.
        ::dup3(fd, alert, O_CLOEXEC);
      }
      return true;
    }
    int err = errno;
    if (io_where.fallback) {
      if (firstFailure()) {
        ZRA_LOG(LG_CONSOLE, LL_FATAL,
                "Failed to open file [" << io_path << "] for writing , error " << std::strerror(err));
      }
      return false;
    }
    fallBack(io_where, io_path, err);
  }
  return false;
}

void ZRA_LoggerFile_Sink::fallBack(Where& io_where, std::string& io_path, int err) {
  const std::string failedPath = io_path;
  bool report = fallBackFrom(io_where);
  io_where = where();
  io_path = pathIn(io_where.folder, m_index);
  if (report) {
    ZRA_LOG(LG_CONSOLE, LL_FATAL,
            "Failed to open file [" << failedPath << "] for writing , error " << std::strerror(err)
                                    << " , logging to [" << io_path << "] instead");
  }
}

FILE* ZRA_LoggerFile_Sink::openOwnName(const Folder& folder, Where& io_where, std::string& io_path, FileId& o_id) {
  for (int attempt = 0; attempt < OWN_NAME_ATTEMPTS; ++attempt) {
    std::string base = m_fileName + "_" + randomSuffix();
    FILE* file = openLogFile(folder, nameOf(base, m_index), true, {}, o_id);
    if (file == nullptr) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    takeOwnName(io_where.folder, base);
    std::string path = pathOf(io_where.folder, base, m_index);
    ZRA_LOG(LG_CONSOLE, LL_ERROR, "Log file [" << io_path << "] is taken , logging to [" << path << "] instead");
    io_path = path;
    return file;
  }
  errno = EEXIST;
  return nullptr;
}

void ZRA_LoggerFile_Sink::takeOwnName(const std::string& folder, const std::string& base) {
  std::lock_guard<std::mutex> guard(m_pathLock);
  m_ownFolder = folder;
  m_ownName = base;
}

void ZRA_LoggerFile_Sink::write(const ZRA_LogItem& item) {
  Where at = where();
  // A folder named since the fallback file opened takes over at once.
  if (m_pFileDesc != nullptr && m_fileFallback && !at.fallback) forgetFile();
  if (m_pFileDesc == nullptr) {
    std::string path = pathIn(at.folder, m_index);
    if (!openCurrent(at, path)) return;
    m_filePath = path;
  }
  int printed = std::fprintf(m_pFileDesc, "%s\n", formatMessage(item));
  // The data reaches the file at the flush: a full disk or a size limit shows there.
  if (printed < 0 || std::fflush(m_pFileDesc) != 0) {
    int err = errno;
    if (firstFailure()) {
      ZRA_LOG(LG_CONSOLE, LL_FATAL, "Failed to write to file [" << m_filePath << "] , error " << std::strerror(err));
    }
    forgetFile();
    m_reopen = true;
    return;
  }
  written();
  m_size += static_cast<ACE_UINT64>(printed);
  if (m_size > m_rotateAt) rotate();
}

int ZRA_LoggerFile_Sink::renameNoReplace(int dir, const char* from, const char* to) {
  return ::renameat2(dir, from, dir, to, RENAME_NOREPLACE);
}

int ZRA_LoggerFile_Sink::linkNoReplace(int dir, const char* from, const char* to) {
  return ::linkat(dir, from, dir, to, 0);
}

bool ZRA_LoggerFile_Sink::moveNoReplace(int dir, const std::string& from, const std::string& to) {
  if (renameNoReplace(dir, from.c_str(), to.c_str()) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: a new link replaces nothing either.
  if (linkNoReplace(dir, from.c_str(), to.c_str()) != 0) return false;
  ::unlinkat(dir, from.c_str(), 0);
  return true;
}

void ZRA_LoggerFile_Sink::rotate() {
  Where at = where();
  const std::string folderPath = at.folder;
  Folder folder(folderPath);
  if (folder.fd() < 0) {
    const int err = folder.error();
    // No descriptor or memory left for a moment: the current file stays
    // open, and the next record tries again, until the file is one rotation
    // size past its point. What this sink made stays on record.
    const bool passing = err == EMFILE || err == ENFILE || err == ENOMEM;
    if (passing && m_size <= m_rotateAt + m_rotateSize) return;
    // The folder is gone, moved away or shut to this user: it does not come
    // back by itself. The log goes on in the fallback folder, as after any
    // failed open.
    if (!at.fallback) m_left = Left{m_current, m_currentFolder, m_closed, m_closedFolder};
    forgetFile();
    m_reopen = false;
    std::string path = pathIn(folderPath, m_index);
    fallBack(at, path, err);
    return;
  }
  forgetFile();
  if (folder.othersCanWrite()) {
    rotateOwnFiles(folder, folderPath);
    return;
  }
  std::string names[CLOSED_FILES + 1];
  for (unsigned index = 0; index <= CLOSED_FILES; ++index) names[index] = nameAt(pathIn(folderPath, index));
  const int dir = folder.fd();
  for (unsigned index = CLOSED_FILES - 1; index >= 1; --index) {
    ::renameat(dir, names[index].c_str(), dir, names[index + 1].c_str());
  }
  // A current file that cannot become index 1 still holds the log: the next
  // record appends to it, and the rotation is tried again m_rotateSize bytes on.
  if (::renameat(dir, names[m_index].c_str(), dir, names[1].c_str()) != 0) {
    m_reopen = true;
    m_rotateAt = m_size + m_rotateSize;
  }
  // What this sink made, should others be let into the folder later.
  std::vector<OwnFile> closed;
  for (unsigned index = 1; index <= CLOSED_FILES; ++index) {
    FileId id = FileId::at(dir, names[index]);
    bool made = id == m_current.id;
    for (const OwnFile& f : m_closed) made = made || (m_closedFolder == folder.id() && id == f.id);
    if (made) closed.push_back(OwnFile{names[index], id});
  }
  m_closed = closed;
  m_closedFolder = folder.id();
}

void ZRA_LoggerFile_Sink::rotateOwnFiles(const Folder& folder, const std::string& folderPath) {
  const int dir = folder.fd();
  if (m_closedFolder != folder.id()) m_closed.clear();
  m_closedFolder = folder.id();
  // Ours, newest first: the file just closed, then the closed ones. What is no
  // longer at the name this sink gave it is out of its hands.
  std::vector<OwnFile> files;
  const bool currentHere = m_currentFolder == folder.id() && FileId::at(dir, m_current.name) == m_current.id;
  if (currentHere) files.push_back(m_current);
  for (const OwnFile& f : m_closed) {
    if (FileId::at(dir, f.name) == f.id) files.push_back(f);
  }
  while (files.size() > CLOSED_FILES) {
    ::unlinkat(dir, files.back().name.c_str(), 0);
    files.pop_back();
  }
  // Each to the next index, the oldest first, never onto a name that holds
  // something: one that is taken moves them all to a base name of our own.
  std::string base;
  {
    std::lock_guard<std::mutex> guard(m_pathLock);
    base = baseIn(folderPath);
  }
  const std::string currentPath = pathOf(folderPath, base, m_index);
  std::string taken;
  // A move failed with its name free: this file system cannot move a file
  // without the risk of replacing what another put at the name meanwhile.
  bool stuck = false;
  for (int attempt = 0; attempt <= OWN_NAME_ATTEMPTS && !stuck; ++attempt) {
    std::string takenHere;
    for (size_t k = files.size(); k-- > 0;) {
      const std::string target = nameOf(base, static_cast<unsigned>(k + 1));
      if (files[k].name == target) continue;
      if (moveNoReplace(dir, files[k].name, target)) {
        files[k].name = target;
        continue;
      }
      // A name that holds one of ours leaves the rest where they are.
      FileId there = FileId::at(dir, target);
      bool ours = false;
      for (const OwnFile& f : files) ours = ours || there == f.id;
      if (!ours && entryExists(dir, target)) {
        takenHere = target;
      } else if (!ours) {
        stuck = true;
      }
      break;
    }
    if (takenHere.empty()) break;
    if (taken.empty()) taken = folderPath + "/" + takenHere;
    if (attempt == OWN_NAME_ATTEMPTS) break;
    base = m_fileName + "_" + randomSuffix();
  }
  if (stuck) {
    // The files stay where they are, and the next one takes a name of our
    // own not used before: the bound holds, as the oldest is removed above.
    base = m_fileName + "_" + randomSuffix();
    takeOwnName(folderPath, base);
    if (!m_renameRefusedSaid) {
      m_renameRefusedSaid = true;
      ZRA_LOG(LG_CONSOLE, LL_ERROR,
              "Log file [" << currentPath << "] cannot be renamed safely , logging to ["
                           << pathOf(folderPath, base, m_index) << "] instead");
    }
  } else if (!taken.empty()) {
    takeOwnName(folderPath, base);
    ZRA_LOG(LG_CONSOLE, LL_ERROR,
            "Log file [" << taken << "] is taken , logging to [" << pathOf(folderPath, base, m_index) << "] instead");
  }
  // A current file that stays at its name is appended to, as in any folder,
  // unless the next file goes to a new name.
  const bool appendCurrent = !stuck && currentHere && files.front().name == m_current.name;
  m_closed.clear();
  for (const OwnFile& f : files) {
    if (!(appendCurrent && f.id == m_current.id && f.name == m_current.name)) m_closed.push_back(f);
  }
  if (appendCurrent) {
    m_reopen = true;
    m_rotateAt = m_size + m_rotateSize;
  }
}

void ZRA_LoggerFile_Sink::write(const char* text) {
  int fd = m_alertFd.load(std::memory_order_acquire);
  if (fd >= 0) writeAll(fd, text);
}

ZRA_RawFileWriter_Sink::ZRA_RawFileWriter_Sink(void*)
    : ZRA_LoggerBase_Sink("ZRALoggerR", true),
      m_pFileDesc(nullptr),
      m_fileName(stampedName("%s/%s_%u_%02u-%02u-%04u_%02u-%02u-%02u.data", RAW_FOLDER)),
      m_reopen(false) {}

ZRA_RawFileWriter_Sink::~ZRA_RawFileWriter_Sink() {
  if (m_pFileDesc != nullptr) std::fclose(m_pFileDesc);
}

void ZRA_RawFileWriter_Sink::write(const ZRA_LogItem& item) {
  if (m_pFileDesc == nullptr) {
    const size_t slash = m_fileName.rfind('/');
    Folder folder(m_fileName.substr(0, slash));
    m_pFileDesc = openLogFile(folder, m_fileName.substr(slash + 1), !m_reopen, {m_fileId}, m_fileId);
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
