#include "ZRA_Utils.h"

#include <ace/OS_NS_sys_time.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "ZRA_Logger.h"

namespace {

constexpr mode_t FOLDER_MODE = 0775;

// Any address inside this image finds it among the loaded objects.
void anchor() {}

inline ACE_UINT32 rotl32(ACE_UINT32 x, int r) { return (x << r) | (x >> (32 - r)); }

inline ACE_UINT32 fmix32(ACE_UINT32 h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool insideSegments(const struct dl_phdr_info* info, ElfW(Addr) address) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && address >= start && address - start < ph.p_memsz) return true;
  }
  return false;
}

// The object's DT_SONAME, or nullptr. The dynamic loader rewrites the string
// table's address in place to an absolute one, except where the dynamic
// section is read-only (the vDSO): an address outside the object's segments
// is relative to its base.
const char* sonameOf(const struct dl_phdr_info* info) {
  const ElfW(Dyn)* dyn = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (dyn == nullptr) return nullptr;
  ElfW(Addr) strtab = 0;
  bool named = false;
  ElfW(Xword) name = 0;
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    if (dyn->d_tag == DT_STRTAB) {
      strtab = dyn->d_un.d_ptr;
    } else if (dyn->d_tag == DT_SONAME) {
      name = dyn->d_un.d_val;
      named = true;
    }
  }
  if (!named || strtab == 0) return nullptr;
  if (!insideSegments(info, strtab)) strtab += info->dlpi_addr;
  if (!insideSegments(info, strtab + name)) return nullptr;
  return reinterpret_cast<const char*>(strtab + name);
}

struct CopySearch {
  const char* soname;
  ElfW(Addr) self;  // load base of this image
  bool found;
  std::string path;
};

// Runs under the loader's lock, which keeps the object's name valid: copied here.
// The objects come in load order: the search ends at this image.
int findCopy(struct dl_phdr_info* info, size_t, void* data) {
  CopySearch* search = static_cast<CopySearch*>(data);
  if (info->dlpi_addr == search->self) return 1;
  const char* soname = sonameOf(info);
  if (soname == nullptr || std::strcmp(soname, search->soname) != 0) return 0;
  search->found = true;
  try {
    search->path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : soname;
  } catch (...) {
    // Found all the same; only its path is missing.
  }
  return 1;
}

// What this user or root owns: nobody else can have put it there or change
// where it leads.
bool trusted(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Whether a part of the walk may stand inside the folder: not where anyone
// may rename it away and put a folder or link of their own in its place
// (world-writable without the sticky bit), whoever owns it. Group write is
// allowed: it is the mode this agent makes its own folders with under a
// umask of 002, and the mode of root's shared log folders.
bool partsStayIn(const struct stat& folder) {
  return (folder.st_mode & S_IWOTH) == 0 || (folder.st_mode & S_ISVTX) != 0;
}

// Links followed in one walk before it counts as a loop, as the kernel does.
constexpr int LINKS_PER_WALK = 40;

// Pushes the parts of `path` so that its first part is popped first.
void pushParts(std::vector<std::string>& parts, const std::string& path) {
  size_t end = path.size();
  for (;;) {
    size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    size_t begin = slash == std::string::npos ? 0 : slash + 1;
    parts.push_back(path.substr(begin, end - begin));
    if (slash == std::string::npos) return;
    end = slash;
  }
}

bool openRoot(int& fd, struct stat& st) {
  fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd != -1 && ::fstat(fd, &st) == 0;
}

// Opens a part of the walk from the folder `dir`: a folder with O_DIRECTORY,
// which makes the kernel mount an automount point there (an O_PATH open that
// does not ask for a folder gets the unmounted one), and a link as itself
// once that open says it is not a folder.
int openPart(ZRA_Utils::OpenPart open, int dir, const std::string& name) {
  int fd = open(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1 && errno == ENOTDIR) fd = open(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

int openAt(int dir, const char* name, int flags) { return ::openat(dir, name, flags); }

// The target of the link opened as `link` (O_PATH | O_NOFOLLOW).
bool readLink(int link, std::string& o_target) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(link, "", buf, sizeof(buf));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return false;
  o_target.assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

bool ZRA_Utils::getAgentLibPath(std::string& o_path) {
  try {
    Dl_info info;
    struct link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&anchor), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
      const char* err = dlerror();
      if (err != nullptr) {
        ZRA_LOG_ERROR("an error occured on dlopen cannot continue with instrumentation.Will continue without.  " << err);
      } else {
        ZRA_LOG_ERROR("an error occured on dlopen cannot continue with instrumentation.Will continue without.");
      }
      return false;
    }
    if (map == nullptr) {
      ZRA_LOG_ERROR("an error occured on dlinfo : cannot continue with instrumentation.Will continue without ");
      return false;
    }
    // The main program's link map has an empty name; dladdr names it.
    const char* name = map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name : info.dli_fname;
    const char* slash = name != nullptr ? std::strrchr(name, '/') : nullptr;
    if (slash == nullptr) {
      ZRA_LOG_ERROR("an error occured on strrchr : cannot continue with instrumentation.Will continue without.");
      return false;
    }
    char* folder = strndup(name, static_cast<size_t>(slash - name));
    if (folder == nullptr) {
      ZRA_LOG_ERROR("an error occured on strndup : cannot continue with instrumentation.Will continue without.");
      return false;
    }
    o_path = folder;
    std::free(folder);
    return true;
  } catch (const std::exception& e) {
    ZRA_LOG_ERROR("an error occured : " << e.what());
    return false;
  }
}

bool ZRA_Utils::findCopyLoadedBefore(const char* soname, std::string& o_path) {
  Dl_info info;
  struct link_map* self = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&anchor), &info, reinterpret_cast<void**>(&self), RTLD_DL_LINKMAP) == 0 ||
      self == nullptr) {
    return false;
  }
  CopySearch search{soname, self->l_addr, false, std::string()};
  dl_iterate_phdr(findCopy, &search);
  if (!search.found) return false;
  o_path = search.path;
  return true;
}

bool ZRA_Utils::checkPath(std::string& o_path) { return checkPath(o_path, &openAt); }

bool ZRA_Utils::checkPath(std::string& o_path, OpenPart open) {
  if (o_path.empty()) return false;
  std::string full = o_path;
  if (full[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return false;
    full = std::string(cwd) + "/" + full;
  }
  // The parts still to walk, the next one last: a link's target takes its
  // place.
  std::vector<std::string> parts;
  pushParts(parts, full);
  // Each part is opened from the descriptor of the one above it, so what was
  // checked is what the next part is made in, whatever is renamed meanwhile.
  int fd = -1;
  struct stat here;
  bool ok = openRoot(fd, here);
  // Below a folder that others can write, only what this user or root owns
  // is trusted not to lead elsewhere.
  bool guarded = false;
  int links = 0;
  while (ok && !parts.empty()) {
    const std::string part = parts.back();
    parts.pop_back();
    if (part.empty() || part == ".") continue;
    // The sink opens its folder by path at each file it makes: a part that
    // anyone may swap would let them send the log elsewhere later.
    if (!partsStayIn(here)) {
      ok = false;
      break;
    }
    // A link is opened itself, not followed: where it leads is walked part
    // by part, by the same rules.
    int next = openPart(open, fd, part);
    // Nothing is made inside another user's folder (root aside).
    if (next == -1 && errno == ENOENT && trusted(here)) {
      // One made meanwhile by someone else is checked as any other part.
      if (::mkdirat(fd, part.c_str(), FOLDER_MODE) == 0 || errno == EEXIST) next = openPart(open, fd, part);
    }
    struct stat st;
    ok = next != -1 && ::fstat(next, &st) == 0 && (!guarded || trusted(st));
    if (ok && S_ISLNK(st.st_mode)) {
      std::string target;
      ok = ++links <= LINKS_PER_WALK && readLink(next, target) && !target.empty();
      ::close(next);
      if (!ok) break;
      pushParts(parts, target);
      // An absolute target is walked from "/" as a path of its own.
      if (target[0] == '/') {
        ::close(fd);
        guarded = false;
        ok = openRoot(fd, here);
      }
      continue;
    }
    ok = ok && S_ISDIR(st.st_mode);
    if (ok) {
      guarded = guarded || othersCanWrite(st);
      here = st;
    }
    ::close(fd);
    fd = next;
  }
  if (fd != -1) ::close(fd);
  return ok;
}

bool ZRA_Utils::othersCanWrite(const struct stat& st) {
  const uid_t self = ::geteuid();
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != self && st.st_uid != 0);
}

ACE_UINT64 zra::utils::wallClockMs() { return static_cast<ACE_UINT64>(toMillis(ACE_OS::gettimeofday())); }

ACE_UINT32 ZRA_Utils::murmurhash3(const char* key, ACE_UINT32 len, ACE_UINT32 seed) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(key);
  const ACE_UINT32 nblocks = len / 4;
  const ACE_UINT32 c1 = 0xcc9e2d51;
  const ACE_UINT32 c2 = 0x1b873593;
  ACE_UINT32 h1 = seed;

  for (ACE_UINT32 i = 0; i < nblocks; ++i) {
    const unsigned char* b = data + i * 4;
    ACE_UINT32 k1 = static_cast<ACE_UINT32>(b[0]) | (static_cast<ACE_UINT32>(b[1]) << 8) |
                    (static_cast<ACE_UINT32>(b[2]) << 16) | (static_cast<ACE_UINT32>(b[3]) << 24);
    k1 *= c1;
    k1 = rotl32(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl32(h1, 13);
    h1 = h1 * 5 + 0xe6546b64;
  }

  const unsigned char* tail = data + nblocks * 4;
  ACE_UINT32 k1 = 0;
  switch (len & 3) {
    case 3:
      k1 ^= static_cast<ACE_UINT32>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= static_cast<ACE_UINT32>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= c1;
      k1 = rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
  }

  h1 ^= len;
  return fmix32(h1);
}

bool ZRA_Utils::findXOcurrenceFromLast(const std::string& path_in, std::string& path_out, char c, int count) {
  long occurrences = 0;
  for (char ch : path_in) occurrences += ch == c;
  if (occurrences < count) return false;
  size_t pos = path_in.size();
  for (int i = 0; i < count; ++i) pos = path_in.rfind(c, pos - 1);
  path_out = path_in.substr(0, pos);
  return true;
}

bool ZRA_Utils::is_valid_dir(std::string& path) { return isFolder(path); }

ACE_Time_Value ZRA_Utils::stringToTime(const std::string& timeStr) {
  if (timeStr.empty()) return ACE_Time_Value::zero;
  if (timeStr[0] < '1' || timeStr[0] > '9') {
    ZRA_LOG_INFO("Invalid input");
    return ACE_Time_Value::zero;
  }
  size_t end = 0;
  while (end < timeStr.size() && timeStr[end] >= '0' && timeStr[end] <= '9') ++end;
  std::string unit = timeStr.substr(end);
  long long micros;
  if (unit == "s") {
    micros = 1000000;
  } else if (unit == "ms") {
    micros = 1000;
  } else if (unit == "us") {
    micros = 1;
  } else {
    ZRA_LOG_INFO("Invalid input");
    return ACE_Time_Value::zero;
  }
  errno = 0;
  long long number = std::strtoll(timeStr.c_str(), nullptr, 10);
  if (errno == ERANGE || number > INT32_MAX) {
    ZRA_LOG_INFO("Invalid input");
    return ACE_Time_Value::zero;
  }
  long long total = number * micros;
  return ACE_Time_Value(static_cast<time_t>(total / 1000000), static_cast<suseconds_t>(total % 1000000));
}
