// The array-allocation hook of ZRA_InstrumentationsApis: a call of the
// companion's _newArr(Object) after every array allocation of a class.
#include <cstring>
#include <vector>

#include "ZRA_AgentGlobal.h"
#include "ZRA_ClassData.h"
#include "ZRA_CodeNewArrInsertorVisitor.h"
#include "ZRA_InstrumentationsApis.h"
#include "ZRA_Logger.h"

namespace {

using Apis = ZRA_InstrumentationsApis;

const char kThreadClass[] = "java/lang/Thread";
const char kCurrentThread[] = "currentThread";

// dup copies the new array's reference, so invokestatic consumes the copy and the original stays
// on the operand stack for the allocation's user.
const unsigned char op_dup = 0x59;
const unsigned char op_invokestatic = 0xb8;
// The interface bit of a class's access_flags; skipClasses skips interfaces.
const uint16_t kInterfaceFlag = 0x0200;

// Matched as substrings anywhere in the class name.
const char* const kSkippedClassParts[] = {
    "com/trelvo/ostrel/profiler/ArtifactsScanner",
    "com/trelvo/ostrel/profiler/NativeAgentInstrumentation",
    "navercorp/pinpoint",
};

// The Methodref of the callback, appended to the pool; 0 when the pool
// refused an entry.
int addNewArrMethodref(ZRA_ClassData& classData) {
  int companion = Apis::addCompanionClass(classData);
  return companion != 0 ? Apis::addCompanionMethodref(classData, companion, Apis::NEW_ARR_API_INVOKE_NAME,
                                                      Apis::NEW_ARR_API_INVOKE_SIGN)
                        : 0;
}

// Length of the first Code attribute; 0 for a method with none.
uint32_t codeLengthOf(ZRA_ClassData& classData, const ZRA_ClassData::ZRA_MethodData& method) {
  for (int a = 0; a < method.AttributeCount(); ++a) {
    ZRA_ClassData::ZRA_AttributeData attribute = method.Attribute(a);
    if (attribute.Name() == "Code") return ZRA_ClassData::ZRA_CodeAttribute(&classData, attribute.offset()).CodeLength();
  }
  return 0;
}

bool jvmIsReady() { return ZRA_AgentGlobal::VMGlobals.jvm_is_ready.load(std::memory_order_acquire); }

}  // namespace

bool ZRA_InstrumentationsApis::skipClasses(const char* className, uint16_t accessFlags) {
  if (accessFlags & kInterfaceFlag) return true;
  if (className == nullptr) return false;
  for (const char* part : kSkippedClassParts) {
    if (std::strstr(className, part) != nullptr) return true;
  }
  return false;
}

bool ZRA_InstrumentationsApis::skipMethod(const std::string& methodName, uint32_t codeLength, const char*,
                                          bool isThreadClass) {
  // Once the JVM is ready, no method is skipped, not even a static initializer.
  if (jvmIsReady()) return false;
  const char* name = methodName.c_str();
  // A constructor or finalizer whose code is a single byte is skipped.
  if (codeLength == 1 && (ZRA_ClassData::is_init_method(name) || ZRA_ClassData::is_finalize_method(name))) return true;
  if (ZRA_ClassData::is_clinit_method(name)) return true;
  // Before the JVM is ready, Thread.currentThread is also skipped.
  return isThreadClass && methodName == kCurrentThread;
}

void ZRA_InstrumentationsApis::newArrInstrumentation(ZRA_ClassData& classData, bool& wasInstrumented,
                                                     const char* className) {
  // A null className becomes "", so both the logs and strcmp get a string.
  const char* name = className != nullptr ? className : "";
  try {
    int methodref = addNewArrMethodref(classData);
    if (methodref == 0) {
      ZRA_LOG_ERROR("no room for the _newArr constants in class :" << name << " abort instrumentation for this class");
      wasInstrumented = false;
      return;
    }
    // The index follows invokestatic high byte first; for example, methodref 300 gives the bytes 1
    // and 44.
    const std::vector<unsigned char> injected = {op_dup, op_invokestatic, static_cast<unsigned char>(methodref >> 8),
                                                 static_cast<unsigned char>(methodref)};
    const bool isThreadClass = std::strcmp(name, kThreadClass) == 0;
    const int methods = classData.MethodCount();
    for (int m = 0; m < methods; ++m) {
      ZRA_ClassData::ZRA_MethodData method = classData.Method(m);
      const std::string methodName = method.Name();
      if (skipMethod(methodName, codeLengthOf(classData, method), className, isThreadClass)) continue;
      ZRA_CodeNewArrInsertorVisitor visitor(injected, methodName);
      for (int a = 0; a < method.AttributeCount(); ++a) {
        // Taken again each time: the method's earlier attributes may have grown.
        classData.Method(m).Attribute(a).Visit(visitor);
        // An abort returns at once with wasInstrumented false, even if earlier methods were
        // already changed.
        if (visitor.abortOperation()) {
          ZRA_LOG_ERROR(" found error in " << methodName << " class :" << name
                                           << " abort instrumentation for this class");
          wasInstrumented = false;
          return;
        }
        if (visitor.wasFound()) wasInstrumented = true;
        // Done ends the attribute loop for this method; the next method gets a fresh visitor.
        if (visitor.Done()) break;
      }
    }
  } catch (...) {
    // Every exception type is caught here and is logged as running out of memory.
    ZRA_LOG_ERROR("out of memory in class :" << name << " abort instrumentation for this class");
    wasInstrumented = false;
  }
}
