// Starting the process's logging: once per process, a file logger in the log
// directory, with the level specification of the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/log/log_levels.h"
#include "libs/wyt_common/src/log/logger.h"

namespace wyt_common::logging {

// The environment variable whose value replaces the default level
// specification (log_levels.h gives its form). A value that cannot be parsed
// turns logging off for the life of the process.
inline constexpr const char* kLogEnvVar = "TESSAREL_LOG";

// The handle of the started logger. Dropping it flushes the logger and, when
// the log file is already open, stops its clean-up worker; the logger stays
// registered, so later records are still written.
class LogHandle {
 public:
  explicit LogHandle(log::FileLogger* logger) : logger_(logger) {}
  LogHandle(LogHandle&& other) noexcept : logger_(other.logger_) { other.logger_ = nullptr; }
  LogHandle& operator=(LogHandle&& other) noexcept;
  LogHandle(const LogHandle&) = delete;
  LogHandle& operator=(const LogHandle&) = delete;
  ~LogHandle();

  const log::LogSpec& spec() const { return logger_->spec(); }
  log::FileLogger& writer() const { return *logger_; }

 private:
  void release();
  log::FileLogger* logger_;
};

// Starts logging, the first time only: the log directory is `log_directory()`
// with `name` pushed onto it (see push_path), records are written directly on
// the logging thread (`is_async` false) or through a writer thread. Returns
// nothing on every later call, when the specification cannot be parsed, and
// when another logger is already registered.
std::optional<LogHandle> init_log(bool is_async, std::string_view name);

// init_log with the log directory given.
std::optional<LogHandle> init_log_in(bool is_async, std::string_view name,
                                     std::string log_directory);

// The specification for the environment variable's value (nullptr when it is
// not set): the value when it is valid UTF-8, else the default.
Result<log::LogSpec> log_spec_from_env(const char* value);

// `name` pushed onto `base` as a path: an empty name adds nothing, a name
// beginning with "/" replaces the base. An empty base stays empty: without a
// log directory nothing is written, rather than a relative one being used.
std::string push_path(std::string base, std::string_view name);

}  // namespace wyt_common::logging
