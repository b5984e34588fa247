#include "ZRA_LogRate.h"

#include "ZRA_Logger.h"

bool ZRA_LogRate::fileLoggerGate(ACE_UINT32 i_seconds, const std::string& i_id) {
  return ZRA_Logger::ref(ZRA_Logger::LG_FILE).checkRate(i_seconds, i_id);
}

bool ZRA_LogRate::due(ACE_UINT64& o_count) noexcept {
  m_count.fetch_add(1, std::memory_order_relaxed);
  try {
    if (!m_gate(m_seconds, m_id)) return false;
  } catch (...) {
    // Callers run in JVMTI callbacks and task loops: nothing may escape.
    return false;
  }
  // Occurrences of other threads since the grant belong to this line too.
  o_count = m_count.exchange(0, std::memory_order_relaxed);
  return true;
}

std::string ZRA_LogRate::times(ACE_UINT64 i_count) {
  return "(" + std::to_string(i_count) + " times since the last such line)";
}
