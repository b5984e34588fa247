// Reader of the symbol tables of a 64-bit little-endian ELF image mapped into
// memory: reports every symbol, at the address it has in the running process,
// to a callback. Without a full symbol table it looks for the separate debug
// file named by the image's build id.
//
// The image comes from a file on disk and is not trusted: every offset, size,
// entry size, link and name index is checked against the mapped bytes, and
// structures are copied out, so a truncated or corrupt file is reported as
// "Could not parse symbols from ..." instead of being read past its end.
//
// Runs on the thread that builds it (the entry point's, during start-up).
#ifndef ZRA_ELF_PARSER_H
#define ZRA_ELF_PARSER_H

#include <elf.h>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

class ElfParser {
 public:
  // Address in the process, name (valid for the call only) and size.
  typedef boost::function<void(const void*, const char*, int)> SymbolCallBack;

  static constexpr size_t PLT_ENTRY_SIZE = 16;
  static constexpr size_t BUILD_ID_PATH_MAX = 4096;

  // `base`: load address of the image in the process (a symbol is at base plus
  // its value); `image`/`size`: the mapped file.
  ElfParser(const char* base, const void* image, size_t size, SymbolCallBack cb, const char* file_name = nullptr);
  // A parser with a file name whose callback ignores every symbol.
  ElfParser(const char* base, const void* image, size_t size, const char* file_name);

  // Reports the image's symbols: .symtab, else (use_debug) the build-id debug
  // file, else .dynsym; with use_debug also the PLT stubs. False when the
  // image is not a 64-bit little-endian ELF file or could not be parsed.
  bool loadSymbols(bool use_debug);
  // Reports .symtab when there is one; nothing else.
  bool loadSymbolTableOnly();

  // The first section of that type and name (copied out of the image).
  boost::optional<Elf64_Shdr> findSection(uint32_t type, const char* name) const;

  // Each false result means the section is corrupt (logged).
  bool loadSymbolTable(const Elf64_Shdr& symtab);
  bool addRelocationSymbols(const Elf64_Shdr& reltab, const char* plt);
  void readSymbol(const void* start, int length, const char* name);

  // Parses the debug file of the image's build id; false when there is no
  // usable build id, no such file, or the file is not this image's.
  bool loadSymbolsUsingBuildId();

  // Maps the file and reports its symbols through this parser's callback, with
  // `base` as load address. With `build_id`, a file whose build id differs is
  // not used (its addresses would be another build's). False when the file
  // cannot be opened, mapped or parsed.
  bool parseFile(const char* base, const char* file_name, bool use_debug, const std::string* build_id = nullptr);

  // The bytes of the GNU build id note, or empty when the image has none that
  // is well formed.
  std::string buildId() const;
  // "/usr/lib/debug/.build-id/xx/yyyy....debug" for a build id.
  static std::string debugFilePath(const std::string& build_id);

 private:
  bool valid_header() const;
  // Section table and section names inside the image; logs when they are not.
  bool valid_layout() const;
  bool section(size_t index, Elf64_Shdr& out) const;
  // The section's bytes, or null when they are not all inside the image.
  const char* at(const Elf64_Shdr& shdr) const;
  // The NUL-terminated string at `offset` of a string table, or null.
  const char* stringAt(const Elf64_Shdr& strtab, uint64_t offset) const;
  const char* sectionName(const Elf64_Shdr& shdr) const;
  bool corrupt(const char* what) const;
  uint16_t sectionCount() const;

  const char* _base;
  const char* _file_name;
  const Elf64_Ehdr* _header;
  const char* _sections;  // null unless the section table is usable
  size_t _size;
  SymbolCallBack _call_back;
  const char* _layout_error;  // why the section table is unusable, or null
  std::string _name_buffer;
};

#endif
