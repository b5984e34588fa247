// The dump printers: golden text for a small hand-made class, and the code
// listing's positions and mnemonics against javap over a sample of the corpus.
#include "ZRA_ClassPrinters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "ClassFileTestUtil.h"
#include "TestUtil.h"

using zra_test::Bytes;
using zra_test::ClassBuilder;
using zra_test::cat;
using zra_test::FdCapture;
using zra_test::u2;
using zra_test::u4;

namespace {

struct Output {
  std::string out;
  std::string err;
};

// Runs the callback with file descriptor 2 captured for the whole call and descriptor 1 captured
// only inside the inner block, so the stdout text is taken, and its capture ends, before the
// stderr text is read.
Output outputOf(const std::function<void()>& run) {
  Output o;
  FdCapture err(2);
  {
    FdCapture out(1);
    run();
    // printf output may still sit in the C library's buffer; without this flush it would not have
    // reached descriptor 1 when the capture is read.
    std::fflush(stdout);
    o.out = out.text();
  }
  // Flushed before reading so anything std::cerr still holds ends up in the captured text.
  std::cerr.flush();
  o.err = err.text();
  return o;
}

// Every kind of pool entry the printers know, a Long at index 3, and one
// method whose Code holds a switch, a handler and the three position tables.
Bytes goldenClass() {
  ClassBuilder b;
  b.utf8("ab");                                          // 1
  b.add({3, 0xFF, 0xFF, 0xFF, 0xFE}, 1);                 // 2 Integer -2
  b.add({5, 0, 0, 0, 1, 0, 0, 0, 2}, 2);                 // 3 Long 4294967298
  b.add({4, 0x3F, 0xC0, 0, 0}, 1);                       // 5 Float 1.5
  b.add({6, 0x40, 0x04, 0, 0, 0, 0, 0, 0}, 2);           // 6 Double 2.5
  b.add({8, 0, 1}, 1);                                   // 8 String
  b.add({12, 0, 1, 0, 1}, 1);                            // 9 NameAndType
  b.add({10, 0, 20, 0, 9}, 1);                           // 10 Methodref
  b.add({15, 6, 0, 10}, 1);                              // 11 MethodHandle
  b.add({16, 0, 1}, 1);                                  // 12 MethodType
  b.add({18, 0, 0, 0, 9}, 1);                            // 13 InvokeDynamic
  // The expected listing in kGoldenOut shows how these 30 bytes read: iload_0 at 0, a tableswitch
  // at 1 whose padding and table run up to 23, then instructions at 24, 25, 26 and 29.
  Bytes code = cat({{26, 170, 0, 0}, u4(23), u4(0), u4(1), u4(25), u4(23), {3, 172, 187, 0, 8, 172}});
  // One handler covering 0 up to 24 with its handler at 26 and catch type 0; the dump prints it in
  // hex as 0:18:1a:0.
  Bytes handler = cat({u2(0), u2(24), u2(26), u2(0)});
  Bytes lines = b.attribute("LineNumberTable", cat({u2(2), u2(0), u2(10), u2(24), u2(11)}));
  Bytes vars = b.attribute("LocalVariableTable", cat({u2(1), u2(0), u2(30), u2(1), u2(1), u2(0)}));
  // Three frames whose verification types the listing prints as an Object of class 8, an Integer,
  // and an Uninitialized at 26.
  Bytes frames = b.attribute("StackMapTable",
                             cat({u2(3), {24}, {64 + 1, 7}, u2(8), {255}, u2(0), u2(1), {1}, u2(1), {8}, u2(26)}));
  // The last two arguments are the max stack and max locals that the dump reports as 2 and 1.
  b.method(9, "m", "(I)I", {b.code(code, {handler}, {lines, vars, frames}, 2, 1)});
  return b.build("G", "java/lang/Object", {b.attribute("SourceFile", u2(1))});
}

// Attribute lengths are printed in hex and include the six-byte header: the Code body is 108
// bytes, so 114 shows as 72. SourceFile's 2 bytes likewise show as 8. The Float line shows the raw
// bits of 1.5 as an integer, and the MethodHandle reference kind is printed as a raw byte.
const char kGoldenErr[] =
    "Printing class data:\n"
    "Length: 327\n"
    "Magic: cafebabe\n"
    "Major Minor: 61 0\n"
    "Cosntant Pool Count: 25\n"
    "    #1  utf8 2 # ab // \n"
    "    #2  Integer -2 // \n"
    "    #3  Long 4294967298 // \n"
    "    #5  Float 1069547520 // \n"
    "    #6  Double 2.5 // \n"
    "    #8  String  1 // \n"
    "    #9  NameAndType   1#1 // \n"
    "    #10  Methodref   20#9 // \n"
    "    #11  MethodHandle   \x06#10 // \n"
    "    #12  MethodType   1// \n"
    "    #13  InvokeDynamic   0#9 // \n"
    "    #14  utf8 15 # LineNumberTable // \n"
    "    #15  utf8 18 # LocalVariableTable // \n"
    "    #16  utf8 13 # StackMapTable // \n"
    "    #17  utf8 4 # Code // \n"
    "    #18  utf8 1 # m // \n"
    "    #19  utf8 4 # (I)I // \n"
    "    #20  utf8 10 # SourceFile // \n"
    "    #21  utf8 1 # G // \n"
    "    #22  Class  21 // \n"
    "    #23  utf8 16 # java/lang/Object // \n"
    "    #24  Class  23 // \n"
    "Access Flags: 21\n"
    "Class name: G\n"
    "Super Class name: java/lang/Object\n"
    "Interfaces: 0\n"
    "Fields: 0\n"
    "Methods: 1\n"
    "0)  offset: c3  9 m (I)I 1\n"
    "        Code 72\n"
    "Length:72    Code attribute: Max stack: 2 Max locals: 1 Code Len: 1e Exception tbl Size: 1 Attribute count: 3\n"
    "        Code:\n"
    "        Exceptions:\n"
    "    start_pc: end_pc : handler_pc:  catch_type\n"
    "    0:18:1a:0\n"
    "        Attributes:\n"
    " LineNumberTable Lenght: 10\n"
    "     start_pc:linenum\n"
    "0)0:a\n"
    "1)18:b\n"
    " LocalVariableTable Lenght: 12\n"
    " StackMapTable Lenght: 18  number of entries:: 3\n"
    "starting frams count : 0\n"
    "starting frams count : 1\n"
    "starting frams count : 2\n"
    "Attributes: 1\n"
    "        SourceFile 8\n"
    "--------------------------------------------------------------------------------\n";

// Switch operands are printed one byte each: the two padding bytes, then the four-byte default,
// low, high and two offsets, 22 bytes in all. That is why the next instruction starts at 24.
const char kGoldenOut[] =
    "Printing printf class data:\n"
    "Length with printf :327 \n"
    "        0  iload_0   \n"
    "        1  tableswitch     0  #   0  #   0  #   0  #   0  #   23  #   0  #   0  #   0  #   0  #   0  #   0  # "
    "  0  #   1  #   0  #   0  #   0  #   25  #   0  #   0  #   0  #   23  # \n"
    "        24  iconst_0   \n"
    "        25  ireturn   \n"
    "        26  new     0  #   8  # \n"
    "        29  ireturn   \n"
    "verification types:\n"
    "0) tag:  JVM_ITEM_Object  8 \n"
    "verification types:\n"
    "0) tag:  JVM_ITEM_Integer \n"
    "verification types:\n"
    "0) tag:  JVM_ITEM_Uninitialized :   26 \n";

TEST(ClassPrinters, GoldenDumpOfASmallClass) {
  ZRA_ClassData image = zra_test::imageOf(goldenClass());
  ASSERT_TRUE(image.Parsed());
  Output o = outputOf([&] { PrintClassData(image); });
  EXPECT_EQ(kGoldenErr, o.err);
  EXPECT_EQ(kGoldenOut, o.out);
  // Each dump sets its own bases: the second starts in decimal again.
  o = outputOf([&] {
    PrintClassData(image);
    PrintClassData(image);
  });
  EXPECT_EQ(std::string(kGoldenErr) + kGoldenErr, o.err);
}

// Byte 202 has no name, so the listing ends there and the return after it is never printed.
TEST(ClassPrinters, ListingStopsAtAnUnknownOpcode) {
  ClassBuilder b;
  b.method(9, "m", "()V", {b.code({0, 3, 202, 177}, {}, {})});
  ZRA_ClassData image = zra_test::imageOf(b.build());
  ASSERT_TRUE(image.Parsed());
  // PrintCodeAtribute prints in whatever base std::cerr holds, and a full dump can leave it in
  // hex. The expected 22 is decimal: 16 bytes of body plus the 6-byte header.
  std::cerr << std::dec;
  Output o = outputOf([&] { zra_test::codeOf(image, 0).PrintCodeAtribute(); });
  EXPECT_EQ("        0  nop   \n        1  iconst_0   \n", o.out);
  // Max stack and locals of 4 are the builder's values when code() is given none.
  EXPECT_EQ("Length:22    Code attribute: Max stack: 4 Max locals: 4 Code Len: 4 Exception tbl Size: 0 "
            "Attribute count: 0\n        Code:\n",
            o.err);
}

TEST(ClassPrinters, EmptyImagePrintsZeros) {
  // Even with no bytes, every count is printed as zero; the out-of-limit message goes to standard
  // output ahead of the printf part.
  Output o = outputOf([] { PrintClassData(nullptr, 0); });
  EXPECT_EQ("FATAL!! offset is out of limit\nPrinting printf class data:\nLength with printf :0 \n", o.out);
  EXPECT_EQ(
      "Printing class data:\nLength: 0\nMagic: 0\nMajor Minor: 0 0\nCosntant Pool Count: 0\nAccess Flags: 0\n"
      "Class name: \nSuper Class name: \nInterfaces: 0\nFields: 0\nMethods: 0\nAttributes: 0\n"
      "--------------------------------------------------------------------------------\n",
      o.err);
}

// Names exist for opcodes 0 through 201; anything from 202 up maps to the same placeholder.
TEST(ClassPrinters, OpcodeNames) {
  ZRA_PrintAttributeVisitor v;
  EXPECT_STREQ("nop", v.opcode_to_string(0));
  EXPECT_STREQ("iinc", v.opcode_to_string(132));
  EXPECT_STREQ("jsr_w", v.opcode_to_string(201));
  EXPECT_STREQ("<unknown>", v.opcode_to_string(202));
  EXPECT_STREQ("<unknown>", v.opcode_to_string(255));
}

// javap -c over a sample: per method, the positions and mnemonics of the
// listing, the member names, descriptors and flags, in file order.
struct Member {
  std::string name;
  std::string descriptor;
  std::string flags;
  // Each entry is filled either from javap's listing or from ours, in the same form, so the two
  // vectors compare directly.
  std::vector<std::string> code;  // "<position> <mnemonic>"
};

// Turns a javap declaration line into the class-file member name. For example, "public static void
// main(java.lang.String[]);" cuts at the parenthesis to "public static void main" and gives
// "main". "public p.Foo(int);" with simpleClass "Foo" gives "<init>". A field line with no
// parenthesis is cut at its last semicolon.
std::string javapName(const std::string& declaration, const std::string& simpleClass) {
  std::string d = declaration;
  if (d == "static {};") return "<clinit>";
  size_t paren = d.find('(');
  std::string head = paren == std::string::npos ? d.substr(0, d.find_last_of(';')) : d.substr(0, paren);
  // a field declared with an initial value: "int x = 5;"
  size_t eq = head.find(" = ");
  if (eq != std::string::npos) head = head.substr(0, eq);
  size_t space = head.find_last_of(' ');
  std::string name = space == std::string::npos ? head : head.substr(space + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  // Only a declaration with a parameter list counts as a constructor, so a field that shares the
  // class's simple name keeps its name.
  if (paren != std::string::npos && name == simpleClass) return "<init>";
  return name;
}

// Reads javap -v -p -c output line by line, keyed by the text after "Classfile ". The comparison
// later looks each file up by the same path it passed on the command line. The this_class line
// supplies the simple name for constructors, and only lines between "{" and "}" are treated as
// members.
std::map<std::string, std::vector<Member>> parseJavap(const std::string& text) {
  std::map<std::string, std::vector<Member>> classes;
  static const std::regex thisClass(R"(^  this_class: #\d+ +// (.*)$)");
  static const std::regex instruction(R"(^ +(\d+): ([a-z][a-z_0-9]*)\b.*$)");
  std::string file;
  std::vector<Member>* members = nullptr;
  std::string simple;
  bool inMembers = false;
  std::smatch m;
  static const std::string classLine = "Classfile ";
  for (const std::string& line : zra_test::lines(text)) {
    if (line.compare(0, classLine.size(), classLine) == 0) {
      file = line.substr(classLine.size());
      members = &classes[file];
      inMembers = false;
      continue;
    }
    // Text before the first Classfile header belongs to no file.
    if (members == nullptr) continue;
    // A cheap test before the regex: the test files run unoptimised, and
    // most lines are instructions.
    if (line.compare(0, 15, "  this_class: #") == 0 && std::regex_match(line, m, thisClass)) {
      std::string name = m[1];
      simple = name.substr(name.find_last_of('/') + 1);
      continue;
    }
    if (line == "{") {
      inMembers = true;
      continue;
    }
    if (!inMembers) continue;
    // A member declaration is the only line indented by exactly two spaces inside the braces; its
    // details are indented further.
    if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ') {
      members->push_back(Member{javapName(line.substr(2), simple), "", "", {}});
    } else if (!members->empty() && line.rfind("    descriptor: ", 0) == 0) {
      // 16 is the length of the four spaces and "descriptor: ".
      members->back().descriptor = line.substr(16);
    } else if (!members->empty() && line.rfind("    flags: (0x", 0) == 0) {
      // The prefix is 14 characters, so this keeps the four hex digits after "0x", matching the
      // "%04x" used for our side.
      members->back().flags = line.substr(14, 4);
    } else if (!members->empty() && std::regex_match(line, m, instruction)) {
      members->back().code.push_back(m[1].str() + " " + m[2].str());
    } else if (line == "}") {
      inMembers = false;
    }
  }
  return classes;
}

// The members of a class; each method's listing is printed after a marker
// line, to be read back by listings().
std::vector<Member> ours(ZRA_ClassData& image) {
  std::vector<Member> out;
  for (bool methods : {false, true}) {
    int count = methods ? image.MethodCount() : image.FieldCount();
    for (int i = 0; i < count; ++i) {
      ZRA_ClassData::ZRA_FieldData member = methods ? image.Method(i) : image.Field(i);
      char flags[8];
      std::snprintf(flags, sizeof flags, "%04x", member.AccessFlags());
      out.push_back(Member{member.Name(), member.Descriptor(), flags, {}});
      std::printf("@@@\n");
      ZRA_ClassData::ZRA_CodeAttribute code = zra_test::codeOf(image, i);
      // Methods without code, such as abstract or native ones, get a marker but no listing lines.
      if (methods && code.CodeLength() > 0) code.PrintCodeAtribute();
    }
  }
  return out;
}

// Hands the listing lines after each marker to the members in order.
void listings(const std::string& text, std::vector<std::vector<Member>*>& classes) {
  static const std::regex listing(R"(^        (\d+)  ([a-z_0-9<>]+)   .*$)");
  std::vector<Member*> members;
  for (std::vector<Member>* c : classes)
    for (Member& m : *c) members.push_back(&m);
  size_t next = 0;
  Member* current = nullptr;
  std::smatch match;
  for (const std::string& line : zra_test::lines(text)) {
    if (line == "@@@") {
      current = next < members.size() ? members[next++] : nullptr;
    } else if (current != nullptr && std::regex_match(line, match, listing)) {
      current->code.push_back(match[1].str() + " " + match[2].str());
    }
  }
  // A marker count differing from the member count means the pairing has drifted and the
  // comparisons would be misaligned.
  EXPECT_EQ(members.size(), next);
}

TEST(ClassPrinters, ListingsNamesAndFlagsAgreeWithJavap) {
  std::vector<std::string> files = zra_test::classFiles(ZRA_CLASS_FIXTURES_DIR);
  std::vector<std::string> eight = zra_test::classFiles(ZRA_CLASS_FIXTURES8_DIR);
  files.insert(files.end(), eight.begin(), eight.end());
  std::vector<std::string> base = zra_test::classFiles(ZRA_JAVA_BASE_DIR);
  // Takes every 97th file of the larger set: indexes 0, 97, 194 and so on.
  for (size_t i = 0; i < base.size(); i += 97) files.push_back(base[i]);
  // The release-8 BigMethod holds the very code of the other one: its 49,000
  // instructions, two thirds of the whole listing, would be compared twice.
  const std::string bigMethod8 = std::string(ZRA_CLASS_FIXTURES8_DIR) + "/BigMethod.class";
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const std::string& f) {
                               return f.find("module-info") != std::string::npos || f == bigMethod8;
                             }),
              files.end());
  // Fails early if the fixture directories yielded too few files for the comparison to mean
  // anything.
  ASSERT_GT(files.size(), 60u);
  zra_test::TempDir dir;
  // One javap for all files, running while this process lists them. Left to
  // itself its JVM spends most of the run in the optimising compiler and a
  // parallel collector, which a busy machine cannot spare.
  const std::string javapOut = dir.path() + "/javap.txt";
  std::vector<std::string> args = {ZRA_TEST_JAVAP, "-J-XX:-UsePerfData", "-J-XX:TieredStopAtLevel=1",
                                   "-J-XX:+UseSerialGC", "-v", "-p", "-c"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  // posix_spawn needs writable char pointers; args outlives the spawn, so these pointers stay
  // valid.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file is opened onto standard output first, and then standard error is duplicated from it.
  // The reverse order would leave errors on the test's own terminal. With this order they land in
  // the file that the exit-status assertion prints.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, javapOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t javapPid = -1;
  int spawned = posix_spawn(&javapPid, ZRA_TEST_JAVAP, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(0, spawned);
  // Sized before filling and never resized, so the pointers taken into it below stay valid.
  std::vector<std::vector<Member>> all(files.size());
  Output o = outputOf([&] {
    // The listing goes to standard output. What the printers also write to
    // std::cerr, unbuffered and a system call per item, is not read here:
    // it goes to memory.
    std::ostringstream unread;
    std::streambuf* was = std::cerr.rdbuf(unread.rdbuf());
    for (size_t f = 0; f < files.size(); ++f) {
      ZRA_ClassData image = zra_test::imageOf(zra_test::readBytes(files[f]));
      all[f] = ours(image);
    }
    std::cerr.rdbuf(was);
  });
  std::vector<std::vector<Member>*> classes;
  for (std::vector<Member>& c : all) classes.push_back(&c);
  listings(o.out, classes);
  int status = -1;
  // Waited for only after our own listing, so both run side by side.
  ASSERT_EQ(javapPid, waitpid(javapPid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zra_test::readFile(javapOut);
  std::map<std::string, std::vector<Member>> javap = parseJavap(zra_test::readFile(javapOut));
  // One entry per Classfile header; a smaller map means javap skipped or merged files.
  ASSERT_EQ(files.size(), javap.size());
  size_t instructions = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    const std::vector<Member>& expected = javap[files[f]];
    const std::vector<Member>& actual = all[f];
    ASSERT_EQ(expected.size(), actual.size()) << files[f];
    for (size_t i = 0; i < expected.size(); ++i) {
      const std::string& where = files[f] + " " + actual[i].name;
      EXPECT_EQ(expected[i].name, actual[i].name) << where;
      EXPECT_EQ(expected[i].descriptor, actual[i].descriptor) << where;
      EXPECT_EQ(expected[i].flags, actual[i].flags) << where;
      EXPECT_EQ(expected[i].code, actual[i].code) << where;
      instructions += actual[i].code.size();
    }
  }
  // Guards against a sample that passes only because it holds little code.
  EXPECT_GT(instructions, 20000u);
}

}  // namespace
