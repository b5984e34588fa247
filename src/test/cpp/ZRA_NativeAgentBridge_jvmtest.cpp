// The host agent's bridge natives in a real JVM: tags from Java threads land
// in the API call container under the kernel ids of those threads.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "ApiContainerTestAccess.h"
#include "HostFixtures.h"
#include "JvmHarness.h"
#include "TaskTestUtil.h"
#include "ZRA_NativeAgentBridge.h"
#include "ZRA_Utils.h"

using zra_test::exceptionCleared;
using zra_test::LocalRef;

namespace {

const char* const TAG = "com/quillmet/apm/bootstrap/profiler/CallStackTag";
const char* const TAG_TYPE = "com/quillmet/apm/bootstrap/profiler/ClassStackTagType";

int idOf(const std::string& name) {
  return static_cast<int>(ZRA_Utils::murmurhash3(name.data(), static_cast<ACE_UINT32>(name.size()), 0));
}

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

  void callString(const char* method, const char* api) {
    jmethodID id = env->GetStaticMethodID(apiCalls, method, "(Ljava/lang/String;)V");
    ASSERT_FALSE(exceptionCleared(env));
    LocalRef text(env, api != nullptr ? env->NewStringUTF(api) : nullptr);
    env->CallStaticVoidMethod(apiCalls, id, text.get());
    ASSERT_FALSE(exceptionCleared(env)) << method;
  }

  JNIEnv* env = zra_test::env();
  zra_test::LogDir log;
  jclass apiCalls = nullptr;
};

}  // namespace

TEST(BridgeNativesUnbound, NothingIsEnabledUntilTheNativesAreRegistered) {
  JNIEnv* env = zra_test::env();
  zra_test::LogDir log;
  EXPECT_EQ(ApmNativeBridgeWrapper::getThreadIDCallback(env, nullptr), 0);
  ApmNativeBridgeWrapper::sendCallstackTagCallback(env, nullptr, nullptr);
  EXPECT_TRUE(ApiContainerTestAccess::calls().empty());

  // A class without the four natives: the tag classes bind, the registration fails.
  EXPECT_FALSE(ApmNativeBridgeWrapper::init(nullptr));
  LocalRef wrong(env, zra_test::findClass(env, "zra/fixtures/ServiceVariants$NoSendProfileData"));
  EXPECT_FALSE(ApmNativeBridgeWrapper::init(wrong.as<jclass>()));
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_FALSE(ApmNativeBridgeWrapper::enabled);
  EXPECT_TRUE(CallStackTagWrapper::jni_bridge.ready());
  EXPECT_NE(log.waitFor("] Failed to initiate ApmNativeAgentBridge").find("] Failed to initiate ApmNativeAgentBridge"),
            std::string::npos);
  EXPECT_EQ(ApmNativeBridgeWrapper::getThreadIDCallback(env, nullptr), 0);

  LocalRef bridge(env, zra_test::findClass(env, zra_test::NATIVE_AGENT_BRIDGE));
  EXPECT_TRUE(ApmNativeBridgeWrapper::init(bridge.as<jclass>()));
  EXPECT_EQ(ApmNativeBridgeWrapper::getThreadIDCallback(env, nullptr), zra_test::currentTid());
}

TEST_F(BridgeNatives, TagsFromSeveralThreadsLandUnderTheirKernelThreadIds) {
  jmethodID onThreads = env->GetStaticMethodID(apiCalls, "onThreads", "(II)Ljava/lang/String;");
  ASSERT_FALSE(exceptionCleared(env));
  const int threads = 6;
  const int callsEach = 200;
  LocalRef report(env, env->CallStaticObjectMethod(apiCalls, onThreads, threads, callsEach));
  ASSERT_FALSE(exceptionCleared(env));

  ApiContainerTestAccess::Calls calls = ApiContainerTestAccess::calls();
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
      ASSERT_EQ(mine[i].apiId, idOf("api-" + std::to_string(index)));
      ASSERT_EQ(mine[i].endTime == 0, i + 1 == mine.size()) << i;  // the last call stays open
    }
    EXPECT_EQ(ApiContainerTestAccess::symbols().at(idOf("api-" + std::to_string(index))).apiName,
              "api-" + std::to_string(index));
  }
  EXPECT_EQ(seen, threads);
}

TEST_F(BridgeNatives, TagsWithoutAValueRecordTheErrorApi) {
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
  env->CallStaticVoidMethod(apiCalls, startTag, tag.get());
  EXPECT_TRUE(exceptionCleared(env));
  EXPECT_EQ(ApiContainerTestAccess::calls().at(zra_test::currentTid()).size(), 2u);
  EXPECT_EQ(ApiContainerTestAccess::symbols().at(idOf("_ERROR")).total, 2);
}

TEST_F(BridgeNatives, EachBridgeKeepsItsOwnTagBinding) {
  ASSERT_TRUE(CallStackTagWrapper::jni_bridge.ready());
  CallStackTagWrapper::Binding host = CallStackTagWrapper::jni_bridge;

  // Another agent's tag class binds into its own record.
  CallStackTagWrapper::Binding other;
  LocalRef broken(env, zra_test::findClass(env, "zra/fixtures/ServiceVariants$TagWithoutValue"));
  EXPECT_FALSE(CallStackTagWrapper::init(other, broken.as<jclass>(), TAG_TYPE));
  EXPECT_FALSE(other.ready());
  EXPECT_FALSE(env->ExceptionCheck());
  LocalRef tagClass(env, zra_test::findClass(env, TAG));
  ASSERT_TRUE(CallStackTagWrapper::init(other, tagClass.as<jclass>(), TAG_TYPE));
  EXPECT_TRUE(other.ready());
  EXPECT_EQ(CallStackTagWrapper::jni_bridge._getValue, host._getValue);

  ClassStackTagTypeEnumWrapper::Binding otherType;
  EXPECT_FALSE(ClassStackTagTypeEnumWrapper::init(otherType, nullptr, TAG_TYPE));
  CallStackTagWrapper::Binding unbound;
  EXPECT_FALSE(CallStackTagWrapper::init(unbound, nullptr, TAG_TYPE));
  std::string content = log.waitFor("CallStackTag is null, return");
  EXPECT_NE(content.find("] ClassStackTagType is null, return"), std::string::npos);
  EXPECT_NE(content.find("] CallStackTag is null, return"), std::string::npos);
  EXPECT_NE(ClassStackTagTypeEnumWrapper::jni_bridge._ordinal, nullptr);
  EXPECT_NE(ClassStackTagTypeEnumWrapper::jni_bridge._API, nullptr);
}
