/*
 * Holds the process-wide logger with its level limit and passes records to it, and implements the
 * capturing logger used in tests. Callers ask enabled() first, which compares the level with the
 * limit before taking any lock, and then call write(). Writers share one mutex that installers
 * take exclusively. Each installation also advances a generation number, by which the rate
 * limiters notice the change.
 */
#include "libs/wyt_common/src/log/log.h"

#include <shared_mutex>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/log/limited.h"

namespace wyt_common::log {
namespace {
std::atomic<Logger*> g_logger{nullptr};
// Starts at Off, so records from Error to Trace are turned away before any logger is installed.
std::atomic<int> g_max{0};
std::atomic<uint64_t> g_generation{0};

// Held shared while a record is handed to the logger and exclusively while the
// logger is replaced, so a replaced logger is never called after set_logger
// returns (a detached worker may be logging just then).
std::shared_mutex& swap_mutex() {
  static NoDestructor<std::shared_mutex> mu;
  return *mu;
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    // Values outside the enumeration also end up at the final return.
    case Level::Off:
      break;
  }
  return "OFF";
}

Logger* set_logger(Logger* logger, Level max) {
  // Waits for records being handed over to finish. Installing from inside log() would wait for the
  // caller's own shared lock.
  std::unique_lock swap(swap_mutex());
  g_max.store(static_cast<int>(max), std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  return g_logger.exchange(logger, std::memory_order_acq_rel);
}

bool try_set_logger(Logger* logger, Level max) {
  // The level goes in first so that no record slips past it once the logger
  // is visible; the mutex keeps two installers from mixing their levels.
  static NoDestructor<std::mutex> mu;
  std::lock_guard lock(*mu);
  std::unique_lock swap(swap_mutex());
  // Returns before the level or generation is touched, so a refused call leaves the current
  // logger's settings alone.
  if (g_logger.load(std::memory_order_acquire) != nullptr) return false;
  g_max.store(static_cast<int>(max), std::memory_order_release);
  Logger* expected = nullptr;
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  return g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

uint64_t logger_generation() { return g_generation.load(std::memory_order_acquire); }

Logger* current_logger() { return g_logger.load(std::memory_order_acquire); }

Level max_level() { return static_cast<Level>(g_max.load(std::memory_order_acquire)); }

bool logger_enabled(Level level, std::string_view target) {
  std::shared_lock swap(swap_mutex());
  Logger* l = current_logger();
  return l && l->enabled(level, target);
}

void write(Level level, std::string_view target, const char* file, uint32_t line,
           std::string message) {
  std::shared_lock swap(swap_mutex());
  // Read again under this lock, because the logger may have changed since enabled() was asked.
  Logger* l = current_logger();
  if (!l) return;
  // The record only views the caller's strings and the local message, so a logger that keeps it
  // must copy the text.
  l->log(Record{level, target, file, line, message});
}

CaptureLogger::CaptureLogger(Level max) : max_(max) {
  // Must be read before set_logger overwrites it. Nested captures have to end in reverse order,
  // since each puts back the logger and level it found.
  previous_max_ = max_level();
  previous_ = set_logger(this, max);
}

CaptureLogger::~CaptureLogger() { set_logger(previous_, previous_max_); }

bool CaptureLogger::enabled(Level level, std::string_view) const {
  // A limit of Warn (2) takes Error (1) and Warn (2) but not Info (3).
  return static_cast<int>(level) <= static_cast<int>(max_);
}

void CaptureLogger::log(const Record& r) {
  // Needed although write() holds a lock: that one is shared, so several threads can arrive here
  // at once.
  std::lock_guard lock(mu_);
  entries_.push_back(
      {r.level, std::string(r.target), std::string(r.file), r.line, std::string(r.message)});
}

std::vector<CaptureLogger::Entry> CaptureLogger::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> CaptureLogger::messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.message);
  return out;
}

bool CaptureLogger::contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e.message.find(needle) != std::string::npos) return true;
  return false;
}

void CaptureLogger::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  // Makes limiters see a new generation although the logger stays the same.
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace wyt_common::log
