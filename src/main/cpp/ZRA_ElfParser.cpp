/*
 * Reads symbol names and addresses out of a 64-bit little-endian ELF image held in memory and
 * hands each one, placed relative to _base, to a callback. The constructor checks the header and
 * the bounds of the section table and its name table; it records any failure as a text that
 * valid_layout logs later. loadSymbols takes .symtab, or a debug file found by build id (mapped by
 * parseFile and read by a nested parser with the same callback), or .dynsym. It then adds one
 * symbol per PLT stub. Every offset read from the image is bounds-checked, and structures are
 * copied out with memcpy.
 */
#include "ZRA_ElfParser.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ZRA_Logger.h"

namespace {

constexpr size_t NOTE_HEADER_SIZE = 16;  // name size, descriptor size, type, "GNU\0"
constexpr uint32_t BUILD_ID_NAME_SIZE = 4;
constexpr uint32_t BUILD_ID_MIN_SIZE = 2;
constexpr uint32_t BUILD_ID_MAX_SIZE = 64;
constexpr size_t PLT_NAME_SIZE = 256;
constexpr size_t RELOCATION_MIN_SIZE = 16;  // r_offset and r_info, common to REL and RELA
const char BUILD_ID_DIR_FORMAT[] = "/usr/lib/debug/.build-id/%02hhx/";

// True when [offset, offset + length) lies inside an image of `size` bytes.
inline bool inside(size_t size, uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; }

// The image may be corrupt and so misaligned: structures are copied out.
template <typename T>
inline T copyAt(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

// Addresses are computed as integers: a corrupt value must not make pointer
// arithmetic overflow.
inline const void* address(const char* base, uint64_t offset) {
  return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(base) + offset);
}

}  // namespace

// A null image forces _size to 0, so valid_header fails and nothing in the image is ever read.
ElfParser::ElfParser(const char* base, const void* image, size_t size, SymbolCallBack cb, const char* file_name)
    : _base(base),
      _file_name(file_name),
      _header(static_cast<const Elf64_Ehdr*>(image)),
      _sections(nullptr),
      _size(image != nullptr ? size : 0),
      _call_back(cb),
      _layout_error(nullptr) {
  // A bad identity records no layout error: loadSymbols then fails through valid_header without
  // logging.
  if (!valid_header()) return;
  // The section table is used only when it and the section names lie inside
  // the image; otherwise _sections stays null and no section is found.
  if (_size < sizeof(Elf64_Ehdr)) {
    _layout_error = "truncated header";
    return;
  }
  Elf64_Ehdr ehdr = copyAt<Elf64_Ehdr>(reinterpret_cast<const char*>(_header));
  // Without a section name table, _sections stays null and no error is recorded, so valid_layout
  // returns false silently.
  if (ehdr.e_shstrndx == SHN_UNDEF) return;
  if (ehdr.e_shentsize < sizeof(Elf64_Shdr)) {
    _layout_error = "bad section header size";
    return;
  }
  // The product is taken in 64 bits, so two 16-bit fields cannot overflow it; e.g. 30 entries of
  // 64 bytes at offset 64 need bytes 64 to 2048 inside the image.
  if (!inside(_size, ehdr.e_shoff, static_cast<uint64_t>(ehdr.e_shnum) * ehdr.e_shentsize)) {
    _layout_error = "section headers outside the file";
    return;
  }
  if (ehdr.e_shstrndx >= ehdr.e_shnum) {
    _layout_error = "bad section name table";
    return;
  }
  // This read is in bounds: e_shstrndx is below e_shnum, and the whole table was checked above.
  Elf64_Shdr names = copyAt<Elf64_Shdr>(reinterpret_cast<const char*>(_header) + ehdr.e_shoff +
                                        static_cast<uint64_t>(ehdr.e_shstrndx) * ehdr.e_shentsize);
  if (!inside(_size, names.sh_offset, names.sh_size)) {
    _layout_error = "bad section name table";
    return;
  }
  _sections = reinterpret_cast<const char*>(_header) + ehdr.e_shoff;
}

// Its callback does nothing, so a parser made this way only inspects the image.
ElfParser::ElfParser(const char* base, const void* image, size_t size, const char* file_name)
    : ElfParser(base, image, size, [](const void*, const char*, int) {}, file_name) {}

bool ElfParser::valid_header() const {
  if (_size < EI_NIDENT) return false;
  const unsigned char* ident = reinterpret_cast<const unsigned char*>(_header);
  return std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_CLASS] == ELFCLASS64 && ident[EI_DATA] == ELFDATA2LSB &&
         ident[EI_VERSION] == EV_CURRENT;
}

// Always returns false, so a check can log and fail with one return.
bool ElfParser::corrupt(const char* what) const {
  ZRA_LOG_ERROR("Could not parse symbols from " << (_file_name != nullptr ? _file_name : "image") << " : " << what);
  return false;
}

uint16_t ElfParser::sectionCount() const {
  // Returns 0 while _sections is null, so section and findSection find nothing.
  return _sections != nullptr ? copyAt<Elf64_Ehdr>(reinterpret_cast<const char*>(_header)).e_shnum : 0;
}

bool ElfParser::valid_layout() const {
  if (_layout_error != nullptr) return corrupt(_layout_error);
  return _sections != nullptr;
}

bool ElfParser::section(size_t index, Elf64_Shdr& out) const {
  if (index >= sectionCount()) return false;
  Elf64_Ehdr ehdr = copyAt<Elf64_Ehdr>(reinterpret_cast<const char*>(_header));
  // The stride is e_shentsize, which may exceed sizeof(Elf64_Shdr); the constructor checked that
  // every entry lies inside the image.
  out = copyAt<Elf64_Shdr>(_sections + index * ehdr.e_shentsize);
  return true;
}

const char* ElfParser::at(const Elf64_Shdr& shdr) const {
  if (!inside(_size, shdr.sh_offset, shdr.sh_size)) return nullptr;
  return reinterpret_cast<const char*>(_header) + shdr.sh_offset;
}

const char* ElfParser::stringAt(const Elf64_Shdr& strtab, uint64_t offset) const {
  const char* strings = at(strtab);
  // A name is returned only when a NUL lies before the table's end; e.g. with a 10-byte table and
  // offset 7, memchr searches bytes 7 to 9.
  if (strings == nullptr || offset >= strtab.sh_size) return nullptr;
  const char* text = strings + offset;
  return std::memchr(text, '\0', strtab.sh_size - offset) != nullptr ? text : nullptr;
}

const char* ElfParser::sectionName(const Elf64_Shdr& shdr) const {
  Elf64_Shdr names;
  if (!section(copyAt<Elf64_Ehdr>(reinterpret_cast<const char*>(_header)).e_shstrndx, names)) return nullptr;
  return stringAt(names, shdr.sh_name);
}

boost::optional<Elf64_Shdr> ElfParser::findSection(uint32_t type, const char* name) const {
  uint16_t count = sectionCount();
  for (uint16_t i = 0; i < count; ++i) {
    Elf64_Shdr shdr;
    // Sections whose name offset is 0 are skipped: they have no name to match.
    if (!section(i, shdr) || shdr.sh_type != type || shdr.sh_name == 0) continue;
    const char* sname = sectionName(shdr);
    if (sname != nullptr && std::strcmp(sname, name) == 0) return shdr;
  }
  return boost::none;
}

// With .symtab, it loads that table and stops there unless use_debug is set. Without .symtab,
// use_debug tries the build-id debug file and falls back to .dynsym only when that fails. Without
// both, only .dynsym is read and no PLT symbols are added.
bool ElfParser::loadSymbols(bool use_debug) {
  if (!valid_header() || !valid_layout()) return false;
  bool ok = true;
  if (auto symtab = findSection(SHT_SYMTAB, ".symtab")) {
    ok = loadSymbolTable(*symtab);
    if (!use_debug) return ok;
  } else if (use_debug) {
    if (!loadSymbolsUsingBuildId()) {
      if (auto dynsym = findSection(SHT_DYNSYM, ".dynsym")) ok = loadSymbolTable(*dynsym);
    }
  } else {
    if (auto dynsym = findSection(SHT_DYNSYM, ".dynsym")) ok = loadSymbolTable(*dynsym);
    return ok;
  }

  auto plt = findSection(SHT_PROGBITS, ".plt");
  auto reltab = findSection(SHT_RELA, ".rela.plt");
  if (!reltab) reltab = findSection(SHT_REL, ".rel.plt");
  if (plt && reltab) {
    // The first PLT entry is skipped, and stubs start one entry in; the section's file offset is
    // added to _base.
    const char* first = static_cast<const char*>(address(_base, plt->sh_offset + PLT_ENTRY_SIZE));
    // The call comes before && ok, so relocations are read even after a failed table, and ok stays
    // false if either step failed.
    ok = addRelocationSymbols(*reltab, first) && ok;
  }
  return ok;
}

bool ElfParser::loadSymbolTableOnly() {
  if (!valid_header() || !valid_layout()) return false;
  auto symtab = findSection(SHT_SYMTAB, ".symtab");
  // A missing .symtab counts as success.
  return symtab ? loadSymbolTable(*symtab) : true;
}

bool ElfParser::loadSymbolTable(const Elf64_Shdr& symtab) {
  if (symtab.sh_entsize < sizeof(Elf64_Sym)) return corrupt("bad symbol entry size");
  // The size must hold whole entries; e.g. 48 bytes at 24 per entry gives 2 symbols.
  if (symtab.sh_size % symtab.sh_entsize != 0) return corrupt("bad symbol table size");
  const char* symbols = at(symtab);
  if (symbols == nullptr) return corrupt("symbol table outside the file");
  Elf64_Shdr strtab;
  if (!section(symtab.sh_link, strtab) || at(strtab) == nullptr) return corrupt("bad symbol string table");

  uint64_t count = symtab.sh_size / symtab.sh_entsize;
  for (uint64_t i = 0; i < count; ++i) {
    Elf64_Sym sym = copyAt<Elf64_Sym>(symbols + i * symtab.sh_entsize);
    // Undefined entries (value 0) and unnamed ones are skipped.
    if (sym.st_name == 0 || sym.st_value == 0) continue;
    const char* name = stringAt(strtab, sym.st_name);
    // One bad name stops the table, but symbols already passed to the callback stay reported.
    if (name == nullptr) return corrupt("bad symbol name");
    // Mapping symbols ($x, $d) of some toolchains.
    if (sym.st_size == 0 && sym.st_info == 0 && name[0] == '$') continue;
    readSymbol(address(_base, sym.st_value), static_cast<int>(sym.st_size), name);
  }
  return true;
}

bool ElfParser::addRelocationSymbols(const Elf64_Shdr& reltab, const char* plt) {
  if (reltab.sh_entsize < RELOCATION_MIN_SIZE) return corrupt("bad relocation entry size");
  if (reltab.sh_size % reltab.sh_entsize != 0) return corrupt("bad relocation table size");
  const char* relocations = at(reltab);
  if (relocations == nullptr) return corrupt("relocation table outside the file");
  Elf64_Shdr symtab;
  Elf64_Shdr strtab;
  if (!section(reltab.sh_link, symtab) || symtab.sh_entsize < sizeof(Elf64_Sym) ||
      symtab.sh_size % symtab.sh_entsize != 0 || at(symtab) == nullptr) {
    return corrupt("bad relocation symbol table");
  }
  if (!section(symtab.sh_link, strtab) || at(strtab) == nullptr) return corrupt("bad symbol string table");
  const char* symbols = at(symtab);
  uint64_t symbolCount = symtab.sh_size / symtab.sh_entsize;

  uintptr_t stub = reinterpret_cast<uintptr_t>(plt);
  char name[PLT_NAME_SIZE];
  uint64_t count = reltab.sh_size / reltab.sh_entsize;
  for (uint64_t i = 0; i < count; ++i) {
    // r_info is read right after r_offset, which holds for both REL and RELA, while the step
    // between entries is sh_entsize.
    uint64_t info = copyAt<uint64_t>(relocations + i * reltab.sh_entsize + sizeof(Elf64_Addr));
    uint64_t index = ELF64_R_SYM(info);
    if (index >= symbolCount) return corrupt("bad relocation symbol index");
    Elf64_Sym sym = copyAt<Elf64_Sym>(symbols + index * symtab.sh_entsize);
    if (sym.st_name != 0) {
      const char* target = stringAt(strtab, sym.st_name);
      if (target == nullptr) return corrupt("bad symbol name");
      // C++ mangled names take '.', others '@': "malloc" gives "malloc@plt", "_Z3foov" gives
      // "_Z3foov.plt".
      char kind = target[0] == '_' && target[1] == 'Z' ? '.' : '@';
      // Names longer than 255 characters are truncated by snprintf.
      std::snprintf(name, sizeof(name), "%s%cplt", target, kind);
    } else {
      std::snprintf(name, sizeof(name), "@plt");
    }
    readSymbol(reinterpret_cast<const void*>(stub), static_cast<int>(PLT_ENTRY_SIZE), name);
    // Stubs are taken as consecutive, in the order of the relocations, PLT_ENTRY_SIZE bytes apart.
    stub += PLT_ENTRY_SIZE;
  }
  return true;
}

void ElfParser::readSymbol(const void* start, int length, const char* name) {
  // The buffer is reused, so the name given to the callback lasts only until the next symbol.
  _name_buffer.assign(name);
  for (char& c : _name_buffer) {
    if (c < 32) c = '?';  // control characters, and bytes above 127 taken as signed
  }
  _call_back(start, _name_buffer.c_str(), length);
}

std::string ElfParser::buildId() const {
  auto note = findSection(SHT_NOTE, ".note.gnu.build-id");
  // A note must hold more than its 16-byte header.
  if (!note || note->sh_size <= NOTE_HEADER_SIZE) return std::string();
  const char* bytes = at(*note);
  if (bytes == nullptr) return std::string();
  uint32_t nameSize = copyAt<uint32_t>(bytes);
  uint32_t descSize = copyAt<uint32_t>(bytes + sizeof(uint32_t));
  // The name must be 4 bytes, and the descriptor 2 to 64 bytes.
  if (nameSize != BUILD_ID_NAME_SIZE || descSize < BUILD_ID_MIN_SIZE || descSize > BUILD_ID_MAX_SIZE) {
    return std::string();
  }
  if (NOTE_HEADER_SIZE + descSize > note->sh_size) return std::string();
  // The id is returned as raw bytes; debugFilePath turns it into hex.
  return std::string(bytes + NOTE_HEADER_SIZE, descSize);
}

std::string ElfParser::debugFilePath(const std::string& build_id) {
  if (build_id.empty()) return std::string();
  char path[BUILD_ID_PATH_MAX];
  // The first byte names the folder and the rest the file: bytes ab cd ef give .../ab/cdef.debug.
  int used = std::snprintf(path, sizeof(path), BUILD_ID_DIR_FORMAT, static_cast<unsigned char>(build_id[0]));
  // The loop stops once snprintf reports truncation, since used then exceeds the buffer.
  for (size_t i = 1; i < build_id.size() && used > 0 && static_cast<size_t>(used) < sizeof(path); ++i) {
    used += std::snprintf(path + used, sizeof(path) - used, "%02hhx", static_cast<unsigned char>(build_id[i]));
  }
  // ".debug" is added only if room is left, so an overlong id yields a truncated path.
  if (used > 0 && static_cast<size_t>(used) < sizeof(path)) {
    std::snprintf(path + used, sizeof(path) - used, ".debug");
  }
  return path;
}

bool ElfParser::loadSymbolsUsingBuildId() {
  std::string id = buildId();
  if (id.empty()) return false;
  std::string path = debugFilePath(id);
  // The nested parse runs without use_debug, so it follows no further debug file, and it is handed
  // the id to check.
  return parseFile(_base, path.c_str(), false, &id);
}

bool ElfParser::parseFile(const char* base, const char* file_name, bool use_debug, const std::string* build_id) {
  int fd = ::open(file_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  off_t length = ::lseek(fd, 0, SEEK_END);
  void* image = MAP_FAILED;
  int err = EINVAL;
  // An empty file leaves err at EINVAL and is never mapped.
  if (length > 0) {
    image = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
    err = errno;
  } else if (length < 0) {
    err = errno;
  }
  ::close(fd);
  if (image == MAP_FAILED) {
    ZRA_LOG_ERROR("Could not parse symbols from " << file_name << ZRA_errno(err));
    return false;
  }

  // The nested parser shares the base and the callback, so debug symbols are reported at the
  // image's addresses.
  ElfParser elf(base, image, static_cast<size_t>(length), _call_back, file_name);
  bool ok;
  // A debug file whose build id differs from the image's is rejected instead of read.
  if (build_id != nullptr && elf.buildId() != *build_id) {
    ZRA_LOG_ERROR("Ignoring " << file_name << " : its build id is not the image's");
    ok = false;
  } else {
    ok = elf.loadSymbols(use_debug);
  }
  ::munmap(image, static_cast<size_t>(length));
  return ok;
}
