// Static probes of the operating system (Linux only): facts of the process,
// the host and the container as text maps, and the numeric counters that the
// collectors read every tick (CPU and thread times, descriptors and sockets,
// memory, load average, clocks).
//
// init() runs once on the thread that enters the library, before any other
// agent thread exists; it is the only writer of the statics, which are then
// read without locks. Every other operation keeps no state of its own (the
// CPU baselines are set once, guarded) and may be called from any thread.
#ifndef ZRA_OS_H
#define ZRA_OS_H

#include <ace/Addr.h>
#include <ace/Basic_Types.h>
#include <ace/INET_Addr.h>
#include <ace/OS_NS_Thread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZRA_Utils.h"

namespace zra {
namespace os {

// Parsers of the system files' text. The probes of ZRA_OS read a file and hand
// its text to these, so that every format is tested without the file.

// Reads a file up to its first newline (not kept) into o_buf, at most size - 1
// bytes, always terminated: a few system calls and no allocation. The length
// read, or -1 when the file cannot be opened.
ssize_t readFirstLine(const char* path, char* o_buf, size_t size);

// Fields of a process status record ("/proc/<pid>/stat") that the process map
// shows. All fields are set (zero, empty) before a parse.
struct ProcessStat {
  static constexpr size_t COMM_SIZE = 4096;
  int pid;
  char comm[COMM_SIZE];  // the command name as written, with its parentheses
  int ppid;
  int pgrp;
  ACE_UINT64 start_ticks;  // field 22: clock ticks since boot
  ACE_INT64 rss_limit;     // field 25: bytes, -1 when unlimited
};

// True only when all six fields were read. A command name holding a space or a
// record cut short fails the read.
bool parseProcessStat(const char* text, ProcessStat& o_stat);

// utime + stime (fields 14 and 15) of a task status record, in clock ticks.
// The record's cutime and cstime are the process's reaped children, not the
// thread's, and are not counted. False unless both were read.
bool parseThreadStatTicks(const char* text, ACE_UINT64& o_ticks);

// Busy clock ticks of the first line of "/proc/stat": every value but idle.
// False unless the label and all ten values were read.
bool parseHostCpuBusyTicks(const char* text, ACE_UINT64& o_busy);

// Virtual size (field 23, unused) and resident pages (field 24) of a process
// status record. False unless both were read.
bool parseProcessRssPages(const char* text, ACE_INT64& o_pages);

// The container id of a "/proc/self/cpuset" line: the last path part after a
// slash when that part is one or more word characters. False otherwise.
bool parseContainerId(const std::string& line, std::string& o_id);

// strtol (base 10) of the first line; 0 when it holds no number.
ACE_INT64 parseFirstLineNumber(const char* text);

// OS_NAME of an os-release text: the PRETTY_NAME value without its first and
// last character (its quotes), or "undefined" without a non-empty value.
std::string parseOsName(const std::string& text);

// The entries "NAME=value" of an environment block, split at "=" with adjacent
// separators merged; only those that give exactly two parts with a value.
std::map<std::string, std::string> parseEnvironment(char* const* envp);

// A command line's bytes up to the first newline, each NUL made a space.
std::string parseCmdline(const char* data, size_t len);

// The three load averages of a loadavg line ("0.52 0.58 0.59 1/467 12345").
// The outputs change only on success.
bool parseLoadAverage(const std::string& line, float& _1, float& _5, float& _15);

// Container CPUs from a cgroup quota and period. False (nothing to change)
// when either is 0; an unlimited (negative) one grants all host CPUs and keeps
// the percentage; otherwise whole CPUs (quota / period) and their share of
// the host in percent.
bool containerCpuLimit(ACE_INT64 quota, ACE_INT64 period, ACE_UINT32 host_cores, ACE_UINT32& o_cores,
                       float& o_percent);

// The container memory limit shown: an unlimited cgroup limit (negative, or
// 2^63 - 4096) shows the host's used RAM instead.
ACE_INT64 containerMemoryLimit(ACE_INT64 limit, ACE_UINT64 host_used_ram);

// sscanf result of "%hd %hd" over the port-range text; the ports keep their
// 16 bits.
int parsePortRange(const char* text, ACE_UINT16& o_min, ACE_UINT16& o_max);

}  // namespace os
}  // namespace zra

class ZRA_OS : public nonconstructible_::nonconstructible {
 public:
  typedef std::map<std::string, std::string> InfoMap;

  struct Ports {
    ACE_UINT16 min;
    ACE_UINT16 max;
    bool is_oneof(ACE_UINT16 port) const { return min <= port && port <= max; }
  };

  // ---- process, host and container facts, written only by init ----
  static char process_id_str[64];
  static char process_hostname[64];
  static char container_id_str[128];
  static bool b_isContainer;
  static ACE_UINT32 cpu_container_cores_limit;
  static ACE_UINT32 host_cpu_cores;
  static float cpu_core_limit_prc;
  static const ACE_UINT64 SOCKET_LINK_PREFIX;  // "socket:[" read as one little-endian number
  static const size_t page_size;
  static const size_t page_mask;
  static std::string host_avg_cpu_path;
  static const ACE_UINT32 SECOND_TO_NANO;
  static const ACE_UINT32 SECOND_TO_MILLI;  // nanoseconds in a millisecond
  static char proc_pid_stat[64];
  static Ports EphemeralPorts;

  // ---- information ----

  // One-time set-up: process id and host name, online CPUs, container
  // detection and CPU quota, the CPU baselines and the ephemeral port range.
  static void init();

  static bool isContainer() { return b_isContainer; }

  // Fresh maps, keys in byte order; a missing source leaves its keys out.
  static InfoMap getProcessSystemInfo();
  static InfoMap getHostInformation(const std::string& root = std::string());  // root: prefix of "/etc/os-release"
  static InfoMap getContainerInformation(const std::string& root = std::string());  // root: prefix of the cgroup files
  static InfoMap getEnvVariables();
  static InfoMap getContainerMountList(const char* mounts_path = "/proc/mounts");

  // Load averages of the host file host_avg_cpu_path; false, outputs unchanged,
  // when it cannot be read or is malformed.
  static bool getRemoteHostLoadAverage(float& _1, float& _5, float& _15);

  // ---- single threads and descriptors ----

  static std::string thr_name(pid_t tid);
  // Joins a thread that has ended: true while it still runs.
  static bool is_thread_alive(ACE_thread_t thread);
  static bool is_thread_alive(pid_t tid);
  static bool signal_thread(pid_t tid, int sig);
  // The state letter of "/proc/self/task/<tid>/status", or 0xFF.
  static char get_thr_state(pid_t tid);
  // What a descriptor names: a file, or the local (service port) or peer
  // (ephemeral local port) address of a socket. Empty when unreadable.
  static std::optional<std::shared_ptr<ACE_Addr>> resolveFD(ACE_HANDLE handle);

  // ---- counters ----

  // Wall clock (elapsed monotonic time times host_cpu_cores) and process CPU
  // time since init. False, with an ERROR line, when a clock went backwards.
  static bool cpu_times(std::chrono::nanoseconds& o_wall_clock, std::chrono::nanoseconds& o_process_cpu_clock);
  // Also the host's busy CPU time since init. False when "/proc/stat" could not
  // be read as well; o_host_cpu_clock is then unchanged and the baseline kept.
  static bool cpu_times(std::chrono::nanoseconds& o_wall_clock, std::chrono::nanoseconds& o_process_cpu_clock,
                        std::chrono::nanoseconds& o_host_cpu_clock);

  // Busy CPU time of all host CPUs since the first successful read. False, with
  // the output unchanged, when "/proc/stat" cannot be read.
  static bool host_cpu_time(std::chrono::nanoseconds& o_host_cpu_clock,
                            const char* stat_path = "/proc/stat");
  static std::chrono::nanoseconds process_cpu_time();
  static std::chrono::nanoseconds wall_clock();
  static float process_cpu_usage_precentage();

  // CPU time of a kernel thread of this process (utime + stime); 0 when its
  // record cannot be read.
  static std::chrono::milliseconds get_thr_cpu_time(pid_t i_thread_id);
  static std::chrono::milliseconds get_thr_cpu_time(ACE_thread_t i_thread);
  static std::chrono::milliseconds current_thr_cpu_time();

  // Number of threads less one; -1 when "/proc/self/task" cannot be listed.
  static ACE_INT32 thr_count();
  // Kernel ids of the threads whose name contains the pattern.
  static std::vector<pid_t> system_threads_by_pattern(const char* i_pattern);
  static pid_t gettid();

  // Open descriptors (the listing's own not counted); -1 when unlistable.
  static ACE_INT32 getOpenFDCount();
  static bool is_socket(ACE_HANDLE handle);
  // Sockets in total; of the TCP/UDP ones, listening, incoming (local port
  // outside the ephemeral range) and outgoing (inside it).
  static bool getOpenSocketCount(ACE_INT32& o_total, ACE_INT32& o_listening, ACE_INT32& o_incoming,
                                 ACE_INT32& o_outgoing);

  static void getHostRam(ACE_UINT64& o_usedRam, ACE_UINT64& o_freeRam, ACE_UINT64& o_usedSwap);
  // Resident bytes of the process whose status record is filePath; o_usedRam
  // is left unchanged when the record cannot be read.
  static void getProcessRam(const std::string& filePath, ACE_UINT64& o_usedRam);
  static bool getHostLoadAverage(float& _1, float& _5, float& _15);

  // Realtime clock in nanoseconds.
  static ACE_UINT64 nanotime();

 private:
  friend struct ZRA_OSTestAccess;

  // Steps of init; root prefixes the system paths they read.
  static bool setIsContainerFlag(const std::string& root = std::string());
  static void setContainerCPUs(const std::string& root = std::string());
  static void setEphemeralPorts(const std::string& root = std::string());
  static void getContainerMemoryInfo(InfoMap& io_map, const std::string& root = std::string());
  static void getIpAddress(InfoMap& io_map, const std::string& key);
  // The walk over an interface listing: the first address not named
  // "localhost" goes under key.
  static void getIpAddress(InfoMap& io_map, const std::string& key, const ACE_INET_Addr* addrs, size_t count);
  static void getName(InfoMap& io_map, const std::string& key);

  // CPU baselines: the monotonic and process clocks in milliseconds, set once
  // under flag; the host's busy ticks, set by the first successful read.
  static std::chrono::milliseconds initial_wc_time;
  static std::chrono::milliseconds initial_process_time;
  static std::once_flag flag;
  static std::atomic<ACE_UINT64> initial_host_cpu_time;  // NO_HOST_BASELINE until read
  static constexpr ACE_UINT64 NO_HOST_BASELINE = ~static_cast<ACE_UINT64>(0);
};

#endif
