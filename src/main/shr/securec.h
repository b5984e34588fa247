// Bounds-checked string and format functions with the documented semantics of
// libboundscheck (not packaged on Debian): every destination comes with its
// size, the result tells whether the text was truncated or reset, and the
// destination is always NUL-terminated when its size is not zero.
#ifndef ZRA_SECUREC_H
#define ZRA_SECUREC_H

#include <cstddef>
#include <cstdio>

#ifndef EOK
#define EOK 0
#endif
// Error codes as libboundscheck defines them: the plain errno value, or the
// value with bit 7 set when the destination was also reset to an empty string.
#define EINVAL_AND_RESET (22 | 128)
#define ERANGE_AND_RESET (34 | 128)
#define EOVERLAP_AND_RESET (54 | 128)

typedef int errno_t;

// Largest destination size accepted, as in libboundscheck.
constexpr size_t SECUREC_STRING_MAX_LEN = 0x7fffffffUL;

// Copies src with its NUL. A source that does not fit resets dest to "" and
// returns ERANGE_AND_RESET; a null src resets dest and returns EINVAL_AND_RESET;
// a null dest or a size of 0 returns EINVAL / ERANGE without writing.
errno_t strcpy_s(char* dest, size_t destMax, const char* src);

// Copies at most count characters of src and a NUL. When those do not fit,
// dest is reset and ERANGE_AND_RESET returned.
errno_t strncpy_s(char* dest, size_t destMax, const char* src, size_t count);

// Prints at most count characters. Returns the number printed, or -1 when the
// output was cut: with count < destMax the first count characters are kept and
// terminated; with count >= destMax an output that does not fit resets dest.
int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Prints the whole output or nothing: an output that does not fit resets dest
// and returns -1.
int sprintf_s(char* dest, size_t destMax, const char* format, ...) __attribute__((format(printf, 3, 4)));

// scanf forms: every %s, %c and %[ conversion takes its buffer and then the
// buffer's size (unsigned int); a text that does not fit fails the conversion
// and the call returns the number of conversions assigned before it. At most
// 32 assigning conversions per call.
int sscanf_s(const char* buffer, const char* format, ...);
int fscanf_s(FILE* stream, const char* format, ...);

#endif
