// Editable image of one Java class file: the file's bytes and nothing else.
// Accessors find their item by walking from the fixed header; small views
// address one attribute, one field or method, or one Code attribute by its
// byte offset, and are stale after any insertion before that offset.
//
// The bytes are untrusted (the class-file-load hook hands in whatever a class
// loader defined, before the JVM checked it). The constructor makes one
// validating walk; an image that fails it is unparseable: its accessors give
// 0 and "", every edit is refused and the bytes stay as they came. Every read
// and write is checked against the image; no operation throws.
//
// Reports go to the process's standard output and error, not the logger.
// One thread at a time; nothing is locked.
#ifndef ZRA_CLASS_DATA_H
#define ZRA_CLASS_DATA_H

#include <cstdint>
#include <string>
#include <vector>

class ZRA_AttributeVisitor;
class ZRA_ConstantsVisitor;

class ZRA_ClassData {
 public:
  static const unsigned int magic_offset = 0;
  static const unsigned int minor_version_offset = 4;
  static const unsigned int major_version_offset = 6;
  static const unsigned int constant_pool_count_offset = 8;
  static const unsigned int constant_pool_offset = 10;

  struct ExceptionTableEntryData {
    uint16_t start_pc;
    uint16_t end_pc;
    uint16_t handler_pc;
    uint16_t catch_type;
  };

  // attribute_info: u2 name index, u4 attribute_length, info from +6. A view
  // made without an image (out-of-range index) reads as 0 and "".
  class ZRA_AttributeData {
   public:
    ZRA_AttributeData() = default;
    ZRA_AttributeData(ZRA_ClassData* classdata, uint32_t offset) : m_classdata(classdata), m_offset(offset) {}
    uint16_t NameIndex() const;
    std::string Name() const;
    uint32_t AttributeLength() const;
    void AttributeLength(uint32_t value);
    uint32_t Length() const;  // attribute_length + 6
    void AttributeAddLength(int delta);
    void Visit(ZRA_AttributeVisitor& visitor) const;
    void Visit(ZRA_AttributeVisitor& visitor);
    uint32_t offset() const { return m_offset; }

    // Rewrites the positions of a Code sub-attribute from an offset map (one
    // entry per old code byte plus the old end). deltaLen receives the growth
    // (stack-map frames that become extended); the caller adds it to the Code
    // attribute. A table that does not fit its attribute, or names positions
    // outside the map, fails and is left as it was.
    bool VisitConstAtt(const std::vector<uint32_t>& offsets, int& deltaLen);
    bool write_line_table(const std::vector<uint32_t>& offsets);
    bool write_var_table(const std::vector<uint32_t>& offsets);
    bool write_stackmap_table(const std::vector<uint32_t>& offsets, int& deltaLen);
    bool write_cldc_stackmap_table(const std::vector<uint32_t>& offsets);

    // Dump printers.
    void print_line_table() const;
    void print_var_table() const;
    void print_stackmap_table() const;
    void print_cldc_stackmap_table() const;
    void print_verification_types(int count, uint32_t& offset) const;

   private:
    friend class ZRA_ClassData;
    bool rewrite(int kind, const std::vector<uint32_t>& offsets, int& deltaLen);
    ZRA_ClassData* m_classdata = nullptr;
    uint32_t m_offset = 0;
  };

  // field_info or method_info: u2 flags, u2 name, u2 descriptor, u2
  // attributes_count, attributes from +8.
  class ZRA_FieldData {
   public:
    ZRA_FieldData() = default;
    ZRA_FieldData(ZRA_ClassData* classdata, uint32_t offset) : m_classdata(classdata), m_offset(offset) {}
    uint16_t AccessFlags() const;
    std::string Name() const;
    std::string Descriptor() const;
    uint16_t AttributeCount() const;
    ZRA_AttributeData Attribute(int i) const;
    uint32_t Length() const;  // 8 plus the lengths of its attributes
    uint32_t offset() const { return m_offset; }

   private:
    ZRA_ClassData* m_classdata = nullptr;
    uint32_t m_offset = 0;
  };
  typedef ZRA_FieldData ZRA_MethodData;

  // A Code attribute: u4 attribute_length at +2, u2 max_stack +6, u2
  // max_locals +8, u4 code_length +10, code from +14, then the exception table
  // and the sub-attributes.
  class ZRA_CodeAttribute {
   public:
    ZRA_CodeAttribute() = default;
    ZRA_CodeAttribute(ZRA_ClassData* classdata, uint32_t offset) : m_classdata(classdata), m_offset(offset) {}
    ZRA_AttributeData Attribute() const { return ZRA_AttributeData(m_classdata, m_offset); }
    uint16_t MaxStack() const;
    void MaxStack(uint16_t value);
    uint16_t MaxLocals() const;
    uint32_t CodeLength() const;
    // Sets code_length and moves attribute_length by the difference.
    bool CodeLength(uint32_t value);
    std::vector<unsigned char> Code() const;
    // Replaces the code (1 to 65535 bytes); the exception table, max_stack
    // and the sub-attributes stay as they were. False, image unchanged, when
    // refused.
    bool Code(const std::vector<unsigned char>& code);
    uint32_t CodeAttributeLength() const;
    void FixCodeAttributeLength(int delta);
    uint16_t ExceptionTableSize() const;
    ExceptionTableEntryData ExceptionTableEntry(int i) const;
    void ExceptionTableEntry(int i, const ExceptionTableEntryData& entry);
    uint16_t AttributeCount() const;
    ZRA_AttributeData Attribute(int i) const;
    uint32_t offset() const { return m_offset; }

    void PrintCodeAtribute() const;

   private:
    uint32_t exceptionTableOffset() const;
    bool sane() const;
    ZRA_ClassData* m_classdata = nullptr;
    uint32_t m_offset = 0;
  };

  ZRA_ClassData(const unsigned char* bytes, unsigned int length);

  // False when the validating walk failed: the image is then only bytes.
  bool Parsed() const { return m_parsed; }
  uint32_t Length() const { return static_cast<uint32_t>(m_data.size()); }
  const std::vector<unsigned char>& Data() const { return m_data; }

  // Big-endian readers; a read that does not end inside the image prints
  // "FATAL!! offset is out of limit" and yields 0 (s2: -1). The writers
  // refuse, with the same line, a write outside the image.
  uint32_t u4(uint32_t offset) const;
  uint16_t u2(uint32_t offset) const;
  int16_t s2(uint32_t offset) const;
  uint64_t u8(uint32_t offset) const;
  float f4(uint32_t offset) const;
  double f8(uint32_t offset) const;
  void u4(uint32_t offset, uint32_t value);
  void u2(uint32_t offset, uint16_t value);

  uint32_t Magic() const;
  uint16_t MinorVersion() const;
  uint16_t MajorVersion() const;
  uint16_t ConstantPoolCount() const;
  // Entry `index` (1-based); an index below 2 gives the pool start, one at or
  // past the count the pool end.
  uint32_t ConstantPoolItemOffset(int index) const;
  // Byte size of the entry at `offset`, doubleIndex 1 for Long and Double;
  // -1 past the image or for an unknown tag.
  int ConstantPoolSizeByOffset(uint32_t offset, int& doubleIndex) const;
  // The bytes of Utf8 entry `index`; "" when it is not one.
  std::string ConstantPoolString(int index) const;
  std::string ClassInfo(int index) const;

  uint16_t AccessFlags() const;
  std::string ClassName() const;
  std::string SuperClassName() const;
  uint16_t InterfaceCount() const;
  std::string InterfaceName(int i) const;
  uint16_t FieldCount() const;
  ZRA_FieldData Field(int i) const;
  ZRA_FieldData Field(int i);
  uint16_t MethodCount() const;
  ZRA_MethodData Method(int i) const;
  ZRA_MethodData Method(int i);
  uint16_t AttributeCount() const;
  ZRA_AttributeData Attribute(int i) const;
  ZRA_AttributeData Attribute(int i);

  // Appenders: the new entry's index, 0 when refused (unparseable image, a
  // full pool, a Utf8 longer than 65535 bytes, no memory).
  int AddConstantString(const std::vector<unsigned char>& bytes);
  int AddConstantString(const std::string& text);
  int AddConstantClass(uint16_t nameIndex);
  int AddConstantNameAndType(uint16_t nameIndex, uint16_t descriptorIndex);
  int AddConstantMethod(uint16_t classIndex, uint16_t nameAndTypeIndex);
  int PushConstant(const std::vector<unsigned char>& entry);

  static bool is_init_method(const char* name);
  static bool is_clinit_method(const char* name);
  static bool is_finalize_method(const char* name);

  // Bytecode relocation. instruction_length: the length of the instruction
  // at `pos`, -1 when it is unknown or does not fit the code.
  static int instruction_length(const std::vector<unsigned char>& code, uint32_t pos);
  // Rewrites the branch operands of newCode (oldCode with bytes inserted)
  // from the offset map; false when a target leaves the code or a branch no
  // longer reaches it.
  static bool adjust_instructions(const std::vector<unsigned char>& oldCode, std::vector<unsigned char>& newCode,
                                  const std::vector<uint32_t>& offsets);
  static bool verify_opc_wide(unsigned char opcode);
  static int opcode_length(unsigned char opcode);

  // Dump printers.
  void PrintClassByteCode() const;
  void printClassData(const char* className) const;
  int VisitConstantPoolElement(ZRA_ConstantsVisitor& visitor, int index) const;

 private:
  bool validate();
  bool inImage(uint64_t offset, uint64_t width) const { return offset <= m_data.size() && width <= m_data.size() - offset; }
  uint8_t u1(uint32_t offset) const;
  uint32_t interfacesCountOffset() const;
  uint32_t fieldsCountOffset() const;
  uint32_t methodsCountOffset() const;
  uint32_t attributesCountOffset() const;
  uint32_t membersEnd(uint32_t countOffset) const;
  uint32_t memberOffset(uint32_t countOffset, int i) const;
  ZRA_FieldData member(uint32_t countOffset, int i);
  bool insertBytes(uint32_t offset, const unsigned char* bytes, size_t count);

  std::vector<unsigned char> m_data;
  bool m_parsed = false;
};

void PrintClassData(const ZRA_ClassData& image);
void PrintClassData(const unsigned char* bytes, unsigned int length);

// Attribute visitors: the Code overloads default to the plain-attribute
// visit of the same attribute; the plain ones do nothing.
class ZRA_AttributeVisitor {
 public:
  virtual void visit(const ZRA_ClassData::ZRA_CodeAttribute& code);
  virtual void visit(ZRA_ClassData::ZRA_CodeAttribute& code);
  virtual void visit(const ZRA_ClassData::ZRA_AttributeData& attribute);
  virtual void visit(ZRA_ClassData::ZRA_AttributeData& attribute);
  virtual ~ZRA_AttributeVisitor() = default;
};

#endif  // ZRA_CLASS_DATA_H
