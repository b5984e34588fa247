// A log line that a tick or an event may repeat, written at most once per
// period: the file logger's checkRate grants it under the line's own id, and
// the line then tells how often it came up since the last one written. A
// condition that holds on every 50 ms tick would otherwise fill the log, and
// rotation would throw away the lines that matter.
//
// Any thread: the count is atomic and checkRate holds the logger's lock. An
// occurrence costs that count and one checkRate. Trivially destructible and
// built at compile time, so a static one serves threads that still run while
// the process exits.
#ifndef ZRA_LOG_RATE_H
#define ZRA_LOG_RATE_H

#include <ace/Basic_Types.h>

#include <atomic>
#include <string>

#include "ZRA_Utils.h"

class ZRA_LogRate {
 public:
  // Whether the line of that id may be written now, at most once per that
  // many seconds.
  typedef bool (*Gate)(ACE_UINT32 i_seconds, const std::string& i_id);
  // The file logger's checkRate.
  static bool fileLoggerGate(ACE_UINT32 i_seconds, const std::string& i_id);

  // i_id: a text of static storage, unique to the line.
  constexpr explicit ZRA_LogRate(const char* i_id, Gate i_gate = &fileLoggerGate,
                                 ACE_UINT32 i_seconds = zra::utils::ERROR_LOG_RATE_SECONDS)
      : m_id(i_id), m_gate(i_gate), m_seconds(i_seconds), m_count(0) {}
  ZRA_LogRate(const ZRA_LogRate&) = delete;
  ZRA_LogRate& operator=(const ZRA_LogRate&) = delete;

  // Counts one occurrence. True when the line is to be written now: o_count
  // then holds the occurrences since the last line written, this one
  // included, and counting starts again.
  bool due(ACE_UINT64& o_count) noexcept;

  // What a rate-limited line ends with: "(N times since the last such line)".
  static std::string times(ACE_UINT64 i_count);

 private:
  const char* const m_id;
  const Gate m_gate;
  const ACE_UINT32 m_seconds;
  std::atomic<ACE_UINT64> m_count;
};

#endif
