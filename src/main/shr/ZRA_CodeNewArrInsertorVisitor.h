// Puts a callback call after every array allocation (newarray, anewarray,
// multianewarray) of one method, and carries the method's positions over to
// the longer code: branches and switches, the exception table and the
// position tables among the Code sub-attributes.
//
// One visitor per method, applied to the method's attributes in order on
// the class-file-load hook's thread until Done(). A method it cannot
// instrument sets abortOperation(): when that happens after the code was
// replaced, the image is partly rewritten and the whole class must be
// dropped. Nothing leaves visit() as an exception.
#ifndef ZRA_CODE_NEW_ARR_INSERTOR_VISITOR_H
#define ZRA_CODE_NEW_ARR_INSERTOR_VISITOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "ZRA_ClassData.h"

class ZRA_CodeNewArrInsertorVisitor : public ZRA_AttributeVisitor {
 public:
  // The array reference is on the stack after each allocation; the injected
  // code (dup, invokestatic of the callback) must be 4 bytes, so that the
  // switch padding of the later code stays valid.
  static const size_t INJECTED_CODE_LENGTH = 4;
  // Longest code the visitor writes: one byte short of the class-file limit.
  static const uint32_t MAX_INSTRUMENTED_CODE_LENGTH = 65534;

  ZRA_CodeNewArrInsertorVisitor(const std::vector<unsigned char>& injectedCode, const std::string& methodName);

  using ZRA_AttributeVisitor::visit;
  void visit(ZRA_ClassData::ZRA_CodeAttribute& code) override;

  bool wasFound() const { return m_wasFound; }
  bool Done() const { return m_done; }
  bool abortOperation() const { return m_abortOperation; }

 private:
  // Walks the old code once: fills m_byteOffsetMap and the new code with the
  // injected bytes after each allocation. The number of allocations, or -1
  // for an instruction of unknown length (logged).
  int adjustOffsetMap(const std::vector<unsigned char>& code, std::vector<unsigned char>& newCode);
  bool instrument(ZRA_ClassData::ZRA_CodeAttribute& code);
  void fail();

  std::vector<unsigned char> m_injected_code;
  std::string m_methodName;
  std::vector<uint32_t> m_byteOffsetMap;
  bool m_wasFound = false;
  bool m_done = false;
  bool m_abortOperation = false;
};

#endif  // ZRA_CODE_NEW_ARR_INSERTOR_VISITOR_H
