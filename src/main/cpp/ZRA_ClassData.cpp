/*
 * Keeps a private copy of a Java class file and validates its whole structure once, at
 * construction. It then reads and edits the copy through small views that hold only a class data
 * pointer and a byte offset. Apart from the fixed header fields, every getter finds its position
 * by walking the constant pool and then the members and attributes from the start, so edits made
 * by PushConstant or the Code setters show up in every later lookup. A view built before an edit
 * that inserts or removes bytes ahead of its offset then points at the wrong bytes. When
 * validation fails, m_parsed is false and the class-level getters return 0, "" or default views.
 */
#include "ZRA_ClassData.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Printed to stdout when the image fails validation or when a read or write falls outside it.
const char kOutOfLimit[] = "FATAL!! offset is out of limit\n";
// Code lengths, pool counts and Utf8 lengths are all capped at 65535.
const uint32_t kMaxCodeLength = 65535;
const uint32_t kMaxPoolCount = 65535;
const size_t kMaxUtf8Length = 65535;

// Constant pool tags as they appear in the first byte of each entry.
enum Tag : uint8_t {
  Utf8 = 1,
  Integer = 3,
  Float = 4,
  Long = 5,
  Double = 6,
  Class = 7,
  String = 8,
  Fieldref = 9,
  Methodref = 10,
  InterfaceMethodref = 11,
  NameAndType = 12,
  MethodHandle = 15,
  MethodType = 16,
  Dynamic = 17,
  InvokeDynamic = 18,
  Module = 19,
  Package = 20,
};

// Size of an entry by its tag; Utf8 adds its length. 0 for an unknown tag.
int fixedEntrySize(uint8_t tag) {
  // Sizes include the tag byte: Utf8 counts the tag and its 2-byte length, and Long and Double
  // carry 8 data bytes.
  switch (tag) {
    case Utf8: return 3;
    case Integer: case Float: return 5;
    case Long: case Double: return 9;
    case Class: case String: case MethodType: case Module: case Package: return 3;
    case Fieldref: case Methodref: case InterfaceMethodref: case NameAndType: return 5;
    case MethodHandle: return 4;
    case Dynamic: case InvokeDynamic: return 5;
    default: return 0;
  }
}

// Compared with attribute names to tell Code attributes apart.
const char kCode[] = "Code";

// One pass over the whole file, made before anything else reads it: every
// count and length lies inside its parent and inside the image, and the
// parts fill their parents exactly. Offsets are 64-bit so that no sum wraps.
class Validator {
 public:
  explicit Validator(const std::vector<unsigned char>& data) : m_d(data), m_size(data.size()) {}

  bool run() {
    // 10 bytes hold the 4-byte magic, the two 2-byte versions and the 2-byte pool count.
    if (m_size < 10) return false;
    uint32_t count = rd2(8);
    // Pool indices start at 1 and the count is one more than the number of slots used, so 0 cannot
    // be valid.
    if (count == 0) return false;
    m_pool.assign(count, 0);
    uint64_t off = 10;
    // m_pool[0] stays 0, as does the second slot of each Long or Double.
    for (uint32_t i = 1; i < count;) {
      if (!fits(off, 1)) return false;
      uint8_t tag = m_d[off];
      uint64_t size = fixedEntrySize(tag);
      if (size == 0) return false;
      if (tag == Utf8) {
        if (!fits(off, 3)) return false;
        size += rd2(off + 1);
      }
      if (!fits(off, size)) return false;
      m_pool[i] = off;
      off += size;
      if (tag == Long || tag == Double) {
        // A Long or Double in the last slot would claim a slot past the count. Example: with count
        // 3, a Long at slot 2 fails, while a Long at slot 1 takes slots 1 and 2 and ends the walk.
        if (i + 1 >= count) return false;
        i += 2;
      } else {
        i += 1;
      }
    }
    // access_flags, this_class, super_class, interfaces_count
    if (!fits(off, 8)) return false;
    uint64_t interfaces = rd2(off + 6);
    off += 8;
    if (!fits(off, 2 * interfaces)) return false;
    off += 2 * interfaces;
    // Fields and methods share an 8-byte header: access flags, name index, descriptor index and
    // attribute count.
    for (int list = 0; list < 2; ++list) {  // fields, then methods
      if (!fits(off, 2)) return false;
      uint32_t members = rd2(off);
      off += 2;
      for (uint32_t m = 0; m < members; ++m) {
        if (!fits(off, 8)) return false;
        uint32_t attributes = rd2(off + 6);
        off += 8;
        if (!attributesFit(off, attributes, m_size, false)) return false;
      }
    }
    if (!fits(off, 2)) return false;
    uint32_t attributes = rd2(off);
    off += 2;
    if (!attributesFit(off, attributes, m_size, false)) return false;
    // Trailing bytes after the class attributes fail validation.
    return off == m_size;
  }

 private:
  // Written as a subtraction so that offset plus width never has to be formed; an offset past the
  // end fails at once.
  bool fits(uint64_t offset, uint64_t width) const { return offset <= m_size && width <= m_size - offset; }
  uint32_t rd2(uint64_t o) const { return (uint32_t(m_d[o]) << 8) | m_d[o + 1]; }
  uint32_t rd4(uint64_t o) const { return (rd2(o) << 16) | rd2(o + 2); }

  bool isCode(uint32_t nameIndex) const {
    // The second slot of a Long or Double has offset 0 in m_pool, so it never names Code.
    if (nameIndex == 0 || nameIndex >= m_pool.size() || m_pool[nameIndex] == 0) return false;
    uint64_t o = m_pool[nameIndex];
    return m_d[o] == Utf8 && rd2(o + 1) == 4 && std::memcmp(&m_d[o + 3], kCode, 4) == 0;
  }

  // `count` attributes from `off` (moved past them), all before `end`.
  bool attributesFit(uint64_t& off, uint32_t count, uint64_t end, bool insideCode) {
    // Each attribute has a 6-byte header: a 2-byte name index and the 4-byte length of the body
    // that follows.
    for (uint32_t a = 0; a < count; ++a) {
      if (off > end || end - off < 6) return false;
      uint64_t length = rd4(off + 2);
      if (end - off - 6 < length) return false;
      if (isCode(rd2(off))) {
        // Code holds no Code: nesting would let a walk recurse without bound.
        if (insideCode || !codeFits(off, length)) return false;
      }
      off += 6 + length;
    }
    return true;
  }

  // The body after the 6-byte header holds max_stack and max_locals (2 bytes each), code_length (4
  // bytes), the code, a 2-byte handler count and 8 bytes per handler. A 2-byte attribute count and
  // the nested attributes follow, and these must end exactly at the attribute's end. Example:
  // length 30 with 10 code bytes and no handlers leaves 8 bytes for nested attributes.
  bool codeFits(uint64_t off, uint64_t length) {
    uint64_t end = off + 6 + length;
    // Fewer than 8 bytes cannot hold max_stack, max_locals and code_length.
    if (length < 8) return false;
    uint64_t codeLength = rd4(off + 10);
    if (codeLength == 0 || codeLength > kMaxCodeLength) return false;
    uint64_t p = off + 14;
    if (end - p < codeLength + 2) return false;
    p += codeLength;
    uint64_t handlers = rd2(p);
    p += 2;
    if (end - p < 8 * handlers + 2) return false;
    p += 8 * handlers;
    uint32_t attributes = rd2(p);
    p += 2;
    if (!attributesFit(p, attributes, end, true)) return false;
    return p == end;
  }

  const std::vector<unsigned char>& m_d;
  uint64_t m_size;
  std::vector<uint64_t> m_pool;  // entry offsets while walking; 0 for a Long's second slot
};

// A null name never matches.
bool sameName(const char* name, const char* expected) { return name != nullptr && std::strcmp(name, expected) == 0; }

}  // namespace

// A null or empty input gives an empty image, which fails validation. An allocation failure during
// the copy leaves the object unparsed too.
ZRA_ClassData::ZRA_ClassData(const unsigned char* bytes, unsigned int length) {
  try {
    if (bytes != nullptr && length > 0) m_data.assign(bytes, bytes + length);
    m_parsed = Validator(m_data).run();
  } catch (...) {
    m_data.clear();
    m_parsed = false;
  }
  if (!m_parsed) std::fputs(kOutOfLimit, stdout);
}

// A read past the image prints the warning and returns 0 rather than failing; s2 returns -1
// instead.
uint8_t ZRA_ClassData::u1(uint32_t offset) const {
  if (!inImage(offset, 1)) {
    std::fputs(kOutOfLimit, stdout);
    return 0;
  }
  return m_data[offset];
}

uint32_t ZRA_ClassData::u4(uint32_t offset) const {
  if (!inImage(offset, 4)) {
    std::fputs(kOutOfLimit, stdout);
    return 0;
  }
  const unsigned char* p = &m_data[offset];
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t ZRA_ClassData::u2(uint32_t offset) const {
  if (!inImage(offset, 2)) {
    std::fputs(kOutOfLimit, stdout);
    return 0;
  }
  return static_cast<uint16_t>((m_data[offset] << 8) | m_data[offset + 1]);
}

int16_t ZRA_ClassData::s2(uint32_t offset) const {
  if (!inImage(offset, 2)) {
    std::fputs(kOutOfLimit, stdout);
    return -1;
  }
  return static_cast<int16_t>(u2(offset));
}

uint64_t ZRA_ClassData::u8(uint32_t offset) const {
  if (!inImage(offset, 8)) {
    std::fputs(kOutOfLimit, stdout);
    return 0;
  }
  return (uint64_t(u4(offset)) << 32) | u4(offset + 4);
}

// memcpy reinterprets the assembled bits as a float without an aliasing cast.
float ZRA_ClassData::f4(uint32_t offset) const {
  uint32_t bits = u4(offset);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double ZRA_ClassData::f8(uint32_t offset) const {
  uint64_t bits = u8(offset);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Range is checked for all four bytes first, so a write happens either completely or not at all.
void ZRA_ClassData::u4(uint32_t offset, uint32_t value) {
  if (!inImage(offset, 4)) {
    std::fputs(kOutOfLimit, stdout);
    return;
  }
  m_data[offset] = static_cast<unsigned char>(value >> 24);
  m_data[offset + 1] = static_cast<unsigned char>(value >> 16);
  m_data[offset + 2] = static_cast<unsigned char>(value >> 8);
  m_data[offset + 3] = static_cast<unsigned char>(value);
}

void ZRA_ClassData::u2(uint32_t offset, uint16_t value) {
  if (!inImage(offset, 2)) {
    std::fputs(kOutOfLimit, stdout);
    return;
  }
  m_data[offset] = static_cast<unsigned char>(value >> 8);
  m_data[offset + 1] = static_cast<unsigned char>(value);
}

// Header getters return 0 when the image failed validation.
uint32_t ZRA_ClassData::Magic() const { return m_parsed ? u4(magic_offset) : 0; }
uint16_t ZRA_ClassData::MinorVersion() const { return m_parsed ? u2(minor_version_offset) : 0; }
uint16_t ZRA_ClassData::MajorVersion() const { return m_parsed ? u2(major_version_offset) : 0; }
uint16_t ZRA_ClassData::ConstantPoolCount() const { return m_parsed ? u2(constant_pool_count_offset) : 0; }

// Returns the byte size of the entry at offset, or -1 for an offset outside the image or an
// unknown tag. doubleIndex is set to 1 only for Long and Double and is otherwise left alone, so
// callers zero it first.
int ZRA_ClassData::ConstantPoolSizeByOffset(uint32_t offset, int& doubleIndex) const {
  if (!inImage(offset, 1)) return -1;
  uint8_t tag = m_data[offset];
  int size = fixedEntrySize(tag);
  if (size == 0) return -1;
  if (tag == Utf8) size += u2(offset + 1);
  if (tag == Long || tag == Double) doubleIndex = 1;
  return size;
}

// Walks the pool from the first entry on every call. index is clamped to the count, so asking for
// the count gives the offset just past the pool, where access flags start. Asking for the second
// slot of a Long or Double gives the offset of the entry after it. Example: with a Long at slot 1,
// index 3 steps over one 9-byte entry and stops at slot 3.
uint32_t ZRA_ClassData::ConstantPoolItemOffset(int index) const {
  if (!m_parsed) return 0;
  uint32_t offset = constant_pool_offset;
  if (index < 2) return offset;
  int count = ConstantPoolCount();
  if (index > count) index = count;
  int slot = 1;
  while (slot < index) {
    int doubleIndex = 0;
    int size = ConstantPoolSizeByOffset(offset, doubleIndex);
    if (size <= 0) break;  // not on a parsed image
    offset += static_cast<uint32_t>(size);
    slot += doubleIndex == 1 ? 2 : 1;
  }
  return offset;
}

std::string ZRA_ClassData::ConstantPoolString(int index) const {
  // Returns the Utf8 bytes as stored, without decoding. "" comes back for any other tag, an index
  // out of range, a failed copy and an empty Utf8 alike.
  if (!m_parsed || index < 1 || index >= ConstantPoolCount()) return "";
  uint32_t offset = ConstantPoolItemOffset(index);
  if (u1(offset) != Utf8) return "";
  uint32_t length = u2(offset + 1);
  if (!inImage(uint64_t(offset) + 3, length)) return "";
  try {
    return std::string(reinterpret_cast<const char*>(m_data.data()) + offset + 3, length);
  } catch (...) {
    return "";
  }
}

// Follows a Class entry to its Utf8 name.
std::string ZRA_ClassData::ClassInfo(int index) const {
  if (!m_parsed || index < 1 || index >= ConstantPoolCount()) return "";
  uint32_t offset = ConstantPoolItemOffset(index);
  if (u1(offset) != Class) return "";
  return ConstantPoolString(u2(offset + 1));
}

// After the pool come the access flags, then this_class at +2, super_class at +4 and
// interfaces_count at +6.
uint16_t ZRA_ClassData::AccessFlags() const { return m_parsed ? u2(ConstantPoolItemOffset(ConstantPoolCount())) : 0; }

std::string ZRA_ClassData::ClassName() const {
  return m_parsed ? ClassInfo(u2(ConstantPoolItemOffset(ConstantPoolCount()) + 2)) : "";
}

// Example: a super_class of 0 gives ClassInfo(0), which returns "".
std::string ZRA_ClassData::SuperClassName() const {
  return m_parsed ? ClassInfo(u2(ConstantPoolItemOffset(ConstantPoolCount()) + 4)) : "";
}

uint32_t ZRA_ClassData::interfacesCountOffset() const { return ConstantPoolItemOffset(ConstantPoolCount()) + 6; }

uint16_t ZRA_ClassData::InterfaceCount() const { return m_parsed ? u2(interfacesCountOffset()) : 0; }

std::string ZRA_ClassData::InterfaceName(int i) const {
  if (!m_parsed || i < 0 || i >= InterfaceCount()) return "";
  return ClassInfo(u2(interfacesCountOffset() + 2 + 2 * i));
}

// Fields start after the 2-byte interface count and 2 bytes per interface.
uint32_t ZRA_ClassData::fieldsCountOffset() const {
  uint32_t interfaces = interfacesCountOffset();
  return interfaces + 2 + 2 * u2(interfaces);
}

// Fields and methods share one layout, so the field view's Length steps over both; each member is
// re-measured from its attributes on every call.
uint32_t ZRA_ClassData::memberOffset(uint32_t countOffset, int i) const {
  uint32_t offset = countOffset + 2;
  for (int m = 0; m < i; ++m) offset += ZRA_FieldData(const_cast<ZRA_ClassData*>(this), offset).Length();
  return offset;
}

// The method count sits right after the last field, and the class attribute count right after the
// last method.
uint32_t ZRA_ClassData::membersEnd(uint32_t countOffset) const { return memberOffset(countOffset, u2(countOffset)); }
uint32_t ZRA_ClassData::methodsCountOffset() const { return membersEnd(fieldsCountOffset()); }
uint32_t ZRA_ClassData::attributesCountOffset() const { return membersEnd(methodsCountOffset()); }

uint16_t ZRA_ClassData::FieldCount() const { return m_parsed ? u2(fieldsCountOffset()) : 0; }
uint16_t ZRA_ClassData::MethodCount() const { return m_parsed ? u2(methodsCountOffset()) : 0; }
uint16_t ZRA_ClassData::AttributeCount() const { return m_parsed ? u2(attributesCountOffset()) : 0; }

// The const overloads call the non-const ones; the view they return can still write into the
// image.
ZRA_ClassData::ZRA_FieldData ZRA_ClassData::Field(int i) const { return const_cast<ZRA_ClassData*>(this)->Field(i); }

ZRA_ClassData::ZRA_FieldData ZRA_ClassData::member(uint32_t countOffset, int i) {
  // An index outside the member count gives a default view, whose getters return 0 or "".
  if (i < 0 || i >= u2(countOffset)) return ZRA_FieldData();
  return ZRA_FieldData(this, memberOffset(countOffset, i));
}

ZRA_ClassData::ZRA_FieldData ZRA_ClassData::Field(int i) {
  return m_parsed ? member(fieldsCountOffset(), i) : ZRA_FieldData();
}

ZRA_ClassData::ZRA_MethodData ZRA_ClassData::Method(int i) const { return const_cast<ZRA_ClassData*>(this)->Method(i); }

ZRA_ClassData::ZRA_MethodData ZRA_ClassData::Method(int i) {
  return m_parsed ? member(methodsCountOffset(), i) : ZRA_MethodData();
}

ZRA_ClassData::ZRA_AttributeData ZRA_ClassData::Attribute(int i) const {
  return const_cast<ZRA_ClassData*>(this)->Attribute(i);
}

ZRA_ClassData::ZRA_AttributeData ZRA_ClassData::Attribute(int i) {
  if (!m_parsed || i < 0) return ZRA_AttributeData();
  uint32_t offset = attributesCountOffset();
  if (i >= u2(offset)) return ZRA_AttributeData();
  offset += 2;
  for (int a = 0; a < i; ++a) offset += ZRA_AttributeData(this, offset).Length();
  return ZRA_AttributeData(this, offset);
}

bool ZRA_ClassData::insertBytes(uint32_t offset, const unsigned char* bytes, size_t count) {
  // Capping the total size at UINT32_MAX keeps every offset within the uint32_t range the readers
  // use.
  if (offset > m_data.size() || count > UINT32_MAX - m_data.size()) return false;
  try {
    m_data.insert(m_data.begin() + offset, bytes, bytes + count);
    return true;
  } catch (...) {
    return false;  // vector insert of bytes leaves the image as it was
  }
}

// Appends entry at the end of the pool and returns its index, which is the old count, or 0 on any
// failure; 0 is never a valid pool index. The tag's size, plus the Utf8 length for Utf8, must
// equal the entry's size exactly. Example: with a count of 100, adding a Long returns 100 and sets
// the count to 102.
int ZRA_ClassData::PushConstant(const std::vector<unsigned char>& entry) {
  if (!m_parsed || entry.empty()) return 0;
  uint8_t tag = entry[0];
  size_t size = fixedEntrySize(tag);
  if (tag == Utf8 && entry.size() >= 3) size += (entry[1] << 8) | entry[2];
  if (size == 0 || size != entry.size()) {
    std::fprintf(stderr, "constant pool entry of tag %u and %zu bytes is malformed, not added\n", tag, entry.size());
    return 0;
  }
  uint32_t index = ConstantPoolCount();
  uint32_t slots = (tag == Long || tag == Double) ? 2 : 1;
  // The count is stored in two bytes, so the new count may not pass 65535.
  if (index + slots > kMaxPoolCount) {
    std::fprintf(stderr, "constant pool is full (%u entries), entry not added\n", index);
    return 0;
  }
  // Inserting at the old end of the pool shifts everything after it; later lookups recompute their
  // offsets from the new count.
  if (!insertBytes(ConstantPoolItemOffset(index), entry.data(), entry.size())) {
    std::fprintf(stderr, "no memory to add a constant pool entry of %zu bytes\n", entry.size());
    return 0;
  }
  // The count is written only after the insert succeeded, so a failure leaves both bytes and count
  // as they were.
  u2(constant_pool_count_offset, static_cast<uint16_t>(index + slots));
  return static_cast<int>(index);
}

// The bytes are stored as given, without conversion; the length goes in two big-endian bytes after
// the tag.
int ZRA_ClassData::AddConstantString(const std::vector<unsigned char>& bytes) {
  if (bytes.size() > kMaxUtf8Length) {
    std::fprintf(stderr, "utf8 constant of %zu bytes is longer than 65535, not added\n", bytes.size());
    return 0;
  }
  try {
    std::vector<unsigned char> entry{Utf8, static_cast<unsigned char>(bytes.size() >> 8),
                                     static_cast<unsigned char>(bytes.size())};
    entry.insert(entry.end(), bytes.begin(), bytes.end());
    return PushConstant(entry);
  } catch (...) {
    return 0;
  }
}

int ZRA_ClassData::AddConstantString(const std::string& text) {
  try {
    return AddConstantString(std::vector<unsigned char>(text.begin(), text.end()));
  } catch (...) {
    return 0;
  }
}

namespace {
// Builds a tag followed by one or two big-endian u2 values.
std::vector<unsigned char> entryOf(uint8_t tag, uint16_t first, uint16_t second, bool two) {
  std::vector<unsigned char> entry{tag, static_cast<unsigned char>(first >> 8), static_cast<unsigned char>(first)};
  if (two) {
    entry.push_back(static_cast<unsigned char>(second >> 8));
    entry.push_back(static_cast<unsigned char>(second));
  }
  return entry;
}
}  // namespace

// The indices are stored exactly as passed in.
int ZRA_ClassData::AddConstantClass(uint16_t nameIndex) {
  try {
    return PushConstant(entryOf(Class, nameIndex, 0, false));
  } catch (...) {
    return 0;
  }
}

int ZRA_ClassData::AddConstantNameAndType(uint16_t nameIndex, uint16_t descriptorIndex) {
  try {
    return PushConstant(entryOf(NameAndType, nameIndex, descriptorIndex, true));
  } catch (...) {
    return 0;
  }
}

int ZRA_ClassData::AddConstantMethod(uint16_t classIndex, uint16_t nameAndTypeIndex) {
  try {
    return PushConstant(entryOf(Methodref, classIndex, nameAndTypeIndex, true));
  } catch (...) {
    return 0;
  }
}

bool ZRA_ClassData::is_init_method(const char* name) { return sameName(name, "<init>"); }
bool ZRA_ClassData::is_clinit_method(const char* name) { return sameName(name, "<clinit>"); }
bool ZRA_ClassData::is_finalize_method(const char* name) { return sameName(name, "finalize"); }

// Field and method views.

uint16_t ZRA_ClassData::ZRA_FieldData::AccessFlags() const { return m_classdata ? m_classdata->u2(m_offset) : 0; }

// A member has access flags at +0, name index at +2, descriptor index at +4 and attribute count at
// +6, with attributes from +8. A default view has no class data and returns "" or 0.
std::string ZRA_ClassData::ZRA_FieldData::Name() const {
  return m_classdata ? m_classdata->ConstantPoolString(m_classdata->u2(m_offset + 2)) : "";
}

std::string ZRA_ClassData::ZRA_FieldData::Descriptor() const {
  return m_classdata ? m_classdata->ConstantPoolString(m_classdata->u2(m_offset + 4)) : "";
}

uint16_t ZRA_ClassData::ZRA_FieldData::AttributeCount() const {
  return m_classdata ? m_classdata->u2(m_offset + 6) : 0;
}

// Each attribute is reached by stepping over all the ones before it.
ZRA_ClassData::ZRA_AttributeData ZRA_ClassData::ZRA_FieldData::Attribute(int i) const {
  if (m_classdata == nullptr || i < 0 || i >= AttributeCount()) return ZRA_AttributeData();
  uint32_t offset = m_offset + 8;
  for (int a = 0; a < i; ++a) offset += ZRA_AttributeData(m_classdata, offset).Length();
  return ZRA_AttributeData(m_classdata, offset);
}

// The member's full size: the 8-byte header plus every attribute's header and body.
uint32_t ZRA_ClassData::ZRA_FieldData::Length() const {
  if (m_classdata == nullptr) return 0;
  uint32_t length = 8;
  int count = AttributeCount();
  for (int a = 0; a < count; ++a) length += ZRA_AttributeData(m_classdata, m_offset + length).Length();
  return length;
}

// Attribute view.

uint16_t ZRA_ClassData::ZRA_AttributeData::NameIndex() const { return m_classdata ? m_classdata->u2(m_offset) : 0; }

std::string ZRA_ClassData::ZRA_AttributeData::Name() const {
  return m_classdata ? m_classdata->ConstantPoolString(NameIndex()) : "";
}

uint32_t ZRA_ClassData::ZRA_AttributeData::AttributeLength() const {
  return m_classdata ? m_classdata->u4(m_offset + 2) : 0;
}

void ZRA_ClassData::ZRA_AttributeData::AttributeLength(uint32_t value) {
  if (m_classdata) m_classdata->u4(m_offset + 2, value);
}

// Covers the whole attribute, 6-byte header included.
uint32_t ZRA_ClassData::ZRA_AttributeData::Length() const { return m_classdata ? AttributeLength() + 6 : 0; }

// delta is added in unsigned arithmetic, so a negative delta subtracts. Example: length 20 with
// delta -4 becomes 16. The change is printed to stdout.
void ZRA_ClassData::ZRA_AttributeData::AttributeAddLength(int delta) {
  if (m_classdata == nullptr) return;
  uint32_t old = AttributeLength();
  uint32_t now = old + static_cast<uint32_t>(delta);
  std::printf("fixing att length from old: %d to %d in location  %d \n ", static_cast<int>(old), static_cast<int>(now),
              static_cast<int>(m_offset + 2));
  AttributeLength(now);
}

void ZRA_ClassData::ZRA_AttributeData::Visit(ZRA_AttributeVisitor& visitor) const {
  if (m_classdata == nullptr) return;
  // A Code attribute reaches the visitor as a ZRA_CodeAttribute view over the same offset, and any
  // other attribute as a plain view. The const overload hands over const views.
  if (Name() == kCode) {
    const ZRA_CodeAttribute code(m_classdata, m_offset);
    visitor.visit(code);
  } else {
    visitor.visit(*this);
  }
}

void ZRA_ClassData::ZRA_AttributeData::Visit(ZRA_AttributeVisitor& visitor) {
  if (m_classdata == nullptr) return;
  if (Name() == kCode) {
    ZRA_CodeAttribute code(m_classdata, m_offset);
    visitor.visit(code);
  } else {
    visitor.visit(*this);
  }
}

// Code attribute view.

bool ZRA_ClassData::ZRA_CodeAttribute::sane() const {
  // Checked before the Code getter and setters touch any bytes. The image must have validated, the
  // 14-byte header and the whole attribute must lie inside it, and the code must fit in the body
  // after its 8 leading bytes.
  if (m_classdata == nullptr || !m_classdata->m_parsed || !m_classdata->inImage(m_offset, 14)) return false;
  uint64_t length = m_classdata->u4(m_offset + 2);
  uint64_t codeLength = m_classdata->u4(m_offset + 10);
  return m_classdata->inImage(m_offset, 6 + length) && length >= 8 && codeLength <= length - 8;
}

uint16_t ZRA_ClassData::ZRA_CodeAttribute::MaxStack() const { return m_classdata ? m_classdata->u2(m_offset + 6) : 0; }

void ZRA_ClassData::ZRA_CodeAttribute::MaxStack(uint16_t value) {
  if (m_classdata) m_classdata->u2(m_offset + 6, value);
}

uint16_t ZRA_ClassData::ZRA_CodeAttribute::MaxLocals() const { return m_classdata ? m_classdata->u2(m_offset + 8) : 0; }

uint32_t ZRA_ClassData::ZRA_CodeAttribute::CodeLength() const { return m_classdata ? m_classdata->u4(m_offset + 10) : 0; }

bool ZRA_ClassData::ZRA_CodeAttribute::CodeLength(uint32_t value) {
  // Only the two length fields change; no bytes are inserted or removed, and attribute_length
  // moves by the same amount as code_length. Example: attribute length 40 with code length 20, set
  // to 25, gives 45. The sum is formed in 64 bits so that going below 0 or above UINT32_MAX is
  // caught.
  if (!sane() || value == 0 || value > kMaxCodeLength) return false;
  int64_t length = int64_t(CodeAttributeLength()) + int64_t(value) - int64_t(CodeLength());
  if (length < 0 || length > UINT32_MAX) return false;
  m_classdata->u4(m_offset + 10, value);
  m_classdata->u4(m_offset + 2, static_cast<uint32_t>(length));
  return true;
}

std::vector<unsigned char> ZRA_ClassData::ZRA_CodeAttribute::Code() const {
  // Returns a copy of the code bytes, or an empty vector when sane() fails.
  if (!sane()) return {};
  try {
    auto begin = m_classdata->m_data.begin() + m_offset + 14;
    return std::vector<unsigned char>(begin, begin + CodeLength());
  } catch (...) {
    return {};
  }
}

// Replaces the code bytes, shifting the exception table and nested attributes along with them, and
// updates both lengths. Example: old 10 bytes, new 14: the last 4 new bytes are inserted after the
// old code, the first 10 are copied over it, and attribute_length grows by 4.
bool ZRA_ClassData::ZRA_CodeAttribute::Code(const std::vector<unsigned char>& code) {
  if (!sane() || code.empty() || code.size() > kMaxCodeLength) return false;
  std::vector<unsigned char>& data = m_classdata->m_data;
  uint32_t old = CodeLength();
  uint32_t start = m_offset + 14;
  uint32_t now = static_cast<uint32_t>(code.size());
  if (now > old) {
    // Grow first: a failed insert leaves the image as it was.
    if (!m_classdata->insertBytes(start + old, code.data() + old, now - old)) return false;
  } else if (now < old) {
    data.erase(data.begin() + start + now, data.begin() + start + old);
  }
  std::memcpy(&data[start], code.data(), std::min(old, now));
  m_classdata->u4(m_offset + 10, now);
  // CodeAttributeLength still returns the old value here, since only code_length has been written;
  // when shrinking, the unsigned wrap of now - old subtracts.
  m_classdata->u4(m_offset + 2, CodeAttributeLength() + now - old);
  return true;
}

uint32_t ZRA_ClassData::ZRA_CodeAttribute::CodeAttributeLength() const {
  return m_classdata ? m_classdata->u4(m_offset + 2) : 0;
}

// Adds delta modulo 2^32, so a negative delta subtracts.
void ZRA_ClassData::ZRA_CodeAttribute::FixCodeAttributeLength(int delta) {
  if (m_classdata) m_classdata->u4(m_offset + 2, CodeAttributeLength() + static_cast<uint32_t>(delta));
}

// The 2-byte exception table count follows the code bytes directly.
uint32_t ZRA_ClassData::ZRA_CodeAttribute::exceptionTableOffset() const { return m_offset + 14 + CodeLength(); }

uint16_t ZRA_ClassData::ZRA_CodeAttribute::ExceptionTableSize() const {
  return m_classdata ? m_classdata->u2(exceptionTableOffset()) : 0;
}

ZRA_ClassData::ExceptionTableEntryData ZRA_ClassData::ZRA_CodeAttribute::ExceptionTableEntry(int i) const {
  // An index out of range gives an all-zero entry.
  ExceptionTableEntryData entry{0, 0, 0, 0};
  if (m_classdata == nullptr || i < 0 || i >= ExceptionTableSize()) return entry;
  // Each entry is 8 bytes: start_pc, end_pc, handler_pc and catch_type.
  uint32_t offset = exceptionTableOffset() + 2 + 8 * i;
  entry.start_pc = m_classdata->u2(offset);
  entry.end_pc = m_classdata->u2(offset + 2);
  entry.handler_pc = m_classdata->u2(offset + 4);
  entry.catch_type = m_classdata->u2(offset + 6);
  return entry;
}

void ZRA_ClassData::ZRA_CodeAttribute::ExceptionTableEntry(int i, const ExceptionTableEntryData& entry) {
  if (m_classdata == nullptr || i < 0 || i >= ExceptionTableSize()) return;
  uint32_t offset = exceptionTableOffset() + 2 + 8 * i;
  // Checking all 8 bytes first means the entry is written fully or not at all, since each u2 write
  // checks only its own 2 bytes.
  if (!m_classdata->inImage(offset, 8)) return;
  m_classdata->u2(offset, entry.start_pc);
  m_classdata->u2(offset + 2, entry.end_pc);
  m_classdata->u2(offset + 4, entry.handler_pc);
  m_classdata->u2(offset + 6, entry.catch_type);
}

uint16_t ZRA_ClassData::ZRA_CodeAttribute::AttributeCount() const {
  // The nested attribute count follows the exception table.
  return m_classdata ? m_classdata->u2(exceptionTableOffset() + 2 + 8 * ExceptionTableSize()) : 0;
}

ZRA_ClassData::ZRA_AttributeData ZRA_ClassData::ZRA_CodeAttribute::Attribute(int i) const {
  if (m_classdata == nullptr || i < 0 || i >= AttributeCount()) return ZRA_AttributeData();
  uint32_t offset = exceptionTableOffset() + 2 + 8 * ExceptionTableSize() + 2;
  for (int a = 0; a < i; ++a) offset += ZRA_AttributeData(m_classdata, offset).Length();
  return ZRA_AttributeData(m_classdata, offset);
}

// Visitor defaults.

void ZRA_AttributeVisitor::visit(const ZRA_ClassData::ZRA_CodeAttribute& code) {
  // Default: hands code.Attribute() to the plain-attribute overload.
  const ZRA_ClassData::ZRA_AttributeData attribute = code.Attribute();
  visit(attribute);
}

void ZRA_AttributeVisitor::visit(ZRA_ClassData::ZRA_CodeAttribute& code) {
  const ZRA_ClassData::ZRA_AttributeData attribute = code.Attribute();
  visit(attribute);
}

// The plain-attribute defaults do nothing.
void ZRA_AttributeVisitor::visit(const ZRA_ClassData::ZRA_AttributeData&) {}
void ZRA_AttributeVisitor::visit(ZRA_ClassData::ZRA_AttributeData&) {}
