// Process-wide values behind a reader/writer lock. Plain process-wide state is
// held in a NoDestructor (base/no_destructor.h); RetryableLazy is for a value
// whose creation may fail and is tried again on the next use.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/result.h"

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

namespace lazy_internal {

// Every RetryableLazy alive, so that tests can make them all forget at once.
class Forgettable {
 public:
  virtual void forget() = 0;

  static std::mutex& registry_mutex() {
    static NoDestructor<std::mutex> mu;
    return *mu;
  }
  static std::vector<Forgettable*>& registry() {
    static NoDestructor<std::vector<Forgettable*>> all;
    return *all;
  }

 protected:
  Forgettable() {
    std::lock_guard lock(registry_mutex());
    registry().push_back(this);
  }
  ~Forgettable() {
    std::lock_guard lock(registry_mutex());
    auto& all = registry();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }
  Forgettable(const Forgettable&) = delete;
  Forgettable& operator=(const Forgettable&) = delete;
};

}  // namespace lazy_internal

// A RwLocked<T> created on first use by a creation that may fail. A failed
// creation leaves nothing behind, so the next use tries again; once created,
// the value stays for the life of the process. Callers that arrive during a
// creation wait for it.
template <class T>
class RetryableLazy final : private lazy_internal::Forgettable {
 public:
  // `create` returns Result<T>.
  template <class Create>
  Result<RwLocked<T>*> get(Create&& create) {
    if (RwLocked<T>* p = value_.load(std::memory_order_acquire)) return p;
    std::lock_guard lock(creating_);
    if (RwLocked<T>* p = value_.load(std::memory_order_relaxed)) return p;
    Result<T> made = create();
    if (!made) return made.error();
    auto* p = new RwLocked<T>(std::move(*made));
    value_.store(p, std::memory_order_release);
    return p;
  }

 private:
  void forget() override {
    std::lock_guard lock(creating_);
    if (RwLocked<T>* p = value_.exchange(nullptr)) retired_.push_back(p);
  }

  std::mutex creating_;
  std::atomic<RwLocked<T>*> value_{nullptr};
  // Forgotten values, kept because a caller may still hold one.
  std::vector<RwLocked<T>*> retired_;
};

// For tests only: every RetryableLazy in the process forgets its value, so that
// the next use creates it again, as the first use in a fresh process does.
// References handed out before stay valid (forgotten values are kept). No use
// may be under way meanwhile.
inline void forget_every_retryable_lazy() {
  std::lock_guard lock(lazy_internal::Forgettable::registry_mutex());
  for (lazy_internal::Forgettable* f : lazy_internal::Forgettable::registry()) f->forget();
}

}  // namespace wyt_common
