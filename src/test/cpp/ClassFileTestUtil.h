// Helpers of the class-file tests and the fuzzer: a small class-file builder
// for hand-made byte tables, and a relocation that inserts 4 nops after every
// instruction that falls through, as an inserter of probe code would.
#ifndef ZRA_CLASS_FILE_TEST_UTIL_H
#define ZRA_CLASS_FILE_TEST_UTIL_H

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZRA_ClassData.h"

namespace zra_test {

using Bytes = std::vector<unsigned char>;

inline void put2(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

inline void put4(Bytes& b, uint32_t v) {
  put2(b, v >> 16);
  put2(b, v & 0xFFFF);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes u2(uint32_t v) {
  Bytes b;
  put2(b, v);
  return b;
}

inline Bytes u4(uint32_t v) {
  Bytes b;
  put4(b, v);
  return b;
}

// Assembles a class file: pool entries first, then one class with the given
// methods and class attributes.
class ClassBuilder {
 public:
  uint16_t utf8(const std::string& s) {
    Bytes e{1};
    put2(e, static_cast<uint32_t>(s.size()));
    e.insert(e.end(), s.begin(), s.end());
    return add(e, 1);
  }
  uint16_t cls(const std::string& name) {
    uint16_t n = utf8(name);
    Bytes e{7};
    put2(e, n);
    return add(e, 1);
  }
  uint16_t add(const Bytes& entry, int slots) {
    uint16_t index = m_count;
    m_pool.insert(m_pool.end(), entry.begin(), entry.end());
    m_count = static_cast<uint16_t>(m_count + slots);
    return index;
  }
  Bytes attribute(const std::string& name, const Bytes& body) {
    Bytes a = u2(utf8(name));
    put4(a, static_cast<uint32_t>(body.size()));
    a.insert(a.end(), body.begin(), body.end());
    return a;
  }
  // A Code attribute; handlers are 8-byte entries, `sub` whole attributes.
  Bytes code(const Bytes& code, const std::vector<Bytes>& handlers, const std::vector<Bytes>& sub,
             uint16_t maxStack = 4, uint16_t maxLocals = 4) {
    Bytes body = cat({u2(maxStack), u2(maxLocals), u4(static_cast<uint32_t>(code.size())), code,
                      u2(static_cast<uint32_t>(handlers.size()))});
    for (const Bytes& h : handlers) body.insert(body.end(), h.begin(), h.end());
    put2(body, static_cast<uint32_t>(sub.size()));
    for (const Bytes& s : sub) body.insert(body.end(), s.begin(), s.end());
    return attribute("Code", body);
  }
  void method(uint16_t flags, const std::string& name, const std::string& descriptor, const std::vector<Bytes>& attrs) {
    Bytes m = cat({u2(flags), u2(utf8(name)), u2(utf8(descriptor)), u2(static_cast<uint32_t>(attrs.size()))});
    for (const Bytes& a : attrs) m.insert(m.end(), a.begin(), a.end());
    m_methods.push_back(m);
  }
  Bytes build(const std::string& name = "T", const std::string& super = "java/lang/Object",
              const std::vector<Bytes>& classAttrs = {}, uint16_t major = 61) {
    uint16_t self = cls(name);
    uint16_t parent = super.empty() ? 0 : cls(super);
    Bytes out = cat({u4(0xCAFEBABE), u2(0), u2(major), u2(m_count), m_pool, u2(0x21), u2(self), u2(parent), u2(0),
                     u2(0), u2(static_cast<uint32_t>(m_methods.size()))});
    for (const Bytes& m : m_methods) out.insert(out.end(), m.begin(), m.end());
    put2(out, static_cast<uint32_t>(classAttrs.size()));
    for (const Bytes& a : classAttrs) out.insert(out.end(), a.begin(), a.end());
    return out;
  }

 private:
  Bytes m_pool;
  uint16_t m_count = 1;
  std::vector<Bytes> m_methods;
};

inline Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every .class file below `dir`, sorted.
inline std::vector<std::string> classFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".class") out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline ZRA_ClassData imageOf(const Bytes& b) { return ZRA_ClassData(b.data(), static_cast<unsigned int>(b.size())); }

// The Code attribute of method `m`, or a view without image.
inline ZRA_ClassData::ZRA_CodeAttribute codeOf(ZRA_ClassData& image, int m) {
  ZRA_ClassData::ZRA_MethodData method = image.Method(m);
  for (int a = 0; a < method.AttributeCount(); ++a) {
    ZRA_ClassData::ZRA_AttributeData att = method.Attribute(a);
    if (att.Name() == "Code") return ZRA_ClassData::ZRA_CodeAttribute(&image, att.offset());
  }
  return ZRA_ClassData::ZRA_CodeAttribute();
}

// Instructions after which control never falls through: nothing may be
// inserted there without a stack-map frame of its own.
inline bool endsFlow(const Bytes& code, uint32_t pos) {
  unsigned char op = code[pos];
  return op == 167 || op == 200 || (op >= 169 && op <= 177) || op == 191 || (op == 196 && code[pos + 1] == 169);
}

struct Relocated {
  int grown = 0;       // bytes the stack-map tables grew by
  bool ok = false;
};

// Inserts 4 nops after every instruction that falls through in method `m`
// and relocates the branches, the exception table and the position tables.
// False when refused: before the code is replaced the image is unchanged,
// after it the image may be partly rewritten and is to be dropped.
inline Relocated insertNops(ZRA_ClassData& image, int m, std::vector<uint32_t>* mapOut = nullptr) {
  Relocated result;
  ZRA_ClassData::ZRA_CodeAttribute code = codeOf(image, m);
  Bytes old = code.Code();
  if (old.empty()) return result;
  std::vector<uint32_t> offsets(old.size() + 1);
  Bytes now;
  uint32_t pos = 0;
  while (pos < old.size()) {
    int length = ZRA_ClassData::instruction_length(old, pos);
    if (length <= 0) return result;
    for (int k = 0; k < length; ++k) {
      offsets[pos + k] = static_cast<uint32_t>(now.size());
      now.push_back(old[pos + k]);
    }
    if (!endsFlow(old, pos)) now.insert(now.end(), 4, 0);
    pos += static_cast<uint32_t>(length);
  }
  offsets[old.size()] = static_cast<uint32_t>(now.size());
  if (now.size() > 65535 || !ZRA_ClassData::adjust_instructions(old, now, offsets)) return result;
  std::vector<ZRA_ClassData::ExceptionTableEntryData> handlers;
  for (int i = 0; i < code.ExceptionTableSize(); ++i) {
    ZRA_ClassData::ExceptionTableEntryData e = code.ExceptionTableEntry(i);
    if (e.start_pc >= old.size() || e.end_pc > old.size() || e.handler_pc >= old.size()) return result;
    e.start_pc = static_cast<uint16_t>(offsets[e.start_pc]);
    e.end_pc = static_cast<uint16_t>(offsets[e.end_pc]);
    e.handler_pc = static_cast<uint16_t>(offsets[e.handler_pc]);
    handlers.push_back(e);
  }
  if (!code.Code(now)) return result;
  for (size_t i = 0; i < handlers.size(); ++i) code.ExceptionTableEntry(static_cast<int>(i), handlers[i]);
  for (int a = 0; a < code.AttributeCount(); ++a) {
    int delta = 0;
    if (!code.Attribute(a).VisitConstAtt(offsets, delta)) return result;
    if (delta > 0) code.FixCodeAttributeLength(delta);
    result.grown += delta;
  }
  if (mapOut != nullptr) *mapOut = offsets;
  result.ok = true;
  return result;
}

}  // namespace zra_test

#endif  // ZRA_CLASS_FILE_TEST_UTIL_H
