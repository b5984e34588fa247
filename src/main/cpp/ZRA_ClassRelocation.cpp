// Carrying old code positions over to new ones after bytes were inserted
// into a method: branch operands in the code, and the position tables among
// the Code attribute's sub-attributes.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "ZRA_ClassData.h"

namespace {

// Opcode values this file tests by name. The range tests rely on their numeric order: iload
// through aload are 21..25, istore through astore are 54..58, and ifeq through jsr are 153..168.
enum Opcode : uint8_t {
  op_iload = 21,
  op_aload = 25,
  op_istore = 54,
  op_astore = 58,
  op_iinc = 132,
  op_ifeq = 153,
  op_jsr = 168,
  op_ret = 169,
  op_tableswitch = 170,
  op_lookupswitch = 171,
  op_wide = 196,
  op_ifnull = 198,
  op_ifnonnull = 199,
  op_goto_w = 200,
  op_jsr_w = 201,
};

// Highest opcode the length table covers. Both instruction_length and opcode_length reject any
// opcode above 201.
const int kLastOpcode = op_jsr_w;
// The padded switches have no fixed length, so instruction_length never reads these entries and
// sizes them from their operands instead; only opcode_length returns this value.
const int kSwitchLength = 99;  // what opcode_length says for the padded switches

// Bytes of each instruction with its fixed operands; 0 for `wide`, computed.
const uint8_t kLengths[kLastOpcode + 1] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //   0 nop .. 15 dconst_1
    2, 3, 2, 3, 3,                                   //  16 bipush, sipush, ldc, ldc_w, ldc2_w
    2, 2, 2, 2, 2,                                   //  21 iload .. aload
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //  26 iload_0 .. aload_3
    1, 1, 1, 1, 1, 1, 1, 1,                          //  46 iaload .. saload
    2, 2, 2, 2, 2,                                   //  54 istore .. astore
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //  59 istore_0 .. astore_3
    1, 1, 1, 1, 1, 1, 1, 1,                          //  79 iastore .. sastore
    1, 1, 1, 1, 1, 1, 1, 1, 1,                       //  87 pop .. swap
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //  96 iadd .. 113 lrem
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 114 frem .. 131 lxor
    3,                                               // 132 iinc
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,     // 133 i2l .. 147 i2s
    1, 1, 1, 1, 1,                                   // 148 lcmp .. dcmpg
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,  // 153 ifeq .. 168 jsr
    2,                                               // 169 ret
    kSwitchLength, kSwitchLength,                    // 170 tableswitch, lookupswitch
    1, 1, 1, 1, 1, 1,                                // 172 ireturn .. return
    3, 3, 3, 3, 3, 3, 3,                             // 178 getstatic .. invokestatic
    5, 5,                                            // 185 invokeinterface, invokedynamic
    3, 2, 3, 1, 1, 3, 3, 1, 1,                       // 187 new .. monitorexit
    0,                                               // 196 wide
    4, 3, 3, 5, 5,                                   // 197 multianewarray .. jsr_w
};
static_assert(sizeof kLengths == kLastOpcode + 1, "one length per opcode");

// Reads a big-endian signed 32-bit value from the four bytes at `at`. The caller must already know
// that at + 3 is inside `code`, as nothing here checks it.
int32_t s4(const std::vector<unsigned char>& code, uint64_t at) {
  return static_cast<int32_t>((uint32_t(code[at]) << 24) | (uint32_t(code[at + 1]) << 16) |
                              (uint32_t(code[at + 2]) << 8) | code[at + 3]);
}

// Opcodes a `wide` prefix may modify: the five loads, the five stores, iinc and ret. Any other
// opcode after `wide` makes instruction_length fail.
bool isWideTarget(uint8_t op) {
  return (op >= op_iload && op <= op_aload) || (op >= op_istore && op <= op_astore) || op == op_iinc || op == op_ret;
}

// New positions of old ones, checked: a position outside the old code (or,
// with `end`, past its end) fails instead of reading outside the map.
class Relocator {
 public:
  // Holds a reference, not a copy, so the offset vector must outlive the Relocator. Entry i is the
  // new position of old byte i, and the extra last entry is the new end of the code.
  Relocator(const std::vector<uint32_t>& offsets) : m_offsets(offsets) {}
  // A map of n + 1 entries describes n bytes of old code; an empty map gives 0, so every lookup
  // fails.
  uint64_t codeLength() const { return m_offsets.empty() ? 0 : m_offsets.size() - 1; }
  // With endAllowed the old end position itself is accepted, for exclusive ends. Example: for 10
  // bytes of code, positions 0..9 map; 10 maps only with endAllowed; -1 and 11 always fail.
  bool map(int64_t oldPos, uint32_t& newPos, bool endAllowed = false) const {
    int64_t limit = static_cast<int64_t>(codeLength()) + (endAllowed ? 1 : 0);
    if (oldPos < 0 || oldPos >= limit) {
      std::cerr << "FATAL - relocation - position " << oldPos << " outside the code of " << codeLength() << " bytes"
                << std::endl;
      return false;
    }
    newPos = m_offsets[static_cast<size_t>(oldPos)];
    return true;
  }

 private:
  const std::vector<uint32_t>& m_offsets;
};

// Big-endian write of the low 16 bits of v, with no bounds check; callers confirm the room first.
void put2(std::vector<unsigned char>& b, uint64_t at, uint32_t v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}

// Big-endian 32-bit write built from two 16-bit halves, high half first.
void put4(std::vector<unsigned char>& b, uint64_t at, uint32_t v) {
  put2(b, at, v >> 16);
  put2(b, at + 2, v & 0xFFFF);
}

uint32_t get2(const std::vector<unsigned char>& b, uint64_t at) { return (uint32_t(b[at]) << 8) | b[at + 1]; }

// Rewrites one branch operand: the target old position pos + delta, written
// as the new delta at the operand's new position. 16 or 32 bits wide.
bool relocateBranch(const Relocator& map, const std::vector<unsigned char>& oldCode, std::vector<unsigned char>& newCode,
                    uint64_t pos, uint32_t base, uint64_t operand, int width) {
  // A 16-bit operand is sign-extended through int16_t, so 0xFFFE reads as -2.
  int64_t delta = width == 2 ? static_cast<int16_t>(get2(oldCode, operand)) : s4(oldCode, operand);
  uint32_t target = 0;
  uint32_t at = 0;
  // The target must be an instruction byte of the old code, not its end. The operand's own old
  // position is mapped too, to find where its copy now lies in newCode.
  if (!map.map(static_cast<int64_t>(pos) + delta, target) || !map.map(static_cast<int64_t>(operand), at)) return false;
  // Branch offsets count from the instruction's opcode, so the new delta is taken from `base`, the
  // opcode's new position. Example: a goto at old 10 with delta +20 targets old 30; with
  // offsets[10] = 10 and offsets[30] = 35 the written delta is 25.
  int64_t newDelta = int64_t(target) - int64_t(base);
  // A 16-bit branch whose distance grew past the signed 16-bit range cannot be written in place,
  // so the whole rewrite fails.
  if (width == 2 && (newDelta < -32768 || newDelta > 32767)) {
    std::printf("new_delta  is too long after instrumentation - abort operation  old delta:  %d ,  new delta %d \n  ",
                static_cast<int>(delta), static_cast<int>(newDelta));
    return false;
  }
  // Last guard before writing: the operand's new position plus its width must lie inside newCode.
  if (newDelta < INT32_MIN || newDelta > INT32_MAX || uint64_t(at) + width > newCode.size()) {
    std::cerr << "FATAL - adjust_instructions - operand at " << at << " outside the new code of " << newCode.size()
              << " bytes" << std::endl;
    return false;
  }
  if (width == 2)
    put2(newCode, at, static_cast<uint32_t>(newDelta));
  else
    put4(newCode, at, static_cast<uint32_t>(newDelta));
  return true;
}

// A Code sub-attribute copied out of the image (its 6-byte header first):
// rewritten here and put back only when the whole table was rewritten.
class TableRewriter {
 public:
  // Both arguments are held by reference, so the attribute copy and the offset map must outlive
  // the rewriter.
  TableRewriter(std::vector<unsigned char>& att, const std::vector<uint32_t>& offsets) : m_b(att), m_map(offsets) {}

  // LineNumberTable entries are 4 bytes, a u2 start_pc and a u2 line number; only start_pc is
  // moved.
  bool lineTable() {
    uint64_t count = 0;
    if (!entries(4, count)) return false;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t at = 8 + 4 * i;
      uint32_t pc = get2(m_b, at);
      // An entry at position 0 stays at 0, so it also covers anything now placed before the old
      // first instruction.
      if (pc == 0) continue;
      uint32_t now = 0;
      if (!map(pc, now)) return false;
      put2(m_b, at, now);
    }
    return true;
  }

  // Entries are 10 bytes starting with u2 start_pc and u2 length; the rest of each entry is left
  // as it is. The range is carried over as a start and an exclusive end, then written back as
  // start and new length.
  bool varTable() {
    uint64_t count = 0;
    if (!entries(10, count)) return false;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t at = 8 + 10 * i;
      uint32_t start = get2(m_b, at);
      uint32_t length = get2(m_b, at + 2);
      uint32_t newStart = 0;
      uint32_t newEnd = 0;
      // As in lineTable, a start of 0 stays 0, so the variable's range also covers bytes placed
      // before the old first instruction.
      if (start != 0 && !map(start, newStart)) return false;
      // The end may be the code's end, hence endAllowed. Example: start 4 with length 6 ends at
      // old 10; with offsets[4] = 4 and offsets[10] = 13 the new length is 9.
      if (!map(uint64_t(start) + length, newEnd, true)) return false;
      // The new range must not be reversed, and its length must still fit the u2 length field.
      if (newEnd < newStart || newEnd - newStart > 0xFFFF) return false;
      put2(m_b, at, newStart);
      put2(m_b, at + 2, newEnd - newStart);
    }
    return true;
  }

  // Frame positions are delta-coded: the first frame lies at offset_delta, each later one at
  // previous + offset_delta + 1, so `step` is 0 for the first frame and 1 after. deltaLen receives
  // how many bytes the attribute grew when compact frames were widened.
  bool stackMapTable(int& deltaLen) {
    if (m_b.size() < 8) return false;
    uint32_t count = get2(m_b, 6);
    uint64_t p = 8;
    uint64_t lastPc = 0;
    uint64_t lastNewPc = 0;
    uint64_t step = 0;
    int grown = 0;
    for (uint32_t f = 0; f < count; ++f) {
      if (!has(p, 1)) return false;
      uint8_t type = m_b[p];
      uint64_t oldDelta = 0;
      // Types 0..63 and 64..127 carry the delta in the type byte's low 6 bits, types 247 and above
      // carry a u2 delta after the type byte, and 128..246 are reserved.
      bool compact = type <= 127;
      if (compact) {
        oldDelta = type & 63;
      } else if (type >= 247) {
        if (!has(p, 3)) return false;
        oldDelta = get2(m_b, p + 1);
      } else {
        std::cerr << "FATAL - stack map frame of reserved type " << int(type) << std::endl;
        return false;
      }
      uint64_t oldPc = lastPc + oldDelta + step;
      uint32_t newPc = 0;
      if (!map(oldPc, newPc)) return false;
      // Frames must stay in increasing position order, and the new delta must fit a u2.
      if (newPc < lastNewPc + step || newPc - lastNewPc - step > 0xFFFF) return false;
      uint32_t newDelta = static_cast<uint32_t>(newPc - lastNewPc - step);
      // Example: a frame of type 10 at old 10 with offsets[10] = 13 becomes type 13. A following
      // frame of type 70 at old 17, mapped to 80, has delta 80 - 13 - 1 = 66, too large for 6
      // bits, so it takes the widening branch.
      if (compact && newDelta <= 63) {
        m_b[p] = static_cast<unsigned char>(type >= 64 ? newDelta + 64 : newDelta);
        p += 1;
      } else if (compact) {
        // The delta no longer fits the type byte: the extended form of the same frame.
        unsigned char extended[2] = {static_cast<unsigned char>(newDelta >> 8), static_cast<unsigned char>(newDelta)};
        // The insert shifts every byte after p by two, so p then advances by 3 and the frame's
        // remaining bytes are still read at the new p.
        m_b.insert(m_b.begin() + p + 1, extended, extended + 2);
        // 247 is the extended one-stack-item frame and 251 the extended same frame, so the frame
        // keeps its meaning.
        m_b[p] = static_cast<unsigned char>(type >= 64 ? 247 : 251);
        grown += 2;
        p += 3;
      } else {
        put2(m_b, p + 1, newDelta);
        p += 3;
      }
      // `type` still holds the byte as it was read, so a frame just widened to 247 is walked as
      // the one-item frame it was.
      if (type >= 64 && type <= 127) {
        if (!verificationTypes(1, p)) return false;
      } else if (type == 247) {
        if (!verificationTypes(1, p)) return false;
      } else if (type >= 252 && type <= 254) {
        // Types 252..254 append type - 251 locals, 1 to 3. Types 248..251 carry no verification
        // types, so no branch walks them.
        if (!verificationTypes(type - 251, p)) return false;
      } else if (type == 255) {
        // A full frame has a u2 count of locals, their types, then a u2 count of stack items and
        // their types.
        if (!has(p, 2)) return false;
        uint32_t locals = get2(m_b, p);
        p += 2;
        if (!verificationTypes(locals, p) || !has(p, 2)) return false;
        uint32_t stack = get2(m_b, p);
        p += 2;
        if (!verificationTypes(stack, p)) return false;
      }
      lastPc = oldPc;
      lastNewPc = newPc;
      step = 1;
    }
    // The frames must use up every byte of the attribute; trailing or missing bytes fail.
    if (p != m_b.size()) {
      std::cerr << "FATAL - StackMapTable frames end at " << p - 6 << " of " << m_b.size() - 6 << " bytes" << std::endl;
      return false;
    }
    // The u4 attribute length at offset 2 is rewritten to cover the bytes added by widened frames.
    put4(m_b, 2, static_cast<uint32_t>(m_b.size() - 6));
    deltaLen = grown;
    return true;
  }

  // StackMap frames hold absolute u2 positions, so each is mapped directly. A frame is its
  // position, a u2 locals count with their types, then a u2 stack count with theirs. The attribute
  // never changes size here.
  bool cldcStackMap() {
    if (m_b.size() < 8) return false;
    uint32_t count = get2(m_b, 6);
    uint64_t p = 8;
    for (uint32_t f = 0; f < count; ++f) {
      if (!has(p, 4)) return false;
      uint32_t newPc = 0;
      if (!map(get2(m_b, p), newPc)) return false;
      put2(m_b, p, newPc);
      uint32_t locals = get2(m_b, p + 2);
      p += 4;
      if (!verificationTypes(locals, p) || !has(p, 2)) return false;
      uint32_t stack = get2(m_b, p);
      p += 2;
      if (!verificationTypes(stack, p)) return false;
    }
    if (p != m_b.size()) {
      std::cerr << "FATAL - StackMap frames end at " << p - 6 << " of " << m_b.size() - 6 << " bytes" << std::endl;
      return false;
    }
    return true;
  }

 private:
  // Written as width <= size - at so that a large width cannot wrap the sum around.
  bool has(uint64_t at, uint64_t width) const { return at <= m_b.size() && width <= m_b.size() - at; }

  // The u2 entry count at +6 and `count` entries of `width` bytes after it,
  // all inside the attribute.
  bool entries(uint64_t width, uint64_t& count) {
    if (!has(6, 2)) return false;
    count = get2(m_b, 6);
    // width * count is at most 10 * 65535, so the product cannot overflow.
    if (!has(8, width * count)) {
      std::cerr << "FATAL - table of " << count << " entries runs past its attribute of " << m_b.size() - 6
                << " bytes" << std::endl;
      return false;
    }
    return true;
  }

  // A position in the code; its new value must still fit the table's u2.
  bool map(uint64_t oldPc, uint32_t& newPc, bool endAllowed = false) {
    if (!m_map.map(static_cast<int64_t>(oldPc), newPc, endAllowed)) return false;
    // A new position past 0xFFFF could not be stored in the table's u2 fields, so it fails like an
    // unmapped one.
    return newPc <= 0xFFFF;
  }

  // Uninitialized(offset) names the position of its `new` instruction.
  bool verificationTypes(uint32_t count, uint64_t& p) {
    // Tags 0..6 are one byte. Tag 7 carries a u2 constant-pool index, which is left as it is, and
    // tag 8 a u2 code position, which is mapped.
    for (uint32_t i = 0; i < count; ++i) {
      if (!has(p, 1)) return false;
      uint8_t tag = m_b[p];
      if (tag == 7 || tag == 8) {
        if (!has(p, 3)) return false;
        if (tag == 8) {
          uint32_t newPc = 0;
          if (!map(get2(m_b, p + 1), newPc)) return false;
          put2(m_b, p + 1, newPc);
        }
        p += 3;
      } else if (tag <= 6) {
        p += 1;
      } else {
        std::cerr << "FATAL - unknown verification type tag " << int(tag) << std::endl;
        return false;
      }
    }
    return true;
  }

  std::vector<unsigned char>& m_b;
  Relocator m_map;
};

// Kinds that rewrite switches on. They are passed as int, so any other value leaves ok false and
// rewrite fails.
enum TableKind { LineTable, VarTable, StackMapTable, CldcStackMap };

}  // namespace

// Returns the byte length of the instruction at pos, or -1 when pos is outside the code, the
// opcode is unknown or invalid after wide, or the instruction runs past the end.
int ZRA_ClassData::instruction_length(const std::vector<unsigned char>& code, uint32_t pos) {
  const uint64_t size = code.size();
  if (pos >= size) {
    std::cerr << "FATAL:  invalid opcode offset in code!!" << pos << " size:" << size << std::endl;
    return -1;
  }
  const uint8_t op = code[pos];
  // Switch operands start at the first 4-aligned position after the opcode. Example: a switch at 5
  // has padding at 6 and 7 and its header at 8; one at 8 has three padding bytes and its header at
  // 12.
  const uint64_t header = (uint64_t(pos) + 4) & ~uint64_t(3);
  if (op == op_lookupswitch) {
    if (header + 8 > size) {
      std::cerr << " 5 FATAL:  invalid opcode offset in code!! " << header + 8 << " size:" << size << std::endl;
      return -1;
    }
    // The lookupswitch header holds the default offset at header and npairs at header + 4, then
    // npairs 8-byte match/offset pairs. Example: at 5 with npairs 2, the end is 8 + 8 + 16 = 32, a
    // length of 27.
    int64_t npairs = s4(code, header + 4);
    int64_t end = static_cast<int64_t>(header) + 8 + 8 * npairs;
    if (npairs < 0 || end > static_cast<int64_t>(size)) {
      std::printf(
          "6 FATAL:  invalid JVM_OPC_lookupswitch  offset in code: pos = %d , header = %d, newpos = %lld , size = %d "
          "npairs = %lld \n",
          static_cast<int>(pos), static_cast<int>(header), static_cast<long long>(end), static_cast<int>(size),
          static_cast<long long>(npairs));
      return -1;
    }
    return static_cast<int>(end - pos);
  }
  if (op == op_tableswitch) {
    if (header + 8 > size) {
      std::cerr << "1 FATAL:  invalid opcode offset in code!! " << header + 8 << " size:" << size << std::endl;
      return -1;
    }
    if (header + 12 > size) {
      std::cerr << "2 FATAL:  invalid opcode offset in code!! " << header + 12 << " size:" << size << std::endl;
      return -1;
    }
    // The tableswitch header holds default, low and high, then high - low + 1 offsets of 4 bytes
    // from header + 12, so the end is header + 16 + 4 * (high - low). The int64_t arithmetic keeps
    // high - low from overflowing.
    int64_t low = s4(code, header + 4);
    int64_t high = s4(code, header + 8);
    int64_t end = static_cast<int64_t>(header) + 16 + 4 * (high - low);
    if (high < low || end > static_cast<int64_t>(size)) {
      std::cerr << "3 FATAL:  invalid opcode offset in code!! " << end << " size:" << size << std::endl;
      return -1;
    }
    return static_cast<int>(end - pos);
  }
  int length;
  if (op == op_wide) {
    if (uint64_t(pos) + 1 >= size) return -1;
    uint8_t modified = code[pos + 1];
    if (!isWideTarget(modified)) return -1;
    // Wide iinc is wide, iinc, a u2 index and an s2 constant; the other wide forms are wide, the
    // opcode and a u2 index.
    length = modified == op_iinc ? 6 : 4;
  } else {
    if (op > kLastOpcode) return -1;
    length = kLengths[op];
  }
  if (uint64_t(pos) + length > size) return -1;
  return length;
}

bool ZRA_ClassData::verify_opc_wide(unsigned char opcode) {
  if (isWideTarget(opcode)) return true;
  std::cerr << "Invalid opcode supplied to wide opcode" << opcode << std::endl;
  return false;
}

// Length from the table alone: 0 for wide and 99 for the switches.
int ZRA_ClassData::opcode_length(unsigned char opcode) {
  if (opcode <= kLastOpcode) return kLengths[opcode];
  std::cerr << "Invalid opcode supplied to opcode _length" << opcode << std::endl;
  return -1;
}

// newCode must already hold every old byte at its mapped position. Only branch operands are
// written there, each computed from the delta read in oldCode.
bool ZRA_ClassData::adjust_instructions(const std::vector<unsigned char>& oldCode, std::vector<unsigned char>& newCode,
                                        const std::vector<uint32_t>& offsets) {
  try {
    // One entry per old byte plus one for the end, as Relocator expects.
    if (offsets.size() != oldCode.size() + 1) {
      std::cerr << "FATAL - adjust_instructions - offset map of " << offsets.size() << " entries for a code of "
                << oldCode.size() << " bytes" << std::endl;
      return false;
    }
    const Relocator map(offsets);
    uint64_t pos = 0;
    while (pos < oldCode.size()) {
      const uint8_t op = oldCode[pos];
      // instruction_length has already checked that every operand read below lies inside oldCode,
      // including a switch's whole jump table.
      int length = instruction_length(oldCode, static_cast<uint32_t>(pos));
      if (length == -1) {
        std::cerr << "FATAL - adjust_instructions -  instruction_length return -1.. " << std::endl;
        return false;
      }
      const uint32_t base = offsets[pos];
      if ((op >= op_ifeq && op <= op_jsr) || op == op_ifnull || op == op_ifnonnull) {
        if (!relocateBranch(map, oldCode, newCode, pos, base, pos + 1, 2)) return false;
      } else if (op == op_goto_w || op == op_jsr_w) {
        if (!relocateBranch(map, oldCode, newCode, pos, base, pos + 1, 4)) return false;
      } else if (op == op_tableswitch || op == op_lookupswitch) {
        // Same alignment from the old position as in instruction_length; the default offset is the
        // header's first word.
        const uint64_t header = (pos + 4) & ~uint64_t(3);
        if (!relocateBranch(map, oldCode, newCode, pos, base, header, 4)) return false;
        uint64_t jumps;
        uint64_t first;
        uint64_t stride;
        if (op == op_tableswitch) {
          // A tableswitch has high - low + 1 offsets after its three header words. Lookupswitch
          // pairs start at header + 8 with the offset as each pair's second word, so its first
          // offset is at header + 12 and the offsets are 8 apart.
          jumps = static_cast<uint64_t>(int64_t(s4(oldCode, header + 8)) - s4(oldCode, header + 4) + 1);
          first = header + 12;
          stride = 4;
        } else {
          jumps = static_cast<uint64_t>(s4(oldCode, header + 4));
          first = header + 12;
          stride = 8;
        }
        for (uint64_t i = 0; i < jumps; ++i) {
          if (!relocateBranch(map, oldCode, newCode, pos, base, first + stride * i, 4)) return false;
        }
      }
      pos += static_cast<uint64_t>(length);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool ZRA_ClassData::ZRA_AttributeData::rewrite(int kind, const std::vector<uint32_t>& offsets, int& deltaLen) {
  try {
    if (m_classdata == nullptr || !m_classdata->m_parsed) return false;
    std::vector<unsigned char>& data = m_classdata->m_data;
    if (!m_classdata->inImage(m_offset, 6)) return false;
    const uint64_t length = 6 + uint64_t(AttributeLength());
    if (!m_classdata->inImage(m_offset, length)) return false;
    // The rewrite works on a copy, so a check that fails midway returns before the image is
    // changed.
    std::vector<unsigned char> att(data.begin() + m_offset, data.begin() + m_offset + length);
    TableRewriter rewriter(att, offsets);
    int grown = 0;
    bool ok = false;
    switch (kind) {
      case LineTable: ok = rewriter.lineTable(); break;
      case VarTable: ok = rewriter.varTable(); break;
      case StackMapTable: ok = rewriter.stackMapTable(grown); break;
      case CldcStackMap: ok = rewriter.cldcStackMap(); break;
    }
    if (!ok) return false;
    // Bytes beyond the old length, which come only from widened StackMapTable frames, are inserted
    // right after the attribute's old end. The first `length` bytes are then copied over the
    // original. The insert comes first, so when it fails nothing has been overwritten.
    if (att.size() > length &&
        !m_classdata->insertBytes(static_cast<uint32_t>(m_offset + length), att.data() + length, att.size() - length))
      return false;
    std::memcpy(&data[m_offset], att.data(), length);
    deltaLen = grown;
    return true;
  } catch (...) {
    return false;
  }
}

// Only StackMapTable rewriting can grow an attribute, so this wrapper and the other non-stack-map
// ones drop the count.
bool ZRA_ClassData::ZRA_AttributeData::write_line_table(const std::vector<uint32_t>& offsets) {
  int unused = 0;
  return rewrite(LineTable, offsets, unused);
}

bool ZRA_ClassData::ZRA_AttributeData::write_var_table(const std::vector<uint32_t>& offsets) {
  int unused = 0;
  return rewrite(VarTable, offsets, unused);
}

bool ZRA_ClassData::ZRA_AttributeData::write_stackmap_table(const std::vector<uint32_t>& offsets, int& deltaLen) {
  return rewrite(StackMapTable, offsets, deltaLen);
}

bool ZRA_ClassData::ZRA_AttributeData::write_cldc_stackmap_table(const std::vector<uint32_t>& offsets) {
  int unused = 0;
  return rewrite(CldcStackMap, offsets, unused);
}

// Attributes with any other name are left unchanged and count as success. LocalVariableTypeTable
// entries share LocalVariableTable's layout, so both go through the same rewriter.
bool ZRA_ClassData::ZRA_AttributeData::VisitConstAtt(const std::vector<uint32_t>& offsets, int& deltaLen) {
  std::string name = Name();
  if (name == "LineNumberTable") return write_line_table(offsets);
  if (name == "LocalVariableTable" || name == "LocalVariableTypeTable") return write_var_table(offsets);
  if (name == "StackMapTable") return write_stackmap_table(offsets, deltaLen);
  if (name == "StackMap") return write_cldc_stackmap_table(offsets);
  return true;
}
