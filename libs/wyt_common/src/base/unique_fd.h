// An owning file descriptor: closed when its owner goes, handed on only by
// moving. A descriptor is closed exactly once on every path, including the
// early returns of a failed set-up.
#pragma once

#include <unistd.h>

#include <utility>

namespace wyt_common {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it: the caller (or the object it
  // is handed to) now closes it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor, if any, and takes `fd` in its place.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    // A close that fails has still released the descriptor; retrying could
    // close one that another thread has opened meanwhile.
    if (old >= 0) (void)::close(old);
  }

  // Closes the descriptor now and reports how that went (0, or -1 with errno
  // set), for writers whose data is only safe once the close succeeded.
  int close() {
    const int old = std::exchange(fd_, -1);
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace wyt_common
