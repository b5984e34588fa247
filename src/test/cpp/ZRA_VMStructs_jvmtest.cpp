// The HotSpot readers inside a real JVM, checked against what Java itself
// reports. The heap test runs once per collector (src/test/CMakeLists.txt).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AgentGlobalTestAccess.h"
#include "JvmFacts.h"
#include "JvmHarness.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_VMStructs.h"
#include "ZRA_jniAPI.h"

using zra_test::exceptionCleared;
using zra_test::LocalRef;
namespace facts = zra_test::facts;

namespace {

// Holds the four figures the heap readers give, taken together so that they can be checked as one
// set against Java's readings.
struct Figures {
  ACE_UINT64 used, total, oldUsed, oldTotal;
};

// Takes all four readings in one call, so that in the loop below every figure falls between the
// same pair of Java readings.
Figures readHeap(const VMCollectedHeap* heap) {
  return {heap->getUsedMemory(), heap->getTotalMemory(), heap->getOldRegionUsedMemory(),
          heap->getOldRegionTotalMemory()};
}

// Whether `value` lies between two readings Java took before and after it,
// widened by `slack`.
bool between(ACE_UINT64 value, jlong before, jlong after, jlong slack) {
  jlong v = static_cast<jlong>(value);
  // The readings may go either way, since the heap can grow or shrink between them, so the range
  // runs from the smaller to the larger. For example, 100 with before 110, after 90 and slack 0
  // passes, and 120 fails.
  return v >= std::min(before, after) - slack && v <= std::max(before, after) + slack;
}

// A flag Java does not report gives "", so it counts as false.
bool flagIsTrue(const char* name) { return facts::flag(name).value_or("") == "true"; }

}  // namespace

TEST(VMStructsJvm, HeapFiguresAgreeWithJava) {
  // Refreshes VMGlobals from the JVM's flags first, so that the collector booleans compared below
  // are current.
  ZRA_AgentGlobalTestAccess::updateJVMFlags();
  const auto& g = ZRA_AgentGlobal::VMGlobals;
  EXPECT_EQ(g.UseSerialGC, flagIsTrue("UseSerialGC"));
  EXPECT_EQ(g.UseParallelGC, flagIsTrue("UseParallelGC"));
  EXPECT_EQ(g.UseG1GC, flagIsTrue("UseG1GC"));
  // Only these three collectors have readers of their own. For any other collector the old-region
  // figures must read zero and the collection counts are not checked.
  bool readDirectly = g.UseSerialGC || g.UseParallelGC || g.UseG1GC;

  VMCollectedHeap* heap = VMCollectedHeap::collected_heap();
  ASSERT_NE(heap, nullptr);

  // G1's own used figure leaves out the region being allocated into: at most
  // one region per allocating thread group. Elsewhere the readers sum what
  // Runtime sums, and two readings around ours bracket it.
  jlong slack = 0;
  // value() throws if Java has no such flag. That is only reached under G1, where the slack is one
  // region's size.
  if (g.UseG1GC) slack = std::stol(facts::flag("G1HeapRegionSize").value());

  // Start from a settled heap; a collection between the readings only costs
  // another attempt.
  facts::gc();
  bool agreed = false;
  Figures ours = {};
  std::vector<jlong> before, after, oldBefore, oldAfter;
  // Up to ten attempts; the loop stops at the first one in which every figure agrees.
  for (int attempt = 0; attempt < 10 && !agreed; ++attempt) {
    // Java's readings are nested around ours: Runtime, old pool, ours, old pool, Runtime.
    // runtimeHeap gives total, used and max at 0, 1 and 2; oldPool gives used and committed at 0
    // and 1.
    before = facts::longs("runtimeHeap");
    oldBefore = facts::longs("oldPool");
    ours = readHeap(heap);
    oldAfter = facts::longs("oldPool");
    after = facts::longs("runtimeHeap");
    agreed = between(ours.total, before[0], after[0], slack) && between(ours.used, before[1], after[1], slack);
    if (readDirectly) {
      // The old-region figures get no slack: they must lie strictly within the old pool's two
      // readings.
      agreed = agreed && between(ours.oldUsed, oldBefore[0], oldAfter[0], 0) &&
               between(ours.oldTotal, oldBefore[1], oldAfter[1], 0);
    }
  }
  EXPECT_TRUE(agreed) << "ours: used " << ours.used << " total " << ours.total << " old used " << ours.oldUsed
                      << " old total " << ours.oldTotal << "\nRuntime before: used " << before[1] << " total "
                      << before[0] << ", after: used " << after[1] << " total " << after[0]
                      << "\nold pool before: used " << oldBefore[0] << " committed " << oldBefore[1] << ", after: used "
                      << oldAfter[0] << " committed " << oldAfter[1];
  EXPECT_GT(ours.used, 0u);
  if (!readDirectly) {
    EXPECT_EQ(ours.oldUsed, 0u);
    EXPECT_EQ(ours.oldTotal, 0u);
  }

  // The reserved heap: what -Xmx (or ergonomics) asked for, of which Runtime
  // leaves out what it keeps for survivors.
  ACE_UINT64 max = heap->getMaxMemory();
  if (readDirectly) {
    // Our max must equal MaxHeapSize. Runtime's max, at index 2, may be smaller because it leaves
    // out the survivor reserve, so it is only bounded by ours.
    EXPECT_EQ(max, std::stoull(facts::flag("MaxHeapSize").value()));
    EXPECT_LE(static_cast<ACE_UINT64>(after[2]), max);
  }
  std::printf("Runtime: used %ld total %ld max %ld; old pool: used %ld committed %ld\n", static_cast<long>(after[1]),
              static_cast<long>(after[0]), static_cast<long>(after[2]), static_cast<long>(oldAfter[0]),
              static_cast<long>(oldAfter[1]));
  // Counted by the collectors read directly (Shenandoah keeps its own counts).
  if (readDirectly) {
    // facts::gc() ran above, so at least one collection, and a full one, has been counted. The
    // total includes the full collections.
    EXPECT_GE(heap->getTotalCollections(), 1u);
    EXPECT_GE(heap->getTotalFullCollections(), 1u) << "System.gc() is a full collection";
    EXPECT_GE(heap->getTotalCollections(), heap->getTotalFullCollections());
  }
  std::printf("collector %s: used %llu total %llu old used %llu old total %llu max %llu collections %u full %u\n",
              g.UseG1GC         ? "G1"
              : g.UseParallelGC ? "Parallel"
              : g.UseSerialGC   ? "Serial"
                                : "other (Runtime)",
              static_cast<unsigned long long>(ours.used), static_cast<unsigned long long>(ours.total),
              static_cast<unsigned long long>(ours.oldUsed), static_cast<unsigned long long>(ours.oldTotal),
              static_cast<unsigned long long>(max), heap->getTotalCollections(), heap->getTotalFullCollections());
}

TEST(VMStructsJvm, FlagsAgreeWithHotSpotDiagnosticMXBean) {
  struct Case {
    const char* name;
    const char* type;  // null: a type without a name here (ccstr)
  } cases[] = {
      {"UseCompressedOops", "bool"},
      {"ActiveProcessorCount", "int"},
      {"ParallelGCThreads", "uint"},
      {"Tier4InvocationThreshold", "intx"},
      {"ReservedCodeCacheSize", "uintx"},
      {"MaxHeapSize", "size_t"},
      {"MaxRAM", "uint64_t"},
      {"MaxRAMPercentage", "double"},
      {"NativeMemoryTracking", nullptr},
  };
  // Each case covers one flag type, so every branch of the reader is run against Java's text
  // value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string java = facts::flag(c.name).value();
    VMFlag* flag = VMFlag::find(c.name);
    ASSERT_NE(flag, nullptr);
    EXPECT_STREQ(flag->name(), c.name);
    // Flags whose type has no name here must report a null type.
    if (c.type == nullptr) {
      EXPECT_EQ(flag->type(), nullptr);
    } else {
      EXPECT_STREQ(flag->type(), c.type);
    }
    // A null type is handled as ccstr in the branches below.
    std::string type = c.type != nullptr ? c.type : "ccstr";
    if (type == "bool") {
      EXPECT_EQ(flag->get<bool>(), java == "true");
      // get<long> gives 1 or 0 for a bool flag.
      EXPECT_EQ(flag->get<long>(), java == "true" ? 1 : 0);
    } else if (type == "double") {
      EXPECT_DOUBLE_EQ(*static_cast<double*>(flag->addr()), std::stod(java));
      // For double, ccstr and uint64_t flags, get<long> gives -1, so these are read through addr()
      // with the right type.
      EXPECT_EQ(flag->get<long>(), -1);
      // get<bool> on a double flag gives true whatever its value.
      EXPECT_TRUE(flag->get<bool>());
    } else if (type == "ccstr") {
      EXPECT_STREQ(*static_cast<const char**>(flag->addr()), java.c_str());
      EXPECT_EQ(flag->get<long>(), -1);
      EXPECT_TRUE(flag->get<bool>());
    } else if (type == "uint64_t") {
      EXPECT_EQ(*static_cast<uint64_t*>(flag->addr()), std::stoull(java));
      EXPECT_EQ(flag->get<long>(), -1);
    } else {
      // The integer types of every width are compared through stol, and get<bool> is true exactly
      // when the value is nonzero.
      EXPECT_EQ(flag->get<long>(), std::stol(java));
      EXPECT_EQ(flag->get<bool>(), std::stol(java) != 0);
    }
  }
  // An unknown name gives null here, and an empty result from Java.
  EXPECT_EQ(VMFlag::find("NoSuchFlagAnywhere"), nullptr);
  EXPECT_FALSE(facts::flag("NoSuchFlagAnywhere"));
}

TEST(VMStructsJvm, FlagWriteIsWhatJavaSees) {
  VMFlag* locks = VMFlag::find("PrintConcurrentLocks");
  ASSERT_NE(locks, nullptr);
  ASSERT_EQ(facts::flag("PrintConcurrentLocks").value(), "false");
  // The flag is set and then reset to false, so that later tests see its starting value.
  locks->set(true);
  EXPECT_EQ(facts::flag("PrintConcurrentLocks").value(), "true");
  locks->set(false);
  EXPECT_EQ(facts::flag("PrintConcurrentLocks").value(), "false");

  // Only bool flags are written.
  std::string threshold = facts::flag("Tier4InvocationThreshold").value();
  // set on a non-bool flag must leave the value Java reports unchanged.
  VMFlag::find("Tier4InvocationThreshold")->set(false);
  EXPECT_EQ(facts::flag("Tier4InvocationThreshold").value(), threshold);
}

TEST(VMStructsJvm, ArgumentsAreTheJvmsInputArguments) {
  std::vector<std::string> java = facts::inputArguments();
  ASSERT_FALSE(java.empty());
  // The harness starts the JVM with -Xcheck:jni. The full list, in order, must match what the
  // agent reads.
  EXPECT_NE(std::find(java.begin(), java.end(), "-Xcheck:jni"), java.end());
  EXPECT_EQ(VMArguments::getArguments(), java);
  EXPECT_EQ(VMArguments::count(), static_cast<ACE_INT32>(java.size()));
}

TEST(VMStructsJvm, ThreadLayoutGivesTheThreadsOsIdAndState) {
  auto check = [](JNIEnv* env, const char* who) {
    SCOPED_TRACE(who);
    // The same checks run on the test thread and on a newly attached thread, so the offsets must
    // hold for any Java thread.
    VMThread* thread = VMThread::current(env);
    ASSERT_NE(thread, nullptr);
    const auto& t = VMThread::offsets;
    // JDK 25 keeps _osthread in Thread, no longer in JavaThread.
    for (ACE_INT32 offset :
         {t._thread_osthread_offset, t._osthread_id_offset, t._pthread_id_offset, t._thread_state_offset}) {
      // Each offset must be known before the raw reads below use it.
      ASSERT_TRUE(vmOffsetKnown(offset)) << "an offset this JVM's tables should give";
    }
    const char* self = reinterpret_cast<const char*>(thread);
    const char* osThread = nullptr;
    // memcpy reads the pointer field with no assumption about its alignment.
    std::memcpy(&osThread, self + t._thread_osthread_offset, sizeof(osThread));
    ASSERT_NE(osThread, nullptr);
    pid_t osId = 0;
    pthread_t pthreadId = 0;
    std::memcpy(&osId, osThread + t._osthread_id_offset, sizeof(osId));
    std::memcpy(&pthreadId, osThread + t._pthread_id_offset, sizeof(pthreadId));
    // The OS thread's id must be the kernel thread id, and its pthread id must be this thread's.
    EXPECT_EQ(osId, static_cast<pid_t>(syscall(SYS_gettid)));
    EXPECT_TRUE(pthread_equal(pthreadId, pthread_self()));
    // Native code runs in state _thread_in_native.
    ACE_INT32 state = 0;
    std::memcpy(&state, self + t._thread_state_offset, sizeof(state));
    EXPECT_EQ(state, VMThread::_thread_in_native);
  };
  check(zra_test::env(), "the test thread");

  std::thread other([&check] {
    JNIEnv* env = nullptr;
    // An ASSERT failure here returns from the lambda only, and detach is then skipped.
    ASSERT_EQ(zra_test::jvm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr), JNI_OK);
    check(env, "another attached thread");
    zra_test::jvm()->DetachCurrentThread();
  });
  other.join();
}

TEST(VMStructsJvm, JvmReadyStepFindsTheJniIds) {
  const auto& t = VMThread::offsets;
  EXPECT_NE(t._eetop, nullptr);
  EXPECT_NE(t._tid, nullptr);
  EXPECT_NE(t._java_lang_Thread_run_method_id, nullptr);
  const auto& usage = VMKlassMemoryUsage::offsets;
  EXPECT_NE(usage.init, nullptr);
  EXPECT_NE(usage.used, nullptr);
  EXPECT_NE(usage.committed, nullptr);
  EXPECT_NE(usage.max, nullptr);
  ASSERT_NE(VMKlass::offsets._klass_offset, nullptr);
  // The test expects _klass to equal the stored offset times four plus two; for an offset of 16
  // that is 66.
  EXPECT_EQ(reinterpret_cast<intptr_t>(VMKlass::offsets._klass), *VMKlass::offsets._klass_offset * 4 + 2);

  // The thread's Java id through the field id, as Thread.getId() gives it.
  JNIEnv* env = zra_test::env();
  jthread self = nullptr;
  ASSERT_EQ(zra_test::jvmti()->GetCurrentThread(&self), JVMTI_ERROR_NONE);
  LocalRef thread(env, self);
  // The thread id read through the field id must match what ZRA_jniAPI::getThreadId gives.
  jlong tid = env->GetLongField(self, t._tid);
  EXPECT_EQ(tid, ZRA_jniAPI::getThreadId(env, self));
}

// A lookup that fails (here: on an object that is no thread) must not leave
// its exception pending for the JVM; -Xcheck:jni reports it otherwise.
TEST(VMStructsJvm, JvmReadyStepLeavesNoExceptionPending) {
  JNIEnv* env = zra_test::env();
  // loadVMStructs rewrites the shared offsets, so they are saved here and restored at the end for
  // the tests that follow.
  VMThread::Offsets savedThread = VMThread::offsets;
  LocalRef objectClass(env, env->FindClass("java/lang/Object"));
  ASSERT_FALSE(exceptionCleared(env));
  LocalRef object(env, env->AllocObject(objectClass.as<jclass>()));
  ASSERT_FALSE(exceptionCleared(env));

  // A plain Object is passed as the thread, so the thread lookups fail.
  ZRA_AgentGlobal::loadVMStructs(zra_test::jvmti(), env, static_cast<jthread>(object.get()));
  EXPECT_FALSE(env->ExceptionCheck());
  // After the failed lookups, the thread ids are null and the env offset is unchanged.
  EXPECT_EQ(VMThread::offsets._eetop, nullptr);
  EXPECT_EQ(VMThread::offsets._java_lang_Thread_run_method_id, nullptr);
  EXPECT_EQ(VMThread::offsets._env_offset, savedThread._env_offset) << "no eetop, no new offset";
  // The memory-usage ids are still found, so a failed thread lookup does not stop the lookups that
  // follow it.
  EXPECT_NE(VMKlassMemoryUsage::offsets.used, nullptr);
  VMThread::offsets = savedThread;
}
