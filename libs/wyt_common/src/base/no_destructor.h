// Holds a value that is never destroyed. Process-wide state lives in one as a
// function-local static, so each call site has its own instance, created on
// first use (thread-safe: callers arriving during the creation wait) and still
// usable while the process exits, when detached workers may yet run:
//
//   RwLocked<std::string>& APP_NAME() {
//     static NoDestructor<RwLocked<std::string>> v("x");
//     return *v;
//   }
#pragma once

#include <new>
#include <utility>

namespace wyt_common {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // Never runs ~T: the storage is left as it is.
  ~NoDestructor() = default;

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace wyt_common
