// The agent's one channel to the host Java agent. Answers and data reports go
// out through send, which queues a copy for the stream reporter's thread;
// control requests come in through gw_to_native, which queues a copy for the
// session-control task. Neither ever waits: a full queue refuses at once.
#ifndef ZRA_STREAM_H
#define ZRA_STREAM_H

#include <ace/Basic_Types.h>

#include <memory>
#include <string>

#include "ZRA_Utils.h"

class ZRA_ProfileOperation;
class ZRA_APMStreamReporter;

class ZRA_Stream {
 public:
  virtual ~ZRA_Stream() = default;

  // Starts the transport: SUCCESS or ERROR.
  virtual int open() = 0;
  // Hands over one serialized message; i_type is a ZRA_Message::MsgType and
  // the last part of i_context after '#' names the message's type.
  virtual int send(const std::string& i_data, const std::string& i_context, ACE_UINT32 i_type, char) = 0;
  // The older protocol's send: discards the message.
  virtual int send(const char&, const std::string&, const std::string&, ACE_UINT32) {
    return zra::utils::Constants::SUCCESS;
  }
  virtual int close() = 0;
  // The load-time open: the JVMTI OnLoad phase has no JNI environment, so the
  // transport starts and the host agent's classes are bound later, once the
  // JVM is ready. By default the same as open.
  virtual int openDeferred() { return open(); }
  // What the last failed open could not find or do, for its log line; empty
  // when there is nothing to add. The opening thread.
  virtual std::string openFailure() const { return std::string(); }
  // As send, but a refusal is left to the caller to log: it logs once what
  // it knows of the message (whom it answered). By default the same as send.
  // Declared after the others, so that their slots keep their order.
  virtual int sendQuiet(const std::string& i_data, const std::string& i_context, ACE_UINT32 i_type) {
    return send(i_data, i_context, i_type, -1);
  }
  // Tells the transport's threads to end, without waiting for them; close
  // then waits. The unload calls it before the agent's close, so that the
  // threads end meanwhile. By default nothing.
  virtual void beginClose() {}

  // The process-wide stream, built on the first call with the stream
  // factory's builder (null when no builder was installed by then).
  static ZRA_Stream* instance();
};

class ZRA_StreamBuilder {
 public:
  virtual ~ZRA_StreamBuilder() = default;
  // A new stream, owned by the caller.
  virtual ZRA_Stream* build() = 0;
};

class ZRA_APMStreamBuilder : public ZRA_StreamBuilder {
 public:
  ZRA_Stream* build() override;
};

// Holds the builder that ZRA_Stream::instance() uses. The entry points
// install it before the first instance(); setBuilder takes no lock.
class ZRA_StreamFactory {
 public:
  static ZRA_StreamFactory* instance();

  template <class BUILDER>
  void setBuilder() {
    builder.reset(new BUILDER());
  }

  // What the builder builds; null without a builder.
  ZRA_Stream* buildStream();

 private:
  std::unique_ptr<ZRA_StreamBuilder> builder;
};

// The stream to the host agent. Owns the session-control task and the stream
// reporter, started by open and stopped by close (at Agent_OnUnload).
//
// Threads: open, openDeferred and close on the entry point's thread (open
// needs a JNI environment there, openDeferred none); send on the session-control thread; gw_to_native on
// the host agent's threads inside the native sessionControl.
class ZRA_APM_Stream : public ZRA_Stream {
 public:
  ZRA_APM_Stream() = default;
  ~ZRA_APM_Stream() override;

  // Builds and starts both tasks (once; a later open keeps them), then binds
  // the host agent's classes.
  int open() override;
  using ZRA_Stream::send;
  // 1 when queued for the reporter, 0 when the reporter refused it (which
  // logs what was lost), ERROR (errno ENOMEM) without memory for the copy.
  int send(const std::string& i_data, const std::string& i_context, ACE_UINT32 i_type, char) override;
  // Results as send; a refusal logs nothing (a no-memory failure still does).
  int sendQuiet(const std::string& i_data, const std::string& i_context, ACE_UINT32 i_type) override;
  // Stops both tasks (each thread ends its loop, detaches from the JVM and
  // is joined, if it does within ZRA_Task::UNLOAD_STOP_LIMIT); later sends
  // and requests are refused.
  int close() override;
  // Ends both tasks' loops: sends and requests are refused from now on.
  void beginClose() override;
  // Builds and starts both tasks (once); the reporter binds the host agent's
  // classes on its own thread past the JVM-ready gate, trying again every
  // second until bound. SUCCESS.
  int openDeferred() override;
  // Which host class or method the last failed open could not bind.
  std::string openFailure() const override { return m_openFailure; }

  // Queues a copy of a control request for the session-control task (code
  // 48); results as send, a request its full queue refuses is logged.
  int gw_to_native(const char* i_payload, ACE_UINT64 i_size);
  // Binds ProfilerService and NativeAgentBridge on the calling thread;
  // quiet logs no failure and leaves the log folder as it is (a retry). On
  // failure o_missing, when given, tells what was not found.
  static int initBridge(bool quiet = false, std::string* o_missing = nullptr);

 private:
  std::shared_ptr<ZRA_ProfileOperation> m_profiling_operation;
  std::shared_ptr<ZRA_APMStreamReporter> m_apm_stream_reporter;
  std::string m_openFailure;  // the opening thread

  // Builds and starts both tasks unless they run; the reporter binds on its
  // own thread when bindOnReporter.
  void startTasks(bool bindOnReporter);
};

#endif
