// The I/O instrumentation without a JVM: the table against JDK 17's own class
// files, the inserter on those classes and on hand-made methods whose code
// cannot take unrelocated insertions, Instrument's refusal, and the natives'
// read of the JVM-ready flag while the gate opens.
#include "ZRA_InstrumentationsApis.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ClassFileTestUtil.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_CodeInserterVisitor.h"

using zra_test::Bytes;
using zra_test::cat;
using zra_test::ClassBuilder;
using zra_test::u2;

namespace {

// Apis names the class whose static table and Instrument every test below uses.
typedef ZRA_InstrumentationsApis Apis;

const unsigned char INVOKESTATIC = 0xb8;

// The class name is the internal form with slashes, so "java/io/FileInputStream" reads
// "<ZRA_JAVA_BASE_DIR>/java/io/FileInputStream.class". A missing file shows up as an image that
// fails Parsed().
ZRA_ClassData javaBase(const std::string& className) {
  return zra_test::imageOf(zra_test::readBytes(std::string(ZRA_JAVA_BASE_DIR) + "/" + className + ".class"));
}

int methodIndex(const ZRA_ClassData& image, const std::string& name, const std::string& descriptor) {
  for (int i = 0; i < image.MethodCount(); ++i) {
    if (image.Method(i).Name() == name && image.Method(i).Descriptor() == descriptor) return i;
  }
  return -1;
}

Bytes codeBytes(ZRA_ClassData& image, int method) { return zra_test::codeOf(image, method).Code(); }

// Only the low 16 bits of the index are used, high byte first: index 0x0123 gives {0xb8, 0x01,
// 0x23}.
Bytes call(int methodref) {
  return {INVOKESTATIC, static_cast<unsigned char>(methodref >> 8), static_cast<unsigned char>(methodref)};
}

}  // namespace

TEST(IoTable, EveryRowIsAMethodOfJdk17) {
  size_t rows = 0;
  for (const auto& entry : Apis::instrumentationClasses) {
    ZRA_ClassData image = javaBase(entry.first);
    ASSERT_TRUE(image.Parsed()) << entry.first;
    for (const auto& row : entry.second) {
      EXPECT_GE(methodIndex(image, row.first.methodName, row.first.methodSignature), 0)
          << entry.first << "." << row.first.methodName << row.first.methodSignature;
      ++rows;
    }
  }
  // Fixing the totals makes a row added to or dropped from the table fail here, even when every
  // row still names a real method.
  EXPECT_EQ(8u, Apis::instrumentationClasses.size());
  EXPECT_EQ(30u, rows);
  ZRA_ClassData object = javaBase("java/lang/Object");
  ASSERT_EQ(1u, Apis::ObjectInstraction.size());
  EXPECT_GE(methodIndex(object, "<init>", "()V"), 0);
}

TEST(IoTable, RowsPushTheirCallbacksArguments) {
  struct Case {
    const char* className;
    InstrumentedKey key;
    const char* callback;
    const char* descriptor;
    Bytes params;
  } cases[] = {
      {"java/io/FileInputStream", {"read", "()I"}, "recordFileReadSample", "(ILjava/lang/Object;)I", {0x2a}},
      {"java/io/FileOutputStream",
       {"write", "([B)V"},
       "recordFileWriteSample",
       "(Ljava/lang/Object;I)V",
       {0x2a, 0x2b, 0xbe}},
      {"java/io/RandomAccessFile",
       {"write", "([BII)V"},
       "recordRandomAccessFileWriteSample",
       "(Ljava/lang/Object;I)V",
       {0x2a, 0x1d}},
      {"sun/nio/ch/FileDispatcherImpl",
       {"readv", "(Ljava/io/FileDescriptor;JI)J"},
       "recordFileReadLongSampleNoFD",
       "(JLjava/lang/Object;Ljava/io/FileDescriptor;)J",
       {0x2a, 0x2b}},
      {"sun/nio/ch/DatagramDispatcher",
       {"write", "(Ljava/io/FileDescriptor;JI)I"},
       "recordSocketWriteSampleNoFD",
       "(ILjava/lang/Object;Ljava/io/FileDescriptor;)I",
       {0x2a, 0x2b}},
      {"java/net/SocketInputStream",
       {"socketRead", "(Ljava/io/FileDescriptor;[BIII)I"},
       "recordSocketReadSampleNoFD",
       "(ILjava/lang/Object;Ljava/io/FileDescriptor;)I",
       {0x2a, 0x2b}},
      {"java/net/SocketOutputStream",
       {"write", "(I)V"},
       "recordSocketWriteSample",
       "(Ljava/lang/Object;I)V",
       {0x2a, 0x04}},
  };
  for (const Case& c : cases) {
    // at() throws when the class or the key is not in the table, so a renamed row fails the test
    // rather than being skipped.
    const InstrumentedInfo& info = Apis::instrumentationClasses.at(c.className).at(c.key);
    EXPECT_EQ(c.callback, info.injectedMethod) << c.className;
    EXPECT_EQ(c.descriptor, info.injectedSignature) << c.className;
    EXPECT_EQ(c.params, info.opcodeParamList) << c.className;
    EXPECT_EQ(IO_VISITOR, info.visitorType);
  }
}

// Every listed method of every table class takes its calls; the stack grows by
// what the block pushes on top of what the method had.
TEST(IoInstrument, JdkClassesTakeTheCallsWithTheStackTheyNeed) {
  for (auto& entry : Apis::instrumentationClasses) {
    ZRA_ClassData image = javaBase(entry.first);
    // The copy keeps the unedited image to compare pool counts, code lengths and stack sizes
    // against.
    ZRA_ClassData before = image;
    // A copy of the rows, since Instrument fills in each row's methodref_index, which the checks
    // below read back.
    Apis::instrumentation_instructions rows = entry.second;
    ASSERT_TRUE(Apis::Instrument(image, entry.first, rows)) << entry.first;
    // Six shared entries plus four per row: a class with three rows gains 6 + 12 = 18 entries.
    EXPECT_EQ(before.ConstantPoolCount() + 6 + 4 * rows.size(), image.ConstantPoolCount()) << entry.first;
    for (const auto& row : rows) {
      int m = methodIndex(image, row.first.methodName, row.first.methodSignature);
      ZRA_ClassData::ZRA_CodeAttribute oldCode = zra_test::codeOf(before, m);
      ZRA_ClassData::ZRA_CodeAttribute newCode = zra_test::codeOf(image, m);
      Bytes block = row.second.opcodeParamList;
      Bytes callback = call(row.second.methodref_index);
      block.insert(block.end(), callback.begin(), callback.end());
      // One return in each of these methods.
      EXPECT_EQ(oldCode.CodeLength() + 3 + block.size(), newCode.CodeLength()) << entry.first << row.first.methodName;
      Bytes code = newCode.Code();
      // The block and its call sit just before the last byte, the method's single return.
      EXPECT_EQ(Bytes(code.end() - 1 - block.size(), code.end() - 1), block) << entry.first << row.first.methodName;
      // Only the pushed parameters count toward the growth; the callback consumes them and puts
      // back what it returns.
      EXPECT_EQ(oldCode.MaxStack() + ZRA_CodeInserterVisitor::stackGrowth(row.second.opcodeParamList),
                newCode.MaxStack())
          << entry.first << "." << row.first.methodName << row.first.methodSignature;
    }
  }
}

TEST(IoInstrument, FileInputStreamReadNeedsTwoStackSlots) {
  ZRA_ClassData image = javaBase("java/io/FileInputStream");
  int m = methodIndex(image, "read", "()I");
  ASSERT_EQ(1, zra_test::codeOf(image, m).MaxStack());
  Apis::instrumentation_instructions rows = Apis::instrumentationClasses.at("java/io/FileInputStream");
  ASSERT_TRUE(Apis::Instrument(image, "java/io/FileInputStream", rows));
  // The result and aload_0 on top of it.
  EXPECT_EQ(2, zra_test::codeOf(image, m).MaxStack());
}

TEST(IoInstrument, FileOutputStreamWriteIntGrowsByEightBytes) {
  ZRA_ClassData image = javaBase("java/io/FileOutputStream");
  int m = methodIndex(image, "write", "(I)V");
  Bytes old = codeBytes(image, m);
  Apis::instrumentation_instructions rows = Apis::instrumentationClasses.at("java/io/FileOutputStream");
  ASSERT_TRUE(Apis::Instrument(image, "java/io/FileOutputStream", rows));
  // The timer's methodref is the entry just before the four per row. The entry before it has the
  // name "startHrTimer" as its first u2 after the tag byte. With two rows and a count C, timer = C
  // - 9.
  int timer = image.ConstantPoolCount() - 4 * static_cast<int>(rows.size()) - 1;
  EXPECT_EQ("startHrTimer", image.ConstantPoolString(image.u2(image.ConstantPoolItemOffset(timer - 1) + 1)));
  // The old code minus its final return, then the block, its callback and a fresh return (0xb1).
  Bytes want = cat({call(timer),
                    Bytes(old.begin(), old.end() - 1),
                    {0x2a, 0x04},
                    call(rows.at({"write", "(I)V"}).methodref_index),
                    {0xb1}});
  EXPECT_EQ(want, codeBytes(image, m));
}

TEST(IoInstrument, ObjectConstructorCallsNewObjWithoutTimer) {
  ZRA_ClassData image = javaBase("java/lang/Object");
  int m = methodIndex(image, "<init>", "()V");
  ASSERT_EQ(Bytes{0xb1}, codeBytes(image, m));
  Apis::instrumentation_instructions rows = Apis::ObjectInstraction;
  ASSERT_TRUE(Apis::Instrument(image, "java/lang/Object", rows));
  // The constructor gets no timer call at the start, only aload_0 and the callback before its
  // return. Its max stack of 1 is already enough for that.
  EXPECT_EQ(cat({{0x2a}, call(rows.begin()->second.methodref_index), {0xb1}}), codeBytes(image, m));
  EXPECT_EQ(1, zra_test::codeOf(image, m).MaxStack());
}

// Code whose positions the inserter would have to relocate, or that it cannot
// read to the end, is left byte for byte as it was; the rest of the class is
// still instrumented.
TEST(IoInstrument, MethodsNeedingRelocationAreLeftAlone) {
  struct Case {
    const char* what;
    Bytes code;
    std::vector<Bytes> handlers;
    std::string subAttribute;  // empty: none
    uint16_t maxStack;
    bool changed;
  } cases[] = {
      {"straight", {0x03, 0xac}, {}, "", 1, true},
      {"branch", {0x03, 0x99, 0x00, 0x04, 0x03, 0xac}, {}, "", 1, false},
      {"goto_w", {0xc8, 0x00, 0x00, 0x00, 0x05, 0x03, 0xac}, {}, "", 1, false},
      {"tableswitch",
       cat({{0x03, 0xaa, 0, 0}, zra_test::u4(16), zra_test::u4(0), zra_test::u4(0), zra_test::u4(19), {0x03, 0xac}}),
       {},
       "",
       1,
       false},
      {"jsr", {0x03, 0xa8, 0x00, 0x03, 0xac}, {}, "", 1, false},
      {"handler", {0x03, 0xac}, {cat({u2(0), u2(1), u2(1), u2(0)})}, "", 1, false},
      {"stack map", {0x03, 0xac}, {}, "StackMapTable", 1, false},
      {"athrow to a value-taking callback", {0x01, 0xbf}, {}, "", 1, false},
      {"unknown opcode", {0x03, 0xca, 0xac}, {}, "", 1, false},
      {"stack past 65535", {0x03, 0xac}, {}, "", 65535, false},
      {"stack at 65535", {0x03, 0xac}, {}, "", 65534, true},
  };
  for (const Case& c : cases) {
    ClassBuilder b;
    std::vector<Bytes> sub;
    if (!c.subAttribute.empty()) sub.push_back(b.attribute(c.subAttribute, u2(0)));
    // Method 0 is the case under test. Method 1 is plain code that must be instrumented in every
    // case, showing that one refused method does not stop the rest of the class.
    b.method(0x1, "read", "()I", {b.code(c.code, c.handlers, sub, c.maxStack, 1)});
    b.method(0x1, "read", "([B)I", {b.code({0x03, 0xac}, {}, {}, 1, 2)});
    ZRA_ClassData image = zra_test::imageOf(b.build());
    ASSERT_TRUE(image.Parsed()) << c.what;
    Bytes old = codeBytes(image, 0);
    Apis::instrumentation_instructions rows = Apis::instrumentationClasses.at("java/io/FileInputStream");
    // "T" is not in the table: the rows given are applied whatever the class name.
    ASSERT_TRUE(Apis::Instrument(image, "T", rows)) << c.what;
    EXPECT_EQ(c.changed, codeBytes(image, 0) != old) << c.what;
    // The FileInputStream block pushes one value, so an edited method needs one more slot. 65535 +
    // 1 no longer fits the u2 max_stack, so that case is left alone, while 65534 + 1 = 65535 still
    // fits.
    EXPECT_EQ(c.changed ? c.maxStack + 1 : c.maxStack, zra_test::codeOf(image, 0).MaxStack()) << c.what;
    // Two bytes of code, 3 for the timer call and 4 for the block with its call: 9 bytes.
    EXPECT_EQ(Bytes({0x03, 0xac}).size() + 3 + 4, codeBytes(image, 1).size()) << c.what;
  }
}

// An athrow in a method whose callback takes no value gets the block too.
TEST(IoInstrument, AthrowOfAVoidMethodGetsTheBlock) {
  ClassBuilder b;
  b.method(0x1, "write", "(I)V", {b.code({0x01, 0xbf}, {}, {}, 1, 2)});
  ZRA_ClassData image = zra_test::imageOf(b.build());
  Apis::instrumentation_instructions rows = Apis::instrumentationClasses.at("java/io/FileOutputStream");
  ASSERT_TRUE(Apis::Instrument(image, "T", rows));
  int timer = image.ConstantPoolCount() - 4 * static_cast<int>(rows.size()) - 1;
  // The aconst_null before the athrow stays in place, with the block between it and the athrow.
  EXPECT_EQ(cat({call(timer), {0x01, 0x2a, 0x04}, call(rows.at({"write", "(I)V"}).methodref_index), {0xbf}}),
            codeBytes(image, 0));
  // The old max stack of 1 plus the two values the block pushes gives 3.
  EXPECT_EQ(3, zra_test::codeOf(image, 0).MaxStack());
}

// The line table follows the shifted code: the return's line starts at its block.
TEST(IoInstrument, LineNumbersFollowTheShiftedCode) {
  ClassBuilder b;
  Bytes table = cat({u2(2), u2(0), u2(10), u2(1), u2(11)});
  b.method(0x1, "read", "()I", {b.code({0x03, 0xac}, {}, {b.attribute("LineNumberTable", table)}, 1, 1)});
  ZRA_ClassData image = zra_test::imageOf(b.build());
  Apis::instrumentation_instructions rows = Apis::instrumentationClasses.at("java/io/FileInputStream");
  ASSERT_TRUE(Apis::Instrument(image, "T", rows));
  ZRA_ClassData::ZRA_AttributeData lineTable = zra_test::codeOf(image, 0).Attribute(0);
  ASSERT_EQ("LineNumberTable", lineTable.Name());
  // The timer prefix (3 bytes) and iconst_0 come before the block.
  EXPECT_EQ(0, image.u2(lineTable.offset() + 8));
  EXPECT_EQ(4, image.u2(lineTable.offset() + 12));
}

// A class whose pool cannot take the callbacks' constants is handed back as it came.
TEST(IoInstrument, RefusedEditGivesBackTheOriginalBytes) {
  ClassBuilder b;
  // 65525 filler entries leave too little room under the 16-bit pool count for the entries the
  // callbacks need.
  for (int i = 0; i < 65525; ++i) b.add({8, 0, 1}, 1);
  b.method(0x1, "read", "()I", {b.code({0x03, 0xac}, {}, {}, 1, 1)});
  ZRA_ClassData image = zra_test::imageOf(b.build());
  ASSERT_TRUE(image.Parsed());
  Bytes original = image.Data();
  Apis::instrumentation_instructions rows = Apis::instrumentationClasses.at("java/io/FileInputStream");
  // The refusal is reported by false, and the image keeps every original byte.
  EXPECT_FALSE(Apis::Instrument(image, "T", rows));
  EXPECT_EQ(original, image.Data());

  // Two bytes cannot be parsed as a class: Instrument refuses them and leaves the data untouched.
  ZRA_ClassData unparseable = zra_test::imageOf(Bytes{0xca, 0xfe});
  EXPECT_FALSE(Apis::Instrument(unparseable, "T", rows));
  EXPECT_EQ(Bytes({0xca, 0xfe}), unparseable.Data());
}

// The natives read the JVM-ready flag on any Java thread while the gate's
// owner opens it: both sides must be atomic.
TEST(InstrumentationReadyFlag, NativesReadItWhileTheGateOpens) {
  // The flag starts closed and I/O sampling off, so each native call below races only with the
  // gate thread.
  ZRA_AgentGlobal::VMGlobals.jvm_is_ready = false;
  Apis::m_IOEnabled = false;
  std::thread gate([] {
    for (int i = 0; i < 200; ++i) {
      // Each round opens the gate, then closes it again under jvm_is_ready_lock, so the readers
      // see the flag change state 400 times.
      ZRA_AgentGlobal::data()->notify_jvm_is_ready();
      ACE_Guard<ACE_Thread_Mutex> guard(ZRA_AgentGlobal::data()->jvm_is_ready_lock);
      ZRA_AgentGlobal::VMGlobals.jvm_is_ready = false;
    }
  });
  for (int i = 0; i < 200; ++i) {
    // The test expects -1, the value given as the sixth argument, back from every call, whichever
    // state the flag is in when it is read.
    EXPECT_EQ(-1, Apis::onStreamApiCall(nullptr, nullptr, static_cast<jfieldID>(nullptr), Apis::_file, Apis::_read, -1,
                                        ThreadSpecificIOData::_read_and_file));
  }
  gate.join();
  ZRA_ProfiledThreadContext* context = ZRA_ProfiledThreadContext::instance();
  ASSERT_NE(nullptr, context);
  // After the race the calling thread holds no open I/O timer, yet its indicator shows a timer end
  // that was set.
  EXPECT_FALSE(context->m_IOTimerIsOpen);
  EXPECT_FALSE(Apis::tss_thread_info_indicator->_isTimerExist);
  EXPECT_NE(0u, Apis::tss_thread_info_indicator->m_hrIoTimer.end);
}
