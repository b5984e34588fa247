// The ELF symbol reader on images built here (well formed, then truncated or
// corrupt: run under ASan, nothing may be read outside the image), and on
// this machine's libc.so.6 with its build-id debug file.
#include "ZRA_ElfParser.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <boost/function/function_base.hpp>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "ZRA_Logger.h"
#include "ZRA_LoggerSink.h"

using zra_test::TempDir;

namespace {

// One entry for ElfBuilder::symbols; info defaults to a global function, and passing 0 makes it a
// local symbol with no type.
struct Sym {
  std::string name;  // "" gives name index 0
  uint64_t value;
  uint64_t size;
  unsigned char info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
};

// Builds a 64-bit little-endian ELF image section by section; offsets of the
// headers are kept so tests can corrupt fields.
class ElfBuilder {
 public:
  // Raw content plus the header fields that build copies as they are; link and entsize become
  // sh_link and sh_entsize.
  struct Section {
    std::string name;
    uint32_t type;
    std::string bytes;
    uint32_t link;
    uint64_t entsize;
  };

  // Index 0 is the null section, so every added section gets an index from 1 up.
  ElfBuilder() { m_sections.push_back({"", SHT_NULL, "", 0, 0}); }

  // header, offsetOf and the link arguments of symbols and relocations all take the returned
  // index.
  size_t add(const std::string& name, uint32_t type, const std::string& bytes, uint32_t link = 0, uint64_t entsize = 0) {
    m_sections.push_back({name, type, bytes, link, entsize});
    return m_sections.size() - 1;
  }

  // A string table and a symbol table linked to it; returns the symbol table.
  size_t symbols(const std::string& name, uint32_t type, const std::string& strName, const std::vector<Sym>& syms) {
    // Both tables start with an empty entry. A nameless symbol therefore keeps st_name 0, and the
    // first Sym becomes symbol index 1; relocation indexes 1 and 2 mean the first two Syms, and 0
    // means the null symbol.
    std::string strings(1, '\0');
    std::string table(sizeof(Elf64_Sym), '\0');  // entry 0 is the null symbol
    for (const Sym& s : syms) {
      Elf64_Sym e = {};
      if (!s.name.empty()) {
        e.st_name = static_cast<uint32_t>(strings.size());
        strings += s.name;
        strings += '\0';
      }
      e.st_info = s.info;
      e.st_value = s.value;
      e.st_size = s.size;
      table.append(reinterpret_cast<const char*>(&e), sizeof(e));
    }
    // The string table is added right before its symbol table, so its index is always the returned
    // index minus one, as Sample relies on.
    size_t str = add(strName, SHT_STRTAB, strings);
    return add(name, type, table, static_cast<uint32_t>(str), sizeof(Elf64_Sym));
  }

  size_t relocations(const std::string& name, uint32_t type, size_t symtab, const std::vector<uint32_t>& indexes) {
    std::string table;
    // Only r_info is filled, with the symbol index in its upper 32 bits. For SHT_REL just the
    // first sizeof(Elf64_Rel) bytes, r_offset and r_info, are appended; these match the start of
    // Elf64_Rela.
    for (uint32_t index : indexes) {
      Elf64_Rela r = {};
      r.r_info = ELF64_R_INFO(index, R_X86_64_JUMP_SLOT);
      table.append(reinterpret_cast<const char*>(&r), type == SHT_RELA ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel));
    }
    return add(name, type, table, static_cast<uint32_t>(symtab),
               type == SHT_RELA ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel));
  }

  // Writes a note header holding name size, descriptor size and type, then the four bytes "GNU\0"
  // and the id. nameSize changes only the declared name size, so 5 declares one byte more than is
  // written.
  size_t buildId(const std::string& id, uint32_t nameSize = 4) {
    std::string note;
    uint32_t words[3] = {nameSize, static_cast<uint32_t>(id.size()), NT_GNU_BUILD_ID};
    note.append(reinterpret_cast<const char*>(words), sizeof(words));
    note.append("GNU\0", 4);
    note += id;
    return add(".note.gnu.build-id", SHT_NOTE, note);
  }

  // Lays out the ELF header, then each non-null section's bytes at a 16-byte boundary, then a
  // .shstrtab appended as the last section, and finally the section header table at an 8-byte
  // boundary.
  std::vector<char> build() {
    std::string names(1, '\0');
    std::vector<uint32_t> nameIndex;
    for (auto& s : m_sections) {
      if (s.name.empty()) {
        nameIndex.push_back(0);
      } else {
        nameIndex.push_back(static_cast<uint32_t>(names.size()));
        names += s.name + '\0';
      }
    }
    // .shstrtab takes the next free index, the count of sections added so far: 8 for a full
    // Sample.
    m_shstrndx = m_sections.size();
    nameIndex.push_back(static_cast<uint32_t>(names.size()));
    names += std::string(".shstrtab") + '\0';

    // The header's bytes are reserved now and filled at the end, once e_shoff and e_shnum are
    // known.
    std::vector<char> image(sizeof(Elf64_Ehdr), '\0');
    std::vector<uint64_t> offsets;
    auto place = [&image](const std::string& bytes) {
      while (image.size() % 16 != 0) image.push_back('\0');
      uint64_t at = image.size();
      image.insert(image.end(), bytes.begin(), bytes.end());
      return at;
    };
    // The null section occupies no bytes and keeps offset 0.
    for (auto& s : m_sections) offsets.push_back(s.type == SHT_NULL ? 0 : place(s.bytes));
    offsets.push_back(place(names));
    while (image.size() % 8 != 0) image.push_back('\0');
    // With the section header table last, every shorter prefix of the image lacks part of it,
    // which the truncation test relies on.
    m_shoff = image.size();

    std::vector<Section> all = m_sections;
    all.push_back({".shstrtab", SHT_STRTAB, names, 0, 0});
    for (size_t i = 0; i < all.size(); ++i) {
      Elf64_Shdr h = {};
      h.sh_name = nameIndex[i];
      h.sh_type = all[i].type;
      h.sh_offset = offsets[i];
      // Address equals file offset, so an address inside a section is IMAGE_BASE plus its offset
      // in the image, as the PLT stub tests compute.
      h.sh_addr = offsets[i];
      h.sh_size = all[i].type == SHT_NULL ? 0 : all[i].bytes.size();
      h.sh_link = all[i].link;
      h.sh_entsize = all[i].entsize;
      image.insert(image.end(), reinterpret_cast<const char*>(&h), reinterpret_cast<const char*>(&h) + sizeof(h));
    }
    m_offsets = offsets;

    Elf64_Ehdr e = {};
    std::memcpy(e.e_ident, ELFMAG, SELFMAG);
    e.e_ident[EI_CLASS] = ELFCLASS64;
    e.e_ident[EI_DATA] = ELFDATA2LSB;
    e.e_ident[EI_VERSION] = EV_CURRENT;
    e.e_type = ET_DYN;
    e.e_machine = EM_X86_64;
    e.e_version = EV_CURRENT;
    e.e_ehsize = sizeof(Elf64_Ehdr);
    e.e_shoff = m_shoff;
    e.e_shentsize = sizeof(Elf64_Shdr);
    e.e_shnum = static_cast<uint16_t>(all.size());
    e.e_shstrndx = static_cast<uint16_t>(m_shstrndx);
    std::memcpy(image.data(), &e, sizeof(e));
    return image;
  }

  // Where a field of section i's header sits in the built image.
  size_t header(size_t section) const { return m_shoff + section * sizeof(Elf64_Shdr); }
  // Valid only after build, which also records .shstrtab's offset as the last entry.
  uint64_t offsetOf(size_t section) const { return m_offsets[section]; }
  size_t shstrndx() const { return m_shstrndx; }

 private:
  std::vector<Section> m_sections;
  std::vector<uint64_t> m_offsets;
  size_t m_shoff = 0;
  size_t m_shstrndx = 0;
};

// memcpy writes the value's bytes at any offset, aligned or not; the caller must keep all
// sizeof(T) bytes inside the image.
template <typename T>
void poke(std::vector<char>& image, size_t at, T value) {
  std::memcpy(image.data() + at, &value, sizeof(T));
}

struct Reported {
  uintptr_t address;
  std::string name;
  int size;
};

// Runs a parser over a copy of the image in a buffer of exactly its size, so
// that ASan sees any read past its end.
struct ParseResult {
  std::vector<Reported> symbols;
  bool result = false;

  // Keyed by name, so a name reported twice keeps only its last report.
  std::map<std::string, Reported> byName() const {
    std::map<std::string, Reported> out;
    for (auto& s : symbols) out[s.name] = s;
    return out;
  }
};

// Expected addresses add symbol values to this base: a value of 0x1000 is expected at 0x11000.
const char* const IMAGE_BASE = reinterpret_cast<const char*>(0x10000);

ParseResult parse(const std::vector<char>& image, bool use_debug) {
  ParseResult run;
  // An empty image still gets a one-byte allocation, so the parser receives a non-null pointer
  // with size 0.
  std::unique_ptr<char[]> exact(new char[image.size() + (image.empty() ? 1 : 0)]);
  if (!image.empty()) std::memcpy(exact.get(), image.data(), image.size());
  // The callback copies every report at once, in report order, which later tests index by
  // position.
  ElfParser parser(IMAGE_BASE, exact.get(), image.size(), [&run](const void* a, const char* n, int s) {
    run.symbols.push_back({reinterpret_cast<uintptr_t>(a), n, s});
  });
  run.result = parser.loadSymbols(use_debug);
  return run;
}

// An image with every part the reader walks: .symtab, .dynsym, .rela.plt
// against .dynsym, .plt and a build id.
struct Sample {
  ElfBuilder builder;
  std::vector<char> image;
  size_t symtab, strtab, dynsym, dynstr, rela, plt, note;

  // With withSymtab false, symtab and strtab are 0 and name the null section, so corruption cases
  // that touch them need a full Sample.
  explicit Sample(bool withSymtab = true) {
    if (withSymtab) {
      symtab = builder.symbols(".symtab", SHT_SYMTAB, ".strtab",
                               {{"local_function", 0x1100, 32}, {"global_data", 0x2200, 8}});
      strtab = symtab - 1;
    } else {
      symtab = strtab = 0;
    }
    // malloc and the mangled name have value 0, so .dynsym reports only exported; all three names
    // still serve the relocations.
    dynsym = builder.symbols(".dynsym", SHT_DYNSYM, ".dynstr", {{"malloc", 0, 0}, {"_ZN3foo3barEv", 0, 0}, {"exported", 0x3300, 4}});
    dynstr = dynsym - 1;
    // The order 1, 2, 0 yields stubs for malloc, the mangled name and the null symbol, in that
    // order.
    rela = builder.relocations(".rela.plt", SHT_RELA, dynsym, {1, 2, 0});
    // 64 bytes hold four 16-byte entries; the stubs start at the second, one per relocation.
    plt = builder.add(".plt", SHT_PROGBITS, std::string(64, '\xcc'));
    note = builder.buildId(std::string("\xab\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\xff", 20));
    image = builder.build();
  }
};

// The environment variable is set before setLogPath is called, and log files go to the temporary
// directory.
void setUpLog(TempDir& logs) {
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
}

// Lets the file sink write what waits, so that many corrupt images do not
// throttle the logger.
void drainLog() {
  // Waits until the file sink's queue reports no messages left.
  auto& queue = *ZRA_Logger::instance(ZRA_Logger::LG_FILE)->sink()->msg_queue();
  zra_test::waitFor([&queue] { return queue.message_count() == 0; });
}

}  // namespace

TEST(ElfParser, ReportsSymbolTableAtBasePlusValue) {
  // Expected below: nameless and zero-value symbols are skipped, as is a symbol whose size and
  // info are both 0 ($x). A size ($d) or an info byte ($t) is enough to be reported, which gives
  // four reports.
  ElfBuilder b;
  b.symbols(".symtab", SHT_SYMTAB, ".strtab",
            {{"function_one", 0x1000, 100},
             {"zero_value", 0, 10},
             {"", 0x2000, 5},  // no name
             {"$x", 0x3000, 0, 0},
             {"$d", 0x3100, 4, 0},  // a size: reported
             {"$t", 0x3200, 0},     // an info byte: reported
             {"big", 0x4000, 0x100000000ULL + 7}});
  // Addresses are IMAGE_BASE plus st_value: 0x10000 + 0x1000 = 0x11000.
  ParseResult run = parse(b.build(), false);
  EXPECT_TRUE(run.result);
  auto found = run.byName();
  ASSERT_EQ(run.symbols.size(), 4u);
  EXPECT_EQ(found["function_one"].address, 0x11000u);
  EXPECT_EQ(found["function_one"].size, 100);
  EXPECT_EQ(found["$d"].address, 0x13100u);
  EXPECT_EQ(found["$t"].address, 0x13200u);
  EXPECT_EQ(found["big"].size, 7) << "the size is passed as 32 bits";
  EXPECT_EQ(found.count("$x"), 0u);
  EXPECT_EQ(found.count("zero_value"), 0u);
}

TEST(ElfParser, HeadersOfOtherKindsReportNothing) {
  // Each case changes one identification byte of a valid Sample; index 1 is the second magic byte.
  struct Case {
    const char* name;
    size_t at;
    unsigned char value;
  } cases[] = {
      {"32-bit class", EI_CLASS, ELFCLASS32},
      {"big-endian", EI_DATA, ELFDATA2MSB},
      {"version 0", EI_VERSION, 0},
      {"magic", 1, 'X'},
  };
  for (const Case& c : cases) {
    Sample s;
    s.image[c.at] = static_cast<char>(c.value);
    ParseResult run = parse(s.image, true);
    EXPECT_FALSE(run.result) << c.name;
    EXPECT_TRUE(run.symbols.empty()) << c.name;
  }
  Sample s;
  // e_shstrndx 0 points at the null section, so no section can be found by name.
  poke<uint16_t>(s.image, offsetof(Elf64_Ehdr, e_shstrndx), 0);
  EXPECT_TRUE(parse(s.image, true).symbols.empty()) << "no section names";
  // An empty image reports nothing.
  EXPECT_TRUE(parse({}, true).symbols.empty());
  // A null buffer makes loadSymbols return false, and the callback fails the test if it is ever
  // called.
  ElfParser none(IMAGE_BASE, nullptr, 100, [](const void*, const char*, int) { FAIL(); });
  EXPECT_FALSE(none.loadSymbols(true));
}

TEST(ElfParser, SymtabThenPltStubsOnlyWithDebug) {
  Sample s;
  // Without use_debug only .symtab is reported, in table order; .dynsym is not reported when
  // .symtab exists.
  ParseResult plain = parse(s.image, false);
  EXPECT_TRUE(plain.result);
  std::vector<std::string> names;
  for (auto& r : plain.symbols) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"local_function", "global_data"}));

  // With use_debug the three PLT stubs follow the two .symtab symbols. Each is 16 bytes, placed at
  // .plt + 16 × (relocation position + 1).
  ParseResult debug = parse(s.image, true);
  EXPECT_TRUE(debug.result);
  ASSERT_EQ(debug.symbols.size(), 5u);
  uintptr_t first = 0x10000 + s.builder.offsetOf(s.plt) + 16;
  struct Stub {
    const char* name;
    uintptr_t address;
  } stubs[] = {{"malloc@plt", first}, {"_ZN3foo3barEv.plt", first + 16}, {"@plt", first + 32}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(debug.symbols[2 + i].name, stubs[i].name);
    EXPECT_EQ(debug.symbols[2 + i].address, stubs[i].address) << stubs[i].name;
    EXPECT_EQ(debug.symbols[2 + i].size, 16);
  }
}

TEST(ElfParser, DynsymWithoutSymtab) {
  Sample s(false);
  ParseResult plain = parse(s.image, false);
  ASSERT_EQ(plain.symbols.size(), 1u) << "malloc and _ZN3foo3barEv have value 0";
  EXPECT_EQ(plain.symbols[0].name, "exported");
  EXPECT_EQ(plain.symbols[0].address, 0x13300u);
  // With use_debug: no debug file for this build id, so .dynsym, then the stubs.
  ParseResult debug = parse(s.image, true);
  // One .dynsym symbol plus three stubs.
  ASSERT_EQ(debug.symbols.size(), 4u);
  EXPECT_EQ(debug.symbols[0].name, "exported");
  EXPECT_EQ(debug.symbols[1].name, "malloc@plt");
}

// .rel.plt is read when no .rela.plt exists; two relocations to puts give stubs at .plt + 16 and
// .plt + 32.
TEST(ElfParser, RelPltWhenThereIsNoRelaPlt) {
  ElfBuilder b;
  size_t dynsym = b.symbols(".dynsym", SHT_DYNSYM, ".dynstr", {{"puts", 0, 0}});
  b.relocations(".rel.plt", SHT_REL, dynsym, {1, 1});
  size_t plt = b.add(".plt", SHT_PROGBITS, std::string(48, '\0'));
  std::vector<char> image = b.build();
  ParseResult run = parse(image, true);
  ASSERT_EQ(run.symbols.size(), 2u);
  EXPECT_EQ(run.symbols[0].name, "puts@plt");
  EXPECT_EQ(run.symbols[1].address, 0x10000 + b.offsetOf(plt) + 32);
}

// A 300-character symbol name yields a 255-character stub name, with the suffix cut off as well.
TEST(ElfParser, StubNamesAreCutTo255Characters) {
  ElfBuilder b;
  std::string longName(300, 'n');
  size_t dynsym = b.symbols(".dynsym", SHT_DYNSYM, ".dynstr", {{longName, 0, 0}});
  b.relocations(".rela.plt", SHT_RELA, dynsym, {1});
  b.add(".plt", SHT_PROGBITS, std::string(32, '\0'));
  ParseResult run = parse(b.build(), true);
  ASSERT_EQ(run.symbols.size(), 1u);
  EXPECT_EQ(run.symbols[0].name, std::string(255, 'n'));
}

// Bytes below 0x20 and from 0x80 up become '?', while 0x7f passes unchanged.
TEST(ElfParser, UnprintableBytesInNamesBecomeQuestionMarks) {
  ElfBuilder b;
  b.symbols(".symtab", SHT_SYMTAB, ".strtab", {{"a\x01" "b\x7f" "c\x80" "d\xff", 0x10, 1}});
  ParseResult run = parse(b.build(), false);
  ASSERT_EQ(run.symbols.size(), 1u);
  EXPECT_EQ(run.symbols[0].name, "a?b\x7f" "c?d?");
}

// An empty SymbolCallBack makes loadSymbols throw boost::bad_function_call at the first symbol.
TEST(ElfParser, ParserWithoutCallbackThrowsOnTheFirstSymbol) {
  Sample s;
  ElfParser parser(IMAGE_BASE, s.image.data(), s.image.size(), ElfParser::SymbolCallBack());
  try {
    parser.loadSymbols(false);
    ADD_FAILURE() << "no exception";
  } catch (const boost::bad_function_call& e) {
    EXPECT_STREQ(e.what(), "call to empty boost::function");
  }
  // The constructor that takes a string instead of a callback still loads successfully with
  // use_debug.
  ElfParser ignoring(IMAGE_BASE, s.image.data(), s.image.size(), "file");
  EXPECT_TRUE(ignoring.loadSymbols(true));
}

// findSection returns the matching header, or a value that tests false; name and type must both
// match exactly.
TEST(ElfParser, FindSection) {
  Sample s;
  ElfParser parser(IMAGE_BASE, s.image.data(), s.image.size(), "file");
  auto plt = parser.findSection(SHT_PROGBITS, ".plt");
  ASSERT_TRUE(plt);
  EXPECT_EQ(plt->sh_offset, s.builder.offsetOf(s.plt));
  EXPECT_FALSE(parser.findSection(SHT_NOTE, ".plt")) << "the type must match too";
  EXPECT_FALSE(parser.findSection(SHT_NULL, "")) << "a section without a name never matches";
  // A prefix of a section name does not match.
  EXPECT_FALSE(parser.findSection(SHT_PROGBITS, ".pl"));
}

TEST(ElfParser, BuildIdAndItsDebugFilePath) {
  Sample s;
  ElfParser parser(IMAGE_BASE, s.image.data(), s.image.size(), "file");
  // buildId returns the raw descriptor bytes of the build-id note.
  std::string id = parser.buildId();
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(static_cast<unsigned char>(id[0]), 0xab);
  // The path uses the first byte in hex as a directory, and the remaining bytes in hex followed by
  // ".debug" as the file name.
  EXPECT_EQ(ElfParser::debugFilePath(id),
            "/usr/lib/debug/.build-id/ab/0102030405060708090a0b0c0d0e0f101112ff.debug");

  // Descriptors of 2 to 64 bytes are accepted. Lengths of 1 and 65 are not, nor is a declared name
  // size other than 4; a rejected note gives an empty string.
  struct Case {
    const char* name;
    std::string id;
    uint32_t nameSize;
    bool valid;
  } cases[] = {
      {"two bytes", std::string("\x01\x02", 2), 4, true},
      {"64 bytes", std::string(64, '\x11'), 4, true},
      {"one byte", std::string("\x01", 1), 4, false},
      {"65 bytes", std::string(65, '\x11'), 4, false},
      {"name size 5", std::string(20, '\x22'), 5, false},
  };
  for (const Case& c : cases) {
    ElfBuilder b;
    b.buildId(c.id, c.nameSize);
    std::vector<char> image = b.build();
    ElfParser p(IMAGE_BASE, image.data(), image.size(), "file");
    EXPECT_EQ(p.buildId(), c.valid ? c.id : std::string()) << c.name;
  }
  // Lower-case, zero-padded hex: the bytes 0x00 and 0x0f give "00/0f.debug".
  EXPECT_EQ(ElfParser::debugFilePath(std::string("\x00\x0f", 2)), "/usr/lib/debug/.build-id/00/0f.debug");
}

TEST(ElfParser, DebugFileOfAnotherBuildIsNotUsed) {
  TempDir dir;
  TempDir logs;
  setUpLog(logs);
  std::string id(20, '\x5a');
  // Writes a small ELF file with one .symtab symbol and, when buildId is given, a build-id note.
  auto debugFile = [&dir](const std::string& name, const std::string* buildId) {
    ElfBuilder b;
    b.symbols(".symtab", SHT_SYMTAB, ".strtab", {{"debug_only", 0x500, 1}});
    if (buildId != nullptr) b.buildId(*buildId);
    std::vector<char> image = b.build();
    std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    return path;
  };
  std::string other(20, '\x77');
  std::string same = debugFile("same.debug", &id);
  std::string foreign = debugFile("other.debug", &other);
  std::string without = debugFile("none.debug", nullptr);

  std::vector<std::string> names;
  // A parser over no image, used only for parseFile, which reports through this parser's callback.
  ElfParser parser(IMAGE_BASE, nullptr, 0, [&names](const void*, const char* n, int) { names.push_back(n); });
  // With an expected id, the file's own build id must equal it: same passes, while foreign and
  // without fail and report nothing.
  EXPECT_TRUE(parser.parseFile(IMAGE_BASE, same.c_str(), false, &id));
  EXPECT_EQ(names, std::vector<std::string>{"debug_only"});
  names.clear();
  EXPECT_FALSE(parser.parseFile(IMAGE_BASE, foreign.c_str(), false, &id));
  EXPECT_FALSE(parser.parseFile(IMAGE_BASE, without.c_str(), false, &id));
  EXPECT_TRUE(names.empty());
  // Without an expected build id the file is taken as it is.
  EXPECT_TRUE(parser.parseFile(IMAGE_BASE, foreign.c_str(), false));
  EXPECT_EQ(names, std::vector<std::string>{"debug_only"});

  std::string log = zra_test::waitForLog(logs.path(), "other.debug");
  // Only the mismatch is checked in the log.
  EXPECT_NE(log.find("] Ignoring " + foreign + " : its build id is not the image's\n"), std::string::npos) << log;
}

TEST(ElfParser, FilesThatCannotBeParsed) {
  TempDir dir;
  TempDir logs;
  setUpLog(logs);
  // None of these files yields a symbol, so the callback fails the test if called.
  ElfParser parser(IMAGE_BASE, nullptr, 0, [](const void*, const char*, int) { FAIL(); });
  EXPECT_FALSE(parser.parseFile(IMAGE_BASE, (dir.path() + "/missing").c_str(), true));
  std::string empty = dir.path() + "/empty";
  std::ofstream(empty).close();
  // An empty file, a text file and a directory are all refused.
  EXPECT_FALSE(parser.parseFile(IMAGE_BASE, empty.c_str(), true));
  std::string text = dir.path() + "/text";
  std::ofstream(text) << "not an ELF file at all, just some words";
  EXPECT_FALSE(parser.parseFile(IMAGE_BASE, text.c_str(), true));
  EXPECT_FALSE(parser.parseFile(IMAGE_BASE, dir.path().c_str(), true)) << "a folder";

  // The missing file is tried first, so any line it logged would come before the one waited for
  // here.
  std::string log = zra_test::waitForLog(logs.path(), "Could not parse symbols from " + empty);
  EXPECT_NE(log.find("] Could not parse symbols from " + empty + " error : Invalid argument\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("missing"), std::string::npos) << "a file that cannot be opened is not logged";
}

// Every field the reader follows, corrupted in turn: each gives "could not
// parse" (or no symbols), never a read outside the image or an endless loop.
TEST(ElfParser, CorruptImagesAreRejected) {
  TempDir logs;
  setUpLog(logs);
  const size_t shOffset = offsetof(Elf64_Shdr, sh_offset);
  const size_t shSize = offsetof(Elf64_Shdr, sh_size);
  const size_t shLink = offsetof(Elf64_Shdr, sh_link);
  const size_t shEntsize = offsetof(Elf64_Shdr, sh_entsize);
  const size_t shName = offsetof(Elf64_Shdr, sh_name);
  // Each case pokes one header field or table entry of a fresh Sample. debug is set where the
  // damaged part is reached only with use_debug, such as .dynsym through the relocations, since
  // .symtab is present.
  struct Case {
    const char* name;
    std::function<void(Sample&)> corrupt;
    bool debug;  // run with use_debug
  } cases[] = {
      {"symtab entry size 0", [&](Sample& s) { poke<uint64_t>(s.image, s.builder.header(s.symtab) + shEntsize, 0); }, false},
      {"symtab entry size 8", [&](Sample& s) { poke<uint64_t>(s.image, s.builder.header(s.symtab) + shEntsize, 8); }, false},
      {"symtab entry size huge",
       [&](Sample& s) { poke<uint64_t>(s.image, s.builder.header(s.symtab) + shEntsize, ~0ULL); }, false},
      {"symtab past the end",
       [&](Sample& s) { poke<uint64_t>(s.image, s.builder.header(s.symtab) + shOffset, s.image.size() - 8); }, false},
      {"symtab offset wraps",
       [&](Sample& s) { poke<uint64_t>(s.image, s.builder.header(s.symtab) + shOffset, ~0ULL - 15); }, false},
      {"symtab size wraps", [&](Sample& s) { poke<uint64_t>(s.image, s.builder.header(s.symtab) + shSize, ~0ULL); }, false},
      {"symtab link out of range", [&](Sample& s) { poke<uint32_t>(s.image, s.builder.header(s.symtab) + shLink, 999); }, false},
      {"string table past the end",
       [&](Sample& s) { poke<uint64_t>(s.image, s.builder.header(s.strtab) + shSize, s.image.size()); }, false},
      {"name index past the strings",
       [&](Sample& s) {
         // Entry 2 is global_data, the second real symbol; its name offset of 5000 lies past the
         // string table.
         poke<uint32_t>(s.image, s.builder.offsetOf(s.symtab) + 2 * sizeof(Elf64_Sym) + offsetof(Elf64_Sym, st_name), 5000);
       },
       false},
      {"strings without their last NUL",
       [&](Sample& s) {
         // Shrinking the string table by one byte drops the NUL that ends its last name.
         uint64_t size;
         std::memcpy(&size, s.image.data() + s.builder.header(s.strtab) + shSize, sizeof(size));
         poke<uint64_t>(s.image, s.builder.header(s.strtab) + shSize, size - 1);
       },
       false},
      {"dynsym entry size 0", [&](Sample& s) { poke<uint64_t>(s.image, s.builder.header(s.dynsym) + shEntsize, 0); }, true},
      {"relocation entry size 0", [&](Sample& s) { poke<uint64_t>(s.image, s.builder.header(s.rela) + shEntsize, 0); }, true},
      {"relocation past the end",
       [&](Sample& s) { poke<uint64_t>(s.image, s.builder.header(s.rela) + shSize, s.image.size() * 2); }, true},
      {"relocation link out of range", [&](Sample& s) { poke<uint32_t>(s.image, s.builder.header(s.rela) + shLink, 77); }, true},
      {"relocation symbol index out of range",
       [&](Sample& s) {
         // The first relocation now names symbol 100000, far beyond .dynsym's four entries.
         poke<uint64_t>(s.image, s.builder.offsetOf(s.rela) + offsetof(Elf64_Rela, r_info),
                        ELF64_R_INFO(100000, R_X86_64_JUMP_SLOT));
       },
       true},
      {"relocation symbols link out of range",
       [&](Sample& s) { poke<uint32_t>(s.image, s.builder.header(s.dynsym) + shLink, 4000); }, true},
      {"section headers past the end",
       [&](Sample& s) { poke<uint64_t>(s.image, offsetof(Elf64_Ehdr, e_shoff), s.image.size() - 10); }, true},
      {"section header offset wraps", [&](Sample& s) { poke<uint64_t>(s.image, offsetof(Elf64_Ehdr, e_shoff), ~0ULL); }, true},
      {"section header size 0", [&](Sample& s) { poke<uint16_t>(s.image, offsetof(Elf64_Ehdr, e_shentsize), 0); }, true},
      {"section header size 32", [&](Sample& s) { poke<uint16_t>(s.image, offsetof(Elf64_Ehdr, e_shentsize), 32); }, true},
      {"section count too big", [&](Sample& s) { poke<uint16_t>(s.image, offsetof(Elf64_Ehdr, e_shnum), 0xffff); }, true},
      {"section name table index too big",
       [&](Sample& s) { poke<uint16_t>(s.image, offsetof(Elf64_Ehdr, e_shstrndx), 0xfff0); }, true},
      {"section name table past the end",
       [&](Sample& s) { poke<uint64_t>(s.image, s.builder.header(s.builder.shstrndx()) + shOffset, ~0ULL - 3); }, true},
  };
  for (const Case& c : cases) {
    Sample s;
    c.corrupt(s);
    ParseResult run = parse(s.image, c.debug);
    // Every case must make loadSymbols return false; what was reported before that is not checked.
    EXPECT_FALSE(run.result) << c.name;
    drainLog();
  }
  // Unusable sections that the reader then does without.
  struct Quiet {
    const char* name;
    std::function<void(Sample&)> corrupt;
  } quiet[] = {
      {"section name index past the names",
       [&](Sample& s) { poke<uint32_t>(s.image, s.builder.header(s.symtab) + shName, 100000); }},
      {"build id longer than its note",
       [&](Sample& s) { poke<uint32_t>(s.image, s.builder.offsetOf(s.note) + 4, 60); }},
  };
  // These damage only a section's name or the build-id note, and loadSymbols must still succeed.
  for (const Quiet& q : quiet) {
    Sample s;
    q.corrupt(s);
    ParseResult run = parse(s.image, true);
    EXPECT_TRUE(run.result) << q.name;
  }
  Sample s;
  // Offset 4 in the note is its descriptor size, raised to 60, past the bytes present.
  poke<uint32_t>(s.image, s.builder.offsetOf(s.note) + 4, 60);
  // The same damaged note makes buildId return an empty string.
  EXPECT_EQ(ElfParser(IMAGE_BASE, s.image.data(), s.image.size(), "f").buildId(), "");

  // Entry-size corruption is logged with its reason after the word "image".
  std::string log = zra_test::waitForLog(logs.path(), "Could not parse symbols from image : bad symbol entry size");
  EXPECT_NE(log.find("] Could not parse symbols from image : bad symbol entry size\n"), std::string::npos) << log;
}

TEST(ElfParser, EveryTruncationIsRejectedWithoutReadingPastTheEnd) {
  TempDir logs;
  setUpLog(logs);
  Sample s(false);
  std::vector<char> full = s.image;
  // The whole Sample(false) gives exactly four reports with use_debug, the baseline for the
  // prefixes below.
  size_t complete = parse(full, true).symbols.size();
  ASSERT_EQ(complete, 4u);
  // Every length from 0 up to one byte short of the full image is tried.
  for (size_t length = 0; length < full.size(); ++length) {
    std::vector<char> cut(full.begin(), full.begin() + static_cast<long>(length));
    ParseResult run = parse(cut, true);
    // The section table is at the end: no prefix has it whole.
    EXPECT_FALSE(run.result) << length;
    EXPECT_TRUE(run.symbols.empty()) << length;
    if (length % 64 == 0) drainLog();
  }
}

TEST(ElfParser, RandomCorruptionNeverReadsOutside) {
  TempDir logs;
  setUpLog(logs);
  Sample base;
  // A xorshift generator with a fixed seed, so every run applies the same corruptions.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<char> image = base.image;
    // One to four bytes are overwritten each round.
    int flips = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < flips; ++i) {
      // Mostly the header and the section table, where offsets live.
      size_t at = next() % 2 == 0 ? base.builder.header(0) + next() % (image.size() - base.builder.header(0))
                                  : next() % image.size();
      image[at] = static_cast<char>(next());
    }
    // Results are not checked: the test passes if no parse crashes, hangs or is flagged by ASan;
    // use_debug alternates between rounds.
    parse(image, round % 2 == 0);
    // buildId reads the note apart from loadSymbols, so it is run on the damaged image as well.
    ElfParser(IMAGE_BASE, image.data(), image.size(), "f").buildId();
    if (round % 50 == 0) drainLog();
  }
}

TEST(ElfParser, LibcTakesItsBuildIdDebugFile) {
  void* handle = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  struct link_map* map = nullptr;
  ASSERT_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
  // l_addr is the offset between libc's load address and its link-time addresses, so adding symbol
  // values to it gives run-time addresses.
  const char* base = reinterpret_cast<const char*>(map->l_addr);
  std::string path = map->l_name;

  {
    std::ifstream in(path, std::ios::binary);
    // The file is read whole into memory for this block only; parseFile below opens the file
    // itself.
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ElfParser libc(base, image.data(), image.size(), "libc");
    ASSERT_FALSE(libc.findSection(SHT_SYMTAB, ".symtab")) << "libc.so.6 has no full symbol table";
    // debugFilePath turns libc's build id into the path of its separate debug file.
    std::string debug = ElfParser::debugFilePath(libc.buildId());
    ASSERT_EQ(access(debug.c_str(), R_OK), 0) << debug << " missing: the install script adds libc6-dbg";
  }

  std::map<std::string, const void*> reported;
  ElfParser parser(base, nullptr, 0, [&reported](const void* a, const char* n, int) { reported[n] = a; });
  // With use_debug and no expected id, parseFile reports the debug file's .symtab, found through
  // the build id.
  ASSERT_TRUE(parser.parseFile(base, path.c_str(), true));

  // Only the debug file's .symtab has libc's internal functions.
  ASSERT_TRUE(reported.count("_int_malloc"));
  Dl_info info;
  // dladdr maps the reported address back to libc's own file, which shows the base was applied.
  ASSERT_NE(dladdr(reported["_int_malloc"], &info), 0);
  EXPECT_EQ(std::string(info.dli_fname), path);
  for (const char* name : {"qsort", "getpid", "abort", "fclose@@GLIBC_2.2.5"}) {
    std::string plain(name);
    // Versioned names are reported with their suffix, but dlsym takes the plain name, so
    // everything from '@' on is cut.
    plain = plain.substr(0, plain.find('@'));
    ASSERT_TRUE(reported.count(name)) << name;
    EXPECT_EQ(reported[name], dlsym(handle, plain.c_str())) << name;
  }
  EXPECT_TRUE(reported.count("free@plt") || reported.count("malloc@plt") || reported.count("calloc@plt") ||
              reported.count("realloc@plt"))
      << "PLT stubs follow the debug symbols";
  // Drops the reference that dlopen added.
  dlclose(handle);
}
