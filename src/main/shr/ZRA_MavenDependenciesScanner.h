// Bridge to the companion jar's class com/trelvo/ostrel/profiler/ArtifactsScanner,
// which lists the application's dependencies and its user packages for the
// discovery information and the outgoing metadata.
//
// Threads: init runs on the thread that opens the agent or on the JVM-ready
// callback's thread; the scans and getStrUserPackages on the session-control
// thread, which is attached to the JVM and never returns to Java: every call
// deletes the local references it makes and leaves no Java exception pending.
#ifndef ZRA_MAVEN_DEPENDENCIES_SCANNER_H
#define ZRA_MAVEN_DEPENDENCIES_SCANNER_H

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <set>
#include <string>

#include "ZRA_Utils.h"

class ZRA_MavenDependenciesScanner : public nonconstructible_::nonconstructible {
 public:
  typedef std::set<std::string> Artifacts;  // byte-wise order, no duplicates

  static constexpr const char* SCANNER_CLASS = "com/trelvo/ostrel/profiler/ArtifactsScanner";

  // Looks the companion class up until it is found once; sets `enabled`.
  // The JVMTI environment is not used.
  static void init(jvmtiEnv* jvmti, JNIEnv* env);

  // What the companion class reports; empty when not enabled, when env is
  // null, or on any failure (an exception thrown by the companion is printed
  // and cleared).
  static Artifacts scan4Dependencies(JNIEnv* env);
  static Artifacts scan4userPackages(JNIEnv* env);

  // The user packages joined with ";", cached once not empty.
  static std::string getStrUserPackages(JNIEnv* env);

  // The companion class was found; never goes back to false.
  static std::atomic<bool> enabled;
  // The cached user-package text; session-control thread only. Never destroyed.
  static std::string& strUserPackages;

 private:
  static Artifacts scan(JNIEnv* env, const char* method);
};

#endif
