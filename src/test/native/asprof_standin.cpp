// A stand-in for async-profiler's library: the three JNI entry points the
// agent calls. It appends every call to "asprof-calls.log" beside itself,
// writes a recording file at the path of the last start command when
// stopped, and fails on request: the first line of "asprof-control" beside
// it may say "fail-start", "fail-start-nomessage" or "fail-stop",
// "size=<bytes>" sets the size of the recordings it writes, and
// "stop-refs=<n>" makes each stop leave n JNI local references behind; while
// a line says "hold-stop", a stop does not return.
// Like the real library, a start leaves 1100 JNI local references on the
// calling thread, prints "[WARN] Unknown argument: safemode" on standard
// output for that option and answers "OK" when the command names a file.
// Built also without stop0 (ZRA_STANDIN_NO_STOP) and, as public builds of
// async-profiler are, without getActualInterval0 (ZRA_STANDIN_NO_INTERVAL).
#include <dlfcn.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::mutex g_lock;
std::string g_file;  // ",file=" of the last start command
bool g_recording = false;

// Local references a start leaves behind, as the real library does with jfr.
const int LEFT_LOCAL_REFS = 1100;

std::string folder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&folder), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string control() {
  std::ifstream in(folder() + "/asprof-control");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool controlSays(const std::string& word) {
  std::string text = control();
  size_t at = text.find(word);
  if (at == std::string::npos) return false;
  size_t end = at + word.size();
  return end == text.size() || text[end] == '\n' || text[end] == ' ';
}

#ifndef ZRA_STANDIN_NO_STOP
// The number of a "<key>=<n>" line of the control file, or the fallback.
long controlNumber(const std::string& key, long fallback) {
  std::string text = "\n" + control();
  size_t at = text.find("\n" + key + "=");
  return at == std::string::npos ? fallback : std::atol(text.c_str() + at + key.size() + 2);
}
#endif

void logCall(const std::string& line) {
  std::ofstream out(folder() + "/asprof-calls.log", std::ios::app);
  out << line << "\n";
}

void throwIllegalState(JNIEnv* env, const char* message) {
  jclass cls = env->FindClass("java/lang/IllegalStateException");
  if (cls == nullptr) return;
  if (message != nullptr) {
    env->ThrowNew(cls, message);
  } else {
    jmethodID ctor = env->GetMethodID(cls, "<init>", "()V");
    jobject ex = ctor != nullptr ? env->NewObject(cls, ctor) : nullptr;
    if (ex != nullptr) env->Throw(static_cast<jthrowable>(ex));
    env->DeleteLocalRef(ex);
  }
  env->DeleteLocalRef(cls);
}

#ifndef ZRA_STANDIN_NO_STOP
void writeRecording(const std::string& path, long size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  static const char header[] = "FLR\0\0\2\0\0";
  std::fwrite(header, 1, sizeof(header) - 1, f);
  for (long i = static_cast<long>(sizeof(header) - 1); i < size; ++i) std::fputc(static_cast<int>('a' + i % 23), f);
  std::fclose(f);
}
#endif

}  // namespace

extern "C" JNIEXPORT jstring JNICALL Java_one_profiler_AsyncProfiler_execute0(JNIEnv* env, jobject, jstring command) {
  std::lock_guard<std::mutex> guard(g_lock);
  const char* chars = command != nullptr ? env->GetStringUTFChars(command, nullptr) : nullptr;
  std::string text = chars != nullptr ? chars : "";
  if (chars != nullptr) env->ReleaseStringUTFChars(command, chars);
  logCall("execute0 " + text);
  if (text.rfind("start", 0) == 0) {
    for (int i = 0; i < LEFT_LOCAL_REFS; ++i) env->NewStringUTF("left behind");
  }
  if (text.find("safemode") != std::string::npos) {
    std::fputs("[WARN] Unknown argument: safemode\n", stdout);
    std::fflush(stdout);
  }
  if (controlSays("fail-start")) {
    throwIllegalState(env, "stand-in refused to start");
    return nullptr;
  }
  if (controlSays("fail-start-nomessage")) {
    throwIllegalState(env, nullptr);
    return nullptr;
  }
  size_t at = text.find(",file=");
  g_file = at == std::string::npos ? "" : text.substr(at + 6);
  g_recording = true;
  return env->NewStringUTF(g_file.empty() ? "Profiling started\n" : "OK");
}

#ifndef ZRA_STANDIN_NO_STOP
extern "C" JNIEXPORT void JNICALL Java_one_profiler_AsyncProfiler_stop0(JNIEnv* env, jobject) {
  std::lock_guard<std::mutex> guard(g_lock);
  logCall("stop0");
  while (controlSays("hold-stop")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (long i = controlNumber("stop-refs", 0); i > 0; --i) env->NewStringUTF("left behind");
  if (controlSays("fail-stop")) {
    throwIllegalState(env, "stand-in refused to stop");
    return;
  }
  if (!g_recording) {
    throwIllegalState(env, "Profiler is not active");
    return;
  }
  g_recording = false;
  if (!g_file.empty()) writeRecording(g_file, controlNumber("size", 4096));
}
#endif

#ifndef ZRA_STANDIN_NO_INTERVAL
extern "C" JNIEXPORT jlong JNICALL Java_one_profiler_AsyncProfiler_getActualInterval0(JNIEnv*, jobject) {
  std::lock_guard<std::mutex> guard(g_lock);
  logCall("getActualInterval0");
  return 10000000;  // 10 ms in nanoseconds
}
#endif
