// Log sinks: the back end of one logger each, an ACE task whose single thread
// takes records off the queue, formats them and writes them. The console sink
// writes to standard output, the file sink to rotating files in the log
// folder, the raw sink bare texts to a data file under "/tmp".
#ifndef ZRA_LOGGER_SINK_H
#define ZRA_LOGGER_SINK_H

#include <ace/Task_T.h>
#include <ace/Time_Policy.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ZRA_Logger.h"

class ZRA_LoggerBase_Sink : public ACE_Task<ACE_MT_SYNCH, ACE_System_Time_Policy>, private boost::noncopyable {
 public:
  static constexpr size_t LINE_BUFFER_SIZE = 8192;
  static constexpr size_t LINE_MAX_CHARS = 8190;

  ZRA_LoggerBase_Sink(const char* name, bool start);
  ~ZRA_LoggerBase_Sink() override;

  // The sink thread: waits for the start gate, then writes records until the
  // queue is closed or close() was called.
  int svc() override;

  // Sink thread only.
  virtual void write(const ZRA_LogItem& item) = 0;
  // Any thread, signal handlers included: must not lock or allocate.
  virtual void write(const char* text);
  // Sink thread only: formats into the sink's line buffer.
  virtual const char* formatMessage(const ZRA_LogItem& item);
  virtual bool init() { return true; }
  // Closes the queue (releasing what waits) and ends the thread's loop. Also
  // ACE's hook when the thread leaves svc().
  int close(u_long flags = 0) override;

  const char* name() const { return m_name; }
  // False in a forked child, which has no sink thread.
  bool inOwnProcess() const { return m_pid == ::getpid(); }
  // Before the thread starts: called by it before it waits for the next
  // record; it waits no longer than the time returned (max(): no bound).
  void setBacklogCheck(std::function<std::chrono::steady_clock::time_point()> check) {
    m_backlogCheck = std::move(check);
  }
  // True once the start gate is open: the file sink has its folder.
  bool started() const { return m_start; }
  // Any thread: the gate opens by `deadline` at the latest; if it is still
  // closed then, the sink's thread calls startOverdue(). The first call wins.
  void startBy(std::chrono::steady_clock::time_point deadline);
  // The process exits: a startBy deadline still ahead falls due now, so that
  // what waits is written as it would have been then. Nothing in a forked
  // child.
  void startDueNow();

  // Waits until the thread has entered svc(), so that no thread is still in
  // ACE's start-up code if the process exits right after.
  bool waitRunning(std::chrono::milliseconds limit);
  // The exit path, in two halves so that every sink's thread leaves at once:
  // closeAtExit closes the sink, joinAtExit then joins its thread if it
  // leaves within `limit`. Both do nothing in a forked child.
  void closeAtExit();
  void joinAtExit(std::chrono::milliseconds limit);
  // Any thread but the sink's: waits until the records queued before the call
  // are written, or until `deadline`. False at once when they cannot be (the
  // start gate is closed and no startBy deadline falls due by `deadline`, the
  // sink is closed, or this is a forked child, which has no sink thread).
  bool drain(std::chrono::steady_clock::time_point deadline);

 protected:
  // A file or folder by device and inode; ino 0: none.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId& o) const { return ino != 0 && dev == o.dev && ino == o.ino; }
    bool operator!=(const FileId& o) const { return !(*this == o); }
    static FileId of(const struct stat& st);
    // The regular file at `name` in the folder `dir`, a link not followed.
    static FileId at(int dir, const std::string& name);
  };
  // A folder held open while one open or rotation resolves names in it, so
  // that each resolves the path and checks the folder anew.
  class Folder {
   public:
    // fd() -1 and error() its errno when the folder cannot be opened.
    explicit Folder(const std::string& path);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    int fd() const { return m_fd; }
    int error() const { return m_error; }
    // Someone other than this user may make, rename or remove names in it.
    bool othersCanWrite() const { return m_othersCanWrite; }
    FileId id() const { return m_id; }

   private:
    int m_fd;
    int m_error;  // errno of a failed open
    bool m_othersCanWrite;
    FileId m_id;
  };
  // Opens the log file `name` in `folder` for writing without following a
  // symbolic link. In a folder others can write, a new file is made with
  // O_EXCL and mode 0600, and only a file in `appendable` (what this sink
  // made) that is still our own regular file with one link is appended to
  // (when not `truncate`); errno EEXIST then says the name is taken.
  // Elsewhere an existing file is emptied only when `truncate` and it is our
  // own. o_id: the file opened.
  static FILE* openLogFile(const Folder& folder, const std::string& name, bool truncate,
                           std::initializer_list<FileId> appendable, FileId& o_id);
  void startGate();
  // Any thread: lets the sink's thread take records.
  void openGate();
  // Sink thread: the deadline of startBy passed with the gate still closed.
  virtual void startOverdue() { openGate(); }
  // Sink thread only. A failure episode lasts until a record is written
  // again: only its first failure is reported, so that a broken disk does not
  // print a console line per record.
  bool firstFailure();
  void written() { m_failing = false; }

  char m_messageBuffer[LINE_BUFFER_SIZE];
  char m_name[11];
  std::atomic<bool> m_start;
  std::atomic<bool> m_close;
  std::atomic<bool> m_running;  // svc() entered
  std::atomic<bool> m_left;     // svc() returned
  std::mutex m_gateLock;
  std::condition_variable m_gateCond;
  // The deadline of startBy, when armed; under m_gateLock.
  bool m_startByArmed;
  std::chrono::steady_clock::time_point m_startBy;
  std::atomic<ACE_UINT64> m_drainSeq;  // drain marks queued
  ACE_UINT64 m_drained;                // last drain mark reached; under m_gateLock
  const pid_t m_pid;                   // process whose thread runs svc()
  bool m_failing;                      // sink thread only
  std::function<std::chrono::steady_clock::time_point()> m_backlogCheck;
};

class ZRA_LoggerConsole_Sink : public ZRA_LoggerBase_Sink {
 public:
  explicit ZRA_LoggerConsole_Sink(void* = nullptr) : ZRA_LoggerBase_Sink("ZRALoggerC", true) {}
  void write(const ZRA_LogItem& item) override;
  void write(const char* text) override;
};

// Writes to rotating files in the folder named by setLoggerPath. A folder that
// cannot be used (not made, no file opens in it, or gone at a rotation) sends
// the log to the fallback folder, "/tmp", with one console line per episode;
// so does a start gate left closed past its startBy deadline, silently. A
// folder named while the fallback file is open takes over from the next
// record; any other file stays open until it rotates or fails. In a folder
// others can write (as /tmp) a name that holds something this sink did not
// make is left alone: the files there take a base name of our own making
// instead, with one console line, and the rotation keeps at most the current
// file and three closed ones of its own, also where no file can be moved
// there without the risk of replacing another (each new file then takes a
// name of its own).
class ZRA_LoggerFile_Sink : public ZRA_LoggerBase_Sink {
 public:
  static constexpr ACE_UINT64 ROTATE_SIZE = 20ULL * 1024 * 1024;
  static constexpr unsigned CLOSED_FILES = 3;
  static constexpr const char* FALLBACK_FOLDER = "/tmp";

  // rotateSize: the size past which the current file is closed (tests
  // rotate small files).
  explicit ZRA_LoggerFile_Sink(void* = nullptr, ACE_UINT64 rotateSize = ROTATE_SIZE);
  ~ZRA_LoggerFile_Sink() override;

  void write(const ZRA_LogItem& item) override;
  // Any thread, signal handlers included: into the current log file, or the
  // last one while none is open; nothing before the first.
  void write(const char* text) override;
  // A descriptor kept for the life of the sink that refers to the current
  // log file, or the last one while none is open; -1 before the first. Each
  // new file is duplicated onto it and it is never closed, so a signal
  // handler that loaded it writes into a log file, never into another file
  // that took its number. Any thread.
  int alertFd() const { return m_alertFd.load(std::memory_order_acquire); }

  // Any thread: replaces the folder and opens the start gate; `usable` false
  // (the folder could not be made) sends the log to the fallback folder.
  void setLoggerPath(const std::string& folder, bool usable = true);
  // The folder files open in: the one named, or the fallback folder.
  std::string loggerPath();
  const std::string& fileName() const { return m_fileName; }
  // Path of the log file with the given index in the current folder.
  std::string filePath(unsigned index);
  // Tests: a fallback folder other than FALLBACK_FOLDER. Before any record.
  void setFallbackFolder(const std::string& folder);

 protected:
  // No folder named in time: the fallback folder, without a console line.
  void startOverdue() override;
  // Sink thread, rotation in a folder others can write: rename and link
  // that never replace `to`, as renameat2(RENAME_NOREPLACE) and linkat. A
  // test stands in for a file system that lacks one or both.
  virtual int renameNoReplace(int dir, const char* from, const char* to);
  virtual int linkNoReplace(int dir, const char* from, const char* to);

 private:
  struct Where {
    std::string folder;
    bool fallback;
    ACE_UINT64 named;  // setLoggerPath calls so far
  };
  Where where();
  static std::string nameOf(const std::string& base, unsigned index);
  static std::string pathOf(const std::string& folder, const std::string& base, unsigned index);
  // Path of the log file with the given index in `folder`.
  std::string pathIn(const std::string& folder, unsigned index);
  // The log files' base name in `folder`: m_fileName, or the one made when
  // that was taken there. Under m_pathLock.
  const std::string& baseIn(const std::string& folder) const;
  // Sink thread: opens the current file, falling back once when the folder
  // named cannot take it; false when no file opened.
  bool openCurrent(Where& io_where, std::string& io_path);
  // Sink thread: io_path in a folder others can write is taken by someone
  // else. Makes a file under a base name of our own there, which later files
  // in that folder keep; null, with errno, when none could be made.
  FILE* openOwnName(const Folder& folder, Where& io_where, std::string& io_path, FileId& o_id);
  // Under m_pathLock: later files in `folder` take the base name `base`.
  void takeOwnName(const std::string& folder, const std::string& base);
  // Sink thread: the folder `failed` could not take a file; unless another
  // was named since, the log goes to the fallback folder. True when that
  // starts an episode, which the caller reports.
  bool fallBackFrom(const Where& failed);
  // Sink thread: the file io_path in the folder io_where could not be opened
  // (errno `err`): the log goes on in the fallback folder (fallBackFrom),
  // with one console line per episode. On return both say where it goes on.
  void fallBack(Where& io_where, std::string& io_path, int err);
  // Sink thread: a file opened in the folder named; a later failure there is
  // a new episode.
  void endEpisode(const Where& opened);
  // Sink thread: closes the current file and moves the closed ones on. When
  // the folder cannot be opened for want of descriptors or memory, keeps
  // writing the current file, up to twice the rotation size; for any other
  // cause, or past that, falls back as a failed open does.
  void rotate();
  // Sink thread, a folder others can write: moves only the files this sink
  // made, onto free names, and removes only its own oldest. Where no move
  // can be made without the risk of replacing a file, they stay where they
  // are and the next file takes a new name of our own.
  void rotateOwnFiles(const Folder& folder, const std::string& folderPath);
  // `from` to `to` in the folder `dir` unless `to` exists: a non-replacing
  // rename, or a link and an unlink where the file system has no such rename.
  bool moveNoReplace(int dir, const std::string& from, const std::string& to);
  void forgetFile();

  std::mutex m_pathLock;
  // Under m_pathLock.
  std::string m_loggerPath;
  std::string m_fallbackFolder;
  bool m_fallback;         // m_loggerPath is the fallback folder
  bool m_episode;          // a folder named could not be used, and none since could
  std::string m_unusable;  // that folder
  ACE_UINT64 m_named;      // setLoggerPath calls so far
  // The shared folder where m_fileName was taken, and the base name made there.
  std::string m_ownFolder;
  std::string m_ownName;
  // Sink thread.
  FILE* m_pFileDesc;
  // m_pFileDesc's path.
  std::string m_filePath;
  // A log file this sink made, by its name in its folder.
  struct OwnFile {
    std::string name;
    FileId id;
  };
  OwnFile m_current;        // the file last opened
  FileId m_currentFolder;   // its folder
  FileId m_fallbackFile;    // the fallback file last opened
  std::vector<OwnFile> m_closed;  // closed files, newest first, at most CLOSED_FILES
  FileId m_closedFolder;          // their folder
  // What a rotation that could not open the folder named left there when
  // the log fell back. An open in that same folder later (named again, or
  // back in place) appends to its current file and takes its closed files
  // back on record, so that the rotation goes on with them.
  struct Left {
    OwnFile current;
    FileId currentFolder;
    std::vector<OwnFile> closed;
    FileId closedFolder;
  };
  Left m_left;
  bool m_fileFallback;    // m_pFileDesc is in the fallback folder
  bool m_fallbackOpened;  // a fallback file was opened before: a later one appends
  std::atomic<int> m_alertFd;
  std::string m_fileName;
  const ACE_UINT64 m_rotateSize;
  ACE_UINT64 m_size;      // bytes in the current file
  ACE_UINT64 m_rotateAt;  // m_size past which it rotates
  unsigned m_index : 2;
  bool m_reopen;  // a reopen after a failed write appends
  bool m_renameRefusedSaid;  // the console was told that files take new names
};

class ZRA_RawFileWriter_Sink : public ZRA_LoggerBase_Sink {
 public:
  explicit ZRA_RawFileWriter_Sink(void* = nullptr);
  ~ZRA_RawFileWriter_Sink() override;
  void write(const ZRA_LogItem& item) override;
  const std::string& fileName() const { return m_fileName; }

 private:
  FILE* m_pFileDesc;
  std::string m_fileName;
  FileId m_fileId;  // the file last opened
  bool m_reopen;
};

#endif
