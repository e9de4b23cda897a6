// The logging facade. Every record has a level, a target (the module path of the
// code that logs it, e.g. "libtessarel::ipc"), the source file and line, and the
// message. One logger is installed for the process; until then records are
// dropped. Never log a message payload, frame bytes or a secret.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wyt_common::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;
  uint32_t line;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() {}
};

// Installs `logger` (not owned; it must outlive every later record) and the
// most detailed level any target may log at. Returns the logger it replaced,
// once no thread is still handing a record to it. A logger must not install
// another from inside log().
Logger* set_logger(Logger* logger, Level max_level);
// Installs `logger` only when none is installed; false when one already is.
bool try_set_logger(Logger* logger, Level max_level);
Logger* current_logger();
Level max_level();

// Whether the installed logger takes records of `level` for `target`.
bool logger_enabled(Level level, std::string_view target);

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > static_cast<int>(max_level())) return false;
  return logger_enabled(level, target);
}

void write(Level level, std::string_view target, const char* file, uint32_t line,
           std::string message);

// Keeps every record in memory, for tests. Installing it replaces the logger
// for its lifetime.
class CaptureLogger : public Logger {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::string file;
    uint32_t line;
    std::string message;
  };
  explicit CaptureLogger(Level max = Level::Trace);
  ~CaptureLogger() override;
  bool enabled(Level level, std::string_view) const override;
  void log(const Record& record) override;

  std::vector<Entry> entries() const;
  std::vector<std::string> messages() const;
  // True when some record's message contains `needle`.
  bool contains(std::string_view needle) const;
  // Forgets every record kept so far. Limited records (limited.h) are
  // written afresh afterwards, as to a newly installed logger.
  void clear();

 private:
  Level max_;
  Logger* previous_;
  Level previous_max_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace wyt_common::log

#define WYT_LOG(level, target, ...)                                                          \
  do {                                                                                       \
    if (::wyt_common::log::enabled(level, target))                                           \
      ::wyt_common::log::write(level, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)

#define LOG_ERROR(target, ...) WYT_LOG(::wyt_common::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) WYT_LOG(::wyt_common::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) WYT_LOG(::wyt_common::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) WYT_LOG(::wyt_common::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) WYT_LOG(::wyt_common::log::Level::Trace, target, __VA_ARGS__)
