// A value behind a reader/writer lock that tells readers when it changed.
// Process-wide values are held in one inside a NoDestructor
// (base/no_destructor.h), or in a RetryableLazy (base/retryable_lazy.h) when
// their creation may fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace wyt_common {

namespace detail {
// The last stamp handed out; shared by every RwLocked so that no two values,
// nor two states of one value, ever carry the same stamp.
inline std::atomic<uint64_t> g_rw_stamps{0};
inline uint64_t next_rw_stamp() { return g_rw_stamps.fetch_add(1, std::memory_order_relaxed) + 1; }
}  // namespace detail

// A value behind a reader/writer lock. Its stamp tells a reader whether the
// value may have changed since it last looked: every write() gives it a new
// one, so what was made from the value under a stamp stays good while the
// stamp is the same.
template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T v) : value_(std::move(v)) {}

  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const T&>(value_));
  }
  // As read(), also handing `f` the stamp of the value it sees.
  template <class F>
  auto read_stamped(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const T&>(value_), stamp_.load(std::memory_order_relaxed));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mu_);
    // Restamped on every way out, a write that throws midway included, while
    // the lock is still held: a reader that sees the new stamp sees the change.
    struct Restamp {
      std::atomic<uint64_t>& stamp;
      ~Restamp() { stamp.store(detail::next_rw_stamp(), std::memory_order_release); }
    } restamp{stamp_};
    return f(value_);
  }
  T copy() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  // The stamp of the value as it stands; read without the lock.
  uint64_t stamp() const { return stamp_.load(std::memory_order_acquire); }
  std::shared_mutex& mutex() const { return mu_; }
  // Direct access; the caller holds mutex() in the right mode. A change made
  // this way is not stamped: only read through it.
  T& unlocked() { return value_; }
  const T& unlocked() const { return value_; }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
  std::atomic<uint64_t> stamp_{detail::next_rw_stamp()};
};

}  // namespace wyt_common
