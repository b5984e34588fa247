// The real outbound stream and session-control task of a JVM test, over the
// host agent's stand-in classes, with an agent that records nothing.
#ifndef ZRA_SESSION_FIXTURES_H
#define ZRA_SESSION_FIXTURES_H

#include <string>

#include "HostFixtures.h"
#include "JvmHarness.h"
#include "ZRA_Agent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_MavenDependenciesScanner.h"
#include "ZRA_OS.h"
#include "ZRA_Stream.h"
#include "ZRA_Utils.h"

namespace zra_test {

// The agent of the process: takes every session and records nothing.
class SilentAgent : public ZRA_Agent {
 public:
  SilentAgent() : ZRA_Agent(0) {}
  bool startProfiling(const ZRA_ProfilingModes&, ZRA_Message::Type, SessionParams) override { return true; }
  void stopProfiling() override { ZRA_LOG_INFO("agent stopped"); }
};

struct SilentAgentBuilder : ZRA_AgentBuilder {
  ZRA_Agent* build() override { return new SilentAgent(); }
};

// The real stream and control task, the recording agent and an open gate.
inline ZRA_APM_Stream* openStream(ProfilerServiceFixture& service, const std::string& workPath) {
  ZRA_AgentGlobal::data();
  ZRA_OS::init();
  ZRA_MavenDependenciesScanner::init(zra_test::jvmti(), zra_test::env());
  service.setWorkPath(workPath);
  ZRA_AgentFactory::instance()->setBuilder<SilentAgentBuilder>();
  ZRA_StreamFactory::instance()->setBuilder<ZRA_APMStreamBuilder>();
  ZRA_APM_Stream* stream = dynamic_cast<ZRA_APM_Stream*>(ZRA_Stream::instance());
  if (stream == nullptr || stream->open() != zra::utils::Constants::SUCCESS) return nullptr;
  ZRA_AgentGlobal::data()->notify_jvm_is_ready();
  return stream;
}

}  // namespace zra_test

#endif
