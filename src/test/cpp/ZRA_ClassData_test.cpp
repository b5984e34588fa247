// The class-file image: the corpus of java.base and the fixtures read back
// byte for byte through the accessors, the validating walk over a table of
// mutated images, and the edits with their limits.
#include "ZRA_ClassData.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <memory>
#include <random>

#include "ClassFileTestUtil.h"
#include "TestUtil.h"
#include "ZRA_ClassPrinters.h"

using zra_test::Bytes;
using zra_test::ClassBuilder;
using zra_test::FdCapture;
using zra_test::cat;
using zra_test::u2;
using zra_test::u4;

namespace {

// What `run` writes on standard output (gtest's own lines stay outside).
std::string stdoutOf(const std::function<void()>& run) {
  // stdout is flushed after run so that stdio-buffered output reaches the capture before text() is
  // taken.
  FdCapture out(1);
  run();
  std::fflush(stdout);
  return out.text();
}

// The java.base classes first, then both fixture directories appended.
std::vector<std::string> corpus() {
  std::vector<std::string> files = zra_test::classFiles(ZRA_JAVA_BASE_DIR);
  for (const char* dir : {ZRA_CLASS_FIXTURES_DIR, ZRA_CLASS_FIXTURES8_DIR}) {
    std::vector<std::string> more = zra_test::classFiles(dir);
    files.insert(files.end(), more.begin(), more.end());
  }
  return files;
}

// Copies length bytes of the image starting at offset.
void append(Bytes& out, const ZRA_ClassData& image, uint32_t offset, uint32_t length) {
  out.insert(out.end(), image.Data().begin() + offset, image.Data().begin() + offset + length);
}

// The class file written again from what the accessors give: the header and
// pool entries by their offsets and sizes, every member, attribute and Code
// part through its view.
Bytes rebuild(ZRA_ClassData& image) {
  // Reads go through the const view; image stays non-const for Method, Field and the Code view.
  const ZRA_ClassData& c = image;
  Bytes out;
  zra_test::put4(out, c.Magic());
  zra_test::put2(out, c.MinorVersion());
  zra_test::put2(out, c.MajorVersion());
  zra_test::put2(out, c.ConstantPoolCount());
  // Pool entries are numbered from 1, and the walk steps over them by their sizes.
  uint32_t offset = ZRA_ClassData::constant_pool_offset;
  for (int i = 1; i < c.ConstantPoolCount(); ++i) {
    // The walk from the start is quadratic: checked on a stride.
    if (i % 17 == 1 || i + 2 >= c.ConstantPoolCount()) {
      EXPECT_EQ(offset, c.ConstantPoolItemOffset(i)) << i;
    }
    int wide = 0;
    // wide is set to 1 for an entry that takes two slots, so its second index is skipped.
    int size = c.ConstantPoolSizeByOffset(offset, wide);
    EXPECT_GT(size, 0);
    // A nonpositive size would stall the walk, so the rebuild stops there.
    if (size <= 0) return out;
    append(out, c, offset, static_cast<uint32_t>(size));
    offset += static_cast<uint32_t>(size);
    if (wide == 1) ++i;
  }
  // The offset reported for index count is the end of the pool, which is where the walk must
  // arrive.
  EXPECT_EQ(offset, c.ConstantPoolItemOffset(c.ConstantPoolCount()));
  zra_test::put2(out, c.AccessFlags());
  // offset is where access_flags starts, so this_class begins 2 bytes later.
  append(out, c, offset + 2, 4);  // this_class, super_class
  zra_test::put2(out, c.InterfaceCount());
  // The interface indexes follow flags, this_class, super_class and interfaces_count: 8 bytes.
  append(out, c, offset + 8, 2u * c.InterfaceCount());
  // Held in std::function so that it can call itself for attributes nested in Code.
  std::function<void(const ZRA_ClassData::ZRA_AttributeData&)> attribute =
      [&](const ZRA_ClassData::ZRA_AttributeData& att) {
        zra_test::put2(out, att.NameIndex());
        zra_test::put4(out, att.AttributeLength());
        if (att.Name() != "Code") {
          // The body follows the 2-byte name index and the 4-byte length.
          append(out, c, att.offset() + 6, att.AttributeLength());
          return;
        }
        // Code is written back field by field through the view rather than copied, so every Code
        // accessor is checked.
        ZRA_ClassData::ZRA_CodeAttribute code(&image, att.offset());
        zra_test::put2(out, code.MaxStack());
        zra_test::put2(out, code.MaxLocals());
        zra_test::put4(out, code.CodeLength());
        Bytes bytes = code.Code();
        out.insert(out.end(), bytes.begin(), bytes.end());
        zra_test::put2(out, code.ExceptionTableSize());
        for (int e = 0; e < code.ExceptionTableSize(); ++e) {
          ZRA_ClassData::ExceptionTableEntryData entry = code.ExceptionTableEntry(e);
          // Each exception-table entry is four u2 values.
          for (uint16_t v : {entry.start_pc, entry.end_pc, entry.handler_pc, entry.catch_type}) zra_test::put2(out, v);
        }
        zra_test::put2(out, code.AttributeCount());
        for (int a = 0; a < code.AttributeCount(); ++a) attribute(code.Attribute(a));
      };
  // Fields and then methods, which share one layout.
  for (bool methods : {false, true}) {
    int count = methods ? c.MethodCount() : c.FieldCount();
    zra_test::put2(out, count);
    for (int i = 0; i < count; ++i) {
      ZRA_ClassData::ZRA_FieldData member = methods ? image.Method(i) : image.Field(i);
      size_t start = out.size();
      zra_test::put2(out, member.AccessFlags());
      append(out, c, member.offset() + 2, 4);  // name and descriptor indexes
      EXPECT_EQ(member.Name(), c.ConstantPoolString(c.u2(member.offset() + 2)));
      EXPECT_EQ(member.Descriptor(), c.ConstantPoolString(c.u2(member.offset() + 4)));
      zra_test::put2(out, member.AttributeCount());
      for (int a = 0; a < member.AttributeCount(); ++a) attribute(member.Attribute(a));
      // Length spans the member from its flags to the end of its last attribute.
      EXPECT_EQ(member.Length(), out.size() - start);
    }
  }
  zra_test::put2(out, c.AttributeCount());
  for (int a = 0; a < c.AttributeCount(); ++a) attribute(image.Attribute(a));
  return out;
}

// Positions rewritten through an identity map change nothing.
void relocateInPlace(ZRA_ClassData& image) {
  for (int m = 0; m < image.MethodCount(); ++m) {
    ZRA_ClassData::ZRA_CodeAttribute code = zra_test::codeOf(image, m);
    Bytes old = code.Code();
    if (old.empty()) continue;
    // One entry more than the code size, so the position just past the last instruction maps too.
    std::vector<uint32_t> identity(old.size() + 1);
    for (uint32_t k = 0; k <= old.size(); ++k) identity[k] = k;
    Bytes now = old;
    // With an identity map, adjust_instructions must succeed and leave every byte as it was.
    ASSERT_TRUE(ZRA_ClassData::adjust_instructions(old, now, identity)) << image.Method(m).Name();
    ASSERT_EQ(old, now);
    ASSERT_TRUE(code.Code(now));
    for (int a = 0; a < code.AttributeCount(); ++a) {
      int delta = 0;
      // The Code's nested attributes must accept the identity map with no change in length.
      ASSERT_TRUE(code.Attribute(a).VisitConstAtt(identity, delta)) << code.Attribute(a).Name();
      ASSERT_EQ(0, delta);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
const size_t kCorpusStride = 5;  // the walks are quadratic at -O0 under ASan
#else
const size_t kCorpusStride = 1;
#endif

// Each file must come back identical three ways: as Data(), as the rebuild from accessors, and
// after the identity relocation.
TEST(ClassCorpus, EveryJavaBaseClassAndFixtureReadsBackByteForByte) {
  std::vector<std::string> files = corpus();
  ASSERT_GT(files.size(), 6000u);  // java.base of JDK 17 alone has 6445 entries
  size_t methods = 0;
  for (size_t f = 0; f < files.size(); f += kCorpusStride) {
    const std::string& path = files[f];
    Bytes bytes = zra_test::readBytes(path);
    ZRA_ClassData image = zra_test::imageOf(bytes);
    ASSERT_TRUE(image.Parsed()) << path;
    ASSERT_EQ(bytes, image.Data()) << path;
    ASSERT_EQ(bytes, rebuild(image)) << path;
    ASSERT_EQ(0xCAFEBABEu, image.Magic());
    for (int i = 0; i < image.InterfaceCount(); ++i) ASSERT_FALSE(image.InterfaceName(i).empty()) << path;
    relocateInPlace(image);
    ASSERT_EQ(bytes, image.Data()) << path;
    methods += image.MethodCount();
  }
  // The threshold is scaled down by the stride, since only every kCorpusStride-th file is read.
  EXPECT_GT(methods, 50000u / kCorpusStride);
}

TEST(ClassCorpus, FixturesHaveWhatTheyAreMeantToShow) {
  Bytes bytes = zra_test::readBytes(std::string(ZRA_CLASS_FIXTURES_DIR) + "/BigMethod.class");
  ZRA_ClassData big = zra_test::imageOf(bytes);
  ASSERT_TRUE(big.Parsed());
  // Method 1's code is 65534 bytes, two short of the 65536 that the walk refuses.
  ZRA_ClassData::ZRA_CodeAttribute run = zra_test::codeOf(big, 1);
  EXPECT_EQ(65534u, run.CodeLength());
  // Two more bytes pass the limit: refused, the image unchanged.
  Bytes longer = run.Code();
  longer.insert(longer.begin(), 2, 0);
  EXPECT_FALSE(run.Code(longer));
  EXPECT_EQ(bytes, big.Data());

  ZRA_ClassData eight = zra_test::imageOf(zra_test::readBytes(std::string(ZRA_CLASS_FIXTURES8_DIR) +
                                                              "/ClassFileFixture.class"));
  // The second fixture directory holds classes of major version 52.
  EXPECT_EQ(52, eight.MajorVersion());
  EXPECT_EQ("ClassFileFixture", eight.ClassName());
}

// Printed to stdout once for each out-of-range read or write and once for a failed walk.
const std::string kFatal = "FATAL!! offset is out of limit\n";

TEST(ClassImage, EmptyImageReadsZeroAndSaysSo) {
  // The failed walk at construction prints inside no capture, so the first capture sees only the
  // four direct reads.
  ZRA_ClassData image(nullptr, 0);
  EXPECT_FALSE(image.Parsed());
  std::string text = stdoutOf([&] {
    EXPECT_EQ(0u, image.u4(0));
    EXPECT_EQ(0u, image.u2(0));
    // s2 gives -1 here where the unsigned reads give 0.
    EXPECT_EQ(-1, image.s2(0));
    EXPECT_EQ(0u, image.u8(0));
  });
  EXPECT_EQ(kFatal + kFatal + kFatal + kFatal, text);
  // The failed walk said it once; what follows gives zeros without reading.
  text = stdoutOf([&] {
    EXPECT_EQ("", image.ClassName());
    EXPECT_EQ(0, image.MethodCount());
    EXPECT_EQ(0, image.ConstantPoolCount());
  });
  EXPECT_EQ("", text);
}

// A read may end exactly at the last byte: u2 at offset 2 covers bytes 2 and 3 of 4.
TEST(ClassImage, ReadsEndExactlyAtTheLastByte) {
  const unsigned char bytes[] = {1, 2, 3, 4};
  ZRA_ClassData image(bytes, 4);
  std::string text = stdoutOf([&] {
    EXPECT_EQ(0x0304u, image.u2(2));
    EXPECT_EQ(0x01020304u, image.u4(0));
  });
  EXPECT_EQ("", text);
  text = stdoutOf([&] {
    EXPECT_EQ(0u, image.u2(3));
    // UINT32_MAX - 1 + 4 wraps to 2 in 32 bits; the read must still be refused.
    EXPECT_EQ(0u, image.u4(UINT32_MAX - 1));  // no wrap of offset + width
    image.u2(3, 0xFFFF);                      // refused: the image keeps its bytes
    image.u4(UINT32_MAX - 1, 0);
  });
  EXPECT_EQ(kFatal + kFatal + kFatal + kFatal, text);
  EXPECT_EQ(Bytes({1, 2, 3, 4}), image.Data());
}

TEST(ClassImage, LongTakesTwoSlots) {
  ClassBuilder b;
  b.utf8("a");                                           // 1
  b.utf8("bc");                                          // 2
  b.add({5, 0, 0, 0, 0, 0, 0, 0, 7}, 2);                 // 3 and 4
  b.utf8("d");                                           // 5
  ZRA_ClassData image = zra_test::imageOf(b.build());
  ASSERT_TRUE(image.Parsed());
  // The Long's tag and 8 bytes take 9 bytes, and index 5 comes right after it.
  EXPECT_EQ(image.ConstantPoolItemOffset(3) + 9, image.ConstantPoolItemOffset(5));
  EXPECT_EQ("d", image.ConstantPoolString(5));
  EXPECT_EQ("", image.ConstantPoolString(3));  // not a Utf8
  // The value begins 1 byte past the tag.
  EXPECT_EQ(7u, image.u8(image.ConstantPoolItemOffset(3) + 1));
}

TEST(ClassImage, AppendedConstantsTakeTheNextIndexes) {
  ClassBuilder b;
  b.method(9, "m", "()V", {b.code({177}, {}, {})});
  Bytes bytes = b.build();
  ZRA_ClassData image = zra_test::imageOf(bytes);
  ASSERT_TRUE(image.Parsed());
  int count = image.ConstantPoolCount();
  uint32_t flags = image.ConstantPoolItemOffset(count);
  int name = image.AddConstantString(std::string("abc"));
  int cls = image.AddConstantClass(static_cast<uint16_t>(name));
  EXPECT_EQ(count, name);
  EXPECT_EQ(count + 1, cls);
  EXPECT_EQ(count + 2, image.ConstantPoolCount());
  // The pool grows by 6 bytes for the Utf8 ("abc": tag, u2 length, 3 bytes) and 3 bytes for the
  // Class entry (tag, u2 index).
  EXPECT_EQ(flags + 6 + 3, image.ConstantPoolItemOffset(image.ConstantPoolCount()));
  EXPECT_EQ("abc", image.ClassInfo(cls));
  // The class name and methods still read correctly after the pool grew and the later offsets
  // shifted.
  EXPECT_EQ("T", image.ClassName());
  EXPECT_EQ("m", image.Method(0).Name());
  int nat = image.AddConstantNameAndType(static_cast<uint16_t>(name), static_cast<uint16_t>(name));
  EXPECT_EQ(count + 3, image.AddConstantMethod(static_cast<uint16_t>(cls), static_cast<uint16_t>(nat)));
  // The edited bytes parse again at the same size.
  EXPECT_EQ(image.Data().size(), zra_test::imageOf(image.Data()).Data().size());
  EXPECT_TRUE(zra_test::imageOf(image.Data()).Parsed());
}

TEST(ClassImage, PoolStopsAt65535EntriesAndUtf8At65535Bytes) {
  ClassBuilder b;
  for (int i = 0; i < 65528; ++i) b.add({8, 0, 1}, 1);  // String entries
  Bytes bytes = b.build();                              // and two classes
  ZRA_ClassData image = zra_test::imageOf(bytes);
  ASSERT_TRUE(image.Parsed());
  // The builder's own entries bring the count to 65533.
  EXPECT_EQ(65533, image.ConstantPoolCount());
  EXPECT_EQ(65533, image.AddConstantClass(1));
  EXPECT_EQ(65534, image.AddConstantClass(1));
  Bytes full = image.Data();
  // Index 65534 is the last one; a further add returns 0 and leaves the bytes untouched.
  EXPECT_EQ(0, image.AddConstantClass(1));
  EXPECT_EQ(0, image.AddConstantString(std::string("x")));
  EXPECT_EQ(full, image.Data());
  EXPECT_EQ(65535, image.ConstantPoolCount());

  ClassBuilder small;
  ZRA_ClassData other = zra_test::imageOf(small.build());
  Bytes before = other.Data();
  // A Utf8 length is a u2, so 65536 bytes are refused and 65535 are accepted.
  EXPECT_EQ(0, other.AddConstantString(Bytes(65536, 'a')));
  EXPECT_EQ(before, other.Data());
  EXPECT_NE(0, other.AddConstantString(Bytes(65535, 'a')));
  EXPECT_EQ(std::string(65535, 'a'), other.ConstantPoolString(other.ConstantPoolCount() - 1));
}

TEST(ClassImage, ObjectHasNoSuperClass) {
  ZRA_ClassData image =
      zra_test::imageOf(zra_test::readBytes(std::string(ZRA_JAVA_BASE_DIR) + "/java/lang/Object.class"));
  ASSERT_TRUE(image.Parsed());
  EXPECT_EQ("java/lang/Object", image.ClassName());
  // Object's super_class is 0, which reads as an empty name, as does ClassInfo(0).
  EXPECT_EQ("", image.SuperClassName());
  EXPECT_EQ("", image.ClassInfo(0));
}

TEST(ClassImage, LongerCodeMovesTheLengthsAndKeepsTheHandlers) {
  ClassBuilder b;
  // The handler entry is start 0, end 2, handler 3, catch type 0.
  Bytes handler = zra_test::cat({zra_test::u2(0), zra_test::u2(2), zra_test::u2(3), zra_test::u2(0)});
  b.method(9, "m", "()V", {b.code({0, 0, 177, 87, 177}, {handler}, {})});
  ZRA_ClassData image = zra_test::imageOf(b.build());
  ASSERT_TRUE(image.Parsed());
  ZRA_ClassData::ZRA_CodeAttribute code = zra_test::codeOf(image, 0);
  uint32_t attributeLength = code.CodeAttributeLength();
  // Growing the code from 5 to 9 bytes lengthens the Code attribute by 4, and the handler pcs stay
  // as they were.
  ASSERT_TRUE(code.Code({0, 0, 0, 0, 0, 0, 177, 87, 177}));
  EXPECT_EQ(9u, code.CodeLength());
  EXPECT_EQ(attributeLength + 4, code.CodeAttributeLength());
  ZRA_ClassData::ExceptionTableEntryData e = code.ExceptionTableEntry(0);
  EXPECT_EQ(0, e.start_pc);
  EXPECT_EQ(2, e.end_pc);
  EXPECT_EQ(3, e.handler_pc);
  EXPECT_TRUE(zra_test::imageOf(image.Data()).Parsed());
  ASSERT_TRUE(code.Code({177}));
  // Shrinking from 5 bytes to 1 leaves the attribute 4 bytes shorter than the original.
  EXPECT_EQ(attributeLength - 4, code.CodeAttributeLength());
  EXPECT_TRUE(zra_test::imageOf(image.Data()).Parsed());
  Bytes before = image.Data();
  // Empty code is refused, and the image is unchanged.
  EXPECT_FALSE(code.Code({}));
  EXPECT_EQ(before, image.Data());
}

TEST(ClassImage, MethodNamesMatchExactly) {
  struct Case {
    const char* name;
    bool init, clinit, finalize;
  } cases[] = {
      {"<init>", true, false, false}, {"<init>x", false, false, false}, {"<init", false, false, false},
      {"<clinit>", false, true, false}, {"finalize", false, false, true}, {"finalize2", false, false, false},
      {nullptr, false, false, false},
  };
  for (const Case& c : cases) {
    // A null name matches none of the three.
    EXPECT_EQ(c.init, ZRA_ClassData::is_init_method(c.name)) << (c.name ? c.name : "null");
    EXPECT_EQ(c.clinit, ZRA_ClassData::is_clinit_method(c.name));
    EXPECT_EQ(c.finalize, ZRA_ClassData::is_finalize_method(c.name));
  }
}

// Out of memory while copying or growing: a failure, never an exception
// (which would end the JVM from inside its class-file-load hook). In a child
// whose address space is then capped; ASan reserves too much for that.
TEST(ClassImage, NoMemoryIsAFailureNotAnException) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address space limits do not apply under ASan";
#endif
  // A 16 MiB attribute, so another copy of the image cannot fit under the cap.
  const size_t big = 16u << 20;
  ClassBuilder b;
  Bytes bytes = b.build("T", "java/lang/Object", {b.attribute("Blob", Bytes(big, 7))});
  // Flushed before fork so buffered output is not written twice.
  std::fflush(nullptr);
  pid_t child = fork();
  // Each exit code names the step that went wrong: 10 parse, 11 setrlimit, 12 an add that
  // succeeded, 13 changed bytes, 14 a copy that parsed.
  if (child == 0) {
    ZRA_ClassData image = zra_test::imageOf(bytes);
    if (!image.Parsed()) _exit(10);
    rlimit cap{};
    getrlimit(RLIMIT_AS, &cap);
    // Room for what exists, not for another copy of the image.
    std::ifstream status("/proc/self/statm");
    size_t pages = 0;
    status >> pages;
    // The first field of statm is the process's total size in pages, so the cap leaves half the
    // blob free.
    cap.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (big / 2);
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(11);
    if (image.AddConstantString(std::string("x")) != 0) _exit(12);
    if (image.Data() != bytes) _exit(13);
    ZRA_ClassData copy = zra_test::imageOf(bytes);
    if (copy.Parsed() || copy.Length() != 0) _exit(14);
    _exit(0);
  }
  int status = 0;
  // A child killed by a signal, such as an abort from an uncaught exception, fails the ASSERT.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Images the walk refuses: each part out of its parent, an unknown tag.
TEST(ClassImage, MalformedPartsMakeTheImageUnparseable) {
  // Builds one method whose Code's code_length is shifted by codeLengthDelta, so the stated length
  // disagrees with the bytes.
  auto klass = [](const std::vector<Bytes>& sub, const Bytes& code, uint32_t codeLengthDelta) {
    ClassBuilder b;
    Bytes c = b.code(code, {}, sub);
    // code_length sits at +10 of the Code attribute
    uint32_t length = (c[10] << 24 | c[11] << 16 | c[12] << 8 | c[13]) + codeLengthDelta;
    c[10] = length >> 24;
    c[11] = length >> 16;
    c[12] = length >> 8;
    c[13] = length;
    b.method(9, "m", "()V", {c});
    return b.build();
  };
  ClassBuilder tagged;
  tagged.add({2, 0, 0}, 1);  // tag 2 exists in no class file version
  tagged.utf8("x");
  // A class that parses on its own; the "trailing byte" case adds one byte to it.
  ClassBuilder lastLong;
  lastLong.utf8("x");
  Bytes longAtEnd = lastLong.build();
  // A Long whose second slot would be past the count.
  ClassBuilder longBuilder;
  // Counted as a single slot, so its second slot is past the pool count.
  longBuilder.add({5, 0, 0, 0, 0, 0, 0, 0, 1}, 1);
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"unknown tag", tagged.build()},
      // Stepped over as an entry of no bytes, tag 0 would start a class
      // (flags 0x0021, no members) that reads to the last byte.
      {"tag 0 read as an empty entry",
       cat({u4(0xCAFEBABE), u2(0), u2(61), u2(2), {0, 0x21}, u2(0), u2(0), u2(0), u2(0), u2(0), u2(0)})},
      // A field attribute of 2^32 - 8 bytes: summed in 32 bits its end wraps
      // 2 bytes back, where the field's attribute count reads as one method
      // made of the attribute's own header, and the class ends right there.
      {"attribute length whose 32-bit end wraps back",
       cat({u4(0xCAFEBABE), u2(0), u2(61), u2(1), u2(0x21), u2(0), u2(0), u2(0), u2(1), u2(0), u2(0), u2(0), u2(1),
            u2(0), u4(0xFFFFFFF8), u2(0), u2(0)})},
      {"Long in the last slot", longBuilder.build()},
      {"code_length 0", klass({}, {}, 0)},
      {"code_length 65536", klass({}, Bytes(65536, 0), 0)},
      {"code_length past its attribute", klass({}, {177}, 4)},
      {"code shorter than code_length says", klass({}, {177, 177}, static_cast<uint32_t>(-1))},
      {"Code inside Code", [] {
         ClassBuilder b;
         Bytes inner = b.code({177}, {}, {});
         b.method(9, "m", "()V", {b.code({177}, {}, {inner})});
         return b.build();
       }()},
      {"trailing byte", cat({longAtEnd, Bytes{0}})},
  };
  for (const Case& c : cases) {
    ZRA_ClassData* made = nullptr;
    // The constructor runs inside the capture so that its one FATAL line is caught.
    std::string text = stdoutOf([&] { made = new ZRA_ClassData(c.bytes.data(), c.bytes.size()); });
    std::unique_ptr<ZRA_ClassData> owner(made);
    ZRA_ClassData& image = *made;
    // Each case must fail the walk, print exactly one line, report no pool, refuse edits and keep
    // its bytes.
    EXPECT_FALSE(image.Parsed()) << c.what;
    EXPECT_EQ(kFatal, text) << c.what;
    EXPECT_EQ(0, image.ConstantPoolCount()) << c.what;
    EXPECT_EQ(0, image.AddConstantString(std::string("x")));
    EXPECT_EQ(c.bytes, image.Data()) << c.what;
  }
  // The base of the "trailing byte" case parses, so that case fails only because of the extra
  // byte.
  ASSERT_TRUE(zra_test::imageOf(longAtEnd).Parsed());
}

// Output of the mutation table goes nowhere: thousands of dumps.
class Silence {
 public:
  // Flushed first so that earlier output is not lost to /dev/null. The originals of fd 1 and 2 are
  // kept in m_saved.
  Silence() {
    std::fflush(nullptr);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int fd : {1, 2}) {
      m_saved[fd - 1] = dup(fd);
      dup2(null, fd);
    }
    close(null);
  }
  // Buffered output goes to /dev/null before the originals are put back.
  ~Silence() {
    std::fflush(nullptr);
    for (int fd : {1, 2}) {
      dup2(m_saved[fd - 1], fd);
      close(m_saved[fd - 1]);
    }
  }

 private:
  // Indexed by fd - 1.
  int m_saved[2];
};

// Everything a user of the image does: reads, dumps, relocations, edits.
// A malformed image keeps its bytes through all of it.
void exercise(const Bytes& bytes, const std::string& what) {
  ZRA_ClassData image = zra_test::imageOf(bytes);
  bool parsed = image.Parsed();
  // The dump runs whether or not the image parsed.
  PrintClassData(image);
  for (int i = 0; i < image.InterfaceCount(); ++i) image.InterfaceName(i);
  for (int f = 0; f < image.FieldCount(); ++f) image.Field(f).Descriptor();
  for (int m = 0; m < image.MethodCount(); ++m) {
    Bytes before = image.Data();
    // On an unparsed image every relocation must fail and leave the bytes as they were.
    zra_test::Relocated r = zra_test::insertNops(image, m);
    if (!parsed) {
      ASSERT_FALSE(r.ok) << what;
      ASSERT_EQ(before, image.Data()) << what;
    }
  }
  image.AddConstantString(std::string("zra"));
  // Arbitrary pool indexes, to test the edit on any image.
  image.AddConstantMethod(1, 2);
  if (!parsed) {
    ASSERT_EQ(bytes, image.Data()) << what;
    ASSERT_EQ(0, image.MethodCount()) << what;
    ASSERT_EQ("", image.ClassName()) << what;
  } else {
    // Edits keep a parsed image whole.
    ASSERT_TRUE(zra_test::imageOf(image.Data()).Parsed()) << what;
  }
}

// Positions of every count and length the walk reads in a parsed image, with
// their widths.
std::vector<std::pair<uint32_t, int>> countsAndLengths(ZRA_ClassData& image) {
  // constant_pool_count sits at offset 8, after the magic (4), minor (2) and major (2).
  std::vector<std::pair<uint32_t, int>> out{{8, 2}};
  for (int i = 1; i < image.ConstantPoolCount(); ++i) {
    uint32_t offset = image.ConstantPoolItemOffset(i);
    // Tag 1 is Utf8, whose u2 length follows the tag.
    if (image.Data()[offset] == 1) out.push_back({offset + 1, 2});
    // Tags 5 and 6 take two slots, so the next index is skipped.
    if (image.Data()[offset] == 5 || image.Data()[offset] == 6) ++i;
  }
  uint32_t end = image.ConstantPoolItemOffset(image.ConstantPoolCount());
  // interfaces_count follows flags, this_class and super_class: end + 6.
  out.push_back({end + 6, 2});
  std::function<void(const ZRA_ClassData::ZRA_AttributeData&)> attribute =
      [&](const ZRA_ClassData::ZRA_AttributeData& att) {
        // The 4-byte attribute_length follows the name index.
        out.push_back({att.offset() + 2, 4});
        if (att.Name() == "Code") {
          ZRA_ClassData::ZRA_CodeAttribute code(&image, att.offset());
          // code_length, after max_stack and max_locals.
          out.push_back({att.offset() + 10, 4});
          // exception_table_length follows the code bytes.
          uint32_t table = att.offset() + 14 + code.CodeLength();
          out.push_back({table, 2});
          // attributes_count follows the 8-byte entries of the exception table.
          out.push_back({table + 2 + 8 * code.ExceptionTableSize(), 2});
          for (int a = 0; a < code.AttributeCount(); ++a) attribute(code.Attribute(a));
        } else if (att.AttributeLength() >= 2) {
          out.push_back({att.offset() + 6, 2});  // the table's entry count
        }
      };
  for (bool methods : {false, true}) {
    int count = methods ? image.MethodCount() : image.FieldCount();
    // The member count sits 2 bytes before the first member.
    uint32_t countOffset = (methods ? image.Method(0).offset() : image.Field(0).offset()) - 2;
    if (count > 0) out.push_back({countOffset, 2});
    for (int i = 0; i < count; ++i) {
      ZRA_ClassData::ZRA_FieldData member = methods ? image.Method(i) : image.Field(i);
      // A member's attributes_count follows its flags, name and descriptor.
      out.push_back({member.offset() + 6, 2});
      for (int a = 0; a < member.AttributeCount(); ++a) attribute(member.Attribute(a));
    }
  }
  for (int a = 0; a < image.AttributeCount(); ++a) attribute(image.Attribute(a));
  return out;
}

TEST(ClassMutation, TruncatedCountedAndFlippedImagesStayInsideAndAreNeverRewritten) {
  Bytes original = zra_test::readBytes(std::string(ZRA_CLASS_FIXTURES_DIR) + "/MutationFixture.class");
  ASSERT_FALSE(original.empty());
  ZRA_ClassData parsed = zra_test::imageOf(original);
  ASSERT_TRUE(parsed.Parsed());
  std::vector<std::pair<uint32_t, int>> fields = countsAndLengths(parsed);
  ASSERT_GT(fields.size(), 40u);
  Silence quiet;
  // Every proper prefix must fail the walk.
  for (size_t n = 0; n < original.size(); ++n) {
    Bytes cut(original.begin(), original.begin() + n);
    ASSERT_FALSE(zra_test::imageOf(cut).Parsed()) << n;
    exercise(cut, "truncated to " + std::to_string(n));
  }
  for (const auto& [offset, width] : fields) {
    // For width 2 only the low bytes remain: 0xFFFF and 0xFFFA.
    for (uint32_t value : {0u, 0xFFFFFFFFu, 0xFFFFFFFAu}) {
      Bytes b = original;
      // Written big-endian, most significant byte first.
      for (int k = 0; k < width; ++k) b[offset + k] = static_cast<unsigned char>(value >> (8 * (width - 1 - k)));
      std::string what = "field at " + std::to_string(offset) + " set to " + std::to_string(value);
      // No length of 4 GiB fits this image, whatever its sum wraps to in 32 bits.
      if (width == 4 && value != 0) {
        ASSERT_FALSE(zra_test::imageOf(b).Parsed()) << what;
      }
      exercise(b, what);
    }
  }
  // A fixed seed makes every round reproducible.
  std::mt19937 random(15);
  for (int round = 0; round < 1500; ++round) {
    Bytes b = original;
    // Between 1 and 4 flips, cycling by round.
    int flips = 1 + round % 4;
    // XOR with a value from 1 to 255 always changes the chosen byte, though two flips may hit the
    // same byte.
    for (int k = 0; k < flips; ++k) b[random() % b.size()] ^= static_cast<unsigned char>(1 + random() % 255);
    exercise(b, "flip round " + std::to_string(round));
  }
}

}  // namespace
