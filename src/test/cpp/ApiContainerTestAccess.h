// Reads and empties the process-wide API call container from tests.
#ifndef ZRA_API_CONTAINER_TEST_ACCESS_H
#define ZRA_API_CONTAINER_TEST_ACCESS_H

#include <ace/Guard_T.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ZRA_ApiContainer.h"

struct ApiContainerTestAccess {
  typedef std::unordered_map<int, std::vector<ApiContainer::ApiInfo>> Calls;
  typedef std::unordered_map<int, ApiContainer::ApiSymbol> Symbols;

  // Copies each thread's calls one by one under the container's lock, so the map returned stays
  // usable after the lock is released; a thread with no calls still gets an empty entry.
  static Calls calls() {
    ApiContainer& c = *ApiContainer::instance();
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_lock);
    Calls out;
    for (const auto& thread : c.apiInfoMap) {
      std::vector<ApiContainer::ApiInfo>& calls = out[thread.first];
      for (size_t i = 0; i < thread.second.size(); ++i) calls.push_back(thread.second[i]);
    }
    return out;
  }
  static Symbols symbols() {
    ApiContainer& c = *ApiContainer::instance();
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_lock);
    return c.apiContainer;
  }
  // Counted over the threads' calls, not taken from the container's count.
  static size_t held() {
    size_t n = 0;
    // Takes no lock itself; each calls() locks and unlocks once, so two threads summed here may
    // come from separate snapshots.
    for (auto& thread : calls()) n += thread.second.size();
    return n;
  }
  static void put(int thread, const std::vector<ApiContainer::ApiInfo>& threadCalls) {
    ApiContainer& c = *ApiContainer::instance();
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_lock);
    ApiContainer::Calls& calls = c.apiInfoMap[thread];
    // Keeps the container's count equal to the sum over threads: with m_held 10, 3 old calls and 5
    // new, it becomes 12.
    c.m_held = c.m_held - calls.size() + threadCalls.size();
    // Emptied first, so put() replaces the thread's calls rather than adding to them.
    calls = ApiContainer::Calls();
    for (const ApiContainer::ApiInfo& call : threadCalls) calls.append(call);
  }
  static void symbol(int api, const std::string& name, int total, int reserve = 0) {
    ApiContainer& c = *ApiContainer::instance();
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_lock);
    // operator[] creates the symbol when api is new.
    c.apiContainer[api].apiName = name;
    c.apiContainer[api].total = total;
    c.apiContainer[api].reserve = reserve;
  }
  static void clear() {
    ApiContainer& c = *ApiContainer::instance();
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_lock);
    c.apiInfoMap.clear();
    c.apiContainer.clear();
    // Reset with the maps so an emptied container reports zero held and dropped calls.
    c.m_held = 0;
    c.m_dropped = 0;
  }
};

#endif
