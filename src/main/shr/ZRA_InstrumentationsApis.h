// The agent's bytecode instrumentation services. For now: putting the
// companion jar, shipped beside the agent library, on the JVM's bootstrap
// class path, so that its classes are visible to every class loader.
#ifndef ZRA_INSTRUMENTATIONS_APIS_H
#define ZRA_INSTRUMENTATIONS_APIS_H

#include "ZRA_Utils.h"

class ZRA_InstrumentationsApis : public nonconstructible_::nonconstructible {
 public:
  // The loaded agent library's file name, through which its folder is found.
  static constexpr const char* AGENT_LIB_NAME = "libzra-native-agent.so";

  // Adds "<agent library folder>/<jarName>" to the bootstrap class-loader
  // search of the main JVMTI environment. True when JVMTI took the path;
  // otherwise one ERROR line and false (also for a path longer than the
  // buffer, which is never handed on cut). Thread that opens the agent, or
  // the JVM-ready callback's thread.
  static bool addBootstrap(const char* jarName);

  static constexpr size_t BOOTSTRAP_PATH_MAX = 4096;
};

#endif
