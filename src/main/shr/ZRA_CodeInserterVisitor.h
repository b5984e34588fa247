// The inserter of the I/O instrumentation: a timer call at the start of one
// method and a callback call before each of its returns and athrows. The
// code is shifted, not relocated: a method whose code would need relocating
// is left as it was.
#ifndef ZRA_CODE_INSERTER_VISITOR_H
#define ZRA_CODE_INSERTER_VISITOR_H

#include <cstdint>
#include <vector>

#include "ZRA_ClassData.h"

// Puts a timer call at the start of one method (when a timer Methodref is
// given) and the callback block before each return and athrow. Applied to the
// attributes of one method; stops at its Code attribute.
class ZRA_CodeInserterVisitor : public ZRA_AttributeVisitor {
 public:
  void set(uint16_t timerIndex, uint16_t methodrefIndex, const std::vector<unsigned char>& params,
           bool callbackTakesValue);
  using ZRA_AttributeVisitor::visit;
  void visit(ZRA_ClassData::ZRA_CodeAttribute& code) override;

  bool Done() const { return m_done; }
  // The method's code could not take the calls and was left as it was.
  bool LeftAlone() const { return m_leftAlone; }
  // The image refused the new code.
  bool Failed() const { return m_failed; }

  // The most the parameter bytes raise the operand stack; -1 for an opcode
  // it does not know.
  static int stackGrowth(const std::vector<unsigned char>& params);

 private:
  uint16_t m_timer_methodref_index = 0;
  uint16_t m_methodref_index = 0;
  std::vector<unsigned char> opCodeParamsData;
  // The callback takes the method's return value: an athrow has none to give.
  bool m_takesValue = false;
  bool m_done = false;
  bool m_leftAlone = false;
  bool m_failed = false;
};

#endif
