/*
 * Reads the process's, its threads' and the host's running counters: CPU time, thread and
 * descriptor counts, socket kinds, memory, load and wall time. CPU figures are deltas from
 * baselines. The process and monotonic baselines are fixed once, under flag, by whichever of
 * cpu_times or wall_clock runs first. The host baseline is set by the first successful
 * host_cpu_time. Text from /proc goes through the zra::os parsers. Folder counts come from
 * listFolder's getdents64 walk. Wall time is scaled by host_cpu_cores and socket kinds are split
 * with EphemeralPorts, so both depend on what init has already filled in.
 */
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ZRA_LogRate.h"
#include "ZRA_Logger.h"
#include "ZRA_OS.h"
#include "ZRA_Utils.h"
#include "securec.h"

std::chrono::milliseconds ZRA_OS::initial_wc_time{0};
std::chrono::milliseconds ZRA_OS::initial_process_time{0};
std::once_flag ZRA_OS::flag;
// Sentinel meaning no host baseline has been taken yet; host_cpu_time's compare-exchange swaps it
// for the first busy-tick reading.
std::atomic<ACE_UINT64> ZRA_OS::initial_host_cpu_time{ZRA_OS::NO_HOST_BASELINE};

namespace {

constexpr ACE_INT64 MILLIS_PER_SECOND = 1000;
constexpr ACE_INT64 MICROS_PER_MILLI = 1000;
// ".", ".." and the descriptor that lists the folder.
constexpr ACE_INT32 LISTING_OVERHEAD = 3;
// Buffer for one /proc stat line; readFirstLine truncates longer lines to 1023 characters.
constexpr size_t STAT_LINE_SIZE = 1024;
// Bytes handed to each getdents64 call; a large folder simply takes several calls.
constexpr size_t DIRENTS_SIZE = 8192;

// Read by the fast collector on every tick.
ZRA_LogRate g_cpuTimesFailed("rate_limit_cpu_times");

const char PROC_TASKS[] = "/proc/self/task";
const char PROC_FDS[] = "/proc/self/fd";

// Used for CPU and wall baselines alike; a failing clock reads as 0 ms. Nanoseconds are truncated,
// so 2 s and 999,999 ns becomes 2000 ms.
std::chrono::milliseconds clockMillis(clockid_t clock) {
  struct timespec now;
  if (clock_gettime(clock, &now) != 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<ACE_INT64>(now.tv_sec) * MILLIS_PER_SECOND +
                                   now.tv_nsec / zra::utils::NANOS_PER_MILLI);
}

// Calls visit(name) for every entry of a /proc folder, through getdents64 into
// a stack buffer: no allocation, one descriptor. The number of entries, or -1
// when the folder cannot be listed.
template <typename Visit>
ACE_INT32 listFolder(const char* path, Visit visit) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  alignas(struct dirent64) char entries[DIRENTS_SIZE];
  ACE_INT32 count = 0;
  for (;;) {
    // Each call returns as many whole records as fit; 0 marks the end of the folder.
    ssize_t n = getdents64(fd, entries, sizeof(entries));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failure after some entries were already visited still returns -1, so callers discard
      // their count but not what visit has already done.
      count = -1;
      break;
    }
    // Records vary in length, so the walk advances by each record's d_reclen rather than by a
    // fixed size; "." and ".." are visited and counted like any other name.
    for (ssize_t offset = 0; offset < n;) {
      const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(entries + offset);
      ++count;
      visit(entry->d_name);
      offset += entry->d_reclen;
    }
  }
  ::close(fd);
  return count;
}

}  // namespace

// ---- parsers ----

bool zra::os::parseThreadStatTicks(const char* text, ACE_UINT64& o_ticks) {
  if (text == nullptr) return false;
  unsigned long utime = 0;
  unsigned long stime = 0;
  // Skips the pid, the parenthesised name, the state letter and five signed then five unsigned
  // fields, then reads the user and system tick counts; both must convert.
  if (sscanf_s(text, "%*d (%*[^)]) %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu%lu", &utime, &stime) != 2) {
    return false;
  }
  o_ticks = utime + stime;
  return true;
}

bool zra::os::parseHostCpuBusyTicks(const char* text, ACE_UINT64& o_busy) {
  if (text == nullptr) return false;
  char label[32] = {};
  char idle[32] = {};
  unsigned long user = 0, nice = 0, system = 0, iowait = 0, irq = 0, softirq = 0, steal = 0, guest = 0,
                guest_nice = 0;
  // idle is read as a string only so that it is left out of the sum. For "cpu 10 2 5 1000 3 0 1 0
  // 0 0" busy is 10+2+5+3+0+1+0+0+0 = 21 ticks; a line with fewer than ten numbers fails.
  int n = sscanf_s(text, "%s %lu %lu %lu %s %lu %lu %lu %lu %lu %lu", label, static_cast<unsigned>(sizeof(label)),
                   &user, &nice, &system, idle, static_cast<unsigned>(sizeof(idle)), &iowait, &irq, &softirq, &steal,
                   &guest, &guest_nice);
  if (n != 11) return false;
  o_busy = user + nice + system + iowait + irq + softirq + steal + guest + guest_nice;
  return true;
}

bool zra::os::parseProcessRssPages(const char* text, ACE_INT64& o_pages) {
  if (text == nullptr) return false;
  // Fields are counted after the command name, which may hold spaces.
  const char* nameEnd = std::strrchr(text, ')');
  if (nameEnd == nullptr) return false;
  unsigned long vsize = 0;
  long rss = 0;
  // Starting after the last ')' so that a name with spaces cannot shift the count, twenty tokens
  // are skipped before two numbers are read; only the second, the resident page count, is
  // returned.
  int n = sscanf_s(nameEnd + 1,
                   "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %lu %ld",
                   &vsize, &rss);
  if (n != 2) return false;
  o_pages = rss;
  return true;
}

// ---- CPU times ----

bool ZRA_OS::cpu_times(std::chrono::nanoseconds& o_wall_clock, std::chrono::nanoseconds& o_process_cpu_clock) {
  // The first caller of this or wall_clock fixes both baselines together, and every later reading
  // is measured from them.
  std::call_once(flag, [] {
    initial_process_time = clockMillis(CLOCK_PROCESS_CPUTIME_ID);
    initial_wc_time = clockMillis(CLOCK_MONOTONIC);
  });
  std::chrono::milliseconds process = clockMillis(CLOCK_PROCESS_CPUTIME_ID);
  std::chrono::milliseconds wall = clockMillis(CLOCK_MONOTONIC);

  // Elapsed time on every CPU: comparable with CPU times summed over all CPUs.
  o_wall_clock = (wall - initial_wc_time) * static_cast<ACE_INT64>(host_cpu_cores);
  o_process_cpu_clock = process - initial_process_time;

  // Both outputs are already written, so on failure the caller sees the negative deltas as well as
  // false.
  if (process < initial_process_time || wall < initial_wc_time) {
    ACE_UINT64 seen = 0;
    // An error is logged only when g_cpuTimesFailed.due reports true.
    if (g_cpuTimesFailed.due(seen)) {
      ZRA_LOG_ERROR("Failed to get cpu_times wc_time "
                    << static_cast<ACE_INT64>(wall.count()) << " initial_wc_time "
                    << static_cast<ACE_INT64>(initial_wc_time.count()) << " process_cpu_time "
                    << static_cast<ACE_INT64>(process.count()) << " initial_process_time "
                    << static_cast<ACE_INT64>(initial_process_time.count()) << " " << ZRA_LogRate::times(seen));
    }
    return false;
  }
  return true;
}

bool ZRA_OS::cpu_times(std::chrono::nanoseconds& o_wall_clock, std::chrono::nanoseconds& o_process_cpu_clock,
                       std::chrono::nanoseconds& o_host_cpu_clock) {
  // Both readings are taken into locals first, so the second runs even when the first fails;
  // joining the calls with && would skip cpu_times after a failed host read.
  bool hostRead = host_cpu_time(o_host_cpu_clock);
  bool clocksRead = cpu_times(o_wall_clock, o_process_cpu_clock);
  return hostRead && clocksRead;
}

bool ZRA_OS::host_cpu_time(std::chrono::nanoseconds& o_host_cpu_clock, const char* stat_path) {
  // Nanoseconds per clock tick; at 100 ticks a second that is 10,000,000.
  static const ACE_UINT32 time_factor = SECOND_TO_NANO / static_cast<ACE_UINT32>(sysconf(_SC_CLK_TCK));
  char line[STAT_LINE_SIZE];
  ACE_UINT64 busy = 0;
  if (zra::os::readFirstLine(stat_path, line, sizeof(line)) < 0 || !zra::os::parseHostCpuBusyTicks(line, busy)) {
    return false;
  }
  ACE_UINT64 initial = NO_HOST_BASELINE;
  // Only one caller can install the baseline; the winner reports 0. A loser gets the stored
  // baseline copied into initial by the failed exchange and measures from it, e.g. baseline 5000
  // and now 5300 give 300 ticks, which is 3 s at 100 Hz.
  if (initial_host_cpu_time.compare_exchange_strong(initial, busy)) {
    o_host_cpu_clock = std::chrono::nanoseconds(0);
    return true;
  }
  o_host_cpu_clock = std::chrono::nanoseconds(static_cast<ACE_INT64>(busy - initial) * time_factor);
  return true;
}

std::chrono::nanoseconds ZRA_OS::process_cpu_time() {
  std::chrono::nanoseconds wall{0};
  std::chrono::nanoseconds process{0};
  // Failure reads as zero CPU time, not as a negative delta.
  return cpu_times(wall, process) ? process : std::chrono::nanoseconds(0);
}

std::chrono::nanoseconds ZRA_OS::wall_clock() {
  // Read twice every telemetry tick: the monotonic clock alone, without the
  // process CPU time, which sums over every thread of the JVM.
  std::call_once(flag, [] {
    initial_process_time = clockMillis(CLOCK_PROCESS_CPUTIME_ID);
    initial_wc_time = clockMillis(CLOCK_MONOTONIC);
  });
  std::chrono::milliseconds wall = clockMillis(CLOCK_MONOTONIC);
  // A monotonic reading below the baseline only happens if clockMillis failed and returned 0,
  // which reads here as zero elapsed time.
  if (wall < initial_wc_time) return std::chrono::nanoseconds(0);
  return (wall - initial_wc_time) * static_cast<ACE_INT64>(host_cpu_cores);
}

float ZRA_OS::process_cpu_usage_precentage() {
  std::chrono::nanoseconds wall{0};
  std::chrono::nanoseconds process{0};
  if (!cpu_times(wall, process)) return 0;
  // Ratio of process CPU time to scaled wall time, e.g. 2 s over 8 s gives 25.
  return static_cast<float>(static_cast<double>(process.count()) * 100.0 / static_cast<double>(wall.count()));
}

// ---- threads ----

std::chrono::milliseconds ZRA_OS::get_thr_cpu_time(pid_t i_thread_id) {
  // Milliseconds per tick by integer division: 10 at 100 Hz.
  static const ACE_UINT32 time_factor_ms =
      static_cast<ACE_UINT32>(MILLIS_PER_SECOND) / static_cast<ACE_UINT32>(sysconf(_SC_CLK_TCK));
  char path[64];
  snprintf_s(path, sizeof(path), sizeof(path) - 1, "/proc/self/task/%d/stat", i_thread_id);
  char line[STAT_LINE_SIZE];
  ACE_UINT64 ticks = 0;
  // Reads the tick counts of one thread of this process from its stat file; an unreadable file or
  // line counts as 0 ms.
  if (zra::os::readFirstLine(path, line, sizeof(line)) < 0 || !zra::os::parseThreadStatTicks(line, ticks)) {
    return std::chrono::milliseconds(0);
  }
  if (ticks == 1) return std::chrono::milliseconds(0);
  // At 100 Hz, 37 ticks become 370 ms.
  return std::chrono::milliseconds(static_cast<ACE_INT64>(ticks * time_factor_ms));
}

std::chrono::milliseconds ZRA_OS::get_thr_cpu_time(ACE_thread_t i_thread) {
  if (i_thread == 0) {
    ZRA_LOG_ERROR("Failed to get thread cpu time , invalid thread");
    return std::chrono::milliseconds(0);
  }
  clockid_t clock;
  struct timespec time;
  // Reads the thread's own CPU clock; both the lookup and the read must succeed, and the
  // nanoseconds are truncated to milliseconds.
  if (pthread_getcpuclockid(i_thread, &clock) != 0 || clock_gettime(clock, &time) != 0) {
    ZRA_LOG_ERROR("Failed to get thread cpu time " << static_cast<ACE_UINT64>(i_thread));
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(static_cast<ACE_INT64>(time.tv_sec) * MILLIS_PER_SECOND +
                                   time.tv_nsec / zra::utils::NANOS_PER_MILLI);
}

std::chrono::milliseconds ZRA_OS::current_thr_cpu_time() {
  struct rusage usage;
  // RUSAGE_THREAD measures only the calling thread, so this cannot be asked about another thread.
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return std::chrono::milliseconds(0);
  ACE_INT64 user = static_cast<ACE_INT64>(usage.ru_utime.tv_sec) * MILLIS_PER_SECOND +
                   usage.ru_utime.tv_usec / MICROS_PER_MILLI;
  ACE_INT64 system = static_cast<ACE_INT64>(usage.ru_stime.tv_sec) * MILLIS_PER_SECOND +
                     usage.ru_stime.tv_usec / MICROS_PER_MILLI;
  return std::chrono::milliseconds(user + system);
}

ACE_INT32 ZRA_OS::thr_count() {
  // The task folder's link count is its entries, "." and ".." included: one
  // stat every telemetry tick instead of a listing that builds a dentry for
  // every thread.
  struct stat folder;
  if (stat(PROC_TASKS, &folder) != 0) return -1;
  // Returns -1 when the folder cannot be stat'ed.
  return static_cast<ACE_INT32>(folder.st_nlink) - LISTING_OVERHEAD;
}

std::vector<pid_t> ZRA_OS::system_threads_by_pattern(const char* i_pattern) {
  std::vector<pid_t> threads;
  listFolder(PROC_TASKS, [&threads, i_pattern](const char* name) {
    // Skips "." and "..".
    if (name[0] == '.') return;
    char path[64];
    snprintf_s(path, sizeof(path), sizeof(path) - 1, "%s/%s/comm", PROC_TASKS, name);
    char comm[STAT_LINE_SIZE];
    // An unreadable name is treated as empty, so only an empty pattern can match it; an empty
    // pattern matches every thread.
    if (zra::os::readFirstLine(path, comm, sizeof(comm)) < 0) comm[0] = '\0';
    if (std::strstr(comm, i_pattern) != nullptr) threads.push_back(static_cast<pid_t>(std::strtol(name, nullptr, 10)));
  });
  return threads;
}

// Raw kernel thread id, the same number used in /proc/self/task paths.
pid_t ZRA_OS::gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ---- descriptors and sockets ----

ACE_INT32 ZRA_OS::getOpenFDCount() {
  // The listing counts its own descriptor as well, which is why LISTING_OVERHEAD takes three off;
  // 13 entries give 10.
  ACE_INT32 entries = listFolder(PROC_FDS, [](const char*) {});
  return entries < 0 ? -1 : entries - LISTING_OVERHEAD;
}

bool ZRA_OS::is_socket(ACE_HANDLE handle) {
  int type = 0;
  socklen_t length = sizeof(type);
  // getsockopt with SO_TYPE succeeds only on sockets, which is enough to tell them apart from
  // other descriptors.
  return getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

bool ZRA_OS::getOpenSocketCount(ACE_INT32& o_total, ACE_INT32& o_listening, ACE_INT32& o_incoming,
                                ACE_INT32& o_outgoing) {
  // Counters restart at zero on every call; when the listing fails they may hold a partial count
  // while the result is false.
  o_total = 0;
  o_listening = 0;
  o_incoming = 0;
  o_outgoing = 0;
  ACE_INT32 entries = listFolder(PROC_FDS, [&](const char* name) {
    if (name[0] == '.') return;
    ACE_HANDLE fd = static_cast<ACE_HANDLE>(std::strtol(name, nullptr, 10));
    // The listing's own directory descriptor appears here too, but is not a socket and is skipped.
    if (!is_socket(fd)) return;
    ++o_total;
    // An IPv6 address is cut to this size; its family and port come first.
    sockaddr_in local;
    socklen_t length = sizeof(local);
    // Local-family sockets and sockets whose address cannot be read count only toward the total.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family == AF_LOCAL) return;
    int listening = 0;
    length = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) return;
    if (listening != 0) {
      ++o_listening;
    } else if (EphemeralPorts.is_oneof(ntohs(local.sin_port))) {
      ++o_outgoing;
    } else {
      ++o_incoming;
    }
  });
  return entries >= 0;
}

// ---- memory, load, clock ----

void ZRA_OS::getHostRam(ACE_UINT64& o_usedRam, ACE_UINT64& o_freeRam, ACE_UINT64& o_usedSwap) {
  struct sysinfo system;
  std::memset(&system, 0, sizeof(system));
  // The result of sysinfo is not checked; after the memset a failed call yields zeros.
  sysinfo(&system);
  ACE_UINT64 unit = system.mem_unit;
  // Buffers count as free. With unit 1, 8 GiB total, 2 GiB free and 1 GiB buffers, used is 5 GiB
  // and free is 3 GiB.
  o_usedRam = unit * (system.totalram - (system.freeram + system.bufferram));
  o_freeRam = unit * (system.freeram + system.bufferram);
  o_usedSwap = unit * (system.totalswap - system.freeswap);
}

void ZRA_OS::getProcessRam(const std::string& filePath, ACE_UINT64& o_usedRam) {
  char line[STAT_LINE_SIZE];
  ACE_INT64 pages = 0;
  if (zra::os::readFirstLine(filePath.c_str(), line, sizeof(line)) < 0 ||
      !zra::os::parseProcessRssPages(line, pages)) {
    // On failure o_usedRam keeps whatever the caller passed in.
    return;
  }
  // 2560 resident pages of 4096 bytes give 10,485,760 bytes.
  o_usedRam = static_cast<ACE_UINT64>(pages) * page_size;
}

bool ZRA_OS::getHostLoadAverage(float& _1, float& _5, float& _15) {
  double loads[3];
  int count = getloadavg(loads, 3);
  // getloadavg returns -1 on failure; it can also return fewer than three values, and outputs it
  // did not fill keep their previous values.
  if (count < 0) return false;
  if (count > 0) _1 = static_cast<float>(loads[0]);
  if (count > 1) _5 = static_cast<float>(loads[1]);
  if (count > 2) _15 = static_cast<float>(loads[2]);
  ZRA_LOG_INFO("getHostLoadAverage: _1: " << _1 << ", _5: " << _5 << ", _15: " << _15);
  return true;
}

// Real-time clock in nanoseconds since the epoch, unlike the monotonic readings above; it can jump
// when the system time is set, and the clock_gettime result is not checked.
ACE_UINT64 ZRA_OS::nanotime() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<ACE_UINT64>(now.tv_sec) * SECOND_TO_NANO + static_cast<ACE_UINT64>(now.tv_nsec);
}
