#include "ZRA_CodeInserterVisitor.h"

#include <algorithm>
#include <string>

namespace {

const unsigned char OPC_INVOKESTATIC = 0xb8;
const unsigned char OPC_IRETURN = 172;
const unsigned char OPC_RETURN = 177;
const unsigned char OPC_ATHROW = 191;
const uint32_t MAX_CODE_LENGTH = 65535;
const uint32_t MAX_STACK = 65535;

// Instructions whose operands name code positions: the inserter does not
// relocate them.
bool movesControl(unsigned char opcode) {
  return (opcode >= 153 && opcode <= 171)      // if*, goto, jsr, ret, the switches
         || (opcode >= 198 && opcode <= 201);  // ifnull, ifnonnull, goto_w, jsr_w
}

void appendCall(std::vector<unsigned char>& code, uint16_t methodref) {
  code.push_back(OPC_INVOKESTATIC);
  code.push_back(static_cast<unsigned char>(methodref >> 8));
  code.push_back(static_cast<unsigned char>(methodref & 0xff));
}

}  // namespace

void ZRA_CodeInserterVisitor::set(uint16_t timerIndex, uint16_t methodrefIndex,
                                  const std::vector<unsigned char>& params, bool callbackTakesValue) {
  m_timer_methodref_index = timerIndex;
  m_methodref_index = methodrefIndex;
  opCodeParamsData = params;
  m_takesValue = callbackTakesValue;
}

int ZRA_CodeInserterVisitor::stackGrowth(const std::vector<unsigned char>& params) {
  int depth = 0;
  int peak = 0;
  for (unsigned char opcode : params) {
    if ((opcode >= 0x02 && opcode <= 0x08)        // iconst_m1 .. iconst_5
        || (opcode >= 0x1a && opcode <= 0x1d)     // iload_0 .. iload_3
        || (opcode >= 0x2a && opcode <= 0x2d)) {  // aload_0 .. aload_3
      ++depth;
    } else if (opcode != 0xbe) {  // arraylength takes one and gives one
      return -1;
    }
    peak = std::max(peak, depth);
  }
  return peak;
}

void ZRA_CodeInserterVisitor::visit(ZRA_ClassData::ZRA_CodeAttribute& codeAttribute) {
  m_done = true;
  const std::vector<unsigned char> old = codeAttribute.Code();
  if (old.empty() || codeAttribute.ExceptionTableSize() != 0) {
    m_leftAlone = true;
    return;
  }
  for (int i = 0; i < codeAttribute.AttributeCount(); ++i) {
    std::string name = codeAttribute.Attribute(i).Name();
    if (name == "StackMapTable" || name == "StackMap") {
      m_leftAlone = true;
      return;
    }
  }

  // Where the callback block goes: before each return and athrow.
  std::vector<uint32_t> sites;
  for (uint32_t pos = 0; pos < old.size();) {
    int length = ZRA_ClassData::instruction_length(old, pos);
    unsigned char opcode = old[pos];
    if (length <= 0 || movesControl(opcode) || (opcode == OPC_ATHROW && m_takesValue)) {
      m_leftAlone = true;
      return;
    }
    if ((opcode >= OPC_IRETURN && opcode <= OPC_RETURN) || opcode == OPC_ATHROW) sites.push_back(pos);
    pos += static_cast<uint32_t>(length);
  }

  // At a return the stack holds at most max_stack; the block pushes on top.
  int growth = stackGrowth(opCodeParamsData);
  uint32_t maxStack = codeAttribute.MaxStack();
  if (!sites.empty()) {
    if (growth < 0 || maxStack + static_cast<uint32_t>(growth) > MAX_STACK) {
      m_leftAlone = true;
      return;
    }
    maxStack += static_cast<uint32_t>(growth);
  }

  std::vector<unsigned char> block(opCodeParamsData);
  appendCall(block, m_methodref_index);
  std::vector<unsigned char> code;
  if (m_timer_methodref_index != 0) appendCall(code, m_timer_methodref_index);
  const uint32_t prefix = static_cast<uint32_t>(code.size());
  uint64_t newLength = prefix + old.size() + sites.size() * block.size();
  if (newLength > MAX_CODE_LENGTH) {
    m_leftAlone = true;
    return;
  }

  // Offset map for the position tables: an old position moves by the prefix
  // and the blocks before it, so a return's own entry is its block's start.
  std::vector<uint32_t> offsets(old.size() + 1);
  code.reserve(newLength);
  size_t next = 0;
  for (uint32_t pos = 0; pos <= old.size(); ++pos) {
    offsets[pos] = static_cast<uint32_t>(code.size());
    if (pos == old.size()) break;
    if (next < sites.size() && sites[next] == pos) {
      code.insert(code.end(), block.begin(), block.end());
      ++next;
    }
    code.push_back(old[pos]);
  }

  if (!codeAttribute.Code(code)) {
    m_failed = true;
    return;
  }
  codeAttribute.MaxStack(static_cast<uint16_t>(maxStack));
  for (int i = 0; i < codeAttribute.AttributeCount(); ++i) {
    int delta = 0;
    if (!codeAttribute.Attribute(i).VisitConstAtt(offsets, delta)) {
      m_failed = true;
      return;
    }
    if (delta > 0) codeAttribute.FixCodeAttributeLength(delta);
  }
}
