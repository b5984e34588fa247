// The natives of the companion class: the callbacks the instrumented JDK
// methods call. They run on any Java thread, inside the JDK's I/O paths:
// each hands back what it was given, throws nothing and leaves no Java
// exception pending.
#include <ctime>
#include <mutex>

#include "ZRA_Agent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_InstrumentationsApis.h"
#include "ZRA_Logger.h"

namespace {

typedef ZRA_InstrumentationsApis Apis;
typedef ThreadSpecificIOData IOData;

// Reads CLOCK_MONOTONIC as one nanosecond count: 2 s and 500 ns give 2000000500. A failed clock
// read yields 0 instead of an error, so callers always get a number.
ACE_UINT64 monotonicNanos() {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<ACE_UINT64>(now.tv_sec) * 1000000000ULL + static_cast<ACE_UINT64>(now.tv_nsec);
}

// Mirrors the thread timer's open state into the context returned by
// ZRA_ProfiledThreadContext::instance(). With no context it does nothing.
void setContextTimer(bool open) {
  if (ZRA_ProfiledThreadContext* context = ZRA_ProfiledThreadContext::instance()) context->m_IOTimerIsOpen = open;
}

// Closes the calling thread's timer. Any exception from the TSS lookup or from CloseTimer is
// swallowed, since these callbacks must throw nothing into the JDK's I/O path.
void closeThreadTimer() {
  try {
    // Made on first use; null when the key or the memory cannot be had.
    if (IOData* data = Apis::tss_thread_info_indicator.operator->()) data->CloseTimer();
  } catch (...) {
  }
}

// I/O sampling runs only once the JVM is marked ready (read with acquire ordering) and the I/O
// flag is on. Both are read on each call, so a change to the flag applies from the next callback.
bool ioSampling() {
  return ZRA_AgentGlobal::VMGlobals.jvm_is_ready.load(std::memory_order_acquire) && Apis::m_IOEnabled.value();
}

// The fd field of a JDK stream class, looked up on that class itself: a
// subclass may declare a field of the same name, whose id is no good for
// other streams. Used only for instances of the class.
class StreamFd {
 public:
  // The name is kept as a pointer, not copied, so it must outlive the object; the instances below
  // pass string literals.
  explicit StreamFd(const char* className) : m_className(className) {}

  // The id for this stream, or null (not an instance, or no such field).
  jfieldID fieldFor(JNIEnv* jni, jobject stream) {
    // call_once runs the lookup once across all threads. If the lookup throws, the flag stays
    // unset and a later call tries again, while this call reports no field.
    try {
      std::call_once(m_once, [&] { m_field = Apis::declaredFdField(jni, m_className, m_class); });
    } catch (...) {
      return nullptr;
    }
    // The class is tested only when a field was found. declaredFdField hands back a field only
    // together with a non-null class, so IsInstanceOf never gets a null class.
    if (m_field == nullptr || stream == nullptr || !jni->IsInstanceOf(stream, m_class)) return nullptr;
    return m_field;
  }

 private:
  const char* m_className;
  // Orders the single write of m_class and m_field before every read made after call_once returns.
  std::once_flag m_once;
  jclass m_class = nullptr;  // global reference, kept for the life of the process
  // Null until the lookup succeeds. When the lookup returns null without throwing, call_once still
  // completes, so the field stays null for good.
  jfieldID m_field = nullptr;
};

// One lookup per JDK class, made lazily on the first callback that needs it, because a lookup
// needs the JNIEnv of a calling thread.
StreamFd fileInputFd("java/io/FileInputStream");
StreamFd fileOutputFd("java/io/FileOutputStream");
StreamFd randomAccessFd("java/io/RandomAccessFile");
StreamFd socketInputFd("java/net/SocketInputStream");
StreamFd socketOutputFd("java/net/SocketOutputStream");

// Shared path of the callbacks that are given the stream object. The fd field is looked up only
// when sampling is on, and the count comes back unchanged on every path, so callers can cast it
// back to jint without loss.
jlong streamSample(JNIEnv* jni, jobject stream, StreamFd& fd, Apis::IO_TYPE type, Apis::IO_OPERATION operation,
                   jlong count, IOData::IO_TYPE_INDEX index) {
  // Sampling off, the default: only the timer is closed.
  if (!ioSampling()) {
    closeThreadTimer();
    return count;
  }
  // A null field id (stream not of that class, or lookup failed) is passed on; onStreamApiCall
  // then logs and closes the timer.
  return Apis::onStreamApiCall(jni, stream, fd.fieldFor(jni, stream), type, operation, count, index);
}

}  // namespace

// Both flags start off, so no I/O or heap sampling happens until something sets them.
ACE_Atomic_Op<ACE_Thread_Mutex, bool> ZRA_InstrumentationsApis::m_IOEnabled(false);
ACE_Atomic_Op<ACE_Thread_Mutex, bool> ZRA_InstrumentationsApis::m_HeapEnabled(false);
// One TSS slot, reached through a reference to a heap object. Each thread gets its own
// ThreadSpecificIOData on its first operator-> call.
ACE_TSS<ThreadSpecificIOData>& ZRA_InstrumentationsApis::tss_thread_info_indicator =
    *new ACE_TSS<ThreadSpecificIOData>();

// Every type index from _read_and_file up to _io_type_index_size starts with a default threshold.
// This relies on _read_and_file being the lowest index.
ThreadSpecificIOData::ThreadSpecificIOData() : throttler(THROTTLE_RATE, THROTTLE_WINDOW_MS) {
  for (int i = _read_and_file; i < _io_type_index_size; ++i) _type_to_time_map[i] = IoStackThreashold();
}

// end is zeroed before start is taken, so a stale end from the last measurement is never read
// against the new start.
void ThreadSpecificIOData::OpenTimer() {
  _isTimerExist = true;
  m_hrIoTimer.end = 0;
  m_hrIoTimer.start = monotonicNanos();
  setContextTimer(true);
}

// Only end is stamped and start is kept, so end minus start still gives the span just closed.
void ThreadSpecificIOData::CloseTimer() {
  _isTimerExist = false;
  m_hrIoTimer.end = monotonicNanos();
  setContextTimer(false);
}

// Closes the timer and returns the span in nanoseconds: start 1000 and end 4500 give 3500.
void ThreadSpecificIOData::elapsed_time(ACE_UINT64& result) {
  _isTimerExist = false;
  setContextTimer(false);
  m_hrIoTimer.end = monotonicNanos();
  result = m_hrIoTimer.end - m_hrIoTimer.start;
}

// Looks the fd field up on the named class itself. On success it pins the class with a global
// reference for later IsInstanceOf checks. Any failure returns null, with klass null and no
// exception left pending.
jfieldID ZRA_InstrumentationsApis::declaredFdField(JNIEnv* jni, const char* className, jclass& klass) {
  klass = nullptr;
  jclass local = jni->FindClass(className);
  if (local == nullptr) {
    jni->ExceptionClear();
    ZRA_LOG_ERROR("Failed to find class " << className << " - the fd of its streams is not read");
    return nullptr;
  }
  jfieldID field = jni->GetFieldID(local, "fd", "Ljava/io/FileDescriptor;");
  if (field == nullptr) {
    // NoSuchFieldError: the JDK's stream class has no such field.
    jni->ExceptionClear();
    ZRA_LOG_ERROR("Failed to find field id for " << className << ".fd - the fd of its streams is not read");
  } else {
    klass = static_cast<jclass>(jni->NewGlobalRef(local));
    // Without a class reference the field is dropped too, so callers get both or neither.
    if (klass == nullptr) field = nullptr;
  }
  // The local reference is freed on every path past a successful FindClass; only the global one
  // survives.
  jni->DeleteLocalRef(local);
  return field;
}

// Reads the FileDescriptor out of the stream through the cached field and hands it to the overload
// below. Sampling is checked again here, since the flag is read fresh on each call.
jlong ZRA_InstrumentationsApis::onStreamApiCall(JNIEnv* jni, jobject stream, jfieldID field, IO_TYPE type,
                                                IO_OPERATION operation, jlong count,
                                                ThreadSpecificIOData::IO_TYPE_INDEX index) {
  if (ioSampling()) {
    jobject fd = field != nullptr ? jni->GetObjectField(stream, field) : nullptr;
    if (fd != nullptr) {
      jlong result = onStreamApiCall(jni, stream, fd, type, operation, count, index);
      // Freed at once rather than when the native returns, which keeps the caller's local frame
      // small.
      jni->DeleteLocalRef(fd);
      return result;
    }
    // Reached with sampling on but no FileDescriptor: either the field id was null or the field
    // held null.
    ZRA_LOG_INFO("Error taking fd value");
  }
  // Every path that does not reach the fd overload closes the thread's timer.
  closeThreadTimer();
  return count;
}

// Hands count back untouched; none of the other arguments are read.
jlong ZRA_InstrumentationsApis::onStreamApiCall(JNIEnv*, jobject, jobject, IO_TYPE, IO_OPERATION, jlong count,
                                                ThreadSpecificIOData::IO_TYPE_INDEX) {
  return count;
}

// Entry for the callbacks that get the FileDescriptor directly. Unlike streamSample, it neither
// checks the sampling flag nor closes the timer.
jlong ZRA_InstrumentationsApis::onStreamApiCall1(JNIEnv* jni, jobject owner, jobject fd, IO_TYPE type,
                                                 IO_OPERATION operation, jlong count,
                                                 ThreadSpecificIOData::IO_TYPE_INDEX index) {
  return onStreamApiCall(jni, owner, fd, type, operation, count, index);
}

// Does nothing: the timer call injected into instrumented methods returns at once.
void JNICALL ZRA_InstrumentationsApis::onStartHrTimer(JNIEnv*, jclass) {}

// Read callbacks return their value to the instrumented method, so the count must pass through
// unchanged.
jint JNICALL ZRA_InstrumentationsApis::onFileInputStreamApiCall(JNIEnv* jni, jclass, jint count, jobject stream) {
  return static_cast<jint>(
      streamSample(jni, stream, fileInputFd, _file, _read, count, ThreadSpecificIOData::_read_and_file));
}

jint JNICALL ZRA_InstrumentationsApis::onRandomAccessFileReadApiCall(JNIEnv* jni, jclass, jint count, jobject stream) {
  return static_cast<jint>(
      streamSample(jni, stream, randomAccessFd, _file, _read, count, ThreadSpecificIOData::_read_and_file));
}

// Write callbacks return nothing; the count is only reported.
void JNICALL ZRA_InstrumentationsApis::onRandomAccessFileWriteApiCall(JNIEnv* jni, jclass, jobject stream, jint count) {
  streamSample(jni, stream, randomAccessFd, _file, _write, count, ThreadSpecificIOData::_write_and_file);
}

void JNICALL ZRA_InstrumentationsApis::onFileOutputStreamApiCall(JNIEnv* jni, jclass, jobject stream, jint count) {
  streamSample(jni, stream, fileOutputFd, _file, _write, count, ThreadSpecificIOData::_write_and_file);
}

jint JNICALL ZRA_InstrumentationsApis::onSocketInputStreamApiCall(JNIEnv* jni, jclass, jint count, jobject stream) {
  return static_cast<jint>(
      streamSample(jni, stream, socketInputFd, _socket, _read, count, ThreadSpecificIOData::_read_and_socket));
}

void JNICALL ZRA_InstrumentationsApis::onSocketOutputStreamApiCall(JNIEnv* jni, jclass, jobject stream, jint count) {
  streamSample(jni, stream, socketOutputFd, _socket, _write, count, ThreadSpecificIOData::_write_and_socket);
}

// Serves the dispatcher methods that return int. The Long forms below serve the ones whose result
// is a long.
jint JNICALL ZRA_InstrumentationsApis::onFileOutputStreamNoFDApiCall(JNIEnv* jni, jclass, jint count, jobject owner,
                                                                     jobject fd) {
  return static_cast<jint>(
      onStreamApiCall1(jni, owner, fd, _file, _write, count, ThreadSpecificIOData::_write_and_file));
}

jint JNICALL ZRA_InstrumentationsApis::onFileInputStreamNoFDApiCall(JNIEnv* jni, jclass, jint count, jobject owner,
                                                                    jobject fd) {
  return static_cast<jint>(onStreamApiCall1(jni, owner, fd, _file, _read, count, ThreadSpecificIOData::_read_and_file));
}

jint JNICALL ZRA_InstrumentationsApis::onSocketOutputStreamNoFDApiCall(JNIEnv* jni, jclass, jint count, jobject owner,
                                                                       jobject fd) {
  return static_cast<jint>(
      onStreamApiCall1(jni, owner, fd, _socket, _write, count, ThreadSpecificIOData::_write_and_socket));
}

jint JNICALL ZRA_InstrumentationsApis::onSocketInputStreamNoFDApiCall(JNIEnv* jni, jclass, jint count, jobject owner,
                                                                      jobject fd) {
  return static_cast<jint>(
      onStreamApiCall1(jni, owner, fd, _socket, _read, count, ThreadSpecificIOData::_read_and_socket));
}

jlong JNICALL ZRA_InstrumentationsApis::onFileOutputStreamNoFDLongApiCall(JNIEnv* jni, jclass, jlong count,
                                                                          jobject owner, jobject fd) {
  return onStreamApiCall1(jni, owner, fd, _file, _write, count, ThreadSpecificIOData::_write_and_file);
}

jlong JNICALL ZRA_InstrumentationsApis::onFileInputStreamNoFDLongApiCall(JNIEnv* jni, jclass, jlong count,
                                                                         jobject owner, jobject fd) {
  return onStreamApiCall1(jni, owner, fd, _file, _read, count, ThreadSpecificIOData::_read_and_file);
}

jlong JNICALL ZRA_InstrumentationsApis::onSocketOutputStreamNoFDLongApiCall(JNIEnv* jni, jclass, jlong count,
                                                                            jobject owner, jobject fd) {
  return onStreamApiCall1(jni, owner, fd, _socket, _write, count, ThreadSpecificIOData::_write_and_socket);
}

jlong JNICALL ZRA_InstrumentationsApis::onSocketInputStreamNoFDLongApiCall(JNIEnv* jni, jclass, jlong count,
                                                                           jobject owner, jobject fd) {
  return onStreamApiCall1(jni, owner, fd, _socket, _read, count, ThreadSpecificIOData::_read_and_socket);
}

// Accepts every object. Nothing is computed, and total is left as the caller set it.
bool ZRA_InstrumentationsApis::check_for_sampling(ACE_UINT64, jlong, ACE_UINT64&) { return true; }

// Cheap checks come first (JVM ready, heap flag, non-null object, agent and its monitor), so JVMTI
// is called only for objects that can be sampled. thread is set to a local reference that the
// caller must free.
bool ZRA_InstrumentationsApis::shouldSampleObject(JNIEnv*, jthread& thread, jlong& size, jobject object) {
  ZRA_Agent* agent = nullptr;
  if (!ZRA_AgentGlobal::VMGlobals.jvm_is_ready.load(std::memory_order_acquire) || !m_HeapEnabled.value() ||
      object == nullptr || (agent = ZRA_Agent::instance()) == nullptr || !agent->isHeapMonitorEnabled()) {
    return false;
  }
  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  if (jvmti == nullptr || jvmti->GetCurrentThread(&thread) != JVMTI_ERROR_NONE) {
    ZRA_LOG_ERROR("Failed to get current thread");
    return false;
  }
  jvmtiError rc = jvmti->GetObjectSize(object, &size);
  if (rc != JVMTI_ERROR_NONE) {
    ZRA_LOG_ERROR("Failed to get object size with error : " << static_cast<int>(rc));
    // A size that cannot be read is reported as -1, and sampling still goes ahead.
    size = -1;
  }
  ACE_UINT64 total = 0;
  // The shared interval is read afresh on each call.
  return check_for_sampling(ZRA_AgentGlobal::VMGlobals.shared_heap_sampling_interval.value(), size, total);
}

namespace {

// A sampled allocation goes to the agent's allocation handler: kind 2 for
// objects, 1 for arrays.
void allocationSample(JNIEnv* jni, jobject object, int kind) {
  // Any exception is swallowed here, since an allocation callback must throw nothing into the
  // constructor it was injected into.
  try {
    // Starts null so the cleanup below skips a reference that shouldSampleObject never set.
    jthread thread = nullptr;
    jlong size = 0;
    if (!Apis::shouldSampleObject(jni, thread, size, object)) return;
    jclass klass = jni->GetObjectClass(object);
    if (ZRA_Agent* agent = ZRA_Agent::instance()) agent->onObjectAlloc_CB(jni, thread, object, klass, size, kind);
    // Both local references are freed here rather than left to pile up until the native returns.
    if (klass != nullptr) jni->DeleteLocalRef(klass);
    if (thread != nullptr) jni->DeleteLocalRef(thread);
  } catch (...) {
  }
}

}  // namespace

void JNICALL ZRA_InstrumentationsApis::onObjectAllocation(JNIEnv* jni, jclass, jobject object) {
  allocationSample(jni, object, 2);
}

void JNICALL ZRA_InstrumentationsApis::onObjectArrAllocation(JNIEnv* jni, jclass, jobject object) {
  allocationSample(jni, object, 1);
}
