// Reaches the access layer's private parts from tests: fresh instances (the
// real one is a process-wide singleton), the libjvm symbol reading, the
// version and vendor recognition, the JVM flag update and the heap sampling
// interval. Also a scope that sets the JVM version VMGlobals reports.
#ifndef ZRA_AGENT_GLOBAL_TEST_ACCESS_H
#define ZRA_AGENT_GLOBAL_TEST_ACCESS_H

#include <memory>
#include <string>

#include "ZRA_AgentGlobal.h"

struct ZRA_AgentGlobalTestAccess {
  typedef std::unique_ptr<ZRA_AgentGlobal, void (*)(ZRA_AgentGlobal*)> Fresh;

  static Fresh fresh() { return Fresh(new ZRA_AgentGlobal(), &destroy); }
  static bool loadLibJvmDebugSymbols(ACE_DLL& jvm) { return ZRA_AgentGlobal::loadLibJvmDebugSymbols(jvm); }
  static void handleSymbol(const void* address, const char* name, int size) {
    ZRA_AgentGlobal::handleSymbol(address, name, size);
  }
  static void readVMVersion(const std::string& value) { ZRA_AgentGlobal::readVMVersion(value); }
  static void readVMVendor(const std::string& name) { ZRA_AgentGlobal::readVMVendor(name); }
  static void updateJVMFlags() { ZRA_AgentGlobal::updateJVMFlags(); }
  static ACE_UINT64 sampleIntervalFrom(const char* kbText, ACE_UINT32 fallback) {
    return ZRA_AgentGlobal::sampleIntervalFrom(kbText, fallback);
  }

 private:
  static void destroy(ZRA_AgentGlobal* global) { delete global; }
};

// Sets the JVM version of VMGlobals for a scope and puts it back.
class JvmVersionScope {
 public:
  explicit JvmVersionScope(ACE_INT32 version) : m_saved(ZRA_AgentGlobal::VMGlobals.jvm_version) {
    ZRA_AgentGlobal::VMGlobals.jvm_version = version;
  }
  ~JvmVersionScope() { ZRA_AgentGlobal::VMGlobals.jvm_version = m_saved; }
  JvmVersionScope(const JvmVersionScope&) = delete;
  JvmVersionScope& operator=(const JvmVersionScope&) = delete;

 private:
  ACE_INT32 m_saved;
};

#endif
