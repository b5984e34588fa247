// The exported layout tables of libjvm, read into the offset records; the
// records' dumps; the JVM-ready step that adds the JNI ids.
#include "ZRA_VMStructs.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_jniAPI.h"

// Each record keeps one process-wide Offsets instance. The three init functions and loadVMStructs
// write these instances, and the test dumps read them.
VMKlass::Offsets VMKlass::offsets;
VMSymbol::Offsets VMSymbol::offsets;
VMThread::Offsets VMThread::offsets;
VMMethod::Offsets VMMethod::offsets;
VMNMethod::Offsets VMNMethod::offsets;
VMCodeHeap::Offsets VMCodeHeap::offsets;
VMFlag::Offsets VMFlag::offsets;
VMArguments::Offsets VMArguments::offsets;
VMCollectedHeap::Offsets VMCollectedHeap::offsets;
VMG1MonitoringSupport::Offsets VMG1MonitoringSupport::offsets;
VMMutableSpace::Offsets VMMutableSpace::offsets;
VMContiguousSpace::Offsets VMContiguousSpace::offsets;
VMVirtualSpace::Offsets VMVirtualSpace::offsets;
VMParallelScavengeMonitor::Offsets VMParallelScavengeMonitor::offsets;
VMGeneralCollectedHeap::Offsets VMGeneralCollectedHeap::offsets;
VMKlassMemoryUsage::Offsets VMKlassMemoryUsage::offsets;

namespace {

// ---- the exported tables ----

// The values of a table's symbols; false when libjvm lacks one of them.
bool exported(const VMSymbolLookup& lookup, std::initializer_list<std::pair<const char*, ACE_UINT64*>> symbols) {
  // Stops at the first symbol libjvm does not export, so values stored for earlier symbols stay
  // written while later outputs keep what the caller put there. Each symbol names a variable whose
  // 64-bit contents are read, not the symbol's own address.
  for (const auto& symbol : symbols) {
    const void* at = lookup(symbol.first);
    if (at == nullptr) return false;
    *symbol.second = vmLoad<ACE_UINT64>(at);
  }
  return true;
}

// One entry of the structure-field table.
struct FieldEntry {
  // The type, field and type-string names point into libjvm's own strings. The entry loop skips
  // any entry that lacks one of the three.
  const char* typeName;
  const char* fieldName;
  const char* typeString;
  ACE_INT32 offset;     // low 32 bits of the offset field, sign-extended
  const char* address;  // of a static field
};

// "A|B" matches A and B; "*" matches anything.
bool matches(const char* pattern, const char* text) {
  // A lone "*" is checked only as the whole pattern; inside an alternation "*" is compared
  // literally. Each '|'-separated part must equal the whole text: for "Space|ContiguousSpace" and
  // the text "ContiguousSpace", the part "Space" fails on length 5 against 15 and the second part
  // matches.
  if (std::strcmp(pattern, "*") == 0) return true;
  size_t length = std::strlen(text);
  for (const char* at = pattern;;) {
    const char* bar = std::strchr(at, '|');
    size_t part = bar != nullptr ? static_cast<size_t>(bar - at) : std::strlen(at);
    // The length check comes before strncmp so a part cannot match just a prefix of the text, e.g.
    // "_body" against "_body[0]".
    if (part == length && std::strncmp(at, text, length) == 0) return true;
    if (bar == nullptr) return false;
    at = bar + 1;
  }
}

// Maps a (type, field) pattern pair to the store that copies a matching entry into a record. One
// entry can fire several rows, and a row can fire for several entries, with the last one read
// winning.
struct FieldRule {
  const char* type;
  const char* field;
  void (*store)(const FieldEntry&);
};

// ZRA_OFFSET keeps the entry's instance offset. ZRA_ADDRESS keeps the address of a static field,
// cast to the record field's pointer type, so the value behind it is read later, not during the
// scan.
#define ZRA_OFFSET(RECORD, FIELD) [](const FieldEntry& e) { RECORD::offsets.FIELD = e.offset; }
#define ZRA_ADDRESS(RECORD, FIELD, TYPE) \
  [](const FieldEntry& e) { RECORD::offsets.FIELD = reinterpret_cast<TYPE>(const_cast<char*>(e.address)); }

// Every rule is tried for every entry. When libjvm exports two entries that match rules writing
// the same record field, such as _summary_bytes_used under G1CollectedHeap and G1Allocator, the
// one later in libjvm's table overwrites the earlier.
const FieldRule kFieldRules[] = {
    {"Klass", "_name", ZRA_OFFSET(VMKlass, _klass_name_offset)},
    {"java_lang_Class", "_klass_offset", ZRA_ADDRESS(VMKlass, _klass_offset, int*)},
    {"InstanceKlass", "_class_loader_data", ZRA_OFFSET(VMKlass, _class_loader_data_offset)},
    {"InstanceKlass", "_methods", ZRA_OFFSET(VMKlass, _methods_offset)},
    {"InstanceKlass", "_methods_jmethod_ids", ZRA_OFFSET(VMKlass, _jmethod_ids_offset)},
    {"PermGen", "*", [](const FieldEntry&) { VMKlass::offsets._has_perm_gen = true; }},
    {"ParallelScavengeHeap", "_young_gen", ZRA_ADDRESS(VMParallelScavengeMonitor, _young_heap_addr, void*)},
    {"ParallelScavengeHeap", "_old_gen", ZRA_ADDRESS(VMParallelScavengeMonitor, _old_heap_addr, void*)},
    {"PSYoungGen", "_virtual_space", ZRA_OFFSET(VMParallelScavengeMonitor, _young_gen_virtual_space)},
    {"PSYoungGen", "_eden_space", ZRA_OFFSET(VMParallelScavengeMonitor, _eden_space)},
    {"PSYoungGen", "_from_space", ZRA_OFFSET(VMParallelScavengeMonitor, _from_space)},
    {"PSOldGen", "_virtual_space", ZRA_OFFSET(VMParallelScavengeMonitor, _old_gen_virtual_space)},
    {"PSOldGen", "_object_space", ZRA_OFFSET(VMParallelScavengeMonitor, _old_space)},
    {"PSVirtualSpace", "_reserved_low_addr", ZRA_OFFSET(VMVirtualSpace, _low_boundary)},
    {"PSVirtualSpace", "_reserved_high_addr", ZRA_OFFSET(VMVirtualSpace, _high_boundary)},
    {"PSVirtualSpace", "_committed_low_addr", ZRA_OFFSET(VMVirtualSpace, _low)},
    {"PSVirtualSpace", "_committed_high_addr", ZRA_OFFSET(VMVirtualSpace, _high)},
    {"PSVirtualSpace", "_alignment", ZRA_OFFSET(VMVirtualSpace, _alignment)},
    {"Arguments", "_jvm_args_array", ZRA_ADDRESS(VMArguments, _jvm_args_array, char***)},
    {"Arguments", "_num_jvm_args", ZRA_ADDRESS(VMArguments, _num_jvm_args, int*)},
    {"CollectedHeap", "_is_gc_active", ZRA_OFFSET(VMCollectedHeap, _is_gc_active)},
    {"CollectedHeap", "_reserved", ZRA_OFFSET(VMCollectedHeap, _reserved)},
    {"CollectedHeap", "_total_collections", ZRA_OFFSET(VMCollectedHeap, _total_collections)},
    {"ContiguousSpace", "_top", ZRA_OFFSET(VMContiguousSpace, _top)},
    // JDK 25 has no Space: ContiguousSpace holds the bounds itself.
    {"Space|ContiguousSpace", "_bottom", ZRA_OFFSET(VMContiguousSpace, _bottom)},
    {"Space|ContiguousSpace", "_end", ZRA_OFFSET(VMContiguousSpace, _end)},
    {"DefNewGeneration", "_eden_space", ZRA_OFFSET(VMGeneralCollectedHeap, _eden_space)},
    {"DefNewGeneration", "_from_space", ZRA_OFFSET(VMGeneralCollectedHeap, _from_space)},
    {"DefNewGeneration", "_to_space", ZRA_OFFSET(VMGeneralCollectedHeap, _to_space)},
    {"G1CollectedHeap", "_summary_bytes_used", ZRA_OFFSET(VMCollectedHeap, _summary_bytes_used)},
    // JDK 25 names the monitoring support _monitoring_support.
    {"G1CollectedHeap", "_g1mm|_monitoring_support", ZRA_OFFSET(VMCollectedHeap, _g1mm)},
    {"G1CollectedHeap", "_allocator", ZRA_OFFSET(VMCollectedHeap, _allocator)},
    {"G1Allocator", "_summary_bytes_used", ZRA_OFFSET(VMCollectedHeap, _summary_bytes_used)},
    {"G1MonitoringSupport", "_eden_committed|_eden_space_committed",
     ZRA_OFFSET(VMG1MonitoringSupport, _eden_committed)},
    {"G1MonitoringSupport", "_eden_used|_eden_space_used", ZRA_OFFSET(VMG1MonitoringSupport, _eden_used)},
    {"G1MonitoringSupport", "_survivor_committed|_survivor_space_committed",
     ZRA_OFFSET(VMG1MonitoringSupport, _survivor_committed)},
    {"G1MonitoringSupport", "_survivor_used|_survivor_space_used", ZRA_OFFSET(VMG1MonitoringSupport, _survivor_used)},
    {"G1MonitoringSupport", "_old_committed|_old_gen_committed", ZRA_OFFSET(VMG1MonitoringSupport, _old_committed)},
    {"G1MonitoringSupport", "_old_used|_old_gen_used", ZRA_OFFSET(VMG1MonitoringSupport, _old_used)},
    // JDK 25's Serial heap is a SerialHeap with no GenCollectedHeap above it.
    {"GenCollectedHeap|SerialHeap", "_young_gen", ZRA_OFFSET(VMGeneralCollectedHeap, _young_heap_addr)},
    {"GenCollectedHeap|SerialHeap", "_old_gen", ZRA_OFFSET(VMGeneralCollectedHeap, _old_heap_addr)},
    {"OneContigSpaceCardGeneration|TenuredGeneration", "_the_space", ZRA_OFFSET(VMGeneralCollectedHeap, _the_space)},
    // JDK 8 keeps a Parallel space's bounds in ImmutableSpace, later JDKs in
    // MutableSpace itself.
    {"ImmutableSpace|MutableSpace", "_bottom", ZRA_OFFSET(VMMutableSpace, _bottom)},
    {"ImmutableSpace|MutableSpace", "_end", ZRA_OFFSET(VMMutableSpace, _end)},
    {"MutableSpace", "_top", ZRA_OFFSET(VMMutableSpace, _top)},
    {"MemRegion", "_start", ZRA_OFFSET(VMCollectedHeap, MemRegion_start)},
    {"MemRegion", "_word_size", ZRA_OFFSET(VMCollectedHeap, MemRegion_word_size)},
    // Moved up into Thread by JDK 25.
    {"JavaThread|Thread", "_osthread", ZRA_OFFSET(VMThread, _thread_osthread_offset)},
    {"JavaThread", "_anchor", ZRA_OFFSET(VMThread, _thread_anchor_offset)},
    {"JavaThread", "_thread_state", ZRA_OFFSET(VMThread, _thread_state_offset)},
    {"JavaThread", "_stack_size", ZRA_OFFSET(VMThread, _stack_size_offset)},
    {"JavaThread", "_threadObj", ZRA_OFFSET(VMThread, _threadObj_offset)},
    {"JavaFrameAnchor", "_last_Java_sp", ZRA_OFFSET(VMThread, _anchor_sp_offset)},
    {"JavaFrameAnchor", "_last_Java_pc", ZRA_OFFSET(VMThread, _anchor_pc_offset)},
    {"OSThread", "_thread_id", ZRA_OFFSET(VMThread, _osthread_id_offset)},
    {"OSThread", "_pthread_id", ZRA_OFFSET(VMThread, _pthread_id_offset)},
    {"Thread", "_allocated_bytes", ZRA_OFFSET(VMThread, _allocated_bytes_offset)},
    {"Thread", "_tlab", ZRA_OFFSET(VMThread, _tlab_offset)},
    {"ThreadLocalAllocBuffer", "_start", ZRA_OFFSET(VMThread, _thread_local_start_offset)},
    {"ThreadLocalAllocBuffer", "_top", ZRA_OFFSET(VMThread, _thread_local_top_offset)},
    {"ThreadLocalAllocBuffer", "_end", ZRA_OFFSET(VMThread, _thread_local_end_offset)},
    {"ThreadLocalAllocBuffer", "_desired_size", ZRA_OFFSET(VMThread, _thread_local_desired_size_offset)},
    {"Symbol", "_length", ZRA_OFFSET(VMSymbol, _symbol_length_offset)},
    {"Symbol", "_length_and_refcount", ZRA_OFFSET(VMSymbol, _symbol_length_and_refcount_offset)},
    {"Symbol", "_body[0]|_body", ZRA_OFFSET(VMSymbol, _symbol_body_offset)},
    {"Symbol", "_refcount", ZRA_OFFSET(VMSymbol, _symbol_refcount_offset)},
    {"Universe", "_collectedHeap", ZRA_ADDRESS(VMCollectedHeap, _collected_heap_addr, void*)},
    {"CodeBlob", "_frame_size", ZRA_OFFSET(VMNMethod, _frame_size_offset)},
    {"CodeBlob", "_frame_complete_offset", ZRA_OFFSET(VMNMethod, _frame_complete_offset)},
    {"CodeBlob", "_name", ZRA_OFFSET(VMNMethod, _nmethod_name_offset)},
    {"CompiledMethod|nmethod", "_method", ZRA_OFFSET(VMNMethod, _nmethod_method_offset)},
    {"CompiledMethod|nmethod", "_verified_entry_point", ZRA_OFFSET(VMNMethod, _nmethod_entry_offset)},
    {"CompiledMethod|nmethod", "_state", ZRA_OFFSET(VMNMethod, _nmethod_state_offset)},
    {"CodeHeap", "_memory", ZRA_OFFSET(VMCodeHeap, _memory_offset)},
    {"CodeHeap", "_segmap", ZRA_OFFSET(VMCodeHeap, _segmap_offset)},
    {"CodeHeap", "_log2_segment_size", ZRA_OFFSET(VMCodeHeap, _segment_shift)},
    {"CodeCache", "_heap|_heaps", ZRA_ADDRESS(VMCodeHeap, _code_heap_addr, void*)},
    {"CodeCache", "_high_bound", ZRA_ADDRESS(VMCodeHeap, _code_heap_high, void*)},
    {"CodeCache", "_low_bound", ZRA_ADDRESS(VMCodeHeap, _code_heap_low, void*)},
    {"VirtualSpace", "_low", ZRA_OFFSET(VMCodeHeap, _vs_low_offset)},
    {"VirtualSpace", "_high", ZRA_OFFSET(VMCodeHeap, _vs_high_offset)},
    {"Method", "_code", ZRA_OFFSET(VMMethod, _code_offset)},
    {"JVMFlag|Flag", "_name|name", ZRA_OFFSET(VMFlag, _name_offset)},
    {"JVMFlag|Flag", "_type",
     [](const FieldEntry& e) {
       VMFlag::offsets._type_offset = e.offset;
       // is_enum_type is true only when the exported type string of _type is exactly "int"; any
       // other type string leaves it false.
       VMFlag::offsets.is_enum_type = std::strcmp(e.typeString, "int") == 0;
     }},
    {"JVMFlag|Flag", "flags",
     [](const FieldEntry& e) {
       // flags is a static field whose address points at libjvm's pointer to the flag array, so
       // the array pointer itself is loaded here. Without an address it stays null, just as the
       // numFlags rule below falls back to 0.
       VMFlag::offsets.flags_addr = e.address != nullptr ? vmLoad<char*>(e.address) : nullptr;
     }},
    {"JVMFlag|Flag", "numFlags",
     [](const FieldEntry& e) { VMFlag::offsets.numFlags = e.address != nullptr ? vmLoad<ACE_INT32>(e.address) : 0; }},
};

#undef ZRA_OFFSET
#undef ZRA_ADDRESS

// Debug level on the file logger turns on two things: the struct listing printed to stdout during
// the scan, and the test dumps after the JVM is ready.
bool debugEnabled() { return ZRA_Logger::ref(ZRA_Logger::LG_FILE).isFor(ZRA_Logger::LL_DEBUG); }

// ---- the test() dumps ----

class Dump {
 public:
  // Appends one "\nlabel:value" line and returns the same Dump so calls chain. The value goes
  // through the stream's own operator<<, so a pointer prints as an address and a bool as 1 or 0.
  template <typename T>
  Dump& operator()(const char* label, const T& value) {
    m_text << "\n" << label << ":" << value;
    return *this;
  }
  // The value stored at an address; 0 for an unknown one.
  template <typename T>
  Dump& at(const char* label, const void* address) {
    // The address is read as T when the dump is built, so the line shows the current contents of a
    // static field located by ZRA_ADDRESS. A record still holding a null address prints 0 and is
    // not read.
    T value = 0;
    if (address != nullptr) value = vmLoad<T>(address);
    m_text << "\n" << label << ":" << value;
    return *this;
  }
  std::string text() const { return m_text.str(); }

 private:
  std::ostringstream m_text;
};

// Logs the whole chained text as a single console info message, with each value on its own line.
#define ZRA_DUMP(DUMP) ZRA_CONSOLE_INFO((DUMP).text())

}  // namespace

// ---- the tables ----

void VMStructs::initVMIntConstants(const VMSymbolLookup& lookup) {
  // The constant table is an array of fixed-stride entries whose layout libjvm exports beside it.
  // Missing symbols, a null array or a zero stride (which would never advance) log the failure and
  // leave HeapWordSize untouched.
  ACE_UINT64 array = 0, stride = 0, nameOffset = 0, valueOffset = 0;
  if (!exported(lookup, {{"gHotSpotVMIntConstants", &array},
                         {"gHotSpotVMIntConstantEntryArrayStride", &stride},
                         {"gHotSpotVMIntConstantEntryNameOffset", &nameOffset},
                         {"gHotSpotVMIntConstantEntryValueOffset", &valueOffset}}) ||
      array == 0 || stride == 0) {
    ZRA_LOG_ERROR("Failed");
    return;
  }
  // The walk ends at an entry with a null name. Only HeapWordSize is wanted, so the walk stops
  // there; if that name is absent, it reaches the end without storing anything.
  for (const char* entry = reinterpret_cast<const char*>(array);; entry += stride) {
    const char* name = vmLoad<const char*>(entry + nameOffset);
    if (name == nullptr) break;
    if (std::strcmp(name, "HeapWordSize") == 0) {
      // The constant is read as 64 bits at the exported value offset.
      VMCollectedHeap::offsets.HeapWordSize = vmLoad<ACE_INT64>(entry + valueOffset);
      break;
    }
  }
}

// Same walk over the type table, here to record the byte size of the flag type under either of its
// two names. Unlike the other two readers, it returns without logging when the table is missing.
void VMStructs::initVMTypes(const VMSymbolLookup& lookup) {
  ACE_UINT64 array = 0, stride = 0, nameOffset = 0, sizeOffset = 0;
  if (!exported(lookup, {{"gHotSpotVMTypes", &array},
                         {"gHotSpotVMTypeEntryArrayStride", &stride},
                         {"gHotSpotVMTypeEntryTypeNameOffset", &nameOffset},
                         {"gHotSpotVMTypeEntrySizeOffset", &sizeOffset}}) ||
      array == 0 || stride == 0) {
    return;
  }
  for (const char* entry = reinterpret_cast<const char*>(array);; entry += stride) {
    const char* name = vmLoad<const char*>(entry + nameOffset);
    if (name == nullptr) break;
    if (std::strcmp(name, "JVMFlag") == 0 || std::strcmp(name, "Flag") == 0) {
      // The size is read as 64 bits and narrowed to 32.
      VMFlag::offsets._flag_size = static_cast<ACE_INT32>(vmLoad<ACE_UINT64>(entry + sizeOffset));
      break;
    }
  }
}

// Reads the field table, the main source of the offsets. loadVMStructs reads _klass_offset, which
// only this scan sets, so the scan must run first for _klass to be derived.
void VMStructs::initVMStructsOffsets(const VMSymbolLookup& lookup) {
  ACE_UINT64 array = 0, stride = 0, typeNameOffset = 0, fieldNameOffset = 0, typeStringOffset = 0, isStaticOffset = 0,
             offsetOffset = 0, addressOffset = 0;
  if (!exported(lookup, {{"gHotSpotVMStructs", &array},
                         {"gHotSpotVMStructEntryArrayStride", &stride},
                         {"gHotSpotVMStructEntryTypeNameOffset", &typeNameOffset},
                         {"gHotSpotVMStructEntryFieldNameOffset", &fieldNameOffset},
                         {"gHotSpotVMStructEntryTypeStringOffset", &typeStringOffset},
                         {"gHotSpotVMStructEntryIsStaticOffset", &isStaticOffset},
                         {"gHotSpotVMStructEntryOffsetOffset", &offsetOffset},
                         {"gHotSpotVMStructEntryAddressOffset", &addressOffset}}) ||
      array == 0 || stride == 0) {
    ZRA_LOG_ERROR("Failed");
    return;
  }
  // Whether to list is decided once, before the loop. Each printed line shows a running count over
  // the entries that have all three names, then the type, field and type string.
  bool listing = debugEnabled();
  if (listing) std::printf("LIST of VM Structs\n");
  int number = 0;
  for (const char* entry = reinterpret_cast<const char*>(array);; entry += stride) {
    FieldEntry e;
    e.typeName = vmLoad<const char*>(entry + typeNameOffset);
    e.fieldName = vmLoad<const char*>(entry + fieldNameOffset);
    e.typeString = vmLoad<const char*>(entry + typeStringOffset);
    // An entry whose three names are all null ends the table. An entry with only some of them null
    // is skipped and not counted.
    if (e.typeName == nullptr && e.fieldName == nullptr && e.typeString == nullptr) break;
    if (e.typeName == nullptr || e.fieldName == nullptr || e.typeString == nullptr) continue;
    // Only the low 32 bits of the 64-bit offset field are kept, reinterpreted as signed: a stored
    // 0x00000000FFFFFFF8 becomes -8, while 0x18 stays 24.
    e.offset = static_cast<ACE_INT32>(static_cast<ACE_UINT32>(vmLoad<ACE_UINT64>(entry + offsetOffset)));
    // The address is read for every entry but is used only by the ZRA_ADDRESS rules and the flag
    // rules, which treat it as a static field's location.
    e.address = vmLoad<const char*>(entry + addressOffset);
    if (listing) std::printf("%d %s %s %s\n", number++, e.typeName, e.fieldName, e.typeString);
    // There is no early exit, because one entry can satisfy more than one row.
    for (const FieldRule& rule : kFieldRules) {
      if (matches(rule.type, e.typeName) && matches(rule.field, e.fieldName)) rule.store(e);
    }
  }
}

// ---- the dumps ----

void VMFlag::test() {
  const Offsets& o = offsets;
  // The flag-array pointer prints as an address and the other values as numbers; is_enum_type
  // prints as 1 or 0.
  ZRA_DUMP(Dump()("offsets.flags_addr", static_cast<const void*>(o.flags_addr))("offsets.numFlags", o.numFlags)(
      "offsets._name_offset", o._name_offset)("offsets._type_offset", o._type_offset)(
      "offsets._flag_size", o._flag_size)("offsets.is_enum_type", o.is_enum_type));
}

void VMArguments::test() {
  // Both values are read through their static-field addresses, so these lines show the argument
  // array pointer and the argument count themselves. An unresolved address prints 0.
  ZRA_DUMP(Dump()
               .at<const void*>("*( char*** ) offsets._jvm_args_array", offsets._jvm_args_array)
               .at<ACE_INT32>("*( int* ) offsets._num_jvm_args", offsets._num_jvm_args));
}

void VMCollectedHeap::test() {
  const Offsets& o = offsets;
  // Only the collected-heap pointer is read through its address. The remaining values are printed
  // as stored: offsets from the field table, plus HeapWordSize from the constant table.
  ZRA_DUMP(Dump().at<const void*>("*( uint64_t** ) offsets._collected_heap_addr", o._collected_heap_addr)(
      "offsets._is_gc_active", o._is_gc_active)("offsets._reserved", o._reserved)(
      "offsets._total_collections", o._total_collections)("offsets.MemRegion_start", o.MemRegion_start)(
      "offsets.MemRegion_word_size", o.MemRegion_word_size)("offsets._summary_bytes_used", o._summary_bytes_used)(
      "offsets.HeapWordSize", o.HeapWordSize)("offsets._g1mm", o._g1mm)("offsets._allocator", o._allocator));
}

void VMG1MonitoringSupport::test() {
  const Offsets& o = offsets;
  // Six offsets within the monitoring object, each stored under whichever of its two field names
  // libjvm exported.
  ZRA_DUMP(Dump()("offsets._eden_committed", o._eden_committed)("offsets._eden_used", o._eden_used)(
      "offsets._survivor_committed", o._survivor_committed)("offsets._survivor_used", o._survivor_used)(
      "offsets._old_committed", o._old_committed)("offsets._old_used", o._old_used));
}

void VMMutableSpace::test() {
  // The bounds print under the same labels whether they came from ImmutableSpace or MutableSpace
  // entries.
  ZRA_DUMP(Dump()("offsets._top", offsets._top)("offsets._bottom", offsets._bottom)("offsets._end", offsets._end));
}

void VMVirtualSpace::test() {
  const Offsets& o = offsets;
  ZRA_DUMP(Dump()("offsets._low_boundary", o._low_boundary)("offsets._high_boundary", o._high_boundary)(
      "offsets._low", o._low)("offsets._high", o._high)("offsets._alignment", o._alignment));
}

void VMParallelScavengeMonitor::test() {
  const Offsets& o = offsets;
  // The two generation pointers are read through their static addresses. The other five values are
  // offsets within the generation objects.
  ZRA_DUMP(Dump()
               .at<const void*>("*( uint64_t** ) offsets._young_heap_addr", o._young_heap_addr)
               .at<const void*>("*( uint64_t** ) offsets._old_heap_addr", o._old_heap_addr)(
                   "offsets._young_gen_virtual_space", o._young_gen_virtual_space)(
                   "offsets._old_gen_virtual_space", o._old_gen_virtual_space)("offsets._eden_space", o._eden_space)(
                   "offsets._old_space", o._old_space)("offsets._from_space", o._from_space));
}

void VMGeneralCollectedHeap::test() {
  const Offsets& o = offsets;
  // Unlike the Parallel dump, the young and old values here are offsets stored by ZRA_OFFSET, so
  // they print as plain numbers and nothing is read through them.
  ZRA_DUMP(Dump()("offsets._young_heap_addr", o._young_heap_addr)("offsets._old_heap_addr", o._old_heap_addr)(
      "offsets._young_gen_virtual_space", o._young_gen_virtual_space)(
      "offsets._old_gen_virtual_space", o._old_gen_virtual_space)("offsets._eden_space", o._eden_space)(
      "offsets._from_space", o._from_space)("offsets._to_space", o._to_space)("offsets._the_space", o._the_space));
}

void VMThread::test() {
  const Offsets& o = offsets;
  // The first three values are JNI ids set by loadVMStructs and print as addresses. _env_offset is
  // the byte distance computed there; the rest come from the field table.
  ZRA_DUMP(Dump()("offsets._eetop", static_cast<const void*>(o._eetop))(
      "offsets._tid", static_cast<const void*>(o._tid))("offsets._java_lang_Thread_run_method_id",
                                                        static_cast<const void*>(o._java_lang_Thread_run_method_id))(
      "offsets._env_offset", o._env_offset)("offsets._thread_osthread_offset", o._thread_osthread_offset)(
      "offsets._thread_anchor_offset", o._thread_anchor_offset)("offsets._thread_state_offset", o._thread_state_offset)(
      "offsets._osthread_id_offset", o._osthread_id_offset)("offsets._pthread_id_offset", o._pthread_id_offset)(
      "offsets._anchor_sp_offset", o._anchor_sp_offset)("offsets._anchor_pc_offset", o._anchor_pc_offset)(
      "offsets._allocated_bytes_offset", o._allocated_bytes_offset)("offsets._stack_size_offset", o._stack_size_offset)(
      "offsets._threadObj_offset", o._threadObj_offset)("offsets._tlab_offset", o._tlab_offset)(
      "offsets._thread_local_start_offset", o._thread_local_start_offset)("offsets._thread_local_top_offset",
                                                                          o._thread_local_top_offset)(
      "offsets._thread_local_end_offset", o._thread_local_end_offset)("offsets._thread_local_desired_size_offset",
                                                                      o._thread_local_desired_size_offset));
}

void VMKlass::test() {
  const Offsets& o = offsets;
  // _klass is the id that loadVMStructs derives. _klass_offset and _oop_size_offset are read
  // through their addresses and print 0 while they are null.
  ZRA_DUMP(Dump()("offsets._klass", static_cast<const void*>(o._klass))
               .at<ACE_INT32>("*( int* ) offsets._klass_offset", o._klass_offset)
               .at<ACE_INT32>("*( int* ) offsets._oop_size_offset", o._oop_size_offset)(
                   "offsets._klass_name_offset", o._klass_name_offset)("offsets._methods_offset", o._methods_offset)(
                   "offsets._jmethod_ids_offset", o._jmethod_ids_offset)("offsets._has_perm_gen", o._has_perm_gen)(
                   "offsets._class_loader_data_offset", o._class_loader_data_offset));
}

void VMSymbol::test() {
  const Offsets& o = offsets;
  ZRA_DUMP(Dump()("offsets._klass_name_offset", o._klass_name_offset)("offsets._symbol_length_and_refcount_offset",
                                                                      o._symbol_length_and_refcount_offset)(
      "offsets._symbol_body_offset", o._symbol_body_offset)("offsets._symbol_length_offset", o._symbol_length_offset)(
      "offsets._symbol_refcount_offset", o._symbol_refcount_offset));
}

// ---- the JVM-ready step ----

namespace {

// Returns null when the class lookup already failed. It also clears any exception from GetFieldID,
// such as for a missing field, so the later JNI calls in loadVMStructs run with no exception
// pending.
jfieldID fieldId(JNIEnv* jni, jclass klass, const char* name, const char* signature) {
  if (klass == nullptr) return nullptr;
  jfieldID id = jni->GetFieldID(klass, name, signature);
  return ZRA_jniAPI::exceptionCleared(jni) ? nullptr : id;
}

}  // namespace

void ZRA_AgentGlobal::loadVMStructs(jvmtiEnv*, JNIEnv* jni, jthread thread) {
  // Without an environment nothing is resolved. A null thread skips only the Thread ids and the
  // environment offset; MemoryUsage, _klass and the dumps still run.
  if (jni == nullptr) return;
  VMThread::Offsets& t = VMThread::offsets;
  if (thread != nullptr) {
    jclass threadClass = jni->GetObjectClass(thread);
    t._eetop = fieldId(jni, threadClass, "eetop", "J");
    t._tid = fieldId(jni, threadClass, "tid", "J");
    // Set to null first, so a class lookup that fails leaves no earlier method id in place.
    t._java_lang_Thread_run_method_id = nullptr;
    if (threadClass != nullptr) {
      jmethodID run = jni->GetMethodID(threadClass, "run", "()V");
      t._java_lang_Thread_run_method_id = ZRA_jniAPI::exceptionCleared(jni) ? nullptr : run;
      // The local class reference is released once the ids have been taken from it.
      jni->DeleteLocalRef(threadClass);
    }
    // eetop holds the address of the thread's JavaThread, inside which the
    // JNI environment lives.
    if (t._eetop != nullptr) {
      // The offset is the environment's address minus the JavaThread address: a JNIEnv at
      // 0x7f00002a8 with eetop 0x7f0000000 gives 0x2a8. A zero eetop leaves the previous offset
      // unchanged.
      jlong eetop = jni->GetLongField(thread, t._eetop);
      if (eetop != 0) t._env_offset = reinterpret_cast<intptr_t>(jni) - static_cast<intptr_t>(eetop);
    }
  }

  VMKlassMemoryUsage::Offsets& usage = VMKlassMemoryUsage::offsets;
  // When the class is missing, FindClass raises an exception. Clearing it and nulling the class
  // makes all four field ids null through fieldId.
  jclass usageClass = jni->FindClass("java/lang/management/MemoryUsage");
  if (ZRA_jniAPI::exceptionCleared(jni)) usageClass = nullptr;
  usage.init = fieldId(jni, usageClass, "init", "J");
  usage.used = fieldId(jni, usageClass, "used", "J");
  usage.committed = fieldId(jni, usageClass, "committed", "J");
  usage.max = fieldId(jni, usageClass, "max", "J");
  if (usageClass != nullptr) jni->DeleteLocalRef(usageClass);

  // The id JNI gives an instance field at that offset.
  if (VMKlass::offsets._klass_offset != nullptr) {
    // The offset is read from libjvm's static field at call time, so initVMStructsOffsets must
    // already have stored its address. For example, an offset of 72 becomes the id value 290.
    intptr_t offset = vmLoad<ACE_INT32>(VMKlass::offsets._klass_offset);
    VMKlass::offsets._klass = reinterpret_cast<jfieldID>(offset * 4 + 2);
  }

  // The dumps run only when debug logging is on, after every offset and id has been put in place.
  if (debugEnabled()) {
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
  }
}
