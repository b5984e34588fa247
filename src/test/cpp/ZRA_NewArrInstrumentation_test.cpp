// The array-allocation hook of ZRA_InstrumentationsApis on hand-made
// classes: the constants it appends, which methods it changes, when it
// abandons a class, and which classes and methods it leaves alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ClassFileTestUtil.h"
#include "TestUtil.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_ClassData.h"
#include "ZRA_InstrumentationsApis.h"
#include "ZRA_Logger.h"

using zra_test::Bytes;
using zra_test::ClassBuilder;

namespace {

// Each method body built by classWith is static, takes no arguments and returns void. It is given
// one of these bodies and its own max stack.
const Bytes kAlloc = {0x04, 0xbc, 10, 0x57, 0xb1};  // iconst_1 newarray int pop return
const Bytes kPlain = {0x04, 0x57, 0xb1};            // iconst_1 pop return

class NewArrHook : public ::testing::Test {
 protected:
  // The hook skips some methods while the JVM is not ready, so each test starts from false and
  // resets it afterwards.
  void SetUp() override { ZRA_AgentGlobal::VMGlobals.jvm_is_ready = false; }
  void TearDown() override { ZRA_AgentGlobal::VMGlobals.jvm_is_ready = false; }
};

struct Method {
  const char* name;
  Bytes code;
  uint16_t maxStack;
};

// Builds a class named name with one static ()V method per entry, in order, so codeOf(image, i) is
// the i-th entry.
Bytes classWith(const std::vector<Method>& methods, const std::string& name = "T") {
  ClassBuilder b;
  for (const Method& m : methods) b.method(9, m.name, "()V", {b.code(m.code, {}, {}, m.maxStack)});
  return b.build(name);
}

TEST_F(NewArrHook, WithoutAllocationsOnlyTheConstantsAreAdded) {
  Bytes bytes = classWith({{"a", kPlain, 2}, {"b", kPlain, 2}});
  // For either incoming value, a class without allocations leaves the flag as the caller passed
  // it.
  for (bool given : {false, true}) {
    ZRA_ClassData image = zra_test::imageOf(bytes);
    bool was = given;
    ZRA_InstrumentationsApis::newArrInstrumentation(image, was, "T");
    EXPECT_EQ(given, was) << "the caller's value is kept";
    // Six constants are appended even though no method changes.
    EXPECT_EQ(zra_test::imageOf(bytes).ConstantPoolCount() + 6, image.ConstantPoolCount());
    for (int m = 0; m < 2; ++m) EXPECT_EQ(kPlain, zra_test::codeOf(image, m).Code());
    // The rewritten image parses again.
    ASSERT_TRUE(zra_test::imageOf(image.Data()).Parsed());
  }
}

TEST_F(NewArrHook, AllocationsCallTheCompanionsNewArr) {
  Bytes bytes = classWith({{"a", kPlain, 2}, {"b", kAlloc, 2}});
  ZRA_ClassData image = zra_test::imageOf(bytes);
  int count = image.ConstantPoolCount();
  bool was = false;
  ZRA_InstrumentationsApis::newArrInstrumentation(image, was, "T");
  // A changed method sets the flag to true.
  EXPECT_TRUE(was);
  EXPECT_EQ(kPlain, zra_test::codeOf(image, 0).Code());
  // ConstantPoolCount is the next free index, so the six appended constants take count..count+5.
  // The Methodref is the last of them.
  int methodref = count + 5;
  // The allocating code grows from 5 to 9 bytes: four bytes are inserted after the allocation,
  // ending with the Methodref index in big-endian order. The pop and return follow unchanged.
  Bytes hooked = {0x04, 0xbc, 10, 0x59, 0xb8, static_cast<unsigned char>(methodref >> 8),
                  static_cast<unsigned char>(methodref), 0x57, 0xb1};
  EXPECT_EQ(hooked, zra_test::codeOf(image, 1).Code());
  // The hook raises the method's max stack by one, from 2 to 3.
  EXPECT_EQ(3, zra_test::codeOf(image, 1).MaxStack());
  // The Methodref names the companion's _newArr(Object).
  uint32_t at = image.ConstantPoolItemOffset(methodref);
  // Tag 10 is CONSTANT_Methodref. Its two u2 fields are the class index at +1 and the NameAndType
  // index at +3.
  ASSERT_EQ(10, image.Data()[at]);
  EXPECT_EQ("com/trelvo/ostrel/profiler/NativeAgentInstrumentation", image.ClassInfo(image.u2(at + 1)));
  uint32_t nameAndType = image.ConstantPoolItemOffset(image.u2(at + 3));
  EXPECT_EQ("_newArr", image.ConstantPoolString(image.u2(nameAndType + 1)));
  EXPECT_EQ("(Ljava/lang/Object;)V", image.ConstantPoolString(image.u2(nameAndType + 3)));
  EXPECT_TRUE(zra_test::imageOf(image.Data()).Parsed());
}

TEST_F(NewArrHook, AMethodThatCannotBeInstrumentedAbandonsTheClass) {
  zra_test::TempDir logs;
  // The log goes to the temporary directory so the abort line can be read back.
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
  // "full" already has the largest max stack that the u2 field holds, so the hook's extra slot
  // does not fit, and the class is abandoned there.
  Bytes bytes = classWith({{"first", kAlloc, 2}, {"full", kAlloc, 65535}, {"last", kAlloc, 2}}, "p/Big");
  ZRA_ClassData image = zra_test::imageOf(bytes);
  bool was = true;
  ZRA_InstrumentationsApis::newArrInstrumentation(image, was, "p/Big");
  // Abandoning resets the flag to false even though the caller passed true.
  EXPECT_FALSE(was);
  EXPECT_EQ(kAlloc, zra_test::codeOf(image, 2).Code()) << "nothing after the failed method";
  // A marker line: waitForLog returns once it appears, so the abort line written before it is in
  // the file.
  ZRA_LOG_INFO("end of test");
  std::string log = zra_test::waitForLog(logs.path(), "] end of test");
  EXPECT_NE(std::string::npos, log.find("]  found error in full class :p/Big abort instrumentation for this class\n"))
      << log;
  unsetenv("ZRA_LOG_FILE_PATH");
}

// The six constants do not fit: the class is abandoned before any method.
TEST_F(NewArrHook, AFullConstantPoolAbandonsTheClass) {
  ClassBuilder b;
  // 65525 one-slot constants plus the builder's own entries put the count above 65530. Adding six
  // would pass 65535, the largest count a u2 holds.
  for (int i = 0; i < 65525; ++i) b.add({3, 0, 0, 0, 0}, 1);  // Integer entries
  b.method(9, "m", "()V", {b.code(kAlloc, {}, {}, 2)});
  Bytes bytes = b.build();
  ZRA_ClassData image = zra_test::imageOf(bytes);
  ASSERT_TRUE(image.Parsed());
  ASSERT_LT(65530, image.ConstantPoolCount());
  bool was = true;
  ZRA_InstrumentationsApis::newArrInstrumentation(image, was, "T");
  EXPECT_FALSE(was);
  // The method keeps its allocation because the class is abandoned before any method is changed.
  EXPECT_EQ(kAlloc, zra_test::codeOf(image, 0).Code());
}

TEST_F(NewArrHook, SkippedMethodsKeepTheirAllocationsUntilTheJvmIsReady) {
  const Bytes initOnly = {0xb1};
  for (bool ready : {false, true}) {
    ZRA_AgentGlobal::VMGlobals.jvm_is_ready = ready;
    ClassBuilder b;
    b.method(9, "<clinit>", "()V", {b.code(kAlloc, {}, {}, 2)});
    b.method(9, "currentThread", "()V", {b.code(kAlloc, {}, {}, 2)});
    // An <init> made only of a return is never changed, so it does not affect the flag.
    b.method(1, "<init>", "()V", {b.code(initOnly, {}, {}, 2)});
    Bytes bytes = b.build("java/lang/Thread");
    ZRA_ClassData image = zra_test::imageOf(bytes);
    bool was = false;
    ZRA_InstrumentationsApis::newArrInstrumentation(image, was, "java/lang/Thread");
    EXPECT_EQ(ready, was) << ready;
    // Before the JVM is ready, <clinit> and, in the thread class, currentThread keep their 5
    // bytes, and the flag stays false. Once it is ready, both are hooked to 9 bytes.
    EXPECT_EQ(ready ? 9u : 5u, zra_test::codeOf(image, 0).CodeLength()) << ready;
    EXPECT_EQ(ready ? 9u : 5u, zra_test::codeOf(image, 1).CodeLength()) << ready;
  }
}

TEST_F(NewArrHook, SkipMethod) {
  struct Case {
    const char* name;
    uint32_t codeLength;
    bool threadClass;
    bool skippedBeforeReady;
  } cases[] = {
      {"<init>", 1, false, true},        {"<init>", 5, false, false},      {"finalize", 1, false, true},
      {"finalize", 2, false, false},     {"<clinit>", 40, false, true},    {"currentThread", 4, true, true},
      {"currentThread", 4, false, false}, {"run", 1, true, false},         {"<init>x", 1, false, false},
      {"<clinit", 40, false, false},
  };
  // Before the JVM is ready, the cases show a one-byte <init> or finalize skipped (longer ones are
  // not), <clinit> skipped at any length, and currentThread skipped only in the thread class.
  // Names that only nearly match are not skipped. Once it is ready, nothing is skipped.
  for (bool ready : {false, true}) {
    ZRA_AgentGlobal::VMGlobals.jvm_is_ready = ready;
    for (const Case& c : cases) {
      EXPECT_EQ(!ready && c.skippedBeforeReady,
                ZRA_InstrumentationsApis::skipMethod(c.name, c.codeLength, "java/lang/Thread", c.threadClass))
          << c.name << " " << c.codeLength << " ready " << ready;
    }
  }
}

TEST(NewArrHookClasses, SkipClasses) {
  struct Case {
    const char* name;
    uint16_t flags;
    bool skipped;
  } cases[] = {
      {"java/lang/Thread", 0x0021, false},
      {"java/lang/Runnable", 0x0601, true},
      {"com/navercorp/pinpoint/bootstrap/Agent", 0x0021, true},
      {"shaded/navercorp/pinpoint/X", 0x0021, true},
      {"com/trelvo/ostrel/profiler/ArtifactsScanner", 0x0021, true},
      {"com/trelvo/ostrel/profiler/ArtifactsScanner$1", 0x0020, true},
      {"com/trelvo/ostrel/profiler/NativeAgentInstrumentation", 0x0031, true},
      {"com/trelvo/ostrel/profiler/Other", 0x0021, false},
      {"navercorp/pinpoin", 0x0021, false},
      {nullptr, 0x0021, false},
      {nullptr, 0x0200, true},
  };
  // The cases show interfaces skipped, including any with a null name. A concrete class with a
  // null name is kept. Names containing the package path of the third and fourth cases are
  // skipped, but a shorter prefix of it is not. Among the profiler's classes, only the ones named,
  // with the inner class, are skipped.
  for (const Case& c : cases)
    EXPECT_EQ(c.skipped, ZRA_InstrumentationsApis::skipClasses(c.name, c.flags)) << (c.name ? c.name : "(null)");
}

// Every class of java.base hooked as the engine would, and patched into the
// module with the companion stand-in: the classes the JVM and the fixture
// load pass the verifier, and the fixture prints what it prints on the JDK
// as shipped.
TEST_F(NewArrHook, HookedJavaBaseVerifiesAndRuns) {
  namespace fs = std::filesystem;
  zra_test::TempDir work;
  const fs::path base = ZRA_JAVA_BASE_DIR;
  const fs::path patch = fs::path(work.path()) / "patch";
  int hooked = 0;
  for (const std::string& path : zra_test::classFiles(base.string())) {
    Bytes bytes = zra_test::readBytes(path);
    ZRA_ClassData image = zra_test::imageOf(bytes);
    std::string name = image.ClassName();
    // Classes are filtered exactly as the hook's caller would filter them, and only classes the
    // hook changed are written to the patch.
    if (!image.Parsed() || ZRA_InstrumentationsApis::skipClasses(name.c_str(), image.AccessFlags())) continue;
    bool was = false;
    ZRA_InstrumentationsApis::newArrInstrumentation(image, was, name.c_str());
    if (!was) continue;
    fs::path out = patch / fs::path(path).lexically_relative(base);
    fs::create_directories(out.parent_path());
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(image.Data().data()), image.Length());
    ++hooked;
  }
  // Makes sure a real share of java.base was rewritten before the run is compared.
  ASSERT_GT(hooked, 1000);
  const char companion[] = "com/trelvo/ostrel/profiler/NativeAgentInstrumentation.class";
  fs::create_directories((patch / companion).parent_path());
  // Without the companion in the patch, the inserted calls could not be resolved inside java.base.
  fs::copy_file(fs::path(ZRA_ARR_COMPANION_DIR) / companion, patch / companion);

  // -Xverify:all verifies boot classes as well, and -Xshare:off makes the JVM load classes from
  // files, so patched classes are not served from the shared archive.
  std::string java = std::string(ZRA_TEST_JAVA) + " -Xverify:all -Xshare:off -XX:-UsePerfData -cp " +
                     ZRA_ARR_FIXTURES_DIR + ":" + ZRA_ARR_COMPANION_DIR + " ";
  // The unpatched run gives the reference output. Checking for "bigOver: " below makes sure the
  // fixture actually ran.
  std::string expected = zra_test::commandOutput(java + "zra.arr.ArrFixture 2>&1");
  std::string loads = work.path() + "/loads.txt";
  // The companion's package becomes part of java.base.
  std::string actual = zra_test::commandOutput(java + "--patch-module java.base=" + patch.string() +
                           " --add-exports java.base/com.trelvo.ostrel.profiler=ALL-UNNAMED" +
                           " -Xlog:class+load=info:file=" + loads + " zra.arr.ArrFixture 2>&1");
  ASSERT_NE(std::string::npos, expected.find("bigOver: ")) << expected;
  EXPECT_EQ(expected, actual);
  std::ifstream in(loads);
  int patched = 0;
  bool called = false;  // the companion is loaded by the first hook that runs
  for (std::string line; std::getline(in, line);) {
    // A load line naming the patch directory counts as one patched class loaded.
    patched += line.find(patch.string()) != std::string::npos;
    // The companion is loaded from the patch only when a hooked allocation has run.
    called = called || line.find("com.trelvo.ostrel.profiler.NativeAgentInstrumentation source: " + patch.string()) !=
                           std::string::npos;
  }
  std::printf("java.base: %d classes hooked, %d of them loaded\n", hooked, patched);
  EXPECT_GT(patched, 150);
  EXPECT_TRUE(called);
}

}  // namespace
