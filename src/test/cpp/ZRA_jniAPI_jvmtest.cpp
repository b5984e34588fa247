// The JNI helpers inside a real JVM, checked against Java's own answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "JvmHarness.h"
#include "TestUtil.h"
#include "ZRA_Logger.h"
#include "ZRA_SymbolCache.h"
#include "ZRA_jniAPI.h"

using zra_test::exceptionCleared;
using zra_test::LocalRef;

namespace {

// Looks up a class by its internal name. A pending exception after the lookup fails the current
// test with that name attached, and the returned local reference may then be null.
jclass findClass(JNIEnv* env, const char* name) {
  jclass klass = env->FindClass(name);
  EXPECT_FALSE(exceptionCleared(env)) << name;
  return klass;
}

// Calls a no-argument long-returning instance method ("()J") on `obj`, resolving it each time from
// the internal class name. It is used to read Java's own answers to compare against the helpers.
jlong callLong(JNIEnv* env, jobject obj, const char* clazz, const char* method) {
  LocalRef klass(env, findClass(env, clazz));
  jmethodID id = env->GetMethodID(klass.as<jclass>(), method, "()J");
  EXPECT_FALSE(exceptionCleared(env));
  jlong value = env->CallLongMethod(obj, id);
  EXPECT_FALSE(exceptionCleared(env));
  return value;
}

// Returns the Runtime singleton as a raw local reference, which callers wrap in a LocalRef
// themselves.
jobject runtime(JNIEnv* env) {
  LocalRef klass(env, findClass(env, "java/lang/Runtime"));
  jmethodID get = env->GetStaticMethodID(klass.as<jclass>(), "getRuntime", "()Ljava/lang/Runtime;");
  EXPECT_FALSE(exceptionCleared(env));
  jobject rt = env->CallStaticObjectMethod(klass.as<jclass>(), get);
  EXPECT_FALSE(exceptionCleared(env));
  return rt;
}

// Constructs `clazz` through its no-argument constructor; the class must have one or the method
// lookup fails the test.
jobject newObject(JNIEnv* env, const char* clazz) {
  LocalRef klass(env, findClass(env, clazz));
  jmethodID init = env->GetMethodID(klass.as<jclass>(), "<init>", "()V");
  EXPECT_FALSE(exceptionCleared(env));
  jobject obj = env->NewObject(klass.as<jclass>(), init);
  EXPECT_FALSE(exceptionCleared(env));
  return obj;
}

}  // namespace

// Compares getThreadId with Thread.getId for two threads: the running one, and a Thread object
// that is built but never started.
TEST(JniApi, ThreadIdIsThreadGetId) {
  JNIEnv* env = zra_test::env();
  LocalRef threadClass(env, findClass(env, "java/lang/Thread"));
  jmethodID current = env->GetStaticMethodID(threadClass.as<jclass>(), "currentThread", "()Ljava/lang/Thread;");
  ASSERT_FALSE(exceptionCleared(env));
  LocalRef self(env, env->CallStaticObjectMethod(threadClass.as<jclass>(), current));
  ASSERT_FALSE(exceptionCleared(env));
  LocalRef other(env, newObject(env, "java/lang/Thread"));

  for (jobject thread : {self.get(), other.get()}) {
    jlong expected = callLong(env, thread, "java/lang/Thread", "getId");
    EXPECT_EQ(ZRA_jniAPI::getThreadId(env, thread), expected);
  }
  // Distinct threads must also get distinct ids, so a helper that returned a constant would fail
  // here even if it happened to match.
  EXPECT_NE(ZRA_jniAPI::getThreadId(env, self.get()), ZRA_jniAPI::getThreadId(env, other.get()));
  EXPECT_FALSE(env->ExceptionCheck());
}

// The configured maximum heap must equal Runtime.maxMemory exactly, since that figure does not
// move.
TEST(JniApi, HeapFiguresAreRuntimes) {
  JNIEnv* env = zra_test::env();
  LocalRef rt(env, runtime(env));
  jlong max = callLong(env, rt.get(), "java/lang/Runtime", "maxMemory");
  EXPECT_EQ(ZRA_jniAPI::getMaxHeapCfg(env), max);

  // Free and total move with allocation and collection: the helper's figures
  // must lie between Java's taken just before and just after.
  bool within = false;
  // Free and total memory shift between any two reads, so each helper reading is bracketed by Java
  // readings taken before (1) and after (2). The loop tries up to five times until every figure
  // falls inside its bracket in the same round.
  for (int attempt = 0; attempt < 5 && !within; ++attempt) {
    jlong total1 = callLong(env, rt.get(), "java/lang/Runtime", "totalMemory");
    jlong used1 = total1 - callLong(env, rt.get(), "java/lang/Runtime", "freeMemory");
    // The -2 starting values lie outside any bracket built from Java's non-negative figures, so an
    // output the helper never wrote makes the round fail.
    jlong used = -2;
    jlong total = -2;
    ASSERT_TRUE(ZRA_jniAPI::getHeapUsage(env, used, total));
    jlong free3 = -2;
    jlong total3 = -2;
    jlong max3 = -2;
    // The three-output overload returns free rather than used memory; it is turned into used
    // memory as total3 - free3 in the check below.
    ASSERT_TRUE(ZRA_jniAPI::getHeapUsage(env, free3, total3, max3));
    ACE_UINT64 gcUsed = ZRA_UnSupportedGC::getUsedMemory(env);
    ACE_UINT64 gcTotal = ZRA_UnSupportedGC::getTotalMemory(env);
    jlong total2 = callLong(env, rt.get(), "java/lang/Runtime", "totalMemory");
    jlong used2 = total2 - callLong(env, rt.get(), "java/lang/Runtime", "freeMemory");
    EXPECT_EQ(max3, max);
    // The bracket is ordered with min and max because a collection between the two reads can make
    // the later figure the smaller one.
    auto between = [](jlong v, jlong a, jlong b) { return v >= std::min(a, b) && v <= std::max(a, b); };
    within = between(total, total1, total2) && between(used, used1, used2) && between(total3, total1, total2) &&
             between(total3 - free3, used1, used2) && between(static_cast<jlong>(gcUsed), used1, used2) &&
             between(static_cast<jlong>(gcTotal), total1, total2);
  }
  EXPECT_TRUE(within) << "heap figures never fell between Java's own";
  // Both old-region figures from ZRA_UnSupportedGC are expected to be zero under this JVM.
  EXPECT_EQ(ZRA_UnSupportedGC::getOldRegionUsedMemory(env), 0u);
  EXPECT_EQ(ZRA_UnSupportedGC::getOldRegionTotalMemory(env), 0u);
  EXPECT_FALSE(env->ExceptionCheck());
}

// classForName hands back a global reference, which the test must delete itself; the
// JNIGlobalRefType check pins that ownership.
TEST(JniApi, ClassForNameMatchesTheWholeInternalName) {
  JNIEnv* env = zra_test::env();
  jclass string = ZRA_jniAPI::classForName(env, "java/lang/String");
  ASSERT_NE(string, nullptr);
  LocalRef expected(env, findClass(env, "java/lang/String"));
  EXPECT_TRUE(env->IsSameObject(string, expected.get()));
  EXPECT_EQ(env->GetObjectRefType(string), JNIGlobalRefType);
  env->DeleteGlobalRef(string);

  // Loads the fixture class with FindClass first, so the helper is asked for a class that is
  // already loaded.
  LocalRef loaded(env, findClass(env, "zra/fixtures/Methods"));
  jclass fixture = ZRA_jniAPI::classForName(env, "zra/fixtures/Methods");
  ASSERT_NE(fixture, nullptr);
  EXPECT_TRUE(env->IsSameObject(fixture, loaded.get()));
  env->DeleteGlobalRef(fixture);

  // Each near-miss must give null: a missing last character, an extra suffix, a missing first
  // character, an array form without its ';', a primitive and an empty name. Together they show a
  // prefix or substring match is not enough.
  for (const char* missing : {"java/lang/Strin", "java/lang/StringX", "ava/lang/String", "[Ljava/lang/String", "I", ""}) {
    EXPECT_EQ(ZRA_jniAPI::classForName(env, missing), nullptr) << missing;
  }
  EXPECT_FALSE(env->ExceptionCheck());
}

// The jclass overload yields the descriptor form with 'L' and ';'. The object overload uses the
// object's runtime class, so an int[] gives "[I". A null class gives "UNDEF".
TEST(JniApi, ClassSignatures) {
  JNIEnv* env = zra_test::env();
  LocalRef string(env, findClass(env, "java/lang/String"));
  EXPECT_EQ(ZRA_jniAPI::getClassSignature(string.as<jclass>()), "Ljava/lang/String;");
  LocalRef text(env, env->NewStringUTF("x"));
  ASSERT_FALSE(exceptionCleared(env));
  EXPECT_EQ(ZRA_jniAPI::getClassSignature(env, text.get()), "Ljava/lang/String;");
  LocalRef array(env, env->NewIntArray(3));
  ASSERT_FALSE(exceptionCleared(env));
  EXPECT_EQ(ZRA_jniAPI::getClassSignature(env, array.get()), "[I");
  EXPECT_EQ(ZRA_jniAPI::getClassSignature(nullptr), "UNDEF");
}

// A failed method lookup must return null and leave no exception pending. The last two cases ask
// with the wrong static-ness, which JNI reports as NoSuchMethodError.
TEST(JniApi, MethodIdLookupsLeaveNoExceptionPending) {
  JNIEnv* env = zra_test::env();
  EXPECT_NE(ZRA_jniAPI::getMethodId(env, "java/lang/Object", "toString", "()Ljava/lang/String;"), nullptr);
  EXPECT_NE(ZRA_jniAPI::getStaticMethodId(env, "zra/fixtures/Methods", "compute", "(ILjava/lang/String;)J"), nullptr);
  struct Case {
    const char* clazz;
    const char* method;
    const char* signature;
    bool isStatic;
  } cases[] = {
      {"no/such/Class", "x", "()V", false},
      {"no/such/Class", "x", "()V", true},
      {"java/lang/Object", "noSuchMethod", "()V", false},
      {"java/lang/Object", "toString", "()I", false},
      {"zra/fixtures/Methods", "compute", "(ILjava/lang/String;)J", false},  // static, asked as instance
      {"zra/fixtures/Methods", "nothing", "()V", true},                      // instance, asked as static
  };
  for (const Case& c : cases) {
    // Chooses the static or instance lookup from the case's flag, so a single table covers both
    // helpers.
    jmethodID id = c.isStatic ? ZRA_jniAPI::getStaticMethodId(env, c.clazz, c.method, c.signature)
                              : ZRA_jniAPI::getMethodId(env, c.clazz, c.method, c.signature);
    EXPECT_EQ(id, nullptr) << c.clazz << "." << c.method << c.signature;
    EXPECT_FALSE(env->ExceptionCheck()) << c.clazz << "." << c.method << c.signature;
  }
}

// toString returns the object's Java toString as UTF-8. It gives an empty string when toString
// throws (clearing that exception), when it returns null, and when the object itself is null.
TEST(JniApi, ToString) {
  JNIEnv* env = zra_test::env();
  LocalRef plain(env, newObject(env, "zra/fixtures/Texts$Plain"));
  EXPECT_EQ(ZRA_jniAPI::toString(env, plain.get()), "plain text \xc3\xa9");
  LocalRef thrower(env, newObject(env, "zra/fixtures/Texts$Thrower"));
  EXPECT_EQ(ZRA_jniAPI::toString(env, thrower.get()), "");
  EXPECT_FALSE(env->ExceptionCheck()) << "the exception toString threw is cleared";
  LocalRef null(env, newObject(env, "zra/fixtures/Texts$Null"));
  EXPECT_EQ(ZRA_jniAPI::toString(env, null.get()), "");
  EXPECT_EQ(ZRA_jniAPI::toString(env, nullptr), "");
  LocalRef list(env, newObject(env, "java/util/ArrayList"));
  EXPECT_EQ(ZRA_jniAPI::toString(env, list.get()), "[]");
}

// The fixture's executables() and descriptors() arrays are parallel: entry i of descriptors is the
// "class method" text expected for entry i of executables.
TEST(JniApi, MethodNamesAndSignaturesAreJavas) {
  JNIEnv* env = zra_test::env();
  LocalRef fixture(env, findClass(env, "zra/fixtures/Methods"));
  jmethodID executables = env->GetStaticMethodID(fixture.as<jclass>(), "executables",
                                                 "()[Ljava/lang/reflect/Executable;");
  ASSERT_FALSE(exceptionCleared(env));
  jmethodID descriptors = env->GetStaticMethodID(fixture.as<jclass>(), "descriptors", "()[Ljava/lang/String;");
  ASSERT_FALSE(exceptionCleared(env));
  LocalRef reflected(env, env->CallStaticObjectMethod(fixture.as<jclass>(), executables));
  ASSERT_FALSE(exceptionCleared(env));
  LocalRef expected(env, env->CallStaticObjectMethod(fixture.as<jclass>(), descriptors));
  ASSERT_FALSE(exceptionCleared(env));

  jsize count = env->GetArrayLength(reflected.as<jobjectArray>());
  ASSERT_GE(count, 8);
  for (jsize i = 0; i < count; ++i) {
    LocalRef executable(env, env->GetObjectArrayElement(reflected.as<jobjectArray>(), i));
    ASSERT_FALSE(exceptionCleared(env));
    LocalRef text(env, env->GetObjectArrayElement(expected.as<jobjectArray>(), i));
    ASSERT_FALSE(exceptionCleared(env));
    std::string java = zra_test::javaString(env, text.as<jstring>());
    // FromReflectedMethod accepts constructors as well as methods, so the fixture can mix both
    // kinds.
    jmethodID id = env->FromReflectedMethod(executable.get());
    ASSERT_FALSE(exceptionCleared(env));

    std::string clazz;
    std::string method;
    ASSERT_TRUE(ZRA_jniAPI::methodId2Symbol(id, clazz, method)) << java;
    EXPECT_EQ(clazz + " " + method, java);

    // The pointer form goes through the symbol cache; &ZRA_JVM_Symbol::sEmpty is its marker for a
    // failed lookup.
    const ZRA_JVM_Symbol* symbol = ZRA_jniAPI::methodId2Symbol(id);
    ASSERT_NE(symbol, &ZRA_JVM_Symbol::sEmpty) << java;
    // A cached symbol converts to the integer value of the jmethodID it was built for.
    EXPECT_EQ(static_cast<ACE_UINT64>(*symbol), reinterpret_cast<ACE_UINT64>(id));
    std::string cachedClass;
    std::string cachedMethod;
    symbol->write(&cachedClass, &cachedMethod, false);
    EXPECT_EQ(cachedClass + " " + cachedMethod, java);
    // Pointer equality shows the second lookup returns the same cached entry rather than a new
    // one.
    EXPECT_EQ(ZRA_jniAPI::methodId2Symbol(id), symbol) << "a second lookup is answered by the cache";
  }
}

// Points the logger at a temporary directory, so the "no threads" message written below can be
// read back.
TEST(JniApi, InternalThreadCpuTimeSumsMatchingNames) {
  JNIEnv* env = zra_test::env();
  zra_test::TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");

  // Builds a String[] in which each nullptr entry stays a null Java element, to exercise the
  // helper's skip of null names.
  auto strings = [env](std::vector<const char*> texts) {
    LocalRef stringClass(env, findClass(env, "java/lang/String"));
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(texts.size()), stringClass.as<jclass>(), nullptr);
    EXPECT_FALSE(exceptionCleared(env));
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == nullptr) continue;
      LocalRef text(env, env->NewStringUTF(texts[i]));
      EXPECT_FALSE(exceptionCleared(env));
      env->SetObjectArrayElement(array, static_cast<jsize>(i), text.get());
      EXPECT_FALSE(exceptionCleared(env));
    }
    return array;
  };
  auto longs = [env](std::vector<jlong> values) {
    jlongArray array = env->NewLongArray(static_cast<jsize>(values.size()));
    EXPECT_FALSE(exceptionCleared(env));
    env->SetLongArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
    EXPECT_FALSE(exceptionCleared(env));
    return array;
  };

  struct Case {
    std::vector<const char*> names;
    std::vector<jlong> times;
    long long sum;
  } cases[] = {
      {{"GC Thread#0", "G1 Young RemSet"}, {100, 1000}, 100},
      {{"GC Thread#0", "main", "GC Thread#1"}, {5, 7, 11}, 16},
      {{nullptr, "GC Thread#0"}, {1, 2}, 2},
      // More names than times: only indexes both arrays have count.
      {{"GC Thread#0", "GC Thread#1", "GC Thread#2"}, {3, 4}, 7},
      {{"GC Thread#0"}, {9, 10, 11}, 9},
  };
  for (const Case& c : cases) {
    LocalRef names(env, strings(c.names));
    LocalRef times(env, longs(c.times));
    EXPECT_EQ(ZRA_jniAPI::getInternalThreadCPUTime(env, names.as<jobjectArray>(), times.as<jlongArray>(), "GC ").count(),
              c.sum);
  }

  LocalRef names(env, strings({"main", "G1 Young RemSet"}));
  LocalRef times(env, longs({1, 2}));
  EXPECT_EQ(ZRA_jniAPI::getInternalThreadCPUTime(env, names.as<jobjectArray>(), times.as<jlongArray>(), "GC ").count(), 0);
  // The logged pattern ends in a space, hence the double space before "found"; the leading "] "
  // checks that the message follows the log line's prefix.
  EXPECT_NE(zra_test::waitForLog(logs.path(), "No threads with pattern GC  found").find("] No threads with pattern GC  found"),
            std::string::npos);
  // Asked every tick: the line is not repeated at once.
  EXPECT_EQ(ZRA_jniAPI::getInternalThreadCPUTime(env, names.as<jobjectArray>(), times.as<jlongArray>(), "GC ").count(), 0);
  // A marker logged after the second empty look-up means the log is read only once everything
  // before it is written, so a single "no threads" line proves the second call logged nothing.
  ZRA_LOG_ERROR("after the second look-up");
  std::string text = zra_test::waitForLog(logs.path(), "after the second look-up");
  size_t first = text.find("No threads with pattern GC  found");
  EXPECT_EQ(text.find("No threads with pattern GC  found", first + 1), std::string::npos);
  EXPECT_FALSE(env->ExceptionCheck());
}

namespace {

// One result per native probe call. All three line numbers are -100 when the frame location cannot
// be read. oursFromTable is -200 when the line table cannot be fetched.
struct Probe {
  jint ours;
  jint oursFromTable;
  jint javas;
  bool inLastOfSeveralEntries;  // the location is in the open-ended last range
};
// Filled in call order by probe and read only by the line-number test, which expects it to hold
// exactly that test's calls.
std::vector<Probe> g_probes;

// Native Lines.probe(): the line of its caller's location, by the helper and
// by the JVM's own stack trace of the same frame.
void JNICALL probe(JNIEnv* env, jclass) {
  jvmtiEnv* jvmti = zra_test::jvmti();
  jmethodID method = nullptr;
  jlocation location = -1;
  // A null thread means the current one. Depth 1 is the Java frame that called the native method,
  // matching stack-trace index 1 below.
  if (jvmti->GetFrameLocation(nullptr, 1, &method, &location) != JVMTI_ERROR_NONE) {
    g_probes.push_back({-100, -100, -100, false});
    return;
  }
  Probe p;
  // The -1 is the helper's fallback for a method without a line table; here it should never be
  // returned.
  p.ours = ZRA_jniAPI::getLineNumber(location, method, -1);
  jint count = 0;
  JvmtiDeallocator<jvmtiLineNumberEntry*> table;
  p.oursFromTable = jvmti->GetLineNumberTable(method, &count, table.get_addr()) == JVMTI_ERROR_NONE
                        ? ZRA_jniAPI::getLineNumber(location, table.get(), count)
                        : -200;
  // Records whether the location lies at or after the last entry's start, which no following entry
  // bounds. With a single entry the flag is always false.
  p.inLastOfSeveralEntries = count > 1 && location >= table.get()[count - 1].start_location;

  LocalRef throwableClass(env, env->FindClass("java/lang/Throwable"));
  // Each early return records nothing, so any JNI failure surfaces as a wrong count in the test
  // rather than a bogus line.
  if (exceptionCleared(env)) return;
  jmethodID init = env->GetMethodID(throwableClass.as<jclass>(), "<init>", "()V");
  if (exceptionCleared(env)) return;
  jmethodID getStackTrace =
      env->GetMethodID(throwableClass.as<jclass>(), "getStackTrace", "()[Ljava/lang/StackTraceElement;");
  if (exceptionCleared(env)) return;
  LocalRef throwable(env, env->NewObject(throwableClass.as<jclass>(), init));
  if (exceptionCleared(env)) return;
  LocalRef trace(env, env->CallObjectMethod(throwable.get(), getStackTrace));
  if (exceptionCleared(env)) return;
  // [0] is probe itself, [1] its caller.
  LocalRef caller(env, env->GetObjectArrayElement(trace.as<jobjectArray>(), 1));
  if (exceptionCleared(env)) return;
  LocalRef elementClass(env, env->GetObjectClass(caller.get()));
  jmethodID getLine = env->GetMethodID(elementClass.as<jclass>(), "getLineNumber", "()I");
  if (exceptionCleared(env)) return;
  // Java's answer for the caller's line, against which both helper results are compared.
  p.javas = env->CallIntMethod(caller.get(), getLine);
  if (exceptionCleared(env)) return;
  g_probes.push_back(p);
}

// probeValue runs probe as a plain C call, so depth 1 and stack index 1 still name the Java caller
// of probeValue. The int return lets the fixture call it from inside an expression.
jint JNICALL probeValue(JNIEnv* env, jclass klass) {
  probe(env, klass);
  return 0;
}

}  // namespace

TEST(JniApi, LineNumbersAreTheJvmsStackTraceLines) {
  JNIEnv* env = zra_test::env();
  LocalRef lines(env, findClass(env, "zra/fixtures/Lines"));
  JNINativeMethod natives[] = {
      {const_cast<char*>("probe"), const_cast<char*>("()V"), reinterpret_cast<void*>(&probe)},
      {const_cast<char*>("probeValue"), const_cast<char*>("()I"), reinterpret_cast<void*>(&probeValue)}};
  // Binds the fixture's native declarations to probe and probeValue; Lines.run then triggers them
  // from Java.
  ASSERT_EQ(env->RegisterNatives(lines.as<jclass>(), natives, 2), JNI_OK);
  ASSERT_FALSE(exceptionCleared(env));
  jmethodID run = env->GetStaticMethodID(lines.as<jclass>(), "run", "()I");
  ASSERT_FALSE(exceptionCleared(env));
  env->CallStaticIntMethod(lines.as<jclass>(), run);
  ASSERT_FALSE(exceptionCleared(env));

  // The fixture is expected to probe exactly nine times. Every probe needs a positive Java line
  // and both helper forms equal to it.
  ASSERT_EQ(g_probes.size(), 9u);
  for (size_t i = 0; i < g_probes.size(); ++i) {
    EXPECT_GT(g_probes[i].javas, 0) << "probe " << i;
    EXPECT_EQ(g_probes[i].ours, g_probes[i].javas) << "probe " << i;
    EXPECT_EQ(g_probes[i].oursFromTable, g_probes[i].javas) << "probe " << i;
  }
  // The last probe is expected to come from the open-ended final line range, which covers the
  // table's boundary case.
  EXPECT_TRUE(g_probes.back().inLastOfSeveralEntries) << "Lines.lastLine calls from its last line entry";
}

TEST(JniApi, LineNumberWithoutTableIsTheLineBefore) {
  JNIEnv* env = zra_test::env();
  // Native methods have no line table.
  jmethodID native = ZRA_jniAPI::getStaticMethodId(env, "zra/fixtures/Methods", "nativeOne", "(CBSF)D");
  ASSERT_NE(native, nullptr);
  // A native method has no line table, so the helper returns the third argument unchanged: 77 in,
  // 77 out.
  EXPECT_EQ(ZRA_jniAPI::getLineNumber(0, native, 77), 77);
}
