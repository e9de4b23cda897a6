#include "libs/wyt_common/src/tcp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "libs/wyt_common/src/io_error.h"

namespace wyt_common::tcp {

Result<asio::ip::tcp::socket> new_socket(const asio::any_io_executor& ex,
                                         const asio::ip::tcp::endpoint& local) {
  const int family = local.protocol().family();
  // Close-on-exec and non-blocking from the start, so no child can inherit the
  // socket between its creation and the flag being set.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return os_error(errno);
  const int one = 1;
  // The reuse options are wanted, not needed: a connection that cannot have
  // them still works.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  asio::ip::tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return io_error(ec);
  }
  return socket;
}

}  // namespace wyt_common::tcp
