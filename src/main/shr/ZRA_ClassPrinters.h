// Diagnostic dump printers for class-file images: the constant pool, the
// members with their attributes, code listings and position tables, written
// to standard error (some lines to standard output) outside the logger.
// Nothing in the agent calls them. They share the process's standard streams
// with every thread; their lines may interleave with others'.
#ifndef ZRA_CLASS_PRINTERS_H
#define ZRA_CLASS_PRINTERS_H

#include <cstdint>

#include "ZRA_ClassData.h"

// One operation per constant-pool entry kind, each given the image first.
class ZRA_ConstantsVisitor {
 public:
  virtual ~ZRA_ConstantsVisitor() = default;
  virtual void visitClass(const ZRA_ClassData& image, uint16_t nameIndex) = 0;
  virtual void visitField(const ZRA_ClassData& image, uint16_t classIndex, uint16_t nameAndTypeIndex) = 0;
  virtual void visitMethod(const ZRA_ClassData& image, uint16_t classIndex, uint16_t nameAndTypeIndex) = 0;
  virtual void visitInterfaceMethod(const ZRA_ClassData& image, uint16_t classIndex, uint16_t nameAndTypeIndex) = 0;
  virtual void visitString(const ZRA_ClassData& image, uint16_t index) = 0;
  virtual void visitInteger(const ZRA_ClassData& image, int32_t value) = 0;
  virtual void visitFloat(const ZRA_ClassData& image, float value) = 0;
  virtual void visitLong(const ZRA_ClassData& image, int64_t value) = 0;
  virtual void visitDouble(const ZRA_ClassData& image, double value) = 0;
  virtual void visitNameAndType(const ZRA_ClassData& image, uint16_t nameIndex, uint16_t descriptorIndex) = 0;
  virtual void visitUtf8(const ZRA_ClassData& image, uint16_t length, const unsigned char* bytes) = 0;
  virtual void visitMethodHandle(const ZRA_ClassData& image, uint8_t kind, uint16_t referenceIndex) = 0;
  virtual void visitMethodType(const ZRA_ClassData& image, uint16_t descriptorIndex) = 0;
  virtual void visitInvokeDynamic(const ZRA_ClassData& image, uint16_t bootstrapIndex, uint16_t nameAndTypeIndex) = 0;
  virtual void visitUnknown(const ZRA_ClassData& image, uint8_t tag) = 0;
};

class PrintConstantVisitor : public ZRA_ConstantsVisitor {
 public:
  void visitClass(const ZRA_ClassData& image, uint16_t nameIndex) override;
  void visitField(const ZRA_ClassData& image, uint16_t classIndex, uint16_t nameAndTypeIndex) override;
  void visitMethod(const ZRA_ClassData& image, uint16_t classIndex, uint16_t nameAndTypeIndex) override;
  void visitInterfaceMethod(const ZRA_ClassData& image, uint16_t classIndex, uint16_t nameAndTypeIndex) override;
  void visitString(const ZRA_ClassData& image, uint16_t index) override;
  void visitInteger(const ZRA_ClassData& image, int32_t value) override;
  void visitFloat(const ZRA_ClassData& image, float value) override;
  void visitLong(const ZRA_ClassData& image, int64_t value) override;
  void visitDouble(const ZRA_ClassData& image, double value) override;
  void visitNameAndType(const ZRA_ClassData& image, uint16_t nameIndex, uint16_t descriptorIndex) override;
  void visitUtf8(const ZRA_ClassData& image, uint16_t length, const unsigned char* bytes) override;
  void visitMethodHandle(const ZRA_ClassData& image, uint8_t kind, uint16_t referenceIndex) override;
  void visitMethodType(const ZRA_ClassData& image, uint16_t descriptorIndex) override;
  void visitInvokeDynamic(const ZRA_ClassData& image, uint16_t bootstrapIndex, uint16_t nameAndTypeIndex) override;
  void visitUnknown(const ZRA_ClassData& image, uint8_t tag) override;
};

// Code attributes as instruction listings.
class ZRA_PrintAttributeVisitor : public ZRA_AttributeVisitor {
 public:
  using ZRA_AttributeVisitor::visit;
  void visit(const ZRA_ClassData::ZRA_CodeAttribute& code) override;
  void visit(ZRA_ClassData::ZRA_CodeAttribute& code) override;
  // The mnemonic of opcodes 0 (nop) to 201 (jsr_w), "<unknown>" for others.
  const char* opcode_to_string(unsigned char opcode) const;
};

// Position tables by attribute name.
class ZRA_AttributePrintVisitor : public ZRA_AttributeVisitor {
 public:
  using ZRA_AttributeVisitor::visit;
  void visit(const ZRA_ClassData::ZRA_AttributeData& attribute) override;
  void visit(ZRA_ClassData::ZRA_AttributeData& attribute) override;
};

#endif  // ZRA_CLASS_PRINTERS_H
