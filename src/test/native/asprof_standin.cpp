// A stand-in for async-profiler's library: the three JNI entry points the
// agent calls. It appends every call to "asprof-calls.log" beside itself,
// writes a recording file at the path of the last start command when
// stopped, and fails on request: the first line of "asprof-control" beside
// it may say "fail-start", "fail-start-nomessage" or "fail-stop", and
// "size=<bytes>" sets the size of the recordings it writes.
#include <dlfcn.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

std::mutex g_lock;
std::string g_file;  // ",file=" of the last start command
bool g_recording = false;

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
long recordingSize() {
  std::string text = control();
  size_t at = text.find("size=");
  return at == std::string::npos ? 4096 : std::atol(text.c_str() + at + 5);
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
  return env->NewStringUTF("Profiling started\n");
}

#ifndef ZRA_STANDIN_NO_STOP
extern "C" JNIEXPORT void JNICALL Java_one_profiler_AsyncProfiler_stop0(JNIEnv* env, jobject) {
  std::lock_guard<std::mutex> guard(g_lock);
  logCall("stop0");
  if (controlSays("fail-stop")) {
    throwIllegalState(env, "stand-in refused to stop");
    return;
  }
  if (!g_recording) {
    throwIllegalState(env, "Profiler is not active");
    return;
  }
  g_recording = false;
  if (!g_file.empty()) writeRecording(g_file, recordingSize());
}
#endif

extern "C" JNIEXPORT jlong JNICALL Java_one_profiler_AsyncProfiler_getActualInterval0(JNIEnv*, jobject) {
  std::lock_guard<std::mutex> guard(g_lock);
  logCall("getActualInterval0");
  return 10000000;  // 10 ms in nanoseconds
}
