// Log sinks: the back end of one logger each, an ACE task whose single thread
// takes records off the queue, formats them and writes them. The console sink
// writes to standard output, the file sink to rotating files in the log
// folder, the raw sink bare texts to a data file under "/tmp".
#ifndef ZRA_LOGGER_SINK_H
#define ZRA_LOGGER_SINK_H

#include <ace/Task_T.h>
#include <ace/Time_Policy.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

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
  // True once the start gate is open: the file sink has its folder.
  bool started() const { return m_start; }

  // Waits until the thread has entered svc(), so that no thread is still in
  // ACE's start-up code if the process exits right after.
  bool waitRunning(std::chrono::milliseconds limit);
  // Closes the sink and joins its thread if it leaves within `limit` (exit
  // path); does nothing in a forked child.
  void closeAndJoin(std::chrono::milliseconds limit);
  // Any thread but the sink's: waits until the records queued before the call
  // are written, or until `deadline`. False at once when they cannot be (the
  // start gate is closed, the sink is closed, or this is a forked child,
  // which has no sink thread).
  bool drain(std::chrono::steady_clock::time_point deadline);

 protected:
  // Opens a log file for writing without following a symbolic link; an
  // existing file is emptied only when `truncate` and it is our own.
  static FILE* openLogFile(const std::string& path, bool truncate);
  void startGate();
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
  std::atomic<ACE_UINT64> m_drainSeq;  // drain marks queued
  ACE_UINT64 m_drained;                // last drain mark reached; under m_gateLock
  const pid_t m_pid;                   // process whose thread runs svc()
  bool m_failing;                      // sink thread only
};

class ZRA_LoggerConsole_Sink : public ZRA_LoggerBase_Sink {
 public:
  explicit ZRA_LoggerConsole_Sink(void* = nullptr) : ZRA_LoggerBase_Sink("ZRALoggerC", true) {}
  void write(const ZRA_LogItem& item) override;
  void write(const char* text) override;
};

class ZRA_LoggerFile_Sink : public ZRA_LoggerBase_Sink {
 public:
  static constexpr ACE_UINT64 ROTATE_SIZE = 20ULL * 1024 * 1024;
  static constexpr unsigned CLOSED_FILES = 3;

  explicit ZRA_LoggerFile_Sink(void* = nullptr);
  ~ZRA_LoggerFile_Sink() override;

  void write(const ZRA_LogItem& item) override;
  void write(const char* text) override;
  // The open log file's descriptor, or -1: where a signal handler writes
  // what alertMessage cannot (the backtrace). Any thread.
  int alertFd() const { return m_alertFd.load(std::memory_order_acquire); }

  // Any thread: replaces the folder and opens the start gate.
  void setLoggerPath(const std::string& folder);
  std::string loggerPath();
  const std::string& fileName() const { return m_fileName; }
  // Path of the log file with the given index in the current folder.
  std::string filePath(unsigned index);

 private:
  void rotate();
  void forgetFile();

  std::string m_loggerPath;
  std::mutex m_pathLock;  // m_loggerPath is set by setLogPath's caller
  FILE* m_pFileDesc;
  std::atomic<int> m_alertFd;  // descriptor of m_pFileDesc for alertMessage
  std::string m_fileName;
  ACE_UINT64 m_size;
  unsigned m_index : 2;
  bool m_reopen;  // a reopen after a failed write appends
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
  bool m_reopen;
};

#endif
