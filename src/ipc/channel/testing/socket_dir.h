// Test helpers: a fresh temporary directory (also made HOME) holding one
// listening Unix-domain socket, and a raw peer end that tests drive by hand.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "libs/wyt_common/src/base/bytes.h"

namespace libtessarel::ipc::testing {

class SocketDir {
 public:
  SocketDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wyt-ipc-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    setenv("HOME", dir_.c_str(), 1);
    path_ = dir_ + "/ipc_test";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      std::abort();
    }
  }
  ~SocketDir() {
    if (listener_ >= 0) ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  SocketDir(const SocketDir&) = delete;
  SocketDir& operator=(const SocketDir&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

  // The server end of the next pending connection, blocking, close-on-exec.
  int accept() const { return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Stops listening; the socket file stays, so connects are refused.
  void stop_listening() {
    ::close(listener_);
    listener_ = -1;
  }

 private:
  std::string dir_;
  std::string path_;
  int listener_ = -1;
};

// Writes all of `bytes` to a blocking descriptor.
inline void write_all(int fd, wyt_common::ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<size_t>(n);
  }
}

// Reads exactly `n` bytes from a blocking descriptor (fewer if it ends).
inline wyt_common::Bytes read_exactly(int fd, size_t n) {
  wyt_common::Bytes out(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, out.data() + done, n - done);
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  out.resize(done);
  return out;
}

}  // namespace libtessarel::ipc::testing
