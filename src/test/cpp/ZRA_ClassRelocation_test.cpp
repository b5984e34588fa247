// Bytecode relocation: instruction lengths, branch operands and the position
// tables carried over an offset map, from hand-made byte tables (also for
// what javac 17 no longer emits), and a relocated fixture class that still
// verifies and runs the same under the JVM.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ClassFileTestUtil.h"
#include "TestUtil.h"
#include "ZRA_ClassData.h"

using zra_test::Bytes;
using zra_test::ClassBuilder;
using zra_test::cat;
using zra_test::u2;
using zra_test::u4;

namespace {

// Each case gives the code, one instruction position and its expected length, -1 meaning
// instruction_length refuses it. Switch operands start at the next multiple of 4 from the code
// start, so one lookupswitch is 28 bytes at 0 (opcode, 3 padding, default, npairs, 2 pairs of 8),
// 27 at 1 and 25 at 3. Negative npairs, high below low, or a jump count that overflows (low
// 0x80000000, high 0x7FFFFFFF) are refused.
TEST(InstructionLength, ByFormat) {
  struct Case {
    const char* what;
    Bytes code;
    uint32_t pos;
    // The expected result: -1 for an unknown opcode, a wide of an opcode it may not prefix, or
    // operands cut off by the code end.
    int length;
  } cases[] = {
      {"lookupswitch at 0, 2 pairs", cat({{171, 0, 0, 0}, u4(0), u4(2), u4(1), u4(0), u4(2), u4(0)}), 0, 28},
      {"lookupswitch at 1", cat({{0, 171, 0, 0}, u4(0), u4(2), u4(1), u4(0), u4(2), u4(0)}), 1, 27},
      {"lookupswitch at 3", cat({{0, 0, 0, 171}, u4(0), u4(2), u4(1), u4(0), u4(2), u4(0)}), 3, 25},
      {"lookupswitch ending at the code end", cat({{171, 0, 0, 0}, u4(0), u4(0)}), 0, 12},
      {"lookupswitch cut short", cat({{171, 0, 0, 0}, u4(0), u4(2), u4(1), u4(0), u4(2)}), 0, -1},
      {"lookupswitch without npairs", cat({{171, 0, 0, 0}, u4(0)}), 0, -1},
      {"lookupswitch with negative npairs", cat({{171, 0, 0, 0}, u4(0), u4(0xFFFFFFFF), u4(0), u4(0)}), 0, -1},
      {"tableswitch 0..2 at 0", cat({{170, 0, 0, 0}, u4(0), u4(0), u4(2), u4(0), u4(0), u4(0)}), 0, 28},
      {"tableswitch with high below low", cat({{170, 0, 0, 0}, u4(0), u4(2), u4(0), u4(0)}), 0, -1},
      {"tableswitch whose jump count overflows", cat({{170, 0, 0, 0}, u4(0), u4(0x80000000), u4(0x7FFFFFFF)}), 0, -1},
      {"tableswitch without high", cat({{170, 0, 0, 0}, u4(0), u4(0)}), 0, -1},
      {"tableswitch without low", cat({{170, 0, 0, 0}, u4(0)}), 0, -1},
      {"wide iinc", {196, 132, 1, 0, 0, 1}, 0, 6},
      {"wide iload", {196, 21, 1, 0}, 0, 4},
      {"wide ret", {196, 169, 1, 0}, 0, 4},
      {"wide goto", {196, 167, 0, 0}, 0, -1},
      {"wide as the last byte", {0, 196}, 1, -1},
      {"wide iinc cut short", {196, 132, 1, 0}, 0, -1},
      {"jsr", {168, 0, 3, 0}, 0, 3},
      {"ret", {169, 1}, 0, 2},
      {"jsr_w", {201, 0, 0, 0, 5, 0}, 0, 5},
      {"invokeinterface", {185, 0, 1, 1, 0}, 0, 5},
      {"multianewarray", {197, 0, 1, 2}, 0, 4},
      {"sipush cut short", {17, 1}, 0, -1},
      {"breakpoint", {202}, 0, -1},
      {"reserved 254", {254}, 0, -1},
      {"position at the end", {0}, 1, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.length, ZRA_ClassData::instruction_length(c.code, c.pos)) << c.what;
}

// wide may prefix iinc (132) and ret (169) but not goto (167). opcode_length reads only the
// per-opcode table: tableswitch (170) and wide (196) get the asserted values instead of byte
// counts, while instruction_length above computes their real lengths; invokedynamic (186) is a
// fixed 5 and breakpoint (202) is refused.
TEST(InstructionLength, StandaloneChecks) {
  EXPECT_TRUE(ZRA_ClassData::verify_opc_wide(132));
  EXPECT_TRUE(ZRA_ClassData::verify_opc_wide(169));
  EXPECT_FALSE(ZRA_ClassData::verify_opc_wide(167));
  EXPECT_EQ(99, ZRA_ClassData::opcode_length(170));
  EXPECT_EQ(0, ZRA_ClassData::opcode_length(196));
  EXPECT_EQ(5, ZRA_ClassData::opcode_length(186));
  EXPECT_EQ(-1, ZRA_ClassData::opcode_length(202));
}

// The map of `size` old bytes with `gap` bytes inserted after old position
// `after` (the instruction there keeps its place, all later ones move).
std::vector<uint32_t> gapMap(uint32_t size, uint32_t after, uint32_t gap) {
  // One entry per old position plus one for the code end, so end positions such as a variable's
  // start + length can be mapped too. Example: gapMap(4, 0, 2) is {0, 3, 4, 5, 6}.
  std::vector<uint32_t> map(size + 1);
  for (uint32_t k = 0; k <= size; ++k) map[k] = k > after ? k + gap : k;
  return map;
}

Bytes applyGap(const Bytes& old, uint32_t after, uint32_t gap) {
  // Keeps old bytes 0..after, then gap zero bytes (nop), then the rest; after must be below
  // old.size(). Branch operands still hold old offsets until adjust_instructions rewrites them.
  Bytes now(old.begin(), old.begin() + after + 1);
  now.insert(now.end(), gap, 0);
  now.insert(now.end(), old.begin() + after + 1, old.end());
  return now;
}

int32_t s4At(const Bytes& b, size_t at) {
  return static_cast<int32_t>(uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]);
}

TEST(AdjustInstructions, BackwardBranchToTheLimit) {
  // 0: nop, 1..99: nops, 100: goto -100, 103: return
  Bytes old = cat({Bytes(100, 0), {167, 0xFF, 0x9C, 177}});
  // The goto at 100 aims at 0, which stays while the goto moves to 100 + gap, so its new offset is
  // -(100 + gap): -32768 for 32668 still fits a signed 16-bit operand, -32769 for 32669 does not
  // and the method is refused.
  for (uint32_t gap : {32668u, 32669u}) {
    Bytes now = applyGap(old, 0, gap);
    bool ok = ZRA_ClassData::adjust_instructions(old, now, gapMap(static_cast<uint32_t>(old.size()), 0, gap));
    if (gap == 32668u) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(0x80, now[101 + gap]);  // -32768
      EXPECT_EQ(0x00, now[102 + gap]);
    } else {
      EXPECT_FALSE(ok);
    }
  }
}

// Each gap goes right after the last byte of the first switch or jump, so its position and padding
// stay and only targets past the gap move. In the tableswitch case targets 24 and 26 become 28 and
// 30, giving offsets 27, 29, 27, while low and high at 8 and 12 keep 0 and 1.
TEST(AdjustInstructions, SwitchesJumpsAndSubroutines) {
  struct Case {
    const char* what;
    Bytes old;
    uint32_t after;  // the gap goes after this old position
    std::vector<std::pair<size_t, int32_t>> expect;  // new position of a 4-byte operand (or 2 with ~), value
  } cases[] = {
      // 0 iload_0, 1 tableswitch (header 4) default->24, 0->26, 1->24; 24.. returns
      {"tableswitch", cat({{26, 170, 0, 0}, u4(23), u4(0), u4(1), u4(25), u4(23), {3, 172, 4, 172}}), 23,
       {{4, 27}, {16, 29}, {20, 27}, {8, 0}, {12, 1}}},
      // 0 iload_0, 1 lookupswitch (header 4) default->28, 5->30, 9->28
      {"lookupswitch", cat({{26, 171, 0, 0}, u4(27), u4(2), u4(5), u4(29), u4(9), u4(27), {3, 172, 4, 172}}), 27,
       {{4, 31}, {12, 5}, {16, 33}, {20, 9}, {24, 31}}},
      // 0 goto_w +6, 5 nop, 6 jsr_w -6 (to 0), 11 return
      {"goto_w and jsr_w", cat({{200}, u4(6), {0}, {201}, u4(0xFFFFFFFA), {177}}), 5, {{1, 10}, {11, -10}}},
  };
  for (const Case& c : cases) {
    Bytes now = applyGap(c.old, c.after, 4);
    ASSERT_TRUE(ZRA_ClassData::adjust_instructions(c.old, now, gapMap(static_cast<uint32_t>(c.old.size()), c.after, 4)))
        << c.what;
    for (const auto& [at, value] : c.expect) EXPECT_EQ(value, s4At(now, at)) << c.what << " at " << at;
  }
  // 0 jsr +10, 3 wide iinc 1 +1, 9 return, 10 astore_1 (subroutine), 11 ret 1
  Bytes old = {168, 0, 10, 196, 132, 0, 1, 0, 1, 177, 76, 169, 1};
  Bytes now = applyGap(old, 8, 4);
  ASSERT_TRUE(ZRA_ClassData::adjust_instructions(old, now, gapMap(static_cast<uint32_t>(old.size()), 8, 4)));
  EXPECT_EQ(0, now[1]);
  EXPECT_EQ(14, now[2]);
}

// The identity map moves nothing, so each failure comes from the old code alone: a target below 0
// or beyond the code, an unknown opcode, or an operand cut off by the code end.
TEST(AdjustInstructions, TargetsOutsideTheCodeFailTheMethod) {
  struct Case {
    const char* what;
    Bytes old;
  } cases[] = {
      {"goto past the end", {167, 0, 5, 177}},
      {"goto before the start", {0, 167, 0xFF, 0xF0, 177}},
      {"goto_w far away", cat({{200}, u4(0x7FFFFFF0), {177}})},
      {"tableswitch jump past the end", cat({{170, 0, 0, 0}, u4(16), u4(0), u4(0), u4(100)})},
      {"lookupswitch default before the start", cat({{171, 0, 0, 0}, u4(0xFFFFFF00), u4(0)})},
      {"unknown opcode", {0, 203, 177}},
      {"truncated branch", {0, 153, 0}},
  };
  for (const Case& c : cases) {
    Bytes now = c.old;
    std::vector<uint32_t> identity(c.old.size() + 1);
    for (uint32_t k = 0; k < identity.size(); ++k) identity[k] = k;
    EXPECT_FALSE(ZRA_ClassData::adjust_instructions(c.old, now, identity)) << c.what;
  }
  Bytes code = {0, 177};
  Bytes now = code;
  // A 2-byte code needs 3 map entries, one being the code end.
  EXPECT_FALSE(ZRA_ClassData::adjust_instructions(code, now, {0, 1})) << "map one entry short";
  // The map fits the 3-byte old code, but now is assigned a single byte, too short for the goto
  // placed at 0.
  EXPECT_FALSE(ZRA_ClassData::adjust_instructions({167, 0, 0}, now = {167}, {0, 1, 2, 3})) << "new code too short";
}

// A class whose method m has `codeLength` bytes of code (nops, then return)
// and the given Code sub-attribute.
struct OneTable {
  // The built class file, compared with the image after a refused rewrite.
  Bytes bytes;
  ZRA_ClassData image;
  explicit OneTable(const std::string& name, const Bytes& body, uint32_t codeLength = 100)
      : bytes(make(name, body, codeLength)), image(zra_test::imageOf(bytes)) {}
  static Bytes make(const std::string& name, const Bytes& body, uint32_t codeLength) {
    ClassBuilder b;
    // codeLength - 1 nops then return (177), so every position below codeLength starts an
    // instruction and codeLength is the code end.
    Bytes code(codeLength - 1, 0);
    code.push_back(177);
    // Access flags 9 are public and static; no handlers, and the table under test is the only
    // sub-attribute, which table() reads as Attribute(0).
    b.method(9, "m", "()V", {b.code(code, {}, {b.attribute(name, body)})});
    return b.build();
  }
  ZRA_ClassData::ZRA_AttributeData table() { return zra_test::codeOf(image, 0).Attribute(0); }
  Bytes body() {
    ZRA_ClassData::ZRA_AttributeData t = table();
    // Skips the 6-byte attribute header (u2 name index, u4 length); offset() + Length() is the
    // attribute's end.
    return Bytes(image.Data().begin() + t.offset() + 6, image.Data().begin() + t.offset() + t.Length());
  }
};

TEST(PositionTables, RewrittenThroughTheMap) {
  const std::vector<uint32_t> map = gapMap(100, 0, 4);  // 4 bytes after the first instruction
  struct Case {
    const char* what;
    const char* name;
    Bytes before;
    Bytes after;
    int grown;
  } cases[] = {
      {"line at pc 0 stays", "LineNumberTable", cat({u2(2), u2(0), u2(7), u2(10), u2(8)}),
       cat({u2(2), u2(0), u2(7), u2(14), u2(8)}), 0},
      {"variable to the code end", "LocalVariableTable", cat({u2(1), u2(0), u2(100), u2(1), u2(2), u2(0)}),
       cat({u2(1), u2(0), u2(104), u2(1), u2(2), u2(0)}), 0},
      {"typed variable inside", "LocalVariableTypeTable", cat({u2(1), u2(5), u2(10), u2(1), u2(2), u2(3)}),
       cat({u2(1), u2(9), u2(10), u2(1), u2(2), u2(3)}), 0},
      {"same_frame 60 grows to extended 64", "StackMapTable", cat({u2(1), {60}}), cat({u2(1), {251}, u2(64)}), 2},
      {"same_frame 59 becomes 63", "StackMapTable", cat({u2(1), {59}}), cat({u2(1), {63}}), 0},
      {"stack item frame grows to 247", "StackMapTable", cat({u2(1), {64 + 60, 1}}), cat({u2(1), {247}, u2(64), {1}}),
       2},
      {"second frame delta unchanged", "StackMapTable", cat({u2(2), {10, 20}}), cat({u2(2), {14, 20}}), 0},
      {"chop, append and extended", "StackMapTable",
       cat({u2(3), {248}, u2(5), {253}, u2(3), {1, 2}, {251}, u2(1)}),
       cat({u2(3), {248}, u2(9), {253}, u2(3), {1, 2}, {251}, u2(1)}), 0},
      {"full frame with Uninitialized(new at 20)", "StackMapTable",
       cat({u2(1), {255}, u2(30), u2(2), {7}, u2(3), {8}, u2(20), u2(1), {8}, u2(20)}),
       cat({u2(1), {255}, u2(34), u2(2), {7}, u2(3), {8}, u2(24), u2(1), {8}, u2(24)}), 0},
      {"old StackMap format", "StackMap", cat({u2(1), u2(30), u2(1), {8}, u2(20), u2(1), {1}}),
       cat({u2(1), u2(34), u2(1), {8}, u2(24), u2(1), {1}}), 0},
      {"empty table", "StackMapTable", u2(0), u2(0), 0},
      {"other attribute untouched", "Whatever", cat({u2(1), u2(30)}), cat({u2(1), u2(30)}), 0},
  };
  // The first frame sits at its delta, each later one at previous position + delta + 1. Delta 60
  // means position 60, moved to 64, too large for same_frame (0..63), so it becomes
  // same_frame_extended 251 with a u2 delta, 2 bytes more; frames at 10 and 31 both gain 4 and the
  // second delta stays 20. Uninitialized offsets and old StackMap positions are absolute and
  // mapped directly.
  for (const Case& c : cases) {
    OneTable t(c.name, c.before);
    ASSERT_TRUE(t.image.Parsed()) << c.what;
    int grown = 0;
    ASSERT_TRUE(t.table().VisitConstAtt(map, grown)) << c.what;
    EXPECT_EQ(c.grown, grown) << c.what;
    EXPECT_EQ(c.after, t.body()) << c.what;
    // The grown table lies inside the Code attribute, so its length is raised by grown before the
    // whole image is parsed again.
    zra_test::codeOf(t.image, 0).FixCodeAttributeLength(grown);
    EXPECT_TRUE(zra_test::imageOf(t.image.Data()).Parsed()) << c.what;
  }
}

// Tables that do not fit their attribute or name positions outside the code:
// refused, nothing rewritten (the first frames were valid).
TEST(PositionTables, MalformedTablesAreRefusedAndLeftAsTheyWere) {
  const std::vector<uint32_t> map = gapMap(100, 0, 4);
  struct Case {
    const char* what;
    const char* name;
    Bytes body;
  } cases[] = {
      {"frames run past the attribute", "StackMapTable", cat({u2(3), {10, 20}})},
      {"frame with a growing delta runs past", "StackMapTable", cat({u2(2), {60}})},
      {"full frame locals run past", "StackMapTable", cat({u2(2), {10, 255}, u2(5), u2(3), {1}})},
      {"reserved frame type", "StackMapTable", cat({u2(2), {10, 200}})},
      {"frame past the code", "StackMapTable", cat({u2(2), {10, 251}, u2(200)})},
      {"frames end before the attribute", "StackMapTable", cat({u2(1), {10, 0}})},
      {"Uninitialized past the code", "StackMapTable", cat({u2(2), {10, 64 + 3, 8}, u2(500)})},
      {"unknown verification tag", "StackMapTable", cat({u2(2), {10, 64 + 3, 9}})},
      {"line table longer than its attribute", "LineNumberTable", cat({u2(3), u2(5), u2(1)})},
      {"line past the code", "LineNumberTable", cat({u2(2), u2(5), u2(1), u2(100), u2(2)})},
      {"variable past the code end", "LocalVariableTable", cat({u2(1), u2(90), u2(11), u2(1), u2(2), u2(0)})},
      {"variable table cut short", "LocalVariableTable", cat({u2(1), u2(90), u2(10)})},
      {"old StackMap past its attribute", "StackMap", cat({u2(2), u2(5), u2(0), u2(0)})},
      {"old StackMap position past the code", "StackMap", cat({u2(1), u2(100), u2(0), u2(0)})},
  };
  // Several bodies begin with a valid frame at delta 10 that the map would move, so unchanged
  // bytes show the whole table is checked before anything is written. Positions must fall inside
  // the code: a line or old StackMap entry at 100, the code end, is refused, as is a variable
  // reaching 101.
  for (const Case& c : cases) {
    OneTable t(c.name, c.body);
    ASSERT_TRUE(t.image.Parsed()) << c.what;
    int grown = 0;
    EXPECT_FALSE(t.table().VisitConstAtt(map, grown)) << c.what;
    EXPECT_EQ(0, grown) << c.what;
    EXPECT_EQ(t.bytes, t.image.Data()) << c.what;
  }
}

// Every method of the fixture gets 4 nops after each instruction that falls
// through: branches, switches at every padding, handlers, line and variable
// tables and frames (some growing into extended frames, Uninitialized
// offsets) move, and the class still passes the verifier and prints the same.
TEST(RelocatedFixture, VerifiesAndRunsTheSame) {
  // Each directory is copied so the relocated class can replace its copy while the original serves
  // the reference run.
  for (const char* dir : {ZRA_CLASS_FIXTURES_DIR, ZRA_CLASS_FIXTURES8_DIR}) {
    zra_test::TempDir work;
    std::filesystem::copy(dir, work.path(), std::filesystem::copy_options::recursive);
    std::string path = work.path() + "/ClassFileFixture.class";
    Bytes bytes = zra_test::readBytes(path);
    ZRA_ClassData image = zra_test::imageOf(bytes);
    ASSERT_TRUE(image.Parsed());
    int grown = 0;
    for (int m = 0; m < image.MethodCount(); ++m) {
      if (zra_test::codeOf(image, m).CodeLength() == 0) continue;  // abstract or native
      zra_test::Relocated r = zra_test::insertNops(image, m);
      ASSERT_TRUE(r.ok) << image.Method(m).Name();
      grown += r.grown;
    }
    EXPECT_GT(grown, 0) << dir;
    ASSERT_TRUE(zra_test::imageOf(image.Data()).Parsed());
    ASSERT_GT(image.Length(), bytes.size() + 1000);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(image.Data().data()), image.Length());
    }
    // -Xverify:all makes the JVM verify classes from the class path too; the other flags turn off
    // class data sharing and the performance-data file.
    std::string java = std::string(ZRA_TEST_JAVA) + " -Xverify:all -Xshare:off -XX:-UsePerfData -cp ";
    // stderr is merged so verifier errors and exceptions are part of the compared output.
    std::string expected = zra_test::commandOutput(java + dir + " ClassFileFixture 2>&1");
    std::string actual = zra_test::commandOutput(java + work.path() + " ClassFileFixture 2>&1");
    // The reference run must reach its expected output, so two runs failing the same way cannot
    // pass.
    ASSERT_NE(std::string::npos, expected.find("finally 4")) << expected;
    EXPECT_EQ(expected, actual) << dir;
  }
}

}  // namespace
