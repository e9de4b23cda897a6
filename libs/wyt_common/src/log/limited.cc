/*
 * Decides whether a repeated log record is written now or only counted. The keyed limiter picks a
 * plain limiter by key under its own lock, then lets that one decide under its lock. Both compare
 * the logger generation, so a new logger resets them.
 */
#include "libs/wyt_common/src/log/limited.h"

#include <fmt/format.h>

namespace wyt_common::log {

std::optional<uint64_t> RecordLimiter::admit(Clock::time_point now) {
  const uint64_t generation = logger_generation();
  std::lock_guard lock(mu_);
  // The cast drops fractions: 4999 ms after the last written record counts as 4 seconds and is
  // suppressed, 5000 ms counts as 5 and is written.
  if (!last_written_ || generation != generation_ ||
      std::chrono::duration_cast<std::chrono::seconds>(now - *last_written_).count() >=
          kWindowSeconds) {
    last_written_ = now;
    generation_ = generation;
    const uint64_t n = suppressed_;
    suppressed_ = 0;
    return n;
  }
  ++suppressed_;
  return std::nullopt;
}

std::optional<uint64_t> KeyedRecordLimiter::admit(std::string_view key,
                                                  RecordLimiter::Clock::time_point now) {
  const uint64_t generation = logger_generation();
  std::shared_ptr<RecordLimiter> limiter;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) {
      // Keys of the former logger's records no longer take the places of
      // this one's.
      by_key_.clear();
      others_ = std::make_shared<RecordLimiter>();
      generation_ = generation;
    }
    // Known keys are looked up before the limit is checked, so they keep their windows when the
    // map is full.
    if (auto it = by_key_.find(key); it != by_key_.end()) {
      limiter = it->second;
    } else if (by_key_.size() < kMaxKeys) {
      limiter =
          by_key_.try_emplace(std::string(key), std::make_shared<RecordLimiter>()).first->second;
    } else {
      limiter = others_;
    }
  }
  // Taken after this limiter's own lock is released: the two never nest.
  return limiter->admit(now);
}

std::string suppressed_suffix(uint64_t n) {
  return n > 0 ? fmt::format(" (suppressed {} similar events)", n) : std::string();
}

}  // namespace wyt_common::log
