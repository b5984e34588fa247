/*
 * Provides bounded string copy, formatting and scanning functions that check the destination and
 * its size, empty the destination on most failures and return error codes. The scan functions turn
 * a sized format into a plain one. rewrite consumes the caller's pointer and size pairs and sends
 * each %s and %[ into an oversized temporary. sscanf or fscanf then runs with a fixed list of
 * SCAN_MAX_ARGS pointers. finish copies the strings back and checks that each one fit.
 */
#include "securec.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Size of the pointer array handed to the scan calls; a conversion beyond this count ends the
// format.
constexpr int SCAN_MAX_ARGS = 32;

// Callers return one code for a null dest and another for a zero or oversized destMax.
bool badDest(char* dest, size_t destMax) { return dest == nullptr || destMax == 0 || destMax > SECUREC_STRING_MAX_LEN; }

// A %s or %[ conversion scanned into a temporary one character wider than the
// caller's buffer, so that a text that does not fit is seen instead of cut.
struct StringConv {
  int argIndex;
  char* dest;
  size_t size;
  std::vector<char> tmp;
};

// Rewrites a scanf_s format into a plain scanf format and its pointer list.
// A %c whose buffer is too small ends the format there.
void rewrite(const char* format, va_list ap, std::string& out, void* (&args)[SCAN_MAX_ARGS],
             std::vector<StringConv>& strings) {
  int nargs = 0;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char* start = p++;
    // "%%" takes no argument and is copied unchanged.
    if (*p == '%') {
      out += "%%";
      ++p;
      continue;
    }
    bool suppress = false;
    if (*p == '*') {
      suppress = true;
      ++p;
    }
    size_t width = 0;
    bool hasWidth = false;
    while (*p >= '0' && *p <= '9') {
      width = width * 10 + static_cast<size_t>(*p - '0');
      hasWidth = true;
      ++p;
    }
    const char* lenStart = p;
    while (*p != '\0' && std::strchr("hlLjztq", *p) != nullptr) ++p;
    // Modifiers stay on numeric conversions; any modifier on %s, %c or %[ ends the format.
    std::string length(lenStart, p);
    if (*p == '\0') break;
    char conv = *p++;
    std::string set;
    if (conv == '[') {
      const char* setStart = p;
      if (*p == '^') ++p;
      // A ']' right after "[" or "[^" belongs to the set. For example, "%[]a]" gives the set "]a".
      if (*p == ']') ++p;
      while (*p != '\0' && *p != ']') ++p;
      if (*p == '\0') break;  // unterminated set: stop the format here
      set.assign(setStart, p);
      ++p;
    }
    // Suppressed conversions take no argument, so nothing is read from ap for them.
    if (suppress) {
      out.append(start, p);
      continue;
    }
    if (nargs >= SCAN_MAX_ARGS) break;
    if (conv == 's' || conv == 'c' || conv == '[') {
      char* dest = va_arg(ap, char*);
      // Each string conversion takes its size after the pointer, read as unsigned int.
      size_t size = va_arg(ap, unsigned int);
      // A null buffer, a zero size or a length modifier ends the format, and later conversions are
      // not scanned.
      if (dest == nullptr || size == 0 || !length.empty()) break;
      if (conv == 'c') {
        if ((hasWidth ? width : 1) > size) break;
        out.append(start, p);
        args[nargs++] = dest;
        continue;
      }
      // Example: %s into an 8-byte buffer becomes %8s into a 9-byte temporary. If all 8 characters
      // are filled, finish sees length 8 >= 8 and treats the text as not fitting. An explicit %3s
      // keeps width 3.
      size_t w = hasWidth ? std::min(width, size) : size;
      strings.push_back(StringConv{nargs, dest, size, std::vector<char>(w + 1, '\0')});
      out += '%';
      out += std::to_string(w);
      if (conv == 's') {
        out += 's';
      } else {
        out += '[';
        out += set;
        out += ']';
      }
      args[nargs++] = nullptr;  // filled once the temporaries stop moving
      continue;
    }
    args[nargs++] = va_arg(ap, void*);
    out.append(start, p);
  }
  // Temporary pointers are taken only after every push_back has been done.
  for (auto& s : strings) args[s.argIndex] = s.tmp.data();
}

// Copies the scanned strings back; a text that did not fit resets its buffer
// and ends the count of assigned conversions before it.
int finish(int ret, std::vector<StringConv>& strings) {
  if (ret == EOF) return ret;
  for (auto& s : strings) {
    // Strings are in argument order, and one at or past the assigned count was never written, so
    // its buffer is left untouched.
    if (s.argIndex >= ret) break;
    size_t len = std::strlen(s.tmp.data());
    // A text that filled the whole temporary, with length equal to size, cannot fit with its
    // terminator.
    if (len >= s.size) {
      s.dest[0] = '\0';
      return s.argIndex;
    }
    std::memcpy(s.dest, s.tmp.data(), len + 1);
  }
  return ret;
}

#define ZRA_SCAN_ARGS(a)                                                                                       \
  a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15], a[16], \
      a[17], a[18], a[19], a[20], a[21], a[22], a[23], a[24], a[25], a[26], a[27], a[28], a[29], a[30], a[31]

}  // namespace

errno_t strcpy_s(char* dest, size_t destMax, const char* src) {
  if (badDest(dest, destMax)) return dest == nullptr ? 22 : 34;
  if (src == nullptr) {
    dest[0] = '\0';
    return EINVAL_AND_RESET;
  }
  // strnlen stops at destMax, so len == destMax means no terminator fits.
  size_t len = strnlen(src, destMax);
  if (len >= destMax) {
    dest[0] = '\0';
    return ERANGE_AND_RESET;
  }
  // Same buffer with a fitting length: the string is already in place.
  if (dest == src) return EOK;
  // The overlap test includes the terminator, comparing [dest, dest+len] with [src, src+len].
  if ((dest < src && dest + len >= src) || (src < dest && src + len >= dest)) {
    dest[0] = '\0';
    return EOVERLAP_AND_RESET;
  }
  std::memcpy(dest, src, len + 1);
  return EOK;
}

errno_t strncpy_s(char* dest, size_t destMax, const char* src, size_t count) {
  if (badDest(dest, destMax)) return dest == nullptr ? 22 : 34;
  if (src == nullptr) {
    dest[0] = '\0';
    return EINVAL_AND_RESET;
  }
  // Example: count 3, src "hello", destMax 10 gives len 3 and copies "hel". When count >= destMax
  // and src is longer, len reaches destMax and ERANGE_AND_RESET follows.
  size_t len = strnlen(src, count < destMax ? count : destMax);
  if (len >= destMax) {
    dest[0] = '\0';
    return ERANGE_AND_RESET;
  }
  if ((dest < src && dest + len >= src) || (src < dest && src + len >= dest)) {
    dest[0] = '\0';
    return EOVERLAP_AND_RESET;
  }
  std::memmove(dest, src, len);
  dest[len] = '\0';
  return EOK;
}

int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...) {
  if (badDest(dest, destMax) || format == nullptr) {
    if (!badDest(dest, destMax)) dest[0] = '\0';
    return -1;
  }
  va_list ap;
  va_start(ap, format);
  // With count < destMax the buffer given is count+1, so at most count characters are written.
  // Example: count 4 and output "abcdef" leave "abcd" with n = 6.
  int n = std::vsnprintf(dest, count < destMax ? count + 1 : destMax, format, ap);
  va_end(ap);
  if (n < 0) {
    dest[0] = '\0';
    return -1;
  }
  if (count < destMax) {
    return static_cast<size_t>(n) > count ? -1 : n;  // cut to count characters, terminated
  }
  // Without a count limit, a truncated output is emptied.
  if (static_cast<size_t>(n) >= destMax) {
    dest[0] = '\0';
    return -1;
  }
  return n;
}

int sprintf_s(char* dest, size_t destMax, const char* format, ...) {
  if (badDest(dest, destMax) || format == nullptr) {
    if (!badDest(dest, destMax)) dest[0] = '\0';
    return -1;
  }
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(dest, destMax, format, ap);
  va_end(ap);
  // Truncation is a failure here, and the partial text is erased.
  if (n < 0 || static_cast<size_t>(n) >= destMax) {
    dest[0] = '\0';
    return -1;
  }
  return n;
}

int sscanf_s(const char* buffer, const char* format, ...) {
  if (buffer == nullptr || format == nullptr) return EOF;
  std::string fmt;
  void* args[SCAN_MAX_ARGS] = {};
  std::vector<StringConv> strings;
  va_list ap;
  va_start(ap, format);
  rewrite(format, ap, fmt, args, strings);
  va_end(ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-security"
  // Every slot is passed; unfilled ones stay null and are not read, because the rewritten format
  // names fewer conversions.
  int ret = std::sscanf(buffer, fmt.c_str(), ZRA_SCAN_ARGS(args));
#pragma GCC diagnostic pop
  return finish(ret, strings);
}

int fscanf_s(FILE* stream, const char* format, ...) {
  if (stream == nullptr || format == nullptr) return EOF;
  std::string fmt;
  void* args[SCAN_MAX_ARGS] = {};
  std::vector<StringConv> strings;
  va_list ap;
  va_start(ap, format);
  rewrite(format, ap, fmt, args, strings);
  va_end(ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-security"
  // Same call shape as sscanf_s, reading from the stream.
  int ret = std::fscanf(stream, fmt.c_str(), ZRA_SCAN_ARGS(args));
#pragma GCC diagnostic pop
  return finish(ret, strings);
}
