// Makes large allocations fail while a test asks for it, so that the test
// sees what a reader does when memory runs out, through the allocations the
// reader really makes. A test binary that uses it replaces the global
// operator new and delete once: `WYT_TESTING_REPLACE_OPERATOR_NEW()` at file
// scope in exactly one of its files (a second one fails to link).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace wyt_common::testing {

inline std::atomic<size_t> g_allocations_fail_from{SIZE_MAX};
inline std::atomic<size_t> g_allocations_failed{0};

// While it lives, every allocation through operator new of `bytes` or more
// fails (std::bad_alloc, or null from the nothrow forms).
class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(size_t bytes) : failed_before_(g_allocations_failed.load()) {
    g_allocations_fail_from.store(bytes);
  }
  ~FailLargeAllocations() { g_allocations_fail_from.store(SIZE_MAX); }
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;

  // Allocations refused since this began.
  size_t failed() const { return g_allocations_failed.load() - failed_before_; }

 private:
  size_t failed_before_;
};

inline void* allocate_unless_refused(size_t n) noexcept {
  if (n >= g_allocations_fail_from.load(std::memory_order_relaxed)) {
    g_allocations_failed.fetch_add(1);
    return nullptr;
  }
  return std::malloc(n != 0 ? n : 1);
}

// Runs `read` while every block of `bytes` or more is refused; gives what it
// returned and how many blocks were refused meanwhile.
template <class F>
auto read_with_large_allocations_refused(size_t bytes, F&& read) {
  FailLargeAllocations limit(bytes);
  auto got = read();
  const size_t refused = limit.failed();
  return std::pair<decltype(got), size_t>(std::move(got), refused);
}

inline void* allocate_or_throw(size_t n) {
  void* p = allocate_unless_refused(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace wyt_common::testing

// The replaced forms (all but the aligned ones, which keep the library's own
// pair): malloc and free underneath, so a sanitizer still sees every block.
#define WYT_TESTING_REPLACE_OPERATOR_NEW()                                                    \
  void* operator new(std::size_t n) { return ::wyt_common::testing::allocate_or_throw(n); }   \
  void* operator new[](std::size_t n) { return ::wyt_common::testing::allocate_or_throw(n); } \
  void* operator new(std::size_t n, const std::nothrow_t&) noexcept {                         \
    return ::wyt_common::testing::allocate_unless_refused(n);                                 \
  }                                                                                           \
  void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {                       \
    return ::wyt_common::testing::allocate_unless_refused(n);                                 \
  }                                                                                           \
  void operator delete(void* p) noexcept { std::free(p); }                                    \
  void operator delete[](void* p) noexcept { std::free(p); }                                  \
  void operator delete(void* p, std::size_t) noexcept { std::free(p); }                       \
  void operator delete[](void* p, std::size_t) noexcept { std::free(p); }                     \
  void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }             \
  void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }           \
  static_assert(true, "")
