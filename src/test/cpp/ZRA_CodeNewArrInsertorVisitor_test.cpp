// The array-allocation visitor: hand-made methods for the edge cases and
// limits, and every method of java.base and of the array fixtures, whose
// instrumented code must be the old instruction stream with the hook after
// each allocation and every branch, switch and handler still aimed at the
// same instruction.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "ClassFileTestUtil.h"
#include "TestUtil.h"
#include "ZRA_ClassData.h"
#include "ZRA_CodeNewArrInsertorVisitor.h"
#include "ZRA_Logger.h"

using zra_test::Bytes;
using zra_test::ClassBuilder;
using zra_test::cat;
using zra_test::u2;
using zra_test::u4;

namespace {

const Bytes kHook = {0x59, 0xb8, 0x12, 0x34};  // dup, invokestatic #0x1234

struct Outcome {
  bool found = false;
  bool aborted = false;
  bool done = false;
};

// Applies a visitor to the attributes of method `m`, as the engine does.
Outcome instrument(ZRA_ClassData& image, int m, const Bytes& hook = kHook) {
  ZRA_CodeNewArrInsertorVisitor visitor(hook, image.Method(m).Name());
  for (int a = 0; a < image.Method(m).AttributeCount(); ++a) {
    image.Method(m).Attribute(a).Visit(visitor);
    if (visitor.Done()) break;
  }
  return {visitor.wasFound(), visitor.abortOperation(), visitor.Done()};
}

// One static method m with the given code, handlers and sub-attributes.
struct OneMethod {
  Bytes bytes;
  ZRA_ClassData image;
  OneMethod(const Bytes& code, const std::vector<Bytes>& handlers = {},
            const std::function<std::vector<Bytes>(ClassBuilder&)>& sub = nullptr, uint16_t maxStack = 4)
      : bytes(make(code, handlers, sub, maxStack)), image(zra_test::imageOf(bytes)) {}
  static Bytes make(const Bytes& code, const std::vector<Bytes>& handlers,
                    const std::function<std::vector<Bytes>(ClassBuilder&)>& sub, uint16_t maxStack) {
    ClassBuilder b;
    std::vector<Bytes> attributes = sub ? sub(b) : std::vector<Bytes>{};
    b.method(9, "m", "(I)V", {b.code(code, handlers, attributes, maxStack)});
    return b.build();
  }
  ZRA_ClassData::ZRA_CodeAttribute code() { return zra_test::codeOf(image, 0); }
  Bytes table(int i) {
    ZRA_ClassData::ZRA_AttributeData t = code().Attribute(i);
    return Bytes(image.Data().begin() + t.offset() + 6, image.Data().begin() + t.offset() + t.Length());
  }
};

Bytes handler(uint16_t start, uint16_t end, uint16_t at, uint16_t type) {
  return cat({u2(start), u2(end), u2(at), u2(type)});
}

// 0 iload_0, 1 ifeq 14, 4 iconst_1, 5 newarray int, 7 pop, 8 iconst_2,
// 9 newarray int, 11 pop, 12 nop, 13 nop, 14 return
const Bytes kTwoArrays = {0x1a, 0x99, 0, 13, 0x04, 0xbc, 10, 0x57, 0x05, 0xbc, 10, 0x57, 0, 0, 0xb1};

TEST(NewArrVisitor, TwoAllocationsMoveWhatFollowsThem) {
  OneMethod t(kTwoArrays, {handler(4, 7, 12, 0)}, [](ClassBuilder& b) {
    return std::vector<Bytes>{
        b.attribute("LineNumberTable", cat({u2(4), u2(0), u2(1), u2(4), u2(2), u2(8), u2(3), u2(14), u2(4)})),
        b.attribute("LocalVariableTable", cat({u2(1), u2(0), u2(15), u2(1), u2(1), u2(0)})),
        b.attribute("StackMapTable", cat({u2(2), {12}, {1}})),  // frames at 12 and 14
    };
  });
  ASSERT_TRUE(t.image.Parsed());
  Outcome o = instrument(t.image, 0);
  EXPECT_TRUE(o.found && o.done);
  EXPECT_FALSE(o.aborted);
  ZRA_ClassData::ZRA_CodeAttribute code = t.code();
  EXPECT_EQ(cat({{0x1a, 0x99, 0, 21, 0x04, 0xbc, 10}, kHook, {0x57, 0x05, 0xbc, 10}, kHook, {0x57, 0, 0, 0xb1}}),
            code.Code());
  EXPECT_EQ(5, code.MaxStack());
  ZRA_ClassData::ExceptionTableEntryData e = code.ExceptionTableEntry(0);
  // The range that ended right after the first allocation now ends after its hook.
  EXPECT_EQ(4, e.start_pc);
  EXPECT_EQ(11, e.end_pc);
  EXPECT_EQ(20, e.handler_pc);
  EXPECT_EQ(cat({u2(4), u2(0), u2(1), u2(4), u2(2), u2(12), u2(3), u2(22), u2(4)}), t.table(0));
  EXPECT_EQ(cat({u2(1), u2(0), u2(23), u2(1), u2(1), u2(0)}), t.table(1));
  EXPECT_EQ(cat({u2(2), {20}, {1}}), t.table(2));
  EXPECT_TRUE(zra_test::imageOf(t.image.Data()).Parsed());
}

// A frame 60 bytes after an allocation moves past 63: it becomes a
// same_frame_extended, and the Code attribute grows with it.
TEST(NewArrVisitor, FrameDeltaCrossing63GrowsTheTable) {
  Bytes code = cat({{0x04, 0xbc, 10, 0x57}, Bytes(57, 0), {0xb1}});  // frame at the return, 61
  OneMethod t(code, {}, [](ClassBuilder& b) {
    return std::vector<Bytes>{b.attribute("StackMapTable", cat({u2(1), {61}}))};
  });
  uint32_t before = t.code().CodeAttributeLength();
  ASSERT_TRUE(instrument(t.image, 0).found);
  EXPECT_EQ(cat({u2(1), {251}, u2(65)}), t.table(0));
  EXPECT_EQ(before + 4 + 2, t.code().CodeAttributeLength());
  EXPECT_TRUE(zra_test::imageOf(t.image.Data()).Parsed());
}

TEST(NewArrVisitor, MethodsLeftAloneOrAbandoned) {
  struct Case {
    const char* what;
    Bytes code;
    uint16_t maxStack;
    bool found;
    bool aborted;
    bool unchanged;  // the image is byte for byte what it was
  } cases[] = {
      {"no allocation", {0x1a, 0x99, 0, 4, 0x57, 0xb1}, 4, false, false, true},
      {"the dup would need a stack of 65536", {0x04, 0xbc, 10, 0x57, 0xb1}, 65535, false, true, true},
      {"one below the stack limit", {0x04, 0xbc, 10, 0x57, 0xb1}, 65534, true, false, false},
      {"unknown opcode after an allocation", {0x04, 0xbc, 10, 0xcb, 0xb1}, 4, false, true, true},
      {"wide of goto", {0x04, 0xbc, 10, 0xc4, 0xa7, 0, 0, 0xb1}, 4, false, true, true},
      {"newarray cut short", {0x04, 0xbc}, 4, false, true, true},
      {"65530 bytes grow to 65534", cat({{0x04, 0xbc, 10, 0x57}, Bytes(65525, 0), {0xb1}}), 4, true, false, false},
      {"65531 bytes would grow to 65535", cat({{0x04, 0xbc, 10, 0x57}, Bytes(65526, 0), {0xb1}}), 4, false, true,
       true},
      {"a branch over it that no longer reaches", cat({{0xa7, 0x7f, 0xff, 0x04, 0xbc, 10, 0x57}, Bytes(32760, 0), {0xb1}}),
       4, false, true, true},
  };
  for (const Case& c : cases) {
    OneMethod t(c.code, {}, nullptr, c.maxStack);
    ASSERT_TRUE(t.image.Parsed()) << c.what;
    Outcome o = instrument(t.image, 0);
    EXPECT_EQ(c.found, o.found) << c.what;
    EXPECT_EQ(c.aborted, o.aborted) << c.what;
    EXPECT_TRUE(o.done) << c.what;
    EXPECT_EQ(c.unchanged, t.bytes == t.image.Data()) << c.what;
    if (c.found) {
      EXPECT_EQ(c.maxStack + 1, t.code().MaxStack()) << c.what;
    }
  }
}

// Each refusal leaves one ERROR line naming the method.
TEST(NewArrVisitor, FailureLines) {
  zra_test::TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
  struct Case {
    Bytes code;
    uint16_t maxStack;
    const char* line;
  } cases[] = {
      {{0x04, 0xbc, 10, 0xcb, 0xb1}, 4, " instruction lengh is -1 - aborting operation opcode: 203 position:3 code size: 5"},
      {{0x04, 0xbc, 10, 0x57, 0xb1}, 65535, "max_stack is 65535, no room for the dup - abort operation for method m"},
      {cat({{0x04, 0xbc, 10, 0x57}, Bytes(65526, 0), {0xb1}}), 4,
       "method is too long after instrumentation - abort operation for method size  65535 m"},
      {cat({{0xa7, 0x7f, 0xff, 0x04, 0xbc, 10, 0x57}, Bytes(32760, 0), {0xb1}}), 4,
       "adjust_instructions return false - abort operation for method m"},
  };
  for (const Case& c : cases) {
    OneMethod t(c.code, {}, nullptr, c.maxStack);
    EXPECT_TRUE(instrument(t.image, 0).aborted) << c.line;
  }
  ZRA_LOG_INFO("end of test");
  std::string log = zra_test::waitForLog(logs.path(), "] end of test");
  for (const Case& c : cases) EXPECT_NE(std::string::npos, log.find(std::string("] ") + c.line + "\n")) << c.line;
  unsetenv("ZRA_LOG_FILE_PATH");
}

TEST(NewArrVisitor, FailuresInTheTablesAfterTheCodeWasReplaced) {
  struct Case {
    const char* what;
    std::function<std::vector<Bytes>(ClassBuilder&)> sub;
  } cases[] = {
      {"6 sub-attributes",
       [](ClassBuilder& b) { return std::vector<Bytes>(6, b.attribute("LineNumberTable", cat({u2(1), u2(0), u2(1)}))); }},
      {"a frame past the code",
       [](ClassBuilder& b) { return std::vector<Bytes>{b.attribute("StackMapTable", cat({u2(1), {251}, u2(90)}))}; }},
  };
  for (const Case& c : cases) {
    OneMethod t({0x04, 0xbc, 10, 0x57, 0xb1}, {}, c.sub);
    ASSERT_TRUE(t.image.Parsed()) << c.what;
    Outcome o = instrument(t.image, 0);
    EXPECT_TRUE(o.aborted && o.done) << c.what;
    EXPECT_FALSE(o.found) << c.what;
    EXPECT_EQ(9u, t.code().CodeLength()) << c.what << ": the code was replaced before";
  }
  // A handler outside the code is refused before anything is written.
  OneMethod t({0x04, 0xbc, 10, 0x57, 0xb1}, {handler(0, 9, 4, 0)});
  EXPECT_TRUE(instrument(t.image, 0).aborted);
  EXPECT_EQ(t.bytes, t.image.Data());
}

// A hook of another length would shift the switch padding.
TEST(NewArrVisitor, RefusesAHookThatIsNot4Bytes) {
  OneMethod t({0x04, 0xbc, 10, 0x57, 0xb1});
  EXPECT_TRUE(instrument(t.image, 0, {0x59, 0x57}).aborted);
  EXPECT_EQ(t.bytes, t.image.Data());
}

// The instruction starts of a code, each with its length; false when a
// length is unknown.
bool instructions(const Bytes& code, std::map<uint32_t, int>& out) {
  for (uint32_t pos = 0; pos < code.size();) {
    int length = ZRA_ClassData::instruction_length(code, pos);
    if (length <= 0) return false;
    out[pos] = length;
    pos += static_cast<uint32_t>(length);
  }
  return true;
}

int32_t s4(const Bytes& b, uint64_t at) {
  return static_cast<int32_t>(uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]);
}

bool isAllocation(unsigned char op) { return op == 188 || op == 189 || op == 197; }

// The branch targets of the instruction at `pos`, as absolute positions,
// and the positions of its offset operands (which may differ).
std::vector<int64_t> targets(const Bytes& code, uint32_t pos, int length, std::set<uint64_t>& operands) {
  unsigned char op = code[pos];
  std::vector<int64_t> out;
  if ((op >= 153 && op <= 168) || op == 198 || op == 199) {
    out.push_back(pos + static_cast<int16_t>(code[pos + 1] << 8 | code[pos + 2]));
    operands.insert({pos + 1, pos + 2});
  } else if (op == 200 || op == 201) {
    out.push_back(pos + int64_t(s4(code, pos + 1)));
    for (uint64_t k = 1; k < 5; ++k) operands.insert(pos + k);
  } else if (op == 170 || op == 171) {
    uint64_t header = (pos + 4) & ~uint64_t(3);
    std::vector<uint64_t> at = {header};
    if (op == 170) {
      for (uint64_t o = header + 12; o < pos + uint64_t(length); o += 4) at.push_back(o);
    } else {
      for (uint64_t o = header + 12; o < pos + uint64_t(length); o += 8) at.push_back(o);
    }
    for (uint64_t o : at) {
      out.push_back(pos + int64_t(s4(code, o)));
      for (uint64_t k = 0; k < 4; ++k) operands.insert(o + k);
    }
  }
  return out;
}

// The new code is the old instruction stream with the hook after each
// allocation; every branch and handler aims at the same instruction; the
// stack grew by one. Empty when all holds, else what differs.
std::string checkInstrumented(const Bytes& oldCode, ZRA_ClassData::ZRA_CodeAttribute code, uint16_t oldStack,
                              const std::vector<ZRA_ClassData::ExceptionTableEntryData>& oldHandlers, int& hooks) {
  Bytes newCode = code.Code();
  std::map<uint32_t, int> starts;
  if (!instructions(oldCode, starts)) return "old code unreadable";
  std::map<uint32_t, uint32_t> moved;  // old instruction start -> new one
  uint32_t at = 0;
  for (const auto& [pos, length] : starts) {
    moved[pos] = at;
    at += static_cast<uint32_t>(length) + (isAllocation(oldCode[pos]) ? 4 : 0);
  }
  moved[static_cast<uint32_t>(oldCode.size())] = at;
  if (at != newCode.size()) return "new code of " + std::to_string(newCode.size()) + " bytes, not " + std::to_string(at);
  hooks = 0;
  for (const auto& [pos, length] : starts) {
    uint32_t now = moved[pos];
    std::set<uint64_t> oldOperands;
    std::set<uint64_t> newOperands;
    std::vector<int64_t> before = targets(oldCode, pos, length, oldOperands);
    std::vector<int64_t> after = targets(newCode, now, length, newOperands);
    for (size_t k = 0; k < before.size(); ++k) {
      auto target = moved.find(static_cast<uint32_t>(before[k]));
      if (target == moved.end() || k >= after.size() || after[k] != target->second)
        return "branch at " + std::to_string(pos) + " moved off its target";
    }
    for (int k = 0; k < length; ++k) {
      if (!oldOperands.count(pos + k) && oldCode[pos + k] != newCode[now + k])
        return "byte " + std::to_string(pos + k) + " changed";
    }
    if (isAllocation(oldCode[pos])) {
      if (newCode[now + length] != 0x59 || newCode[now + length + 1] != 0xb8)
        return "no hook after " + std::to_string(pos);
      ++hooks;
    }
  }
  if (code.MaxStack() != oldStack + 1) return "max_stack not grown by one";
  for (size_t i = 0; i < oldHandlers.size(); ++i) {
    ZRA_ClassData::ExceptionTableEntryData o = oldHandlers[i];
    ZRA_ClassData::ExceptionTableEntryData n = code.ExceptionTableEntry(static_cast<int>(i));
    if (n.start_pc != moved[o.start_pc] || n.end_pc != moved[o.end_pc] || n.handler_pc != moved[o.handler_pc] ||
        n.catch_type != o.catch_type)
      return "handler " + std::to_string(i) + " moved off its range";
  }
  return "";
}

// A tableswitch and a lookupswitch at each padding position, jumping over
// allocations: their offsets grow with the hooks between them and their
// targets, and their padding stays as it was.
TEST(NewArrVisitor, SwitchesAtEveryPaddingPosition) {
  const Bytes alloc = {0x04, 0xbc, 10, 0x57};
  for (uint32_t lead = 0; lead < 4; ++lead) {
    // lead nops, iload_0, tableswitch at lead + 1; an allocation; lead nops,
    // iload_0, lookupswitch; an allocation; return A, return B.
    uint32_t table = lead + 1;
    uint32_t tableEnd = table + 1 + (3 - table % 4) + 20;
    uint32_t lookup = tableEnd + 4 + lead + 1;
    uint32_t lookupEnd = lookup + 1 + (3 - lookup % 4) + 16;
    uint32_t a = lookupEnd + 4;
    uint32_t b = a + 1;
    Bytes code = cat({Bytes(lead, 0), {0x1a, 0xaa}, Bytes(3 - table % 4, 0), u4(a - table), u4(0), u4(1),
                      u4(tableEnd - table), u4(b - table), alloc, Bytes(lead, 0), {0x1a, 0xab},
                      Bytes(3 - lookup % 4, 0), u4(a - lookup), u4(1), u4(5), u4(b - lookup), alloc, {0xb1, 0xb1}});
    ASSERT_EQ(b + 1, code.size());
    OneMethod t(code);
    ASSERT_TRUE(instrument(t.image, 0).found) << lead;
    int hooks = 0;
    EXPECT_EQ("", checkInstrumented(code, t.code(), 4, {}, hooks)) << lead;
    EXPECT_EQ(2, hooks);
  }
}

struct Counts {
  int classes = 0;
  int methods = 0;
  int instrumented = 0;
  int hooks = 0;
  int aborted = 0;
  int framesGrown = 0;
};

// Every method of the class through the visitor, each checked.
void instrumentClass(const std::string& path, Counts& counts) {
  Bytes bytes = zra_test::readBytes(path);
  ZRA_ClassData image = zra_test::imageOf(bytes);
  ASSERT_TRUE(image.Parsed()) << path;
  ++counts.classes;
  for (int m = 0; m < image.MethodCount(); ++m) {
    ZRA_ClassData::ZRA_CodeAttribute code = zra_test::codeOf(image, m);
    if (code.CodeLength() == 0) continue;
    ++counts.methods;
    Bytes oldCode = code.Code();
    uint16_t oldStack = code.MaxStack();
    uint32_t oldLength = code.CodeAttributeLength();
    std::vector<ZRA_ClassData::ExceptionTableEntryData> handlers;
    for (int i = 0; i < code.ExceptionTableSize(); ++i) handlers.push_back(code.ExceptionTableEntry(i));
    Outcome o = instrument(image, m);
    ASSERT_TRUE(o.done) << path << " " << image.Method(m).Name();
    if (o.aborted) {
      ++counts.aborted;
      ADD_FAILURE() << path << " " << image.Method(m).Name() << " aborted";
      return;
    }
    if (!o.found) continue;
    ++counts.instrumented;
    code = zra_test::codeOf(image, m);
    int hooks = 0;
    std::string wrong = checkInstrumented(oldCode, code, oldStack, handlers, hooks);
    ASSERT_EQ("", wrong) << path << " " << image.Method(m).Name();
    counts.hooks += hooks;
    if (code.CodeAttributeLength() > oldLength + 4u * hooks) ++counts.framesGrown;
  }
  EXPECT_TRUE(zra_test::imageOf(image.Data()).Parsed()) << path;
}

// Every method of java.base: none aborts (none comes near the limits), and
// each instrumented one passes the check above.
TEST(NewArrVisitorCorpus, JavaBase) {
  std::vector<std::string> files = zra_test::classFiles(ZRA_JAVA_BASE_DIR);
  ASSERT_GT(files.size(), 5000u);
  Counts counts;
  for (const std::string& path : files) {
    instrumentClass(path, counts);
    if (HasFatalFailure()) return;
  }
  std::printf("java.base: %d classes, %d methods with code, %d with array allocations, %d hooks, %d frames tables "
              "grown, %d aborted\n",
              counts.classes, counts.methods, counts.instrumented, counts.hooks, counts.framesGrown, counts.aborted);
  EXPECT_EQ(0, counts.aborted);
  EXPECT_GT(counts.instrumented, 1000);
  EXPECT_GT(counts.framesGrown, 0);
}

// The fixtures that run under the JVM: the shapes they are there for are
// really in their code.
TEST(NewArrVisitorCorpus, ArrayFixtures) {
  std::string dir = std::string(ZRA_ARR_FIXTURES_DIR) + "/zra/arr/";
  Counts counts;
  instrumentClass(dir + "ArrFixture.class", counts);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GT(counts.framesGrown, 0) << "a frame delta crossing 63";

  Bytes fixture = zra_test::readBytes(dir + "ArrFixture.class");
  ZRA_ClassData image = zra_test::imageOf(fixture);
  std::set<uint32_t> tablePads;
  std::set<uint32_t> lookupPads;
  bool wide = false;
  for (int m = 0; m < image.MethodCount(); ++m) {
    Bytes code = zra_test::codeOf(image, m).Code();
    std::map<uint32_t, int> starts;
    ASSERT_TRUE(instructions(code, starts));
    for (const auto& [pos, length] : starts) {
      if (code[pos] == 170) tablePads.insert(pos % 4);
      if (code[pos] == 171) lookupPads.insert(pos % 4);
      if (code[pos] == 196) wide = true;
    }
  }
  EXPECT_EQ(4u, tablePads.size());
  EXPECT_EQ(4u, lookupPads.size());
  EXPECT_TRUE(wide);

  // The generated methods lie at the limit and one byte past it.
  struct Case {
    const char* name;
    uint32_t codeLength;
    bool aborted;
  } cases[] = {{"ArrBigFits", 65530, false}, {"ArrBigOver", 65531, true}};
  for (const Case& c : cases) {
    Bytes bytes = zra_test::readBytes(dir + c.name + ".class");
    ZRA_ClassData big = zra_test::imageOf(bytes);
    int run = -1;
    for (int m = 0; m < big.MethodCount(); ++m)
      if (big.Method(m).Name() == "run") run = m;
    ASSERT_GE(run, 0) << c.name;
    EXPECT_EQ(c.codeLength, zra_test::codeOf(big, run).CodeLength()) << c.name;
    EXPECT_EQ(c.aborted, instrument(big, run).aborted) << c.name;
  }
}

}  // namespace
