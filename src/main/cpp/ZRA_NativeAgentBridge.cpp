/*
 * Binds native code to Java bridge classes through JNI: it caches method and field IDs of a
 * call-stack tag class and of its tag-type enum in Binding records, and registers native callbacks
 * on a bridge class. Two bridges share the wrapper code. ApmNativeBridgeWrapper binds its tag
 * classes into the wrappers' static jni_bridge bindings and registers four natives.
 * BrevNativeAgentBridgeWrapper binds a second pair of tag classes into bindings of its own and
 * registers two. Each bridge's init sets an enabled flag that its callbacks check; the callbacks
 * read the tag's string value, then start or end an API call on ApiContainer, or set the thread's
 * transaction type.
 */
#include "ZRA_NativeAgentBridge.h"

#include <exception>

#include "ZRA_AgentGlobal.h"
#include "ZRA_ApiContainer.h"
#include "ZRA_Logger.h"
#include "ZRA_OS.h"
#include "ZRA_ProfiledThreadContext.h"
#include "ZRA_Stream.h"
#include "ZRA_jniAPI.h"

namespace {

const char* const NATIVE_AGENT_BRIDGE = "com/quillmet/apm/bootstrap/profiler/NativeAgentBridge";
const char* const NATIVE_AGENT_BRIDGE_TAG = "com/quillmet/apm/bootstrap/profiler/CallStackTag";
const char* const NATIVE_AGENT_BRIDGE_TAG_TYPE = "com/quillmet/apm/bootstrap/profiler/ClassStackTagType";
// Returned by getValue when the binding is not ready, the tag or env is null, or the call fails.
// Being non-empty, it passes the callbacks' empty check.
const char* const ERROR_VALUE = "_ERROR";
const char* const BREV_TAG = "com/navercorp/pinpoint/bootstrap/profiler/CallStackTag";
const char* const BREV_TAG_TYPE = "com/navercorp/pinpoint/bootstrap/profiler/ClassStackTagType";

// A lookup that failed leaves NoSuchMethodError (or the like) pending.
bool lookupFailed(JNIEnv* env, const void* id) {
  // The exception is cleared whatever the result, because JNI allows almost no further calls while
  // an exception is pending.
  if (env->ExceptionCheck()) env->ExceptionClear();
  return id == nullptr;
}

// The class of that name, a local reference the caller deletes; null, with
// no exception left pending, when it is not found.
jclass findClass(JNIEnv* env, const char* name) {
  jclass cls = env->FindClass(name);
  if (env->ExceptionCheck()) env->ExceptionClear();
  return cls;
}

// Tells a failed binding's caller, when it asks, what was not found.
void noteMissing(std::string* o_missing, const std::string& what) {
  if (o_missing != nullptr) *o_missing = what;
}

// The class when it was not found, else which of its methods may be missing.
std::string missingIn(bool classFound, const char* cls, const char* methods) {
  // For example, missingIn(false, "X", "ordinal") gives "class X not found", and missingIn(true,
  // "X", "ordinal") gives "method ordinal of X not found".
  return classFound ? std::string("method ") + methods + " of " + cls + " not found"
                    : std::string("class ") + cls + " not found";
}

}  // namespace

// ---- CallStackTagWrapper ----

CallStackTagWrapper::Binding CallStackTagWrapper::jni_bridge;

// className is the tag-type class, used to build getType's return signature.
bool CallStackTagWrapper::init(jclass cls, std::string className) { return init(jni_bridge, cls, className); }

bool CallStackTagWrapper::init(Binding& binding, jclass cls, const std::string& className) {
  // A ready binding is kept: later calls return true without any lookup, even when cls is null.
  if (binding.ready()) return true;
  if (cls == nullptr) {
    ZRA_LOG_ERROR("CallStackTag is null, return");
    return false;
  }
  JNIEnv* env = ZRA_jniAPI::envOfThisThread();
  if (env == nullptr) return false;
  // For example, className "a/B" gives "()La/B;".
  std::string typeSignature = "()L" + className + ";";
  binding._getType = env->GetMethodID(cls, "getType", typeSignature.c_str());
  // lookupFailed runs before "|| failed" is tested, so each lookup's pending exception is cleared
  // even after an earlier one has failed.
  bool failed = lookupFailed(env, binding._getType);
  binding._getValue = env->GetMethodID(cls, "getValue", "()Ljava/lang/String;");
  failed = lookupFailed(env, binding._getValue) || failed;
  binding._toString = env->GetMethodID(cls, "toString", "()Ljava/lang/String;");
  failed = lookupFailed(env, binding._toString) || failed;
  if (!failed) return true;
  // Only _getType is cleared on failure; the other IDs keep whatever was found.
  binding._getType = nullptr;
  return false;
}

std::string CallStackTagWrapper::getValue(JNIEnv* env, jobject tag) { return getValue(jni_bridge, env, tag); }

std::string CallStackTagWrapper::getValue(const Binding& binding, JNIEnv* env, jobject tag) {
  if (!binding.ready() || tag == nullptr || env == nullptr) return ERROR_VALUE;
  ZRA_LocalRef value(env, env->CallObjectMethod(tag, binding._getValue));
  // An exception thrown by getValue is left pending for the Java caller once the callback returns.
  if (env->ExceptionCheck() || value.get() == nullptr) return ERROR_VALUE;
  jstring text = static_cast<jstring>(value.get());
  const char* chars = env->GetStringUTFChars(text, nullptr);
  // The empty string makes every callback return without acting.
  if (chars == nullptr) return std::string();  // out of memory, pending for the caller
  std::string out(chars);
  env->ReleaseStringUTFChars(text, chars);
  return out;
}

// ---- ClassStackTagTypeEnumWrapper ----

ClassStackTagTypeEnumWrapper::Binding ClassStackTagTypeEnumWrapper::jni_bridge;

bool ClassStackTagTypeEnumWrapper::init(jclass cls, const std::string& className) {
  return init(jni_bridge, cls, className);
}

bool ClassStackTagTypeEnumWrapper::init(Binding& binding, jclass cls, const std::string& className) {
  // A non-null _ordinal marks success. API and name are looked up too, but either may stay null.
  if (binding._ordinal != nullptr) return true;
  if (cls == nullptr) {
    ZRA_LOG_ERROR("ClassStackTagType is null, return");
    return false;
  }
  JNIEnv* env = ZRA_jniAPI::envOfThisThread();
  if (env == nullptr) return false;
  std::string typeSignature = "L" + className + ";";
  binding._API = env->GetStaticFieldID(cls, "API", typeSignature.c_str());
  lookupFailed(env, binding._API);
  binding._ordinal = env->GetMethodID(cls, "ordinal", "()I");
  lookupFailed(env, binding._ordinal);
  binding._name = env->GetMethodID(cls, "name", "()Ljava/lang/String;");
  lookupFailed(env, binding._name);
  if (binding._ordinal != nullptr) return true;
  // A failed binding is reset to its default, so the next init looks everything up again.
  binding = Binding();
  return false;
}

// ---- ApmNativeBridgeWrapper ----

std::atomic<bool> ApmNativeBridgeWrapper::enabled(false);

bool ApmNativeBridgeWrapper::init(jclass cls, bool quiet, std::string* o_missing) {
  if (!quiet) ZRA_LOG_INFO("");
  // A later attach, after one that failed past the stream's open, finds the
  // natives registered: once is enough.
  if (enabled) return true;
  JNIEnv* env = ZRA_jniAPI::envOfThisThread();
  if (env == nullptr || cls == nullptr) {
    noteMissing(o_missing, env == nullptr ? std::string("no JNI environment on this thread")
                                          : std::string("class ") + NATIVE_AGENT_BRIDGE + " not found");
    return false;
  }
  {
    ZRA_LocalRef tag(env, findClass(env, NATIVE_AGENT_BRIDGE_TAG));
    // The tag classes are bound before the natives are registered, so a callback never runs
    // against an unbound jni_bridge.
    if (!CallStackTagWrapper::init(static_cast<jclass>(tag.get()), NATIVE_AGENT_BRIDGE_TAG_TYPE)) {
      noteMissing(o_missing, missingIn(tag.get() != nullptr, NATIVE_AGENT_BRIDGE_TAG, "getType, getValue or toString"));
      return false;
    }
  }
  {
    ZRA_LocalRef tagType(env, findClass(env, NATIVE_AGENT_BRIDGE_TAG_TYPE));
    if (!ClassStackTagTypeEnumWrapper::init(static_cast<jclass>(tagType.get()), NATIVE_AGENT_BRIDGE_TAG_TYPE)) {
      noteMissing(o_missing, missingIn(tagType.get() != nullptr, NATIVE_AGENT_BRIDGE_TAG_TYPE, "ordinal"));
      return false;
    }
  }
  // Name and JNI signature of each native; registration fails unless every pair matches a native
  // method declared on cls.
  JNINativeMethod natives[] = {
      {const_cast<char*>("sessionControl"), const_cast<char*>("([B)V"),
       reinterpret_cast<void*>(&ApmNativeBridgeWrapper::sessionControlCallback)},
      {const_cast<char*>("sendCallstackTag"),
       const_cast<char*>("(Lcom/quillmet/apm/bootstrap/profiler/CallStackTag;)V"),
       reinterpret_cast<void*>(&ApmNativeBridgeWrapper::sendCallstackTagCallback)},
      {const_cast<char*>("removeCallstackTag"),
       const_cast<char*>("(Lcom/quillmet/apm/bootstrap/profiler/CallStackTag;)V"),
       reinterpret_cast<void*>(&ApmNativeBridgeWrapper::removeCallstackTagCallback)},
      {const_cast<char*>("getThreadID"), const_cast<char*>("()I"),
       reinterpret_cast<void*>(&ApmNativeBridgeWrapper::getThreadIDCallback)},
  };
  if (env->RegisterNatives(cls, natives, static_cast<jint>(sizeof(natives) / sizeof(natives[0]))) != JNI_OK) {
    noteMissing(o_missing, std::string("a native method of ") + NATIVE_AGENT_BRIDGE + " not found");
    // Quiet mode clears the exception without printing it; the caller learns the reason only
    // through o_missing.
    if (quiet) {
      env->ExceptionClear();
      return false;
    }
    env->ExceptionDescribe();  // prints and clears it
    ZRA_LOG_INFO("Failed to initiate ApmNativeAgentBridge");
    return false;
  }
  ZRA_LOG_INFO("APMNativeBridge is ready");
  // Set only after both bindings and the registration have succeeded; every callback checks it
  // first.
  enabled = true;
  return true;
}

void JNICALL ApmNativeBridgeWrapper::sessionControlCallback(JNIEnv* env, jclass, jbyteArray bytes) {
  ZRA_LOG_INFO("");
  if (!enabled || env == nullptr || bytes == nullptr) return;
  jsize length = env->GetArrayLength(bytes);
  // The bytes are copied into request and released with JNI_ABORT, which writes nothing back to
  // the Java array.
  jbyte* elements = env->GetByteArrayElements(bytes, nullptr);
  if (elements == nullptr) return;  // out of memory: the error goes back to the caller
  std::string request(reinterpret_cast<const char*>(elements), static_cast<size_t>(length));
  env->ReleaseByteArrayElements(bytes, elements, JNI_ABORT);
  // Only a stream of type ZRA_APM_Stream receives the request; with no stream or another type it
  // is dropped.
  ZRA_APM_Stream* stream = dynamic_cast<ZRA_APM_Stream*>(ZRA_Stream::instance());
  if (stream != nullptr) stream->gw_to_native(request.data(), request.size());
}

void JNICALL ApmNativeBridgeWrapper::sendCallstackTagCallback(JNIEnv* env, jobject, jobject tag) {
  std::string value = CallStackTagWrapper::getValue(env, tag);
  // getValue runs before the enabled check, so a Java exception it raises stays pending even when
  // the bridge is disabled.
  if (value.empty() || env == nullptr || !enabled) return;
  ApiContainer::instance()->callStart(std::move(value));
}

void JNICALL ApmNativeBridgeWrapper::removeCallstackTagCallback(JNIEnv* env, jobject, jobject tag) {
  std::string value = CallStackTagWrapper::getValue(env, tag);
  if (value.empty() || env == nullptr || !enabled) return;
  // The value only gates the call; callEnd takes no argument.
  ApiContainer::instance()->callEnd();
}

jint JNICALL ApmNativeBridgeWrapper::getThreadIDCallback(JNIEnv* env, jclass) {
  if (!enabled || env == nullptr) return 0;
  // Returns 0 while the bridge is disabled or env is null.
  return static_cast<jint>(ZRA_OS::gettid());
}

// ---- BrevNativeAgentBridgeWrapper ----

std::atomic<bool> BrevNativeAgentBridgeWrapper::m_enabled(false);
// These bindings are separate from jni_bridge, so the two bridges' different tag classes can be
// bound side by side.
CallStackTagWrapper::Binding BrevNativeAgentBridgeWrapper::tag_binding;
ClassStackTagTypeEnumWrapper::Binding BrevNativeAgentBridgeWrapper::tag_type_binding;

namespace {

// The calling thread's context: the one hung on its Java thread, else its
// own, which is then hung there. JVMTI is asked about the current thread
// (null): the thread object's field is no JNI handle on newer JDKs.
void setThreadTxType(const std::string& type) {
  jvmtiEnv* jvmti = ZRA_AgentGlobal::jvmti();
  void* stored = nullptr;
  if (jvmti != nullptr) jvmti->GetThreadLocalStorage(nullptr, &stored);
  ZRA_ProfiledThreadContext* context = static_cast<ZRA_ProfiledThreadContext*>(stored);
  if (context == nullptr) {
    context = ZRA_ProfiledThreadContext::instance();
    if (context == nullptr) return;
    if (jvmti != nullptr) jvmti->SetThreadLocalStorage(nullptr, context);
  }
  context->setAPItxType(type);
}

}  // namespace

// Unlike ApmNativeBridgeWrapper::init, binding failures are not checked here; with an unready
// tag_binding, getValue returns ERROR_VALUE.
void BrevNativeAgentBridgeWrapper::init(jclass cls) {
  ZRA_LOG_INFO("Setup BREV bridge");
  JNIEnv* env = ZRA_jniAPI::envOfThisThread();
  if (env == nullptr) return;
  {
    ZRA_LocalRef tag(env, findClass(env, BREV_TAG));
    CallStackTagWrapper::init(tag_binding, static_cast<jclass>(tag.get()), BREV_TAG_TYPE);
  }
  {
    ZRA_LocalRef tagType(env, findClass(env, BREV_TAG_TYPE));
    ClassStackTagTypeEnumWrapper::init(tag_type_binding, static_cast<jclass>(tagType.get()), BREV_TAG_TYPE);
  }
  JNINativeMethod natives[] = {
      {const_cast<char*>("sendCallstackTag"),
       const_cast<char*>("(Lcom/navercorp/pinpoint/bootstrap/profiler/CallStackTag;)V"),
       reinterpret_cast<void*>(&BrevNativeAgentBridgeWrapper::sendCallstackTag_CB)},
      {const_cast<char*>("removeCallstackTag"),
       const_cast<char*>("(Lcom/navercorp/pinpoint/bootstrap/profiler/CallStackTag;)V"),
       reinterpret_cast<void*>(&BrevNativeAgentBridgeWrapper::removeCallstackTag_CB)},
  };
  // A null cls skips RegisterNatives, so nothing is pending when ExceptionDescribe runs.
  if (cls == nullptr ||
      env->RegisterNatives(cls, natives, static_cast<jint>(sizeof(natives) / sizeof(natives[0]))) != JNI_OK) {
    env->ExceptionDescribe();  // prints and clears it
    ZRA_LOG_INFO("Failed to initiate BrevNativeAgentBridge");
  } else {
    ZRA_LOG_INFO("BrevNativeAgentBridge is ready");
  }
  m_enabled = true;
}

void JNICALL BrevNativeAgentBridgeWrapper::sendCallstackTag_CB(JNIEnv* env, jobject, jobject callstackTag) {
  // Building the std::string can throw; the catch keeps a C++ exception from unwinding into the
  // JVM's frames.
  try {
    std::string value = CallStackTagWrapper::getValue(tag_binding, env, callstackTag);
    if (value.empty() || env == nullptr || !m_enabled) return;
    setThreadTxType(value);
  } catch (const std::exception&) {
    // Out of memory: the tag is lost, the other agent's thread goes on.
  }
}

void JNICALL BrevNativeAgentBridgeWrapper::removeCallstackTag_CB(JNIEnv* env, jobject, jobject callstackTag) {
  try {
    std::string value = CallStackTagWrapper::getValue(tag_binding, env, callstackTag);
    if (value.empty() || env == nullptr || !m_enabled) return;
    // Removing a tag sets the transaction type to the empty string.
    setThreadTxType(std::string());
  } catch (const std::exception&) {
    // As above.
  }
}
