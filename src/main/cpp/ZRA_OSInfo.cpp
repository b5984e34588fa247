/*
 * Collects descriptive facts about the process, host and container and keeps them in ZRA_OS's
 * static fields and string-keyed info maps. init runs once: it records the pid and hostname,
 * counts the cores, and detects a container from the cpuset path. It then reads the cgroup CPU
 * limit, fixes the CPU baselines and loads the ephemeral port range. That order matters, because
 * each later step reads fields set by earlier ones. Files are read by readFirstLine or readAll and
 * handed as text to the zra::os parsers, which do no I/O. Methods with a root argument prepend it
 * to every absolute path they read.
 */
#include <ace/FILE_Addr.h>
#include <ace/OS_NS_sys_utsname.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Sock_Connect.h>
#include <fcntl.h>
#include <grp.h>
#include <mntent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
// GCC 12 with the sanitizers flags libstdc++'s regex compiler as maybe
// uninitialised (a false positive in the header).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>

#include "ZRA_Logger.h"
#include "ZRA_OS.h"
#include "securec.h"

char ZRA_OS::process_id_str[64] = {};
char ZRA_OS::process_hostname[64] = {};
char ZRA_OS::container_id_str[128] = {};
bool ZRA_OS::b_isContainer = false;
ACE_UINT32 ZRA_OS::cpu_container_cores_limit = 0;
ACE_UINT32 ZRA_OS::host_cpu_cores = 0;
float ZRA_OS::cpu_core_limit_prc = 100.0f;
const ACE_UINT64 ZRA_OS::SOCKET_LINK_PREFIX = 0x5b3a74656b636f73ULL;
const size_t ZRA_OS::page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
// Low-bit mask for offsets within a page; it works only because the page size is a power of two.
const size_t ZRA_OS::page_mask = ZRA_OS::page_size - 1;
// Load average read by getRemoteHostLoadAverage instead of this process's own /proc.
std::string ZRA_OS::host_avg_cpu_path = "/host_fs/proc/loadavg";
const ACE_UINT32 ZRA_OS::SECOND_TO_NANO = 1000000000;
const ACE_UINT32 ZRA_OS::SECOND_TO_MILLI = 1000000;
char ZRA_OS::proc_pid_stat[64] = {};
// Range used to classify sockets; it stays {0, 0} until setEphemeralPorts parses the kernel's
// range.
ZRA_OS::Ports ZRA_OS::EphemeralPorts = {0, 0};

namespace {

// cgroup v1 reports "no limit" as the largest page-aligned 63-bit number.
constexpr ACE_INT64 CGROUP_UNLIMITED_MEMORY = 9223372036854771712LL;
constexpr size_t USER_NAME_SIZE = 9;  // 8 characters and the terminator
// Line buffer for the text files read here; longer first lines are truncated to 4095 characters.
constexpr size_t LINE_SIZE = 4096;
constexpr size_t LINK_SIZE = 1024;
// Read size per call in readAll.
constexpr size_t CMDLINE_CHUNK = 4096;

const char CPUSET_PATH[] = "/proc/self/cpuset";
const char CPU_QUOTA_PATH[] = "/sys/fs/cgroup/cpu/cpu.cfs_quota_us";
const char CPU_PERIOD_PATH[] = "/sys/fs/cgroup/cpu/cpu.cfs_period_us";
const char MEMORY_LIMIT_PATH[] = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
const char PORT_RANGE_PATH[] = "/proc/sys/net/ipv4/ip_local_port_range";
const char OS_RELEASE_PATH[] = "/etc/os-release";

void splitCompressed(std::vector<std::string>& o_parts, const std::string& text, const char* separators) {
  // Adjacent separators merge, so "A==B" gives two parts, but "A=B=C" gives three and is rejected
  // by the size checks of the callers.
  boost::split(o_parts, text, boost::is_any_of(separators), boost::token_compress_on);
}

ACE_INT64 firstLineNumber(const std::string& path) {
  char text[LINE_SIZE];
  // An unreadable file reads as 0, which the cgroup helpers below treat as an unknown value.
  if (zra::os::readFirstLine(path.c_str(), text, sizeof(text)) < 0) return 0;
  return zra::os::parseFirstLineNumber(text);
}

// The whole file, or false when it cannot be opened.
bool readAll(const char* path, std::string& o_text, bool stopAtNewline) {
  // Appends to o_text without clearing it.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[CMDLINE_CHUNK];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like end of file, and the function still reports success with
    // what was read.
    if (n <= 0) break;
    o_text.append(chunk, static_cast<size_t>(n));
    // Stops after the chunk that holds a newline, so text past the newline in that chunk is kept.
    if (stopAtNewline && std::memchr(chunk, '\n', static_cast<size_t>(n)) != nullptr) break;
  }
  ::close(fd);
  return true;
}

std::string taskPath(pid_t tid, const char* file) {
  char path[64];
  snprintf_s(path, sizeof(path), sizeof(path) - 1, "/proc/self/task/%d/%s", tid, file);
  return path;
}

}  // namespace

// ---- readers and parsers ----

ssize_t zra::os::readFirstLine(const char* path, char* o_buf, size_t size) {
  // Reads until a newline or until size-1 bytes, always NUL-terminates, and returns the length
  // without the newline; -1 means size was 0 or the file could not be opened.
  if (size == 0) return -1;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  while (used + 1 < size) {
    ssize_t n = ::read(fd, o_buf + used, size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    void* newline = std::memchr(o_buf + used, '\n', static_cast<size_t>(n));
    used += static_cast<size_t>(n);
    if (newline != nullptr) {
      // The newline can sit in the middle of a read, so the length is cut back to it. For "123
      // 456\n789" the buffer holds "123 456" and 7 is returned.
      used = static_cast<size_t>(static_cast<char*>(newline) - o_buf);
      break;
    }
  }
  ::close(fd);
  o_buf[used] = '\0';
  return static_cast<ssize_t>(used);
}

bool zra::os::parseProcessStat(const char* text, ProcessStat& o_stat) {
  // Zeroed first, so no field is left from an earlier call whatever the outcome.
  std::memset(&o_stat, 0, sizeof(o_stat));
  if (text == nullptr) return false;
  unsigned long start = 0;
  unsigned long rsslim = 0;
  // Reads pid, the name token with its parentheses, parent and group ids, then skips to the start
  // time and the RSS limit; an all-ones limit becomes -1 after the cast, which callers show as
  // unlimited.
  int n = sscanf_s(text,
                   "%d %s %*c %d %d %*d %*d %*d %*u %*u %*u %*u %*u%*u %*u %*d %*d%*d %*d %*d %*d%lu %*u %*d %lu",
                   &o_stat.pid, o_stat.comm, static_cast<unsigned>(sizeof(o_stat.comm)), &o_stat.ppid, &o_stat.pgrp,
                   &start, &rsslim);
  if (n != 6) {
    std::memset(&o_stat, 0, sizeof(o_stat));
    return false;
  }
  o_stat.start_ticks = start;
  o_stat.rss_limit = static_cast<ACE_INT64>(rsslim);
  return true;
}

bool zra::os::parseContainerId(const std::string& line, std::string& o_id) {
  // The whole line must match, and the last path segment must be word characters only:
  // "/docker/abc123" gives "abc123", while "/" or a segment with '-' or '.' does not match.
  static const std::regex containerPattern(".*/(\\w+)$", std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_match(line, match, containerPattern)) return false;
  o_id = match[1].str();
  return true;
}

ACE_INT64 zra::os::parseFirstLineNumber(const char* text) {
  // Base-10 strtol: text that does not start with a number gives 0, and "-1" gives -1.
  return text == nullptr ? 0 : static_cast<ACE_INT64>(std::strtol(text, nullptr, 10));
}

std::string zra::os::parseOsName(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> parts;
  while (std::getline(lines, line)) {
    splitCompressed(parts, line, "=");
    // Lines without exactly one '=' run are ignored; a repeated key keeps its last value.
    if (parts.size() == 2) values[parts[0]] = parts[1];
  }
  auto pretty = values.find("PRETTY_NAME");
  if (pretty == values.end() || pretty->second.empty()) return "undefined";
  // Drops the quotes, or the first and last letter of an unquoted value.
  return pretty->second.substr(1, pretty->second.size() - 2);
}

std::map<std::string, std::string> zra::os::parseEnvironment(char* const* envp) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> parts;
  // A null envp yields an empty map.
  for (char* const* entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
    splitCompressed(parts, *entry, "=");
    // Entries with an empty value or with '=' inside the value are dropped; a repeated name keeps
    // its last value.
    if (parts.size() == 2 && !parts[1].empty()) vars[parts[0]] = parts[1];
  }
  return vars;
}

std::string zra::os::parseCmdline(const char* data, size_t len) {
  const void* newline = std::memchr(data, '\n', len);
  // Cut at the first newline, if any.
  if (newline != nullptr) len = static_cast<size_t>(static_cast<const char*>(newline) - data);
  std::string command(data, len);
  for (char& c : command) {
    // /proc cmdline separates arguments with NULs, so "app\0-v\0" becomes "app -v " with a
    // trailing space.
    if (c == '\0') c = ' ';
  }
  return command;
}

bool zra::os::parseLoadAverage(const std::string& line, float& _1, float& _5, float& _15) {
  std::vector<std::string> parts;
  splitCompressed(parts, line, " ");
  if (parts.size() < 3) return false;
  try {
    // All three fields convert before any output is written, so a failure leaves the outputs
    // untouched. "0.50 0.40 0.30 1/200 1234" gives 0.5, 0.4 and 0.3.
    float one = boost::lexical_cast<float>(parts[0]);
    float five = boost::lexical_cast<float>(parts[1]);
    float fifteen = boost::lexical_cast<float>(parts[2]);
    _1 = one;
    _5 = five;
    _15 = fifteen;
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

bool zra::os::containerCpuLimit(ACE_INT64 quota, ACE_INT64 period, ACE_UINT32 host_cores, ACE_UINT32& o_cores,
                                float& o_percent) {
  // Zero, which is what an unreadable file gives, writes nothing and returns false.
  if (quota == 0 || period == 0) return false;
  // A negative value, such as a quota of -1, means the whole host: cores equal the host count and
  // the percentage keeps its previous value.
  if (quota < 0 || period < 0) {
    o_cores = host_cores;
    return true;
  }
  // Whole cores by integer division: quota 150000 over period 100000 gives 1 core, which on 4 host
  // cores is 25%.
  o_cores = static_cast<ACE_UINT32>(quota / period);
  o_percent = static_cast<float>(o_cores * 100U) / static_cast<float>(host_cores);
  return true;
}

ACE_INT64 zra::os::containerMemoryLimit(ACE_INT64 limit, ACE_UINT64 host_used_ram) {
  // A negative limit or the unlimited value falls back to the host's used RAM; 0 is returned as 0.
  if (limit < 0 || limit == CGROUP_UNLIMITED_MEMORY) return static_cast<ACE_INT64>(host_used_ram);
  return limit;
}

int zra::os::parsePortRange(const char* text, ACE_UINT16& o_min, ACE_UINT16& o_max) {
  short low = 0;
  short high = 0;
  // Returns the conversion count; an output is written only when its number converted.
  int n = sscanf_s(text, "%hd %hd", &low, &high);
  if (n >= 1) o_min = static_cast<ACE_UINT16>(low);
  if (n >= 2) o_max = static_cast<ACE_UINT16>(high);
  return n;
}

// ---- initialisation ----

void ZRA_OS::init() {
  pid_t pid = getpid();
  // The pid strings come first because setIsContainerFlag logs process_id_str.
  snprintf_s(proc_pid_stat, sizeof(proc_pid_stat), sizeof(proc_pid_stat) - 1, "/proc/%d/stat", pid);
  snprintf_s(process_id_str, sizeof(process_id_str), sizeof(process_id_str) - 1, "%d", pid);

  ACE_utsname uts;
  if (ACE_OS::uname(&uts) == 0) {
    strncpy_s(process_hostname, sizeof(process_hostname), uts.nodename, sizeof(process_hostname) - 1);
  }

  // Must be set before setContainerCPUs and cpu_times, which both read it.
  host_cpu_cores = static_cast<ACE_UINT32>(ACE_OS::num_processors_online());

  if (setIsContainerFlag()) setContainerCPUs();

  // Fixes the baselines: every later CPU reading counts from here.
  std::chrono::nanoseconds wall{0};
  std::chrono::nanoseconds process{0};
  std::chrono::nanoseconds host{0};
  // Only the side effect matters here: the first call fixes every baseline.
  cpu_times(wall, process, host);

  // getOpenSocketCount and resolveFD use this range later.
  setEphemeralPorts();
}

bool ZRA_OS::setIsContainerFlag(const std::string& root) {
  char line[LINE_SIZE];
  // Only sets b_isContainer to true; no path here clears it.
  if (zra::os::readFirstLine((root + CPUSET_PATH).c_str(), line, sizeof(line)) < 0) return false;
  std::string id;
  if (zra::os::parseContainerId(line, id)) {
    strncpy_s(container_id_str, sizeof(container_id_str), id.c_str(), sizeof(container_id_str) - 1);
    ZRA_LOG_INFO("Container ID: " << container_id_str);
    b_isContainer = true;
    return true;
  }
  ZRA_LOG_INFO("PID: " << process_id_str);
  return false;
}

void ZRA_OS::setContainerCPUs(const std::string& root) {
  ACE_INT64 quota = firstLineNumber(root + CPU_QUOTA_PATH);
  ACE_INT64 period = firstLineNumber(root + CPU_PERIOD_PATH);
  // When no limit can be read, the defaults stay: 0 cores and 100%.
  if (!zra::os::containerCpuLimit(quota, period, host_cpu_cores, cpu_container_cores_limit, cpu_core_limit_prc)) {
    return;
  }
  ZRA_LOG_INFO("cpu container core limits:" << cpu_container_cores_limit << "(" << cpu_core_limit_prc << "%)");
}

void ZRA_OS::setEphemeralPorts(const std::string& root) {
  char text[LINE_SIZE];
  if (zra::os::readFirstLine((root + PORT_RANGE_PATH).c_str(), text, sizeof(text)) < 0) return;
  // Logs whenever the conversion count is not zero, even if only the low bound was read.
  if (zra::os::parsePortRange(text, EphemeralPorts.min, EphemeralPorts.max) != 0) {
    ZRA_LOG_INFO("Ephemeral ports :" << EphemeralPorts.min << " - " << EphemeralPorts.max);
  }
}

// ---- information maps ----

ZRA_OS::InfoMap ZRA_OS::getProcessSystemInfo() {
  InfoMap info;

  {
    setpwent();
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[LINE_SIZE];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
      char name[USER_NAME_SIZE] = {};
      // strcpy_s into the nine-byte buffer; when it does not return EOK, for instance for a name
      // longer than eight characters, USER_NAME is left out.
      if (strcpy_s(name, sizeof(name), found->pw_name) == EOK) info.emplace("USER_NAME", name);
    }
    endpwent();
  }
  {
    struct group entry;
    struct group* found = nullptr;
    char buffer[LINE_SIZE];
    gid_t gid = getgid();
    if (getgrgid_r(gid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
      info.emplace("GROUP_NAME_ID", std::string(found->gr_name) + "(" + std::to_string(gid) + ")");
    }
  }

  char text[LINE_SIZE];
  if (zra::os::readFirstLine(proc_pid_stat, text, sizeof(text)) < 0) return info;
  std::unique_ptr<zra::os::ProcessStat> stat(new zra::os::ProcessStat);
  if (!zra::os::parseProcessStat(text, *stat)) return info;

  // Start time in seconds after boot. The ages that follow go through unsigned long, so a start
  // later than the reported uptime would wrap.
  unsigned long startSeconds = stat->start_ticks / static_cast<unsigned long>(sysconf(_SC_CLK_TCK));
  unsigned long age = 0;
  struct sysinfo system;
  if (sysinfo(&system) == 0) {
    // At 100 Hz, 50,000 ticks mean a start 500 s after boot. With 3,600 s of uptime the age is
    // 3,100 s, and START_TIME becomes now minus 3,100.
    age = static_cast<unsigned long>(system.uptime) - startSeconds;
    info.emplace("UPTIME_SEC", std::to_string(age));
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  // If sysinfo failed, age stays 0 and START_TIME is simply now.
  info.emplace("START_TIME", std::to_string(static_cast<unsigned long>(now.tv_sec) - age));
  info.emplace("RSS_LIMIT", stat->rss_limit == -1 ? std::string("unlimited") : std::to_string(stat->rss_limit));
  info.emplace("PID", std::to_string(stat->pid));
  info.emplace("PPID", std::to_string(stat->ppid));
  // comm still carries its parentheses, since %s read the whole token.
  info.emplace("EXE", stat->comm);
  info.emplace("GROUP_ID", std::to_string(stat->pgrp));

  char cmdlinePath[64];
  snprintf_s(cmdlinePath, sizeof(cmdlinePath), sizeof(cmdlinePath) - 1, "/proc/%d/cmdline", getpid());
  std::string cmdline;
  // Only the first line of cmdline is kept.
  if (readAll(cmdlinePath, cmdline, true)) {
    info.emplace("COMMAND", zra::os::parseCmdline(cmdline.data(), cmdline.size()));
  }
  return info;
}

ZRA_OS::InfoMap ZRA_OS::getHostInformation(const std::string& root) {
  InfoMap info;
  info.emplace("CPU_COUNT", std::to_string(host_cpu_cores));

  long totalRam = sysconf(_SC_PHYS_PAGES) * static_cast<long>(page_size);
  // A total of zero, as from a failed sysconf, leaves the key out.
  if (totalRam != 0) info.emplace("TOTAL_RAM_BYTES", std::to_string(totalRam));

  struct sysinfo system;
  std::memset(&system, 0, sizeof(system));
  sysinfo(&system);
  info.emplace("TOTAL_SWAP_BYTES", std::to_string(system.totalswap * system.mem_unit));

  std::string osRelease;
  if (readAll((root + OS_RELEASE_PATH).c_str(), osRelease, false)) {
    info.emplace("OS_NAME", zra::os::parseOsName(osRelease));
  }

  // Inside a container these keys go to getContainerInformation under container names instead.
  if (!b_isContainer) {
    getIpAddress(info, "Host IP");
    getName(info, "NODE_NAME");
  }
  return info;
}

ZRA_OS::InfoMap ZRA_OS::getContainerInformation(const std::string& root) {
  InfoMap info;
  // Empty unless setIsContainerFlag found an id; CONTAINER_CPUS is 0 when setContainerCPUs applied
  // no limit.
  info.emplace("CONTAINER_ID", container_id_str);
  getIpAddress(info, "CONTAINER_IP");
  getName(info, "CONTAINER_NAME");
  info.emplace("CONTAINER_CPUS", std::to_string(cpu_container_cores_limit));
  getContainerMemoryInfo(info, root);
  return info;
}

void ZRA_OS::getContainerMemoryInfo(InfoMap& io_map, const std::string& root) {
  // The host's used RAM is read only as the fallback for containerMemoryLimit.
  ACE_INT64 limit = firstLineNumber(root + MEMORY_LIMIT_PATH);
  ACE_UINT64 usedRam = 0;
  ACE_UINT64 freeRam = 0;
  ACE_UINT64 usedSwap = 0;
  getHostRam(usedRam, freeRam, usedSwap);
  io_map.emplace("CONTAINER_MEMORY_LIMIT", std::to_string(zra::os::containerMemoryLimit(limit, usedRam)));
}

void ZRA_OS::getIpAddress(InfoMap& io_map, const std::string& key) {
  ACE_INET_Addr* addrs = nullptr;
  size_t count = 0;
  int result = ACE::get_ip_interfaces(count, addrs);
  // Owns the array ACE returned, so it is freed on both the failure and the success path.
  std::unique_ptr<ACE_INET_Addr[]> owned(addrs);
  if (result == -1) {
    ZRA_LOG_ERROR("Failed to find valid IP address");
    return;
  }
  getIpAddress(io_map, key, addrs, count);
}

void ZRA_OS::getIpAddress(InfoMap& io_map, const std::string& key, const ACE_INET_Addr* addrs, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char name[MAXHOSTNAMELEN + 1] = {};
    addrs[i].get_host_name(name, sizeof(name));
    // Skips interfaces named localhost; the first other one wins and the loop ends.
    if (std::strcmp(name, "localhost") == 0) continue;
    char address[INET6_ADDRSTRLEN + 1] = {};
    if (addrs[i].get_host_addr(address, static_cast<int>(sizeof(address))) == nullptr) address[0] = '\0';
    ZRA_LOG_INFO("Found external network interface on address " << address);
    // emplace leaves an existing key unchanged, and when every interface is localhost no key is
    // added.
    io_map.emplace(key, address);
    return;
  }
}

void ZRA_OS::getName(InfoMap& io_map, const std::string& key) {
  ACE_utsname uts;
  std::memset(&uts, 0, sizeof(uts));
  if (ACE_OS::uname(&uts) != 0) return;
  io_map.emplace(key, uts.nodename);
  // ARCH is always added beside the caller's key.
  io_map.emplace("ARCH", uts.machine);
}

ZRA_OS::InfoMap ZRA_OS::getEnvVariables() { return zra::os::parseEnvironment(environ); }

ZRA_OS::InfoMap ZRA_OS::getContainerMountList(const char* mounts_path) {
  InfoMap mounts;
  FILE* table = setmntent(mounts_path, "r");
  if (table == nullptr) return mounts;
  struct mntent entry;
  char buffer[LINE_SIZE];
  int number = 0;
  // Entries are numbered from 1 in the order the mount table lists them.
  while (getmntent_r(table, &entry, buffer, sizeof(buffer)) != nullptr) {
    ++number;
    mounts.emplace("CONTAINER_MOUNT_" + std::to_string(number),
                   std::string(entry.mnt_fsname) + " -> " + entry.mnt_dir);
  }
  endmntent(table);
  return mounts;
}

bool ZRA_OS::getRemoteHostLoadAverage(float& _1, float& _5, float& _15) {
  char line[LINE_SIZE];
  // Fails when the host load file is missing, as it is unless that path is mounted.
  if (zra::os::readFirstLine(host_avg_cpu_path.c_str(), line, sizeof(line)) < 0) return false;
  return zra::os::parseLoadAverage(line, _1, _5, _15);
}

// ---- single threads and descriptors ----

std::string ZRA_OS::thr_name(pid_t tid) {
  char line[LINE_SIZE];
  // Empty when the thread is gone; the trailing newline is already removed.
  if (zra::os::readFirstLine(taskPath(tid, "comm").c_str(), line, sizeof(line)) < 0) return std::string();
  return line;
}

// pthread_tryjoin_np reports EBUSY while the thread runs; if the thread has ended and is joinable,
// this call joins it, so it cannot be joined again afterwards.
bool ZRA_OS::is_thread_alive(ACE_thread_t thread) { return pthread_tryjoin_np(thread, nullptr) == EBUSY; }

// Alive means the thread's stat file exists in this process's task folder.
bool ZRA_OS::is_thread_alive(pid_t tid) { return ::access(taskPath(tid, "stat").c_str(), F_OK) == 0; }

// tgkill sends the signal only if tid belongs to this process.
bool ZRA_OS::signal_thread(pid_t tid, int sig) { return syscall(SYS_tgkill, getpid(), tid, sig) != -1; }

char ZRA_OS::get_thr_state(pid_t tid) {
  const char unknown = static_cast<char>(0xFF);
  std::string status;
  if (!readAll(taskPath(tid, "status").c_str(), status, false)) return unknown;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    // Uses the first line holding "State:". For "State:\tS (sleeping)" it returns 'S'; an
    // unreadable file or a line with no state gives the unknown value.
    if (line.find("State:") == std::string::npos) continue;
    char state = unknown;
    if (sscanf_s(line.c_str(), "%*s %c", &state, 1U) == 1) return state;
    return unknown;
  }
  return unknown;
}

std::optional<std::shared_ptr<ACE_Addr>> ZRA_OS::resolveFD(ACE_HANDLE handle) {
  char path[64];
  snprintf_s(path, sizeof(path), sizeof(path) - 1, "/proc/self/fd/%d", handle);
  char target[LINK_SIZE] = {};
  // One byte is kept back, so the zeroed buffer always ends in NUL.
  ssize_t length = ::readlink(path, target, sizeof(target) - 1);
  if (length < 0) return std::nullopt;

  ACE_UINT64 prefix = 0;
  // Links shorter than eight bytes keep prefix 0 and are treated as files.
  if (length >= static_cast<ssize_t>(sizeof(prefix))) std::memcpy(&prefix, target, sizeof(prefix));
  if (prefix != SOCKET_LINK_PREFIX) return std::shared_ptr<ACE_Addr>(std::make_shared<ACE_FILE_Addr>(target));

  sockaddr_storage raw;
  socklen_t rawLength = sizeof(raw);
  auto local = std::make_shared<ACE_INET_Addr>();
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&raw), &rawLength) != 0 ||
      local->set(reinterpret_cast<sockaddr_in*>(&raw), static_cast<int>(rawLength)) != 0) {
    ZRA_LOG_ERROR("Failed to resolve FD " << handle);
    return std::nullopt;
  }
  // A local port outside the ephemeral range identifies the serving side, so the local address is
  // returned; otherwise the connection was opened from here and the peer address is returned.
  if (!EphemeralPorts.is_oneof(local->get_port_number())) return std::shared_ptr<ACE_Addr>(local);

  rawLength = sizeof(raw);
  auto peer = std::make_shared<ACE_INET_Addr>();
  if (getpeername(handle, reinterpret_cast<sockaddr*>(&raw), &rawLength) != 0 ||
      peer->set(reinterpret_cast<sockaddr_in*>(&raw), static_cast<int>(rawLength)) != 0) {
    ZRA_LOG_ERROR("Failed to resolve FD " << handle);
    return std::nullopt;
  }
  return std::shared_ptr<ACE_Addr>(peer);
}
