// Control requests as the host agent hands them over, serialized, and the
// wall clock in milliseconds, for the session tests.
#ifndef ZRA_CONTROL_REQUESTS_H
#define ZRA_CONTROL_REQUESTS_H

#include <ace/Basic_Types.h>
#include <ace/OS_NS_sys_time.h>

#include <string>
#include <utility>
#include <vector>

#include "control.pb.h"
#include "qor-protocol.pb.h"

namespace zra_test {

// additional_params entries; profile_details entries (key, value).
typedef std::vector<std::pair<std::string, std::string>> Params;
typedef std::vector<std::pair<int, int>> Details;

// Builds one start request and returns its serialized bytes. The metadata carries the session id,
// the process id and each additional param. The start payload carries the gateway time and one
// profile-details entry per pair, in the given order.
inline std::string startRequest(const std::string& sessionId, const Params& params, ACE_INT64 gateway = 0,
                                const Details& details = Details(), const std::string& pid = "77") {
  com::trelvo::ostrel::profiler::qor::v1::PControlRequest request;
  request.mutable_metadata()->set_session_id(sessionId);
  request.mutable_metadata()->set_process_id(pid);
  // Map assignment keeps the last value for a repeated key: params {{"a","1"},{"a","2"}} send a=2.
  for (auto& p : params) (*request.mutable_metadata()->mutable_additional_params())[p.first] = p.second;
  auto* start = request.mutable_payload()->mutable_start_profiling_session();
  start->set_gateway_time(gateway);
  for (auto& d : details) {
    auto* entry = start->add_profile_details();
    // The int is cast straight to the enum type, so a test may pass any number as the key.
    entry->set_key(
        static_cast<com::trelvo::ostrel::profiler::qor::v1::PControlRequest::SupportedProfilingDataType>(d.first));
    entry->set_value(d.second);
  }
  // The bytes are returned in a std::string and may hold zero bytes, so consumers must use size()
  // rather than c_str().
  return request.SerializeAsString();
}

// Sets only the session id and the reason "user". The process id and the conversation id stay
// unset.
inline std::string stopRequest(const std::string& sessionId) {
  com::trelvo::ostrel::profiler::qor::v1::PControlRequest request;
  request.mutable_metadata()->set_session_id(sessionId);
  request.mutable_payload()->mutable_stop_profiling_session()->set_reason("user");
  return request.SerializeAsString();
}

// A class-bytes request: `conversation` may be empty.
inline std::string classBytesRequest(const std::string& sessionId, const std::string& conversation,
                                     const std::string& className) {
  com::trelvo::ostrel::profiler::qor::v1::PControlRequest request;
  request.mutable_metadata()->set_session_id(sessionId);
  // An empty conversation still sets the field, to the empty string.
  request.mutable_metadata()->set_conversation_id(conversation);
  request.mutable_payload()->mutable_get_compiled_file()->set_fullyqualifiedclassname(className);
  return request.SerializeAsString();
}

// Requests of the older protocol; a null id leaves its message out.
inline std::string olderStartRequest(const char* sessionId, const char* groupId, int durationSec = 0) {
  com::trelvo::ostrel::profiler::protocol::control::StartProfilingSession request;
  // Each id is checked for null before the string is built from it. A skipped id leaves its
  // sub-message absent rather than empty.
  if (sessionId != nullptr) request.mutable_session_id()->set_session_id(sessionId);
  if (groupId != nullptr) request.mutable_group_session_id()->set_session_id(groupId);
  // The duration is always set, so the default 0 is sent explicitly.
  request.mutable_profile_details()->set_profile_session_duration_sec(durationSec);
  return request.SerializeAsString();
}

inline std::string olderStopRequest(const char* sessionId, const char* groupId) {
  com::trelvo::ostrel::profiler::protocol::control::StopProfilingSession request;
  if (sessionId != nullptr) request.mutable_session_id()->set_session_id(sessionId);
  if (groupId != nullptr) request.mutable_group_session_id()->set_session_id(groupId);
  request.set_reason("user");
  return request.SerializeAsString();
}

// Milliseconds since the epoch.
inline ACE_INT64 nowMs() {
  ACE_Time_Value now = ACE_OS::gettimeofday();
  // Seconds are widened to 64 bits before the multiply, so the product cannot overflow. For
  // example, sec 1000 and usec 123456 give 1000000 + 123 = 1000123.
  return static_cast<ACE_INT64>(now.sec()) * 1000 + now.usec() / 1000;
}

}  // namespace zra_test

#endif
