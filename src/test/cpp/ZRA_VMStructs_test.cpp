// The HotSpot readers without a JVM: tables laid out the way libjvm lays out
// its own, and HotSpot objects made of plain memory.
#include "ZRA_VMStructs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"

namespace {

// ---- tables as libjvm exports them ----

struct StructEntry {
  // A structure entry as the reader sees it: it never uses this declaration, only the strides and
  // field offsets FakeTables exports from it, so fields can be reordered here without touching the
  // reader.
  const char* typeName;
  const char* fieldName;
  const char* typeString;
  int32_t isStatic;
  uint64_t offset;
  const void* address;
};

// Only the offsets of typeName and size are exported, so superclassName and isOopType cannot be
// reached through the lookup.
struct TypeEntry {
  const char* typeName;
  const char* superclassName;
  int32_t isOopType;
  uint64_t size;
};

// A constants table ends at an entry with a null name; the tests write it as {nullptr, 0}.
struct ConstantEntry {
  const char* name;
  int64_t value;
};

// The exported symbols of one fake libjvm; a name left out is "not exported".
class FakeTables {
 public:
  // The vectors are moved in first, because members are built in declaration order and the
  // m_structs, m_types and m_constants members come before the array pointers. Only after that are
  // data() pointers taken, so the tables point into storage this object owns.
  explicit FakeTables(std::vector<StructEntry> structs, std::vector<TypeEntry> types = {},
                      std::vector<ConstantEntry> constants = {})
      : m_structs(std::move(structs)), m_types(std::move(types)), m_constants(std::move(constants)) {
    // In libjvm each table symbol names a variable that holds a pointer to the array. lookup()
    // therefore returns the address of these members, and the reader dereferences once to reach
    // the first entry.
    m_structArray = m_structs.data();
    m_typeArray = m_types.data();
    m_constantArray = m_constants.data();
    // Each stride and offset is held as a uint64_t, and lookup() returns the address of the map
    // value. Map nodes never move, so those addresses stay valid. On a 64-bit build the struct
    // stride is 48: typeName 0, fieldName 8, typeString 16, isStatic 24 padded to 32, offset 32,
    // address 40.
    m_numbers = {
        {"gHotSpotVMStructEntryArrayStride", sizeof(StructEntry)},
        {"gHotSpotVMStructEntryTypeNameOffset", offsetof(StructEntry, typeName)},
        {"gHotSpotVMStructEntryFieldNameOffset", offsetof(StructEntry, fieldName)},
        {"gHotSpotVMStructEntryTypeStringOffset", offsetof(StructEntry, typeString)},
        {"gHotSpotVMStructEntryIsStaticOffset", offsetof(StructEntry, isStatic)},
        {"gHotSpotVMStructEntryOffsetOffset", offsetof(StructEntry, offset)},
        {"gHotSpotVMStructEntryAddressOffset", offsetof(StructEntry, address)},
        {"gHotSpotVMTypeEntryArrayStride", sizeof(TypeEntry)},
        {"gHotSpotVMTypeEntryTypeNameOffset", offsetof(TypeEntry, typeName)},
        {"gHotSpotVMTypeEntrySizeOffset", offsetof(TypeEntry, size)},
        {"gHotSpotVMIntConstantEntryArrayStride", sizeof(ConstantEntry)},
        {"gHotSpotVMIntConstantEntryNameOffset", offsetof(ConstantEntry, name)},
        {"gHotSpotVMIntConstantEntryValueOffset", offsetof(ConstantEntry, value)},
    };
  }

  // A hidden name answers null before any other check, the three table symbols included, so any
  // symbol can be made "not exported".
  void hide(const std::string& symbol) { m_hidden.push_back(symbol); }

  // The function captures this, so it is only valid while this FakeTables lives. The name passed
  // in must not be null, since it is turned into a std::string.
  VMSymbolLookup lookup() {
    return [this](const char* name) -> const void* {
      for (const std::string& hidden : m_hidden) {
        if (hidden == name) return nullptr;
      }
      std::string key = name;
      if (key == "gHotSpotVMStructs") return &m_structArray;
      if (key == "gHotSpotVMTypes") return &m_typeArray;
      if (key == "gHotSpotVMIntConstants") return &m_constantArray;
      auto it = m_numbers.find(key);
      return it != m_numbers.end() ? &it->second : nullptr;
    };
  }

  // Runs the constant, type and structure readers in that order against one lookup. Tests call it
  // once, after the tables are complete.
  void readAll() {
    VMSymbolLookup symbols = lookup();
    VMStructs::initVMIntConstants(symbols);
    VMStructs::initVMTypes(symbols);
    VMStructs::initVMStructsOffsets(symbols);
  }

 private:
  std::vector<StructEntry> m_structs;
  std::vector<TypeEntry> m_types;
  std::vector<ConstantEntry> m_constants;
  // The variables the table symbols point at; see the constructor.
  const StructEntry* m_structArray;
  const TypeEntry* m_typeArray;
  const ConstantEntry* m_constantArray;
  // Strides and offsets by symbol name; a name absent here and not a table symbol answers null.
  std::map<std::string, uint64_t> m_numbers;
  std::vector<std::string> m_hidden;
};

// A walk stops at the entry whose type and field names are both null. An entry with just one of
// them null is only skipped, as the first test shows.
const StructEntry END = {nullptr, nullptr, nullptr, 0, 0, nullptr};

// A non-static entry: the reader records its offset, and its address stays null.
StructEntry field(const char* type, const char* name, uint64_t offset, const char* typeString = "int") {
  return {type, name, typeString, 0, offset, nullptr};
}

// A static entry: offset 0, and the address of the variable holding the value. The reader keeps
// that address, as the _klass_offset check shows.
StructEntry global(const char* type, const char* name, const void* address, const char* typeString = "int") {
  return {type, name, typeString, 1, 0, address};
}

// Every record back to "nothing known", and no collector chosen.
void resetRecords() {
  // The records are statics shared by every test in the process. Without this, offsets one test
  // reads or sets would leak into the next. Each default Offsets() is "unknown": VM_UNKNOWN_OFFSET
  // for offsets, null for addresses and 0 for constants, as the tests below expect.
  VMKlass::offsets = VMKlass::Offsets();
  VMSymbol::offsets = VMSymbol::Offsets();
  VMThread::offsets = VMThread::Offsets();
  VMMethod::offsets = VMMethod::Offsets();
  VMNMethod::offsets = VMNMethod::Offsets();
  VMCodeHeap::offsets = VMCodeHeap::Offsets();
  VMFlag::offsets = VMFlag::Offsets();
  VMArguments::offsets = VMArguments::Offsets();
  VMCollectedHeap::offsets = VMCollectedHeap::Offsets();
  VMG1MonitoringSupport::offsets = VMG1MonitoringSupport::Offsets();
  VMMutableSpace::offsets = VMMutableSpace::Offsets();
  VMContiguousSpace::offsets = VMContiguousSpace::Offsets();
  VMVirtualSpace::offsets = VMVirtualSpace::Offsets();
  VMParallelScavengeMonitor::offsets = VMParallelScavengeMonitor::Offsets();
  VMGeneralCollectedHeap::offsets = VMGeneralCollectedHeap::Offsets();
  // The heap figure readers choose a collector from these flags. The tests show Parallel is taken
  // before G1, and G1 before Serial.
  auto& g = ZRA_AgentGlobal::VMGlobals;
  g.UseParallelGC = g.UseG1GC = g.UseSerialGC = false;
}

// Resets both before and after, so a test that writes records directly or fails midway leaves
// nothing behind.
class VMStructsTest : public ::testing::Test {
 protected:
  void SetUp() override { resetRecords(); }
  void TearDown() override { resetRecords(); }
};

// ---- HotSpot objects made of plain memory ----

// An object of `size` bytes whose fields are written at offsets.
class Object {
 public:
  // The storage is uint64_t words, so the base is 8-byte aligned, and it is value-initialised, so
  // every unwritten field reads as 0 or null. There are size/8+1 words: 128 gives 17 words, or 136
  // bytes, which is always more than size.
  explicit Object(size_t size = 128) : m_bytes(size / 8 + 1) {}
  template <typename T>
  Object& put(size_t offset, T value) {
    // Writes sizeof(T) bytes with no bounds check, so offset + sizeof(T) must fit. T sets the
    // width: a pointer writes 8 bytes, put<uint32_t> writes 4. It returns *this so writes can be
    // chained.
    std::memcpy(reinterpret_cast<char*>(m_bytes.data()) + offset, &value, sizeof(T));
    return *this;
  }
  // A pointer into the object, used where a test needs the address of a field rather than its
  // value.
  char* at(size_t offset = 0) { return reinterpret_cast<char*>(m_bytes.data()) + offset; }
  void* address() { return m_bytes.data(); }

 private:
  // Word-typed so a pointer or size_t at an 8-aligned offset is aligned too.
  std::vector<uint64_t> m_bytes;
};

}  // namespace

// ---- the structure-field table ----

TEST_F(VMStructsTest, FieldWalkSkipsIncompleteEntriesAndStopsAtTheEnd) {
  // The Klass::_name entry with no type string would overwrite 24 with 999 if it were read, since
  // later entries win. The copy after END would give 777. So 24 proves both are skipped.
  FakeTables tables({
      field("Klass", "_name", 24),
      field("OSThread", "_thread_id", 208),
      {nullptr, "_osthread", "OSThread*", 0, 1, nullptr},
      {"Klass", "_name", nullptr, 0, 999, nullptr},  // no type string: skipped, the walk goes on
      field("JavaThread", "_osthread", 560),
      {"Method", nullptr, "CompiledMethod*", 0, 5, nullptr},
      field("Method", "_code", 72),
      END,
      field("Klass", "_name", 777),  // past the end
  });
  // The entry with a null type name and the one with a null field name are skipped the same way,
  // without ending the walk.
  tables.readAll();
  EXPECT_EQ(VMKlass::offsets._klass_name_offset, 24);
  EXPECT_EQ(VMThread::offsets._osthread_id_offset, 208);
  EXPECT_EQ(VMThread::offsets._thread_osthread_offset, 560);
  EXPECT_EQ(VMMethod::offsets._code_offset, 72);
  // A field absent from the table stays unknown.
  EXPECT_EQ(VMThread::offsets._thread_state_offset, VM_UNKNOWN_OFFSET);
}

// JDK 8 keeps a Parallel space's bounds in ImmutableSpace, JDK 17 in
// MutableSpace; both must fill the record, and a name this JVM lacks stays
// unknown rather than 0.
TEST_F(VMStructsTest, SpaceBoundsUnderEitherName) {
  // The records are static, so each case starts from a reset.
  struct Case {
    const char* boundsType;
  } cases[] = {{"ImmutableSpace"}, {"MutableSpace"}};
  for (const Case& c : cases) {
    resetRecords();
    // _top sits under MutableSpace in both layouts; only the bounds move between the two type
    // names.
    FakeTables tables(
        {field(c.boundsType, "_bottom", 40), field(c.boundsType, "_end", 56), field("MutableSpace", "_top", 48), END});
    tables.readAll();
    EXPECT_EQ(VMMutableSpace::offsets._bottom, 40) << c.boundsType;
    EXPECT_EQ(VMMutableSpace::offsets._end, 56) << c.boundsType;
    EXPECT_EQ(VMMutableSpace::offsets._top, 48) << c.boundsType;
  }
  resetRecords();
  // With the bounds absent they stay VM_UNKNOWN_OFFSET, which tests can tell apart from a real
  // offset of 0.
  FakeTables onlyTop({field("MutableSpace", "_top", 48), END});
  onlyTop.readAll();
  EXPECT_EQ(VMMutableSpace::offsets._bottom, VM_UNKNOWN_OFFSET);
  EXPECT_EQ(VMMutableSpace::offsets._end, VM_UNKNOWN_OFFSET);
}

// JDK 25 renamed what the Serial and G1 readers and the thread layout go
// through; both JDKs' names (and offsets) must fill the same records.
TEST_F(VMStructsTest, SerialG1AndThreadEntriesUnderJdk17AndJdk25Names) {
  // One JDK's entries, with the offsets each record must hold after reading them.
  struct Case {
    const char* jdk;
    std::vector<StructEntry> entries;
    ACE_INT32 youngGen, oldGen, bottom, end, top, monitoring, osThread;
  } cases[] = {
      {"17",
       {field("GenCollectedHeap", "_young_gen", 96, "Generation*"),
        field("GenCollectedHeap", "_old_gen", 104, "Generation*"), field("Space", "_bottom", 8, "HeapWord*"),
        field("Space", "_end", 16, "HeapWord*"), field("ContiguousSpace", "_top", 64, "HeapWord*"),
        field("G1CollectedHeap", "_g1mm", 888, "G1MonitoringSupport*"),
        field("JavaThread", "_osthread", 560, "OSThread*"), END},
       96, 104, 8, 16, 64, 888, 560},
      {"25",
       {field("SerialHeap", "_young_gen", 112, "DefNewGeneration*"),
        field("SerialHeap", "_old_gen", 120, "TenuredGeneration*"),
        field("ContiguousSpace", "_bottom", 0, "HeapWord*"), field("ContiguousSpace", "_end", 8, "HeapWord*"),
        field("ContiguousSpace", "_top", 16, "HeapWord*"),
        field("G1CollectedHeap", "_monitoring_support", 968, "G1MonitoringSupport*"),
        field("Thread", "_osthread", 1016, "OSThread*"), END},
       112, 120, 0, 8, 16, 968, 1016},
  };
  // The loop variable is not const because FakeTables copies c.entries into its own vector.
  for (Case& c : cases) {
    SCOPED_TRACE(std::string("JDK ") + c.jdk);
    resetRecords();
    // For example, under the newer names SerialHeap::_young_gen at 112 must land in
    // _young_heap_addr, just as GenCollectedHeap's 96 does under the older ones.
    FakeTables tables(c.entries);
    tables.readAll();
    // The G1 field is looked for under both _g1mm and _monitoring_support, and the thread's
    // OSThread pointer under both JavaThread and Thread.
    EXPECT_EQ(VMGeneralCollectedHeap::offsets._young_heap_addr, c.youngGen);
    EXPECT_EQ(VMGeneralCollectedHeap::offsets._old_heap_addr, c.oldGen);
    EXPECT_EQ(VMContiguousSpace::offsets._bottom, c.bottom);
    EXPECT_EQ(VMContiguousSpace::offsets._end, c.end);
    EXPECT_EQ(VMContiguousSpace::offsets._top, c.top);
    EXPECT_EQ(VMCollectedHeap::offsets._g1mm, c.monitoring);
    EXPECT_EQ(VMThread::offsets._thread_osthread_offset, c.osThread);
  }
}

TEST_F(VMStructsTest, OffsetsAddressesAndAlternativeNames) {
  // Static entries store the address of the value, so the tests compare pointers here, not 88.
  int klassOffset = 88;
  // Fake pointer values like this one and flagTable are only compared with what the reader
  // returns.
  void* heap = reinterpret_cast<void*>(0x1234);
  char* flagTable = reinterpret_cast<char*>(0x5678);
  // Taking the low 32 bits leaves 0x123, which is 291, as checked at the end.
  int64_t numFlags = 0x7FFFFFFF00000123;  // only the low 32 bits count
  // The names map to records under other names: _eden_space_committed fills _eden_committed,
  // _body[0] fills the symbol body offset, CompiledMethod::_method fills the nmethod method
  // offset, and TenuredGeneration::_the_space fills the general heap's _the_space. Any PermGen
  // entry at all sets _has_perm_gen.
  FakeTables tables({
      global("java_lang_Class", "_klass_offset", &klassOffset),
      global("Universe", "_collectedHeap", &heap, "CollectedHeap*"),
      field("G1MonitoringSupport", "_eden_space_committed", 504),
      field("G1MonitoringSupport", "_old_gen_used", 536),
      field("G1MonitoringSupport", "_old_used", 8),  // an older name later in the table wins
      field("Symbol", "_body[0]", 6),
      field("CompiledMethod", "_method", 112),
      field("nmethod", "_verified_entry_point", 224),
      field("TenuredGeneration", "_the_space", 288),
      field("CodeCache", "_heaps", 0, "GrowableArray<CodeHeap*>*"),
      field("PermGen", "_anything", 0),
      field("JavaFrameAnchor", "_last_Java_sp", 0),
      field("CollectedHeap", "_total_collections", 0xFFFFFFFF00000040),  // low 32 bits, sign-extended
      field("JVMFlag", "_name", 8, "const char*"),
      field("JVMFlag", "_type", 20, "int"),
      global("JVMFlag", "flags", &flagTable, "JVMFlag*"),
      global("JVMFlag", "numFlags", &numFlags, "size_t"),
      END,
  });
  // No types or constants tables are passed, so only the structure walk gives values here.
  tables.readAll();
  EXPECT_EQ(VMKlass::offsets._klass_offset, &klassOffset);
  EXPECT_EQ(VMCollectedHeap::offsets._collected_heap_addr, &heap);
  // collected_heap() reads once through the stored address &heap, returning the pointer held
  // there.
  EXPECT_EQ(VMCollectedHeap::collected_heap(), heap);
  EXPECT_EQ(VMG1MonitoringSupport::offsets._eden_committed, 504);
  // _old_gen_used gave 536 first, and the later _old_used entry replaced it with 8.
  EXPECT_EQ(VMG1MonitoringSupport::offsets._old_used, 8);
  EXPECT_EQ(VMSymbol::offsets._symbol_body_offset, 6);
  EXPECT_EQ(VMNMethod::offsets._nmethod_method_offset, 112);
  EXPECT_EQ(VMNMethod::offsets._nmethod_entry_offset, 224);
  EXPECT_EQ(VMGeneralCollectedHeap::offsets._the_space, 288);
  EXPECT_EQ(VMCodeHeap::offsets._code_heap_addr, nullptr) << "a non-static entry has no address";
  EXPECT_TRUE(VMKlass::offsets._has_perm_gen);
  EXPECT_EQ(VMThread::offsets._anchor_sp_offset, 0) << "0 is a real offset";
  // 0xFFFFFFFF00000040 keeps only its low 32 bits, 0x00000040, which is positive, so the record
  // holds 64.
  EXPECT_EQ(VMCollectedHeap::offsets._total_collections, 0x40);
  EXPECT_EQ(VMFlag::offsets._name_offset, 8);
  EXPECT_EQ(VMFlag::offsets._type_offset, 20);
  // JVMFlag::_type is declared "int" here. In the text-typed flag test, Flag::_type is "const
  // char*" and this reads false.
  EXPECT_TRUE(VMFlag::offsets.is_enum_type);
  EXPECT_EQ(VMFlag::offsets.flags_addr, flagTable);
  EXPECT_EQ(VMFlag::offsets.numFlags, 0x123);
}

// Here constants and types keep their first entry, unlike structure fields, where a later entry
// wins.
TEST_F(VMStructsTest, ConstantsAndTypes) {
  FakeTables tables(
      {END},
      {{"Klass", nullptr, 0, 200}, {"Flag", nullptr, 0, 40}, {"JVMFlag", nullptr, 0, 24}, {nullptr, nullptr, 0, 0}},
      {{"LogBytesPerWord", 3}, {"HeapWordSize", 8}, {"HeapWordSize", 4}, {nullptr, 0}});
  tables.readAll();
  // HeapWordSize is listed as 8 and then 4; the record keeps 8.
  EXPECT_EQ(VMCollectedHeap::offsets.HeapWordSize, 8) << "the first entry wins";
  // Flag, at 40 bytes, comes before JVMFlag's 24 in the types table.
  EXPECT_EQ(VMFlag::offsets._flag_size, 40) << "the first of JVMFlag and Flag wins";
}

// The logger writes to the directory in ZRA_LOG_FILE_PATH, so the test can read back what the
// readers logged.
TEST_F(VMStructsTest, MissingTablesLogFailedAndLeaveEverythingUnknown) {
  zra_test::TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");

  // Each table has one usable entry, so an empty record can only come from the hidden symbols.
  FakeTables tables({field("Klass", "_name", 24), END}, {{"Flag", nullptr, 0, 40}, {nullptr, nullptr, 0, 0}},
                    {{"HeapWordSize", 8}, {nullptr, 0}});
  // A table some of whose symbols libjvm lacks counts as missing.
  tables.hide("gHotSpotVMStructEntryAddressOffset");
  // Hiding one offset symbol drops the whole structure table, the constants stride drops the
  // constants table, and the types table loses its array symbol itself.
  tables.hide("gHotSpotVMIntConstantEntryArrayStride");
  tables.hide("gHotSpotVMTypes");
  ZRA_LOG_INFO("reading tables");
  tables.readAll();
  ZRA_LOG_INFO("tables read");
  // Waits for the marker logged after readAll; the lines logged before it are expected in the
  // returned text.
  std::string log = zra_test::waitForLog(logs.path(), "tables read");

  // The structure table was dropped whole, so even Klass::_name at 24 stays unknown.
  EXPECT_EQ(VMKlass::offsets._klass_name_offset, VM_UNKNOWN_OFFSET);
  // Unknown constants and type sizes read as 0, not VM_UNKNOWN_OFFSET.
  EXPECT_EQ(VMCollectedHeap::offsets.HeapWordSize, 0);
  EXPECT_EQ(VMFlag::offsets._flag_size, 0);
  EXPECT_NE(log.find("initVMIntConstants(const VMSymbolLookup&):["), std::string::npos) << log;
  EXPECT_NE(log.find("initVMStructsOffsets(const VMSymbolLookup&):["), std::string::npos) << log;
  // Counts only lines after the "reading tables" marker, so earlier lines in the same log file are
  // not counted.
  size_t failed = 0;
  bool reading = false;
  for (const std::string& line : zra_test::lines(log)) {
    reading = reading || line.find("] reading tables") != std::string::npos;
    // A failure line ends in "] Failed". The 8-character compare checks the line's end, not a
    // match somewhere inside it.
    if (reading && line.size() >= 8 && line.compare(line.size() - 8, 8, "] Failed") == 0) ++failed;
  }
  EXPECT_EQ(failed, 2u) << "the types table is silent:\n" << log;

  // Nothing found, nothing read.
  EXPECT_EQ(VMCollectedHeap::collected_heap(), nullptr);
  EXPECT_EQ(VMFlag::find("UseG1GC"), nullptr);
  EXPECT_EQ(VMArguments::count(), 0);
  EXPECT_TRUE(VMArguments::getArguments().empty());
  // With _env_offset unknown, no thread is found for any environment pointer.
  EXPECT_EQ(VMThread::current(reinterpret_cast<JNIEnv*>(0x1000)), nullptr);
}

// ---- flags ----

namespace {

// JDK 8's Flag: type text, name, value address, doc, flags (40 bytes).
struct TextTypedFlag {
  // The offsets of type and name reach the reader through structure entries, and the stride
  // through the types table's size.
  const char* type;
  const char* name;
  void* addr;
  const char* doc;
  uint64_t flags;
};

// JDK 17's JVMFlag: value address, name, flags, type index (24 bytes).
struct IndexTypedFlag {
  // type is an index into the reader's own list of type names, not text.
  void* addr;
  const char* name;
  int32_t flags;
  int32_t type;
};

}  // namespace

// Each flag's value lives in a local, so a write through set() can be checked on the local itself.
TEST_F(VMStructsTest, FlagsWithTextTypes) {
  // Read as long this is -16 on a 64-bit build, which is what the case's static_cast gives.
  uint64_t bigUintx = 0xFFFFFFFFFFFFFFF0ull;
  int32_t negativeInt = -5;
  // A uint is widened without sign, so it reads as 4294967280, not as a negative number.
  uint32_t bigUint = 0xFFFFFFF0u;
  bool yes = true;
  double ratio = 0.5;
  // The empty entry in the middle is counted in numFlags. find() steps over it, since UseG1GC and
  // Ratio after it are still found.
  std::vector<TextTypedFlag> flags = {
      {"uintx", "MaxRAM", &bigUintx, "", 0}, {"int", "NegInt", &negativeInt, "", 0},
      {"uint", "BigUint", &bigUint, "", 0},  {nullptr, nullptr, nullptr, nullptr, 0},
      {"bool", "UseG1GC", &yes, "", 0},      {"double", "Ratio", &ratio, "", 0},
  };
  // The "flags" static holds &table, so the reader dereferences once to get the array base; count
  // is read the same way.
  char* table = reinterpret_cast<char*>(flags.data());
  int64_t count = static_cast<int64_t>(flags.size());
  // Flag's name field is "name" here, without the underscore JVMFlag uses.
  FakeTables tables({field("Flag", "_type", offsetof(TextTypedFlag, type), "const char*"),
                     field("Flag", "name", offsetof(TextTypedFlag, name), "const char*"),
                     global("Flag", "flags", &table, "Flag*"), global("Flag", "numFlags", &count, "size_t"), END},
                    {{"Flag", nullptr, 0, sizeof(TextTypedFlag)}, {nullptr, nullptr, 0, 0}});
  tables.readAll();
  // A const char* _type entry makes the type of each flag text read from the entry.
  ASSERT_FALSE(VMFlag::offsets.is_enum_type);

  struct Case {
    const char* name;
    const char* type;
    long asLong;
    bool asBool;
  } cases[] = {
      {"MaxRAM", "uintx", static_cast<long>(bigUintx), true},
      {"NegInt", "int", -5, true},
      {"BigUint", "uint", 0xFFFFFFF0l, true},
      {"UseG1GC", "bool", 1, true},
      {"Ratio", "double", -1, true},
  };
  // Every case reads true as bool, even the double and the huge uintx. A double reads -1 as long
  // rather than being converted.
  for (const Case& c : cases) {
    VMFlag* flag = VMFlag::find(c.name);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_STREQ(flag->name(), c.name);
    EXPECT_STREQ(flag->type(), c.type) << c.name;
    EXPECT_EQ(flag->get<long>(), c.asLong) << c.name;
    EXPECT_EQ(flag->get<bool>(), c.asBool) << c.name;
  }
  // addr() is the value's address, not a copy of the value.
  EXPECT_EQ(VMFlag::find("UseG1GC")->addr(), &yes);
  EXPECT_EQ(VMFlag::find("Missing"), nullptr);
  // A null name finds nothing.
  EXPECT_EQ(VMFlag::find(nullptr), nullptr);

  // Writes through the value pointer, so the local changes.
  VMFlag::find("UseG1GC")->set(false);
  EXPECT_FALSE(yes);
  VMFlag::find("MaxRAM")->set(false);
  EXPECT_EQ(bigUintx, 0xFFFFFFFFFFFFFFF0ull) << "only a bool flag is written";
}

// Index-typed flags are named through a table of type names. Index 6 is size_t here, and index 8
// has no name.
TEST_F(VMStructsTest, FlagsWithIndexTypes) {
  zra_test::TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");

  // 1 << 20, or 1048576, must come back unchanged from get<long>.
  uint64_t size = 1 << 20;
  // A one-byte bool, so set() has to write exactly one byte; 0 and 1 are checked below.
  char no = 0;
  const char* text = "a text";
  uint64_t zero = 0;
  // Index 3 with value 0 gives the false case of get<bool>. The last entry has a null name and is
  // counted in numFlags.
  std::vector<IndexTypedFlag> flags = {
      {&size, "MaxHeapSize", 0, 6}, {&no, "PrintFlags", 0, 0}, {&text, "LogFile", 0, 8},
      {&zero, "Zero", 0, 3},        {nullptr, nullptr, 0, 0},
  };
  char* table = reinterpret_cast<char*>(flags.data());
  int64_t count = static_cast<int64_t>(flags.size());
  // The _addr entry has a null type string, so the walk skips it.
  FakeTables tables({field("JVMFlag", "_name", offsetof(IndexTypedFlag, name), "const char*"),
                     field("JVMFlag", "_type", offsetof(IndexTypedFlag, type), "int"),
                     {"JVMFlag", "_addr", nullptr, 0, 0, nullptr},
                     global("JVMFlag", "flags", &table, "JVMFlag*"),
                     global("JVMFlag", "numFlags", &count, "size_t"),
                     END},
                    {{"JVMFlag", nullptr, 0, sizeof(IndexTypedFlag)}, {nullptr, nullptr, 0, 0}});
  tables.readAll();
  ASSERT_TRUE(VMFlag::offsets.is_enum_type);

  VMFlag* heap = VMFlag::find("MaxHeapSize");
  ASSERT_NE(heap, nullptr);
  EXPECT_STREQ(heap->type(), "size_t");
  EXPECT_EQ(heap->get<long>(), 1 << 20);
  // A value of 0 reads false whatever the type index.
  EXPECT_FALSE(VMFlag::find("Zero")->get<bool>());

  // Type index 8 (a text flag on JDK 17) has no type name here.
  VMFlag* logFile = VMFlag::find("LogFile");
  ASSERT_NE(logFile, nullptr);
  // An index with no name has no type, and set() leaves its value alone, so text still reads "a
  // text".
  EXPECT_EQ(logFile->type(), nullptr);
  EXPECT_EQ(logFile->get<long>(), -1);
  EXPECT_TRUE(logFile->get<bool>());
  // Even so, set() logs "Enable LogFile", as the log check below shows.
  logFile->set(true);
  EXPECT_STREQ(text, "a text");

  // Setting true and then false writes 1 and then 0 into the single byte.
  VMFlag* print = VMFlag::find("PrintFlags");
  print->set(true);
  EXPECT_EQ(no, 1);
  print->set(false);
  EXPECT_EQ(no, 0);
  ZRA_LOG_INFO("flags done");
  std::string log = zra_test::waitForLog(logs.path(), "flags done");
  EXPECT_NE(log.find("] Enable LogFile\n"), std::string::npos) << log;
  // Each set() call logs one Enable line, so two calls give two lines.
  size_t enables = 0;
  for (const std::string& line : zra_test::lines(log)) {
    if (line.find("] Enable PrintFlags") != std::string::npos) ++enables;
  }
  EXPECT_EQ(enables, 2u) << "set(false) logs Enable too:\n" << log;
}

// ---- arguments ----

TEST_F(VMStructsTest, Arguments) {
  // The array ends in null, but only count decides how many texts are read.
  const char* texts[] = {"-Xmx64m", "-Dx=y", nullptr};
  // The static entry stores &array, so the reader goes array variable, then element, then text.
  char** array = const_cast<char**>(texts);
  int count = 2;
  FakeTables tables({global("Arguments", "_jvm_args_array", &array, "char**"),
                     global("Arguments", "_num_jvm_args", &count, "int"), END});
  tables.readAll();
  // _num_jvm_args is read through its address on every call: changing count below changes the
  // result without another readAll.
  EXPECT_EQ(VMArguments::count(), 2);
  EXPECT_EQ(VMArguments::getArguments(), (std::vector<std::string>{"-Xmx64m", "-Dx=y"}));
  // Both zero and a negative count give an empty list.
  count = 0;
  EXPECT_TRUE(VMArguments::getArguments().empty());
  count = -1;
  EXPECT_TRUE(VMArguments::getArguments().empty());
}

// ---- heap figures ----

namespace {

// A space of the Parallel or Serial layout: bottom, top and end, bytes apart.
struct Space {
  Object object;
  std::vector<char> memory;
  // Bottom sits 1024 bytes into a 4 KB buffer, so a top below bottom, like the -64 case, still
  // points inside memory.
  Space(ACE_INT32 bottomAt, ACE_INT32 topAt, ACE_INT32 endAt, ptrdiff_t used, ptrdiff_t capacity) : memory(4096) {
    char* bottom = memory.data() + 1024;
    // object holds the three pointers at the given offsets. With offsets 40, 48 and 56, the
    // default 128-byte object is enough.
    object.put(bottomAt, bottom).put(topAt, bottom + used).put(endAt, bottom + capacity);
  }
};

}  // namespace

namespace {

// The Parallel collector's generations behind their statics: eden, from and
// old spaces of 1000, 100 and 2000 bytes, with the used bytes given.
struct ParallelHeap {
  // Each space uses offset 40 for bottom, 48 for top and 56 for end. Used and capacity are simply
  // top - bottom and end - bottom.
  ParallelHeap(ptrdiff_t edenUsed, ptrdiff_t fromUsed, ptrdiff_t oldUsed)
      : eden(40, 48, 56, edenUsed, 1000), from(40, 48, 56, fromUsed, 100), old(40, 48, 56, oldUsed, 2000) {
    // The aggregate's order is _top, _bottom, _end, so this puts bottom at 40, top at 48 and end
    // at 56.
    VMMutableSpace::offsets = {48, 40, 56};  // _top, _bottom, _end as on JDK 17
    auto& ps = VMParallelScavengeMonitor::offsets;
    ps._eden_space = 32;
    ps._from_space = 40;
    ps._old_space = 160;
    // The young generation holds eden at 32 and from at 40; the old generation holds its space at
    // 160.
    young.put(32, eden.object.address()).put(40, from.object.address());
    oldGen.put(160, old.object.address());
    // Both generations are reached through statics: _young_heap_addr holds &youngStatic, which
    // holds the generation. The records keep addresses of these members, so a ParallelHeap must
    // not be copied or moved while they are in use.
    youngStatic = young.address();
    oldStatic = oldGen.address();
    ps._young_heap_addr = &youngStatic;
    ps._old_heap_addr = &oldStatic;
    // Turns on only the Parallel flag; a test that needs another collector sets it itself.
    ZRA_AgentGlobal::VMGlobals.UseParallelGC = true;
  }
  // The heap object itself holds nothing Parallel reads.
  VMCollectedHeap* heap() { return reinterpret_cast<VMCollectedHeap*>(heapObject.address()); }

  // The spaces are constructed before young and oldGen, so their addresses exist when the
  // constructor body runs.
  Space eden, from, old;
  // oldGen needs 256 bytes: the default 128 gives 136, too small for a pointer written at 160.
  Object young, oldGen{256}, heapObject;
  // The values behind _young_heap_addr and _old_heap_addr; see the constructor.
  void* youngStatic = nullptr;
  void* oldStatic = nullptr;
};

}  // namespace

// Used is 300 + 20 + 500 = 820 and total is 1000 + 100 + 2000 = 3100. The old figures are the old
// space alone.
TEST_F(VMStructsTest, ParallelFiguresSumEdenFromAndOld) {
  ParallelHeap parallel(300, 20, 500);
  Object& young = parallel.young;
  Object& oldGen = parallel.oldGen;
  ZRA_AgentGlobal::VMGlobals.UseG1GC = true;  // Parallel comes first
  VMCollectedHeap* heap = parallel.heap();

  // G1 is also on, yet Parallel's sums come back; G1 would read the zeroed heap object instead.
  EXPECT_EQ(heap->getUsedMemory(), 820u);
  EXPECT_EQ(heap->getTotalMemory(), 3100u);
  EXPECT_EQ(heap->getOldRegionUsedMemory(), 500u);
  EXPECT_EQ(heap->getOldRegionTotalMemory(), 2000u);

  // A top below its bottom adds nothing to the used sum; capacities add up
  // as they are.
  Space odd(40, 48, 56, -64, 10);
  // The from space is swapped for one with used -64 and capacity 10: used becomes 300 + 0 + 500 =
  // 800, total 1000 + 10 + 2000 = 3010.
  young.put(40, odd.object.address());
  EXPECT_EQ(heap->getUsedMemory(), 800u);
  EXPECT_EQ(heap->getTotalMemory(), 3010u);

  // Without the bounds' offsets (JDK 17's table read under the old name
  // only), nothing is read: the figure is 0, not top minus a header word.
  VMMutableSpace::offsets._bottom = VM_UNKNOWN_OFFSET;
  EXPECT_EQ(heap->getUsedMemory(), 0u);
  EXPECT_EQ(heap->getOldRegionTotalMemory(), 0u);
  // Restored, so the next step tests only the missing space.
  VMMutableSpace::offsets._bottom = 40;
  // A generation without its space.
  oldGen.put(160, static_cast<void*>(nullptr));
  EXPECT_EQ(heap->getUsedMemory(), 0u);
  EXPECT_EQ(heap->getOldRegionUsedMemory(), 0u);
}

// Unlike Parallel, Serial reaches its generations through the heap object itself, at offsets 96
// and 104.
TEST_F(VMStructsTest, SerialFiguresSumEdenFromAndTheOldSpace) {
  // Aggregate order _top, _bottom, _end: bottom at 8, top at 64, end at 16.
  VMContiguousSpace::offsets = {64, 8, 16};  // _top, _bottom, _end as on JDK 17
  auto& gen = VMGeneralCollectedHeap::offsets;
  // The generation offsets live in the heap object; the eden, from and the-space offsets live in
  // the generations.
  gen._young_heap_addr = 96;
  gen._old_heap_addr = 104;
  gen._eden_space = 736;
  gen._from_space = 744;
  gen._the_space = 288;
  // Used is 4000 + 0 + 7000 = 11000 and total is 8000 + 1000 + 16000 = 25000.
  Space eden(8, 64, 16, 4000, 8000), from(8, 64, 16, 0, 1000), old(8, 64, 16, 7000, 16000);
  // Sizes must cover the largest offset written: young 1024 for 744, oldGen 512 for 288, heap 256
  // for 104.
  Object young(1024), oldGen(512), heapObject(256);
  young.put(736, eden.object.address()).put(744, from.object.address());
  oldGen.put(288, old.object.address());
  // The heap holds both generations, which is the whole path from heap to spaces.
  heapObject.put(96, young.address()).put(104, oldGen.address());
  auto* heap = reinterpret_cast<VMCollectedHeap*>(heapObject.address());
  ZRA_AgentGlobal::VMGlobals.UseSerialGC = true;

  EXPECT_EQ(heap->getUsedMemory(), 11000u);
  EXPECT_EQ(heap->getTotalMemory(), 25000u);
  EXPECT_EQ(heap->getOldRegionUsedMemory(), 7000u);
  EXPECT_EQ(heap->getOldRegionTotalMemory(), 16000u);

  // Losing the old generation's space offset zeroes the whole used sum, as with Parallel.
  gen._the_space = VM_UNKNOWN_OFFSET;
  EXPECT_EQ(heap->getUsedMemory(), 0u);
  EXPECT_EQ(heap->getOldRegionTotalMemory(), 0u);
}

// The heap reads its summary at 568 and its monitoring support pointer at 888.
TEST_F(VMStructsTest, G1Figures) {
  auto& h = VMCollectedHeap::offsets;
  auto& m = VMG1MonitoringSupport::offsets;
  h._summary_bytes_used = 568;
  h._g1mm = 888;
  // The values and offsets below are chosen so that each sum shows which offsets count toward it.
  m = {504, 512, 520, 528, 496, 536};
  Object monitoring(1024), heapObject(1024), allocator(1024);
  // Only 100, 20 and 1000, at 504, 520 and 496, make the 1120 total. The 90 and 10 at 512 and 528
  // play no part.
  monitoring.put<size_t>(504, 100).put<size_t>(512, 90).put<size_t>(520, 20).put<size_t>(528, 10);
  monitoring.put<size_t>(496, 1000).put<size_t>(536, 700);
  // The same 568 offset is read in the allocator when _allocator is known, giving 777 instead of
  // 12345.
  heapObject.put<size_t>(568, 12345).put(888, monitoring.address());
  allocator.put<size_t>(568, 777);
  auto* heap = reinterpret_cast<VMCollectedHeap*>(heapObject.address());
  ZRA_AgentGlobal::VMGlobals.UseG1GC = true;
  ZRA_AgentGlobal::VMGlobals.UseSerialGC = true;  // G1 comes first

  // With _allocator unknown, used is the heap's own summary.
  EXPECT_EQ(heap->getUsedMemory(), 12345u);
  // 100 + 20 + 1000.
  EXPECT_EQ(heap->getTotalMemory(), 1120u);
  EXPECT_EQ(heap->getOldRegionUsedMemory(), 700u);
  EXPECT_EQ(heap->getOldRegionTotalMemory(), 1000u);

  // With _allocator known, the allocator's summary; a null allocator gives 0.
  h._allocator = 32;
  // Once _allocator is known, used reads the allocator pointer at heap + 32, then its value at
  // that object's 568.
  heapObject.put(32, allocator.address());
  EXPECT_EQ(heap->getUsedMemory(), 777u);
  // A null allocator gives 0 rather than a read through null.
  heapObject.put(32, static_cast<void*>(nullptr));
  EXPECT_EQ(heap->getUsedMemory(), 0u);

  // No monitoring support object.
  heapObject.put(888, static_cast<void*>(nullptr));
  EXPECT_EQ(heap->getTotalMemory(), 0u);
  EXPECT_EQ(heap->getOldRegionUsedMemory(), 0u);
  h._g1mm = VM_UNKNOWN_OFFSET;
  EXPECT_EQ(heap->getOldRegionTotalMemory(), 0u);
}

namespace {

// A figure as read (none: not readable) and as the plain getter gives it.
struct ReadCase {
  // read is the optional the reader returns, want is the expected optional, and plain is the
  // expected value with none shown as 0.
  const char* name;
  VMHeapFigure read;
  VMHeapFigure want;
  ACE_UINT64 plain;
};

// Each case checks both the optional and that none maps to 0.
void expectReads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    EXPECT_EQ(c.read, c.want) << c.name;
    EXPECT_EQ(c.read.value_or(0), c.plain) << c.name;
  }
}

}  // namespace

// A figure that is truly 0 (an old region still empty) is read as 0; one that
// cannot be read is none, where the plain getters give 0 for both.
TEST_F(VMStructsTest, AFigureOfZeroIsReadAndAnUnreadOneIsNone) {
  {
    // The G1 offsets are set as in G1Figures, but here the allocator's summary and the old used
    // are both 0.
    SCOPED_TRACE("G1");
    auto& h = VMCollectedHeap::offsets;
    h._summary_bytes_used = 568;
    h._g1mm = 888;
    h._allocator = 32;
    // Same order as in G1Figures, so total is again 100 + 20 + 1000.
    VMG1MonitoringSupport::offsets = {504, 512, 520, 528, 496, 536};
    Object monitoring(1024), heapObject(1024), allocator(1024);
    monitoring.put<size_t>(504, 100).put<size_t>(520, 20).put<size_t>(496, 1000).put<size_t>(536, 0);
    // Reading a real 0 gives the figure 0, not none.
    allocator.put<size_t>(568, 0);
    heapObject.put(32, allocator.address()).put(888, monitoring.address());
    auto* heap = reinterpret_cast<VMCollectedHeap*>(heapObject.address());
    ZRA_AgentGlobal::VMGlobals.UseG1GC = true;
    // A null environment is passed, yet G1 still reads, so the environment only matters for
    // collectors with no readers here.
    expectReads({{"nothing allocated yet", heap->usedMemory(nullptr), VMHeapFigure(0), 0},
                 {"committed", heap->totalMemory(nullptr), VMHeapFigure(1120), 1120},
                 {"old region empty", heap->oldRegionUsedMemory(), VMHeapFigure(0), 0},
                 {"old region committed", heap->oldRegionTotalMemory(), VMHeapFigure(1000), 1000}});
    // The allocator and the monitoring support not set up yet.
    heapObject.put(32, static_cast<void*>(nullptr)).put(888, static_cast<void*>(nullptr));
    expectReads({{"no allocator", heap->usedMemory(nullptr), std::nullopt, 0},
                 {"no monitoring support", heap->totalMemory(nullptr), std::nullopt, 0},
                 {"no monitoring support, old used", heap->oldRegionUsedMemory(), std::nullopt, 0},
                 {"no monitoring support, old total", heap->oldRegionTotalMemory(), std::nullopt, 0}});
    // Two of the three committed sizes would make a total that looks right.
    heapObject.put(888, monitoring.address());
    // Without eden, the total stays none instead of the survivor and old committed summed alone.
    VMG1MonitoringSupport::offsets._eden_committed = VM_UNKNOWN_OFFSET;
    expectReads({{"no eden committed", heap->totalMemory(nullptr), std::nullopt, 0}});
    resetRecords();
  }
  {
    SCOPED_TRACE("Parallel");
    // Only eden has used bytes, so the old space reads a real 0 while used is 300.
    ParallelHeap parallel(300, 0, 0);
    VMCollectedHeap* heap = parallel.heap();
    expectReads({{"used", heap->usedMemory(nullptr), VMHeapFigure(300), 300},
                 {"old space empty", heap->oldRegionUsedMemory(), VMHeapFigure(0), 0}});
    // Losing the old space turns the whole used figure into none, not just the old part.
    parallel.oldGen.put(160, static_cast<void*>(nullptr));
    expectReads({{"old generation without its space", heap->usedMemory(nullptr), std::nullopt, 0},
                 {"old generation without its space, old total", heap->oldRegionTotalMemory(), std::nullopt, 0}});
    resetRecords();
  }
  {
    SCOPED_TRACE("another collector");
    // No collector flag is set after the reset, so none of the three readers applies.
    Object heapObject;
    auto* heap = reinterpret_cast<VMCollectedHeap*>(heapObject.address());
    // Without a JNI environment, as inside a GC event: nothing is read.
    expectReads({{"used", heap->usedMemory(nullptr), std::nullopt, 0},
                 {"total", heap->totalMemory(nullptr), std::nullopt, 0},
                 {"old used", heap->oldRegionUsedMemory(), std::nullopt, 0},
                 {"old total", heap->oldRegionTotalMemory(), std::nullopt, 0}});
  }
}

namespace {

// A heap laid out for every collector at once (their fields do not overlap):
// Serial's generations inside it, Parallel's behind their statics, G1's
// summary and monitoring support, the reserved region and the counts. Every
// figure reads a known value that is not 0.
class FullHeap {
 public:
  // The Parallel member was built before this body and set its own records and UseParallelGC. Each
  // test below sets the three flags itself.
  FullHeap() {
    auto& gen = VMGeneralCollectedHeap::offsets;
    // The same Serial layout as the Serial test: bottom 8, top 64, end 16.
    VMContiguousSpace::offsets = {64, 8, 16};
    gen._young_heap_addr = 96;
    gen._old_heap_addr = 104;
    gen._eden_space = 736;
    gen._from_space = 744;
    gen._the_space = 288;
    // Serial's from space has 10 used bytes, so every Serial figure is non-zero.
    m_serialYoung.put(736, m_serialEden.object.address()).put(744, m_serialFrom.object.address());
    m_serialOld.put(288, m_serialOldSpace.object.address());
    m_heap.put(96, m_serialYoung.address()).put(104, m_serialOld.address());

    // _allocator is not set, so the G1 used figure is the heap's own 12345.
    auto& h = VMCollectedHeap::offsets;
    h._summary_bytes_used = 568;
    h._g1mm = 888;
    VMG1MonitoringSupport::offsets = {504, 512, 520, 528, 496, 536};
    // Total is 100 + 20 + 1000 = 1120, and old used is 700.
    m_monitoring.put<size_t>(504, 100).put<size_t>(520, 20).put<size_t>(496, 1000).put<size_t>(536, 700);
    m_heap.put<size_t>(568, 12345).put(888, m_monitoring.address());

    // Max reads the word count at _reserved + MemRegion_word_size = 40, then multiplies by
    // HeapWordSize: (1 << 20) × 8 = 8388608 bytes.
    h._reserved = 32;
    h.MemRegion_word_size = 8;
    h.HeapWordSize = 8;
    // The total collections count is a 32-bit value at 64; the full count is at 68, four bytes on.
    h._total_collections = 64;
    m_heap.put<uint64_t>(40, 1 << 20).put<uint32_t>(64, 7).put<uint32_t>(68, 2);
  }
  // The same heap object serves every collector; the GC flags choose which fields are read.
  const VMCollectedHeap* heap() { return reinterpret_cast<const VMCollectedHeap*>(m_heap.address()); }

 private:
  // Members are built in this order, before the constructor body that links them.
  Space m_serialEden{8, 64, 16, 4000, 8000}, m_serialFrom{8, 64, 16, 10, 1000},
      m_serialOldSpace{8, 64, 16, 7000, 16000};
  Object m_serialYoung{1024}, m_serialOld{512};
  // Keeps &youngStatic and &oldStatic in the records, so a FullHeap must stay in place while they
  // are in use.
  ParallelHeap m_parallel{300, 20, 500};
  Object m_monitoring{1024}, m_heap{1024};
};

// Plain getters that turn an unreadable figure into 0.
typedef ACE_UINT64 (*FigureReader)(const VMCollectedHeap*);

// Index order matters: MissingEntry::figure indexes this array.
const struct Figure {
  const char* name;  // as logged
  FigureReader read;
} kFigures[] = {
    {"used", [](const VMCollectedHeap* h) { return h->getUsedMemory(); }},
    {"total", [](const VMCollectedHeap* h) { return h->getTotalMemory(); }},
    {"old used", [](const VMCollectedHeap* h) { return h->getOldRegionUsedMemory(); }},
    {"old total", [](const VMCollectedHeap* h) { return h->getOldRegionTotalMemory(); }},
    {"max", [](const VMCollectedHeap* h) { return h->getMaxMemory(); }},
    {"total collections", [](const VMCollectedHeap* h) { return ACE_UINT64{h->getTotalCollections()}; }},
    {"full collections", [](const VMCollectedHeap* h) { return ACE_UINT64{h->getTotalFullCollections()}; }},
};

// The first four figures of kFigures as read for a GC event.
typedef VMHeapFigure (*HeapFigureReader)(const VMCollectedHeap*);
// Same order as the first four of kFigures, so one index serves both arrays.
const HeapFigureReader kHeapFigures[] = {
    [](const VMCollectedHeap* h) { return h->usedMemory(nullptr); },
    [](const VMCollectedHeap* h) { return h->totalMemory(nullptr); },
    [](const VMCollectedHeap* h) { return h->oldRegionUsedMemory(); },
    [](const VMCollectedHeap* h) { return h->oldRegionTotalMemory(); },
};

enum class Gc { Serial, Parallel, G1 };

// One entry that this JVM's tables lack, and the figure that then reads 0.
struct MissingEntry {
  // Used as the test's name suffix, so it must be a unique identifier.
  const char* name;
  Gc gc;
  // 0 is used, 1 total, 2 old used, 3 old total, 4 max, 5 total collections, 6 full collections.
  size_t figure;  // in kFigures
  // Knocks out one record after FullHeap has filled them all.
  void (*lose)();
  const char* entry;  // as logged
};

// Offsets are lost as VM_UNKNOWN_OFFSET, addresses as null and constants as 0, matching how each
// kind reads as unknown. TotalCollections zeroes full collections too, since that count is read
// just past it.
const MissingEntry kMissingEntries[] = {
    {"SerialYoungGen", Gc::Serial, 0, [] { VMGeneralCollectedHeap::offsets._young_heap_addr = VM_UNKNOWN_OFFSET; },
     "GenCollectedHeap|SerialHeap::_young_gen"},
    {"SerialSpaceEnd", Gc::Serial, 3, [] { VMContiguousSpace::offsets._end = VM_UNKNOWN_OFFSET; },
     "Space|ContiguousSpace::_end"},
    {"SerialTheSpace", Gc::Serial, 2, [] { VMGeneralCollectedHeap::offsets._the_space = VM_UNKNOWN_OFFSET; },
     "OneContigSpaceCardGeneration|TenuredGeneration::_the_space"},
    {"ParallelSpaceBottom", Gc::Parallel, 0, [] { VMMutableSpace::offsets._bottom = VM_UNKNOWN_OFFSET; },
     "ImmutableSpace|MutableSpace::_bottom"},
    {"ParallelOldGen", Gc::Parallel, 3, [] { VMParallelScavengeMonitor::offsets._old_heap_addr = nullptr; },
     "ParallelScavengeHeap::_old_gen"},
    {"G1Summary", Gc::G1, 0, [] { VMCollectedHeap::offsets._summary_bytes_used = VM_UNKNOWN_OFFSET; },
     "G1CollectedHeap|G1Allocator::_summary_bytes_used"},
    {"G1MonitoringSupport", Gc::G1, 2, [] { VMCollectedHeap::offsets._g1mm = VM_UNKNOWN_OFFSET; },
     "G1CollectedHeap::_g1mm|_monitoring_support"},
    // Eden and old committed alone would make a total that looks right.
    {"G1SurvivorCommitted", Gc::G1, 1,
     [] { VMG1MonitoringSupport::offsets._survivor_committed = VM_UNKNOWN_OFFSET; },
     "G1MonitoringSupport::_survivor_committed|_survivor_space_committed"},
    {"HeapWordSize", Gc::Parallel, 4, [] { VMCollectedHeap::offsets.HeapWordSize = 0; }, "HeapWordSize"},
    {"TotalCollections", Gc::G1, 6, [] { VMCollectedHeap::offsets._total_collections = VM_UNKNOWN_OFFSET; },
     "CollectedHeap::_total_collections"},
};

// Lets gtest print the case by its name in failure messages.
void PrintTo(const MissingEntry& c, std::ostream* out) { *out << c.name; }

// A separate fixture, since parameterised tests cannot use VMStructsTest; it resets the same way.
class VMStructsMissingEntry : public ::testing::TestWithParam<MissingEntry> {
 protected:
  void SetUp() override { resetRecords(); }
  void TearDown() override { resetRecords(); }
};

}  // namespace

// A figure whose structures the tables lack reads 0, without reading through
// the unknown entry, and the log says which entry, once per figure.
TEST_P(VMStructsMissingEntry, FigureReadsZeroAndTheLogSaysWhyOnce) {
  // Each case gets its own log directory, so counting lines never sees another case's output.
  const MissingEntry& c = GetParam();
  zra_test::TempDir logs;
  setenv("ZRA_LOG_FILE_PATH", logs.path().c_str(), 1);
  ZRA_Logger::setLogPath("x");
  // Built after the log path is set, before any figure is read.
  FullHeap full;
  auto& g = ZRA_AgentGlobal::VMGlobals;
  // Overwrites all three flags, including the Parallel one ParallelHeap turned on, so exactly one
  // collector is chosen.
  g.UseSerialGC = c.gc == Gc::Serial;
  g.UseParallelGC = c.gc == Gc::Parallel;
  g.UseG1GC = c.gc == Gc::G1;
  // Every figure is non-zero first, so a 0 after lose() can only come from the lost entry.
  for (const Figure& figure : kFigures) EXPECT_NE(figure.read(full.heap()), 0u) << figure.name;

  // Changes only the record; the heap memory is untouched.
  c.lose();
  const Figure& figure = kFigures[c.figure];
  // Read twice, so the single log line counted below shows that a repeated read does not log
  // again.
  EXPECT_EQ(figure.read(full.heap()), 0u);
  EXPECT_EQ(figure.read(full.heap()), 0u);
  // Where a heap figure may be left out, it is none rather than 0.
  if (c.figure < sizeof(kHeapFigures) / sizeof(kHeapFigures[0])) {
    // The optional form applies only to the first four figures.
    EXPECT_EQ(kHeapFigures[c.figure](full.heap()), std::nullopt);
  }
  ZRA_LOG_INFO("figures read");
  std::string log = zra_test::waitForLog(logs.path(), "figures read");

  // For SerialYoungGen this reads "] Heap figure used reads 0 :
  // GenCollectedHeap|SerialHeap::_young_gen not found in the JVM's structure table".
  std::string expected = std::string("] Heap figure ") + figure.name + " reads 0 : " + c.entry +
                         " not found in the JVM's structure table";
  // explained counts the exact ERROR line; figureLines counts any heap figure line at all.
  size_t explained = 0, figureLines = 0;
  for (const std::string& line : zra_test::lines(log)) {
    if (line.find("] Heap figure ") == std::string::npos) continue;
    ++figureLines;
    size_t at = line.find(expected);
    // The match must end the line, so extra text after the entry would fail the test.
    if (at != std::string::npos && at + expected.size() == line.size() &&
        line.find("[ERROR]") != std::string::npos) {
      ++explained;
    }
  }
  EXPECT_EQ(explained, 1u) << expected << "\n" << log;
  // No other heap figure line, not even from the baseline reads or the optional read.
  EXPECT_EQ(figureLines, 1u) << log;
}

// Each case's name becomes the test name suffix, for example SerialYoungGen.
INSTANTIATE_TEST_SUITE_P(Cases, VMStructsMissingEntry, ::testing::ValuesIn(kMissingEntries),
                         [](const ::testing::TestParamInfo<MissingEntry>& info) { return info.param.name; });

// With no collector flag set, only the JVM-based path is left.
TEST_F(VMStructsTest, OtherCollectorsWithoutAJvmGiveZero) {
  Object heapObject;
  auto* heap = reinterpret_cast<VMCollectedHeap*>(heapObject.address());
  // The test process runs no JVM, so this path has nothing to read.
  ASSERT_EQ(ZRA_AgentGlobal::VMGlobals.java_vm, nullptr);
  EXPECT_EQ(heap->getUsedMemory(), 0u);
  EXPECT_EQ(heap->getTotalMemory(), 0u);
  EXPECT_EQ(heap->getOldRegionUsedMemory(), 0u);
  EXPECT_EQ(heap->getOldRegionTotalMemory(), 0u);
}

// The reserved region's word count sits at 32 + 8 = 40; the two counts sit at 64 and 68.
TEST_F(VMStructsTest, MaxMemoryAndCollections) {
  auto& h = VMCollectedHeap::offsets;
  Object heapObject;
  // 1 << 20 words, with 7 total collections and 2 full collections.
  heapObject.put<uint64_t>(40, 1 << 20).put<uint32_t>(64, 7).put<uint32_t>(68, 2);
  auto* heap = reinterpret_cast<VMCollectedHeap*>(heapObject.address());
  h._reserved = 32;
  h.MemRegion_word_size = 8;
  // The word count is present, but without a word size the result is 0.
  EXPECT_EQ(heap->getMaxMemory(), 0u) << "no HeapWordSize";
  h.HeapWordSize = 8;
  // (1 << 20) × 8 = 8 MiB.
  EXPECT_EQ(heap->getMaxMemory(), 8u << 20);
  EXPECT_EQ(heap->getTotalCollections(), 0u);
  EXPECT_EQ(heap->getTotalFullCollections(), 0u);
  // Both counts need this offset; the full count is read four bytes after it.
  h._total_collections = 64;
  EXPECT_EQ(heap->getTotalCollections(), 7u);
  EXPECT_EQ(heap->getTotalFullCollections(), 2u);
}

// ---- threads ----

TEST_F(VMStructsTest, ThreadFromItsJniEnvironment) {
  // The environment sits 512 bytes into the thread, so current() finds the thread by subtracting
  // _env_offset.
  Object thread(1024);
  auto& t = VMThread::offsets;
  // Before _env_offset is known, current() gives null.
  auto* env = reinterpret_cast<JNIEnv*>(thread.at(512));
  EXPECT_EQ(VMThread::current(env), nullptr) << "before loadVMStructs";
  t._env_offset = 512;
  // 512 bytes back from the environment is the thread's base.
  VMThread* self = VMThread::current(env);
  EXPECT_EQ(static_cast<void*>(self), thread.address());
  EXPECT_EQ(VMThread::current(nullptr), nullptr);

  EXPECT_EQ(self->jThread(), nullptr);
  // jThread() gives the address of the field at 648, not the value stored there, which is why it
  // is compared with thread.at(648).
  t._threadObj_offset = 648;
  EXPECT_EQ(self->jThread(), thread.at(648));

  // The allocation buffer sits inside the thread at _tlab.
  std::vector<char> buffer(4096);
  // The buffer's fields sit at _tlab plus 8, 24 and 40: top is buffer + 100, end is buffer + 1700,
  // and the desired size is 512.
  thread.put(256 + 8, buffer.data() + 100).put(256 + 24, buffer.data() + 1700).put<size_t>(256 + 40, 512);
  EXPECT_EQ(self->tlab_size(), 0u);
  EXPECT_EQ(self->tlab_desired_size(), 0u);
  // Until these offsets are set both sizes read 0; after it, the size is 1700 - 100 = 1600.
  t._tlab_offset = 256;
  t._thread_local_top_offset = 8;
  t._thread_local_end_offset = 24;
  t._thread_local_desired_size_offset = 40;
  EXPECT_EQ(self->tlab_size(), 1600u) << "end minus top, in bytes";
  EXPECT_EQ(self->tlab_desired_size(), 512u);
}

// ---- the dumps ----

TEST_F(VMStructsTest, DumpsWriteEveryRecordToTheConsole) {
  // The dumps print to stdout, so stdout is pointed at a file for the duration of the test.
  zra_test::TempDir dir;
  std::string file = dir.path() + "/stdout";
  // Flushes first, so output buffered earlier does not end up in the file.
  std::fflush(stdout);
  // A copy of the real stdout, put back at the end.
  int saved = dup(STDOUT_FILENO);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDOUT_FILENO);
  // stdout still refers to the file after this close.
  close(fd);

  int klassOffset = 88;
  VMKlass::offsets._klass_offset = &klassOffset;
  VMThread::offsets._thread_state_offset = 824;
  VMFlag::offsets.is_enum_type = true;
  // These values make some lines show: 88 through the _klass_offset address, 824 for the thread
  // state, and 1 for is_enum_type.
  VMKlass::test();
  VMSymbol::test();
  VMThread::test();
  VMCollectedHeap::test();
  VMG1MonitoringSupport::test();
  VMParallelScavengeMonitor::test();
  VMGeneralCollectedHeap::test();
  VMVirtualSpace::test();
  VMMutableSpace::test();
  VMArguments::test();
  VMFlag::test();
  std::string text;
  // Waits for VMFlag's is_enum_type line, printed by the last dump.
  zra_test::waitFor([&] {
    text = zra_test::readFile(file);
    return text.find("offsets.is_enum_type:1\n") != std::string::npos;
  });
  // Flushes again, so the dumps' output goes to the file and not to the real stdout.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  // Unknown offsets print -1, unknown constants and type sizes print 0, and an address record left
  // null prints 0.
  for (const char* line : {"static void VMKlass::test():[", "\n*( int* ) offsets._klass_offset:88\n",
                           "\n*( int* ) offsets._oop_size_offset:0\n", "\noffsets._thread_state_offset:824\n",
                           "\noffsets._symbol_body_offset:-1\n", "\n*( uint64_t** ) offsets._collected_heap_addr:0\n",
                           "\noffsets._old_used:-1\n", "\n*( uint64_t** ) offsets._young_heap_addr:0\n",
                           "\noffsets._the_space:-1\n", "\noffsets._alignment:-1\n", "\noffsets._top:-1\n",
                           "\n*( int* ) offsets._num_jvm_args:0\n", "\noffsets._flag_size:0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // More than two lines for each of the eleven dumps.
  EXPECT_EQ(zra_test::lines(text).size() > 11u * 2, true) << text;
}
