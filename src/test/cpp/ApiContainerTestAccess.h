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

  static Calls calls() {
    ApiContainer& c = *ApiContainer::instance();
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_lock);
    return c.apiInfoMap;
  }
  static Symbols symbols() {
    ApiContainer& c = *ApiContainer::instance();
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_lock);
    return c.apiContainer;
  }
  static size_t held() {
    size_t n = 0;
    for (auto& thread : calls()) n += thread.second.size();
    return n;
  }
  static void put(int thread, std::vector<ApiContainer::ApiInfo> threadCalls) {
    ApiContainer& c = *ApiContainer::instance();
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_lock);
    c.apiInfoMap[thread] = std::move(threadCalls);
  }
  static void symbol(int api, const std::string& name, int total) {
    ApiContainer& c = *ApiContainer::instance();
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_lock);
    c.apiContainer[api].apiName = name;
    c.apiContainer[api].total = total;
  }
  static void clear() {
    ApiContainer& c = *ApiContainer::instance();
    ACE_Guard<ACE_Thread_Mutex> guard(c.m_lock);
    c.apiInfoMap.clear();
    c.apiContainer.clear();
    c.m_recorded = 0;
  }
};

#endif
