// Reaches the access layer's private parts from tests: fresh instances (the
// real one is a process-wide singleton) and the libjvm symbol reading.
#ifndef ZRA_AGENT_GLOBAL_TEST_ACCESS_H
#define ZRA_AGENT_GLOBAL_TEST_ACCESS_H

#include <memory>

#include "ZRA_AgentGlobal.h"

struct ZRA_AgentGlobalTestAccess {
  typedef std::unique_ptr<ZRA_AgentGlobal, void (*)(ZRA_AgentGlobal*)> Fresh;

  static Fresh fresh() { return Fresh(new ZRA_AgentGlobal(), &destroy); }
  static bool loadLibJvmDebugSymbols(ACE_DLL& jvm) { return ZRA_AgentGlobal::loadLibJvmDebugSymbols(jvm); }
  static void handleSymbol(const void* address, const char* name, int size) {
    ZRA_AgentGlobal::handleSymbol(address, name, size);
  }

 private:
  static void destroy(ZRA_AgentGlobal* global) { delete global; }
};

#endif
