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
#include <deque>
#include <string>
#include <unordered_map>

class ApiContainer : private boost::noncopyable {
 public:
  struct ApiInfo {
    int apiId;
    unsigned long long startTime;  // realtime nanoseconds
    unsigned long long endTime;    // 0 while the call is open
  };
  // One thread's calls in start order. At the bound the newest call takes
  // the oldest one's slot: nothing is allocated or moved there. The caller
  // holds m_lock.
  class Calls {
   public:
    size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    // The i-th oldest call.
    const ApiInfo& operator[](size_t i) const { return m_items[(m_oldest + i) % m_items.size()]; }
    ApiInfo& newest() { return m_items[(m_oldest + m_items.size() - 1) % m_items.size()]; }
    void append(const ApiInfo& info) {
      if (m_oldest == 0) {
        m_items.push_back(info);
        return;
      }
      // The ring has turned: the newest goes just before the oldest.
      m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(m_oldest), info);
      ++m_oldest;
    }
    // Not empty.
    void replaceOldest(const ApiInfo& info) {
      m_items[m_oldest] = info;
      m_oldest = (m_oldest + 1) % m_items.size();
    }

   private:
    // A deque grows without moving what it holds.
    std::deque<ApiInfo> m_items;
    size_t m_oldest = 0;  // where the oldest call is
  };

  struct ApiSymbol {
    std::string apiName;
    int total = 0;           // calls counted since the symbol was last sampled
    ACE_UINT16 samples = 0;  // sampled calls of the current report
    int reserve = 0;         // calls carried over into the next report
  };

  // Recorded calls held at most, over all threads. At the bound (no report
  // drains the container: no session, or the load-time agent) a new call
  // takes the place of its own thread's oldest, or is not recorded when its
  // thread holds none; the next report logs how many went.
  static constexpr size_t MAX_RECORDED_CALLS = 1u << 18;

  // The process-wide container, built on first use and never destroyed:
  // host threads record calls until the process ends.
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

  ACE_Thread_Mutex m_lock;
  std::unordered_map<int, Calls> apiInfoMap;
  std::unordered_map<int, ApiSymbol> apiContainer;
  // The calls apiInfoMap holds; the report sets it to what it keeps.
  size_t m_held = 0;
  // Calls given up at the bound since the last report took the count.
  ACE_UINT64 m_dropped = 0;
};

#endif
