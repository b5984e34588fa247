// HotSpot's own structures, read through the layout tables that libjvm
// exports for debugging tools (structure fields, types and integer
// constants): the offsets the agent needs, and static readers of the JVM's
// flags, its arguments, heap figures per collector and thread structures.
//
// A pointer to a view class (VMFlag, VMCollectedHeap, VMThread...) is the
// address of the HotSpot object itself; views are never constructed.
//
// Threads: the offset records are filled during ZRA_AgentGlobal::init on the
// entry point's thread, and the JNI ids by loadVMStructs when the JVM becomes
// ready, before any agent thread reads them; afterwards every thread reads
// them without a lock. The readers take no lock, allocate nothing and do not
// call the JVM (except the fallback for collectors they cannot read): they
// read JVM memory that the JVM may be changing.
//
// An offset the tables did not give stays VM_UNKNOWN_OFFSET (0 is a real
// offset), an address null; a reader that needs one yields 0 or nothing
// instead of reading, so it never takes an object's header for a field.
#ifndef ZRA_VM_STRUCTS_H
#define ZRA_VM_STRUCTS_H

#include <ace/Basic_Types.h>
#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ZRA_Utils.h"

constexpr ACE_INT32 VM_UNKNOWN_OFFSET = -1;

inline bool vmOffsetKnown(ACE_INT64 offset) { return offset >= 0; }

// The T stored at `at`, which need not be aligned.
template <typename T>
T vmLoad(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// The T at `offset` in the object at `base`; false, `out` untouched, when the
// object is null or the offset unknown.
template <typename T>
bool vmReadAt(const void* base, ACE_INT64 offset, T& out) {
  if (base == nullptr || !vmOffsetKnown(offset)) return false;
  std::memcpy(&out, static_cast<const char*>(base) + offset, sizeof(T));
  return true;
}

// The address of an exported data symbol of libjvm, or null.
typedef std::function<const void*(const char* symbol)> VMSymbolLookup;

// Reading the three tables, in the order integer constants, types, structure
// fields. A table whose symbols are not all exported counts as missing.
class VMStructs : public nonconstructible_::nonconstructible {
 public:
  // HeapWordSize. A missing table: ERROR "Failed".
  static void initVMIntConstants(const VMSymbolLookup& lookup);
  // The size of a flag entry. A missing table is silent.
  static void initVMTypes(const VMSymbolLookup& lookup);
  // Every offset record below. A missing table: ERROR "Failed".
  static void initVMStructsOffsets(const VMSymbolLookup& lookup);
};

// Base of the views.
class VMView {
 public:
  VMView() = delete;
  VMView(const VMView&) = delete;
  VMView& operator=(const VMView&) = delete;

 protected:
  // A field of this object (see vmReadAt).
  template <typename T>
  bool read(ACE_INT64 offset, T& out) const {
    return vmReadAt(this, offset, out);
  }
};

class VMKlass : public VMView {
 public:
  struct Offsets {
    jfieldID _klass = nullptr;     // long field of java.lang.Class holding its Klass*
    int* _klass_offset = nullptr;  // address of java_lang_Class::_klass_offset
    int* _oop_size_offset = nullptr;
    ACE_INT32 _klass_name_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _methods_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _jmethod_ids_offset = VM_UNKNOWN_OFFSET;
    bool _has_perm_gen = false;
    ACE_INT32 _class_loader_data_offset = VM_UNKNOWN_OFFSET;
  };
  static Offsets offsets;
  static void test();
};

class VMSymbol : public VMView {
 public:
  struct Offsets {
    ACE_INT32 _klass_name_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _symbol_length_and_refcount_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _symbol_body_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _symbol_length_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _symbol_refcount_offset = VM_UNKNOWN_OFFSET;
  };
  static Offsets offsets;
  static void test();
};

// A JavaThread.
class VMThread : public VMView {
 public:
  enum ThreadState {
    _thread_uninitialized = 0,
    _thread_new = 2,
    _thread_new_trans = 3,
    _thread_in_native = 4,
    _thread_in_native_trans = 5,
    _thread_in_vm = 6,
    _thread_in_vm_trans = 7,
    _thread_in_Java = 8,
    _thread_in_Java_trans = 9,
    _thread_blocked = 10,
    _thread_blocked_trans = 11,
    _thread_max_state = 12
  };

  struct Offsets {
    jfieldID _eetop = nullptr;
    jfieldID _tid = nullptr;
    jmethodID _java_lang_Thread_run_method_id = nullptr;
    ACE_INT64 _env_offset = VM_UNKNOWN_OFFSET;  // of the JNI environment in the thread
    ACE_INT32 _thread_osthread_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _thread_anchor_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _thread_state_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _osthread_id_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _pthread_id_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _anchor_sp_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _anchor_pc_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _allocated_bytes_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _stack_size_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _threadObj_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _tlab_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _thread_local_start_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _thread_local_top_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _thread_local_end_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _thread_local_desired_size_offset = VM_UNKNOWN_OFFSET;
  };
  static Offsets offsets;

  // The calling thread's JavaThread, found from its JNI environment; null
  // before loadVMStructs.
  static VMThread* current(JNIEnv* jni);
  // The address of the thread-object field; null when unknown.
  void* jThread() const;
  // Free bytes of the thread's allocation buffer (its end minus its top).
  ACE_UINT64 tlab_size() const;
  ACE_UINT64 tlab_desired_size() const;
  static void test();
};

class VMMethod : public VMView {
 public:
  struct Offsets {
    ACE_INT32 _code_offset = VM_UNKNOWN_OFFSET;
  };
  static Offsets offsets;
};

class VMNMethod : public VMView {
 public:
  struct Offsets {
    ACE_INT32 _frame_size_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _frame_complete_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _nmethod_name_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _nmethod_method_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _nmethod_entry_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _nmethod_state_offset = VM_UNKNOWN_OFFSET;
  };
  static Offsets offsets;
};

class VMCodeHeap : public VMView {
 public:
  struct Offsets {
    ACE_INT32 _memory_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _vs_low_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _vs_high_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _segmap_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _segment_shift = VM_UNKNOWN_OFFSET;
    void* _code_heap_addr = nullptr;  // addresses of CodeCache's statics
    void* _code_heap_high = nullptr;
    void* _code_heap_low = nullptr;
    void* _code_heap[3] = {nullptr, nullptr, nullptr};
  };
  static Offsets offsets;
};

// An entry of HotSpot's flag table.
class VMFlag : public VMView {
 public:
  struct Offsets {
    char* flags_addr = nullptr;  // the flag table
    ACE_INT64 numFlags = 0;
    ACE_INT32 _name_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _type_offset = VM_UNKNOWN_OFFSET;
    ACE_INT32 _flag_size = 0;
    bool is_enum_type = false;  // the type is an index, not a text
  };
  static Offsets offsets;

  // The flag of that name, or null.
  static VMFlag* find(const char* name);

  const char* name() const;
  // "bool", "int", "uint", "intx", "uintx", "uint64_t", "size_t", "double"
  // or, where the JVM keeps texts, its own text; null when not known.
  const char* type() const;
  // Where the value is; null when not known.
  void* addr() const;

  // bool and long are the two readings. An unreadable flag reads false / -1.
  template <typename T>
  T get() const;

  // Logs "Enable <name>"; writes the value only into a bool flag.
  void set(bool value);

  static void test();
};

template <>
bool VMFlag::get<bool>() const;
template <>
long VMFlag::get<long>() const;

class VMArguments : public nonconstructible_::nonconstructible {
 public:
  struct Offsets {
    char*** _jvm_args_array = nullptr;  // address of Arguments::_jvm_args_array
    int* _num_jvm_args = nullptr;       // address of Arguments::_num_jvm_args
  };
  static Offsets offsets;

  static ACE_INT32 count();
  // The JVM's options in order; empty when the count is below 1.
  static std::vector<std::string> getArguments();
  static void test();
};

// A heap figure in bytes, or none when it cannot be read. A figure can truly
// be 0 (an old region still empty): 0 never stands for an unread one.
typedef std::optional<ACE_UINT64> VMHeapFigure;

// The heap object (Universe::_collectedHeap). Its figures are bytes, read by
// the collector that VMGlobals names (Parallel, G1, Serial, in this order);
// for any other collector used and total come from java.lang.Runtime through
// a JNI environment (not inside a GC event) and the old generation's figures
// are unknown. A figure whose structures the tables lack cannot be read; its
// first such read in the process logs the missing entry (ERROR).
class VMCollectedHeap : public VMView {
 public:
  struct Offsets {
    void* _collected_heap_addr = nullptr;  // address of the static heap pointer
    ACE_INT32 _is_gc_active = VM_UNKNOWN_OFFSET;
    ACE_INT32 _reserved = VM_UNKNOWN_OFFSET;
    ACE_INT32 _total_collections = VM_UNKNOWN_OFFSET;
    ACE_INT32 MemRegion_start = VM_UNKNOWN_OFFSET;
    ACE_INT32 MemRegion_word_size = VM_UNKNOWN_OFFSET;
    ACE_INT32 _summary_bytes_used = VM_UNKNOWN_OFFSET;
    ACE_INT64 HeapWordSize = 0;  // a value, not an offset
    ACE_INT32 _g1mm = VM_UNKNOWN_OFFSET;
    ACE_INT32 _allocator = VM_UNKNOWN_OFFSET;
  };
  static Offsets offsets;

  // Null when the table did not give it. Callers test for null.
  static VMCollectedHeap* collected_heap();

  // The figures, 0 when they cannot be read; used and total of another
  // collector through the calling thread's JNI environment.
  ACE_UINT64 getUsedMemory() const;
  ACE_UINT64 getTotalMemory() const;
  ACE_UINT64 getOldRegionUsedMemory() const;
  ACE_UINT64 getOldRegionTotalMemory() const;
  // The figures, none when they cannot be read. Used and total of another
  // collector need `jni`: with null (inside a GC event, where no Java may
  // run) they are none. Memory reads only otherwise.
  VMHeapFigure usedMemory(JNIEnv* jni) const;
  VMHeapFigure totalMemory(JNIEnv* jni) const;
  VMHeapFigure oldRegionUsedMemory() const;
  VMHeapFigure oldRegionTotalMemory() const;
  // The reserved heap.
  ACE_UINT64 getMaxMemory() const;
  ACE_UINT32 getTotalCollections() const;
  ACE_UINT32 getTotalFullCollections() const;
  static void test();
};

// G1's monitoring support object.
class VMG1MonitoringSupport : public VMView {
 public:
  struct Offsets {
    ACE_INT32 _eden_committed = VM_UNKNOWN_OFFSET;
    ACE_INT32 _eden_used = VM_UNKNOWN_OFFSET;
    ACE_INT32 _survivor_committed = VM_UNKNOWN_OFFSET;
    ACE_INT32 _survivor_used = VM_UNKNOWN_OFFSET;
    ACE_INT32 _old_committed = VM_UNKNOWN_OFFSET;
    ACE_INT32 _old_used = VM_UNKNOWN_OFFSET;
  };
  static Offsets offsets;
  static void test();
};

// Spaces: used is top minus bottom, capacity end minus bottom.
class VMMutableSpace : public VMView {
 public:
  struct Offsets {
    ACE_INT32 _top = VM_UNKNOWN_OFFSET;
    ACE_INT32 _bottom = VM_UNKNOWN_OFFSET;
    ACE_INT32 _end = VM_UNKNOWN_OFFSET;
  };
  static Offsets offsets;
  bool used(ACE_INT64& o_bytes) const;
  bool capacity(ACE_INT64& o_bytes) const;
  static void test();
};

class VMContiguousSpace : public VMView {
 public:
  struct Offsets {
    ACE_INT32 _top = VM_UNKNOWN_OFFSET;
    ACE_INT32 _bottom = VM_UNKNOWN_OFFSET;
    ACE_INT32 _end = VM_UNKNOWN_OFFSET;
  };
  static Offsets offsets;
  bool used(ACE_INT64& o_bytes) const;
  bool capacity(ACE_INT64& o_bytes) const;
};

class VMVirtualSpace : public VMView {
 public:
  struct Offsets {
    ACE_INT32 _low_boundary = VM_UNKNOWN_OFFSET;
    ACE_INT32 _high_boundary = VM_UNKNOWN_OFFSET;
    ACE_INT32 _low = VM_UNKNOWN_OFFSET;
    ACE_INT32 _high = VM_UNKNOWN_OFFSET;
    ACE_INT32 _alignment = VM_UNKNOWN_OFFSET;
  };
  static Offsets offsets;
  static void test();
};

// The Parallel collector: its generations hang off two statics.
class VMParallelScavengeMonitor : public VMView {
 public:
  struct Offsets {
    void* _young_heap_addr = nullptr;  // addresses of the statics
    void* _old_heap_addr = nullptr;
    ACE_INT32 _young_gen_virtual_space = VM_UNKNOWN_OFFSET;
    ACE_INT32 _old_gen_virtual_space = VM_UNKNOWN_OFFSET;
    ACE_INT32 _eden_space = VM_UNKNOWN_OFFSET;
    ACE_INT32 _old_space = VM_UNKNOWN_OFFSET;
    ACE_INT32 _from_space = VM_UNKNOWN_OFFSET;
  };
  static Offsets offsets;

  // Eden + from + old space; none when one of them cannot be read.
  static VMHeapFigure getUsedBytes();
  static VMHeapFigure getTotalBytes();
  static VMHeapFigure getOldUsedBytes();
  static VMHeapFigure getOldTotalBytes();
  static void test();
};

// A PSYoungGen.
class VMPSYoungGenMonitor : public VMParallelScavengeMonitor {
 public:
  static const VMPSYoungGenMonitor* instance();
  const VMMutableSpace* eden() const;
  const VMMutableSpace* from() const;
};

// A PSOldGen.
class VMPSOldGenMonitor : public VMParallelScavengeMonitor {
 public:
  static const VMPSOldGenMonitor* instance();
  const VMMutableSpace* space() const;
};

// The Serial collector's heap (a GenCollectedHeap): its generations are
// fields of the heap object.
class VMGeneralCollectedHeap : public VMView {
 public:
  struct Offsets {
    ACE_INT32 _young_heap_addr = VM_UNKNOWN_OFFSET;  // offsets in the heap object
    ACE_INT32 _old_heap_addr = VM_UNKNOWN_OFFSET;
    ACE_INT32 _young_gen_virtual_space = VM_UNKNOWN_OFFSET;
    ACE_INT32 _old_gen_virtual_space = VM_UNKNOWN_OFFSET;
    ACE_INT32 _eden_space = VM_UNKNOWN_OFFSET;
    ACE_INT32 _from_space = VM_UNKNOWN_OFFSET;
    ACE_INT32 _to_space = VM_UNKNOWN_OFFSET;
    ACE_INT32 _the_space = VM_UNKNOWN_OFFSET;
  };
  static Offsets offsets;

  // Eden + from + the old generation's space; none when one cannot be read.
  VMHeapFigure getUsedBytes() const;
  VMHeapFigure getTotalBytes() const;
  VMHeapFigure getOldUsedBytes() const;
  VMHeapFigure getOldTotalBytes() const;
  static void test();
};

// A DefNewGeneration.
class VMYoungGenMonitor : public VMGeneralCollectedHeap {
 public:
  const VMContiguousSpace* eden() const;
  const VMContiguousSpace* from() const;
};

// A TenuredGeneration.
class VMOldGenMonitor : public VMGeneralCollectedHeap {
 public:
  const VMContiguousSpace* space() const;
};

class VMKlassMemoryUsage : public nonconstructible_::nonconstructible {
 public:
  // Fields of java.lang.management.MemoryUsage.
  struct Offsets {
    jfieldID init = nullptr;
    jfieldID used = nullptr;
    jfieldID committed = nullptr;
    jfieldID max = nullptr;
  };
  static Offsets offsets;
};

#endif
