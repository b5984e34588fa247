/*
 * Dumps a parsed Java class image for debugging. It prints a raw byte dump, then the header,
 * constant pool, interfaces, fields, methods and class attributes, with bytecode disassembled
 * through an opcode-indexed mnemonic table. PrintClassData walks the image from top to bottom.
 * Member attributes go to ZRA_PrintAttributeVisitor, which expands Code attributes into a listing.
 * Attributes nested in Code go to ZRA_AttributePrintVisitor, which picks a table printer by
 * attribute name. Output is split between std::cerr and stdout, and fflush calls push stdout text
 * out around the stderr parts. Most entry points wrap their work in catch(...), so a malformed
 * image gives partial output instead of an error.
 */
#include "ZRA_ClassPrinters.h"

#include <cstdio>
#include <iostream>

namespace {

// Indexed directly by opcode value, so the order must follow the opcode numbering from nop (0) to
// jsr_w (201); inserting or dropping an entry shifts every later mnemonic.
const char* const kMnemonics[] = {
    "nop", "aconst_null", "iconst_m1", "iconst_0", "iconst_1", "iconst_2", "iconst_3", "iconst_4", "iconst_5",
    "lconst_0", "lconst_1", "fconst_0", "fconst_1", "fconst_2", "dconst_0", "dconst_1", "bipush", "sipush", "ldc",
    "ldc_w", "ldc2_w", "iload", "lload", "fload", "dload", "aload", "iload_0", "iload_1", "iload_2", "iload_3",
    "lload_0", "lload_1", "lload_2", "lload_3", "fload_0", "fload_1", "fload_2", "fload_3", "dload_0", "dload_1",
    "dload_2", "dload_3", "aload_0", "aload_1", "aload_2", "aload_3", "iaload", "laload", "faload", "daload",
    "aaload", "baload", "caload", "saload", "istore", "lstore", "fstore", "dstore", "astore", "istore_0", "istore_1",
    "istore_2", "istore_3", "lstore_0", "lstore_1", "lstore_2", "lstore_3", "fstore_0", "fstore_1", "fstore_2",
    "fstore_3", "dstore_0", "dstore_1", "dstore_2", "dstore_3", "astore_0", "astore_1", "astore_2", "astore_3",
    "iastore", "lastore", "fastore", "dastore", "aastore", "bastore", "castore", "sastore", "pop", "pop2", "dup",
    "dup_x1", "dup_x2", "dup2", "dup2_x1", "dup2_x2", "swap", "iadd", "ladd", "fadd", "dadd", "isub", "lsub", "fsub",
    "dsub", "imul", "lmul", "fmul", "dmul", "idiv", "ldiv", "fdiv", "ddiv", "irem", "lrem", "frem", "drem", "ineg",
    "lneg", "fneg", "dneg", "ishl", "lshl", "ishr", "lshr", "iushr", "lushr", "iand", "land", "ior", "lor", "ixor",
    "lxor", "iinc", "i2l", "i2f", "i2d", "l2i", "l2f", "l2d", "f2i", "f2l", "f2d", "d2i", "d2l", "d2f", "i2b", "i2c",
    "i2s", "lcmp", "fcmpl", "fcmpg", "dcmpl", "dcmpg", "ifeq", "ifne", "iflt", "ifge", "ifgt", "ifle", "if_icmpeq",
    "if_icmpne", "if_icmplt", "if_icmpge", "if_icmpgt", "if_icmple", "if_acmpeq", "if_acmpne", "goto", "jsr", "ret",
    "tableswitch", "lookupswitch", "ireturn", "lreturn", "freturn", "dreturn", "areturn", "return", "getstatic",
    "putstatic", "getfield", "putfield", "invokevirtual", "invokespecial", "invokestatic", "invokeinterface",
    "invokedynamic", "new", "newarray", "anewarray", "arraylength", "athrow", "checkcast", "instanceof",
    "monitorenter", "monitorexit", "wide", "multianewarray", "ifnull", "ifnonnull", "goto_w", "jsr_w",
};
// Guards the table against a lost or extra entry; opcode_to_string relies on this size to map any
// larger opcode to "<unknown>".
static_assert(sizeof kMnemonics / sizeof kMnemonics[0] == 202, "one mnemonic per opcode up to jsr_w");

const char kDashes[] = "---------------------------------------------------------------";

// For each attribute, prints its name and length, then lets the visitor expand it; a Code
// attribute becomes a full listing through ZRA_PrintAttributeVisitor.
void printAttributes(const ZRA_ClassData::ZRA_FieldData& member) {
  ZRA_PrintAttributeVisitor printer;
  int count = member.AttributeCount();
  for (int a = 0; a < count; ++a) {
    ZRA_ClassData::ZRA_AttributeData attribute = member.Attribute(a);
    std::cerr << "        " << attribute.Name() << " " << attribute.Length() << std::endl;
    attribute.Visit(printer);
  }
}

// Prints the Code header to stderr, the disassembly to stdout, then the exception table and nested
// attributes to stderr.
void printCodeListing(const ZRA_ClassData::ZRA_CodeAttribute& code) {
  std::cerr << "Length:" << code.Attribute().Length() << "    Code attribute: "
            << "Max stack: " << code.MaxStack() << " "
            << "Max locals: " << code.MaxLocals() << " "
            << "Code Len: " << code.CodeLength() << " "
            << "Exception tbl Size: " << code.ExceptionTableSize() << " "
            << "Attribute count: " << code.AttributeCount() << std::endl;
  std::cerr << "        Code:" << std::endl;
  ZRA_PrintAttributeVisitor names;
  std::vector<unsigned char> bytes = code.Code();
  uint32_t pos = 0;
  while (pos < bytes.size()) {
    // The returned length covers the opcode plus its operands, so adding it to pos lands on the
    // next opcode; -1 means the instruction can't be sized, and the listing stops there.
    int length = ZRA_ClassData::instruction_length(bytes, pos);
    if (length == -1) break;
    std::printf("        %d  %s   ", static_cast<int>(pos), names.opcode_to_string(bytes[pos]));
    // Operands are printed one byte at a time in decimal, not combined; for example, sipush with
    // operand bytes 1 and 44 prints "  1  #   44  # " rather than 300.
    for (int i = 1; i < length; ++i) std::printf("  %d  # ", bytes[pos + i]);
    std::printf("\n");
    pos += static_cast<uint32_t>(length);
  }
  // The listing went to stdout while the lines around it go to stderr; flushing here keeps the
  // bytecode from trailing behind the exception table.
  std::fflush(stdout);
  int handlers = code.ExceptionTableSize();
  if (handlers > 0) {
    std::cerr << "        Exceptions:" << std::endl;
    std::cerr << "    " << "start_pc: end_pc : handler_pc:  catch_type" << std::endl;
    for (int i = 0; i < handlers; ++i) {
      ZRA_ClassData::ExceptionTableEntryData e = code.ExceptionTableEntry(i);
      std::cerr << "    " << e.start_pc << ":" << e.end_pc << ":" << e.handler_pc << ":" << e.catch_type << std::endl;
    }
  }
  int attributes = code.AttributeCount();
  if (attributes > 0) {
    std::cerr << "        Attributes:" << std::endl;
    ZRA_AttributePrintVisitor tables;
    // Nested attributes such as LineNumberTable or StackMapTable are printed by name through
    // printTable; names it does not know produce no output.
    for (int a = 0; a < attributes; ++a) code.Attribute(a).Visit(tables);
  }
}

}  // namespace

void ZRA_ClassData::PrintClassByteCode() const {
  try {
    std::printf("Printing Class Byte Code:  ");
    std::printf("------------------START (length = %d)-------------\n", static_cast<int>(Length()));
    // One "index ) value" pair per byte, both in decimal, all on a single line.
    for (uint32_t i = 0; i < Length(); ++i) std::printf("%d ) %d  ", static_cast<int>(i), m_data[i]);
    std::printf("\n------------------DONE-------------");
    std::fflush(stdout);
  } catch (...) {
  }
}

void ZRA_ClassData::printClassData(const char* className) const {
  // A null class name prints as empty inside the banners instead of being passed to printf.
  const char* name = className != nullptr ? className : "";
  std::printf("****** START class byte code : %s********\n", name);
  PrintClassByteCode();
  std::printf("****** END  class byte code : %s********\n", name);
  std::printf("****** START class data : %s********\n", name);
  std::fflush(stdout);
  // Flushed just before this call because the class data that follows is mostly written to stderr.
  PrintClassData(*this);
  std::printf("****** DONE class data : %s********\n", name);
  std::fflush(stdout);
}

void PrintClassData(const unsigned char* bytes, unsigned int length) {
  try {
    // Any exception from building the image or printing it is swallowed, and the call simply
    // returns.
    ZRA_ClassData image(bytes, length);
    PrintClassData(image);
  } catch (...) {
  }
}

void PrintClassData(const ZRA_ClassData& image) {
  try {
    std::cerr << "Printing class data:" << std::endl;
    std::printf("Printing printf class data:\n");
    // std::dec is set explicitly because a base set with std::hex stays on the stream for later
    // output.
    std::cerr << "Length: " << std::dec << image.Length() << std::endl;
    std::printf("Length with printf :%d \n", static_cast<int>(image.Length()));
    std::fflush(stdout);
    std::cerr << "Magic: " << std::hex << image.Magic() << std::endl;
    std::cerr << "Major Minor: " << std::dec << image.MajorVersion() << " " << image.MinorVersion() << std::endl;
    std::cerr << "Cosntant Pool Count: " << image.ConstantPoolCount() << std::endl;
    PrintConstantVisitor constants;
    // Constant pool indices start at 1, and the visit's return value moves i forward past the
    // extra slot that a two-slot constant takes.
    for (int i = 1; i < image.ConstantPoolCount(); ++i) {
      std::cerr << "    #" << i << " ";
      // For example, if #5 is a Long, the call returns 6 and ++i continues at #7, skipping the
      // unusable slot #6.
      i = image.VisitConstantPoolElement(constants, i);
      std::cerr << std::endl;
    }
    std::cerr << "Access Flags: " << std::hex << image.AccessFlags() << std::endl;
    std::cerr << "Class name: " << image.ClassName() << std::endl;
    std::cerr << "Super Class name: " << image.SuperClassName() << std::endl;
    std::cerr << "Interfaces: " << image.InterfaceCount() << std::endl;
    for (int i = 0; i < image.InterfaceCount(); ++i) std::cerr << "    " << image.InterfaceName(i) << std::endl;
    std::cerr << "Fields: " << image.FieldCount() << std::endl;
    for (int i = 0; i < image.FieldCount(); ++i) {
      ZRA_ClassData::ZRA_FieldData field = image.Field(i);
      std::cerr << "    " << "offset:" << field.offset() << " " << field.AccessFlags() << " " << field.Name() << " "
                << field.Descriptor() << " " << field.AttributeCount() << std::endl;
      printAttributes(field);
    }
    std::cerr << "Methods: " << image.MethodCount() << std::endl;
    for (int i = 0; i < image.MethodCount(); ++i) {
      ZRA_ClassData::ZRA_MethodData method = image.Method(i);
      std::cerr << i << ")  offset: " << method.offset() << "  " << method.AccessFlags() << " " << method.Name() << " "
                << method.Descriptor() << " " << method.AttributeCount() << std::endl;
      printAttributes(method);
    }
    std::cerr << "Attributes: " << image.AttributeCount() << std::endl;
    ZRA_PrintAttributeVisitor printer;
    for (int a = 0; a < image.AttributeCount(); ++a) {
      ZRA_ClassData::ZRA_AttributeData attribute = image.Attribute(a);
      std::cerr << "        " << attribute.Name() << " " << attribute.Length() << std::endl;
      attribute.Visit(printer);
    }
    std::cerr << kDashes << "-----------------" << std::endl;
  } catch (...) {
  }
}

// The visitor argument is unused: each entry's raw operands are written straight to std::cerr. The
// return value is the last pool slot the entry occupies.
int ZRA_ClassData::VisitConstantPoolElement(ZRA_ConstantsVisitor&, int index) const {
  try {
    uint32_t offset = ConstantPoolItemOffset(index);
    // The tag byte starts the entry and its operands begin at offset + 1, which is why every case
    // reads from offset + 1 or later.
    uint8_t tag = u1(offset);
    std::ostream& out = std::cerr;
    switch (tag) {
      case 1: {
        uint32_t length = u2(offset + 1);
        out << " utf8 " << length << " # ";
        // Computed in 64 bits so the addition can't wrap. The write is clamped to the bytes left
        // in m_data; for example, a length of 10 with only 4 bytes remaining writes 4.
        uint64_t start = uint64_t(offset) + 3;
        if (start < m_data.size()) {
          uint64_t available = m_data.size() - start;
          out.write(reinterpret_cast<const char*>(&m_data[start]),
                    static_cast<std::streamsize>(length < available ? length : available));
        }
        break;
      }
      case 3: out << " Integer " << static_cast<int32_t>(u4(offset + 1)); break;
      case 4: out << " Float " << u4(offset + 1); break;
      case 5: out << " Long " << static_cast<int64_t>(u8(offset + 1)); break;
      case 6: out << " Double " << f8(offset + 1); break;
      case 7: out << " Class  " << u2(offset + 1); break;
      case 8: out << " String  " << u2(offset + 1); break;
      case 9: out << " fileldref   " << u2(offset + 1) << "#" << u2(offset + 3); break;
      case 10: out << " Methodref   " << u2(offset + 1) << "#" << u2(offset + 3); break;
      case 11: out << " InterfaceMethodref   " << u2(offset + 1) << "#" << u2(offset + 3); break;
      case 12: out << " NameAndType   " << u2(offset + 1) << "#" << u2(offset + 3); break;
      // A MethodHandle holds a one-byte reference kind followed by a two-byte index, so the index
      // is read at offset + 2.
      case 15: out << " MethodHandle   " << static_cast<char>(u1(offset + 1)) << "#" << u2(offset + 2); break;
      // Returns before the shared trailing " // " marker is printed.
      case 16: out << " MethodType   " << u2(offset + 1) << "// "; return index;
      case 17: out << " Dynamic   " << u2(offset + 1) << "#" << u2(offset + 3); break;
      case 18: out << " InvokeDynamic   " << u2(offset + 1) << "#" << u2(offset + 3); break;
      default:
        out << "VisitConstantPoolElement: ORBEK - Wrong Offset : " << offset << "tag" << static_cast<char>(tag)
            << std::endl;
        std::printf("VisitConstantPoolElement: ORBEK - Wrong Offset : %d tag: %d\n", static_cast<int>(offset), tag);
        std::fflush(stdout);
        // An unknown tag is reported on both streams and leaves the index unchanged, so the caller
        // keeps going with the next slot.
        return index;
    }
    out << " // ";
    // Long (5) and Double (6) take two constant pool slots, so the caller is told the next slot is
    // used too.
    return (tag == 5 || tag == 6) ? index + 1 : index;
  } catch (...) {
    // A failure during the read reports the entry as one slot so the caller's loop still moves
    // forward.
    return index;
  }
}

void ZRA_ClassData::ZRA_CodeAttribute::PrintCodeAtribute() const {
  try {
    printCodeListing(*this);
  } catch (...) {
  }
}

void ZRA_PrintAttributeVisitor::visit(const ZRA_ClassData::ZRA_CodeAttribute& code) { code.PrintCodeAtribute(); }
void ZRA_PrintAttributeVisitor::visit(ZRA_ClassData::ZRA_CodeAttribute& code) { code.PrintCodeAtribute(); }

const char* ZRA_PrintAttributeVisitor::opcode_to_string(unsigned char opcode) const {
  // Anything at or past the table size, such as the reserved opcodes 202 and above, prints as
  // "<unknown>" instead of reading past the array.
  return opcode < sizeof kMnemonics / sizeof kMnemonics[0] ? kMnemonics[opcode] : "<unknown>";
}

namespace {
// Chooses a printer by exact attribute name; LocalVariableTypeTable shares the local-variable
// printer and any other name prints nothing.
void printTable(const ZRA_ClassData::ZRA_AttributeData& attribute) {
  try {
    std::string name = attribute.Name();
    if (name == "LineNumberTable") {
      attribute.print_line_table();
    } else if (name == "LocalVariableTable" || name == "LocalVariableTypeTable") {
      attribute.print_var_table();
    } else if (name == "StackMapTable") {
      attribute.print_stackmap_table();
    } else if (name == "StackMap") {
      attribute.print_cldc_stackmap_table();
    }
  } catch (...) {
  }
}
}  // namespace

void ZRA_AttributePrintVisitor::visit(const ZRA_ClassData::ZRA_AttributeData& attribute) { printTable(attribute); }
void ZRA_AttributePrintVisitor::visit(ZRA_ClassData::ZRA_AttributeData& attribute) { printTable(attribute); }

void ZRA_ClassData::ZRA_AttributeData::print_line_table() const {
  if (m_classdata == nullptr) return;
  std::cerr << " " << Name() << " Lenght: " << Length() << std::endl;
  std::cerr << "     " << "start_pc" << ":" << "linenum" << std::endl;
  // Only the entries that lie inside the attribute.
  uint32_t count = m_classdata->u2(m_offset + 6);
  // Caps the entry count at what the attribute body can hold after its 2-byte count. For example,
  // a body of 10 bytes fits (10 - 2) / 4 = 2 entries, so a claimed count of 5 becomes 2.
  uint32_t fit = AttributeLength() >= 2 ? (AttributeLength() - 2) / 4 : 0;
  if (count > fit) count = fit;
  for (uint32_t i = 0; i < count; ++i) {
    // Entries start after the 6-byte attribute header and the 2-byte count, and each has 4 bytes:
    // a u2 start_pc then a u2 line number.
    uint32_t at = m_offset + 8 + 4 * i;
    std::cerr << i << ")" << m_classdata->u2(at) << ":" << m_classdata->u2(at + 2) << std::endl;
  }
}

void ZRA_ClassData::ZRA_AttributeData::print_var_table() const {
  if (m_classdata == nullptr) return;
  std::cerr << " " << Name() << " Lenght: " << Length() << std::endl;
}

void ZRA_ClassData::ZRA_AttributeData::print_cldc_stackmap_table() const { print_var_table(); }

void ZRA_ClassData::ZRA_AttributeData::print_stackmap_table() const {
  if (m_classdata == nullptr) return;
  // The upper bound for reading frames, in 64 bits so a large offset plus length can't wrap.
  const uint64_t end = uint64_t(m_offset) + Length();
  uint32_t count = m_classdata->u2(m_offset + 6);
  std::cerr << " " << Name() << " Lenght: " << Length();
  std::cerr << "  number of entries:: " << count << std::endl;
  uint32_t offset = m_offset + 8;
  // Stops at whichever comes first, the declared frame count or the bound, so a count that is too
  // high can't walk past the attribute.
  for (uint32_t i = 0; i < count && offset < end; ++i) {
    std::cerr << "starting frams count : " << i << std::endl;
    uint8_t type = m_classdata->u1(offset);
    offset += 1;
    // Frame kinds follow the class file StackMapTable layout. Types 0–63 (same frame) and 128–246
    // match no branch, so only their type byte is consumed.
    if (type >= 64 && type <= 127) {
      print_verification_types(1, offset);
    } else if (type == 247) {
      // Skips the u2 offset_delta without printing it; the chop frames below do the same.
      offset += 2;
      print_verification_types(1, offset);
    } else if (type >= 248 && type <= 251) {
      offset += 2;
    } else if (type >= 252 && type <= 254) {
      offset += 2;
      // Append frames add type − 251 locals: 252 adds 1 and 254 adds 3.
      print_verification_types(type - 251, offset);
    } else if (type == 255) {
      offset += 2;
      // A full frame lists its locals, then a u2 stack count and its stack entries;
      // print_verification_types moves offset past each list so these reads stay in order.
      int locals = m_classdata->u2(offset);
      offset += 2;
      print_verification_types(locals, offset);
      int stack = m_classdata->u2(offset);
      offset += 2;
      print_verification_types(stack, offset);
    }
  }
}

// Advances the caller's offset in place past every entry it reads; a count of zero or less prints
// nothing and leaves offset unchanged.
void ZRA_ClassData::ZRA_AttributeData::print_verification_types(int count, uint32_t& offset) const {
  if (m_classdata == nullptr || count <= 0) return;
  const uint64_t end = uint64_t(m_offset) + Length();
  std::printf("verification types:");
  for (int i = 0; i < count && offset < end; ++i) {
    std::printf("\n%d) tag:", i);
    uint8_t tag = m_classdata->u1(offset);
    offset += 1;
    switch (tag) {
      case 0: std::printf("  JVM_ITEM_Top "); break;
      case 1: std::printf("  JVM_ITEM_Integer "); break;
      case 2: std::printf("  JVM_ITEM_Float "); break;
      case 3: std::printf("  JVM_ITEM_Double "); break;
      case 4: std::printf("  JVM_ITEM_Long "); break;
      case 5: std::printf("  JVM_ITEM_Null "); break;
      case 6: std::printf("  JVM_ITEM_UninitializedThis "); break;
      // Object (7) and Uninitialized (8) carry a u2 after the tag, a constant pool index and a
      // code offset, so they consume 3 bytes; the other tags consume 1.
      case 7:
        std::printf("  JVM_ITEM_Object  %d ", m_classdata->u2(offset));
        offset += 2;
        break;
      case 8:
        std::printf("  JVM_ITEM_Uninitialized : ");
        std::printf("  %d ", m_classdata->u2(offset));
        offset += 2;
        break;
      // An undefined tag consumes only its tag byte before the loop moves to the next entry.
      default: std::printf("    undefine verificattion tag - offset tag %d %d  \n\n\n ", static_cast<int>(offset), tag);
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Constant printer: referenced entries are printed by the image.

void PrintConstantVisitor::visitClass(const ZRA_ClassData& image, uint16_t nameIndex) {
  // The class name is printed by handing its index back to the image, which writes that entry's
  // raw form.
  std::cerr << "class: ";
  image.VisitConstantPoolElement(*this, nameIndex);
}

namespace {
// Shared by the field, method and interface method printers: it writes the label, then the class
// entry and the name-and-type entry, separated by ": ".
void printReference(ZRA_ConstantsVisitor& visitor, const ZRA_ClassData& image, const char* kind, uint16_t classIndex,
                    uint16_t nameAndTypeIndex) {
  std::cerr << kind;
  image.VisitConstantPoolElement(visitor, classIndex);
  std::cerr << ": ";
  image.VisitConstantPoolElement(visitor, nameAndTypeIndex);
}
}  // namespace

void PrintConstantVisitor::visitField(const ZRA_ClassData& image, uint16_t classIndex, uint16_t nameAndTypeIndex) {
  printReference(*this, image, "field: ", classIndex, nameAndTypeIndex);
}

void PrintConstantVisitor::visitMethod(const ZRA_ClassData& image, uint16_t classIndex, uint16_t nameAndTypeIndex) {
  printReference(*this, image, "method: ", classIndex, nameAndTypeIndex);
}

void PrintConstantVisitor::visitInterfaceMethod(const ZRA_ClassData& image, uint16_t classIndex,
                                                uint16_t nameAndTypeIndex) {
  printReference(*this, image, "interface method: ", classIndex, nameAndTypeIndex);
}

void PrintConstantVisitor::visitString(const ZRA_ClassData& image, uint16_t index) {
  std::cerr << "string: ";
  image.VisitConstantPoolElement(*this, index);
}

void PrintConstantVisitor::visitInteger(const ZRA_ClassData&, int32_t value) { std::cerr << "Integer: " << value; }
void PrintConstantVisitor::visitFloat(const ZRA_ClassData&, float value) { std::cerr << "float: " << value; }
void PrintConstantVisitor::visitLong(const ZRA_ClassData&, int64_t value) { std::cerr << "long: " << value; }
void PrintConstantVisitor::visitDouble(const ZRA_ClassData&, double value) { std::cerr << "double: " << value; }

void PrintConstantVisitor::visitNameAndType(const ZRA_ClassData& image, uint16_t nameIndex, uint16_t descriptorIndex) {
  image.VisitConstantPoolElement(*this, nameIndex);
  std::cerr << " : ";
  image.VisitConstantPoolElement(*this, descriptorIndex);
}

// Writes exactly length raw bytes without decoding them, and nothing at all for a null pointer.
void PrintConstantVisitor::visitUtf8(const ZRA_ClassData&, uint16_t length, const unsigned char* bytes) {
  if (bytes != nullptr) std::cerr.write(reinterpret_cast<const char*>(bytes), length);
}

void PrintConstantVisitor::visitMethodHandle(const ZRA_ClassData& image, uint8_t kind, uint16_t referenceIndex) {
  // The reference kind is written as a character cast from its byte, not as a number.
  std::cerr << "MethodType: " << static_cast<char>(kind) << ": ";
  image.VisitConstantPoolElement(*this, referenceIndex);
}

void PrintConstantVisitor::visitMethodType(const ZRA_ClassData& image, uint16_t descriptorIndex) {
  std::cerr << "MethodType: ";
  image.VisitConstantPoolElement(*this, descriptorIndex);
}

// The unnamed first argument is ignored; only the name-and-type entry is printed.
void PrintConstantVisitor::visitInvokeDynamic(const ZRA_ClassData& image, uint16_t, uint16_t nameAndTypeIndex) {
  std::cerr << "Invoke Dynamic: ";
  image.VisitConstantPoolElement(*this, nameAndTypeIndex);
}

void PrintConstantVisitor::visitUnknown(const ZRA_ClassData&, uint8_t tag) {
  // The tag is written as a character, then the stream is reset to decimal so any earlier base
  // change does not carry into later numbers.
  std::cerr << "Unknown constant: " << static_cast<char>(tag) << std::dec;
}
