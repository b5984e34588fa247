// Agent options, the host installation's apm.config, and the log and work
// folders named after the application and instance.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <istream>
#include <sstream>
#include <vector>

#include "ZRA_AgentGlobal.h"
#include "ZRA_Logger.h"
#include "ZRA_Utils.h"

namespace {

const char CONFIG_FILE_SUFFIX[] = "/../../apm.config";
const char WHITESPACE[] = " \n\t\v\r\f";
const char DEFAULT_APP_NAME[] = "";
const char DEFAULT_INSTANCE_NAME[] = "default";
const size_t READ_CHUNK = 4096;

// The parts of `text` between the separators; an empty part counts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

// Names become one folder under the log base: a "/" or a ".." would move the
// log folder elsewhere.
bool isSafeFolderName(const std::string& name) { return name.find('/') == std::string::npos && name != ".."; }

// The first source that has the name: the option, the file, the environment.
std::string settleName(const char* key, const boost::optional<std::string>& option, const ConfigReader& reader,
                       const std::string& fallback) {
  if (option) return *option;
  if (auto fromFile = reader.getConfigFileParam(key)) return *fromFile;
  return envOr(key, fallback);
}

// apm.config is a few lines: a larger file is refused unread rather than held
// in memory whole while the JVM waits for it.
const off_t CONFIG_FILE_LIMIT = 1048576;

enum class FileRead { READ, NOT_READ, TOO_LARGE };

// The whole text of a regular file of at most `limit` bytes. The JVM waits for
// this at start or attach: a blocking open of a FIFO would wait for a writer
// for ever, so the open does not block, and the type and size come from the
// descriptor itself (a name checked first could be swapped after). A file
// that grows after fstat is read no further than one byte past the limit.
// On TOO_LARGE, o_size is its size (at least limit + 1).
FileRead readRegularFile(const std::string& path, off_t limit, std::string& o_text, off_t& o_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FileRead::NOT_READ;
  struct stat info;
  FileRead result = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? FileRead::READ : FileRead::NOT_READ;
  if (result == FileRead::READ && info.st_size > limit) {
    result = FileRead::TOO_LARGE;
    o_size = info.st_size;
  }
  const size_t most = static_cast<size_t>(limit) + 1;
  char chunk[READ_CHUNK];
  while (result == FileRead::READ) {
    ssize_t n = ::read(fd, chunk, std::min(sizeof(chunk), most - o_text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = FileRead::NOT_READ;
    if (n <= 0) break;
    o_text.append(chunk, static_cast<size_t>(n));
    if (o_text.size() == most) {
      result = FileRead::TOO_LARGE;
      o_size = ::fstat(fd, &info) == 0 ? std::max<off_t>(info.st_size, most) : most;
    }
  }
  ::close(fd);
  if (result != FileRead::READ) o_text.clear();
  return result;
}

}  // namespace

void ZRA_AgentGlobal::read_argv(const char* options) {
  if (options == nullptr) return;
  for (const std::string& item : split(options, ',')) {
    std::vector<std::string> parts = split(item, '=');
    if (parts.size() == 2) m_argv_map[parts[0]] = parts[1];
  }
}

void ZRA_AgentGlobal::read_conf() {
  std::string folder;
  // A failed lookup leaves the folder empty; the path is then tried as it is.
  ZRA_Utils::getAgentLibPath(folder);
  read_conf(folder + CONFIG_FILE_SUFFIX);
}

void ZRA_AgentGlobal::read_conf(const std::string& file) {
  ConfigReader reader(file, "=", "#");

  std::string logBase;
  if (auto path = reader.getConfigFileParam("log.path")) {
    logBase = *path;
  } else {
    logBase = envOr("HOME", "");
  }
  logBase += "/apm";

  std::string appName = settleName("appName", getConfParam("appName"), reader, DEFAULT_APP_NAME);
  if (!isSafeFolderName(appName)) {
    ZRA_CONSOLE_ERROR("Refusing application name [" << appName << "] : a folder name must not contain '/' or be '..'"
                                                     << " , using [" << DEFAULT_APP_NAME << "]");
    appName = DEFAULT_APP_NAME;
  }
  std::string instanceName = settleName("instanceName", getConfParam("instanceName"), reader, DEFAULT_INSTANCE_NAME);
  if (!isSafeFolderName(instanceName)) {
    ZRA_CONSOLE_ERROR("Refusing instance name [" << instanceName << "] : a folder name must not contain '/' or be '..'"
                                                 << " , using [" << DEFAULT_INSTANCE_NAME << "]");
    instanceName = DEFAULT_INSTANCE_NAME;
  }

  if (!logBase.empty() && !appName.empty() && !instanceName.empty()) {
    ZRA_Logger::setLogPath(logBase + "/instances/" + appName + "-" + instanceName + "/logs/profiler");
    m_argv_map["work_folder"] = logBase;
  }
}

ConfigReader::ConfigReader() : m_Delimiter("="), m_Comment("#") {}

ConfigReader::ConfigReader(const std::string& fileName, const std::string& delimiter, const std::string& comment)
    : m_Delimiter(delimiter), m_Comment(comment) {
  std::string text;
  off_t size = 0;
  switch (readRegularFile(fileName, CONFIG_FILE_LIMIT, text, size)) {
    case FileRead::READ:
      break;
    case FileRead::NOT_READ:
      ZRA_CONSOLE_INFO("config file not found.");
      return;
    case FileRead::TOO_LARGE:
      ZRA_CONSOLE_INFO("config file [" << fileName << "] of " << static_cast<ACE_INT64>(size)
                                       << " bytes is larger than " << static_cast<ACE_INT64>(CONFIG_FILE_LIMIT)
                                       << " bytes , not read.");
      return;
  }
  std::istringstream in(text);
  in >> *this;
}

boost::optional<std::string> ConfigReader::getConfigFileParam(const char* key) const {
  if (key == nullptr) return boost::none;
  auto it = m_Contents.find(key);
  if (it == m_Contents.end()) return boost::none;
  return it->second;
}

void ConfigReader::Trim(std::string& text) {
  size_t first = text.find_first_not_of(WHITESPACE);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  size_t last = text.find_last_not_of(WHITESPACE);
  text = text.substr(first, last - first + 1);
}

std::istream& operator>>(std::istream& is, ConfigReader& reader) {
  const std::string& delimiter = reader.m_Delimiter;
  const std::string& comment = reader.m_Comment;
  std::string pending;  // one line of look-ahead read by a continuation
  while (is || !pending.empty()) {
    std::string line;
    if (!pending.empty()) {
      line.swap(pending);
    } else {
      std::getline(is, line);
    }
    line = line.substr(0, line.find(comment));
    size_t at = line.find(delimiter);
    if (at == std::string::npos) continue;

    std::string key = line.substr(0, at);
    std::string value = line.substr(at + delimiter.size());
    // Lines without a delimiter continue the value.
    bool more = true;
    while (more && is) {
      std::getline(is, pending);
      more = false;
      std::string copy = pending;
      ConfigReader::Trim(copy);
      if (copy.empty()) break;
      pending = pending.substr(0, pending.find(comment));
      if (pending.find(delimiter) != std::string::npos) break;
      copy = pending;
      ConfigReader::Trim(copy);
      if (!copy.empty()) value += "\n";
      value += pending;
      pending.clear();
      more = true;
    }
    ConfigReader::Trim(key);
    ConfigReader::Trim(value);
    reader.m_Contents[key] = value;
  }
  return is;
}
