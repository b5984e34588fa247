// The base agent's event work in a real JVM: the discovery of the API
// aggregator, Brev bridge and host agent classes, the callback table, and the
// JVM-ready step's walk over all threads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "AgentGlobalTestAccess.h"
#include "HostFixtures.h"
#include "JvmHarness.h"
#include "TaskTestUtil.h"
#include "ZRA_APIProfillingMonitor.h"
#include "ZRA_APMBridge.h"
#include "ZRA_Agent.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_NativeAgentBridge.h"

using zra_test::exceptionCleared;
using zra_test::LocalRef;

namespace {

// A base agent without collectors whose API profiling monitor exists, as in
// the load-time agent, and API profiling wanted.
class DiscoveringAgent : public ZRA_Agent {
 public:
  DiscoveringAgent() : ZRA_Agent(0) {
    m_api_profilling_monitor = std::make_shared<ZRA_APIProfillingMonitor>();
    enable_api_profiling = true;
  }
  ~DiscoveringAgent() override { m_api_profilling_monitor->stop(); }
};

}  // namespace

// The base agent never starts its API profiling monitor: a class reference
// queued there would hold the aggregator's class (and its loader) for the
// life of the process, one more for each class offered. Loaded apart, the
// class is collected while the agent and its monitor still live.
TEST(AgentCallbacksJvm, AggregatorClassIsNotHeldForAMonitorThatNeverRuns) {
  zra_test::LogDir log;
  JNIEnv* env = zra_test::env();
  LocalRef probe(env, zra_test::findClass(env, "zra/fixtures/LoaderApart"));
  jmethodID load = env->GetStaticMethodID(probe.as<jclass>(), "load", "(Ljava/lang/String;)Ljava/lang/Class;");
  jmethodID collected = env->GetStaticMethodID(probe.as<jclass>(), "collected", "()Z");
  ASSERT_FALSE(exceptionCleared(env));
  DiscoveringAgent agent;
  {
    LocalRef name(env, env->NewStringUTF("com.trelvo.apm.kpi.profiler.APIProfilingDataAggregator"));
    LocalRef apart(env, env->CallStaticObjectMethod(probe.as<jclass>(), load, name.get()));
    ASSERT_FALSE(exceptionCleared(env));
    ASSERT_NE(apart.get(), nullptr);
    // Offered again while the Brev bridge is not found (an inner class would be).
    agent.openBREVAgent(zra_test::jvmti(), env, apart.as<jclass>());
    agent.openBREVAgent(zra_test::jvmti(), env, apart.as<jclass>());
  }
  EXPECT_TRUE(ZRA_Agent::APIProfilingDataAggregator_Found);
  EXPECT_FALSE(ZRA_Agent::BrevNativeAgentBridge_Found);
  EXPECT_EQ(agent.m_api_profilling_monitor->qsize(), 0u);
  EXPECT_TRUE(env->CallStaticBooleanMethod(probe.as<jclass>(), collected) == JNI_TRUE)
      << "the aggregator's class is still held";
  ASSERT_FALSE(exceptionCleared(env));
  log.waitFor("] API profiling integration enabled\n");
}

// A running monitor is handed the class and binds the aggregator with it;
// the Brev bridge class gets its natives and enables the bridge.
TEST(AgentCallbacksJvm, RunningMonitorBindsTheAggregatorAndTheBrevBridgeIsEnabled) {
  zra_test::LogDir log;
  JNIEnv* env = zra_test::env();
  ZRA_AgentGlobal::data()->notify_jvm_is_ready();
  DiscoveringAgent agent;
  agent.m_api_profilling_monitor->activate();
  LocalRef aggregator(env, zra_test::findClass(env, zra_test::AGGREGATOR));
  agent.openBREVAgent(zra_test::jvmti(), env, aggregator.as<jclass>());
  EXPECT_TRUE(zra_test::waitFor([] { return APIProfilingDataAggregator::is_ready(); }));
  EXPECT_FALSE(BrevNativeAgentBridgeWrapper::m_enabled);
  LocalRef brev(env, zra_test::findClass(env, zra_test::BREV_BRIDGE));
  agent.openBREVAgent(zra_test::jvmti(), env, brev.as<jclass>());
  EXPECT_TRUE(ZRA_Agent::BrevNativeAgentBridge_Found);
  EXPECT_TRUE(BrevNativeAgentBridgeWrapper::m_enabled);
  EXPECT_TRUE(agent.m_api_profilling_monitor->stop());
  EXPECT_FALSE(env->ExceptionCheck());
}

// Every slot of the table is the Part's, the sampled allocations only where
// the JVM has them (after 10).
TEST(AgentCallbacksJvm, CallbackTableFillsTheSlotsOfTheBaseAgent) {
  zra_test::LogDir log;
  for (ACE_INT32 version : {JVM_VERSION_8, JVM_VERSION_17}) {
    SCOPED_TRACE(version);
    JvmVersionScope jvm(version);
    ZRA_Agent agent(0);
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof(callbacks));
    agent.registerCallbacks(callbacks);
    void* filled[] = {
        reinterpret_cast<void*>(callbacks.VMInit),
        reinterpret_cast<void*>(callbacks.VMDeath),
        reinterpret_cast<void*>(callbacks.ThreadStart),
        reinterpret_cast<void*>(callbacks.ThreadEnd),
        reinterpret_cast<void*>(callbacks.ClassFileLoadHook),
        reinterpret_cast<void*>(callbacks.ClassLoad),
        reinterpret_cast<void*>(callbacks.ClassPrepare),
        reinterpret_cast<void*>(callbacks.Exception),
        reinterpret_cast<void*>(callbacks.CompiledMethodLoad),
        reinterpret_cast<void*>(callbacks.DynamicCodeGenerated),
        reinterpret_cast<void*>(callbacks.MonitorWait),
        reinterpret_cast<void*>(callbacks.MonitorContendedEnter),
        reinterpret_cast<void*>(callbacks.ResourceExhausted),
        reinterpret_cast<void*>(callbacks.GarbageCollectionStart),
        reinterpret_cast<void*>(callbacks.GarbageCollectionFinish),
        reinterpret_cast<void*>(callbacks.ObjectFree),
        reinterpret_cast<void*>(callbacks.VMObjectAlloc),
    };
    for (size_t i = 0; i < sizeof(filled) / sizeof(filled[0]); ++i) EXPECT_NE(filled[i], nullptr) << "slot " << i;
    EXPECT_EQ(callbacks.SampledObjectAlloc != nullptr, version > 10);
    // Nothing else.
    size_t set = 0;
    const void* const* slot = reinterpret_cast<const void* const*>(&callbacks);
    for (size_t i = 0; i < sizeof(callbacks) / sizeof(void*); ++i) set += slot[i] != nullptr ? 1 : 0;
    EXPECT_EQ(set, sizeof(filled) / sizeof(filled[0]) + (version > 10 ? 1 : 0));
  }
  zra_test::jvmti()->SetEnvironmentLocalStorage(nullptr);
}

// The JVM-ready step walks all threads on the VM-init thread; here on a
// thread that never returns to Java, where a reference kept per thread would
// hold every thread object: ended, they must still be collected.
TEST(AgentCallbacksJvm, ReadyStepHoldsNoThreadOnceItEnded) {
  zra_test::LogDir log;
  JNIEnv* env = zra_test::env();
  LocalRef parked(env, zra_test::findClass(env, "zra/fixtures/ParkedThreads"));
  jmethodID start = env->GetStaticMethodID(parked.as<jclass>(), "start", "(I)V");
  jmethodID stop = env->GetStaticMethodID(parked.as<jclass>(), "stop", "()V");
  jmethodID collected = env->GetStaticMethodID(parked.as<jclass>(), "collected", "()Z");
  ASSERT_FALSE(exceptionCleared(env));
  env->CallStaticVoidMethod(parked.as<jclass>(), start, static_cast<jint>(80));
  ASSERT_FALSE(exceptionCleared(env));
  zra_test::JniWarnings warnings;
  {
    ZRA_Agent agent(0);
    jthread self = nullptr;
    ASSERT_EQ(zra_test::jvmti()->GetCurrentThread(&self), JVMTI_ERROR_NONE);
    LocalRef thread(env, self);
    agent.onJVMReady_CB(zra_test::jvmti(), env, self);
  }
  env->CallStaticVoidMethod(parked.as<jclass>(), stop);
  ASSERT_FALSE(exceptionCleared(env));
  EXPECT_TRUE(env->CallStaticBooleanMethod(parked.as<jclass>(), collected) == JNI_TRUE)
      << "ended threads are still held";
  ASSERT_FALSE(exceptionCleared(env));
  std::string seen = warnings.text();
  EXPECT_EQ(seen.find("WARNING"), std::string::npos) << seen;
  ZRA_AgentGlobal::threadMonitor(false);
}

// The host agent's two classes are bound by name, each once found; another
// class changes nothing.
TEST(AgentCallbacksJvm, HostAgentClassesAreBoundByName) {
  zra_test::LogDir log;
  JNIEnv* env = zra_test::env();
  zra_test::ProfilerServiceFixture service(env);
  service.setWorkPath(log.path() + "/");
  ZRA_Agent agent(0);
  LocalRef other(env, zra_test::findClass(env, "zra/fixtures/Hello"));
  agent.initAPMBridge(zra_test::jvmti(), env, other.as<jclass>());
  EXPECT_FALSE(ZRA_Agent::ProfilerService_Found);
  EXPECT_FALSE(ZRA_Agent::NativeAgentBridge_Found);
  agent.initAPMBridge(zra_test::jvmti(), env, service.cls());
  EXPECT_TRUE(ZRA_Agent::ProfilerService_Found);
  EXPECT_TRUE(ZRA_APMBridge::bridgeWrapper.ready());
  EXPECT_FALSE(ApmNativeBridgeWrapper::enabled);
  LocalRef bridge(env, zra_test::findClass(env, zra_test::NATIVE_AGENT_BRIDGE));
  agent.initAPMBridge(zra_test::jvmti(), env, bridge.as<jclass>());
  EXPECT_TRUE(ZRA_Agent::NativeAgentBridge_Found);
  EXPECT_TRUE(ApmNativeBridgeWrapper::enabled);
  EXPECT_FALSE(env->ExceptionCheck());
}

namespace {

struct PlainAgentBuilder : ZRA_AgentBuilder {
  ZRA_Agent* build() override { return new ZRA_Agent(0); }
};

}  // namespace

// The JVM may raise an exhausted resource again and again, and every class
// load, class prepare and collection reads the environment's storage: a
// thousand events give one line of each kind, counting the first, and the
// allocation events are switched off once.
TEST(AgentCallbacksJvm, RepeatedEventsAreLoggedOnceWithTheirCount) {
  zra_test::LogDir log;
  ZRA_AgentFactory::instance()->setBuilder<PlainAgentBuilder>();
  ZRA_Agent* agent = ZRA_Agent::instance();
  ASSERT_NE(agent, nullptr);
  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof(callbacks));
  agent->registerCallbacks(callbacks);
  JNIEnv* env = zra_test::env();
  struct Case {
    const char* name;
    std::function<void()> event;
    const char* kind;
    const char* line;
  } cases[] = {
      {"resource exhausted",
       [&] {
         callbacks.ResourceExhausted(zra_test::jvmti(), env, JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP, nullptr, "heap");
       },
       "ResourceExhausted event arrived",
       "] ResourceExhausted event arrived - heap montioring was disabled (1 times since the last such line)\n"},
      {"no agent in the storage",
       [&] {
         zra_test::jvmti()->SetEnvironmentLocalStorage(nullptr);
         callbacks.ClassLoad(zra_test::jvmti(), env, nullptr, nullptr);
       },
       "Failed to get ELS",
       "] Failed to get ELS (1 times since the last such line) JVMTI error code 116 "
       "[JVMTI_ERROR_INVALID_ENVIRONMENT]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 1000; ++i) c.event();
    ZRA_LOG_INFO("events done: " << c.name);
    std::string text = log.waitFor(std::string("events done: ") + c.name + "\n");
    EXPECT_EQ(zra_test::occurrences(text, c.kind), 1u) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
  EXPECT_TRUE(agent->oom_exception.value());
  std::string text = log.waitFor("events done");
  EXPECT_EQ(zra_test::occurrences(text, "Going to disable memory monitor"), 1u) << text;
  EXPECT_FALSE(env->ExceptionCheck());
}
