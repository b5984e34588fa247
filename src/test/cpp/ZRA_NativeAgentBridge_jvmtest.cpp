// The host agent's bridge natives in a real JVM: tags from Java threads land
// in the API call container under the kernel ids of those threads. The Brev
// bridge's natives: tags land in the calling thread's profiling context.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "ApiContainerTestAccess.h"
#include "HostFixtures.h"
#include "JvmHarness.h"
#include "TaskTestUtil.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_NativeAgentBridge.h"
#include "ZRA_ProfiledThreadContext.h"
#include "ZRA_Utils.h"

using zra_test::exceptionCleared;
using zra_test::LocalRef;

namespace {

// Class names used to bind tag classes into extra Binding records in
// EachBridgeKeepsItsOwnTagBinding.
const char* const TAG = "com/quillmet/apm/bootstrap/profiler/CallStackTag";
const char* const TAG_TYPE = "com/quillmet/apm/bootstrap/profiler/ClassStackTagType";

// Recomputes the id that the container records for an API name: murmurhash3 of the name's bytes
// with seed 0, cast to int.
int idOf(const std::string& name) {
  return static_cast<int>(ZRA_Utils::murmurhash3(name.data(), static_cast<ACE_UINT32>(name.size()), 0));
}

// A static fixture method taking one string (null for null).
void callWithText(JNIEnv* env, jclass cls, const char* method, const char* text) {
  // The exceptionCleared checks fail the test if the lookup or the call left a Java exception
  // pending. The ASSERTs return only from this helper.
  jmethodID id = env->GetStaticMethodID(cls, method, "(Ljava/lang/String;)V");
  ASSERT_FALSE(exceptionCleared(env));
  LocalRef value(env, text != nullptr ? env->NewStringUTF(text) : nullptr);
  env->CallStaticVoidMethod(cls, id, value.get());
  ASSERT_FALSE(exceptionCleared(env)) << method;
}

// Each test starts with an empty API container and natives registered on the bridge class.
// ApiCalls is held as a global reference so it survives past SetUp's local references, and
// TearDown deletes it.
class BridgeNatives : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiContainerTestAccess::clear();
    LocalRef bridge(env, zra_test::findClass(env, zra_test::NATIVE_AGENT_BRIDGE));
    ASSERT_TRUE(ApmNativeBridgeWrapper::init(bridge.as<jclass>()));
    LocalRef calls(env, zra_test::findClass(env, "zra/fixtures/ApiCalls"));
    apiCalls = static_cast<jclass>(env->NewGlobalRef(calls.get()));
  }
  void TearDown() override { env->DeleteGlobalRef(apiCalls); }

  void callString(const char* method, const char* api) { callWithText(env, apiCalls, method, api); }

  JNIEnv* env = zra_test::env();
  // Collects the agent's log lines so tests can wait for a given message.
  zra_test::LogDir log;
  jclass apiCalls = nullptr;
};

}  // namespace

TEST(BridgeNativesUnbound, NothingIsEnabledUntilTheNativesAreRegistered) {
  JNIEnv* env = zra_test::env();
  zra_test::LogDir log;
  // Before any init, the thread-id native returns 0 and a tag records nothing.
  EXPECT_EQ(ApmNativeBridgeWrapper::getThreadIDCallback(env, nullptr), 0);
  ApmNativeBridgeWrapper::sendCallstackTagCallback(env, nullptr, nullptr);
  EXPECT_TRUE(ApiContainerTestAccess::calls().empty());

  // A class without the four natives: the tag classes bind, the registration fails.
  EXPECT_FALSE(ApmNativeBridgeWrapper::init(nullptr));
  LocalRef wrong(env, zra_test::findClass(env, "zra/fixtures/ServiceVariants$NoSendProfileData"));
  // This class lacks the natives, so registration fails. No Java exception stays pending, and
  // enabled stays false.
  EXPECT_FALSE(ApmNativeBridgeWrapper::init(wrong.as<jclass>()));
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_FALSE(ApmNativeBridgeWrapper::enabled);
  // The tag classes bind before registration is tried, so this binding is ready even though init
  // failed.
  EXPECT_TRUE(CallStackTagWrapper::jni_bridge.ready());
  EXPECT_NE(log.waitFor("] Failed to initiate ApmNativeAgentBridge").find("] Failed to initiate ApmNativeAgentBridge"),
            std::string::npos);
  EXPECT_EQ(ApmNativeBridgeWrapper::getThreadIDCallback(env, nullptr), 0);

  LocalRef bridge(env, zra_test::findClass(env, zra_test::NATIVE_AGENT_BRIDGE));
  // With the real bridge class, init succeeds, and the thread-id native returns the caller's
  // kernel thread id.
  EXPECT_TRUE(ApmNativeBridgeWrapper::init(bridge.as<jclass>()));
  EXPECT_EQ(ApmNativeBridgeWrapper::getThreadIDCallback(env, nullptr), zra_test::currentTid());
}

TEST_F(BridgeNatives, TagsFromSeveralThreadsLandUnderTheirKernelThreadIds) {
  jmethodID onThreads = env->GetStaticMethodID(apiCalls, "onThreads", "(II)Ljava/lang/String;");
  ASSERT_FALSE(exceptionCleared(env));
  const int threads = 6;
  const int callsEach = 200;
  // Runs 6 Java threads with 200 tag calls each. The report has one "index tid reported" triple
  // per thread.
  LocalRef report(env, env->CallStaticObjectMethod(apiCalls, onThreads, threads, callsEach));
  ASSERT_FALSE(exceptionCleared(env));

  ApiContainerTestAccess::Calls calls = ApiContainerTestAccess::calls();
  // There is one entry per kernel thread id, so no two threads share an id.
  EXPECT_EQ(calls.size(), static_cast<size_t>(threads));
  std::istringstream lines(zra_test::javaString(env, report.as<jstring>()));
  int index = 0;
  int tid = 0;
  int reported = 0;
  int seen = 0;
  while (lines >> index >> tid >> reported) {
    SCOPED_TRACE(index);
    ++seen;
    EXPECT_EQ(reported, tid) << "getThreadID is the calling thread's kernel id";
    ASSERT_EQ(calls.count(tid), 1u);
    const std::vector<ApiContainer::ApiInfo>& mine = calls.at(tid);
    ASSERT_EQ(mine.size(), static_cast<size_t>(callsEach));
    for (size_t i = 0; i < mine.size(); ++i) {
      // Every call of thread index carries the hash of "api-index". Each call but the last has an
      // end time, since the last one is still open.
      ASSERT_EQ(mine[i].apiId, idOf("api-" + std::to_string(index)));
      ASSERT_EQ(mine[i].endTime == 0, i + 1 == mine.size()) << i;  // the last call stays open
    }
    // The symbol table maps that hash back to its name.
    EXPECT_EQ(ApiContainerTestAccess::symbols().at(idOf("api-" + std::to_string(index))).apiName,
              "api-" + std::to_string(index));
  }
  EXPECT_EQ(seen, threads);
}

TEST_F(BridgeNatives, TagsWithoutAValueRecordTheErrorApi) {
  // A null value records one open call under "_ERROR". The empty value in "end" neither ends it
  // nor adds a call, so one entry with end time 0 remains.
  callString("start", nullptr);  // getValue returns null
  callString("end", "");         // an empty value ends nothing
  std::vector<ApiContainer::ApiInfo> mine = ApiContainerTestAccess::calls().at(zra_test::currentTid());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].apiId, idOf("_ERROR"));
  EXPECT_EQ(mine[0].endTime, 0u);

  // A getValue that throws: the Java caller sees its exception, and the call
  // is recorded as "_ERROR".
  jmethodID startTag =
      env->GetStaticMethodID(apiCalls, "startTag", "(Lcom/quillmet/apm/bootstrap/profiler/CallStackTag;)V");
  ASSERT_FALSE(exceptionCleared(env));
  LocalRef throwingClass(env, zra_test::findClass(env, "zra/fixtures/ApiCalls$ThrowingTag"));
  jmethodID init = env->GetMethodID(throwingClass.as<jclass>(), "<init>", "()V");
  ASSERT_FALSE(exceptionCleared(env));
  LocalRef tag(env, env->NewObject(throwingClass.as<jclass>(), init));
  ASSERT_FALSE(exceptionCleared(env));
  // The Java exception thrown by getValue reaches the caller, yet a second call is recorded. The
  // "_ERROR" symbol's total then reaches 2.
  env->CallStaticVoidMethod(apiCalls, startTag, tag.get());
  EXPECT_TRUE(exceptionCleared(env));
  EXPECT_EQ(ApiContainerTestAccess::calls().at(zra_test::currentTid()).size(), 2u);
  EXPECT_EQ(ApiContainerTestAccess::symbols().at(idOf("_ERROR")).total, 2);
}

TEST_F(BridgeNatives, EachBridgeKeepsItsOwnTagBinding) {
  ASSERT_TRUE(CallStackTagWrapper::jni_bridge.ready());
  // A copy of the host binding, kept to compare against after the other binds.
  CallStackTagWrapper::Binding host = CallStackTagWrapper::jni_bridge;

  // Another agent's tag class binds into its own record.
  CallStackTagWrapper::Binding other;
  LocalRef broken(env, zra_test::findClass(env, "zra/fixtures/ServiceVariants$TagWithoutValue"));
  // A tag class without a usable value method fails to bind, leaves the record not ready and
  // leaves no exception pending.
  EXPECT_FALSE(CallStackTagWrapper::init(other, broken.as<jclass>(), TAG_TYPE));
  EXPECT_FALSE(other.ready());
  EXPECT_FALSE(env->ExceptionCheck());
  LocalRef tagClass(env, zra_test::findClass(env, TAG));
  ASSERT_TRUE(CallStackTagWrapper::init(other, tagClass.as<jclass>(), TAG_TYPE));
  EXPECT_TRUE(other.ready());
  // Binding into other leaves the host's method id as it was.
  EXPECT_EQ(CallStackTagWrapper::jni_bridge._getValue, host._getValue);

  ClassStackTagTypeEnumWrapper::Binding otherType;
  // Null classes fail to bind and log "is null, return". The host's enum binding is not touched.
  EXPECT_FALSE(ClassStackTagTypeEnumWrapper::init(otherType, nullptr, TAG_TYPE));
  CallStackTagWrapper::Binding unbound;
  EXPECT_FALSE(CallStackTagWrapper::init(unbound, nullptr, TAG_TYPE));
  std::string content = log.waitFor("CallStackTag is null, return");
  EXPECT_NE(content.find("] ClassStackTagType is null, return"), std::string::npos);
  EXPECT_NE(content.find("] CallStackTag is null, return"), std::string::npos);
  EXPECT_NE(ClassStackTagTypeEnumWrapper::jni_bridge._ordinal, nullptr);
  EXPECT_NE(ClassStackTagTypeEnumWrapper::jni_bridge._API, nullptr);
}

namespace {

// The context hung on a Java thread (null: the current one).
ZRA_ProfiledThreadContext* contextOf(jthread thread) {
  // GetThreadLocalStorage with a null thread reads the current thread's slot.
  void* stored = nullptr;
  EXPECT_EQ(zra_test::jvmti()->GetThreadLocalStorage(thread, &stored), JVMTI_ERROR_NONE);
  return static_cast<ZRA_ProfiledThreadContext*>(stored);
}

class BrevBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalRef bridge(env, zra_test::findClass(env, zra_test::BREV_BRIDGE));
    // The log lines and bindings that init produces are checked by each test below.
    BrevNativeAgentBridgeWrapper::init(bridge.as<jclass>());
    LocalRef calls(env, zra_test::findClass(env, "zra/fixtures/BrevCalls"));
    brevCalls = static_cast<jclass>(env->NewGlobalRef(calls.get()));
  }
  void TearDown() override {
    // Clears the current thread's slot so the next test starts with no context hung there. Without
    // this, WhatEachTagLeavesInTheContext would leave a pointer to its stack-local context.
    zra_test::jvmti()->SetThreadLocalStorage(nullptr, nullptr);
    env->DeleteGlobalRef(brevCalls);
  }

  void call(const char* method, const char* type) { callWithText(env, brevCalls, method, type); }

  JNIEnv* env = zra_test::env();
  zra_test::LogDir log;
  jclass brevCalls = nullptr;
};

}  // namespace

TEST_F(BrevBridge, ATagLandsInTheCallingThreadsContextAndEachThreadKeepsItsOwn) {
  std::string content = log.waitFor("] BrevNativeAgentBridge is ready");
  EXPECT_NE(content.find("] Setup BREV bridge"), std::string::npos);
  EXPECT_NE(content.find("] BrevNativeAgentBridge is ready"), std::string::npos);
  EXPECT_TRUE(BrevNativeAgentBridgeWrapper::m_enabled);
  EXPECT_TRUE(BrevNativeAgentBridgeWrapper::tag_binding.ready());
  EXPECT_NE(BrevNativeAgentBridgeWrapper::tag_binding._getValue, CallStackTagWrapper::jni_bridge._getValue)
      << "the host agent's binding is not the Brev bridge's";

  // The fixture's TearDown guarantees that no context is hung yet.
  ASSERT_EQ(contextOf(nullptr), nullptr);
  call("send", "GET /orders");
  // After the send, the calling thread's context is hung in its JVMTI slot and instance() returns
  // that same object.
  ZRA_ProfiledThreadContext* mine = ZRA_ProfiledThreadContext::instance();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(contextOf(nullptr), mine) << "the calling thread's context is hung on its Java thread";
  EXPECT_EQ(mine->getAPItxType(), "GET /orders");

  // Two Java threads, alive at once, each with its own tag.
  jmethodID onThreads = env->GetStaticMethodID(brevCalls, "onThreads", "([Ljava/lang/String;)[Ljava/lang/Thread;");
  jmethodID release = env->GetStaticMethodID(brevCalls, "release", "([Ljava/lang/Thread;)V");
  ASSERT_FALSE(exceptionCleared(env));
  LocalRef stringClass(env, zra_test::findClass(env, "java/lang/String"));
  LocalRef types(env, env->NewObjectArray(2, stringClass.as<jclass>(), nullptr));
  ASSERT_FALSE(exceptionCleared(env));
  for (int i = 0; i < 2; ++i) {
    LocalRef text(env, env->NewStringUTF(("tx-" + std::to_string(i)).c_str()));
    env->SetObjectArrayElement(types.as<jobjectArray>(), i, text.get());
    ASSERT_FALSE(exceptionCleared(env));
  }
  // Both Java threads stay alive until release, so their contexts can be read while both exist.
  LocalRef threads(env, env->CallStaticObjectMethod(brevCalls, onThreads, types.get()));
  ASSERT_FALSE(exceptionCleared(env));
  ZRA_ProfiledThreadContext* theirs[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    LocalRef thread(env, env->GetObjectArrayElement(threads.as<jobjectArray>(), i));
    ASSERT_FALSE(exceptionCleared(env));
    theirs[i] = contextOf(thread.as<jthread>());
    ASSERT_NE(theirs[i], nullptr) << i;
    EXPECT_EQ(theirs[i]->getAPItxType(), "tx-" + std::to_string(i));
  }
  EXPECT_NE(theirs[0], theirs[1]);
  EXPECT_NE(theirs[0], mine);
  // The other threads' tags leave the calling thread's type unchanged.
  EXPECT_EQ(mine->getAPItxType(), "GET /orders");
  env->CallStaticVoidMethod(brevCalls, release, threads.get());
  ASSERT_FALSE(exceptionCleared(env));

  call("remove", "GET /orders");
  // A removal clears the type to the empty string.
  EXPECT_EQ(mine->getAPItxType(), "");
}

TEST_F(BrevBridge, WhatEachTagLeavesInTheContext) {
  // A context on the stack, used in place of one hung by the thread-start callback. TearDown
  // clears the slot again before it goes away.
  ZRA_ProfiledThreadContext own;  // as the thread-start callback would hang it
  struct Case {
    bool enabled;
    bool hung;          // the Java thread already carries `own`
    const char* before;
    const char* method;
    const char* value;  // null: getValue returns null
    const char* after;
    const char* why;
  } cases[] = {
      {true, false, "a", "send", "b", "b", "a tag replaces the type"},
      {true, false, "a", "remove", "a", "", "a removed tag empties the type"},
      {true, false, "", "remove", "x", "", "also without a tag before"},
      {true, false, "a", "send", nullptr, "_ERROR", "a tag without a value"},
      {true, false, "a", "send", "", "a", "an empty value changes nothing"},
      {false, false, "a", "send", "b", "a", "disabled, a tag changes nothing"},
      {false, false, "a", "remove", "a", "a", "disabled, a removal changes nothing"},
      {true, true, "a", "send", "b", "b", "the context already hung on the thread gets it"},
  };
  // Each case sets which context is hung, both types and the enabled flag, then sends one tag. The
  // target must hold after, and the other context must keep "untouched". Example: in the hung
  // case, the slot holds own, so own turns "a"→"b" while the instance() context stays "untouched".
  // The bridge writes to the context hung on the Java thread.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ZRA_ProfiledThreadContext* mine = ZRA_ProfiledThreadContext::instance();
    ASSERT_NE(mine, nullptr);
    ZRA_ProfiledThreadContext* target = c.hung ? &own : mine;
    ZRA_ProfiledThreadContext* other = c.hung ? mine : &own;
    // Without a hung context, the slot is set to null, and the tag goes to the instance() context.
    ASSERT_EQ(zra_test::jvmti()->SetThreadLocalStorage(nullptr, c.hung ? &own : nullptr), JVMTI_ERROR_NONE);
    target->setAPItxType(c.before);
    other->setAPItxType("untouched");
    // The last case sets the flag back to true, so it ends enabled.
    BrevNativeAgentBridgeWrapper::m_enabled = c.enabled;
    call(c.method, c.value);
    EXPECT_EQ(target->getAPItxType(), c.after);
    EXPECT_EQ(other->getAPItxType(), "untouched");
  }
}

TEST(BrevBridgeInit, AClassWithoutTheNativesStillEnablesTheBridge) {
  JNIEnv* env = zra_test::env();
  zra_test::LogDir log;
  LocalRef wrong(env, zra_test::findClass(env, "zra/fixtures/Hello"));
  // Unlike the host bridge, the Brev bridge is enabled even when registering natives fails. The
  // failure is only logged.
  BrevNativeAgentBridgeWrapper::init(wrong.as<jclass>());
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_TRUE(BrevNativeAgentBridgeWrapper::m_enabled);
  EXPECT_NE(log.waitFor("] Failed to initiate BrevNativeAgentBridge").find("] Failed to initiate BrevNativeAgentBridge"),
            std::string::npos);
}

// In a JVM whose class path has the Brev bridge class but not the tag
// classes (entry jvm.NoBrevTags.BrevBridge).
TEST(BrevBridgeWithoutTagClasses, EnablesWithNoExceptionPendingAndEveryTagReadsAsError) {
  JNIEnv* env = zra_test::env();
  // Probes for the tag class, and exceptionCleared drops the exception that a failed lookup
  // leaves. The test then skips if the class is found.
  jclass tag = env->FindClass("com/navercorp/pinpoint/bootstrap/profiler/CallStackTag");
  exceptionCleared(env);
  if (tag != nullptr) {
    env->DeleteLocalRef(tag);
    GTEST_SKIP() << "the tag classes are on this JVM's class path";
  }
  zra_test::LogDir log;
  LocalRef bridge(env, zra_test::findClass(env, zra_test::BREV_BRIDGE));
  // With no tag classes, init logs both "is null, return" lines, leaves no exception pending and
  // still reports ready. The tag binding is not ready.
  BrevNativeAgentBridgeWrapper::init(bridge.as<jclass>());
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_TRUE(BrevNativeAgentBridgeWrapper::m_enabled);
  EXPECT_FALSE(BrevNativeAgentBridgeWrapper::tag_binding.ready());
  std::string content = log.waitFor("] BrevNativeAgentBridge is ready");
  EXPECT_NE(content.find("] CallStackTag is null, return"), std::string::npos);
  EXPECT_NE(content.find("] ClassStackTagType is null, return"), std::string::npos);
  EXPECT_NE(content.find("] BrevNativeAgentBridge is ready"), std::string::npos);

  // With no tag binding, any object passed as a tag reads as "_ERROR" in the caller's context.
  BrevNativeAgentBridgeWrapper::sendCallstackTag_CB(env, nullptr, bridge.get());
  EXPECT_EQ(ZRA_ProfiledThreadContext::instance()->getAPItxType(), "_ERROR");
}
