/*
 * Formats each log call into a line and appends it to one mutex-guarded list, which tests read as
 * a copy or clear. Formatting and the optional echo to standard error happen before the lock is
 * taken, so the lock covers only the append.
 */
#include "libs/macplat/src/system_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libs/macplat/src/cf_object.h"
#include "libs/macplat/testing/system_log_model.h"

namespace macplat::model {
namespace {
struct SystemLog {
  std::mutex mu;
  std::vector<std::string> lines;
};
SystemLog& system_log() {
  // Allocated once and never destroyed, so logging still works while other static objects are
  // being torn down.
  static auto& s = *new SystemLog;
  return s;
}
}  // namespace

std::vector<std::string> system_log_lines() {
  auto& s = system_log();
  std::lock_guard lock(s.mu);
  return s.lines;
}

void clear_system_log() {
  auto& s = system_log();
  std::lock_guard lock(s.mu);
  s.lines.clear();
}

}  // namespace macplat::model

void NSLog(CFStringRef format, ...) {
  if (format == nullptr) return;
  const char* fmt = format->bytes.c_str();
  va_list ap;
  va_start(ap, format);
  va_list again;
  // The measuring pass uses up `ap`, so the writing pass needs its own copy.
  va_copy(again, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string line;
  if (n > 0) {
    // vsnprintf also writes a terminator: "Display 7" measures 9, is written into 10 bytes and is
    // cut back to 9. An empty or failed format still logs an empty line.
    line.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), fmt, again);
    line.resize(static_cast<size_t>(n));
  }
#pragma GCC diagnostic pop
  va_end(again);
  va_end(ap);
  const char* echo = std::getenv("MACPLAT_SYSLOG_ECHO");
  if (echo != nullptr && std::strcmp(echo, "1") == 0) std::fprintf(stderr, "%s\n", line.c_str());
  auto& s = macplat::model::system_log();
  std::lock_guard lock(s.mu);
  s.lines.push_back(std::move(line));
}
