// A process-wide value whose creation may fail: tried again on the next use
// until it succeeds, then kept for the life of the process.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "libs/wyt_common/src/base/no_destructor.h"
#include "libs/wyt_common/src/base/result.h"
#include "libs/wyt_common/src/base/rw_locked.h"

namespace wyt_common {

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
