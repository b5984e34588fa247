#include "ZRA_ApiContainer.h"

#include <ace/Guard_T.h>

#include <algorithm>

#include "ZRA_Logger.h"
#include "ZRA_OS.h"
#include "ZRA_Utils.h"

ApiContainer* ApiContainer::instance() {
  static ApiContainer container;
  return &container;
}

int ApiContainer::api2Symbol(std::string apiName) {
  int id = static_cast<int>(ZRA_Utils::murmurhash3(apiName.data(), static_cast<ACE_UINT32>(apiName.size()), 0));
  ApiSymbol& symbol = apiContainer[id];
  symbol.apiName = std::move(apiName);
  ++symbol.total;
  return id;
}

void ApiContainer::callStart(std::string value) {
  ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
  ApiInfo info;
  info.apiId = api2Symbol(std::move(value));
  info.startTime = ZRA_OS::nanotime();
  info.endTime = 0;
  apiInfoMap[static_cast<int>(ZRA_OS::gettid())].push_back(info);
  if (++m_recorded > MAX_RECORDED_CALLS) trim();
}

void ApiContainer::callEnd() {
  ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
  auto calls = apiInfoMap.find(static_cast<int>(ZRA_OS::gettid()));
  if (calls == apiInfoMap.end() || calls->second.empty()) return;
  calls->second.back().endTime = ZRA_OS::nanotime();
}

void ApiContainer::trim() {
  size_t before = 0;
  size_t kept = 0;
  for (auto thread = apiInfoMap.begin(); thread != apiInfoMap.end();) {
    std::vector<ApiInfo>& calls = thread->second;
    before += calls.size();
    calls.erase(std::remove_if(calls.begin(), calls.end(), [](const ApiInfo& c) { return c.endTime != 0; }),
                calls.end());
    kept += calls.size();
    thread = calls.empty() ? apiInfoMap.erase(thread) : std::next(thread);
  }
  // Open calls only: calls nested in another are never closed, so they can
  // fill the container by themselves.
  if (kept > MAX_RECORDED_CALLS / 2) {
    kept = 0;
    for (auto thread = apiInfoMap.begin(); thread != apiInfoMap.end();) {
      std::vector<ApiInfo>& calls = thread->second;
      calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>((calls.size() + 1) / 2));
      kept += calls.size();
      thread = calls.empty() ? apiInfoMap.erase(thread) : std::next(thread);
    }
  }
  for (auto& thread : apiInfoMap) thread.second.shrink_to_fit();
  m_recorded = kept;
  ZRA_LOG_INFO("API call container is full, dropped " << static_cast<ACE_UINT64>(before - kept) << " recorded calls");
}
