/*
 * Starts one file logger per process and gives the caller that registers it a handle. The two
 * public starters differ only in where the directory comes from; they meet in start_once, which
 * joins the path, reads the level specification from the environment, builds the logger and
 * registers it. The handle borrows the logger: releasing it flushes but does not delete.
 */
#include "libs/wyt_common/src/log_init/log_init.h"

#include <cstdlib>
#include <functional>
#include <mutex>

#include "libs/macplat/src/invocation.h"
#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/utf8.h"
#include "libs/wyt_common/src/config/config.h"

namespace wyt_common::logging {

LogHandle& LogHandle::operator=(LogHandle&& other) noexcept {
  if (this != &other) {
    // Lets go of the logger held so far, which would otherwise be overwritten unflushed; the check
    // above keeps a self-move from emptying the handle.
    release();
    logger_ = other.logger_;
    other.logger_ = nullptr;
  }
  return *this;
}

LogHandle::~LogHandle() { release(); }

void LogHandle::release() {
  // Null after a move or an earlier release, so a second call does nothing.
  if (!logger_) return;
  logger_->flush();
  logger_->stop_cleanup();
  logger_ = nullptr;
}

Result<log::LogSpec> log_spec_from_env(const char* value) {
  if (value != nullptr && is_valid_utf8(std::string_view(value))) return log::LogSpec::parse(value);
  return log::LogSpec::parse(log::kDefaultLogSpec);
}

std::string push_path(std::string base, std::string_view name) {
  // The empty base is tested before the absolute name: "" with "/var/log/x" gives "", not
  // "/var/log/x".
  if (name.empty() || base.empty()) return base;
  if (name.front() == '/') return std::string(name);
  if (base.back() != '/') base += '/';
  base += name;
  return base;
}

namespace {

// The directory is looked up inside the once guard: later calls touch nothing.
// Not a template: one guard for every caller.
std::optional<LogHandle> start_once(bool is_async, std::string_view name,
                                    const std::function<std::string()>& directory_of) {
  static NoDestructor<std::once_flag> once;
  std::optional<LogHandle> handle;
  // A return from the lambda, the early ones included, spends the guard, so a failed start is not
  // tried again.
  std::call_once(*once, [&] {
    std::string directory = push_path(directory_of(), name);
    auto spec = log_spec_from_env(std::getenv(kLogEnvVar));
    if (!spec.ok()) return;
    log::FileLoggerOptions options;
    options.directory = std::move(directory);
    options.stem = log::program_stem(macplat::invocation_name().value_or(""));
    options.is_async = is_async;
    // Read here because the next statement moves the specification away.
    log::Level max = spec->max_level();
    // Never destroyed: records may come from detached workers while the
    // process exits.
    auto* logger = new log::FileLogger(std::move(*spec), std::move(options));
    if (!log::try_set_logger(logger, max)) {
      delete logger;
      return;
    }
    handle.emplace(logger);
  });
  return handle;
}

}  // namespace

std::optional<LogHandle> init_log_in(bool is_async, std::string_view name,
                                     std::string log_directory) {
  return start_once(is_async, name, [&] { return std::move(log_directory); });
}

std::optional<LogHandle> init_log(bool is_async, std::string_view name) {
  return start_once(is_async, name, [] { return config::log_directory(); });
}

}  // namespace wyt_common::logging
