#include "ZRA_ApiContainer.h"

#include <ace/Guard_T.h>

#include "ZRA_OS.h"
#include "ZRA_Utils.h"

ApiContainer* ApiContainer::instance() {
  static ApiContainer* const container = new ApiContainer();
  return container;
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
  const int thread = static_cast<int>(ZRA_OS::gettid());
  if (m_held < MAX_RECORDED_CALLS) {
    apiInfoMap[thread].append(info);
    ++m_held;
    return;
  }
  // At the bound: constant work on the calling thread, whatever the others
  // hold. A call not recorded leaves its thread with none, so its end
  // cannot land on another call.
  ++m_dropped;
  auto calls = apiInfoMap.find(thread);
  if (calls != apiInfoMap.end() && !calls->second.empty()) calls->second.replaceOldest(info);
}

void ApiContainer::callEnd() {
  ACE_GUARD(ACE_Thread_Mutex, guard, m_lock);
  auto calls = apiInfoMap.find(static_cast<int>(ZRA_OS::gettid()));
  if (calls == apiInfoMap.end() || calls->second.empty()) return;
  calls->second.newest().endTime = ZRA_OS::nanotime();
}
