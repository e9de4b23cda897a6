// Rate limits for the records a peer can make this process write at will: one
// per message it sends, per connection it opens, per request during an outage.
// Each kind of record (each call site of LOG_*_LIMITED) has a window of its own:
// the first record is written, then at most one per 5 whole seconds. Those in
// between are counted, and the count is told with the next one written, however
// late, as " (suppressed N similar events)". A newly installed logger starts
// every window afresh, so the first record of each kind always reaches it.
// Where one call site writes about several things (one record per file), a
// keyed limiter gives each its own window.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/log/log.h"

namespace wyt_common::log {

class RecordLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int64_t kWindowSeconds = 5;

  // Records one record of this kind made at `now`. When it is to be written,
  // returns the number suppressed since the last written one (the count
  // starts over); when it is suppressed, counts it and returns nothing.
  std::optional<uint64_t> admit(Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> last_written_;
  uint64_t generation_ = 0;
  uint64_t suppressed_ = 0;
};

// Limiters of one kind of record, one per key (a file's path, say). The first
// kMaxKeys keys have a window each; any later key shares one window with every
// other later key, so a key that varies never makes the limiter grow.
class KeyedRecordLimiter {
 public:
  static constexpr size_t kMaxKeys = 16;

  // As RecordLimiter::admit, in the window of `key`.
  std::optional<uint64_t> admit(std::string_view key,
                                RecordLimiter::Clock::time_point now = RecordLimiter::Clock::now());

 private:
  std::mutex mu_;
  // Forgotten when another logger is installed, as every window starts afresh
  // then; a record being admitted keeps its limiter alive meanwhile.
  std::map<std::string, std::shared_ptr<RecordLimiter>, std::less<>> by_key_;
  std::shared_ptr<RecordLimiter> others_ = std::make_shared<RecordLimiter>();
  uint64_t generation_ = 0;
};

// " (suppressed N similar events)"; empty when `n` is 0.
std::string suppressed_suffix(uint64_t n);

// Counts the loggers installed so far; a limiter compares it with the one its
// last written record went to.
uint64_t logger_generation();

}  // namespace wyt_common::log

// As WYT_LOG, through the call site's own limiter; `text` must be a literal.
// A record of a disabled level is neither written nor counted.
#define WYT_LOG_LIMITED(level, target, text, ...)                                     \
  do {                                                                                \
    static ::wyt_common::NoDestructor<::wyt_common::log::RecordLimiter> wyt_limiter_; \
    if (::wyt_common::log::enabled(level, target)) {                                  \
      if (auto wyt_suppressed_ = wyt_limiter_->admit()) {                             \
        ::wyt_common::log::write(                                                     \
            level, target, __FILE__, __LINE__,                                        \
            fmt::format(text "{}" __VA_OPT__(, ) __VA_ARGS__,                         \
                        ::wyt_common::log::suppressed_suffix(*wyt_suppressed_)));     \
      }                                                                               \
    }                                                                                 \
  } while (0)

// As WYT_LOG_LIMITED, in the window of `key` among the call site's keys.
#define WYT_LOG_LIMITED_BY(key, level, target, text, ...)                                  \
  do {                                                                                     \
    static ::wyt_common::NoDestructor<::wyt_common::log::KeyedRecordLimiter> wyt_limiter_; \
    if (::wyt_common::log::enabled(level, target)) {                                       \
      if (auto wyt_suppressed_ = wyt_limiter_->admit(key)) {                               \
        ::wyt_common::log::write(                                                          \
            level, target, __FILE__, __LINE__,                                             \
            fmt::format(text "{}" __VA_OPT__(, ) __VA_ARGS__,                              \
                        ::wyt_common::log::suppressed_suffix(*wyt_suppressed_)));          \
      }                                                                                    \
    }                                                                                      \
  } while (0)

#define LOG_ERROR_LIMITED(target, ...) \
  WYT_LOG_LIMITED(::wyt_common::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN_LIMITED(target, ...) \
  WYT_LOG_LIMITED(::wyt_common::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO_LIMITED(target, ...) \
  WYT_LOG_LIMITED(::wyt_common::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG_LIMITED(target, ...) \
  WYT_LOG_LIMITED(::wyt_common::log::Level::Debug, target, __VA_ARGS__)
#define LOG_ERROR_LIMITED_BY(key, target, ...) \
  WYT_LOG_LIMITED_BY(key, ::wyt_common::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN_LIMITED_BY(key, target, ...) \
  WYT_LOG_LIMITED_BY(key, ::wyt_common::log::Level::Warn, target, __VA_ARGS__)
