// Writes a few lines through the agent's file logger into $ZRA_LOG_FILE_PATH
// and waits until the sink has written them.
#include <chrono>
#include <thread>

#include "ZRA_Logger.h"
#include "ZRA_LoggerSink.h"
#include "ZRA_TablePrinter.h"
#include "ZRA_Utils.h"

// Logs the library folder, a rendered table and a hash through the file logger. It then polls the
// sink's queue every 10 ms, at most 500 times (5 s), until the queue is empty. The extra 50 ms
// sleep lets the last message taken from the queue finish writing before exit.
int main() {
  ZRA_Logger::setLogPath("/tmp");
  std::string folder;
  ZRA_Utils::getAgentLibPath(folder);
  ZRA_LOG_INFO("demo started, code loaded from " << folder);
  ZRA_LOG_DEBUG("a DEBUG line is never written");
  // The table is rendered into a stream first, so the whole table goes out as one INFO message.
  zra::utils::VariadicTable<std::string, std::string> modes({"Mode", "Status"}, "Profiling modes", 10, 1);
  modes.addRow("CPU", "on");
  modes.addRow("MEMORY", "off");
  std::stringstream table;
  modes.print(table);
  ZRA_LOG_INFO(table.str());
  ZRA_LOG_ERROR("murmurhash3(\"hello\", 0) = " << ZRA_Utils::murmurhash3("hello", 5, 0));
  auto& queue = *ZRA_Logger::instance(ZRA_Logger::LG_FILE)->sink()->msg_queue();
  for (int i = 0; i < 500 && queue.message_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
