// The agent's bytecode instrumentation: the table of JDK I/O methods and the
// callbacks injected into them, the engine that registers those callbacks as
// natives of the companion class com/trelvo/ostrel/profiler/NativeAgentInstrumentation
// and rewrites class images, the natives themselves, and putting the companion
// jar on the bootstrap class path.
//
// Threads: the table is built by static initialisation and only its rows'
// methodref_index change later (Instrument, under the caller's class-file-load
// lock). Registration, field lookup and retransformation run on a JNI-attached
// thread; Instrument on the class-file-load hook's thread, one image per call.
// The natives run on any Java thread executing an instrumented method.
#ifndef ZRA_INSTRUMENTATIONS_APIS_H
#define ZRA_INSTRUMENTATIONS_APIS_H

#include <ace/Atomic_Op.h>
#include <ace/Basic_Types.h>
#include <ace/TSS_T.h>
#include <ace/Thread_Mutex.h>
#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZRA_ClassData.h"
#include "ZRA_ProfiledThreadContext.h"
#include "ZRA_Utils.h"

struct InstrumentedKey {
  std::string methodName;
  std::string methodSignature;  // JVM method descriptor
  bool operator==(const InstrumentedKey& other) const {
    return methodName == other.methodName && methodSignature == other.methodSignature;
  }
};

struct MethodCompare {
  size_t operator()(const InstrumentedKey& key) const;
};

enum VISITOR_TYPE {
  IO_VISITOR = 1,           // timer call at the start, callback before returns
  CONSTRACTOR_VISITOR = 2,  // callback before returns only
};

struct InstrumentedInfo {
  std::string injectedMethod;     // callback name
  std::string injectedSignature;  // callback descriptor
  int methodref_index = 0;        // set by Instrument for the image it changed
  VISITOR_TYPE visitorType = IO_VISITOR;
  std::vector<unsigned char> opcodeParamList;  // pushes the callback's arguments
};

// The per-thread I/O record of the natives.
class ThreadSpecificIOData {
 public:
  enum IO_TYPE_INDEX {
    _read_and_file = 0,
    _read_and_socket = 1,
    _write_and_file = 2,
    _write_and_socket = 3,
    _io_type_index_size = 4
  };
  struct IoStackThreashold {
    ACE_UINT64 _ephocTime = 0;
    ACE_UINT32 _counter = 0;
  };
  typedef std::map<int, IoStackThreashold> TypeToLastTimeMap;

  static constexpr ACE_INT64 THROTTLE_RATE = 100;
  static constexpr ACE_UINT64 THROTTLE_WINDOW_MS = 1000;

  ThreadSpecificIOData();

  // Owning thread only.
  void OpenTimer();
  void CloseTimer();
  void elapsed_time(ACE_UINT64& result);

  TypeToLastTimeMap _type_to_time_map;
  ZRA_Throttler throttler;
  bool _isTimerExist = false;
  struct {
    ACE_UINT64 start = 0;  // monotonic nanoseconds
    ACE_UINT64 end = 0;
  } m_hrIoTimer;
};

class ZRA_InstrumentationsApis : public nonconstructible_::nonconstructible {
 public:
  typedef std::unordered_map<InstrumentedKey, InstrumentedInfo, MethodCompare> instrumentation_instructions;
  typedef std::map<std::string, instrumentation_instructions> INSTRUMENT_DATAMAP;

  enum IO_TYPE { _other = 0, _file = 1, _socket = 2 };
  enum IO_OPERATION { _none = 0, _write = 1, _read = 2 };

  static constexpr const char* NATIVE_INSTRUMENTATION_CLASS = "com/trelvo/ostrel/profiler/NativeAgentInstrumentation";

  static constexpr const char* START_HR_TIMER_API_INVOKE_NAME = "startHrTimer";
  static constexpr const char* START_HR_TIMER_API_INVOKE_SIGN = "()V";
  static constexpr const char* FILE_INPUTSTREAM_API_INVOKE_NAME = "recordFileReadSample";
  static constexpr const char* FILE_INPUTSTREAM_API_INVOKE_SIGN = "(ILjava/lang/Object;)I";
  static constexpr const char* FILE_OUTPUTSTREAM_API_INVOKE_NAME = "recordFileWriteSample";
  static constexpr const char* FILE_OUTPUTSTREAM_API_INVOKE_SIGN = "(Ljava/lang/Object;I)V";
  static constexpr const char* RANDOM_ACCESS_FILE_READ_API_INVOKE_NAME = "recordRandomAccessFileReadSample";
  static constexpr const char* RANDOM_ACCESS_FILE_READ_API_INVOKE_SIGN = "(ILjava/lang/Object;)I";
  static constexpr const char* RANDOM_ACCESS_FILE_WRITE_API_INVOKE_NAME = "recordRandomAccessFileWriteSample";
  static constexpr const char* RANDOM_ACCESS_FILE_WRITE_API_INVOKE_SIGN = "(Ljava/lang/Object;I)V";
  static constexpr const char* SOCKET_INPUTSTREAM_API_INVOKE_NAME = "recordSocketReadSample";
  static constexpr const char* SOCKET_INPUTSTREAM_API_INVOKE_SIGN = "(ILjava/lang/Object;)I";
  static constexpr const char* SOCKET_OUTPUTSTREAM_API_INVOKE_NAME = "recordSocketWriteSample";
  static constexpr const char* SOCKET_OUTPUTSTREAM_API_INVOKE_SIGN = "(Ljava/lang/Object;I)V";
  static constexpr const char* FILE_WRITE_NO_FD_API_INVOKE_NAME = "recordFileWriteSampleNoFD";
  static constexpr const char* FILE_WRITE_NO_FD_API_INVOKE_SIGN = "(ILjava/lang/Object;Ljava/io/FileDescriptor;)I";
  static constexpr const char* FILE_READ_NO_FD_API_INVOKE_NAME = "recordFileReadSampleNoFD";
  static constexpr const char* FILE_READ_NO_FD_API_INVOKE_SIGN = "(ILjava/lang/Object;Ljava/io/FileDescriptor;)I";
  static constexpr const char* SOCKET_WRITE_NO_FD_API_INVOKE_NAME = "recordSocketWriteSampleNoFD";
  static constexpr const char* SOCKET_WRITE_NO_FD_API_INVOKE_SIGN = "(ILjava/lang/Object;Ljava/io/FileDescriptor;)I";
  static constexpr const char* SOCKET_READ_NO_FD_API_INVOKE_NAME = "recordSocketReadSampleNoFD";
  static constexpr const char* SOCKET_READ_NO_FD_API_INVOKE_SIGN = "(ILjava/lang/Object;Ljava/io/FileDescriptor;)I";
  static constexpr const char* FILE_WRITE_NO_FD_LONG_API_INVOKE_NAME = "recordFileWriteLongSampleNoFD";
  static constexpr const char* FILE_WRITE_NO_FD_LONG_API_INVOKE_SIGN = "(JLjava/lang/Object;Ljava/io/FileDescriptor;)J";
  static constexpr const char* FILE_READ_NO_FD_LONG_API_INVOKE_NAME = "recordFileReadLongSampleNoFD";
  static constexpr const char* FILE_READ_NO_FD_LONG_API_INVOKE_SIGN = "(JLjava/lang/Object;Ljava/io/FileDescriptor;)J";
  static constexpr const char* SOCKET_WRITE_NO_FD_LONG_API_INVOKE_NAME = "recordSocketWriteLongSampleNoFD";
  static constexpr const char* SOCKET_WRITE_NO_FD_LONG_API_INVOKE_SIGN =
      "(JLjava/lang/Object;Ljava/io/FileDescriptor;)J";
  static constexpr const char* SOCKET_READ_NO_FD_LONG_API_INVOKE_NAME = "recordSocketReadLongSampleNoFD";
  static constexpr const char* SOCKET_READ_NO_FD_LONG_API_INVOKE_SIGN =
      "(JLjava/lang/Object;Ljava/io/FileDescriptor;)J";
  static constexpr const char* NEW_OBJECT_API_INVOKE_NAME = "_newObj";
  static constexpr const char* NEW_OBJECT_API_INVOKE_SIGN = "(Ljava/lang/Object;)V";
  static constexpr const char* NEW_ARR_API_INVOKE_NAME = "_newArr";
  static constexpr const char* NEW_ARR_API_INVOKE_SIGN = "(Ljava/lang/Object;)V";

  static constexpr int NATIVE_METHODS_COUNT = 17;

  // The JDK I/O classes and their methods to instrument; java/lang/Object's
  // constructor alone. Built at load.
  static INSTRUMENT_DATAMAP instrumentationClasses;
  static instrumentation_instructions ObjectInstraction;

  // The int field fd of java/io/FileDescriptor (registerFieldIds); nothing reads it.
  static jfieldID fd_field;

  // Registers the 17 natives on the companion class. True when bound;
  // otherwise one ERROR line, false, and the natives stay unbound (then
  // nothing may be retransformed). No exception left pending.
  static bool InitialiseProfilerClass(JNIEnv* jni);
  static void registerFieldIds(JNIEnv* jni);
  // Retransform every loaded class of instrumentationClasses, or
  // java/lang/Object, through the main JVMTI environment. Only once
  // InitialiseProfilerClass succeeded: an instrumented call of an unbound
  // native throws UnsatisfiedLinkError. Refusals are one ERROR line each.
  static void RetransformJavaIoObjects(JNIEnv* jni);
  static void RetransformJavaObjectClass(JNIEnv* jni);

  // Inserts the timer and callback calls into the image's methods listed in
  // `table` and writes the callback Methodref indexes into its rows. A method
  // whose code cannot take them unrelocated (branches, switches, exception
  // handlers, a stack map, or an athrow before a value-taking callback), or
  // whose operand stack would pass 65535, is left as it was. False when the
  // image refused an edit: the image then holds its original bytes again and
  // the caller hands the JVM the class unchanged.
  static bool Instrument(ZRA_ClassData& image, const std::string& className, instrumentation_instructions& table);

  // The natives (JNI static methods of the companion class). Each hands back
  // the count it was given, throws nothing and leaves no exception pending.
  static void JNICALL onStartHrTimer(JNIEnv* jni, jclass klass);
  static jint JNICALL onFileInputStreamApiCall(JNIEnv* jni, jclass klass, jint count, jobject stream);
  static jint JNICALL onRandomAccessFileReadApiCall(JNIEnv* jni, jclass klass, jint count, jobject stream);
  static void JNICALL onRandomAccessFileWriteApiCall(JNIEnv* jni, jclass klass, jobject stream, jint count);
  static void JNICALL onFileOutputStreamApiCall(JNIEnv* jni, jclass klass, jobject stream, jint count);
  static jint JNICALL onSocketInputStreamApiCall(JNIEnv* jni, jclass klass, jint count, jobject stream);
  static void JNICALL onSocketOutputStreamApiCall(JNIEnv* jni, jclass klass, jobject stream, jint count);
  static jint JNICALL onFileOutputStreamNoFDApiCall(JNIEnv* jni, jclass klass, jint count, jobject owner, jobject fd);
  static jint JNICALL onFileInputStreamNoFDApiCall(JNIEnv* jni, jclass klass, jint count, jobject owner, jobject fd);
  static jint JNICALL onSocketOutputStreamNoFDApiCall(JNIEnv* jni, jclass klass, jint count, jobject owner, jobject fd);
  static jint JNICALL onSocketInputStreamNoFDApiCall(JNIEnv* jni, jclass klass, jint count, jobject owner, jobject fd);
  static jlong JNICALL onFileOutputStreamNoFDLongApiCall(JNIEnv* jni, jclass klass, jlong count, jobject owner,
                                                         jobject fd);
  static jlong JNICALL onFileInputStreamNoFDLongApiCall(JNIEnv* jni, jclass klass, jlong count, jobject owner,
                                                        jobject fd);
  static jlong JNICALL onSocketOutputStreamNoFDLongApiCall(JNIEnv* jni, jclass klass, jlong count, jobject owner,
                                                           jobject fd);
  static jlong JNICALL onSocketInputStreamNoFDLongApiCall(JNIEnv* jni, jclass klass, jlong count, jobject owner,
                                                          jobject fd);
  static void JNICALL onObjectAllocation(JNIEnv* jni, jclass klass, jobject object);
  static void JNICALL onObjectArrAllocation(JNIEnv* jni, jclass klass, jobject object);

  // The common stream step: reads the stream's FileDescriptor through
  // `field` (when not null) once the JVM is ready and I/O sampling is on;
  // always closes the thread's I/O timer. Hands back the count.
  static jlong onStreamApiCall(JNIEnv* jni, jobject stream, jfieldID field, IO_TYPE type, IO_OPERATION operation,
                               jlong count, ThreadSpecificIOData::IO_TYPE_INDEX index);
  // The descriptor step: hands back the count.
  static jlong onStreamApiCall(JNIEnv* jni, jobject owner, jobject fd, IO_TYPE type, IO_OPERATION operation,
                               jlong count, ThreadSpecificIOData::IO_TYPE_INDEX index);
  static jlong onStreamApiCall1(JNIEnv* jni, jobject owner, jobject fd, IO_TYPE type, IO_OPERATION operation,
                                jlong count, ThreadSpecificIOData::IO_TYPE_INDEX index);
  // The id of the FileDescriptor field "fd" declared by that JDK class, with a
  // global reference to the class in `klass`; null (no exception pending,
  // one ERROR line) when the class or the field is missing.
  static jfieldID declaredFdField(JNIEnv* jni, const char* className, jclass& klass);
  static bool shouldSampleObject(JNIEnv* jni, jthread& thread, jlong& size, jobject object);
  static bool check_for_sampling(ACE_UINT64 total, jlong sizeInBytes, ACE_UINT64& totalRef);

  // Off at load; nothing in the agent turns them on.
  static ACE_Atomic_Op<ACE_Thread_Mutex, bool> m_IOEnabled;
  static ACE_Atomic_Op<ACE_Thread_Mutex, bool> m_HeapEnabled;
  // One I/O record per thread, made on first use and deleted at the thread's
  // end. Never destroyed itself: Java threads call the natives until exit.
  static ACE_TSS<ThreadSpecificIOData>& tss_thread_info_indicator;

  // The loaded agent library's file name, through which its folder is found.
  static constexpr const char* AGENT_LIB_NAME = "libzra-native-agent.so";

  // Adds "<agent library folder>/<jarName>" to the bootstrap class-loader
  // search of the main JVMTI environment. True when JVMTI took the path;
  // otherwise one ERROR line and false (also for a path longer than the
  // buffer, which is never handed on cut). Thread that opens the agent, or
  // the JVM-ready callback's thread.
  static bool addBootstrap(const char* jarName);

  static constexpr size_t BOOTSTRAP_PATH_MAX = 4096;

  // Appends a Class on the companion class to the image's constants (its
  // Utf8 first); its index, or 0 when the pool has no room.
  static int addCompanionClass(ZRA_ClassData& image);
  // Appends the Utf8 name and descriptor, a NameAndType on them and a
  // Methodref on the companion's Class; its index, or 0 when the pool has
  // no room.
  static int addCompanionMethodref(ZRA_ClassData& image, int companionClass, const char* name, const char* descriptor);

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
