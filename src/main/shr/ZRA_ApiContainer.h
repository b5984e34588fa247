// The API calls that the host agent reports through the native bridge, per
// kernel thread id, and one symbol per API name. The JFR report samples and
// trims it once per recording cycle (ZRA_ProfileOperation::fillApiBulk).
//
// Threads: callStart and callEnd run on the host agent's threads, any number
// at once; the report runs on the session-control thread. All of them hold
// m_lock throughout.
#ifndef ZRA_API_CONTAINER_H
#define ZRA_API_CONTAINER_H

#include <ace/Basic_Types.h>
#include <ace/Thread_Mutex.h>

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

class ApiContainer : private boost::noncopyable {
 public:
  struct ApiInfo {
    int apiId;
    unsigned long long startTime;  // realtime nanoseconds
    unsigned long long endTime;    // 0 while the call is open
  };

  struct ApiSymbol {
    std::string apiName;
    int total = 0;           // calls counted since the symbol was last sampled
    ACE_UINT16 samples = 0;  // sampled calls of the current report
    int reserve = 0;         // calls carried over into the next report
  };

  // Recorded calls kept at most, over all threads. When a report does not
  // drain the container (no session, or the load-time agent), reaching it
  // drops every ended call, and then, if still more than half of it is left,
  // the older half of each thread's calls.
  static constexpr size_t MAX_RECORDED_CALLS = 1u << 18;

  // The process-wide container, built on first use.
  static ApiContainer* instance();

  // Records a call of the API `value` starting now on the calling thread.
  void callStart(std::string value);
  // Ends the calling thread's last recorded call now; nothing when it has none.
  void callEnd();

 private:
  friend class ZRA_ProfileOperation;
  friend struct ApiContainerTestAccess;

  ApiContainer() = default;

  // The API id of the name (its MurmurHash3, seed 0), counting one more call
  // of it. The caller holds m_lock.
  int api2Symbol(std::string apiName);

  // Drops calls as MAX_RECORDED_CALLS says; the caller holds m_lock.
  void trim();

  ACE_Thread_Mutex m_lock;
  std::unordered_map<int, std::vector<ApiInfo>> apiInfoMap;
  std::unordered_map<int, ApiSymbol> apiContainer;
  // Calls appended since the last trim plus those it kept: never less than
  // the calls held (a report that shrinks the vectors leaves it high, and the
  // next trim counts again).
  size_t m_recorded = 0;
};

#endif
