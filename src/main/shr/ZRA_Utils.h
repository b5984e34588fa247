// Shared constants, the static helpers every subsystem uses, and the
// millisecond bucket alignment.
#ifndef ZRA_UTILS_H
#define ZRA_UTILS_H

#include <sys/stat.h>

#include <ace/Basic_Types.h>
#include <ace/Time_Value.h>

#include <chrono>
#include <string>

namespace nonconstructible_ {
// Base of the classes that only group static operations.
class nonconstructible {
 protected:
  nonconstructible() = delete;
  nonconstructible(const nonconstructible&) = delete;
  nonconstructible& operator=(const nonconstructible&) = delete;
  nonconstructible(nonconstructible&&) = delete;
  nonconstructible& operator=(nonconstructible&&) = delete;
};
}  // namespace nonconstructible_

namespace zra {
namespace utils {

class Constants {
 public:
  static constexpr int ERROR = -1;
  static constexpr int SUCCESS = 0;
  static constexpr int NO_DATA_RCVD = -2;

  // Information maps of the discovery report.
  static constexpr const char* ENVIROMENT_VARIABLES = "EnvironmentVariables";
  static constexpr const char* JAVA_SYSTEM_PROPERTIES = "JavaSystemProperties";
  static constexpr const char* PROCESS_INFORMATION = "ProcessInformation";
  static constexpr const char* HOST_INFORMATION = "HostInformation";
  static constexpr const char* HIDDEN = ".hidden";
  static constexpr const char* DEPENDENCIES = "Dependencies";
  static constexpr const char* USER_PACKAGES = "UserPackages";
  static constexpr const char* CONTAINER_INFORMATION = "ContainerInformation";
  static constexpr const char* MOUNT_LIST = "MountList";

  // Keys of the properties file.
  static constexpr const char* PERSIST_TELEMETRY_PARAM_NAME = "persist.telemetry";
  static constexpr const char* STACK_SAMPLING_PERIOD_PARAM_NAME = "stack.sampling.interval.ms";
  static constexpr const char* BUCKET_SIZE_MS_PARAM_NAME = "bucket.size.ms";
  static constexpr const char* TELEMETRY_SAMPLING_PERIOD_PARAM_NAME = "telemetry.sampling.interval.ms";
  static constexpr const char* SLOW_TELEMETRY_SAMPLING_PERIOD_PARAM_NAME = "slow.telemetry.sampling.interval.ms";
  static constexpr const char* TELEMETRY_SAMPLED_BULK_SIZE_PARAM_NAME = "telemetry.bulk_size";
  static constexpr const char* SLOW_TELEMETRY_SAMPLED_BULK_SIZE_PARAM_NAME = "slow.telemetry.bulk_size";
  static constexpr const char* HEAP_SAMPLING_INTERVAL_PARAM_NAME = "heap.sample.every.kb";
  static constexpr const char* HEAP_REPORT_PERIOD_PARAM_NAME = "heap.report.every.sec";
  static constexpr const char* HEAP_SHOULD_MONITOR_RELEASE_PARAM_NAME = "heap.enable.release.monitor";
  static constexpr const char* HEAP_GENERATE_HISTOGRAM_PARAM_NAME = "heap.generate.histogram";
  static constexpr const char* SANITY_CHECK_OUTGOING_MSG_NAME = "sanity.outgoing";
  static constexpr const char* ENABLE_AGCT_API_PARAM_NAME = "thread.enable.agct.api";
  static constexpr const char* THREAD_STATE_IO_COUNTER_THRESHOLD = "thread.in.io.state.events.threashold";
  static constexpr const char* THREAD_STATE_IO_LATENCY_THRESHOLD = "thread.in.io.state.latency.threashold";
  static constexpr const char* THREAD_STATE_IO_BYTES_THRESHOLD = "thread.in.io.state.bytes.threashold";

  // Session parameters of the start request and the outgoing metadata.
  static constexpr const char* SESSION_GROUP_ID = "sessionGroupId";
  static constexpr const char* BACKEND_SERVICE_ID = "backendServiceId";
  static constexpr const char* TENANT_ID = "tenantId";
  static constexpr const char* SCHEDULED_TO = "scheduledTo";
  static constexpr const char* PERIOD_DELAY_SECONDS = "periodDelaySeconds";
  static constexpr const char* SESSION_DURATION_SECONDS = "sessionDurationSeconds";
  static constexpr const char* PROFILING_INTERVAL_IN_TIME = "profilingIntervalInTime";
  static constexpr const char* PROFILING_INTERVAL_IN_DATA = "profilingIntervalInData";
  static constexpr const char* WALL_PROFILING_INTERVAL = "wallProfilingInterval";
  static constexpr const char* PROFILING_DATA_TYPES = "profilingDataTypes";

  static constexpr const char* JAVA_NATIVE_CALLBAKS_JAR = "ostrel-profiler-native-agent.jar";
};

// Failures that can repeat every tick are logged at most this often.
constexpr ACE_UINT32 ERROR_LOG_RATE_SECONDS = 120;
constexpr ACE_INT64 NANOS_PER_MILLI = 1000000;

// Whole milliseconds of a time value, rounded toward zero.
inline ACE_INT64 toMillis(const ACE_Time_Value& t) {
  return static_cast<ACE_INT64>(t.sec()) * 1000 + static_cast<ACE_INT64>(t.usec()) / 1000;
}

// A time value of that many milliseconds.
inline ACE_Time_Value fromMillis(ACE_INT64 ms) {
  return ACE_Time_Value(static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000));
}

// The wall clock in milliseconds since the epoch.
ACE_UINT64 wallClockMs();

// Start of the bucket holding i_epoch (up false), or of the next one (up
// true, a full bucket later even on a boundary). The bucket must not be 0.
inline ACE_UINT64 epochToBucket(const ACE_UINT64& i_epoch, const ACE_UINT32& i_bucket, bool up) {
  ACE_UINT64 rest = i_epoch % i_bucket;
  return up ? i_epoch + i_bucket - rest : i_epoch - rest;
}

inline std::chrono::milliseconds epochToBucket(const std::chrono::milliseconds& i_epoch,
                                               const std::chrono::milliseconds& i_bucket, bool up) {
  std::chrono::milliseconds rest = i_epoch % i_bucket;
  return up ? i_epoch + i_bucket - rest : i_epoch - rest;
}

}  // namespace utils
}  // namespace zra

class ZRA_Utils : public nonconstructible_::nonconstructible {
 public:
  // Folder of the loaded agent library, without a trailing "/". Found from an
  // address inside the image, so no other library of that name is loaded.
  static bool getAgentLibPath(std::string& o_path);

  // Path of the first loaded object whose DT_SONAME is `soname` and that was
  // loaded before the image holding this code: another copy of the agent
  // library, loaded earlier from a file of another name or folder. Copies
  // loaded after this image do not count. False when there is none (or this
  // image cannot be told apart). Any thread.
  static bool findCopyLoadedBefore(const char* soname, std::string& o_path);

  // True when the path is a folder, creating its missing parts with mode 0775.
  // Walked from "/" (a relative path from the working folder), each part
  // checked before the next is made, each folder opened so that an automount
  // point is mounted, and each link's target walked in its place by the same
  // rules (an absolute one from "/"; at most 40 links): below a folder that
  // others can write (othersCanWrite), every part, link or folder, must be
  // this user's or root's. No part may stand inside a world-writable folder
  // without the sticky bit, and nothing is made inside another user's folder
  // (root aside).
  static bool checkPath(std::string& o_path);
  // The same walk, each part opened with `open` in place of openat(2): tests
  // stand in for what the kernel does at a part (an automount point).
  typedef int (*OpenPart)(int dir, const char* name, int flags);
  static bool checkPath(std::string& o_path, OpenPart open);

  // True when someone other than this process's user may make, rename or
  // remove names in the folder: the group or world write bit, or an owner
  // other than this user and root. Sticky or not.
  static bool othersCanWrite(const struct stat& st);

  // MurmurHash3_x86_32.
  static ACE_UINT32 murmurhash3(const char* key, ACE_UINT32 len, ACE_UINT32 seed);

  // path_in cut before the count-th occurrence of c from its end.
  static bool findXOcurrenceFromLast(const std::string& path_in, std::string& path_out, char c, int count);

  static bool is_valid_dir(std::string& path);

  // "5s", "250ms", "40us"; zero (with an INFO line) on bad input.
  static ACE_Time_Value stringToTime(const std::string& timeStr);
};

#endif
