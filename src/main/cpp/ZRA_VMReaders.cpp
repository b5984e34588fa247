// The readers of HotSpot memory: flags, the JVM's arguments, heap figures per
// collector, threads.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_VMStructs.h"
#include "ZRA_jniAPI.h"

namespace {

// ---- reading JVM memory ----

// The object a pointer field of `base` points to; null when unreadable.
template <typename T>
const T* pointee(const void* base, ACE_INT64 offset) {
  // The pointer stored at the field is read into target; when vmReadAt reports failure the null is
  // returned instead, so callers only need to test the pointer.
  const T* target = nullptr;
  return vmReadAt(base, offset, target) ? target : nullptr;
}

// A space's used and capacity bytes, with what they need to be read.
template <typename Space>
bool spaceBytes(const Space* space, const typename Space::Offsets& o, ACE_INT32 upper, ACE_INT64& o_bytes) {
  // `upper` picks the bound read against _bottom: _top gives used bytes and _end gives capacity.
  // For example, bottom 0x1000 and top 0x5000 give 16384.
  const char* high = nullptr;
  const char* bottom = nullptr;
  if (!vmReadAt(space, upper, high) || !vmReadAt(space, o._bottom, bottom)) return false;
  // A difference of char pointers, so the figure is already in bytes. It is signed and may be
  // negative, which sumUsed counts as 0.
  o_bytes = high - bottom;
  return true;
}

// Used bytes of spaces, a negative difference counting as 0; none when a
// space cannot be read.
template <typename Space>
VMHeapFigure sumUsed(std::initializer_list<const Space*> spaces) {
  // One null space or failed read makes the whole sum none rather than a partial total. For
  // example, eden 10 MB, from 2 MB and an unreadable old space give nullopt, not 12 MB.
  ACE_UINT64 sum = 0;
  for (const Space* space : spaces) {
    ACE_INT64 bytes = 0;
    if (space == nullptr || !space->used(bytes)) return std::nullopt;
    // A negative used figure adds 0 instead of wrapping to a huge unsigned value.
    sum += static_cast<ACE_UINT64>(std::max<ACE_INT64>(bytes, 0));
  }
  return sum;
}

// Like sumUsed, but reads each space's end instead of its top; every space must be readable for
// the figure to exist.
template <typename Space>
VMHeapFigure sumCapacity(std::initializer_list<const Space*> spaces) {
  ACE_UINT64 sum = 0;
  for (const Space* space : spaces) {
    ACE_INT64 bytes = 0;
    if (space == nullptr || !space->capacity(bytes)) return std::nullopt;
    sum += static_cast<ACE_UINT64>(bytes);
  }
  return sum;
}

// Other stands for every collector without structure readers here: its used and total figures come
// from java.lang.Runtime and its old figures are none.
enum class Collector { Parallel, G1, Serial, Other };

// The flags are tested in a fixed order, so if more than one were set, Parallel wins, then G1,
// then Serial.
Collector collector() {
  const auto& g = ZRA_AgentGlobal::VMGlobals;
  if (g.UseParallelGC) return Collector::Parallel;
  if (g.UseG1GC) return Collector::G1;
  if (g.UseSerialGC) return Collector::Serial;
  return Collector::Other;
}

// Null when no JavaVM is recorded or GetEnv fails, as it does on a thread not attached to the JVM;
// the Runtime fallback then gives none.
JNIEnv* currentJniEnv() {
  JavaVM* vm = ZRA_AgentGlobal::VMGlobals.java_vm;
  void* env = nullptr;
  if (vm == nullptr || vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) return nullptr;
  return static_cast<JNIEnv*>(env);
}

// java.lang.Runtime's used or total bytes; none without a JNI environment.
VMHeapFigure runtimeFigure(JNIEnv* jni, bool used) {
  // Both start at -1, but only a successful getHeapUsage call reaches the cast below.
  jlong usedBytes = -1;
  jlong totalBytes = -1;
  if (jni == nullptr || !ZRA_jniAPI::getHeapUsage(jni, usedBytes, totalBytes)) return std::nullopt;
  return static_cast<ACE_UINT64>(used ? usedBytes : totalBytes);
}

// ---- what each heap figure reads through ----

enum class Figure { Used, Total, OldUsed, OldTotal, Max, Collections, FullCollections };
// Must equal the number of Figure values, because a figure's enum value indexes both kFigureNames
// and g_missingReported.
constexpr size_t kFigureCount = 7;
const char* const kFigureNames[kFigureCount] = {
    "used", "total", "old used", "old total", "max", "total collections", "full collections"};

// A structure entry that a figure reads through, named as the tables name it.
struct Need {
  // False when the structure tables gave no offset or address for the entry.
  bool known;
  // The name logged when the entry is missing; a '|' joins the alternative names the tables may
  // list it under.
  const char* entry;
};

// Entries are listed in the order the read follows them, so the log names the first missing link
// of the chain.
const char* firstMissing(std::initializer_list<Need> needs) {
  for (const Need& need : needs) {
    if (!need.known) return need.entry;
  }
  return nullptr;
}

// The first entry that `figure` needs under collector `c` and the tables did
// not give; null when none is missing.
const char* missingEntry(Figure figure, Collector c) {
  // Max and the two collection counts read the same heap fields whatever the collector, so they
  // are settled before the per-collector switch.
  const auto& heap = VMCollectedHeap::offsets;
  switch (figure) {
    case Figure::Max:
      return firstMissing({{vmOffsetKnown(heap._reserved), "CollectedHeap::_reserved"},
                           {vmOffsetKnown(heap.MemRegion_word_size), "MemRegion::_word_size"},
                           {heap.HeapWordSize > 0, "HeapWordSize"}});
    case Figure::Collections:
    case Figure::FullCollections:
      return firstMissing({{vmOffsetKnown(heap._total_collections), "CollectedHeap::_total_collections"}});
    default:
      break;
  }
  // young marks the whole-heap figures, which also read eden and from, and used picks top over
  // end. For example, OldTotal under Parallel sets both false, so only the old generation,
  // _object_space, _bottom and _end are checked.
  bool young = figure == Figure::Used || figure == Figure::Total;
  bool used = figure == Figure::Used || figure == Figure::OldUsed;
  switch (c) {
    case Collector::Parallel: {
      const auto& ps = VMParallelScavengeMonitor::offsets;
      const auto& space = VMMutableSpace::offsets;
      // The `!young ||` term makes a young-generation entry count as known for old-only figures,
      // which never read it.
      return firstMissing({{!young || ps._young_heap_addr != nullptr, "ParallelScavengeHeap::_young_gen"},
                           {!young || vmOffsetKnown(ps._eden_space), "PSYoungGen::_eden_space"},
                           {!young || vmOffsetKnown(ps._from_space), "PSYoungGen::_from_space"},
                           {ps._old_heap_addr != nullptr, "ParallelScavengeHeap::_old_gen"},
                           {vmOffsetKnown(ps._old_space), "PSOldGen::_object_space"},
                           {vmOffsetKnown(space._bottom), "ImmutableSpace|MutableSpace::_bottom"},
                           used ? Need{vmOffsetKnown(space._top), "MutableSpace::_top"}
                                : Need{vmOffsetKnown(space._end), "ImmutableSpace|MutableSpace::_end"}});
    }
    case Collector::Serial: {
      const auto& gen = VMGeneralCollectedHeap::offsets;
      const auto& space = VMContiguousSpace::offsets;
      // The same chain as Parallel, but here the generations are fields of the heap object, so
      // offsets are checked instead of global addresses.
      return firstMissing(
          {{!young || vmOffsetKnown(gen._young_heap_addr), "GenCollectedHeap|SerialHeap::_young_gen"},
           {!young || vmOffsetKnown(gen._eden_space), "DefNewGeneration::_eden_space"},
           {!young || vmOffsetKnown(gen._from_space), "DefNewGeneration::_from_space"},
           {vmOffsetKnown(gen._old_heap_addr), "GenCollectedHeap|SerialHeap::_old_gen"},
           {vmOffsetKnown(gen._the_space), "OneContigSpaceCardGeneration|TenuredGeneration::_the_space"},
           {vmOffsetKnown(space._bottom), "Space|ContiguousSpace::_bottom"},
           used ? Need{vmOffsetKnown(space._top), "ContiguousSpace::_top"}
                : Need{vmOffsetKnown(space._end), "Space|ContiguousSpace::_end"}});
    }
    case Collector::G1: {
      // G1's Used reads a single counter, held in the heap or in its allocator (see usedMemory),
      // so only that offset is needed.
      if (figure == Figure::Used) {
        return firstMissing(
            {{vmOffsetKnown(heap._summary_bytes_used), "G1CollectedHeap|G1Allocator::_summary_bytes_used"}});
      }
      const auto& mm = VMG1MonitoringSupport::offsets;
      // Total sums eden, survivor and old committed bytes; OldUsed and OldTotal need only the old
      // counter that `used` picks.
      bool total = figure == Figure::Total;
      return firstMissing(
          {{vmOffsetKnown(heap._g1mm), "G1CollectedHeap::_g1mm|_monitoring_support"},
           {!total || vmOffsetKnown(mm._eden_committed), "G1MonitoringSupport::_eden_committed|_eden_space_committed"},
           {!total || vmOffsetKnown(mm._survivor_committed),
            "G1MonitoringSupport::_survivor_committed|_survivor_space_committed"},
           used ? Need{vmOffsetKnown(mm._old_used), "G1MonitoringSupport::_old_used|_old_gen_used"}
                : Need{vmOffsetKnown(mm._old_committed), "G1MonitoringSupport::_old_committed|_old_gen_committed"}});
    }
    case Collector::Other:
      break;
  }
  // Nothing is checked for Other: usedMemory and totalMemory ask java.lang.Runtime, and the old
  // figures are none.
  return nullptr;
}

// One flag per Figure. exchange lets exactly one caller see false, so each missing entry is logged
// once per process, even with concurrent callers.
std::atomic<bool> g_missingReported[kFigureCount];

// Whether the tables gave all that `figure` reads through. A figure that
// cannot be read is none (0 from the plain getters); the first time in the
// process, the log says why.
bool readable(Figure figure, Collector c = collector()) {
  // The collector defaults to the current flags; callers that switch on it pass their own so that
  // the check and the read agree.
  const char* missing = missingEntry(figure, c);
  if (missing == nullptr) return true;
  size_t index = static_cast<size_t>(figure);
  if (!g_missingReported[index].exchange(true, std::memory_order_relaxed)) {
    ZRA_LOG_ERROR("Heap figure " << kFigureNames[index] << " reads 0 : " << missing
                                 << " not found in the JVM's structure table");
  }
  return false;
}

// Read afresh at each call; nothing about the heap is cached between figures.
const VMG1MonitoringSupport* g1mm(const VMCollectedHeap* heap) {
  return pointee<VMG1MonitoringSupport>(heap, VMCollectedHeap::offsets._g1mm);
}

// A size_t field of G1's monitoring support; none when unreadable.
VMHeapFigure g1Figure(const VMCollectedHeap* heap, ACE_INT32 offset) {
  size_t value = 0;
  if (!vmReadAt(g1mm(heap), offset, value)) return std::nullopt;
  return value;
}

}  // namespace

// ---- flags ----

namespace {
// Indexed by the integer type code when flags store their type as an enum, so the order must match
// that code.
const char* const kFlagTypeNames[] = {"bool", "int", "uint", "intx", "uintx", "uint64_t", "size_t", "double"};
// Pointer width: the step from a flag's name field to its value address in the layout with string
// types.
constexpr ACE_INT32 kPointerSize = static_cast<ACE_INT32>(sizeof(void*));

// False for a null type, so an unreadable type matches no name.
bool isType(const char* type, const char* name) { return type != nullptr && std::strcmp(type, name) == 0; }
}  // namespace

// A linear scan in which entry i starts i * _flag_size bytes past flags_addr; with 48-byte
// entries, i 3 is at flags_addr + 144. Null when the array or name offset is unknown or no name
// matches.
VMFlag* VMFlag::find(const char* name) {
  const Offsets& o = offsets;
  if (name == nullptr || o.flags_addr == nullptr || o._flag_size <= 0 || !vmOffsetKnown(o._name_offset)) {
    return nullptr;
  }
  for (ACE_INT64 i = 0; i < o.numFlags; ++i) {
    VMFlag* flag = reinterpret_cast<VMFlag*>(o.flags_addr + i * o._flag_size);
    const char* flagName = flag->name();
    if (flagName != nullptr && std::strcmp(flagName, name) == 0) return flag;
  }
  return nullptr;
}

// find skips any flag whose name comes back null.
const char* VMFlag::name() const {
  const char* text = nullptr;
  read(offsets._name_offset, text);
  return text;
}

// There are two layouts: the type is either a C string pointer or an integer code mapped through
// kFlagTypeNames, and is_enum_type chooses between them.
const char* VMFlag::type() const {
  if (!offsets.is_enum_type) {
    const char* text = nullptr;
    read(offsets._type_offset, text);
    return text;
  }
  ACE_INT32 index = -1;
  if (!read(offsets._type_offset, index)) return nullptr;
  // A code outside the table, such as 8 with eight names, gives null rather than reading past the
  // array.
  if (index < 0 || index >= static_cast<ACE_INT32>(sizeof(kFlagTypeNames) / sizeof(kFlagTypeNames[0]))) {
    return nullptr;
  }
  return kFlagTypeNames[index];
}

// Null when neither layout can be located; the getters and set then touch nothing.
void* VMFlag::addr() const {
  void* value = nullptr;
  if (offsets.is_enum_type) {
    read(0, value);  // the value's address opens the entry
  } else if (vmOffsetKnown(offsets._name_offset)) {
    read(offsets._name_offset + kPointerSize, value);  // right after the name
  }
  return value;
}

template <>
bool VMFlag::get<bool>() const {
  // The load is as wide as the type says: one byte for bool, 64 bits for intx, uintx and size_t,
  // 32 bits for int and uint. Any nonzero value is true.
  const void* at = addr();
  if (at == nullptr) return false;
  const char* t = type();
  if (isType(t, "bool")) return vmLoad<char>(at) != 0;
  if (isType(t, "intx") || isType(t, "uintx") || isType(t, "size_t")) return vmLoad<ACE_INT64>(at) != 0;
  if (isType(t, "int") || isType(t, "uint")) return vmLoad<ACE_INT32>(at) != 0;
  return true;
}

template <>
long VMFlag::get<long>() const {
  // -1 when the value's address is unknown or the type is not one listed here, such as double.
  const void* at = addr();
  if (at == nullptr) return -1;
  const char* t = type();
  if (isType(t, "bool")) return vmLoad<char>(at) != 0 ? 1 : 0;
  if (isType(t, "intx") || isType(t, "uintx") || isType(t, "size_t")) return vmLoad<ACE_INT64>(at);
  if (isType(t, "int")) return vmLoad<ACE_INT32>(at);
  if (isType(t, "uint")) return vmLoad<ACE_UINT32>(at);
  return -1;
}

void VMFlag::set(bool value) {
  ZRA_LOG_INFO("Enable " << name());
  void* at = addr();
  // Only a flag typed bool is written, as a single byte 1 or 0; other types are left as they are.
  if (at != nullptr && isType(type(), "bool")) *static_cast<char*>(at) = value ? 1 : 0;
}

// ---- arguments ----

ACE_INT32 VMArguments::count() {
  // _num_jvm_args is the address holding the JVM's count; without it there are no arguments.
  return offsets._num_jvm_args != nullptr ? vmLoad<ACE_INT32>(offsets._num_jvm_args) : 0;
}

std::vector<std::string> VMArguments::getArguments() {
  std::vector<std::string> arguments;
  ACE_INT32 n = count();
  // Empty for a count below 1 or an unknown array address.
  if (n < 1 || offsets._jvm_args_array == nullptr) return arguments;
  char** texts = vmLoad<char**>(offsets._jvm_args_array);
  if (texts == nullptr) return arguments;
  // Each pointer in the array becomes one string, a null one becoming the empty string; the count
  // bounds the loop.
  for (ACE_INT32 i = 0; i < n; ++i) arguments.emplace_back(texts[i] != nullptr ? texts[i] : "");
  return arguments;
}

// ---- heap ----

VMCollectedHeap* VMCollectedHeap::collected_heap() {
  // The heap pointer is loaded through its stored address at each call; null when that address is
  // unknown.
  if (offsets._collected_heap_addr == nullptr) return nullptr;
  return vmLoad<VMCollectedHeap*>(offsets._collected_heap_addr);
}

// The plain getters turn none into 0; callers that must tell an unreadable figure from an empty
// one use the VMHeapFigure forms.
ACE_UINT64 VMCollectedHeap::getUsedMemory() const { return usedMemory(currentJniEnv()).value_or(0); }

ACE_UINT64 VMCollectedHeap::getTotalMemory() const { return totalMemory(currentJniEnv()).value_or(0); }

ACE_UINT64 VMCollectedHeap::getOldRegionUsedMemory() const { return oldRegionUsedMemory().value_or(0); }

ACE_UINT64 VMCollectedHeap::getOldRegionTotalMemory() const { return oldRegionTotalMemory().value_or(0); }

// readable runs before the switch, so a missing table entry is logged and turned into none before
// any memory is read.
VMHeapFigure VMCollectedHeap::usedMemory(JNIEnv* jni) const {
  Collector c = collector();
  if (!readable(Figure::Used, c)) return std::nullopt;
  switch (c) {
    case Collector::Parallel:
      return VMParallelScavengeMonitor::getUsedBytes();
    case Collector::G1: {
      size_t used = 0;
      // A null allocator is a heap not set up yet: nothing to read.
      const void* summary = this;
      // Where the tables know an allocator field, _summary_bytes_used is read from the object it
      // points to; otherwise it is read from the heap itself.
      if (vmOffsetKnown(offsets._allocator)) summary = pointee<char>(this, offsets._allocator);
      if (!vmReadAt(summary, offsets._summary_bytes_used, used)) return std::nullopt;
      return used;
    }
    case Collector::Serial:
      return reinterpret_cast<const VMGeneralCollectedHeap*>(this)->getUsedBytes();
    case Collector::Other:
      break;
  }
  // Reached only for Other: the JVM's own Runtime figures, which need the calling thread's JNIEnv.
  return runtimeFigure(jni, true);
}

VMHeapFigure VMCollectedHeap::totalMemory(JNIEnv* jni) const {
  Collector c = collector();
  if (!readable(Figure::Total, c)) return std::nullopt;
  switch (c) {
    case Collector::Parallel:
      return VMParallelScavengeMonitor::getTotalBytes();
    case Collector::G1: {
      const VMG1MonitoringSupport::Offsets& m = VMG1MonitoringSupport::offsets;
      // Total committed is eden + survivor + old: 64 MB + 8 MB + 128 MB gives 200 MB, and one
      // failed read makes the total none.
      VMHeapFigure eden = g1Figure(this, m._eden_committed);
      VMHeapFigure survivor = g1Figure(this, m._survivor_committed);
      VMHeapFigure old = g1Figure(this, m._old_committed);
      if (!eden || !survivor || !old) return std::nullopt;
      return *eden + *survivor + *old;
    }
    case Collector::Serial:
      return reinterpret_cast<const VMGeneralCollectedHeap*>(this)->getTotalBytes();
    case Collector::Other:
      break;
  }
  return runtimeFigure(jni, false);
}

VMHeapFigure VMCollectedHeap::oldRegionUsedMemory() const {
  Collector c = collector();
  if (!readable(Figure::OldUsed, c)) return std::nullopt;
  switch (c) {
    case Collector::Parallel:
      return VMParallelScavengeMonitor::getOldUsedBytes();
    case Collector::G1:
      // G1 keeps old used bytes as a counter of its own, read directly rather than summed from
      // spaces.
      return g1Figure(this, VMG1MonitoringSupport::offsets._old_used);
    case Collector::Serial:
      return reinterpret_cast<const VMGeneralCollectedHeap*>(this)->getOldUsedBytes();
    case Collector::Other:
      break;
  }
  // Other has no old-generation reader, so the result is none, which the plain getter turns into
  // 0.
  return std::nullopt;
}

VMHeapFigure VMCollectedHeap::oldRegionTotalMemory() const {
  Collector c = collector();
  if (!readable(Figure::OldTotal, c)) return std::nullopt;
  switch (c) {
    case Collector::Parallel:
      return VMParallelScavengeMonitor::getOldTotalBytes();
    case Collector::G1:
      return g1Figure(this, VMG1MonitoringSupport::offsets._old_committed);
    case Collector::Serial:
      return reinterpret_cast<const VMGeneralCollectedHeap*>(this)->getOldTotalBytes();
    case Collector::Other:
      break;
  }
  return std::nullopt;
}

ACE_UINT64 VMCollectedHeap::getMaxMemory() const {
  size_t words = 0;
  // _reserved is a memory region inside the heap, and its word count sits MemRegion_word_size
  // further in.
  if (!readable(Figure::Max) || !read(offsets._reserved + offsets.MemRegion_word_size, words)) return 0;
  // Words to bytes: 536870912 words of 8 bytes give a 4 GB maximum.
  return static_cast<ACE_UINT64>(words) * static_cast<ACE_UINT64>(offsets.HeapWordSize);
}

ACE_UINT32 VMCollectedHeap::getTotalCollections() const {
  ACE_UINT32 count = 0;
  // count stays 0 when the field's offset is unknown.
  if (readable(Figure::Collections)) read(offsets._total_collections, count);
  return count;
}

ACE_UINT32 VMCollectedHeap::getTotalFullCollections() const {
  ACE_UINT32 count = 0;
  // The full-collection count is read as the 32-bit value 4 bytes after _total_collections; the
  // tables give no offset for it.
  if (readable(Figure::FullCollections)) read(offsets._total_collections + 4, count);
  return count;
}

// Used is top minus bottom and capacity is end minus bottom, both through spaceBytes.
bool VMMutableSpace::used(ACE_INT64& o_bytes) const { return spaceBytes(this, offsets, offsets._top, o_bytes); }
bool VMMutableSpace::capacity(ACE_INT64& o_bytes) const { return spaceBytes(this, offsets, offsets._end, o_bytes); }

bool VMContiguousSpace::used(ACE_INT64& o_bytes) const { return spaceBytes(this, offsets, offsets._top, o_bytes); }
bool VMContiguousSpace::capacity(ACE_INT64& o_bytes) const { return spaceBytes(this, offsets, offsets._end, o_bytes); }

// ---- Parallel ----

const VMPSYoungGenMonitor* VMPSYoungGenMonitor::instance() {
  // _young_heap_addr is the address holding the young generation's pointer, loaded at each call.
  return offsets._young_heap_addr != nullptr ? vmLoad<const VMPSYoungGenMonitor*>(offsets._young_heap_addr) : nullptr;
}

const VMMutableSpace* VMPSYoungGenMonitor::eden() const { return pointee<VMMutableSpace>(this, offsets._eden_space); }
const VMMutableSpace* VMPSYoungGenMonitor::from() const { return pointee<VMMutableSpace>(this, offsets._from_space); }

const VMPSOldGenMonitor* VMPSOldGenMonitor::instance() {
  return offsets._old_heap_addr != nullptr ? vmLoad<const VMPSOldGenMonitor*>(offsets._old_heap_addr) : nullptr;
}

const VMMutableSpace* VMPSOldGenMonitor::space() const { return pointee<VMMutableSpace>(this, offsets._old_space); }

namespace {
// Parallel's eden, from and old spaces; null where unreadable.
struct ParallelSpaces {
  const VMMutableSpace* eden = nullptr;
  const VMMutableSpace* from = nullptr;
  const VMMutableSpace* old = nullptr;
  // The generations are read afresh each time. A space stays null when its generation or field
  // cannot be read, and the sums then give none.
  ParallelSpaces() {
    if (const VMPSYoungGenMonitor* young = VMPSYoungGenMonitor::instance()) {
      eden = young->eden();
      from = young->from();
    }
    if (const VMPSOldGenMonitor* oldGen = VMPSOldGenMonitor::instance()) old = oldGen->space();
  }
};
}  // namespace

VMHeapFigure VMParallelScavengeMonitor::getUsedBytes() {
  ParallelSpaces s;
  // Sums eden, from and old; no other space is read.
  return sumUsed({s.eden, s.from, s.old});
}

VMHeapFigure VMParallelScavengeMonitor::getTotalBytes() {
  ParallelSpaces s;
  return sumCapacity({s.eden, s.from, s.old});
}

VMHeapFigure VMParallelScavengeMonitor::getOldUsedBytes() {
  ParallelSpaces s;
  // Old figures read only the old space, so an unreadable young generation does not affect them.
  return sumUsed({s.old});
}

VMHeapFigure VMParallelScavengeMonitor::getOldTotalBytes() {
  ParallelSpaces s;
  return sumCapacity({s.old});
}

// ---- Serial ----

const VMContiguousSpace* VMYoungGenMonitor::eden() const {
  return pointee<VMContiguousSpace>(this, offsets._eden_space);
}
const VMContiguousSpace* VMYoungGenMonitor::from() const {
  return pointee<VMContiguousSpace>(this, offsets._from_space);
}
const VMContiguousSpace* VMOldGenMonitor::space() const { return pointee<VMContiguousSpace>(this, offsets._the_space); }

namespace {
struct SerialSpaces {
  const VMContiguousSpace* eden = nullptr;
  const VMContiguousSpace* from = nullptr;
  const VMContiguousSpace* old = nullptr;
  // Unlike Parallel, the generations are pointer fields of the heap object, read at offsets from
  // it.
  explicit SerialSpaces(const VMGeneralCollectedHeap* heap) {
    const auto& o = VMGeneralCollectedHeap::offsets;
    if (const VMYoungGenMonitor* young = pointee<VMYoungGenMonitor>(heap, o._young_heap_addr)) {
      eden = young->eden();
      from = young->from();
    }
    if (const VMOldGenMonitor* oldGen = pointee<VMOldGenMonitor>(heap, o._old_heap_addr)) old = oldGen->space();
  }
};
}  // namespace

VMHeapFigure VMGeneralCollectedHeap::getUsedBytes() const {
  SerialSpaces s(this);
  return sumUsed({s.eden, s.from, s.old});
}

VMHeapFigure VMGeneralCollectedHeap::getTotalBytes() const {
  SerialSpaces s(this);
  return sumCapacity({s.eden, s.from, s.old});
}

VMHeapFigure VMGeneralCollectedHeap::getOldUsedBytes() const {
  SerialSpaces s(this);
  return sumUsed({s.old});
}

VMHeapFigure VMGeneralCollectedHeap::getOldTotalBytes() const {
  SerialSpaces s(this);
  return sumCapacity({s.old});
}

// ---- threads ----

VMThread* VMThread::current(JNIEnv* jni) {
  // The JNIEnv lies _env_offset bytes into the thread object, so stepping back gives the thread:
  // env at 0x7f00 with offset 0x200 gives 0x7d00.
  if (jni == nullptr || !vmOffsetKnown(offsets._env_offset)) return nullptr;
  return reinterpret_cast<VMThread*>(reinterpret_cast<char*>(jni) - offsets._env_offset);
}

void* VMThread::jThread() const {
  if (!vmOffsetKnown(offsets._threadObj_offset)) return nullptr;
  // The address of the thread's field itself, not of the object it refers to; no memory is read
  // here.
  return const_cast<char*>(reinterpret_cast<const char*>(this)) + offsets._threadObj_offset;
}

ACE_UINT64 VMThread::tlab_size() const {
  const Offsets& o = offsets;
  const char* top = nullptr;
  const char* end = nullptr;
  // All three offsets must be known and both pointers read, or the result is 0. Top and end lie at
  // _tlab_offset plus their own offsets.
  if (!vmOffsetKnown(o._tlab_offset) || !vmOffsetKnown(o._thread_local_top_offset) ||
      !vmOffsetKnown(o._thread_local_end_offset) || !read(o._tlab_offset + o._thread_local_top_offset, top) ||
      !read(o._tlab_offset + o._thread_local_end_offset, end)) {
    return 0;
  }
  // Bytes left in the TLAB, end minus top: top 0x1000 and end 0x3000 give 8192.
  return static_cast<ACE_UINT64>(end - top);
}

ACE_UINT64 VMThread::tlab_desired_size() const {
  const Offsets& o = offsets;
  size_t size = 0;
  if (!vmOffsetKnown(o._tlab_offset) || !vmOffsetKnown(o._thread_local_desired_size_offset)) return 0;
  // The desired size is returned as stored, without conversion; 0 when an offset is unknown or the
  // read fails.
  return read(o._tlab_offset + o._thread_local_desired_size_offset, size) ? size : 0;
}
