/*
 * Decides which JDK methods get callbacks and rewrites their class files to call the companion
 * class's natives. buildIoTable and buildObjectTable map each class name and method (name plus
 * descriptor) to a row naming the callback, its descriptor and the opcodes that push its
 * arguments. addBootstrap puts the companion jar from the agent library's directory on the
 * bootstrap search path, and InitialiseProfilerClass binds the natives. The Retransform calls
 * refuse to run while the natives are unbound, so they must come after that. For each class,
 * Instrument adds constant-pool entries for the companion class and its callbacks, lets a code
 * visitor inject the calls into each matching method, and puts back the untouched image if any
 * edit is refused.
 */
#include "ZRA_InstrumentationsApis.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <boost/functional/hash.hpp>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "ZRA_AgentGlobal.h"
#include "ZRA_CodeInserterVisitor.h"
#include "ZRA_Logger.h"
#include "ZRA_jniAPI.h"
#include "securec.h"

namespace {

typedef ZRA_InstrumentationsApis Apis;

// Bytecodes placed before each callback to push its arguments. In an instance method, local 0 is
// this and local 1 is the first argument.
const unsigned char ALOAD_0 = 0x2a;
const unsigned char ALOAD_1 = 0x2b;
const unsigned char ILOAD_3 = 0x1d;
const unsigned char ICONST_1 = 0x04;
const unsigned char ARRAYLENGTH = 0xbe;

// Builds one table row. methodref_index is left for instrumentMethods to fill in for each class.
InstrumentedInfo row(const char* callback, const char* descriptor, std::vector<unsigned char> params,
                     VISITOR_TYPE kind = IO_VISITOR) {
  InstrumentedInfo info;
  info.injectedMethod = callback;
  info.injectedSignature = descriptor;
  info.visitorType = kind;
  info.opcodeParamList = std::move(params);
  return info;
}

// The rows of a stream class: the three reads (callback of the result) or
// the three writes (callback of the stream and the byte count).
void addStreamReads(Apis::instrumentation_instructions& rows, const char* callback, const char* descriptor) {
  // Only this is pushed for each read. The read's int result is handed to the callback too, when
  // the callback's descriptor takes a value first (see takesValue below).
  for (const char* method : {"()I", "([B)I", "([BII)I"}) rows[{"read", method}] = row(callback, descriptor, {ALOAD_0});
}

void addStreamWrites(Apis::instrumentation_instructions& rows, const char* callback, const char* descriptor) {
  // Byte counts per overload: write(int) pushes 1 with iconst_1, and write(byte[]) pushes the
  // array length. write(byte[],int,int) loads local 3, its len argument, because this, b and off
  // fill locals 0 to 2.
  rows[{"write", "(I)V"}] = row(callback, descriptor, {ALOAD_0, ICONST_1});
  rows[{"write", "([B)V"}] = row(callback, descriptor, {ALOAD_0, ALOAD_1, ARRAYLENGTH});
  rows[{"write", "([BII)V"}] = row(callback, descriptor, {ALOAD_0, ILOAD_3});
}

// A dispatcher's method: the callback gets the result, the dispatcher and
// the FileDescriptor argument.
void addDispatch(Apis::instrumentation_instructions& rows, const char* method, const char* descriptor,
                 const char* callback, const char* callbackDescriptor) {
  // The dispatcher is local 0 and its FileDescriptor argument is local 1.
  rows[{method, descriptor}] = row(callback, callbackDescriptor, {ALOAD_0, ALOAD_1});
}

// Descriptors of the JDK dispatcher methods: FileDescriptor, long and int, returning int. The V
// form returns long and is paired with the Long callbacks; the P form adds a trailing long.
const char* const DISPATCH_RW = "(Ljava/io/FileDescriptor;JI)I";
const char* const DISPATCH_RW_V = "(Ljava/io/FileDescriptor;JI)J";
const char* const DISPATCH_PRW = "(Ljava/io/FileDescriptor;JIJ)I";

// Class names are internal, slash-separated names. operator[] creates each class's inner map on
// first use, so RandomAccessFile's reads and writes land in one map, kept apart by their method
// names read and write.
Apis::INSTRUMENT_DATAMAP buildIoTable() {
  Apis::INSTRUMENT_DATAMAP table;
  addStreamReads(table["java/io/FileInputStream"], Apis::FILE_INPUTSTREAM_API_INVOKE_NAME,
                 Apis::FILE_INPUTSTREAM_API_INVOKE_SIGN);
  addStreamWrites(table["java/io/FileOutputStream"], Apis::FILE_OUTPUTSTREAM_API_INVOKE_NAME,
                  Apis::FILE_OUTPUTSTREAM_API_INVOKE_SIGN);
  addStreamReads(table["java/io/RandomAccessFile"], Apis::RANDOM_ACCESS_FILE_READ_API_INVOKE_NAME,
                 Apis::RANDOM_ACCESS_FILE_READ_API_INVOKE_SIGN);
  addStreamWrites(table["java/io/RandomAccessFile"], Apis::RANDOM_ACCESS_FILE_WRITE_API_INVOKE_NAME,
                  Apis::RANDOM_ACCESS_FILE_WRITE_API_INVOKE_SIGN);

  Apis::instrumentation_instructions& file = table["sun/nio/ch/FileDispatcherImpl"];
  addDispatch(file, "write", DISPATCH_RW, Apis::FILE_WRITE_NO_FD_API_INVOKE_NAME,
              Apis::FILE_WRITE_NO_FD_API_INVOKE_SIGN);
  addDispatch(file, "writev", DISPATCH_RW_V, Apis::FILE_WRITE_NO_FD_LONG_API_INVOKE_NAME,
              Apis::FILE_WRITE_NO_FD_LONG_API_INVOKE_SIGN);
  // pwrite and pread return int, so they share the int callbacks of write and read.
  addDispatch(file, "pwrite", DISPATCH_PRW, Apis::FILE_WRITE_NO_FD_API_INVOKE_NAME,
              Apis::FILE_WRITE_NO_FD_API_INVOKE_SIGN);
  addDispatch(file, "read", DISPATCH_RW, Apis::FILE_READ_NO_FD_API_INVOKE_NAME, Apis::FILE_READ_NO_FD_API_INVOKE_SIGN);
  addDispatch(file, "readv", DISPATCH_RW_V, Apis::FILE_READ_NO_FD_LONG_API_INVOKE_NAME,
              Apis::FILE_READ_NO_FD_LONG_API_INVOKE_SIGN);
  addDispatch(file, "pread", DISPATCH_PRW, Apis::FILE_READ_NO_FD_API_INVOKE_NAME,
              Apis::FILE_READ_NO_FD_API_INVOKE_SIGN);

  // The socket and datagram dispatchers get identical rows.
  for (const char* dispatcher : {"sun/nio/ch/SocketDispatcher", "sun/nio/ch/DatagramDispatcher"}) {
    Apis::instrumentation_instructions& socket = table[dispatcher];
    addDispatch(socket, "write", DISPATCH_RW, Apis::SOCKET_WRITE_NO_FD_API_INVOKE_NAME,
                Apis::SOCKET_WRITE_NO_FD_API_INVOKE_SIGN);
    addDispatch(socket, "writev", DISPATCH_RW_V, Apis::SOCKET_WRITE_NO_FD_LONG_API_INVOKE_NAME,
                Apis::SOCKET_WRITE_NO_FD_LONG_API_INVOKE_SIGN);
    addDispatch(socket, "read", DISPATCH_RW, Apis::SOCKET_READ_NO_FD_API_INVOKE_NAME,
                Apis::SOCKET_READ_NO_FD_API_INVOKE_SIGN);
    addDispatch(socket, "readv", DISPATCH_RW_V, Apis::SOCKET_READ_NO_FD_LONG_API_INVOKE_NAME,
                Apis::SOCKET_READ_NO_FD_LONG_API_INVOKE_SIGN);
  }

  // On SocketInputStream only socketRead is matched; its FileDescriptor is the first argument,
  // local 1.
  addDispatch(table["java/net/SocketInputStream"], "socketRead", "(Ljava/io/FileDescriptor;[BIII)I",
              Apis::SOCKET_READ_NO_FD_API_INVOKE_NAME, Apis::SOCKET_READ_NO_FD_API_INVOKE_SIGN);
  addStreamWrites(table["java/net/SocketOutputStream"], Apis::SOCKET_OUTPUTSTREAM_API_INVOKE_NAME,
                  Apis::SOCKET_OUTPUTSTREAM_API_INVOKE_SIGN);
  return table;
}

// Only Object.<init>()V is listed. Its row pushes this, and instrumentMethods passes it no timer
// methodref.
Apis::instrumentation_instructions buildObjectTable() {
  Apis::instrumentation_instructions rows;
  rows[{"<init>", "()V"}] =
      row(Apis::NEW_OBJECT_API_INVOKE_NAME, Apis::NEW_OBJECT_API_INVOKE_SIGN, {ALOAD_0}, CONSTRACTOR_VISITOR);
  return rows;
}

// The companion natives, registered in one call.
JNINativeMethod nativeMethod(const char* name, const char* signature, void* function) {
  return JNINativeMethod{const_cast<char*>(name), const_cast<char*>(signature), function};
}

const JNINativeMethod NATIVE_METHODS[] = {
    nativeMethod(Apis::START_HR_TIMER_API_INVOKE_NAME, Apis::START_HR_TIMER_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onStartHrTimer)),
    nativeMethod(Apis::FILE_INPUTSTREAM_API_INVOKE_NAME, Apis::FILE_INPUTSTREAM_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onFileInputStreamApiCall)),
    nativeMethod(Apis::RANDOM_ACCESS_FILE_READ_API_INVOKE_NAME, Apis::RANDOM_ACCESS_FILE_READ_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onRandomAccessFileReadApiCall)),
    nativeMethod(Apis::RANDOM_ACCESS_FILE_WRITE_API_INVOKE_NAME, Apis::RANDOM_ACCESS_FILE_WRITE_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onRandomAccessFileWriteApiCall)),
    nativeMethod(Apis::FILE_OUTPUTSTREAM_API_INVOKE_NAME, Apis::FILE_OUTPUTSTREAM_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onFileOutputStreamApiCall)),
    nativeMethod(Apis::SOCKET_INPUTSTREAM_API_INVOKE_NAME, Apis::SOCKET_INPUTSTREAM_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onSocketInputStreamApiCall)),
    nativeMethod(Apis::SOCKET_OUTPUTSTREAM_API_INVOKE_NAME, Apis::SOCKET_OUTPUTSTREAM_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onSocketOutputStreamApiCall)),
    nativeMethod(Apis::FILE_WRITE_NO_FD_API_INVOKE_NAME, Apis::FILE_WRITE_NO_FD_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onFileOutputStreamNoFDApiCall)),
    nativeMethod(Apis::FILE_READ_NO_FD_API_INVOKE_NAME, Apis::FILE_READ_NO_FD_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onFileInputStreamNoFDApiCall)),
    nativeMethod(Apis::SOCKET_WRITE_NO_FD_API_INVOKE_NAME, Apis::SOCKET_WRITE_NO_FD_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onSocketOutputStreamNoFDApiCall)),
    nativeMethod(Apis::SOCKET_READ_NO_FD_API_INVOKE_NAME, Apis::SOCKET_READ_NO_FD_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onSocketInputStreamNoFDApiCall)),
    nativeMethod(Apis::FILE_WRITE_NO_FD_LONG_API_INVOKE_NAME, Apis::FILE_WRITE_NO_FD_LONG_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onFileOutputStreamNoFDLongApiCall)),
    nativeMethod(Apis::FILE_READ_NO_FD_LONG_API_INVOKE_NAME, Apis::FILE_READ_NO_FD_LONG_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onFileInputStreamNoFDLongApiCall)),
    nativeMethod(Apis::SOCKET_WRITE_NO_FD_LONG_API_INVOKE_NAME, Apis::SOCKET_WRITE_NO_FD_LONG_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onSocketOutputStreamNoFDLongApiCall)),
    nativeMethod(Apis::SOCKET_READ_NO_FD_LONG_API_INVOKE_NAME, Apis::SOCKET_READ_NO_FD_LONG_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onSocketInputStreamNoFDLongApiCall)),
    nativeMethod(Apis::NEW_OBJECT_API_INVOKE_NAME, Apis::NEW_OBJECT_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onObjectAllocation)),
    nativeMethod(Apis::NEW_ARR_API_INVOKE_NAME, Apis::NEW_ARR_API_INVOKE_SIGN,
                 reinterpret_cast<void*>(&Apis::onObjectArrAllocation)),
};
// Ties the array to NATIVE_METHODS_COUNT, which also sizes the copy handed to RegisterNatives.
static_assert(sizeof(NATIVE_METHODS) / sizeof(NATIVE_METHODS[0]) == Apis::NATIVE_METHODS_COUNT, "one row per native");

// Retransforms the loaded class of that name; a class not loaded is passed by.
void retransform(JNIEnv* jni, const std::string& name) {
  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  // The class is released as a global reference right after the retransform. A missing JVMTI
  // environment is treated like a class that is not loaded.
  jclass klass = jvmti != nullptr ? ZRA_jniAPI::classForName(jni, name) : nullptr;
  if (klass == nullptr) {
    if (jni->ExceptionCheck()) {
      jni->ExceptionDescribe();
      jni->ExceptionClear();
    }
    return;
  }
  // RetransformClasses makes the JVM pass the class's bytes through class file transformation
  // again. Failures are logged and any pending exception is cleared, so none escapes to the
  // caller.
  jvmtiError rc = jvmti->RetransformClasses(1, &klass);
  jni->DeleteGlobalRef(klass);
  if (rc != JVMTI_ERROR_NONE) {
    if (jni->ExceptionCheck()) {
      jni->ExceptionDescribe();
      jni->ExceptionClear();
    }
    ZRA_LOG_ERROR("Failed to RetransformClasses : " << name << " error: " << static_cast<int>(rc));
  }
}

// Cleared at the next registration attempt; read before any retransformation.
std::atomic<bool> nativesRegistered{false};

// Why a method was left as it was, for the log.
const char* leftAloneWhy(const ZRA_CodeInserterVisitor& visitor) {
  return visitor.LeftAlone() ? "its code needs relocating, or its stack would overflow" : "it has no code";
}

// Instrument's edits; false when the image refused one.
bool instrumentMethods(ZRA_ClassData& image, const std::string& className, Apis::instrumentation_instructions& table) {
  // The companion class constant comes first. A 0 here makes every methodref 0, so the timer check
  // below fails the whole class.
  int owner = Apis::addCompanionClass(image);
  auto addMethodref = [&](const std::string& name, const std::string& descriptor) {
    return owner != 0 ? Apis::addCompanionMethodref(image, owner, name.c_str(), descriptor.c_str()) : 0;
  };
  int timer = addMethodref(Apis::START_HR_TIMER_API_INVOKE_NAME, Apis::START_HR_TIMER_API_INVOKE_SIGN);
  if (timer == 0) return false;
  // Every row gets a methodref in this class's constant pool, even for methods the class lacks.
  // The index is stored in the shared table and rewritten for each class instrumented.
  for (auto& entry : table) {
    entry.second.methodref_index = addMethodref(entry.second.injectedMethod, entry.second.injectedSignature);
    if (entry.second.methodref_index == 0) return false;
  }

  const int methods = image.MethodCount();
  for (int i = 0; i < methods; ++i) {
    ZRA_ClassData::ZRA_MethodData method = image.Method(i);
    InstrumentedKey key{method.Name(), method.Descriptor()};
    auto found = table.find(key);
    if (found == table.end()) continue;
    const InstrumentedInfo& info = found->second;
    // A value-returning method hands its result to the callback first.
    const std::string& callback = info.injectedSignature;
    bool takesValue = callback.size() > 1 && (callback[1] == 'I' || callback[1] == 'J');
    ZRA_CodeInserterVisitor visitor;
    // Only IO rows get the timer methodref; constructor rows get 0 in its place.
    visitor.set(info.visitorType == IO_VISITOR ? static_cast<uint16_t>(timer) : 0,
                static_cast<uint16_t>(info.methodref_index), info.opcodeParamList, takesValue);
    // Attributes are fed to the visitor until it reports Done, so attributes after the one it
    // handled are skipped.
    for (int a = 0; a < method.AttributeCount() && !visitor.Done(); ++a) method.Attribute(a).Visit(visitor);
    // A refused edit fails the whole class. A method merely left alone is only logged, and the
    // loop goes on.
    if (visitor.Failed()) return false;
    if (!visitor.Done() || visitor.LeftAlone()) {
      ZRA_LOG_INFO("Method " << className << "." << key.methodName << key.methodSignature
                             << " not instrumented: " << leftAloneWhy(visitor));
    }
  }
  return true;
}

// Closes the handle of the agent library when the function returns.
struct DlHandle {
  explicit DlHandle(void* h) : handle(h) {}
  ~DlHandle() {
    if (handle != nullptr) dlclose(handle);
  }
  DlHandle(const DlHandle&) = delete;
  DlHandle& operator=(const DlHandle&) = delete;
  void* handle;
};

}  // namespace

// Hashes the name, then the signature, into one seed, so a given pair always gives the same hash.
size_t MethodCompare::operator()(const InstrumentedKey& key) const {
  size_t seed = 0;
  boost::hash_combine(seed, key.methodName);
  boost::hash_combine(seed, key.methodSignature);
  return seed;
}

// Both tables are built once, at static initialization.
ZRA_InstrumentationsApis::INSTRUMENT_DATAMAP ZRA_InstrumentationsApis::instrumentationClasses = buildIoTable();
ZRA_InstrumentationsApis::instrumentation_instructions ZRA_InstrumentationsApis::ObjectInstraction = buildObjectTable();
jfieldID ZRA_InstrumentationsApis::fd_field = nullptr;

bool ZRA_InstrumentationsApis::InitialiseProfilerClass(JNIEnv* jni) {
  // Reset first, so a failed attempt leaves the retransform calls refusing.
  nativesRegistered = false;
  // This finds the companion class only when its jar can be searched, which addBootstrap arranges.
  jclass klass = jni->FindClass(NATIVE_INSTRUMENTATION_CLASS);
  if (klass == nullptr) {
    jni->ExceptionDescribe();
    jni->ExceptionClear();
    ZRA_LOG_ERROR(
        "Failed to find class NativeAgentInstrumentation - cannot continue with instrumentation , will continue without.");
    return false;
  }
  JNINativeMethod methods[NATIVE_METHODS_COUNT];
  std::copy(std::begin(NATIVE_METHODS), std::end(NATIVE_METHODS), methods);
  // RegisterNatives returns 0 on success. On failure, the pending exception is described and
  // cleared below.
  jint rc = jni->RegisterNatives(klass, methods, NATIVE_METHODS_COUNT);
  jni->DeleteLocalRef(klass);
  if (rc == 0) {
    ZRA_LOG_INFO("Done registering native methods");
    nativesRegistered = true;
    return true;
  }
  jni->ExceptionDescribe();
  jni->ExceptionClear();
  ZRA_LOG_ERROR(
      "Could not register native method  class - cannot continue with instrumentation.Will continue without. "
      << NATIVE_METHODS_COUNT);
  return false;
}

// Caches the int fd field of java.io.FileDescriptor; fd_field stays null when the lookup fails. A
// field id stays valid while its class is loaded, so freeing the local class reference is enough.
void ZRA_InstrumentationsApis::registerFieldIds(JNIEnv* jni) {
  jclass klass = jni->FindClass("java/io/FileDescriptor");
  if (klass == nullptr) {
    jni->ExceptionClear();
    ZRA_LOG_ERROR("Failed to find class FileDescriptor");
    return;
  }
  fd_field = jni->GetFieldID(klass, "fd", "I");
  jni->DeleteLocalRef(klass);
  if (fd_field == nullptr) {
    jni->ExceptionClear();
    ZRA_LOG_ERROR("Failed to find field id for FileDescriptor.int fd");
  } else {
    ZRA_LOG_INFO("Found field id for inside FileDescriptor " << static_cast<const void*>(fd_field));
  }
}

void ZRA_InstrumentationsApis::RetransformJavaIoObjects(JNIEnv* jni) {
  // An instrumented call of an unbound native throws UnsatisfiedLinkError.
  if (!nativesRegistered) {
    ZRA_LOG_ERROR("Natives of NativeAgentInstrumentation not registered - JDK I/O classes are not retransformed");
    return;
  }
  // Each class in the I/O table is retransformed in turn; one that fails or is not loaded does not
  // stop the rest.
  for (const auto& entry : instrumentationClasses) retransform(jni, entry.first);
}

void ZRA_InstrumentationsApis::RetransformJavaObjectClass(JNIEnv* jni) {
  if (!nativesRegistered) {
    ZRA_LOG_ERROR("Natives of NativeAgentInstrumentation not registered - java/lang/Object is not retransformed");
    return;
  }
  retransform(jni, "java/lang/Object");
}

bool ZRA_InstrumentationsApis::Instrument(ZRA_ClassData& image, const std::string& className,
                                          instrumentation_instructions& table) {
  if (!image.Parsed()) {
    ZRA_LOG_ERROR("Cannot instrument " << className << " : its class file could not be read");
    return false;
  }
  // Given back whole when any edit is refused: the JVM gets no half-changed class.
  std::unique_ptr<ZRA_ClassData> original;
  auto refused = [&](const std::string& what) {
    // Move-assigning the copy back undoes every constant-pool entry and code edit made so far.
    if (original) image = std::move(*original);
    ZRA_LOG_ERROR("Cannot instrument " << className << " : " << what << ", class left unchanged");
    return false;
  };
  try {
    // The copy is taken inside try. If memory runs out here, image is untouched and original is
    // empty, and refused handles both.
    original.reset(new ZRA_ClassData(image));
    return instrumentMethods(image, className, table) ? true : refused("an edit was refused");
  } catch (...) {
    return refused("no memory");
  }
}

bool ZRA_InstrumentationsApis::addBootstrap(const char* jarName) {
  // The agent library is opened by name only to learn its own file path from the link map.
  DlHandle lib(dlopen(AGENT_LIB_NAME, RTLD_LAZY));
  if (lib.handle == nullptr) {
    if (const char* error = dlerror()) {
      ZRA_LOG_ERROR("an error occured on dlopen cannot continue with instrumentation.Will continue without.  "
                    << error);
    } else {
      ZRA_LOG_ERROR("an error occured on dlopen cannot continue with instrumentation.Will continue without.");
    }
    return false;
  }

  struct link_map* entry = nullptr;
  if (dlinfo(lib.handle, RTLD_DI_LINKMAP, &entry) != 0 || entry == nullptr) {
    ZRA_LOG_ERROR("an error occured on dlinfo : cannot continue with instrumentation.Will continue without ");
    return false;
  }

  // The directory is everything before the last slash. An l_name of /a/b/lib.so gives /a/b, and
  // the path becomes /a/b/ followed by jarName.
  const char* libPath = entry->l_name != nullptr ? entry->l_name : "";
  const char* slash = std::strrchr(libPath, '/');
  if (slash == nullptr) {
    ZRA_LOG_ERROR("an error occured on strrchr : cannot continue with instrumentation.Will continue without.");
    return false;
  }

  char* folder = strndup(libPath, static_cast<size_t>(slash - libPath));
  if (folder == nullptr) {
    ZRA_LOG_ERROR("an error occured on strndup : cannot continue with instrumentation.Will continue without.");
    return false;
  }

  // BOOTSTRAP_PATH_MAX bounds the joined path; snprintf_s returns a negative count when the result
  // would not fit.
  char path[BOOTSTRAP_PATH_MAX];
  int written = snprintf_s(path, sizeof(path), sizeof(path), "%s/%s", folder, jarName);
  std::free(folder);
  // A path that does not fit is refused: a cut one would name another file.
  if (written < 0) {
    ZRA_LOG_ERROR("an error occured on snprintf_s : cannot continue with instrumentation.Will continue without.");
    return false;
  }

  ZRA_LOG_INFO("Final bootstrap path loader " << path);

  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  // The companion class must be on the bootstrap search because the java.io classes that call it
  // are loaded by the bootstrap loader.
  if (jvmti == nullptr || jvmti->AddToBootstrapClassLoaderSearch(path) != JVMTI_ERROR_NONE) {
    ZRA_LOG_ERROR(
        "We have issue in AddToBootstrapClassLoaderSearch - cannot continue with instrumentation.Will continue without.");
    return false;
  }
  return true;
}

// Adds a string constant holding the companion class name and a class constant pointing at it. The
// result is 0 when either add fails.
int ZRA_InstrumentationsApis::addCompanionClass(ZRA_ClassData& image) {
  int name = image.AddConstantString(NATIVE_INSTRUMENTATION_CLASS);
  return name != 0 ? image.AddConstantClass(static_cast<uint16_t>(name)) : 0;
}

// Builds the chain name, descriptor, NameAndType, then Methodref on the companion class. Each step
// runs only if the previous one gave a non-zero index, so any failure yields 0. Indexes are cast
// to uint16_t, the width of constant-pool indexes.
int ZRA_InstrumentationsApis::addCompanionMethodref(ZRA_ClassData& image, int companionClass, const char* name,
                                                    const char* descriptor) {
  int nameIndex = image.AddConstantString(name);
  int descriptorIndex = nameIndex != 0 ? image.AddConstantString(descriptor) : 0;
  int nameAndType = descriptorIndex != 0 ? image.AddConstantNameAndType(static_cast<uint16_t>(nameIndex),
                                                                        static_cast<uint16_t>(descriptorIndex))
                                         : 0;
  return nameAndType != 0 ? image.AddConstantMethod(static_cast<uint16_t>(companionClass),
                                                    static_cast<uint16_t>(nameAndType))
                          : 0;
}
