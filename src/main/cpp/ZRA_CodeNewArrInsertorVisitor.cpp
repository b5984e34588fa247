/*
 * Inserts a fixed byte sequence right after every newarray, anewarray and multianewarray
 * instruction of one method. adjustOffsetMap copies the old code into a new buffer with the
 * insertions and records where each old byte landed. instrument checks the limits, rewrites branch
 * operands through ZRA_ClassData::adjust_instructions, remaps the exception table, installs the
 * code with max_stack raised by one, and rewrites each sub-attribute's position tables. visit
 * turns a false result or any exception into fail(), which clears m_wasFound and sets
 * m_abortOperation and m_done.
 */
#include "ZRA_CodeNewArrInsertorVisitor.h"

#include <cstdio>

#include "ZRA_Logger.h"

namespace {

const unsigned char op_newarray = 188;
const unsigned char op_anewarray = 189;
const unsigned char op_multianewarray = 197;

const uint16_t kMaxStack = 65535;
// instrument gives up on a method whose Code attribute has more sub-attributes than this.
const int kMaxSubAttributes = 5;

bool isArrayAllocation(unsigned char op) {
  return op == op_newarray || op == op_anewarray || op == op_multianewarray;
}

}  // namespace

ZRA_CodeNewArrInsertorVisitor::ZRA_CodeNewArrInsertorVisitor(const std::vector<unsigned char>& injectedCode,
                                                             const std::string& methodName)
    : m_injected_code(injectedCode), m_methodName(methodName) {}

void ZRA_CodeNewArrInsertorVisitor::fail() {
  m_wasFound = false;
  m_abortOperation = true;
  m_done = true;
}

// Returns the number of allocations found, or -1 when an instruction cannot be sized.
// m_byteOffsetMap gets one entry per old byte plus one for the end.
int ZRA_CodeNewArrInsertorVisitor::adjustOffsetMap(const std::vector<unsigned char>& code,
                                                   std::vector<unsigned char>& newCode) {
  const uint32_t size = static_cast<uint32_t>(code.size());
  m_byteOffsetMap.assign(size + 1, 0);
  newCode.clear();
  // The reserve is only a sizing hint; newCode grows as needed.
  newCode.reserve(size + INJECTED_CODE_LENGTH * 8);
  int found = 0;
  uint32_t pos = 0;
  while (pos < size) {
    int length = ZRA_ClassData::instruction_length(code, pos);
    // A length of -1 (or a zero one) would never reach the end of the code.
    if (length <= 0) {
      ZRA_LOG_ERROR(" instruction lengh is -1 - aborting operation opcode: "
                    << static_cast<int>(code[pos]) << " position:" << pos << " code size: " << size);
      std::printf("print code on adjust map failure: ");
      for (uint32_t i = 0; i < size; ++i) std::printf("%d) %d\n", static_cast<int>(i), static_cast<int>(code[i]));
      return -1;
    }
    // Every byte of an instruction maps to its own copy, so operands move with their opcode, which
    // adjust_instructions depends on.
    for (uint32_t k = pos; k < pos + static_cast<uint32_t>(length); ++k) {
      m_byteOffsetMap[k] = static_cast<uint32_t>(newCode.size());
      newCode.push_back(code[k]);
    }
    // The injected bytes follow the allocation, so it and everything before it keep their
    // positions, and each later byte moves by the injected length per allocation before it.
    // Example: with a 2-byte newarray at 3 and n injected bytes, old 0..4 map to 0..4 and old 5
    // maps to 5 + n.
    if (isArrayAllocation(code[pos])) {
      newCode.insert(newCode.end(), m_injected_code.begin(), m_injected_code.end());
      ++found;
    }
    pos += static_cast<uint32_t>(length);
  }
  // The end entry lets exclusive ends, such as an exception range's end_pc, map to the new end.
  m_byteOffsetMap[size] = static_cast<uint32_t>(newCode.size());
  return found;
}

void ZRA_CodeNewArrInsertorVisitor::visit(ZRA_ClassData::ZRA_CodeAttribute& code) {
  try {
    if (!instrument(code)) fail();
  } catch (...) {
    ZRA_LOG_ERROR("out of memory - abort operation for method " << m_methodName);
    fail();
  }
}

bool ZRA_CodeNewArrInsertorVisitor::instrument(ZRA_ClassData::ZRA_CodeAttribute& code) {
  const std::vector<unsigned char> oldCode = code.Code();
  const uint16_t maxStack = code.MaxStack();
  if (m_injected_code.size() != INJECTED_CODE_LENGTH) {
    ZRA_LOG_ERROR("injected code of " << static_cast<ACE_UINT64>(m_injected_code.size())
                                      << " bytes - abort operation for method " << m_methodName);
    return false;
  }
  std::vector<unsigned char> newCode;
  int found = oldCode.empty() ? 0 : adjustOffsetMap(oldCode, newCode);
  if (found < 0) return false;
  // When there is no allocation nothing is written, and m_wasFound keeps its earlier value.
  if (found == 0) {
    m_done = true;
    return true;
  }

  // Checked before anything is written: the image is still intact when they fail.
  if (maxStack == kMaxStack) {
    ZRA_LOG_ERROR("max_stack is 65535, no room for the dup - abort operation for method " << m_methodName);
    return false;
  }
  if (newCode.size() > MAX_INSTRUMENTED_CODE_LENGTH) {
    ZRA_LOG_ERROR("method is too long after instrumentation - abort operation for method size  "
                  << static_cast<ACE_UINT64>(newCode.size()) << " " << m_methodName);
    return false;
  }
  if (!ZRA_ClassData::adjust_instructions(oldCode, newCode, m_byteOffsetMap)) {
    ZRA_LOG_ERROR("adjust_instructions return false - abort operation for method " << m_methodName);
    return false;
  }
  const uint32_t oldLength = static_cast<uint32_t>(oldCode.size());
  std::vector<ZRA_ClassData::ExceptionTableEntryData> handlers(code.ExceptionTableSize());
  for (size_t i = 0; i < handlers.size(); ++i) {
    ZRA_ClassData::ExceptionTableEntryData& e = handlers[i];
    e = code.ExceptionTableEntry(static_cast<int>(i));
    // end_pc is exclusive and may equal the code length; start_pc and handler_pc must be inside
    // the code.
    if (e.start_pc >= oldLength || e.end_pc > oldLength || e.handler_pc >= oldLength) {
      ZRA_LOG_ERROR("exception table entry " << static_cast<ACE_UINT64>(i)
                                             << " outside the code - abort operation for method " << m_methodName);
      return false;
    }
    // Mapped into local copies, which are written back only after the new code has been accepted.
    e.start_pc = static_cast<uint16_t>(m_byteOffsetMap[e.start_pc]);
    e.end_pc = static_cast<uint16_t>(m_byteOffsetMap[e.end_pc]);
    e.handler_pc = static_cast<uint16_t>(m_byteOffsetMap[e.handler_pc]);
  }

  if (!code.Code(newCode)) {
    ZRA_LOG_ERROR("code replacement refused - abort operation for method " << m_methodName);
    return false;
  }
  m_wasFound = true;
  // Adding one cannot wrap, because a max_stack of 65535 was refused above.
  code.MaxStack(static_cast<uint16_t>(maxStack + 1));
  for (size_t i = 0; i < handlers.size(); ++i) code.ExceptionTableEntry(static_cast<int>(i), handlers[i]);

  const int attributes = code.AttributeCount();
  if (attributes > kMaxSubAttributes) {
    ZRA_LOG_ERROR("code has " << attributes << " attributes - abort operation for method " << m_methodName);
    return false;
  }
  for (int a = 0; a < attributes; ++a) {
    // Taken again each time: a rewritten table may have grown.
    ZRA_ClassData::ZRA_AttributeData attribute = code.Attribute(a);
    int delta = 0;
    if (!attribute.VisitConstAtt(m_byteOffsetMap, delta)) {
      ZRA_LOG_ERROR("rewriting " << attribute.Name() << " failed - abort operation for method " << m_methodName);
      return false;
    }
    // A widened StackMapTable adds delta bytes, which the enclosing Code attribute's length must
    // also count.
    if (delta > 0) code.FixCodeAttributeLength(delta);
  }
  m_done = true;
  return true;
}
