// The host Java agent's way into the agent: the natives of its class
// NativeAgentBridge (control requests, API call tags, the kernel thread id)
// and the bindings of its tag classes CallStackTag and ClassStackTagType.
// Also the Brev bridge: the natives through which a Pinpoint-based agent in
// the same JVM reports the API transaction type of its threads.
//
// Threads: the init operations run on the thread that opens the outbound
// stream (the Brev bridge's on the thread that reports its class prepared),
// before the natives are registered; the natives run on the agents' threads,
// any number at once, and only read the bindings.
#ifndef ZRA_NATIVE_AGENT_BRIDGE_H
#define ZRA_NATIVE_AGENT_BRIDGE_H

#include <jni.h>

#include <atomic>
#include <string>

#include "ZRA_Utils.h"

// Method ids of a CallStackTag class. Each bridge keeps its own binding, so
// that method ids of one agent's tag class are never used on the objects of
// another's; jni_bridge is the host agent's.
class CallStackTagWrapper : public nonconstructible_::nonconstructible {
 public:
  struct Binding {
    jmethodID _getType = nullptr;
    jmethodID _getValue = nullptr;
    jmethodID _toString = nullptr;
    bool ready() const { return _getType != nullptr && _getValue != nullptr && _toString != nullptr; }
  };

  static Binding jni_bridge;

  // Binds jni_bridge to `cls`; `className` is the tag-type class that getType
  // returns. True when bound, at once when it was bound before.
  static bool init(jclass cls, std::string className);
  static bool init(Binding& binding, jclass cls, const std::string& className);

  // tag.getValue() through jni_bridge; "_ERROR" when the binding is not
  // ready, the tag is null or the value is null. An exception thrown by
  // getValue stays pending for the Java caller of the native.
  static std::string getValue(JNIEnv* env, jobject tag);
  static std::string getValue(const Binding& binding, JNIEnv* env, jobject tag);
};

// Ids of a ClassStackTagType enum; nothing reads them after the binding.
class ClassStackTagTypeEnumWrapper : public nonconstructible_::nonconstructible {
 public:
  struct Binding {
    jfieldID _API = nullptr;
    jmethodID _ordinal = nullptr;
    jmethodID _name = nullptr;
  };

  static Binding jni_bridge;

  // True when `ordinal` is bound (the other two ids are not tested).
  static bool init(jclass cls, const std::string& className);
  static bool init(Binding& binding, jclass cls, const std::string& className);
};

// The natives registered on the host agent's NativeAgentBridge class.
class ApmNativeBridgeWrapper : public nonconstructible_::nonconstructible {
 public:
  // Set by a successful init; never cleared.
  static std::atomic<bool> enabled;

  // Binds the host agent's tag classes and registers the four natives on
  // `cls`; true at once when an earlier init did. On the thread that opens
  // the stream (the reporter's at load time). Quiet: a retry, which logs only
  // its success. On failure o_missing, when given, tells what was not found.
  static bool init(jclass cls, bool quiet = false, std::string* o_missing = nullptr);

  // sessionControl([B)V: copies the request and posts it to the control task.
  static void JNICALL sessionControlCallback(JNIEnv* env, jclass cls, jbyteArray bytes);
  // sendCallstackTag / removeCallstackTag: an API call of the calling thread
  // starts or ends.
  static void JNICALL sendCallstackTagCallback(JNIEnv* env, jobject receiver, jobject tag);
  static void JNICALL removeCallstackTagCallback(JNIEnv* env, jobject receiver, jobject tag);
  // getThreadID()I: the calling thread's kernel id, 0 before init.
  static jint JNICALL getThreadIDCallback(JNIEnv* env, jclass cls);
};

// The natives registered on the Pinpoint-based agent's bridge class. Each
// tag stores its value as the API transaction type of the calling thread's
// ZRA_ProfiledThreadContext.
class BrevNativeAgentBridgeWrapper : public nonconstructible_::nonconstructible {
 public:
  // Set by every init; cleared by the base agent when a session stops or the
  // JVM dies. Any thread.
  static std::atomic<bool> m_enabled;
  // The Pinpoint-based agent's tag classes, bound apart from the host's.
  static CallStackTagWrapper::Binding tag_binding;
  static ClassStackTagTypeEnumWrapper::Binding tag_type_binding;

  // Binds the tag classes, registers the two natives on `cls` and enables
  // the bridge (also when the registration failed).
  static void init(jclass cls);

  // sendCallstackTag / removeCallstackTag: the calling thread's transaction
  // type becomes the tag's value, or "" when the tag is removed.
  static void JNICALL sendCallstackTag_CB(JNIEnv* env, jobject receiver, jobject callstackTag);
  static void JNICALL removeCallstackTag_CB(JNIEnv* env, jobject receiver, jobject callstackTag);
};

#endif
