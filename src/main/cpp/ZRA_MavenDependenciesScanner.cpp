/*
 * Calls a static Java scanning method of the class named SCANNER_CLASS through JNI and collects
 * the strings of the returned String[] into Artifacts. init must find that class once, setting the
 * shared enabled flag, before scan does anything. scan4Dependencies and scan4userPackages differ
 * only in the method name they pass to scan. getStrUserPackages keeps the user packages, joined by
 * semicolons, in a string that lives until exit.
 */
#include "ZRA_MavenDependenciesScanner.h"

#include "ZRA_Logger.h"
#include "ZRA_jniAPI.h"

std::atomic<bool> ZRA_MavenDependenciesScanner::enabled{false};
// Never destroyed: the session-control thread may read it while the process exits.
std::string& ZRA_MavenDependenciesScanner::strUserPackages = *new std::string();

namespace {

// Signature of both scan methods: no arguments, returning String[].
const char SCAN_SIGNATURE[] = "()[Ljava/lang/String;";

}  // namespace

void ZRA_MavenDependenciesScanner::init(jvmtiEnv*, JNIEnv* env) {
  ZRA_LOG_INFO("");
  // Once enabled, later calls return at once; with no env the scanner stays disabled and every
  // scan returns an empty result.
  if (enabled || env == nullptr) return;
  ZRA_LocalRef clazz(env, env->FindClass(SCANNER_CLASS));
  // Clears the NoClassDefFoundError a missing class leaves pending, so the thread can go on making
  // JNI calls.
  ZRA_jniAPI::exceptionCleared(env);
  if (clazz.as<jclass>() != nullptr) enabled = true;
}

ZRA_MavenDependenciesScanner::Artifacts ZRA_MavenDependenciesScanner::scan4Dependencies(JNIEnv* env) {
  return scan(env, "scan4Dependencies");
}

ZRA_MavenDependenciesScanner::Artifacts ZRA_MavenDependenciesScanner::scan4userPackages(JNIEnv* env) {
  return scan(env, "scan4userPackages");
}

ZRA_MavenDependenciesScanner::Artifacts ZRA_MavenDependenciesScanner::scan(JNIEnv* env, const char* method) {
  ZRA_LOG_INFO("");
  Artifacts artifacts;
  if (!enabled || env == nullptr) return artifacts;

  ZRA_LocalRef clazz(env, env->FindClass(SCANNER_CLASS));
  if (ZRA_jniAPI::exceptionCleared(env) || clazz.as<jclass>() == nullptr) return artifacts;
  jmethodID scanner = env->GetStaticMethodID(clazz.as<jclass>(), method, SCAN_SIGNATURE);
  if (ZRA_jniAPI::exceptionCleared(env) || scanner == nullptr) return artifacts;

  ZRA_LocalRef result(env, env->CallStaticObjectMethod(clazz.as<jclass>(), scanner));
  // An exception thrown by the Java scan method is printed, then cleared, and the result is empty.
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
    return artifacts;
  }
  jobjectArray names = result.as<jobjectArray>();
  if (names == nullptr) return artifacts;

  for (jsize i = 0; i < env->GetArrayLength(names); ++i) {
    ZRA_LocalRef element(env, env->GetObjectArrayElement(names, i));
    if (ZRA_jniAPI::exceptionCleared(env)) break;
    jstring name = element.as<jstring>();
    if (name == nullptr) continue;
    const char* chars = env->GetStringUTFChars(name, nullptr);
    if (ZRA_jniAPI::exceptionCleared(env) || chars == nullptr) continue;
    artifacts.insert(chars);
    env->ReleaseStringUTFChars(name, chars);
  }
  return artifacts;
}

std::string ZRA_MavenDependenciesScanner::getStrUserPackages(JNIEnv* env) {
  // An empty result is not cached, so the next call scans again. For example, packages a and b
  // give "a;b", in Artifacts' iteration order, and the trailing ';' is popped.
  if (strUserPackages.empty()) {
    std::string joined;
    for (const std::string& package : scan4userPackages(env)) joined.append(package).append(";");
    if (!joined.empty()) joined.pop_back();
    strUserPackages = joined;
  }
  return strUserPackages;
}
