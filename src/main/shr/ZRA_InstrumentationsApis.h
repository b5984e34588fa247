// The agent's bytecode instrumentation services. For now: putting the
// companion jar, shipped beside the agent library, on the JVM's bootstrap
// class path, so that its classes are visible to every class loader.
#ifndef ZRA_INSTRUMENTATIONS_APIS_H
#define ZRA_INSTRUMENTATIONS_APIS_H

#include <cstdint>
#include <string>

#include "ZRA_ClassData.h"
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

  // array allocation hook
  // Puts a call of the companion's _newArr after every array allocation of
  // the class's methods. wasInstrumented becomes true when a method was
  // changed and false when the class must be abandoned (the image is then
  // partly rewritten: hand the JVM the original bytes); otherwise it keeps
  // the caller's value. Class-file-load hook's thread, one image per call.
  static void newArrInstrumentation(ZRA_ClassData& classData, bool& wasInstrumented, const char* className);
  // Interfaces, the companion's own classes and the Pinpoint agent's.
  static bool skipClasses(const char* className, uint16_t accessFlags);
  // Before the JVM is ready: trivial constructors and finalizers,
  // class initialisers, and Thread.currentThread of the thread class.
  static bool skipMethod(const std::string& methodName, uint32_t codeLength, const char* className,
                         bool isThreadClass);
};

#endif
